#!/usr/bin/env python3
"""What a photographer met in the window, driven as a person would.

Starts `ombrevalis --library DIR --control 0` (SDL's offscreen driver, or
`xvfb-run -a` with --xvfb) on a library on disk holding the demo photos
and a dozen JPEGs painted by the test, and checks:

- the grid scrolled down keeps the photo under the pointer where it is
  while an export's activity card comes and goes;
- with the filter hiding the one selected photo, a label key changes
  nothing and the toast says why (in German);
- rating and flag keys on three photos say so in their toasts;
- Escape closes an open menu (and leaves the view as it is); an open menu
  takes the window's shortcuts too: Ctrl+, opens no dialog, Ctrl+Z undoes
  nothing and Ctrl+[ rotates nothing behind it, and the menu stays open;
- 3000 typed into the Export dialog's size box is 3000, and the file comes
  out 3000 pixels long;
- a named pipe at the watermark graphic's name leaves the window drawing:
  the Export dialog says why the graphic is not shown (in German too, once
  opened again), and the export with it ends;
- View ▸ Sort ▸ Capture Date inside an album shows it by date;
- the import window opens with the last import's choices;
- F1 opens the user guide that comes with the program in the browser, and
  a toast says so when no browser can be started (a stand-in xdg-open),
  and a slow one that leaves a child running stops no frame;
- at the narrowest window (340 points) in German and French no slider's
  label runs under its number and the Settings and Keyboard Shortcuts
  dialogs keep their buttons inside; at 900 points the filter bar keeps its
  controls out from under the tools, and the Detail view keeps its copy
  button;
- at the narrowest window in English, German and French, on a light and a
  dark theme, the develop header's Reset, the histogram's capture line, the
  bottom bar, the profile and white-balance rows (the Color section opened
  by a click) and the Keyboard Shortcuts list draw nothing under another
  control, and every text they cut ends in "…" and shows whole on hover;
- at the narrowest window in German on a light theme, a 1,000-character
  camera name takes three rows of the info page at most ("…", whole on
  hover), and the Title field under it takes a click;
- a .cube LUT of 250 MB imported (File ▸ Import Profiles & Presets…, by
  command) and a 256 MB .onnx dropped on the window are read on a job's
  thread: the activity list shows the job, no frame's own work takes
  100 ms while they are read, parsed, copied and hashed, and then the
  profile is imported (the toast says so) and the Add Face Model dialog
  opens with the file's reason.

    window_faults_e2e_test.py --program build/apps/ombrevalis/ombrevalis [--xvfb]

Screenshots are kept in the working folder with --keep.
Exit status 77 (skipped) when a tool it needs is missing.
"""

import json
import os
import shutil
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ui_e2e_test as base  # noqa: E402
from dialogs_e2e_test import closed, confirm, dialog, open_dialog  # noqa: E402
from smart_album_e2e_test import click, click_in_view, in_view, options, typed_in_view  # noqa: E402
from ui_e2e_test import check, wait_for, SKIP  # noqa: E402

# Large enough that their export shows its card (after half a second) for a while.
PAINTED = 8


def paint(folder, count, width=1600, height=1066):
    return base.paint_bars(folder, count, width, height)


def widget(c, name):
    found = [w["rect"] for w in c.call("ui.widgets", {"filter": name}) if w["id"] == name]
    return found[0] if found else None


def every_photo(c):
    return c.call("catalog.query", {"filter": {}, "limit": 10000})["photos"]


def marks(c, ident):
    p = [p for p in every_photo(c) if p["id"] == ident][0]
    return p.get("rating") or 0, p.get("label"), p.get("flag")


def toast_text(c, test):
    return wait_for(c, lambda: c.call("ui.inspect")["toasts"], lambda t: t and test(t[0]["text"]), tries=300)[0]["text"]


def cells_in_order(c):
    """The grid's photos in reading order."""
    cells = base.settled_cells(c)
    cells.sort(key=lambda w: (round(w["rect"][1]), w["rect"][0]))
    return [int(w["id"].split(":")[1]) for w in cells]


def grid_keeps_its_place(c, workdir, painted):
    c.call("library.source", {"kind": "all"})
    c.call("library.sort", {"key": "captureDate", "ascending": False, "group": "none"})
    c.call("ui.set", {"view": "photoGrid"})
    base.settled_cells(c)
    # The middle of the grid: left of the tools, halfway down the window.
    tools = widget(c, "panel:right_panel")
    x, y = (tools[0] if tools else 1000) / 2, c.call("ui.inspect")["window"][1] / 2
    c.call("ui.move", {"x": x, "y": y})
    c.call("ui.scroll", {"dy": -500})
    base.input_taken(c)
    offset = base.settled_value(c, lambda: c.call("ui.inspect")["scroll"]["grid"])
    check(offset and offset > 100, "the grid scrolled down: %r" % offset)

    def under_pointer():
        for w in c.call("ui.widgets", {"filter": "thumb:"}):
            r = w["rect"]
            if r[0] <= x <= r[0] + r[2] and r[1] <= y <= r[1] + r[3]:
                return w["id"], [round(v) for v in r]
        return None

    before = base.settled_value(c, under_pointer)
    check(before, "a photo lies under the pointer")
    out = os.path.join(workdir, "band-out")
    c.call("app.export", {"ids": painted, "dir": out, "background": True, "format": "tiff", "bitDepth": 16})
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "activity:row:"}), bool, tries=300)
    during = base.settled_value(c, under_pointer)
    c.screenshot(os.path.join(workdir, "grid-with-card.png"))
    check(during == before, "with the card shown the same photo is in the same place: %r, then %r" % (before, during))
    wait_for(c, lambda: c.call("ui.inspect")["export"]["running"], lambda r: r is None, tries=1200)
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "activity:row:"}), lambda w: not w, tries=600)
    after = base.settled_value(c, under_pointer)
    check(after == before, "with the card gone the same photo is in the same place: %r, then %r" % (before, after))


