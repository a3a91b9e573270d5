#!/usr/bin/env python3
"""The develop panel end to end, driven as a person would in the window.

Starts `ombrevalis --memory --control 0` (SDL's offscreen driver, or
`xvfb-run -a` with --xvfb) on the demo library and drives it with
scripts/ui_client.py: drags the Exposure slider and checks the photo's
settings, its undo history and the rendered picture; resets the slider
with a double click; switches the Light section off and on with its eye;
types values into the slider's field; opens the Color section and the
tone curve and shapes the master curve on its canvas. The panel's picture
is compared with the stored one (ImageMagick, as in ui_e2e_test.py). The
same Exposure drag then runs on a corpus JPEG and HEIF and on the
benchmarks' 24-megapixel mosaic written as a DNG (raw24_dng).

    develop_e2e_test.py --program build/apps/ombrevalis/ombrevalis [--xvfb]

With OMBREVALIS_UPDATE_GOLDEN=1 the stored picture is written instead.
Exit status 77 (skipped) when a tool it needs is missing.
"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ui_e2e_test as base  # noqa: E402
from ui_e2e_test import check, wait_for, SKIP  # noqa: E402

ui_client = base.ui_client


def mean(path):
    """The picture's mean luminance, 0 … 1."""
    out = subprocess.run(["identify", "-format", "%[fx:mean]", path], capture_output=True, text=True, check=True)
    return float(out.stdout)


def crop(path, rect, out):
    x, y, w, h = (int(round(v)) for v in rect)
    subprocess.run(["convert", path, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", out], check=True)


# The corpus of real files: $OMBREVALIS_CORPUS_DIR, else the folder beside
# the checkout (as the C++ tests find it).
CORPUS = base.corpus_root()
CORPUS_FILES = ["jpeg/libjpeg-turbo/testorig.jpg", "heif/exif-samples-IMG_5195.HEIC"]


def drag_exposure_on(c, workdir, path, name):
    """A photo imported in place, opened, Exposure dragged: one undo step,
    the settings and the picture follow."""
    got = c.call("library.import", {"paths": [path], "mode": "add"})
    check(len(got["imported"]) == 1, "%s imported: %r" % (name, got))
    photo = got["imported"][0]
    c.call("library.select", {"ids": [photo]})
    wait_for(c, lambda: c.call("ui.inspect")["active"], lambda a: a == photo)
    before = os.path.join(workdir, "before_%s.png" % name)
    c.call("ui.render", {"path": before, "size": 480})
    steps = len(c.call("history.list", {})["history"])
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "slider:light.exposure"}), bool)
    track = base.settled(c, "slider:light.exposure")  # the panel laid out for the new photo
    c.call("ui.dragWidget", {"id": "slider:light.exposure", "toX": track[0] + track[2] * 0.7, "steps": 6})
    history = wait_for(c, lambda: c.call("history.list", {})["history"], lambda h: len(h) > steps, tries=600)
    check(len(history) == steps + 1, "%s: the drag is one undo step: %r" % (name, history[steps:]))
    exposure = c.call("develop.get", {"id": photo})["light"]["exposure"]
    check(exposure > 1.5, "%s: the exposure follows the drag: %r" % (name, exposure))
    after = os.path.join(workdir, "after_%s.png" % name)
    c.call("ui.render", {"path": after, "size": 480})
    check(mean(after) > mean(before) + 0.03, "%s: the picture is brighter" % name)


def corpus_photos(c, workdir):
    """A JPEG and a HEIF of the shared corpus (when it is there)."""
    for name in CORPUS_FILES:
        path = os.path.abspath(os.path.join(CORPUS, name))
        if not os.path.exists(path):
            print("corpus file %s is absent: skipped" % name)
            continue
        drag_exposure_on(c, workdir, path, os.path.basename(name))


def full_size_raw(c, workdir, program):
    """The benchmarks' 24-megapixel mosaic written as a DNG: the drag on a
    full-size raw, its picture shown in the loupe."""
    path = os.path.join(workdir, "mosaic24.dng")
    subprocess.run([os.path.join(os.path.dirname(program), "raw24_dng"), path], check=True)
    drag_exposure_on(c, workdir, path, "mosaic24")
    c.call("view.detail", {})
    wait_for(c, lambda: c.call("ui.inspect", {}).get("imageRect"), bool, tries=600)
    c.screenshot(os.path.join(workdir, "mosaic24_loupe.png"), headless=True)


