#!/usr/bin/env python3
"""What a user did is not lost, end to end in the window.

Starts `ombrevalis` on libraries in a working folder (under SDL's offscreen
driver or under `xvfb-run -a`) and checks, through the control channel and
the window:

- the library's catalog.log replaced underneath the running program (as a
  sync tool or a restored backup does): the next edits are refused with the
  error, the window offers to save the library as it is now or to quit
  (English and German pictures looked at), saving keeps the other file and
  lets edits through again, and after a kill every acknowledged edit is
  there;
- a sidecar the program wrote, changed by exiftool (rating, label,
  keyword): the next automatic write keeps all three, and the notice names
  the photo;
- a 0-byte catalog.log after a clean close: nothing is missing and nothing
  is said; after a crash: the change it held, which the library's own log
  holds, is offered back (the German offer looked at); a new library
  killed before its first change: no missing-log notice;
- quitting while the closing snapshot cannot be written: app.quit answers
  with the prompt, which says that the log holds every change; Try Saving
  Again quits once the snapshot can be written, Quit Anyway quits at once
  (no box blocks), and the library reopens whole;
- a library folder that can't be written: the "couldn't be opened" window
  with its four ways out; a folder that turns read-only while the library
  is open: the next failed write says so in the window;
- the library open in another copy of the program: a temporary session's
  imported, rated and titled photos are asked about before Try Again or
  app.openLibrary opens the library (the German question looked at);
- a cut lossy DNG marked "Preview only": its export is its embedded
  preview;
- a library opened on a folder others may open (0755) that holds another
  file of the user's: the folder is left as it is, the library's files
  are 0600, and the window says once, in German, that others can open it.

    library_safety_e2e_test.py --program build/apps/ombrevalis/ombrevalis [--xvfb]

Screenshots stay in the working folder (kept with --keep). Exit status 77
(skipped) when a tool it needs is missing.
"""

import contextlib
import fcntl
import os
import shutil
import signal
import struct
import subprocess
import sys

import ui_e2e_test as base
from ui_e2e_test import check, quit_and_wait, wait_for, widget_ids


FS_IOC_GETFLAGS = 0x80086601
FS_IOC_SETFLAGS = 0x40086602
FS_IMMUTABLE_FL = 0x10


def run(program, here, xvfb, library, extra=()):
    """The program on `library`, its client, and the process."""
    os.makedirs(os.path.join(here, "config"), exist_ok=True)
    return base.start_on(program, here, xvfb, library, extra)


@contextlib.contextmanager
def program_on(program, here, xvfb, library, extra=(), language=None):
    """The program on `library` and its client, for a with-block; the
    program is ended (killed if it still runs) when the block is left. With
    a `language` ("en" or "de") its window is sized for screenshots and
    speaks that language."""
    proc, c = run(program, here, xvfb, library, extra)
    try:
        with c:
            if language is not None:
                c.call("ui.resize", {"width": 1280, "height": 800})
                if language == "de":
                    c.call("app.language.german")
            yield proc, c
    finally:
        base.end(proc)


def notices(c):
    return [n["text"] for n in c.call("ui.inspect")["notices"]]


def refused(c, method, params):
    reply = c.request(method, params)
    check(not reply.get("ok"), "%s was refused: %r" % (method, reply))
    return reply.get("error", "")


def rating(c, ident):
    return c.call("photo.inspect", {"id": ident})["rating"]


def shot(c, workdir, name):
    path = os.path.join(workdir, name + ".png")
    c.screenshot(path)
    return path


def folder_locked(path, on):
    """Makes a folder refuse writes (immutable for root, who may write
    anywhere, else without write permission) or writable again; False when
    that can't be done here."""
    if os.geteuid() != 0:
        os.chmod(path, 0o555 if on else 0o755)
        return True
    try:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    except OSError:
        return False
    try:
        buf = bytearray(struct.pack("i", 0))
        fcntl.ioctl(fd, FS_IOC_GETFLAGS, buf)
        flags = struct.unpack("i", buf)[0]
        flags = flags | FS_IMMUTABLE_FL if on else flags & ~FS_IMMUTABLE_FL
        fcntl.ioctl(fd, FS_IOC_SETFLAGS, struct.pack("i", flags))
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