def hidden_selection(c, workdir, ident):
    """A label key with the one selected photo hidden by the filter."""
    c.call("ui.set", {"language": "de", "view": "photoGrid"})
    c.call("photo.rate", {"ids": [ident], "rating": 0})
    c.call("photo.label", {"ids": [ident], "label": "none"})
    c.call("library.select", {"ids": [ident]})
    c.call("library.filter", {"rating": 3})
    wait_for(c, lambda: widget(c, "thumb:%d" % ident), lambda shown: shown is None)
    base.no_toast(c)
    base.input_taken(c)
    c.call("ui.key", {"key": "6"})
    text = toast_text(c, lambda t: True)
    check(text == "Der Filter blendet die ausgewählten Fotos aus: nichts wurde geändert",
          "the toast says why, in German: %r" % text)
    base.at_rest(c, os.path.join(workdir, "hidden-selection-de.png"), headless=False)
    check(marks(c, ident)[1] is None, "the hidden photo keeps its label: %r" % (marks(c, ident),))
    c.call("library.filter", {"rating": 0})
    c.call("ui.set", {"language": "en"})


def culling_counts(c, photos):
    c.call("ui.set", {"view": "photoGrid"})
    c.call("library.select", {"ids": photos[:3]})
    base.no_toast(c)
    c.call("ui.key", {"key": "3"})
    text = toast_text(c, lambda t: t.startswith("Rated"))
    check(text == "Rated \u2605\u2605\u2605 \u00b7 3 photos", "the rating toast counts the photos: %r" % text)
    c.call("ui.key", {"key": "P"})
    text = toast_text(c, lambda t: t.startswith("Flagged"))
    check(text == "Flagged as Pick \u00b7 3 photos", "the flag toast counts the photos: %r" % text)


def menus_and_escape(c, workdir, ident):
    c.call("library.select", {"ids": [ident]})
    c.call("ui.set", {"view": "detail"})
    base.apart(c)
    c.call("ui.clickWidget", {"id": "menu:Photo"})
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "menu-level:1"}), bool)
    c.call("ui.key", {"key": "Escape"})
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "menu-level"}), lambda w: not w)
    check(c.call("ui.inspect")["ui"]["view"] == "detail", "Escape closed the menu and left the view as it was")
    # An open menu takes every key, the window's shortcuts among them:
    # Ctrl+, opens no Settings behind it, Ctrl+Z undoes nothing and Ctrl+[
    # rotates nothing; the menu stays open until Escape.
    c.call("photo.rate", {"ids": [ident], "rating": 4})
    before = [p for p in every_photo(c) if p["id"] == ident][0]
    base.apart(c)
    c.call("ui.clickWidget", {"id": "menu:Edit"})
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "menuitem:edit.undo"}), bool)
    for key in (",", "Z", "["):
        c.call("ui.key", {"key": key, "cmd": True})
        base.input_taken(c)
    base.at_rest(c, os.path.join(workdir, "shortcuts-under-menu.png"), headless=False)
    after = [p for p in every_photo(c) if p["id"] == ident][0]
    check(after.get("rating") == before.get("rating") == 4 and after.get("orientation") == before.get("orientation"),
          "nothing was undone or rotated behind the open menu: %r, then %r" % (before, after))
    check(dialog(c) is None, "no dialog opened behind the open menu")
    check(c.call("ui.widgets", {"filter": "menu-level:1"}), "the menu stays open")
    c.call("ui.key", {"key": "Escape"})
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "menu-level"}), lambda w: not w)


def typed_export_size(c, workdir, ident):
    c.call("library.select", {"ids": [ident]})
    open_dialog(c, "dialog.export", kind="export")
    out = os.path.join(workdir, "sized")
    typed_in_view(c, "field:exportFolder", out)
    wait_for(c, lambda: dialog(c)["fields"]["dir"], lambda d: d == out)
    click_in_view(c, "button:exportFormat-0")
    wait_for(c, lambda: options(c).get("format"), lambda f: f == "jpeg")
    if dialog(c)["fields"]["formFlag"]:
        click_in_view(c, "check:exportFullSize")
    wait_for(c, lambda: dialog(c)["fields"]["formFlag"], lambda f: not f)
    box = "sliderValue:export.sizePx"
    click_in_view(c, box)
    wait_for(c, lambda: c.call("ui.inspect")["wantsKeyboard"], bool)
    c.call("ui.key", {"key": "A", "cmd": True})
    for ch in "3000":
        c.call("ui.key", {"key": ch})
        c.call("ui.text", {"text": ch})
    c.call("ui.key", {"key": "Enter"})
    wait_for(c, lambda: c.call("ui.inspect")["wantsKeyboard"], lambda k: not k)
    base.at_rest(c, os.path.join(workdir, "export-size.png"), headless=False)
    size = wait_for(c, lambda: (options(c).get("resize") or {}).get("value"), lambda v: v is not None)
    check(size == 3000, "the typed size is taken as typed: %r" % size)
    confirm(c)
    closed(c)
    wait_for(c, lambda: c.call("ui.inspect")["export"]["running"], lambda r: r is None, tries=600)
    files = wait_for(c, lambda: os.listdir(out) if os.path.isdir(out) else [], bool)
    got = subprocess.run(["identify", "-format", "%w %h", os.path.join(out, files[0])], capture_output=True,
                         text=True, check=True).stdout.split()
    check(max(int(v) for v in got) == 3000, "the file's long edge is 3000 pixels: %r" % got)


