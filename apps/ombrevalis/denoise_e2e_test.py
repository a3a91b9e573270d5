#!/usr/bin/env python3
"""AI Denoise end to end over the control channel.

A library on disk; a synthetic Bayer DNG and a linear DNG from the
program's DNG writer and a small denoise model with its manifest (all
written by the denoise test program). With no model installed,
denoise.toggle on the Bayer photo is held: the Settings window opens on
AI Denoise, its notice's button and modelSetup.cancel drop the hold. Held
again, the model is installed as a person would: "Install from file…"
(a stand-in for the platform's file dialog answers), the licence box
ticked, Install; AI Denoise then turns on for the photo by itself, and
the window's own pump makes its picture. The picture exists in the
library's `denoise` folder, the photo renders differently from before,
and the loupe shows it; the model row's Turn off and Use and the Detail
panel's switch and Make it now work. The linear DNG fails as unsupported, a corpus JPEG
renamed .dng as "not a raw file"; denoise.clear deletes the picture. A
program killed while it makes a picture leaves no `.tmp` after the next
start.

    denoise_e2e_test.py --program build/apps/ombrevalis/ombrevalis --fixtures build/tests_engine_denoise [--xvfb]
"""

import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ui_e2e_test as e2e  # noqa: E402
from ui_e2e_test import check, wait_for  # noqa: E402

FIXTURES = None
# The stand-in file dialog answers with the path written here.
ANSWER = None


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def pump_until(c, photo, states):
    def state():
        c.call("denoise.pump", {})
        return c.call("denoise.status", {"id": photo})["photo"]
    return wait_for(c, state, lambda s: s["state"] in states, tries=1500)


def inspect(c):
    return c.call("ui.inspect", {})


def widget_ids(c, prefix):
    return [w["id"] for w in c.call("ui.widgets", {"filter": prefix})]


def click(c, name):
    """Clicks the widget once it stays in place (the Settings window is
    centred, so it moves when its content grows or shrinks)."""
    e2e.settled(c, name)
    c.call("ui.clickWidget", {"id": name})


def dialog_of(c):
    return inspect(c)["dialog"] or {}


def enhance(c, photo):
    return c.call("develop.get", {"id": photo})["enhance"]


def loupe_shot(c, workdir, name):
    """The loupe's photo once its render has arrived and stays the same from
    one frame the window draws to the next."""
    r = wait_for(c, lambda: inspect(c), lambda r: r["loupe"]["source"] == "render" and not r["loupe"]["pending"], tries=600)
    last = None
    for i in range(60):
        path = os.path.join(workdir, "%s-%d.png" % (name, i))
        full = os.path.join(workdir, "full-" + os.path.basename(path))
        c.call("ui.screenshot", {"path": full})
        e2e.crop(full, r["imageRect"], path)
        if last and e2e.mean_error(last, path) < 0.002:
            return path
        last = path
        e2e.next_frame(c)
    raise e2e.Failure("the loupe never settled")


