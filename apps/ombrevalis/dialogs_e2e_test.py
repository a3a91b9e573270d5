#!/usr/bin/env python3
"""The modal dialogs end to end, driven as a person would.

Starts `ombrevalis` (a demo library) under SDL's offscreen driver or under
`xvfb-run -a`, opens dialogs with the commands of their menus and fills
them in with ui.text, ui.key, ui.clickWidget and ui.dragWidget only: a new
album (listed, and revealed in the sidebar), the keyword dialogs (create,
edit, rename, merge, delete; keyword.list follows), a keyword set without a
name (refused with a toast, the dialog stays), an album name and a keyword
past the library's limits (refused with a clear toast in English and in
German, the dialogs keep the typed text), the auto-stack dialog (its
count, and no journal entry for its previews), an information dialog with
one Close, a right-click menu and Save Metadata Preset acting on the
photos they were opened on while a script selects another, Escape with
an open combo box, and a click on every widget outside a dialog changing
nothing beneath it. The New Album, Rename Photos
and About windows are compared with stored pictures. With the corpus of real
files, a library of copied JPEGs: a capture-time shift that photo.inspect
and the sidecar (exiftool) agree on, and a rename that renames the files
and sidecars on disk of the photos it named (the selection taken away
meanwhile), then one whose photo went meanwhile, which says so and keeps
the dialog with the typed text.

    dialogs_e2e_test.py --program build/apps/ombrevalis/ombrevalis [--xvfb] [--corpus DIR]

With OMBREVALIS_UPDATE_GOLDEN=1 the stored pictures are written instead.
Exit status 77 (skipped) when a tool it needs is missing.
"""

import os
import shutil
import subprocess
import sys

import ui_e2e_test as base
from ui_e2e_test import Failure, check, wait_for, widget_ids

ui_client = base.ui_client
GOLDEN = os.path.join(base.HERE, "testdata", "dialogs_e2e")


def against_golden(path, name):
    golden = os.path.join(GOLDEN, name)
    if os.environ.get("OMBREVALIS_UPDATE_GOLDEN") == "1":
        os.makedirs(GOLDEN, exist_ok=True)
        shutil.copyfile(path, golden)
        return
    check(os.path.exists(golden), "no stored picture %s (run with OMBREVALIS_UPDATE_GOLDEN=1)" % golden)
    base.same_picture(path, golden, name)


def dialog(c):
    return c.call("ui.inspect")["dialog"]


def open_dialog(c, command, params=None, kind=None):
    c.call("ui.menu.invoke", {"command": command, "params": params or {}})
    d = wait_for(c, lambda: dialog(c), lambda d: d is not None and (kind is None or d["kind"] == kind))
    settled_window(c)
    return d


def settled_window(c):
    """The dialog window's rectangle once it stays put (its height is
    learnt from its first frames)."""
    return [round(v) for v in base.settled(c, "dialog:window")]


def window_picture(c, workdir, name):
    rect = settled_window(c)
    shot = os.path.join(workdir, name + "-window.png")
    base.at_rest(c, shot, headless=False)
    out = os.path.join(workdir, name + ".png")
    x, y, w, h = [int(round(v)) for v in rect]
    # Inside the window's border only: what lies behind it is dimmed photos.
    subprocess.run(["convert", shot, "-crop", "%dx%d+%d+%d" % (w - 2, h - 2, x + 1, y + 1), "+repage", out],
                   check=True)
    against_golden(out, name + ".png")


def typed(c, field, text, replace=True):
    """Clicks into a field, selects what it holds and types. The field is
    clicked once it is drawn and at rest: a field that a choice has just
    brought in (a rule's value after its field changes) shows a frame
    later."""
    base.settled(c, field)
    c.call("ui.clickWidget", {"id": field})
    # The click is a move, a press and a release over three frames; the
    # keys wait until it has landed.
    base.input_taken(c)
    if replace:
        c.call("ui.key", {"key": "A", "cmd": True})
        base.input_taken(c)
    c.call("ui.text", {"text": text})


