#!/usr/bin/env python3
"""Every dialog and view the menus reach, in the narrowest window (340 × 720
points), in every language of the program, end to end through ui.* only.

The program starts once. First, in each language, Settings > Faces and
the People view as a newcomer finds them: no face model installed, no one
named (the setup button, "No people yet" and its line on names read from
XMP). Then the face models are installed and three people named, and for
each language the window is switched to it (ui.set) and walks, with three
photos selected:

- every entry of the menu bar (ui.menu.tree) that opens a dialog (its label
  ends in "…", or its command is a dialog's) or one of the program's own
  windows (About, Keyboard Shortcuts, What's New), each once: opened,
  measured, cancelled; an entry marked "…" that opens neither a dialog nor
  the system's file chooser, and is not named below with what it opens
  instead, is a fault;
- every view the View menu switches to, each kind of bottom bar with the
  sidebar and the Tools panel shown and hidden, every page of the Tools
  panel the Window menu opens (with the photos selected and with none),
  every tab of Settings and each kind of source of the sidebar (its grid,
  empty or not);
- both side panels opened on a photo, by the menus, the keys and the top
  bar's button: the one opened last is drawn at a width its rows can be
  read at, the other gives way and comes back when that one closes or the
  window widens;
- toasts: the user guide's failure (F1 with no web browser) and the undo of
  a rating;
- the AI Denoise tab with a small model installed (written by the denoise
  test program, --fixtures), its row's buttons scrolled into view;
- the edit panel's Auto Sync notice, Auto Sync turned on by the menu with
  the photos selected and off by the notice's Turn Off;
- the People view with named people (painted photos whose faces the face
  tests' synthetic detector finds, named over the channel; one name too
  long for its card, one in Cyrillic), a screenshot of it kept.

Then each language at the window's least size (340 × 560):

- every level of the menus, opened with the keys as a person walks them
  (Down to a submenu's row, Right into it, Left back), each measured on
  what it draws over the levels under it: whole inside the window, its
  rows, shortcuts and submenu markers inside it, a label cut with "…"
  whole on hover;
- the tool strip in the grid, on a photo and with a job's card above it
  (a place-name download from a local server that stalls): every tool a
  button of the strip or a row of More's menu;
- the Keywords page with three recent keywords, the import window of this
  session without a library on disk (Copy asks for a folder; importing
  without one says so in the language), All Metadata of a photo with a
  capture date, the Export dialog's long folder (its end shown, "…/2027")
  and Create Preset's group (whole);
- before any setup, the People view's line on names read from XMP beside
  the sidebar;
- every right-click menu (a grid cell's, the loupe's, a filmstrip cell's,
  Compare's and Survey's tiles', the sidebar's rows, header and title, a
  keyword's chip and its Keyword List row), here and in a laptop's window
  (1366 × 700): a level whole inside the window, each row named and its
  text inside it, the rows scrolled out of a level too tall reached by the
  wheel, End and Home, the photo's last row (Delete Photo) clicked where
  the menu scrolls to it. The People view has no right-click menu.

Then, in the widest window (1920 × 1080) and in every language, Photo
Merge's HDR and Panorama dialogs with the three photos selected and the
Keywords page with its keyword set's drop-down. Last, a second start on a
library that cannot be opened, at 340 × 560, in the walked languages among
English, German, Russian, Japanese and Simplified Chinese: on a read-only
file system (where `unshare` gives the program a mount namespace of its
own; said and skipped where not), then held by another copy (its lock
taken by the test) after Try Again; the window, the banner of Continue
Without Saving, the quit prompt after one edit (none of it in English in
another language), each button taking its click (Choose Another Library…
asks for a folder); Quit ends it. Then the window's other reasons, each
on a start of its own and in every language: an existing library on a
read-only file system (where `unshare` allows), a library whose
catalog.snap is damaged with no copy of the program's own, and --library
naming a file; none of their reasons in English, nor said to be.

Each is measured with the narrow window test's check (narrow_e2e_test.py:
each widget's rectangle against its holder's and the window's, no two
controls over each other, a text cut by its place ends in "…"), from what
the window drew last (ui.widgets, ui.texts; of a dialog or a toast, what it
draws over the window, a dialog opened again where the view beneath it still
changed as it opened); besides, a dialog or a toast lies whole inside the
window, and a text wrapped onto rows breaks no word between two letters
without a hyphen, and breaks one with a hyphen only where the language's
hyphenation dictionary lets it (libhyphen's, read here on its own), or, no
such place fitting the row, with none inside the row; a word of another
script than its language's (an English key name in Russian) and a key
combination ("Ctrl+Shift+Z") are never broken with a hyphen. Faults are listed per
view and language, every one
counted. OMBREVALIS_NARROW_LANGUAGES (tags separated by spaces) walks only
those languages; without it, every language with OMBREVALIS_SLOW_BUDGET=long
or unset, else OMBREVALIS_NARROW_PICK of them (two by default) chosen at
random, the seed printed (OMBREVALIS_NARROW_SEED repeats a choice).

    narrow_walk_e2e_test.py --program build/apps/ombrevalis/ombrevalis --fixtures build/tests_engine_denoise [--xvfb]

Screenshots of the views with faults are kept in $OMBREVALIS_SHOTS when it
is set (OMBREVALIS_NARROW_SHOTS=all keeps one of every view). Exit status 77
(skipped) when a tool it needs is missing.
"""

import collections
import ctypes
import fcntl
import http.server
import json
import os
import random
import shlex
import shutil
import struct
import subprocess
import sys
import threading
import time
import unicodedata

import faces_e2e_test as faces
import narrow_e2e_test as narrow
import ui_e2e_test as base
import window_parts_e2e_test as parts
from ui_e2e_test import check, wait_for

WIDTH, HEIGHT = 340, 720
LANGUAGES = narrow.LANGUAGES
# The photos selected while the menus are walked (three: Photo Merge's
# entries need as many).
SELECTED = [1, 2, 3]
VERBOSE = bool(os.environ.get("OMBREVALIS_NARROW_VERBOSE"))
# Menu entries that end in "…" but open something that is not the
# program's own: the system's file chooser is recognised as it is asked
# for; these open a web page or put the caret in a field.
ELSEWHERE = {
    "view.focusSearch": "the caret in the search field",
    "app.discord": "a web page",
    "app.feedback": "a web page",
}
# Entries whose label has no "…" and which open one of the program's own
# windows.
WINDOWS = ("app.about", "app.shortcuts", "app.whatsNew")
# The views of the View menu ("view." and the view's name).
VIEWS = ("photoGrid", "squareGrid", "detail", "compare", "survey", "reference", "people")
# The wide pass's window, and the dialogs it opens.
WIDE = (1920, 1080)
WIDE_DIALOGS = (("dialog.mergeHdr", "HDR…"), ("dialog.mergePanorama", "Panorama…"))
# The people named in the People view: a name too long for its card, and
# one in Cyrillic. Each is given the faces of one painted photo (a face at
# each point).
PEOPLE = (("Maximiliane Alexandrina Hohenzollern-Sigmaringen", ((16, 16), (40, 40))),
          ("Анастасия Константинопольская", ((16, 40),)), ("Ada", ((40, 16),)))
SETTINGS_TABS = ("general", "import", "performance", "display", "interface", "faces", "denoise")
# A view of each kind of bottom bar.
BAR_VIEWS = ("photoGrid", "detail", "compare", "survey")
# The keywording page's modes.
KEYWORDING = ("keywords", "containing", "willExport")
# Of the sidebar's sources, one of each kind ("source:" and the kind).
SOURCE_KINDS = ("all", "recentlyAdded", "picks", "recentlyDeleted", "album:", "folder:", "date:")
# The ways to open the two side panels, each the request that opens (or
# closes) the sidebar and the one that opens (or closes) the Tools panel's
# Info page.
SIDE_PANELS = (
    ("the menus", ("ui.menu.invoke", {"command": "view.leftPanel", "params": {}}),
     ("ui.menu.invoke", {"command": "panel.info", "params": {}})),
    ("the keys", ("ui.key", {"key": "L", "ctrl": True, "shift": True}), ("ui.key", {"key": "I"})),
    ("the top bar's button", ("ui.clickWidget", {"id": "icon:sidebar"}), ("ui.key", {"key": "I"})),
)
PANELS = {"library": "panel:left_panel", "tools": "panel:right_panel"}
# The least width a side panel is drawn at in the narrowest window, where
# the photo view beside it keeps 160 points (squeezed beside the other side
# panel, the sidebar was 60 wide, its rows cut to icons).
LEAST_PANEL = 150
# Besides a date group's pinned band, the crop tool's handles are drawn
# over the photo they crop.
narrow.OVER = narrow.OVER + ("cropHandle:",)
# A menu level holds its rows.
narrow.HOLDERS = narrow.HOLDERS + ("menu-level:",)
# The window's least size: the menus at every level, the tool strip (with
# a job's card above it), the People view's help line beside the sidebar
# and the Keywords page with its recent set are walked there too.
SHORT = (340, 560)
# A laptop's window, lower than the photo's right-click menu.
LAPTOP = (1366, 700)
# The keywords given to the first photo, so that the Keywords page shows
# a recent set of three.
KEYWORDS = ("Geburtstag", "Familie", "Urlaub")
# The tool strip's buttons: each is in the strip, or in More's menu where
# the strip is too short for all of them.
TOOLS = ("presets", "edit", "crop", "remove", "masking", "redeye", "versions", "activity", "more", "keywords", "info")
# The library that cannot be opened is walked in these languages (of those
# walked): a read-only file system, then a library another copy holds.
PROBLEM_LANGUAGES = ("en", "de", "ru", "ja", "zh-hans")
# English a window in another language must not show: the library's
# reasons and the quit prompt's sentence.
ENGLISH = ("can't open library", "Can't open library", "Read-only file system", "already open in",
           "The changes made since", "Quit and lose them", "can't be written to", "is a file; a library is a folder",
           "orrupt catalog data", "expected `")


def script_of(letter):
    """The script of a letter, as the first word of its Unicode name
    ("LATIN", "CYRILLIC")."""
    return unicodedata.name(letter, "?").split()[0]


