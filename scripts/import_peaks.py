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

With --photos the pictures are photo-like instead (PHOTOS: the gradient
with noise in every sample, so that they compress as photos do), and with
--loupe each is then shown in the loupe and the window's slowest frame
until then is printed with its processor time (and the loupe's refusal,
when it refuses the picture).

    scripts/import_peaks.py --program build/apps/ombrevalis/ombrevalis [--mb 1536] [--side 8000] [--keep DIR]
        [--photos] [--loupe] [NAME...]
"""

import argparse
import os
import random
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


def write_dng(path, width, height, stored=None, noise=False):
    """An uncompressed 16-bit RGGB DNG of a soft gradient, one strip; with
    `stored`, the file ends that many bytes into the strip (its byte count
    still claims it all); with `noise`, six bits of noise in every sample
    (a photo's mosaic)."""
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
            piece = rows[g]
            if noise:
                low = bytearray(_noise(2 * width, y).translate(LOW_SIX))
                low[1::2] = bytes(width)
                piece = (int.from_bytes(piece, "little") ^ int.from_bytes(low, "little")).to_bytes(2 * width, "little")
            piece = piece[:left]
            f.write(piece)
            left -= len(piece)


LOW_SIX = bytes(v & 63 for v in range(256))

def png_samples(rgb, n, x0, dx, alpha, sixteen):
    """A PNG row's samples from a row of n 8-bit RGB pixels: every dx-th
    from x0, RGB or RGBA (alpha 3/4), of 8 or 16 bits."""
    channels = 4 if alpha else 3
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
    return bytes(out)


ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def write_png(path, pic, sixteen=False, alpha=False, interlaced=False):
    """The picture as a PNG: RGB, or RGBA (alpha 3/4) when asked, of 8 or 16
    bits, Adam7-interlaced when asked."""
    n = pic.side
    rows = {}

    def row(y, x0, dx):
        key = ((y * 255) // n, x0, dx)
        if key not in rows:
            rows[key] = b"\0" + png_samples(pic.row(y), n, x0, dx, alpha, sixteen)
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


def write_gif(path, width, height, row):
    """A GIF of the rows' first samples as grey levels: 256 colours, LZW of
    9-bit codes, a clear code every 254."""
    with open(path, "wb") as f:
        palette = b"".join(bytes([i, i, 255 - i]) for i in range(256))
        f.write(b"GIF89a" + struct.pack("<HHBBB", width, height, 0xF7, 0, 0) + palette + b"\x2c" +
                struct.pack("<HHHHB", 0, 0, width, height, 0) + b"\x08")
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
        for y in range(height):
            for v in row(y)[0::3]:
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
    write_gif(path("p.gif"), n, n, pic.row)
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


class Photo:
    """Rows of 8-bit RGB like a photo's: the soft gradient with noise of
    four bits in every sample, each row its own (so the files compress as
    photos do, not as a gradient does). `gain` scales the light (an
    exposure of a bracket)."""

    def __init__(self, side, height=None, gain=1.0, seed=1):
        self.side = side
        self.height = height or side
        self.gain = gain
        self.base = Picture(side)
        self.scale = bytes(min(255, int(v * gain)) for v in range(256))
        self.noise = bytes(v & 15 for v in range(256))
        self.seed = seed

    def row(self, y):
        n = self.side
        base = self.base.row((y * self.base.side) // self.height).translate(self.scale)
        noise = _noise(3 * n, y * 7919 + self.seed).translate(self.noise)
        return (int.from_bytes(base, "little") ^ int.from_bytes(noise, "little")).to_bytes(3 * n, "little")


def _noise(n, seed):
    """n bytes of noise, the same for the same seed (a fixture is made
    again alike)."""
    return random.Random(seed).randbytes(n)


def write_png_rows(path, width, height, row, sixteen=False, alpha=False):
    """Rows of 8-bit RGB (row(y)) as a PNG: RGB or RGBA (alpha 3/4), of 8
    or 16 bits, deflated at level 1."""
    z = zlib.compressobj(1)
    parts = []
    for y in range(height):
        parts.append(z.compress(b"\0" + png_samples(row(y), width, 0, 1, alpha, sixteen)))
    idat = b"".join(parts) + z.flush()
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" +
                chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 16 if sixteen else 8, 6 if alpha else 2, 0, 0,
                                           0)) +
                chunk(b"IDAT", idat) + chunk(b"IEND", b""))


# Each 8-bit sample v as a little-endian 32-bit float v / 255, byte by byte.
FLOAT_BYTES = [bytes(struct.pack("<f", v / 255.0)[k] for v in range(256)) for k in range(4)]


