#!/usr/bin/env python3
"""A client for the running program's control channel (JSON lines).

Each call sends one request and prints its reply line; a failed call ends
the run with status 1 after printing the reply to standard error.

    scripts/ui_client.py --port 40123 ui.inspect
    scripts/ui_client.py --port 40123 ui.clickWidget '{"id": "menu:View"}'
    scripts/ui_client.py --port 40123 --script calls.jsonl   # one call a line
    scripts/ui_client.py --port 40123 screenshot shot.png [--headless]

The token is read from OMBREVALIS_CONTROL_TOKEN, else from --token-file
(scripts/run.sh prints it), else from the running program's own file in
the settings folder, found by the program's own rule (OMBREVALIS_CONFIG_DIR
when it is an absolute path, where empty means none; else "Kessimbra Veloro Data" beside the program
when a portable marker, portable.txt or "Kessimbra Veloro.portable", lies
there; else $XDG_CONFIG_HOME/Kessimbra Veloro when that is an absolute
path; else ~/.config/Kessimbra Veloro): control-token-PORT; else from
ombrevalis-control-token-PORT in $XDG_RUNTIME_DIR when that is an absolute
path (where the program writes it when the settings folder cannot take
it). The rule is applied first to the environment and the place of the
program that listens on the port (this user's own), so that a client
typed in another terminal finds the token wherever that program keeps it,
then to the client's own environment. Without a port, the token is read
from the links to the newest program's file (control-token,
ombrevalis-control-token). A program that is still starting has no file
yet: the client waits for it, saying so, for up to --wait seconds (60).
The port is --port, else OMBREVALIS_CONTROL_PORT.

A script line is either a JSON object {"method": ..., "params": ...} or a
method name followed by its JSON parameters; blank lines and lines starting
with # are skipped.
"""

import argparse
import json
import os
import socket
import sys
import time


class ControlError(Exception):
    """A reply with "ok": false, or a connection that closed."""


PORTABLE_MARKERS = ("portable.txt", "Kessimbra Veloro.portable")


def settings_folder(env=None, program=None):
    """The program's settings folder by its own rule, for its environment
    `env` (this process's by default) and its file `program` (its portable
    mode, when known); None: it keeps none."""
    own = env is None
    env = os.environ if env is None else env
    if "OMBREVALIS_CONFIG_DIR" in env:
        chosen = env["OMBREVALIS_CONFIG_DIR"]
        if not chosen or os.path.isabs(chosen):
            return chosen or None
        # A relative folder is ignored, as the program ignores it (and a
        # relative XDG_CONFIG_HOME).
        if own:
            said_once("OMBREVALIS_CONFIG_DIR (%s) is a relative folder: ignored, as the program ignores it" % chosen)
    if program:
        beside = os.path.dirname(program)
        data = os.path.join(beside, "Kessimbra Veloro Data")
        if any(os.path.isfile(os.path.join(beside, m)) for m in PORTABLE_MARKERS) and os.path.isdir(data):
            return data
    xdg = env.get("XDG_CONFIG_HOME")
    if xdg and os.path.isabs(xdg):
        return os.path.join(xdg, "Kessimbra Veloro")
    home = env.get("HOME")
    return os.path.join(home, ".config", "Kessimbra Veloro") if home else None


SAID = set()


def said_once(text):
    """`text` on standard error, once a run."""
    if text not in SAID:
        SAID.add(text)
        print(text, file=sys.stderr)


def runtime_folder(env=None):
    """$XDG_RUNTIME_DIR, when it is an absolute path (the program ignores a
    relative one, as it does a relative XDG_CONFIG_HOME)."""
    run = (os.environ if env is None else env).get("XDG_RUNTIME_DIR")
    return run if run and os.path.isabs(run) else None