class Hyphenation:
    """The places where a language's words may break with a hyphen, from
    its libhyphen dictionary (Debian's hyphen-* packages)."""

    FILES = {"en": "hyph_en_US.dic", "de": "hyph_de_DE.dic", "es": "hyph_es_ES.dic", "fr": "hyph_fr.dic",
             "pt-br": "hyph_pt_BR.dic", "ru": "hyph_ru_RU.dic", "uk": "hyph_uk_UA.dic"}
    ENCODINGS = {"UTF-8": "utf-8", "ISO8859-1": "latin-1", "KOI8-R": "koi8_r"}

    # The script each language is written in (by the first word of its
    # letters' Unicode names); Latin for the others.
    SCRIPTS = {"ru": "CYRILLIC", "uk": "CYRILLIC", "ja": "CJK", "zh-hans": "CJK", "zh-hant": "CJK"}

    def __init__(self, tag):
        self.dictionary = None
        self.script = self.SCRIPTS.get(tag, "LATIN")
        path = os.path.join("/usr/share/hyphen", self.FILES.get(tag, ""))
        if tag not in self.FILES or not os.path.exists(path):
            return
        with open(path, "rb") as f:
            self.encoding = self.ENCODINGS[f.readline().strip().decode()]
        self.lib = ctypes.CDLL("libhyphen.so.0")
        self.lib.hnj_hyphen_load.restype = ctypes.c_void_p
        self.lib.hnj_hyphen_load.argtypes = [ctypes.c_char_p]
        self.lib.hnj_hyphen_hyphenate3.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p,
                                                   ctypes.c_char_p] + [ctypes.c_void_p] * 3 + [ctypes.c_int] * 4
        self.dictionary = self.lib.hnj_hyphen_load(path.encode())

    def points(self, word):
        """The counts of letters before each place `word` may break at."""
        try:
            data = word.lower().encode(self.encoding)
        except UnicodeEncodeError:
            return set()
        hyphens = ctypes.create_string_buffer(len(data) + 5)
        marked = ctypes.create_string_buffer(3 * len(data) + 5)
        rep, pos, cut = ctypes.c_void_p(), ctypes.c_void_p(), ctypes.c_void_p()
        self.lib.hnj_hyphen_hyphenate3(self.dictionary, data, len(data), hyphens, marked, ctypes.byref(rep),
                                       ctypes.byref(pos), ctypes.byref(cut), 2, 2, 2, 2)
        return {k + 1 for k in range(len(word) - 1) if hyphens.raw[k] & 1}

    def faults(self, t):
        """The rows of the text `t` (from ui.texts) that end in a hyphen
        where its language does not break the word: outside its
        dictionary's places, inside a word of another script (an English
        key name in Russian) or inside a key combination ("Ctrl+Shift")."""
        out = []
        text = t["text"]
        for begin, end in t.get("hyphens", []):
            if not (0 < end < len(text) and text[end - 1].isalpha() and text[end].isalpha()):
                out.append("%r ends a row with a hyphen outside a word, at %d" % (text, end))
                continue
            start, stop = end - 1, end
            while start > 0 and text[start - 1].isalpha():
                start -= 1
            while stop < len(text) and text[stop].isalpha():
                stop += 1
            if script_of(text[end - 1]) != self.script:
                out.append("%r is broken with a hyphen in %r, a word not written in its language's script" %
                           (text, text[start:stop]))
                continue
            if "+" in (text[start - 1:start] + text[stop:stop + 1]):
                out.append("%r is broken with a hyphen in the key combination around %r" % (text, text[start:stop]))
                continue
            if not self.dictionary:
                continue
            places = {start + p for p in self.points(text[start:stop])}
            if VERBOSE:
                print("  %s-%s (places %s)" % (text[start:end], text[end:stop],
                                               sorted(text[start:p] for p in places)), flush=True)
            if end not in places and any(begin < p < end for p in places):
                out.append("%r is broken with a hyphen in %r after %r, at none of its language's places %s" %
                           (text, text[start:stop], text[start:end], sorted(text[start:p] for p in places)))
        return out


def entries(tree):
    """The menu bar's items in order, each (item, path of labels)."""
    out = []

    def walk(nodes, path):
        for n in nodes:
            if n["kind"] == "submenu":
                walk(n["children"], path + [n["label"]])
            elif n["kind"] == "item":
                out.append((n, path + [n["label"]]))

    for m in tree:
        walk(m["children"], [m["label"]])
    return out


def opens_dialog(item):
    return item["label"].endswith("\u2026") or item["id"].startswith("dialog.") or item["id"] in WINDOWS


