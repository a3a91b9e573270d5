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
  kept aside;
- the quit prompt after such a touch answered over the control channel
  (ui.dialog.confirm) as Quit Anyway answers it: the session's copy stays
  and the next start offers it;
- the library's files touched while the window is idle (an older log or
  snapshot copied in place, a backup put back with rsync --inplace or
  cp -a, either file moved over, another library's log, the log cut to
  nothing or in half), then the program killed or sent SIGTERM, SIGHUP or
  SIGINT without an edit: the session's catalog is kept at once, and the
  next start offers it with every change and says nothing false of the
  log; the same log delivered again (moved over with the same bytes) is
  no replacement;
- a session's copy opened after the next session, under the offer,
  changed other values of the same photos (a real V key press among
  them) and made an album of its own: every value of both is kept;
- a session's copy left unanswered by the next session, which logged
  changes of its own and was killed or quit: taken at the start after,
  the copy keeps those later changes over its older values (the offer's
  date in German looked at, the toast counting them in German);
- rounds of fifty edits, another program's touch (the log emptied, an
  older log copied in, a backup restored file by file 0.3 s apart, or a
  backup older than the program's last snapshot restored so, the ending
  50 or 300 ms after its snapshot lands, before its id and log) and an
  ending 50 ms to 0.5 s after it (SIGKILL, SIGTERM, SIGHUP, Quit): the
  program ends with status 0 when it is not killed, and the next start
  offers a copy that holds every acknowledged edit, with nothing told as
  changed after it and nothing false of the log (every round with
  OMBREVALIS_SLOW_BUDGET=long, else eight chosen at random, the seed
  printed and taken from OMBREVALIS_ROUND_SEED); the log emptied while
  the program is closed after a kill: every edit offered back (the offer
  at 340 pt in every language);
- edits made while the window's dialog says that another program replaced
  the log (each answered as kept in memory), the program killed 50 ms
  after the last: the next start offers a copy that holds them all;
- the same rounds with catalog.snap removed, emptied or cut to half, with
  no snapshot since the library was made or after a compact, the program
  killed 50 ms after the touch, killed once it noticed it, or quit before
  it: the next start says what happened to catalog.snap, nothing of the
  log, and holds (or offers) every acknowledged edit;
- only thumbs/ left in the library folder (a restore that stopped after rm
  -rf failed there): --library and Open Library open it from the
  program's own record, every edit there; with no such record the window
  says why and makes nothing, and Try Again and Open Library ask before
  they make a new library there;
- a backup restored as many tools make it (cp -a backup lib.new && rm -rf
  lib && mv lib.new lib) while the program runs, killed 50 ms later, and
  the library moved to another file system and back after a cp of an
  older log and a kill: the same library, and every edit offered;
- another library's catalog.snap copied over the library's, closed (at a
  later change number) and running with a kill 50 ms after: set aside
  and named (German notice looked at), nothing acknowledged lost;
- the settings disk full while the program runs (a tmpfs of its own, where
  it can be mounted): the window says once, in German, that the program's
  own record can't be written; an older log copied in and a kill: the next
  start never says that nothing is missing and says what the log lost;
  no settings folder at all: the window says so;
- a later snapshot written with another settings folder beside an older
  log put back: the first settings folder opens it whole, naming no older
  copy; a copy made without catalog.log: the log put back is applied;
- another computer's catalog.log synced over the running library: Save
  Library As It Is Now offers a copy with its changes (looked at), which
  holds both computers' values.

    library_files_e2e_test.py --program build/apps/ombrevalis/ombrevalis [--xvfb]

Screenshots stay in the working folder (kept with --keep). Exit status 77
(skipped) when a tool it needs is missing.
"""

import errno
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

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
    # The report names the offer as the window shows it.
    shown = wait_for(c, lambda: c.call("ui.inspect")["dialog"], lambda d: d and d.get("kind") == "library-kept-copy")
    check(shown.get("title") and shown.get("text"), "the offer reported with its title and text: %r" % shown)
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
        elif how == "cut in its header":
            os.truncate(log, 20)
        else:
            os.truncate(log, 0)
        check(os.stat(log).st_ino == inode, "the same file")
        other = open(log, "rb").read()
        error = refused(c, "photo.rate", {"id": 5, "rating": 5})
        check("catalog.log was replaced by another file" in error, "the error: %r" % error)
        check(open(log, "rb").read() == other, "nothing went into the other file")
        wait_for(c, lambda: widget_ids(c), lambda i: "button:librarySaveAsIs" in i)
        # The copy is written on a thread of its own and named once whole.
        copy = wait_for(c, lambda: info(c)["sessionCopy"], bool)
        check(copy and os.path.exists(os.path.join(library, copy)), "the session's catalog kept: %r" % copy)
        kill(proc)
    with program_on(program, here, xvfb, library) as (proc, c):
        take_kept_copy(c, here)
        got = ratings(c, 5)
        check(got == [2, 3, 3, 3, 5], "after the kill, with the kept copy: %r" % got)
        # What the opening said of the files the copy replaced goes with them.
        texts = notices(c)
        check(not any("catalog.log" in t for t in texts), "no stale notice of the log: %r" % texts)
        # The other log is kept beside the library (taken for damaged when
        # it opened, or replaced by the kept copy); one cut to nothing holds
        # nothing to keep, and the log begins again with its header.
        kept = sorted(n for n in os.listdir(library) if n.startswith("catalog.log.") and not n.endswith(".tmp"))
        held = [open(os.path.join(library, n), "rb").read() for n in kept]
        check(other == b"" or other in held, "the other log kept as it was: %r" % kept)
        quit_and_wait(c, proc)


# ---- killed after the log was replaced, before the user answered

def killed_before_the_answer(program, workdir, xvfb, language):
    here = os.path.join(workdir, "killed-" + language)
    library = os.path.join(here, "lib")
    with program_on(program, here, xvfb, library, language=language) as (proc, c):
        shutil.copyfile(os.path.join(library, "catalog.log"), os.path.join(here, "other.log"))
        before = ratings(c, 13)
        for ident in range(1, 13):
            rate(c, ident, 1 + ident % 5)
        os.replace(os.path.join(here, "other.log"), os.path.join(library, "catalog.log"))
        refused(c, "photo.rate", {"id": 13, "rating": 4})
        wait_for(c, lambda: widget_ids(c), lambda i: "button:librarySaveAsIs" in i)
        # Every value the library's files lack: of twelve ratings logged and
        # one refused, those that differ from what the files hold.
        lacking = sum(1 for was, now in zip(before, [1 + i % 5 for i in range(1, 13)] + [4]) if was != now)
        prompt = c.call("app.quit", {"discard": False})
        check(prompt and prompt.get("quitPrompt"), "quitting asks: %r" % prompt)
        if language == "en":
            check(prompt["quitPrompt"].startswith("%d changes are not in the library's files" % lacking),
                  "the prompt counts the values lacking (%d): %r" % (lacking, prompt["quitPrompt"]))
        else:
            check(re.search(r"\b%d\b" % lacking, prompt["quitPrompt"]),
                  "the prompt counts the values lacking (%d): %r" % (lacking, prompt["quitPrompt"]))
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
        # (Compacted: a quit leaves the changes in the log otherwise.)
        c.call("library.compact", {})
        quit_and_wait(c, proc)
    shutil.copyfile(os.path.join(theirs, "catalog.log"), os.path.join(mine, "catalog.log"))
    other = open(os.path.join(mine, "catalog.log"), "rb").read()
    with program_on(program, here, xvfb, mine) as (proc, c):
        # Its records set aside unapplied may be this library's: the notice
        # never says that nothing is missing.
        texts = wait_for(c, lambda: notices(c), lambda n: any("catalog.log" in t for t in n))
        check(any(t.startswith("A change log that names another library was found in place of this library's "
                               "catalog.log. Kessimbra Veloro set it aside as catalog.log.damaged-") for t in texts),
              "the notice of the log set aside: %r" % texts)
        check(not any("Nothing is missing" in t for t in texts), "no comfort beside records set aside: %r" % texts)
        check(not any("put it back" in t for t in texts), "nothing to put back: %r" % texts)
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
    """Killed after five ratings, the log then cut inside its header: the
    cut file is set aside, and the ratings, which the library's own log
    holds, are offered and taken back."""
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
        check(any(t.startswith("The library's change log (catalog.log) was not the one Kessimbra Veloro had written")
                  and "in the copy offered now" in t for t in texts), "the notice of the log set aside: %r" % texts)
        check(not any("put it back" in t for t in texts), "nothing to put back: %r" % texts)
        kept = [n for n in os.listdir(library) if n.startswith("catalog.log.damaged-")]
        check(len(kept) == 1 and open(os.path.join(library, kept[0]), "rb").read() == header, "kept: %r" % kept)
        take_kept_copy(c, here)
        check(ratings(c, 5) == [4] * 5, "the ratings back: %r" % ratings(c, 5))
        quit_and_wait(c, proc)


# ---- files touched while nobody edits

def program_pid(proc):
    """The program's own process in the group of `proc` (which may be the
    xvfb-run wrapper)."""
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name, "rb") as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index(b"(") + 1:stat.rindex(b")")]
        fields = stat.rsplit(b")", 1)[1].split()
        if int(fields[2]) == proc.pid and comm == b"ombrevalis":
            return int(name)
    return None


def unsaved_copies(library):
    return sorted(n for n in os.listdir(library) if n.startswith("catalog.snap.unsaved-"))


def copies_kept(library, more_than=0):
    """Waits, asking nothing of the window, until the library folder holds
    more than `more_than` session copies; their names. (The window checks
    its files on a timer of its own, which a loaded machine runs late: the
    wait gives up after a minute, as wait_for does.)"""
    deadline = time.monotonic() + 60 * base.SLOWER
    while len(unsaved_copies(library)) <= more_than and time.monotonic() < deadline:
        time.sleep(0.05)
    copies = unsaved_copies(library)
    check(len(copies) > more_than, "the session's catalog kept beside the library: %r" % copies)
    return copies


def in_place(source, target):
    """`source`'s bytes written into `target`, the same file (as cp does)."""
    with open(source, "rb") as f:
        data = f.read()
    with open(target, "r+b") as f:
        f.truncate(0)
        f.write(data)


