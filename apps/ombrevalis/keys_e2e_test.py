#!/usr/bin/env python3
"""Keys, value boxes and what the window's actions change, end to end.

Starts `ombrevalis --memory --control 0` (SDL's offscreen driver, or
`xvfb-run -a` with --xvfb) on the demo library and drives it with
scripts/ui_client.py as a person would:

- value boxes: for each kind of box the user can click to type into (the
  crop angle, a develop slider's number, a geometry slider's number, a
  mask's amount), digits, the label keys and Ctrl+A typed into it change no
  rating, label, flag or selection; Enter sets the typed value and leaves
  the tool open; while a number is typed the row below stays where it was;
- a filter and the selection: with every photo selected and a rating filter
  showing some of them, the label key labels only the shown ones, the toast
  counts them, and the selection keeps the hidden photos;
- an album in its own order draws no date bands, and the sort menu says
  that the album's order is in force;
- Linux words: the photo menu says "Show in File Manager", and "Edit in
  Kessimbra Pictal" is offered only when that program is installed;
- an open right-click menu: the culling keys, Undo, Select All, the grid's
  key and Delete change nothing behind it, and Escape closes it;
- every popup the window reports an opener of (drop-downs, combo boxes,
  menu buttons, pickers, right-click menus), in the views and in dialogs,
  takes the keys the same way;
- zoom keys: a photo that Fit shows above 50 % grows with Ctrl+"=" and
  Ctrl+"+" (to 100 %) and shrinks with Ctrl+"-" (to 50 %); in Compare,
  where it is shown below 50 %, Ctrl+"=" goes to 50 %; in Survey the zoom
  keys change nothing.

    keys_e2e_test.py --program build/apps/ombrevalis/ombrevalis [--xvfb]

Screenshots are kept in the working folder with --keep.
Exit status 77 (skipped) when a tool it needs is missing.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ui_e2e_test as base  # noqa: E402
from ui_e2e_test import check, wait_for, SKIP  # noqa: E402


def found(c, wid):
    return [w for w in c.call("ui.widgets", {"filter": wid}) if w["id"] == wid]


def every_photo(c):
    """Every photo of the library, whatever the view's filter."""
    return c.call("catalog.query", {"filter": {}})["photos"]


def marks(c):
    """Rating, label and flag of every photo, and the selection."""
    photos = {p["id"]: (p.get("rating"), p.get("label"), p.get("flag")) for p in every_photo(c)}
    selection = c.call("library.state")["selection"]
    return photos, sorted(selection["ids"]), selection.get("active")


def right(c):
    return c.call("ui.inspect")["ui"]["right"]


def reveal(c, wid):
    """Scrolls the right dock until the widget lies well inside the window."""
    height = c.call("ui.inspect")["window"][1]
    panel = c.call("ui.widgets", {"filter": "panel:right_panel"})[0]["rect"]
    for _ in range(40):
        r = wait_for(c, lambda: found(c, wid), bool)[0]["rect"]
        if r[1] >= panel[1] + 40 and r[1] + r[3] <= min(height, panel[1] + panel[3]) - 40:
            return base.settled(c, wid)
        c.call("ui.move", {"x": panel[0] + panel[2] / 2, "y": panel[1] + panel[3] / 2})
        c.call("ui.scroll", {"dy": -120 if r[1] > panel[1] + 40 else 120})
        base.input_taken(c)
    raise base.Failure("could not scroll %s into view" % wid)


def open_box(c, wid):
    base.apart(c)
    reveal(c, wid)
    c.call("ui.clickWidget", {"id": wid})
    wait_for(c, lambda: c.call("ui.inspect")["wantsKeyboard"], bool)


def released(c):
    """Waits until no field holds the keyboard: the keys sent before have
    reached the window, and whatever they did is done."""
    wait_for(c, lambda: c.call("ui.inspect")["wantsKeyboard"], lambda k: not k)


def typed(c, text):
    """Types as a keyboard does: the key (for a digit), then its text."""
    for ch in text:
        if ch.isdigit():
            c.call("ui.key", {"key": ch})
        c.call("ui.text", {"text": ch})


def show_page(c, page, wid):
    c.call("ui.set", {"right": page})
    wait_for(c, lambda: found(c, wid), bool)


def mask_page(c):
    c.call("ui.set", {"right": "masking"})
    if not found(c, "slider:exposure"):
        wait_for(c, lambda: found(c, "maskNew:radial"), bool)
        base.apart(c)
        c.call("ui.clickWidget", {"id": "maskNew:radial"})
    wait_for(c, lambda: found(c, "sliderValue:exposure"), bool)