class Walk:
    """One language's walk: its faults and the views it measured."""

    # The photo with a capture date and a camera in its EXIF.
    dated = None

    def __init__(self, c, workdir, tag, found, size=(WIDTH, HEIGHT)):
        self.c, self.workdir, self.tag, self.found = c, workdir, tag, found
        self.views = 0
        self.hyphenation = Hyphenation(tag)
        self.window = [0, 0, size[0], size[1]]
        self.at = "" if tuple(size) == (WIDTH, HEIGHT) else " at %d × %d" % tuple(size)

    def measure(self, place, under=None, whole=None, also=None, shot=False, pick=None, frame=None):
        """Checks what the window draws now, or the `frame` (widgets, texts)
        read already (with `under`, only what it draws over that; with
        `pick(widgets, texts)`, only the widgets and texts it gives back);
        `whole` names the widget that must lie whole inside the window (a
        dialog's, a toast's); `also(widgets, texts)` lists the view's own
        faults besides. With `shot` a screenshot of it is kept whatever is
        found."""
        place += self.at
        c = self.c
        if frame is None:
            frame = self.frame()
        widgets, texts = frame
        if whole != "toast":
            # A toast (such as the one the Window menu's entries show) is
            # measured on its own, and one shown under the view is none of
            # the view. A dialog moves a toast clear of itself: what lay
            # under the toast in either frame is left out of both.
            moved = toasts_of(under[0]) if under else []
            widgets, texts = without_toasts(widgets, texts, moved)
            if under:
                under = without_toasts(*under, toasts_of(frame[0]))
        if under:
            widgets = widgets[narrow.common(widgets, under[0]):]
            texts = texts[narrow.common(texts, under[1]):]
        if pick:
            widgets, texts = pick(widgets, texts)
        problems = narrow.faults(widgets, texts, self.window)
        if whole and whole != "toast" and not any(w["id"] == whole for w in widgets):
            problems.insert(0, "%s is not drawn" % whole)
        for w in widgets:
            if whole and w["id"] == whole and not narrow.inside(w["rect"], self.window):
                problems.insert(0, "%s %r lies outside the window" % (w["id"], w["rect"]))
            # A toast is centred on the window, not on the view beside the
            # panels.
            if whole == "toast" and w["id"] == "toast" and abs(w["rect"][0] + w["rect"][2] / 2 - self.window[2] / 2) > 1:
                problems.insert(0, "toast %r is not centred on the window" % (w["rect"],))
        if also:
            problems[:0] = also(widgets, texts)
        for t in texts:
            if t.get("split"):
                problems.append("%r is broken between two letters without a hyphen on %d of its %d rows" %
                                (t["text"], t["split"], t["rows"]))
            problems.extend(self.hyphenation.faults(t))
        self.views += 1
        if problems or shot or os.environ.get("OMBREVALIS_NARROW_SHOTS") == "all":
            parts.shot(c, self.workdir, "walk-%s-%s" % (self.tag, place.replace(" ", "_").replace("/", "_")))
        if problems:
            self.found.append("%s, %s: %d faults%s\n    %s" % (
                self.tag, place, len(problems), ", the first %d:" % narrow.SHOWN if len(problems) > narrow.SHOWN
                else ":", "\n    ".join(problems[:narrow.SHOWN])))

    def frame(self):
        """The widgets and texts of the window at rest, with no tooltip of
        the last click drawn over it."""
        self.c.call("ui.move", {"x": -8, "y": -8})
        base.input_taken(self.c)
        return narrow.drawn(self.c)

    def opened_over(self, command):
        """Opens the dialog of `command` over the view; answers the view
        as it was before, the dialog's body and the frame with the dialog
        drawn over the view. The view beneath may still change while the
        dialog opens (the sidebar still taking in the step before): the
        dialog is then opened again over the view as it is, so that only
        what the dialog draws is measured."""
        c = self.c
        for attempt in range(3):
            under = self.frame()
            c.call("ui.menu.invoke", {"command": command, "params": {}})
            wait_for(c, self.dialog, bool)
            body = base.settled(c, "dialog:window")
            frame = self.frame()
            if beneath(frame, under) or attempt == 2:
                return under, body, frame
            if VERBOSE:
                print("%s, %s: the view beneath changed as it opened; opened again" % (self.tag, command), flush=True)
            self.closed()

    def dialog(self):
        d = self.c.call("ui.inspect")["dialog"]
        return d and d["kind"]

    def closed(self):
        self.c.call("ui.dialog.cancel", {})
        wait_for(self.c, self.dialog, lambda k: not k)

    def modal(self, place, name, title, ids):
        """Measures the modal window `name` ("popup:" and its name) the
        program draws over everything: the widgets whose ids begin with
        one of `ids`, the texts from its title on; none of them English in
        another language."""
        def pick(widgets, texts):
            first = next((i for i, t in enumerate(texts) if t["text"] == title), len(texts))
            return [w for w in widgets if w["id"] == "popup:" + name or w["id"].startswith(ids)], texts[first:]

        def own(widgets, texts):
            out = [] if texts else ["its title %r is not drawn" % title]
            if self.tag != "en":
                # The window's words for a reason it has none for of its own.
                theirs = translated(self.tag, "The program reported (in English): {}").split("{}")[0]
                out += ["%r is English" % t["text"] for t in texts
                        if any(e in t["text"] for e in ENGLISH) or theirs in t["text"]]
            return out

        self.measure(place, whole="popup:" + name, pick=pick, also=own)

    def grid(self):
        c = self.c
        # The sidebar beside the grid (the Tools panel gives way to it at
        # this width).
        c.call("ui.set", {"view": "photoGrid", "leftPanel": True, "right": "none"})
        wait_for(c, lambda: c.call("ui.inspect")["ui"]["view"], lambda v: v == "photoGrid")
        base.settled_cells(c)
        return narrow.drawn(c)

    def open_entry(self, item, path, under, asked):
        """Opens one menu entry that ends in "…": measures the dialog it
        opens; the system's file chooser it asks for is left to the
        system (and skipped in later languages)."""
        c = self.c
        place = " > ".join(path)
        if VERBOSE:
            print(self.tag, place, flush=True)
        picks = len(c.call("ui.inspect")["fileDialogs"])
        reply = c.request("ui.menu.invoke", {"command": item["id"], "params": item.get("params") or {}})

        def what():
            i = c.call("ui.inspect")
            return (i["dialog"] and i["dialog"]["kind"]), len(i["fileDialogs"]) > picks

        try:
            kind, picked = wait_for(c, what, lambda w: w[0] or w[1], tries=150)
        except base.Failure:
            self.found.append("%s, %s: opens no dialog (%r)" % (self.tag, place, reply))
            return
        if picked and not kind:
            asked.add(item["id"])
            return
        try:
            base.settled(c, "dialog:window")
        except base.Failure as e:
            self.found.append("%s, %s: the dialog never comes to rest: %s" % (self.tag, place, e))
        else:
            self.measure(place, under, whole="dialog:window")
        self.closed()

    def menus(self, asked):
        c = self.c
        under = self.grid()
        seen = set()
        for item, path in entries(c.call("ui.menu.tree")):
            key = (item["id"], repr(item.get("params")))
            if key in seen or not opens_dialog(item) or item["id"] in ELSEWHERE or item["id"] in asked:
                continue
            seen.add(key)
            self.open_entry(item, path, under, asked)

    def settings(self, under, model=None):
        c = self.c
        for tab in SETTINGS_TABS:
            c.call("app.settings", {"tab": tab})
            wait_for(c, self.dialog, lambda k: k == "settings")
            base.settled(c, "button:settingsTab-" + tab)
            self.measure("Settings > " + tab, under, whole="dialog:window")
            self.closed()
        if model:
            self.denoise_model(under, model)

    def denoise_model(self, under, model):
        """The AI Denoise tab with a model installed and in use: its row's
        texts and its buttons (Turn off, Remove), scrolled into the
        window."""
        c = self.c
        installed = c.call("denoise.models.install", {"path": model, "acknowledged": True})
        name = installed["model"]
        try:
            c.call("app.settings", {"tab": "denoise"})
            wait_for(c, self.dialog, lambda k: k == "settings")
            base.settled(c, "button:settingsTab-denoise")
            buttons = ["denoise:off:" + name, "denoise:remove:" + name]
            body = base.settled(c, "dialog:window")
            for b in buttons:
                # In small steps, to stop as soon as the row shows: the
                # rows scrolled further go under the dialog's title.
                base.scrolled_into(c, b, [0, 0, self.window[2], self.window[3]], base.centre_of(body), step=30)
            # The tab row is listed whole while it is drawn at all: where the
            # row has gone partly under the title, on until it is gone, as
            # long as the model's buttons stay in the window.
            for _ in range(4):
                listed = {w["id"]: w["rect"] for w in c.call("ui.widgets", {"filter": ""})}
                tabs = [r for i, r in listed.items() if i.startswith("button:settingsTab-")]
                if not tabs or min(r[1] for r in tabs) >= body[1] + 24:
                    break
                if any(b not in listed or listed[b][1] - 30 < body[1] + 48 for b in buttons):
                    break
                c.call("ui.scroll", {"x": base.centre_of(body)[0], "y": base.centre_of(body)[1], "dx": 0, "dy": -30})
                base.input_taken(c)
            base.settled(c, buttons[0])

            def rows(widgets, texts):
                ids = [w["id"] for w in widgets]
                return ["the model's row shows no %s: %r" % (b, [i for i in ids if i.startswith("denoise:")])
                        for b in buttons if b not in ids]

            self.measure("Settings > denoise, a model installed", under, whole="dialog:window", also=rows)
            # Scrolled back to its top, as the next opening of Settings
            # finds it.
            for _ in range(6):
                c.call("ui.scroll", {"x": base.centre_of(body)[0], "y": base.centre_of(body)[1], "dx": 0, "dy": 480})
                base.input_taken(c)
            base.settled(c, "button:settingsTab-general")
            self.closed()
        finally:
            c.call("denoise.models.remove", {"id": name})

    def views_and_panels(self):
        """The views the View menu switches to, and the Tools panel's pages
        the Window menu opens, with the photos selected and with none."""
        c = self.c
        items = entries(c.call("ui.menu.tree"))
        for item, path in items:
            view = item["id"][len("view."):]
            if not item["id"].startswith("view.") or view not in VIEWS:
                continue
            c.call("ui.menu.invoke", {"command": item["id"], "params": {}})
            wait_for(c, lambda: c.call("ui.inspect")["ui"]["view"], lambda v: v == view)
            self.measure(" > ".join(path))
        # The Tools panel's pages as a user at this width sees them: the
        # sidebar closed, the panel beside the photo.
        c.call("ui.set", {"view": "detail", "leftPanel": False})
        pages = [(item, path) for item, path in items if item["id"].startswith("panel.")]
        check(len(pages) >= 8, "%s: the Window menu opens the Tools panel's pages: %r" % (self.tag, pages))
        for selected in (SELECTED, []):
            c.call("library.select", {"ids": selected})
            for item, path in pages:
                place = " > ".join(path) + ("" if selected else ", no photo")
                # The entries show their page, or hide it when it shows.
                c.call("ui.set", {"right": "none", "presets": False})
                c.call("ui.menu.invoke", {"command": item["id"], "params": {}})
                if item["id"] != "panel.keywords":
                    self.measure(place)
                    continue
                for mode in KEYWORDING:
                    c.call("ui.set", {"keywordingView": mode})
                    self.measure("%s (%s)" % (place, mode))
            c.call("ui.set", {"right": "edit", "presets": False})
        c.call("library.select", {"ids": SELECTED})
        c.call("ui.set", {"leftPanel": True})

    def side_panels(self, opened):
        """Waits until the window draws the side panels `opened` names
        (and no other), each at least LEAST_PANEL wide, and the UI state
        says the same; the faults found are listed under `place`."""
        c = self.c

        def drawn():
            return {name: w["rect"] for name, wid in PANELS.items()
                    for w in c.call("ui.widgets", {"filter": wid}) if w["id"] == wid}

        try:
            shown = wait_for(c, drawn, lambda d: set(d) == set(opened))
        except base.Failure:
            return "draws %s, not %s" % (sorted(drawn()), sorted(opened))
        narrow_ones = ["%s %r" % (name, rect) for name, rect in shown.items() if rect[2] < LEAST_PANEL]
        if narrow_ones:
            return "squeezes %s below %d points" % (", ".join(narrow_ones), LEAST_PANEL)
        ui = c.call("ui.inspect")["ui"]
        if ui["leftPanel"] != ("library" in opened) or (ui["right"] != "none") != ("tools" in opened):
            return "says leftPanel %r, right %r" % (ui["leftPanel"], ui["right"])
        return None

    def auto_sync(self):
        """The edit panel's Auto Sync notice with the photos selected,
        Auto Sync turned on by the Photo menu's entry and off again by the
        notice's Turn Off."""
        c = self.c
        c.call("ui.set", {"view": "detail", "leftPanel": False, "right": "edit", "presets": False})
        c.call("library.select", {"ids": SELECTED})
        base.input_taken(c)
        c.call("ui.menu.invoke", {"command": "develop.autoSync", "params": {}})
        base.settled(c, "button:autoSyncOff")

        def notice(widgets, texts):
            return [] if any(w["id"] == "button:autoSyncOff" for w in widgets) else ["the notice shows no Turn Off"]

        self.measure("the edit panel's Auto Sync notice, %d photos selected" % len(SELECTED), also=notice)
        base.no_toast(c)
        c.call("ui.clickWidget", {"id": "button:autoSyncOff"})
        wait_for(c, lambda: c.call("ui.widgets", {"filter": "button:autoSyncOff"}), lambda w: not w)
        base.no_toast(c)
        c.call("ui.set", {"leftPanel": True})

    def people(self, names):
        """The People view with its named people: a card for each, its
        name and its count under its picture, the cards in the view."""
        c = self.c
        c.call("ui.set", {"leftPanel": False, "right": "none"})
        c.call("view.people", {})
        wait_for(c, lambda: c.call("ui.inspect")["ui"]["view"], lambda v: v == "people")
        cards = ["person:" + n for n in names]
        base.settled_widgets(c, "person:", lambda w: {x["id"] for x in w} >= set(cards[:1]))

        def shown(widgets, texts):
            out = []
            ids = [w["id"] for w in widgets]
            for card in cards[:1]:
                if card not in ids:
                    out.append("no card %s among %r" % (card, [i for i in ids if i.startswith("person:")]))
            return out

        self.measure("the People view, %d people named" % len(names), also=shown, shot=True)
        c.call("ui.set", {"view": "photoGrid", "leftPanel": True, "right": "edit"})

    def both_side_panels(self):
        """Both side panels opened on a photo, in every way there is: the
        one opened last shows and the other gives way, and comes back as it
        was left when that one closes or the window widens."""
        c = self.c
        c.call("ui.set", {"view": "detail"})
        for way, library, tools in SIDE_PANELS:
            c.call("ui.set", {"leftPanel": False, "right": "info", "presets": False})
            steps = [("the sidebar opened beside the Info page", library, ["library"]),
                     ("the Info page opened beside the sidebar", tools, ["tools"]),
                     ("the Info page closed", tools, ["library"]),
                     ("the Info page opened again", tools, ["tools"])]
            for i, (what, request, opened) in enumerate(steps):
                place = "both side panels open by %s: %s" % (way, what)
                if i == 0:
                    self.side_panels(["tools"])
                c.call(request[0], request[1])
                base.input_taken(c)
                fault = self.side_panels(opened)
                if fault:
                    self.found.append("%s, %s: %s" % (self.tag, place, fault))
                    break
                # The photo, narrowed or widened, drawn anew.
                wait_for(c, lambda: c.call("ui.widgets", {"filter": "loupe:rendering"}), lambda r: not r)
                self.measure(place)
            if fault:
                continue
            # The Info page given way to the sidebar comes back on its page
            # in a wide window, and gives way again at this width.
            c.call(library[0], library[1])
            base.input_taken(c)
            for size, opened in (((1920, 1080), ["library", "tools"]), ((WIDTH, HEIGHT), ["library"])):
                c.call("ui.resize", {"width": size[0], "height": size[1]})
                wait_for(c, lambda: c.call("ui.inspect")["window"], lambda w: w == [float(size[0]), float(size[1])])
                fault = self.side_panels(opened)
                if not fault and "tools" in opened and c.call("ui.inspect")["ui"]["right"] != "info":
                    fault = "shows the Tools panel on %r" % c.call("ui.inspect")["ui"]["right"]
                if fault:
                    self.found.append("%s, both side panels open by %s, the window %d × %d: %s" %
                                      (self.tag, way, size[0], size[1], fault))
        c.call("ui.set", {"leftPanel": True, "right": "edit"})

    def bottom_bars(self):
        """The bottom bar of each kind of view (a grid's slider, the
        loupe's and Compare's toggles and zoom, Survey's) with the sidebar
        and the Tools panel each shown and hidden (both shown is walked
        with the View menu)."""
        c = self.c
        for view in BAR_VIEWS:
            for left, right in ((True, "none"), (False, "edit"), (False, "none")):
                c.call("ui.set", {"view": view, "leftPanel": left, "right": right})
                wait_for(c, lambda: c.call("ui.inspect")["ui"]["view"], lambda v: v == view)
                self.measure("%s, sidebar %s, Tools panel %s" % (view, "shown" if left else "hidden",
                                                                 "shown" if right != "none" else "hidden"))
        c.call("ui.set", {"view": "photoGrid", "leftPanel": True, "right": "edit"})

    def sidebar(self):
        c = self.c
        self.grid()
        for kind in SOURCE_KINDS:
            ids = [w["id"] for w in c.call("ui.widgets", {"filter": "source:"})]
            name = next((i for i in ids if i == "source:" + kind or kind.endswith(":") and
                         i.startswith("source:" + kind)), None)
            check(name, "%s: the sidebar shows a source of the kind %s: %r" % (self.tag, kind, ids))
            self.reveal(name)
            c.call("ui.clickWidget", {"id": name})
            base.input_taken(c)
            self.measure("sidebar " + name)
        c.call("ui.clickWidget", {"id": "source:all"})
        # The date source's click filtered by that date.
        c.call("library.clearFilter", {})
        base.input_taken(c)

    def reveal(self, name):
        """Scrolls the sidebar until the widget `name` is drawn whole."""
        c = self.c
        for _ in range(20):
            found = [w["rect"] for w in c.call("ui.widgets", {"filter": name}) if w["id"] == name]
            if found and found[0][1] >= 0 and found[0][1] + found[0][3] <= self.window[3]:
                return
            panel = base.widget(c, "panel:left_panel")
            x, y = base.centre_of(panel)
            below = not found or found[0][1] > self.window[3] / 2
            c.call("ui.scroll", {"x": x, "y": y, "dx": 0, "dy": -120 if below else 120})
            base.input_taken(c)
        raise base.Failure("%s: %s is never drawn in the sidebar" % (self.tag, name))

    def menu_levels(self):
        """Every level of the menus opened with the keys, as a person
        walks them (Down to a submenu's row, Right into it, Left back):
        each level measured on what it draws over the levels under it,
        lying whole inside the window, its rows' labels, shortcuts and
        submenu markers inside it; a label cut with "…" shows whole on
        hover."""
        c = self.c
        self.grid()
        c.call("ui.move", {"x": -8, "y": -8})
        base.input_taken(c)
        tree = c.call("ui.menu.tree")
        under = narrow.drawn(c)
        compact = bool(c.call("ui.widgets", {"filter": "menu:all"}))
        self.hovered = False
        if compact:
            c.call("ui.clickWidget", {"id": "menu:all"})
            c.call("ui.move", {"x": -8, "y": -8})
            c.call("ui.key", {"key": "ArrowDown"})
            base.input_taken(c)
            self.menu_level([dict(kind="submenu", label=m["label"], children=m["children"]) for m in tree], 1,
                            [self.language_menu()], under)
        else:
            for m in tree:
                c.call("ui.clickWidget", {"id": "menu:" + self.english_title(m["label"], tree)})
                c.call("ui.move", {"x": -8, "y": -8})
                c.call("ui.key", {"key": "ArrowDown"})
                base.input_taken(c)
                self.menu_level(m["children"], 1, [m["label"]], under)
                c.call("ui.key", {"key": "Escape"})
                base.input_taken(c)
        c.call("ui.key", {"key": "Escape"})
        base.input_taken(c)
        wait_for(c, lambda: c.call("ui.widgets", {"filter": "menu-level:"}), lambda w: not w)

    def language_menu(self):
        return "Menu" if self.tag == "en" else SETUP_CATALOGS.get(self.tag, {}).get("Menu", "Menu")

    @staticmethod
    def english_title(label, tree):
        english = ("File", "Edit", "View", "Photo", "Window", "Help")
        return english[[m["label"] for m in tree].index(label)]

    def menu_level(self, nodes, depth, path, before):
        """Measures the level of `depth` just opened (what is new since
        `before`), then opens each of its submenus in turn."""
        c = self.c
        widgets, texts = narrow.drawn(c)
        place = "the menus: " + " ▸ ".join(path) + self.at
        level = [w["rect"] for w in new_since(before[0], widgets) if w["id"] == "menu-level:%d" % depth]
        self.views += 1
        if not level:
            self.found.append("%s, %s: no level %d is drawn" % (self.tag, place, depth))
            return
        box = level[0]
        mine = [w for w in new_since(before[0], widgets) if narrow.inside(w["rect"], box) or w["id"].startswith("menu")]
        # The rows scrolled out of the level are not shown.
        mine = [dict(w, rect=narrow.clipped(w["rect"], box)) if w["id"].startswith(("menuitem:", "menusub:")) else w
                for w in mine]
        mine = [w for w in mine if w["rect"]]
        shown = [t for t in new_since(before[1], texts) if narrow.inside(t["box"], box)]
        problems = [] if narrow.inside(box, self.window) else ["menu-level:%d %r lies outside the window" % (depth, box)]
        # A check mark is drawn in the room the label's first spaces keep.
        icons = [w["rect"] for w in mine if w["id"].startswith(narrow.ICON)]
        indented = [t for t in shown if t["text"].startswith("      ")]
        problems += [f for f in narrow.faults(mine, shown, self.window)
                     if not (" is drawn over an icon " in f and any(
                         f.startswith(repr(t["text"])) and any(i[0] + i[2] <= t["rect"][0] + 10 for i in icons)
                         for t in indented))]
        if problems or os.environ.get("OMBREVALIS_NARROW_SHOTS") == "all":
            parts.shot(c, self.workdir, "walk-%s-menus-%s" % (self.tag, "_".join(path).replace("/", "_")))
        if problems:
            self.found.append("%s, %s: %d faults%s\n    %s" % (
                self.tag, place, len(problems), ", the first %d:" % narrow.SHOWN if len(problems) > narrow.SHOWN
                else ":", "\n    ".join(problems[:narrow.SHOWN])))
        selectable = [i for i, n in enumerate(nodes) if n["kind"] == "submenu" or n["kind"] == "item" and n["enabled"]]
        at = 0
        for j, i in enumerate(selectable):
            node = nodes[i]
            if node["kind"] != "submenu":
                continue
            for _ in range(j - at):
                c.call("ui.key", {"key": "ArrowDown"})
            at = j
            base.input_taken(c)
            here = narrow.drawn(c)
            c.call("ui.key", {"key": "ArrowRight"})
            base.input_taken(c)
            if node["children"]:
                self.menu_level(node["children"], depth + 1, path + [node["label"]], here)
            # Left closes the level the keys are in; a level with nothing
            # to choose takes no keys, and closes as the next row is chosen.
            if any(n["kind"] == "submenu" or n["kind"] == "item" and n["enabled"] for n in node["children"]):
                c.call("ui.key", {"key": "ArrowLeft"})
        # The pointer takes the keys' row to the row it rests on: only in a
        # level the keys are in, which Left then closes.
        if not self.hovered and selectable:
            self.whole_on_hover(shown, mine, place)

    def whole_on_hover(self, texts, widgets, place):
        """The first row of a level cut with "…": on hover its whole label
        shows (once a walk; the keys' row follows the pointer)."""
        c = self.c
        for t in texts:
            if not t["cut"]:
                continue
            row = next((w for w in widgets if w["id"].startswith(("menuitem:", "menusub:")) and
                        narrow.inside(t["rect"], w["rect"])), None)
            if not row:
                continue
            self.hovered = True
            c.call("ui.move", {"x": t["rect"][0] + 4, "y": t["rect"][1] + t["rect"][3] / 2})
            try:
                tip = wait_for(c, lambda: c.call("ui.inspect")["tooltip"], bool)
            except base.Failure:
                tip = None
            if not tip or not tip.strip().startswith(t["text"].strip().rstrip("\u2026")):
                self.found.append("%s, %s: %r, cut, shows %r on hover" % (self.tag, place, t["text"], tip))
            c.call("ui.move", {"x": -8, "y": -8})
            base.input_taken(c)
            return

    def tool_strip(self, place):
        """The tool strip draws every button it has room for and folds the
        others into More's menu: each tool is in one or the other."""
        c = self.c
        c.call("ui.move", {"x": -8, "y": -8})
        base.input_taken(c)
        shown = {w["id"][len("icon:"):] for w in c.call("ui.widgets", {"filter": "icon:"})} & set(TOOLS)
        folded = set()
        if set(TOOLS) - shown:
            before = narrow.drawn(c)
            c.call("ui.clickWidget", {"id": "icon:more"})
            try:
                folded = {w["id"][len("stripMore:"):] for w in
                          base.settled_widgets(c, "stripMore:", lambda w: any(x["id"] == "stripMore:about" for x in w))}
            except base.Failure:
                folded = set()
            # The menu, measured on what it draws over the window.
            self.measure(place + ", More's menu open", whole="stripMore:about",
                         pick=lambda w, t: (new_since(before[0], w), new_since(before[1], t)))
            # More again closes it.
            c.call("ui.clickWidget", {"id": "icon:more"})
            wait_for(c, lambda: c.call("ui.widgets", {"filter": "stripMore:"}), lambda w: not w)
        missing = set(TOOLS) - shown - folded
        if missing:
            self.found.append("%s, %s%s: the tool strip offers neither a button nor a menu row for %s" %
                              (self.tag, place, self.at, sorted(missing)))

    def short_window(self, card):
        """At the window's least size: the menus at every level, the tool
        strip in a grid and on a photo (and with a job's card above it),
        the Keywords page with its recent set, and the import window of a
        session without a library on disk choosing Copy."""
        c = self.c
        last = [time.monotonic()]

        def lap(what):
            if VERBOSE:
                print("%s: %s in %.1f s" % (self.tag, what, time.monotonic() - last[0]), flush=True)
            last[0] = time.monotonic()

        self.menu_levels()
        lap("the menus")
        c.call("library.select", {"ids": SELECTED[:1]})
        self.grid()
        self.measure("the grid, the sidebar shown")
        self.tool_strip("the grid")
        c.call("ui.set", {"view": "detail", "leftPanel": False, "right": "keywords", "presets": False,
                          "keywordingView": "keywords"})
        base.settled(c, "kwSet:%d" % len(KEYWORDS))
        self.measure("Window > Keywords, %d recent keywords" % len(KEYWORDS))
        lap("the strip and the keywords")
        with card():
            self.grid()
            self.measure("the grid, a job's card showing")
            self.tool_strip("the grid, a job's card showing")
            c.call("ui.set", {"view": "detail", "leftPanel": False, "right": "edit", "presets": False})
            self.measure("Detail, a job's card showing")
        lap("a job's card")
        self.no_library_copy()
        lap("the import window")
        self.whole_texts()
        lap("the dialogs")
        self.context_menus()
        lap("the right-click menus")
        c.call("library.select", {"ids": SELECTED})
        c.call("ui.set", {"view": "photoGrid", "leftPanel": True, "right": "edit"})

    def context_menus(self):
        """Every right-click menu of the window: a grid cell's, the loupe's,
        a filmstrip cell's, Compare's and Survey's tiles', the sidebar's rows
        (an album, an album folder, a Local place, a keyword, a section's
        header and the sidebar's title) and the Keywords page's (a keyword's
        chip and its row in the Keyword List). Each is measured as it opens
        (context_menu); the photo's last row is clicked where the menu
        scrolls to it."""
        c = self.c
        c.call("library.select", {"ids": SELECTED})
        cells = [w for w in self.grid_cells()]
        self.context_menu("the grid's right-click menu", cells[0]["id"], last="button:contextDeletePhoto")
        c.call("ui.set", {"view": "detail", "leftPanel": False, "right": "none", "filmstrip": True})
        wait_for(c, lambda: c.call("ui.inspect")["ui"]["view"], lambda v: v == "detail")
        base.settled(c, "canvas:image")
        self.context_menu("the loupe's right-click menu", "canvas:image")
        active = c.call("ui.inspect")["active"]
        base.settled(c, "film:%d" % active)
        self.context_menu("a filmstrip cell's right-click menu", "film:%d" % active)
        for view, selected in (("compare", SELECTED[:2]), ("survey", SELECTED)):
            c.call("library.select", {"ids": selected})
            c.call("ui.set", {"view": view})
            wait_for(c, lambda: c.call("ui.inspect")["ui"]["view"], lambda v: v == view)
            tile = "cull:%d" % c.call("ui.inspect")["active"]
            base.settled(c, tile)
            self.context_menu("a %s tile's right-click menu" % view.capitalize(), tile)
        c.call("library.select", {"ids": SELECTED})
        self.grid()
        rows = [("source:album:", "an album"), ("source:folder:", "an album folder"),
                ("source:local:", "a Local place"), ("source:keyword:", "a keyword"),
                ("sidebarSectionTitle:albums", "the Albums header"), ("sidebarTitle", "the sidebar's title")]
        for prefix, what in rows:
            name = self.scrolled_to(prefix, "panel:left_panel")
            if not name:
                self.found.append("%s, the sidebar%s: no row of %s to right-click" % (self.tag, self.at, what))
                continue
            self.reveal(name)
            self.context_menu("the sidebar's right-click menu of %s" % what, name)
        self.scrolled_back("panel:left_panel")
        c.call("ui.set", {"view": "detail", "leftPanel": False, "right": "keywords", "presets": False,
                          "keywordingView": "keywords"})
        chip = self.scrolled_to("keywordChip:%s" % KEYWORDS[0], "panel:right_panel")
        if chip:
            base.settled(c, chip)
            self.context_menu("a keyword chip's right-click menu", chip)
        else:
            self.found.append("%s, the Keywords page%s: no chip of %s to right-click" % (self.tag, self.at, KEYWORDS[0]))
        row = self.scrolled_to("keywordRow:", "panel:right_panel")
        if row:
            self.context_menu("a Keyword List row's right-click menu", row)
        else:
            self.found.append("%s, the Keyword List%s: no row to right-click" % (self.tag, self.at))
        self.scrolled_back("panel:right_panel")
        c.call("library.select", {"ids": SELECTED})
        c.call("ui.set", {"view": "photoGrid", "leftPanel": True, "right": "edit"})

    def scrolled_to(self, prefix, panel):
        """The first widget whose id begins with `prefix`, the panel
        scrolled down until one is drawn whole inside the window (rows out
        of sight are not drawn); none when the panel's end shows none."""
        c = self.c
        self.scrolled_back(panel)
        for _ in range(30):
            names = [w["id"] for w in c.call("ui.widgets", {"filter": prefix}) if w["id"].startswith(prefix) and
                     narrow.inside(w["rect"], self.window)]
            if names:
                return names[0]
            x, y = self.centre_of_panel(panel)
            c.call("ui.scroll", {"x": x, "y": y, "dx": 0, "dy": -120})
            base.input_taken(c)
        return None

    def centre_of_panel(self, panel):
        """The centre of the panel `panel` once it is drawn."""
        c = self.c
        found = wait_for(c, lambda: [w["rect"] for w in c.call("ui.widgets", {"filter": panel}) if w["id"] == panel],
                         bool)
        return base.centre_of(found[0])

    def scrolled_back(self, panel):
        """The panel scrolled back to its top, as the views after find it."""
        c = self.c
        x, y = self.centre_of_panel(panel)
        for _ in range(10):
            c.call("ui.scroll", {"x": x, "y": y, "dx": 0, "dy": 480})
        base.input_taken(c)

    def grid_cells(self):
        """The grid's cells drawn whole (the sidebar shown), the tallest
        first (the first may lie under a date's band)."""
        self.grid()
        window = self.window
        cells = [w for w in base.settled_cells(self.c) if narrow.inside(w["rect"], window)]
        return sorted(cells, key=lambda w: -w["rect"][3])

    def context_menu(self, place, target, last=None):
        """Opens the right-click menu of the widget `target` and measures
        it on what it draws over the window: a level whole inside the
        window, its rows' texts inside their rows, each row a widget of its
        own (named for the control channel) and every one of them reached
        (the level scrolled by the wheel and the keys where it is taller
        than the window). With `last`, that row, brought into view, is
        clicked and opens what it asks (Delete Photo's question)."""
        c = self.c
        place += self.at
        c.call("ui.move", {"x": -8, "y": -8})
        base.input_taken(c)
        before = narrow.drawn(c)
        c.call("ui.clickWidget", {"id": target, "button": "right"})
        try:
            wait_for(c, lambda: c.call("ui.widgets", {"filter": "menu-level:1"}), bool, tries=60)
        except base.Failure:
            self.found.append("%s, %s: no menu opens" % (self.tag, place))
            return
        # Away from the menu, the keys on its first row: no submenu opens
        # under a pointer that rests where the click was.
        c.call("ui.move", {"x": -8, "y": -8})
        c.call("ui.key", {"key": "Home"})
        base.input_taken(c)
        base.settled(c, "menu-level:1")
        self.views += 1
        problems, rows, box = self.popup_faults(before, narrow.drawn(c))
        hidden = [r for r in rows if not narrow.inside(r["rect"], box)]
        if hidden:
            # The wheel over the level, then Home and End, reach its ends.
            top = min(rows, key=lambda r: r["rect"][1])["id"]
            bottom = max(rows, key=lambda r: r["rect"][1])["id"]
            steps = (("ui.scroll", {"x": box[0] + box[2] / 2, "y": box[1] + box[3] / 2, "dx": 0, "dy": -3000}, bottom,
                      "its last row %s is not reached by the wheel"),
                     ("ui.key", {"key": "Home"}, top, "Home does not bring back its first row %s"),
                     ("ui.key", {"key": "End"}, bottom, "End does not reach its last row %s"))
            for method, request, row, fault in steps:
                c.call(method, request)
                base.input_taken(c)
                base.settled(c, "menu-level:1")
                if not self.row_shown(row, box):
                    problems.append(fault % row)
        if problems or os.environ.get("OMBREVALIS_NARROW_SHOTS") == "all":
            parts.shot(c, self.workdir, "walk-%s-%s" % (self.tag, place.replace(" ", "_").replace("/", "_")))
        if last:
            if not hidden:
                c.call("ui.key", {"key": "End"})
                base.input_taken(c)
            shown = self.row_shown(last, box)
            if not shown:
                problems.append("its row %s is not reached" % last)
            else:
                c.call("ui.clickWidget", {"id": last})
                try:
                    wait_for(c, self.dialog, bool, tries=60)
                    self.closed()
                except base.Failure:
                    problems.append("a click on its row %s opens nothing" % last)
        # The widgets listed are those of the last frame drawn: one drawn
        # after the click and the dialog tells whether the menu is still
        # open, and an Escape sent is taken before the next step (left
        # waiting, it would take a view set next back to the grid).
        base.input_taken(c)
        base.next_frame(c)
        if c.call("ui.widgets", {"filter": "menu-level:1"}):
            c.call("ui.key", {"key": "Escape"})
            base.input_taken(c)
            wait_for(c, lambda: c.call("ui.widgets", {"filter": "menu-level:"}), lambda w: not w)
        if problems:
            self.found.append("%s, %s: %d faults%s\n    %s" % (
                self.tag, place, len(problems), ", the first %d:" % narrow.SHOWN if len(problems) > narrow.SHOWN
                else ":", "\n    ".join(problems[:narrow.SHOWN])))

    def row_shown(self, name, box):
        """Whether the row `name` lies whole inside the level `box` now."""
        rects = [w["rect"] for w in self.c.call("ui.widgets", {"filter": name}) if w["id"] == name]
        return bool(rects) and narrow.inside(rects[0], box)

    def popup_faults(self, before, frame):
        """What is wrong with the menu `frame` draws over `before`: its
        faults, its rows (the widgets it added beside the level) and the
        level's rectangle."""
        widgets, texts = new_since(before[0], frame[0]), new_since(before[1], frame[1])
        level = [w["rect"] for w in widgets if w["id"] == "menu-level:1"]
        if not level:
            return ["no level is drawn"], [], [0, 0, 0, 0]
        box = level[0]
        problems = [] if narrow.inside(box, self.window) else ["menu-level:1 %r lies outside the window" % (box,)]
        # The menu's rows: widgets it drew that were not there before.
        known = {w["id"] for w in before[0]}
        rows = [w for w in widgets if not w["id"].startswith("menu-level:") and w["id"] not in known and
                box[0] - 0.5 <= w["rect"][0] + w["rect"][2] / 2 <= box[0] + box[2] + 0.5]
        # The rows scrolled out of the level are not shown.
        mine = [dict(w, rect=narrow.clipped(w["rect"], box)) for w in rows]
        mine = [w for w in mine if w["rect"]]
        shown = [t for t in texts if narrow.inside(t["box"], box) and narrow.clipped(t["rect"], box)]
        problems += narrow.faults(mine, shown, self.window)
        for t in shown:
            # The part of the text its clip lets through (a row cut by the
            # level's arrow strip shows its top only).
            seen = narrow.clipped(narrow.clipped(t["rect"], t["box"]) or t["rect"], box)
            if not any(narrow.inside(seen, w["rect"]) for w in mine):
                problems.append("%r %r is a row with no name" % (t["text"], seen))
        return problems, rows, box

    def whole_texts(self):
        """Texts shown whole, or cut with "…" where they are cut: All
        Metadata of a photo with a capture date and a long software name,
        the Export dialog's folder (its end shown: the folder's own name),
        Create Preset's group."""
        c = self.c
        c.call("library.select", {"ids": [self.dated]})
        self.grid()
        for command, check_field in (("dialog.allMetadata", None), ("dialog.export", self.folder_end),
                                     ("dialog.createPreset", self.group_whole)):
            under, body, frame = self.opened_over(command)
            place = "%s, a photo with a capture date" % command if command == "dialog.allMetadata" else command
            self.measure(place, under, whole="dialog:window", frame=frame)
            if check_field:
                check_field(body, place)
            self.closed()

    def field_texts(self, name):
        """The rectangle of the field `name` (a list of none or one) and
        the texts drawn in it."""
        field = [w["rect"] for w in self.c.call("ui.widgets", {"filter": name}) if w["id"] == name]
        if not field:
            return field, []
        f = field[0]
        near = [f[0] - 2, f[1] - 2, f[2] + 4, f[3] + 4]
        return field, [t for t in self.c.call("ui.texts", {}) if narrow.inside(t["box"], near)]

    def folder_end(self, body, place):
        """The folder, longer than its field, shows its end there once the
        field is left."""
        c = self.c
        folder = os.path.join(self.workdir, "Pictures", "Kessimbra Veloro Exports", "2027")
        # Into the dialog's body, above its buttons.
        footer = base.settled(c, "button:dialogOk")
        base.scrolled_into(c, "field:exportFolder", [0, body[1], self.window[2], footer[1] - 8 - body[1]],
                           base.centre_of(body), step=30)
        c.call("ui.clickWidget", {"id": "field:exportFolder"})
        base.input_taken(c)
        c.call("ui.key", {"key": "a", "ctrl": True})
        c.call("ui.text", {"text": folder})
        wait_for(c, lambda: (c.call("ui.inspect")["dialog"] or {}).get("fields", {}).get("dir"), lambda d: d == folder)
        # A click on the dialog's title leaves the field.
        c.call("ui.click", {"x": body[0] + body[2] / 2, "y": body[1] + 8})
        base.input_taken(c)
        field, shown = self.field_texts("field:exportFolder")
        ends = [t["text"] for t in shown]
        if not any(t.startswith("\u2026") and t.endswith(os.sep + "2027") for t in ends):
            self.found.append("%s, %s: the folder %r is shown as %r" % (self.tag, place + self.at, folder, ends))
            parts.shot(c, self.workdir, "walk-%s-export-folder" % self.tag)
        elif os.environ.get("OMBREVALIS_NARROW_SHOTS") == "all":
            parts.shot(c, self.workdir, "walk-%s-export-folder" % self.tag)
        for _ in range(6):
            c.call("ui.scroll", {"x": base.centre_of(body)[0], "y": base.centre_of(body)[1], "dx": 0, "dy": 480})
        base.input_taken(c)

    def group_whole(self, body, place):
        """Create Preset's group (the language's name of the user's presets)
        shows whole in its field."""
        field, shown = self.field_texts("field:presetGroup")
        wider = [t["text"] for t in shown if not narrow.inside_across(t["rect"], field[0])] if field else ["no field"]
        if wider:
            self.found.append("%s, %s: the group %r runs past its field %r" % (self.tag, place + self.at, wider, field))

    def no_library_copy(self):
        """The import window of a session whose library is not on disk:
        Copy asks for the folder the photos go to (there are no Originals
        to copy into), and importing without one says so in the window's
        language."""
        c = self.c
        folder = os.path.join(self.workdir, "to-copy")
        if not os.path.isdir(folder):
            os.makedirs(folder)
            for i in range(2):
                base.numbered_png(os.path.join(folder, "copy_%d.png" % i), i)
        # The view beneath may still change while the window opens (a job's
        # card going, the sidebar taking in the step before): the window is
        # then opened again over the view as it is, so that only what the
        # window draws is measured.
        for attempt in range(3):
            under = self.grid()
            c.call("file.addFolder", {"path": folder})
            wait_for(c, self.dialog, lambda k: k == "importPhotos", tries=300)
            base.settled(c, "button:importCopy")
            # The file chooser, asked now, answers at once that it was cancelled.
            tools = os.path.join(self.workdir, "no-browser")
            asked = os.path.join(tools, "asked")
            before = os.path.getsize(asked) if os.path.exists(asked) else 0
            with open(os.path.join(tools, "cancel"), "w"):
                pass
            try:
                c.call("ui.clickWidget", {"id": "button:importCopy"})
                base.input_taken(c)
                try:
                    wait_for(c, lambda: os.path.exists(asked) and os.path.getsize(asked) > before, bool)
                    chose = True
                except base.Failure:
                    chose = False
            finally:
                os.remove(os.path.join(tools, "cancel"))
            frame = self.frame()
            if beneath(frame, under) or attempt == 2:
                break
            if VERBOSE:
                print("%s, the import window: the view beneath changed as it opened; opened again" % self.tag, flush=True)
            self.closed()
        self.measure("the import window, Copy chosen without a library on disk", under, whole="dialog:window",
                     frame=frame)
        answer = c.request("ui.dialog.confirm", {})
        wanted = translated(self.tag, NO_DESTINATION)
        if answer.get("error") != wanted or not chose:
            self.found.append("%s, the import window without a library on disk, Copy chosen: %s; importing answers %r"
                              % (self.tag, "asks for the folder" if chose else "asks for no folder", answer))
        self.closed()

    def toasts(self, under):
        c = self.c
        c.request("ui.menu.invoke", {"command": "app.help", "params": {}})
        self.toast("toast: the user guide", under)
        c.call("photo.rate", {"ids": SELECTED[:1], "rating": 3})
        base.no_toast(c)
        c.call("ui.key", {"key": "z", "ctrl": True})
        self.toast("toast: undo", under)

    def toast(self, place, under):
        c = self.c
        wait_for(c, lambda: c.call("ui.inspect")["toasts"], bool)
        base.settled(c, "toast")
        self.measure(place, under, whole="toast")
        base.no_toast(c)


