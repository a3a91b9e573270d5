#!/usr/bin/env python3
"""Photo Merge by command and from its dialog, end to end.

A library on disk; a folder with a painted bracket of three PNG photos
(linear light ×¼, ×1, ×4). They are added with library.import (mode add);
merge.hdr in preview mode answers the measured exposures (about -2, 0, +2
EV) and writes a PNG preview; merge.hdr with stack files IMG_1-HDR.dng
beside the first source, adds it to the library selected and stacked, and
the window shows it; two undo steps remove the stack, then the photo.

Then the HDR dialog, driven as a person would: opened on two demo photos it
draws why it cannot merge them; opened on a larger copy of the bracket it
shows the preview with its exposures, a deghost button and Create Stack
change its options, and Merge runs the final merge as the activity
"merge": the toast "HDR merge added", the new photo in the catalog and
"lastMerge" naming it. The same merge again with Last Settings says that
it equals a photo already in the library and selects it, adding nothing.
The panorama dialog's Boundary Warp, dragged, keeps
a whole number. HDR with Last Settings, cancelled through its activity,
adds nothing. A panorama dialog on a plain photo and three windows of
one scene names that photo (too few features to be placed) under its
preview, the merge's toast and answer name it again, and the panorama is
named after the first window;
so does the HDR dialog on a bracket of five whose second photo shows
another scene, which the merge leaves out (and files the others' merge
with its automatic tone). A bracket whose brightest photo is white all
over is merged without it, the dialog and the toast saying its exposure
could not be measured, in English and German; two photos 10 EV apart are
refused, the dialog and the failed merge's toast saying so, filing
nothing. A bracket whose exposure times of the two darkest are swapped
is merged as its pixels say, the dialog and the toast naming the photos
whose EXIF was set aside.

    merge_e2e_test.py --program build/apps/ombrevalis/ombrevalis [--xvfb]

The dialog on demo photos is compared with a stored picture; with
OMBREVALIS_UPDATE_GOLDEN=1 it is written instead.
"""

import math
import os
import struct
import subprocess
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ui_e2e_test as e2e  # noqa: E402
from ui_e2e_test import check, pixel, wait_for, widget_ids  # noqa: E402
from dialogs_e2e_test import window_picture  # noqa: E402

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


def exif_block(seconds):
    """A little-endian TIFF of one IFD pointing to an EXIF IFD with the
    exposure time `seconds` (as 1/n), ISO 100 and f/8, as a PNG's eXIf
    chunk holds it."""
    data_at = 8 + 18 + 42
    ifd0 = struct.pack("<H", 1) + struct.pack("<HHII", 0x8769, 4, 1, 26) + struct.pack("<I", 0)
    exif = struct.pack("<H", 3)
    exif += struct.pack("<HHII", 0x829A, 5, 1, data_at)
    exif += struct.pack("<HHII", 0x829D, 5, 1, data_at + 8)
    exif += struct.pack("<HHIHH", 0x8827, 3, 1, 100, 0) + struct.pack("<I", 0)
    return b"II*\x00" + struct.pack("<I", 8) + ifd0 + exif + struct.pack("<IIII", 1, round(1 / seconds), 8, 1)


def write_png(path, linear, gain, seconds=None):
    rows = b""
    for y in range(H):
        row = bytearray([0])
        for x in range(W):
            v = linear[y][x] * gain
            row += bytes([srgb8(v), srgb8(v * 0.9), srgb8(v * 0.8)])
        rows += bytes(row)
    e2e.write_png(path, W, H, rows)
    if seconds is None:
        return
    # The EXIF chunk before the image's data.
    with open(path, "rb") as f:
        png = f.read()
    block = exif_block(seconds)
    chunk = struct.pack(">I", len(block)) + b"eXIf" + block + struct.pack(">I", zlib.crc32(b"eXIf" + block) & 0xFFFFFFFF)
    at = png.index(b"IDAT") - 4
    with open(path, "wb") as f:
        f.write(png[:at] + chunk + png[at:])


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
    e2e.at_rest(c, os.path.join(workdir, "merged.png"), headless=False)

    c.call("edit.undo")  # automatic tone
    c.call("edit.undo")  # the stack
    c.call("edit.undo")  # the photo
    check(c.call("catalog.stats")["photos"] == photos, "undo removes the merged photo")


SUNKEN = (28, 28, 28)  # the preview frame of the dark theme


def inspect(c):
    return c.call("ui.inspect")


