#!/usr/bin/env python3
"""Parts of the window a photographer meets, end to end, driven as a person
would through ui.* only.

A library on disk (its demo photos) and a folder of 30 small JPEGs made
here. The import window opened on the folder is resized by its corner and
its left edge: the window follows the pointer, the grid fills it, and it
keeps that size when it opens again. The square grid on a light theme
draws each cell's file-format badge (#1A1A1A at the cell's right end, read
from the screenshot). In German the grid's title is the translated source
name, a library folder's title is its folder label, and the empty grid's
title and hint are compared with stored pictures. The second window opens
as a top-level window of its own (under a virtual X server it is listed by
xwininfo beside the main one) and closes again. The window goes down to
340 points wide, where the bottom bar shows its narrow row.

    window_parts_e2e_test.py --program build/apps/ombrevalis/ombrevalis [--xvfb]

With OMBREVALIS_UPDATE_GOLDEN=1 the stored pictures are written instead.
Screenshots are kept in $OMBREVALIS_SHOTS when it is set. Exit status 77
(skipped) when a tool it needs is missing.
"""

import os
import re
import shutil
import subprocess
import sys

import ui_e2e_test as base
from ui_e2e_test import check, wait_for, widget, widget_ids

GOLDEN = os.path.join(base.HERE, "testdata", "window_parts_e2e")
# The folder of JPEGs, under the working folder: its library folder's label
# is "Pictures/Trips" whatever the working folder is called.
CARD = ("Pictures", "Trips")


def against_golden(path, name):
    base.against_golden(path, name, GOLDEN)


def keep(path):
    """A copy of the screenshot where the person running the test looks."""
    shots = os.environ.get("OMBREVALIS_SHOTS")
    if shots:
        os.makedirs(shots, exist_ok=True)
        shutil.copyfile(path, os.path.join(shots, os.path.basename(path)))


def shot(c, workdir, name):
    """The window's picture once it is at rest."""
    path = base.at_rest(c, os.path.join(workdir, name + ".png"), headless=False)
    keep(path)
    return path


def crop(path, rect, name):
    x, y, w, h = [int(round(v)) for v in rect]
    out = os.path.join(os.path.dirname(path), name + ".png")
    subprocess.run(["convert", path, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", out], check=True)
    keep(out)
    return out


def pixel(path, x, y):
    """The 8-bit sRGB colour at (x, y) of a PNG."""
    out = subprocess.run(["convert", path, "-crop", "1x1+%d+%d" % (x, y), "-depth", "8", "txt:-"],
                         capture_output=True, text=True, check=True).stdout
    m = re.search(r"#([0-9A-Fa-f]{6})", out)
    check(m, "no colour read at (%d, %d): %r" % (x, y, out))
    v = int(m.group(1), 16)
    return (v >> 16) & 255, (v >> 8) & 255, v & 255


def dialog(c):
    return c.call("ui.inspect")["dialog"]


def import_window(c, workdir, folder):
    """Opens the import window on the folder, resizes it, closes it and opens
    it again."""
    c.call("ui.resize", {"width": 1400, "height": 900})
    wait_for(c, lambda: c.call("ui.inspect")["window"], lambda w: w == [1400.0, 900.0])
    c.call("file.addFolder", {"path": folder})
    wait_for(c, lambda: dialog(c), lambda d: d is not None and d["kind"] == "importPhotos", tries=300)
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "import:"}), lambda w: len(w) >= 12, tries=300)
    start = base.settled(c, "dialog:window")
    grid = base.settled(c, "scroll:importGrid")
    # 960 × 720 of content in the frame's margins, centred.
    check(abs(start[2] - 992) <= 2 and abs(start[3] - 744) <= 2, "the import window opens at 960 × 720: %r" % start)
    shot(c, workdir, "import-before")

    # The bottom-right corner, 120 to the right and 60 up: the window stays
    # centred, so it grows by 240 and loses 120, and the corner follows the
    # pointer.
    x, y = start[0] + start[2] - 2, start[1] + start[3] - 2
    c.call("ui.drag", {"x": x, "y": y, "toX": x + 120, "toY": y - 60, "steps": 12})
    grown = wait_for(c, lambda: base.settled(c, "dialog:window"), lambda r: abs(r[2] - start[2] - 240) <= 3)
    check(abs(grown[3] - (start[3] - 120)) <= 3, "the height follows the corner: %r from %r" % (grown, start))
    check(abs(grown[0] + grown[2] - (x + 120 + 2)) <= 3, "the right edge is under the pointer: %r" % grown)
    check(abs(grown[0] + grown[2] / 2 - 700) <= 1, "the window stays centred: %r" % grown)
    now_grid = base.settled(c, "scroll:importGrid")
    check(abs(now_grid[3] - (grid[3] - 120)) <= 3 and now_grid[2] > grid[2] + 200,
          "the grid fills the window: %r, before %r" % (now_grid, grid))
    shot(c, workdir, "import-resized")

    # The left edge alone: the width only.
    x, y = grown[0] + 1, grown[1] + grown[3] / 2
    c.call("ui.drag", {"x": x, "y": y, "toX": x + 50, "toY": y, "steps": 8})
    narrower = wait_for(c, lambda: base.settled(c, "dialog:window"), lambda r: abs(r[2] - (grown[2] - 100)) <= 3)
    check(abs(narrower[3] - grown[3]) <= 1, "the left edge leaves the height: %r" % narrower)

    # Closed and opened again in this session: the same size.
    c.call("ui.dialog.cancel", {})
    wait_for(c, lambda: dialog(c), lambda d: d is None)
    c.call("file.addFolder", {"path": folder})
    wait_for(c, lambda: dialog(c), lambda d: d is not None and d["kind"] == "importPhotos", tries=300)
    again = base.settled(c, "dialog:window")
    check(base.near([again], [narrower]), "the window keeps its size: %r, was %r" % (again, narrower))
    shot(c, workdir, "import-again")
    c.call("ui.dialog.cancel", {})
    wait_for(c, lambda: dialog(c), lambda d: d is None)