def catalogs():
    """The catalog of each language but English."""
    out = {}
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "libs", "ui", "i18n")
    for tag in LANGUAGES:
        path = os.path.join(folder, tag + ".json")
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                out[tag] = json.load(f)
    return out


SETUP_CATALOGS = catalogs()


def setup_messages():
    """The People view's setup messages in each language, from the
    catalogs."""
    english = ("Face recognition needs a model to suggest names: a one-time download, in Settings.",
               "Face recognition needs a model to suggest names: add a model file in Settings.",
               "Face recognition is off. Turn it on to get name suggestions and see look-alike faces together.")
    out = {"en": english}
    for tag, catalog in SETUP_CATALOGS.items():
        out[tag] = tuple(catalog.get(e, e) for e in english)
    return out


SETUP_MESSAGES = setup_messages()
# What importing with Copy says in a session whose library is not on disk
# when no folder was chosen.
NO_DESTINATION = "Choose the folder the photos go to: this session has no library to keep them in."


def dated_jpeg(path):
    """A small JPEG (ImageMagick's) whose EXIF names its camera, a long
    software name, its capture date (2026:06:01 10:00:00) and two fields
    with long names."""
    subprocess.run(["convert", "-size", "96x64", "gradient:#335577-#ccbb99", path], check=True)

    def ascii(text):
        return 2, text.encode() + b"\0"

    def short(value):
        return 3, struct.pack("<H", value)

    first = [(0x010F, ascii("Kessimbra")), (0x0110, ascii("Test Camera")), (0x0131, ascii("Kessimbra Veloro Test Suite"))]
    exif = [(0x9003, ascii("2026:06:01 10:00:00")), (0xA405, short(50)), (0xA40C, short(1))]

    def ifd(entries, start, pointer=None):
        entries = sorted(entries + ([(0x8769, (4, struct.pack("<I", pointer)))] if pointer is not None else []))
        head = 2 + 12 * len(entries) + 4
        rows, data = b"", b""
        for tag, (kind, value) in entries:
            count = len(value) // {2: 1, 3: 2, 4: 4}[kind]
            if len(value) <= 4:
                rows += struct.pack("<HHI", tag, kind, count) + value.ljust(4, b"\0")
            else:
                rows += struct.pack("<HHII", tag, kind, count, start + head + len(data))
                data += value + b"\0" * (len(value) % 2)
        return struct.pack("<H", len(entries)) + rows + struct.pack("<I", 0) + data

    size = len(ifd(first, 8, 0))
    app1 = b"Exif\0\0II*\0" + struct.pack("<I", 8) + ifd(first, 8, 8 + size) + ifd(exif, 8 + size)
    with open(path, "rb") as f:
        jpeg = f.read()
    with open(path, "wb") as f:
        f.write(jpeg[:2] + b"\xff\xe1" + struct.pack(">H", len(app1) + 2) + app1 + jpeg[2:])


