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

Without the corpus file the test is skipped (it fails when CI is set).

    faces_scan_e2e_test.py --program build/apps/ombrevalis/ombrevalis [--xvfb] [--corpus DIR]
"""

import os
import subprocess
import sys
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
                seen = e2e.on_frames(c, lambda: pump(c), 3)
                check(all(r["searchedPhotos"] == 14 and r["pendingPhotos"] == 0 and r["inFlight"] == 0 for r in seen),
                      "start %d: every photo searched, nothing in flight: %r" % (start + 1, seen))
                c.call("app.quit", {"discard": True})
            proc.wait(timeout=30)
        finally:
            e2e.end(proc)


def wrong_files(c, folder, yunet):
    """The files a user may save instead of the model, dropped: what each
    is, without "yet", small sizes in bytes."""
    with open(yunet, "rb") as f:
        whole = f.read()
    files = [
        ("face_detection_yunet_2023mar.onnx", b"version https://git-lfs.github.com/spec/v1\noid sha256:"
         b"8f2383e4dd3cfbb4553ea8718107fc0423210dc964f9f4280604804ed2552fa4\nsize 232589\n",
         "A Git LFS pointer, not the model: download the file itself"),
        ("yunet.onnx", b"<!DOCTYPE html>\n<html><head><title>opencv_zoo</title></head><body></body></html>\n",
         "A web page, not a model"),
        ("face_detection_yunet_2023mar.onnx", whole[:232000], "Incomplete: 232,000 of 232,589 bytes"),
    ]
    for i, (name, data, reason) in enumerate(files):
        where = os.path.join(folder, "wrong-%d" % i)
        os.makedirs(where)
        path = os.path.join(where, name)
        with open(path, "wb") as f:
            f.write(data)
        c.call("ui.drop", {"paths": [path]})
        d = wait_for(c, lambda: dialog(c), lambda d: d.get("kind") == "faceModel" and d["fields"].get("path") == path,
                     tries=300)
        check(d["fields"]["offer"]["kind"] == "unsupported", "%s is refused: %r" % (name, d))
        e2e.at_rest(c, os.path.join(folder, "wrong-%d.png" % i))
        c.call("ui.key", {"key": "Escape"})
        wait_for(c, lambda: dialog(c), lambda d: not d)
        check(d["fields"]["offer"]["reason"][0].upper() + d["fields"]["offer"]["reason"][1:] == reason,
              "%s: %r" % (name, d["fields"]["offer"]["reason"]))
        check(d["fields"]["offer"]["sizeBytes"] == len(data), "%s: its size: %r" % (name, d["fields"]["offer"]))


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
    proc, c = e2e.start_on(program, folder, xvfb, library)
    try:
        with c:
            c.call("ui.set", {"language": "de"})
            c.call("view.theme", {"theme": "silver"})  # the screenshots are looked at on a light theme
            faces_tab(c, folder, "faces-tab-none.png")
            c.call("faces.models.install", {"path": yunet, "acknowledged": True})
            faces_tab(c, folder, "faces-tab-yunet.png")
            wrong_files(c, folder, yunet)
            added = c.call("library.import", {"paths": paths, "mode": "add"})["imported"]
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
        detect_from_the_menu(program, os.path.join(workdir, "detect"), xvfb, yunet)

    return e2e.run_in_folder(args, "ov-faces-scan-e2e-", scenario)


if __name__ == "__main__":
    sys.exit(main())
