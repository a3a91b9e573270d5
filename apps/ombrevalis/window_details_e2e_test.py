#!/usr/bin/env python3
"""Smaller things a photographer sees in the window, end to end, driven as a
person would through ui.* only.

The develop panel's header in German and Russian keeps Auto, B&W and HDR
apart from Reset at the right end. The Rename Photos dialog's presets lie
inside the dialog, and popups stay on screen, as wide as what they hold: the
smart-album field menu in a small window. A JPEG cut short after it
was added shows on the loupe that only part of it could be read (and the
state report says `partial`); the whole file says nothing. A damaged font
file in the font folders is written to the log once, however often the
fonts are set up again. In German the develop panel draws its numbers with
a decimal comma ("+1,25", the capture line's "f/2,8") and exposure times
with their unit. In the narrowest window (340 points), in German and
French, the import window and every control of it lie inside the window
(its body scrolls to the rows below the fold), the count line is apart
from Check All and Uncheck All, and Move is taken by a click; in German
the photos are then moved into the library. In the narrowest window too,
in German, French and Russian, the library's controls lie inside their
places and apart from their neighbours: each row of the filter bar (beside
the develop tools as well), the sidebar's Albums and Keywords headings
before their "+", the Info panel's file path before its reveal button,
the Export dialog's preset drop-down and the Settings ▸ Import check
boxes; the chip row of two filters ("+1 more" and "Clear all" beside or
below the chip), the sidebar's My Photos heading, the Info panel's size
line, stars, colour labels, copyright status and All Metadata button, the
Keyword List heading, the Export dialog's folder and preset name, and the
Settings appearance modes, monitor-profile buttons and face models'
buttons; a text cut there ends in "…" and shows whole on hover. Under a
virtual X display the window's WM_CLASS,
as `xprop` reads it, is the program's app id (skipped without xprop).

    window_details_e2e_test.py --program build/apps/ombrevalis/ombrevalis [--xvfb]

Screenshots are kept in $OMBREVALIS_SHOTS when it is set. Exit status 77
(skipped) when a tool it needs is missing.
"""

import glob
import json
import os
import shutil
import subprocess
import sys

import ui_e2e_test as base
import window_parts_e2e_test as parts
from ui_e2e_test import check, wait_for, widget, widget_ids
from window_faults_e2e_test import whole_on_hover

shot = parts.shot


def inside(inner, outer):
    return (inner[0] >= outer[0] - 0.5 and inner[1] >= outer[1] - 0.5 and
            inner[0] + inner[2] <= outer[0] + outer[2] + 0.5 and inner[1] + inner[3] <= outer[1] + outer[3] + 0.5)


def apart(a, b):
    return (a[0] + a[2] <= b[0] or b[0] + b[2] <= a[0] or a[1] + a[3] <= b[1] or b[1] + b[3] <= a[1])


def language(c, command, tag):
    c.call("ui.menu.invoke", {"command": command})
    wait_for(c, lambda: c.call("ui.inspect")["ui"].get("language"), lambda l: l == tag)


def develop_header(c, workdir):
    c.call("ui.resize", {"width": 1280, "height": 800})
    c.call("library.select", {"ids": [1]})
    c.call("ui.set", {"view": "detail", "right": "edit"})
    for command, tag in (("app.language.german", "de"), ("app.language.russian", "ru"),
                         ("app.language.english", "en")):
        language(c, command, tag)
        names = ["button:auto", "button:bw", "button:hdr", "button:reset"]
        rects = [base.settled(c, n) for n in names]
        panel = widget(c, "panel:right_panel") if "panel:right_panel" in widget_ids(c, "panel:") else None
        for i in range(4):
            for j in range(i + 1, 4):
                check(apart(rects[i], rects[j]), "%s and %s overlap in %s: %r" % (names[i], names[j], tag, rects))
            if panel:
                check(inside(rects[i], panel), "%s lies in the panel in %s: %r in %r" % (names[i], tag, rects[i], panel))
        check(abs(rects[3][1] - rects[0][1]) <= 0.5, "Reset ends the first line in %s" % tag)
        path = shot(c, workdir, "develop-header-" + tag)
        left = min(r[0] for r in rects) - 8
        top = min(r[1] for r in rects) - 6
        right = max(r[0] + r[2] for r in rects) + 8
        bottom = max(r[1] + r[3] for r in rects) + 6
        parts.crop(path, [left, top, right - left, bottom - top], "develop-header-crop-" + tag)