def format_badges(c, workdir):
    """The square grid's file-format badges, measured in the screenshot on a
    light theme (where #1A1A1A stands out from the cell)."""
    c.call("ui.resize", {"width": 1280, "height": 800})
    wait_for(c, lambda: c.call("ui.inspect")["window"], lambda w: w == [1280.0, 800.0])
    c.call("ui.menu.invoke", {"command": "view.theme", "params": {"theme": "silver"}})
    c.call("ui.set", {"view": "squareGrid"})
    cells = wait_for(c, lambda: base.settled_cells(c), lambda w: len(w) >= 4, tries=300)
    wait_for(c, lambda: c.call("ui.inspect")["perf"], lambda p: not p["pendingSlots"], tries=600)
    path = shot(c, workdir, "square-grid-silver")
    formats = {p["id"]: p.get("format") for p in c.call("catalog.query", {"limit": 1000})["photos"]}
    measured = 0
    for cell in cells:
        x, y, w, h = cell["rect"]
        if w < 100 or y < 0 or y + h > 800 or not formats.get(int(cell["id"].split(":")[1])):
            continue
        right, top = int(round(x + w)), int(round(y))
        # The badge ends 6 points in from the cell's right edge: its fill
        # there, 4 points of it right of the text; the cell beside it.
        check(pixel(path, right - 8, top + 9) == (0x1A, 0x1A, 0x1A),
              "the badge's fill at the right of %s: %r" % (cell["id"], pixel(path, right - 8, top + 9)))
        check(pixel(path, right - 3, top + 9) != (0x1A, 0x1A, 0x1A), "the cell beside the badge of %s" % cell["id"])
        crop(path, [x + w - 80, y, 80, 26], "badge-%s" % cell["id"].replace(":", "-"))
        measured += 1
    check(measured >= 2, "badges measured: %d" % measured)
    c.call("ui.menu.invoke", {"command": "view.theme", "params": {"theme": "charcoal"}})
    c.call("ui.set", {"view": "photoGrid"})


