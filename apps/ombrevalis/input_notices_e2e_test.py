#!/usr/bin/env python3
"""Input that must not be lost, and what the window tells, end to end.

Starts `ombrevalis` (a demo library) under SDL's offscreen driver or under
`xvfb-run -a` and drives it with ui.* only:

- input: a 10,000-character album name shown as the grid's title (elided,
  the window answering at once); dialogs whose every drawn frame is where
  they stay; Escape while the Keyboard Shortcuts editor captures a key
  (the capture ends, the editor stays; Shift+Escape is taken as a
  shortcut); the ten languages of Settings ▸ General on screen and
  clickable at the window's smallest size (Deutsch chosen and looked at);
  Backslash held for Before and released to After, twice; a mouse wheel's
  line scroll at a given place zooming the loupe.
- notices and toasts: a start with a damaged settings file and the home
  folder named on the command line shows two notices under their own
  titles (in ui.inspect and on screen, in English and German); a refused
  album name is a toast in the error style that speaks a sentence; a
  named pipe and a link to /dev/zero at ui.json: the window comes up and
  its notice says why the settings were not read; the
  photo menu's Paste Edit Settings, disabled, is drawn in the disabled
  colour and not lit when hovered. Under Xvfb, a library that cannot be
  opened puts "Changes are not saved" into the window title, read with
  xprop from _NET_WM_NAME and WM_NAME.

    input_notices_e2e_test.py --program build/apps/ombrevalis/ombrevalis [--xvfb] [--shots DIR]

Exit status 77 (skipped) when a tool it needs is missing.
"""

import os
import shutil
import subprocess
import sys

import ui_e2e_test as base
from ui_e2e_test import Failure, check, settled, wait_for, widget, widget_ids

ui_client = base.ui_client
SHOTS = os.environ.get("OMBREVALIS_SHOTS")