def model_setup(c, workdir, files, bayer, linear):
    """The toggle without a model, held until the model is installed."""
    setup_text = "Install a denoise model to enable AI Denoise on this photo"
    got = c.call("denoise.toggle", {"id": bayer})
    check(got == {"photo": bayer, "setupRequired": True}, "the toggle is held: %r" % got)
    r = inspect(c)
    check((r["dialog"] or {}).get("fields", {}).get("page") == "denoise", "Settings on AI Denoise: %r" % r["dialog"])
    check(r["message"] == setup_text and r["modelSetup"] == {"photo": bayer}, "held: %r" % r)
    click(c, "modelSetup:cancel:denoise")
    r = wait_for(c, lambda: inspect(c), lambda r: r["modelSetup"] is None)
    check(r["message"] == "Pending photo action cancelled", "the notice's button cancels: %r" % r["message"])
    check(c.call("denoise.toggle", {"id": bayer})["setupRequired"], "held again")
    check(c.call("modelSetup.cancel", {"kind": "denoise"}) == {"cancelled": True}, "modelSetup.cancel answers")
    check(inspect(c)["modelSetup"] is None, "modelSetup.cancel drops the held request")
    bad = c.request("modelSetup.cancel", {"kind": "faces"})
    check(bad.get("error") == "modelSetup.cancel: use kind denoise", "another kind is refused: %r" % bad)

    # Held again; a file that is not a model is refused in the tab.
    check(c.call("denoise.toggle", {"id": bayer})["setupRequired"], "held for the install")
    wait_for(c, lambda: widget_ids(c, "modelSetup:cancel:denoise"), bool)
    shot = os.path.join(workdir, "setup.png")
    c.call("ui.screenshot", {"path": shot})
    check(e2e.png_size(shot)[0] > 0, "the Settings window is drawn")
    with open(ANSWER, "w") as f:
        f.write(os.path.join(files, "bayer.dng"))
    click(c, "denoise:installFile")
    wait_for(c, lambda: widget_ids(c, "denoise:installError"), bool)  # the tab says why
    check(dialog_of(c).get("kind") == "settings", "a refused file opens no dialog: %r" % dialog_of(c))
    with open(ANSWER, "w") as f:
        f.write(os.path.join(files, "model", "net.onnx"))
    click(c, "denoise:installFile")
    d = wait_for(c, lambda: dialog_of(c), lambda d: d.get("kind") == "denoiseModel")
    check(d["fields"]["offer"]["fileName"] == "net.onnx" and not d["fields"]["accepted"], "the licence dialog: %r" % d)
    c.call("ui.screenshot", {"path": os.path.join(workdir, "licence.png")})
    c.call("ui.clickWidget", {"id": "button:dialogOk"})
    e2e.input_taken(c)
    check(dialog_of(c).get("kind") == "denoiseModel", "Install waits for the licence box")
    click(c, "check:denoiseModel.accept")
    wait_for(c, lambda: dialog_of(c), lambda d: d["fields"]["accepted"])
    c.call("ui.clickWidget", {"id": "button:dialogOk"})
    # The model installs in the background; the held toggle then lands.
    r = wait_for(c, lambda: inspect(c), lambda r: r["modelSetup"] is None, tries=500)
    check(r["message"] == "AI Denoise is enabled on the requesting photo", "the held toggle landed: %r" % r["message"])
    check((r["dialog"] or {}).get("fields", {}).get("page") == "denoise", "back on the AI Denoise tab")
    on = enhance(c, bayer)
    check(on["denoise_on"] is True and on["denoise"] == 50, "AI Denoise is on for the photo: %r" % on)
    # The window pumps the service itself: no denoise.pump is sent.
    wait_for(c, lambda: c.call("denoise.status", {"id": bayer})["photo"], lambda s: s["state"] in ("ready", "failed"),
             tries=1500)
    # The row's Turn off and Use choose the model; its picture stays.
    click(c, "denoise:off:test-model")
    wait_for(c, lambda: c.call("denoise.models.list", {})["model"], lambda m: m is None)
    click(c, "denoise:use:test-model")
    wait_for(c, lambda: c.call("denoise.models.list", {})["model"], lambda m: m == "test-model")
    c.call("ui.screenshot", {"path": os.path.join(workdir, "tab.png")})
    c.call("ui.key", {"key": "Escape"})
    wait_for(c, lambda: inspect(c)["dialog"], lambda d: not d)


