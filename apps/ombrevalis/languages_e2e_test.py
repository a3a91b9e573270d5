#!/usr/bin/env python3
"""The window in each of its ten languages.

The program starts once, with OMBREVALIS_LANGUAGE set to the first row's
language (a fresh settings folder, so nothing else names one): the window
starts in it. Then for every row, the window switched to its language
(ui.set) for all but the first, the develop panel and then the Export
dialog are opened, and three texts they show (read with ui.widgets and its
labels) must be the catalog's translation of their English text
(libs/ui/i18n/<tag>.json; English shows the text itself). The widget ids
stay the same in every language. (How OMBREVALIS_LANGUAGE is read, tag by
tag, is tested in tests_ui_i18n and in the UI state tests of tests_ui.)
Then, in German and Russian, five photos dropped on the window: the Edit
menu's Undo names their import in the language with the count's form, and
Ctrl+Z's toast says the same. The question before photos are moved to
Recently Deleted (the Delete key, or Photo > Delete), in Russian and German
at several counts: its title and sentences as the window paints them, in
each count's own form; cancelled, nothing was deleted. Last, in German: the
Review label set chosen from the Photo menu names the colour labels in
German there, and the Edit menu's Undo names the step in German; engine.commands lists the English labels and the
program's own shortcuts ("Cmd+Z") as in English, where ui.menu.tree says "Rückgängig" and "Strg+Z"; and an export of a photo whose original was
removed fails, with an error toast in German.

    languages_e2e_test.py --program build/apps/ombrevalis/ombrevalis [--xvfb]

Exit status 77 (skipped) when a tool it needs is missing.
"""

import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ui_e2e_test as base  # noqa: E402
from ui_e2e_test import check, wait_for, SKIP  # noqa: E402

CATALOGS = os.path.join(HERE, "..", "..", "libs", "ui", "i18n")

# Per language: (widget id, English text) shown by the develop panel and the
# Export dialog ("dialog:window" is the dialog's title). The first row's is
# the language the program starts in.
LANGUAGES = [
    ("de", [("slider:light.exposure", "Exposure"), ("slider:light.highlights", "Highlights"),
            ("slider:export.quality", "Quality")]),
    ("en", [("slider:light.exposure", "Exposure"), ("section:light", "Light"), ("dialog:window", "Export")]),
    ("ja", [("slider:light.shadows", "Shadows"), ("slider:light.whites", "Whites"), ("dialog:window", "Export")]),
    ("fr", [("section:light", "Light"), ("section:effects", "Effects"), ("slider:export.quality", "Quality")]),
    ("es", [("section:color", "Color"), ("section:detail", "Detail"), ("dialog:window", "Export")]),
    ("pt-br", [("section:optics", "Optics"), ("section:light", "Light"), ("slider:export.quality", "Quality")]),
    ("ru", [("section:effects", "Effects"), ("section:color", "Color"), ("dialog:window", "Export")]),
    ("uk", [("section:detail", "Detail"), ("section:optics", "Optics"), ("slider:export.quality", "Quality")]),
    ("zh-hans", [("section:light", "Light"), ("section:color", "Color"), ("dialog:window", "Export")]),
    ("zh-hant", [("section:effects", "Effects"), ("section:detail", "Detail"), ("slider:export.quality", "Quality")]),
]


def translated(tag, english):
    if tag == "en":
        return english
    with open(os.path.join(CATALOGS, tag + ".json"), encoding="utf-8") as f:
        catalog = json.load(f)
    check(english in catalog, "%s.json translates %r" % (tag, english))
    return catalog[english]


def labels(c, wanted):
    """The labels of the wanted widget ids ({id: text}), once the window
    shows them all as wanted (labels are collected from the frame after the
    first asking, and a frame or two may still show the language before)."""
    def read():
        got = {}
        for w in c.call("ui.widgets", {"filter": ":", "labels": True}):
            if w["id"] in wanted and "label" in w:
                got[w["id"]] = w["label"]
        return got
    return wait_for(c, read, lambda got: got == wanted, tries=300)


