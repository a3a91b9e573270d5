#!/usr/bin/env python3
"""A client for the running program's control channel (JSON lines).

Each call sends one request and prints its reply line; a failed call ends
the run with status 1 after printing the reply to standard error.

    scripts/ui_client.py --port 40123 ui.inspect
    scripts/ui_client.py --port 40123 ui.clickWidget '{"id": "menu:View"}'
    scripts/ui_client.py --port 40123 --script calls.jsonl   # one call a line
    scripts/ui_client.py --port 40123 screenshot shot.png [--headless]

The token is read from OMBREVALIS_CONTROL_TOKEN, else from --token-file,
else from the running program's own file in the settings folder
(OMBREVALIS_CONFIG_DIR, else ~/.config/Kessimbra Veloro): control-token-PORT,
or control-token (a link to the newest program's); else from
ombrevalis-control-token-PORT (or ombrevalis-control-token) in
$XDG_RUNTIME_DIR. The port is --port, else OMBREVALIS_CONTROL_PORT.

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


def token_path(port=None):
    """The token file of the program on `port` (each has its own), else the newest's."""
    config = os.environ.get("OMBREVALIS_CONFIG_DIR")
    if not config:
        home = os.environ.get("HOME")
        if home:
            config = os.path.join(home, ".config", "Kessimbra Veloro")
    runtime = os.environ.get("XDG_RUNTIME_DIR")
    candidates = []
    for folder, name in ((config, "control-token"), (runtime, "ombrevalis-control-token")):
        if not folder:
            continue
        if port:
            candidates.append(os.path.join(folder, "%s-%s" % (name, port)))
        candidates.append(os.path.join(folder, name))
    for c in candidates:
        if os.path.exists(c):
            return c
    return candidates[0] if candidates else "control-token"


def read_token(token_file=None, port=None):
    token = os.environ.get("OMBREVALIS_CONTROL_TOKEN")
    if token:
        return token
    with open(token_file or token_path(port), encoding="utf-8") as f:
        return f.read().strip()


class Client:
    """One connection; call() sends a request and waits for its reply."""

    # For how many seconds call() sends again a request the app did not run because it drew
    # no frame for 5 s (a machine too busy to draw; the tests set it). 0: the error at once.
    retry_unrun = 0.0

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
        while True:
            reply = self.request(method, params)
            if reply.get("ok"):
                return reply.get("result")
            error = reply.get("error", "no error text")
            if not (str(error).startswith("the app drew no frame") and time.monotonic() < deadline):
                raise ControlError(error)
            time.sleep(0.2)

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
    with Client(args.port, read_token(args.token_file, args.port), args.host) as c:
        for method, params in calls:
            reply = c.request(method, params)
            text = json.dumps(reply, sort_keys=True, ensure_ascii=False)
            if not reply.get("ok"):
                print(text, file=sys.stderr)
                return 1
            print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
