#!/usr/bin/env python3
"""Nothing acknowledged is lost when another program touches the library's
files, killed or not, end to end in the window.

Starts `ombrevalis` on libraries in a working folder (under SDL's offscreen
driver or under `xvfb-run -a`), drives it through the control channel,
kills it with SIGKILL where a kill is the point, and checks on the next
start:

- the log overwritten in place with an older copy of itself (as cp,
  rsync --inplace and restore tools do) or cut to nothing while the
  program runs: the next edit is refused and the window asks; killed then,
  the next start offers the session's catalog, which holds every
  acknowledged edit and the refused one;
- the log moved over by another file, the program killed before the user
  answered: the quit prompt counts every change the library's files lack,
  and the next start offers the kept copy (English and German pictures
  looked at), which makes the library as the session had it and is not
  offered again; declining it removes it;
- another library's log copied in while the program is not running: the
  damaged-log notice, the file kept aside, nothing of it applied;
- a log cut inside its header line: the damaged-log notice, the cut file
  kept aside.

    library_files_e2e_test.py --program build/apps/ombrevalis/ombrevalis [--xvfb]

Screenshots stay in the working folder (kept with --keep). Exit status 77
(skipped) when a tool it needs is missing.
"""

import os
import re
import shutil
import sys

import ui_e2e_test as base
from ui_e2e_test import check, wait_for, widget_ids
from library_safety_e2e_test import notices, program_on, quit_and_wait, rating, refused, run_scenario, shot



def kill(proc):
    base.kill(proc)


def rate(c, ident, stars):
    c.call("photo.rate", {"id": ident, "rating": stars})


def ratings(c, count):
    return [rating(c, i) for i in range(1, count + 1)]


def info(c):
    return c.call("library.info")


def take_kept_copy(c, here, picture=None, language="en"):
    """Waits for the offer of the kept copy and takes it."""
    wait_for(c, lambda: widget_ids(c), lambda i: "button:keptCopyOpen" in i)
    if language == "de":
        c.call("app.language.german")
    check("button:keptCopyDiscard" in widget_ids(c), "the offer can be declined")
    # Clicked once at rest: a click while the notice still moves in can miss.
    base.settled(c, "button:keptCopyOpen")
    if picture:
        shot(c, here, picture)
    c.call("ui.clickWidget", {"id": "button:keptCopyOpen"})
    wait_for(c, lambda: widget_ids(c), lambda i: "button:keptCopyOpen" not in i)
    check(info(c)["keptCopy"] is None, "the copy is taken")


# ---- the log overwritten in place while the program runs

def overwritten_in_place(program, workdir, xvfb, how):
    here = os.path.join(workdir, "in-place-" + how)
    library = os.path.join(here, "lib")
    log = os.path.join(library, "catalog.log")
    with program_on(program, here, xvfb, library) as (proc, c):
        rate(c, 1, 2)
        shutil.copyfile(log, os.path.join(here, "older.log"))
        for ident in (2, 3, 4):
            rate(c, ident, 3)
        inode = os.stat(log).st_ino
        if how == "older copy":
            shutil.copyfile(os.path.join(here, "older.log"), log)
        else:
            os.truncate(log, 0)
        check(os.stat(log).st_ino == inode, "the same file")
        other = open(log, "rb").read()
        error = refused(c, "photo.rate", {"id": 5, "rating": 5})
        check("catalog.log was replaced by another file" in error, "the error: %r" % error)
        check(open(log, "rb").read() == other, "nothing went into the other file")
        wait_for(c, lambda: widget_ids(c), lambda i: "button:librarySaveAsIs" in i)
        copy = info(c)["sessionCopy"]
        check(copy and os.path.exists(os.path.join(library, copy)), "the session's catalog kept: %r" % copy)
        kill(proc)
    with program_on(program, here, xvfb, library) as (proc, c):
        take_kept_copy(c, here)
        got = ratings(c, 5)
        check(got == [2, 3, 3, 3, 5], "after the kill, with the kept copy: %r" % got)
        # The other log is kept beside the library (taken for damaged when
        # it opened, or replaced by the kept copy).
        kept = sorted(n for n in os.listdir(library) if n.startswith("catalog.log.") and not n.endswith(".tmp"))
        held = [open(os.path.join(library, n), "rb").read() for n in kept]
        check(other in held, "the other log kept as it was: %r" % kept)
        quit_and_wait(c, proc)


