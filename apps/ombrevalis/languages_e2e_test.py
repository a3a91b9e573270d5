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


def main():
    args = base.window_test_args()
    if base.tools_missing(args.xvfb, ()):
        return SKIP
    base.demo_pictures_at_most(base.DEMO_UNSEEN)
    base.EXTRA_ENV["OMBREVALIS_LANGUAGE"] = LANGUAGES[0][0]
    return base.run_window_test(args, "ov-languages-e2e-", scenario)


if __name__ == "__main__":
    sys.exit(main())
