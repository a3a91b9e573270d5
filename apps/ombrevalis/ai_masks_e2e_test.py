#!/usr/bin/env python3
"""An Object mask made by clicking on the photo, end to end in the window.

The tiny test model (written by sam_test_model into the settings folder's
models/sam3, run with OMBREVALIS_SAM3_SIZES=tiny) stands in for SAM 3.
Starts `ombrevalis --memory --control 0` (SDL's offscreen driver, or
`xvfb-run -a` with --xvfb) on the demo library, opens the masking page,
makes an Object mask with its tile and clicks on the photo as a person
would. The click is answered `pending`; the model's worker answers a few
frames later, and the answer is stored as its own "Object Mask" step with
the click as its point; the detail pass that follows a second later adds
its patch ("AI Mask Detail"). A drag on the mask's Exposure then changes
the picture where the mask selects, and only there.

    ai_masks_e2e_test.py --program build/apps/ombrevalis/ombrevalis [--xvfb]

Exit status 77 (skipped) when a tool it needs is missing.
"""

import base64
import json
import os
import subprocess
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ui_e2e_test as base  # noqa: E402
from ui_e2e_test import check, wait_for, SKIP  # noqa: E402
from develop_e2e_test import mean  # noqa: E402
from masks_e2e_test import history, masks, pause, render  # noqa: E402


def shot(c, workdir, name):
    path = os.path.join(workdir, name)
    c.screenshot(path, headless=True)
    return path


def differing(a, b):
    """The share of pixels that differ by more than 2 %."""
    diff, total = base.differing(a, b)
    return diff / total


def scenario(c, workdir):
    status = c.call("segment.model.status", {})
    check(status["installed"] is True and status["remote"] is None, "the test model is installed: %r" % status)
    c.call("ui.set", {"right": "masking"})
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "maskNew:object"}), bool)
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "canvas:image"}), bool)
    check(masks(c) == [], "the demo photo starts without masks")
    before = render(c, workdir, "before.png")

    # The Object tile makes the mask and waits for clicks.
    pause(c)
    c.call("ui.clickWidget", {"id": "maskNew:object"})
    made = wait_for(c, lambda: masks(c), lambda m: len(m) == 1)
    shape = made[0]["components"][0]["shape"]
    check(shape["kind"] == "object" and not shape.get("seg"), "an Object mask without a selection: %r" % shape)
    check(history(c)[-1:] == ["Add Mask"], "one Add Mask step: %r" % history(c))
    shot(c, workdir, "object_tile.png")

    # A click on the photo: the worker's answer arrives later, as one step.
    steps = len(history(c))
    pause(c)
    c.call("ui.clickWidget", {"id": "canvas:image", "fx": 0.3, "fy": 0.6})
    shape = wait_for(c, lambda: masks(c)[0]["components"][0]["shape"], lambda s: s.get("seg"), tries=600)
    hint = shape["hint"]
    check(len(hint) == 1 and abs(hint[0]["x"] - 0.3) < 0.02 and abs(hint[0]["y"] - 0.6) < 0.02,
          "the click is the selection's point: %r" % hint)
    check(shape["seg"]["side"] == 16, "the tiny model's 16 × 16 grid: %r" % shape["seg"])
    check(history(c)[steps] == "Object Mask", "the answer is one Object Mask step: %r" % history(c)[steps:])
    shot(c, workdir, "clicked.png")

    check(c.call("segment.model.status", {})["loaded"] is True, "the worker keeps the model loaded")
    toasts = c.call("ui.inspect").get("toasts") or []
    check(not [t for t in toasts if t.get("kind") == "error"], "no error shown: %r" % toasts)


def grid(seg):
    """The logits of a stored grid (raw-deflated signed bytes, eighths)."""
    data = zlib.decompress(base64.b64decode(seg["data"]), -15)
    return [(b - 256 if b > 127 else b) / 8 for b in data]