def confirm(c):
    # Typing can move the buttons (suggestions, previews): click them where
    # they have come to rest.
    settled_window(c)
    c.call("ui.clickWidget", {"id": "button:dialogOk"})


def closed(c):
    wait_for(c, lambda: dialog(c), lambda d: d is None)


def keyword_paths(c):
    out = []

    def walk(nodes):
        for n in nodes:
            out.append(n["path"])
            walk(n["children"])
    walk(c.call("keyword.list"))
    return out


def toasts(c):
    return [t["text"] for t in c.call("ui.inspect")["toasts"]]


def demo(c, workdir):
    c.call("ui.resize", {"width": 1280, "height": 800})
    c.call("view.photoGrid")
    c.call("library.select", {"ids": [1]})

    # New Album: type a name, OK; the album is made with the selected photo
    # and the sidebar opens its Albums section on it.
    open_dialog(c, "dialog.newAlbum", kind="newAlbum")
    c.call("ui.text", {"text": "Trip to Veloro"})
    wait_for(c, lambda: dialog(c)["fields"]["name"], lambda n: n == "Trip to Veloro")
    window_picture(c, workdir, "new_album")
    confirm(c)
    closed(c)
    made = [a for a in c.call("albums.list") if a["name"] == "Trip to Veloro"]
    check(made and made[0]["count"] == 1, "the album holds the selected photo: %r" % made)
    c.call("view.leftPanel")
    wait_for(c, lambda: widget_ids(c, "source:album:"), lambda r: "source:album:%d" % made[0]["id"] in r)

    # Keywords: create, edit, rename, merge and delete, each through its dialog.
    open_dialog(c, "dialog.keywordTag", kind="keywordTag")
    c.call("ui.text", {"text": "Owls"})
    wait_for(c, lambda: dialog(c)["fields"]["name"], lambda n: n == "Owls")
    confirm(c)
    closed(c)
    wait_for(c, lambda: keyword_paths(c), lambda k: "Owls" in k)
    open_dialog(c, "dialog.keywordTag", {"keyword": "Owls"}, kind="keywordTag")
    typed(c, "field:keywordTagName", "Barn owls")
    wait_for(c, lambda: dialog(c)["fields"]["name"], lambda n: n == "Barn owls")
    confirm(c)
    closed(c)
    k = keyword_paths(c)
    check("Barn owls" in k and "Owls" not in k, "edited: %r" % k)
    open_dialog(c, "dialog.renameKeyword", {"keyword": "Barn owls"}, kind="renameKeyword")
    typed(c, "field:keywordName", "Birds|Owls")
    wait_for(c, lambda: dialog(c)["fields"]["to"], lambda n: n == "Birds|Owls")
    confirm(c)
    closed(c)
    wait_for(c, lambda: keyword_paths(c), lambda k: "Birds|Owls" in k and "Barn owls" not in k)
    before = keyword_paths(c)
    victim = next(p for p in before if "|" not in p and p not in ("Birds",))
    open_dialog(c, "dialog.mergeKeywords", {"keyword": victim}, kind="mergeKeywords")
    c.call("ui.text", {"text": "Birds|Owls"})
    wait_for(c, lambda: dialog(c)["fields"]["into"], lambda n: n == "Birds|Owls")
    confirm(c)
    closed(c)
    wait_for(c, lambda: keyword_paths(c), lambda k: victim not in k)
    open_dialog(c, "dialog.deleteKeyword", {"keyword": "Birds|Owls"}, kind="deleteKeyword")
    confirm(c)
    closed(c)
    wait_for(c, lambda: keyword_paths(c), lambda k: "Birds|Owls" not in k)

    # A keyword set needs a name: refused with a toast, the dialog stays.
    open_dialog(c, "dialog.keywordSet", kind="keywordSet")
    confirm(c)
    wait_for(c, lambda: toasts(c), lambda t: "A keyword set needs a name" in t)
    check(dialog(c) and dialog(c)["kind"] == "keywordSet", "the keyword set dialog stays open")
    c.call("ui.dialog.cancel")
    closed(c)

    # A text past the library's limits: refused with a toast in the window's
    # own words, the dialog keeps what was typed; nothing is made. In German
    # as well.
    albums = len(c.call("albums.list"))
    for language, album_text, keyword_text in (
            ("en", "The name is too long: it can have at most 1,000 characters.",
             "The keyword is too long: it can have at most 1,000 characters."),
            ("de", "Der Name ist zu lang: Er darf höchstens 1.000 Zeichen haben.",
             "Das Stichwort ist zu lang: Es darf höchstens 1.000 Zeichen haben.")):
        c.call("ui.set", {"language": language})
        open_dialog(c, "dialog.newAlbum", kind="newAlbum")
        c.call("ui.text", {"text": "n" * 1001})
        wait_for(c, lambda: dialog(c)["fields"]["name"], lambda n: len(n) == 1001)
        confirm(c)
        wait_for(c, lambda: toasts(c), lambda t: album_text in t)
        d = dialog(c)
        check(d and d["kind"] == "newAlbum" and len(d["fields"]["name"]) == 1001, "the New Album dialog stays")
        c.screenshot(os.path.join(workdir, "album-name-too-long-%s.png" % language))
        c.call("ui.dialog.cancel")
        closed(c)
        open_dialog(c, "dialog.keywordTag", kind="keywordTag")
        c.call("ui.text", {"text": "k" * 1001})
        wait_for(c, lambda: dialog(c)["fields"]["name"], lambda n: len(n) == 1001)
        confirm(c)
        wait_for(c, lambda: toasts(c), lambda t: keyword_text in t)
        check(dialog(c) and dialog(c)["kind"] == "keywordTag", "the Create Keyword Tag dialog stays")
        c.call("ui.dialog.cancel")
        closed(c)
    c.call("ui.set", {"language": "en"})
    check(len(c.call("albums.list")) == albums, "no album was made")
    check("k" * 1001 not in keyword_paths(c), "no keyword was made")

    # Auto-stack: the count of what it would make, and its previews, asked
    # on the frames where the gap changes, leave the journal alone.
    journal = len(c.call("journal.list", {}))
    open_dialog(c, "dialog.autoStack", kind="autoStack")
    shown = wait_for(c, lambda: [w["id"] for w in c.call("ui.widgets", {"filter": "slider:autoStackGap"})], bool)
    check(shown, "the gap slider is shown")
    gap = dialog(c)["fields"]["gap"]
    for dx in (40, -20, 60):
        c.call("ui.dragWidget", {"id": "slider:autoStackGap", "dx": dx, "steps": 4})
    base.input_taken(c)
    moved = base.settled_value(c, lambda: dialog(c)["fields"]["gap"])
    check(moved != gap, "the drags changed the gap: %r" % moved)
    check(len(c.call("journal.list", {})) == journal, "the auto-stack previews left no journal entry")
    c.call("ui.dialog.cancel")
    closed(c)

    # An information dialog has one button, Close.
    open_dialog(c, "app.about", kind="about")
    check("button:dialogCancel" not in widget_ids(c, "button:dialog"), "About has no Cancel")
    window_picture(c, workdir, "about")
    confirm(c)
    closed(c)

    # What's New: the change notes, newest first, with one Close.
    notes = c.call("app.whatsNew", {})["text"]
    check(notes.startswith("# What's new in Kessimbra Veloro\n## "), "the notes' title: %r" % notes[:60])
    dates = [line[3:] for line in notes.splitlines() if line.startswith("## ")]
    check(len(dates) >= 3 and dates == sorted(dates, reverse=True), "dated sections, newest first: %r" % dates)
    wait_for(c, lambda: dialog(c), lambda d: d is not None and d["kind"] == "whatsNew")
    check("button:dialogCancel" not in widget_ids(c, "button:dialog"), "What's New has no Cancel")
    confirm(c)
    closed(c)

    # The object-mask model folder is made before it is shown (this machine
    # may have no file manager to show it with: then the reason comes back).
    try:
        shown = c.call("app.openSamModelFolder", {})["path"]
    except ui_client.ControlError as e:
        shown = None
        check(str(e) and "not available" not in str(e), "opening the folder failed only in the desktop: %s" % e)
    folder = shown or os.path.join(workdir, "config", "models", "sam3")
    check(os.path.isdir(folder), "the model folder was made: %s" % folder)

    # A right-click menu opened on two photos acts on them when a script
    # selects another photo while it is open: its rating goes to the two,
    # the others keep their own, and the two stay selected.
    c.call("view.photoGrid")
    shown = wait_for(c, lambda: sorted(int(w[len("thumb:"):]) for w in widget_ids(c, "thumb:")), lambda w: len(w) >= 3)
    two, other = shown[:2], shown[2]
    c.call("library.select", {"ids": two})
    ratings = lambda: {p["id"]: p.get("rating") for p in c.call("catalog.query", {"limit": 1000})["photos"]}
    before = ratings()
    # The grid may scroll to the selection: the thumbnail is clicked where it
    # has come to rest.
    base.settled(c, "thumb:%d" % two[1])
    c.call("ui.clickWidget", {"id": "thumb:%d" % two[1], "button": "right"})
    base.input_taken(c)
    try:
        wait_for(c, lambda: widget_ids(c, "contextMenu:rating"), bool)
    except Failure:
        c.screenshot(os.path.join(workdir, "no-context-menu.png"))
        state = c.call("ui.inspect")
        raise Failure("no right-click menu on thumb:%d: popup %r, dialog %r, toasts %r" % (
            two[1], state.get("popup"), state.get("dialog"), [t["text"] for t in state.get("toasts", [])]))
    c.call("library.select", {"ids": [other]})
    wait_for(c, lambda: c.call("ui.inspect")["selection"], lambda s: s == [other])
    c.screenshot(os.path.join(workdir, "menu-under-a-selection.png"))

    def hovered_ratings():
        c.call("ui.hoverWidget", {"id": "contextMenu:rating"})
        return widget_ids(c, "contextRating:")

    wait_for(c, hovered_ratings, lambda w: "contextRating:3" in w)
    c.call("ui.clickWidget", {"id": "contextRating:3"})
    after = wait_for(c, ratings, lambda r: all(r[i] == 3 for i in two))
    check({k: v for k, v in after.items() if k not in two} == {k: v for k, v in before.items() if k not in two},
          "only the two the menu was opened on were rated: %r" % after)
    check(sorted(c.call("ui.inspect")["selection"]) == two, "the two stay selected")

    # Save Metadata Preset names the photo it was opened on: another photo
    # selected meanwhile, the preset holds the first one's creator.
    c.call("photo.setMeta", {"ids": [two[0]], "creator": "Ana Veloro"})
    c.call("library.select", {"ids": [two[0]]})
    d = open_dialog(c, "dialog.saveMetadataPreset", kind="prompt")
    check(d["photos"] == [two[0]], "the prompt names the active photo: %r" % d)
    c.call("library.select", {"ids": [other]})
    c.call("ui.text", {"text": "Ana's"})
    wait_for(c, lambda: dialog(c)["fields"]["text"], lambda t: t == "Ana's")
    confirm(c)
    closed(c)
    saved = [p for p in c.call("metadata.presets") if p["name"] == "Ana's"]
    check(saved and saved[0]["fields"].get("creator") == "Ana Veloro", "the named photo's creator: %r" % saved)

    # Escape with an open combo box closes the combo box only.
    open_dialog(c, "dialog.contactSheet", kind="contactSheet")
    wait_for(c, lambda: widget_ids(c, "combo:contactSheetPaper"), bool)
    c.call("ui.clickWidget", {"id": "combo:contactSheetPaper"})
    base.input_taken(c)
    c.call("ui.key", {"key": "Escape"})
    base.input_taken(c)
    check(dialog(c) is not None, "the first Escape closes only the combo box")
    c.call("ui.key", {"key": "Escape"})
    closed(c)
    nothing_beneath_takes_a_click(c, workdir)
    refusal_in_the_clear(c, workdir)


