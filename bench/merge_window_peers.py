#!/usr/bin/env python3
"""HDR merge as a user meets it in the window, against its peers, alternated.

The bracket of bench_merge_command's HDR rows (three painted 12-megapixel
JPEGs, ×¼, ×1, ×4 with their exposure times, the outer two moved by a few
pixels), written once by `bench_merge_command --benchmark_filter=
BM_HdrBracketFiles` into a folder, is added to a library on disk in the
running window. Each round times, in turn (ours first in even rounds):

  - merge.hdr by command over the control channel, from the request to the
    answer: read, aligned, merged, written as a DNG and filed with its
    automatic tone, on the window's thread as a command runs;
  - the same merge from the HDR dialog: the dialog opened and its preview
    done (not timed), then from the click on Merge to the toast "HDR merge
    added": the merge as the dialog's worker runs it, then filed;
  - OpenCV 4.6's AlignMTB, CalibrateDebevec and MergeDebevec in Python, the
    radiance map written as a Radiance .hdr file, the whole process;
  - Hugin's align_image_stack, then enfuse to a 16-bit TIFF, both processes.

Each merged photo is deleted from the library and its file removed after
its round (not timed). A peer that is not installed (scripts/peers.sh
installs them) has no rows. The medians, the ratios of ours over each
peer and the load average before and after are printed.

    python3 bench/merge_window_peers.py --program build/apps/ombrevalis/ombrevalis \\
        --bench build/bench/bench_merge_command [--rounds 3] [--xvfb] [--memory] [--ours-only]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "apps", "ombrevalis"))
import ui_e2e_test as e2e  # noqa: E402
from ui_e2e_test import check, wait_for, widget_ids  # noqa: E402

OPENCV = r'''
import sys
import cv2, numpy as np
out, paths = sys.argv[1], sys.argv[2:]
imgs = [cv2.imread(p) for p in paths]
cv2.createAlignMTB().process(imgs, imgs)
times = np.array([0.0025, 0.01, 0.04][: len(imgs)], dtype=np.float32)
response = cv2.createCalibrateDebevec().process(imgs, times)
hdr = cv2.createMergeDebevec().process(imgs, times, response)
sys.exit(0 if cv2.imwrite(out, hdr) else 1)
'''


def opencv_python():
    for py in ("/usr/bin/python3", "python3"):
        if subprocess.run([py, "-c", "import cv2"], capture_output=True).returncode == 0:
            return py
    return None


def timed(argv, cwd=None):
    started = time.monotonic()
    subprocess.run(argv, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - started


def toasts(c):
    return [t["text"] for t in c.call("ui.inspect")["toasts"]]


def forget(c, made):
    """The merged photo out of the library and its file off the disk."""
    c.call("photo.deletePermanently", {"ids": [made["id"]]})
    if os.path.exists(made["path"]):
        os.remove(made["path"])


def by_command(c, ids):
    # A client of its own, which waits as long as the merge takes.
    with e2e.ui_client.Client(c.sock.getpeername()[1], c.token, timeout=1800) as other:
        started = time.monotonic()
        made = other.call("merge.hdr", {"ids": ids})
        took = time.monotonic() - started
    forget(c, made)
    return took


def from_dialog(c, ids):
    c.call("library.select", {"ids": ids})
    c.call("ui.menu.invoke", {"command": "dialog.mergeHdr", "params": {}})
    wait_for(c, lambda: c.call("ui.inspect")["dialog"], lambda d: d is not None and d["kind"] == "merge")
    wait_for(c, lambda: c.call("ui.inspect")["perf"]["mergeRunning"], lambda r: r is False, tries=1200)
    wait_for(c, lambda: widget_ids(c, "button:dialogOk"), lambda w: "button:dialogOk" in w)
    e2e.settled(c, "button:dialogOk")
    e2e.no_toast(c)
    started = time.monotonic()
    c.call("ui.clickWidget", {"id": "button:dialogOk"})
    wait_for(c, lambda: toasts(c), lambda t: any(x.startswith("HDR merge added") for x in t), tries=6000)
    took = time.monotonic() - started
    wait_for(c, lambda: c.call("ui.inspect")["perf"]["mergeRunning"], lambda r: r is False)
    forget(c, c.call("ui.inspect")["perf"]["lastMerge"])
    return took


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--program", required=True)
    p.add_argument("--bench", required=True, help="bench_merge_command, which writes the bracket")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--xvfb", action="store_true")
    p.add_argument("--keep", action="store_true")
    p.add_argument("--memory", action="store_true", help="a library in memory, not on disk")
    p.add_argument("--ours-only", action="store_true", help="no peers' rows")
    args = p.parse_args()
    if e2e.tools_missing(args.xvfb, ()):
        return 77
    py = None if args.ours_only else opencv_python()
    hugin = not args.ours_only and shutil.which("align_image_stack") and shutil.which("enfuse")
    load_before = os.getloadavg()
    results = {}

    def prepare(workdir):
        files = os.path.join(workdir, "bracket")
        os.makedirs(files)
        subprocess.run([args.bench, "--benchmark_filter=^BM_HdrBracketFiles"], check=True,
                       env=dict(os.environ, OMBREVALIS_BENCH_MERGE_FILES=files), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        holder["files"] = [os.path.join(files, "HDR_%d.jpg" % k) for k in (1, 2, 3)]
        return ["--memory", "--no-demo"] if args.memory else ["--library", os.path.join(workdir, "library"), "--no-demo"]

    holder = {}

    def scenario(c, workdir):
        wait_for(c, lambda: c.call("ui.widgets", {"filter": "menu:View"}), bool)
        files = holder["files"]
        ids = c.call("library.import", {"paths": files, "mode": "add"})["imported"]
        check(len(ids) == 3, "the bracket was added: %r" % ids)
        c.call("ui.resize", {"width": 1280, "height": 800})
        out = os.path.join(workdir, "peers")
        os.makedirs(out)
        rows = [("command", lambda: by_command(c, ids)), ("dialog", lambda: from_dialog(c, ids))]
        peers = []
        if py:
            script = os.path.join(out, "debevec.py")
            with open(script, "w") as f:
                f.write(OPENCV)
            peers.append(("opencv", lambda: timed([py, script, os.path.join(out, "debevec.hdr")] + files)))
        if hugin:
            def enfuse():
                for name in os.listdir(out):
                    if name.startswith("aligned_") or name == "enfuse.tif":
                        os.remove(os.path.join(out, name))
                return (timed(["align_image_stack", "-a", "aligned_"] + files, cwd=out) +
                        timed(["enfuse", "-d", "16", "-o", "enfuse.tif"] +
                              sorted(n for n in os.listdir(out) if n.startswith("aligned_")), cwd=out))
            peers.append(("enfuse", enfuse))
        for r in range(args.rounds):
            order = rows + peers if r % 2 == 0 else peers + rows
            for name, run in order:
                results.setdefault(name, []).append(run())

    status = e2e.run_window_test(args, "ov-merge-window-peers-", lambda c, w: scenario(c, w), prepare=prepare)
    load_after = os.getloadavg()
    if status != 0:
        return status
    print("load average before %.1f %.1f %.1f, after %.1f %.1f %.1f; %d cores" %
          (load_before + load_after + (os.cpu_count(),)))
    med = {k: statistics.median(v) for k, v in results.items()}
    for k, v in results.items():
        print("%-8s median %.2f s  (%s)" % (k, med[k], ", ".join("%.2f" % x for x in v)))
    for ours in ("command", "dialog"):
        for peer in ("opencv", "enfuse"):
            if ours in med and peer in med:
                print("%s / %s: %.2fx" % (ours, peer, med[ours] / med[peer]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