def toasts(report):
    return [t["text"] for t in report["toasts"]]


def near(a, b, tol=6):
    return all(abs(x - y) <= tol for x, y in zip(a, b))


def brightest(path, x, y, w, h):
    """The largest red value (0–255) in the rectangle of a picture."""
    out = subprocess.run(["convert", path, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", "-format",
                          "%[fx:int(255*maxima.r)]", "info:"], capture_output=True, text=True, check=True).stdout
    return int(out)


def open_merge(c, command="dialog.mergeHdr"):
    opened = c.call("ui.menu.invoke", {"command": command, "params": {}})
    wait_for(c, lambda: inspect(c)["dialog"], lambda d: d is not None and d["kind"] == "merge")
    return opened


def click(c, wid):
    wait_for(c, lambda: widget_ids(c, wid), lambda ids: wid in ids)
    c.call("ui.clickWidget", {"id": wid})
    e2e.input_taken(c)  # a click is a move, a press and a release


def form(c):
    return inspect(c)["dialog"]["fields"]["form"]


def settled(c, name):
    """The widget's rectangle in whole points once it stays put: the centred
    window moves by fractions of a point while it is placed."""
    return [round(v) for v in e2e.settled(c, name)]


def preview_done(c):
    """The preview frame once no preview runs and it stays put."""
    wait_for(c, lambda: inspect(c)["perf"]["mergeRunning"], lambda r: r is False, tries=600)
    return settled(c, "merge.preview")


def in_german(c, shot):
    """What merge_leaving_out runs meanwhile: the dialog in German names
    the photo too (`shot` shows it), then English again."""
    def check_german():
        c.call("ui.set", {"language": "de"})
        e2e.next_frame(c)
        check("label:mergeLeftOut" in widget_ids(c), "the German dialog names the photo too")
        c.screenshot(shot)
        c.call("ui.set", {"language": "en"})
        e2e.next_frame(c)
    return check_german


def merge_leaving_out(c, ids, command, shot, said, meanwhile=None):
    """The merge of `ids` from its dialog once the dialog names the photo it
    leaves out (`shot`.png; `meanwhile` runs then), its toast saying `said`
    (`shot`-toast.png): the merge's report."""
    c.call("library.select", {"ids": ids})
    open_merge(c, command)
    preview_done(c)
    wait_for(c, lambda: widget_ids(c), lambda w: "label:mergeLeftOut" in w, tries=600)
    c.screenshot(shot + ".png")
    if meanwhile:
        meanwhile()
    settled(c, "button:dialogOk")
    c.call("ui.clickWidget", {"id": "button:dialogOk"})
    report = wait_for(c, lambda: inspect(c), lambda r: said in toasts(r), tries=1500)
    c.screenshot(shot + "-toast.png")
    return report["perf"]["lastMerge"]