def watermark_pipe(c, workdir, ident):
    """A named pipe at the watermark graphic's name: the Export dialog's
    preview reads it off the window's thread, the window keeps drawing, and
    the dialog says why the graphic is not shown (in German too); the
    export with it is refused, naming the graphic, and writes nothing."""
    pipe = os.path.join(workdir, "logo.png")
    os.mkfifo(pipe)
    c.call("library.select", {"ids": [ident]})
    open_dialog(c, "dialog.export", kind="export")
    out = os.path.join(workdir, "marked")
    typed_in_view(c, "field:exportFolder", out)
    wait_for(c, lambda: dialog(c)["fields"]["dir"], lambda d: d == out)
    if not options(c).get("watermark"):
        click_in_view(c, "check:exportWatermark")
    click_in_view(c, "button:exportWmStyle-1")  # a graphic, not a text
    typed_in_view(c, "field:exportWmImage", pipe)
    wait_for(c, lambda: options(c).get("watermark", {}).get("image"), lambda i: i == pipe)
    note = "Watermark graphic not shown: %s: not a regular file: a named pipe" % pipe
    shown = lambda: [t["text"] for t in c.call("ui.texts", {})]
    wait_for(c, shown, lambda ts: note in ts, tries=300)
    base.input_taken(c)  # the window still takes input
    in_view(c, "text:exportWatermarkUnread")
    base.at_rest(c, os.path.join(workdir, "watermark-pipe.png"), headless=False)
    confirm(c)
    toasts = wait_for(c, lambda: [t["text"] for t in c.call("ui.inspect")["toasts"]],
                      lambda t: any("watermark graphic" in x and pipe in x for x in t), tries=300)
    check(any("not a regular file: a named pipe" in x for x in toasts), "the refusal says why: %r" % toasts)
    wait_for(c, lambda: c.call("ui.inspect")["export"]["running"], lambda r: r is None, tries=600)
    check(not os.path.isdir(out) or not os.listdir(out), "nothing was exported: %r" % (os.path.isdir(out) and os.listdir(out)))
    # In German, the dialog still open with the graphic.
    check(c.call("ui.inspect")["dialog"], "the dialog stays for another graphic")
    c.call("ui.set", {"language": "de"})
    german = "Wasserzeichengrafik nicht angezeigt: %s: keine gewöhnliche Datei: eine benannte Pipe" % pipe
    wait_for(c, shown, lambda ts: german in ts, tries=300)
    in_view(c, "text:exportWatermarkUnread")
    base.at_rest(c, os.path.join(workdir, "watermark-pipe-de.png"), headless=False)
    c.call("ui.clickWidget", {"id": "button:dialogCancel"})
    closed(c)
    c.call("ui.set", {"language": "en"})
    os.remove(pipe)


def album_by_date(c, workdir, photos):
    """An album in its own order, shown by capture date from View ▸ Sort."""
    dated = sorted(every_photo(c), key=lambda p: (p.get("captured") or "", p["id"]))
    ids = [p["id"] for p in dated if p["id"] in photos][:6]
    mixed = [ids[3], ids[0], ids[5], ids[1], ids[4], ids[2]]
    album = c.call("album.create", {"name": "Card"})["id"]
    c.call("album.addPhotos", {"id": album, "ids": mixed})
    c.call("library.select", {"ids": []})
    c.call("library.source", {"kind": "album", "id": album})
    c.call("library.sort", {"key": "captureDate", "ascending": True, "group": "none"})
    c.call("ui.set", {"view": "photoGrid"})
    wait_for(c, lambda: cells_in_order(c), lambda order: order == mixed)
    base.apart(c)
    c.call("ui.clickWidget", {"id": "menu:View"})
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "menusub:Sort"}), bool)
    # The View menu is taller than the window: scrolled down to Sort.
    height = c.call("ui.inspect")["window"][1]
    for _ in range(30):
        row = base.settled(c, "menusub:Sort")
        if row[1] + row[3] < height - 40:
            break
        level = base.settled(c, "menu-level:1")
        c.call("ui.move", {"x": level[0] + level[2] / 2, "y": min(level[1] + level[3], height) - 60})
        c.call("ui.scroll", {"dy": -200})
        base.input_taken(c)
    c.call("ui.hoverWidget", {"id": "menusub:Sort"})
    item = wait_for(c, lambda: [w["id"] for w in c.call("ui.widgets", {"filter": "menuitem:library.sort|"})
                                if '"captureDate"' in w["id"]], bool)[0]
    base.settled(c, item)
    c.screenshot(os.path.join(workdir, "album-sort-menu.png"))
    c.call("ui.clickWidget", {"id": item})
    order = wait_for(c, lambda: cells_in_order(c), lambda o: o != mixed)
    check(order == ids, "the album is shown by capture date: %r, not %r" % (order, ids))
    c.call("library.source", {"kind": "all"})


