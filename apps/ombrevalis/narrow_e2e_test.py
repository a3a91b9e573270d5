#!/usr/bin/env python3
"""The narrowest window (340 points) in every language of the program, end
to end, driven through ui.* only.

For each of the ten languages, in one pass: the library grid with its
sidebar, the develop panel and the filter bar, the develop view with soft
proofing on and Before/After, the Info panel, Settings > Import and the
Export dialog. On each, from what the window drew last (ui.widgets and
ui.texts; of a dialog, what it draws over the grid):

- every control lies across inside the window and inside the panel,
  dialog or scroll area that holds it (across only: panels scroll their
  rows up and down);
- no two controls overlap unless one holds the other (a date group's
  band pinned at the grid's top is drawn over the rows under it);
- every text whose drawn width exceeds its place (the clip it was painted
  in, or the width it was laid out to) ends with "…" or wraps; a cut text
  keeps more than a few letters, no text runs over a control's edge, and
  none is drawn over an icon the window draws (in its widget or beside it).

Then, on a settings folder of its own: both side panels open on a photo,
the window narrowed until the one opened first gives way, the program
quit; started again (wide), both panels are open at the widths they had.

    narrow_e2e_test.py --program build/apps/ombrevalis/ombrevalis [--xvfb]

Screenshots are kept in $OMBREVALIS_SHOTS when it is set. Exit status 77
(skipped) when a tool it needs is missing.
"""

import os
import sys

import ui_e2e_test as base
import window_parts_e2e_test as parts
from ui_e2e_test import check, wait_for

WIDTH, HEIGHT = 340, 800
LANGUAGES = ("en", "de", "es", "fr", "ja", "pt-br", "ru", "uk", "zh-hans", "zh-hant")
# The widgets that hold others: what lies in one of them lies inside it.
HOLDERS = ("panel:", "dialog:window", "scroll:", "popup:")
# Drawn over the rows that scroll under them (a date group's band pinned
# at the grid's top).
OVER = ("pinned:",)
# The icons the window draws, listed with its widgets.
ICON = "drawnIcon:"
# A cut text shows at least this many points of its start before the "…".
READABLE = 24
# The faults listed of one view in one language (all are counted).
SHOWN = 8


def inside_across(inner, outer):
    return inner[0] >= outer[0] - 0.5 and inner[0] + inner[2] <= outer[0] + outer[2] + 0.5


def inside(inner, outer):
    return (inside_across(inner, outer) and inner[1] >= outer[1] - 0.5 and
            inner[1] + inner[3] <= outer[1] + outer[3] + 0.5)


def overlap(a, b):
    """The area two rectangles share."""
    w = min(a[0] + a[2], b[0] + b[2]) - max(a[0], b[0])
    h = min(a[1] + a[3], b[1] + b[3]) - max(a[1], b[1])
    return w * h if w > 0 and h > 0 else 0


def clipped(r, box):
    """The part of r inside box (None when nothing)."""
    x0, y0 = max(r[0], box[0]), max(r[1], box[1])
    x1, y1 = min(r[0] + r[2], box[0] + box[2]), min(r[1] + r[3], box[1] + box[3])
    return [x0, y0, x1 - x0, y1 - y0] if x1 > x0 and y1 > y0 else None


def holder_of(w, holders):
    """The smallest holder (not w itself, nor one inside it) in which w's
    centre lies."""
    cx, cy = w["rect"][0] + w["rect"][2] / 2, w["rect"][1] + w["rect"][3] / 2
    best = None
    for h in holders:
        r = h["rect"]
        if h is w or inside(r, w["rect"]):
            continue
        smaller = best is None or r[2] * r[3] < best["rect"][2] * best["rect"][3]
        if r[0] <= cx <= r[0] + r[2] and r[1] <= cy <= r[1] + r[3] and smaller:
            best = h
    return best


FOOTER = ("button:dialogOk", "button:dialogCancel")


def scrolled_under(widgets):
    """The widgets with what a dialog's scrolling body shows of them: the
    rows scrolled under its buttons are cut off at the buttons' top."""
    footer = [w["rect"][1] for w in widgets if w["id"] in FOOTER]
    if not footer or not any(w["id"] == "dialog:window" for w in widgets):
        return widgets
    out = []
    for w in widgets:
        r = w["rect"]
        if w["id"] not in FOOTER and w["id"] != "dialog:window" and r[1] + r[3] > min(footer):
            if r[1] >= min(footer):
                continue
            w = dict(w, rect=[r[0], r[1], r[2], min(footer) - r[1]])
        out.append(w)
    return out


