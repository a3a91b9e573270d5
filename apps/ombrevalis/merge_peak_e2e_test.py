#!/usr/bin/env python3
"""The memory a 24-megapixel HDR merge takes as the window runs it.

A library on disk; a bracket of three 6000 × 4000 raw DNGs (an RGGB
mosaic of 14 bits, linear light ×¼, ×1, ×4 with their exposure times) is
added. Once the window is at rest its resident size is the baseline; then
merge.hdr is asked for by command as a preview of 1024 pixels and, after
it, as the full merge that is filed. Before each the kernel's peak of the
program's resident size is set back (/proc/PID/clear_refs), after each it
is read (VmHWM): the preview, made from frames read at the preview's size,
stays well under the full merge, which keeps one picture of each frame.
Both peaks are printed with the baseline and the load.

    merge_peak_e2e_test.py --program build/apps/ombrevalis/ombrevalis [--xvfb]
"""

import math
import os
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ui_e2e_test as e2e  # noqa: E402
from ui_e2e_test import check, wait_for  # noqa: E402

ui_client = e2e.ui_client
SKIP = 77
W, H = 6000, 4000  # 24 megapixels
CELL = 40  # the scene is painted in cells of CELL × CELL pixels
WHITE, BLACK = 16383, 512


def scene(u, v):
    """Linear light at (u, v) in 0..1 × 0..1: a soft ramp with bright
    blobs, some of which clip at ×4."""
    s = 0.04 + 0.12 * u + 0.04 * v
    for k in range(40):
        h = ((k + 1) * 2654435761) & 0xFFFFFFFF
        cx, cy = (h % 1000) / 1000.0, ((h >> 10) % 1000) / 1000.0
        r = 0.002 + ((h >> 20) % 40) / 8000.0
        s += (0.1 + 0.05 * ((h >> 8) % 7)) * math.exp(-((u - cx) ** 2 + ((v - cy) * H / W) ** 2) / r)
    return s


def tiff_entries(entries, data_at):
    """The bytes of one IFD (`entries`: tag, type, count, value bytes) whose
    values that do not fit the entry follow it from offset `data_at`."""
    entries = sorted(entries)
    head = struct.pack("<H", len(entries))
    tail = b""
    first_data = data_at + 2 + 12 * len(entries) + 4
    for tag, kind, count, value in entries:
        if len(value) <= 4:
            head += struct.pack("<HHI", tag, kind, count) + value.ljust(4, b"\0")
        else:
            head += struct.pack("<HHI", tag, kind, count) + struct.pack("<I", first_data + len(tail))
            tail += value
            if len(tail) % 2:
                tail += b"\0"
    return head + struct.pack("<I", 0) + tail


