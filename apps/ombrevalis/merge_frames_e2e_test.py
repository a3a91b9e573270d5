#!/usr/bin/env python3
"""A full-size Photo Merge by command keeps the window drawing.

A library on disk; a bracket of three 24-megapixel PNG photos (linear light
×¼, ×1, ×4, the merge window test's painted scene enlarged). merge.hdr is
asked for on a second connection, which waits for its answer, while this
one asks ui.inspect over and over: the window answers all the while the
photos are merged and the DNG is written, read back, probed and filed, and
no frame's own work (the state pass and the drawing, in the processor time
the window's thread spends on them) takes half a second. Then the same for a preview asked for by
command (merge.hdr with "preview": true), which runs as a job too. The
merged photo is in the library, its DNG beside the first source.

    merge_frames_e2e_test.py --program build/apps/ombrevalis/ombrevalis [--xvfb]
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
from merge_e2e_test import H, W, scene, write_png  # noqa: E402

ui_client = e2e.ui_client
SKIP = 77
BIG = (6000, 4000)  # 24 megapixels


def merge_jobs(report):
    return [a for a in report["activity"] if a["kind"] == "merge"]


def while_merging(c, params, what):
    """Asks merge.hdr with `params` on a connection of its own and
    ui.inspect on this one until the merge has answered and its job has
    left the activity list; the answer and what ui.inspect saw."""
    port = c.sock.getpeername()[1]
    answer = {}

    def merge():
        with ui_client.Client(port, c.token, timeout=1800) as other:
            try:
                answer["result"] = other.call("merge.hdr", params)
            except ui_client.ControlError as e:
                answer["error"] = str(e)

    peak_before = c.call("ui.inspect")["perf"]["maxUpdateCpuMs"]
    thread = threading.Thread(target=merge)
    thread.start()
    seen = []  # (answer time, merge jobs listed, the frame's own time)
    while thread.is_alive() or (seen and seen[-1][1]):
        start = time.monotonic()
        r = c.call("ui.inspect")
        seen.append((time.monotonic() - start, bool(merge_jobs(r)), r["perf"]["updateCpuMs"] or 0))
        time.sleep(0.05)
    thread.join()
    peak = c.call("ui.inspect")["perf"]["maxUpdateCpuMs"]
    running = [s for s in seen if s[1]]
    longest = max(s[2] for s in seen)
    print("%s: %d answers, %d while the job was listed, the slowest answer %.3f s, the longest frame seen %.1f ms, "
          "the slowest frame since the start %.1f ms (%.1f before) (load %.1f)" %
          (what, len(seen), len(running), max(s[0] for s in seen), longest, peak, peak_before, os.getloadavg()[0]))
    check("result" in answer, "%s: the merge answered: %r" % (what, answer))
    check(len(running) >= 3, "%s: ui.inspect answered while the merge ran: %d answers" % (what, len(running)))
    # The frames' own work (the processor time the window's thread spends
    # on them, which a loaded machine does not stretch) stays within half a
    # second from the start through the end: every frame ui.inspect saw, and the slowest frame of
    # the window's life when that rose meanwhile (the frame that files the
    # merge among them). How soon an answer comes besides depends on the
    # software painter's threads, which a loaded machine starves.
    check(longest < 500 * e2e.SLOWER, "%s: every frame seen took less than 0.5 s: %.1f ms" % (what, longest))
    if peak > peak_before:
        check(peak < 500 * e2e.SLOWER, "%s: no frame took 0.5 s: the slowest %.1f ms" % (what, peak))
    return answer["result"]


def scenario(c, workdir, source):
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "menu:View"}), bool)
    paths = [os.path.join(source, "IMG_%d.png" % i) for i in (1, 2, 3)]
    ids = c.call("library.import", {"paths": paths, "mode": "add"})["imported"]
    check(len(ids) == 3, "three photos added: %r" % ids)
    photos = c.call("catalog.stats")["photos"]

    made = while_merging(c, {"ids": ids, "stack": True}, "24 MP HDR merge")
    check(made["path"] == os.path.join(source, "IMG_1-HDR.dng") and os.path.exists(made["path"]),
          "the DNG lies beside the first source: %r" % made.get("path"))
    check((made["width"], made["height"]) == BIG, "the merge has the photos' size: %r" % ((made["width"], made["height"]),))
    check(c.call("catalog.stats")["photos"] == photos + 1, "one photo was added")
    check(c.call("library.state")["selection"].get("active") == made["id"], "the merged photo is active")

    preview = os.path.join(workdir, "preview.png")
    shown = while_merging(c, {"ids": ids, "preview": True, "previewPath": preview}, "preview by command")
    check(os.path.exists(preview) and max(shown["previewSize"]) <= 1024, "the preview PNG is written: %r" % shown)
    check(c.call("catalog.stats")["photos"] == photos + 1, "a preview adds nothing")


def main():
    args = e2e.window_test_args()
    if e2e.tools_missing(args.xvfb, ("convert",)):
        return SKIP

    def prepare(workdir):
        small = os.path.join(workdir, "small")
        source = os.path.join(workdir, "bracket")
        os.makedirs(small)
        os.makedirs(source)
        linear = [[scene(x, y) for x in range(W)] for y in range(H)]
        for i, gain in enumerate((0.25, 1.0, 4.0), start=1):
            write_png(os.path.join(small, "IMG_%d.png" % i), linear, gain)
            subprocess.run(["convert", os.path.join(small, "IMG_%d.png" % i), "-filter", "triangle", "-resize",
                            "%dx%d!" % BIG, os.path.join(source, "IMG_%d.png" % i)], check=True)
        return ["--library", os.path.join(workdir, "library")]

    return e2e.run_window_test(args, "ov-merge-frames-e2e-", lambda c, w: scenario(c, w, os.path.join(w, "bracket")),
                               prepare=prepare)


if __name__ == "__main__":
    sys.exit(main())