# ---- the replaced log

def replaced_log(program, workdir, xvfb, language):
    here = os.path.join(workdir, "replaced-" + language)
    library = os.path.join(here, "lib")
    with program_on(program, here, xvfb, library, language=language) as (proc, c):
        c.call("photo.rate", {"id": 1, "rating": 2})
        # A sync tool puts an older copy of the log in its place.
        shutil.copyfile(os.path.join(library, "catalog.log"), os.path.join(here, "other.log"))
        c.call("photo.rate", {"id": 2, "rating": 3})
        os.replace(os.path.join(here, "other.log"), os.path.join(library, "catalog.log"))
        other = open(os.path.join(library, "catalog.log"), "rb").read()
        for ident in (3, 4):
            error = refused(c, "photo.rate", {"id": ident, "rating": 4})
            check("saved in memory only: catalog.log was replaced by another file" in error, "the error: %r" % error)
        check(open(os.path.join(library, "catalog.log"), "rb").read() == other, "nothing went into the other file")
        wait_for(c, lambda: widget_ids(c), lambda i: "button:librarySaveAsIs" in i)
        check("button:libraryQuitUnsaved" in widget_ids(c), "the notice offers to quit")
        base.settled(c, "button:librarySaveAsIs")
        shot(c, here, "replaced-notice-" + language)
        c.call("ui.clickWidget", {"id": "button:librarySaveAsIs"})
        wait_for(c, lambda: widget_ids(c), lambda i: "button:librarySaveAsIs" not in i)
        base.library_work_ended(c)
        kept = [n for n in os.listdir(library) if n.startswith("catalog.log.replaced-")]
        check(kept == ["catalog.log.replaced-2"], "the other file kept: %r" % kept)
        check(open(os.path.join(library, kept[0]), "rb").read() == other, "kept as it was")
        c.call("photo.rate", {"id": 5, "rating": 5})
        # Killed now: every acknowledged edit is there.
        base.kill(proc)
    with program_on(program, here, xvfb, library) as (proc, c):
        got = [rating(c, i) for i in (1, 2, 3, 4, 5)]
        check(got == [2, 3, 4, 4, 5], "after the kill: %r" % got)
        quit_and_wait(c, proc)


# ---- a sidecar changed by another program

def write_jpeg(path, colour="#5080b0"):
    subprocess.run(["convert", "-size", "96x64", "xc:" + colour, "-quality", "95", path], check=True)


def sidecar_changed_elsewhere(program, workdir, xvfb, language):
    here = os.path.join(workdir, "sidecar-" + language)
    photos = os.path.join(here, "photos")
    os.makedirs(photos)
    write_jpeg(os.path.join(photos, "beach.jpg"))
    with program_on(program, here, xvfb, os.path.join(here, "lib"), ["--no-demo"], language=language) as (proc, c):
        c.call("library.xmpPreferences", {"autoWrite": True})
        report = c.call("library.import", {"paths": [photos], "mode": "add"})
        ident = report["imported"][0]
        c.call("photo.rate", {"id": ident, "rating": 3})
        side = os.path.join(photos, "beach.xmp")
        wait_for(c, lambda: os.path.exists(side), bool)
        subprocess.run(["exiftool", "-q", "-overwrite_original", "-XMP-xmp:Rating=1", "-XMP-xmp:Label=Purple",
                        "-XMP-dc:Subject+=fromOther", side], check=True)
        c.call("photo.flag", {"id": ident, "flag": "pick"})
        got = subprocess.run(["exiftool", "-s3", "-XMP-xmp:Rating", "-XMP-xmp:Label", "-XMP-dc:Subject", side],
                             capture_output=True, text=True, check=True).stdout.split("\n")
        check(got[:3] == ["1", "Purple", "fromOther"], "the other program's values stayed: %r" % got)
        flag = subprocess.run(["grep", "-c", "pick", side], capture_output=True, text=True).stdout.strip()
        check(flag != "0", "the new flag is written")
        p = c.call("photo.inspect", {"id": ident})
        keywords = p["meta"]["keywords"]
        check(p["rating"] == 1 and p["label"] == "purple" and "fromOther" in keywords,
              "the library took them in: %r" % [p["rating"], p["label"], keywords])
        texts = wait_for(c, lambda: notices(c), lambda n: any("beach.jpg" in t for t in n))
        check(len([t for t in texts if "beach.jpg" in t]) == 1, "one notice: %r" % texts)
        wait_for(c, lambda: widget_ids(c), lambda i: "button:noticeOk" in i)
        base.settled(c, "button:noticeOk")
        shot(c, here, "sidecar-notice-" + language)
        quit_and_wait(c, proc)


