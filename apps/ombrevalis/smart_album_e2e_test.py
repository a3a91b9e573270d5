#!/usr/bin/env python3
"""The smart-album dialogs end to end, driven as a person would.

Starts `ombrevalis` (a demo library) under SDL's offscreen driver or under
`xvfb-run -a`: in New Smart Album a rule is added and turned into a camera
rule through the field menu, a camera typed, and OK; albums.list holds the
album with the count catalog.query gives for the same rules, and reopening
it shows the saved rules. A rule with a problem shows its warning and keeps
OK disabled. Create Smart Album saves the view's filter under a name. The
New Smart Album window is compared with a stored picture.

    smart_album_e2e_test.py --program build/apps/ombrevalis/ombrevalis [--xvfb]

With OMBREVALIS_UPDATE_GOLDEN=1 the stored picture is written instead.
Exit status 77 (skipped) when a tool it needs is missing.
"""

import shutil
import sys
import os
import subprocess

import ui_e2e_test as base
from dialogs_e2e_test import closed, confirm, dialog, open_dialog, settled_window, typed, window_picture
from ui_e2e_test import check, wait_for, widget_ids

ui_client = base.ui_client


def click(c, wid):
    """Clicks the widget once it is drawn in one place (rows below a choice
    move when the choice shows or hides controls)."""
    wait_for(c, lambda: widget_ids(c, wid), lambda ids: wid in ids)
    base.settled(c, wid)
    c.call("ui.clickWidget", {"id": wid})
    base.input_taken(c)


def smart_albums(c, workdir):
    c.call("ui.resize", {"width": 1280, "height": 800})
    c.call("view.photoGrid")

    # New Smart Album: one rule to start with (rating at least 3); a second
    # rule, turned into a camera rule through the field menu.
    d = open_dialog(c, "dialog.smartAlbum", kind="smartAlbumRules")
    check(len(d["fields"]["rules"]) == 1, "one rule to start with: %r" % d["fields"])
    typed_until(c, "field:smartName", "Canon picks", lambda: dialog(c)["fields"]["name"])
    click(c, "button:ruleAddEnd-rules")
    wait_for(c, lambda: len(dialog(c)["fields"]["rules"]), lambda n: n == 2)
    click(c, "button:ruleRemove-rules-0")
    wait_for(c, lambda: len(dialog(c)["fields"]["rules"]), lambda n: n == 1)
    click(c, "ruleField:rules-0")
    click(c, "ruleFieldGroup:Camera Info:rules-0")
    click(c, "ruleFieldItem:camera:rules-0")
    wait_for(c, lambda: dialog(c)["fields"]["rules"][0]["field"], lambda f: f == "camera")
    typed(c, "field:rules-0", "Canon", replace=False)
    rules = wait_for(c, lambda: dialog(c)["fields"]["rules"], lambda r: r[0]["value"] == "Canon")
    window_picture(c, workdir, "new_smart_album")
    confirm(c)
    closed(c)
    made = [a for a in c.call("albums.list") if a["name"] == "Canon picks"]
    check(made, "the smart album is listed")
    want = c.call("catalog.query", {"filter": {"ruleSet": {"match": "all", "rules": rules}}})["total"]
    check(made[0]["count"] == want, "the album's count %r is the query's %r" % (made[0]["count"], want))

    # Reopening it shows its saved rules under Edit Smart Album.
    d = open_dialog(c, "dialog.smartAlbum", {"id": made[0]["id"]}, kind="smartAlbumRules")
    check(d["title"] == "Edit Smart Album", "the title: %r" % d["title"])
    check([(r["field"], r["op"], r["value"]) for r in d["fields"]["rules"]] == [("camera", "contains", "Canon")],
          "the saved rules: %r" % d["fields"]["rules"])

    # A rule with a problem: its warning, and OK refuses.
    click(c, "button:ruleAddEnd-rules")
    click(c, "ruleField:rules-1")
    click(c, "ruleFieldGroup:Camera Info:rules-1")
    click(c, "ruleFieldItem:shutterSpeed:rules-1")
    typed(c, "field:rules-1", "fast")
    wait_for(c, lambda: widget_ids(c, "ruleProblem:"), lambda ids: "ruleProblem:rules-1" in ids)
    confirm(c)
    base.input_taken(c)
    check(dialog(c) is not None, "OK is disabled while a rule has a problem")
    click(c, "button:ruleRemove-rules-1")
    wait_for(c, lambda: widget_ids(c, "ruleProblem:"), lambda ids: not ids)
    c.call("ui.dialog.cancel")
    closed(c)

    # Create Smart Album keeps the view's filter under a name.
    c.call("library.filter", {"rating": 3})
    open_dialog(c, "dialog.newSmartAlbum", kind="createSmartAlbum")
    c.call("ui.text", {"text": "Three stars"})
    wait_for(c, lambda: dialog(c)["fields"]["name"], lambda n: n == "Three stars")
    confirm(c)
    closed(c)
    made = [a for a in c.call("albums.list") if a["name"] == "Three stars"]
    view = c.call("catalog.query", {"filter": {"rating": 3}})["total"]
    check(made and made[0]["count"] == view, "the view's album: %r (%r)" % (made, view))