def shot(c, workdir, name):
    """The window's picture once it is at rest."""
    path = os.path.join(SHOTS or workdir, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    return base.at_rest(c, path, headless=False)


def pixel(path, x, y):
    return base.pixel(path, int(x), int(y))


def inspect(c):
    return c.call("ui.inspect")


def window_frames(c, command, kind):
    """Opens a dialog and reads its window's rectangle on the first frame
    that draws it and the nine drawn after: each is the last. The widgets
    reported are those of the frame drawn last: the frame that opens the
    dialog is waited for, so that the dialog closed before is not read."""
    c.call("ui.menu.invoke", {"command": command, "params": {}})
    base.next_frame(c)

    def window():
        return [[round(v) for v in w["rect"]] for w in c.call("ui.widgets", {"filter": "dialog:window"})
                if w["id"] == "dialog:window"]

    seen = [wait_for(c, window, bool, tries=600)[0]]
    base.next_frame(c)
    seen += [r[0] if r else None for r in base.on_frames(c, window, 9)]
    check(inspect(c)["dialog"]["kind"] == kind, "the %s dialog is open" % kind)
    check(all(r == seen[-1] for r in seen), "the %s window moved after it was first drawn: %r" % (kind, seen))
    return seen[-1]


def close_dialog(c):
    c.call("ui.key", {"key": "esc"})
    wait_for(c, lambda: inspect(c)["dialog"], lambda d: d is None)


def long_name(c, workdir):
    name = "".join(("Sommerreise %d/" % i) if i % 3 == 0 else "Küste und Leuchttürme " for i in range(600))[:10000]
    reply = c.request("album.create", {"name": name})
    if not reply.get("ok"):
        # Names this long are refused where they are made: nothing to draw.
        print("a 10,000-character album name is refused: %s" % reply.get("error"))
        return
    c.call("library.source", {"kind": "album", "id": reply["result"]["id"]})
    c.call("ui.set", {"view": "photoGrid"})
    title = base.settled(c, "grid:title")
    width = inspect(c)["window"][0]
    check(title[0] + title[2] <= width, "the title fits the window: %r" % title)
    shot(c, workdir, "long-album-title.png")
    c.call("library.source", {"kind": "all"})
    first = c.call("catalog.query", {})["photos"][0]["id"]
    c.call("library.select", {"ids": [first]})
    c.call("ui.set", {"view": "detail"})


def shortcut_capture(c):
    c.call("app.shortcuts", {})
    wait_for(c, lambda: widget_ids(c), lambda i: "field:shortcutsSearch" in i)
    settled(c, "field:shortcutsSearch")
    c.call("ui.clickWidget", {"id": "field:shortcutsSearch"})
    wait_for(c, lambda: inspect(c)["wantsKeyboard"], bool)
    c.call("ui.text", {"text": "view.survey"})
    wait_for(c, lambda: widget_ids(c, "button:shortcut-"), lambda i: i == ["button:shortcut-view.survey"])
    before = inspect(c)["ui"]["settings"]["keymap"].get("view.survey")
    settled(c, "button:shortcut-view.survey")
    c.call("ui.clickWidget", {"id": "button:shortcut-view.survey"})
    capturing(c, True)
    c.call("ui.key", {"key": "esc"})
    capturing(c, False)
    r = inspect(c)
    check(r["dialog"] and r["dialog"]["kind"] == "keyboardShortcuts", "Escape while capturing left the editor open")
    check(r["ui"]["settings"]["keymap"].get("view.survey") == before, "Escape stored nothing")
    # The capture ended: a key pressed now is no shortcut.
    c.call("ui.key", {"key": "k"})
    base.input_taken(c)
    check(inspect(c)["ui"]["settings"]["keymap"].get("view.survey") == before, "the capture ended with Escape")
    base.apart(c)
    c.call("ui.clickWidget", {"id": "button:shortcut-view.survey"})
    capturing(c, True)
    c.call("ui.key", {"key": "esc", "shift": True})
    wait_for(c, lambda: inspect(c)["ui"]["settings"]["keymap"].get("view.survey"), lambda k: k == "Shift+Escape")
    check(inspect(c)["dialog"], "Shift+Escape captured, the editor stays open")
    c.call("app.setShortcut", {"id": "view.survey", "reset": True})
    close_dialog(c)


def capturing(c, yes):
    """Waits until the shortcut button of view.survey shows that it waits
    for keys (Press keys…), or that it no longer does."""
    def label():
        found = [w for w in c.call("ui.widgets", {"filter": "button:shortcut-view.survey", "labels": True})
                 if w["id"] == "button:shortcut-view.survey"]
        return found[0].get("label") if found else None

    wait_for(c, label, lambda l: (l == "Press keys\u2026") == yes)
    base.input_taken(c)


def languages(c, workdir):
    c.call("ui.resize", {"width": 900, "height": 560})
    wait_for(c, lambda: inspect(c)["window"], lambda w: w == [900.0, 560.0])
    c.call("app.settings", {})
    wait_for(c, lambda: widget_ids(c, "button:settingsLanguage-"), lambda i: len(i) == 10)
    window = settled(c, "dialog:window")
    for i in range(10):
        r = settled(c, "button:settingsLanguage-%d" % i)
        check(r[0] >= window[0] and r[0] + r[2] <= window[0] + window[2] and r[1] >= window[1]
              and r[1] + r[3] <= min(window[1] + window[3], 560), "language %d inside the window: %r in %r" % (i, r, window))
    shot(c, workdir, "settings-languages-en.png")
    for i, tag in ((9, "uk"), (5, "es"), (6, "de")):
        settled(c, "button:settingsLanguage-%d" % i)
        c.call("ui.clickWidget", {"id": "button:settingsLanguage-%d" % i})
        wait_for(c, lambda: inspect(c)["ui"]["language"], lambda l: l == tag)
    shot(c, workdir, "settings-languages-de.png")
    settled(c, "button:settingsLanguage-0")
    c.call("ui.clickWidget", {"id": "button:settingsLanguage-0"})
    wait_for(c, lambda: inspect(c)["ui"]["language"], lambda l: l == "en")
    close_dialog(c)
    c.call("ui.resize", {"width": 1280, "height": 720})
    wait_for(c, lambda: inspect(c)["window"], lambda w: w == [1280.0, 720.0])


def mean_of(path, rect):
    out = subprocess.run(["convert", path, "-crop", "%dx%d+%d+%d" % tuple(int(v) for v in rect), "+repage",
                          "-colorspace", "Gray", "-format", "%[fx:mean]", "info:"],
                         capture_output=True, text=True, check=True).stdout
    return float(out)


def before_held(c, workdir):
    c.call("view.detail")
    idle = lambda r: r["loupe"] and r["loupe"]["source"] == "render" and not r["loupe"]["pending"]
    wait_for(c, lambda: inspect(c), idle, tries=300)
    c.call("develop.set", {"control": "light.exposure", "value": 2.5})
    wait_for(c, lambda: inspect(c), idle, tries=300)
    # The photo's place once the layout has come to rest: a preview can be
    # ready before the panels have settled after the resize.
    image = base.settled_value(c, lambda: inspect(c)["imageRect"])
    inner = [image[0] + image[2] / 4, image[1] + image[3] / 4, image[2] / 2, image[3] / 2]
    after = mean_of(shot(c, workdir, "loupe-after.png"), inner)
    for round in range(2):
        c.call("ui.key", {"key": "backslash", "phase": "down"})
        base.input_taken(c)
        wait_for(c, lambda: inspect(c), idle, tries=300)
        held = mean_of(shot(c, workdir, "loupe-before-held-%d.png" % round), inner)
        check(held < after - 0.05, "holding Backslash shows Before (%.3f, after %.3f)" % (held, after))
        c.call("ui.key", {"key": "backslash", "phase": "up"})
        base.input_taken(c)
        wait_for(c, lambda: inspect(c), idle, tries=300)
        check(inspect(c)["ui"]["beforeAfter"] == "off", "the release leaves Before/After off")
        released = mean_of(shot(c, workdir, "loupe-released-%d.png" % round), inner)
        check(abs(released - after) < 0.02, "releasing shows After again (%.3f, after %.3f)" % (released, after))
    c.call("develop.set", {"control": "light.exposure", "value": 0})


def wheel(c):
    c.call("view.zoomFit")
    r = wait_for(c, lambda: inspect(c), lambda r: r["ui"]["zoom"] == "fit" and r["imageRect"])
    image = r["imageRect"]
    # The pointer is elsewhere; the scroll names where it turns.
    c.call("ui.move", {"x": 5, "y": 5})
    x, y = image[0] + image[2] * 0.25, image[1] + image[3] * 0.25
    c.call("ui.scroll", {"x": x, "y": y, "dy": 2, "unit": "line"})
    r = wait_for(c, lambda: inspect(c), lambda r: isinstance(r["ui"]["zoom"], dict))
    check(r["ui"]["zoom"], "a mouse wheel's lines zoom the loupe: %r" % r["ui"]["zoom"])
    check(c.request("ui.scroll", {"dy": 1, "unit": "notch"})["error"] == "ui.scroll: `unit` is point, line or page",
          "an unknown unit is refused")
    c.call("view.zoomFit")


def input_scenario(c, workdir):
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "menu:View"}), bool)
    c.call("ui.resize", {"width": 1280, "height": 720})
    wait_for(c, lambda: inspect(c)["window"], lambda w: w == [1280.0, 720.0])
    for command, kind in (("dialog.newAlbum", "newAlbum"), ("app.about", "about"), ("dialog.newAlbum", "newAlbum")):
        window_frames(c, command, kind)
        close_dialog(c)
    long_name(c, workdir)
    shortcut_capture(c)
    languages(c, workdir)
    before_held(c, workdir)
    wheel(c)


