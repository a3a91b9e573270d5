#!/usr/bin/env python3
"""Texts the window shows from outside its own widgets, in its language.

The program starts in German and then in Japanese (OMBREVALIS_LANGUAGE, a
fresh settings folder), each time with a damaged ui.json. The start-up
notice it shows (ui.inspect's notices, as shown) is the catalog's sentence
around the file's name, the JSON reader's reason in the language too; the
menu tree reports the titles and labels the window draws, shortcuts as
this platform writes them (Ctrl, never Cmd); Export with Previous before
any export shows the catalog's error toast. Then a library that another
program holds, and one whose snapshot a newer version wrote (format 999):
the library-problem window gives the catalog's reason, the library's path
once.
(Which texts reach the catalogs is checked by tests_ui_i18n.)

    window_texts_e2e_test.py --program build/apps/ombrevalis/ombrevalis [--xvfb]

Exit status 77 (skipped) when a tool it needs is missing.
"""

import fcntl
import json
import os
import re
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ui_e2e_test as base  # noqa: E402
from ui_e2e_test import check, wait_for, widget_ids, ui_client, TOKEN, SKIP  # noqa: E402

CATALOGS = os.path.join(HERE, "..", "..", "libs", "ui", "i18n")
DAMAGED = "The app settings ({}) are damaged ({}). Defaults are used; nothing is saved in this session."
EOF_VALUE = "EOF while parsing a value"
NOTHING_EXPORTED = "nothing exported yet — use Export…"
HELD = "This library is already open in {}. Close it there first."
NEWER = ("this library was written by a newer version of Kessimbra Veloro ({}); update Kessimbra Veloro to open it. "
         "The library was left unchanged.")
NEWER_SNAP = "{} is catalog format v{}"
NEWER_READS = "{}; this version reads catalog format v{} and older"
LOG_DAMAGED = ("The library's change log was damaged. Kessimbra Veloro kept a copy of it as {} in the library folder "
               "and recovered every change up to the damage; changes after it may be missing.")
LOG_TORN = ("The last change written before Kessimbra Veloro stopped was incomplete ({} bytes) and was left out; "
            "every earlier change is there.")
LOG_MIDDLE = ("The library's change log (catalog.log) was damaged in its middle. Kessimbra Veloro recovered every "
              "change up to the damage (change {}) and kept the whole log, with the later records it could not apply, "
              "as {} in the library folder: the changes after the damage are not in the library.")
FILE_PROBLEM = "Library file problem"


def catalog(tag):
    with open(os.path.join(CATALOGS, tag + ".json"), encoding="utf-8") as f:
        return json.load(f)


def pieces(template):
    """The literal pieces of a template, without its placeholders."""
    return [p for p in template.split("{}") if p.strip()]


def menu_items(nodes):
    for n in nodes:
        if n.get("kind") == "item":
            yield n
        yield from menu_items(n.get("children") or [])