# The dialogs that name photos and open from their menus' commands (the
# window's table of them: libs/ui/dialogs/subject.cpp), each with the
# arguments it opens with.
NAMING_DIALOGS = (
    ("dialog.export", {}), ("dialog.contactSheet", {}), ("dialog.rename", {}),
    ("dialog.captureTime", {"mode": "shift"}), ("dialog.autoStack", {}), ("dialog.cull", {}),
)


# Dialogs the walk beneath a dialog opens, each over the photo grid with
# its filter bar.
WALKED_DIALOGS = (("dialog.rename", "renamePhotos"), ("dialog.export", None), ("dialog.newAlbum", "newAlbum"))


def beneath(c):
    """What a click beneath a dialog could change: the view and the rest of
    the window's state, the filter, the sort, the source, the selection and
    the last change made (a rating, a flag), whether a popup is open, and
    the dialog."""
    shown = c.call("ui.inspect")
    library = c.call("library.state")
    d = shown["dialog"]
    return {"ui": shown["ui"], "popup": shown["popup"]["open"],
            "dialog": d and (d["kind"], d.get("photos")),
            "library": {k: library[k] for k in ("filter", "sort", "source", "selection", "undo", "redo", "visibleCount")}}


def changed(before, after):
    out = []
    for key in before:
        if before[key] != after[key]:
            if isinstance(before[key], dict):
                out += ["%s.%s: %r → %r" % (key, k, before[key].get(k), after[key].get(k))
                        for k in before[key] if before[key].get(k) != after[key].get(k)]
            else:
                out.append("%s: %r → %r" % (key, before[key], after[key]))
    return out


