#!/usr/bin/env python3
"""The masking page end to end, driven as a person would in the window.

Starts `ombrevalis --memory --control 0` (SDL's offscreen driver, or
`xvfb-run -a` with --xvfb) on the demo library, opens the masking page,
creates a radial mask with its tile, drags the mask's Exposure slider and
hides the mask with its eye, checking the photo's settings, its undo
history and the rendered picture each time. Without the SAM 3 model, the
Object and Describe tiles and the component menus' Describe… open the
model's dialog, in English and in German, which says only what this build
does: the three files go in the folder it names, which Show in File Manager
makes and opens. It adds a component from the "−" menu; sends bad
parameters and checks that nothing changes; does the same on a JPEG of the
shared corpus. The page's picture is compared with the stored one
(ImageMagick).

    masks_e2e_test.py --program build/apps/ombrevalis/ombrevalis [--xvfb]

With OMBREVALIS_UPDATE_GOLDEN=1 the stored picture is written instead.
Exit status 77 (skipped) when a tool it needs is missing.
"""

import json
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
    track = base.settled(c, "slider:exposure")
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


def catalog_text(language, text):
    """`text` as the window shows it in `language`."""
    if language == "en":
        return text
    path = os.path.join(HERE, "..", "..", "libs", "ui", "i18n", language + ".json")
    with open(path, encoding="utf-8") as f:
        return json.load(f).get(text, text)


def model_dialog(c, workdir, language, opened_by, pending):
    """The SAM 3 model's dialog, opened by `opened_by` without the model:
    it carries what was asked for and says, in the window's language, only
    what this build does (no download): the three files go in the folder it
    names, which Show in File Manager makes (and opens where a file manager
    is). Closing it makes no mask."""
    tr = lambda text: catalog_text(language, text)  # noqa: E731
    count = len(masks(c))
    pause(c)
    opened_by()
    d = wait_for(c, lambda: c.call("ui.inspect")["dialog"], lambda d: d and d["kind"] == "samModel")
    check(d["fields"]["pending"] == pending, "%s: the dialog keeps what was asked for: %r" % (language, d["fields"]))
    check(d["title"] == tr("Install the SAM 3 Model"), "%s: the dialog's title: %r" % (language, d["title"]))
    folder = os.path.join(workdir, "config", "models", "sam3")
    size = "3,4" if language == "de" else "3.4"  # the language's decimal mark
    said = [tr("The model's files (about {} GB) go in {}").replace("{}", size, 1).replace("{}", folder, 1),
            tr("This build can't download the model yet. To install it by hand, put model.safetensors, vocab.json "
               "and merges.txt from Meta's facebook/sam3 in the folder above: Object and Describe work as soon as "
               "they are there."),
            tr("Licence:") + " SAM License (Meta) — " +
            tr("Meta's terms, not Kessimbra Veloro's. Using the model means accepting them.")]
    base.settled(c, "dialog:window")
    shown = wait_for(c, lambda: [t["text"] for t in c.call("ui.texts", {"filter": ""})],
                     lambda t: all(s in t for s in said), tries=300)
    promised = [t for t in shown if tr("A one-time download of about {} GB, saved in {}").split("{}")[0] in t or
                tr("Meta's terms, not Kessimbra Veloro's. Downloading it means accepting them.") in t]
    check(not promised, "%s: the dialog promises no download: %r" % (language, promised))
    buttons = base.widget_ids(c, "button:")
    check("button:dialogOk" not in buttons, "%s: nothing to confirm: %r" % (language, buttons))
    check("button:dialogCancel" in buttons and "button:samFolder" in buttons,
          "%s: Close and Show in File Manager: %r" % (language, buttons))
    for label in (tr("Close"), tr("Show in File Manager")):
        check(label in shown, "%s: the button %r is shown: %r" % (language, label, shown))
    base.at_rest(c, os.path.join(workdir, "model-dialog-%s.png" % language), headless=False)
    pause(c)
    c.call("ui.clickWidget", {"id": "button:samFolder"})
    wait_for(c, lambda: os.path.isdir(folder), bool)
    pause(c)
    c.call("ui.clickWidget", {"id": "button:dialogCancel"})
    wait_for(c, lambda: c.call("ui.inspect")["dialog"], lambda d: d is None)
    check(len(masks(c)) == count, "%s: no mask without the model: %r" % (language, masks(c)))


def ai_tiles_without_model(c, workdir):
    """The Object tile in English and in German, then the Describe tile,
    without the model: each opens the model's dialog."""
    for language in ("en", "de"):
        c.call("ui.set", {"language": language})
        wait_for(c, lambda: widget(c, "maskNew:object"), bool)
        model_dialog(c, workdir, language, lambda: c.call("ui.clickWidget", {"id": "maskNew:object"}),
                     ["object", "new"])
    c.call("ui.set", {"language": "en"})
    model_dialog(c, workdir, "en", lambda: c.call("ui.clickWidget", {"id": "maskNew:prompt"}), ["prompt", "new"])
    check(not widget(c, "maskDescribe"), "no Describe field opens without the model")


def describe_and_components(c, workdir):
    """The "−" menu lists its kinds and adds a component; the "+" menu's
    Describe… opens the model's dialog without the model. (The Describe
    field itself, with a model, is describe_e2e_test.py's.)"""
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
    model_dialog(c, workdir, "en", lambda: c.call("ui.clickWidget", {"id": "maskComp:add:prompt"}), ["prompt", "add"])
    check(not widget(c, "maskDescribe"), "no Describe field opens without the model")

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

    # The AI tiles without the model open its dialog and make nothing.
    ai_tiles_without_model(c, workdir)
    check(masks(c) == [], "no mask from the AI tiles")

    radial_and_exposure(c, workdir, "demo")

    # The page's picture against the stored one: mask 1 shown again, the
    # pointer away from the page.
    pause(c)
    c.call("ui.clickWidget", {"id": "maskVisible:1"})
    wait_for(c, lambda: masks(c), lambda m: m[0]["visible"] is True)
    c.call("ui.move", {"x": 5, "y": 500})
    base.no_toast(c)
    shot = os.path.join(workdir, "window.png")
    base.at_rest(c, shot)
    panel = base.settled(c, "panel:right_panel")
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
