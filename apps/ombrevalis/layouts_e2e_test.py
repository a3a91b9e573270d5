#!/usr/bin/env python3
"""Shortcuts on German and French keyboards, typed as a person types them.

Starts `ombrevalis --memory --control 0` under `xvfb-run -a` on the demo
library, sets the virtual X server's keyboard with `setxkbmap` and presses
real keys with `xdotool` (the X server's own key events, through the
layout):

- German: "/" is Shift+7 (the filmstrip, no yellow label, no moving on),
  Ctrl+Shift+7 is Ctrl+/ (Keyboard Shortcuts), 7 labels yellow, Shift+6
  labels red and moves on, AltGr+ß ("\\") held shows the original; with
  the View menu open, 3 is the menu's (no rating) and Down, Down, Enter
  choose its row; Ctrl with the "+" key zooms in; Keyboard Shortcuts
  records AltGr+Q as "@" (which then runs its command) and Shift+8 as "(";
- French: the digit row's "&" key rates 1, with Shift it rates 1 and moves
  on, its "-" key labels red, Shift+: ("/") shows the filmstrip, Ctrl+Shift+:
  is Ctrl+/, and AltGr+_ ("\\") held shows the original;
- US: with the Edit menu open, Ctrl+Z, Ctrl+Shift+R, Ctrl+[, Ctrl+A, Ctrl+,
  and Ctrl with either "+" change nothing behind it and it stays open;
  once it is closed, Ctrl with the keypad's "+" zooms in.

    layouts_e2e_test.py --program build/apps/ombrevalis/ombrevalis --xvfb

Only under a virtual X server (SDL's offscreen driver has no keyboard
layout): exit status 77 (skipped) without --xvfb or without setxkbmap or
xdotool. Screenshots are kept in the working folder with --keep.
"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ui_e2e_test as base  # noqa: E402
from ui_e2e_test import check, wait_for, SKIP  # noqa: E402


class Keyboard:
    """The virtual X server's keyboard, as a person's hands on it."""

    def __init__(self, c):
        self.c = c
        self.env = base.x_environment(base.last_started)

    def run(self, *args):
        subprocess.run(args, env=self.env, check=True, capture_output=True)

    def layout(self, name):
        # The X server takes a layout for the keyboard that typed last:
        # the test's own keyboard types once first.
        self.run("xdotool", "key", "shift")
        self.run("setxkbmap", name)
        base.input_taken(self.c)

    def press(self, keys):
        """Presses a chord (xdotool's names: "shift+7") over the window."""
        w, h = self.c.call("ui.inspect")["window"]
        self.run("xdotool", "mousemove", str(int(w / 2)), str(int(h / 2)), "key", keys)

    def hold(self, *keys):
        self.run("xdotool", "keydown", *keys)

    def let_go(self, *keys):
        self.run("xdotool", "keyup", *reversed(keys))


def marks(c, ident):
    photo = [p for p in c.call("catalog.query", {"filter": {}})["photos"] if p["id"] == ident][0]
    return photo.get("rating") or 0, photo.get("label")


def active(c):
    return c.call("ui.inspect")["active"]


def filmstrip(c):
    return c.call("ui.inspect")["ui"]["filmstrip"]


def dialog(c):
    return (c.call("ui.inspect").get("dialog") or {}).get("kind")


def start_on(c, ident):
    """A fresh start: the photo alone selected and active, in the grid, its
    marks cleared."""
    c.call("photo.rate", {"ids": [ident], "rating": 0})
    c.call("photo.label", {"ids": [ident], "label": "none"})
    c.call("library.select", {"ids": [ident]})
    c.call("ui.set", {"view": "photoGrid"})
    wait_for(c, lambda: active(c), lambda a: a == ident)
    base.input_taken(c)


def pressed(c, keys, hands):
    before = c.call("ui.inspect")["frame"]
    hands.press(keys)
    # The key reached the window: frames were drawn since, and its input
    # is taken.
    wait_for(c, lambda: c.call("ui.inspect")["frame"], lambda f: f > before + 2, tries=300)
    base.input_taken(c)


def slash_and_digits(c, hands, ident, slash, ctrl_slash, digit, what, workdir):
    """The "/" chord toggles the filmstrip and marks nothing; Ctrl with it
    opens Keyboard Shortcuts; the digit chord labels or rates."""
    start_on(c, ident)
    was = filmstrip(c)
    pressed(c, slash, hands)
    wait_for(c, lambda: filmstrip(c), lambda f: f != was)
    check(marks(c, ident) == (0, None), "%s: %s is \"/\": no mark: %r" % (what, slash, marks(c, ident)))
    check(active(c) == ident, "%s: %s does not move on: %r" % (what, slash, active(c)))
    pressed(c, slash, hands)
    wait_for(c, lambda: filmstrip(c), lambda f: f == was)
    pressed(c, ctrl_slash, hands)
    wait_for(c, lambda: dialog(c), lambda d: d == "keyboardShortcuts")
    c.screenshot(os.path.join(workdir, "shortcuts-%s.png" % what))
    pressed(c, "Escape", hands)
    wait_for(c, lambda: dialog(c), lambda d: d is None)
    keys, want, moves = digit
    pressed(c, keys, hands)
    wait_for(c, lambda: marks(c, ident), lambda m: m == want)
    if moves:
        wait_for(c, lambda: active(c), lambda a: a != ident)
    else:
        check(active(c) == ident, "%s: %s does not move on" % (what, keys))


def loupe_brightness(c, path):
    """The mean brightness of the loupe's picture, as drawn: the picture's
    place is read once the window has come to rest with a picture on it."""
    wait_for(c, lambda: c.call("ui.inspect")["imageRect"], bool, tries=300)
    base.at_rest(c, path, headless=False)
    r = c.call("ui.inspect")["imageRect"]
    box = [int(r[2] * 0.6), int(r[3] * 0.6), int(r[0] + r[2] * 0.2), int(r[1] + r[3] * 0.2)]
    out = subprocess.run(["convert", path, "-crop", "%dx%d+%d+%d" % tuple(box), "+repage", "-colorspace", "Gray",
                          "-format", "%[fx:mean]", "info:"], capture_output=True, text=True, check=True).stdout
    return float(out)


def hold_for_original(c, hands, ident, chord, what, workdir):
    """The loupe shows the original while the chord is held, the edit again
    once it is let go."""
    c.call("library.select", {"ids": [ident]})
    c.call("ui.set", {"view": "detail"})
    c.call("develop.set", {"control": "light.exposure", "value": 2.5})
    wait_for(c, lambda: c.call("ui.inspect")["loupe"], lambda l: l and l["photo"] == ident and not l["pending"])
    w, h = c.call("ui.inspect")["window"]
    hands.run("xdotool", "mousemove", str(int(w / 2)), str(int(h / 2)))
    edited = loupe_brightness(c, os.path.join(workdir, "edited-%s.png" % what))
    hands.hold(*chord)
    try:
        held = loupe_brightness(c, os.path.join(workdir, "original-%s.png" % what))
    finally:
        hands.let_go(*chord)
    again = loupe_brightness(c, os.path.join(workdir, "let-go-%s.png" % what))
    check(held < edited - 0.1, "%s: %s held shows the original: %.3f against %.3f edited" % (what, "+".join(chord),
                                                                                              held, edited))
    check(abs(again - edited) < 0.05, "%s: let go, the edit is back: %.3f against %.3f" % (what, again, edited))
    c.call("develop.set", {"control": "light.exposure", "value": 0})
    c.call("ui.set", {"view": "photoGrid"})


def found(c, wid):
    return [w for w in c.call("ui.widgets", {"filter": wid}) if w["id"] == wid]


def view(c):
    return c.call("ui.inspect")["ui"]["view"]


def menu_takes_the_keys(c, hands, ident, workdir):
    """With View open, the rating key is the menu's: no rating, the menu
    stays open; Down, Down and Enter choose Square Grid; once Escape has
    closed it, the key rates."""
    start_on(c, ident)
    c.call("ui.clickWidget", {"id": "menu:View"})
    wait_for(c, lambda: found(c, "menu-level:1"), bool)
    pressed(c, "3", hands)
    check(marks(c, ident) == (0, None), "3 with View open rates nothing: %r" % (marks(c, ident),))
    check(found(c, "menu-level:1"), "the menu stays open")
    pressed(c, "Down", hands)
    pressed(c, "Down", hands)
    c.screenshot(os.path.join(workdir, "menu-keys.png"))
    pressed(c, "Return", hands)
    wait_for(c, lambda: view(c), lambda v: v == "squareGrid")
    check(not found(c, "menu-level:1"), "choosing closed the menu")
    c.call("ui.clickWidget", {"id": "menu:View"})
    wait_for(c, lambda: found(c, "menu-level:1"), bool)
    pressed(c, "Escape", hands)
    wait_for(c, lambda: found(c, "menu-level:1"), lambda f: not f)
    pressed(c, "3", hands)
    wait_for(c, lambda: marks(c, ident), lambda m: m == (3, None))
    c.call("ui.set", {"view": "photoGrid"})


# The window's shortcuts pressed under an open Edit menu: undo, reset all
# edits, rotate, select all, Settings and zoom in each do nothing behind it.
UNDER_MENU = ["ctrl+z", "ctrl+shift+r", "ctrl+bracketleft", "ctrl+a", "ctrl+comma", "ctrl+KP_Add", "ctrl+plus"]


def behind_the_menu(c, ident):
    """What the shortcuts under a menu would change: the photo's rating,
    orientation and exposure, the selection, the dialog and the zoom."""
    photo = [p for p in c.call("catalog.query", {"filter": {}})["photos"] if p["id"] == ident][0]
    report = c.call("ui.inspect")
    return (photo.get("rating"), photo.get("orientation"), c.call("develop.get", {"id": ident})["light"]["exposure"],
            report["selection"], dialog(c), report["ui"]["zoom"])


def shortcuts_under_a_menu(c, hands, ident, workdir):
    """Each chord of UNDER_MENU pressed with the Edit menu open, as a person
    presses it: nothing changes behind the menu, which stays open."""
    start_on(c, ident)
    c.call("photo.rate", {"ids": [ident], "rating": 2})
    c.call("develop.set", {"control": "light.exposure", "value": 1.0})
    c.call("ui.set", {"view": "detail", "zoom": "fit"})
    wait_for(c, lambda: c.call("ui.inspect")["loupe"], lambda l: l and l["photo"] == ident and not l["pending"])
    before = behind_the_menu(c, ident)
    c.call("ui.clickWidget", {"id": "menu:Edit"})
    wait_for(c, lambda: found(c, "menu-level:1"), bool)
    for chord in UNDER_MENU:
        pressed(c, chord, hands)
        check(found(c, "menu-level:1"), "the Edit menu stays open after %s" % chord)
        now = behind_the_menu(c, ident)
        check(now == before, "%s under the open menu changes nothing: %r, then %r" % (chord, before, now))
    c.screenshot(os.path.join(workdir, "chords-under-menu.png"))
    pressed(c, "Escape", hands)
    wait_for(c, lambda: found(c, "menu-level:1"), lambda f: not f)
    # Once the menu is closed, Ctrl with the keypad's "+" zooms in too.
    pressed(c, "ctrl+KP_Add", hands)
    wait_for(c, lambda: c.call("ui.inspect")["ui"]["zoom"], lambda z: isinstance(z, dict))
    c.call("develop.set", {"control": "light.exposure", "value": 0})
    c.call("ui.set", {"view": "photoGrid", "zoom": "fit"})


def ctrl_plus_zooms_in(c, hands, ident):
    """Ctrl with the "+" key zooms the loupe in (Zoom In is written Ctrl+=,
    which is Ctrl+Shift+0 on a German keyboard)."""
    c.call("library.select", {"ids": [ident]})
    c.call("ui.set", {"view": "detail", "zoom": "fit"})
    wait_for(c, lambda: c.call("ui.inspect")["ui"]["zoom"], lambda z: z == "fit")
    pressed(c, "ctrl+plus", hands)
    wait_for(c, lambda: c.call("ui.inspect")["ui"]["zoom"], lambda z: isinstance(z, dict))
    c.call("ui.set", {"view": "photoGrid", "zoom": "fit"})


def keymap(c):
    return c.call("ui.inspect")["ui"]["settings"]["keymap"]


def record(c, hands, keys, want, workdir):
    """Records a shortcut for Survey in Keyboard Shortcuts with a real key
    press: what is stored is the sign the keys type."""
    c.call("app.shortcuts", {})
    wait_for(c, lambda: found(c, "field:shortcutsSearch"), bool)
    base.settled(c, "field:shortcutsSearch")
    c.call("ui.clickWidget", {"id": "field:shortcutsSearch"})
    wait_for(c, lambda: c.call("ui.inspect")["wantsKeyboard"], bool)
    # The dialog keeps its last search: it is typed over.
    c.call("ui.key", {"key": "A", "cmd": True})
    c.call("ui.text", {"text": "view.survey"})
    wait_for(c, lambda: [w["id"] for w in c.call("ui.widgets", {"filter": "button:shortcut-"})],
             lambda i: i == ["button:shortcut-view.survey"])
    base.settled(c, "button:shortcut-view.survey")
    c.call("ui.clickWidget", {"id": "button:shortcut-view.survey"})
    wait_for(c, lambda: [w.get("label") for w in c.call("ui.widgets", {"filter": "button:shortcut-view.survey",
                                                                         "labels": True})],
             lambda l: l == ["Press keys\u2026"])
    base.input_taken(c)
    pressed(c, keys, hands)
    wait_for(c, lambda: keymap(c).get("view.survey"), lambda k: k == want)
    c.screenshot(os.path.join(workdir, "recorded-%s.png" % keys.replace("+", "-")))
    pressed(c, "Escape", hands)
    wait_for(c, lambda: dialog(c), lambda d: d is None)


def recording_signs(c, hands, ident, workdir):
    """AltGr+Q records "@" and then runs Survey (plain Q does not); Shift+8
    records "("."""
    start_on(c, ident)
    record(c, hands, "ISO_Level3_Shift+q", "@", workdir)
    pressed(c, "ISO_Level3_Shift+q", hands)
    wait_for(c, lambda: view(c), lambda v: v == "survey")
    c.call("ui.set", {"view": "photoGrid"})
    record(c, hands, "shift+8", "(", workdir)
    c.call("app.setShortcut", {"id": "view.survey", "reset": True})


def scenario(c, workdir):
    wait_for(c, lambda: c.call("ui.inspect")["active"], bool)
    c.call("ui.resize", {"width": 1400, "height": 900})
    wait_for(c, lambda: c.call("ui.inspect")["window"], lambda w: w == [1400.0, 900.0])
    ident = active(c)
    hands = Keyboard(c)

    hands.layout("de")
    slash_and_digits(c, hands, ident, "shift+7", "ctrl+shift+7", ("7", (0, "yellow"), False), "de", workdir)
    start_on(c, ident)
    pressed(c, "shift+6", hands)  # "&": no shortcut of its own, so red and on
    wait_for(c, lambda: marks(c, ident), lambda m: m == (0, "red"))
    wait_for(c, lambda: active(c), lambda a: a != ident)
    hold_for_original(c, hands, ident, ("ISO_Level3_Shift", "ssharp"), "de", workdir)
    menu_takes_the_keys(c, hands, ident, workdir)
    ctrl_plus_zooms_in(c, hands, ident)
    recording_signs(c, hands, ident, workdir)

    hands.layout("fr")
    slash_and_digits(c, hands, ident, "shift+colon", "ctrl+shift+colon", ("ampersand", (1, None), False), "fr", workdir)
    start_on(c, ident)
    pressed(c, "shift+ampersand", hands)  # "1"
    wait_for(c, lambda: marks(c, ident), lambda m: m == (1, None))
    wait_for(c, lambda: active(c), lambda a: a != ident)
    start_on(c, ident)
    pressed(c, "minus", hands)  # the 6 key
    wait_for(c, lambda: marks(c, ident), lambda m: m == (0, "red"))
    hold_for_original(c, hands, ident, ("ISO_Level3_Shift", "underscore"), "fr", workdir)
    hands.layout("us")
    shortcuts_under_a_menu(c, hands, ident, workdir)


def main():
    args = base.window_test_args()
    if not args.xvfb:
        print("skipped: keyboard layouts need a virtual X server (--xvfb)")
        return SKIP
    if base.tools_missing(args.xvfb, ("convert", "compare", "setxkbmap", "xdotool")):
        return SKIP
    base.demo_pictures_at_most(base.DEMO_ON_SCREEN)
    return base.run_window_test(args, "ov-layouts-", scenario)


if __name__ == "__main__":
    sys.exit(main())