def presets_row(c, workdir):
    c.call("ui.set", {"view": "photoGrid"})
    for command, tag in (("app.language.german", "de"), ("app.language.english", "en")):
        language(c, command, tag)
        c.call("ui.menu.invoke", {"command": "dialog.rename", "params": {}})
        wait_for(c, lambda: c.call("ui.inspect")["dialog"], lambda d: d and d["kind"] == "renamePhotos")
        window = base.settled(c, "dialog:window")
        # Inside the window's margins of 16 points, where its content is.
        content = [window[0] + 16, window[1], window[2] - 32, window[3]]
        for i in range(4):
            r = base.settled(c, "button:renamePreset-%d" % i)
            check(inside(r, content), "preset %d lies inside the dialog in %s: %r in %r" % (i, tag, r, content))
        path = shot(c, workdir, "rename-photos-" + tag)
        parts.crop(path, window, "rename-photos-window-" + tag)
        c.call("ui.dialog.cancel", {})
        wait_for(c, lambda: c.call("ui.inspect")["dialog"], lambda d: d is None)


def popups(c, workdir):
    # The smart-album field menu in a small window: on screen, whole, and as
    # wide as its entries (not up to the screen's edge).
    c.call("ui.resize", {"width": 900, "height": 600})
    wait_for(c, lambda: c.call("ui.inspect")["window"], lambda w: w == [900.0, 600.0])
    c.call("ui.menu.invoke", {"command": "dialog.smartAlbum", "params": {}})
    wait_for(c, lambda: c.call("ui.inspect")["dialog"], lambda d: d and d["kind"] == "smartAlbumRules")
    base.settled(c, "ruleField:rules-0")
    c.call("ui.clickWidget", {"id": "ruleField:rules-0"})
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "ruleField"}),
             lambda w: any(x["id"].startswith("ruleFieldGroup:") for x in w))
    menu = base.settled(c, "ruleFieldMenu:rules-0")
    items = [w for w in c.call("ui.widgets", {"filter": "ruleField"}) if w["id"].startswith("ruleFieldItem:") or
             w["id"].startswith("ruleFieldGroup:")]
    screen = [0, 0, 900, 600]
    check(inside(menu, screen), "the field menu lies on screen: %r" % menu)
    widest = max(w["rect"][0] + w["rect"][2] for w in items)
    check(menu[0] + menu[2] <= widest + 40, "the field menu ends after its widest entry: %r, entries to %g" % (menu, widest))
    for w in items:
        check(inside(w["rect"], menu), "%s lies in the menu: %r" % (w["id"], w["rect"]))
    shot(c, workdir, "smart-album-field-menu")
    c.call("ui.key", {"key": "Escape"})
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "ruleFieldMenu:"}), lambda w: not w)
    c.call("ui.dialog.cancel", {})
    wait_for(c, lambda: c.call("ui.inspect")["dialog"], lambda d: d is None)

    c.call("ui.resize", {"width": 1280, "height": 800})
    wait_for(c, lambda: c.call("ui.inspect")["window"], lambda w: w == [1280.0, 800.0])


def import_fields(c):
    d = c.call("ui.inspect")["dialog"]
    return d["fields"] if d and d["kind"] == "importPhotos" else None


def labelled(c):
    """The widgets drawn now with the texts they show, once they have them
    (texts are collected from the frame after the first asking)."""
    def read():
        return {w["id"]: (w["rect"], w.get("label")) for w in c.call("ui.widgets", {"filter": "", "labels": True})}
    return wait_for(c, read, lambda found: any(label is not None for _, label in found.values()))


def of_import_window(name):
    return "import" in name.lower() or name.startswith("button:dialog")


def in_view(c, tag, found, names, window):
    """Every control of the import window lies across inside it, and what of
    it the scrolling body shows lies inside the body's view."""
    body = found["scroll:importBody"][0]
    check(inside(body, window), "%s: the import window's body %r lies in it %r" % (tag, body, window))
    for name in names:
        r = found[name][0]
        check(r[0] >= window[0] - 0.5 and r[0] + r[2] <= window[0] + window[2] + 0.5,
              "%s at 340: %s %r lies across in the import window %r" % (tag, name, r, window))
        if name in ("button:dialogOk", "button:dialogCancel", "scroll:importBody"):
            check(inside(r, window), "%s at 340: %s %r lies in the import window %r" % (tag, name, r, window))
            check(r[1] >= body[1] + body[3] - 0.5 or name == "scroll:importBody",
                  "%s at 340: %s %r lies below the body %r" % (tag, name, r, body))
        else:
            top, bottom = max(r[1], body[1]), min(r[1] + r[3], body[1] + body[3])
            check(bottom <= top or inside([r[0], top, r[2], bottom - top], window),
                  "%s at 340: what the body shows of %s %r lies in the window %r" % (tag, name, r, window))


