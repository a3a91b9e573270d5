#!/usr/bin/env python3
"""The contrast of what each theme draws, measured on the window's pixels.

Starts `ombrevalis --memory --control 0` (SDL's offscreen driver, or
`xvfb-run -a` with --xvfb) on the demo library and, in each of the four
themes, reads the screenshot: the frames of the active and of another
selected photo against the grid (3:1), the filmstrip's stars against their
band (3:1), and the About dialog's support button and links, their text
against what is under it (4.5:1), and the same dialog in the picture the
program paints itself (ui.screenshot headless): its ground as the window's,
its links as readable.

    themes_e2e_test.py --program build/apps/ombrevalis/ombrevalis [--xvfb]

Screenshots are kept in the working folder with --keep.
Exit status 77 (skipped) when a tool it needs is missing.
"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ui_e2e_test as base  # noqa: E402
from ui_e2e_test import check, wait_for, SKIP  # noqa: E402

THEMES = ("charcoal", "midnight", "silver", "paper")
TEXT, MARK = 4.5, 3.0


def luminance(rgb):
    def channel(v):
        v = v / 255.0
        return v / 12.92 if v <= 0.04045 else ((v + 0.055) / 1.055) ** 2.4
    r, g, b = (channel(v) for v in rgb[:3])
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    la, lb = luminance(a), luminance(b)
    return (max(la, lb) + 0.05) / (min(la, lb) + 0.05)


def apart_colour(a, b, by=24):
    return max(abs(x - y) for x, y in zip(a[:3], b[:3])) > by


class Shot:
    """A screenshot read in the window's points (its pixels through
    ImageMagick's plain 8-bit RGB)."""

    def __init__(self, path, ppp):
        data = subprocess.run(["convert", path, "-depth", "8", "rgb:-"], capture_output=True, check=True).stdout
        self.width, self.height = base.picture_size(path)
        self.data = data
        self.ppp = ppp

    def pixel(self, px, py):
        px, py = min(max(px, 0), self.width - 1), min(max(py, 0), self.height - 1)
        i = (py * self.width + px) * 3
        return tuple(self.data[i:i + 3])

    def at(self, x, y):
        return self.pixel(int(x * self.ppp), int(y * self.ppp))

    def region(self, x, y, w, h):
        p = self.ppp
        return [self.pixel(px, py) for py in range(int(y * p), int((y + h) * p))
                for px in range(int(x * p), int((x + w) * p))]


def shot(c, workdir, name, headless=False):
    path = os.path.join(workdir, name + ".png")
    base.at_rest(c, path, headless=headless)  # the window as it is shown, or as the program paints it itself
    return Shot(path, c.call("ui.inspect")["pixelsPerPoint"])


def most_common(pixels):
    counts = {}
    for p in pixels:
        counts[p] = counts.get(p, 0) + 1
    return max(counts, key=counts.get)


def widget(c, name):
    return wait_for(c, lambda: [w["rect"] for w in c.call("ui.widgets", {"filter": name}) if w["id"] == name],
                    bool)[0]


def frame_contrast(s, rect):
    """The frame drawn around a cell's picture (two points wide, just
    outside it) against the grid in the gap above it."""
    x = rect[0] + rect[2] / 2
    frame, inner, grid = s.at(x, rect[1] - 1), s.at(x, rect[1] - 2), s.at(x, rect[1] - 4)
    check(not apart_colour(frame, inner, 8), "the frame above %r is one colour: %r, %r" % (rect, frame, inner))
    return contrast(frame, grid), frame, grid


def edge(s, x, y, dx, dy, fill, limit):
    """From (x, y) stepping by (dx, dy) pixels, the first place that is not
    the fill, past a frame drawn around the picture (a thin line of one
    colour, then another)."""
    step = 1.0 / s.ppp
    n = 0
    while n < limit and not apart_colour(s.at(x, y), fill):
        x, y, n = x + dx * step, y + dy * step, n + 1
    first = s.at(x, y)
    for k in range(1, 5):
        beyond = s.at(x + dx * step * k, y + dy * step * k)
        if apart_colour(beyond, first):
            return (x + dx * step * k, y + dy * step * k) if k <= 3 else (x, y)
    return x, y


def star_contrast(s, rect):
    """The first star of a filmstrip cell against its dark band: the
    picture's bottom edge found up the cell's middle, its left edge along
    the band."""
    left, top, w, h = rect
    fill = s.at(left + w / 2, top + h - 3)
    _, bottom = edge(s, left + w / 2, top + h - 4, 0, -1, fill, int(h * s.ppp))
    x, _ = edge(s, left + 4, bottom - 1, 1, 0, fill, int(w * s.ppp))
    star = s.at(x + 3 + 4, bottom - 7)
    band = s.at(x + 3 + 4, bottom - 1)
    return contrast(star, band), star, band


