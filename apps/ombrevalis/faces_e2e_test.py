#!/usr/bin/env python3
"""Face recognition in the People view, end to end, as a person would.

On an empty library with an empty face-model folder the People view shows
the set-up banner; its button opens Settings on the Faces tab. Then the face
tests' synthetic detector (a face at each red pixel of a 64 × 64 picture)
and recognition network are installed (the network with faces.models.install,
its licence acknowledged), three painted PNGs are added and faces.detect
finds their faces. The unnamed section lists them; a click on one tile and a
Shift-click on another select the range, "Ada" typed into the naming bar and
its button name exactly those faces in one undo step; the person page draws
its back and photos buttons. A name of 201 characters is refused: the
selection and the text stay and a toast says why.

Then, over the control channel alone, on a demo library kept on disk: the
models installed (the network with faces.models.install), faces.detect on
painted photos, faces.index, faces.unnamed listing their faces,
faces.nameFaces naming them and faces.person finding them. Reopened, the
library still has its face index: the same ZVFE file, never rewritten, and
the person's faces found again.

    faces_e2e_test.py --program build/apps/ombrevalis/ombrevalis [--xvfb]

Exit status 77 (skipped) when a tool it needs is missing.
"""

import glob
import os
import struct
import subprocess
import sys
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ui_e2e_test as e2e  # noqa: E402
from ui_e2e_test import check, wait_for  # noqa: E402

ui_client = e2e.ui_client
SKIP = 77
BANNER = "Face recognition needs a model to suggest names: a one-time download, in Settings."


def write_png(path, points):
    """A 64 × 64 black PNG with a red pixel at each point."""
    rows = b""
    for y in range(64):
        row = bytearray([0])
        for x in range(64):
            row += bytes([255, 0, 0]) if (x, y) in points else bytes([0, 0, 0])
        rows += bytes(row)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 64, 64, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def ids(c, prefix):
    return [w["id"] for w in c.call("ui.widgets", {"filter": prefix})]


def pause():
    time.sleep(0.4)  # apart by more than a double click's delay


def typed(c, text):
    """The naming bar's field clicked, its text selected and replaced. The
    click goes near the field's right end: the activity card of the face
    search may cover its left part."""
    pause()
    r = e2e.settled(c, "field:unnamedName")
    c.call("ui.click", {"x": r[0] + r[2] - 12, "y": r[1] + r[3] / 2})
    time.sleep(0.2)
    c.call("ui.key", {"key": "A", "cmd": True})
    c.call("ui.text", {"text": text})
    time.sleep(0.2)


def shot(c, workdir, name):
    path = os.path.join(workdir, name)
    c.call("ui.screenshot", {"path": path})
    return path