def write_float_tiff(path, width, height, row):
    """Rows of 8-bit RGB as a TIFF of 32-bit float samples (0..1), deflated
    strips of 16 rows."""
    def floats(y):
        rgb = row(y)
        out = bytearray(4 * len(rgb))
        for k in range(4):
            out[k::4] = rgb.translate(FLOAT_BYTES[k])
        return bytes(out)

    per = 16
    count = (height + per - 1) // per
    entries = 12
    bps_at = 8 + 2 + 12 * entries + 4
    fmt_at = bps_at + 6
    offsets_at = fmt_at + 6
    counts_at = offsets_at + 4 * count
    data_at = counts_at + 4 * count

    def entry(tag, kind, number, value):
        return struct.pack("<HHII", tag, kind, number, value) if kind == 4 or number > 1 else \
            struct.pack("<HHIHH", tag, kind, number, value, 0)

    with open(path, "wb") as f:
        f.seek(data_at)
        offsets, counts = [], []
        for y0 in range(0, height, per):
            s = zlib.compress(b"".join(floats(y) for y in range(y0, min(height, y0 + per))), 1)
            offsets.append(f.tell())
            counts.append(len(s))
            f.write(s)
        ifd = struct.pack("<H", entries) + b"".join([
            entry(256, 4, 1, width), entry(257, 4, 1, height), entry(258, 3, 3, bps_at), entry(259, 3, 1, 8),
            entry(262, 3, 1, 2), entry(273, 4, count, offsets_at), entry(277, 3, 1, 3), entry(278, 4, 1, per),
            entry(279, 4, count, counts_at), entry(284, 3, 1, 1), entry(317, 3, 1, 1),
            entry(339, 3, 3, fmt_at)]) + struct.pack("<I", 0)
        f.seek(0)
        f.write(b"II*\0" + struct.pack("<I", 8) + ifd + struct.pack("<3H", 32, 32, 32) + struct.pack("<3H", 3, 3, 3) +
                struct.pack("<%dI" % count, *offsets) + struct.pack("<%dI" % count, *counts))


def write_ppm(path, width, height, row):
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (width, height))
        for y in range(height):
            f.write(row(y))


# The photo-like pictures: name, what it is and the tool that writes it
# (None: written here).
PHOTOS = [
    ("p.jpg", "JPEG", "cjpeg"),
    ("p-rgba16.png", "PNG, 16-bit RGBA", None),
    ("p-float.tif", "TIFF, 32-bit float", None),
    ("p.avif", "AVIF", "avifenc"),
    ("p.heic", "HEIC", "heif-enc"),
    ("p.gif", "GIF", None),
    ("p-grey.jxl", "JPEG XL, lossy, one grey channel", "cjxl"),
    ("p.dng", "DNG, 16-bit mosaic", None),
    ("p-61mp.dng", "DNG of 61 MP", None),
    ("hdr-0.jpg", "JPEG, bracket -1 EV", "cjpeg"),
    ("hdr-1.jpg", "JPEG, bracket 0 EV", "cjpeg"),
    ("hdr-2.jpg", "JPEG, bracket +1 EV", "cjpeg"),
    ("small.jpg", "JPEG of 1200 x 800", "cjpeg"),
    ("c-1.jpg", "JPEG of 6000 x 6000", "cjpeg"),
    ("c-2.jpg", "JPEG of 6000 x 6000", "cjpeg"),
    ("c-3.jpg", "JPEG of 6000 x 6000", "cjpeg"),
    ("c-4.jpg", "JPEG of 6000 x 6000", "cjpeg"),
]