def nothing_beneath_takes_a_click(c, workdir):
    """A few dialogs open over the photo grid with its filter bar, at the
    window's largest and least sizes: every widget the window lists whose
    centre lies outside the dialog is clicked, and nothing beneath changes
    (the view, the filter, the sort, the selection, ratings; no popup
    opens; a photo's cell right-clicked opens no menu, the wheel beside the
    dialog scrolls no photos) while the dialog stays open. A widget outside the window is
    refused by ui.clickWidget, which is what a click there does."""
    c.call("view.photoGrid")
    bar = c.call("ui.inspect")["ui"]["filterBar"]
    if not bar:
        c.call("view.filterBar")
    ratings = lambda: {p["id"]: (p.get("rating"), p.get("flag"), p.get("label"))
                       for p in c.call("catalog.query", {"limit": 1000})["photos"]}
    for width, height in ((1600, 1000), (340, 560)):
        c.call("ui.resize", {"width": width, "height": height})
        wait_for(c, lambda: c.call("ui.inspect")["window"], lambda w: w == [float(width), float(height)])
        for command, kind in WALKED_DIALOGS:
            base.no_toast(c)
            c.call("library.select", {"ids": [p["id"] for p in c.call("catalog.query", {"limit": 2})["photos"]]})
            open_dialog(c, command, kind=kind)
            frame = settled_window(c)
            inside = lambda r: (frame[0] <= r[0] + r[2] / 2 <= frame[0] + frame[2]
                                and frame[1] <= r[1] + r[3] / 2 <= frame[1] + frame[3])
            listed = c.call("ui.widgets")
            walk = [w["id"] for w in listed if not inside(w["rect"]) and w["id"] != "dialog:window"]
            where = "%s at %d × %d (the dialog at %r)" % (command, width, height, frame)
            check(len(walk) >= 20, "widgets outside the dialog to click: %r, %s" % (walk, where))
            before, rated = beneath(c), ratings()
            check(not before["popup"], "no popup open: " + where)
            # The popups' openers listed are those that show in the window.
            openers = c.call("ui.inspect")["popup"]["openers"]
            off = [o["rect"] for o in openers if not (o["rect"][0] < width and o["rect"][1] < height
                                                      and o["rect"][0] + o["rect"][2] > 0 and o["rect"][1] + o["rect"][3] > 0)]
            check(openers and not off, "openers outside the window %r of %d, %s" % (off, len(openers), where))
            refused, last = [], None
            # A photo's cell is right-clicked as well (its menu).
            clicks = [(n, "left") for n in walk] + [(n, "right") for n in walk if n.startswith("thumb:")]
            for name, button in clicks:
                try:
                    c.call("ui.clickWidget", {"id": name, "button": button})
                except ui_client.ControlError as e:
                    check("outside the window" in str(e), "%s: clicking %s: %s" % (where, name, e))
                    if button == "left":
                        refused.append(name)
                    continue
                # The click lands over the next frames: a change shows at
                # the latest by the next click's look.
                now = beneath(c)
                diff = changed(before, now)
                check(not diff, "clicking %s (or %s before it) beneath %s changed %s" % (name, last, where, diff))
                last = name
            # The wheel over the photos beside the dialog scrolls nothing.
            if frame[0] > 40:
                grid = c.call("ui.inspect")["scroll"]["grid"]
                c.call("ui.scroll", {"x": frame[0] / 2, "y": height / 2, "dx": 0, "dy": -240})
                base.input_taken(c)
                check(c.call("ui.inspect")["scroll"]["grid"] == grid, "the grid beneath %s scrolled" % where)
            base.input_taken(c)
            diff = changed(before, beneath(c))
            check(not diff, "the clicks beneath %s changed %s" % (where, diff))
            check(ratings() == rated, "the clicks beneath %s changed ratings, flags or labels" % where)
            # Where the dialog leaves room beside it, much of the window is
            # clicked; a dialog over the least window leaves little or none.
            check(width < 1000 or len(walk) - len(refused) >= 100,
                  "the widgets beside %s were clicked: %d of %d refused" % (where, len(refused), len(walk)))
            print("%s: %d widgets clicked beneath, %d outside the window, %d under the dialog" % (
                where, len(walk) - len(refused), len(refused), len(listed) - len(walk)))
            c.call("ui.dialog.cancel")
            closed(c)
    if not bar:
        c.call("view.filterBar")
    c.call("ui.resize", {"width": 1280, "height": 800})