def faults(widgets, texts, window=None):
    """What is wrong with one frame's widgets and texts, as lines (in a
    window of `window`, [0, 0, width, height], the test's by default)."""
    window = window or [0, 0, WIDTH, HEIGHT]
    shown = [w for w in scrolled_under(widgets) if w["rect"][2] > 0 and w["rect"][3] > 0 and clipped(w["rect"], window)]
    # A panel's rows scroll under the window's bottom: what is below it is
    # not shown (across, a control past the window is still a fault).
    shown = [dict(w, rect=[w["rect"][0], max(w["rect"][1], 0), w["rect"][2],
                           min(w["rect"][1] + w["rect"][3], window[3]) - max(w["rect"][1], 0)]) for w in shown]
    fields = [w["rect"] for w in shown if w["id"].startswith("field:")]
    holders = [w for w in shown if w["id"].startswith(HOLDERS)]
    out = []
    for w in shown:
        if not inside_across(w["rect"], window):
            out.append("%s %r lies past the window" % (w["id"], w["rect"]))
            continue
        h = holder_of(w, holders)
        if h and not inside_across(w["rect"], h["rect"]):
            out.append("%s %r lies past %s %r" % (w["id"], w["rect"], h["id"], h["rect"]))

    def holds(h, w):
        return h["id"].startswith(HOLDERS) and holder_of(w, [h]) is h

    # The icons the window draws (listed while its texts are): no text is
    # drawn over one, inside its widget or beside it.
    icons = [w for w in shown if w["id"].startswith(ICON)]
    shown = [w for w in shown if not w["id"].startswith(ICON)]
    for i, a in enumerate(shown):
        for b in shown[i + 1:]:
            if a["id"] == b["id"] or overlap(a["rect"], b["rect"]) <= 1 or a["id"].startswith(OVER) or \
                    b["id"].startswith(OVER):
                continue
            if inside(a["rect"], b["rect"]) or inside(b["rect"], a["rect"]) or holds(a, b) or holds(b, a):
                continue
            out.append("%s %r and %s %r overlap" % (a["id"], a["rect"], b["id"], b["rect"]))
    for t in texts:
        r, box = t["rect"], t["box"]
        seen = clipped(r, box)
        if seen is None:
            continue
        wider = not inside_across(r, box) or (t["room"] is not None and r[2] > t["room"] + 0.5)
        # A text field shows a longer text scrolled, never cut with "…".
        in_field = any(inside(box, f) for f in fields)
        if wider and not t["cut"] and not in_field:
            out.append("%r %r is cut by its place %r with no ellipsis" % (t["text"], r, box))
        if t["cut"] and r[2] < READABLE and len(t["text"]) > 3:
            out.append("%r is cut to %g points" % (t["text"], r[2]))
        if any(w["id"].startswith(OVER) and inside(seen, w["rect"]) for w in shown):
            continue
        for icon in icons:
            if overlap(seen, icon["rect"]) > 2:
                out.append("%r %r is drawn over an icon %r" % (t["text"], seen, icon["rect"]))
                break
        for w in shown:
            if holds(w, {"rect": seen}):
                continue
            if overlap(seen, w["rect"]) > 2 and not inside(seen, w["rect"]) and not inside(w["rect"], seen):
                out.append("%r %r runs over %s %r" % (t["text"], seen, w["id"], w["rect"]))
    return out


def faults_see_themselves():
    """The check itself: a title drawn over the icon before it (a heading
    whose icon was painted at the title's place) is a fault, the same title
    beside the icon is not; a text wrapped on rows that still runs past its
    place is a fault."""
    icon = {"id": ICON + "0", "rect": [16, 50, 18, 18]}
    row = {"id": "panel:left_panel", "rect": [0, 40, 300, 600]}

    def title(x):
        return {"text": "Benannte Personen", "rect": [x, 50, 120, 18], "box": [0, 40, 300, 600], "room": None,
                "rows": 1, "cut": False, "split": 0, "hyphens": []}

    check(any("over an icon" in f for f in faults([row, icon], [title(20)])), "a text over an icon is found")
    check(not faults([row, icon], [title(40)]), "a text beside an icon is no fault")
    # A text wrapped on two rows whose wider row still runs past its place.
    wrapped = dict(title(40), rect=[200, 50, 120, 36], rows=2)
    check(any("cut by its place" in f for f in faults([row], [wrapped])), "a wrapped text past its place is found")


