#!/usr/bin/env python3
"""The window is drawn at once, and the library opens beside it; the
default library is remembered; an opening that waits ends when asked; a
FIFO in a library file's place is refused at once.

A first start without --library makes the default library in the Pictures
folder of a home folder of the test's (no user-dirs file: ~/Pictures) with
the demo photos, in German and in the grid; a photo is rated. The next
start comes after the Pictures folder moved (XDG_PICTURES_DIR names
~/Bilder, as xdg-user-dirs-update leaves it on a German desktop), and its
opening is held: the open of the library's preference file (prefs.json)
waits, as on a network share that stopped answering, until the test lets
it go (open_hold, preloaded into the program, holds it at a FIFO of the
test's: no clock involved). Meanwhile the program draws its window and
answers at once: the first frame is drawn, `ui.inspect` says that the
library is opening, and the grid says so in German (looked at in a
screenshot). A command sent meanwhile waits; a command chosen in the window
meanwhile is refused in German. Once the open is let go, the library that
opens is the first one, with its photo's rating (no new library in
~/Bilder): the waiting command is answered on its photos, and the grid
shows them.

Then the opening is held again and never let go: `app.quit`, the window's
Quit (Ctrl+Q), SIGTERM and Ctrl+C (SIGINT) each end the program at once,
and the library's lock is free after it. With the window's own thread held
inside a frame (an open of a display profile that never answers), SIGTERM
ends the program too. Last, a FIFO as catalog.log: the
library is refused at once, the reason said in German on the library
screen, and its Quit ends the program.

    library_opening_e2e_test.py --program build/apps/ombrevalis/ombrevalis --hold build/apps/ombrevalis/libopen_hold.so [--xvfb]

Exit status 77 (skipped) when a tool it needs is missing.
"""

import argparse
import fcntl
import json
import os
import signal
import sys
import threading
import time


import ui_e2e_test as base
from ui_e2e_test import Failure, check, wait_for

OPENING = "Die Bibliothek wird geöffnet…"
REFUSED = "Die Bibliothek wird noch geöffnet: Versuch es gleich noch einmal."
FIFO_REFUSED = ("Die Datei catalog.log der Bibliothek ist eine benannte Pipe, keine gewöhnliche Datei, daher kann "
                "Kessimbra Veloro die Bibliothek nicht öffnen")


def grid_texts(c):
    return [t["text"] for t in c.call("ui.texts", {})]


def held_start(program, here, xvfb, home, hold, held_file, name):
    """The program started on the remembered library with the open of
    `held_file` held at a gate of its own (a FIFO): the process, its port
    and the gate."""
    gate = os.path.join(here, "gate-" + name)
    os.mkfifo(gate)
    asan = os.environ.get("ASAN_OPTIONS", "")
    base.EXTRA_ENV.update({
        "LD_PRELOAD": hold,
        "OMBREVALIS_TEST_HOLD": held_file,
        "OMBREVALIS_TEST_HOLD_GATE": gate,
        # The preloaded library comes before the sanitizers' runtime.
        "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0",
    })
    try:
        proc, port = base.start(program, here, xvfb, ["--no-demo"], home=home)
    finally:
        for key in ("LD_PRELOAD", "OMBREVALIS_TEST_HOLD", "OMBREVALIS_TEST_HOLD_GATE", "ASAN_OPTIONS"):
            base.EXTRA_ENV.pop(key, None)
    return proc, port, gate


def let_go(gate):
    """Lets the held open go on."""
    with open(gate, "wb"):
        pass


def wait_until_held(gate):
    """Waits until the program's open waits at the gate."""
    deadline = time.monotonic() + 60 * base.SLOWER
    while not os.path.exists(gate + ".held"):
        if time.monotonic() > deadline:
            raise Failure("the library's opening never reached the held file")
        time.sleep(0.02)


def program_pid(proc, program):
    """The program's own process (under xvfb-run, a child of the wrapper)."""
    want = os.path.realpath(program)
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if os.getpgid(int(name)) != proc.pid or os.path.realpath("/proc/%s/exe" % name) != want:
                continue
        except OSError:
            continue
        return int(name)
    raise Failure("the program's process was not found")


