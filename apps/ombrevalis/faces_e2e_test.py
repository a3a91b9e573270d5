#!/usr/bin/env python3
"""Face recognition in the People view, end to end, as a person would.

On an empty library with an empty face-model folder the People view shows
the set-up banner; its button opens Settings on the Faces tab, which offers
the pinned downloads of YuNet and SFace and, for AuraFace (nothing pinned),
its page and Add File… (looked at in English and German). Then the face
tests' synthetic detector (a face at each red pixel of a 64 × 64 picture)
and recognition network are installed: the detector through Add File… on
AuraFace's row, the network through "Add a model file…" in the Faces tab,
whose file dialog a stand-in answers, and their licence dialogs, which
refuse until their box is ticked. The same file dropped
on the window says it is installed already. Three painted PNGs are added and
faces.detect finds their faces. The unnamed section lists them; a click on one tile and a
Shift-click on another select the range, "Ada" typed into the naming bar and
its button name exactly those faces in one undo step; the person page draws
its back and photos buttons. A name of 201 characters is refused: the
selection and the text stay and a toast says why. A look-alike is hidden on
Ada's page. At 340 × 900 in German with the Tools panel open the People
view keeps 160 points, and its texts (with Ada, on her page, before anyone
is named) end in it, cut with "…" where longer. In the loupe the label of the face left unnamed opens the name
editor, and "Bea" typed with Enter names it; a handle of its box resizes it
and the box's remove button takes it away, undone with Edit ▸ Undo.

Then, over the control channel alone, on a demo library kept on disk: the
models installed (the network with faces.models.install), faces.detect on
painted photos, faces.index, faces.unnamed listing their faces,
faces.nameFaces naming them and faces.person finding them. Reopened, the
library still has its face index: the same ZVFE file, never rewritten, and
the person's faces found again. Last, a face found by Photo ▸ Detect Faces,
its removal refused (saying why, in German) while its box cannot be written,
and removed with its box's × stays removed while the background scan finds
the faces of other photos, also after a restart, and its vector leaves
the face index.

    faces_e2e_test.py --program build/apps/ombrevalis/ombrevalis [--xvfb]

Exit status 77 (skipped) when a tool it needs is missing.
"""

import glob
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile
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


def pause(c):
    e2e.apart(c)


def click_until(c, name, done, rounds=20):
    """Clicks the widget `name` until done() holds. The Faces tab lays out
    over its first frames (its rows come with the models' listing), and a
    row laid out anew is neither drawn nor listed for a frame or two: the
    click waits for the row at rest and is tried again where it missed."""
    for _ in range(rounds):
        if done():
            return
        pause(c)
        try:
            e2e.settled(c, name)
            c.call("ui.clickWidget", {"id": name})
        except (e2e.Failure, e2e.ui_client.ControlError):
            continue
        try:
            wait_for(c, done, bool, tries=15)
        except e2e.Failure:
            pass


def typed(c, text):
    """The naming bar's field clicked, its text selected and replaced. The
    click goes near the field's right end: the activity card of the face
    search may cover its left part."""
    pause(c)
    r = e2e.settled(c, "field:unnamedName")
    c.call("ui.click", {"x": r[0] + r[2] - 12, "y": r[1] + r[3] / 2})
    e2e.input_taken(c)  # the field has the focus
    c.call("ui.key", {"key": "A", "cmd": True})
    c.call("ui.text", {"text": text})
    e2e.input_taken(c)


def shot(c, workdir, name):
    path = os.path.join(workdir, name)
    c.call("ui.screenshot", {"path": path})
    return path


def scan_finished(c):
    """No photo waits for its faces and no face search runs."""
    if c.call("faces.person", {"name": "nobody"}).get("pendingPhotos") != 0:
        return False
    return not [a for a in c.call("ui.inspect", {})["activity"] if a.get("label", "").startswith("Finding faces")]


def steady_tiles(c):
    """The unnamed tiles once the page draws them in the same order several
    frames running (the list is reordered as faces arrive)."""
    return e2e.settled_value(c, lambda: ids(c, "unnamed-face:"))


def dialog(c):
    return c.call("ui.inspect", {}).get("dialog") or {}