def drawn(c):
    """The widgets and texts of one frame, once both are listed twice the
    same (a view opened lays itself out over a few frames)."""
    def read():
        return c.call("ui.widgets", {}), c.call("ui.texts", {})

    last = [None]

    def same(got):
        ok = got[1] and got == last[0]
        last[0] = got
        return ok

    return wait_for(c, read, same, tries=300)


def common(a, b):
    """How many first entries two lists share."""
    n = 0
    while n < min(len(a), len(b)) and a[n] == b[n]:
        n += 1
    return n


def visit(c, workdir, tag, place, found, under=None):
    """Checks what the window draws now; with `under` (what it drew before
    a dialog opened over it), only what it draws over that."""
    base.input_taken(c)
    widgets, texts = drawn(c)
    if under:
        widgets = widgets[common(widgets, under[0]):]
        texts = texts[common(texts, under[1]):]
    problems = faults(widgets, texts)
    if problems:
        parts.shot(c, workdir, "narrow-%s-%s" % (place, tag))
        found.append("%s, %s: %d faults%s\n    %s" % (tag, place, len(problems), ", the first %d:" % SHOWN
                     if len(problems) > SHOWN else ":", "\n    ".join(problems[:SHOWN])))


def dialog_kind(c):
    d = c.call("ui.inspect")["dialog"]
    return d and d["kind"]


def filter_bar_reached(c, workdir, tag, found):
    """Every button of the filter bar beside the open Tools panel is brought
    into the window by scrolling the bar, and Presets opens its menu there,
    in the least window (340 × 560)."""
    window = [0, 0, WIDTH, 560]
    c.call("ui.resize", {"width": WIDTH, "height": 560})
    wait_for(c, lambda: c.call("ui.inspect")["window"], lambda w: w == [float(WIDTH), 560.0])
    try:
        bar_buttons_reached(c, workdir, tag, found, window)
    finally:
        # The bar back at its first row, as the rest of the walk finds it.
        for _ in range(2):
            bar = base.settled(c, "filterbar")
            c.call("ui.scroll", {"x": bar[0] + bar[2] / 2, "y": bar[1] + min(bar[3] / 2, 20), "dy": 60, "unit": "line"})
            base.input_taken(c)
        c.call("ui.resize", {"width": WIDTH, "height": HEIGHT})
        wait_for(c, lambda: c.call("ui.inspect")["window"], lambda w: w == [float(WIDTH), float(HEIGHT)])


def bar_buttons_reached(c, workdir, tag, found, window):

    def shown(name):
        return [w["rect"] for w in c.call("ui.widgets", {"filter": name}) if w["id"] == name]

    for name in ("button:filterSave", "button:filterClear", "button:filterPresets"):
        for dy in [-3] * 20 + [3] * 40:
            at = shown(name)
            if at and inside(at[0], window) and at[0][3] >= 16:
                break
            bar = base.settled(c, "filterbar")
            c.call("ui.scroll", {"x": bar[0] + bar[2] / 2, "y": bar[1] + min(bar[3] / 2, 20), "dy": dy,
                                 "unit": "line"})
            base.input_taken(c)
        else:
            found.append("%s: %s is never scrolled into the window: %r" % (tag, name, shown(name)))
            return
    base.settled(c, "button:filterPresets")
    c.call("ui.clickWidget", {"id": "button:filterPresets"})
    base.input_taken(c)
    if not c.call("ui.inspect")["popup"]["open"]:
        found.append("%s: Presets scrolled into the window opens nothing" % tag)
        return
    c.screenshot(os.path.join(workdir, "filter-presets-%s.png" % tag))
    c.call("ui.key", {"key": "Escape"})
    base.input_taken(c)
    if c.call("ui.inspect")["popup"]["open"]:
        found.append("%s: Escape leaves the presets menu open" % tag)


