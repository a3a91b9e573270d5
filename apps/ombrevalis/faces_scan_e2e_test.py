#!/usr/bin/env python3
"""The face scan and Detect Faces with the released YuNet detector.

The detector is the corpus's file (faces/face_detection_yunet_2023mar.onnx),
installed as a user would: dropped on the window, its terms accepted. The
recognition network is the face tests' stand-in (face_test_models). The
photos are painted, without faces.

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
- Another detector installed after YuNet searched every photo: each photo
  is searched again (the People view says so), YuNet's list of searched
  photos stays as it was; YuNet chosen again searches nothing twice.
- Over the control channel: the recognition network installed, one
  faces.pump, then YuNet installed, and no request after it: the scan
  searches every photo and saves its list, with no input at all.
- Detect Faces asked for by ui.menu.invoke on large photos runs as the
  job a click starts: a card, and the window answers while it runs; opened
  another library meanwhile, it stops, saying so, and counts what it
  stored.
- Without a detector, Detect Faces says in German that YuNet is missing
  (one sentence of the window's, no English), and the channel is not told
  of invalid parameters; the files a user picks by mistake (a Git LFS
  pointer, web pages, a server's "404: Not Found", an archive, a cut model,
  networks the runtime cannot run) are refused before they are offered,
  saying what they are, in English and in German.

Without the corpus file the test is skipped (it fails when CI is set).

    faces_scan_e2e_test.py --program build/apps/ombrevalis/ombrevalis [--xvfb] [--corpus DIR]
"""

import os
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


def another_detector(program, folder, xvfb, yunet):
    """YuNet searches every photo; another detector installed searches each
    photo again, the People view saying so, YuNet's list left as it was;
    YuNet installed again finds its list and searches nothing twice."""
    library = os.path.join(folder, "library")
    subprocess.run([os.path.join(os.path.dirname(program), "face_test_models"), "-", folder], check=True)
    # Enough photos that searching them again lasts many frames: the note
    # is read from what the window draws while it runs.
    count = 40
    paths = painted(os.path.join(folder, "photos"), count)
    proc, c = e2e.start_on(program, folder, xvfb, library)
    try:
        with c:
            added = c.call("library.import", {"paths": paths, "mode": "add"})["imported"]
            c.call("faces.models.install", {"path": os.path.join(folder, "test-embedder.onnx"), "acknowledged": True})
            c.call("faces.models.install", {"path": yunet, "acknowledged": True})
            searched_to(c, count)
            yunet_list = os.path.join(library, "face-scanned.bin")
            wait_for(c, lambda: searched_in(yunet_list), lambda s: s == set(added), tries=300)
            with open(yunet_list, "rb") as f:
                kept = f.read()
            # Another detector, added from its file.
            c.call("view.people", {})
            other = c.call("faces.models.install", {"path": os.path.join(folder, "test-detector.onnx"),
                                                    "acknowledged": True})["installed"]
            check(other["role"] == "detector" and other["selected"], "the other detector is in use: %r" % other)
            # The window's own pump searches; each request draws a frame.
            note = "Searching your photos again with the new face detector"
            shown = wait_for(c, lambda: [t["text"] for t in c.call("ui.texts", {"filter": note})], bool, tries=300)
            c.screenshot(os.path.join(folder, "searching-again.png"))
            check(shown[0].startswith(note + ": ") and shown[0].endswith(" left"), "the People view says so: %r" % shown)
            left = int(shown[0][len(note) + 2:-len(" left")])
            check(0 < left <= count, "the photos are searched again: %r" % shown)
            done = searched_to(c, count)
            check(not done.get("searchingAgain"), "the search again has ended: %r" % done)
            own = os.path.join(library, "face-scanned-%s.bin" % other["id"])
            wait_for(c, lambda: searched_in(own), lambda s: s == set(added), tries=300)
            with open(yunet_list, "rb") as f:
                check(f.read() == kept, "YuNet's list is kept as it was")
            # YuNet again: nothing to search.
            c.call("faces.models.install", {"path": yunet, "acknowledged": True})
            # Its file is loaded aside first, the pump saying so meanwhile.
            wait_for(c, lambda: pump(c), lambda r: r.get("active"), tries=300)
            back = on_frames_pumped(c)
            check(all(r["pendingPhotos"] == 0 and r["inFlight"] == 0 and r["searchedPhotos"] == count and
                      not r.get("searchingAgain") for r in back), "YuNet searches nothing twice: %r" % back)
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
            answer = {"done": threading.Event()}

            def invoke():
                try:
                    with ui_client.Client(c.sock.getpeername()[1], e2e.TOKEN) as aside:
                        answer["reply"] = aside.call("ui.menu.invoke", {"command": "faces.detect"})
                except ui_client.ControlError as e:
                    answer["error"] = str(e)
                finally:
                    answer["done"].set()

            threading.Thread(target=invoke, daemon=True).start()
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
    if e2e.tools_missing(args.xvfb, ()):
        return SKIP
    e2e.demo_pictures_at_most(e2e.DEMO_ON_SCREEN)

    def scenario(program, workdir, xvfb):
        the_scan(program, os.path.join(workdir, "scan"), xvfb, yunet)
        another_detector(program, os.path.join(workdir, "another"), xvfb, yunet)
        without_requests(program, os.path.join(workdir, "quiet"), xvfb, yunet)
        invoked_then_another_library(program, os.path.join(workdir, "invoked"), xvfb, yunet)
        detect_from_the_menu(program, os.path.join(workdir, "detect"), xvfb, yunet)

    return e2e.run_in_folder(args, "ov-faces-scan-e2e-", scenario)


if __name__ == "__main__":
    sys.exit(main())