def want_of(tag, texts):
    return {wid: translated(tag, english) for wid, english in texts}


def check_row(c, workdir, tag, texts):
    want = want_of(tag, texts)
    develop = {i: t for i, t in want.items() if not i.startswith(("dialog:", "slider:export."))}
    export = {i: t for i, t in want.items() if i not in develop}
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "slider:light.exposure"}), bool)
    labels(c, develop)
    c.screenshot(os.path.join(workdir, "develop-%s.png" % tag), headless=True)
    c.call("ui.menu.invoke", {"command": "dialog.export", "params": {}})
    wait_for(c, lambda: c.call("ui.inspect")["dialog"], lambda d: d is not None and d["kind"] == "export")
    labels(c, export)
    c.screenshot(os.path.join(workdir, "export-%s.png" % tag), headless=True)
    c.call("ui.dialog.cancel")
    wait_for(c, lambda: c.call("ui.inspect")["dialog"], lambda d: d is None)


# The plural category of 5 photos, and the Edit menu's undo label after
# they were dropped on the window, in two languages that count differently.
IMPORT_UNDO = [("de", 5, "other"), ("ru", 5, "many")]


def counted(tag, category, english):
    key = english if category == "other" else "plural %s|%s" % (category, english)
    return translated(tag, key)


def menu_label(c, item):
    """The text painted on a menu item's row, as a person reads it."""
    found = [w for w in c.call("ui.widgets", {"filter": item}) if w["id"] == item]
    if not found:
        return None
    x, y, w, h = found[0]["rect"]
    for t in c.call("ui.texts", {}):
        tx, ty, tw, th = t["rect"]
        if x <= tx + tw / 2 <= x + w and y <= ty + th / 2 <= y + h and t["text"].strip():
            return t["text"].strip()
    return None


def undo_after_import(c, workdir, tag, count, category):
    """Photos dropped on the window: the Edit menu's Undo names the import
    in the language, with its count's form, and Ctrl+Z's toast says the
    same; the photos are gone again."""
    c.call("ui.set", {"language": tag})
    wait_for(c, lambda: c.call("ui.inspect")["ui"]["language"], lambda got: got == tag)
    before = c.call("catalog.query", {"limit": 1})["total"]
    paths = base.paint_bars(os.path.join(workdir, "drop-" + tag), count, 320, 240, bar=(20, 50, 40, 200, 20))
    c.call("ui.drop", {"paths": paths})
    wait_for(c, lambda: c.call("catalog.query", {"limit": 1})["total"], lambda n: n == before + count, tries=600)
    wait_for(c, lambda: c.call("ui.inspect")["import"], lambda s: s is None, tries=600)
    step = counted(tag, category, "Add {0} Photos").replace("{0}", str(count))
    want = translated(tag, "Undo {}").replace("{}", step)
    base.no_toast(c)
    c.call("ui.clickWidget", {"id": "menu:Edit"})
    wait_for(c, lambda: menu_label(c, "menuitem:edit.undo"), lambda l: l == want, tries=300)
    base.at_rest(c, os.path.join(workdir, "undo-import-%s.png" % tag), headless=False)
    c.call("ui.key", {"key": "Escape"})
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "menu-level"}), lambda w: not w)
    c.call("ui.key", {"key": "Z", "cmd": True})
    toast = wait_for(c, lambda: c.call("ui.inspect")["toasts"], lambda t: bool(t), tries=300)[0]["text"]
    check(toast == want, "%s: Ctrl+Z's toast names the import as the menu does: %r, not %r" % (tag, toast, want))
    wait_for(c, lambda: c.call("catalog.query", {"limit": 1})["total"], lambda n: n == before, tries=300)


def switch_to(c, tag):
    c.call("ui.set", {"language": tag})
    wait_for(c, lambda: c.call("ui.inspect")["ui"]["language"], lambda got: got == tag)


def painted(c):
    """Every text the last frame painted."""
    return [t["text"] for t in c.call("ui.texts", {})]