def notices_scenario(c, workdir):
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "menu:View"}), bool)
    notices = wait_for(c, lambda: inspect(c)["notices"], lambda n: len(n) >= 2)
    titles = [n["title"] for n in notices]
    check(titles[:2] == ["Settings file problem", "Not imported"], "each notice has its own title: %r" % titles)
    wait_for(c, lambda: widget_ids(c, "button:noticeOk"), bool)
    shot(c, workdir, "notice-settings.png")
    settled(c, "button:noticeOk")
    c.call("ui.clickWidget", {"id": "button:noticeOk"})
    # The click is taken in the language it was aimed in: the German
    # notice is longer and its button stands elsewhere.
    base.input_taken(c)
    c.call("ui.set", {"language": "de"})
    wait_for(c, lambda: inspect(c)["notices"][1]["title"], lambda t: t == "Nicht importiert")
    shot(c, workdir, "notice-launch-de.png")
    settled(c, "button:noticeOk")
    c.call("ui.clickWidget", {"id": "button:noticeOk"})
    base.input_taken(c)
    c.call("ui.set", {"language": "en"})
    wait_for(c, lambda: widget_ids(c, "button:noticeOk"), lambda w: not w)

    # A refused name: the reason alone, as a sentence, in the error style.
    c.call("ui.set", {"view": "photoGrid"})
    c.call("ui.menu.invoke", {"command": "dialog.newAlbum", "params": {}})
    settled(c, "button:dialogOk")
    c.call("ui.clickWidget", {"id": "button:dialogOk"})
    toast = wait_for(c, lambda: inspect(c)["toasts"], bool)[0]
    check(toast["kind"] == "error", "the refusal is an error: %r" % toast)
    check(toast["text"] == "Empty name.", "the reason alone, as a sentence: %r" % toast)
    close_dialog(c)
    # An error toast that stays its six seconds, to be looked at: Export
    # Again with nothing exported, once the closed dialog holds the keyboard
    # no more.
    base.input_taken(c)
    wait_for(c, lambda: inspect(c)["wantsKeyboard"], lambda w: not w)
    c.call("ui.key", {"key": "e", "cmd": True})
    toast = wait_for(c, lambda: inspect(c)["toasts"], lambda t: t and t[0]["text"] != "Empty name.")[0]
    check(toast["kind"] == "error" and toast["text"].startswith("Nothing exported yet"), "Export Again: %r" % toast)
    box = widget(c, "toast")
    path = os.path.join(SHOTS or workdir, "toast-error.png")
    c.screenshot(path)
    fill = pixel(path, box[0] + 6, box[1] + box[3] / 2)
    check(fill[0] > fill[1] + 30 and fill[0] > fill[2] + 30, "the error toast is red: %r" % (fill,))

    # Paste Edit Settings with nothing copied: disabled, not lit on hover.
    cell = wait_for(c, lambda: c.call("ui.widgets", {"filter": "thumb:"}), bool)[0]
    settled(c, cell["id"])
    c.call("ui.clickWidget", {"id": cell["id"], "button": "right"})
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "contextItem:develop.paste"}), bool)
    item = settled(c, "contextItem:develop.paste")
    c.call("ui.hoverWidget", {"id": "contextItem:develop.paste"})
    path = shot(c, workdir, "menu-disabled-hover.png")
    edge = pixel(path, item[0] + item[2] - 6, item[1] + item[3] / 2)
    menu_fill = pixel(path, item[0] + item[2] - 6, item[1] - 3)
    check(edge == menu_fill, "the disabled item is not lit under the pointer: %r against %r" % (edge, menu_fill))
    # Its text is in the theme's disabled colour (charcoal: #5c5c5c), not the enabled grey.
    band = [item[2] * 0.6, item[3] * 0.5, item[0] + 4, item[1] + item[3] * 0.25]
    out = subprocess.run(["convert", path, "-crop", "%dx%d+%d+%d" % tuple(int(v) for v in band), "+repage",
                          "-format", "%[fx:maxima.r*255]", "info:"], capture_output=True, text=True, check=True).stdout
    check(float(out) <= 0x5c + 8, "the disabled item's text is dim: brightest %s" % out)
    c.call("ui.key", {"key": "esc"})