def language_pass(c, workdir, tag, found):
    c.call("ui.set", {"language": tag, "view": "photoGrid", "leftPanel": True, "filterBar": True,
                      "right": "edit"})
    wait_for(c, lambda: c.call("ui.inspect")["ui"], lambda u: u["language"] == tag and u["view"] == "photoGrid")
    base.settled_cells(c)
    visit(c, workdir, tag, "grid", found)
    filter_bar_reached(c, workdir, tag, found)

    c.call("library.select", {"ids": [1]})
    c.call("ui.set", {"view": "detail", "right": "edit", "leftPanel": False, "softProof": True,
                      "beforeAfter": "sideBySide"})
    wait_for(c, lambda: c.call("ui.inspect")["loupe"], lambda l: l and l["photo"] == 1 and not l["pending"], tries=600)
    base.settled(c, "button:createProofCopy")
    visit(c, workdir, tag, "develop", found)

    c.call("ui.set", {"softProof": False, "beforeAfter": "off", "right": "info"})
    base.settled(c, "button:allMetadata")
    visit(c, workdir, tag, "info", found)

    c.call("ui.set", {"view": "photoGrid"})
    base.settled_cells(c)
    under = drawn(c)
    c.call("app.settings", {"tab": "import"})
    wait_for(c, lambda: dialog_kind(c), lambda k: k == "settings")
    base.settled(c, "dialog:window")
    visit(c, workdir, tag, "settings-import", found, under)
    c.call("ui.dialog.cancel", {})
    wait_for(c, lambda: dialog_kind(c), lambda k: not k)

    c.call("ui.menu.invoke", {"command": "dialog.export", "params": {}})
    wait_for(c, lambda: dialog_kind(c), lambda k: k == "export")
    base.settled(c, "dialog:window")
    visit(c, workdir, tag, "export", found, under)
    c.call("ui.dialog.cancel", {})
    wait_for(c, lambda: dialog_kind(c), lambda k: not k)


def main():
    args = base.window_test_args()
    if base.tools_missing(args.xvfb, ("compare", "identify", "convert")):
        return base.SKIP
    base.demo_pictures_at_most(base.DEMO_ON_SCREEN)
    faults_see_themselves()

    def scenario(c, workdir):
        wait_for(c, lambda: c.call("ui.widgets", {"filter": "menu:"}), bool)
        c.call("ui.resize", {"width": WIDTH, "height": HEIGHT})
        wait_for(c, lambda: c.call("ui.inspect")["window"], lambda w: w == [float(WIDTH), float(HEIGHT)])
        c.call("ui.texts", {})
        found = []
        for tag in LANGUAGES:
            language_pass(c, workdir, tag, found)
        check(not found, "at %d points:\n  %s" % (WIDTH, "\n  ".join(found)))

    status = base.run_window_test(args, "ov-narrow-e2e-", scenario)
    return status or base.run_in_folder(args, "ov-narrow-restart-e2e-", panels_over_a_restart)


def panels_over_a_restart(program, workdir, xvfb):
    """A side panel closed because the window got too narrow for it is the
    user's still: quit while narrow, the program starts wide with both
    panels open, at the widths they had."""
    home = os.path.join(workdir, "home")
    os.makedirs(home, exist_ok=True)
    for run in range(2):
        proc, port = base.start(program, workdir, xvfb, extra=(), home=home)
        try:
            with base.ui_client.Client(port, base.TOKEN) as c:
                wait_for(c, lambda: c.call("ui.widgets", {"filter": "menu:"}), bool)
                if run == 0:
                    c.call("ui.set", {"view": "detail", "leftPanel": True, "right": "info",
                                      "leftWidth": 300, "rightWidth": 320})
                    wait_for(c, lambda: [w["id"] for w in c.call("ui.widgets", {"filter": "panel:"})],
                             lambda ids: "panel:left_panel" in ids and "panel:right_panel" in ids)
                    c.call("ui.resize", {"width": WIDTH, "height": HEIGHT})
                    # The sidebar, opened last, keeps its room; the Tools
                    # panel gives way.
                    wait_for(c, lambda: c.call("ui.inspect")["ui"], lambda u: u["leftPanel"] and u["right"] == "none")
                    wait_for(c, lambda: [w["id"] for w in c.call("ui.widgets", {"filter": "panel:"})],
                             lambda ids: "panel:right_panel" not in ids)
                else:
                    shown = wait_for(c, lambda: {w["id"]: w["rect"] for w in c.call("ui.widgets", {"filter": "panel:"})},
                                     lambda p: "panel:left_panel" in p and "panel:right_panel" in p)
                    u = c.call("ui.inspect")["ui"]
                    check(u["leftPanel"] and u["right"] == "info",
                          "after a restart wide the sidebar and the Info page are open again (%r, %r)" %
                          (u["leftPanel"], u["right"]))
                    check(u["leftWidth"] == 300 and u["rightWidth"] == 320,
                          "the side panels keep their widths over the restart (%r, %r)" %
                          (u["leftWidth"], u["rightWidth"]))
                    check(abs(shown["panel:left_panel"][2] - 300) <= 1.5 and abs(shown["panel:right_panel"][2] - 320) <= 1.5,
                          "the side panels are drawn 300 and 320 points wide, not %r" % (shown,))
                c.call("app.quit", {"discard": True})
            proc.wait(timeout=30)
        finally:
            base.end(proc)
        check(proc.returncode == 0, "the program ended with status %d" % proc.returncode)


if __name__ == "__main__":
    sys.exit(main())
