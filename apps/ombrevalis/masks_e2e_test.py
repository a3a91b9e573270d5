#!/usr/bin/env python3
"""The masking page end to end, driven as a person would in the window.

Starts `ombrevalis --memory --control 0` (SDL's offscreen driver, or
`xvfb-run -a` with --xvfb) on the demo library, opens the masking page,
creates a radial mask with its tile, drags the mask's Exposure slider and
hides the mask with its eye, checking the photo's settings, its undo
history and the rendered picture each time; types into the Describe field
and adds a component from the "−" menu; sends bad parameters and checks
that nothing changes; does the same on a JPEG of the shared corpus. The
page's picture is compared with the stored one (ImageMagick).

    masks_e2e_test.py --program build/apps/ombrevalis/ombrevalis [--xvfb]

With OMBREVALIS_UPDATE_GOLDEN=1 the stored picture is written instead.
Exit status 77 (skipped) when a tool it needs is missing.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ui_e2e_test as base  # noqa: E402
from ui_e2e_test import check, wait_for, Failure, SKIP  # noqa: E402
from develop_e2e_test import mean, crop, CORPUS  # noqa: E402

ui_client = base.ui_client

KINDS = ["object", "prompt", "subject", "sky", "background", "brush", "linear", "radial", "luminanceRange",
         "colorRange"]


def pause(c):
    base.apart(c)


def masks(c):
    return c.call("develop.get", {}).get("masks", [])


def history(c):
    return c.call("history.list", {})["history"]


def render(c, workdir, name):
    path = os.path.join(workdir, name)
    c.call("ui.render", {"path": path, "size": 480})
    return path


def radial_and_exposure(c, workdir, tag):
    """The Radial tile makes a mask; a drag on its Exposure brightens the
    picture as one undo step; the eye hides it again."""
    count = len(masks(c))
    before = render(c, workdir, tag + "_before.png")
    pause(c)
    c.call("ui.clickWidget", {"id": "maskNew:radial"})
    wait_for(c, lambda: masks(c), lambda m: len(m) == count + 1)
    mask = masks(c)[-1]
    check(mask["components"][0]["shape"]["kind"] == "radial", "%s: a radial mask: %r" % (tag, mask))
    mid = str(mask["id"])
    for wid in ("mask:" + mid, "maskVisible:" + mid, "slider:exposure", "slider:amount", "slider:refine"):
        wait_for(c, lambda: c.call("ui.widgets", {"filter": wid}), bool)
    steps = len(history(c))
    track = c.call("ui.widgets", {"filter": "slider:exposure"})[0]["rect"]
    pause(c)
    c.call("ui.drag", {"x": track[0] + track[2] * 0.5, "y": track[1] + track[3] * 0.5,
                       "toX": track[0] + track[2] * 0.85, "toY": track[1] + track[3] * 0.5, "steps": 8})
    wait_for(c, lambda: history(c), lambda h: len(h) > steps)
    exposure = masks(c)[-1]["adjust"]["exposure"]
    check(exposure > 2.0, "%s: the mask's exposure follows the drag: %r" % (tag, exposure))
    check(history(c)[steps:] == ["Exposure"], "%s: one Exposure step: %r" % (tag, history(c)[steps:]))
    after = render(c, workdir, tag + "_after.png")
    check(mean(after) > mean(before) + 0.01, "%s: the picture is brighter (%f, %f)" % (tag, mean(before), mean(after)))
    pause(c)
    c.call("ui.clickWidget", {"id": "maskVisible:" + mid})
    wait_for(c, lambda: masks(c), lambda m: m[-1]["visible"] is False)
    hidden = render(c, workdir, tag + "_hidden.png")
    check(abs(mean(hidden) - mean(before)) < 0.004, "%s: a hidden mask leaves the picture as before" % tag)


def bad_input(c):
    """Wrong parameters give the command's error and change nothing."""
    before = c.call("develop.get", {})
    for cmd, params, text in (
        ("mask.update", {"shape": 5}, "invalid parameters for `mask.update`"),
        ("redeye.delete", {"index": 1e300}, "`index` must be a whole number"),
        ("mask.brushStroke", {"points": "strokes"}, "`points` must be a list"),
        ("mask.add", {"kind": "Radial"}, "unknown mask kind `Radial`"),
    ):
        try:
            c.call(cmd, params)
            raise Failure("%s %r was accepted" % (cmd, params))
        except ui_client.ControlError as e:
            check(text in str(e), "%s: %s" % (cmd, e))
    check(c.call("develop.get", {}) == before, "the settings are unchanged after the refusals")


def corpus_jpeg(c, workdir):
    path = os.path.abspath(os.path.join(CORPUS, "jpeg/libjpeg-turbo/testorig.jpg"))
    if not os.path.exists(path):
        print("corpus file %s is absent: skipped" % path)
        return
    got = c.call("library.import", {"paths": [path], "mode": "add"})
    check(len(got["imported"]) == 1, "imported: %r" % got)
    photo = got["imported"][0]
    c.call("library.select", {"ids": [photo]})
    wait_for(c, lambda: c.call("ui.inspect")["active"], lambda a: a == photo)
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "maskNew:radial"}), bool)
    radial_and_exposure(c, workdir, "corpus")


def widget(c, name):
    return [w for w in c.call("ui.widgets", {"filter": name}) if w["id"] == name]