def import_remembers(c, workdir):
    def fields():
        d = dialog(c)
        return d["fields"] if d and d["kind"] == "importPhotos" else None

    first = os.path.join(workdir, "first")
    second = os.path.join(workdir, "second")
    paint(first, 2, 320, 200)
    paint(second, 2, 300, 200)
    c.call("file.addFolder", {"path": first})
    wait_for(c, lambda: fields(), bool, tries=300)
    base.settled(c, "dialog:window")
    click(c, "button:importCopy")
    wait_for(c, lambda: fields()["copy"], bool)
    click(c, "button:importOrganize-flat")
    wait_for(c, lambda: fields()["organize"], lambda o: o == "flat")
    for field, text, key in (("field:importRename", "{name}_trip", "renameTemplate"),
                             ("field:importKeywords", "Trip", "keywords")):
        typed_in_view(c, field, text)
        wait_for(c, lambda: fields()[key], lambda v, t=text: v == t)
    base.at_rest(c, os.path.join(workdir, "import-first.png"), headless=False)
    confirm(c)
    wait_for(c, lambda: dialog(c), lambda d: d is None)
    wait_for(c, lambda: c.call("ui.inspect")["import"], lambda s: s is None, tries=600)
    c.call("file.addFolder", {"path": second})
    f = wait_for(c, lambda: fields(), bool, tries=300)
    base.settled(c, "dialog:window")
    base.at_rest(c, os.path.join(workdir, "import-second.png"), headless=False)
    check(f["copy"] and not f["move"] and f["organize"] == "flat" and f["renameTemplate"] == "{name}_trip" and
          f["keywords"] == "Trip", "the window opens with the last import's choices: %r" % f)
    c.call("ui.dialog.cancel", {})
    wait_for(c, lambda: dialog(c), lambda d: d is None)


def help_key(c, workdir):
    mode = os.path.join(workdir, "bin", "mode")
    opened = os.path.join(workdir, "bin", "opened")
    with open(mode, "w") as f:
        f.write("none\n")
    base.no_toast(c)
    c.call("ui.key", {"key": "F1"})
    text = toast_text(c, lambda t: True)
    check(text.startswith("No web browser could be started to show the user guide. It is at /") and
          "user-guide." in text, "F1 without a browser says so: %r" % text)
    base.at_rest(c, os.path.join(workdir, "help-no-browser.png"), headless=False)
    with open(mode, "w") as f:
        f.write("open\n")
    base.no_toast(c)
    c.call("ui.key", {"key": "F1"})
    address = wait_for(c, lambda: open(opened).read().strip() if os.path.exists(opened) else "", bool)
    check(address.startswith("file:///") and (address.endswith("/user-guide.html") or
                                             address.endswith("/docs/user-guide.md")),
          "F1 opens the user guide that comes with the program: %r" % address)
    # A slow opener that leaves a program of its own holding its output:
    # the window goes on drawing and answering while it runs, and its
    # failure comes as a toast when the opener ends, not when its child does.
    # (It runs until the test lets it end, however slowly the machine goes.)
    with open(mode, "w") as f:
        f.write("slow\n")
    base.no_toast(c)
    c.call("ui.key", {"key": "F1"})
    base.input_taken(c)
    first = c.call("ui.inspect")["frame"]
    base.next_frame(c)  # however late a busy machine draws it
    report = c.call("ui.inspect")
    check(report["frame"] > first and not report["toasts"],
          "the window draws while xdg-open runs: frames %d to %d, toasts %r" % (first, report["frame"], report["toasts"]))
    open(os.path.join(workdir, "bin", "release"), "w").close()
    text = toast_text(c, lambda t: t.startswith("No web browser could be started"))
    check("user-guide." in text, "the slow opener's failure is a toast: %r" % text)


def inside(inner, outer, slack=0.5):
    return (inner[0] >= outer[0] - slack and inner[1] >= outer[1] - slack and
            inner[0] + inner[2] <= outer[0] + outer[2] + slack and inner[1] + inner[3] <= outer[1] + outer[3] + slack)


def sized(c, width, height):
    c.call("ui.resize", {"width": width, "height": height})
    wait_for(c, lambda: c.call("ui.inspect")["window"], lambda w: w == [float(width), float(height)])


