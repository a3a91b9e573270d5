#!/usr/bin/env python3
"""A kill while the window or the GPU starts is not taken for a failure.

The program is started on a library on disk and killed (SIGKILL) at a
random moment of its first second, while it plans its start, opens its
window and starts the GPU that renders photos, twelve times. A kill from
outside says nothing about either: no start leaves the window renderer's
failure marker (window-init.marker) or the GPU's (gpu-init.marker) behind,
and the start after the kills draws with the usual renderer, shows neither
the "Window renderer changed" nor the "GPU rendering turned off" notice,
and keeps rendering photos on the GPU.

    start_kill_e2e_test.py --program build/apps/ombrevalis/ombrevalis [--xvfb]

Exit status 77 (skipped) when a tool it needs is missing.
"""

import os
import random
import signal
import subprocess
import sys
import time

import ui_e2e_test as base
from ui_e2e_test import Failure, check

ROUNDS = 12
MARKERS = ("window-init.marker", "gpu-init.marker")


def own_display(xvfb):
    """A virtual X server for the killed starts (their own, so that a kill
    lands in the program and not in the server's start), or none for SDL's
    offscreen driver."""
    if not xvfb:
        return None, {"SDL_VIDEODRIVER": "offscreen"}
    server, display = base.virtual_display.start_server(["-screen", "0", "1920x1200x24", "-nolisten", "tcp"],
                                                        preexec_fn=base.virtual_display.die_with_parent,
                                                        start_new_session=True)
    if not display:
        raise Failure("Xvfb gave no display number")
    return server, {"DISPLAY": display}


def killed_start(program, workdir, display_env, library, after):
    """Starts the program and kills it `after` seconds later."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("OMBREVALIS_") and k != "SDL_VIDEODRIVER"}
    env.update({
        "OMBREVALIS_CONFIG_DIR": os.path.join(workdir, "config"),
        "XDG_CACHE_HOME": os.path.join(workdir, "cache"),
        "OMBREVALIS_CONTROL_TOKEN": base.TOKEN,
        "LC_ALL": "C.UTF-8",
        "LP_NUM_THREADS": "2",
        # The software Vulkan device is taken too, so that the GPU's start
        # (its device and kernels made) falls inside the first second.
        "OMBREVALIS_GPU_ALLOW_SOFTWARE": "1",
    })
    if "OMBREVALIS_GPU" in os.environ:
        env["OMBREVALIS_GPU"] = os.environ["OMBREVALIS_GPU"]
    env.update(display_env)
    with open(os.path.join(workdir, "killed-stderr.txt"), "ab") as err:
        proc = subprocess.Popen([os.path.abspath(program), "--library", library, "--no-demo", "--control", "0"],
                                env=env, stdout=subprocess.DEVNULL, stderr=err, cwd=workdir, start_new_session=True,
                                preexec_fn=base.virtual_display.die_with_parent)
        time.sleep(after)
        base.kill(proc)


def scenario(program, workdir, xvfb):
    library = os.path.join(workdir, "library")
    rng = random.Random(20261229)
    # The library exists before the kills: they land in the window's start.
    proc, port = base.start(program, workdir, xvfb, ["--library", library, "--no-demo"])
    with base.ui_client.Client(port, base.TOKEN) as c:
        c.call("app.quit", {})
    proc.wait(timeout=60)
    server, display_env = own_display(xvfb)
    left = []
    try:
        for round_ in range(ROUNDS):
            after = rng.uniform(0.02, 1.0)
            killed_start(program, workdir, display_env, library, after)
            # (The next start reads and removes a marker left here.)
            for marker in MARKERS:
                if os.path.exists(os.path.join(workdir, "config", marker)):
                    left.append("%s at %.0f ms" % (marker, after * 1000))
    finally:
        if server:
            os.killpg(server.pid, signal.SIGKILL)
            server.wait()
    print("%d kills in the first second; a failure marker after %d of them" % (ROUNDS, len(left)))
    check(not left, "a kill left a failure marker (%s)" % ", ".join(left))

    # A marker of the last kill, had one been left, would show here.
    proc, port = base.start(program, workdir, xvfb, ["--library", library, "--no-demo"])
    try:
        with base.ui_client.Client(port, base.TOKEN) as c:
            shown = c.call("ui.inspect")
            told = [t.get("title", "") + ": " + t.get("text", "") for t in shown["toasts"] + shown["notices"]]
            check(not any("renderer" in t or "GPU" in t for t in told), "no renderer or GPU notice after the kills: %r"
                  % told)
            # Where the run switched the GPU off (the sanitizer build does)
            # there is nothing the kills could have turned off.
            gpu = c.call("app.gpu", {})
            if not (gpu.get("reason") or "").startswith("disabled by OMBREVALIS_GPU"):
                check(gpu["enabled"], "photos still render on the GPU: %r" % gpu)
            c.call("app.quit", {})
        proc.wait(timeout=60)
    finally:
        base.end(proc)
    err = open(os.path.join(workdir, "stderr%d.txt" % 1), encoding="utf-8", errors="replace").read()
    check("could not start with its" not in err, "no renderer notice in the log of the last start")
    check("window: renderer gl (" in err, "the last start draws with the usual renderer")


def main():
    args = base.window_test_args()
    if base.tools_missing(args.xvfb, tools=("Xvfb",) if args.xvfb else ()):
        return 77
    return base.run_in_folder(args, "ov-start-kill-", scenario)


if __name__ == "__main__":
    sys.exit(main())
