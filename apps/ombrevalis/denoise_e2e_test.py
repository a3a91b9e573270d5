#!/usr/bin/env python3
"""AI Denoise end to end over the control channel.

A library on disk; a synthetic Bayer DNG and a linear DNG from the
program's DNG writer and a small denoise model with its manifest (all
written by the denoise test program). The model is installed with
denoise.models.install; denoise.toggle on the Bayer photo and denoise.pump
until it is ready: its picture exists in the library's `denoise` folder
and the photo renders differently from before; the linear DNG fails as
unsupported, a corpus JPEG renamed .dng as "not a raw file";
denoise.clear deletes the picture. A program killed while it makes a
picture leaves no `.tmp` after the next start.

    denoise_e2e_test.py --program build/apps/ombrevalis/ombrevalis --fixtures build/tests_engine_denoise [--xvfb]
"""

import hashlib
import os
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ui_e2e_test as e2e  # noqa: E402
from ui_e2e_test import check, wait_for  # noqa: E402

FIXTURES = None


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def pump_until(c, photo, states):
    def state():
        c.call("denoise.pump", {})
        return c.call("denoise.status", {"id": photo})["photo"]
    return wait_for(c, state, lambda s: s["state"] in states, tries=1500)


def scenario(c, workdir):
    files = os.path.join(workdir, "files")
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "menu:View"}), bool)
    got = c.call("denoise.models.install", {"path": os.path.join(files, "model", "net.onnx"), "acknowledged": True})
    check(got["model"] == "test-model", "installed and chosen: %r" % got)
    paths = [os.path.join(files, n) for n in ("bayer.dng", "linear.dng")]
    corpus = os.environ.get("OMBREVALIS_CORPUS_DIR", "/work/shared/corpus")
    jpegs = os.path.join(corpus, "jpeg", "exif-samples")
    fake = None
    if os.path.isdir(jpegs):
        first = sorted(n for n in os.listdir(jpegs) if n.lower().endswith(".jpg"))
        if first:
            fake = os.path.join(files, "not-raw.dng")
            shutil.copy(os.path.join(jpegs, first[0]), fake)
    imported = c.call("library.import", {"paths": paths, "mode": "add"})["imported"]
    check(len(imported) == 2, "both DNGs imported: %r" % imported)
    bayer, linear = imported
    c.call("library.select", {"ids": [bayer]})
    wait_for(c, lambda: c.call("ui.inspect")["active"], lambda a: a == bayer)
    before = os.path.join(workdir, "before.png")
    c.call("ui.render", {"id": bayer, "path": before, "size": 320})
    # The window shows another photo while the picture is made, so that no
    # render of the photo started before it was ready is still on its way.
    c.call("library.select", {"ids": [linear]})
    wait_for(c, lambda: c.call("ui.inspect")["active"], lambda a: a == linear)
    toggled = c.call("denoise.toggle", {"id": bayer})
    check(toggled["enabled"] and toggled["amount"] == 50, "toggled on at 50: %r" % toggled)
    pump_until(c, bayer, ("ready", "failed"))
    status = c.call("denoise.status", {"id": bayer})
    check(status["photo"]["state"] == "ready" and status["ready"] == 1, "the picture is ready: %r" % status)
    products = os.path.join(workdir, "library", "denoise")
    made = [n for n in os.listdir(products) if n.endswith(".zvdn")]
    check(len(made) == 1, "one picture in the denoise folder: %r" % made)
    after = os.path.join(workdir, "after.png")
    c.call("ui.render", {"id": bayer, "path": after, "size": 320})
    check(digest(before) != digest(after), "the denoised photo renders differently")
    # A linear DNG cannot be denoised, nor a JPEG named .dng: refused at
    # once when the library files them as pictures, else when made.
    refused = "AI Denoise applies to raw photos developed from their sensor data"
    others = [(linear, "only Bayer raw files can be denoised")]
    if fake:
        others += [(p, "not a raw file") for p in c.call("library.import", {"paths": [fake], "mode": "add"})["imported"]]
    for photo, why in others:
        try:
            c.call("denoise.toggle", {"id": photo})
        except e2e.ui_client.ControlError as e:
            check(refused in str(e), "refused: %s" % e)
            state = c.call("denoise.status", {"id": photo})["photo"]
            check(state["state"] == "notApplicable", "not applicable: %r" % state)
            continue
        s = pump_until(c, photo, ("failed",))
        check(s["unsupported"] and s["why"].startswith(why), "%s: %r" % (why, s))
    cleared = c.call("denoise.clear", {})
    check(cleared["deleted"] == 1, "clear deletes the picture: %r" % cleared)
    check(not [n for n in os.listdir(products) if n.endswith(".zvdn")], "the denoise folder is empty")
    # Left-over files of a make cut short are removed by the next start.
    with open(os.path.join(products, "0123456789abcdef0123456789abcdef.tmp"), "wb") as f:
        f.write(b"cut short")


def after(workdir):
    proc, port = e2e.start(ARGS.program, workdir, ARGS.xvfb, ["--library", os.path.join(workdir, "library")])
    try:
        with e2e.ui_client.Client(port, e2e.TOKEN) as c:
            products = os.path.join(workdir, "library", "denoise")
            wait_for(c, lambda: (c.call("denoise.pump", {}), os.listdir(products))[1],
                     lambda names: not any(n.endswith(".tmp") for n in names))
            c.call("app.quit", {"discard": True})
        proc.wait(timeout=30)
    finally:
        e2e.end(proc)


def main():
    global ARGS
    import argparse
    p = argparse.ArgumentParser()
    p.add_argument("--program", required=True)
    p.add_argument("--fixtures", required=True)
    p.add_argument("--xvfb", action="store_true")
    p.add_argument("--keep", action="store_true")
    ARGS = p.parse_args()
    if ARGS.xvfb and not shutil.which("xvfb-run"):
        print("skipped: xvfb-run is not installed")
        return 77

    def prepare(workdir):
        files = os.path.join(workdir, "files")
        env = dict(os.environ, OMBREVALIS_DENOISE_FIXTURES=files)
        subprocess.run([ARGS.fixtures, "--gtest_filter=DenoiseFixtures.ForTheWindowTest"], env=env, check=True,
                       stdout=subprocess.DEVNULL)
        return ["--library", os.path.join(workdir, "library")]

    return e2e.run_window_test(ARGS, "ov-denoise-e2e-", scenario, prepare=prepare, after=after)


if __name__ == "__main__":
    sys.exit(main())