def narrow_and_long_words(c, workdir, ident):
    """At the narrowest window and in German and French: no slider's label
    under its number, the dialogs' buttons inside them, the filter bar's
    controls beside the tools rather than under them, the copy button in
    the Detail view."""
    c.call("library.select", {"ids": [ident]})
    for language in ("de", "fr"):
        c.call("ui.set", {"language": language, "view": "detail", "right": "edit"})
        sized(c, 340, 800)
        base.settled(c, "sliderLabel:light.exposure")
        labels = {w["id"].split(":", 1)[1]: w["rect"] for w in c.call("ui.widgets", {"filter": "sliderLabel:"})}
        numbers = {w["id"].split(":", 1)[1]: w["rect"] for w in c.call("ui.widgets", {"filter": "sliderShown:"})}
        check(len(labels) >= 6, "%s: the sliders are drawn: %r" % (language, sorted(labels)))
        for name, label in labels.items():
            if name in numbers:
                check(label[0] + label[2] <= numbers[name][0] + 0.5,
                      "%s at 340: %s's label %r runs under its number %r" % (language, name, label, numbers[name]))
        base.at_rest(c, os.path.join(workdir, "detail-340-%s.png" % language), headless=False)
        for command, button in (("app.settings", "button:settingsNewLibrary"),
                                ("app.shortcuts", "button:shortcutsResetAll")):
            c.call(command, {})
            wait_for(c, lambda: widget(c, button), bool)
            window = base.settled(c, "dialog:window")
            rect = base.settled(c, button)
            base.at_rest(c, os.path.join(workdir, "%s-340-%s.png" % (command, language)), headless=False)
            check(inside(rect, window), "%s at 340: %s %r lies inside its dialog %r" % (language, button, rect, window))
            c.call("ui.dialog.cancel", {})
            wait_for(c, lambda: dialog(c), lambda d: d is None)
        # The filter bar beside the tools at 900 points.
        sized(c, 900, 800)
        c.call("ui.set", {"view": "photoGrid"})
        if not widget(c, "filterbar"):
            c.call("view.filterBar", {})
        bar = wait_for(c, lambda: widget(c, "filterbar"), bool)
        tools = widget(c, "panel:right_panel")
        base.at_rest(c, os.path.join(workdir, "filterbar-900-%s.png" % language), headless=False)
        for w in c.call("ui.widgets", {}):
            r = w["rect"]
            in_bar = bar[0] <= r[0] < bar[0] + bar[2] and r[1] >= bar[1] and r[1] + r[3] <= bar[1] + bar[3]
            if tools and in_bar and w["id"] != "filterbar" and r[2] > 0:
                check(r[0] + r[2] <= tools[0] + 0.5, "%s at 900: %s %r lies under the tools %r" % (language, w["id"], r,
                                                                                                tools))
        c.call("view.filterBar", {})
        # The Detail view's copy button, at the width it has in English.
        sized(c, 1280, 800)
        c.call("ui.set", {"view": "detail"})
        wait_for(c, lambda: widget(c, "button:copySettings"), bool)
        base.at_rest(c, os.path.join(workdir, "detail-1280-%s.png" % language), headless=False)
    c.call("ui.set", {"language": "en"})
    sized(c, 1400, 900)


CATALOGS = os.path.join(HERE, "..", "..", "libs", "ui", "i18n")


def catalog(language):
    """English to `language`, every text the window shows."""
    with open(os.path.join(CATALOGS, (language if language != "en" else "de") + ".json"), encoding="utf-8") as f:
        texts = json.load(f)
    return {k: k for k in texts} if language == "en" else texts


def translated(language, english):
    return catalog(language)[english]


def overlapping(a, b, slack=0.5):
    return (a[0] + slack < b[0] + b[2] and b[0] + slack < a[0] + a[2] and
            a[1] + slack < b[1] + b[3] and b[1] + slack < a[1] + a[3])


def shown(c, labelled):
    """The widgets drawn now: {id: (rect, the text they show or None)}, once
    the widgets whose names start with `labelled` have their texts (texts are
    collected from the frame after the first asking)."""
    def read():
        return {w["id"]: (w["rect"], w.get("label")) for w in c.call("ui.widgets", {"filter": "", "labels": True})}
    def labelled_all(found):
        named = [label for name, (_, label) in found.items() if name.startswith(labelled)]
        return named and None not in named
    return wait_for(c, read, labelled_all)


def apart_from(where, names, found):
    """No two of the named widgets (those drawn) overlap."""
    drawn = [n for n in names if n in found]
    for i, a in enumerate(drawn):
        for b in drawn[i + 1:]:
            check(not overlapping(found[a][0], found[b][0]),
                  "%s: %s %r and %s %r overlap" % (where, a, found[a][0], b, found[b][0]))


def toggle_section(c, section, inner, opens):
    """Clicks a develop section's title as a person would and waits until
    `inner`, a widget inside it, is shown (or gone)."""
    base.apart(c)
    c.call("ui.clickWidget", {"id": "section:" + section})
    if opens:
        base.settled(c, inner)
    else:
        wait_for(c, lambda: widget(c, inner), lambda w: w is None)


def whole_on_hover(c, where, name, text, full=None, rest=(5, 300)):
    """A text shown cut ends in "…" and shows whole in the tooltip on
    hover (`full`, when known, is the whole text); the pointer then rests
    at `rest`, a place without a tooltip."""
    check(text is not None, "%s: %s says what it shows" % (where, name))
    if text == full or (full is None and not text.endswith("\u2026")):
        return
    check(text.endswith("\u2026"), "%s: %s is cut without an ellipsis: %r (of %r)" % (where, name, text, full))
    base.apart(c)
    c.call("ui.hoverWidget", {"id": name})
    tip = wait_for(c, lambda: c.call("ui.inspect")["tooltip"], lambda t: t is not None, tries=300)
    whole = full if full is not None else tip.split("\n")[0]
    check(tip.startswith(whole) and whole.startswith(text[:-1]),
          "%s: hovering %s (%r) shows %r, not the whole %r" % (where, name, text, tip, whole))
    c.call("ui.move", {"x": rest[0], "y": rest[1]})
    wait_for(c, lambda: c.call("ui.inspect")["tooltip"], lambda t: t is None, tries=300)