def scenario(c, workdir):
    files = os.path.join(workdir, "files")
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "menu:View"}), bool)
    paths = [os.path.join(files, n) for n in ("bayer.dng", "linear.dng")]
    jpegs = os.path.join(e2e.corpus_root(), "jpeg", "exif-samples")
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
    sections = inspect(c)["ui"]["openSections"]
    if "light" in sections:
        c.call("section.light", {})
    if "detail" not in sections:
        c.call("section.detail", {})
    noisy = loupe_shot(c, workdir, "noisy")
    # The window shows another photo while the picture is made, so that no
    # render of the photo started before it was ready is still on its way.
    c.call("library.select", {"ids": [linear]})
    wait_for(c, lambda: c.call("ui.inspect")["active"], lambda a: a == linear)
    model_setup(c, workdir, files, bayer, linear)
    # The model chosen again, the window's pump finds its picture again.
    status = wait_for(c, lambda: c.call("denoise.status", {"id": bayer}),
                      lambda s: s["photo"]["state"] == "ready" and s["ready"] == 1, tries=500)
    products = os.path.join(workdir, "library", "denoise")
    made = [n for n in os.listdir(products) if n.endswith(".zvdn")]
    check(len(made) == 1, "one picture in the denoise folder: %r" % made)
    after = os.path.join(workdir, "after.png")
    c.call("ui.render", {"id": bayer, "path": after, "size": 320})
    check(digest(before) != digest(after), "the denoised photo renders differently")
    # The loupe shows the denoised picture; the Detail panel's switch
    # turns it off and on again.
    c.call("library.select", {"ids": [bayer]})
    wait_for(c, lambda: c.call("ui.inspect")["active"], lambda a: a == bayer)
    clean = loupe_shot(c, workdir, "clean")
    check(e2e.mean_error(noisy, clean) > 0.02, "the loupe shows the denoised picture: %g" % e2e.mean_error(noisy, clean))
    click(c, "denoise:enabled")
    wait_for(c, lambda: enhance(c, bayer)["denoise_on"], lambda on: on is False)
    off = loupe_shot(c, workdir, "off")
    check(e2e.mean_error(noisy, off) < 0.01, "switched off, the loupe shows the photo as before: %g" % e2e.mean_error(noisy, off))
    click(c, "denoise:enabled")
    wait_for(c, lambda: enhance(c, bayer)["denoise_on"], lambda on: on is True)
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
    # Pictures not made on their own: the Detail panel offers Make it now.
    c.call("denoise.settings", {"auto": False})
    cleared = c.call("denoise.clear", {})
    check(cleared["deleted"] == 1, "clear deletes the picture: %r" % cleared)
    check(not [n for n in os.listdir(products) if n.endswith(".zvdn")], "the denoise folder is empty")
    c.call("library.select", {"ids": [bayer]})
    wait_for(c, lambda: c.call("ui.inspect")["active"], lambda a: a == bayer)
    click(c, "denoise:make")
    wait_for(c, lambda: c.call("denoise.status", {"id": bayer})["photo"]["state"], lambda s: s == "ready", tries=1500)
    check(c.call("denoise.clear", {})["deleted"] == 1, "Make it now made the picture")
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

    # A stand-in for the platform's file dialog, found first on PATH: it
    # answers with the path the scenario wrote last.
    global ANSWER
    standin = tempfile.mkdtemp(prefix="ov-denoise-dialog-")
    ANSWER = os.path.join(standin, "answer")
    with open(ANSWER, "w") as f:
        f.write("")
    with open(os.path.join(standin, "zenity"), "w") as f:
        f.write("#!/bin/sh\ncat '%s'; echo\n" % ANSWER)
    os.chmod(os.path.join(standin, "zenity"), 0o755)
    os.environ["PATH"] = standin + os.pathsep + os.environ.get("PATH", "")

    def prepare(workdir):
        files = os.path.join(workdir, "files")
        env = dict(os.environ, OMBREVALIS_DENOISE_FIXTURES=files)
        subprocess.run([ARGS.fixtures, "--gtest_filter=DenoiseFixtures.ForTheWindowTest"], env=env, check=True,
                       stdout=subprocess.DEVNULL)
        return ["--library", os.path.join(workdir, "library")]

    try:
        return e2e.run_window_test(ARGS, "ov-denoise-e2e-", scenario, prepare=prepare, after=after)
    finally:
        shutil.rmtree(standin, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