def in_view(c, wid):
    """Scrolls the dialog's body until the widget lies inside the window."""
    last, still = None, 0
    for _ in range(40):
        got = [w for w in c.call("ui.widgets", {"filter": wid}) if w["id"] == wid]
        win = [w for w in c.call("ui.widgets", {"filter": "dialog:window"}) if w["id"] == "dialog:window"]
        if got and win:
            x, y, w, h = got[0]["rect"]
            wx, wy, ww, wh = win[0]["rect"]
            if y >= wy + 30 and y + h <= wy + wh - 50:
                return
            # At the end of the scroll: inside the window is enough.
            still = still + 1 if y == last else 0
            last = y
            if still >= 3 and y >= wy + 30 and y + h <= wy + wh - 40:
                return
            c.call("ui.move", {"x": wx + ww / 2, "y": wy + wh / 2})
            c.call("ui.scroll", {"dy": -120 if y + h > wy + wh - 50 else 120})
        base.input_taken(c)
    raise base.Failure("%s never came into view" % wid)


def click_in_view(c, wid):
    wait_for(c, lambda: widget_ids(c, wid), lambda ids: wid in ids)
    in_view(c, wid)
    click(c, wid)


def typed_in_view(c, wid, text):
    wait_for(c, lambda: widget_ids(c, wid), lambda ids: wid in ids)
    in_view(c, wid)
    typed(c, wid, text)


def options(c):
    return dialog(c)["fields"]["options"]


def typed_until(c, wid, text, value):
    """Types into a field until the dialog holds the text: a click that
    lands while the dialog is still laying itself out misses the field."""
    for _ in range(3):
        typed(c, wid, text)
        try:
            return wait_for(c, value, lambda v: v == text, tries=25)
        except base.Failure:
            settled_window(c)
    return wait_for(c, value, lambda v: v == text)


def slider_typed(c, control, text):
    """Types a value into a slider's number: the click opens its field (a
    click that lands while the dialog still moves is tried again), the text
    replaces what the field holds, Enter closes it."""
    field = "sliderField:" + control
    for _ in range(5):
        click_in_view(c, "sliderValue:" + control)
        try:
            wait_for(c, lambda: widget_ids(c, field), lambda ids: field in ids, tries=25)
            break
        except base.Failure:
            pass
    c.call("ui.key", {"key": "A", "cmd": True})
    c.call("ui.text", {"text": text})
    c.call("ui.key", {"key": "Enter"})
    wait_for(c, lambda: widget_ids(c, field), lambda ids: field not in ids)
    base.input_taken(c)