# ---- logs after a crash

def damaged_and_missing_logs(program, workdir, xvfb):
    here = os.path.join(workdir, "logs")
    library = os.path.join(here, "lib")
    with program_on(program, here, xvfb, library) as (proc, c):
        c.call("photo.rate", {"id": 1, "rating": 4})
        quit_and_wait(c, proc)
    # Emptied after the library was closed (as a program that opened it
    # and changed nothing may leave it): the snapshot holds every change.
    open(os.path.join(library, "catalog.log"), "w").close()
    with program_on(program, here, xvfb, library) as (proc, c):
        wait_for(c, lambda: c.call("catalog.query", {})["photos"], bool)
        texts = notices(c)
        check(not any("catalog.log" in t for t in texts), "no damaged-log notice: %r" % texts)
        check(rating(c, 1) == 4, "the change is there")
        check(not os.path.exists(os.path.join(library, "catalog.log.damaged-1")), "nothing set aside")
        quit_and_wait(c, proc)
    # Emptied while a change stood in it only: the library's own log (in
    # the settings folder) holds it, and the next start offers it back.
    with program_on(program, here, xvfb, library) as (proc, c):
        c.call("photo.rate", {"id": 2, "rating": 3})
        base.kill(proc)
    open(os.path.join(library, "catalog.log"), "w").close()
    with program_on(program, here, xvfb, library, language="de") as (proc, c):
        wait_for(c, lambda: widget_ids(c), lambda i: "button:keptCopyOpen" in i)
        texts = notices(c)
        check(not any("put it back" in t for t in texts), "nothing to put back: %r" % texts)
        base.settled(c, "button:keptCopyOpen")
        shot(c, here, "own-log-offer-de")
        c.call("ui.clickWidget", {"id": "button:keptCopyOpen"})
        wait_for(c, lambda: widget_ids(c), lambda i: "button:keptCopyOpen" not in i)
        check(rating(c, 2) == 3, "the change is back")
        quit_and_wait(c, proc)

    # A new library killed before its first change: nothing is missing.
    fresh = os.path.join(here, "fresh")
    with program_on(program, here, xvfb, fresh) as (proc, c):
        wait_for(c, lambda: c.call("catalog.query", {})["photos"], bool)
        base.kill(proc)
    check(os.path.exists(os.path.join(fresh, "catalog.lock.owner")), "the kill left the lock's record")
    with program_on(program, here, xvfb, fresh) as (proc, c):
        # The library's notices come with its opening, before the window
        # answers its first request.
        wait_for(c, lambda: c.call("catalog.query", {})["photos"], bool)
        texts = notices(c)
        check(not any("catalog.log" in t for t in texts), "no missing-log notice: %r" % texts)
        quit_and_wait(c, proc)


# ---- quitting when the closing snapshot fails