def ended_soon(proc, what):
    """The program (and its virtual display) ended within the test's
    patience, as a quit that waits for nothing ends."""
    try:
        proc.wait(timeout=20 * base.SLOWER)
    except Exception:
        raise Failure("the program was still running after %s" % what)
    deadline = time.monotonic() + 20 * base.SLOWER
    while base.group_alive(proc.pid):
        if time.monotonic() > deadline:
            raise Failure("a process of the program was still running after %s" % what)
        time.sleep(0.02)


def lock_is_free(library):
    with open(os.path.join(library, "catalog.lock"), "rb") as f:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            return False
        fcntl.flock(f, fcntl.LOCK_UN)
    return True


def scenario(program, here, xvfb, hold):
    home = os.path.join(here, "home")
    os.makedirs(home)
    # The home folder's own user-dirs (none yet): the Pictures folder is
    # ~/Pictures.
    base.EXTRA_ENV["XDG_CONFIG_HOME"] = os.path.join(home, ".config")
    os.environ.pop("XDG_PICTURES_DIR", None)
    library = os.path.join(home, "Pictures", "Kessimbra Veloro Library")

    # The default library made with the demo photos, the window in German.
    proc, port = base.start(program, here, xvfb, [], home=home)
    with base.ui_client.Client(port, base.TOKEN) as c:
        c.call("app.language.german")
        c.call("ui.set", {"view": "photoGrid"})
        ids = base.query_ids(c)
        photos = len(ids)
        check(photos > 0, "the demo photos are in the new library")
        c.call("photo.rate", {"id": ids[0], "rating": 4})
        base.quit_and_wait(c, proc)
    check(os.path.isfile(os.path.join(library, "catalog.snap")), "the default library is in ~/Pictures")
    with open(os.path.join(here, "config", "ui.json"), encoding="utf-8") as f:
        remembered = json.load(f)["settings"]["libraryPath"]
    check(remembered == library, "ui.json remembers the library that was open: %r" % remembered)

    # The Pictures folder moved; the next opening held in its preference
    # file.
    os.environ["XDG_PICTURES_DIR"] = os.path.join(home, "Bilder")
    prefs = os.path.join(library, "prefs.json")
    proc, port, gate = held_start(program, here, xvfb, home, hold, prefs, "opening")
    c = base.ui_client.Client(port, base.TOKEN)
    waiting = {}
    try:
        with c:
            # The window answers while the library is held in its opening.
            report = c.call("ui.inspect")
            check(report["libraryOpening"] is True, "the library is opening: %r" % report["libraryOpening"])
            wait_for(c, lambda: grid_texts(c), lambda texts: OPENING in texts)
            base.settled(c, "grid:empty")
            c.screenshot(os.path.join(here, "opening-de.png"))
            # A command sent now waits for the library ...
            other = base.ui_client.Client(port, base.TOKEN)

            def select_all():
                with other:
                    waiting["reply"] = other.call("library.selectAll", {})

            sender = threading.Thread(target=select_all)
            sender.start()
            # ... and one chosen in the window (Select All's keys) is
            # refused, in its words.
            c.call("ui.key", {"key": "a", "ctrl": True})
            base.input_taken(c)
            toast = wait_for(c, lambda: c.call("ui.inspect")["toasts"], bool)
            check(toast[0]["text"].startswith(REFUSED.rstrip(".")), "the refusal in German: %r" % toast)
            check("reply" not in waiting, "the command waits while the library opens")
            check(c.call("ui.inspect")["libraryOpening"] is True, "still opening")
            wait_until_held(gate)

            # The opening goes on once its preference file is let go.
            let_go(gate)
            sender.join(timeout=60 * base.SLOWER)
            check("reply" in waiting, "the waiting command was answered once the library opened")
            report = c.call("ui.inspect")
            check(report["libraryOpening"] is False, "the library is open")
            check(len(report["selection"]) == photos,
                  "the waiting command ran on the opened library: %d of %d" % (len(report["selection"]), photos))
            check(not c.call("ui.widgets", {"filter": "grid:empty"}), "the grid no longer says it is opening")
            cells = base.settled_cells(c)
            check(len(cells) > 0, "the grid shows the library's photos")
            c.screenshot(os.path.join(here, "opened-de.png"))
            # The same library, not a new one in the moved Pictures folder.
            check(c.call("photo.inspect", {"id": ids[0]})["rating"] == 4, "the photo keeps its rating")
            check(not os.path.exists(os.path.join(home, "Bilder", "Kessimbra Veloro Library")),
                  "no new library was made in ~/Bilder")
            base.quit_and_wait(c, proc)
    finally:
        base.end(proc)

    # An opening that waits for ever (its preference file never answers):
    # each way of quitting ends the program at once, and the lock is free.
    for how in ("app.quit", "Ctrl+Q", "SIGTERM", "SIGINT"):
        proc, port, gate = held_start(program, here, xvfb, home, hold, prefs, how.lower().replace("+", ""))
        try:
            wait_until_held(gate)
            with base.ui_client.Client(port, base.TOKEN) as c:
                check(c.call("ui.inspect")["libraryOpening"] is True, "%s: the library is opening" % how)
                if how == "app.quit":
                    c.call("app.quit")
                elif how == "Ctrl+Q":
                    c.call("ui.key", {"key": "q", "ctrl": True})
                else:
                    os.kill(program_pid(proc, program), getattr(signal, how))
                ended_soon(proc, how)
            check(lock_is_free(library), "%s: the library's lock is free once the program ended" % how)
        finally:
            base.end(proc)

    # The window's own thread held inside a frame (the open of a display
    # profile chosen over the control channel never answers): SIGTERM still
    # ends the program, once the window has not taken the close for a few
    # seconds, and the lock is free after it.
    profile = os.path.join(here, "held-screen.icc")
    with open(profile, "wb") as f:
        f.write(b"not a profile")
    proc, port, gate = held_start(program, here, xvfb, home, hold, os.path.basename(profile), "frame")
    try:
        with base.ui_client.Client(port, base.TOKEN) as c:
            base.wait_for(c, lambda: c.call("ui.inspect")["libraryOpening"], lambda o: o is False)
        asking = base.ui_client.Client(port, base.TOKEN)

        def ask():
            try:
                asking.call("app.displayProfile", {"path": profile})
            except Exception:  # the program ends before it answers
                pass
        threading.Thread(target=ask, daemon=True).start()
        wait_until_held(gate)
        os.kill(program_pid(proc, program), signal.SIGTERM)
        ended_soon(proc, "SIGTERM with the window's thread held in a frame")
        check(lock_is_free(library), "the library's lock is free once the held program ended")
    finally:
        base.end(proc)

    # A FIFO as catalog.log: refused at once, in German.
    log = os.path.join(library, "catalog.log")
    os.rename(log, log + ".kept")
    os.mkfifo(log)
    proc, port = base.start(program, here, xvfb, ["--no-demo"], home=home)
    try:
        with base.ui_client.Client(port, base.TOKEN) as c:
            wait_for(c, lambda: base.widget_ids(c), lambda i: "button:libraryQuit" in i)
            problem = c.call("ui.inspect")["libraryProblem"]
            check(problem and "catalog.log" in problem["error"] and "a named pipe" in problem["error"],
                  "the library screen names the FIFO: %r" % problem)
            # The reason, in German.
            wait_for(c, lambda: grid_texts(c), lambda shown: any(t.startswith(FIFO_REFUSED) for t in shown))
            base.settled(c, "button:libraryQuit")
            c.screenshot(os.path.join(here, "fifo-de.png"))
            c.call("ui.clickWidget", {"id": "button:libraryQuit"})
            ended_soon(proc, "the library screen's Quit")
    finally:
        base.end(proc)
    os.remove(log)
    os.rename(log + ".kept", log)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--program", required=True)
    p.add_argument("--hold", required=True, help="open_hold, the library that holds an open")
    p.add_argument("--xvfb", action="store_true")
    p.add_argument("--keep", action="store_true", help="keep the working folder")
    args = p.parse_args()
    if base.tools_missing(args.xvfb, ("xdg-user-dir",)):
        return base.SKIP
    hold = os.path.abspath(args.hold)
    return base.run_in_folder(args, "ov-library-opening-e2e-",
                              lambda program, here, xvfb: scenario(program, here, xvfb, hold))


if __name__ == "__main__":
    sys.exit(main())