def accept_terms(c, told):
    """The face model dialog's box ticked and OK pressed: the toast says
    `told`."""
    pause(c)
    c.call("ui.clickWidget", {"id": "check:faceModel.accept"})
    wait_for(c, lambda: dialog(c).get("fields", {}).get("accepted"), bool)
    pause(c)
    c.call("ui.clickWidget", {"id": "button:dialogOk"})
    # The install checks the network before it is taken into use, which a
    # loaded machine can take many seconds over.
    wait_for(c, lambda: [t["text"] for t in c.call("ui.inspect", {})["toasts"]], lambda t: told in t, tries=300)


def install_from_settings(c, workdir, embedder, answer):
    """"Add a model file…" in the Faces tab asks the file dialog (a stand-in
    that answers with the test network); the licence dialog refuses to
    install until its box is ticked, then installs and shows the tab."""
    with open(answer, "w") as f:
        f.write(embedder + "\n")
    c.call("app.settings", {"tab": "faces"})
    wait_for(c, lambda: ids(c, "faces:addModel"), bool)
    # Until the file dialog has been asked for.
    def asked():
        return c.call("ui.inspect", {})["fileDialogs"] or dialog(c).get("kind") == "faceModel"

    click_until(c, "faces:addModel", asked)
    d = wait_for(c, lambda: dialog(c), lambda d: d.get("kind") == "faceModel", tries=300)
    check(d["fields"]["path"] == embedder and d["title"] == "Add Face Model", "the picked file's dialog: %r" % d)
    check(d["fields"]["offer"]["kind"] == "draft", "an unknown network is a draft: %r" % d["fields"]["offer"])
    # The dialog is drawn a frame or more after it is opened.
    wait_for(c, lambda: ids(c, "check:"), lambda w: "check:faceModel.accept" in w)
    shot(c, workdir, "model-dialog.png")
    # Confirmed without the tick: refused, and the reason stays under the
    # buttons of the still open dialog.
    refused = c.request("ui.dialog.confirm", {})
    check(refused.get("error") == "Tick the box to accept the model's terms first", "refused: %r" % refused)
    d = wait_for(c, lambda: dialog(c), lambda d: d.get("fields", {}).get("error"))
    check(d["kind"] == "faceModel", "the dialog stays open after the refusal")
    shot(c, workdir, "model-refused.png")
    accept_terms(c, "test-embedder (your model) is installed and in use: face recognition is on")
    d = wait_for(c, lambda: dialog(c), lambda d: d.get("kind") == "settings")
    check(d["fields"]["page"] == "faces", "the Faces tab after the install: %r" % d)
    listed = c.call("faces.models.list", {})
    mine = [m for m in listed["models"] if m["role"] == "embedder" and m.get("installed")]
    check(listed["enabled"] is True and mine and mine[0]["id"] == listed["embedder"],
          "the installed network is in use: %r" % listed)
    wait_for(c, lambda: ids(c, "faces:remove:"), lambda w: "faces:remove:" + mine[0]["id"] in w)
    shot(c, workdir, "model-installed.png")
    c.call("ui.key", {"key": "Escape"})
    wait_for(c, lambda: dialog(c), lambda d: not d)


def faces_tab_texts(c, workdir):
    """The Faces tab before anything is installed, in English and German:
    YuNet and SFace offer their pinned downloads, AuraFace (nothing pinned)
    only its page and Add File…; the screenshots are looked at for the
    texts."""
    c.call("app.settings", {"tab": "faces"})
    for language in ("en", "de"):
        c.call("ui.set", {"language": language})
        wait_for(c, lambda: c.call("ui.inspect", {})["ui"]["language"], lambda l: l == language)
        buttons = wait_for(c, lambda: ids(c, "faces:"), lambda w: "faces:addFile:auraface-v1" in w)
        for wanted in ("faces:download:yunet-2023mar", "faces:download:sface-2021dec", "faces:get:auraface-v1"):
            check(wanted in buttons, "%s in the Faces tab: %r" % (wanted, buttons))
        check("faces:download:auraface-v1" not in buttons, "no download offered for AuraFace: %r" % buttons)
        shot(c, workdir, "faces-tab-%s.png" % language)
    c.call("ui.set", {"language": "en"})
    c.call("ui.key", {"key": "Escape"})
    wait_for(c, lambda: dialog(c), lambda d: not d)