def failed_closing_snapshot(program, workdir, xvfb):
    here = os.path.join(workdir, "quit")
    library = os.path.join(here, "lib")
    blocker = os.path.join(library, "catalog.snap.tmp", "x")
    with program_on(program, here, xvfb, library) as (proc, c):
        c.call("ui.resize", {"width": 1280, "height": 800})
        c.call("photo.rate", {"id": 1, "rating": 5})
        os.makedirs(blocker)  # no snapshot can be written now
        answer = c.call("app.quit")
        prompt = (answer or {}).get("quitPrompt", "")
        check(prompt.startswith("Kessimbra Veloro couldn't write the library's closing snapshot: ") and
              "Nothing is lost: every change is in the library's change log (catalog.log)" in prompt,
              "app.quit answers with the prompt: %r" % answer)
        ids = wait_for(c, lambda: widget_ids(c), lambda i: "button:quitRetry" in i)
        check("button:quitAnyway" in ids, "Quit Anyway is offered")
        base.settled(c, "button:quitRetry")
        shot(c, here, "closing-prompt")
        # Quit Anyway: the window goes at once, nothing waits for a box.
        c.call("ui.clickWidget", {"id": "button:quitAnyway"})
        proc.wait(timeout=30)
    shutil.rmtree(os.path.join(library, "catalog.snap.tmp"))
    with program_on(program, here, xvfb, library) as (proc, c):
        check(rating(c, 1) == 5, "the log held the change")
        c.call("ui.resize", {"width": 1280, "height": 800})
        c.call("app.language.german")
        c.call("photo.rate", {"id": 2, "rating": 3})
        os.makedirs(blocker)
        answer = c.call("app.quit")
        check("Nichts geht verloren" in (answer or {}).get("quitPrompt", ""), "asked again, in German: %r" % answer)
        wait_for(c, lambda: widget_ids(c), lambda i: "button:quitRetry" in i)
        base.settled(c, "button:quitRetry")
        shot(c, here, "closing-prompt-de")
        shutil.rmtree(os.path.join(library, "catalog.snap.tmp"))
        c.call("ui.clickWidget", {"id": "button:quitRetry"})
        proc.wait(timeout=30)
        check(proc.returncode == 0, "saved and quit: status %r" % proc.returncode)
    with open(os.path.join(library, "catalog.snap")) as f:
        check('"rating":3' in f.read(), "the closing snapshot holds the change")


# ---- a library folder that can't be written

def read_only_library(program, workdir, xvfb):
    here = os.path.join(workdir, "readonly")
    library = os.path.join(here, "lib")
    with program_on(program, here, xvfb, library) as (proc, c):
        quit_and_wait(c, proc)
    if not folder_locked(library, True):
        print("read-only library: skipped, the folder can't be made read-only here")
        return
    try:
        with program_on(program, here, xvfb, library) as (proc, c):
            c.call("ui.resize", {"width": 1280, "height": 800})
            ids = wait_for(c, lambda: widget_ids(c), lambda i: "button:libraryTemporary" in i)
            for w in ["button:libraryRetry", "button:libraryChoose", "button:libraryQuit"]:
                check(w in ids, "the problem window has %s" % w)
            problem = c.call("ui.inspect")["libraryProblem"]
            check(problem["error"].startswith("The library folder can't be written to ("), "the reason: %r" % problem)
            check("could not be locked" not in problem["error"], "not the lock's reason")
            base.settled(c, "button:libraryRetry")
            shot(c, here, "read-only-problem")
            # Writable again: Try Again opens it.
            folder_locked(library, False)
            c.call("ui.clickWidget", {"id": "button:libraryRetry"})
            wait_for(c, lambda: c.call("ui.inspect")["libraryProblem"], lambda p: p is None)
            # Read-only while open: the next write that fails says so
            # (in German here).
            c.call("app.language.german")
            check(folder_locked(library, True), "the folder turned read-only")
            c.call("photo.rate", {"id": 1, "rating": 2})
            refused(c, "library.compact", {})
            texts = wait_for(c, lambda: notices(c), lambda n: any("kann nicht mehr geschrieben werden" in t for t in n))
            check(any(library in t for t in texts), "the notice names the folder: %r" % texts)
            wait_for(c, lambda: widget_ids(c), lambda i: "button:noticeOk" in i)
            base.settled(c, "button:noticeOk")
            shot(c, here, "read-only-notice")
            c.call("ui.clickWidget", {"id": "button:noticeOk"})
            answer = c.call("app.quit")
            prompt = (answer or {}).get("quitPrompt", "")
            check("abschließenden Schnappschuss der Bibliothek nicht schreiben" in prompt, "quitting asks: %r" % answer)
            wait_for(c, lambda: widget_ids(c), lambda i: "button:quitRetry" in i)
            base.settled(c, "button:quitRetry")
            folder_locked(library, False)
            c.call("ui.clickWidget", {"id": "button:quitRetry"})
            proc.wait(timeout=30)
    finally:
        folder_locked(library, False)