# The delete question at a count of selected photos, as the window paints
# it: its title, the question and what follows it; `how` it is asked (the
# Delete key or Photo > Delete). Russian 21 takes the `one` form, which
# speaks of the photos as many all the same.
DELETE_QUESTIONS = [
    ("ru", 1, "key", "Удалить фото", "Переместить это фото в «Недавно удалённые»?",
     "Его можно восстановить из «Недавно удалённых», пока эта папка не очищена."),
    ("ru", 2, "menu", "Удалить фото", "Переместить эти фото (2) в «Недавно удалённые»?",
     "Их можно восстановить из «Недавно удалённых», пока эта папка не очищена."),
    ("ru", 5, "key", "Удалить фото", "Переместить эти фото (5) в «Недавно удалённые»?",
     "Их можно восстановить из «Недавно удалённых», пока эта папка не очищена."),
    ("ru", 21, "key", "Удалить фото", "Переместить эти фото (21) в «Недавно удалённые»?",
     "Их можно восстановить из «Недавно удалённых», пока эта папка не очищена."),
    ("ru", 22, "menu", "Удалить фото", "Переместить эти фото (22) в «Недавно удалённые»?",
     "Их можно восстановить из «Недавно удалённых», пока эта папка не очищена."),
    ("de", 1, "menu", "Foto löschen", "Dieses Foto in „Zuletzt gelöscht“ verschieben?",
     "Es lässt sich aus „Zuletzt gelöscht“ wiederherstellen, bis es geleert wird."),
    ("de", 2, "key", "Fotos löschen", "Diese 2 Fotos in „Zuletzt gelöscht“ verschieben?",
     "Sie lassen sich aus „Zuletzt gelöscht“ wiederherstellen, bis es geleert wird."),
]
# What only the question about one photo may say.
SINGULAR = {"ru": ("это фото", "Его "), "de": ("Dieses Foto", "Es lässt")}


def delete_question(c, workdir, tag, count, how, title, question, restore):
    """The question asked before `count` photos are deleted, read from the
    window, then cancelled: every photo is still there."""
    shown = c.call("catalog.query", {"limit": 100})["photos"]
    check(len(shown) >= count, "%d photos to select: %d" % (count, len(shown)))
    ids = [p["id"] for p in shown[:count]]
    c.call("library.select", {"ids": ids})
    wait_for(c, lambda: sorted(c.call("ui.inspect")["selection"]), lambda got: got == sorted(ids))
    base.input_taken(c)
    if how == "key":
        c.call("ui.key", {"key": "Delete"})
    else:
        c.call("ui.clickWidget", {"id": "menu:Photo"})
        open_menu(c, "menu-level:1", "menuitem:photo.delete")
        c.call("ui.clickWidget", {"id": "menuitem:photo.delete"})
    dialog = wait_for(c, lambda: c.call("ui.inspect")["dialog"], lambda d: d is not None, tries=300)
    check(dialog["kind"] == "deletePhotos" and dialog["title"] == title,
          "%s, %d photos: the delete question's title %r, not %r" % (tag, count, dialog["title"], title))
    want = (title, question, restore)
    try:
        texts = wait_for(c, lambda: painted(c), lambda got: all(w in got for w in want), tries=300)
    except base.Failure as e:
        raise base.Failure("%s, %d photos: the window paints %r (%s)" % (tag, count, want, e)) from e
    if count != 1:
        said = [t for t in texts for one in SINGULAR[tag] if one in t]
        check(not said, "%s, %d photos: nothing speaks of one photo: %r" % (tag, count, said))
    base.at_rest(c, os.path.join(workdir, "delete-%s-%d.png" % (tag, count)), headless=False)
    c.call("ui.clickWidget", {"id": "button:dialogCancel"})
    wait_for(c, lambda: c.call("ui.inspect")["dialog"], lambda d: d is None)
    after = c.call("catalog.query", {"limit": 100})["photos"]
    check(len(after) == len(shown) and not [p["id"] for p in after if p["deleted"]],
          "%s, %d photos: cancelled, nothing was deleted: %d of %d" % (tag, count, len(after), len(shown)))