def write_photos(folder, side, names=None):
    """The photo-like pictures of `side` × `side` (those of `names` only,
    when given) in `folder`; a picture whose tool is missing is left out."""
    path = lambda name: os.path.join(folder, name)  # noqa: E731
    want = lambda name: names is None or name in names  # noqa: E731
    photo = Photo(side)
    ppm = path("photo.ppm")
    png = path("photo.png")
    tools = {
        "p.jpg": (["cjpeg", "-quality", "90", "-outfile", path("p.jpg"), ppm], ppm),
        "p.avif": (["avifenc", "-s", "10", "-j", "4", png, path("p.avif")], png),
        "p.heic": (["heif-enc", "-q", "50", "-o", path("p.heic"), png], png),
    }
    needs = {tools[n][1] for n in tools if want(n) and shutil.which(tools[n][0][0])}
    if ppm in needs:
        write_ppm(ppm, side, side, photo.row)
    if png in needs:
        write_png_rows(png, side, side, photo.row)
    for name, (argv, _) in tools.items():
        if want(name) and shutil.which(argv[0]):
            subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    for made in (ppm, png):
        if os.path.exists(made):
            os.remove(made)
    if want("p-grey.jxl") and shutil.which("cjxl"):
        # A black-and-white photo: the photo's first channel, lossy.
        pgm = path("grey.pgm")
        with open(pgm, "wb") as f:
            f.write(b"P5\n%d %d\n255\n" % (side, side))
            for y in range(side):
                f.write(photo.row(y)[0::3])
        subprocess.run(["cjxl", "--quiet", "-d", "2", "-e", "3", pgm, path("p-grey.jxl")], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False)
        os.remove(pgm)
    if want("p.gif"):
        write_gif(path("p.gif"), side, side, photo.row)
    if want("p-rgba16.png"):
        write_png_rows(path("p-rgba16.png"), side, side, photo.row, sixteen=True, alpha=True)
    if want("p-float.tif"):
        write_float_tiff(path("p-float.tif"), side, side, photo.row)
    if want("p.dng"):
        write_dng(path("p.dng"), side, side, noise=True)
    if want("p-61mp.dng"):
        write_dng(path("p-61mp.dng"), 9504, 6336, noise=True)
    if shutil.which("cjpeg"):
        for k, gain in enumerate((0.5, 1.0, 2.0)):
            name = "hdr-%d.jpg" % k
            if not want(name):
                continue
            bracket = Photo(side, gain=gain, seed=5)
            write_ppm(ppm, side, side, bracket.row)
            subprocess.run(["cjpeg", "-quality", "90", "-outfile", path(name), ppm], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=False)
            os.remove(ppm)
            if shutil.which("exiftool") and os.path.exists(path(name)):
                subprocess.run(["exiftool", "-q", "-overwrite_original", "-ExposureTime=%g" % (gain / 100),
                                "-FNumber=8", "-ISO=100", path(name)], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, check=False)
        others = [("small.jpg", Photo(1200, height=800))]
        others += [("c-%d.jpg" % k, Photo(6000, seed=10 + k)) for k in range(1, 5)]
        for name, picture in others:
            if not want(name):
                continue
            write_ppm(ppm, picture.side, picture.height, picture.row)
            subprocess.run(["cjpeg", "-quality", "90", "-outfile", path(name), ppm], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=False)
            os.remove(ppm)


def at_rest(c):
    e2e.wait_for(c, lambda: c.call("ui.inspect")["activity"], lambda a: not a, tries=3000)


def loupe_shown(c, photo):
    """Shows `photo` in the loupe and waits until the loupe has drawn its
    render or the render is refused: None when drawn, else the refusal's
    text (the loupe's "failed", such as "image too large: 8000×8000")."""
    c.call("library.select", {"ids": [photo]})
    c.call("view.detail")
    shown = e2e.wait_for(c, lambda: c.call("ui.inspect")["loupe"],
                         lambda l: l and l["photo"] == photo and
                         (l.get("failed") or (l["source"] == "render" and not l["pending"])),
                         tries=3000)
    at_rest(c)
    return shown.get("failed") or None


def measure(program, mb, path, work, loupe=False):
    proc, c = e2e.start_on(program, work, False, os.path.join(work, "library"))
    try:
        c.sock.settimeout(1800)
        if loupe:
            c.call("ui.resize", {"width": 1280, "height": 900})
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
        frames = ""
        if loupe and ids:
            # The photo in the loupe: the window's slowest frame until then,
            # and its processor time; or why the loupe refused it.
            refused = loupe_shown(c, ids[0])
            perf = c.call("ui.inspect")["perf"]
            frames = "  slowest frame %.0f ms (%.0f ms processor)" % (perf["maxUpdateMs"], perf["maxUpdateCpuMs"])
            if refused:
                frames += "  loupe refused: %s" % refused
        print("%-28s import +%5.0f MiB  with previews +%5.0f MiB  %5.1f s  photos %s, previews failed %s%s"
              "  (load %.1f)" %
              (os.path.basename(path), imported, status_mib(pid, "VmHWM") - before, time.monotonic() - started, ids,
               built.get("failed"), frames, os.getloadavg()[0]), flush=True)
    finally:
        e2e.end(proc)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--program", help="the program to measure (required)")
    ap.add_argument("--mb", type=float, default=1536)
    ap.add_argument("--side", type=int, default=8000)
    ap.add_argument("--keep", help="a folder for the pictures, written once and kept")
    ap.add_argument("--photos", action="store_true",
                    help="photo-like pictures (noise in every sample: PHOTOS) instead of the soft gradients")
    ap.add_argument("--loupe", action="store_true",
                    help="then show the photo in the loupe and print the window's slowest frame")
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
            if args.photos:
                write_photos(folder, args.side, args.names or None)
            else:
                write_fixtures(folder, args.side)
        for name in args.names or sorted(os.listdir(folder)):
            work = tempfile.mkdtemp(dir=top)
            measure(args.program, args.mb, os.path.join(folder, name), work, args.loupe)
            shutil.rmtree(work, ignore_errors=True)
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