def masks(c):
    return c.call("develop.get", {}).get("masks", [])


# The value boxes: (what, how to show it, the box).
BOXES = [
    ("crop angle", lambda c: show_page(c, "crop", "cropAngleField"), "cropAngleField"),
    ("develop slider", lambda c: show_page(c, "edit", "sliderValue:light.exposure"), "sliderValue:light.exposure"),
    ("geometry slider", lambda c: show_page(c, "crop", "sliderValue:geometry.vertical"), "sliderValue:geometry.vertical"),
    ("mask amount", mask_page, "sliderValue:exposure"),
]


def value_boxes(c, workdir):
    for what, show, wid in BOXES:
        show(c)
        before = marks(c)
        open_box(c, wid)
        typed(c, "2")
        for digit in ("6", "0", "3"):
            c.call("ui.key", {"key": digit})
        c.call("ui.key", {"key": "A", "cmd": True})
        c.call("ui.key", {"key": "X"})
        c.call("ui.key", {"key": "P"})
        c.screenshot(os.path.join(workdir, "typing-%s.png" % what.replace(" ", "-")))
        c.call("ui.key", {"key": "Escape"})
        released(c)
        check(marks(c) == before, "%s: typing changed no rating, label, flag or selection" % what)


def enter_keeps_tool(c, workdir):
    # Straighten: the angle is set and Crop stays open.
    show_page(c, "crop", "cropAngleField")
    open_box(c, "cropAngleField")
    c.call("ui.key", {"key": "A", "cmd": True})
    typed(c, "2.5")
    c.call("ui.key", {"key": "Enter"})
    wait_for(c, lambda: c.call("develop.get", {})["crop"]["geometry"]["angle"], lambda a: abs(a - 2.5) < 1e-6)
    released(c)
    check(right(c) == "crop", "Enter in the angle box leaves Crop open: %r" % right(c))
    # A mask's amount: set, and Masking stays open.
    mask_page(c)
    open_box(c, "sliderValue:exposure")
    c.call("ui.key", {"key": "A", "cmd": True})
    typed(c, "0.7")
    c.call("ui.key", {"key": "Enter"})
    wait_for(c, lambda: masks(c)[-1]["adjust"]["exposure"], lambda v: abs(v - 0.7) < 1e-6)
    released(c)
    check(right(c) == "masking", "Enter in a mask's amount leaves Masking open: %r" % right(c))
    # While a number is typed, the row below stays in its place.
    show_page(c, "edit", "sliderValue:light.exposure")
    reveal(c, "sliderValue:light.exposure")
    below = base.settled(c, "slider:light.contrast")
    open_box(c, "sliderValue:light.exposure")
    typed(c, "1")
    during = base.settled(c, "slider:light.contrast")
    c.screenshot(os.path.join(workdir, "typing-row.png"))
    check(base.near([during], [below]), "the row below keeps its place: %r, then %r" % (below, during))
    c.call("ui.key", {"key": "Escape"})
    released(c)