def narrow_cut_texts(c, workdir, painted):
    """At the narrowest window, in English, German and French, on a light
    and a dark theme: the develop header's Reset, the histogram's capture
    line, the bottom bar, the profile and white-balance rows (the Color
    section opened as a person opens it) and the Keyboard Shortcuts list
    draw nothing under another control, and every text cut ends in "…"
    and shows whole on hover."""
    # A demo photo: its capture line is under the histogram.
    demo = [p["id"] for p in every_photo(c) if p["id"] not in painted and p.get("camera")]
    check(demo, "the library holds the demo photos")
    ident = demo[0]
    c.call("library.select", {"ids": [ident]})
    sized(c, 340, 800)
    for theme in ("silver", "charcoal"):
        c.call("view.theme", {"theme": theme})
        for language in ("en", "de", "fr"):
            where = "%s, %s at 340" % (language, theme)
            c.call("ui.set", {"language": language, "view": "detail", "right": "edit"})
            base.settled(c, "button:reset")
            base.settled(c, "text:histogramInfo")
            c.call("ui.move", {"x": 5, "y": 300})
            base.at_rest(c, os.path.join(workdir, "cut-%s-%s.png" % (language, theme)), headless=False)
            found = shown(c, "button:reset")
            panel = found["panel:right_panel"][0]
            header = ["button:reset", "button:auto", "button:bw", "button:hdr"]
            for name in header + ["text:histogramInfo", "text:profileLabel", "dropdown:profile",
                                  "icon:profileBrowser"]:
                check(name in found and inside(found[name][0], panel),
                      "%s: %s %r lies in the tools %r" % (where, name, found.get(name), panel))
            apart_from(where, header, found)
            apart_from(where, ["text:profileLabel", "dropdown:profile", "icon:profileBrowser"], found)
            check(inside(found["text:histogramInfo"][0], found["histogram"][0]),
                  "%s: the capture line %r lies in the histogram %r" % (where, found["text:histogramInfo"][0],
                                                                       found["histogram"][0]))
            for name, english in (("button:reset", "Reset"), ("button:auto", "Auto"),
                                  ("text:profileLabel", "Profile"), ("dropdown:profile", "Color")):
                whole_on_hover(c, where, name, found[name][1], translated(language, english))
            whole_on_hover(c, where, "text:histogramInfo", found["text:histogramInfo"][1])
            # The bottom bar: its controls apart and inside the window.
            height = c.call("ui.inspect")["window"][1]
            bar = [n for n, (r, _) in found.items() if r[1] >= height - 44 and r[1] + r[3] <= height + 0.5 and
                   r[0] + r[2] <= panel[0] + 0.5 and r[2] > 0 and not n.startswith("film:")]
            check("icon:viewOptions" in bar, "%s: the bottom bar shows its View button: %r" % (where, bar))
            for name in bar:
                check(found[name][0][0] >= -0.5, "%s: %s %r lies in the window" % (where, name, found[name][0]))
            apart_from(where + " (bottom bar)", bar, found)
            if "dropdown:zoom" in found:
                whole_on_hover(c, where, "dropdown:zoom", found["dropdown:zoom"][1], translated(language, "Fit"))
            # The white balance row, the Color section opened by a click
            # (Light closed first, so that it is in view).
            toggle_section(c, "light", "slider:light.exposure", False)
            toggle_section(c, "color", "dropdown:wbMode", True)
            c.call("ui.move", {"x": 5, "y": 300})
            base.at_rest(c, os.path.join(workdir, "wb-%s-%s.png" % (language, theme)), headless=False)
            found = shown(c, "dropdown:wbMode")
            row = ["text:wbModeLabel", "dropdown:wbMode", "icon:wbPicker"]
            for name in row:
                check(name in found and inside(found[name][0], panel),
                      "%s: %s %r lies in the tools %r" % (where, name, found.get(name), panel))
            apart_from(where, row, found)
            whole_on_hover(c, where, "text:wbModeLabel", found["text:wbModeLabel"][1],
                           translated(language, "White Balance"))
            whole_on_hover(c, where, "dropdown:wbMode", found["dropdown:wbMode"][1], translated(language, "As Shot"))
            toggle_section(c, "color", "dropdown:wbMode", False)
            toggle_section(c, "light", "slider:light.exposure", True)
            # The Keyboard Shortcuts list: each row's name, key and buttons
            # apart, the names cut with "…".
            c.call("app.shortcuts", {})
            window = base.settled(c, "dialog:window")
            base.settled(c, "button:shortcutsResetAll")
            c.call("ui.move", {"x": 5, "y": 5})
            base.at_rest(c, os.path.join(workdir, "shortcuts-%s-%s.png" % (language, theme)), headless=False)
            found = shown(c, "text:shortcutName-")
            whole = set(catalog(language).values())
            names = [n for n in found if n.startswith("text:shortcutName-")]
            rows = [n for n in names if found[n][0][1] >= window[1] and found[n][0][1] + found[n][0][3] <= window[1] +
                    window[3]]
            check(len(rows) >= 4, "%s: the shortcuts list shows its rows: %r" % (where, names[:6]))
            cut = 0
            for name in rows:
                command = name[len("text:shortcutName-"):]
                parts = [name] + ["button:%s-%s" % (k, command) for k in ("shortcut", "shortcutClear", "shortcutReset")]
                for part in parts:
                    if part in found and found[part][0][1] + found[part][0][3] <= window[1] + window[3]:
                        check(inside(found[part][0], window), "%s: %s %r lies in the dialog %r" %
                              (where, part, found[part][0], window))
                apart_from(where, parts, found)
                # A name that ends in "…" of its own ("Paste Selected Settings…") is whole.
                if found[name][1].endswith("\u2026") and found[name][1] not in whole and cut < 2:
                    cut += 1
                    whole_on_hover(c, where, name, found[name][1])
            for a, b in zip(rows, rows[1:]):
                check(not overlapping(found[a][0], found[b][0]), "%s: %s and %s overlap" % (where, a, b))
            c.call("ui.key", {"key": "Escape"})
            wait_for(c, lambda: widget(c, "dialog:window"), lambda w: w is None)
    # The grid's date headers: a long French date is cut, its count kept,
    # the whole date on hover.
    c.call("library.source", {"kind": "all"})
    c.call("library.sort", {"key": "captureDate", "ascending": False, "group": "day"})
    c.call("ui.set", {"language": "fr", "view": "photoGrid"})
    # The headers are read once the grid has taken the new order and come
    # to rest: the first ones drawn after the change can go again. Once the
    # grid is scrolled, the top row's header is drawn pinned over the rows
    # ("pinned:group:…") while its own lies under the grid's title: a
    # header of the rows below the pinned one is taken.
    def in_view(ws):
        pinned = [w["rect"] for w in ws if w["id"].startswith("pinned:group:")]
        top = pinned[0][1] + pinned[0][3] if pinned else 0
        return [w for w in ws if w["id"].startswith("group:") and w["rect"][1] >= top - 0.5]
    wait_for(c, lambda: in_view(c.call("ui.widgets", {"filter": "group:"})), bool)
    c.call("ui.move", {"x": 5, "y": 5})
    base.at_rest(c, os.path.join(workdir, "grid-fr-340.png"), headless=False)
    headers = in_view(base.settled_widgets(c, "group:", in_view))
    grid = base.settled(c, headers[0]["id"])
    check(grid[0] + grid[2] <= 340.5, "the date header %r lies in the window" % (grid,))
    base.apart(c)
    c.call("ui.hoverWidget", {"id": headers[0]["id"]})
    tip = wait_for(c, lambda: c.call("ui.inspect")["tooltip"], lambda t: t is not None, tries=300)
    check(len(tip) > 12 and " " in tip, "hovering the cut date header shows the whole date: %r" % tip)
    c.call("ui.move", {"x": 5, "y": 5})
    c.call("view.theme", {"theme": "silver"})
    c.call("ui.set", {"language": "en"})
    sized(c, 1400, 900)