def detector_from_row(c, workdir, detector, answer):
    """A YuNet-shaped detector added with Add File… in the Faces tab (on
    AuraFace's row, which offers it): its dialog, its terms accepted, then
    installed and in use."""
    with open(answer, "w") as f:
        f.write(detector + "\n")
    c.call("app.settings", {"tab": "faces"})
    wait_for(c, lambda: ids(c, "faces:addFile:"), bool)
    click_until(c, "faces:addFile:auraface-v1", lambda: dialog(c).get("kind") == "faceModel")
    d = wait_for(c, lambda: dialog(c), lambda d: d.get("kind") == "faceModel", tries=300)
    offer = d["fields"]["offer"]
    check(d["fields"]["path"] == detector and offer["kind"] == "draft" and offer["model"]["role"] == "detector",
          "the detector file's dialog: %r" % d)
    wait_for(c, lambda: ids(c, "check:"), lambda w: "check:faceModel.accept" in w)
    shot(c, workdir, "detector-dialog.png")
    with open(detector, "rb") as f:
        digits = hashlib.sha256(f.read()).hexdigest()[:8]
    accept_terms(c, "test-detector %s (your model) is installed" % digits)
    listed = c.call("faces.models.list", {})
    mine = [m for m in listed["models"] if m["role"] == "detector" and m.get("installed")]
    check(len(mine) == 1 and mine[0]["selected"] and mine[0]["id"].startswith("custom-test-detector-"),
          "the detector is installed and in use: %r" % mine)
    wait_for(c, lambda: ids(c, "faces:remove:"), lambda w: "faces:remove:" + mine[0]["id"] in w)
    shot(c, workdir, "detector-installed.png")
    c.call("ui.key", {"key": "Escape"})
    wait_for(c, lambda: dialog(c), lambda d: not d)
    return mine[0]


def dropped_model(c, workdir, embedder):
    """A .onnx file dropped on the window opens its dialog; one already
    installed says so."""
    c.call("ui.drop", {"paths": [embedder]})
    d = wait_for(c, lambda: dialog(c), lambda d: d.get("kind") == "faceModel")
    check(d["fields"]["path"] == embedder and d["fields"]["offer"]["alreadyInstalled"] is True,
          "the dropped model's dialog: %r" % d)
    shot(c, workdir, "model-dropped.png")
    c.call("ui.key", {"key": "Escape"})
    wait_for(c, lambda: dialog(c), lambda d: not d)


def region_box(c, photo, index):
    """The screen box of face region `index` of the photo in the loupe, from
    the drawn image's rectangle and the region's stored rectangle (the
    painted photos are upright)."""
    x, y, w, h = wait_for(c, lambda: c.call("ui.inspect", {}).get("imageRect"), bool)
    r = region_rect(c, photo, index)
    return (x + r["x0"] * w, y + r["y0"] * h, x + r["x1"] * w, y + r["y1"] * h)


def region_rect(c, photo, index):
    return regions(c, photo)[index]["rect"]


def regions(c, photo):
    return c.call("photo.inspect", {"id": photo})["meta"].get("regions", [])


def remove_box(c, photo, index):
    """The box's remove button (its ×, shown while the pointer is on the
    box) clicked: the photo has one region fewer."""
    count = len(regions(c, photo))
    x0, y0, x1, y1 = region_box(c, photo, index)
    c.call("ui.move", {"x": (x0 + x1) / 2, "y": (y0 + y1) / 2})
    remove = "regionRemove:%d" % index
    # On a loaded machine the first click on the button is now and then
    # not taken (one run in five at load 60-80; the cause is not known): it
    # is clicked again, at most three times, while the box is still there.
    for attempt in range(3):
        wait_for(c, lambda: ids(c, remove), bool)
        r = e2e.settled(c, remove)
        c.call("ui.click", {"x": r[0] + r[2] / 2, "y": r[1] + r[3] / 2})
        try:
            wait_for(c, lambda: len(regions(c, photo)), lambda n: n == count - 1, tries=50)
            break
        except e2e.Failure:
            if attempt == 2:
                raise
            px, py = r[0] + r[2] / 2, r[1] + r[3] / 2
            under = [w for w in c.call("ui.widgets", {}) if w["rect"][0] <= px <= w["rect"][0] + w["rect"][2]
                     and w["rect"][1] <= py <= w["rect"][1] + w["rect"][3]]
            state = c.call("ui.inspect", {})
            print("the remove button's click was not taken; clicking again (message %r, toasts %r, "
                  "input pending %r, widgets under the pointer %r, regions %r)"
                  % (state.get("message"), state.get("toasts"), state.get("inputPending"), under,
                     regions(c, photo)), file=sys.stderr)
            c.call("ui.move", {"x": (x0 + x1) / 2, "y": (y0 + y1) / 2})