def scenario(c, workdir, program):
    c.call("view.people", {})
    wait_for(c, lambda: ids(c, "faces:setup"), bool)
    shot(c, workdir, "banner.png")
    pause()
    c.call("ui.clickWidget", {"id": "faces:setup"})
    wait_for(c, lambda: c.call("ui.inspect", {}).get("dialog") or {},
             lambda d: (d.get("fields") or {}).get("page") == "faces")
    c.call("ui.key", {"key": "Escape"})
    wait_for(c, lambda: c.call("ui.inspect", {}).get("dialog"), lambda d: not d)

    models = os.path.join(workdir, "config", "models")
    subprocess.run([os.path.join(os.path.dirname(program), "face_test_models"), models, workdir], check=True)
    installed = c.call("faces.models.install", {"path": os.path.join(workdir, "test-embedder.onnx"),
                                                "acknowledged": True})
    check(installed["active"]["enabled"] is True, "recognition on after the install: %r" % installed)
    wait_for(c, lambda: ids(c, "faces:setup"), lambda w: not w)

    photos = os.path.join(workdir, "painted")
    os.makedirs(photos)
    paths = []
    for i, pts in enumerate(({(16, 16), (40, 40)}, {(16, 40)}, {(40, 16)})):
        paths.append(os.path.join(photos, "face_%d.png" % i))
        write_png(paths[-1], pts)
    added = c.call("library.import", {"paths": paths, "mode": "add"})["imported"]
    c.call("library.select", {"ids": added, "active": added[0]})
    found = c.call("faces.detect", {"ids": added})
    check(found, "faces.detect answers: %r" % found)
    c.call("view.people", {})
    # The background scan finds faces on the other photos too and reorders
    # the list as it goes: the tiles are taken once it has finished. (The
    # pump builds its work list on its first call, so it is asked itself.)
    wait_for(c, lambda: c.call("faces.pump", {}), lambda r: r.get("pendingPhotos") == 0, tries=900)
    tiles = wait_for(c, lambda: ids(c, "unnamed-face:"), lambda w: len(w) >= 4)
    shot(c, workdir, "unnamed.png")

    # A click on the first tile, Shift-click on the third: three faces.
    first, third = tiles[0], tiles[2]
    c.call("ui.clickWidget", {"id": first})
    pause()
    c.call("ui.clickWidget", {"id": third, "shift": True})
    wait_for(c, lambda: ids(c, "unnamed:name"), bool)
    chosen = [tuple(int(v) for v in t.split(":")[1:]) for t in tiles[:3]]

    # A refused name keeps the selection and the text.
    long_name = "A" * 201
    typed(c, long_name)
    shot(c, workdir, "typed.png")
    pause()
    c.call("ui.clickWidget", {"id": "unnamed:name"})
    toasts = wait_for(c, lambda: [t["text"] for t in c.call("ui.inspect", {})["toasts"]], bool)
    check("200" in toasts[0], "the refusal shows as a toast: %r" % toasts)
    check(ids(c, "unnamed:name"), "the selection stays after a refusal")
    shot(c, workdir, "refused.png")

    typed(c, "Ada")
    pause()
    c.call("ui.clickWidget", {"id": "unnamed:name"})
    person = wait_for(c, lambda: c.call("faces.person", {"name": "Ada"}), lambda p: p.get("total") == 3)
    got = sorted((f["photo"], f["index"]) for f in person["confirmed"])
    check(got == sorted(chosen), "Ada has exactly the selected faces: %r, %r" % (got, chosen))
    wait_for(c, lambda: ids(c, "unnamed-face:"), lambda w: not set(tiles[:3]) & set(w))
    wait_for(c, lambda: ids(c, "person:Ada"), bool)
    shot(c, workdir, "named.png")
    # One undo step takes all three names away, and redo brings them back.
    c.call("edit.undo", {})
    wait_for(c, lambda: c.call("faces.person", {"name": "Ada"}), lambda p: p.get("total", 0) == 0)
    c.call("edit.redo", {})
    wait_for(c, lambda: c.call("faces.person", {"name": "Ada"}), lambda p: p.get("total") == 3)

    c.call("view.person", {"name": "Ada"})
    wait_for(c, lambda: ids(c, "person:"), lambda w: "person:back" in w and "person:photos" in w)
    shot(c, workdir, "person.png")
    # The face search's activity card may cover the back button until the
    # search ends. Clicks are input, which pauses the search, so it is
    # first left to run (at full pace on this page); the click is then
    # tried again until the page is left.
    wait_for(c, lambda: c.call("ui.inspect", {})["activity"], lambda a: "Finding faces" not in repr(a), tries=1500)
    for _ in range(60):
        pause()
        if not ids(c, "person:back"):
            break
        c.request("ui.clickWidget", {"id": "person:back"})  # the page may be gone already
        time.sleep(0.2)
    wait_for(c, lambda: not ids(c, "person:back") and bool(ids(c, "person:Ada")), bool, tries=300)