def filtered_label(c, workdir):
    c.call("ui.set", {"right": "edit", "view": "photoGrid"})
    ids = [p["id"] for p in every_photo(c)]
    check(len(ids) >= 4, "the demo library has photos to split: %d" % len(ids))
    shown = ids[: (len(ids) * 3) // 5]
    hidden = ids[len(shown):]
    c.call("photo.rate", {"ids": shown, "rating": 4})
    c.call("photo.rate", {"ids": hidden, "rating": 1})
    c.call("photo.label", {"ids": hidden, "label": "blue"})
    c.call("library.select", {"ids": ids})
    c.call("library.filter", {"rating": 3})
    wait_for(c, lambda: len(base.query_ids(c, {"rating": 3})), lambda n: n == len(shown))
    wait_for(c, lambda: found(c, "thumb:%d" % shown[0]), bool)
    c.call("ui.key", {"key": "6"})
    labels = wait_for(c, lambda: {p["id"]: p.get("label") for p in every_photo(c)},
                      lambda l: all(l[i] == "red" for i in shown))
    check(all(labels[i] == "blue" for i in hidden), "hidden photos keep their labels: %r" % labels)
    toast = wait_for(c, lambda: c.call("ui.inspect")["toasts"], bool)[0]["text"]
    check(str(len(shown)) in toast and str(len(ids)) not in toast, "the toast counts the shown photos: %r" % toast)
    c.screenshot(os.path.join(workdir, "filtered-label.png"), headless=True)
    selection = c.call("library.state")["selection"]["ids"]
    check(sorted(selection) == sorted(ids), "the selection keeps the hidden photos: %r of %r" % (selection, ids))
    # Over the control channel the command acts on the whole selection.
    c.call("photo.label", {"label": "green"})
    labels = {p["id"]: p.get("label") for p in every_photo(c)}
    check(all(labels[i] == "green" for i in ids), "the control channel labels the whole selection: %r" % labels)
    c.call("library.filter", {"rating": 0})


def album_order(c, workdir):
    """An album in its own order: no date bands (they would repeat), and the
    sort menu says which order is in force."""
    photos = sorted(every_photo(c), key=lambda p: (p.get("captured") or "", p["id"]))
    ids = [p["id"] for p in photos]
    mixed = [ids[i // 2] if i % 2 == 0 else ids[-1 - i // 2] for i in range(len(ids))]
    album = c.call("album.create", {"name": "Card"})["id"]
    c.call("album.addPhotos", {"id": album, "ids": mixed})
    c.call("library.select", {"ids": []})
    c.call("library.source", {"kind": "album", "id": album})
    c.call("ui.set", {"view": "photoGrid", "right": "edit"})
    for ascending in (False, True):
        c.call("library.sort", {"key": "captureDate", "ascending": ascending, "group": "day"})
        wait_for(c, lambda: c.call("library.state")["sort"]["ascending"], lambda a: a == ascending)
        base.settled_cells(c)
        bands = base.widget_ids(c, "group:")
        check(not bands, "no date bands over the album's own order: %r" % bands)
        c.call("ui.clickWidget", {"id": "icon:sort"})
        wait_for(c, lambda: found(c, "sortAlbumOrder"), bool)
        c.screenshot(os.path.join(workdir, "album-order-%s.png" % ("up" if ascending else "down")), headless=True)
        c.call("ui.key", {"key": "Escape"})
        wait_for(c, lambda: found(c, "sortAlbumOrder"), lambda w: not w)
    # Sorted by another date, the list is in date order: its bands are drawn.
    c.call("library.sort", {"key": "importDate", "ascending": False, "group": "day"})
    wait_for(c, lambda: base.widget_ids(c, "group:"), bool)
    c.call("library.sort", {"key": "captureDate", "ascending": False, "group": "auto"})
    c.call("library.source", {"kind": "all"})


def menu_labels(c):
    """Every item of the menu bar: id → label."""
    out = {}

    def walk(nodes):
        for n in nodes:
            if isinstance(n, dict):
                if n.get("id"):
                    out[n["id"]] = n.get("label")
                walk(n.get("children") or [])

    walk(c.call("ui.menu.tree"))
    return out


def linux_words(c, workdir, pictal):
    labels = menu_labels(c)
    if sys.platform.startswith("linux"):
        check(labels.get("app.showInFinder") == "Show in File Manager", "Photo menu: %r" % labels.get("app.showInFinder"))
    check(("photo.editInFendryLaxe" in labels) == pictal,
          "Edit in Kessimbra Pictal is offered only when it is installed (%r): %r" % (pictal, sorted(labels)))
    c.call("engine.execute", {"command": "app.language.german"})
    wait_for(c, lambda: menu_labels(c).get("app.showInFinder"), lambda t: t == "Im Dateimanager anzeigen")
    c.call("app.settings", {})
    wait_for(c, lambda: found(c, "button:settingsTab-general"), bool)
    base.apart(c)
    c.call("ui.clickWidget", {"id": "button:settingsTab-general"})
    wait_for(c, lambda: (c.call("ui.inspect")["dialog"] or {}).get("fields", {}).get("page"), lambda p: p == "general")
    # The External Editing hints, scrolled into view.
    for _ in range(40):
        got, window = found(c, "field:fendrylaxePath"), found(c, "dialog:window")
        if got and window:
            f, w = got[0]["rect"], window[0]["rect"]
            if f[1] > w[1] + 40 and f[1] + 220 < w[1] + w[3]:
                break
            dy = -150 if f[1] + 220 >= w[1] + w[3] else 150
        else:
            dy = -150
        if window:
            w = window[0]["rect"]
            c.call("ui.move", {"x": w[0] + w[2] / 2, "y": w[1] + w[3] / 2})
        c.call("ui.scroll", {"dy": dy})
        base.input_taken(c)
    base.settled(c, "field:fendrylaxePath")
    c.screenshot(os.path.join(workdir, "settings-de%s.png" % ("-pictal" if pictal else "")))
    c.call("ui.dialog.cancel", {})
    c.call("engine.execute", {"command": "app.language.english"})


def zoom_keys(c, workdir):
    """Zoom In and Zoom Out step from the scale the photo is shown at: a
    1200 x 800 photo that Fit shows above 50 % grows with Ctrl+"=" and
    Ctrl+"+" (to 100 %), and Ctrl+"-" makes it smaller (to 50 %)."""
    path = os.path.join(workdir, "wide.png")
    row = b"\x00" + bytes((90, 120, 160)) * 1200
    base.write_png(path, 1200, 800, row * 800)
    pid = c.call("library.import", {"paths": [path], "mode": "add"})["imported"][0]
    c.call("library.select", {"ids": [pid]})
    c.call("ui.resize", {"width": 1600, "height": 1000})
    wait_for(c, lambda: c.call("ui.inspect")["window"], lambda w: w == [1600.0, 1000.0])
    c.call("ui.set", {"view": "detail"})
    ppp = c.call("ui.inspect")["pixelsPerPoint"]

    def shown():
        r = c.call("ui.inspect")
        return (r["active"], r["ui"]["zoom"], r["imageRect"] and [round(v) for v in r["imageRect"][2:]])

    def fitted():
        c.call("view.zoomFit")
        return base.settled_value(c, shown)[2]

    fit = fitted()
    check(fit and 600 / ppp < fit[0] < 1200 / ppp, "Fit shows the photo above 50 %%: %r" % (fit,))
    for key, mods in (("Equals", {"ctrl": True}), ("Plus", {"ctrl": True}), ("Minus", {"ctrl": True})):
        check(fitted() == fit, "back at Fit")
        c.call("ui.key", dict(key=key, **mods))
        base.input_taken(c)
        got = base.settled_value(c, shown)
        want = (pid, {"percent": 50.0}, [round(600 / ppp), round(400 / ppp)]) if key == "Minus" else \
            (pid, {"percent": 100.0}, [round(1200 / ppp), round(800 / ppp)])
        check(got == want, "Ctrl+%s from Fit at %r: %r" % (key, fit, got))
    c.call("view.zoomFit")
    base.at_rest(c, os.path.join(workdir, "zoom-fit.png"))
    # In Compare, each photo in half the width: Zoom In from Fit steps from
    # the scale the active photo is shown at there (below 50 %), not from
    # the loupe's.
    wider = os.path.join(workdir, "wider.png")
    base.write_png(wider, 1600, 800, (b"\x00" + bytes((160, 120, 90)) * 1600) * 800)
    pid = c.call("library.import", {"paths": [wider], "mode": "add"})["imported"][0]
    c.call("library.select", {"ids": [pid]})
    c.call("ui.set", {"view": "detail"})
    c.call("view.zoomFit")
    loupe = base.settled_value(c, shown)[2]
    check(loupe and loupe[0] * ppp > 800, "the loupe shows the wider photo above 50 %%: %r" % (loupe,))
    other = next(p["id"] for p in every_photo(c) if p["id"] != pid)
    c.call("library.select", {"ids": [other, pid]})
    c.call("view.compare")
    wait_for(c, lambda: c.call("ui.inspect")["active"], lambda a: a == pid)
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "cull:%d" % pid}), bool)
    tile = base.settled(c, "cull:%d" % pid)
    check(tile[2] * ppp < 800, "Compare shows the photo below 50 %%: %r" % (tile,))
    c.call("ui.key", {"key": "Equals", "ctrl": True})
    wait_for(c, lambda: c.call("ui.inspect")["ui"]["zoom"], lambda z: z != "fit")
    zoom = c.call("ui.inspect")["ui"]["zoom"]
    check(zoom == {"percent": 50.0}, "Ctrl+= from Fit in Compare goes to 50 %%: %r" % (zoom,))
    # Survey shows every photo whole: the zoom keys change nothing there
    # (no zoom waits for the next view).
    c.call("view.zoomFit")
    c.call("ui.set", {"view": "survey"})
    for key in ("Equals", "Minus", "Equals"):
        c.call("ui.key", {"key": key, "ctrl": True})
        base.input_taken(c)
        check(c.call("ui.inspect")["ui"]["zoom"] == "fit", "Ctrl+%s in Survey leaves the zoom at Fit" % key)
    c.call("ui.set", {"view": "detail"})