def refused_remove(c, photo, index, said):
    """The box's remove button clicked (again while no toast came, as
    remove_box does) where the removal is refused: the toast says `said`."""
    x0, y0, x1, y1 = region_box(c, photo, index)
    remove = "regionRemove:%d" % index
    for attempt in range(3):
        c.call("ui.move", {"x": (x0 + x1) / 2, "y": (y0 + y1) / 2})
        wait_for(c, lambda: ids(c, remove), bool)
        r = e2e.settled(c, remove)
        c.call("ui.click", {"x": r[0] + r[2] / 2, "y": r[1] + r[3] / 2})
        try:
            return wait_for(c, lambda: [t["text"] for t in c.call("ui.inspect")["toasts"]],
                            lambda t: any(x.startswith(said) for x in t), tries=50)
        except e2e.Failure:
            if attempt == 2:
                raise


def face_boxes_in_loupe(c, workdir):
    """In the loupe, the label of a face nobody is named on opens the name
    editor, and "Bea" typed with Enter names it; a handle dragged resizes
    the box as one step; the box's remove button takes the region away, and
    undo brings it back."""
    left = [f for f in c.call("faces.unnamed", {"limit": 3000})["faces"]]
    check(left, "a face is left unnamed")
    photo, index = left[0]["photo"], left[0]["index"]
    c.call("library.select", {"ids": [photo], "active": photo})
    c.call("view.detail", {})
    pause(c)
    x0, y0, x1, y1 = region_box(c, photo, index)
    c.call("ui.move", {"x": (x0 + x1) / 2, "y": (y0 + y1) / 2})
    label = "regionLabel:%d" % index
    wait_for(c, lambda: ids(c, label), bool, tries=300)
    # The remove button shows once the pointer's move has reached the box.
    wait_for(c, lambda: ids(c, "regionRemove:%d" % index), bool)
    shot(c, workdir, "face-box.png")
    r = e2e.settled(c, label)
    c.call("ui.click", {"x": r[0] + r[2] / 2, "y": r[1] + r[3] / 2})
    wait_for(c, lambda: ids(c, "field:faceName"), bool)
    e2e.input_taken(c)
    c.call("ui.key", {"key": "A", "cmd": True})
    c.call("ui.text", {"text": "Bea"})
    e2e.input_taken(c)
    shot(c, workdir, "name-editor.png")
    c.call("ui.key", {"key": "Enter"})
    wait_for(c, lambda: c.call("faces.person", {"name": "Bea"}), lambda p: p.get("total") == 1)
    wait_for(c, lambda: ids(c, "field:faceName"), lambda w: not w)
    check(c.call("faces.person", {"name": "Ada"})["total"] == 3, "Ada keeps her three faces")

    # The bottom-right handle dragged 20 points out: one setRegion, larger.
    before = region_rect(c, photo, index)
    c.call("ui.move", {"x": (x0 + x1) / 2, "y": (y0 + y1) / 2})
    pause(c)
    c.call("ui.drag", {"x": x1, "y": y1, "toX": x1 + 20, "toY": y1 + 20, "steps": 6})
    after = wait_for(c, lambda: region_rect(c, photo, index), lambda r: r != before)
    check(after["x0"] == before["x0"] and after["y0"] == before["y0"] and
          after["x1"] > before["x1"] and after["y1"] > before["y1"],
          "the handle moves the bottom right corner only: %r -> %r" % (before, after))
    shot(c, workdir, "face-box-resized.png")

    count = len(regions(c, photo))
    remove_box(c, photo, index)
    c.call("edit.undo", {})
    wait_for(c, lambda: len(regions(c, photo)), lambda n: n == count)


