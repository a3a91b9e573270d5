#!/usr/bin/env python3
"""Files from outside that fail, told where the user looks, end to end.

A library on disk with three photos painted by the test (ImageMagick), the
window in German at its least size (340 × 560):

- An export whose watermark graphic is a named pipe, a file gone since it
  was chosen, or a progressive JPEG of 3,010 repeated scans: the answer
  names the graphic and why, the toast says it in German, no file is
  written. The export of the three photos with the many-scan graphic ends
  within the channel's time.
- The many-scan JPEG imported as a photo: its preview build ends (refused,
  not read), a cancel of a build of it ends it, and the window answers all
  along.
- All Metadata of a photo whose sidecar holds a value of a megabyte opens
  once its file is read on a job's thread: the dialog shows the value cut
  with its button that copies it whole, and no frame took a tenth of a
  second.
- Import Keywords of a named pipe by ui.menu.invoke says why in an error
  toast in German.
- A layered TIFF of 1.45 GiB (sparse): in a budget of 1,536 MiB its import
  and its Reload from Disk run as jobs while the window draws on (its frame
  count advances while the job is listed); in one of 1,024 MiB Reload from
  Disk refuses it by its size, naming the photo and why in German.
- With that photo selected and a sidecar of 60 MB beside it, every other
  road that reads its bytes from the menus (All Metadata, Locate Photo,
  Duplicate, Edit In a stand-in editor, smart previews, the export of the
  original, Save and Read Metadata to and from File): each runs as a job
  or refuses by size while the window draws on, no frame taking a tenth
  of a second. Edit In refuses it for the file's size, in German (not
  for its picture of 64 × 64).

    outside_files_e2e_test.py --program build/apps/ombrevalis/ombrevalis [--xvfb]

Screenshots are kept in the working folder (--keep keeps it).
Exit status 77 (skipped) when a tool it needs is missing.
"""

import json
import os
import select
import shutil
import struct
import subprocess
import sys

import ui_e2e_test as base
from ui_e2e_test import check, wait_for

ui_client = base.ui_client
# The stand-in for the other editor, on the search path.
EDITOR = "stand-in-editor"


def paint(folder, count=3):
    os.makedirs(folder)
    paths = []
    for i in range(1, count + 1):
        path = os.path.join(folder, "IMG_%04d.jpg" % i)
        subprocess.run(["convert", "-size", "640x480", "gradient:#2a5298-#e8a33d", "-fill", "white", "-draw",
                        "rectangle %d,100 %d,300" % (40 * i, 40 * i + 30), "-quality", "90", path], check=True)
        paths.append(path)
    return paths


def many_scans(path, side=2000, scans=3010):
    """A flat progressive JPEG of side × side whose last scan is repeated
    until it holds `scans` scans: a few kilobytes each, the whole picture's
    blocks read again for each."""
    ppm = path + ".ppm"
    with open(ppm, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (side, side))
        f.write(bytes([128]) * (side * side * 3))
    data = subprocess.run(["cjpeg", "-progressive", "-quality", "90", ppm], check=True, stdout=subprocess.PIPE).stdout
    os.remove(ppm)
    marks = [i for i in range(len(data) - 1) if data[i] == 0xFF and data[i + 1] == 0xDA]
    end = len(data) - 2
    check(data[end:] == b"\xff\xd9" and marks, "cjpeg wrote a progressive JPEG")
    with open(path, "wb") as f:
        f.write(data[:end] + data[marks[-1]:end] * (scans - len(marks)) + b"\xff\xd9")