def translated(tag, english):
    return SETUP_CATALOGS.get(tag, {}).get(english, english)


def toasts_of(widgets):
    """Where a frame's toasts stand."""
    return [w["rect"] for w in widgets if w["id"] == "toast"]


def without_toasts(widgets, texts, also=()):
    """A frame's widgets and texts but its toasts' (and the texts under
    the places `also`, where a toast stood in another frame)."""
    toast = toasts_of(widgets) + list(also)
    return ([w for w in widgets if w["id"] != "toast"],
            [t for t in texts if not any(narrow.inside(t["rect"], r) for r in toast)])


def beneath(frame, under):
    """Whether `frame` (widgets, texts) draws the view `under` as it was,
    whole, beneath what it adds (toasts aside, wherever they stand in
    either)."""
    now, was = without_toasts(*frame, toasts_of(under[0])), without_toasts(*under, toasts_of(frame[0]))
    return all(narrow.common(a, b) == len(b) for a, b in zip(now, was))


def new_since(before, now):
    """What `now` (a frame's widgets or texts) holds that `before` did not,
    in order (a menu level opened over the levels and the view under it)."""
    left = collections.Counter(json.dumps(x, sort_keys=True) for x in before)
    out = []
    for x in now:
        key = json.dumps(x, sort_keys=True)
        if left[key]:
            left[key] -= 1
        else:
            out.append(x)
    return out