def write_dng(path, gain, seconds):
    """The scene times `gain` as an uncompressed RGGB DNG taken at
    `seconds`, f/8, ISO 100."""
    cols, rows = W // CELL, H // CELL
    lines = []  # per cell row: the even (R G) and the odd (G B) sample line
    for cy in range(rows):
        even, odd = [], []
        for cx in range(cols):
            v = scene((cx + 0.5) / cols, (cy + 0.5) / rows) * gain
            r, g, b = (min(WHITE, int(BLACK + min(c, 1.0) * (WHITE - BLACK))) for c in (v, v * 0.9, v * 0.8))
            even.append(struct.pack("<2H", r, g) * (CELL // 2))
            odd.append(struct.pack("<2H", g, b) * (CELL // 2))
        lines.append((b"".join(even), b"".join(odd)))
    strip = len(lines[0][0]) * H

    def short(*v):
        return struct.pack("<%dH" % len(v), *v)

    def long(*v):
        return struct.pack("<%dI" % len(v), *v)

    def rational(*v):
        return b"".join(struct.pack("<II", n, d) for n, d in v)

    def srational(*v):
        return b"".join(struct.pack("<ii", n, d) for n, d in v)

    def ascii(t):
        return t.encode() + b"\0"

    matrix = [(6446, 10000), (-366, 10000), (-864, 10000), (-4436, 10000), (12204, 10000), (2513, 10000),
              (-952, 10000), (2496, 10000), (6348, 10000)]
    exposure = rational((1, int(round(1 / seconds))))
    exif = [(33434, 5, 1, exposure), (33437, 5, 1, rational((8, 1))), (34855, 3, 1, short(100))]
    # Two passes: the first finds where the EXIF directory and the strip go.
    offsets = (0, 0)
    for _ in range(2):
        ifd0 = [
            (254, 4, 1, long(0)), (256, 4, 1, long(W)), (257, 4, 1, long(H)), (258, 3, 1, short(16)),
            (259, 3, 1, short(1)), (262, 3, 1, short(32803)), (271, 2, 6, ascii("Maker")),
            (272, 2, 6, ascii("Model")), (273, 4, 1, long(offsets[1])), (274, 3, 1, short(1)),
            (277, 3, 1, short(1)), (278, 4, 1, long(H)), (279, 4, 1, long(strip)), (284, 3, 1, short(1)),
            (33421, 3, 2, short(2, 2)), (33422, 1, 4, bytes([0, 1, 1, 2])), (34665, 4, 1, long(offsets[0])),
            (50706, 1, 4, bytes([1, 4, 0, 0])), (50708, 2, 12, ascii("Maker Model")),
            (50714, 4, 1, long(BLACK)), (50717, 4, 1, long(WHITE)), (50721, 10, 9, srational(*matrix)),
            (50728, 5, 3, rational((1, 2), (1, 1), (7, 10))), (50778, 3, 1, short(21)),
        ]
        first = tiff_entries(ifd0, 8)
        exif_at = 8 + len(first)
        second = tiff_entries(exif, exif_at)
        offsets = (exif_at, exif_at + len(second))
    with open(path, "wb") as f:
        f.write(b"II*\0" + struct.pack("<I", 8) + first + second)
        for y in range(H):
            f.write(lines[y // CELL][y % 2])


def program_pid(proc, program):
    """The pid of the program itself (under xvfb-run `proc` is the wrapper)."""
    exe = os.path.realpath(program)
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if os.getpgid(int(pid)) == proc.pid and os.path.realpath("/proc/%s/exe" % pid) == exe:
                return int(pid)
        except OSError:
            continue
    raise e2e.Failure("the program's process was not found")


def status_mib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024.0
    raise e2e.Failure("no %s in the program's status" % key)


def reset_peak(pid):
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def at_rest(c, pid):
    """The program's resident size (MiB) once no job is listed and the size
    stays within 1 MiB over four frames the window draws one after another
    (what the last work leaves to free is freed)."""
    wait_for(c, lambda: c.call("ui.inspect")["activity"], lambda a: not a, tries=600)
    last, same = None, 0
    for _ in range(600):
        e2e.next_frame(c)
        now = status_mib(pid, "VmRSS")
        same = same + 1 if last is not None and abs(now - last) < 1 else 0
        if same >= 3:
            return now
        last = now
    raise e2e.Failure("the resident size never settled: %.0f MiB" % last)


def scenario(c, proc, program, source):
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "menu:View"}), bool)
    paths = [os.path.join(source, "IMG_%d.dng" % i) for i in (1, 2, 3)]
    ids = c.call("library.import", {"paths": paths, "mode": "add"})["imported"]
    check(len(ids) == 3, "three photos added: %r" % ids)
    pid = program_pid(proc, program)
    baseline = at_rest(c, pid)

    peaks = {}
    for what, params in (("preview", {"ids": ids, "preview": True}), ("merge", {"ids": ids})):
        before = at_rest(c, pid)
        reset_peak(pid)
        load = os.getloadavg()[0]
        with ui_client.Client(c.sock.getpeername()[1], c.token, timeout=1800) as other:
            started = time.monotonic()
            result = other.call("merge.hdr", params)
            took = time.monotonic() - started
        peaks[what] = status_mib(pid, "VmHWM")
        print("%s: peak %.0f MiB (%.0f MiB above the resident %.0f MiB before it; baseline %.0f MiB), %.1f s, "
              "%dx%d (load %.1f)" % (what, peaks[what], peaks[what] - before, before, baseline, took,
                                     result["width"], result["height"], load))
        if what == "preview":
            check(max(result["previewSize"]) <= 1024, "the preview fits 1024 pixels: %r" % result["previewSize"])
        else:
            check((result["width"], result["height"]) == (W, H), "the merge has the photos' size: %r" % result)
    check(peaks["preview"] - baseline < 0.5 * (peaks["merge"] - baseline),
          "the preview's peak stays well under the merge's: %.0f against %.0f MiB above the baseline" %
          (peaks["preview"] - baseline, peaks["merge"] - baseline))


def main():
    args = e2e.window_test_args()
    if e2e.tools_missing(args.xvfb, ()):
        return SKIP
    holder = {}

    def prepare(workdir):
        source = os.path.join(workdir, "bracket")
        os.makedirs(source)
        for i, (gain, seconds) in enumerate(((0.25, 1 / 400), (1.0, 1 / 100), (4.0, 1 / 25)), start=1):
            write_dng(os.path.join(source, "IMG_%d.dng" % i), gain, seconds)
        holder["source"] = source
        return ["--library", os.path.join(workdir, "library"), "--no-demo"]

    return e2e.run_window_test(args, "ov-merge-peak-e2e-",
                               lambda c, w: scenario(c, e2e.last_started, args.program, holder["source"]), prepare=prepare)


if __name__ == "__main__":
    sys.exit(main())
