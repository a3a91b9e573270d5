#!/usr/bin/env python3
"""The import window end to end, as a user drives it, without a screen.

A library on disk in a temporary folder (with its demo photos); a folder of
12 corpus JPEGs, a truncated JPEG, a dot-file and a text file. The folder is
opened with file.addFolder; the window shows 13 cells (12 selected), and is
compared with its stored picture. Uncheck All, click the first cell,
Shift-click the fourth, choose Copy, type a rename template, confirm: the
import shows progress, then ends; the library holds the demo photos plus
those 4, named by the template, copied under Originals by day; the source
files are untouched; one undo removes all 4. Two photos moved into the
library and Ctrl+Z: they leave the library and their files are back on the
card as they were. A folder of broken files only:
nothing checked, confirming answers "no photos selected". Two photos
dropped on the window are added in place without opening it; "Choose…"
takes the destination from a stand-in folder dialog.

    import_e2e_test.py --program build/apps/ombrevalis/ombrevalis [--xvfb] [--corpus DIR]

Exit status 77 (skipped) without the corpus or ImageMagick.
"""

import hashlib
import os
import re
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ui_e2e_test as e2e  # noqa: E402
from ui_e2e_test import check, wait_for  # noqa: E402

ui_client = e2e.ui_client
SKIP = 77


def digest(folder):
    out = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            out[name] = hashlib.sha256(f.read()).hexdigest()
    return out


def dialog(c):
    return c.call("ui.inspect")["dialog"]


def fields(c):
    d = dialog(c)
    return d["fields"] if d and d["kind"] == "importPhotos" else None


def click(c, ident, **extra):
    """Clicks the widget once it stays in one place (rows below the grid
    move for a frame when the window's rows change)."""
    e2e.settled(c, ident)
    args = {"id": ident}
    args.update(extra)
    c.call("ui.clickWidget", args)


def check_range(c, last, mode, field):
    """Uncheck All, a click on the first cell and a Shift-click on cell
    `last`, then the mode's button."""
    click(c, "button:importNone")
    wait_for(c, lambda: fields(c)["selected"], lambda n: n == 0)
    click(c, "import:0")
    wait_for(c, lambda: fields(c)["selected"], lambda n: n == 1)
    e2e.input_taken(c)
    click(c, "import:%d" % last, shift=True)
    wait_for(c, lambda: fields(c)["selected"], lambda n: n == last + 1)
    click(c, mode)
    wait_for(c, lambda: fields(c)[field], bool)