def long_camera_name(c, workdir):
    """A file whose camera name is 1,000 characters long, on the info page
    at the narrowest window, in German on a light theme: the name takes
    three rows at most, cut with "…" and whole on hover, and the Title field
    below it takes a click."""
    if not shutil.which("exiftool"):
        print("exiftool is not installed: the long camera name is skipped")
        return
    path = paint(os.path.join(workdir, "long-camera"), 1, 600, 400)[0]
    model = " ".join("Modell%d" % i for i in range(200))[:990]
    subprocess.run(["exiftool", "-q", "-overwrite_original", "-Make=Kessimbra", "-Model=" + model, path], check=True)
    ident = c.call("library.import", {"paths": [path], "mode": "add"})["imported"][0]
    camera = c.call("photo.inspect", {"id": ident})["meta"]["camera"]
    check(len(camera) >= 990, "the whole camera name is read: %d characters" % len(camera))
    c.call("library.select", {"ids": [ident]})
    sized(c, 340, 800)
    c.call("view.theme", {"theme": "silver"})
    c.call("ui.set", {"language": "de", "view": "detail", "right": "info"})
    base.settled(c, "text:cameraName")
    c.call("ui.move", {"x": 5, "y": 300})
    base.at_rest(c, os.path.join(workdir, "long-camera-de-340.png"), headless=False)
    found = shown(c, "text:cameraName")
    rect, text = found["text:cameraName"]
    check(rect[3] <= 3 * 20, "the camera name takes three rows at most: %r" % (rect,))
    check(inside(rect, found["panel:right_panel"][0]), "the camera name %r lies in the panel" % (rect,))
    whole_on_hover(c, "de at 340", "text:cameraName", text, camera)
    # The Title field, in reach under it, takes the keyboard on a click.
    title = base.settled(c, "field:title")
    panel = found["panel:right_panel"][0]
    check(inside(title, panel) and title[1] + title[3] <= c.call("ui.inspect")["window"][1],
          "the Title field %r is in view in the panel %r" % (title, panel))
    base.apart(c)
    c.call("ui.clickWidget", {"id": "field:title"})
    base.input_taken(c)
    check(c.call("ui.inspect")["wantsKeyboard"], "a click on the Title field focuses it")
    c.call("ui.key", {"key": "Escape"})
    base.input_taken(c)
    c.call("ui.set", {"language": "en"})
    sized(c, 1400, 900)


def read_jobs(report):
    return [a for a in report["activity"] if a["kind"] == "read"]