def pixel(path, x, y):
    out = subprocess.run(["convert", path, "-crop", "1x1+%d+%d" % (x, y), "-depth", "8", "txt:-"],
                         capture_output=True, text=True, check=True).stdout
    rgb = out.split("(")[1].split(")")[0].split(",")[:3]
    return sum(float(v) for v in rgb)


def refusal_in_the_clear(c, workdir):
    """Every dialog that names photos, confirmed once one of them is gone,
    at the window's largest and least sizes and in a wide, low window: the
    warning stands inside the window, clear of the dialog where the window
    has room for it (below, above or beside it), and else drawn over it
    (darker than the dialog beside it), never under it."""
    c.call("view.photoGrid")
    # Small cells: three photos in view in the low window too.
    size = c.call("ui.inspect")["ui"]["thumbSize"]
    c.call("ui.set", {"thumbSize": 90})
    for width, height in ((1600, 1000), (340, 560), (1920, 600)):
        c.call("ui.resize", {"width": width, "height": height})
        wait_for(c, lambda: c.call("ui.inspect")["window"], lambda w: w == [float(width), float(height)])
        for command, params in NAMING_DIALOGS:
            base.no_toast(c)
            cells = wait_for(c, lambda: widget_ids(c, "thumb:"), lambda w: len(w) >= 3, tries=300)
            shown = sorted(int(w.split(":")[1]) for w in cells if w.split(":")[1].isdigit())
            check(len(shown) >= 3, "three photos in view: %r" % shown)
            three = shown[:3]
            c.call("library.select", {"ids": three})
            c.call("ui.menu.invoke", {"command": command, "params": params})
            try:
                wait_for(c, lambda: dialog(c), lambda d: d is not None, tries=100)
            except Exception:
                raise base.Failure("%s opened no dialog on %r: %r" % (command, three, c.call("ui.inspect")["toasts"]))
            settled_window(c)
            c.call("photo.delete", {"ids": [three[1]]})
            confirm(c)
            said = "1 of the 3 photos this dialog named is no longer in the library: confirm again to go on with the 2 left"
            wait_for(c, lambda: toasts(c), lambda t: said in t)
            box = base.settled(c, "toast")
            frame = settled_window(c)
            where = "%s at %d × %d: the warning %r, the dialog %r" % (command, width, height, box, frame)
            check(box[0] >= 0 and box[1] >= 0 and box[0] + box[2] <= width and box[1] + box[3] <= height,
                  "inside the window: " + where)
            apart = (box[1] >= frame[1] + frame[3] or box[1] + box[3] <= frame[1]
                     or box[0] >= frame[0] + frame[2] or box[0] + box[2] <= frame[0])
            room = (frame[1] >= box[3] + 16 or height - (frame[1] + frame[3]) >= box[3] + 16
                    or frame[0] >= box[2] + 16 or width - (frame[0] + frame[2]) >= box[2] + 16)
            check(apart or not room, "clear of the dialog where there is room: " + where)
            if not apart:
                shot = os.path.join(workdir, "refusal-over-%s-%d.png" % (command, width))
                base.at_rest(c, shot, headless=False)
                scale = c.call("ui.inspect")["pixelsPerPoint"]
                # The dialog beside the box: left of it, or below it where
                # the box is wider than the dialog.
                y = box[1] + box[3] / 2
                if box[0] - 3 > frame[0]:
                    at, by = (box[0] + 3, y), (box[0] - 3, y)
                else:
                    # (inside: in the box's margin above its text)
                    at, by = (frame[0] + 3, box[1] + 4), (frame[0] + 3, box[1] + box[3] + 3)
                check(frame[1] < by[1] < frame[1] + frame[3], "the dialog beside the warning: " + where)
                inside = pixel(shot, int(at[0] * scale), int(at[1] * scale))
                beside = pixel(shot, int(by[0] * scale), int(by[1] * scale))
                check(inside < beside * 0.6,
                      "drawn over the dialog (%.0f inside, %.0f beside): %s" % (inside, beside, where))
            d = dialog(c)
            check(d and sorted(d["photos"]) == [three[0], three[2]], "asks again on the two left: %r %s" % (d, where))
            base.at_rest(c, os.path.join(workdir, "refusal-%s-%d.png" % (command, width)), headless=False)
            c.call("ui.dialog.cancel")
            closed(c)
            c.call("photo.restore", {"ids": [three[1]]})
    c.call("ui.set", {"thumbSize": size})
    c.call("ui.resize", {"width": 1280, "height": 800})