def scenario(c, workdir, source, broken, dropped, library, xvfb, chosen):
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "menu:View"}), bool)
    before = c.call("catalog.query", {"limit": 1000})["total"]
    untouched = digest(source)

    check(c.call("file.addFolder", {"path": source}) == {"scanning": True}, "the scan starts")
    f = wait_for(c, lambda: fields(c), bool, tries=300)
    check(f["candidates"] == 13 and f["selected"] == 12 and f["unreadable"] == 1,
          "13 found, 12 selected, one unreadable: %r" % f)
    cells = wait_for(c, lambda: c.call("ui.widgets", {"filter": "import:"}), lambda w: len(w) == 13, tries=300)
    check(c.call("ui.widgets", {"filter": "dialog:window"}), "the dialog window is registered")
    ok = c.call("ui.widgets", {"filter": "button:dialogOk"})
    check(ok, "the confirm button is there")

    # The open window against its stored picture, once the thumbnails are in
    # (the same under Xvfb and SDL's offscreen driver: one picture).
    wait_for(c, lambda: c.call("ui.inspect")["perf"], lambda p: not p["pendingSlots"], tries=300)
    shot = os.path.join(workdir, "import.png")
    e2e.at_rest(c, shot, headless=False)
    e2e.against_golden(shot, "import_window.png")

    check_range(c, 3, "button:importCopy", "copy")
    click(c, "field:importRename")
    e2e.input_taken(c)  # the field has the focus
    c.call("ui.text", {"text": "{date}_{seq:3}"})
    wait_for(c, lambda: fields(c)["renameTemplate"], lambda t: t == "{date}_{seq:3}")
    click(c, "button:dialogOk")

    wait_for(c, lambda: dialog(c), lambda d: d is None)
    wait_for(c, lambda: c.call("ui.inspect")["import"], lambda s: s is None, tries=600)
    photos = c.call("catalog.query", {"limit": 1000})
    check(photos["total"] == before + 4, "4 photos were added: %d → %d" % (before, photos["total"]))
    named = [p["fileName"] for p in photos["photos"] if re.fullmatch(r"\d{8}_\d{3}\.jpg", p["fileName"], re.I)]
    check(len(named) == 4, "the 4 are named by the template: %r" % named)
    copied = []
    originals = os.path.join(library, "Originals")
    for d, _, names in os.walk(originals):
        for n in names:
            if n in named:
                copied.append(os.path.relpath(os.path.join(d, n), originals))
    check(len(copied) == 4 and all(re.fullmatch(r"\d{4}/\d{4}-\d{2}-\d{2}/[^/]+", p) for p in copied),
          "copied under Originals by day: %r" % copied)
    check(digest(source) == untouched, "the source files are untouched")

    c.call("edit.undo", {})
    wait_for(c, lambda: c.call("catalog.query", {"limit": 1000})["total"], lambda n: n == before)

    # Two photos moved into the library, and Ctrl+Z: the photos leave the
    # library and their files are back on the card as they were.
    c.call("file.addFolder", {"path": source})
    wait_for(c, lambda: fields(c), lambda f: f and f["candidates"] == 13, tries=300)
    check_range(c, 1, "button:importMove", "move")
    click(c, "button:dialogOk")
    wait_for(c, lambda: dialog(c), lambda d: d is None)
    wait_for(c, lambda: c.call("ui.inspect")["import"], lambda s: s is None, tries=600)
    check(c.call("catalog.query", {"limit": 1000})["total"] == before + 2, "2 photos were moved in")
    left = digest(source)
    check(len(left) == len(untouched) - 2, "their files left the card: %r" % sorted(set(untouched) - set(left)))
    c.call("ui.key", {"key": "Z", "ctrl": True})
    e2e.input_taken(c)
    wait_for(c, lambda: c.call("catalog.query", {"limit": 1000})["total"], lambda n: n == before)
    check(digest(source) == untouched, "the moved files are back on the card as they were")
    toast = wait_for(c, lambda: c.call("ui.inspect")["toasts"], bool)
    check(toast[0]["kind"] == "info" and toast[0]["text"].startswith("Undo"), "the toast names the undo: %r" % toast)

    # Broken files only: nothing checked, nothing imported.
    c.call("file.addFolder", {"path": broken})
    f = wait_for(c, lambda: fields(c), bool, tries=300)
    check(f["selected"] == 0, "no broken file is checked: %r" % f)
    answer = c.request("ui.dialog.confirm", {})
    check(answer.get("error") == "no photos selected", "confirming answers no photos selected: %r" % answer)
    # "Choose…" asks the folder dialog (a stand-in that answers at once);
    # the folder arrives on a later frame as the destination.
    click(c, "button:importCopy")
    wait_for(c, lambda: fields(c)["copy"], bool)
    click(c, "button:importDest")
    wait_for(c, lambda: fields(c)["destination"], lambda d: d == chosen, tries=300)
    check(c.call("catalog.query", {"limit": 1000})["total"] == before, "nothing was added")
    # The Preset row opens the compact preset picker with its groups; a
    # preset clicked there becomes the import's, and None empties it again.
    click(c, "dropdown:importPreset")
    picks = wait_for(c, lambda: e2e.widget_ids(c, "presetPick:import-preset:"), bool)
    first = picks[0]
    click(c, first)
    wait_for(c, lambda: fields(c)["preset"], lambda p: p == first[len("presetPick:import-preset:"):])
    click(c, "dropdown:importPreset")
    click(c, "choice:importPreset-none")
    wait_for(c, lambda: fields(c)["preset"], lambda p: p == "")
    c.call("ui.dialog.cancel", {})
    wait_for(c, lambda: dialog(c), lambda d: d is None)

    # Photos dropped on the window are added where they are, without the
    # window; a dropped folder of broken files adds nothing.
    drops = sorted(os.path.join(dropped, n) for n in os.listdir(dropped))
    check(c.call("ui.drop", {"paths": drops}) is None, "the drop is taken")
    wait_for(c, lambda: c.call("catalog.query", {"limit": 1000})["total"], lambda n: n == before + 2, tries=600)
    wait_for(c, lambda: c.call("ui.inspect")["import"], lambda s: s is None, tries=600)
    check(dialog(c) is None, "no window opened for the drop")
    files = {p.get("fileName") for p in c.call("catalog.query", {"limit": 1000})["photos"]}
    check({os.path.basename(p) for p in drops} <= files, "the dropped photos are in the library: %r" % drops)
    check(sorted(os.listdir(dropped)) == [os.path.basename(p) for p in drops], "the dropped files stay in place")
    bad = c.request("ui.drop", {"paths": []})
    check(bad.get("error") == "ui.drop: `paths` is a list of paths", "an empty drop is refused: %r" % bad)


