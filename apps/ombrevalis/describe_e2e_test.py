#!/usr/bin/env python3
"""Describe masks with a model installed, driven as a person would.

A tiny SAM 3 test model (random weights, written by sam_test_model beside
the program) goes in the settings folder's
`models/sam3`, and the program runs it with the tiny sizes
(OMBREVALIS_SAM3_SIZES=tiny). On the masking page the Describe tile opens
its field, with its Select button: a blank text sends nothing, and Escape
closes the field and leaves the page open. The typed text is sent with Enter, the field closes at once (the
command answers `pending`), and the worker's answer becomes a new
mask whose Describe selection carries the model's grid, as one "Add Mask"
step. The mask's "−" menu then describes what to leave out, which becomes a
subtracting component.

    describe_e2e_test.py --program build/apps/ombrevalis/ombrevalis \\
        [--xvfb]

Exit status 77 (skipped) when a tool it needs is missing.
"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ui_e2e_test as base  # noqa: E402
from ui_e2e_test import check, wait_for, SKIP  # noqa: E402
from masks_e2e_test import masks, pause  # noqa: E402


def widget(c, name):
    return [w for w in c.call("ui.widgets", {"filter": name}) if w["id"] == name]


def describe(c, text):
    wait_for(c, lambda: widget(c, "maskDescribe"), bool)
    c.call("ui.text", {"text": text})
    pause(c)
    c.call("ui.key", {"key": "Enter"})
    wait_for(c, lambda: widget(c, "maskDescribe"), lambda w: not w)


def scenario(c, workdir):
    status = c.call("segment.model.status", {})
    check(status["installed"], "the test model is installed: %r" % status)
    c.call("ui.set", {"right": "masking"})
    wait_for(c, lambda: widget(c, "maskNew:prompt"), bool)
    check(masks(c) == [], "the demo photo starts without masks")
    steps = len(c.call("history.list", {})["history"])
    pause(c)
    c.call("ui.clickWidget", {"id": "maskNew:prompt"})
    wait_for(c, lambda: widget(c, "maskDescribe"), bool)
    check(widget(c, "button:maskDescribeGo"), "the Describe field has its Select button")
    c.call("ui.text", {"text": "   "})
    pause(c)
    c.call("ui.key", {"key": "Enter"})
    base.input_taken(c)
    check(masks(c) == [] and widget(c, "maskDescribe"), "a blank text sends nothing and the field stays")
    c.call("ui.key", {"key": "Escape"})
    wait_for(c, lambda: widget(c, "maskDescribe"), lambda w: not w)
    check(c.call("ui.set", {})["right"] == "masking", "Escape in the field leaves the page open")
    pause(c)
    c.call("ui.clickWidget", {"id": "maskNew:prompt"})
    describe(c, "dog, sky")
    got = wait_for(c, lambda: masks(c), lambda m: len(m) == 1, tries=600)
    shape = got[0]["components"][0]["shape"]
    check(shape["kind"] == "prompt" and shape["text"] == "dog, sky", "a Describe mask: %r" % shape)
    check(shape.get("seg") and shape["seg"]["side"] == 16, "it carries the model's 16 × 16 grid: %r" % shape)
    check(c.call("history.list", {})["history"][steps:] == ["Add Mask"], "one Add Mask step")
    check(c.call("segment.model.status", {})["loaded"], "the worker keeps the model")
    mid = str(got[0]["id"])
    wait_for(c, lambda: widget(c, "mask:" + mid), bool)
    shot = os.path.join(workdir, "described.png")
    c.screenshot(shot, headless=True)

    pause(c)
    c.call("ui.clickWidget", {"id": "button:maskMinus:" + mid})
    wait_for(c, lambda: widget(c, "maskComp:subtract:prompt"), bool)
    pause(c)
    c.call("ui.clickWidget", {"id": "maskComp:subtract:prompt"})
    describe(c, "cat")
    parts = wait_for(c, lambda: masks(c)[0]["components"], lambda k: len(k) == 2, tries=600)
    check(parts[1]["op"] == "subtract" and parts[1]["shape"]["text"] == "cat" and parts[1]["shape"].get("seg"),
          "a subtracting Describe component: %r" % parts[1])
    c.screenshot(os.path.join(workdir, "subtracted.png"), headless=True)


def main():
    args = base.window_test_args()
    if base.tools_missing(args.xvfb, ()):
        return SKIP
    base.demo_pictures_at_most(base.DEMO_ON_SCREEN)
    writer = os.path.join(os.path.dirname(args.program), "sam_test_model")
    if not os.path.exists(writer):
        print("skipped: no sam_test_model beside the program")
        return SKIP
    base.EXTRA_ENV["OMBREVALIS_SAM3_SIZES"] = "tiny"

    def prepare(workdir):
        folder = os.path.join(workdir, "config", "models", "sam3")
        subprocess.run([writer, folder], check=True, stdout=subprocess.DEVNULL)
        check(os.path.exists(os.path.join(folder, "model.safetensors")), "the tiny model was written")
        return ("--memory",)

    return base.run_window_test(args, "ov-describe-e2e-", scenario, prepare)


if __name__ == "__main__":
    sys.exit(main())