# The Review label set's colour labels in the German Photo menu, in order.
REVIEW_LABELS_DE = ["Ablehnen (Rot)", "Nacharbeiten (Gelb)", "Freigegeben (Grün)", "Retusche (Blau)", "Druck (Lila)",
                    "Keine"]
LABEL_ITEMS = ['menuitem:photo.label|{"label":"%s"}' % c for c in ("red", "yellow", "green", "blue", "purple", "none")]
REVIEW_ITEM = 'menuitem:label.applySet|{"name":"Review"}'
# Edit > Undo once the Review set is applied.
REVIEW_UNDO_DE = "Rückgängig: Markierungssatz: Prüfung"


def open_menu(c, level, item):
    """Waits until the menu `level` is drawn and `item` in it is at rest."""
    wait_for(c, lambda: c.call("ui.widgets", {"filter": level}), bool)
    base.settled(c, level)
    base.settled(c, item)


def open_color_labels(c):
    base.apart(c)
    c.call("ui.clickWidget", {"id": "menu:Photo"})
    open_menu(c, "menu-level:1", "menusub:Set Color Label")
    c.call("ui.clickWidget", {"id": "menusub:Set Color Label"})
    open_menu(c, "menu-level:2", REVIEW_ITEM)


def close_menus(c):
    while c.call("ui.widgets", {"filter": "menu-level"}):
        c.call("ui.key", {"key": "Escape"})
        base.input_taken(c)


def review_labels(c, workdir):
    """The Review set chosen from the German Photo menu: its names are the
    colour labels' in that menu, translated, as the menu tree lists them."""
    open_color_labels(c)
    c.call("ui.clickWidget", {"id": REVIEW_ITEM})
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "menu-level"}), lambda w: not w)
    # The Edit menu's Undo names the step in German, the set's name too.
    base.apart(c)
    c.call("ui.clickWidget", {"id": "menu:Edit"})
    open_menu(c, "menu-level:1", "menuitem:edit.undo")
    try:
        wait_for(c, lambda: menu_label(c, "menuitem:edit.undo"), lambda l: l == REVIEW_UNDO_DE, tries=300)
    except base.Failure as e:
        raise base.Failure("the German Edit menu's Undo after the Review set: %s" % e) from e
    close_menus(c)
    open_color_labels(c)
    try:
        wait_for(c, lambda: [menu_label(c, i) for i in LABEL_ITEMS], lambda got: got == REVIEW_LABELS_DE, tries=300)
    except base.Failure as e:
        raise base.Failure("the German colour label menu with the Review set: %s" % e) from e
    base.at_rest(c, os.path.join(workdir, "review-labels-de.png"), headless=False)
    close_menus(c)

    def listed(nodes):
        for n in nodes:
            if n.get("kind") == "submenu":
                yield from listed(n["children"])
            elif n.get("id") == "photo.label":
                yield n["label"]

    tree = [label for menu in c.call("ui.menu.tree") for label in listed(menu.get("children", []))]
    check(tree == REVIEW_LABELS_DE, "ui.menu.tree gives the labels the menu shows: %r" % tree)


def commands_listing(c):
    """engine.commands in German lists what it lists in English: the English
    labels and the shortcuts in the program's notation ("Cmd+Z"), which
    automation clients read; ui.menu.tree is the listing in German with
    this desktop's keys ("Rückgängig", "Strg+Z")."""
    switch_to(c, "en")
    english = c.call("engine.commands")
    switch_to(c, "de")
    listing = c.call("engine.commands")
    changed = [(e["id"], e["label"], e.get("shortcut"), g["label"], g.get("shortcut"))
               for e, g in zip(english, listing) if (e["id"], e["label"], e.get("shortcut")) !=
               (g["id"], g["label"], g.get("shortcut"))]
    check(len(english) == len(listing) and not changed,
          "the German run lists the English labels and keys (id, English, German): %r" % changed[:8])
    undo = [(e["label"], e["shortcut"]) for e in listing if e["id"] == "edit.undo"]
    check(undo == [("Undo", "Cmd+Z")], "Undo is listed in English with Cmd+Z: %r" % undo)
    shown = []

    def walk(nodes):
        for n in nodes:
            if n.get("kind") == "submenu":
                walk(n["children"])
            elif n.get("kind") == "item" and n.get("id") == "edit.undo":
                shown.append((n["label"], n.get("shortcut")))

    for menu in c.call("ui.menu.tree"):
        walk(menu.get("children", []))
    # (The item names the step it takes back: "Rückgängig: …".)
    check(len(shown) == 1 and shown[0][0].startswith("Rückgängig") and shown[0][1] == "Strg+Z",
          "the Edit menu says Undo in German: %r" % shown)