def grid_titles(c, workdir, folder):
    """The grid's titles and the empty grid's message in German."""
    c.call("ui.menu.invoke", {"command": "app.language.german"})
    wait_for(c, lambda: c.call("ui.inspect")["ui"].get("language"), lambda l: l == "de")
    c.call("library.source", {"kind": "all"})
    title = base.settled(c, "grid:title")
    path = shot(c, workdir, "grid-title-de")
    against_golden(crop(path, title, "grid-title-all-de"), "grid_title_all_de.png")

    # A folder of the library: its folder label, not "Folder".
    folders = c.call("library.folders")

    def paths(nodes):
        for n in nodes:
            yield n
            yield from paths(n.get("children", []))
    mine = [n for n in paths(folders) if n["path"] == folder]
    check(mine, "the added folder is a library folder: %r" % folders)
    c.call("library.source", {"kind": "libraryFolder", "path": folder})
    wait_for(c, lambda: c.call("library.state")["source"]["kind"], lambda k: k == "libraryFolder")
    title = base.settled(c, "grid:title")
    path = shot(c, workdir, "grid-title-folder-de")
    against_golden(crop(path, title, "grid-title-folder-de"), "grid_title_folder_de.png")

    # Nothing matches a search: the title and the hidden-photos hint.
    c.call("library.source", {"kind": "all"})
    c.call("library.filter", {"text": "zzzz-nothing-like-this"})
    empty = base.settled(c, "grid:empty")
    path = shot(c, workdir, "grid-empty-de")
    against_golden(crop(path, empty, "grid-empty-de"), "grid_empty_de.png")
    c.call("library.clearFilter")
    c.call("ui.menu.invoke", {"command": "app.language.english"})
    wait_for(c, lambda: c.call("ui.inspect")["ui"].get("language"), lambda l: l == "en")


def display_of(proc):
    """DISPLAY and XAUTHORITY of the program that xvfb-run started."""
    out = subprocess.run(["pgrep", "-g", str(os.getpgid(proc.pid)), "-x", "ombrevalis"], capture_output=True,
                         text=True).stdout.split()
    check(out, "the program's process is found")
    with open("/proc/%s/environ" % out[0], "rb") as f:
        env = dict(item.split(b"=", 1) for item in f.read().split(b"\0") if b"=" in item)
    return {k: env[k.encode()].decode() for k in ("DISPLAY", "XAUTHORITY") if k.encode() in env}


def x_windows(proc):
    env = dict(os.environ)
    env.update(display_of(proc))
    return subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True, env=env,
                          check=True).stdout


def second_window(c, workdir, proc, xvfb):
    c.call("library.select", {"ids": [1]})
    check(c.call("view.secondWindow", {"show": True}) == {"show": True}, "the second window opens")
    area = base.settled(c, "view:secondWindow")
    # Its content fills a window of its own: 960 × 640 points, from its
    # own corner, not a panel inside the main window.
    check(area[0] == 0 and area[1] == 0 and abs(area[2] - 960) <= 1 and abs(area[3] - 640) <= 1,
          "the second window's content is a window of its own: %r" % area)
    if xvfb:
        tree = wait_for(c, lambda: x_windows(proc), lambda t: "Kessimbra Veloro \u2014 Second Window" in t)
        main_rows = [line for line in tree.splitlines()
                     if '"Kessimbra Veloro' in line and "Second Window" not in line]
        check(main_rows, "the main window is listed too:\n%s" % tree)
        with open(os.path.join(workdir, "xwininfo.txt"), "w") as f:
            f.write(tree)
        keep(os.path.join(workdir, "xwininfo.txt"))
        # The screen as the X server shows it: the second window holds the
        # active photo once its render is in.
        line = [l for l in tree.splitlines() if "Second Window" in l][0]
        w, h, x, y = [int(v) for v in re.search(r"(\d+)x(\d+)\+(-?\d+)\+(-?\d+)", line).groups()]
        wait_for(c, lambda: c.call("ui.inspect")["perf"], lambda p: not p["pendingSlots"], tries=600)
        env = dict(os.environ)
        env.update(display_of(proc))

        def x_screen(path):
            # A frame drawn since the last picture, then the screen.
            base.next_frame(c)
            subprocess.run(["import", "-window", "root", path], env=env, check=True)

        screen = base.at_rest(c, os.path.join(workdir, "x-screen.png"), take=x_screen)
        keep(screen)
        inner = crop(screen, [x, y, w, h], "second-window")
        mean = float(subprocess.run(["convert", inner, "-colorspace", "gray", "-format", "%[fx:mean]", "info:"],
                                    capture_output=True, text=True, check=True).stdout)
        check(mean > 0.05, "the second window shows the photo (mean %.3f)" % mean)
    shot(c, workdir, "main-with-second-window")
    check(c.call("view.secondWindow", {}) == {"show": False}, "the second window closes")
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "view:secondWindow"}), lambda w: not w)
    if xvfb:
        wait_for(c, lambda: x_windows(proc), lambda t: "Second Window" not in t)