def while_reading(c, what, start, done):
    """Runs start() (on a connection of its own when it waits for its
    answer) while this connection asks ui.inspect until done(report)
    holds and the read job has left the activity list; the frames' own
    work (the processor time the window's thread spends on each, which a
    loaded machine does not stretch) stays under 100 ms all the while."""
    peak_before = c.call("ui.inspect")["perf"]["maxUpdateCpuMs"]
    answer = {}
    thread = threading.Thread(target=lambda: answer.update(result=start()))
    thread.start()
    frames, listed, toasts, report = [], [], set(), None
    while True:
        report = c.call("ui.inspect")
        frames.append(report["perf"]["updateCpuMs"] or 0)
        toasts.update(t["text"] for t in report["toasts"])
        jobs = read_jobs(report)
        listed += jobs
        if not thread.is_alive() and not jobs and done(report):
            break
        time.sleep(0.05)
    thread.join()
    peak = c.call("ui.inspect")["perf"]["maxUpdateCpuMs"]
    print("%s: %d frames seen, the longest %.1f ms, the slowest since the start %.1f ms (%.1f before) (load %.1f)" %
          (what, len(frames), max(frames), peak, peak_before, os.getloadavg()[0]))
    check(listed, "%s: the job was listed while it read" % what)
    check(max(frames) < 100 * base.SLOWER, "%s: every frame seen took less than 100 ms: %.1f" % (what, max(frames)))
    if peak > peak_before:
        check(peak < 100 * base.SLOWER, "%s: no frame took 100 ms: the slowest %.1f ms" % (what, peak))
    return answer.get("result"), listed, toasts


def large_reads(c, workdir):
    """A 250 MB LUT imported and a 256 MB model dropped keep the window
    drawing; each shows its job while it is read."""
    size = 256  # 256³ rows of 15 bytes: 252 MB, under the LUT's 256 MB
    cube = os.path.join(workdir, "Huge Look.cube")
    with open(cube, "wb") as f:
        f.write(b'TITLE "Huge Look"\nLUT_3D_SIZE %d\n' % size)
        f.write(b"0.25 0.50 0.75\n" * (size ** 3))
    port = c.sock.getpeername()[1]

    def imported():
        with base.ui_client.Client(port, c.token, timeout=600) as other:
            return other.call("file.importPresets", {"paths": [cube]})

    result, listed, toasts = while_reading(c, "a 250 MB LUT", imported, lambda r: True)
    check(listed[0]["label"] == "Import Presets", "the job is named: %r" % listed[0])
    check(result["profiles"]["imported"][0]["name"] == "Huge Look", "the profile was imported: %r" % result["profiles"])
    check(any(t.startswith("Imported 1 profile") for t in toasts), "the toast says so: %r" % toasts)
    base.at_rest(c, os.path.join(workdir, "huge-lut.png"), headless=False)
    os.remove(cube)

    model = os.path.join(workdir, "big.onnx")
    with open(model, "wb") as f:
        f.truncate(256 << 20)
    c.call("ui.drop", {"paths": [model]})
    _, listed, _ = while_reading(c, "a 256 MB model dropped", lambda: None,
                                 lambda r: (r["dialog"] or {}).get("kind") == "faceModel")
    check(listed[0]["label"] == "Inspect Face Model File", "the job is named: %r" % listed[0])
    d = dialog(c)
    check(d["fields"]["path"] == model and (d["fields"]["offer"] or {}).get("reason"),
          "the dropped file's dialog, with why it cannot be used: %r" % d["fields"])
    base.at_rest(c, os.path.join(workdir, "dropped-model.png"), headless=False)
    # A file that cannot be used leaves one button, Close.
    c.call("ui.clickWidget", {"id": "button:dialogOk"})
    closed(c)
    os.remove(model)


def scenario(c, workdir):
    wait_for(c, lambda: c.call("ui.inspect")["active"], bool)
    c.call("ui.resize", {"width": 1400, "height": 900})
    wait_for(c, lambda: c.call("ui.inspect")["window"], lambda w: w == [1400.0, 900.0])
    painted = c.call("library.import", {"paths": paint(os.path.join(workdir, "painted"), PAINTED, 4000, 2666),
                                         "mode": "add"})
    painted = painted["imported"]
    check(len(painted) == PAINTED, "the painted photos were added: %r" % painted)
    c.call("view.theme", {"theme": "silver"})  # the screenshots are looked at on a light theme
    grid_keeps_its_place(c, workdir, painted)
    hidden_selection(c, workdir, painted[0])
    culling_counts(c, painted)
    menus_and_escape(c, workdir, painted[1])
    typed_export_size(c, workdir, painted[2])
    album_by_date(c, workdir, painted)
    import_remembers(c, workdir)
    help_key(c, workdir)
    narrow_and_long_words(c, workdir, painted[3])
    narrow_cut_texts(c, workdir, painted)
    long_camera_name(c, workdir)
    watermark_pipe(c, workdir, painted[2])
    large_reads(c, workdir)


def main():
    args = base.window_test_args()
    if base.tools_missing(args.xvfb, ("convert", "identify", "compare")):
        return SKIP
    base.demo_pictures_at_most(base.DEMO_UNSEEN)

    # A stand-in for the system's xdg-open: no browser ("none", status 3 as
    # xdg-open gives), one that notes the address it was given, or a slow one
    # that ends (failing) only once the test lets it, leaving a child behind.
    script = ('#!/bin/sh\nhere=$(dirname "$0")\n'
              'if [ "$(cat "$here/mode" 2>/dev/null)" = open ]; then echo "$1" > "$here/opened"; exit 0; fi\n'
              'if [ "$(cat "$here/mode" 2>/dev/null)" = slow ]; then (sleep 40) &\n'
              '  n=0; while [ ! -e "$here/release" ] && [ $n -lt 6000 ]; do sleep 0.05; n=$((n + 1)); done; exit 3; fi\n'
              'exit 3\n')
    return base.run_with_tool(args, "ov-window-faults-", scenario, "bin", "xdg-open", script,
                              extra=lambda workdir: ["--library", os.path.join(workdir, "library")])


if __name__ == "__main__":
    sys.exit(main())