def narrow_import(c, workdir):
    """The import window in the narrowest window (340 points), in German and
    French: the window and every control of it inside the program's window,
    the count line apart from Check All and Uncheck All, Move taken by a
    click, the rows below the fold reached by scrolling; in German the
    photos are then moved."""
    c.call("ui.resize", {"width": 340, "height": 800})
    wait_for(c, lambda: c.call("ui.inspect")["window"], lambda w: w == [340.0, 800.0])
    screen = [0, 0, 340, 800]
    library = os.path.join(workdir, "library")
    for command, tag in (("app.language.german", "de"), ("app.language.french", "fr")):
        language(c, command, tag)
        source = os.path.join(workdir, "card-" + tag)
        painted = base.paint_bars(source, 3, 320 if tag == "de" else 300, 200)
        c.call("file.addFolder", {"path": source})
        wait_for(c, lambda: import_fields(c), lambda f: f and f["candidates"] == 3, tries=300)
        window = base.settled(c, "dialog:window")
        base.settled(c, "button:importMove")
        check(inside(window, screen), "%s: the import window %r lies in the window %r" % (tag, window, screen))
        found = labelled(c)
        mine = sorted(n for n in found if of_import_window(n))
        for name in ("label:importHeader", "button:importAll", "button:importNone", "button:importAdd",
                     "button:importCopy", "button:importMove", "scroll:importGrid", "field:importKeywords",
                     "scroll:importBody", "button:dialogOk", "button:dialogCancel"):
            check(name in found, "%s: %s is drawn: %r" % (tag, name, mine))
        in_view(c, tag, found, mine, window)
        for button in ("button:importAll", "button:importNone"):
            check(apart(found["label:importHeader"][0], found[button][0]),
                  "%s at 340: the count line %r and %s %r are apart" % (tag, found["label:importHeader"][0], button,
                                                                       found[button][0]))
        check(apart(found["button:importAll"][0], found["button:importNone"][0]), "%s: Check All and Uncheck All apart"
              % tag)
        path = shot(c, workdir, "import-340-" + tag)
        parts.crop(path, window, "import-340-window-" + tag)
        c.call("ui.clickWidget", {"id": "button:importMove"})
        wait_for(c, lambda: import_fields(c), lambda f: f["copy"] and f["move"])
        for name in ("button:importMove", "button:dialogOk", "button:dialogCancel"):
            r = base.settled(c, name)
            check(inside(r, window), "%s, moving: %s %r lies in the import window %r" % (tag, name, r, window))
        path = shot(c, workdir, "import-340-move-" + tag)
        # The rows below the body's fold come into view when it is scrolled.
        body = found["scroll:importBody"][0]
        c.call("ui.move", {"x": body[0] + body[2] / 2, "y": body[1] + body[3] * 0.75})
        c.call("ui.scroll", {"dy": -3000})
        keywords = wait_for(c, lambda: widget(c, "field:importKeywords"),
                            lambda r: r and inside(r, body), tries=300)
        found = labelled(c)
        in_view(c, tag, found, sorted(n for n in found if of_import_window(n)), window)
        shot(c, workdir, "import-340-scrolled-" + tag)
        check(inside(keywords, window), "%s: the last row %r lies in the window" % (tag, keywords))
        if tag == "de":
            c.call("ui.clickWidget", {"id": "button:dialogOk"})
            wait_for(c, lambda: c.call("ui.inspect")["dialog"], lambda d: d is None)
            wait_for(c, lambda: c.call("ui.inspect")["import"], lambda s: s is None, tries=600)
            left = [p for p in painted if os.path.exists(p)]
            check(not left, "the photos were moved out of the card: %r" % left)
            moved = [n for _, _, names in os.walk(os.path.join(library, "Originals")) for n in names
                     if n in {os.path.basename(p) for p in painted}]
            check(len(moved) == 3, "the photos were moved into the library: %r" % moved)
        else:
            c.call("ui.dialog.cancel", {})
            wait_for(c, lambda: c.call("ui.inspect")["dialog"], lambda d: d is None)
    language(c, "app.language.english", "en")
    c.call("ui.resize", {"width": 1280, "height": 800})
    wait_for(c, lambda: c.call("ui.inspect")["window"], lambda w: w == [1280.0, 800.0])

NO_TIP = (316, 796)
NARROW_LANGUAGES = (("app.language.german", "de"), ("app.language.french", "fr"), ("app.language.russian", "ru"))