def listening_program(port):
    """The environment and the file of this user's process listening on
    127.0.0.1:`port`, or None (none found, or not this user's)."""
    want = "0100007F:%04X" % port
    inodes = set()
    try:
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if len(fields) > 9 and fields[1] == want and fields[3] == "0A":
                    inodes.add("socket:[%s]" % fields[9])
    except OSError:
        return None
    if not inodes:
        return None
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            fds = os.listdir("/proc/%s/fd" % pid)
        except OSError:
            continue
        for fd in fds:
            try:
                if os.readlink("/proc/%s/fd/%s" % (pid, fd)) not in inodes:
                    continue
                with open("/proc/%s/environ" % pid, "rb") as f:
                    pairs = [e.split(b"=", 1) for e in f.read().split(b"\0") if b"=" in e]
                env = {k.decode(errors="replace"): v.decode(errors="replace") for k, v in pairs}
                return env, os.readlink("/proc/%s/exe" % pid)
            except OSError:
                break
    return None


def token_candidates(port=None):
    """Where the token of the program on `port` may be, in the order it is looked for."""
    rules = [(None, None)]
    if port:
        found = listening_program(port)
        if found:
            rules.insert(0, found)
    folders = []
    for env, program in rules:
        for f, name in ((settings_folder(env, program), "control-token"),
                        (runtime_folder(env), "ombrevalis-control-token")):
            if f and (f, name) not in folders:
                folders.append((f, name))
    if port:
        return [os.path.join(f, "%s-%s" % (name, port)) for f, name in folders]
    return [os.path.join(f, name) for f, name in folders]


def token_path(port=None):
    """The token file of the program on `port` (each has its own), else the newest's."""
    candidates = token_candidates(port)
    for c in candidates:
        if os.path.exists(c):
            return c
    return candidates[0] if candidates else "control-token"


def read_token(token_file=None, port=None, wait=0.0):
    """The token; a program still starting is waited for (up to `wait` seconds), saying so."""
    token = os.environ.get("OMBREVALIS_CONTROL_TOKEN")
    if token:
        return token
    deadline = time.monotonic() + wait
    said = False
    while True:
        path = token_file or token_path(port)
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read().strip()
            if text:
                return text
        except FileNotFoundError:
            if time.monotonic() >= deadline:
                looked = [token_file] if token_file else token_candidates(port)
                raise FileNotFoundError(
                    "no control token: is Kessimbra Veloro running with --control %s? Looked for %s%s"
                    % (port or "PORT", ", ".join(looked), " for %g s" % wait if wait else "")
                ) from None
        if not said:
            print("waiting for the program's control token (%s), up to %g s" % (path, wait), file=sys.stderr)
            said = True
        time.sleep(0.2)


