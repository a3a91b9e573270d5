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
Last, in German and Russian, five photos dropped on the window: the Edit
menu's Undo names their import in the language with the count's form, and
Ctrl+Z's toast says the same.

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


def main():
    args = base.window_test_args()
    if base.tools_missing(args.xvfb, ("convert",)):
        return SKIP
    base.demo_pictures_at_most(base.DEMO_UNSEEN)
    base.EXTRA_ENV["OMBREVALIS_LANGUAGE"] = LANGUAGES[0][0]
    return base.run_window_test(args, "ov-languages-e2e-", scenario)


if __name__ == "__main__":
    sys.exit(main())