def of_filter_bar(name):
    return name != "filterbar" and name.startswith(("filter:", "dropdown:filter-", "button:filter",
                                                    "text:filterCaption-"))


def all_apart(tag, rects):
    names = sorted(rects)
    for i, a in enumerate(names):
        for b in names[i + 1:]:
            check(apart(rects[a], rects[b]), "%s at 340: %s %r and %s %r overlap" % (tag, a, rects[a], b, rects[b]))


def catalog(tag):
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "libs", "ui", "i18n", tag + ".json")
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def catalog_texts(tag):
    return set(catalog(tag).values())


def catalog_text(tag, text):
    """`text` as the window shows it in the language `tag`."""
    return text if tag == "en" else catalog(tag).get(text, text)


def cut_whole_on_hover(c, tag, found, names):
    """Every text of `names` shown cut ends in "…" and shows whole on hover
    (a whole text of the catalog may end in "…" itself: "Choose…")."""
    whole = catalog_texts(tag)
    for name in names:
        label = found[name][1]
        if label is not None and label.endswith("\u2026") and label not in whole:
            # From a place without a tooltip, under the tool strip's icons.
            c.call("ui.move", {"x": NO_TIP[0], "y": NO_TIP[1]})
            wait_for(c, lambda: c.call("ui.inspect")["tooltip"], lambda t: t is None, tries=300)
            whole_on_hover(c, tag + " at 340", name, label, rest=NO_TIP)


def narrow_filter_bar(c, workdir, tag, right):
    """The filter bar at 340 points: every control inside the bar and apart
    from its neighbours, a cut text whole on hover. A bar taller than its
    share of the grid's column scrolls: it is walked from its first row to
    its last, each control checked where the bar shows it."""
    c.call("ui.set", {"view": "photoGrid", "leftPanel": False, "right": right})
    wait_for(c, lambda: base.settled(c, "filterbar"), lambda r: r[0] + r[2] <= 340)
    seen = {}
    for step in range(40):
        bar = base.settled(c, "filterbar")
        found = labelled(c)
        mine = {n: r for n, (r, _) in found.items() if of_filter_bar(n)}
        for name, r in mine.items():
            check(inside(r, [bar[0] + 16, bar[1], bar[2] - 32, bar[3]]),
                  "%s at 340, tools %s: %s %r lies in the filter bar %r" % (tag, right, name, r, bar))
        all_apart(tag, mine)
        if step == 0:
            shot(c, workdir, "filter-bar-340-%s-%s" % (right, tag))
        cut_whole_on_hover(c, tag, found, sorted(n for n in mine if n not in seen))
        seen.update(mine)
        if "button:filterPresets" in mine:
            break
        c.call("ui.scroll", {"x": bar[0] + bar[2] / 2, "y": bar[1] + min(bar[3] / 2, 20), "dy": -3, "unit": "line"})
        base.input_taken(c)
    check(len(seen) >= 20 and "button:filterPresets" in seen, "%s: the filter bar's controls: %r" % (tag, sorted(seen)))
    # Back at its first row, as the rest of the test finds it.
    for _ in range(2):
        bar = base.settled(c, "filterbar")
        c.call("ui.scroll", {"x": bar[0] + bar[2] / 2, "y": bar[1] + min(bar[3] / 2, 20), "dy": 60, "unit": "line"})
        base.input_taken(c)


def narrow_empty_under_bar(c, workdir, tag):
    """At the least size beside the Tools panel, a filter that matches
    nothing: the grid's "no photos match" text lies below the filter bar
    and inside the window at each scroll step of the bar."""
    c.call("ui.resize", {"width": 340, "height": 560})
    wait_for(c, lambda: c.call("ui.inspect")["window"], lambda w: w == [340.0, 560.0])
    c.call("ui.set", {"view": "photoGrid", "leftPanel": False, "right": "edit"})
    c.call("library.filter", {"text": "zzzz-nothing-like-this"})
    reached = False
    for step in range(40):
        bar = base.settled(c, "filterbar")
        empty = base.settled(c, "grid:empty")
        check(empty[1] >= bar[1] + bar[3] - 0.5 and inside(empty, [0, bar[1], 340, 560 - bar[1]]),
              "%s at 340 x 560, step %d: the empty grid's text %r lies below the filter bar %r" % (tag, step, empty, bar))
        if step == 0:
            shot(c, workdir, "empty-under-bar-340x560-" + tag)
        if widget_ids(c, "button:filterPresets"):
            reached = True
            break
        c.call("ui.scroll", {"x": bar[0] + bar[2] / 2, "y": bar[1] + min(bar[3] / 2, 20), "dy": -3, "unit": "line"})
        base.input_taken(c)
    check(reached, "%s at 340 x 560: the filter bar scrolls to its last row" % tag)
    for _ in range(2):
        bar = base.settled(c, "filterbar")
        c.call("ui.scroll", {"x": bar[0] + bar[2] / 2, "y": bar[1] + min(bar[3] / 2, 20), "dy": 60, "unit": "line"})
        base.input_taken(c)
    c.call("library.clearFilter")
    c.call("library.filter", {"edited": False})
    c.call("ui.resize", {"width": 340, "height": 800})
    wait_for(c, lambda: c.call("ui.inspect")["window"], lambda w: w == [340.0, 800.0])