def narrow(c, workdir):
    """The narrowest window: the bottom bar's narrow row."""
    c.call("ui.set", {"view": "detail", "leftPanel": False, "right": "none"})
    c.call("library.select", {"ids": [1]})
    c.call("ui.resize", {"width": 340, "height": 700})
    wait_for(c, lambda: c.call("ui.inspect")["window"], lambda w: w == [340.0, 700.0])
    ids = wait_for(c, lambda: widget_ids(c), lambda i: "icon:viewOptions" in i)
    check("dropdown:clickZoom" not in ids and "flag:pick" not in ids, "the narrow row: %r" % ids)
    for name in ("icon:viewOptions", "icon:sort"):
        if name in ids:
            r = widget(c, name)
            check(r[0] >= 0 and r[0] + r[2] <= 340, "%s lies in the window: %r" % (name, r))
    shot(c, workdir, "narrow-340")
    # With the tools beside the photo, the header's buttons still keep apart.
    c.call("ui.set", {"right": "edit"})
    wait_for(c, lambda: widget_ids(c, "button:reset"), bool)
    shot(c, workdir, "narrow-340-tools")
    # Narrower or lower than the window's least size is refused, saying
    # the least; the window keeps its size.
    before = c.call("ui.inspect")["window"]
    for size in ((200, 660), (340, 400), (200, 200)):
        try:
            answer = c.call("ui.resize", {"width": size[0], "height": size[1]})
            check(False, "ui.resize to %r answered %r" % (size, answer))
        except base.ui_client.ControlError as e:
            check(str(e) == "ui.resize: the window is at least 340 \u00d7 560 points", "ui.resize to %r: %s" % (size, e))
    w = base.settled_value(c, lambda: c.call("ui.inspect")["window"])
    check(w == before, "the window keeps its size: %r, was %r" % (w, before))
    c.call("ui.resize", {"width": 1280, "height": 800})
    wait_for(c, lambda: c.call("ui.inspect")["window"], lambda w: w == [1280.0, 800.0])


def main():
    args = base.window_test_args()
    x_tools = ("xwininfo", "pgrep", "import") if args.xvfb else ()
    if base.tools_missing(args.xvfb, ("compare", "identify", "convert") + x_tools):
        return base.SKIP
    base.demo_pictures_at_most(base.DEMO_ON_SCREEN)

    def prepare(workdir):
        folder = os.path.join(workdir, *CARD)
        os.makedirs(folder)
        for i in range(30):
            subprocess.run(["convert", "-size", "96x64", "gradient:#%02x4060-#20%02x90" % (i * 8, 255 - i * 8),
                            os.path.join(folder, "card_%02d.jpg" % i)], check=True)
        return ["--library", os.path.join(workdir, "library")]

    def scenario(c, workdir):
        folder = os.path.join(workdir, *CARD)
        wait_for(c, lambda: c.call("ui.widgets", {"filter": "menu:View"}), bool)
        import_window(c, workdir, folder)
        # The folder's photos in the library, added where they lie.
        before = c.call("catalog.query", {"limit": 1})["total"]
        c.call("ui.drop", {"paths": [os.path.join(folder, n) for n in sorted(os.listdir(folder))[:3]]})
        wait_for(c, lambda: c.call("catalog.query", {"limit": 1})["total"], lambda n: n == before + 3, tries=600)
        wait_for(c, lambda: c.call("ui.inspect")["import"], lambda s: s is None, tries=600)
        format_badges(c, workdir)
        grid_titles(c, workdir, folder)
        second_window(c, workdir, base.last_started, args.xvfb)
        narrow(c, workdir)

    return base.run_window_test(args, "ov-window-parts-e2e-", scenario, prepare=prepare)


if __name__ == "__main__":
    sys.exit(main())
