#!/usr/bin/env python3
"""The face scan and Detect Faces with the released YuNet detector.

The detector is the corpus's file (faces/face_detection_yunet_2023mar.onnx),
installed as a user would: dropped on the window, its terms accepted. The
recognition network is the face tests' stand-in (face_test_models). The
photos are painted, without faces, but for the corpus's photos of people
(jpeg/mde) where a detector change is tried.

- The recognition network first, which turns recognition on, then the
  detector: the scan searches every photo within seconds.
- The detector removed while the scan runs and installed again: every
  photo is searched in the end.
- The library over two restarts: every photo was searched once; at each
  start nothing waits and nothing is in flight.
- Three files saved in the model's place (a Git LFS pointer, a web page, a
  cut model) are refused saying what they are, the size of the small ones
  in bytes.
- Detect Faces from the Photo menu on 48 selected photos runs as a job:
  its card counts the photos, the window's frames stay under 100 ms of its
  thread's processor time (what a loaded machine does not stretch), and
  the card's cancel stops it with the photos done so far searched.
- Another detector installed after YuNet searched every photo, among them
  photos of groups of people: each photo is searched again, those with
  faces too (the People view says so), YuNet's faces give way to the new
  detector's while a face named and one moved by hand stay and none is
  put over them; the photos whose faces changed leave YuNet's list of
  searched photos. YuNet chosen again with Use on its row in Settings >
  Faces searches them and the photo it had not reached, and the unnamed
  faces are YuNet's again; faces.models.select chooses either detector,
  which searches what the other took.
- The installed YuNet file changed while the scan runs, and while the
  program was closed: the photos left wait for it, and faces.pump, the
  scan's entry, faces.models.list, the People view and Settings > Faces
  say why (in German), as Detect Faces over the channel does, and YuNet's
  row offers to install it again; installed again, every photo is
  searched. The recognition model's file changed
  while the scan runs stops it, saying why.
- Over the control channel: the recognition network installed, one
  faces.pump, then YuNet installed, and no request after it: the scan
  searches every photo and saves its list, with no input at all.
- Detect Faces asked for by ui.menu.invoke on large photos runs as the
  job a click starts: a card, and the window answers while it runs; opened
  another library meanwhile, it stops, saying so, and counts what it
  stored.
- Detect Faces by the test detector, YuNet chosen again while it runs: it
  stops, saying so in German, and YuNet's faces stay on the photos of
  people (their red taken out, so that the test detector finds none
  there); run to its end and the program killed right after, YuNet chosen
  again gives every photo its faces back.
- Without a detector, Detect Faces says in German that YuNet is missing
  (one sentence of the window's, no English), and the channel is not told
  of invalid parameters; YuNet installed onto a full disk, with room for
  its file but not for the record of its accepted terms, and into a
  folder that cannot be written to says why in German, installs nothing
  and leaves no folder, and its file replaced while its offer is open is
  refused; the
  files a user picks by mistake (a Git LFS
  pointer, web pages, a server's "404: Not Found", an archive, a cut model,
  networks the runtime cannot run, YuNet's file with a weight changed)
  are refused before they are offered, saying what they are, in English
  and in German.

Without the corpus file the test is skipped (it fails when CI is set).

    faces_scan_e2e_test.py --program build/apps/ombrevalis/ombrevalis [--xvfb] [--corpus DIR]
"""

import os
import shutil
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ui_e2e_test as e2e  # noqa: E402
from ui_e2e_test import check, wait_for  # noqa: E402

ui_client = e2e.ui_client
SKIP = 77
YUNET = os.path.join("faces", "face_detection_yunet_2023mar.onnx")
YUNET_BYTES = 232589