def of_chip_row(name):
    return name.startswith(("chip:", "text:filterChip", "button:chipsMore", "button:chipsClearAll"))


def narrow_chips(c, workdir, tag, right):
    """The chip row of two filters (one chip, "+1 more" and "Clear all")
    beside the tools `right`: each inside the row and apart."""
    c.call("ui.set", {"view": "photoGrid", "leftPanel": False, "right": right})
    band = wait_for(c, lambda: base.settled(c, "filterchips"), lambda r: r[0] + r[2] <= 340)
    found = labelled(c)
    mine = {n: r for n, (r, _) in found.items() if of_chip_row(n)}
    check("button:chipsMore" in mine and "button:chipsClearAll" in mine, "%s: the chip row: %r" % (tag, sorted(mine)))
    for name, r in mine.items():
        check(inside(r, band), "%s at 340, tools %s: %s %r lies in the chip row %r" % (tag, right, name, r, band))
    all_apart(tag, mine)
    shot(c, workdir, "chips-340-%s-%s" % (right, tag))
    cut_whole_on_hover(c, tag, found, sorted(mine))


def lie_inside(c, tag, place, names):
    """Each of `names` (scrolled to in turn from the top) lies inside
    `place`; a text cut there ends in "…" and shows whole on hover. The
    place is left scrolled to its top."""
    at = (place[0] + place[2] / 2, place[1] + place[3] / 2)

    def to_top():
        for _ in range(3):
            c.call("ui.scroll", {"x": at[0], "y": at[1], "dy": 2000})
    for name in names:
        to_top()
        r = base.scrolled_into(c, name, place, at)
        check(inside(r, place), "%s at 340: %s %r lies inside %r" % (tag, name, r, place))
        cut_whole_on_hover(c, tag, labelled(c), [name])
    to_top()