def odd_settings_scenario(why, picture):
    """The window up with a settings file that is no file (a named pipe or
    a link to /dev/zero at ui.json): the notice says why, and the window
    works on defaults."""
    def scenario(c, workdir):
        notices = wait_for(c, lambda: inspect(c)["notices"], bool)
        check(notices[0]["title"] == "Settings file problem", "the settings notice: %r" % notices)
        check("couldn't be read: %s. Defaults are used" % why in notices[0]["text"], "it says why: %r" % notices)
        wait_for(c, lambda: widget_ids(c, "button:noticeOk"), bool)
        settled(c, "button:noticeOk")
        shot(c, workdir, picture)
        c.call("ui.clickWidget", {"id": "button:noticeOk"})
        wait_for(c, lambda: widget_ids(c, "button:noticeOk"), lambda w: not w)
        check(c.call("catalog.query", {})["photos"], "the window works on its library")
    return scenario


def fifo_settings(workdir):
    os.mkfifo(os.path.join(workdir, "config", "ui.json"))
    return ("--memory",), None


def zero_settings(workdir):
    os.symlink("/dev/zero", os.path.join(workdir, "config", "ui.json"))
    return ("--memory",), None


def title_scenario(c, workdir, proc):
    """The title of a session whose library could not be opened, as the
    window manager reads it."""
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "menu:View"}), bool)
    env = base.x_environment(proc)
    want = "Kessimbra Veloro \u2014 Changes are not saved"

    def title():
        ids = subprocess.run(["xwininfo", "-root", "-tree"], env=env, capture_output=True, text=True).stdout
        for line in ids.splitlines():
            if "Kessimbra Veloro" in line:
                wid = line.split()[0]
                props = subprocess.run(["xprop", "-id", wid, "_NET_WM_NAME", "WM_NAME"], env=env,
                                       capture_output=True, text=True).stdout
                return props
        return ""

    props = wait_for(c, title, lambda p: want in p, tries=50)
    net, name = [l for l in props.splitlines() if l.startswith("_NET_WM_NAME")], \
                [l for l in props.splitlines() if l.startswith("WM_NAME")]
    check(net and want in net[0], "_NET_WM_NAME says the changes are not saved: %r" % props)
    check(name and want in name[0] and "\u00e2" not in name[0], "WM_NAME without mojibake: %r" % props)


