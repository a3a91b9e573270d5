#!/usr/bin/env python3
"""Photo Merge by command end to end, without a screen.

A library on disk; a folder with a painted bracket of three PNG photos
(linear light ×¼, ×1, ×4). They are added with library.import (mode add);
merge.hdr in preview mode answers the measured exposures (about -2, 0, +2
EV) and writes a PNG preview; merge.hdr with stack files IMG_1-HDR.dng
beside the first source, adds it to the library selected and stacked, and
the window shows it; two undo steps remove the stack, then the photo.

    merge_e2e_test.py --program build/apps/ombrevalis/ombrevalis [--xvfb]
"""

import math
import os
import struct
import sys
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ui_e2e_test as e2e  # noqa: E402
from ui_e2e_test import check, wait_for  # noqa: E402

ui_client = e2e.ui_client
SKIP = 77
W, H = 192, 144


def scene(x, y):
    v = 0.05 + 0.15 * x / W
    for k in range(40):
        h = ((k + 1) * 2654435761) & 0xFFFFFFFF
        cx, cy = h % W, (h >> 10) % H
        v += (0.2 + 0.1 * ((h >> 8) % 7)) * math.exp(-((x - cx) ** 2 + (y - cy) ** 2) / (12.0 + (h >> 20) % 40))
    return v


def srgb8(c):
    c = min(1.0, max(0.0, c))
    e = 12.92 * c if c <= 0.0031308 else 1.055 * c ** (1 / 2.4) - 0.055
    return int(round(e * 255))


def write_png(path, linear, gain):
    rows = b""
    for y in range(H):
        row = bytearray([0])
        for x in range(W):
            v = linear[y][x] * gain
            row += bytes([srgb8(v), srgb8(v * 0.9), srgb8(v * 0.8)])
        rows += bytes(row)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def scenario(c, workdir, source):
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "menu:View"}), bool)
    paths = [os.path.join(source, "IMG_%d.png" % i) for i in (1, 2, 3)]
    added = c.call("library.import", {"paths": paths, "mode": "add"})
    ids = added["imported"]
    check(len(ids) == 3, "three photos added: %r" % added)

    preview = os.path.join(workdir, "preview.png")
    info = c.call("merge.hdr", {"ids": ids, "preview": True, "previewPath": preview})
    check(sorted(info) == ["alignment", "ev", "evExif", "height", "previewPath", "previewSize", "reference", "width"],
          "the preview's keys: %r" % sorted(info))
    ev = info["ev"]
    check(abs(ev[0] + 2) < 0.3 and abs(ev[1]) < 1e-9 and abs(ev[2] - 2) < 0.3, "exposures -2, 0, +2: %r" % ev)
    check(os.path.exists(preview) and max(info["previewSize"]) <= 1024, "the preview PNG is written")
    with open(preview, "rb") as f:
        png = f.read()
    check(all(k not in png for k in (b"iCCP", b"eXIf", b"iTXt")), "the preview has no profile, EXIF or XMP")

    photos = c.call("catalog.stats")["photos"]
    made = c.call("merge.hdr", {"ids": ids, "stack": True})
    check(made["path"] == os.path.join(source, "IMG_1-HDR.dng") and os.path.exists(made["path"]),
          "the DNG lies beside the first source: %r" % made.get("path"))
    check(c.call("catalog.stats")["photos"] == photos + 1, "one photo was added")
    selection = c.call("library.state")["selection"]
    check(selection.get("active") == made["id"] and selection.get("ids") == [made["id"]],
          "the merged photo is selected and active: %r" % selection)
    time.sleep(0.5)
    c.screenshot(os.path.join(workdir, "merged.png"))

    c.call("edit.undo")  # automatic tone
    c.call("edit.undo")  # the stack
    c.call("edit.undo")  # the photo
    check(c.call("catalog.stats")["photos"] == photos, "undo removes the merged photo")


def main():
    args = e2e.window_test_args()
    if e2e.tools_missing(args.xvfb, ()):
        return SKIP

    def prepare(workdir):
        source = os.path.join(workdir, "bracket")
        os.makedirs(source)
        linear = [[scene(x, y) for x in range(W)] for y in range(H)]
        for i, gain in enumerate((0.25, 1.0, 4.0), start=1):
            write_png(os.path.join(source, "IMG_%d.png" % i), linear, gain)
        return ["--library", os.path.join(workdir, "library")]

    return e2e.run_window_test(args, "ov-merge-e2e-", lambda c, w: scenario(c, w, os.path.join(w, "bracket")),
                               prepare=prepare)


if __name__ == "__main__":
    sys.exit(main())
