#!/usr/bin/env python3
"""The program's peak memory while it imports a picture and gives it its
standard previews, one picture of each format the readers take.

Writes 8000 x 8000 pictures (a soft gradient: highly compressible) as JPEG,
PNG (also Adam7-interlaced, and 16-bit RGBA), WebP, deflated TIFF, PSD,
GIF, BMP (by hand) and HEIC, AVIF and JPEG
XL (through cjpeg, cwebp, heif-enc, avifenc and cjxl, lossy and lossless,
each left out when missing), a camera raw of 61 megapixels (a 9504 x 6336
uncompressed DNG, the largest camera size the decoders' tests have) and an
8000 x 8000 DNG cut short at 31 KB, and the fuzz findings' 43-byte GIF of an
8000-pixel screen with its variants (700 frames, an 8960-pixel screen, a
folder of three copies).
For each, a fresh program on a library on disk (SDL's offscreen driver),
the memory budget set, imports the file in place (library.import) and
builds its standard previews (library.buildPreviews, waited for); the
kernel's peak of its resident size (VmHWM, set back with clear_refs just
before) is printed above the resident size before, after the import and
after the previews, with the load.

    scripts/import_peaks.py --program build/apps/ombrevalis/ombrevalis [--mb 1536] [--side 8000] [--keep DIR] [NAME...]
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "apps", "ombrevalis"))
import ui_e2e_test as e2e  # noqa: E402
from merge_peak_e2e_test import program_pid, status_mib  # noqa: E402

ONE_PIXEL_GIF = bytes.fromhex(
    "474946383961401f401f800000000000ffffff21f90400010000002c00000000010001000002024401003b")


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


class Picture:
    """Rows of 8-bit RGB of a soft gradient, computed once per distinct row."""

    def __init__(self, side):
        self.side = side
        self.rows = {}

    def row(self, y):
        n = self.side
        g = (y * 255) // n
        if g not in self.rows:
            r = bytearray(3 * n)
            r[0::3] = bytes((x * 255) // n for x in range(n))
            r[1::3] = bytes([g]) * n
            r[2::3] = bytes([255 - g]) * n
            self.rows[g] = bytes(r)
        return self.rows[g]


def write_dng(path, width, height, stored=None):
    """An uncompressed 16-bit RGGB DNG of a soft gradient, one strip; with
    `stored`, the file ends that many bytes into the strip (its byte count
    still claims it all)."""
    data_bytes = 2 * width * height
    # Tag, type, values (as a list), little-endian.
    entries = [(254, 4, [0]), (256, 4, [width]), (257, 4, [height]), (258, 3, [16]), (259, 3, [1]),
               (262, 3, [32803]), (273, 4, [0]), (277, 3, [1]), (278, 4, [height]), (279, 4, [data_bytes]),
               (33421, 3, [2, 2]), (33422, 1, [0, 1, 1, 2]), (50706, 1, [1, 4, 0, 0]), (50717, 4, [16383]),
               (50721, 10, [1, 1, 0, 1, 0, 1, 0, 1, 1, 1, 0, 1, 0, 1, 0, 1, 1, 1]), (50778, 3, [21])]
    size = {1: 1, 3: 2, 4: 4, 10: 4}
    fmt = {1: "B", 3: "H", 4: "I", 10: "i"}
    ifd_at = 8
    extra_at = ifd_at + 2 + 12 * len(entries) + 4
    extra = b""
    fields = []
    for tag, kind, values in entries:
        count = len(values) // 2 if kind == 10 else len(values)
        raw = struct.pack("<%d%s" % (len(values), fmt[kind]), *values)
        fields.append((tag, kind, count, raw))
        if len(raw) > 4:
            extra += raw
    data_at = extra_at + len(extra)
    ifd = struct.pack("<H", len(entries))
    at = extra_at
    for tag, kind, count, raw in fields:
        if tag == 273:
            raw = struct.pack("<I", data_at)
        if len(raw) > 4:
            ifd += struct.pack("<HHII", tag, kind, count, at)
            at += len(raw)
        else:
            ifd += struct.pack("<HHI", tag, kind, count) + raw.ljust(4, b"\0")
    ifd += struct.pack("<I", 0)
    rows = {}
    with open(path, "wb") as f:
        f.write(b"II*\0" + struct.pack("<I", ifd_at) + ifd + extra)
        left = data_bytes if stored is None else stored
        for y in range(height):
            if left <= 0:
                break
            g = (y * 64) // height
            if g not in rows:
                rows[g] = struct.pack("<%dH" % width, *[1000 + (x * 6000) // width + g * 60 for x in range(width)])
            piece = rows[g][:left]
            f.write(piece)
            left -= len(piece)


ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def write_png(path, pic, sixteen=False, alpha=False, interlaced=False):
    """The picture as a PNG: RGB, or RGBA (alpha 3/4) when asked, of 8 or 16
    bits, Adam7-interlaced when asked."""
    n = pic.side
    channels = 4 if alpha else 3
    rows = {}

    def row(y, x0, dx):
        key = ((y * 255) // n, x0, dx)
        if key not in rows:
            rgb = pic.row(y)
            m = (n - x0 + dx - 1) // dx
            out = bytearray(channels * m)
            for c in range(3):
                out[c::channels] = rgb[3 * x0 + c::3 * dx]
            if alpha:
                out[3::4] = b"\xc0" * m
            if sixteen:
                wide = bytearray(2 * len(out))
                wide[0::2] = out
                wide[1::2] = out
                out = wide
            rows[key] = b"\0" + bytes(out)
        return rows[key]

    z = zlib.compressobj(6)
    parts = []
    for x0, y0, dx, dy in ADAM7 if interlaced else [(0, 0, 1, 1)]:
        for y in range(y0, n, dy):
            parts.append(z.compress(row(y, x0, dx)))
    idat = b"".join(parts) + z.flush()
    kind = 6 if alpha else 2
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" +
                chunk(b"IHDR", struct.pack(">IIBBBBB", n, n, 16 if sixteen else 8, kind, 0, 0, int(interlaced))) +
                chunk(b"IDAT", idat) + chunk(b"IEND", b""))


def write_fixtures(folder, side):
    pic = Picture(side)
    n = side
    path = lambda name: os.path.join(folder, name)  # noqa: E731
    with open(path("p.ppm"), "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (n, n))
        for y in range(n):
            f.write(pic.row(y))
    write_png(path("p.png"), pic)
    write_png(path("p-adam7.png"), pic, interlaced=True)
    write_png(path("p-rgba16.png"), pic, sixteen=True, alpha=True)
    # Deflated TIFF, 64 rows a strip.
    strips = [zlib.compress(b"".join(pic.row(y) for y in range(y0, min(n, y0 + 64))), 6) for y0 in range(0, n, 64)]
    count = len(strips)
    entries = 11
    bps_at = 8 + 2 + 12 * entries + 4
    offsets_at = bps_at + 6
    counts_at = offsets_at + 4 * count
    data_at = counts_at + 4 * count
    offsets = []
    for s in strips:
        offsets.append(data_at)
        data_at += len(s)

    def entry(tag, kind, number, value):
        return struct.pack("<HHII", tag, kind, number, value) if kind == 4 or number > 1 else \
            struct.pack("<HHIHH", tag, kind, number, value, 0)

    ifd = struct.pack("<H", entries) + b"".join([
        entry(256, 4, 1, n), entry(257, 4, 1, n), entry(258, 3, 3, bps_at), entry(259, 3, 1, 8), entry(262, 3, 1, 2),
        entry(273, 4, count, offsets_at), entry(277, 3, 1, 3), entry(278, 4, 1, 64), entry(279, 4, count, counts_at),
        entry(284, 3, 1, 1), entry(317, 3, 1, 1)]) + struct.pack("<I", 0)
    with open(path("p.tif"), "wb") as f:
        f.write(b"II*\0" + struct.pack("<I", 8) + ifd + struct.pack("<3H", 8, 8, 8) +
                struct.pack("<%dI" % count, *offsets) + struct.pack("<%dI" % count, *[len(s) for s in strips]))
        for s in strips:
            f.write(s)
    with open(path("p.psd"), "wb") as f:  # 8-bit RGB, raw planes
        f.write(b"8BPS" + struct.pack(">H6xHIIHH", 1, 3, n, n, 8, 3) + struct.pack(">III", 0, 0, 0) +
                struct.pack(">H", 0))
        for c in range(3):
            for y in range(n):
                f.write(pic.row(y)[c::3])
    stride = (3 * n + 3) // 4 * 4
    with open(path("p.bmp"), "wb") as f:
        f.write(b"BM" + struct.pack("<IHHI", 54 + stride * n, 0, 0, 54) +
                struct.pack("<IiiHHIIiiII", 40, n, n, 1, 24, 0, stride * n, 2835, 2835, 0, 0))
        pad = b"\0" * (stride - 3 * n)
        for y in range(n - 1, -1, -1):
            r = bytearray(pic.row(y))
            r[0::3], r[2::3] = r[2::3], r[0::3]
            f.write(bytes(r) + pad)
    # GIF: 256 colours, LZW of 9-bit codes, a clear code every 254.
    with open(path("p.gif"), "wb") as f:
        palette = b"".join(bytes([i, i, 255 - i]) for i in range(256))
        f.write(b"GIF89a" + struct.pack("<HHBBB", n, n, 0xF7, 0, 0) + palette + b"\x2c" +
                struct.pack("<HHHHB", 0, 0, n, n, 0) + b"\x08")
        bits = nbits = codes = 0
        out = bytearray()

        def put(code):
            nonlocal bits, nbits
            bits |= code << nbits
            nbits += 9
            while nbits >= 8:
                out.append(bits & 255)
                bits >>= 8
                nbits -= 8

        def flush(final=False):
            while len(out) >= 255 or (final and out):
                piece = out[:255]
                f.write(bytes([len(piece)]) + piece)
                del out[:255]

        put(256)
        for y in range(n):
            for v in pic.row(y)[0::3]:
                put(v)
                codes += 1
                if codes == 254:
                    put(256)
                    codes = 0
            flush()
        put(257)
        if nbits:
            out.append(bits & 255)
        flush(True)
        f.write(b"\0;")
    tools = [("p.jpg", ["cjpeg", "-quality", "90", "-outfile", path("p.jpg"), path("p.ppm")]),
             ("p.webp", ["cwebp", "-quiet", "-q", "80", path("p.png"), "-o", path("p.webp")]),
             ("p.heic", ["heif-enc", "-q", "50", "-o", path("p.heic"), path("p.png")]),
             ("p.avif", ["avifenc", "-s", "10", "-j", "4", path("p.png"), path("p.avif")]),
             ("p.jxl", ["cjxl", "--quiet", "-e", "1", path("p.png"), path("p.jxl")]),
             ("p-lossless.jxl", ["cjxl", "--quiet", "-d", "0", "-e", "2", path("p.png"), path("p-lossless.jxl")])]
    for name, argv in tools:
        if shutil.which(argv[0]):
            subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    os.remove(path("p.ppm"))
    write_dng(path("p-61mp.dng"), 9504, 6336)
    write_dng(path("cut-short-8000sq.dng"), 8000, 8000, stored=31250)
    with open(path("one-pixel.gif"), "wb") as f:
        f.write(ONE_PIXEL_GIF)
    with open(path("one-pixel-700-frames.gif"), "wb") as f:
        f.write(ONE_PIXEL_GIF[:-1] + ONE_PIXEL_GIF[20:-1] * 699 + b";")
    wide = bytearray(ONE_PIXEL_GIF)
    wide[6] = wide[8] = 8960 & 255
    wide[7] = wide[9] = 8960 >> 8
    with open(path("one-pixel-8960-screen.gif"), "wb") as f:
        f.write(bytes(wide))
    os.makedirs(path("three-gifs"), exist_ok=True)
    for k in range(3):
        with open(os.path.join(path("three-gifs"), "g%d.gif" % k), "wb") as f:
            f.write(ONE_PIXEL_GIF)


def at_rest(c):
    e2e.wait_for(c, lambda: c.call("ui.inspect")["activity"], lambda a: not a, tries=3000)


def measure(program, mb, path, work):
    proc, c = e2e.start_on(program, work, False, os.path.join(work, "library"))
    try:
        c.sock.settimeout(1800)
        c.call("app.memoryBudget", {"mb": mb})
        at_rest(c)
        pid = program_pid(proc, program)
        before = status_mib(pid, "VmRSS")
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
        started = time.monotonic()
        ids = c.call("library.import", {"paths": [path], "mode": "add"}).get("imported", [])
        at_rest(c)
        imported = status_mib(pid, "VmHWM") - before
        built = {}
        if ids:
            built = c.call("library.buildPreviews", {"ids": ids, "size": "standard", "wait": True})
        at_rest(c)
        print("%-28s import +%5.0f MiB  with previews +%5.0f MiB  %5.1f s  photos %s, previews failed %s  (load %.1f)" %
              (os.path.basename(path), imported, status_mib(pid, "VmHWM") - before, time.monotonic() - started, ids,
               built.get("failed"), os.getloadavg()[0]), flush=True)
    finally:
        e2e.end(proc)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--program", help="the program to measure (required)")
    ap.add_argument("--mb", type=float, default=1536)
    ap.add_argument("--side", type=int, default=8000)
    ap.add_argument("--keep", help="a folder for the pictures, written once and kept")
    ap.add_argument("names", nargs="*", help="some of the pictures only (p.png, one-pixel.gif, three-gifs, ...)")
    args = ap.parse_args()
    # Checked after the parse, so that an unknown option is named first.
    if not args.program:
        ap.error("the following arguments are required: --program")
    top = tempfile.mkdtemp(prefix="ov-import-peaks-")
    try:
        folder = args.keep or os.path.join(top, "pictures")
        if not os.path.isdir(folder) or not os.listdir(folder):
            os.makedirs(folder, exist_ok=True)
            write_fixtures(folder, args.side)
        for name in args.names or sorted(os.listdir(folder)):
            work = tempfile.mkdtemp(dir=top)
            measure(args.program, args.mb, os.path.join(folder, name), work)
            shutil.rmtree(work, ignore_errors=True)
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