def real_files(program, workdir, xvfb, corpus):
    """Copies of corpus JPEGs in a library on disk: a capture-time shift and
    a rename, both confirmed in their dialogs."""
    photos = os.path.join(workdir, "photos")
    os.makedirs(photos)
    for name, src in (("a.jpg", "Canon_40D.jpg"), ("b.jpg", "Nikon_D70.jpg")):
        shutil.copyfile(os.path.join(corpus, "jpeg", "exif-samples", src), os.path.join(photos, name))
    proc, port = base.start(program, workdir, xvfb, ["--library", os.path.join(workdir, "library"), "--no-demo"])
    try:
        with ui_client.Client(port, base.TOKEN) as c:
            c.call("ui.resize", {"width": 1280, "height": 800})
            ids = c.call("library.import", {"paths": [photos], "mode": "add"})["imported"]
            check(len(ids) == 2, "the copies were added: %r" % ids)
            if not c.call("library.xmpPreferences", {}).get("autoWrite"):
                c.call("library.toggleAutoWriteXmp", {})
            first = min(ids)
            c.call("library.select", {"ids": [first]})

            # Capture time: shift by −1 d, +2 h, +30 min, dragged like a person.
            open_dialog(c, "dialog.captureTime", {"mode": "shift"}, kind="captureTime")
            wait_for(c, lambda: widget_ids(c, "field:captureShift"), lambda w: len(w) == 3)
            # A drag shorter than the toolkit's threshold does not start, so
            # small steps go there and back.
            for field, moves in (("Days", (10, -11)), ("Hours", (12, -10)), ("Minutes", (30,))):
                for dx in moves:
                    c.call("ui.dragWidget", {"id": "field:captureShift" + field, "dx": dx, "steps": 1})
            f = wait_for(c, lambda: dialog(c)["fields"], lambda f: (f["days"], f["hours"], f["minutes"]) == (-1, 2, 30))
            before = c.call("photo.inspect", {"id": first})["captured"]
            confirm(c)
            closed(c)
            after = c.call("photo.inspect", {"id": first})["captured"]
            check(before == "2008-05-30T15:56:01" and after == "2008-05-29T18:26:01",
                  "shifted by -77400 s: %s → %s (%r)" % (before, after, f))
            if shutil.which("exiftool"):
                # A capture time goes to the sidecar with Save Metadata to File.
                c.call("ui.menu.invoke", {"command": "photo.saveMetadataToFile"})
                side = os.path.join(photos, "a.xmp")
                wait_for(c, lambda: os.path.exists(side), bool)
                got = subprocess.run(["exiftool", "-s3", "-XMP:DateTimeOriginal", side], capture_output=True,
                                     text=True).stdout.strip()
                check(got.startswith("2008:05:29 18:26:01"), "the sidecar has the new time: %r" % got)

            # Rename both photos by date and number; the selection taken
            # away while the dialog is open, it renames the two it named.
            c.call("library.select", {"ids": sorted(ids)})
            open_dialog(c, "dialog.rename", kind="renamePhotos")
            typed(c, "field:renameTemplate", "{date}_{seq:3}")
            wait_for(c, lambda: dialog(c)["fields"]["template"], lambda t: t == "{date}_{seq:3}")
            window_picture(c, workdir, "rename_photos")
            c.call("library.select", {"ids": []})
            confirm(c)
            closed(c)
            names = sorted(os.listdir(photos))
            want = ["20080315_002.jpg", "20080529_001.jpg"] + (["20080529_001.xmp"] if shutil.which("exiftool") else [])
            check(names == want, "renamed on disk with the sidecar: %r" % names)

            # One of the two photos gone while the dialog is open: it says
            # so, renames nothing and stays with the typed template to go on
            # with the other.
            c.call("library.select", {"ids": sorted(ids)})
            open_dialog(c, "dialog.rename", kind="renamePhotos")
            typed(c, "field:renameTemplate", "Trip-{seq:2}")
            wait_for(c, lambda: dialog(c)["fields"]["template"], lambda t: t == "Trip-{seq:2}")
            c.call("photo.delete", {"ids": [max(ids)]})
            confirm(c)
            said = "1 of the 2 photos this dialog named is no longer in the library: confirm again to go on with the 1 left"
            wait_for(c, lambda: toasts(c), lambda t: said in t)
            d = dialog(c)
            check(d and d["kind"] == "renamePhotos" and d["fields"]["template"] == "Trip-{seq:2}"
                  and d["photos"] == [min(ids)], "kept on the photo left: %r" % d)
            check(sorted(os.listdir(photos)) == names, "nothing renamed")
            c.call("ui.dialog.cancel")
            c.call("app.quit", {"discard": True})
        proc.wait(timeout=30)
    finally:
        base.end(proc)


def main():
    args = base.window_test_args(corpus=True)
    if base.tools_missing(args.xvfb):
        return base.SKIP
    base.demo_pictures_at_most(base.DEMO_ON_SCREEN)
    return base.run_window_test(args, "ov-dialogs-e2e-", demo, after=base.corpus_step(args, real_files, "the corpus part"))


if __name__ == "__main__":
    sys.exit(main())