def resized(c, size):
    c.call("ui.resize", {"width": size[0], "height": size[1]})
    wait_for(c, lambda: c.call("ui.inspect")["window"], lambda w: w == [float(size[0]), float(size[1])])


class StalledHandler(http.server.BaseHTTPRequestHandler):
    """Answers every request with the start of a long file, then waits
    until the server is let go: a download that stays under way."""

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(1 << 20))
        self.end_headers()
        self.wfile.write(b"\0" * 4096)
        self.wfile.flush()
        self.server.release.wait(120)

    def log_message(self, *args):
        pass


class JobCard:
    """A job's card above the window's panels while the `with` block runs:
    a place-name download from a local server that sends the start of its
    file and then waits; cancelled at the block's end."""

    def __init__(self, c, workdir):
        self.c, self.workdir = c, workdir

    def __call__(self):
        return self

    def __enter__(self):
        c = self.c
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), StalledHandler)
        self.server.release = threading.Event()
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        url = "http://127.0.0.1:%d/dump/" % self.server.server_address[1]
        c.call("engine.execute", {"command": "metadata.downloadPlaceNames",
                                  "params": {"base": url, "dataset": os.path.join(self.workdir, "places")}})
        base.settled(c, "activity:band")
        return self

    def __exit__(self, *exc):
        c = self.c
        c.call("activity.cancel", {"all": True})
        self.server.release.set()
        wait_for(c, lambda: c.call("ui.inspect")["activity"], lambda a: not a, tries=300)
        self.server.shutdown()
        self.server.server_close()
        return False