def narrow_library(c, workdir):
    """The library's controls in the narrowest window (340 points), in
    German, French and Russian: inside their places, apart from their
    neighbours, a cut text ending in "…" and whole on hover."""
    shown = c.call("ui.inspect")["ui"]
    c.call("ui.resize", {"width": 340, "height": 800})
    wait_for(c, lambda: c.call("ui.inspect")["window"], lambda w: w == [340.0, 800.0])
    screen = [0, 0, 340, 800]
    whole = [p["id"] for p in c.call("catalog.query", {"limit": 1000})["photos"] if p["fileName"] == "whole.jpg"]
    check(len(whole) == 1, "one whole.jpg: %r" % whole)
    if not shown["filterBar"]:
        c.call("view.filterBar", {})
    # A filter set, so that Save as Smart Album and Clear take the pointer.
    c.call("library.filter", {"edited": False})
    for command, tag in NARROW_LANGUAGES:
        language(c, command, tag)
        for right in ("none", "edit"):
            narrow_filter_bar(c, workdir, tag, right)
        narrow_empty_under_bar(c, workdir, tag)
        c.call("library.filter", {"rating": 1})
        for right in ("none", "info"):
            narrow_chips(c, workdir, tag, right)
        c.call("library.filter", {"rating": 0})

        c.call("ui.set", {"leftPanel": True, "right": "none"})
        panel = base.settled(c, "panel:left_panel")
        # The rows below a heading move as the folder listings arrive.
        base.settled(c, "sidebarSection:albums")
        found = labelled(c)
        for section, plus in (("albums", "icon:albumNew"), ("keywords", "icon:keywordNew")):
            title = "sidebarSectionTitle:" + section
            if section == "albums" and title not in found:
                # Too narrow to keep a readable part of it: the heading
                # shows its chevron and the plus, its title whole on hover.
                check(plus in found and inside(found[plus][0], panel),
                      "%s at 340: %s lies in the sidebar %r: %r" % (tag, plus, panel, found.get(plus)))
                c.call("ui.move", {"x": NO_TIP[0], "y": NO_TIP[1]})
                wait_for(c, lambda: c.call("ui.inspect")["tooltip"], lambda t: t is None, tries=300)
                heading = found["sidebarSection:" + section][0]
                c.call("ui.move", {"x": heading[0] + 24, "y": heading[1] + heading[3] / 2})
                tip = wait_for(c, lambda: c.call("ui.inspect")["tooltip"], lambda t: t is not None, tries=300)
                check(tip.split("\n")[0] == catalog_text(tag, "Albums"),
                      "%s at 340: the Albums heading shows its title on hover: %r" % (tag, tip))
                c.call("ui.move", {"x": NO_TIP[0], "y": NO_TIP[1]})
                wait_for(c, lambda: c.call("ui.inspect")["tooltip"], lambda t: t is None, tries=300)
            elif section == "albums" or title in found:
                for name in (title, plus):
                    check(name in found and inside(found[name][0], panel),
                          "%s at 340: %s lies in the sidebar %r: %r" % (tag, name, panel, found.get(name)))
                check(apart(found[title][0], found[plus][0]), "%s at 340: %s %r is apart from its %s %r" %
                      (tag, title, found[title][0], plus, found[plus][0]))
                cut_whole_on_hover(c, tag, found, [title])
        heading = found.get("text:sidebarHeading")
        check(heading and inside(heading[0], panel), "%s at 340: My Photos lies in the sidebar %r: %r" %
              (tag, panel, heading))
        cut_whole_on_hover(c, tag, found, ["text:sidebarHeading"])
        shot(c, workdir, "sidebar-340-" + tag)

        c.call("library.select", {"ids": whole})
        c.call("ui.set", {"leftPanel": False, "right": "info"})
        panel = base.settled(c, "panel:right_panel")
        base.scrolled_into(c, "text:infoPath", panel, (panel[0] + panel[2] / 2, panel[1] + panel[3] / 2))
        found = labelled(c)
        path = found["text:infoPath"]
        check(inside(path[0], panel), "%s at 340: the file path %r lies in the Info panel %r" % (tag, path[0], panel))
        if "icon:infoReveal" in found:
            check(apart(path[0], found["icon:infoReveal"][0]), "%s at 340: the file path %r is apart from the reveal "
                  "button %r" % (tag, path[0], found["icon:infoReveal"][0]))
        check(path[1] and path[1].endswith("\u2026"), "%s at 340: the file path is cut with an ellipsis: %r" %
              (tag, path[1]))
        shot(c, workdir, "info-path-340-" + tag)
        cut_whole_on_hover(c, tag, found, ["text:infoPath"])
        lie_inside(c, tag, panel, ["text:pixelLine", "star:info:5", "label:purple", "field:copyrightStatus",
                                   "button:allMetadata"])
        shot(c, workdir, "info-end-340-" + tag)
        c.call("ui.set", {"right": "keywords"})
        panel = base.settled(c, "panel:right_panel")
        lie_inside(c, tag, panel, ["text:keywordListTitle"])
        c.call("ui.set", {"right": "none"})

        c.call("ui.menu.invoke", {"command": "dialog.export", "params": {}})
        wait_for(c, lambda: c.call("ui.inspect")["dialog"], lambda d: d and d["kind"] == "export")
        window = base.settled(c, "dialog:window")
        content = [window[0] + 16, window[1], window[2] - 32, window[3]]
        combo = base.settled(c, "combo:exportPreset")
        check(inside(window, screen) and inside(combo, content),
              "%s at 340: the preset drop-down %r lies in the Export dialog %r" % (tag, combo, content))
        formats = [w["rect"] for w in c.call("ui.widgets", {"filter": "button:exportFormat-"})]
        check(formats and all(apart(combo, r) for r in formats), "%s at 340: the presets are apart from the formats"
              % tag)
        path = shot(c, workdir, "export-340-" + tag)
        parts.crop(path, window, "export-340-window-" + tag)
        lie_inside(c, tag, content, ["field:exportFolder", "button:exportSavePreset", "field:exportPresetName"])
        shot(c, workdir, "export-end-340-" + tag)
        c.call("ui.dialog.cancel", {})
        wait_for(c, lambda: c.call("ui.inspect")["dialog"], lambda d: d is None)

        c.call("app.settings", {})
        wait_for(c, lambda: widget_ids(c, "button:settingsTab-"), lambda i: len(i) == 7)
        c.call("ui.clickWidget", {"id": "button:settingsTab-import"})
        wait_for(c, lambda: c.call("ui.inspect")["dialog"]["fields"]["page"], lambda p: p == "import")
        window = base.settled(c, "dialog:window")
        content = [window[0] + 16, window[1], window[2] - 32, window[3]]
        rows = {n: base.settled(c, n) for n in ("combo:settingsRawPreset", "check:settings.perCamera",
                                                 "combo:settingsOtherPreset")}
        for name in ("check:settings.perCamera", "check:settings.autoWriteXmp"):
            r = base.settled(c, name)
            check(inside(r, content), "%s at 340: %s %r lies in the Settings window %r" % (tag, name, r, content))
        all_apart(tag, rows)
        path = shot(c, workdir, "settings-import-340-" + tag)
        parts.crop(path, window, "settings-import-340-window-" + tag)
        for tab, names in (("interface", lambda: ["button:settingsAppearance-2"]),
                           ("display", lambda: ["button:settingsDisplayProfile", "button:settingsDisplayProfileNone"]),
                           ("faces", lambda: widget_ids(c, "faces:get:"))):
            c.call("ui.scroll", {"dy": 5000})
            wait_for(c, lambda: widget_ids(c, "button:settingsTab-"), lambda i: len(i) == 7)
            c.call("ui.clickWidget", {"id": "button:settingsTab-" + tab})
            wait_for(c, lambda: c.call("ui.inspect")["dialog"]["fields"]["page"], lambda p: p == tab)
            shown_names = wait_for(c, names, bool)
            window = base.settled(c, "dialog:window")
            lie_inside(c, tag, [window[0] + 16, window[1], window[2] - 32, window[3]], shown_names)
            shot(c, workdir, "settings-%s-340-%s" % (tab, tag))
        c.call("ui.dialog.cancel", {})
        wait_for(c, lambda: c.call("ui.inspect")["dialog"], lambda d: d is None)
    c.call("library.clearFilter", {})
    if not shown["filterBar"]:
        c.call("view.filterBar", {})
    language(c, "app.language.english", "en")
    c.call("ui.set", {"leftPanel": shown["leftPanel"], "right": shown["right"]})
    c.call("ui.resize", {"width": 1280, "height": 800})
    wait_for(c, lambda: c.call("ui.inspect")["window"], lambda w: w == [1280.0, 800.0])