def scenario(c, workdir, program, answer):
    c.call("view.people", {})
    wait_for(c, lambda: ids(c, "faces:setup"), bool)
    shot(c, workdir, "banner.png")
    pause(c)
    c.call("ui.clickWidget", {"id": "faces:setup"})
    wait_for(c, lambda: c.call("ui.inspect", {}).get("dialog") or {},
             lambda d: (d.get("fields") or {}).get("page") == "faces")
    c.call("ui.key", {"key": "Escape"})
    wait_for(c, lambda: c.call("ui.inspect", {}).get("dialog"), lambda d: not d)

    # The test networks are only written: the detector is added from its
    # file in the window, as the recognition network is.
    subprocess.run([os.path.join(os.path.dirname(program), "face_test_models"), "-", workdir], check=True)
    faces_tab_texts(c, workdir)
    detector = detector_from_row(c, workdir, os.path.join(workdir, "test-detector.onnx"), answer)
    embedder = os.path.join(workdir, "test-embedder.onnx")
    install_from_settings(c, workdir, embedder, answer)
    wait_for(c, lambda: ids(c, "faces:setup"), lambda w: not w)
    dropped_model(c, workdir, embedder)

    photos = os.path.join(workdir, "painted")
    os.makedirs(photos)
    paths = []
    for i, pts in enumerate(({(16, 16), (40, 40)}, {(16, 40)}, {(40, 16)})):
        paths.append(os.path.join(photos, "face_%d.png" % i))
        write_png(paths[-1], pts)
    added = c.call("library.import", {"paths": paths, "mode": "add"})["imported"]
    c.call("library.select", {"ids": added, "active": added[0]})
    found = c.call("faces.detect", {"ids": added})
    check(found["detector"] == detector["name"] and len(found["photos"][0]["faces"]) == 2,
          "faces.detect found the faces with the added detector: %r" % found)
    # Asked for over the channel it runs as the job a click starts, whose end
    # toast says what it found (and leaves before the next toast is read).
    toast = wait_for(c, lambda: [t["text"] for t in c.call("ui.inspect", {})["toasts"]], bool)
    check(toast == ["Found 4 faces in 3 photos"], "Detect Faces' end toast: %r" % toast)
    e2e.no_toast(c)
    c.call("view.people", {})
    # The background scan finds faces on the other photos too and reorders
    # the list as it goes: the tiles are taken once it has finished. (The
    # pump builds its work list on its first call, so it is asked itself.)
    wait_for(c, lambda: c.call("faces.pump", {}), lambda r: r.get("pendingPhotos") == 0, tries=900)
    wait_for(c, lambda: scan_finished(c), bool, tries=600)
    tiles = wait_for(c, lambda: steady_tiles(c), lambda w: len(w) >= 4, tries=300)
    shot(c, workdir, "unnamed.png")

    # A click on the first tile, Shift-click on the third: three faces.
    first, third = tiles[0], tiles[2]
    c.call("ui.clickWidget", {"id": first})
    pause(c)
    c.call("ui.clickWidget", {"id": third, "shift": True})
    wait_for(c, lambda: ids(c, "unnamed:name"), bool)
    chosen = [tuple(int(v) for v in t.split(":")[1:]) for t in tiles[:3]]

    # A refused name keeps the selection and the text.
    long_name = "A" * 201
    typed(c, long_name)
    shot(c, workdir, "typed.png")
    pause(c)
    c.call("ui.clickWidget", {"id": "unnamed:name"})
    toasts = wait_for(c, lambda: [t["text"] for t in c.call("ui.inspect", {})["toasts"]], bool)
    check("200" in toasts[0], "the refusal shows as a toast: %r" % toasts)
    check(ids(c, "unnamed:name"), "the selection stays after a refusal")
    shot(c, workdir, "refused.png")

    typed(c, "Ada")
    pause(c)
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
    # A look-alike hidden with × leaves the page until the program ends.
    more = ids(c, "more-face:")
    if more:
        r = e2e.settled(c, more[0])
        c.call("ui.move", {"x": r[0] + r[2] / 2, "y": r[1] + r[3] / 2})
        e2e.input_taken(c)  # the tile shows its × while hovered
        c.call("ui.click", {"x": r[0] + r[2] - 14, "y": r[1] + 14})
        wait_for(c, lambda: ids(c, "more-face:"), lambda w: more[0] not in w)
    # The face search's activity card may cover the back button until the
    # search ends. Clicks are input, which pauses the search, so it is
    # first left to run (at full pace on this page); the click is then
    # tried again until the page is left.
    wait_for(c, lambda: c.call("ui.inspect", {})["activity"], lambda a: "Finding faces" not in repr(a), tries=1500)
    for _ in range(60):
        pause(c)
        if not ids(c, "person:back"):
            break
        c.request("ui.clickWidget", {"id": "person:back"})  # the page may be gone already
        e2e.input_taken(c)
    wait_for(c, lambda: not ids(c, "person:back") and bool(ids(c, "person:Ada")), bool, tries=300)
    check(ids(c, "people:last"), "the way back to Ada's page is offered")
    people_beside_tools(c, workdir)
    face_boxes_in_loupe(c, workdir)