def moved_over(source, target):
    """A copy of `source` moved over `target` (as sync clients deliver)."""
    shutil.copyfile(source, target + ".sync")
    os.replace(target + ".sync", target)


def touch_library(kind, library, backup, theirs_log):
    log, snap = os.path.join(library, "catalog.log"), os.path.join(library, "catalog.snap")
    if kind == "older log in place":
        in_place(os.path.join(backup, "catalog.log"), log)
    elif kind == "older snapshot in place":
        in_place(os.path.join(backup, "catalog.snap"), snap)
    elif kind == "rsync --inplace":
        subprocess.run(["rsync", "-a", "--inplace", backup + "/", library + "/"], check=True)
    elif kind == "cp -a":
        subprocess.run(["cp", "-a", backup + "/.", library + "/"], check=True)
    elif kind == "older log moved over":
        moved_over(os.path.join(backup, "catalog.log"), log)
    elif kind == "older snapshot moved over":
        moved_over(os.path.join(backup, "catalog.snap"), snap)
    elif kind == "another library's log":
        in_place(theirs_log, log)
    elif kind == "log cut to nothing":
        os.truncate(log, 0)
    elif kind == "log cut in half":
        os.truncate(log, os.path.getsize(log) // 2)
    else:
        raise ValueError(kind)


TOUCHES = ("older log in place", "older snapshot in place", "rsync --inplace", "cp -a", "older log moved over",
           "older snapshot moved over", "another library's log", "log cut to nothing", "log cut in half")


def ended(proc, how):
    """Ends the program as a kill (SIGKILL) or a logout, a shutdown or
    Ctrl+C (SIGHUP, SIGTERM, SIGINT) would."""
    if how == "SIGKILL":
        kill(proc)
        return
    pid = program_pid(proc)
    check(pid is not None, "the program's process is found")
    os.kill(pid, getattr(signal, how))
    deadline = time.monotonic() + 60 * base.SLOWER
    while base.group_alive(proc.pid) and time.monotonic() < deadline:
        time.sleep(0.02)
    check(not base.group_alive(proc.pid), "the program ended on %s" % how)
    proc.wait()


# The program's temporary files, which come and go under a copy made while
# it runs (the catalog's "*.tmp", the thumbnails' "*.tmpThreadId<n>").
TEMPORARY = shutil.ignore_patterns("*.tmp", "*.tmpThreadId*")


def touched_while_idle(program, workdir, xvfb, kind, how, theirs_log):
    here = os.path.join(workdir, "idle-" + re.sub(r"[^a-z]+", "-", kind.lower()) + "-" + how)
    library, backup = os.path.join(here, "lib"), os.path.join(here, "backup")
    with program_on(program, here, xvfb, library) as (proc, c):
        rate(c, 1, 1)
        # (The program's temporary files come and go meanwhile, as they
        # would under a backup tool.)
        shutil.copytree(library, backup, symlinks=True, ignore=TEMPORARY)
        # The snapshot goes on from the backup's too.
        c.call("library.compact", {})
        for ident in range(2, 13):
            rate(c, ident, 1 + ident % 5)
        wait_for(c, lambda: ratings(c, 12), lambda r: r[1:] == [1 + i % 5 for i in range(2, 13)])
        touch_library(kind, library, backup, theirs_log)
        # Nothing is asked of the window: the session's catalog is kept
        # beside the library without an edit.
        copies_kept(library)
        ended(proc, how)
    expected = [1] + [1 + i % 5 for i in range(2, 13)]
    with program_on(program, here, xvfb, library) as (proc, c):
        wait_for(c, lambda: widget_ids(c), lambda i: "button:keptCopyOpen" in i)
        texts = notices(c)
        check(not any("was incomplete" in t for t in texts), "%s: no torn last change told: %r" % (kind, texts))
        # Changed under the offer: kept when the copy is opened.
        rate(c, 13, 2)
        take_kept_copy(c, here)
        got = ratings(c, 13)
        check(got == expected + [2], "%s, %s: every change after the restart: %r" % (kind, how, got))
        quit_and_wait(c, proc)


def delivered_again(program, workdir, xvfb):
    """The log and the snapshot moved over by copies with the same bytes:
    no replacement, the next edit is written."""
    here = os.path.join(workdir, "delivered-again")
    library = os.path.join(here, "lib")
    with program_on(program, here, xvfb, library) as (proc, c):
        rate(c, 1, 2)
        for name in ("catalog.log", "catalog.snap"):
            moved_over(os.path.join(library, name), os.path.join(library, name))
        rate(c, 2, 4)
        check("button:librarySaveAsIs" not in widget_ids(c), "no dialog")
        check(info(c)["sessionCopy"] is None and not unsaved_copies(library), "nothing kept aside")
        quit_and_wait(c, proc)
    with program_on(program, here, xvfb, library) as (proc, c):
        check(ratings(c, 2) == [2, 4], "both ratings written: %r" % ratings(c, 2))
        quit_and_wait(c, proc)


def another_librarys_log_file(program, workdir, xvfb):
    here = os.path.join(workdir, "theirs")
    library = os.path.join(here, "lib")
    with program_on(program, here, xvfb, library) as (proc, c):
        for ident in range(1, 8):
            rate(c, ident, 5)
        quit_and_wait(c, proc)
    return os.path.join(library, "catalog.log")


def quit_prompt_after_an_idle_touch(program, workdir, xvfb):
    """Quitting after an idle touch says what the files lack and where it
    is kept; Save Library As It Is Now writes it all and quits."""
    here = os.path.join(workdir, "idle-quit")
    library = os.path.join(here, "lib")
    log = os.path.join(library, "catalog.log")
    with program_on(program, here, xvfb, library) as (proc, c):
        shutil.copyfile(log, os.path.join(here, "older.log"))
        before = ratings(c, 9)
        for ident in range(1, 10):
            rate(c, ident, 1 + ident % 5)
        wait_for(c, lambda: ratings(c, 9), lambda r: r == [1 + i % 5 for i in range(1, 10)])
        in_place(os.path.join(here, "older.log"), log)
        copies_kept(library)
        # The values the files lack: the ratings that differ from theirs.
        lacking = sum(1 for was, now in zip(before, [1 + i % 5 for i in range(1, 10)]) if was != now)
        prompt = c.call("app.quit", {"discard": False})
        text = (prompt or {}).get("quitPrompt") or ""
        check(text.startswith("%d changes are not in the library's files" % lacking) and
              unsaved_copies(library)[0] in text, "the prompt says what is true: %r" % text)
        wait_for(c, lambda: widget_ids(c), lambda i: "button:quitSaveAsIs" in i)
        # In the narrowest window every answer can be reached.
        c.call("ui.resize", {"width": 340, "height": 800})
        wait_for(c, lambda: c.call("ui.inspect")["window"], lambda w: w == [340.0, 800.0])
        for name in ("button:quitSaveAsIs", "button:quitAnyway", "button:quitCancel"):
            r = base.settled(c, name)
            check(r[0] >= 0 and r[0] + r[2] <= 340, "%s lies in the 340-pt window: %r" % (name, r))
        shot(c, here, "quit-prompt-340")
        c.call("ui.clickWidget", {"id": "button:quitSaveAsIs"})
        proc.wait(timeout=30 * base.SLOWER)
    with program_on(program, here, xvfb, library) as (proc, c):
        got = ratings(c, 9)
        check(got == [1 + i % 5 for i in range(1, 10)], "saved as it was: %r" % got)
        check("button:keptCopyOpen" not in widget_ids(c) and info(c)["keptCopy"] is None, "nothing to offer")
        quit_and_wait(c, proc)


def quit_confirmed_over_the_channel(program, workdir, xvfb):
    """The quit prompt after an idle touch answered with ui.dialog.confirm,
    as Quit Anyway answers it: the program ends, the session's copy stays
    beside the library and the next start offers it, every edit in it."""
    here = os.path.join(workdir, "idle-quit-confirmed")
    library = os.path.join(here, "lib")
    log = os.path.join(library, "catalog.log")
    with program_on(program, here, xvfb, library) as (proc, c):
        shutil.copyfile(log, os.path.join(here, "older.log"))
        edits(c, range(8))
        want = values(c)
        in_place(os.path.join(here, "older.log"), log)
        copy = copies_kept(library)[0]
        prompt = c.call("app.quit", {"discard": False})
        check(copy in (prompt or {}).get("quitPrompt", ""), "the prompt names the copy: %r" % prompt)
        c.call("ui.dialog.confirm")
        proc.wait(timeout=30 * base.SLOWER)
    check(os.path.exists(os.path.join(library, copy)), "the copy stays: %r" % unsaved_copies(library))
    with program_on(program, here, xvfb, library) as (proc, c):
        kept_copy_holds(c, here, want, "the copy quitting kept")
        quit_and_wait(c, proc)


def identity_and_empty_logs(program, workdir, xvfb):
    """Another library's catalog.id copied in (stopped or running), a library
    duplicated with cp -a whose log is copied back, and a 0-byte log left by
    a program that changed nothing: nothing lost, nothing foreign applied,
    no false alarm."""
    here = os.path.join(workdir, "identity")
    lib, other = os.path.join(here, "lib"), os.path.join(here, "other")
    with program_on(program, here, xvfb, other) as (proc, c):
        rate(c, 1, 5)
        quit_and_wait(c, proc)
    with program_on(program, here, xvfb, lib) as (proc, c):
        for ident in range(1, 7):
            rate(c, ident, 2)
        kill(proc)
    shutil.copyfile(os.path.join(other, "catalog.id"), os.path.join(lib, "catalog.id"))
    with program_on(program, here, xvfb, lib) as (proc, c):
        check(ratings(c, 6) == [2] * 6, "a stranger's catalog.id: every change kept: %r" % ratings(c, 6))
        check(not any("catalog.log" in t for t in notices(c)), "no alarm: %r" % notices(c))
        check(not [n for n in os.listdir(lib) if n.startswith("catalog.log.damaged-")], "nothing set aside")
        # Copied in while the program runs.
        shutil.copyfile(os.path.join(other, "catalog.id"), os.path.join(lib, "catalog.id"))
        rate(c, 7, 3)
        kill(proc)
    with program_on(program, here, xvfb, lib) as (proc, c):
        check(ratings(c, 7) == [2] * 6 + [3], "and while it ran: %r" % ratings(c, 7))
        # (Compacted: its snapshot holds them, and its log its header alone.)
        c.call("library.compact", {})
        quit_and_wait(c, proc)
    # A duplicate made with cp -a is a library of its own.
    twin = os.path.join(here, "twin")
    subprocess.run(["cp", "-a", lib, twin], check=True)
    with program_on(program, here, xvfb, twin) as (proc, c):
        for ident in range(1, 12):
            rate(c, ident, 5)
        kill(proc)
    shutil.copyfile(os.path.join(twin, "catalog.log"), os.path.join(lib, "catalog.log"))
    with program_on(program, here, xvfb, lib) as (proc, c):
        got = ratings(c, 7)
        check(got == [2] * 6 + [3], "the duplicate's log is not applied: %r" % got)
        check(info(c)["load"]["foreignLog"], "taken for another library's log")
        own = ratings(c, 7)
        quit_and_wait(c, proc)
    # A log emptied at the snapshot's number by a program that changed
    # nothing is whole.
    os.truncate(os.path.join(lib, "catalog.log"), 0)
    with program_on(program, here, xvfb, lib) as (proc, c):
        check(ratings(c, 7) == own, "an empty log: nothing lost: %r" % ratings(c, 7))
        check(not any("catalog.log" in t for t in notices(c)), "no alarm: %r" % notices(c))
        check(not [n for n in os.listdir(lib) if n.startswith("catalog.log.damaged-") and
                   os.path.getsize(os.path.join(lib, n)) == 0], "no empty damaged copy")
        quit_and_wait(c, proc)


def two_sessions_copies(program, workdir, xvfb):
    """Two sessions stopped after touches, the second while the first's copy
    was still offered: opening the offered copy keeps both sessions'
    changes, the later one's where both rated a photo."""
    here = os.path.join(workdir, "two-copies")
    library = os.path.join(here, "lib")
    log = os.path.join(library, "catalog.log")
    first, second = {}, {}

    def touched_and_killed(proc, c, before):
        in_place(before, log)
        count = len(unsaved_copies(library))
        check(len(copies_kept(library, count)) == count + 1, "one more copy")
        kill(proc)

    with program_on(program, here, xvfb, library) as (proc, c):
        for ident in (1, 2, 3):
            was = rating(c, ident)
            first[ident] = was % 5 + 1
            second[ident] = first[ident] % 5 + 1 if first[ident] % 5 + 1 != was else (first[ident] + 1) % 5 + 1
        shutil.copyfile(log, os.path.join(here, "first.log"))
        rate(c, 1, first[1])
        rate(c, 2, first[2])
        wait_for(c, lambda: ratings(c, 2), lambda r: r == [first[1], first[2]])
        touched_and_killed(proc, c, os.path.join(here, "first.log"))
    with program_on(program, here, xvfb, library) as (proc, c):
        wait_for(c, lambda: widget_ids(c), lambda i: "button:keptCopyOpen" in i)
        shutil.copyfile(log, os.path.join(here, "second.log"))
        rate(c, 2, second[2])
        rate(c, 3, second[3])
        wait_for(c, lambda: [rating(c, 2), rating(c, 3)], lambda r: r == [second[2], second[3]])
        touched_and_killed(proc, c, os.path.join(here, "second.log"))
    with program_on(program, here, xvfb, library) as (proc, c):
        take_kept_copy(c, here)
        got = ratings(c, 3)
        check(got == [first[1], second[2], second[3]], "both sessions' changes, the later one's first: %r" % got)
        check(not unsaved_copies(library), "no copy left to offer: %r" % unsaved_copies(library))
        quit_and_wait(c, proc)


def later_session_logged(program, workdir, xvfb, ending):
    """A session stopped after a touch, then another that left the offer
    unanswered, logged changes of its own (more than the copy holds) and
    was killed or quit (its closing snapshot takes them out of the log):
    the next start still offers the copy (its date in German, looked at),
    and taking it keeps the later session's changes over the copy's older
    values and the copy's own where nothing later changed them; the toast
    counts them in German."""
    here = os.path.join(workdir, "later-session-" + ending)
    library = os.path.join(here, "lib")
    log = os.path.join(library, "catalog.log")
    mine, later = {}, {}
    with program_on(program, here, xvfb, library) as (proc, c):
        for ident in range(1, 7):
            was = rating(c, ident)
            mine[ident] = was % 5 + 1
            later[ident] = mine[ident] % 5 + 1 if mine[ident] % 5 + 1 != was else (mine[ident] + 1) % 5 + 1
        shutil.copyfile(log, os.path.join(here, "before.log"))
        rate(c, 1, mine[1])
        rate(c, 2, mine[2])
        wait_for(c, lambda: ratings(c, 2), lambda r: r == [mine[1], mine[2]])
        in_place(os.path.join(here, "before.log"), log)
        copies_kept(library)
        kill(proc)
    with program_on(program, here, xvfb, library) as (proc, c):
        wait_for(c, lambda: widget_ids(c), lambda i: "button:keptCopyOpen" in i)
        seq = info(c)["seq"]
        for ident in (1, 3, 4, 5, 6):
            rate(c, ident, later[ident])
        # Written into the library's log: numbered past the copy.
        wait_for(c, lambda: info(c)["seq"], lambda n: n == seq + 5)
        if ending == "quit":
            quit_and_wait(c, proc)
        else:
            kill(proc)
    with program_on(program, here, xvfb, library, language="de") as (proc, c):
        take_kept_copy(c, here, "kept-copy-later-de-" + ending)
        told = "5 Änderungen, die nach der Kopie an der Bibliothek gemacht wurden, wurden statt der Werte der Kopie behalten"
        wait_for(c, lambda: [t["text"] for t in c.call("ui.inspect")["toasts"]],
                 lambda t: any(told in x for x in t))
        if ending == "quit":
            shot(c, here, "kept-copy-later-toast-de")
        got = ratings(c, 6)
        want = [later[1], mine[2]] + [later[i] for i in range(3, 7)]
        check(got == want, "the later session's changes over the copy's, the copy's own kept: %r, not %r" % (got, want))
        check(not unsaved_copies(library), "no copy left to offer: %r" % unsaved_copies(library))
        quit_and_wait(c, proc)


def values_of_both_sessions(program, workdir, xvfb):
    """A session keeps a keyword on photo 5, an exposure on photo 6 and a
    new album in its copy (an older log copied over the library's while
    idle, then a kill); the next one, under the offer, gives photo 5 a
    title and photo 6 a contrast, presses V (Black & White) with photo 6
    active and makes an album of its own. Opening the copy keeps every one
    of those values and both albums, and the toast counts the four values
    made under the offer."""
    here = os.path.join(workdir, "both-sessions")
    library = os.path.join(here, "lib")
    log = os.path.join(library, "catalog.log")
    with program_on(program, here, xvfb, library) as (proc, c):
        shutil.copyfile(log, os.path.join(here, "older.log"))
        c.call("photo.setMeta", {"ids": [5], "addKeywords": ["S1KW"]})
        c.call("library.select", {"ids": [6], "active": 6})
        c.call("develop.set", {"control": "light.exposure", "value": 1.25})
        c.call("album.create", {"name": "S1 album"})
        wait_for(c, lambda: c.call("library.info")["seq"], lambda n: n >= 3)
        in_place(os.path.join(here, "older.log"), log)
        copies_kept(library)
        kill(proc)
    with program_on(program, here, xvfb, library) as (proc, c):
        wait_for(c, lambda: widget_ids(c), lambda i: "button:keptCopyOpen" in i)
        c.call("photo.setMeta", {"ids": [5], "title": "S2 title"})
        c.call("library.select", {"ids": [6], "active": 6})
        c.call("develop.set", {"control": "light.contrast", "value": 30})
        c.call("album.create", {"name": "S2 album"})
        c.call("ui.key", {"key": "V"})
        wait_for(c, lambda: c.call("photo.inspect", {"id": 6})["develop"]["treatment"], lambda t: t == "bw")
        take_kept_copy(c, here)
        told = "Library opened as it was in the last session, with 4 changes made here since it opened"
        wait_for(c, lambda: [t["text"] for t in c.call("ui.inspect")["toasts"]], lambda t: any(told in x for x in t))
        shot(c, here, "both-sessions-toast")
        five, six = c.call("photo.inspect", {"id": 5}), c.call("photo.inspect", {"id": 6})
        check("S1KW" in five["meta"]["keywords"], "the copy's keyword: %r" % five["meta"]["keywords"])
        check(five["meta"]["title"] == "S2 title", "the title made under the offer: %r" % five["meta"]["title"])
        light = six["develop"]["light"]
        check(light["exposure"] == 1.25 and light["contrast"] == 30,
              "the copy's exposure and the contrast made under the offer: %r" % light)
        check(six["develop"]["treatment"] == "bw", "Black & White from the key: %r" % six["develop"]["treatment"])
        names = []
        pending = list(c.call("albums.list"))
        while pending:
            a = pending.pop()
            names.append(a["name"])
            pending.extend(a.get("children", []))
        check("S1 album" in names and "S2 album" in names, "both albums: %r" % names)
        quit_and_wait(c, proc)
    with program_on(program, here, xvfb, library) as (proc, c):
        six = c.call("photo.inspect", {"id": 6})
        check(six["develop"]["light"]["exposure"] == 1.25 and six["develop"]["treatment"] == "bw",
              "and so after a restart: %r" % six["develop"]["light"])
        quit_and_wait(c, proc)


# ---- rounds: a touch, then an ending a moment after it

def edit(c, k):
    """The k-th edit of a round, acknowledged once the call returns: a
    rating, a title, a keyword added or an album made."""
    ident = 1 + (k * 7) % 24
    if k % 4 == 0:
        rate(c, ident, k % 6)
    elif k % 4 == 1:
        c.call("photo.setMeta", {"ids": [ident], "title": "t%d" % k})
    elif k % 4 == 2:
        c.call("photo.setMeta", {"ids": [ident], "addKeywords": ["kw%d" % k]})
    else:
        c.call("album.create", {"name": "A%d" % k})


def values(c):
    """What the edits set: each photo's rating, title and keywords, and the
    albums' names."""
    photos = []
    for ident in range(1, 25):
        p = c.call("photo.inspect", {"id": ident})
        photos.append((p["rating"], p["meta"]["title"], tuple(p["meta"]["keywords"])))
    return photos, sorted(a["name"] for a in c.call("albums.list"))


def edits(c, ks):
    """The edits numbered `ks` (a range), one after the other."""
    for k in ks:
        edit(c, k)


def kept_copy_holds(c, here, want, what):
    """Takes the kept copy offered and checks that it holds `want`, the
    values of the edits (`what` names the round in the failure)."""
    take_kept_copy(c, here)
    got = values(c)
    check(got == want, "%s: %r, not %r" % (what, got, want))


def older_log_kept(here, library):
    """A copy of the library's log as it is now (here/older.log), for an
    older log to be put back later as a restore or a sync does."""
    older = os.path.join(here, "older.log")
    shutil.copyfile(os.path.join(library, "catalog.log"), older)
    return older


def copied_after_edits(program, here, xvfb, library, count, copy):
    """The library made with `count` edits and a quit, then copied to
    `copy` with cp -a."""
    with program_on(program, here, xvfb, library) as (proc, c):
        edits(c, range(count))
        quit_and_wait(c, proc)
    subprocess.run(["cp", "-a", library, copy], check=True)


def emptied(library, backup):
    os.truncate(os.path.join(library, "catalog.log"), 0)


def older_log(library, backup):
    in_place(os.path.join(backup, "catalog.log"), os.path.join(library, "catalog.log"))


def restored_file_by_file(library, backup):
    """A backup put back one file at a time, as a restore or a sync of a
    large snapshot spreads them."""
    for name in ("catalog.snap", "catalog.id", "catalog.log"):
        in_place(os.path.join(backup, name), os.path.join(library, name))
        time.sleep(0.3)


def restored_under_the_ending(library, backup):
    """A backup taken before the program's last snapshot put back one file
    at a time 0.3 s apart, the snapshot first: its id and log land on a
    thread of their own while the program ends (the round's delay counts
    from the snapshot). The thread, to be waited for."""
    in_place(os.path.join(backup, "catalog.snap"), os.path.join(library, "catalog.snap"))

    def rest():
        for name in ("catalog.id", "catalog.log"):
            time.sleep(0.3)
            in_place(os.path.join(backup, name), os.path.join(library, name))

    later = threading.Thread(target=rest)
    later.start()
    return later


def snapshot_removed(library, backup):
    os.remove(os.path.join(library, "catalog.snap"))


def snapshot_emptied(library, backup):
    os.truncate(os.path.join(library, "catalog.snap"), 0)


def snapshot_halved(library, backup):
    snap = os.path.join(library, "catalog.snap")
    os.truncate(snap, os.path.getsize(snap) // 2)


OLDER_SNAPSHOT = "an older snapshot, id and log restored 0.3 s apart"
ROUND_TOUCHES = {"truncate -s 0": emptied, "cp of an older log": older_log,
                 "a restore landing file by file": restored_file_by_file,
                 OLDER_SNAPSHOT: restored_under_the_ending}
ROUND_ENDINGS = ("SIGKILL", "SIGTERM", "SIGHUP", "Quit")
# catalog.snap removed, emptied or cut, with no snapshot since the library
# was made or after a compact; the program killed 50 ms after the touch,
# killed once it noticed the touch, or quit before it.
SNAPSHOT_TOUCHES = {"rm catalog.snap": snapshot_removed, "truncate -s 0 catalog.snap": snapshot_emptied,
                    "catalog.snap cut to half": snapshot_halved}
for _name, _touch in list(SNAPSHOT_TOUCHES.items()):
    SNAPSHOT_TOUCHES[_name + " after a compact"] = _touch
ROUND_TOUCHES.update(SNAPSHOT_TOUCHES)
NOTICED, CLOSED = "once noticed", "closed before"
SNAPSHOT_WHEN = (0.05, NOTICED, CLOSED)


def ended_as(proc, c, how):
    """Ends the program as `how` says (a kill, a logout, a shutdown, or Quit
    with the copy left to offer); its exit status (none after a kill)."""
    if how == "SIGKILL":
        kill(proc)
        return None
    if how != "Quit":
        ended(proc, how)
        return proc.returncode
    prompt = c.call("app.quit", {"discard": False})
    if prompt and prompt.get("quitPrompt"):
        wait_for(c, lambda: widget_ids(c), lambda i: "button:quitAnyway" in i)
        base.settled(c, "button:quitAnyway")
        c.call("ui.clickWidget", {"id": "button:quitAnyway"})
    return proc.wait(timeout=60 * base.SLOWER)


def after_a_touch(program, workdir, xvfb, n, touch, delay, ending):
    """Fifty acknowledged edits, a backup after twenty; another program's
    touch, and the program ended `delay` seconds later. The next start
    offers what the files lack, and the copy holds every edit, with nothing
    told as changed after it and nothing false of the log."""
    here = os.path.join(workdir, "round-%d" % n)
    library, backup = os.path.join(here, "lib"), os.path.join(here, "backup")
    with program_on(program, here, xvfb, library) as (proc, c):
        edits(c, range(20))
        shutil.copytree(library, backup, symlinks=True, ignore=TEMPORARY)
        if touch == OLDER_SNAPSHOT or touch.endswith("after a compact"):
            # A snapshot of the program's own since, which the backup's is not.
            c.call("library.compact")
        edits(c, range(20, 50))
        want = values(c)
        if delay == CLOSED:
            quit_and_wait(c, proc)
            status = proc.returncode
        later = ROUND_TOUCHES[touch](library, backup)
        if delay == NOTICED:
            copies_kept(library)
        elif delay != CLOSED:
            time.sleep(delay)
        if delay != CLOSED:
            status = ended_as(proc, c, ending)
        if later:
            later.join()
        check(status in (None, 0), "%s: the program ended with status %r" % (ending, status))
    with program_on(program, here, xvfb, library) as (proc, c):
        texts = notices(c)
        check(not any("put it back" in t or "is damaged" in t for t in texts), "nothing false of the log: %r" % texts)
        if touch in SNAPSHOT_TOUCHES:
            # Opened from the program's own copy of the snapshot: said of
            # catalog.snap, nothing said of the log.
            texts = wait_for(c, lambda: notices(c), lambda t: any("snapshot (catalog.snap)" in x for x in t))
            check(not any("change log (catalog.log)" in t or "could not be applied" in t for t in texts),
                  "nothing said of the log: %r" % texts)
            if info(c)["keptCopy"] is not None:
                take_kept_copy(c, here)
        else:
            take_kept_copy(c, here)
        told = [t["text"] for t in c.call("ui.inspect")["toasts"]]
        check(not any("after the copy" in t for t in told), "nothing told as changed after the copy: %r" % told)
        got = values(c)
        check(got == want, "round %d (%s, %s %s s after): every acknowledged edit: %r, not %r" %
              (n, touch, ending, delay, got, want))
        quit_and_wait(c, proc)


def edited_under_the_dialog(program, workdir, xvfb):
    """Nine edits, an older log moved over the library's log, the window's
    dialog naming the session's copy; five more edits, each answered as
    kept in memory, and a kill at once after the last answer: the next
    start offers a copy that holds all fourteen."""
    here = os.path.join(workdir, "under-the-dialog")
    library = os.path.join(here, "lib")

    def kept_in_memory(k):
        try:
            edit(c, k)
        except base.ui_client.ControlError as e:
            check("saved in memory only" in str(e), "edit %d: %s" % (k, e))
            return
        raise base.Failure("edit %d was not answered as kept in memory" % k)

    with program_on(program, here, xvfb, library) as (proc, c):
        edits(c, range(4))
        older = older_log_kept(here, library)
        edits(c, range(4, 9))
        os.replace(older, os.path.join(library, "catalog.log"))
        wait_for(c, lambda: info(c)["sessionCopy"], bool)
        for k in range(9, 13):
            kept_in_memory(k)
        photos, albums = values(c)
        # The last: photo 20's title (edit 13), the kill right after its answer.
        kept_in_memory(13)
        kill(proc)
        photos[19] = (photos[19][0], "t13", photos[19][2])
        want = (photos, albums)
    with program_on(program, here, xvfb, library) as (proc, c):
        kept_copy_holds(c, here, want, "every edit made under the dialog kept")
        quit_and_wait(c, proc)


def emptied_while_closed(program, workdir, xvfb):
    """Killed at once after its edits, the library's log emptied before the
    next start (a restore or a sync bringing back an empty one): the next
    start offers every acknowledged edit."""
    here = os.path.join(workdir, "emptied-while-closed")
    library = os.path.join(here, "lib")
    with program_on(program, here, xvfb, library) as (proc, c):
        edits(c, range(12))
        want = values(c)
        kill(proc)
    os.truncate(os.path.join(library, "catalog.log"), 0)
    with program_on(program, here, xvfb, library) as (proc, c):
        # The offer in the narrowest window, in every language: both answers
        # can be reached.
        wait_for(c, lambda: widget_ids(c), lambda i: "button:keptCopyOpen" in i)
        c.call("ui.resize", {"width": 340, "height": 800})
        wait_for(c, lambda: c.call("ui.inspect")["window"], lambda w: w == [340.0, 800.0])
        for tag in ("zh-hans", "zh-hant", "ja", "pt-br", "es", "de", "ru", "fr", "uk", "en"):
            c.call("ui.set", {"language": tag})
            wait_for(c, lambda: c.call("ui.inspect")["ui"]["language"], lambda got: got == tag)
            for name in ("button:keptCopyOpen", "button:keptCopyDiscard"):
                r = base.settled(c, name)
                check(r[0] >= 0 and r[0] + r[2] <= 340, "%s: %s lies in the 340-pt window: %r" % (tag, name, r))
            if tag in ("de", "ja"):
                shot(c, here, "own-log-offer-340-" + tag)
        kept_copy_holds(c, here, want, "every acknowledged edit")
        quit_and_wait(c, proc)


def catalog_files_removed(library):
    """Everything of the library but its previews taken away, as a restore
    that stopped after rm -rf failed on thumbs/ leaves it (or a sync tool
    that removed the catalog's files): thumbs/ alone stays."""
    os.makedirs(os.path.join(library, "thumbs", "ab"), exist_ok=True)
    with open(os.path.join(library, "thumbs", "ab", "preview"), "wb") as f:
        f.write(b"a preview")
    for name in os.listdir(library):
        if name != "thumbs":
            path = os.path.join(library, name)
            shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)


def asked_on_try_again(c, here, picture):
    """Try Again clicked on the window that says why the library couldn't
    be opened (looked at first, as `picture`): the question it asks."""
    base.settled(c, "button:libraryRetry")
    shot(c, here, picture)
    c.call("ui.clickWidget", {"id": "button:libraryRetry"})
    return wait_for(c, lambda: c.call("ui.inspect")["quitPrompt"], bool)


def cancelled(c, here, picture):
    """The question looked at (as `picture`), then Cancel."""
    base.settled(c, "quitPrompt:cancel")
    shot(c, here, picture)
    c.call("ui.clickWidget", {"id": "quitPrompt:cancel"})
    wait_for(c, lambda: c.call("ui.inspect")["quitPrompt"], lambda p: p is None)


def catalog_files_gone(program, workdir, xvfb):
    """Twelve edits and a kill, then only thumbs/ left in the library
    folder: --library opens the library from the program's own record and
    offers every edit; quit, the same by File ▸ Open Library (over the
    channel) from another library, nothing lost. With a settings folder
    that has no record of the library: --library shows why it can't open
    (looked at) and makes nothing there, Try Again asks before it makes a
    new library (Cancel), and Open Library asks the same."""
    here = os.path.join(workdir, "catalog-gone")
    library, other = os.path.join(here, "lib"), os.path.join(here, "other")
    with program_on(program, here, xvfb, library) as (proc, c):
        edits(c, range(12))
        want = values(c)
        kill(proc)
    catalog_files_removed(library)
    with program_on(program, here, xvfb, library) as (proc, c):
        texts = wait_for(c, lambda: notices(c), lambda n: any("were gone from its folder" in t for t in n))
        check(not any("put it back" in t for t in texts), "nothing false of the log: %r" % texts)
        kept_copy_holds(c, here, want, "opened by --library: every acknowledged edit")
        quit_and_wait(c, proc)
    catalog_files_removed(library)
    with program_on(program, here, xvfb, other) as (proc, c):
        answer = c.call("app.openLibrary", {"path": library})
        check(answer and answer.get("path") == library, "opened from the own record: %r" % answer)
        got = values(c)
        check(got == want, "opened by Open Library: %r, not %r" % (got, want))
        texts = notices(c)
        # (Nothing in the folder says how far the library went, so nothing
        # proves that it lacks nothing: no comfort is given.)
        check(any("were gone from its folder" in t and "Nothing is lost" not in t for t in texts),
              "said, without a claim the files can't prove: %r" % texts)
        quit_and_wait(c, proc)
    # No record of the library in this settings folder.
    catalog_files_removed(library)
    elsewhere = os.path.join(here, "elsewhere")
    with program_on(program, elsewhere, xvfb, library) as (proc, c):
        c.call("ui.resize", {"width": 1280, "height": 800})
        problem = wait_for(c, lambda: c.call("ui.inspect")["libraryProblem"], bool)
        check(problem["error"].startswith(library + " holds what is left of a Kessimbra Veloro library (thumbs)"),
              "why: %r" % problem)
        check(sorted(os.listdir(library)) == ["thumbs"], "nothing made: %r" % os.listdir(library))
        prompt = asked_on_try_again(c, elsewhere, "catalog-gone-problem")
        check(prompt["text"].endswith("Make a new, empty library in this folder?"), "asked: %r" % prompt)
        cancelled(c, elsewhere, "catalog-gone-asked")
        check(sorted(os.listdir(library)) == ["thumbs"], "nothing made: %r" % os.listdir(library))
        quit_and_wait(c, proc)
    with program_on(program, elsewhere, xvfb, other) as (proc, c):
        answer = c.call("app.openLibrary", {"path": library})
        check(answer and "holds what is left" in answer.get("switchPrompt", ""), "Open Library asks: %r" % answer)
        c.call("ui.dialog.cancel")
        check(sorted(os.listdir(library)) == ["thumbs"], "nothing made: %r" % os.listdir(library))
        check(c.call("app.openLibrary", {"path": library, "newHere": True}).get("photos") == 0, "made when asked for")
        quit_and_wait(c, proc)


def catalog_bytes(library):
    return {n: open(os.path.join(library, n), "rb").read() for n in sorted(os.listdir(library))
            if n.startswith("catalog.") and not n.startswith("catalog.lock")}


def known_work_asked_about(program, workdir, xvfb):
    """Fifteen edits and a quit, then catalog.snap gone (a sync that brought
    the small files first): a settings folder that knows nothing of the
    library opens nothing and makes nothing there, on --library and on
    Try Again, and says why (looked at in German at 340 × 560). Then the
    library used from two settings folders, five edits with one and
    fifteen more with the other: with catalog.snap gone, the first asks
    before it opens its own older copy, which says how much is newer."""
    here = os.path.join(workdir, "known-work")
    library = os.path.join(here, "lib")
    with program_on(program, here, xvfb, library) as (proc, c):
        edits(c, range(15))
        quit_and_wait(c, proc)
    os.remove(os.path.join(library, "catalog.snap"))
    before = catalog_bytes(library)
    elsewhere = os.path.join(here, "elsewhere")
    with program_on(program, elsewhere, xvfb, library) as (proc, c):
        problem = wait_for(c, lambda: c.call("ui.inspect")["libraryProblem"], bool)
        check(problem["error"].startswith(library + " holds catalog files of a Kessimbra Veloro library (catalog.log, "
                                          "catalog.id) whose changes went up to change 15"), "why: %r" % problem)
        c.call("ui.resize", {"width": 340, "height": 560})
        c.call("app.language.german")
        prompt = asked_on_try_again(c, elsewhere, "known-work-problem-de-340")
        check(prompt["text"].endswith("In diesem Ordner eine neue, leere Bibliothek anlegen?"), "asked: %r" % prompt)
        cancelled(c, elsewhere, "known-work-asked-de-340")
        check(catalog_bytes(library) == before, "nothing written over the library's files")
        quit_and_wait(c, proc)
    # Two settings folders.
    two = os.path.join(here, "two")
    library = os.path.join(two, "lib")
    first, second = os.path.join(two, "first"), os.path.join(two, "second")
    with program_on(program, first, xvfb, library) as (proc, c):
        edits(c, range(5))
        older = values(c)
        quit_and_wait(c, proc)
    with program_on(program, second, xvfb, library) as (proc, c):
        edits(c, range(5, 20))
        quit_and_wait(c, proc)
    os.remove(os.path.join(library, "catalog.snap"))
    before = catalog_bytes(library)
    with program_on(program, first, xvfb, library) as (proc, c):
        problem = wait_for(c, lambda: c.call("ui.inspect")["libraryProblem"], bool)
        check("own copy of it holds the library as it was at change 5, but the library's files say its changes went "
              "up to change 20" in problem["error"], "why: %r" % problem)
        check(catalog_bytes(library) == before, "nothing changed before the answer")
        c.call("ui.resize", {"width": 340, "height": 560})
        c.call("app.language.german")
        prompt = asked_on_try_again(c, first, "older-copy-problem-de-340")
        check(prompt["text"].endswith("Kessimbra Veloros ältere Kopie der Bibliothek öffnen?"), "asked: %r" % prompt)
        base.settled(c, "quitPrompt:quit")
        shot(c, first, "older-copy-asked-de-340")
        c.call("ui.clickWidget", {"id": "quitPrompt:quit"})
        wait_for(c, lambda: c.call("ui.inspect")["libraryProblem"], lambda p: p is None)
        got = values(c)
        check(got == older, "the older copy opened: %r, not %r" % (got, older))
        # (Said in the window's language.)
        texts = notices(c)
        check(any(t.startswith("Die Kopie, die Kessimbra Veloro geöffnet hat, enthält die Bibliothek, wie sie bei "
                               "Änderung 5 war") for t in texts), "how much is newer: %r" % texts)
        check(not any("Nichts geht verloren" in t or "Nothing is lost" in t for t in texts), "no false comfort: %r" % texts)
        quit_and_wait(c, proc)


def later_snapshot_beside_an_older_log(program, workdir, xvfb):
    """The library opened and quit with one settings folder (its log then
    kept), a rating with it, then a rating and a title with a second one,
    whose quit writes the library's snapshot; the first log put back: the
    first settings folder opens the library whole, asks nothing and names
    no older copy."""
    here = os.path.join(workdir, "later-snapshot")
    library = os.path.join(here, "lib")
    first, second = os.path.join(here, "first"), os.path.join(here, "second")
    with program_on(program, first, xvfb, library) as (proc, c):
        quit_and_wait(c, proc)
    older_log = open(os.path.join(library, "catalog.log"), "rb").read()
    with program_on(program, first, xvfb, library) as (proc, c):
        rate(c, 1, 1)
        quit_and_wait(c, proc)
    with program_on(program, second, xvfb, library) as (proc, c):
        rate(c, 1, 2)
        c.call("photo.setMeta", {"ids": [3], "title": "Zb"})
        want = values(c)
        quit_and_wait(c, proc)
    with open(os.path.join(library, "catalog.log"), "wb") as f:
        f.write(older_log)
    with program_on(program, first, xvfb, library) as (proc, c):
        got = values(c)
        check(got == want, "opened whole: %r, not %r" % (got, want))
        check(c.call("ui.inspect")["libraryProblem"] is None, "not refused")
        texts = notices(c)
        check(not any("older copy" in t for t in texts), "no older copy named: %r" % texts)
        quit_and_wait(c, proc)


def copy_without_its_log(program, workdir, xvfb):
    """Six edits and a quit (they stay in the log), the library copied
    without catalog.log (rsync --exclude catalog.log) and the copy opened
    with a settings folder of its own: the log is said to be missing; quit,
    the log put back: the next opening applies it, sets nothing aside and
    never says that nothing is missing."""
    here = os.path.join(workdir, "copy-without-log")
    library, copy, fresh = os.path.join(here, "lib"), os.path.join(here, "copy"), os.path.join(here, "fresh")
    with program_on(program, here, xvfb, library) as (proc, c):
        edits(c, range(6))
        want = values(c)
        quit_and_wait(c, proc)
    shutil.copytree(library, copy, ignore=shutil.ignore_patterns("catalog.log", "catalog.lock*"))
    with program_on(program, fresh, xvfb, copy) as (proc, c):
        wait_for(c, lambda: notices(c), lambda n: any("catalog.log) is missing" in t for t in n))
        quit_and_wait(c, proc)
    shutil.copyfile(os.path.join(library, "catalog.log"), os.path.join(copy, "catalog.log"))
    with program_on(program, fresh, xvfb, copy) as (proc, c):
        got = values(c)
        check(got == want, "the log put back applied: %r, not %r" % (got, want))
        texts = notices(c)
        check(not any("Nothing is missing" in t for t in texts), "no false comfort: %r" % texts)
        aside = [n for n in os.listdir(copy) if n.startswith("catalog.log.")]
        check(not aside, "nothing set aside: %r" % aside)
        quit_and_wait(c, proc)


def remove_tree(path):
    """rm -rf as it runs beside the program: a file the program renames or
    removes meanwhile (its catalog.id.tmp) is gone already, and one it
    makes meanwhile goes on the next pass."""
    def gone_meanwhile(function, name, info):
        if getattr(info[1], "errno", None) not in (errno.ENOENT, errno.ENOTEMPTY):
            raise info[1]
    while os.path.lexists(path):
        shutil.rmtree(path, onerror=gone_meanwhile)


def swap_in(source, library):
    """The folder at `library` made anew from `source` as many restore tools
    do it: cp -a source lib.new && rm -rf lib && mv lib.new lib."""
    subprocess.run(["cp", "-a", source, library + ".new"], check=True)
    remove_tree(library)
    os.rename(library + ".new", library)


def restored_folder(program, workdir, xvfb):
    """Fifteen edits, a quit, cp -a of the library, twenty-five more edits,
    the backup swapped in while the program runs and a kill 50 ms later:
    the next start offers every edit. Then five more, an older log copied
    in, a kill, and the folder moved to another file system and back: the
    same."""
    here = os.path.join(workdir, "restored-folder")
    library, backup = os.path.join(here, "lib"), os.path.join(here, "backup")
    copied_after_edits(program, here, xvfb, library, 15, backup)
    with program_on(program, here, xvfb, library) as (proc, c):
        edits(c, range(15, 40))
        want = values(c)
        swap_in(backup, library)
        time.sleep(0.05)
        kill(proc)
    with program_on(program, here, xvfb, library) as (proc, c):
        texts = notices(c)
        check(not any("put it back" in t for t in texts), "nothing false of the log: %r" % texts)
        kept_copy_holds(c, here, want, "restored: every acknowledged edit")
        edits(c, range(40, 42))
        older = older_log_kept(here, library)
        edits(c, range(42, 45))
        want = values(c)
        in_place(older, os.path.join(library, "catalog.log"))
        kill(proc)
    other_fs = "/dev/shm"
    if os.path.isdir(other_fs) and os.stat(other_fs).st_dev != os.stat(here).st_dev:
        away = os.path.join(other_fs, "ov-moved-%d" % os.getpid())
        shutil.move(library, away)
        shutil.move(away, library)
    else:
        print("moved across file systems: no other file system at /dev/shm; swapped in place instead")
        swap_in(library, library + ".copy")
        swap_in(library + ".copy", library)
    with program_on(program, here, xvfb, library) as (proc, c):
        kept_copy_holds(c, here, want, "moved away and back: every acknowledged edit")
        quit_and_wait(c, proc)


def another_librarys_snapshot(program, workdir, xvfb):
    """Library B's catalog.snap copied over A's while A is closed (B at a
    later change number), then while A runs, with a kill 50 ms after: A
    opens with every acknowledged value, B's file set aside and named."""
    here = os.path.join(workdir, "other-snapshot")
    mine, theirs = os.path.join(here, "A"), os.path.join(here, "B")
    with program_on(program, here, xvfb, theirs) as (proc, c):
        for ident in range(1, 15):
            rate(c, ident, 4)
        c.call("library.compact", {})  # (its snapshot at its last change)
        quit_and_wait(c, proc)
    their_snap = os.path.join(theirs, "catalog.snap")
    other = open(their_snap, "rb").read()
    with program_on(program, here, xvfb, mine) as (proc, c):
        for ident in range(1, 13):
            rate(c, ident, 2)
        want = ratings(c, 24)
        c.call("library.compact", {})
        quit_and_wait(c, proc)
    in_place(their_snap, os.path.join(mine, "catalog.snap"))

    def set_aside(texts):
        told = [t for t in texts if "never wrote of this library" in t]
        check(len(told) == 1, "the touched file named once: %r" % texts)
        name = re.search(r"catalog\.snap\.replaced-[0-9.]+", told[0])
        check(name and open(os.path.join(mine, name.group(0).rstrip(".")), "rb").read() == other,
              "set aside as it was: %r" % told)

    with program_on(program, here, xvfb, mine) as (proc, c):
        texts = wait_for(c, lambda: notices(c), lambda t: any("catalog.snap" in x for x in t))
        set_aside(texts)
        got = ratings(c, 24)
        check(got == want, "closed: the library as it was: %r, not %r" % (got, want))
        c.call("ui.resize", {"width": 1280, "height": 800})
        c.call("app.language.german")
        wait_for(c, lambda: widget_ids(c), lambda i: "button:noticeOk" in i)
        base.settled(c, "button:noticeOk")
        shot(c, here, "other-snapshot-de")
        c.call("app.language.english")
        for ident in (13, 14):
            rate(c, ident, 1)
        want = ratings(c, 24)
        in_place(their_snap, os.path.join(mine, "catalog.snap"))
        time.sleep(0.05)
        kill(proc)
    with program_on(program, here, xvfb, mine) as (proc, c):
        texts = wait_for(c, lambda: notices(c), lambda t: any("catalog.snap" in x for x in t))
        check(not any("Nothing is missing" in t and "catalog.log" in t for t in texts), "nothing false: %r" % texts)
        if info(c)["keptCopy"] is not None:
            take_kept_copy(c, here)
        got = ratings(c, 24)
        check(got == want, "killed: every acknowledged value: %r, not %r" % (got, want))
        quit_and_wait(c, proc)


def fill_up(folder):
    """A file that takes every byte left on the file system of `folder`."""
    with open(os.path.join(folder, "filler"), "wb") as f:
        try:
            while True:
                f.write(b"x" * 65536)
                f.flush()
        except OSError:
            pass


def own_record_fails(program, workdir, xvfb):
    """The settings folder on a small disk of its own that fills up while
    the program runs: every edit acknowledged, the window says once (in
    German) that the program's own record can't be written; an older log
    copied in and a kill 50 ms later. With room made, the next start never
    says that nothing is missing, and says what the log lost. Without a
    settings folder at all, the window says that there is no own record."""
    here = os.path.join(workdir, "own-record")
    library, config = os.path.join(here, "lib"), os.path.join(here, "config")
    os.makedirs(config, exist_ok=True)
    mounted = os.geteuid() == 0 and subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", config],
                                                   capture_output=True).returncode == 0
    if not mounted:
        print("own record on a full disk: skipped (no tmpfs can be mounted here)")
    try:
        if mounted:
            with program_on(program, here, xvfb, library, language="de") as (proc, c):
                edits(c, range(5))
                fill_up(config)
                edits(c, range(5, 7))
                older = older_log_kept(here, library)
                edits(c, range(7, 30))
                texts = wait_for(c, lambda: notices(c), lambda t: any("eigenes Protokoll" in x for x in t))
                check(len([t for t in texts if "eigenes Protokoll" in t]) == 1, "said once: %r" % texts)
                wait_for(c, lambda: widget_ids(c), lambda i: "button:noticeOk" in i)
                base.settled(c, "button:noticeOk")
                shot(c, here, "own-record-fails-de")
                in_place(older, os.path.join(library, "catalog.log"))
                time.sleep(0.05)
                kill(proc)
            os.remove(os.path.join(config, "filler"))
            with program_on(program, here, xvfb, library) as (proc, c):
                texts = wait_for(c, lambda: notices(c), lambda t: any("catalog.log" in x for x in t))
                check(not any("Nothing is missing" in t or "Nothing is lost" in t for t in texts),
                      "never that nothing is missing: %r" % texts)
                check(any(re.search(r"but changes up to \d+ had been written to it", t) for t in texts),
                      "what the log lost: %r" % texts)
                if info(c)["keptCopy"] is not None:
                    wait_for(c, lambda: widget_ids(c), lambda i: "button:keptCopyOpen" in i)
                    base.settled(c, "button:keptCopyOpen")
                    shot(c, here, "own-record-stopped-offer")
                quit_and_wait(c, proc)
    finally:
        if mounted:
            subprocess.run(["umount", "-l", config], capture_output=True)
    base.EXTRA_ENV["OMBREVALIS_CONFIG_DIR"] = ""
    try:
        with program_on(program, here, xvfb, os.path.join(here, "no-settings")) as (proc, c):
            texts = wait_for(c, lambda: notices(c), lambda t: any("has no settings folder" in x for x in t))
            check(len([t for t in texts if "has no settings folder" in t]) == 1, "said once: %r" % texts)
            edit(c, 0)
            quit_and_wait(c, proc)
    finally:
        base.EXTRA_ENV.pop("OMBREVALIS_CONFIG_DIR", None)