def keys_under_menu(c, workdir):
    """An open right-click menu takes every key: the culling keys, Undo,
    Select All, the grid's key and Delete change nothing behind it, and it
    stays open; Escape closes it, and the keys reach the window again."""
    c.call("ui.set", {"view": "photoGrid"})
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "thumb:"}), lambda w: len(w) >= 2)
    # Two cells drawn whole (the first may lie under a date band).
    cells = sorted(base.settled_cells(c), key=lambda w: -w["rect"][3])[:2]
    c.call("photo.rate", {"ids": [int(cells[1]["id"].split(":")[1])], "rating": 2})
    base.apart(c)
    c.call("ui.clickWidget", {"id": cells[0]["id"], "button": "right"})
    wait_for(c, lambda: found(c, "menu-level:1"), bool)
    base.settled(c, "menu-level:1")
    before, view = marks(c), c.call("ui.inspect")["ui"]["view"]
    for key in ({"key": "x"}, {"key": "p"}, {"key": "3"}, {"key": "z", "ctrl": True}, {"key": "g"},
                {"key": "a", "ctrl": True}, {"key": "Delete"}, {"key": "Backspace"}):
        c.call("ui.key", key)
        base.input_taken(c)
        inspect = c.call("ui.inspect")
        check(marks(c) == before and inspect["ui"]["view"] == view and not inspect["dialog"],
              "%r under the open menu changes nothing: %r, view %r, dialog %r" % (key, marks(c), inspect["ui"]["view"],
                                                                                  inspect["dialog"]))
        check(found(c, "menu-level:1"), "the menu stays open after %r" % key)
    c.screenshot(os.path.join(workdir, "keys-under-menu.png"))
    c.call("ui.key", {"key": "Escape"})
    wait_for(c, lambda: found(c, "menu-level:1"), lambda f: not f)
    c.call("ui.key", {"key": "3"})
    wait_for(c, lambda: marks(c)[0], lambda m: m != before[0])