def cut_to_the_view(c, left_of, what):
    """Every text the view left of the Tools panel draws ends inside it: a
    longer one is cut with "…" (and marked cut); what does not is named."""
    texts = wait_for(c, lambda: c.call("ui.texts", {}), bool)
    # The view's own: drawn in a clip of the view (not the window's bars).
    mine = [t for t in texts if t["box"][0] + t["box"][2] <= left_of + 0.5]
    check(mine, "%s: the view's texts are listed" % what)
    over = ["%r (cut %s, to %.1f)" % (t["text"], t["cut"], t["rect"][0] + t["rect"][2]) for t in mine
            if t["rect"][0] + t["rect"][2] > left_of + 0.5]
    check(not over, "%s: texts that run past the view at %.1f: %s" % (what, left_of, "; ".join(over)))
    return mine


def people_beside_tools(c, workdir):
    """At 340 × 900 in German with the Tools panel open, the People view
    keeps 160 points beside the panel: Ada's card and the heading are in
    it. Its headings and lines, on the People view with Ada, on her page
    and before anyone is named, end inside the view, those too long cut
    with "…"."""
    size = c.call("ui.inspect")["window"]
    c.call("ui.set", {"language": "de", "right": "edit", "leftPanel": False})
    c.call("view.people", {})
    c.call("ui.resize", {"width": 340, "height": 900})
    wait_for(c, lambda: c.call("ui.inspect")["window"], lambda w: w == [340.0, 900.0])
    tools = e2e.settled(c, "panel:right_panel")
    card = e2e.settled(c, "person:Ada")
    shot(c, workdir, "people-340-tools-de.png")
    check(tools[0] >= 160, "the People view keeps 160 points beside the Tools panel: %r" % tools)
    check(card[0] >= 0 and card[0] + card[2] <= tools[0], "Ada's card is in the view: %r, %r" % (card, tools))
    shown = cut_to_the_view(c, tools[0], "the People view")
    heading = [t for t in shown if t["text"] == "Benannte Personen"]
    check(heading and heading[0]["cut"] and heading[0]["rect"][2] > 20, "its heading is cut with …: %r" % heading)
    c.call("view.person", {"name": "Ada"})
    wait_for(c, lambda: ids(c, "person:"), lambda w: "person:back" in w and "person:photos" in w)
    shot(c, workdir, "person-340-tools-de.png")
    back, photos = e2e.settled(c, "person:back"), e2e.settled(c, "person:photos")
    check(back[1] + back[3] <= photos[1] or photos[0] >= back[0] + back[2], "her page's buttons apart: %r, %r" % (back, photos))
    check(photos[0] + photos[2] <= tools[0], "Show photos is in the view: %r" % photos)
    cut_to_the_view(c, tools[0], "Ada's page")
    c.call("view.people", {})
    c.call("edit.undo", {})  # no one named
    wait_for(c, lambda: ids(c, "person:"), lambda w: "person:Ada" not in w)
    wait_for(c, lambda: [t["text"] for t in c.call("ui.texts", {"filter": "Noch keine"})], bool)
    shot(c, workdir, "people-340-tools-de-none.png")
    cut_to_the_view(c, tools[0], "the People view before anyone is named")
    c.call("edit.redo", {})
    wait_for(c, lambda: ids(c, "person:Ada"), bool)
    c.call("ui.set", {"language": "en", "right": "none"})
    c.call("ui.resize", {"width": size[0], "height": size[1]})
    wait_for(c, lambda: c.call("ui.inspect")["window"], lambda w: w == size)