def another_computers_log(program, workdir, xvfb):
    """The library on a sync folder: another computer (its own settings
    folder) logs ten titles; its catalog.log is synced over the running
    library, which logged twelve ratings. Save Library As It Is Now keeps
    the twelve and offers a copy with the other computer's changes, which
    holds both."""
    here = os.path.join(workdir, "synced")
    mine, theirs = os.path.join(here, "lib"), os.path.join(here, "elsewhere")
    copied_after_edits(program, here, xvfb, mine, 4, theirs)
    # The other computer: where the library's catalog.id says it was, it
    # finds none of it.
    os.rename(mine, mine + ".away")
    base.EXTRA_ENV["OMBREVALIS_CONFIG_DIR"] = os.path.join(here, "config-elsewhere")
    os.makedirs(base.EXTRA_ENV["OMBREVALIS_CONFIG_DIR"], exist_ok=True)
    try:
        with program_on(program, here, xvfb, theirs) as (proc, c):
            for k in range(10):
                c.call("photo.setMeta", {"ids": [13 + k], "title": "theirs %d" % k})
            kill(proc)
    finally:
        base.EXTRA_ENV.pop("OMBREVALIS_CONFIG_DIR", None)
    os.rename(mine + ".away", mine)
    with program_on(program, here, xvfb, mine, language="en") as (proc, c):
        for ident in range(1, 13):
            rate(c, ident, 4)
        in_place(os.path.join(theirs, "catalog.log"), os.path.join(mine, "catalog.log"))
        wait_for(c, lambda: widget_ids(c), lambda i: "button:librarySaveAsIs" in i)
        base.settled(c, "button:librarySaveAsIs")
        c.call("ui.clickWidget", {"id": "button:librarySaveAsIs"})
        wait_for(c, lambda: widget_ids(c), lambda i: "button:keptCopyOpen" in i)
        base.settled(c, "button:keptCopyOpen")
        shot(c, here, "synced-log-offer")
        kept = [n for n in os.listdir(mine) if n.startswith("catalog.log.replaced-")]
        check(len(kept) == 1, "the other log kept aside: %r" % kept)
        take_kept_copy(c, here)
        titles = [c.call("photo.inspect", {"id": 13 + k})["meta"]["title"] for k in range(10)]
        check(titles == ["theirs %d" % k for k in range(10)], "the other computer's titles: %r" % titles)
        got = ratings(c, 12)
        check(got == [4] * 12, "this side's ratings: %r" % got)
        quit_and_wait(c, proc)