def on_disk(program, workdir, xvfb):
    """The face commands over the control channel on a library on disk,
    then the library reopened."""
    folder = os.path.join(workdir, "disk")
    os.makedirs(os.path.join(folder, "config"))
    library = os.path.join(folder, "library")
    subprocess.run([os.path.join(os.path.dirname(program), "face_test_models"),
                    os.path.join(folder, "config", "models"), folder], check=True)
    paths = []
    for i, pts in enumerate(({(16, 16), (40, 40)}, {(16, 40)}, {(40, 16)})):
        paths.append(os.path.join(folder, "painted_%d.png" % i))
        write_png(paths[-1], pts)

    proc, port = e2e.start(program, folder, xvfb, ["--library", library])
    try:
        with ui_client.Client(port, e2e.TOKEN) as c:
            installed = c.call("faces.models.install", {"path": os.path.join(folder, "test-embedder.onnx"),
                                                        "acknowledged": True})
            check(installed["active"]["enabled"] is True, "recognition on after the install: %r" % installed)
            added = c.call("library.import", {"paths": paths, "mode": "add"})["imported"]
            check(len(added) == 3, "three photos added: %r" % added)
            found = c.call("faces.detect", {"ids": added})
            check(found["applied"], "faces.detect stored faces: %r" % found)
            indexed = wait_for(c, lambda: c.call("faces.index", {"ids": added, "budgetMs": 20000}),
                               lambda r: r["pendingPhotos"] == 0, tries=300)
            check(indexed["indexedFaces"] >= 4, "the four faces indexed: %r" % indexed)
            unnamed = c.call("faces.unnamed", {"limit": 3000})
            mine = sorted((f["photo"], f["index"]) for f in unnamed["faces"] if f["photo"] in added)
            check(len(mine) == 4 and unnamed["ordered"] and unnamed["ready"],
                  "faces.unnamed lists the four painted faces: %r" % unnamed)
            c.call("faces.nameFaces", {"name": "Bea", "faces": [{"photo": p, "index": i} for p, i in mine]})
            person = c.call("faces.person", {"name": " bea "})
            got = sorted((f["photo"], f["index"]) for f in person["confirmed"])
            check(person["name"] == "Bea" and got == mine, "faces.person finds Bea's faces: %r" % person)
            # The index is saved at most three seconds apart; the background
            # scan of the demo photos may still be running, and goes on after
            # the reopening by appending.
            time.sleep(3.2)
            c.call("faces.pump", {})
            c.call("app.quit", {"discard": True})
        proc.wait(timeout=30)
        check(proc.returncode == 0, "the program ended with status %r" % proc.returncode)
    finally:
        e2e.end(proc)
    files = glob.glob(os.path.join(library, "face-embeddings-*.bin"))
    check(len(files) == 1, "one face index in the library: %r" % os.listdir(library))
    with open(files[0], "rb") as f:
        check(f.read(4) == b"ZVFE", "the index file starts with ZVFE")
    before = os.stat(files[0])

    proc, port = e2e.start(program, folder, xvfb, ["--library", library])
    try:
        with ui_client.Client(port, e2e.TOKEN) as c:
            person = wait_for(c, lambda: c.call("faces.person", {"name": "Bea"}),
                              lambda p: p.get("ready") and p.get("total") == 4)
            again = c.call("faces.index", {"budgetMs": 0})
            check(again["indexedFaces"] >= indexed["indexedFaces"], "the index kept its faces: %r" % again)
            c.call("app.quit", {"discard": True})
        proc.wait(timeout=30)
    finally:
        e2e.end(proc)
    after = os.stat(files[0])
    check(after.st_ino == before.st_ino and after.st_size >= before.st_size,
          "the index file was not rewritten (%r, %r)" % (before, after))


def main():
    args = e2e.window_test_args()
    if e2e.tools_missing(args.xvfb, ("convert",)):
        return SKIP
    # The window part runs without the demo photos: painted scenes take long
    # to scan, and their search's activity card covers the view meanwhile.
    return e2e.run_window_test(args, "ov-faces-e2e-", lambda c, w: scenario(c, w, args.program),
                               prepare=lambda w: ["--memory", "--no-demo"],
                               after=lambda w: on_disk(args.program, w, args.xvfb))


if __name__ == "__main__":
    sys.exit(main())