def disk_folder(program, workdir, name, faces):
    """A folder with the test models in its configuration, a library path
    and a painted PNG for each set of face points."""
    folder = os.path.join(workdir, name)
    os.makedirs(os.path.join(folder, "config"))
    subprocess.run([os.path.join(os.path.dirname(program), "face_test_models"),
                    os.path.join(folder, "config", "models"), folder], check=True)
    paths = []
    for i, pts in enumerate(faces):
        paths.append(os.path.join(folder, "painted_%d.png" % i))
        write_png(paths[-1], pts)
    return folder, os.path.join(folder, "library"), paths


def on_disk(program, workdir, xvfb):
    """The face commands over the control channel on a library on disk,
    then the library reopened."""
    folder, library, paths = disk_folder(program, workdir, "disk", ({(16, 16), (40, 40)}, {(16, 40)}, {(40, 16)}))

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
            # The background scan of the demo photos may still be running,
            # and goes on after the reopening by appending; faces.index saves
            # the index at once (the pump saves it at most three seconds
            # apart).
            c.call("faces.pump", {})
            c.call("faces.index", {"budgetMs": 0})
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


def detect_from_menu(c, photo):
    """Photo ▸ Detect Faces on the selected photo. The window is made tall
    enough for the whole Photo menu; the item is the row above Edit In."""
    c.call("library.select", {"ids": [photo], "active": photo})
    c.call("ui.resize", {"width": 1280, "height": 1300})
    wait_for(c, lambda: c.call("ui.inspect")["window"], lambda w: w == [1280.0, 1300.0])
    pause(c)
    c.call("ui.clickWidget", {"id": "menu:Photo"})
    wait_for(c, lambda: ids(c, "menu-level:1"), bool)
    e2e.settled(c, "menu-level:1")
    edit_in = e2e.settled(c, "menusub:Edit In")
    c.call("ui.click", {"x": edit_in[0] + 40, "y": edit_in[1] - 26 + edit_in[3] / 2})
    wait_for(c, lambda: ids(c, "menu-level"), lambda w: not w)
    wait_for(c, lambda: len(regions(c, photo)), lambda n: n == 1, tries=600)


def scanned_to(c, photo, faces):
    """The background scan has reached `photo` (its faces stored) and
    nothing waits or runs any more."""
    wait_for(c, lambda: len(regions(c, photo)), lambda n: n == faces, tries=1500)
    wait_for(c, lambda: c.call("faces.pump", {}), lambda r: r.get("pendingPhotos") == 0, tries=900)
    wait_for(c, lambda: scan_finished(c), bool, tries=600)