def rounds():
    """Every touch with every ending 50 and 300 ms after it (the restore's
    0.5 s after its last file; the older snapshot's after the snapshot
    lands) with OMBREVALIS_SLOW_BUDGET=long; else a random eight of them,
    each ending twice, and the older snapshot's SIGKILL at 50 and 300 ms."""
    table = []
    for touch in ROUND_TOUCHES:
        if touch in SNAPSHOT_TOUCHES:
            table += [(touch, when, "SIGKILL" if when != CLOSED else "Quit") for when in SNAPSHOT_WHEN]
            continue
        for ending in ROUND_ENDINGS:
            for delay in ((0.5,) if touch == "a restore landing file by file" else (0.05, 0.3)):
                table.append((touch, delay, ending))
    if os.environ.get("OMBREVALIS_SLOW_BUDGET") == "long":
        return table
    seed = int(os.environ.get("OMBREVALIS_ROUND_SEED", str(int(time.time()))))
    print("rounds: seed %d (OMBREVALIS_ROUND_SEED)" % seed)
    pick = random.Random(seed)
    chosen = []
    for ending in ROUND_ENDINGS:
        chosen += pick.sample([r for r in table if r[2] == ending and r[0] not in SNAPSHOT_TOUCHES], 2)
    # Each touch of catalog.snap once, each moment twice.
    for k, touch in enumerate(SNAPSHOT_TOUCHES):
        when = SNAPSHOT_WHEN[(k + seed) % len(SNAPSHOT_WHEN)]
        chosen.append((touch, when, "Quit" if when == CLOSED else "SIGKILL"))
    for delay in (0.05, 0.3):
        if (OLDER_SNAPSHOT, delay, "SIGKILL") not in chosen:
            chosen.append((OLDER_SNAPSHOT, delay, "SIGKILL"))
    return chosen