def scenario(c, workdir, program):
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "slider:light.exposure"}), bool)
    for wid in ("section:light", "slider:light.exposure", "sliderValue:light.exposure", "sectionEye:light"):
        if wid == "sectionEye:light":
            c.call("ui.hoverWidget", {"id": "section:light"})
        wait_for(c, lambda: c.call("ui.widgets", {"filter": wid}), bool)

    def settings():
        return c.call("develop.get", {})

    def history():
        return c.call("history.list", {})["history"]

    def render(name):
        path = os.path.join(workdir, name)
        c.call("ui.render", {"path": path, "size": 480})
        return path

    def pause():
        base.apart(c)

    # The panel's picture against the stored one (the panel alone: the views
    # beside it have pictures of their own; the histogram off, as it follows
    # whatever the views have rendered so far).
    c.call("ui.set", {"histogram": False})
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "histogram"}), lambda w: not w)
    shot = os.path.join(workdir, "window.png")
    c.call("ui.move", {"x": 5, "y": 500})
    base.at_rest(c, shot)
    panel = base.settled(c, "panel:right_panel")
    cropped = os.path.join(workdir, "develop_panel.png")
    crop(shot, panel, cropped)
    base.against_golden(cropped, "develop_panel.png")
    c.call("ui.set", {"histogram": True})
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "histogram"}), bool)

    # A drag on Exposure: one undo step, the settings and the picture follow.
    before = render("before.png")
    steps = len(history())
    track = base.settled(c, "slider:light.exposure")
    c.call("ui.dragWidget", {"id": "slider:light.exposure", "toX": track[0] + track[2] * 0.8, "steps": 8})
    wait_for(c, history, lambda h: len(h) > steps)  # the drag has ended
    exposure = settings()["light"]["exposure"]
    # The knob sat at the track's middle (0 of −5 … 5): 30 % of the track.
    check(abs(exposure - 3.0) < 0.15, "the exposure follows the drag: %r" % exposure)
    check(history()[steps:] == ["Exposure"], "one Exposure step: %r" % history())
    after = render("after.png")
    check(mean(after) > mean(before) + 0.05, "the picture is brighter (%f, %f)" % (mean(before), mean(after)))

    # The Light section's eye: off changes the picture, on restores it.
    c.call("ui.hoverWidget", {"id": "section:light"})
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "sectionEye:light"}), bool)
    pause()
    c.call("ui.clickWidget", {"id": "sectionEye:light"})
    wait_for(c, settings, lambda s: "light" in s.get("disabled_sections", []))
    off = render("off.png")
    check(abs(mean(off) - mean(before)) < 0.01, "with Light off the picture is as before the drag")
    pause()
    c.call("ui.clickWidget", {"id": "sectionEye:light"})
    wait_for(c, settings, lambda s: "light" not in s.get("disabled_sections", []))
    check(abs(mean(render("on.png")) - mean(after)) < 0.005, "with Light on again the picture is as after the drag")

    # A double click on the slider's label row puts the default back.
    pause()
    c.call("ui.click", {"x": track[0] + 5, "y": track[1] - 8, "count": 2})
    wait_for(c, settings, lambda s: s["light"]["exposure"] == 0)

    # Typed values: a number takes, text and an out-of-range number do not.
    steps = len(history())
    for text, want in (("1.5", 1.5), ("abc", 1.5), ("1e400", 1.5)):
        pause()
        c.call("ui.clickWidget", {"id": "sliderValue:light.exposure"})
        c.call("ui.text", {"text": text})
        c.call("ui.key", {"key": "Enter"})
        if text == "1.5":
            wait_for(c, lambda: settings()["light"]["exposure"], lambda v: v == want)
        else:
            base.input_taken(c)  # the frames have taken the keys: the value stays
        check(settings()["light"]["exposure"] == want, "typed %r: %r" % (text, settings()["light"]["exposure"]))
    check(history()[steps:] == ["Exposure"], "one step for the typed values: %r" % history()[steps:])

    # Color: the relative temperature slider of a demo photo sends kelvin.
    pause()
    c.call("ui.clickWidget", {"id": "section:color"})
    temp = base.settled(c, "slider:wb.tempRel")
    steps = len(history())
    c.call("ui.dragWidget", {"id": "slider:wb.tempRel", "toX": temp[0] + temp[2] * 0.9, "steps": 6})
    wait_for(c, history, lambda h: len(h) > steps)
    s = settings()
    check(s["wb"]["temp"] > 6500, "a warmer white: %r" % s["wb"]["temp"])
    check(s["wb"]["temp"] <= 13541.8, "the temperature stays in the relative range: %r" % s["wb"]["temp"])
    check(history()[-1] == "Temp", "one Temp step: %r" % history()[-1])

    # The master point curve: a drag on the canvas is one Tone Curve step.
    pause()
    c.call("ui.clickWidget", {"id": "section:color"})
    pause()
    c.call("ui.clickWidget", {"id": "flyout:curve"})
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "curveChannel:master"}), bool)
    pause()
    c.call("ui.clickWidget", {"id": "curveChannel:master"})
    canvas = wait_for(c, lambda: [w for w in c.call("ui.widgets", {"filter": "curve"}) if w["id"] == "curve"], bool)
    x, y, w, h = canvas[0]["rect"]
    before = render("curve_before.png")
    steps = len(history())
    c.call("ui.drag", {"x": x + w * 0.5, "y": y + h * 0.5, "toX": x + w * 0.5, "toY": y + h * 0.25, "steps": 6})
    wait_for(c, history, lambda h: len(h) > steps)
    master = settings()["curve"]["master"]
    check(abs(master[1]["x"] - 0.5) < 0.02 and abs(master[1]["y"] - 0.75) < 0.02, "the dragged point: %r" % master)
    check(history()[-1] == "Tone Curve", "one Tone Curve step: %r" % history()[-1])
    check(mean(render("curve_after.png")) > mean(before), "the lifted curve brightens the picture")

    # A preset: hovered, it is the loupe's preview; clicked, one undo step.
    c.call("panel.presets", {})
    row = wait_for(c, lambda: c.call("ui.widgets", {"filter": "preset:"}), bool)[0]
    pause()
    c.call("ui.hoverWidget", {"id": row["id"]})
    preview = wait_for(c, lambda: c.call("ui.inspect")["hoverPreview"], bool)
    check(preview["label"].startswith("Preset: "), "the hover preview's label: %r" % preview)
    steps = len(history())
    c.call("ui.clickWidget", {"id": row["id"]})
    wait_for(c, history, lambda h: len(h) == steps + 1)
    check(history()[-1] == preview["label"], "one step named after the preset: %r" % history()[-1])
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "slider:presetAmount"}), bool)

    # A profile from the header's menu, previewed while hovered.
    pause()
    c.call("ui.clickWidget", {"id": "dropdown:profile"})
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "profileMenu:groupMenu:Film"}), bool)
    c.call("ui.hoverWidget", {"id": "profileMenu:groupMenu:Film"})
    entry = wait_for(c, lambda: c.call("ui.widgets", {"filter": "profileMenu:group:zv.film"}), bool)[0]
    # The submenu opens beside the menu, on the side with room, drawn first
    # where it stays.
    base.settled(c, entry["id"])
    c.call("ui.hoverWidget", {"id": entry["id"]})
    preview = wait_for(c, lambda: c.call("ui.inspect")["hoverPreview"], bool)
    check(preview["label"].startswith("Profile: "), "the profile preview's label: %r" % preview)
    c.call("ui.clickWidget", {"id": entry["id"]})
    wait_for(c, settings, lambda s: s["profile"]["id"] == entry["id"].split(":")[-1])
    c.call("ui.key", {"key": "Escape"})

    corpus_photos(c, workdir)
    full_size_raw(c, workdir, program)


def main():
    args = base.window_test_args()
    if base.tools_missing(args.xvfb):
        return SKIP
    base.demo_pictures_at_most(base.DEMO_ON_SCREEN)
    return base.run_window_test(args, "ov-develop-e2e-", lambda c, w: scenario(c, w, args.program))


if __name__ == "__main__":
    sys.exit(main())