# ---- killed after the log was replaced, before the user answered

def killed_before_the_answer(program, workdir, xvfb, language):
    here = os.path.join(workdir, "killed-" + language)
    library = os.path.join(here, "lib")
    with program_on(program, here, xvfb, library, language=language) as (proc, c):
        shutil.copyfile(os.path.join(library, "catalog.log"), os.path.join(here, "other.log"))
        for ident in range(1, 13):
            rate(c, ident, 1 + ident % 5)
        os.replace(os.path.join(here, "other.log"), os.path.join(library, "catalog.log"))
        refused(c, "photo.rate", {"id": 13, "rating": 4})
        wait_for(c, lambda: widget_ids(c), lambda i: "button:librarySaveAsIs" in i)
        # Every change the library's files lack: twelve logged, one refused.
        prompt = c.call("app.quit", {"discard": False})
        check(prompt and prompt.get("quitPrompt"), "quitting asks: %r" % prompt)
        if language == "en":
            check(prompt["quitPrompt"].startswith("13 changes couldn't be written to disk"),
                  "the prompt counts them all: %r" % prompt["quitPrompt"])
        else:
            check(re.search(r"\b13\b", prompt["quitPrompt"]), "the prompt counts them all: %r" % prompt["quitPrompt"])
        c.call("ui.dialog.cancel")
        wait_for(c, lambda: widget_ids(c), lambda i: "button:librarySaveAsIs" in i)
        base.settled(c, "button:librarySaveAsIs")
        shot(c, here, "replaced-" + language)
        kill(proc)
    expected = [1 + i % 5 for i in range(1, 13)] + [4]
    with program_on(program, here, xvfb, library) as (proc, c):
        texts = notices(c)
        check(not any("catalog.log" in t for t in texts), "no damage to report: %r" % texts)
        c.call("ui.resize", {"width": 1280, "height": 800})
        take_kept_copy(c, here, "kept-copy-" + language, language)
        got = ratings(c, 13)
        check(got == expected, "the library as the session had it: %r" % got)
        quit_and_wait(c, proc)
    with program_on(program, here, xvfb, library) as (proc, c):
        wait_for(c, lambda: c.call("catalog.query", {})["photos"], bool)
        check(info(c)["keptCopy"] is None and "button:keptCopyOpen" not in widget_ids(c), "not offered again")
        got = ratings(c, 13)
        check(got == expected, "and so it stays: %r" % got)
        quit_and_wait(c, proc)


def kept_copy_declined(program, workdir, xvfb):
    here = os.path.join(workdir, "declined")
    library = os.path.join(here, "lib")
    with program_on(program, here, xvfb, library) as (proc, c):
        before = rating(c, 1)
        shutil.copyfile(os.path.join(library, "catalog.log"), os.path.join(here, "other.log"))
        rate(c, 1, 5 if before != 5 else 4)
        os.replace(os.path.join(here, "other.log"), os.path.join(library, "catalog.log"))
        refused(c, "photo.rate", {"id": 2, "rating": 4})
        copy = wait_for(c, lambda: info(c)["sessionCopy"], bool)
        kill(proc)
    with program_on(program, here, xvfb, library) as (proc, c):
        wait_for(c, lambda: widget_ids(c), lambda i: "button:keptCopyDiscard" in i)
        base.settled(c, "button:keptCopyDiscard")
        c.call("ui.clickWidget", {"id": "button:keptCopyDiscard"})
        wait_for(c, lambda: widget_ids(c), lambda i: "button:keptCopyDiscard" not in i)
        check(not os.path.exists(os.path.join(library, copy)), "the copy is removed")
        check(rating(c, 1) == before, "the library as it is on disk")
        quit_and_wait(c, proc)