def german_numbers(c, workdir):
    """Numbers of the develop panel in German: the exposure slider with a
    decimal comma, the capture line's aperture too and its exposure time
    with its unit."""
    language(c, "app.language.german", "de")
    c.call("library.select", {"ids": [1]})
    c.call("ui.set", {"view": "detail", "right": "edit"})
    c.call("develop.set", {"control": "light.exposure", "value": 1.25})
    base.settled(c, "sliderShown:light.exposure")
    shown = wait_for(c, lambda: labelled(c), lambda f: (f.get("sliderShown:light.exposure") or (0, None))[1] == "+1,25"
                     and (f.get("text:histogramInfo") or (0, None))[1])
    line = shown["text:histogramInfo"][1]
    aperture = [p for p in line.split(" \u00b7 ") if p.startswith("f/")]
    check(aperture and "," in aperture[0] and "." not in line, "the capture line in German: %r" % line)
    check(line.endswith(" s"), "the capture line's exposure time has its unit: %r" % line)
    shot(c, workdir, "develop-numbers-de")
    c.call("develop.set", {"control": "light.exposure", "value": 0})
    language(c, "app.language.english", "en")
    # Back to the grid, as the steps after it start (a loupe open would
    # draw the next imported photo before the step changes its file).
    c.call("ui.set", {"view": "photoGrid"})
    wait_for(c, lambda: c.call("ui.inspect")["ui"]["view"], lambda v: v == "photoGrid")