def write_png(path, width, height, seed):
    """A PNG of soft bands without faces, `seed` making each its own."""
    row = bytearray([0])
    for x in range(width):
        v = (x * 255 // max(width - 1, 1) + seed * 37) % 256
        row += bytes([v, (v + seed * 11) % 256, 255 - v])
    e2e.write_png(path, width, height, bytes(row) * height)


def painted(folder, count, first=0, size=(160, 120)):
    os.makedirs(folder, exist_ok=True)
    paths = []
    for i in range(first, first + count):
        paths.append(os.path.join(folder, "painted_%03d.png" % i))
        write_png(paths[-1], size[0], size[1], i)
    return paths


def dialog(c):
    return c.call("ui.inspect", {}).get("dialog") or {}


def ids(c, prefix):
    return [w["id"] for w in c.call("ui.widgets", {"filter": prefix})]


def pump(c):
    return c.call("faces.pump", {})


def searched_to(c, count, tries=900):
    """The scan has searched `count` photos and nothing waits or runs."""
    return wait_for(c, lambda: pump(c), lambda r: r.get("active") and r["searchedPhotos"] == count and
                    r["pendingPhotos"] == 0, tries=tries)


def drop_detector(c, workdir, path):
    """The detector's file dropped on the window: its dialog says what it
    is (232 KB, trained on WIDER FACE); its terms accepted, it is
    installed."""
    c.call("ui.drop", {"paths": [path]})
    d = wait_for(c, lambda: dialog(c), lambda d: d.get("kind") == "faceModel", tries=300)
    offer = d["fields"]["offer"]
    check(offer["kind"] == "known" and offer["model"]["id"] == "yunet-2023mar", "YuNet is known: %r" % offer)
    wait_for(c, lambda: ids(c, "check:"), lambda w: "check:faceModel.accept" in w)
    e2e.at_rest(c, os.path.join(workdir, "yunet-dialog.png"))
    e2e.apart(c)
    c.call("ui.clickWidget", {"id": "check:faceModel.accept"})
    wait_for(c, lambda: dialog(c).get("fields", {}).get("accepted"), bool)
    e2e.apart(c)
    c.call("ui.clickWidget", {"id": "button:dialogOk"})
    wait_for(c, lambda: [m["id"] for m in c.call("faces.models.list", {})["models"] if m.get("installed")],
             lambda m: "yunet-2023mar" in m, tries=300)
    wait_for(c, lambda: dialog(c), lambda d: d.get("kind") != "faceModel")
    if dialog(c):
        c.call("ui.key", {"key": "Escape"})


def the_scan(program, folder, xvfb, yunet):
    library = os.path.join(folder, "library")
    subprocess.run([os.path.join(os.path.dirname(program), "face_test_models"), "-", folder], check=True)
    first = painted(os.path.join(folder, "photos"), 6)
    later = painted(os.path.join(folder, "photos"), 8, first=6, size=(1600, 1200))
    proc, c = e2e.start_on(program, folder, xvfb, library)
    try:
        with c:
            c.call("library.import", {"paths": first, "mode": "add"})
            installed = c.call("faces.models.install", {"path": os.path.join(folder, "test-embedder.onnx"),
                                                        "acknowledged": True})
            check(installed["active"]["enabled"] is True, "recognition on after the network: %r" % installed)
            # No detector yet: the scan has nothing it can search.
            idle = wait_for(c, lambda: pump(c), lambda r: r.get("active") and r["pendingPhotos"] == 0)
            check(idle["searchedPhotos"] == 0, "nothing searched without a detector: %r" % idle)
            drop_detector(c, folder, yunet)
            searched_to(c, 6)
            # Removed while the scan runs, installed again: every photo.
            c.call("library.import", {"paths": later, "mode": "add"})
            wait_for(c, lambda: pump(c), lambda r: r.get("pendingPhotos", 0) > 0, tries=300)
            c.call("faces.models.remove", {"id": "yunet-2023mar"})
            wait_for(c, lambda: pump(c), lambda r: r.get("active") and r["pendingPhotos"] == 0, tries=900)
            c.call("faces.models.install", {"path": yunet, "acknowledged": True})
            searched_to(c, 14)
            c.call("app.quit", {"discard": True})
        proc.wait(timeout=30)
        check(proc.returncode == 0, "the program ended with status %r" % proc.returncode)
    finally:
        e2e.end(proc)
    # Two restarts: nothing left to search, nothing in flight at the start.
    for start in range(2):
        proc, c = e2e.start_on(program, folder, xvfb, library)
        try:
            with c:
                # The recognition network is loaded aside first.
                wait_for(c, lambda: pump(c), lambda r: r.get("active"), tries=300)
                seen = e2e.on_frames(c, lambda: pump(c), 3)
                check(all(r["searchedPhotos"] == 14 and r["pendingPhotos"] == 0 and r["inFlight"] == 0 for r in seen),
                      "start %d: every photo searched, nothing in flight: %r" % (start + 1, seen))
                c.call("app.quit", {"discard": True})
            proc.wait(timeout=30)
        finally:
            e2e.end(proc)


def wrong_files(c, folder, yunet, models):
    """The files a user may pick instead of the model, dropped: each is
    refused before it is offered, the dialog saying what it is in the
    window's language (small sizes in bytes, large counts grouped the
    language's way); an empty file is refused at once, with a toast."""
    with open(yunet, "rb") as f:
        whole = f.read()
    with open(os.path.join(models, "matmul-embedder.onnx"), "rb") as f:
        matmul = f.read()
    with open(os.path.join(models, "classifier-224.onnx"), "rb") as f:
        classifier = f.read()
    runtime_de = ("Das Modell konnte nicht geladen werden: Dieses Modell verwendet etwas, das die eingebaute Laufzeit "
                  "nicht unterstützt: Der Operator \u201e%s\u201c.")
    runtime_en = ("The model could not be loaded: this model uses something the built-in runtime does not support: "
                  "the operator `%s`.")
    # name, bytes, the reason in English and in German
    files = [
        ("face_detection_yunet_2023mar.onnx", b"version https://git-lfs.github.com/spec/v1\noid sha256:"
         b"8f2383e4dd3cfbb4553ea8718107fc0423210dc964f9f4280604804ed2552fa4\nsize 232589\n",
         "A Git LFS pointer, not the model: download the file itself.",
         "Ein Git-LFS-Verweis, nicht das Modell: Lade die Datei selbst herunter."),
        ("yunet.onnx", b"<!DOCTYPE html>\n<html><head><title>opencv_zoo</title></head><body></body></html>\n",
         "A web page, not a model.", "Eine Webseite, kein Modell."),
        ("face_detection_yunet_2023mar.onnx",
         b"<!-- saved from url=(0077)https://github.com/opencv/opencv_zoo/blob/main/models/face_detection_yunet -->\n"
         b"<html><head></head></html>\n", "A web page, not a model.", "Eine Webseite, kein Modell."),
        ("face_detection_yunet_2023mar.onnx", b"404: Not Found",
         'Not the model: the file holds the text "404: Not Found".',
         "Nicht das Modell: Die Datei enthält den Text \u201e404: Not Found\u201c."),
        ("face_detection_yunet_2023mar.zip.onnx", b"PK\x03\x04\x14\x00\x00\x00" + whole[:4000],
         "A ZIP archive: unpack it and pick the .onnx inside.",
         "Ein ZIP-Archiv: Entpacke es und wähle die .onnx-Datei darin."),
        ("face_detection_yunet_2023mar.onnx", whole[:232000], "Incomplete: 232,000 of 232,589 bytes.",
         "Unvollständig: 232.000 von 232.589 Byte."),
        ("matmul-embedder.onnx", matmul, runtime_en % "MatMul", runtime_de % "MatMul"),
        ("classifier-224.onnx", classifier, runtime_en % "Softmax", runtime_de % "Softmax"),
        # The released file's name and size, one weight byte changed.
        ("face_detection_yunet_2023mar.onnx", altered(whole),
         "A damaged or altered YuNet file: it has the released file's name and size but not its content; download "
         "the released file in Settings > Faces.",
         "Eine beschädigte oder veränderte YuNet-Datei: Sie hat Namen und Größe der veröffentlichten Datei, aber "
         "nicht ihren Inhalt; lade die veröffentlichte Datei unter Einstellungen \u25B8 Gesichter herunter."),
    ]
    for language in ("en", "de"):
        c.call("ui.set", {"language": language})
        for i, (name, data, english, german) in enumerate(files):
            where = os.path.join(folder, "wrong-%s-%d" % (language, i))
            os.makedirs(where)
            path = os.path.join(where, name)
            with open(path, "wb") as f:
                f.write(data)
            c.call("ui.drop", {"paths": [path]})
            d = wait_for(c, lambda: dialog(c),
                         lambda d: d.get("kind") == "faceModel" and d["fields"].get("path") == path, tries=300)
            check(d["fields"]["offer"]["kind"] == "unsupported", "%s is refused before the offer: %r" % (name, d))
            check(d["fields"]["offer"]["sizeBytes"] == len(data), "%s: its size: %r" % (name, d["fields"]["offer"]))
            reason = english if language == "en" else german
            drawn = wait_for(c, lambda: [t["text"] for t in c.call("ui.texts", {"filter": reason[:12]})],
                             lambda t: reason in t, tries=300)
            check(reason in drawn, "%s (%s): %r" % (name, language, drawn))
            e2e.at_rest(c, os.path.join(folder, "wrong-%s-%d.png" % (language, i)))
            c.call("ui.key", {"key": "Escape"})
            wait_for(c, lambda: dialog(c), lambda d: not d)
        # An empty file: refused at once, saying so.
        empty = os.path.join(folder, "empty-%s.onnx" % language)
        open(empty, "wb").close()
        c.call("ui.drop", {"paths": [empty]})
        said = "The file is empty." if language == "en" else "Die Datei ist leer."
        wait_for(c, lambda: [t["text"] for t in c.call("ui.inspect")["toasts"]], lambda t: said in t, tries=300)
        check(not dialog(c), "an empty file opens no dialog")
        e2e.no_toast(c)
    c.call("ui.set", {"language": "de"})


def altered(data):
    """The bytes with one in their middle (a weight's) changed."""
    at = len(data) // 2
    return data[:at] + bytes([data[at] ^ 1]) + data[at + 1:]


def offered(c, path):
    """The file dropped on the window: its dialog, offering it."""
    c.call("ui.drop", {"paths": [path]})
    return wait_for(c, lambda: dialog(c), lambda d: d.get("kind") == "faceModel" and d["fields"].get("path") == path,
                    tries=300)


def accepted(c):
    """The offer's terms accepted and OK pressed (a refused install keeps
    the dialog open, saying why)."""
    wait_for(c, lambda: ids(c, "check:"), lambda w: "check:faceModel.accept" in w)
    e2e.apart(c)
    c.call("ui.clickWidget", {"id": "check:faceModel.accept"})
    wait_for(c, lambda: dialog(c).get("fields", {}).get("accepted"), bool)
    e2e.apart(c)
    c.call("ui.clickWidget", {"id": "button:dialogOk"})


def locked(folder, on):
    """The folder made read-only: immutable for root (who may write
    anywhere else), else without write permission; false when it cannot be."""
    if os.geteuid() != 0:
        os.chmod(folder, 0o555 if on else 0o755)
        return True
    return subprocess.run(["chattr", "+i" if on else "-i", folder], capture_output=True).returncode == 0


def install_faults(c, folder, yunet):
    """In German, YuNet's file installed where its copy cannot be made: a
    full disk (the copy written to a device that is always full), room for
    the copy but not for the record of its accepted terms, and a folder
    that cannot be written to; each says so in one German sentence with
    the system's own reason, installs nothing and leaves no model's
    folder. A recognition model with room for its files but not for its
    choice in the settings is installed and not in use, as the window
    says. Then the
    file dropped and replaced (another download into the same path) while
    its offer is open: refused, nothing installed."""
    models = os.path.join(folder, "config", "models")
    path = os.path.join(folder, "offered", os.path.basename(yunet))
    os.makedirs(os.path.dirname(path))
    shutil.copyfile(yunet, path)
    cases = []
    if os.path.exists("/dev/full"):
        cases.append(("full", "Das Modell konnte nicht kopiert werden (ist der Datenträger voll?): Auf dem Gerät ist "
                      "kein Speicherplatz mehr verfügbar."))
        # Room for the model, none for the record of its accepted terms.
        cases.append(("record", "Der Nachweis der angenommenen Bedingungen des Modells konnte nicht geschrieben werden, "
                      "daher ist es nicht installiert: Auf dem Gerät ist kein Speicherplatz mehr verfügbar."))
    cases.append(("locked", "Der Ordner des Modells konnte nicht angelegt werden: "))
    for name, said in cases:
        if name in ("full", "record"):
            os.makedirs(os.path.join(models, "yunet-2023mar"))
            os.symlink("/dev/full", os.path.join(models, "yunet-2023mar",
                                                 "model.onnx.part" if name == "full" else "installed.part"))
        elif not locked(models, True):
            continue
        try:
            offered(c, path)
            accepted(c)
            shown = wait_for(c, lambda: [t["text"] for t in c.call("ui.texts", {"filter": said[:24]})], bool, tries=300)
            e2e.at_rest(c, os.path.join(folder, "install-%s-de.png" % name))
        finally:
            if name == "locked":
                locked(models, False)
        check(len(shown) == 1 and shown[0].startswith(said) and shown[0].endswith("."), "%s: %r" % (name, shown))
        check("could not" not in shown[0] and "Could not" not in shown[0], "%s: no English: %r" % (name, shown))
        check(not os.path.exists(os.path.join(models, "yunet-2023mar")), "%s: no folder is left" % name)
        check(not [m for m in c.call("faces.models.list", {})["models"] if m.get("installed")],
              "%s: nothing is installed" % name)
        c.call("ui.key", {"key": "Escape"})
        wait_for(c, lambda: dialog(c), lambda d: not d)
    # Room for a recognition model and its files, none for its choice in
    # the face settings: it is installed and not in use, and the window
    # says so, in German, instead of an error beside a listed model.
    if os.path.exists("/dev/full"):
        net = os.path.join(folder, "test-embedder.onnx")
        os.symlink("/dev/full", os.path.join(models, "settings.part"))
        offered(c, net)
        accepted(c)
        said = ", aber nicht in Verwendung: %s konnte nicht geschrieben werden: Auf dem Gerät ist kein Speicherplatz " \
               "mehr verfügbar" % os.path.join(models, "settings.json")
        toast = wait_for(c, lambda: [t["text"] for t in c.call("ui.inspect")["toasts"]],
                         lambda t: any(said in x for x in t), tries=300)
        check(len(toast) == 1 and " ist installiert" + said in toast[0], "installed, not in use: %r" % toast)
        listed = [m for m in c.call("faces.models.list", {})["models"] if m.get("installed")]
        check(len(listed) == 1 and listed[0]["role"] == "embedder" and not listed[0]["selected"],
              "installed and not chosen: %r" % listed)
        c.call("faces.models.remove", {"id": listed[0]["id"]})
        if dialog(c):
            c.call("ui.key", {"key": "Escape"})
        wait_for(c, lambda: dialog(c), lambda d: not d)
        e2e.no_toast(c)
    # Replaced while its offer is open (another download into the same
    # path): what was offered is not what is there now.
    with open(yunet, "rb") as f:
        data = f.read()
    d = offered(c, path)
    check(d["fields"]["offer"]["kind"] == "known", "YuNet is offered: %r" % d["fields"]["offer"])
    with open(path + ".download", "wb") as f:
        f.write(altered(data))
    os.replace(path + ".download", path)
    accepted(c)
    said = "Die Datei hat sich verändert, seit sie angeboten wurde: Füge sie erneut hinzu."
    wait_for(c, lambda: [t["text"] for t in c.call("ui.texts", {"filter": said[:24]})], lambda t: said in t, tries=300)
    e2e.at_rest(c, os.path.join(folder, "install-replaced-de.png"))
    installed = [m["id"] for m in c.call("faces.models.list", {})["models"] if m.get("installed")]
    check(installed == [], "nothing installed from the replaced file: %r" % installed)
    c.call("ui.key", {"key": "Escape"})
    wait_for(c, lambda: dialog(c), lambda d: not d)


def missing_detector(c, folder, added):
    """Detect Faces without a detector: in German one sentence of the
    window's, the download offered; over the channel no word of invalid
    parameters (the model is missing)."""
    c.call("library.select", {"ids": added[:2], "active": added[0]})
    try:
        c.call("ui.menu.invoke", {"command": "faces.detect"})
        check(False, "Detect Faces without a detector is refused")
    except ui_client.ControlError as e:
        check("invalid parameters" not in str(e) and "YuNet" in str(e), "the channel's refusal: %s" % e)
    german = ("Zum Finden von Gesichtern braucht es den Gesichtsdetektor YuNet (232 KB, MIT): Lade ihn unter "
              "Einstellungen \u25B8 Gesichter herunter.")
    toasts = wait_for(c, lambda: [t["text"] for t in c.call("ui.inspect")["toasts"]], bool, tries=300)
    check(toasts == [german], "the refusal in German: %r" % toasts)
    d = wait_for(c, lambda: dialog(c), lambda d: d.get("kind") == "faceModel", tries=300)
    check(d["fields"]["offer"].get("download") == "yunet-2023mar", "YuNet's download is offered: %r" % d)
    e2e.at_rest(c, os.path.join(folder, "detector-missing-de.png"))
    c.call("ui.key", {"key": "Escape"})
    wait_for(c, lambda: dialog(c), lambda d: not d)
    e2e.no_toast(c)


def faces_tab(c, folder, name):
    """The Faces tab of Settings in a window of 340 points, looked at."""
    c.call("app.settings", {"tab": "faces"})
    wait_for(c, lambda: ids(c, "faces:addModel"), bool)
    c.call("ui.resize", {"width": 340, "height": 900})
    wait_for(c, lambda: c.call("ui.inspect")["window"], lambda w: w == [340.0, 900.0])
    e2e.at_rest(c, os.path.join(folder, name))
    c.call("ui.key", {"key": "Escape"})
    wait_for(c, lambda: dialog(c), lambda d: not d)


def detect_jobs(report):
    return [a for a in report["activity"] if a.get("kind") == "detect"]


def detect_from_the_menu(program, folder, xvfb, yunet):
    """Photo ▸ Detect Faces on 48 selected photos: a job with its card; the
    frames stay short; cancelled from the card, the photos done so far
    are searched, the rest not."""
    library = os.path.join(folder, "library")
    paths = painted(os.path.join(folder, "photos"), 48, size=(2400, 1600))
    os.makedirs(os.path.join(folder, "config", "models"), exist_ok=True)
    subprocess.run([os.path.join(os.path.dirname(program), "face_test_models"), "-", folder], check=True)
    proc, c = e2e.start_on(program, folder, xvfb, library)
    try:
        with c:
            c.call("ui.set", {"language": "de"})
            c.call("view.theme", {"theme": "silver"})  # the screenshots are looked at on a light theme
            faces_tab(c, folder, "faces-tab-none.png")
            added = c.call("library.import", {"paths": paths, "mode": "add"})["imported"]
            missing_detector(c, folder, added)
            install_faults(c, folder, yunet)
            c.call("faces.models.install", {"path": yunet, "acknowledged": True})
            faces_tab(c, folder, "faces-tab-yunet.png")
            wrong_files(c, folder, yunet, folder)
            c.call("library.select", {"ids": added, "active": added[0]})
            c.call("ui.resize", {"width": 1280, "height": 1300})
            wait_for(c, lambda: c.call("ui.inspect")["window"], lambda w: w == [1280.0, 1300.0])
            e2e.apart(c)
            c.call("ui.clickWidget", {"id": "menu:Photo"})
            wait_for(c, lambda: ids(c, "menu-level:1"), bool)
            e2e.settled(c, "menu-level:1")
            edit_in = e2e.settled(c, "menusub:Edit In")
            c.call("ui.click", {"x": edit_in[0] + 40, "y": edit_in[1] - 26 + edit_in[3] / 2})
            frames = []
            peak_before = c.call("ui.inspect")["perf"]["maxUpdateCpuMs"]
            job = wait_for(c, lambda: detect_jobs(c.call("ui.inspect")), bool, tries=300)[0]
            started = (time.monotonic(), job["done"])
            check(job["total"] == 48 and job["label"] == "Detect Faces", "the card counts the photos: %r" % job)

            def running():
                r = c.call("ui.inspect")
                frames.append(r["perf"]["updateCpuMs"] or 0)
                jobs = detect_jobs(r)
                return jobs[0] if jobs else None

            job = wait_for(c, running, lambda j: j and j["done"] >= 6, tries=1500)
            per_photo = (time.monotonic() - started[0]) / max(job["done"] - started[1], 1)
            cross = "activity:cancel:%d" % job["id"]
            wait_for(c, lambda: ids(c, cross), bool)
            c.screenshot(os.path.join(folder, "detect-card.png"))
            c.call("ui.clickWidget", {"id": cross})
            toast = wait_for(c, lambda: [t["text"] for t in c.call("ui.inspect")["toasts"]],
                             lambda t: any(x.endswith(" · abgebrochen") for x in t), tries=600)
            c.screenshot(os.path.join(folder, "detect-cancelled.png"))
            peak = c.call("ui.inspect")["perf"]["maxUpdateCpuMs"]
            print("Detect Faces: %.0f ms a photo; %d frames seen, the longest %.1f ms, the slowest since the start "
                  "%.1f ms (%.1f before) (load %.1f); %r" %
                  (per_photo * 1000, len(frames), max(frames), peak, peak_before, os.getloadavg()[0], toast))
            check(max(frames) < 100 * e2e.SLOWER, "every frame seen took less than 100 ms: %.1f" % max(frames))
            if peak > peak_before:
                check(peak < 100 * e2e.SLOWER, "no frame took 100 ms: the slowest %.1f ms" % peak)
            done = [t for t in toast if t.endswith(" · abgebrochen")][0]
            with open(os.path.join(library, "face-scanned.bin"), "rb") as f:
                searched = (len(f.read()) - 20) // 8
            check(6 <= searched < 48, "the photos done before the stop are searched: %d" % searched)
            check(str(searched) in done, "the toast counts them: %r (%d)" % (done, searched))
            # One undo step takes every photo's detection back.
            check(c.call("edit.undo", {}) is not None, "undone")
            c.call("app.quit", {"discard": True})
        proc.wait(timeout=30)
    finally:
        e2e.end(proc)


def searched_in(path):
    """The photo ids of a list of searched photos on disk (after its
    header), none while there is no such file."""
    if not os.path.isfile(path):
        return set()
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"ZVFS" or len(data) < 7:
        return set()
    head = 7 + int.from_bytes(data[5:7], "little")
    return {int.from_bytes(data[at:at + 8], "little") for at in range(head, len(data) - 7, 8)}


# Corpus photos with faces YuNet finds: a group of seven people in kayaks,
# one of four, one of three (jpeg/mde), and one of one added later.
GROUPS = ("Canon_EOS_D60.jpg", "Kodak_DC210.jpg", "Nikon_E900_(2).jpg")
LATE = "Sony_Cybershot_(8).jpg"
BY_YUNET = "Detected by YuNet 2023mar"


def regions(c, photo):
    return c.call("photo.inspect", {"id": photo})["meta"].get("regions", [])


def overlap(a, b):
    """The IoU of two boxes {x0, y0, x1, y1}."""
    iw = max(0.0, min(a["x1"], b["x1"]) - max(a["x0"], b["x0"]))
    ih = max(0.0, min(a["y1"], b["y1"]) - max(a["y0"], b["y0"]))
    inter = iw * ih
    union = (a["x1"] - a["x0"]) * (a["y1"] - a["y0"]) + (b["x1"] - b["x0"]) * (b["y1"] - b["y0"]) - inter
    return inter / union if union > 0 else 0.0


def peak_of(c, count, tries=900):
    """The scan's answer once it has searched `count` photos and nothing
    waits or runs, and the most photos it had left at once meanwhile."""
    peak = [0]

    def read():
        r = pump(c)
        peak[0] = max(peak[0], r.get("peak", 0), r.get("pendingPhotos", 0))
        return r

    done = wait_for(c, read, lambda r: r.get("active") and r["searchedPhotos"] == count and r["pendingPhotos"] == 0,
                    tries=tries)
    return done, peak[0]


def another_detector(program, folder, xvfb, yunet, corpus):
    """YuNet searches photos with faces and photos without; a face it
    found is named, another moved by hand. Another detector installed
    searches every photo again, those with faces too (the People view says
    so, counting all of them): YuNet's faces give way to its own, the named
    and the moved one stay and none is put over them; the photos whose
    faces changed leave YuNet's list, the others stay on it. YuNet chosen
    again with its row's Use in Settings > Faces searches those photos and
    the one it had not reached, and their unnamed faces are YuNet's again;
    faces.models.select chooses either detector and names it, each time
    the one chosen searching the photos the other took, and then nothing
    twice."""
    library = os.path.join(folder, "library")
    subprocess.run([os.path.join(os.path.dirname(program), "face_test_models"), "-", folder], check=True)
    groups = [os.path.join(corpus, "jpeg", "mde", name) for name in GROUPS]
    late = os.path.join(corpus, "jpeg", "mde", LATE)
    # Enough photos that searching them again lasts many frames: the note
    # is read from what the window draws while it runs.
    plain = painted(os.path.join(folder, "photos"), 30)
    total = len(groups) + len(plain)
    proc, c = e2e.start_on(program, folder, xvfb, library)
    try:
        with c:
            added = c.call("library.import", {"paths": groups + plain, "mode": "add"})["imported"]
            group = added[0]
            c.call("faces.models.install", {"path": os.path.join(folder, "test-embedder.onnx"), "acknowledged": True})
            c.call("faces.models.install", {"path": yunet, "acknowledged": True})
            searched_to(c, total)
            for photo in added[:len(groups)]:
                found = regions(c, photo)
                check(found and all(r["description"] == BY_YUNET for r in found), "YuNet's faces: %r" % found)
            check(len(regions(c, group)) >= 5, "the group's faces: %r" % regions(c, group))
            yunet_list = os.path.join(library, "face-scanned.bin")
            wait_for(c, lambda: searched_in(yunet_list), lambda s: s == set(added), tries=300)
            # A face named, another moved a little, as the loupe does.
            c.call("faces.setName", {"id": group, "index": 0, "name": "Ada"})
            box = regions(c, group)[1]["rect"]
            shift = (box["x1"] - box["x0"]) * 0.1
            c.call("photo.setRegion", {"id": group, "index": 1, "rect": {"x0": box["x0"] + shift, "y0": box["y0"],
                                                                        "x1": box["x1"] + shift, "y1": box["y1"]}})
            mine = regions(c, group)[:2]
            check(mine[0]["name"] == "Ada" and mine[1]["description"] is None, "named and moved: %r" % mine)
            by_yunet = {photo: regions(c, photo) for photo in added}

            # Another detector, added from its file: every photo searched.
            c.call("view.people", {})
            other = c.call("faces.models.install", {"path": os.path.join(folder, "test-detector.onnx"),
                                                    "acknowledged": True})["installed"]
            check(other["role"] == "detector" and other["selected"], "the other detector is in use: %r" % other)
            note = "Searching your photos again with the new face detector"
            shown = wait_for(c, lambda: [t["text"] for t in c.call("ui.texts", {"filter": note})], bool, tries=300)
            c.screenshot(os.path.join(folder, "searching-again.png"))
            check(shown[0].startswith(note + ": ") and shown[0].endswith(" left"), "the People view says so: %r" % shown)
            done, peak = peak_of(c, total)
            check(peak == total, "every photo is searched again, those with faces too: %d of %d" % (peak, total))
            check(not done.get("searchingAgain"), "the search again has ended: %r" % done)
            own = os.path.join(library, "face-scanned-%s.bin" % other["id"])
            wait_for(c, lambda: searched_in(own), lambda s: s == set(added), tries=300)
            by_other = "Detected by " + other["name"]
            after = regions(c, group)
            check(after[:2] == mine, "the named and the moved face stay: %r" % after[:2])
            rest = after[2:]
            check(all(r["description"] == by_other for r in rest), "YuNet's faces gave way: %r" % after)
            check(all(overlap(r["rect"], k["rect"]) < 0.3 for r in rest for k in mine),
                  "no face put over a kept one: %r" % after)
            check(all(r["description"] != BY_YUNET for photo in added for r in regions(c, photo)),
                  "no face of YuNet's is left")
            # The photos whose faces changed are YuNet's to search again.
            taken = {photo for photo in added if regions(c, photo) != by_yunet[photo]}
            check(group in taken, "the other's faces changed the group's photo: %r" % sorted(taken))
            wait_for(c, lambda: searched_in(yunet_list), lambda s: s == set(added) - taken, tries=300)

            # A photo YuNet never saw, then YuNet again by its row's Use.
            fresh = c.call("library.import", {"paths": [late], "mode": "add"})["imported"][0]
            searched_to(c, total + 1)
            others = {photo: regions(c, photo) for photo in added}
            c.call("app.settings", {"tab": "faces"})
            use = "faces:use:yunet-2023mar"
            wait_for(c, lambda: ids(c, use), bool, tries=300)
            e2e.at_rest(c, os.path.join(folder, "yunet-use.png"))
            c.call("ui.clickWidget", {"id": use})
            wait_for(c, lambda: [m for m in c.call("faces.models.list", {})["models"] if m["id"] == "yunet-2023mar"],
                     lambda m: m and m[0]["selected"], tries=300)
            wait_for(c, lambda: ids(c, use), lambda w: not w)
            check(ids(c, "faces:use:" + other["id"]), "the other detector offers Use now")
            c.call("ui.key", {"key": "Escape"})
            done, peak = peak_of(c, total + 1)
            check(peak == len(taken) + 1, "YuNet searches the photos the other took and the one it had not reached: "
                  "%d of %d" % (peak, len(taken) + 1))
            check(regions(c, fresh) and all(r["description"] == BY_YUNET for r in regions(c, fresh)),
                  "YuNet's faces on it: %r" % regions(c, fresh))
            back = {photo: regions(c, photo) for photo in added}
            check(back == by_yunet, "YuNet's faces are back, the named and the moved one with them: %r" %
                  {p: (back[p], by_yunet[p]) for p in added if back[p] != by_yunet[p]})
            check({p: back[p] for p in added if p not in taken} == {p: others[p] for p in added if p not in taken},
                  "the photos the other left are not searched again")
            wait_for(c, lambda: searched_in(yunet_list), lambda s: s == set(added) | {fresh}, tries=300)
            # Over the channel either role is chosen, and named; each searches
            # what the other took, then nothing twice.
            check(c.call("faces.models.select", {"id": other["id"]}) == {"detector": other["id"]}, "the other chosen")
            done, peak = peak_of(c, total + 1)
            check(peak == len(taken) + 1, "the other searches what YuNet took back: %d" % peak)
            check(c.call("faces.models.select", {"id": "yunet-2023mar"}) == {"detector": "yunet-2023mar"},
                  "YuNet chosen")
            done, peak = peak_of(c, total + 1)
            check(peak == len(taken) + 1, "and YuNet again: %d" % peak)
            check({photo: regions(c, photo) for photo in added} == by_yunet, "YuNet's faces once more")
            back = on_frames_pumped(c)
            check(all(r["pendingPhotos"] == 0 and r["inFlight"] == 0 and r["searchedPhotos"] == total + 1 and
                      not r.get("searchingAgain") for r in back), "YuNet searches nothing twice: %r" % back)
            c.call("app.quit", {"discard": True})
        proc.wait(timeout=30)
    finally:
        e2e.end(proc)


def without_red(jpeg, png):
    """The photo `jpeg` as a PNG with its red taken out: YuNet still finds
    its faces, the test detector (which fires on red) none."""
    ppm = subprocess.run(["djpeg", "-pnm", jpeg], check=True, capture_output=True).stdout
    fields, at = [], 0
    while len(fields) < 4:
        while ppm[at:at + 1].isspace():
            at += 1
        end = at
        while not ppm[end:end + 1].isspace():
            end += 1
        fields.append(ppm[at:end])
        at = end
    check(fields[0] == b"P6" and fields[3] == b"255", "djpeg gives 8-bit RGB: %r" % fields)
    width, height = int(fields[1]), int(fields[2])
    pixels = bytearray(ppm[at + 1:at + 1 + width * height * 3])
    pixels[0::3] = bytes(width * height)
    rows = b"".join(b"\0" + bytes(pixels[y * width * 3:(y + 1) * width * 3]) for y in range(height))
    e2e.write_png(png, width, height, rows)


def another_chosen_while_detecting(program, folder, xvfb, yunet, corpus):
    """YuNet has searched large painted photos and photos of people with
    their red taken out, on which the test detector finds no face. With the
    test detector in use (recognition off), Detect Faces by ui.menu.invoke
    on all of them, the painted ones first, and YuNet chosen again while it
    runs: it stops, saying why (in German), and nothing the test detector
    found after the change is stored; recognition on, the scan finds
    nothing to search and the photos of people keep YuNet's faces. Then
    Detect Faces by the test detector to its end, which takes those faces
    off, and the program killed right after: started again with YuNet
    chosen, the scan gives every photo YuNet's faces back."""
    library = os.path.join(folder, "library")
    subprocess.run([os.path.join(os.path.dirname(program), "face_test_models"), "-", folder], check=True)
    plain = painted(os.path.join(folder, "photos"), 12, size=(4000, 3000))
    people = []
    for k, name in enumerate(GROUPS):
        people.append(os.path.join(folder, "photos", "people_%d.png" % k))
        without_red(os.path.join(corpus, "jpeg", "mde", name), people[-1])
    total = len(plain) + len(people)
    stop = "another face detector was chosen meanwhile"
    proc, c = e2e.start_on(program, folder, xvfb, library)
    try:
        with c:
            c.call("ui.set", {"language": "de"})
            added = c.call("library.import", {"paths": plain + people, "mode": "add"})["imported"]
            c.call("faces.models.install", {"path": os.path.join(folder, "test-embedder.onnx"), "acknowledged": True})
            c.call("faces.models.install", {"path": yunet, "acknowledged": True})
            searched_to(c, total)
            by_yunet = {photo: regions(c, photo) for photo in added}
            faced = [photo for photo in added if by_yunet[photo]]
            check(len(faced) >= 2, "YuNet finds faces on the photos without red: %r" % by_yunet)
            c.call("faces.enable", {"enabled": False})
            other = c.call("faces.models.install", {"path": os.path.join(folder, "test-detector.onnx"),
                                                    "acknowledged": True})["installed"]
            check(other["selected"], "the test detector is in use: %r" % other)
            seen = c.call("faces.detect", {"ids": faced, "apply": False})["photos"]
            check(all(not p["faces"] for p in seen), "the test detector finds nothing there: %r" % seen)
            c.call("library.select", {"ids": added, "active": added[0]})
            answer = e2e.asked_aside(c, "ui.menu.invoke", {"command": "faces.detect"})
            wait_for(c, lambda: detect_jobs(c.call("ui.inspect")), lambda j: j and j[0]["done"] >= 2, tries=900)
            check(c.call("faces.models.select", {"id": "yunet-2023mar"}) == {"detector": "yunet-2023mar"}, "YuNet chosen")
            check(answer["done"].wait(120 * e2e.SLOWER) and "reply" in answer, "the job answered: %r" % answer)
            reply = answer["reply"]
            check(reply.get("stopped") == stop, "it says why it stopped: %r" % reply)
            check(len(reply["photos"]) < total, "it stopped: %r" % reply)
            toast = wait_for(c, lambda: [t["text"] for t in c.call("ui.inspect")["toasts"]],
                             lambda t: any(x.endswith("angehalten: Inzwischen wurde ein anderer Gesichtsdetektor gewählt")
                                           for x in t), tries=300)
            c.screenshot(os.path.join(folder, "detect-another-chosen.png"))
            check(all("stopped" not in x for x in toast), "in German: %r" % toast)
            c.call("faces.enable", {"enabled": True})
            idle = searched_to(c, total)
            check(idle["pendingPhotos"] == 0, "nothing is left to search: %r" % idle)
            now = {photo: regions(c, photo) for photo in added}
            check(now == by_yunet, "YuNet's faces stay: %r" % {p: now[p] for p in added if now[p] != by_yunet[p]})
            # The test detector's Detect Faces to its end, then a kill.
            c.call("faces.enable", {"enabled": False})
            c.call("faces.models.select", {"id": other["id"]})
            reply = c.call("ui.menu.invoke", {"command": "faces.detect"})
            check(len(reply["photos"]) == total and not reply.get("stopped"), "searched every photo: %r" % reply)
            check(all(not regions(c, photo) for photo in faced), "the test detector took YuNet's faces off")
    finally:
        e2e.kill(proc)
    proc, c = e2e.start_on(program, folder, xvfb, library)
    try:
        with c:
            c.call("faces.models.select", {"id": "yunet-2023mar"})
            c.call("faces.enable", {"enabled": True})
            searched_to(c, total)
            back = {photo: regions(c, photo) for photo in added}
            check(back == by_yunet, "YuNet's faces are back after the kill: %r" %
                  {p: (back[p], by_yunet[p]) for p in added if back[p] != by_yunet[p]})
            c.call("app.quit", {"discard": True})
        proc.wait(timeout=30)
    finally:
        e2e.end(proc)


def changed(path):
    """The file with one byte in its middle changed (a weight), its size and
    time of change kept: what a bad copy or another program leaves."""
    st = os.stat(path)
    with open(path, "r+b") as f:
        f.seek(st.st_size // 2)
        byte = f.read(1)
        f.seek(st.st_size // 2)
        f.write(bytes([byte[0] ^ 1]))
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))


def installed_file(folder, model_id):
    return os.path.join(folder, "config", "models", model_id, "model.onnx")


def says_it_stopped(c, folder, name, german):
    """faces.pump answers why the scan cannot go on, its entry in the
    activity list says so while photos wait, and in German the People view
    and Settings > Faces say it in one sentence each; a shot of each."""
    r = wait_for(c, lambda: pump(c), lambda r: r.get("error") and not r.get("inFlight"), tries=600)
    c.call("view.people", {})
    shown = wait_for(c, lambda: [t["text"] for t in c.call("ui.texts", {"filter": german[:20]})],
                     lambda t: german in t, tries=300)
    check(german in shown, "the People view says so: %r" % shown)
    e2e.at_rest(c, os.path.join(folder, name + "-people.png"))
    c.call("app.settings", {"tab": "faces"})
    wait_for(c, lambda: [t["text"] for t in c.call("ui.texts", {"filter": german[:20]})],
             lambda t: t.count(german) >= 2, tries=300)
    e2e.at_rest(c, os.path.join(folder, name + "-settings.png"))
    c.call("ui.key", {"key": "Escape"})
    wait_for(c, lambda: dialog(c), lambda d: not d)
    return r


def offers_install_again(c, folder, name):
    """Settings > Faces in German with YuNet's file changed: its row says
    installed (not in use) and offers to download it again and to add its
    file, and the note under the detectors says that nothing finds faces
    now; a shot of it."""
    c.call("app.settings", {"tab": "faces"})
    again = ["faces:download:yunet-2023mar", "faces:addFile:yunet-2023mar"]
    wait_for(c, lambda: ids(c, "faces:"), lambda w: all(a in w for a in again), tries=300)
    note = "Gerade findet nichts Gesichter: Installiere oben YuNet (Gesichtsdetektor) erneut."
    shown = wait_for(c, lambda: [t["text"] for t in c.call("ui.texts", {"filter": "Gesichter"})],
                     lambda t: note in t, tries=300)
    check(not [t for t in shown if t.startswith("Gesichter werden von")], "no note says YuNet finds faces: %r" % shown)
    # Chosen, but not in use: its row's head says installed, beside its
    # problem, not in use.
    head = [t["rect"] for t in c.call("ui.texts", {"filter": "YuNet (Gesichtsdetektor)"})
            if t["text"] == "YuNet (Gesichtsdetektor)"]
    check(len(head) == 1, "YuNet's row: %r" % head)

    def beside(word):
        return [t["text"] for t in c.call("ui.texts", {"filter": word}) if t["text"] == word and
                abs((t["rect"][1] + t["rect"][3] / 2) - (head[0][1] + head[0][3] / 2)) < head[0][3] / 2]

    check(not beside("in Verwendung") and beside("installiert"),
          "YuNet's row says installed, not in use: %r, %r" % (beside("in Verwendung"), beside("installiert")))
    e2e.at_rest(c, os.path.join(folder, name + ".png"))
    c.call("ui.key", {"key": "Escape"})
    wait_for(c, lambda: dialog(c), lambda d: not d)


def a_model_file_that_changes(program, folder, xvfb, yunet):
    """The installed YuNet file changed while the scan runs: the photos
    left wait, and the scan, faces.pump, the People view and Settings >
    Faces say why (in German), as Detect Faces over the channel does
    without speaking of parameters; the same at the next start. Installed
    again, every photo is searched. Then the recognition model's file
    changed while the scan runs: the scan stops, saying why."""
    library = os.path.join(folder, "library")
    subprocess.run([os.path.join(os.path.dirname(program), "face_test_models"), "-", folder], check=True)
    paths = painted(os.path.join(folder, "photos"), 24, size=(1600, 1200))
    why = "the installed YuNet file has changed since it was installed: install it again"
    german = "Die installierte YuNet-Datei hat sich seit der Installation verändert: Installiere sie erneut."
    proc, c = e2e.start_on(program, folder, xvfb, library)
    try:
        with c:
            c.call("ui.set", {"language": "de"})
            added = c.call("library.import", {"paths": paths, "mode": "add"})["imported"]
            c.call("faces.models.install", {"path": os.path.join(folder, "test-embedder.onnx"), "acknowledged": True})
            c.call("faces.models.install", {"path": yunet, "acknowledged": True})
            wait_for(c, lambda: pump(c), lambda r: r.get("searchedPhotos", 0) >= 2, tries=600)
            changed(installed_file(folder, "yunet-2023mar"))
            r = says_it_stopped(c, folder, "detector-changed", german)
            offers_install_again(c, folder, "detector-changed-again")
            check(r["error"] == why and r["active"], "faces.pump says why: %r" % r)
            left = r["pendingPhotos"]
            check(0 < left and r["searchedPhotos"] + left == len(added), "the photos left wait for it: %r" % r)
            scan = [a for a in c.call("ui.inspect")["activity"] if a.get("kind") == "faces"]
            check(scan and scan[0]["detail"] == why, "the scan's entry says why: %r" % scan)
            listed = [m for m in c.call("faces.models.list", {})["models"] if m["id"] == "yunet-2023mar"][0]
            check(listed["problem"] == why and listed["selected"], "faces.models.list says so: %r" % listed)
            c.call("library.select", {"ids": added[:1], "active": added[0]})
            try:
                c.call("ui.menu.invoke", {"command": "faces.detect"})
                check(False, "Detect Faces with the changed file is refused")
            except ui_client.ControlError as e:
                check(str(e).endswith(why) and "invalid parameters" not in str(e), "the channel's refusal: %s" % e)
            e2e.no_toast(c)
            c.call("app.quit", {"discard": True})
        proc.wait(timeout=30)
    finally:
        e2e.end(proc)
    # Changed while the program was closed: said at the next start.
    proc, c = e2e.start_on(program, folder, xvfb, library)
    try:
        with c:
            c.call("ui.set", {"language": "de"})
            r = says_it_stopped(c, folder, "detector-closed", german)
            check(r["error"] == why and r["pendingPhotos"] == left, "said at the start: %r (%d left)" % (r, left))
            c.call("faces.models.install", {"path": yunet, "acknowledged": True})
            searched_to(c, len(added))
            check(not pump(c).get("error"), "installed again, the scan goes on")
            # The recognition model's file changed while the scan runs.
            more = c.call("library.import", {"paths": painted(os.path.join(folder, "more"), 12, first=100,
                                                              size=(1600, 1200)), "mode": "add"})["imported"]
            check(len(more) == 12, "more photos to search: %r" % more)
            wait_for(c, lambda: pump(c), lambda r: r.get("pendingPhotos", 0) > 0, tries=300)
            embedder = [m for m in c.call("faces.models.list", {})["models"] if m["role"] == "embedder" and m["selected"]]
            changed(installed_file(folder, embedder[0]["id"]))
            german = ("Die installierte test-embedder-Datei hat sich seit der Installation verändert: Installiere sie "
                      "erneut.")
            r = says_it_stopped(c, folder, "embedder-changed", german)
            check(not r["active"] and r["error"].startswith("the installed test-embedder file has changed"),
                  "the scan stops, saying why: %r" % r)
            c.call("app.quit", {"discard": True})
        proc.wait(timeout=30)
    finally:
        e2e.end(proc)


def on_frames_pumped(c):
    return e2e.on_frames(c, lambda: pump(c), 3)


def without_requests(program, folder, xvfb, yunet):
    """Over the control channel the recognition network installed, one
    faces.pump, then YuNet installed, and no request after it: the window
    searches every photo and saves its list with no input at all."""
    library = os.path.join(folder, "library")
    subprocess.run([os.path.join(os.path.dirname(program), "face_test_models"), "-", folder], check=True)
    paths = painted(os.path.join(folder, "photos"), 8)
    proc, c = e2e.start_on(program, folder, xvfb, library)
    try:
        with c:
            added = c.call("library.import", {"paths": paths, "mode": "add"})["imported"]
            c.call("faces.models.install", {"path": os.path.join(folder, "test-embedder.onnx"), "acknowledged": True})
            pump(c)
            c.call("faces.models.install", {"path": yunet, "acknowledged": True})
            # No request from here on: the file on disk is watched.
            listed = os.path.join(library, "face-scanned.bin")
            deadline = time.monotonic() + 60 * e2e.SLOWER
            while searched_in(listed) != set(added) and time.monotonic() < deadline:
                time.sleep(0.1)
            check(searched_in(listed) == set(added), "every photo searched and saved without a request: %r of %r" %
                  (sorted(searched_in(listed)), added))
            c.call("app.quit", {"discard": True})
        proc.wait(timeout=30)
    finally:
        e2e.end(proc)


def invoked_then_another_library(program, folder, xvfb, yunet):
    """ui.menu.invoke of Detect Faces on large photos runs the job a click
    starts: its card shows and the window answers while it runs. Opening
    another library meanwhile stops it: its toast and its answer say why,
    and count the photos whose search was stored."""
    library, other = os.path.join(folder, "library"), os.path.join(folder, "other")
    paths = painted(os.path.join(folder, "photos"), 20, size=(4000, 3000))
    os.makedirs(os.path.join(folder, "config", "models"), exist_ok=True)
    proc, c = e2e.start_on(program, folder, xvfb, library)
    try:
        with c:
            c.call("faces.models.install", {"path": yunet, "acknowledged": True})
            added = c.call("library.import", {"paths": paths, "mode": "add"})["imported"]
            c.call("library.select", {"ids": added, "active": added[0]})
            answer = e2e.asked_aside(c, "ui.menu.invoke", {"command": "faces.detect"})
            slowest, seen = 0.0, []
            while True:
                start = time.monotonic()
                r = c.call("ui.inspect")
                slowest = max(slowest, time.monotonic() - start)
                jobs = detect_jobs(r)
                if jobs:
                    seen.append(jobs[0]["done"])
                if jobs and jobs[0]["done"] >= 3:
                    break
                check(not answer["done"].is_set(), "the job is still running: %r" % answer)
                time.sleep(0.02)
            c.screenshot(os.path.join(folder, "invoked-card.png"))
            check(slowest < 2 * e2e.SLOWER, "the window answered while Detect Faces ran: %.2f s" % slowest)
            c.call("app.openLibrary", {"path": other})
            check(answer["done"].wait(120 * e2e.SLOWER) and "reply" in answer, "the job answered: %r" % answer)
            reply = answer["reply"]
            check(reply.get("stopped") == "another library was opened", "it says why it stopped: %r" % reply)
            stored = len(reply["photos"])
            check(3 <= stored < 20, "only the photos stored are counted: %r" % reply)
            toast = wait_for(c, lambda: [t["text"] for t in c.call("ui.inspect")["toasts"]],
                             lambda t: any("stopped: another library was opened" in x for x in t), tries=300)
            check(toast == ["No faces found in %d photos · stopped: another library was opened" % stored],
                  "the toast counts what was stored: %r" % toast)
            check(not os.path.exists(os.path.join(other, "face-scanned.bin")), "nothing searched for the other library")
            check(len(c.call("catalog.query", {"filter": {}, "limit": 100})["photos"]) == 0, "the other library is empty")
            c.call("app.quit", {"discard": True})
        proc.wait(timeout=30)
    finally:
        e2e.end(proc)
    check(len(searched_in(os.path.join(library, "face-scanned.bin"))) == stored,
          "the first library's list holds the photos counted")


def main():
    args = e2e.window_test_args(corpus=True)
    corpus = os.environ.get("OMBREVALIS_CORPUS_DIR") or args.corpus or os.path.join(e2e.ROOT, "..", "shared",
                                                                                     "corpus")
    yunet = os.path.join(corpus, YUNET)
    if not os.path.isfile(yunet):
        if os.environ.get("CI") not in (None, "", "0", "false"):
            print("FAILED: the corpus's YuNet detector is missing: %s" % yunet)
            return 1
        print("skipped: no YuNet detector at %r" % yunet)
        return SKIP
    check(os.path.getsize(yunet) == YUNET_BYTES, "the corpus's YuNet has its size")
    for name in GROUPS + (LATE,):
        check(os.path.isfile(os.path.join(corpus, "jpeg", "mde", name)), "the corpus's photo of people %s" % name)
    if e2e.tools_missing(args.xvfb, ()):
        return SKIP
    e2e.demo_pictures_at_most(e2e.DEMO_ON_SCREEN)

    def scenario(program, workdir, xvfb):
        the_scan(program, os.path.join(workdir, "scan"), xvfb, yunet)
        another_detector(program, os.path.join(workdir, "another"), xvfb, yunet, corpus)
        without_requests(program, os.path.join(workdir, "quiet"), xvfb, yunet)
        a_model_file_that_changes(program, os.path.join(workdir, "changed"), xvfb, yunet)
        invoked_then_another_library(program, os.path.join(workdir, "invoked"), xvfb, yunet)
        another_chosen_while_detecting(program, os.path.join(workdir, "chosen"), xvfb, yunet, corpus)
        detect_from_the_menu(program, os.path.join(workdir, "detect"), xvfb, yunet)

    return e2e.run_in_folder(args, "ov-faces-scan-e2e-", scenario)


if __name__ == "__main__":
    sys.exit(main())