def scenario(args, workdir):
    values_of_both_sessions(args.program, workdir, args.xvfb)
    for how in ("older copy", "cut to nothing", "cut in its header"):
        overwritten_in_place(args.program, workdir, args.xvfb, how)
    for language in ("en", "de"):
        killed_before_the_answer(args.program, workdir, args.xvfb, language)
    kept_copy_declined(args.program, workdir, args.xvfb)
    another_librarys_log(args.program, workdir, args.xvfb)
    header_cut(args.program, workdir, args.xvfb)
    delivered_again(args.program, workdir, args.xvfb)
    quit_prompt_after_an_idle_touch(args.program, workdir, args.xvfb)
    quit_confirmed_over_the_channel(args.program, workdir, args.xvfb)
    identity_and_empty_logs(args.program, workdir, args.xvfb)
    two_sessions_copies(args.program, workdir, args.xvfb)
    for ending in ("killed", "quit"):
        later_session_logged(args.program, workdir, args.xvfb, ending)
    emptied_while_closed(args.program, workdir, args.xvfb)
    catalog_files_gone(args.program, workdir, args.xvfb)
    known_work_asked_about(args.program, workdir, args.xvfb)
    later_snapshot_beside_an_older_log(args.program, workdir, args.xvfb)
    copy_without_its_log(args.program, workdir, args.xvfb)
    restored_folder(args.program, workdir, args.xvfb)
    another_librarys_snapshot(args.program, workdir, args.xvfb)
    own_record_fails(args.program, workdir, args.xvfb)
    another_computers_log(args.program, workdir, args.xvfb)
    edited_under_the_dialog(args.program, workdir, args.xvfb)
    for n, (touch, delay, ending) in enumerate(rounds()):
        after_a_touch(args.program, workdir, args.xvfb, n, touch, delay, ending)
    theirs = another_librarys_log_file(args.program, workdir, args.xvfb)
    endings = ("SIGTERM", "SIGHUP", "SIGINT")
    for k, kind in enumerate(TOUCHES):
        if kind == "rsync --inplace" and not shutil.which("rsync"):
            print("rsync part skipped: rsync is not installed")
            continue
        touched_while_idle(args.program, workdir, args.xvfb, kind, "SIGKILL", theirs)
        touched_while_idle(args.program, workdir, args.xvfb, kind, endings[k % 3], theirs)


def main():
    return run_scenario("ov-library-files-e2e-", scenario)


if __name__ == "__main__":
    sys.exit(main())
