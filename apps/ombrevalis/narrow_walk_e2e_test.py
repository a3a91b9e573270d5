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

Then, in the widest window (1920 × 1080) and in every language, Photo
Merge's HDR and Panorama dialogs with the three photos selected and the
Keywords page with its keyword set's drop-down.

Each is measured with the narrow window test's check (narrow_e2e_test.py:
each widget's rectangle against its holder's and the window's, no two
controls over each other, a text cut by its place ends in "…"), from what
the window drew last (ui.widgets, ui.texts; of a dialog or a toast, what it
draws over the window); besides, a dialog or a toast lies whole inside the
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

import ctypes
import json
import os
import random
import subprocess
import sys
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

    def __init__(self, c, workdir, tag, found, size=(WIDTH, HEIGHT)):
        self.c, self.workdir, self.tag, self.found = c, workdir, tag, found
        self.views = 0
        self.hyphenation = Hyphenation(tag)
        self.window = [0, 0, size[0], size[1]]
        self.at = "" if tuple(size) == (WIDTH, HEIGHT) else " at %d × %d" % tuple(size)

    def measure(self, place, under=None, whole=None, also=None, shot=False):
        """Checks what the window draws now (with `under`, only what it
        draws over that); `whole` names the widget that must lie whole
        inside the window (a dialog's, a toast's); `also(widgets, texts)`
        lists the view's own faults besides. With `shot` a screenshot of
        it is kept whatever is found."""
        place += self.at
        c = self.c
        # No tooltip of the last click drawn over the view.
        c.call("ui.move", {"x": -8, "y": -8})
        base.input_taken(c)
        widgets, texts = narrow.drawn(c)
        if whole != "toast":
            # A toast (such as the one the Window menu's entries show) is
            # measured on its own.
            toast = [w["rect"] for w in widgets if w["id"] == "toast"]
            widgets = [w for w in widgets if w["id"] != "toast"]
            texts = [t for t in texts if not any(narrow.inside(t["rect"], r) for r in toast)]
        if under:
            widgets = widgets[narrow.common(widgets, under[0]):]
            texts = texts[narrow.common(texts, under[1]):]
        problems = narrow.faults(widgets, texts, self.window)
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

    def dialog(self):
        d = self.c.call("ui.inspect")["dialog"]
        return d and d["kind"]

    def closed(self):
        self.c.call("ui.dialog.cancel", {})
        wait_for(self.c, self.dialog, lambda k: not k)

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
            if found and found[0][1] >= 0 and found[0][1] + found[0][3] <= HEIGHT:
                return
            panel = base.widget(c, "panel:left_panel")
            x, y = base.centre_of(panel)
            below = not found or found[0][1] > HEIGHT / 2
            c.call("ui.scroll", {"x": x, "y": y, "dx": 0, "dy": -120 if below else 120})
            base.input_taken(c)
        raise base.Failure("%s: %s is never drawn in the sidebar" % (self.tag, name))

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


def setup_messages():
    """The People view's setup messages in each language, from the
    catalogs."""
    english = ("Face recognition needs a model to suggest names: a one-time download, in Settings.",
               "Face recognition needs a model to suggest names: add a model file in Settings.",
               "Face recognition is off. Turn it on to get name suggestions and see look-alike faces together.")
    out = {"en": english}
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "libs", "ui", "i18n")
    for tag in LANGUAGES:
        path = os.path.join(folder, tag + ".json")
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                catalog = json.load(f)
            out[tag] = tuple(catalog.get(e, e) for e in english)
    return out


SETUP_MESSAGES = setup_messages()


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
    c.call("ui.set", {"view": "photoGrid", "leftPanel": True, "right": "edit"})
    return walk.views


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
    return walk.views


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
        check(not found, "at %d × %d points (unless another size is said):\n  %s" % (WIDTH, HEIGHT, "\n  ".join(found)))

    def prepare(workdir):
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