class Client:
    """One connection; call() sends a request and waits for its reply."""

    # For how many seconds call() sends again a request the app did not run because it drew
    # no frame for 5 s (a machine too busy to draw; the tests set it). 0: the error at once.
    retry_unrun = 0.0
    # For how many seconds call() sends again a request for a widget named by its id
    # (ui.clickWidget, ui.hoverWidget, ui.dragWidget) that is not on screen: a popup or dialog
    # laid out anew is neither drawn nor listed for a frame or two (the tests set it). 0: the
    # error at once. However late a busy machine draws, it goes on until the window has drawn
    # UNLISTED_FRAMES frames since the first refusal.
    retry_unlisted = 0.0
    UNLISTED_FRAMES = 10
    BY_ID = ("ui.clickWidget", "ui.hoverWidget", "ui.dragWidget")

    def __init__(self, port, token, host="127.0.0.1", timeout=90.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.reader = self.sock.makefile("rb")
        self.token = token
        self.next_id = 1

    def close(self):
        self.reader.close()
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def request(self, method, params=None):
        """The whole reply object."""
        message = {"token": self.token, "method": method, "id": self.next_id}
        self.next_id += 1
        if params is not None:
            message["params"] = params
        self.sock.sendall(json.dumps(message).encode("utf-8") + b"\n")
        line = self.reader.readline()
        if not line:
            raise ControlError("the connection closed without a reply")
        return json.loads(line)

    def call(self, method, params=None):
        """The result of a successful reply; ControlError otherwise."""
        deadline = time.monotonic() + self.retry_unrun
        unlisted_until = time.monotonic() + self.retry_unlisted
        first_unlisted = None  # the window's frame at the first "no widget"
        while True:
            reply = self.request(method, params)
            if reply.get("ok"):
                return reply.get("result")
            error = reply.get("error", "no error text")
            text = str(error)
            if text.startswith("the app drew no frame") and time.monotonic() < deadline:
                time.sleep(0.2)
                continue
            if (self.retry_unlisted > 0 and method in self.BY_ID and text.startswith("no widget `")
                    and text.endswith("` on screen (see ui.widgets)")):
                drawn = self._frame()
                if first_unlisted is None:
                    first_unlisted = drawn
                frames_left = (drawn is not None and first_unlisted is not None
                               and drawn - first_unlisted < self.UNLISTED_FRAMES)
                if time.monotonic() < unlisted_until or frames_left:
                    time.sleep(0.05)
                    continue
            raise ControlError(error)

    def _frame(self):
        """How many frames the window has drawn; None when it cannot say."""
        reply = self.request("ui.inspect")
        result = reply.get("result") if reply.get("ok") else None
        return result.get("frame") if isinstance(result, dict) else None

    def screenshot(self, path=None, headless=False):
        params = {"headless": headless}
        if path:
            params["path"] = os.path.abspath(path)
        return self.call("ui.screenshot", params)

    def widget(self, id_part):
        """The first widget whose id contains id_part, or None."""
        found = self.call("ui.widgets", {"filter": id_part})
        return found[0] if found else None


def parse_line(line):
    line = line.strip()
    if not line or line.startswith("#"):
        return None
    if line.startswith("{"):
        obj = json.loads(line)
        return obj["method"], obj.get("params")
    method, _, rest = line.partition(" ")
    return method, json.loads(rest) if rest.strip() else None


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--port", type=int, default=int(os.environ.get("OMBREVALIS_CONTROL_PORT", "0") or 0))
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--token-file")
    p.add_argument("--script", help="a file of calls, one a line ('-': standard input)")
    p.add_argument("--headless", action="store_true", help="screenshot: paint off-screen")
    p.add_argument("--wait", type=float, default=60.0,
                   help="seconds to wait for a program that is still starting (its token file; default 60)")
    p.add_argument("method", nargs="?")
    p.add_argument("params", nargs="?", help="JSON parameters (for screenshot: the file)")
    args = p.parse_args(argv)
    if not args.port:
        p.error("no port: give --port or set OMBREVALIS_CONTROL_PORT")
    calls = []
    if args.script:
        stream = sys.stdin if args.script == "-" else open(args.script, encoding="utf-8")
        with stream:
            calls = [c for c in (parse_line(line) for line in stream) if c]
    elif args.method == "screenshot":
        params = {"headless": args.headless}
        if args.params:
            params["path"] = os.path.abspath(args.params)
        calls = [("ui.screenshot", params)]
    elif args.method:
        calls = [(args.method, json.loads(args.params) if args.params else None)]
    else:
        p.error("give a method or --script")
    try:
        token = read_token(args.token_file, args.port, args.wait)
    except FileNotFoundError as e:
        print("ui_client.py: %s" % e, file=sys.stderr)
        return 1
    try:
        client = Client(args.port, token, args.host)
    except ConnectionRefusedError:
        left = "" if os.environ.get("OMBREVALIS_CONTROL_TOKEN") else \
            " (a killed one leaves its token file, %s, behind)" % (args.token_file or token_path(args.port))
        print("ui_client.py: nothing listens on %s:%d: the program has ended%s; start it again"
              % (args.host, args.port, left), file=sys.stderr)
        return 1
    except OSError as e:
        print("ui_client.py: can't reach %s:%d: %s" % (args.host, args.port, e.strerror or e), file=sys.stderr)
        return 1
    with client as c:
        for method, params in calls:
            try:
                reply = c.request(method, params)
            except (OSError, ControlError) as e:
                # A program killed mid-call, or another program on the port
                # (one that is not Kessimbra Veloro, or another run refusing
                # this token), ends the connection without a reply.
                print("ui_client.py: %s:%d gave no reply to %s: %s; is Kessimbra Veloro still running there?"
                      % (args.host, args.port, method, getattr(e, "strerror", None) or e), file=sys.stderr)
                return 1
            text = json.dumps(reply, sort_keys=True, ensure_ascii=False)
            if not reply.get("ok"):
                print(text, file=sys.stderr)
                return 1
            print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
