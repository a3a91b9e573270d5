#!/usr/bin/env python3
"""Automatic XMP writes that wait survive a kill, end to end.

A library on disk with 300 small PNGs made by the test and automatic XMP
writing on. A rating given to all of them is answered at once while their
sidecars are written as a job ("Writing XMP sidecars"); the program is
killed (SIGKILL) while writes still wait. Started again on the library, it
takes the waiting writes up as the same job by itself (its card looked at in
German), and in the end every photo's sidecar is there, whole (it parses as
XML) and holds the rating; the record of waiting writes is gone. A second
round kills the program again while the resumed writes run.

    sidecar_resume_e2e_test.py --program build/apps/ombrevalis/ombrevalis [--xvfb]

Screenshots stay in the working folder (kept with --keep). Exit status 77
(skipped) when a tool it needs is missing.
"""

import os
import sys

import ui_e2e_test as base
from ui_e2e_test import check, wait_for

COUNT = 300
DUE = "xmp-due.json"


def kill(proc):
    base.kill(proc)


def xmp_job(c):
    jobs = [a for a in c.call("ui.inspect")["activity"] if a["kind"] == "xmp"]
    return jobs[0] if jobs else None


def rate_and_kill(c, proc, ids, rating, card):
    """Rates every photo, then kills the program while writes wait; returns
    how many sidecars held the rating at the kill."""
    c.call("photo.rate", {"ids": ids, "rating": rating})
    job = wait_for(c, lambda: xmp_job(c), lambda j: j is not None)
    check(job["label"] == "Writing XMP sidecars", "the writes run as a job: %r" % job)
    kill(proc)
    got = base.sidecar_ratings(card, COUNT, check_whole=True, no_rating="no rating")
    written = sum(1 for r in got.values() if r == rating)
    print("killed with %d of %d sidecars written" % (written, COUNT))
    return written


def resumed(c, here, card, library, rating, shot=None):
    """The restarted program writes what waited, as the job, by itself
    (followed until the job has ended and its record is gone)."""
    seen = []
    idle = 0
    while True:
        job = xmp_job(c)
        if job is None:
            if not os.path.exists(os.path.join(library, DUE)):
                break
            idle += 1  # not taken up yet
            check(idle < 600, "the waiting writes are taken up")
            continue
        seen.append(job)
        if shot and len(seen) == 1:
            c.call("ui.set", {"language": "de"})
            wait_for(c, lambda: c.call("ui.widgets", {"filter": "activity:row:"}), bool)
            c.screenshot(os.path.join(here, shot))
            c.call("ui.set", {"language": "en"})
    got = base.sidecar_ratings(card, COUNT, check_whole=True, no_rating="no rating")
    wrong = {i: r for i, r in got.items() if r != rating}
    check(not wrong, "every sidecar is whole and says %d: %r" % (rating, sorted(wrong.items())[:8]))
    return seen


def scenario(program, here, xvfb):
    card = os.path.join(here, "card")
    library = os.path.join(here, "library")
    base.numbered_card(card, COUNT)
    proc, c = base.start_on(program, here, xvfb, library)
    with c:
        ids = c.call("library.import", {"paths": [os.path.join(card, "IMG_%04d.png" % i) for i in range(COUNT)],
                                        "mode": "add"})["imported"]
        check(len(ids) == COUNT, "the photos were added: %d" % len(ids))
        c.call("library.xmpPreferences", {"autoWrite": True})
        written = rate_and_kill(c, proc, ids, 3, card)
    check(written < COUNT, "the kill came while writes waited (%d of %d written)" % (written, COUNT))
    check(os.path.isfile(os.path.join(library, DUE)), "the waiting writes are recorded: %r" % os.listdir(library))

    proc, c = base.start_on(program, here, xvfb, library)
    with c:
        seen = resumed(c, here, card, library, 3, shot="resumed-de.png")
        check(seen and all(j["label"] == "Writing XMP sidecars" for j in seen),
              "the writes were taken up as the job: %r" % seen[:2])
        check(not os.path.exists(os.path.join(library, DUE)), "the record is gone once all are written")
        # Killed again, this time while the writes of a new rating run.
        again = rate_and_kill(c, proc, ids, 5, card)
    print("second kill with %d written" % again)

    proc, c = base.start_on(program, here, xvfb, library)
    with c:
        resumed(c, here, card, library, 5)
        check(not os.path.exists(os.path.join(library, DUE)), "the record is gone again")
        base.quit_and_wait(c, proc)


if __name__ == "__main__":
    sys.exit(base.folder_test_main("ov-sidecar-resume-e2e-", scenario))