def run(args, prefix, scenario, prepare, with_proc=False):
    workdir = base.tempfile.mkdtemp(prefix=prefix)
    os.makedirs(os.path.join(workdir, "config"))
    extra, home = prepare(workdir)
    proc, port = base.start(args.program, workdir, args.xvfb, extra, home=home)
    status = 1
    try:
        with ui_client.Client(port, base.TOKEN) as c:
            scenario(c, workdir, proc) if with_proc else scenario(c, workdir)
            c.call("app.quit", {"discard": True})
        proc.wait(timeout=30)
        status = 0 if proc.returncode == 0 else 1
        if status:
            print("the program ended with status %d" % proc.returncode)
    except (Failure, ui_client.ControlError) as e:
        base.report_failure(e, workdir)
    finally:
        base.end(proc)
    if status == 0 and not args.keep:
        shutil.rmtree(workdir, ignore_errors=True)
    return status


def in_memory(workdir):
    return ("--memory",), None


def damaged_start(workdir):
    # A settings file that is not JSON, and the home folder named to import.
    with open(os.path.join(workdir, "config", "ui.json"), "w") as f:
        f.write("{ not json")
    home = os.path.join(workdir, "home")
    os.makedirs(home)
    return ("--memory", home), home


def unopenable_library(workdir):
    blocker = os.path.join(workdir, "not-a-folder")
    with open(blocker, "w") as f:
        f.write("a file where the library should be")
    return ("--library", os.path.join(blocker, "library")), None


def main():
    args = base.window_test_args()
    tools = ("convert",) + (("xprop", "xwininfo") if args.xvfb else ())
    if base.tools_missing(args.xvfb, tools):
        return base.SKIP
    base.demo_pictures_at_most(base.DEMO_UNSEEN)
    status = run(args, "ov-input-e2e-", input_scenario, in_memory)
    status |= run(args, "ov-notices-e2e-", notices_scenario, damaged_start)
    status |= run(args, "ov-fifo-settings-e2e-",
                  odd_settings_scenario("it is a named pipe, not a regular file", "notice-fifo-settings.png"),
                  fifo_settings)
    status |= run(args, "ov-zero-settings-e2e-",
                  odd_settings_scenario("it is a device, not a regular file", "notice-zero-settings.png"),
                  zero_settings)
    if args.xvfb:
        status |= run(args, "ov-title-e2e-", title_scenario, unopenable_library, with_proc=True)
    if status == 0:
        print("5 passed, 0 failed" if args.xvfb else "4 passed, 0 failed")
    return status


if __name__ == "__main__":
    sys.exit(main())