def cut_jpeg(c, workdir, folder):
    whole, cut = os.path.join(folder, "whole.jpg"), os.path.join(folder, "cut.jpg")
    before = c.call("catalog.query", {"limit": 1})["total"]
    c.call("ui.drop", {"paths": [whole, cut]})
    wait_for(c, lambda: c.call("catalog.query", {"limit": 1})["total"], lambda n: n == before + 2, tries=600)
    wait_for(c, lambda: c.call("ui.inspect")["import"], lambda s: s is None, tries=600)
    ids = {p["fileName"]: p["id"] for p in c.call("catalog.query", {"limit": 1000})["photos"]}
    # The file is cut short after it was added.
    size = os.path.getsize(cut)
    with open(cut, "r+b") as f:
        f.truncate(size // 2)

    def loupe_of(ident):
        c.call("library.select", {"ids": [ident]})
        c.call("ui.set", {"view": "detail"})
        return wait_for(c, lambda: c.call("ui.inspect")["loupe"],
                        lambda l: l and l["photo"] == ident and l["source"] == "render" and not l["pending"],
                        tries=600)

    for language_command, tag in (("app.language.english", "en"), ("app.language.german", "de")):
        language(c, language_command, tag)
        loupe = loupe_of(ids["cut.jpg"])
        check(loupe["partial"] is True and loupe["failed"] is None, "the cut file is partial: %r" % loupe)
        pill = base.settled(c, "loupe:partial")
        image = widget(c, "canvas:image")
        path = shot(c, workdir, "cut-jpeg-" + tag)
        parts.crop(path, [pill[0] - 10, pill[1] - 10, pill[2] + 20, pill[3] + 20], "cut-jpeg-notice-" + tag)
        check(pill[2] > 100 and image[2] > 100, "the notice shows over the picture: %r %r" % (pill, image))
    language(c, "app.language.english", "en")
    loupe = loupe_of(ids["whole.jpg"])
    check(loupe["partial"] is False, "the whole file is not partial: %r" % loupe)
    check("loupe:partial" not in widget_ids(c, "loupe:"), "no notice for the whole file")
    shot(c, workdir, "whole-jpeg")


def font_log(workdir):
    log = os.path.join(workdir, "config", "logs", "ombrevalis.log")
    lines = [l for l in open(log, encoding="utf-8", errors="replace") if "could not be read" in l and "font" in l]
    check(len(lines) == 1, "the damaged font is logged once: %r" % lines)
    check("DejaVu Sans" in lines[0], "the damaged face is named: %r" % lines)


def window_class(c):
    """The class the window manager reads for the window (what a desktop
    matches against the program's .desktop file)."""
    env = base.x_environment(base.last_started)

    def wm_class():
        tree = subprocess.run(["xwininfo", "-root", "-tree"], env=env, capture_output=True, text=True).stdout
        for line in tree.splitlines():
            if '"Kessimbra Veloro' in line:
                return subprocess.run(["xprop", "-id", line.split()[0], "WM_CLASS"], env=env,
                                      capture_output=True, text=True).stdout.strip()
        return ""

    got = wait_for(c, wm_class, lambda p: p.startswith("WM_CLASS"), tries=50)
    check(got == 'WM_CLASS(STRING) = "com.kessimbra.Veloro", "com.kessimbra.Veloro"',
          "the window's class is the app id: %r" % got)


def main():
    args = base.window_test_args()
    if base.tools_missing(args.xvfb, ("compare", "identify", "convert")):
        return base.SKIP
    base.demo_pictures_at_most(base.DEMO_ON_SCREEN)
    fonts = os.path.join("/tmp", "ov-details-fonts-%d" % os.getpid())

    def prepare(workdir):
        folder = os.path.join(workdir, "card")
        os.makedirs(folder)
        for name in ("whole.jpg", "cut.jpg"):
            subprocess.run(["convert", "-size", "1200x800", "plasma:fractal", "-seed", "7", "-quality", "92",
                            os.path.join(folder, name)], check=True)
        # The font folders: the installed faces, one of them damaged.
        os.makedirs(fonts, exist_ok=True)
        for pattern in ("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
                        "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf"):
            for found in glob.glob(pattern):
                target = os.path.join(fonts, os.path.basename(found))
                if not os.path.exists(target):
                    os.symlink(found, target)
        with open(os.path.join(fonts, "DejaVuSans.ttf"), "wb") as f:
            f.write(b"\x00\x01\x00\x00" + b"damaged" * 4000)
        base.EXTRA_ENV["OMBREVALIS_FONT_DIRS"] = fonts
        return ["--library", os.path.join(workdir, "library")]

    x_tools = args.xvfb and shutil.which("xprop") and shutil.which("xwininfo")
    if args.xvfb and not x_tools:
        print("window class skipped: xprop or xwininfo is not installed")

    def scenario(c, workdir):
        wait_for(c, lambda: c.call("ui.widgets", {"filter": "menu:View"}), bool)
        if x_tools:
            window_class(c)
        develop_header(c, workdir)
        presets_row(c, workdir)
        popups(c, workdir)
        german_numbers(c, workdir)
        cut_jpeg(c, workdir, os.path.join(workdir, "card"))
        narrow_library(c, workdir)
        # Last: its import moves, which the import then keeps as the way
        # later imports go.
        narrow_import(c, workdir)

    try:
        return base.run_window_test(args, "ov-window-details-e2e-", scenario, prepare=prepare, after=font_log)
    finally:
        shutil.rmtree(fonts, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