def before_setup(c, workdir, tag, found):
    """Settings > Faces and the People view as a newcomer finds them: no
    face model installed, no one named, no face found (its setup button,
    "No people yet" and the line on names read from XMP). Returns the
    views measured."""
    c.call("ui.set", {"language": tag})
    wait_for(c, lambda: c.call("ui.inspect")["ui"], lambda u: u["language"] == tag)
    wait_for(c, lambda: c.call("ui.inspect")["hyphenation"], lambda h: h != "loading", tries=600)
    walk = Walk(c, workdir, tag, found)
    under = walk.grid()
    c.call("app.settings", {"tab": "faces"})
    wait_for(c, walk.dialog, lambda k: k == "settings")
    base.settled(c, "button:settingsTab-faces")
    walk.measure("Settings > faces, before any setup", under, whole="dialog:window")
    walk.closed()
    c.call("ui.set", {"leftPanel": False, "right": "none"})
    c.call("view.people", {})
    wait_for(c, lambda: c.call("ui.inspect")["ui"]["view"], lambda v: v == "people")
    base.settled(c, "faces:setup")

    def empty(widgets, texts):
        ids = [w["id"] for w in widgets]
        out = [] if "faces:setup" in ids else ["no setup button among %r" % ids]
        # What a newcomer is asked to do is read whole, never cut.
        out += ["the setup message is cut: %r" % t["text"] for t in texts
                if t["text"].endswith("\u2026") and any(m.startswith(t["text"][:-1]) for m in SETUP_MESSAGES.get(tag, ()))]
        return out + ["a card %s before anyone is named" % i for i in ids if i.startswith("person:")]

    walk.measure("the People view, before any setup", also=empty, shot=True)
    # At the least size, beside the sidebar: the line on names read from
    # XMP stays above the bottom bar.
    resized(c, SHORT)
    short = Walk(c, workdir, tag, found, SHORT)
    c.call("ui.set", {"leftPanel": True, "right": "none"})
    base.settled(c, "grid:empty")
    short.measure("the People view, before any setup, the sidebar shown", also=empty)
    resized(c, (WIDTH, HEIGHT))
    c.call("ui.set", {"view": "photoGrid", "leftPanel": True, "right": "edit"})
    return walk.views + short.views


def wide_pass(c, workdir, tag, found):
    """In the widest window: Photo Merge's HDR and Panorama dialogs with
    the photos selected, and the Keywords page with its keyword set's
    drop-down. Returns the views measured."""
    c.call("ui.set", {"language": tag})
    wait_for(c, lambda: c.call("ui.inspect")["ui"], lambda u: u["language"] == tag)
    wait_for(c, lambda: c.call("ui.inspect")["hyphenation"], lambda h: h != "loading", tries=600)
    walk = Walk(c, workdir, tag, found, WIDE)
    c.call("ui.set", {"view": "photoGrid", "leftPanel": True, "right": "none"})
    c.call("library.select", {"ids": SELECTED})
    base.settled_cells(c)
    under = narrow.drawn(c)
    for command, label in WIDE_DIALOGS:
        walk.open_entry({"id": command}, ["Photo", "Photo Merge", label], under, set())
    c.call("ui.set", {"view": "detail", "right": "none", "presets": False})
    c.call("ui.menu.invoke", {"command": "panel.keywords", "params": {}})
    c.call("ui.set", {"keywordingView": "keywords"})
    base.settled(c, "keywordSetCombo")
    walk.measure("Window > Keywords")
    c.call("ui.set", {"view": "photoGrid", "leftPanel": True, "right": "edit"})
    return walk.views


def language_pass(c, workdir, tag, found, asked, people, model):
    c.call("ui.set", {"language": tag})
    wait_for(c, lambda: c.call("ui.inspect")["ui"], lambda u: u["language"] == tag)
    # Words are broken at the language's places once its dictionary is read.
    wait_for(c, lambda: c.call("ui.inspect")["hyphenation"], lambda h: h != "loading", tries=600)
    c.call("library.select", {"ids": SELECTED})
    walk = Walk(c, workdir, tag, found)
    walk.menus(asked)
    under = walk.grid()
    walk.settings(under, model)
    walk.toasts(under)
    walk.views_and_panels()
    walk.auto_sync()
    walk.people(people)
    walk.both_side_panels()
    walk.bottom_bars()
    walk.sidebar()
    started = time.monotonic()
    resized(c, SHORT)
    short = Walk(c, workdir, tag, found, SHORT)
    short.short_window(JobCard(c, workdir))
    # The right-click menus in a laptop's window too, where the photo's
    # menu is taller than the window.
    resized(c, LAPTOP)
    laptop = Walk(c, workdir, tag, found, LAPTOP)
    laptop.context_menus()
    resized(c, (WIDTH, HEIGHT))
    print("%s at %d × %d and %d × %d: %d views in %.0f s" % (tag, SHORT[0], SHORT[1], LAPTOP[0], LAPTOP[1],
                                                              short.views + laptop.views, time.monotonic() - started),
          flush=True)
    return walk.views + short.views + laptop.views


def chosen_languages():
    """The languages to walk (see the module's text)."""
    only = os.environ.get("OMBREVALIS_NARROW_LANGUAGES", "").split()
    if only:
        unknown = [t for t in only if t not in LANGUAGES]
        check(not unknown, "OMBREVALIS_NARROW_LANGUAGES names no language of the program: %r" % unknown)
        return [t for t in LANGUAGES if t in only]
    if os.environ.get("OMBREVALIS_SLOW_BUDGET", "long") == "long":
        return list(LANGUAGES)
    seed = int(os.environ.get("OMBREVALIS_NARROW_SEED", str(int(time.time()))))
    count = int(os.environ.get("OMBREVALIS_NARROW_PICK", "2"))
    picked = random.Random(seed).sample(LANGUAGES, min(count, len(LANGUAGES)))
    print("languages: seed %d (OMBREVALIS_NARROW_SEED): %s" % (seed, " ".join(picked)), flush=True)
    return [t for t in LANGUAGES if t in picked]


def named_people(c, workdir):
    """Photos with faces found and named (the synthetic detector, installed
    here with the recognition network, finds a face at each red point of a
    painted photo),
    once the background search has finished. Returns the names."""
    for model in ("test-detector.onnx", "test-embedder.onnx"):
        c.call("faces.models.install", {"path": os.path.join(workdir, model), "acknowledged": True})
    folder = os.path.join(workdir, "painted")
    os.makedirs(folder)
    paths = []
    for i, (_, points) in enumerate(PEOPLE):
        paths.append(os.path.join(folder, "face_%d.png" % i))
        faces.write_png(paths[-1], set(points))
    added = c.call("library.import", {"paths": paths, "mode": "add"})["imported"]
    check(len(added) == len(PEOPLE), "the painted photos imported: %r" % added)
    c.call("faces.detect", {"ids": added})
    wait_for(c, lambda: c.call("faces.index", {"ids": added, "budgetMs": 20000}),
             lambda r: r["pendingPhotos"] == 0, tries=300)
    found = [f for f in c.call("faces.unnamed", {"limit": 3000})["faces"] if f["photo"] in added]
    for (name, points), photo in zip(PEOPLE, added):
        mine = [{"photo": f["photo"], "index": f["index"]} for f in found if f["photo"] == photo]
        check(len(mine) == len(points), "%s's faces found: %r" % (name, found))
        c.call("faces.nameFaces", {"name": name, "faces": mine})
    wait_for(c, lambda: c.call("faces.pump", {}), lambda r: r.get("pendingPhotos") == 0, tries=900)
    wait_for(c, lambda: faces.scan_finished(c), bool, tries=600)
    base.no_toast(c)
    return [name for name, _ in PEOPLE]


def read_only_start(workdir, program, source=None):
    """A program starting `program` in a mount namespace of its own in
    which the folder it returns holds a read-only file system, empty or
    holding a copy of the folder `source` (in a user namespace of its own
    where the test is not root); (None, None) where this system allows
    neither."""
    unshare = shutil.which("unshare")
    if not unshare:
        return None, None
    ro = os.path.join(workdir, "read-only")
    os.makedirs(ro, exist_ok=True)
    flags = ["--mount"] if os.geteuid() == 0 else ["--user", "--map-root-user", "--mount"]
    if source:
        # Written in, then made read-only: a library that was there.
        mount = ('mount -t tmpfs -o size=64m tmpfs "$0" && cp -a %s/. "$0"/ && mount -o remount,ro "$0"' %
                 shlex.quote(os.path.abspath(source)))
    else:
        mount = 'mount -t tmpfs -o ro,size=64k tmpfs "$0"'
    probe = subprocess.run([unshare] + flags + ["sh", "-c", mount + ' && ! mkdir "$0/probe" 2>/dev/null', ro],
                           capture_output=True)
    if probe.returncode != 0:
        return None, None
    wrapper = os.path.join(workdir, "ombrevalis-read-only")
    with open(wrapper, "w") as f:
        f.write("#!/bin/sh\nexec %s %s sh -c %s %s %s \"$@\"\n" % (
            unshare, " ".join(flags), shlex.quote(mount + ' && exec "$@"'), ro, os.path.abspath(program)))
    os.chmod(wrapper, 0o755)
    return wrapper, ro


def problem_variants(args, workdir, found):
    """The library-problem window's other reasons, each in every language
    at the least size: an existing library on a read-only file system (where
    this system gives the program a mount namespace of its own), a library
    whose catalog.snap is damaged while the program keeps no copy of its
    own, and --library naming a file. None of it in English in another
    language. Returns the views measured."""
    here = os.path.join(workdir, "variants")
    made = os.path.join(here, "made", "Library")
    # A library the program made, with an album in it.
    os.makedirs(os.path.join(here, "made", "config"))
    proc, port = base.start(args.program, os.path.join(here, "made"), args.xvfb, ("--library", made, "--no-demo"))
    try:
        with base.ui_client.Client(port, base.TOKEN) as c:
            wait_for(c, lambda: c.call("ui.widgets", {"filter": "menu:"}), bool)
            c.call("album.create", {"name": "Ferien"})
            base.quit_and_wait(c, proc)
    finally:
        base.end(proc)
    variants = []
    program, ro = read_only_start(os.path.join(here, "read-only"), args.program, made)
    if program:
        variants.append(("an existing library on a read-only file system", program, ro))
    else:
        print("an existing library on a read-only file system: skipped, no mount namespace here", flush=True)
    damaged = os.path.join(here, "damaged", "Library")
    shutil.copytree(made, damaged)
    with open(os.path.join(damaged, "catalog.snap"), "r+b") as f:
        f.seek(40)
        f.write(b"\xff" * 64)
    variants.append(("a damaged catalog", args.program, damaged))
    named = os.path.join(here, "file", "a-file")
    os.makedirs(os.path.dirname(named))
    with open(named, "w") as f:
        f.write("not a library")
    variants.append(("a file named as the library", args.program, named))
    views = 0
    for reason, program, library in variants:
        # A settings folder of its own: the program keeps no copy of the
        # library there.
        folder = os.path.join(here, reason.replace(" ", "-"))
        os.makedirs(os.path.join(folder, "config"))
        proc, port = base.start(program, folder, args.xvfb, ("--library", library))
        try:
            with base.ui_client.Client(port, base.TOKEN) as c:
                wait_for(c, lambda: base.widget_ids(c), lambda i: "button:libraryTemporary" in i)
                resized(c, SHORT)
                for tag in LANGUAGES:
                    views += problem_views(c, folder, tag, reason, found, False)
                c.call("ui.set", {"language": "en"})
                base.quit_and_wait(c, proc)
        except (base.Failure, base.ui_client.ControlError) as e:
            found.append("the library-problem window, %s: %s" % (reason, e))
        finally:
            base.end(proc)
    return views