def removed_face_stays_removed(program, workdir, xvfb):
    """A face found by Photo ▸ Detect Faces, whose removal is refused
    while its box cannot be written (the window says why, in German), then
    removed with the × of its box in the loupe, stays removed: the background scan searches other
    photos (their faces arrive) but not that one again, also after the
    program is started again, and another detector then chosen searches
    every photo again but puts no face back there."""
    folder, library, paths = disk_folder(program, workdir, "removed", ({(24, 24)}, {(16, 40)}, {(40, 16)}))

    proc, port = e2e.start(program, folder, xvfb, ["--library", library, "--no-demo"])
    try:
        with ui_client.Client(port, e2e.TOKEN) as c:
            installed = c.call("faces.models.install", {"path": os.path.join(folder, "test-embedder.onnx"),
                                                        "acknowledged": True})
            check(installed["active"]["enabled"] is True, "recognition on after the install: %r" % installed)
            first = c.call("library.import", {"paths": paths[:1], "mode": "add"})["imported"][0]
            detect_from_menu(c, first)
            # The scan gives the face its vector before it is removed.
            wait_for(c, lambda: c.call("faces.pump", {}), lambda r: r.get("indexedFaces") == 1, tries=900)
            c.call("view.detail", {})
            pause(c)
            # The removed box cannot be written (a folder where its file is
            # written first): the removal is refused, saying why in the
            # window's language, and the face stays.
            part = os.path.join(library, "face-removed.part")
            os.makedirs(part)
            c.call("ui.set", {"language": "de"})
            said = "Der entfernte Gesichtsrahmen konnte nicht gespeichert werden: Ist ein Verzeichnis"
            refused_remove(c, first, 0, said)
            shot(c, workdir, "removal-refused-de.png")
            check(len(regions(c, first)) == 1, "the refused removal left the face: %r" % regions(c, first))
            os.rmdir(part)
            c.call("ui.set", {"language": "en"})
            remove_box(c, first, 0)
            shot(c, workdir, "removed-face.png")
            # A second photo for the scan: once its face has arrived, the
            # scan has run past the first photo.
            second = c.call("library.import", {"paths": paths[1:2], "mode": "add"})["imported"][0]
            scanned_to(c, second, 1)
            check(regions(c, first) == [], "the removed face stays removed after the scan: %r" % regions(c, first))
            c.call("app.quit", {"discard": True})
        proc.wait(timeout=30)
        check(proc.returncode == 0, "the program ended with status %r" % proc.returncode)
    finally:
        e2e.end(proc)

    proc, port = e2e.start(program, folder, xvfb, ["--library", library, "--no-demo"])
    try:
        with ui_client.Client(port, e2e.TOKEN) as c:
            third = c.call("library.import", {"paths": paths[2:], "mode": "add"})["imported"][0]
            scanned_to(c, third, 1)
            check(regions(c, first) == [], "the removed face stays removed after a restart: %r" % regions(c, first))
            # Another detector (the same network under another name) searches
            # every photo again, and puts no face back where one was removed.
            other = c.call("faces.models.install", {"path": os.path.join(folder, "test-detector.onnx"),
                                                    "acknowledged": True})["installed"]
            by_other = "Detected by " + other["name"]
            wait_for(c, lambda: [r["description"] for r in regions(c, third)], lambda d: d == [by_other], tries=1500)
            wait_for(c, lambda: c.call("faces.pump", {}), lambda r: r.get("pendingPhotos") == 0, tries=900)
            check(regions(c, first) == [], "the removed face stays removed with another detector: %r" %
                  regions(c, first))
            check([r["description"] for r in regions(c, second)] == [by_other], "the others searched again: %r" %
                  regions(c, second))
            c.call("app.quit", {"discard": True})
        proc.wait(timeout=30)
    finally:
        e2e.end(proc)
    # The removed face's vector left the index with it; the others stay.
    held = index_photos(library)
    check(first not in held and {second, third} <= set(held),
          "the index holds the faces of the other photos only: %r" % held)


def index_photos(library):
    """The photo ids of the records of the library's face index file."""
    files = glob.glob(os.path.join(library, "face-embeddings-*.bin"))
    check(len(files) == 1, "one face index: %r" % files)
    with open(files[0], "rb") as f:
        data = f.read()
    key = struct.unpack_from("<H", data, 5)[0]
    dim = struct.unpack_from("<I", data, 7 + key)[0]
    size = 40 + 4 * dim
    return [struct.unpack_from("<Q", data, at)[0] for at in range(11 + key, len(data) - size + 1, size)]


def main():
    args = e2e.window_test_args()
    if e2e.tools_missing(args.xvfb, ("convert",)):
        return SKIP
    e2e.demo_pictures_at_most(e2e.DEMO_ON_SCREEN)
    # A stand-in for the platform's file dialog, found first on PATH: it
    # answers with the path the scenario writes into its answer file.
    standin = tempfile.mkdtemp(prefix="ov-faces-dialog-")
    answer = os.path.join(standin, "answer")
    with open(os.path.join(standin, "zenity"), "w") as f:
        f.write("#!/bin/sh\ncat '%s'\n" % answer)
    os.chmod(os.path.join(standin, "zenity"), 0o755)
    os.environ["PATH"] = standin + os.pathsep + os.environ.get("PATH", "")
    try:
        # The window part runs without the demo photos: painted scenes take
        # long to scan, and their search's activity card covers the view
        # meanwhile.
        return e2e.run_window_test(args, "ov-faces-e2e-", lambda c, w: scenario(c, w, args.program, answer),
                                   prepare=lambda w: ["--memory", "--no-demo"],
                                   after=lambda w: (on_disk(args.program, w, args.xvfb),
                                                    removed_face_stays_removed(args.program, w, args.xvfb)))
    finally:
        shutil.rmtree(standin, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