# ---- the ways out of a session that saves nothing

def photos_folder(here):
    """A folder of two small JPEGs in `here`."""
    photos = os.path.join(here, "photos")
    os.makedirs(photos)
    for name, colour in (("a.jpg", "#5080b0"), ("b.jpg", "#b08050")):
        write_jpeg(os.path.join(photos, name), colour)
    return photos


def temporary_session_with_work(c, photos):
    """Continue Without Saving clicked on the window that says why the
    library couldn't be opened, then the photos in `photos` imported,
    rated 4 and titled "kept"."""
    wait_for(c, lambda: widget_ids(c), lambda i: "button:libraryTemporary" in i)
    base.settled(c, "button:libraryTemporary")
    c.call("ui.clickWidget", {"id": "button:libraryTemporary"})
    wait_for(c, lambda: c.call("ui.inspect")["libraryProblem"], lambda p: p["temporarySession"])
    report = c.call("library.import", {"paths": [photos], "mode": "add"})
    for ident in report["imported"]:
        c.call("photo.rate", {"id": ident, "rating": 4})
        c.call("photo.setMeta", {"ids": [ident], "title": "kept"})


def temporary_session_doors(program, workdir, xvfb):
    """The library open in another copy of the program: Continue Without
    Saving, two photos imported, rated and titled; the other copy quits.
    Open Library… in the banner, then Try Again, asks as Quit does (the
    German question looked at), Cancel keeps the session's work; over the
    control channel app.openLibrary asks too, and ui.dialog.confirm opens
    the library."""
    here = os.path.join(workdir, "temporary")
    library = os.path.join(here, "lib")
    photos = photos_folder(here)
    with program_on(program, here, xvfb, library) as (holder, h):
        second = os.path.join(here, "second")
        with program_on(program, second, xvfb, library) as (proc, c):
            c.call("ui.resize", {"width": 1280, "height": 800})
            temporary_session_with_work(c, photos)
            check(c.call("ui.inspect")["libraryProblem"]["changesAtRisk"], "the session has work to lose")
            quit_and_wait(h, holder)
            c.call("app.language.german")
            base.settled(c, "button:libraryReopen")
            c.call("ui.clickWidget", {"id": "button:libraryReopen"})
            wait_for(c, lambda: widget_ids(c), lambda i: "button:libraryRetry" in i)
            base.settled(c, "button:libraryRetry")
            c.call("ui.clickWidget", {"id": "button:libraryRetry"})
            prompt = wait_for(c, lambda: c.call("ui.inspect")["quitPrompt"], bool)
            check("Eine Bibliothek öffnen und sie verwerfen?" in prompt["text"], "Try Again asks: %r" % prompt)
            check(c.call("ui.inspect")["libraryProblem"] is not None, "nothing opened before the answer")
            base.settled(c, "quitPrompt:cancel")
            shot(c, here, "switch-prompt-de")
            c.call("ui.clickWidget", {"id": "quitPrompt:cancel"})
            wait_for(c, lambda: c.call("ui.inspect")["quitPrompt"], lambda p: p is None)
            check(len(c.call("catalog.query", {})["photos"]) == 2, "the session's work stays")
            answer = c.call("app.openLibrary", {"path": library})
            check(answer and answer.get("switchPrompt"), "app.openLibrary asks too: %r" % answer)
            c.call("ui.dialog.confirm")
            wait_for(c, lambda: c.call("ui.inspect")["libraryProblem"], lambda p: p is None)
            titles = [p["title"] for p in c.call("catalog.query", {})["photos"]]
            check(len(titles) == 24 and "kept" not in titles, "the library as it is on disk: %r" % titles)
            quit_and_wait(c, proc)