def damaged_settings(args, tag, cat, workdir):
    here = os.path.join(workdir, tag)
    os.makedirs(os.path.join(here, "config"))
    with open(os.path.join(here, "config", "ui.json"), "w") as f:
        f.write('{"thumbSize": ')
    proc, port = base.start(args.program, here, args.xvfb, ("--memory",))
    try:
        with ui_client.Client(port, TOKEN) as c:
            wait_for(c, lambda: widget_ids(c), lambda i: "button:noticeOk" in i)
            text = c.call("ui.inspect")["notices"][0]["text"]
            for piece in pieces(cat[DAMAGED]) + [cat[EOF_VALUE]]:
                check(piece in text, "%s: the notice says %r: %r" % (tag, piece, text))
            check("Defaults are used" not in text and EOF_VALUE not in text, "%s: no English in %r" % (tag, text))
            base.at_rest(c, os.path.join(here, "notice.png"))
            base.settled(c, "button:noticeOk")
            c.call("ui.clickWidget", {"id": "button:noticeOk"})
            wait_for(c, lambda: widget_ids(c), lambda i: "button:noticeOk" not in i)

            tree = c.call("ui.menu.tree")
            titles = [m["label"] for m in tree]
            check(titles[0] == cat["File"] and titles[-1] == cat["Help"], "%s: the menu titles drawn: %r" % (tag, titles))
            items = list(menu_items([n for m in tree for n in m["children"]]))
            add = next(i for i in items if i["id"] == "file.addPhotos")
            # Key names as the desktops of the language write them.
            keys = {"de": "Strg+Umschalt+I", "fr": "Ctrl+Maj+I", "es": "Ctrl+Mayús+I"}.get(tag, "Ctrl+Shift+I")
            check(add["label"] == cat["Import Photos…"] and add["shortcut"] == keys,
                  "%s: the import item as drawn: %r" % (tag, add))
            cmd = [i for i in items if "Cmd" in (i.get("shortcut") or "")]
            check(not cmd, "%s: shortcuts as Linux writes them: %r" % (tag, cmd[:3]))

            try:
                c.call("ui.menu.invoke", {"command": "app.exportPrevious"})
                check(False, "Export with Previous before any export is refused")
            except ui_client.ControlError as e:
                check(str(e) == NOTHING_EXPORTED, "the channel hears the English refusal: %s" % e)
            toasts = wait_for(c, lambda: c.call("ui.inspect")["toasts"], bool)
            check(toasts[0]["kind"] == "error" and toasts[0]["text"] == cat[NOTHING_EXPORTED],
                  "%s: the error toast: %r" % (tag, toasts))
            base.at_rest(c, os.path.join(here, "toast.png"))
            c.call("app.quit", {"discard": True})
        proc.wait(timeout=30)
    finally:
        base.end(proc)


def problem_shown(args, here, library, look):
    """Starts the program on `library`, hands what its library-problem
    window shows (ui.inspect's libraryProblem) to `look`, takes a picture
    of the window and quits."""
    proc, port = base.start(args.program, here, args.xvfb, ("--library", library))
    try:
        with ui_client.Client(port, TOKEN) as c:
            wait_for(c, lambda: widget_ids(c), lambda i: "button:libraryTemporary" in i)
            look(c.call("ui.inspect")["libraryProblem"])
            base.settled(c, "button:libraryTemporary")
            base.at_rest(c, os.path.join(here, "library-problem.png"))
            c.call("app.quit", {"discard": True})
        proc.wait(timeout=30)
    finally:
        base.end(proc)


def held_library(args, tag, cat, workdir):
    here = os.path.join(workdir, tag + "-held")
    library = os.path.join(here, "Library")
    os.makedirs(os.path.join(here, "config"))
    os.makedirs(library)

    def look(problem):
        check(problem["error"].startswith("This library is already open in"), "the problem: %r" % problem)
        for piece in pieces(cat[HELD]):
            check(piece in problem["text"], "%s: the problem says %r: %r" % (tag, piece, problem["text"]))
        check("already open" not in problem["text"], "%s: no English in %r" % (tag, problem["text"]))

    with open(os.path.join(library, "catalog.lock"), "a") as held:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        problem_shown(args, here, library, look)


def newer_library(args, tag, cat, workdir):
    here = os.path.join(workdir, tag + "-newer")
    library = os.path.join(here, "Library")
    os.makedirs(os.path.join(here, "config"))
    # A library this build makes, its snapshot then marked as a newer
    # version's.
    proc, c = base.start_on(args.program, here, args.xvfb, library)
    try:
        with c:
            check(c.call("ui.inspect")["libraryProblem"] is None, "the library made opens")
            base.quit_and_wait(c, proc)
    finally:
        base.end(proc)
    snap = os.path.join(library, "catalog.snap")
    check(os.path.exists(snap), "the library made has its snapshot")
    with open(snap, encoding="utf-8") as f:
        text = f.read()
    with open(snap, "w", encoding="utf-8") as f:
        f.write(re.sub(r'"version":\d+', '"version":999', text, count=1))

    def look(problem):
        check("newer version" in problem["error"], "the problem: %r" % problem)
        said = problem["text"]
        for piece in pieces(cat[NEWER]) + pieces(cat[NEWER_SNAP]) + pieces(cat[NEWER_READS]):
            check(piece.strip(" ;().") in said, "%s: the problem says %r: %r" % (tag, piece, said))
        for english in ("newer version", "catalog format", "couldn't", "can't open"):
            check(english not in said, "%s: no English in %r" % (tag, said))
        check("v999" in said and said.count(library) == 1, "%s: v999 and the path once in %r" % (tag, said))

    problem_shown(args, here, library, look)