def popup_open(c):
    return c.call("ui.inspect")["popup"]["open"]


def openers(c):
    """The widgets of the last frame that open a popup, as the window's
    toolkit noted them (its buttons that toggle one, combo boxes, menu
    buttons, pickers and the targets of right-click menus): each whole in
    the window, and one right-click target of each size (the grid's cells,
    the sidebar's rows)."""
    width, height = c.call("ui.inspect")["window"]
    out, sizes = [], set()
    for o in c.call("ui.inspect")["popup"]["openers"]:
        x, y, w, h = o["rect"]
        if w < 4 or h < 4 or x < 0 or y < 0 or x + w > width or y + h > height:
            continue
        if o["secondary"]:
            if (round(w), round(h)) in sizes:
                continue
            sizes.add((round(w), round(h)))
        out.append(o)
    return out


def within(rect, outer):
    x, y, w, h = rect
    ox, oy, ow, oh = outer
    return x >= ox and y >= oy and x + w <= ox + ow and y + h <= oy + oh


def bar_menus_are_popups(c):
    """A menu of the menu bar, open, is reported as an open popup (it takes
    every key): 3 rates nothing under it; Escape closes it and the report
    says so."""
    c.call("ui.set", {"view": "photoGrid"})
    for title in ("menu:File", "menu:Photo"):
        wait_for(c, lambda: found(c, title), bool)
        before = marks(c)
        c.call("ui.clickWidget", {"id": title})
        base.input_taken(c)
        wait_for(c, lambda: popup_open(c), bool)
        c.call("ui.key", {"key": "3"})
        base.input_taken(c)
        check(popup_open(c) and marks(c) == before, "%s stays open and takes 3: %r" % (title, marks(c)))
        c.call("ui.key", {"key": "Escape"})
        wait_for(c, lambda: popup_open(c), lambda p: not p)