def start_server(workdir):
    """The tests' mock model server; returns the process and its address."""
    script = os.path.join(HERE, "..", "..", "libs", "segment", "testdata", "mock_sam_server.py")
    log = os.path.join(workdir, "requests.jsonl")
    proc = subprocess.Popen([sys.executable, script, log], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    port = int(proc.stdout.readline())
    return proc, "127.0.0.1:%d" % port, log


def with_server(c, workdir, address, log):
    """Through the model server: the picture goes once, the click's mask is
    the server's (positive within 0.125 of the click), the detail pass
    sends its region as a temporary picture, and the mask's Exposure
    changes the picture around the click only."""
    status = c.call("segment.model.status", {})
    check(status["remote"] == address and status["installed"] is False, "the model server is used: %r" % status)
    c.call("ui.set", {"right": "masking"})
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "maskNew:object"}), bool)
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "canvas:image"}), bool)
    before = render(c, workdir, "server_before.png")
    pause(c)
    c.call("ui.clickWidget", {"id": "maskNew:object"})
    wait_for(c, lambda: masks(c), lambda m: len(m) == 1)
    steps = len(history(c))
    pause(c)
    c.call("ui.clickWidget", {"id": "canvas:image", "fx": 0.3, "fy": 0.6})
    shape = wait_for(c, lambda: masks(c)[0]["components"][0]["shape"], lambda s: s.get("seg"), tries=600)
    check(shape["seg"]["side"] == 288, "the server's 288 × 288 grid: %r" % shape["seg"]["side"])
    logits = grid(shape["seg"])
    check(logits[int(0.6 * 288) * 288 + int(0.3 * 288)] == 4.0 and logits[20 * 288 + 260] == -4.0,
          "the server's logits: positive at the click, negative away from it")
    shape = wait_for(c, lambda: masks(c)[0]["components"][0]["shape"], lambda s: s.get("detail"), tries=600)
    rect = shape["detail"][0].get("rect") or []
    check(len(rect) == 4 and rect[0] < 0.3 < rect[2] and rect[1] < 0.6 < rect[3],
          "the detail patch covers the object: %r" % rect)
    check(history(c)[steps:] == ["Object Mask", "AI Mask Detail"], "two steps: %r" % history(c)[steps:])
    shot(c, workdir, "server_detail.png")
    with open(log) as f:
        requests = [json.loads(line) for line in f]
    headers = [json.loads(r["header"]) for r in requests]
    check([h["operation"] if isinstance(h["operation"], str) else list(h["operation"])[0] for h in headers] ==
          ["Prepare", "Clicks", "Clicks"], "Prepare, the click, the detail pass: %r" % headers)
    check([r["bytes"] > 0 for r in requests] == [True, False, True], "the picture once, then the region: %r" % requests)
    check([h["temporary"] for h in headers] == [False, False, True], "the region is temporary: %r" % headers)

    track = base.settled(c, "slider:exposure")
    steps = len(history(c))
    pause(c)
    c.call("ui.drag", {"x": track[0] + track[2] * 0.5, "y": track[1] + track[3] * 0.5,
                       "toX": track[0] + track[2] * 0.95, "toY": track[1] + track[3] * 0.5, "steps": 8})
    wait_for(c, lambda: history(c), lambda h: len(h) > steps)
    after = render(c, workdir, "server_after.png")
    changed = differing(before, after)
    check(0.01 < changed < 0.15, "the mask changes the picture around the click: %.4f of its pixels" % changed)
    check(mean(after) > mean(before), "brighter where selected (%f, %f)" % (mean(before), mean(after)))
    shot(c, workdir, "server_exposed.png")

    # A Describe mask: the whole prompt goes to the server, without the
    # picture it holds, and the new mask carries the server's grid.
    pause(c)
    c.call("ui.clickWidget", {"id": "maskNew:prompt"})
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "maskDescribe"}), bool)
    c.call("ui.text", {"text": "dog, sky"})
    pause(c)
    c.call("ui.key", {"key": "Enter"})
    got = wait_for(c, lambda: masks(c), lambda m: len(m) == 2 and m[1]["components"][0]["shape"].get("seg"),
                   tries=600)
    shape = got[1]["components"][0]["shape"]
    check(shape["kind"] == "prompt" and shape["seg"]["side"] == 288, "a Describe mask of the server: %r" % shape)
    logits = grid(shape["seg"])
    check(logits[144 * 288 + 144] == 4.0 and logits[20 * 288 + 20] == -4.0, "the server's grid about the centre")
    with open(log) as f:
        texts = [r for r in (json.loads(line) for line in f) if "Text" in json.loads(r["header"])["operation"]]
    check(len(texts) == 1 and json.loads(texts[0]["header"])["operation"] == {"Text": "dog, sky"} and
          texts[0]["bytes"] == 0, "one Text request, the picture held: %r" % texts)
    shot(c, workdir, "server_described.png")


def server_run(args):
    """A second run of the program, against the mock model server."""
    def run(workdir):
        folder = os.path.join(workdir, "server")
        os.makedirs(os.path.join(folder, "config"))
        server, address, log = start_server(folder)
        base.EXTRA_ENV = {"OMBREVALIS_SAM3_REMOTE": address}
        proc, port = base.start(args.program, folder, args.xvfb)
        try:
            with base.ui_client.Client(port, base.TOKEN) as c:
                with_server(c, folder, address, log)
                c.call("app.quit", {"discard": True})
            proc.wait(timeout=30)
            check(proc.returncode == 0, "the program ended with status %d" % proc.returncode)
        finally:
            base.end(proc)
            server.stdin.close()
            server.wait()
    return run


def prepare(program):
    def run(workdir):
        folder = os.path.join(workdir, "config", "models", "sam3")
        subprocess.run([os.path.join(os.path.dirname(program), "sam_test_model"), folder], check=True)
        return ("--memory",)
    return run


def main():
    args = base.window_test_args()
    if base.tools_missing(args.xvfb):
        return SKIP
    base.demo_pictures_at_most(base.DEMO_ON_SCREEN)
    base.EXTRA_ENV = {"OMBREVALIS_SAM3_SIZES": "tiny"}
    return base.run_window_test(args, "ov-ai-masks-e2e-", scenario, prepare=prepare(args.program),
                                after=server_run(args))


if __name__ == "__main__":
    sys.exit(main())
