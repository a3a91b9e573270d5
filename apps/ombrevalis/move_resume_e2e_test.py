#!/usr/bin/env python3
"""A move an earlier run left unfinished is finished only as the library
recorded it, else by comparing bytes when the user chooses so.

Four photos of a card are moved into the library. The card is then put
back with its originals, and a record of the move (import-moves.json)
naming them is made by hand, as no library writes it: without this
library's id and the originals' identities. The next start removes
nothing; the import window, opened on the card, says that an earlier move
could not be finished and why, and offers to finish it by comparing bytes
(looked at in German, on a light theme). Taking the offer removes the
originals whose copies in the library hold the same bytes (one whose copy
was changed stays), and the window says so.

    move_resume_e2e_test.py --program build/apps/ombrevalis/ombrevalis [--xvfb]

Exit status 77 (skipped) when a tool it needs is missing.
"""

import json
import os
import sys

import ui_e2e_test as base
from ui_e2e_test import check, wait_for

COUNT = 4


def scenario(program, here, xvfb):
    card = os.path.join(here, "card")
    dest = os.path.join(here, "moved")
    library = os.path.join(here, "library")
    base.numbered_card(card, COUNT)
    names = ["IMG_%04d.png" % i for i in range(COUNT)]
    kept = {n: open(os.path.join(card, n), "rb").read() for n in names}
    proc, c = base.start_on(program, here, xvfb, library)
    with c:
        report = c.call("library.import", {"paths": [card], "mode": "move", "destination": dest, "organize": "flat"})
        check(len(report["imported"]) == COUNT and len(report["moved"]) == COUNT, "moved: %r" % report)
        base.quit_and_wait(c, proc)
    check(sorted(os.listdir(card)) == [], "the card is empty after the move")
    check(not os.path.exists(os.path.join(library, "import-moves.json")), "no move left to finish")

    # As a run killed after the save leaves it; the last copy was changed
    # since, so that original stays.
    moves = []
    for n in names:
        with open(os.path.join(card, n), "wb") as f:
            f.write(kept[n])
        moves.append({"from": os.path.join(card, n), "to": os.path.join(dest, n), "sidecars": []})
    with open(os.path.join(dest, names[-1]), "ab") as f:
        f.write(b"changed")
    with open(os.path.join(library, "import-moves.json"), "w") as f:
        json.dump({"moves": moves}, f)

    proc, c = base.start_on(program, here, xvfb, library)
    with c:
        check(sorted(os.listdir(card)) == names, "a hand-made record removes nothing: %r" % os.listdir(card))
        check(os.path.exists(os.path.join(library, "import-moves.json")), "the record stays until the user chooses")
        c.call("ui.resize", {"width": 1280, "height": 800})
        c.call("app.language.german")
        c.call("view.theme", {"theme": "silver"})  # the screenshots are looked at on a light theme
        check(c.call("file.addFolder", {"path": card}) == {"scanning": True}, "the import window opens on the card")
        wait_for(c, lambda: c.call("ui.widgets", {"filter": "button:importFinishMoves"}), bool, tries=300)
        base.settled(c, "label:importMovesUnfinished")
        c.screenshot(os.path.join(here, "move-unfinished-de.png"))
        c.call("ui.clickWidget", {"id": "button:importFinishMoves"})
        base.input_taken(c)
        wait_for(c, lambda: c.call("ui.widgets", {"filter": "label:importMovesFinished"}), bool, tries=300)
        check(os.listdir(card) == [names[-1]], "the originals with whole copies are gone: %r" % os.listdir(card))
        check(not os.path.exists(os.path.join(library, "import-moves.json")), "the record is gone")
        check(not c.call("ui.widgets", {"filter": "button:importFinishMoves"}), "the offer is gone")
        base.settled(c, "label:importMovesFinished")
        c.screenshot(os.path.join(here, "move-finished-de.png"))
        c.call("ui.dialog.cancel", {})
        base.quit_and_wait(c, proc)

if __name__ == "__main__":
    sys.exit(base.folder_test_main("ov-move-resume-e2e-", scenario))