def keys_under_every_popup(c, workdir):
    """Every popup the window opens takes every key while it is open: with
    each one open (walked from the openers the window reports, in the grid
    with the filter bar, in the loupe with the develop panel, and in the
    Export and Contact Sheet dialogs), 3, x, Ctrl+A, Delete and Ctrl+Z
    change no rating, flag, label or selection, open or close no dialog nor
    change its fields, and leave the popup open; Escape closes it. A
    dialog's drop-down opens as wide as its choices, inside the dialog."""
    opened = in_dialogs = 0
    for view in ({"view": "photoGrid", "filterBar": True}, {"view": "detail", "filterBar": False},
                 {"view": "photoGrid", "dialog": "dialog.export"},
                 {"view": "photoGrid", "dialog": "dialog.contactSheet"}):
        c.call("ui.set", {k: v for k, v in view.items() if k != "dialog"})
        base.input_taken(c)
        base.next_frame(c)
        # A step Ctrl+Z could take back.
        c.call("photo.rate", {"rating": 1})
        inside = None
        if "dialog" in view:
            c.call("ui.menu.invoke", {"command": view["dialog"], "params": {}})
            wait_for(c, lambda: c.call("ui.inspect")["dialog"], bool)
            inside = base.settled(c, "dialog:window")
        dialog = c.call("ui.inspect")["dialog"]
        for o in openers(c):
            # Nothing beneath a modal dialog can be opened, and none of it
            # is listed.
            check(not inside or within(o["rect"], inside), "an opener beneath the dialog is listed: %r" % o)
            x, y = base.centre_of(o["rect"])
            base.apart(c)
            c.call("ui.move", {"x": x, "y": y})
            c.call("ui.click", {"x": x, "y": y, "button": "right" if o["secondary"] else "left"})
            base.input_taken(c)
            if not popup_open(c):
                continue  # a covered or disabled opener
            opened += 1
            in_dialogs += 1 if inside else 0
            if inside:
                # A drop-down's choices are as wide as they need, not as the
                # room up to the window's edge.
                for row in c.call("ui.widgets", {"filter": "comboItem:"}):
                    check(row["rect"][0] + row["rect"][2] <= inside[0] + inside[2],
                          "%s opens inside the dialog %r: %r" % (row["id"], inside, row["rect"]))
            before = marks(c)
            dialog = c.call("ui.inspect")["dialog"]
            for key in ({"key": "3"}, {"key": "x"}, {"key": "a", "ctrl": True}, {"key": "Delete"},
                        {"key": "z", "ctrl": True}):
                c.call("ui.key", key)
                base.input_taken(c)
                inspect = c.call("ui.inspect")
                check(marks(c) == before and inspect["dialog"] == dialog,
                      "%r with the popup of %r open changes nothing: %r, dialog %r" % (
                          key, o["rect"], marks(c), inspect["dialog"]))
                check(inspect["popup"]["open"], "the popup of %r stays open after %r" % (o["rect"], key))
            if opened == 1:
                c.screenshot(os.path.join(workdir, "keys-under-a-popup.png"))
            if inside and in_dialogs == 1:
                c.screenshot(os.path.join(workdir, "keys-under-a-dialogs-popup.png"))
            c.call("ui.key", {"key": "Escape"})
            wait_for(c, lambda: popup_open(c), lambda p: not p)
            check(c.call("ui.inspect")["dialog"] == dialog, "Escape closes the popup only")
        if inside:
            c.call("ui.dialog.cancel")
            wait_for(c, lambda: c.call("ui.inspect")["dialog"], lambda d: d is None)
    check(opened >= 8 and in_dialogs >= 2, "the walk opened %d popups, %d in dialogs" % (opened, in_dialogs))


def scenario(c, workdir):
    wait_for(c, lambda: c.call("ui.inspect")["active"], bool)
    active = c.call("ui.inspect")["active"]
    c.call("library.select", {"ids": [active]})
    c.call("ui.set", {"view": "detail"})
    c.call("view.theme", {"theme": "silver"})  # the screenshots are looked at on a light theme
    value_boxes(c, workdir)
    enter_keeps_tool(c, workdir)
    filtered_label(c, workdir)
    album_order(c, workdir)
    keys_under_menu(c, workdir)
    bar_menus_are_popups(c)
    keys_under_every_popup(c, workdir)
    linux_words(c, workdir, pictal=False)
    zoom_keys(c, workdir)


def with_pictal(c, workdir):
    wait_for(c, lambda: c.call("ui.inspect")["active"], bool)
    linux_words(c, workdir, pictal=True)


def main():
    args = base.window_test_args()
    if base.tools_missing(args.xvfb, ()):
        return SKIP
    base.demo_pictures_at_most(base.DEMO_UNSEEN)
    status = base.run_window_test(args, "ov-keys-", scenario)
    if status:
        return status
    # A stand-in for the companion editor on the search path.
    return base.run_with_tool(args, "ov-keys-pictal-", with_pictal, "bin", "kessimbra-pictal", "#!/bin/sh\nexit 0\n")


if __name__ == "__main__":
    sys.exit(main())