def temporary_session_ended(program, workdir, xvfb, sig):
    """The library open in another copy of the program: Continue Without
    Saving, two photos imported, rated and titled, then the session ended
    by a logout's SIGHUP or a shutdown's SIGTERM, which can't ask: it ends
    in order, the next start names where the work was kept (looked at in
    German), and that library holds every change."""
    here = os.path.join(workdir, "temporary-" + sig.name)
    library = os.path.join(here, "lib")
    photos = photos_folder(here)
    second = os.path.join(here, "second")
    with program_on(program, here, xvfb, library) as (holder, h):
        proc, c = run(program, second, xvfb, library)
        try:
            with c:
                temporary_session_with_work(c, photos)
            proc.send_signal(sig)
            status = proc.wait(timeout=60 * base.SLOWER)
        finally:
            base.end(proc)
        check(status == 0, "%s ends the session in order: status %r" % (sig.name, status))
        quit_and_wait(h, holder)
    kept_in = os.path.join(second, "config", "Kept Sessions")
    kept = [n for n in os.listdir(kept_in) if os.path.isdir(os.path.join(kept_in, n))]
    check(len(kept) == 1, "the work kept as a library: %r" % os.listdir(kept_in))
    folder = os.path.join(kept_in, kept[0])
    with program_on(program, second, xvfb, library, language="de") as (proc, c):
        told = wait_for(c, lambda: [t for t in notices(c) if t.startswith("Die letzte Sitzung lief ohne Bibliothek")],
                        lambda t: len(t) == 1)
        check("Ihre 2 Fotos und deren Änderungen wurden als eigene Bibliothek in " + folder + " aufbewahrt" in told[0],
              "where it was kept, in German: %r" % told)
        base.settled(c, "button:noticeOk")
        shot(c, here, "kept-session-de")
        c.call("app.language.english")
        answer = c.call("app.openLibrary", {"path": folder})
        check(answer and answer.get("path") == folder, "the kept library opens: %r" % answer)
        got = [(p["title"], p["rating"]) for p in c.call("catalog.query", {})["photos"]]
        check(sorted(got) == [("kept", 4), ("kept", 4)], "every change kept: %r" % got)
        quit_and_wait(c, proc)
    # Told once.
    with program_on(program, second, xvfb, library) as (proc, c):
        check(not any(t.startswith("The last session ran without a library") or
                      t.startswith("Die letzte Sitzung lief ohne Bibliothek") for t in notices(c)),
              "told once: %r" % notices(c))
        quit_and_wait(c, proc)


# ---- a preview-only DNG

TYPES = {1: ("B", 1), 3: ("H", 2), 4: ("I", 4), 10: ("i", 4)}