def damaged_log(args, tag, cat, workdir, kind):
    """A library whose change log another program damaged (a line of
    garbage, then a record again) or cut inside its last record: the
    notice at start is the catalog's sentence under the catalog's title,
    shown at 340 × 560."""
    here = os.path.join(workdir, tag + "-log-" + kind)
    library = os.path.join(here, "Library")
    os.makedirs(os.path.join(here, "config"))
    proc, c = base.start_on(args.program, here, args.xvfb, library, extra=())
    try:
        with c:
            wait_for(c, lambda: c.call("catalog.query", {"limit": 5})["photos"], bool)
            base.quit_and_wait(c, proc)
    finally:
        base.end(proc)
    log = os.path.join(library, "catalog.log")
    with open(log, encoding="utf-8") as f:
        last = f.read().splitlines()[-1]
    with open(log, "a", encoding="utf-8") as f:
        if kind == "damaged":
            f.write("garbage line here\n" + last + "\n")
        else:
            f.write('{"seq":99,"crc":1,"op":{"op":"ba')
    # (A record after the damage makes it one in the log's middle.)
    english, fragments = ((LOG_DAMAGED, LOG_MIDDLE), ("was damaged", "may be missing", "in its middle")) \
        if kind == "damaged" else ((LOG_TORN,), ("was incomplete", "left out"))
    proc, port = base.start(args.program, here, args.xvfb, ("--library", library))
    try:
        with ui_client.Client(port, TOKEN) as c:
            c.call("ui.resize", {"width": 340, "height": 560})
            notices = wait_for(c, lambda: c.call("ui.inspect")["notices"],
                               lambda ns: any(n["title"] == cat[FILE_PROBLEM] for n in ns))
            text = next(n["text"] for n in notices if n["title"] == cat[FILE_PROBLEM])
            check(any(all(p.strip(" ;().") in text for p in pieces(cat[e])) for e in english),
                  "%s: the notice is the catalog's sentence: %r" % (tag, text))
            for fragment in fragments:
                check(fragment not in text, "%s: no English in %r" % (tag, text))
            check(not any(n["title"] == cat["Lightroom import not finished"] for n in notices),
                  "%s: no notice under another's title: %r" % (tag, notices))
            base.at_rest(c, os.path.join(here, "log-%s.png" % kind))
            c.call("app.quit", {"discard": True})
        proc.wait(timeout=30)
    finally:
        base.end(proc)


def main():
    args = base.window_test_args()
    if args.xvfb and not shutil.which("xvfb-run"):
        print("skipped: xvfb-run is not installed")
        return SKIP
    base.demo_pictures_at_most(base.DEMO_UNSEEN)
    workdir = tempfile.mkdtemp(prefix="ov-window-texts-")
    try:
        for tag in ("de", "ja"):
            base.EXTRA_ENV["OMBREVALIS_LANGUAGE"] = tag
            cat = catalog(tag)
            damaged_settings(args, tag, cat, workdir)
            held_library(args, tag, cat, workdir)
            newer_library(args, tag, cat, workdir)
            damaged_log(args, tag, cat, workdir, "damaged")
            damaged_log(args, tag, cat, workdir, "cut")
    except (base.Failure, ui_client.ControlError) as e:
        base.report_failure(e, workdir)
        return 1
    if not args.keep:
        shutil.rmtree(workdir, ignore_errors=True)
    print("window texts: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