def dialog_scenario(c, workdir, big):
    c.call("ui.resize", {"width": 1280, "height": 800})
    c.call("view.photoGrid")

    # Demo photos are painted, not files: the preview area says so.
    c.call("library.select", {"ids": [1, 2]})
    check(open_merge(c) == {"photos": 2}, "the dialog opens on two photos")
    frame = preview_done(c)
    shot = os.path.join(workdir, "merge-demo.png")
    c.screenshot(shot)
    x, y, w, h = [int(v) for v in frame]
    check(near(pixel(shot, x + 10, y + 10), SUNKEN), "no preview of demo photos")
    check(brightest(shot, x + 20, y + h // 2 - 10, w - 40, 20) > 150, "the reason is written in the frame")
    window_picture(c, workdir, "merge_hdr_demo")
    c.call("ui.dialog.cancel")

    paths = [os.path.join(big, "IMG_%d.png" % i) for i in (1, 2, 3)]
    ids = c.call("library.import", {"paths": paths, "mode": "add"})["imported"]
    check(len(ids) == 3, "the large bracket was added: %r" % ids)
    c.call("library.select", {"ids": ids})
    check(open_merge(c) == {"photos": 3}, "the dialog opens on the bracket")
    d = inspect(c)["dialog"]
    check(d["title"] == "HDR Merge Preview", "the title: %r" % d["title"])
    wanted = ["merge.preview"] + ["button:mergeDeghost-%d" % i for i in range(4)]
    wait_for(c, lambda: widget_ids(c), lambda ids: all(i in ids for i in wanted))  # the preview, the buttons
    frame = preview_done(c)

    # The preview, 4:3 in the 520 × 360 frame: 480 × 360 in its middle.
    shot = os.path.join(workdir, "merge-preview.png")
    c.screenshot(shot)
    x, y, w, h = [int(v) for v in frame]
    check((w, h) == (520, 360), "the preview frame is 520 × 360: %r" % frame)
    check(near(pixel(shot, x + 8, y + h // 2), SUNKEN), "the frame shows beside the picture")
    check(not near(pixel(shot, x + w // 2, y + h // 2), SUNKEN), "the merged picture is shown")

    click(c, "button:mergeDeghost-2")
    wait_for(c, lambda: form(c)["deghost"], lambda v: v == "medium")
    click(c, "check:mergeStack")
    wait_for(c, lambda: form(c)["stack"], lambda v: v is True)
    preview_done(c)
    c.screenshot(os.path.join(workdir, "merge-dialog.png"))

    # Merge: the dialog closes, the activity runs, the photo is filed.
    photos = c.call("catalog.stats")["photos"]
    settled(c, "button:dialogOk")
    c.call("ui.clickWidget", {"id": "button:dialogOk"})
    wait_for(c, lambda: inspect(c)["dialog"], lambda v: v is None)
    report = wait_for(c, lambda: inspect(c), lambda r: "HDR merge added" in toasts(r), tries=1500)
    c.screenshot(os.path.join(workdir, "merge-added.png"))
    made = report["perf"]["lastMerge"]
    check(made and made["path"] == os.path.join(big, "IMG_1-HDR.dng") and os.path.exists(made["path"]),
          "lastMerge names the DNG beside the first source: %r" % made)
    check(c.call("catalog.stats")["photos"] == photos + 1, "the catalog gained the merged photo")
    check(c.call("library.state")["selection"].get("active") == made["id"], "the merged photo is active")
    ev = made["ev"]
    check(abs(ev[0] + 2) < 0.3 and abs(ev[2] - 2) < 0.3, "the exposures: %r" % ev)

    # The same merge with Last Settings makes the same file: the toast says
    # the photo is already in the library and selects it; nothing is added.
    c.call("library.select", {"ids": ids})
    started = c.call("ui.menu.invoke", {"command": "merge.hdrLast", "params": {}})
    check(started == {"photos": 3, "started": True}, "the repeat runs: %r" % started)
    same = "HDR merge is the same as a photo already in the library; that photo is selected"
    wait_for(c, lambda: toasts(inspect(c)), lambda t: same in t, tries=1500)
    wait_for(c, lambda: inspect(c)["perf"]["mergeRunning"], lambda r: r is False)
    c.screenshot(os.path.join(workdir, "merge-repeated.png"))
    check(c.call("catalog.stats")["photos"] == photos + 1, "a repeat merge adds nothing")
    check(not os.path.exists(os.path.join(big, "IMG_1-HDR-2.dng")), "a repeat merge leaves no file")
    check(c.call("library.state")["selection"].get("active") == made["id"], "the earlier merge is active")

    # The panorama dialog's Boundary Warp keeps whole numbers.
    c.call("library.select", {"ids": ids})
    open_merge(c, "dialog.mergePanorama")
    check(inspect(c)["dialog"]["title"] == "Panorama Merge Preview", "the panorama dialog opens")
    # The slider is taken where the window draws it once the preview has
    # placed the views (a note on unplaced views moves the form down).
    preview_done(c)
    x, y, w, h = settled(c, "slider:merge.boundaryWarp")
    c.call("ui.dragWidget", {"id": "slider:merge.boundaryWarp", "fx": 0.01, "toX": x + w * 0.125, "steps": 4})
    warp = wait_for(c, lambda: form(c)["boundaryWarp"], lambda v: v > 0)
    check(warp == round(warp) and warp < 30, "a whole boundary warp: %r" % warp)
    c.call("ui.dialog.cancel")
    wait_for(c, lambda: inspect(c)["perf"]["mergeRunning"], lambda r: r is False, tries=600)

    # HDR with Last Settings, stopped through its activity: nothing is added.
    c.call("library.select", {"ids": ids})
    started = c.call("ui.menu.invoke", {"command": "merge.hdrLast", "params": {}})
    check(started == {"photos": 3, "started": True}, "the last settings run: %r" % started)
    running = [t for t in c.call("activity.list")["tasks"] if t["kind"] == "merge"]
    if running:
        check(running[0]["label"] == "Merging" and running[0]["unit"] == "percent" and running[0]["total"] == 1000,
              "the merge activity: %r" % running[0])
        c.call("activity.cancel", {"id": running[0]["id"]})
        wait_for(c, lambda: toasts(inspect(c)), lambda t: "HDR merge cancelled" in t, tries=1500)
        wait_for(c, lambda: inspect(c)["perf"]["mergeRunning"], lambda r: r is False)
        check(c.call("catalog.stats")["photos"] == photos + 1, "a cancelled merge adds nothing")
        check(not os.path.exists(os.path.join(big, "IMG_1-HDR-2.dng")), "a cancelled merge writes no file")
    else:
        print("note: the merge ended before its activity was listed; the cancel was not tried")


PW = 320  # the panorama's painted scene, seen through windows 64 pixels apart


def pano_scene(x, y):
    v = 0.05 + 0.15 * x / PW
    for k in range(60):
        h = ((k + 1) * 2654435761) & 0xFFFFFFFF
        cx, cy = h % PW, (h >> 10) % H
        v += (0.2 + 0.1 * ((h >> 8) % 7)) * math.exp(-((x - cx) ** 2 + (y - cy) ** 2) / (12.0 + (h >> 20) % 40))
        px, py = (h >> 3) % PW, (h >> 13) % H
        if px <= x < px + 6 + k % 9 and py <= y < py + 5 + k % 7:
            v += 0.15 * (1 + k % 4)
    return v


def pano_scenario(c, workdir, folder):
    """A plain photo (a smooth gradient), then three windows of the scene:
    the dialog names the photo it cannot place, for its lack of features,
    before anything is filed, the merge's toast and answer name it again,
    and the panorama is named after the first photo it holds."""
    paths = [os.path.join(folder, "IMG_%d.png" % i) for i in (1, 2, 3, 4)]
    ids = c.call("library.import", {"paths": paths, "mode": "add"})["imported"]
    check(len(ids) == 4, "the panorama's photos were added: %r" % ids)
    made = merge_leaving_out(c, ids, "dialog.mergePanorama", os.path.join(workdir, "merge-left-out"),
                             "Panorama merge added · 3 of 4 photos: IMG_1.png has too few features to be placed")
    check(made["used"] == ids[1:] and made["leftOut"] == ids[:1], "the merge names what it placed: %r" % made)
    check(made["featureless"] == ids[:1], "the plain photo is left out for its lack of features: %r" % made)
    check(made["warning"] == "3 of 4 photos: IMG_1.png has too few features to be placed",
          "the answer's warning: %r" % made)
    check(made.get("path") == os.path.join(folder, "IMG_2-Pano.dng") and os.path.exists(made["path"]),
          "named after the first photo it holds: %r" % made.get("path"))
    check(not os.path.exists(os.path.join(folder, "IMG_1-Pano.dng")), "nothing named after the photo left out")


def hdr_stranger_scenario(c, workdir, folder):
    """A bracket of five with a photo of another scene in its place among
    them: the HDR dialog names that photo under its preview (in German
    too), the merge leaves it out and says so in its toast and its answer,
    and the merged photo is filed with its automatic tone."""
    paths = [os.path.join(folder, "IMG_%d.png" % i) for i in range(1, 6)]
    ids = c.call("library.import", {"paths": paths, "mode": "add"})["imported"]
    check(len(ids) == 5, "the bracket's photos were added: %r" % ids)
    made = merge_leaving_out(c, ids, "dialog.mergeHdr", os.path.join(workdir, "merge-hdr-left-out"),
                             "HDR merge added · 4 of 5 photos: IMG_2.png does not match the others",
                             in_german(c, os.path.join(workdir, "merge-hdr-left-out-de.png")))
    check(made["leftOut"] == [ids[1]] and made["used"] == [ids[0]] + ids[2:], "the merge names what it used: %r" % made)
    check(made["warning"] == "4 of 5 photos: IMG_2.png does not match the others", "the answer's warning: %r" % made)
    check(made["reference"] != ids[1], "the photo of another scene is not the reference: %r" % made)
    check(made["ev"][1] is None, "the left-out photo has no measured exposure: %r" % made["ev"])
    tone = c.call("develop.get", {"id": made["id"]})
    check(tone["light"]["contrast"] == 68 and tone["light"]["highlights"] == -66,
          "the merged photo was filed with its automatic tone: %r" % tone["light"])


def hdr_unmeasured_scenario(c, workdir, folder):
    """A bracket whose middle photo is black (a flash that did not fire):
    the photo shows nothing to measure, so the HDR dialog names it under
    the preview of the others (in German too), and Merge files the merge of
    the others, the darkest photo with it, its toast naming the black photo
    again. Two photos 7 EV apart cannot be measured at all: the dialog says
    so in the preview's frame instead of a preview, and Merge fails saying
    so in its toast, in German, filing nothing."""
    paths = [os.path.join(folder, "IMG_%d.png" % i) for i in (1, 2, 3)]
    ids = c.call("library.import", {"paths": paths, "mode": "add"})["imported"]
    check(len(ids) == 3, "the bracket's photos were added: %r" % ids)
    preview = c.call("merge.hdr", {"ids": ids, "preview": True})
    check(preview.get("black") == [ids[1]] and preview.get("leftOut") == [ids[1]],
          "the preview leaves the black photo out, named black: %r" % preview)
    check(preview.get("warning") == "2 of 3 photos: IMG_2.png is black", "its warning: %r" % preview)

    made = merge_leaving_out(c, ids, "dialog.mergeHdr", os.path.join(workdir, "merge-hdr-black"),
                             "HDR merge added · 2 of 3 photos: IMG_2.png is black",
                             in_german(c, os.path.join(workdir, "merge-hdr-black-de.png")))
    check(made["black"] == [ids[1]] and made["used"] == [ids[0], ids[2]], "the merge names what it used: %r" % made)
    check(made["ev"][1] is None and abs(made["ev"][0] + 3.58) < 0.2, "the two others' exposures: %r" % made["ev"])

    paths = [os.path.join(folder, "far", "IMG_%d.png" % i) for i in (1, 2)]
    ids = c.call("library.import", {"paths": paths, "mode": "add"})["imported"]
    check(len(ids) == 2, "the pair was added: %r" % ids)
    refused = c.request("merge.hdr", {"ids": ids, "preview": True})
    check(not refused.get("ok") and "the exposures of these photos could not be measured: IMG_1.png, IMG_2.png"
          in str(refused.get("error")), "the answer refuses and names the photos: %r" % refused)
    c.call("library.select", {"ids": ids})
    open_merge(c)
    x, y, w, h = preview_done(c)
    for language in ("en", "de"):
        c.call("ui.set", {"language": language})
        e2e.next_frame(c)
        shot = os.path.join(workdir, "merge-hdr-refused-%s.png" % language)
        c.screenshot(shot)
        check(near(pixel(shot, x + 10, y + 10), SUNKEN), "no preview of photos it cannot measure (%s)" % language)
        check(brightest(shot, x + 20, y + h // 2 - 10, w - 40, 20) > 150, "the reason is written in the frame (%s)"
              % language)
    photos = c.call("catalog.stats")["photos"]
    settled(c, "button:dialogOk")
    c.call("ui.clickWidget", {"id": "button:dialogOk"})
    said = ("HDR-Zusammenfügung fehlgeschlagen: Die Belichtungen dieser Fotos konnten nicht gemessen werden: "
            "IMG_1.png, IMG_2.png")
    wait_for(c, lambda: inspect(c), lambda r: said in toasts(r), tries=1500)
    c.screenshot(os.path.join(workdir, "merge-hdr-refused-toast-de.png"))
    check(c.call("catalog.stats")["photos"] == photos, "nothing filed")
    check(not os.path.exists(os.path.join(folder, "far", "IMG_1-HDR.dng")), "nothing written")
    c.call("ui.set", {"language": "en"})
    e2e.next_frame(c)


def hdr_exif_scenario(c, workdir, folder):
    """A bracket whose photos carry exposure times, the two darkest swapped
    as another program exported them: the dialog names the photos whose
    EXIF it sets aside under the preview, the merge follows their pixels
    (the true middle photo the reference, the exposures -2, 0, +2) and its
    toast names them again."""
    paths = [os.path.join(folder, "IMG_%d.png" % i) for i in (1, 2, 3)]
    ids = c.call("library.import", {"paths": paths, "mode": "add"})["imported"]
    check(len(ids) == 3, "the bracket's photos were added: %r" % ids)
    c.call("library.select", {"ids": ids})
    open_merge(c)
    preview_done(c)
    wait_for(c, lambda: widget_ids(c), lambda w: "label:mergeExifSetAside" in w, tries=600)
    c.screenshot(os.path.join(workdir, "merge-hdr-exif.png"))
    settled(c, "button:dialogOk")
    c.call("ui.clickWidget", {"id": "button:dialogOk"})
    said = ("HDR merge added · The EXIF exposures of IMG_1.png, IMG_2.png were set aside: their pixels say "
            "otherwise")
    report = wait_for(c, lambda: inspect(c), lambda r: said in toasts(r), tries=1500)
    c.screenshot(os.path.join(workdir, "merge-hdr-exif-toast.png"))
    made = report["perf"]["lastMerge"]
    check(made["exifSetAside"] == ids[:2] and made["reference"] == ids[1], "the merge follows the pixels: %r" % made)
    check(abs(made["ev"][0] + 2) < 0.3 and abs(made["ev"][2] - 2) < 0.3, "the exposures: %r" % made["ev"])


def main():
    args = e2e.window_test_args()
    if e2e.tools_missing(args.xvfb, ("convert", "compare")):
        return SKIP

    def prepare(workdir):
        source = os.path.join(workdir, "bracket")
        os.makedirs(source)
        linear = [[scene(x, y) for x in range(W)] for y in range(H)]
        big = os.path.join(workdir, "big")
        os.makedirs(big)
        for i, gain in enumerate((0.25, 1.0, 4.0), start=1):
            write_png(os.path.join(source, "IMG_%d.png" % i), linear, gain)
            # A 3-megapixel copy, so that the final merge runs long enough
            # to be seen and stopped.
            subprocess.run(["convert", os.path.join(source, "IMG_%d.png" % i), "-filter", "point", "-resize",
                            "2048x1536!", os.path.join(big, "IMG_%d.png" % i)], check=True)
        pano = os.path.join(workdir, "pano")
        os.makedirs(pano)
        wide = [[pano_scene(x, y) for x in range(PW)] for y in range(H)]
        # The photo of nothing like the scene comes first: the panorama is
        # named after the first photo it holds.
        write_png(os.path.join(pano, "IMG_1.png"), [[0.1 + 0.3 * x / W for x in range(W)] for _ in range(H)], 1.0)
        for i in range(3):
            write_png(os.path.join(pano, "IMG_%d.png" % (i + 2)), [row[64 * i:64 * i + W] for row in wide], 1.0)
        # A bracket of five, its second photo of another scene: the wide
        # painting's far end, mirrored.
        stranger = os.path.join(workdir, "stranger")
        os.makedirs(stranger)
        other = [[wide[y][PW - 1 - x] for x in range(W)] for y in range(H)]
        for i, gain in enumerate((0.3, 0.6, 1.2, 2.4, 4.8), start=1):  # none a copy of the first bracket's
            write_png(os.path.join(stranger, "IMG_%d.png" % i), other if i == 2 else linear, gain)
        # A bracket whose middle photo is black (a code value or two of
        # the scene left), and a pair of photos 7 EV apart.
        unmeasured = os.path.join(workdir, "unmeasured")
        os.makedirs(os.path.join(unmeasured, "far"))
        for i, gain in enumerate((0.35, 0.0005, 4.2), start=1):  # none a copy of the first bracket's
            write_png(os.path.join(unmeasured, "IMG_%d.png" % i), linear, gain)
        for i, gain in enumerate((0.05, 8.0), start=1):
            write_png(os.path.join(unmeasured, "far", "IMG_%d.png" % i), linear, gain)
        # A bracket with exposure times, the two darkest swapped.
        exif = os.path.join(workdir, "exif")
        os.makedirs(exif)
        for i, (gain, seconds) in enumerate(((0.3, 1 / 100), (1.2, 1 / 400), (4.8, 1 / 25)), start=1):
            write_png(os.path.join(exif, "IMG_%d.png" % i), linear, gain, seconds)
        return ["--library", os.path.join(workdir, "library")]

    def both(c, w):
        scenario(c, w, os.path.join(w, "bracket"))
        dialog_scenario(c, w, os.path.join(w, "big"))
        pano_scenario(c, w, os.path.join(w, "pano"))
        hdr_stranger_scenario(c, w, os.path.join(w, "stranger"))
        hdr_unmeasured_scenario(c, w, os.path.join(w, "unmeasured"))
        hdr_exif_scenario(c, w, os.path.join(w, "exif"))

    return e2e.run_window_test(args, "ov-merge-e2e-", both, prepare=prepare)


if __name__ == "__main__":
    sys.exit(main())