def main():
    args = e2e.window_test_args(corpus=True)
    corpus = e2e.corpus_root(args)
    jpegs = os.path.join(corpus, "jpeg", "exif-samples")
    if not os.path.isdir(jpegs):
        print("skipped: no corpus JPEGs at %r" % jpegs)
        return SKIP
    if e2e.tools_missing(args.xvfb, ("compare", "identify")):
        return SKIP
    e2e.demo_pictures_at_most(e2e.DEMO_ON_SCREEN)

    # A stand-in for the platform's folder dialog, found first on PATH: it
    # answers with one folder at once.
    standin = tempfile.mkdtemp(prefix="ov-import-dialog-")
    chosen = os.path.join(standin, "chosen")
    os.makedirs(chosen)
    with open(os.path.join(standin, "zenity"), "w") as f:
        f.write("#!/bin/sh\necho '%s'\n" % chosen)
    os.chmod(os.path.join(standin, "zenity"), 0o755)
    os.environ["PATH"] = standin + os.pathsep + os.environ.get("PATH", "")

    def prepare(workdir):
        source, broken = os.path.join(workdir, "card"), os.path.join(workdir, "broken")
        os.makedirs(source)
        os.makedirs(broken)
        os.makedirs(os.path.join(workdir, "dropped"))
        names = sorted(n for n in os.listdir(jpegs) if n.lower().endswith(".jpg"))[:15]
        for n in names[:12]:
            shutil.copyfile(os.path.join(jpegs, n), os.path.join(source, n))
        for i, n in enumerate(names[13:15]):
            shutil.copyfile(os.path.join(jpegs, n), os.path.join(workdir, "dropped", "dropped_%d.jpg" % i))
        with open(os.path.join(jpegs, names[12]), "rb") as f:
            head = f.read(600)
        for folder in (source, broken):
            with open(os.path.join(folder, "zz_truncated.jpg"), "wb") as f:
                f.write(head)
        with open(os.path.join(broken, "zz_truncated2.jpg"), "wb") as f:
            f.write(head[:300])
        shutil.copyfile(os.path.join(jpegs, names[0]), os.path.join(source, ".hidden.jpg"))
        with open(os.path.join(source, "notes.txt"), "w") as f:
            f.write("not a photo\n")
        return ["--library", os.path.join(workdir, "library")]

    def run(c, workdir):
        scenario(c, workdir, os.path.join(workdir, "card"), os.path.join(workdir, "broken"),
                 os.path.join(workdir, "dropped"), os.path.join(workdir, "library"), args.xvfb, chosen)

    try:
        return e2e.run_window_test(args, "ov-import-e2e-", run, prepare=prepare)
    finally:
        shutil.rmtree(standin, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