def tiff_file(ifds, blobs):
    """A little-endian TIFF of `ifds` (the first is IFD0; the others are
    reached through the values ("ifd", k) a tag 330 gives), each a list of
    (tag, type, values), where a value ("blob", k) is the offset of
    blobs[k], written after the IFDs and their values. Returns the bytes
    and the blobs' offsets."""
    sizes = [2 + 12 * len(entries) + 4 for entries in ifds]
    at = [8]
    for size in sizes[:-1]:
        at.append(at[-1] + size)
    extra_at = at[-1] + sizes[-1]
    extra = b""
    out_ifds = []

    def resolve(v):
        if isinstance(v, tuple) and v[0] == "ifd":
            return at[v[1]]
        if isinstance(v, tuple) and v[0] == "blob":
            return blob_at[v[1]]
        return v

    # Out-of-line values first, to know where the blobs go.
    counted = 0
    for entries in ifds:
        for tag, kind, values in entries:
            fmt, unit = TYPES[kind]
            size = unit * len(values) * (2 if kind == 10 else 1)
            if size > 4:
                counted += size + (size & 1)
    blob_at = []
    pos = extra_at + counted
    for b in blobs:
        blob_at.append(pos)
        pos += len(b)
    for index, entries in enumerate(ifds):
        body = struct.pack("<H", len(entries))
        for tag, kind, values in sorted(entries):
            fmt, unit = TYPES[kind]
            values = [resolve(v) for v in values]
            packed = struct.pack("<" + fmt * (len(values) * (2 if kind == 10 else 1)),
                                 *(x for v in values for x in (v if kind == 10 else (v,))))
            count = len(values)
            if len(packed) > 4:
                offset = extra_at + len(extra)
                extra += packed + (b"\0" if len(packed) & 1 else b"")
                body += struct.pack("<HHII", tag, kind, count, offset)
            else:
                body += struct.pack("<HHI", tag, kind, count) + packed.ljust(4, b"\0")
        out_ifds.append(body + struct.pack("<I", 0))
    data = b"II" + struct.pack("<HI", 42, 8) + b"".join(out_ifds) + extra
    return data + b"".join(blobs), blob_at


def cut_lossy_dng(path, preview):
    """A DNG whose IFD0 is the camera's JPEG preview and whose raw (linear
    RGB in two lossy JPEG tiles) the file ends inside."""
    tile = os.path.join(os.path.dirname(path), "tile.jpg")
    subprocess.run(["convert", "-size", "128x128", "xc:#c83c5a", "-quality", "90", tile], check=True)
    tile_bytes = open(tile, "rb").read()
    preview_bytes = open(preview, "rb").read()
    identity = [(1 if r == c else 0, 1) for r in range(3) for c in range(3)]
    ifd0 = [(254, 4, [1]), (256, 4, [96]), (257, 4, [64]), (259, 3, [7]), (262, 3, [6]), (273, 4, [("blob", 0)]),
            (277, 3, [3]), (278, 4, [64]), (279, 4, [len(preview_bytes)]), (330, 4, [("ifd", 1)]),
            (50706, 1, [1, 4, 0, 0]), (50721, 10, identity), (50778, 3, [21])]
    raw = [(254, 4, [0]), (256, 4, [256]), (257, 4, [128]), (258, 3, [8, 8, 8]), (259, 3, [34892]),
           (262, 3, [34892]), (277, 3, [3]), (322, 4, [128]), (323, 4, [128]),
           (324, 4, [("blob", 1), ("blob", 2)]), (325, 4, [len(tile_bytes), len(tile_bytes)])]
    data, blob_at = tiff_file([ifd0, raw], [preview_bytes, tile_bytes, tile_bytes])
    with open(path, "wb") as f:
        f.write(data[:blob_at[2] + 300])  # cut inside the raw's second tile