# ---- another library's log copied in

def another_librarys_log(program, workdir, xvfb):
    here = os.path.join(workdir, "foreign")
    mine, theirs = os.path.join(here, "mine"), os.path.join(here, "theirs")
    with program_on(program, here, xvfb, theirs) as (proc, c):
        for ident in range(1, 21):
            rate(c, ident, 1)
        c.call("photo.label", {"ids": [3, 4], "label": "purple"})
        kill(proc)
    with program_on(program, here, xvfb, mine) as (proc, c):
        rate(c, 21, 5)
        rate(c, 22, 4)
        own = ratings(c, 24)
        quit_and_wait(c, proc)
    shutil.copyfile(os.path.join(theirs, "catalog.log"), os.path.join(mine, "catalog.log"))
    other = open(os.path.join(mine, "catalog.log"), "rb").read()
    with program_on(program, here, xvfb, mine) as (proc, c):
        texts = wait_for(c, lambda: notices(c), lambda n: any("catalog.log" in t for t in n))
        check(any(t.startswith("The library's change log (catalog.log) is damaged: Kessimbra Veloro kept it as "
                               "catalog.log.damaged-") for t in texts), "the damaged-log notice: %r" % texts)
        check(info(c)["load"]["foreignLog"], "taken for another library's log")
        kept = [n for n in os.listdir(mine) if n.startswith("catalog.log.damaged-")]
        check(len(kept) == 1 and open(os.path.join(mine, kept[0]), "rb").read() == other, "kept aside: %r" % kept)
        got = ratings(c, 24)
        check(got == own, "nothing of it applied: %r against %r" % (got, own))
        labels = [c.call("photo.inspect", {"id": i})["label"] for i in (3, 4)]
        check("purple" not in labels, "no label of it: %r" % labels)
        wait_for(c, lambda: widget_ids(c), lambda i: "button:noticeOk" in i)
        base.settled(c, "button:noticeOk")
        shot(c, here, "foreign-log")
        quit_and_wait(c, proc)


# ---- a log cut inside its header line

def header_cut(program, workdir, xvfb):
    here = os.path.join(workdir, "header-cut")
    library = os.path.join(here, "lib")
    log = os.path.join(library, "catalog.log")
    with program_on(program, here, xvfb, library) as (proc, c):
        for ident in range(1, 6):
            rate(c, ident, 4)
        kill(proc)
    whole = open(log, "rb").read()
    header = whole[:whole.index(b"\n")]
    os.truncate(log, len(header))
    with program_on(program, here, xvfb, library) as (proc, c):
        texts = wait_for(c, lambda: notices(c), lambda n: any("catalog.log" in t for t in n))
        check(any(t.startswith("The library's change log (catalog.log) is damaged") for t in texts),
              "the damaged-log notice: %r" % texts)
        kept = [n for n in os.listdir(library) if n.startswith("catalog.log.damaged-")]
        check(len(kept) == 1 and open(os.path.join(library, kept[0]), "rb").read() == header, "kept: %r" % kept)
        quit_and_wait(c, proc)


def scenario(args, workdir):
    for how in ("older copy", "cut to nothing"):
        overwritten_in_place(args.program, workdir, args.xvfb, how)
    for language in ("en", "de"):
        killed_before_the_answer(args.program, workdir, args.xvfb, language)
    kept_copy_declined(args.program, workdir, args.xvfb)
    another_librarys_log(args.program, workdir, args.xvfb)
    header_cut(args.program, workdir, args.xvfb)


def main():
    return run_scenario("ov-library-files-e2e-", scenario)


if __name__ == "__main__":
    sys.exit(main())