def text_contrast(s, rect, under=None):
    """The text of a rectangle against what is under it (the rectangle's
    most common colour unless given): its most contrasting pixel."""
    pixels = s.region(*rect)
    if under is None:
        counts = {}
        for p in pixels:
            counts[p] = counts.get(p, 0) + 1
        under = max(counts, key=counts.get)
    best = max(pixels, key=lambda p: contrast(p, under))
    return contrast(best, under), best, under


def measure(c, workdir, theme, photos):
    c.call("view.theme", {"theme": theme})
    c.call("ui.set", {"view": "photoGrid"})
    active, other = photos
    c.call("library.select", {"ids": [other, active]})
    wait_for(c, lambda: c.call("ui.inspect")["active"], lambda a: a in (active, other))
    base.settled_cells(c)
    now_active = c.call("ui.inspect")["active"]
    s = shot(c, workdir, "grid-" + theme)
    for ident, what in ((now_active, "active"), (other if now_active == active else active, "selected")):
        ratio, ink, grid = frame_contrast(s, widget(c, "thumb:%d" % ident))
        check(ratio >= MARK, "%s: the %s photo's frame %r on the grid %r: %.2f:1" % (theme, what, ink, grid, ratio))

    c.call("photo.rate", {"ids": [other], "rating": 5})
    c.call("ui.set", {"view": "detail"})
    base.settled(c, "film:%d" % other)
    s = shot(c, workdir, "filmstrip-" + theme)
    ratio, star, band = star_contrast(s, widget(c, "film:%d" % other))
    check(ratio >= MARK, "%s: the filmstrip's star %r on its band %r: %.2f:1" % (theme, star, band, ratio))

    c.call("app.about", {})
    for name in ("button:aboutDiscord", "link:aboutWebsite", "link:aboutSource", "link:aboutMaker"):
        base.settled(c, name)
    s = shot(c, workdir, "about-" + theme)
    button = widget(c, "button:aboutDiscord")
    fill = s.at(button[0] + 5, button[1] + button[3] / 2)
    inner = [button[0] + button[2] * 0.2, button[1] + button[3] * 0.25, button[2] * 0.6, button[3] * 0.5]
    ratio, ink, under = text_contrast(s, inner, fill)
    check(ratio >= TEXT, "%s: the support button's text %r on %r: %.2f:1" % (theme, ink, under, ratio))
    for name in ("link:aboutWebsite", "link:aboutSource", "link:aboutMaker"):
        ratio, ink, under = text_contrast(s, widget(c, name))
        check(ratio >= TEXT, "%s: %s's text %r on %r: %.2f:1" % (theme, name, ink, under, ratio))
    # The program's own picture (ui.screenshot headless) shows the dialog
    # in the theme's colours, as the window does.
    own = shot(c, workdir, "about-own-" + theme, headless=True)
    window = widget(c, "dialog:window")
    inner = [window[0] + 8, window[1] + 8, window[2] - 16, window[3] - 16]
    ground, own_ground = most_common(s.region(*inner)), most_common(own.region(*inner))
    check(not apart_colour(ground, own_ground, 8), "%s: the dialog is %r in the window and %r in the program's own "
          "picture" % (theme, ground, own_ground))
    for name in ("link:aboutWebsite", "link:aboutSource"):
        ratio, ink, under = text_contrast(own, widget(c, name))
        check(ratio >= TEXT, "%s: in the program's own picture %s's text %r on %r: %.2f:1" % (theme, name, ink, under,
                                                                                            ratio))
    c.call("ui.dialog.cancel", {})
    wait_for(c, lambda: c.call("ui.inspect")["dialog"], lambda d: d is None)
    c.call("photo.rate", {"ids": [other], "rating": 0})


def scenario(c, workdir):
    wait_for(c, lambda: c.call("ui.inspect")["active"], bool)
    c.call("ui.resize", {"width": 1400, "height": 900})
    wait_for(c, lambda: c.call("ui.inspect")["window"], lambda w: w == [1400.0, 900.0])
    c.call("ui.set", {"view": "photoGrid"})
    height = c.call("ui.inspect")["window"][1]
    shown = [w for w in base.settled_cells(c) if w["rect"][1] > 60 and w["rect"][1] + w["rect"][3] < height - 60]
    check(len(shown) >= 2, "two photos in full view: %r" % shown)
    photos = [int(w["id"].split(":")[1]) for w in shown[:2]]
    for theme in THEMES:
        measure(c, workdir, theme, photos)


def main():
    args = base.window_test_args()
    if base.tools_missing(args.xvfb, ("compare", "identify", "convert")):
        return SKIP
    base.demo_pictures_at_most(base.DEMO_UNSEEN)
    return base.run_window_test(args, "ov-themes-", scenario)


if __name__ == "__main__":
    sys.exit(main())
