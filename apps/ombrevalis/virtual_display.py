#!/usr/bin/env python3
"""Runs a program on a virtual X server of its own and stops the server
after it, as `xvfb-run -a` does, with two things a test run needs besides:

- the server takes a free display itself (`Xvfb -displayfd`), so that
  window tests started side by side never reach for the same one (two
  `xvfb-run -a` started at once can, and one of them then fails);
- the server and the program end with this wrapper however it ends, and
  the wrapper with the process that started it (the kernel's parent-death
  signal): a test killed or interrupted leaves no program and no server
  behind, also when they run in a session of their own.

    virtual_display.py [--screen WIDTHxHEIGHTxDEPTH] -- PROGRAM [ARG...]

The program runs in this wrapper's process group with DISPLAY and
XAUTHORITY set (only who can read the cookie may connect); the wrapper's
exit status is the program's (128 + N when signal N ended it). SIGINT,
SIGTERM and SIGHUP sent to the wrapper are passed on to the program, which
ends in order, and the server is stopped after it.
"""

import argparse
import ctypes
import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile

PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def die_with_parent():
    """The calling process gets SIGKILL when the thread that started it ends
    (for subprocess.Popen's preexec_fn, or for oneself)."""
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


HERE = os.path.dirname(os.path.abspath(__file__))


def command(argv, screen="1920x1200x24"):
    """The command line that runs `argv` on a virtual display of its own."""
    return [sys.executable, os.path.join(HERE, "virtual_display.py"), "--screen", screen, "--"] + list(argv)


def server_start():
    """Xvfb's start: it ends with this wrapper, and never sees SIGINT (it
    has a handler of its own, so an ignored SIGINT would still end it; a
    blocked one never arrives): Ctrl+C reaches the program alone, which ends
    in order on its display, and the server is stopped after it."""
    die_with_parent()
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})


def start_server(options, log=subprocess.DEVNULL, preexec_fn=server_start, **popen):
    """Xvfb with `options` on a display it takes itself: the server and its
    display (":N"), or None for the display when it gave none (it failed)."""
    read, write = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write)] + list(options), pass_fds=(write,),
                              stdin=subprocess.DEVNULL, stdout=log, stderr=log, preexec_fn=preexec_fn, **popen)
    os.close(write)
    number = b""
    while not number.endswith(b"\n"):
        got = os.read(read, 16)
        if not got:
            break
        number += got
    os.close(read)
    return server, ":" + number.decode().strip() if number.strip() else None


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--screen", default="1920x1200x24", help="the screen's size and depth (1920x1200x24)")
    p.add_argument("command", nargs=argparse.REMAINDER)
    args = p.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        p.error("give the program to run after --")
    parent = os.getppid()
    die_with_parent()
    if os.getppid() != parent:
        return 1  # whoever started it has ended already
    private = tempfile.mkdtemp(prefix="ov-display-")
    server = None
    try:
        auth = os.path.join(private, "auth")
        cookie = secrets.token_hex(16)
        open(auth, "w").close()
        subprocess.run(["xauth", "-q", "-f", auth, "add", ":0", ".", cookie], check=True)
        log = open(os.path.join(private, "xvfb.log"), "wb")
        server, display = start_server(["-auth", auth, "-nolisten", "tcp", "-screen", "0", args.screen], log)
        if not display:
            log.close()
            with open(os.path.join(private, "xvfb.log"), "rb") as f:
                sys.stderr.write("virtual_display.py: the virtual X server did not start:\n" + f.read().decode(errors="replace"))
            return 1
        subprocess.run(["xauth", "-q", "-f", auth, "add", display, ".", cookie], check=True)
        env = dict(os.environ, DISPLAY=display, XAUTHORITY=auth)
        program = subprocess.Popen(command, env=env, preexec_fn=die_with_parent)
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, lambda number, frame: program.send_signal(number))
        status = program.wait()
        return status if status >= 0 else 128 - status
    finally:
        if server is not None:
            server.terminate()
            server.wait()
        shutil.rmtree(private, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