def export_files(program, workdir, xvfb, corpus):
    """Copies of corpus JPEGs in a library on disk, exported from the Export
    dialog: a preset applied, then 16-bit TIFFs of 1024 pixels on the long
    edge, named by a template, with a text watermark seen in the preview; a
    preset saved; a folder that cannot be made and an unknown preset
    refused with the dialog kept open and nothing written."""
    photos = os.path.join(workdir, "photos")
    out = os.path.join(workdir, "out")
    os.makedirs(photos)
    os.makedirs(out)
    for name, src in (("a.jpg", "Reconyx_HC500_Hyperfire.jpg"), ("b.jpg", "hdr_canon_hdr_NO.jpg")):
        shutil.copyfile(os.path.join(corpus, "jpeg", "exif-samples", src), os.path.join(photos, name))
    blocker = os.path.join(workdir, "a-file")
    with open(blocker, "w") as f:
        f.write("not a folder")
    proc, port = base.start(program, workdir, xvfb, ["--library", os.path.join(workdir, "library"), "--no-demo"])
    try:
        with ui_client.Client(port, base.TOKEN) as c:
            c.call("ui.resize", {"width": 1280, "height": 1100})
            ids = c.call("library.import", {"paths": [photos], "mode": "add"})["imported"]
            check(len(ids) == 2, "the copies were added: %r" % ids)
            c.call("library.select", {"ids": sorted(ids)})
            open_dialog(c, "dialog.export", kind="export")
            typed_in_view(c, "field:exportFolder", out)
            wait_for(c, lambda: dialog(c)["fields"]["dir"], lambda d: d == out)

            # A preset replaces the options and keeps the folder.
            click(c, "combo:exportPreset")
            click(c, "comboItem:exportPreset:0")
            first = c.call("export.presets")
            first = (first.get("presets", first) if isinstance(first, dict) else first)[0]
            wait_for(c, lambda: options(c).get("format"), lambda f: f == first["params"].get("format", "jpeg"))
            check(dialog(c)["fields"]["dir"] == out, "the preset kept the folder: %r" % dialog(c)["fields"]["dir"])

            # A quality typed as 500 is held to 100.
            click(c, "button:exportFormat-0")
            slider_typed(c, "export.quality", "500")
            check(options(c).get("quality") <= 100, "the quality is held: %r" % options(c).get("quality"))

            click(c, "button:exportFormat-2")
            wait_for(c, lambda: options(c).get("format"), lambda f: f == "tiff")
            click(c, "button:exportBitDepth-0")
            check(options(c).get("bitDepth") == 16, "16 bits: %r" % dialog(c)["fields"])
            if dialog(c)["fields"]["formFlag"]:
                click_in_view(c, "check:exportFullSize")
            wait_for(c, lambda: dialog(c)["fields"]["formFlag"], lambda f: not f)
            slider_typed(c, "export.sizePx", "1024")
            wait_for(c, lambda: options(c).get("resize", {}), lambda r: r.get("value") == 1024)
            # The stored picture shows a folder of its own and no tooltip.
            typed_in_view(c, "field:exportFolder", "/srv/exports")
            wait_for(c, lambda: dialog(c)["fields"]["dir"], lambda d: d == "/srv/exports")
            in_view(c, "combo:exportPreset")
            # A click on the title takes the focus from the field.
            win = settled_window(c)
            c.call("ui.click", {"x": win[0] + win[2] / 2, "y": win[1] + 12})
            c.call("ui.move", {"x": 4, "y": 4})
            window_picture(c, workdir, "export")  # once at rest: no tooltip, no caret
            typed_in_view(c, "field:exportFolder", out)
            wait_for(c, lambda: dialog(c)["fields"]["dir"], lambda d: d == out)

            # The file names from a template; its number starts at 7.
            click_in_view(c, "export-naming")
            c.call("ui.key", {"key": "A", "cmd": True})
            base.input_taken(c)
            c.call("ui.text", {"text": "shot-{seq:2}"})
            wait_for(c, lambda: options(c).get("naming"), lambda n: n == "shot-{seq:2}")
            slider_typed(c, "export.startNumber", "7")
            wait_for(c, lambda: options(c).get("startNumber"), lambda n: n == 7)

            # The watermark and its preview.
            click_in_view(c, "check:exportWatermark")
            wait_for(c, lambda: widget_ids(c, "field:exportWmText"), bool)
            click_in_view(c, "field:exportWmText")
            c.call("ui.key", {"key": "A", "cmd": True})
            base.input_taken(c)
            c.call("ui.text", {"text": "Veloro"})
            wait_for(c, lambda: options(c).get("watermark", {}).get("text"), lambda t: t == "Veloro")
            click_in_view(c, "button:exportWmAnchor-4")
            wait_for(c, lambda: options(c).get("watermark", {}).get("anchor"), lambda a: a == "center")
            wait_for(c, lambda: widget_ids(c, "image:exportWatermarkPreview"), bool, tries=600)
            in_view(c, "image:exportWatermarkPreview")
            base.at_rest(c, os.path.join(workdir, "export-window.png"), headless=False)

            # Saving the options as a preset.
            click_in_view(c, "field:exportPresetName")
            c.call("ui.text", {"text": "Big TIFF"})
            base.input_taken(c)
            click_in_view(c, "button:exportSavePreset")
            listed = c.call("export.presets")
            listed = listed.get("presets", listed) if isinstance(listed, dict) else listed
            check(any(p["name"] == "Big TIFF" for p in listed), "the preset is saved: %r" % listed)

            # A folder that cannot be made: refused, the dialog stays, nothing written.
            typed_in_view(c, "field:exportFolder", os.path.join(blocker, "sub"))
            wait_for(c, lambda: dialog(c)["fields"]["dir"], lambda d: d.endswith("sub"))
            confirm(c)
            refusal = wait_for(c, lambda: c.call("ui.inspect")["toasts"], bool)
            check(dialog(c) is not None, "the dialog stays open after a refused export: %r" % refusal)
            check(not os.listdir(out), "nothing written: %r" % os.listdir(out))

            typed_in_view(c, "field:exportFolder", out)
            wait_for(c, lambda: dialog(c)["fields"]["dir"], lambda d: d == out)
            confirm(c)
            closed(c)
            files = wait_for(c, lambda: sorted(os.listdir(out)),
                             lambda f: len([n for n in f if n.endswith(".tif")]) == 2, tries=600)
            check(files == ["shot-07.tif", "shot-08.tif"], "the names from the template: %r" % files)
            for name in files:
                got = subprocess.run(["identify", "-format", "%w %h %z", os.path.join(out, name)],
                                     capture_output=True, text=True).stdout.split()
                w, h, depth = int(got[0]), int(got[1]), int(got[2])
                check(max(w, h) == 1024 and depth == 16, "%s: %dx%d at %d bits" % (name, w, h, depth))

            # An unknown preset: the command's own error, nothing written.
            try:
                c.call("app.export", {"preset": "No such preset", "dir": out})
                check(False, "an unknown preset is refused")
            except ui_client.ControlError as e:
                check("No such preset" in str(e) or "preset" in str(e), "the refusal: %s" % e)
            check(len(os.listdir(out)) == 2, "nothing more written: %r" % os.listdir(out))
            c.call("app.quit", {"discard": True})
        proc.wait(timeout=30)
    finally:
        base.end(proc)


def main():
    args = base.window_test_args(corpus=True)
    if base.tools_missing(args.xvfb):
        return base.SKIP
    base.demo_pictures_at_most(base.DEMO_ON_SCREEN)
    return base.run_window_test(args, "ov-smart-e2e-", smart_albums, after=base.corpus_step(args, export_files, "the export part"))


if __name__ == "__main__":
    sys.exit(main())