def describe_and_components(c, workdir):
    """Describe opens its field under the tiles: a blank text sends
    nothing, a typed one is refused with the AI masks' answer and the field
    stays; Escape closes it. The "−" menu lists its kinds and adds a
    component; its Describe… opens the field under the mask."""
    count = len(masks(c))
    pause(c)
    c.call("ui.clickWidget", {"id": "maskNew:prompt"})
    wait_for(c, lambda: widget(c, "maskDescribe"), bool)
    check(widget(c, "button:maskDescribeGo"), "the Describe field has its Select button")
    c.call("ui.text", {"text": "the red car"})
    pause(c)
    shot = os.path.join(workdir, "describe.png")
    c.screenshot(shot, headless=True)
    c.call("ui.key", {"key": "Enter"})
    # The AI masks' refusal names why the model cannot run (no model here).
    toast = wait_for(c, lambda: c.call("ui.inspect").get("toasts"), lambda t: "SAM 3" in str(t))
    check(len(masks(c)) == count, "a refused Describe makes no mask: %r" % masks(c))
    check(widget(c, "maskDescribe"), "the field stays open after the refusal")
    c.call("ui.key", {"key": "Escape"})
    wait_for(c, lambda: widget(c, "maskDescribe"), lambda w: not w)
    check(c.call("ui.set", {})["right"] == "masking", "the field's Enter and Escape leave the page open")

    mid = str(masks(c)[-1]["id"])
    pause(c)
    c.call("ui.clickWidget", {"id": "mask:" + mid})
    wait_for(c, lambda: widget(c, "button:maskMinus:" + mid), bool)
    pause(c)
    c.call("ui.clickWidget", {"id": "button:maskMinus:" + mid})
    kinds = wait_for(c, lambda: c.call("ui.widgets", {"filter": "maskComp:subtract:"}), lambda w: len(w) >= 8)
    check([w["id"].split(":")[2] for w in kinds] ==
          ["object", "prompt", "brush", "linear", "radial", "sky", "subject", "luminanceRange"],
          "the subtract menu's kinds: %r" % kinds)
    parts = len(masks(c)[-1]["components"])
    pause(c)
    c.call("ui.clickWidget", {"id": "maskComp:subtract:linear"})
    added = wait_for(c, lambda: masks(c)[-1]["components"], lambda k: len(k) == parts + 1)
    check(added[-1]["op"] == "subtract", "the new component subtracts: %r" % added[-1])
    pause(c)
    c.call("ui.clickWidget", {"id": "button:maskPlus:" + mid})
    wait_for(c, lambda: widget(c, "maskComp:add:prompt"), bool)
    pause(c)
    c.call("ui.clickWidget", {"id": "maskComp:add:prompt"})
    wait_for(c, lambda: widget(c, "maskDescribe"), bool)
    c.call("ui.key", {"key": "Escape"})
    wait_for(c, lambda: widget(c, "maskDescribe"), lambda w: not w)

    # Enter in the mask's name field names it and keeps the page open.
    pause(c)
    c.call("ui.clickWidget", {"id": "mask:" + mid, "count": 2})
    wait_for(c, lambda: widget(c, "maskRename:" + mid), bool)
    c.call("ui.key", {"key": "A", "cmd": True})
    c.call("ui.text", {"text": "Glow"})
    c.call("ui.key", {"key": "Enter"})
    wait_for(c, lambda: masks(c)[-1]["name"], lambda n: n == "Glow")
    check(c.call("ui.set", {})["right"] == "masking", "Enter in the name field leaves the page open")


def scenario(c, workdir):
    c.call("ui.set", {"right": "masking"})
    tiles = wait_for(c, lambda: c.call("ui.widgets", {"filter": "maskNew:"}), lambda w: len(w) >= 10)
    check([w["id"] for w in tiles if not w["id"].startswith("maskNewLabel")] == ["maskNew:" + k for k in KINDS],
          "the ten tiles in order: %r" % tiles)
    check(masks(c) == [], "the demo photo starts without masks")

    # An AI tile answers that the SAM 3 model is not installed, and makes
    # nothing.
    pause(c)
    c.call("ui.clickWidget", {"id": "maskNew:object"})
    toast = wait_for(c, lambda: c.call("ui.inspect").get("toasts"), bool)
    check("The SAM 3 model is not installed" in str(toast) or "no folder is set for the SAM 3 model" in str(toast),
          "the Object tile's toast: %r" % toast)
    check(masks(c) == [], "no mask from the Object tile")

    radial_and_exposure(c, workdir, "demo")

    # The page's picture against the stored one: mask 1 shown again, the
    # pointer away from the page.
    pause(c)
    c.call("ui.clickWidget", {"id": "maskVisible:1"})
    wait_for(c, lambda: masks(c), lambda m: m[0]["visible"] is True)
    c.call("ui.move", {"x": 5, "y": 500})
    base.no_toast(c)
    panel = c.call("ui.widgets", {"filter": "panel:right_panel"})[0]["rect"]
    shot = os.path.join(workdir, "window.png")
    base.at_rest(c, shot)
    cropped = os.path.join(workdir, "masking_panel.png")
    crop(shot, panel, cropped)
    base.against_golden(cropped, "masking_panel.png")

    describe_and_components(c, workdir)
    bad_input(c)
    corpus_jpeg(c, workdir)


def main():
    args = base.window_test_args()
    if base.tools_missing(args.xvfb):
        return SKIP
    base.demo_pictures_at_most(base.DEMO_ON_SCREEN)
    return base.run_window_test(args, "ov-masks-e2e-", scenario)


if __name__ == "__main__":
    sys.exit(main())