def preview_only_export(program, workdir, xvfb):
    here = os.path.join(workdir, "preview-only")
    photos = os.path.join(here, "photos")
    out = os.path.join(here, "out")
    os.makedirs(photos)
    os.makedirs(out)
    preview = os.path.join(here, "preview.jpg")
    write_jpeg(preview, "#2878c8")
    dng = os.path.join(photos, "cut.dng")
    cut_lossy_dng(dng, preview)
    with program_on(program, here, xvfb, os.path.join(here, "lib"), ["--no-demo"]) as (proc, c):
        report = c.call("library.import", {"paths": [photos], "mode": "add"})
        check(report["imported"], "the DNG was imported: %r" % report)
        ident = report["imported"][0]
        p = c.call("photo.inspect", {"id": ident})
        check(p.get("preview_only"), "marked preview-only: %r" % p.get("preview_only"))
        c.call("app.export", {"ids": [ident], "dir": out, "format": "png"})
        files = wait_for(c, lambda: sorted(os.listdir(out)), lambda f: any(n.endswith(".png") for n in f), tries=600)
        exported = os.path.join(out, [n for n in files if n.endswith(".png")][0])
        size = subprocess.run(["identify", "-format", "%w %h", exported], capture_output=True, text=True,
                              check=True).stdout.split()
        check(size == ["96", "64"], "the export has the preview's size: %r" % size)
        r = subprocess.run(["compare", "-metric", "MAE", exported, preview, "null:"], capture_output=True, text=True)
        mae = float((r.stderr or r.stdout).split()[0])
        check(mae <= 3 * 257, "the export is the embedded preview within a few levels (MAE %.0f of 65535)" % mae)
        quit_and_wait(c, proc)


# ---- a library folder others may open

def readable_folder(program, workdir, xvfb):
    here = os.path.join(workdir, "readable")
    library = os.path.join(here, "lib")
    os.makedirs(library)
    with open(os.path.join(library, "notes.txt"), "w") as f:
        f.write("mine\n")
    os.chmod(library, 0o755)
    said = "Andere Benutzer dieses Computers können den Bibliotheksordner %s öffnen." % library
    with program_on(program, here, xvfb, library, ["--no-demo"], language="de") as (proc, c):
        texts = wait_for(c, lambda: notices(c), lambda n: any(t.startswith(said) for t in n))
        check(len([t for t in texts if t.startswith(said)]) == 1, "said once: %r" % texts)
        check(os.stat(library).st_mode & 0o777 == 0o755, "the folder is left as it is")
        for name in ("catalog.snap", "catalog.lock"):
            mode = os.stat(os.path.join(library, name)).st_mode & 0o777
            check(mode == 0o600, "%s is its owner's alone: %o" % (name, mode))
        wait_for(c, lambda: widget_ids(c), lambda i: "button:noticeOk" in i)
        base.settled(c, "button:noticeOk")
        shot(c, here, "readable-folder-de")
        quit_and_wait(c, proc)


def scenario(args, workdir):
    for language in ("en", "de"):
        replaced_log(args.program, workdir, args.xvfb, language)
    if shutil.which("exiftool"):
        for language in ("en", "de"):
            sidecar_changed_elsewhere(args.program, workdir, args.xvfb, language)
    else:
        print("sidecar part skipped: exiftool is not installed")
    damaged_and_missing_logs(args.program, workdir, args.xvfb)
    failed_closing_snapshot(args.program, workdir, args.xvfb)
    read_only_library(args.program, workdir, args.xvfb)
    if shutil.which("convert"):
        temporary_session_doors(args.program, workdir, args.xvfb)
        for sig in (signal.SIGTERM, signal.SIGHUP):
            temporary_session_ended(args.program, workdir, args.xvfb, sig)
    else:
        print("temporary session part skipped: ImageMagick's convert is not installed")
    preview_only_export(args.program, workdir, args.xvfb)
    readable_folder(args.program, workdir, args.xvfb)


def run_scenario(prefix, scenario):
    """Runs scenario(args, workdir) in a new working folder (the shared
    runner's, kept when it fails or with --keep); the exit status."""
    args = base.window_test_args()
    if base.tools_missing(args.xvfb):
        return base.SKIP
    base.demo_pictures_at_most(base.DEMO_UNSEEN)
    return base.run_in_folder(args, prefix, lambda program, workdir, xvfb: scenario(args, workdir))


def main():
    return run_scenario("ov-library-safety-e2e-", scenario)


if __name__ == "__main__":
    sys.exit(main())