def layered_tiff(path, size):
    """A 64 × 64 16-bit RGB TIFF of `size` bytes, all but its first
    mebibyte its layers' block (37724, as an image editor keeps a layered
    document's layers), sparse: the block takes no disk."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    strip = 64 * 64 * 6
    entries = [(256, 3, 1, 64), (257, 3, 1, 64), (258, 3, 3, 146), (259, 3, 1, 1), (262, 3, 1, 2), (273, 4, 1, 160),
               (277, 3, 1, 3), (278, 3, 1, 64), (279, 4, 1, strip), (284, 3, 1, 1), (37724, 7, size - (1 << 20), 1 << 20)]
    head = b"II*\x00" + struct.pack("<I", 8) + struct.pack("<H", len(entries))
    for tag, kind, count, value in entries:
        head += struct.pack("<HHII", tag, kind, count, value)
    head += struct.pack("<I", 0) + struct.pack("<HHH", 16, 16, 16)
    head += b"\x00" * (160 - len(head)) + bytes([100]) * strip
    with open(path, "wb") as f:
        f.write(head)
        f.truncate(size)


def drawn_while(c, method, params):
    """The reply to `method`, and the window's frame numbers its inspections
    gave, over a second connection, while that reply was awaited with a job
    in the activity list (the window answers them as it draws)."""
    ident = c.next_id
    c.next_id += 1
    message = {"token": base.TOKEN, "method": method, "id": ident, "params": params}
    c.sock.sendall(json.dumps(message).encode("utf-8") + b"\n")
    frames = []
    with ui_client.Client(c.sock.getpeername()[1], base.TOKEN) as other:
        while not select.select([c.sock], [], [], 0.02)[0]:
            shown = other.call("ui.inspect")
            if shown["activity"]:
                frames.append(shown["frame"])
    reply = json.loads(c.reader.readline())
    check(reply.get("id") == ident, "the reply is the request's: %r" % reply)
    return reply, frames


def drawn_through(c, method, params, tries=1500):
    """The reply to `method`, sent and not awaited, and what a second
    connection saw until it came and the activity list was empty again:
    the window's frame numbers while a job was listed, its frame before and
    after (the window answers inspections as it draws)."""
    ident = c.next_id
    c.next_id += 1
    message = {"token": base.TOKEN, "method": method, "id": ident, "params": params}
    reply = None
    frames = []
    with ui_client.Client(c.sock.getpeername()[1], base.TOKEN) as other:
        first = other.call("ui.inspect")["frame"]
        c.sock.sendall(json.dumps(message).encode("utf-8") + b"\n")
        for _ in range(tries):
            if reply is None and select.select([c.sock], [], [], 0.02)[0]:
                reply = json.loads(c.reader.readline())
            shown = other.call("ui.inspect")
            if shown["activity"]:
                frames.append(shown["frame"])
            elif reply is not None:
                break
        check(reply is not None and not shown["activity"], "%s ended: %r, activity %r" % (method, reply, shown["activity"]))
        last = other.call("ui.inspect")["frame"]
    check(reply.get("id") == ident, "the reply is the request's: %r" % reply)
    return reply, frames, first, last


def toast(c, test, tries=300):
    return wait_for(c, lambda: c.call("ui.inspect")["toasts"], lambda t: t and test(t[0]), tries=tries)[0]


def refused(c, params, words):
    try:
        reply = c.call("app.export", params)
        check(False, "the export was refused: %r" % reply)
    except ui_client.ControlError as e:
        for w in words:
            check(w in str(e), "the refusal says %r: %s" % (w, e))
        return str(e)


def longest_frame(c):
    return c.call("ui.inspect")["perf"]["maxUpdateCpuMs"] or 0


def scenario(c, workdir, paths):
    c.call("ui.resize", {"width": 340, "height": 560})
    c.call("ui.set", {"language": "de"})
    ids = sorted(c.call("library.import", {"paths": paths, "mode": "add"})["imported"])
    check(len(ids) == 3, "the photos were added: %r" % ids)
    team = os.path.join(workdir, "team")
    os.makedirs(team)
    out = os.path.join(workdir, "out")

    # The watermark graphic: a pipe, a file gone, a JPEG of 3,010 scans.
    pipe = os.path.join(team, "logo.png")
    os.mkfifo(pipe)
    why = refused(c, {"ids": ids[:1], "dir": out, "watermark": {"image": pipe}},
                  ["can't read the watermark graphic", pipe, "not a regular file: a named pipe"])
    shown = toast(c, lambda t: "Wasserzeichengrafik" in t["text"])
    check("Wasserzeichengrafik kann nicht gelesen werden" in shown["text"] and "benannte Pipe" in shown["text"],
          "the toast says it in German: %r (the answer: %s)" % (shown, why))
    base.settled(c, "toast")
    c.screenshot(os.path.join(workdir, "watermark-pipe-de.png"))
    gone = os.path.join(team, "gone.png")
    refused(c, {"ids": ids[:1], "dir": out, "watermark": {"image": gone}}, [gone, "No such file or directory"])
    scans = os.path.join(team, "scans.jpg")
    many_scans(scans)
    refused(c, {"ids": ids, "dir": out, "watermark": {"image": scans}}, ["IMG_0001.jpg", scans, "Jpeg file refused"])
    check(not os.path.exists(out) or not os.listdir(out), "no file was written: %r" % (os.path.exists(out) and os.listdir(out)))

    # The many-scan JPEG as a photo: its previews refused, and a build of
    # them cancelled, while the window answers.
    photo = c.call("library.import", {"paths": [scans], "mode": "add"})["imported"]
    check(len(photo) == 1, "the many-scan JPEG was added: %r" % photo)
    built = c.call("library.buildPreviews", {"ids": photo, "wait": True})
    check(built["failed"] == 1, "its preview is refused: %r" % built)
    c.call("library.buildPreviews", {"ids": photo, "size": "full"})
    c.call("library.cancelPreviews")
    ended = wait_for(c, lambda: c.call("library.previewProgress"), lambda p: p and not p["running"], tries=100)
    check(ended["done"] == 0 and ended["cancelled"], "the cancelled build made nothing: %r" % ended)

    # All Metadata of a photo whose sidecar holds a value of a megabyte.
    before = longest_frame(c)
    with open(os.path.splitext(paths[1])[0] + ".xmp", "w") as f:
        f.write('<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
                '<rdf:Description xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:ex="http://example.com/ns/" '
                'ex:Blob="%s"/></rdf:RDF></x:xmpmeta>' % ("0123456789abcdef" * 65536))
    c.call("library.select", {"ids": [ids[1]]})
    c.call("ui.menu.invoke", {"command": "dialog.allMetadata"})
    wait_for(c, lambda: c.call("ui.inspect")["dialog"], lambda d: d and d.get("kind") == "allMetadata", tries=300)
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "button:copyValue"}), bool)
    base.settled(c, "button:copyValue")
    c.screenshot(os.path.join(workdir, "all-metadata-de.png"))
    after = longest_frame(c)
    check(after < 100 or after == before, "no frame took a tenth of a second: %.1f ms (before %.1f)" % (after, before))
    c.call("ui.dialog.cancel")

    # Import Keywords of a pipe, from the menus' road.
    words = os.path.join(team, "words.txt")
    os.mkfifo(words)
    try:
        c.call("ui.menu.invoke", {"command": "keyword.import", "params": {"path": words}})
    except ui_client.ControlError as e:
        check("not a regular file: a named pipe" in str(e), "the answer names the pipe: %s" % e)
    said = toast(c, lambda t: "benannte Pipe" in t["text"])
    check(said["kind"] == "error", "an error toast: %r" % said)
    base.settled(c, "toast")
    c.screenshot(os.path.join(workdir, "keywords-pipe-de.png"))

    # A layered TIFF of 1.45 GiB: in a budget it fits, imported and reloaded
    # (hashed and read whole) on a job's thread while the window draws on;
    # in a budget it passes, Reload from Disk refuses it at once by its
    # size, the toast naming the photo and why in German.
    huge = os.path.join(workdir, "big", "layers.tif")
    layered_tiff(huge, 1485 << 20)
    c.call("app.memoryBudget", {"mb": 1536})
    answer, frames = drawn_while(c, "library.import", {"paths": [huge], "mode": "add"})
    check(answer.get("ok") and len(answer["result"]["imported"]) == 1, "the layered TIFF was added: %r" % answer)
    check(len(frames) >= 2 and frames[-1] > frames[0], "the window drew on while the import ran: frames %r" % frames)
    big = answer["result"]["imported"][0]
    answer, frames = drawn_while(c, "photo.reload", {"ids": [big]})
    check(answer.get("ok") and answer["result"]["failed"] == [], "the layered TIFF was reloaded: %r" % answer)
    check(len(frames) >= 2 and frames[-1] > frames[0], "the window drew on while the reload ran: frames %r" % frames)
    c.call("app.memoryBudget", {"mb": 1024})
    said = c.call("photo.reload", {"ids": [big]})
    check(said["failed"] == [{"id": big, "error": huge + ": too large to read within the memory budget"}],
          "the reload names the photo and why: %r" % said)
    shown = toast(c, lambda t: "layers.tif" in t["text"])
    check(shown["kind"] == "error" and shown["text"] ==
          "layers.tif konnte nicht neu geladen werden: zu groß, um innerhalb des Speicherbudgets gelesen zu werden",
          "the toast says it in German: %r" % shown)
    base.settled(c, "toast")
    c.screenshot(os.path.join(workdir, "reload-too-large-de.png"))

    # Every other road that reads the photo's bytes, from the menus with
    # the photo selected, with a sidecar of 60 MB beside it: each runs on a
    # job's thread or refuses by size, and the window draws on all along
    # (its frames advance while a job is listed, and across the road), no
    # frame taking a tenth of a second. The copies of 1.45 GiB that
    # Duplicate and the export of the original write are removed at once.
    with open(os.path.splitext(huge)[0] + ".xmp", "w") as f:
        f.write('<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
                '<rdf:Description xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:description><rdf:Alt>'
                '<rdf:li xml:lang="x-default">%s</rdf:li></rdf:Alt></dc:description></rdf:Description>'
                '</rdf:RDF></x:xmpmeta>' % ("a" * 60000000))
    exported = os.path.join(workdir, "original")

    def menu(command, params=None):
        return "ui.menu.invoke", {"command": command, "params": params or {}}

    def all_metadata(_answer):
        wait_for(c, lambda: c.call("ui.inspect")["dialog"], lambda d: d and d.get("kind") == "allMetadata", tries=300)
        c.call("ui.dialog.cancel")

    def copies_removed(_answer):
        shutil.rmtree(exported, ignore_errors=True)
        for name in os.listdir(os.path.dirname(huge)):
            if name.endswith(".tif") and name != "layers.tif":
                os.remove(os.path.join(os.path.dirname(huge), name))

    def edit_refused(answer):
        # Its copy would read the file whole: refused for the file's size
        # (its picture is 64 × 64), as Reload from Disk refuses it.
        why = huge + ": too large to read within the memory budget"
        check(not answer.get("ok") and answer.get("error") == why, "Edit In names the file and why: %r" % answer)
        shown = toast(c, lambda t: "layers.tif" in t["text"])
        check(shown["kind"] == "error" and shown["text"] ==
              huge + ": zu groß, um innerhalb des Speicherbudgets gelesen zu werden",
              "the toast says it in German: %r" % shown)
        base.settled(c, "toast")
        c.screenshot(os.path.join(workdir, "edit-in-too-large-de.png"))

    roads = [
        ("All Metadata", menu("dialog.allMetadata"), all_metadata),
        ("Locate Photo", menu("photo.locate", {"id": big, "path": huge}), None),
        ("Duplicate", menu("photo.duplicate"), copies_removed),
        ("Edit In", menu("photo.editInExternal", {"app": EDITOR}), edit_refused),
        ("smart preview", menu("library.smartPreviews", {"background": True}), None),
        ("export as the original", ("app.export", {"ids": [big], "dir": exported, "format": "original"}), copies_removed),
        ("Save Metadata to File", menu("photo.saveMetadataToFile"), None),
        ("Read Metadata from File", menu("photo.readMetadataFromFile"), None),
    ]
    for name, (method, params), after in roads:
        c.call("library.select", {"ids": [big]})
        before = longest_frame(c)
        answer, frames, first, last = drawn_through(c, method, params)
        print("%s: %s; frames while listed %d (%s..%s), %d to %d, the longest %.1f ms" %
              (name, json.dumps(answer)[:300], len(frames), frames[:1], frames[-1:], first, last, longest_frame(c)))
        # (A few inspections can be answered within one frame.)
        if len(frames) >= 5:
            check(frames[-1] > frames[0], "the window drew on while %s ran: frames %r" % (name, frames))
        check(last > first, "the window drew on across %s: frame %d, then %d" % (name, first, last))
        if after:
            after(answer)
        peak = longest_frame(c)
        if peak > before:
            check(peak < 100 * base.SLOWER, "no frame of %s took a tenth of a second: %.1f ms" % (name, peak))
    c.call("ui.set", {"language": "en"})


def main():
    args = base.window_test_args()
    if base.tools_missing(args.xvfb, ("convert", "cjpeg")):
        return base.SKIP
    held = {}

    def prepare(workdir):
        held["paths"] = paint(os.path.join(workdir, "card"))
        base.tool_on_path(workdir, "editor", EDITOR, "#!/bin/sh\nexit 0\n")
        return ["--library", os.path.join(workdir, "library"), "--no-demo"]

    try:
        return base.run_window_test(args, "ov-outside-e2e-", lambda c, w: scenario(c, w, held["paths"]), prepare)
    finally:
        base.EXTRA_ENV.pop("PATH", None)


if __name__ == "__main__":
    sys.exit(main())