def problem_views(c, workdir, tag, reason, found, prompt):
    """The library-problem window in one language at the least size; with
    `prompt`, also the banner of Continue Without Saving and the quit
    prompt after one edit, then Open Library… back to the window. Returns
    the views measured."""
    c.call("ui.set", {"language": tag})
    wait_for(c, lambda: c.call("ui.inspect")["ui"], lambda u: u["language"] == tag)
    wait_for(c, lambda: c.call("ui.inspect")["hyphenation"], lambda h: h != "loading", tries=600)
    walk = Walk(c, workdir, tag, found, SHORT)
    base.settled(c, "button:libraryTemporary")
    walk.modal("the library-problem window, " + reason, "library-problem",
               translated(tag, "Your library couldn't be opened"), ("button:library",))
    if not prompt:
        return walk.views
    if not clicked(c, "button:libraryTemporary", lambda: c.call("ui.inspect")["libraryProblem"]["temporarySession"]):
        found.append("%s, the library-problem window, %s: a click on Continue Without Saving does nothing" % (tag, reason))
        return walk.views
    base.settled(c, "button:libraryReopen")
    walk.measure("the temporary session's banner", whole="button:libraryReopen")
    c.call("album.create", {"name": "Ferien " + tag})
    asked = (c.call("app.quit", {}) or {}).get("quitPrompt", "")
    if tag != "en" and any(e in asked for e in ENGLISH):
        found.append("%s, the quit prompt after one edit: %r is English" % (tag, asked))
    wait_for(c, lambda: base.widget_ids(c), lambda i: "quitPrompt:cancel" in i)
    base.settled(c, "quitPrompt:cancel")
    walk.modal("the quit prompt after one edit", "quit-prompt", translated(tag, "Quit Without Saving?"), ("quitPrompt:",))
    c.call("ui.clickWidget", {"id": "quitPrompt:cancel"})
    wait_for(c, lambda: base.widget_ids(c), lambda i: "quitPrompt:cancel" not in i)
    if not clicked(c, "button:libraryReopen", lambda: "button:libraryTemporary" in base.widget_ids(c)):
        raise base.Failure("%s, the temporary session's banner: a click on Open Library… does nothing" % tag)
    return walk.views


def clicked(c, name, done):
    """Clicks the widget `name` (ui.clickWidget, at its centre): whether
    done() comes to hold."""
    c.call("ui.clickWidget", {"id": name})
    try:
        wait_for(c, done, bool, tries=50)
        return True
    except base.Failure:
        return False


def problem_pass(args, workdir, tags, found):
    """The library that cannot be opened, at the least size, in `tags`: on
    a read-only file system (where this system gives the program a mount
    namespace of its own), then held by another copy of the program (its
    lock taken by the test), reached by Try Again. Ends with Quit and the
    quit prompt's Quit Without Saving. Returns the views measured."""
    here = os.path.join(workdir, "problem")
    os.makedirs(os.path.join(here, "config"))
    held = os.path.join(here, "held")
    os.makedirs(os.path.join(held, "Library"))
    program, ro = read_only_start(here, args.program)
    reasons = [("a read-only file system", ro)] if ro else []
    if not ro:
        print("the library on a read-only file system: skipped, no mount namespace here", flush=True)
    reasons.append(("another copy holding it", held))
    # The library named at start lies in a folder reached through a link:
    # Try Again follows it where it points next (a new library on the
    # read-only file system, then the held one).
    place = os.path.join(here, "place")
    os.symlink(reasons[0][1], place)
    library = os.path.join(place, "Library")
    views = 0
    with open(os.path.join(held, "Library", "catalog.lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        proc, port = base.start(program or args.program, here, args.xvfb, ("--library", library))
        try:
            with base.ui_client.Client(port, base.TOKEN) as c:
                wait_for(c, lambda: base.widget_ids(c), lambda i: "button:libraryTemporary" in i)
                resized(c, SHORT)
                for k, (reason, target) in enumerate(reasons):
                    if k:
                        os.remove(place)
                        os.symlink(target, place)
                        was = c.call("ui.inspect")["libraryProblem"]["error"]
                        base.settled(c, "button:libraryRetry")
                        if not clicked(c, "button:libraryRetry", lambda: c.call("ui.inspect")["libraryProblem"]["error"] != was):
                            raise base.Failure("the library-problem window, %s: a click on Try Again does nothing" % reason)
                    for tag in tags:
                        views += problem_views(c, here, tag, reason, found, k == len(reasons) - 1)
                # Choose Another Library… asks for a folder (the stand-in
                # chooser stays open).
                picks = len(c.call("ui.inspect")["fileDialogs"])
                base.settled(c, "button:libraryChoose")
                if not clicked(c, "button:libraryChoose", lambda: len(c.call("ui.inspect")["fileDialogs"]) > picks):
                    found.append("the library-problem window: a click on Choose Another Library… asks for no folder")
                base.settled(c, "button:libraryQuit")
                if not clicked(c, "button:libraryQuit", lambda: "quitPrompt:quit" in base.widget_ids(c)):
                    raise base.Failure("the library-problem window: a click on Quit does nothing")
                base.settled(c, "quitPrompt:quit")
                c.call("ui.clickWidget", {"id": "quitPrompt:quit"})
                proc.wait(timeout=30 * base.SLOWER)
            check(proc.returncode == 0, "the program quit from the library-problem window: status %r" % proc.returncode)
        finally:
            base.end(proc)
    return views


# The system's file chooser, a stand-in: asked while the test holds
# `cancel` beside it, it notes the question in `asked` and answers that it
# was cancelled; otherwise it stays open, as a person's would, until the
# program that asked has ended.
FILE_CHOOSER = """#!/bin/sh
here=$(dirname "$0")
if [ -e "$here/cancel" ]; then printf '%s\\n' "$*" >> "$here/asked"; exit 1; fi
while kill -0 $PPID 2>/dev/null; do sleep 1; done
exit 1
"""


def main():
    args = base.window_test_args(fixtures=True)
    if base.tools_missing(args.xvfb, ("compare", "identify", "convert")):
        return base.SKIP
    base.demo_pictures_at_most(base.DEMO_UNSEEN)
    languages = chosen_languages()

    def scenario(c, workdir):
        wait_for(c, lambda: c.call("ui.widgets", {"filter": "menu:"}), bool)
        c.call("ui.resize", {"width": WIDTH, "height": HEIGHT})
        wait_for(c, lambda: c.call("ui.inspect")["window"], lambda w: w == [float(WIDTH), float(HEIGHT)])
        c.call("ui.texts", {})
        # The Keywords page's recent set holds three keywords.
        c.call("photo.setMeta", {"ids": SELECTED[:1], "addKeywords": list(KEYWORDS)})
        dated = os.path.join(workdir, "dated.jpg")
        dated_jpeg(dated)
        Walk.dated = c.call("library.import", {"paths": [dated], "mode": "add"})["imported"][0]
        # Paste Selected Settings… has settings to paste.
        c.call("library.select", {"ids": SELECTED[:1]})
        c.call("ui.menu.invoke", {"command": "develop.copy", "params": {}})
        found, asked = [], set()
        started = time.monotonic()
        # What a newcomer finds first, in every language walked, before
        # the models are installed and the people named.
        for tag in languages:
            before_setup(c, workdir, tag, found)
        print("before any setup: %d languages in %.0f s" % (len(languages), time.monotonic() - started), flush=True)
        people = named_people(c, workdir)
        model = os.path.join(workdir, "files", "model", "net.onnx")
        print("people named in %.0f s" % (time.monotonic() - started), flush=True)
        for tag in languages:
            views = language_pass(c, workdir, tag, found, asked, people, model)
            print("%s: %d views in %.0f s" % (tag, views, time.monotonic() - started), flush=True)
        # The wide pass, in every language (its faults say the window's
        # size).
        c.call("ui.resize", {"width": WIDE[0], "height": WIDE[1]})
        wait_for(c, lambda: c.call("ui.inspect")["window"], lambda w: w == [float(WIDE[0]), float(WIDE[1])])
        wide = time.monotonic()
        for tag in LANGUAGES:
            wide_pass(c, workdir, tag, found)
        print("the wide pass: %d languages in %.0f s" % (len(LANGUAGES), time.monotonic() - wide), flush=True)
        problem = time.monotonic()
        tags = [t for t in languages if t in PROBLEM_LANGUAGES] or ["de"]
        try:
            problem_pass(args, workdir, tags, found)
        except (base.Failure, base.ui_client.ControlError) as e:
            found.append("the library that cannot be opened: %s" % e)
        variants = time.monotonic()
        views = problem_variants(args, workdir, found)
        print("the library-problem window's other reasons: %d views in %.0f s" % (views, time.monotonic() - variants),
              flush=True)
        print("the library that cannot be opened: %d languages in %.0f s" % (len(tags), time.monotonic() - problem),
              flush=True)
        check(not found, "at %d × %d points (unless another size is said):\n  %s" % (WIDTH, HEIGHT, "\n  ".join(found)))

    def prepare(workdir):
        base.tool_on_path(workdir, "no-browser", "zenity", FILE_CHOOSER)
        # The face tests' synthetic detector and recognition network, to
        # install once the newcomer's views are measured; a small denoise
        # model with its manifest.
        programs = os.path.dirname(args.program)
        subprocess.run([os.path.join(programs, "face_test_models"), "-", workdir], check=True)
        subprocess.run([args.fixtures, "--gtest_filter=DenoiseFixtures.ForTheWindowTest"], check=True,
                       env=dict(os.environ, OMBREVALIS_DENOISE_FIXTURES=os.path.join(workdir, "files")),
                       stdout=subprocess.DEVNULL)
        return ("--memory",)

    # The user guide's failure toast: an opener that finds no web browser
    # (xdg-open's status 3) first on the search path.
    return base.run_with_tool(args, "ov-narrow-walk-e2e-", scenario, "no-browser", "xdg-open", "#!/bin/sh\nexit 3\n",
                              extra=prepare)


if __name__ == "__main__":
    sys.exit(main())
