#!/usr/bin/env python3
"""The window in each of its ten languages, as a new user starts it.

For every row of the table the program starts with OMBREVALIS_LANGUAGE set
to the language (a fresh settings folder, so nothing else names one), the
develop panel and then the Export dialog are opened, and three texts they
show (read with ui.widgets and its labels) must be the catalog's
translation of their English text (libs/ui/i18n/<tag>.json; English shows
the text itself). The widget ids stay the same in every language.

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
# Export dialog ("dialog:window" is the dialog's title).
LANGUAGES = [
    ("en", [("slider:light.exposure", "Exposure"), ("section:light", "Light"), ("dialog:window", "Export")]),
    ("de", [("slider:light.exposure", "Exposure"), ("slider:light.highlights", "Highlights"),
            ("slider:export.quality", "Quality")]),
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
    """The labels of the wanted widget ids, once the window shows them all
    (labels are collected from the frame after the first asking)."""
    def read():
        got = {}
        for w in c.call("ui.widgets", {"filter": ":", "labels": True}):
            if w["id"] in wanted and "label" in w:
                got[w["id"]] = w["label"]
        return got
    return wait_for(c, read, lambda got: all(i in got for i in wanted), tries=300)


def scenario_for(tag, texts):
    def scenario(c, workdir):
        check(c.call("ui.inspect")["ui"]["language"] == tag, "the window starts in %s" % tag)
        develop = [(i, e) for i, e in texts if not i.startswith(("dialog:", "slider:export."))]
        export = [(i, e) for i, e in texts if (i, e) not in develop]
        wait_for(c, lambda: c.call("ui.widgets", {"filter": "slider:light.exposure"}), bool)
        shown = labels(c, [i for i, _ in develop])
        c.screenshot(os.path.join(workdir, "develop-%s.png" % tag), headless=True)
        c.call("ui.menu.invoke", {"command": "dialog.export", "params": {}})
        wait_for(c, lambda: c.call("ui.inspect")["dialog"], lambda d: d is not None and d["kind"] == "export")
        shown.update(labels(c, [i for i, _ in export]))
        c.screenshot(os.path.join(workdir, "export-%s.png" % tag), headless=True)
        for wid, english in texts:
            want = translated(tag, english)
            check(shown[wid] == want, "%s: %s shows %r, the catalog says %r" % (tag, wid, shown[wid], want))
        c.call("ui.dialog.cancel")
    return scenario


def main():
    args = base.window_test_args()
    if base.tools_missing(args.xvfb, ()):
        return SKIP
    base.demo_pictures_at_most(base.DEMO_UNSEEN)
    for tag, texts in LANGUAGES:
        base.EXTRA_ENV["OMBREVALIS_LANGUAGE"] = tag
        status = base.run_window_test(args, "ov-languages-%s-e2e-" % tag, scenario_for(tag, texts))
        if status != 0:
            print("the %s row failed" % tag)
            return status
    return 0


if __name__ == "__main__":
    sys.exit(main())
