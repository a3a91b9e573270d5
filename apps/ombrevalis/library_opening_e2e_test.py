#!/usr/bin/env python3
"""The window is drawn at once, and the library opens beside it.

A library of the demo photos is made, the window's language set to German
and its view to the grid. Its preference file (prefs.json, which every opening reads) is then
made a named pipe, so that the next opening waits inside it until the test
writes the file's text into the pipe: the test holds the opening as long as
it looks, with no clock involved. Started again, the program draws its
window and answers at once: the first frame is drawn, `ui.inspect` says
that the library is opening, and the grid says so in German (looked at in a
screenshot). A command sent meanwhile waits; a command chosen in the window
meanwhile is refused in German. Once the pipe is written, the library is
open: the waiting command is answered on its photos, and the grid shows
them.

    library_opening_e2e_test.py --program build/apps/ombrevalis/ombrevalis [--xvfb]

Exit status 77 (skipped) when a tool it needs is missing.
"""

import os
import sys
import threading


import ui_e2e_test as base
from ui_e2e_test import check, wait_for

OPENING = "Die Bibliothek wird geöffnet…"
REFUSED = "Die Bibliothek wird noch geöffnet: Versuch es gleich noch einmal."


def grid_texts(c):
    return [t["text"] for t in c.call("ui.texts", {})]


def scenario(program, here, xvfb):
    library = os.path.join(here, "library")
    # The library made with the demo photos, the window in German.
    proc, c = base.start_on(program, here, xvfb, library, extra=())
    with c:
        c.call("app.language.german")
        c.call("ui.set", {"view": "photoGrid"})
        photos = len(base.query_ids(c))
        check(photos > 0, "the demo photos are in the new library")
        base.quit_and_wait(c, proc)
    prefs = os.path.join(library, "prefs.json")
    text = b"{}"
    if os.path.exists(prefs):
        with open(prefs, "rb") as f:
            text = f.read()
        os.remove(prefs)
    os.mkfifo(prefs)

    proc, port = base.start(program, here, xvfb, ["--library", library, "--no-demo"])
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

            # The opening goes on once its preference file is read.
            with open(prefs, "wb") as f:
                f.write(text)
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
            base.quit_and_wait(c, proc)
    finally:
        base.end(proc)


if __name__ == "__main__":
    sys.exit(base.folder_test_main("ov-library-opening-e2e-", scenario))