def export_of_missing_original(c, workdir):
    """A photo added from a file that is then removed: app.export answers
    with the failure, and the window says it in a German error toast."""
    before = c.call("catalog.query", {"limit": 1})["total"]
    paths = base.paint_bars(os.path.join(workdir, "gone"), 1, 320, 240, bar=(20, 50, 40, 200, 20))
    c.call("ui.drop", {"paths": paths})
    wait_for(c, lambda: c.call("catalog.query", {"limit": 1})["total"], lambda n: n == before + 1, tries=600)
    wait_for(c, lambda: c.call("ui.inspect")["import"], lambda s: s is None, tries=600)
    added = [p["id"] for p in c.call("catalog.query", {"limit": 200})["photos"]
             if p["fileName"] == os.path.basename(paths[0])]
    check(len(added) == 1, "the dropped photo is in the library: %r" % added)
    os.remove(paths[0])
    base.no_toast(c)
    painted(c)  # the window lists its texts from the next frame on
    out = os.path.join(workdir, "export-gone")
    try:
        answer = c.call("app.export", {"ids": added, "dir": out})
        raise base.Failure("the export of a removed original answered %r" % (answer,))
    except base.ui_client.ControlError as e:
        check("no photo could be exported: " in str(e) and paths[0] in str(e), "the answer names the file: %s" % e)
    want = "0 von 1 Foto exportiert · 1 fehlgeschlagen: " + paths[0] + ": "
    toast = wait_for(c, lambda: c.call("ui.inspect")["toasts"], lambda t: bool(t), tries=300)[0]
    check(toast["kind"] == "error" and toast["text"].startswith(want),
          "an error toast in German: %r" % toast)
    shown = wait_for(c, lambda: [t for t in painted(c) if t.startswith(want)], bool, tries=300)
    check(shown == [toast["text"]], "the window paints the toast: %r" % shown)
    check(not os.path.exists(out) or not os.listdir(out), "nothing was written: %r" % out)


def scenario(c, workdir):
    first = LANGUAGES[0][0]
    check(c.call("ui.inspect")["ui"]["language"] == first, "the window starts in %s" % first)
    for tag, texts in LANGUAGES:
        if tag != first:
            c.call("ui.set", {"language": tag})
            wait_for(c, lambda: c.call("ui.inspect")["ui"]["language"], lambda got: got == tag)
        try:
            check_row(c, workdir, tag, texts)
        except base.Failure as e:
            raise base.Failure("the %s row (shown, then the catalog's): %s %r" % (tag, e, want_of(tag, texts))) from e
    for tag, count, category in IMPORT_UNDO:
        undo_after_import(c, workdir, tag, count, category)
    c.call("ui.set", {"view": "photoGrid"})
    for tag, count, how, title, question, restore in DELETE_QUESTIONS:
        if c.call("ui.inspect")["ui"]["language"] != tag:
            switch_to(c, tag)
        delete_question(c, workdir, tag, count, how, title, question, restore)
    switch_to(c, "de")
    review_labels(c, workdir)
    commands_listing(c)
    export_of_missing_original(c, workdir)


def main():
    args = base.window_test_args()
    if base.tools_missing(args.xvfb, ("convert",)):
        return SKIP
    base.demo_pictures_at_most(base.DEMO_UNSEEN)
    base.EXTRA_ENV["OMBREVALIS_LANGUAGE"] = LANGUAGES[0][0]
    return base.run_window_test(args, "ov-languages-e2e-", scenario)


if __name__ == "__main__":
    sys.exit(main())
