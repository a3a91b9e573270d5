#!/usr/bin/env python3
"""The right dock's inspector pages end to end, driven as a person would.

Starts `ombrevalis --memory --control 0` (SDL's offscreen driver, or
`xvfb-run -a` with --xvfb) on the demo library and drives it with
scripts/ui_client.py: shows every page of the dock and looks for its
controls; types a title on the info page; refuses a bad GPS text; types
keywords on the keywords page and unticks one in the Keyword List; drags
one keyword row onto another; and shows the empty state without a photo.
The info, keywords and crop pages are compared with stored pictures
(ImageMagick, as in ui_e2e_test.py). Corpus JPEGs with camera data (one
given a GPS position with exiftool) show their camera card and position.

    inspector_e2e_test.py --program build/apps/ombrevalis/ombrevalis [--xvfb]

With OMBREVALIS_UPDATE_GOLDEN=1 the stored pictures are written instead.
Exit status 77 (skipped) when a tool it needs is missing.
"""

import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ui_e2e_test as base  # noqa: E402
from ui_e2e_test import check, wait_for, Failure, SKIP  # noqa: E402

ui_client = base.ui_client

CORPUS = base.corpus_root()
CAMERA_JPEG = "jpeg/exif-samples/Canon_40D.jpg"

PAGES = {
    "info": ["field:title", "field:caption", "field:gps", "label:red", "button:allMetadata", "field:copyrightStatus"],
    "versions": ["button:versionCreate", "button:versionsTab-named", "button:versionsTab-auto"],
    "activity": [],
    "crop": ["button:cropLock", "button:cropRotateLeft", "button:cropFlipH", "cropAngleField", "button:upright-off",
             "slider:geometry.vertical"],
    "remove": ["button:removeMode-heal", "button:findDust", "slider:ui.removeSize"],
    "redEye": ["button:eyeMode-red", "button:eyeMode-pet"],
    "keywords": ["field:keyword", "keywordView:keywords", "keywordList:topLevel", "field:keywordFilter"],
    "edit": ["slider:light.exposure"],
}


def ids(c, prefix):
    return [w["id"] for w in c.call("ui.widgets", {"filter": prefix})]


def show(c, page, want):
    c.call("ui.set", {"right": page})
    for wid in want:
        wait_for(c, lambda: ids(c, wid), lambda got: wid in got)


def meta(c):
    return c.call("photo.inspect", {})["meta"]


def panel_shot(c, workdir, name):
    panel = c.call("ui.widgets", {"filter": "panel:right_panel"})[0]["rect"]
    c.call("ui.move", {"x": panel[0] + panel[2] / 2, "y": panel[1] + panel[3] / 2})
    for _ in range(4):
        c.call("ui.scroll", {"dy": 2000})
    base.input_taken(c)
    shot = os.path.join(workdir, "window.png")
    c.call("ui.move", {"x": 5, "y": 500})
    base.at_rest(c, shot)
    panel = base.settled(c, "panel:right_panel")
    out = os.path.join(workdir, name)
    x, y, w, h = (int(round(v)) for v in panel)
    subprocess.run(["convert", shot, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", out], check=True)
    return out


def reveal(c, wid):
    """Scrolls the dock until the widget is inside the window."""
    height = c.call("ui.inspect")["window"][1]
    panel = c.call("ui.widgets", {"filter": "panel:right_panel"})[0]["rect"]
    for _ in range(30):
        r = wait_for(c, lambda: c.call("ui.widgets", {"filter": wid}), bool)[0]["rect"]
        if r[1] >= panel[1] + 40 and r[1] + r[3] <= min(height, panel[1] + panel[3]) - 40:
            return
        c.call("ui.move", {"x": panel[0] + panel[2] / 2, "y": panel[1] + panel[3] / 2})
        c.call("ui.scroll", {"dy": -150 if r[1] > panel[1] + 40 else 150})
        base.input_taken(c)
    raise Failure("could not scroll %s into view" % wid)


def type_into(c, field, text, key="Enter"):
    base.apart(c)
    reveal(c, field)
    base.settled(c, field)
    c.call("ui.clickWidget", {"id": field})
    base.input_taken(c)  # the field has the focus
    c.call("ui.key", {"key": "A", "cmd": True})
    c.call("ui.text", {"text": text})
    if key:
        c.call("ui.key", {"key": key})


def scenario(c, workdir):
    wait_for(c, lambda: c.call("ui.inspect")["active"], bool)
    active = c.call("ui.inspect")["active"]
    c.call("library.select", {"ids": [active]})
    c.call("ui.set", {"histogram": False})

    # Every page, with its controls.
    for page, want in PAGES.items():
        show(c, page, want)
    c.call("history.clear", {})
    show(c, "activity", ["history:0"])
    c.call("version.create", {})
    show(c, "versions", ["version:0"])

    # The info page: a title typed for the active photo only.
    show(c, "info", PAGES["info"])
    others = [p for p in base.query_ids(c) if p != active][:1]
    before_other = c.call("photo.inspect", {"id": others[0]})["meta"]["title"] if others else None
    type_into(c, "field:title", "Dusk over the lake")
    wait_for(c, lambda: meta(c)["title"], lambda t: t == "Dusk over the lake")
    if others:
        check(c.call("photo.inspect", {"id": others[0]})["meta"]["title"] == before_other, "another photo keeps its title")
    # A bad GPS text is refused with a toast; the photo keeps its position.
    gps = meta(c).get("gps")
    type_into(c, "field:gps", "200, 400")
    toast = wait_for(c, lambda: c.call("ui.inspect").get("toasts"), bool)
    check("`200, 400`" in toast[0]["text"], "the refusal names the text: %r" % (toast,))
    check(meta(c).get("gps") == gps, "the position is unchanged: %r" % meta(c).get("gps"))
    c.call("ui.key", {"key": "Escape"})
    c.call("ui.clickWidget", {"id": "field:title"})
    c.call("ui.key", {"key": "Escape"})
    base.against_golden(panel_shot(c, workdir, "right_info.png"), "right_info.png")

    # The crop page: an aspect of "0" changes nothing.
    show(c, "crop", PAGES["crop"])
    base.against_golden(panel_shot(c, workdir, "right_crop.png"), "right_crop.png")
    crop_before = c.call("photo.inspect", {})["develop"]["crop"]
    c.call("ui.clickWidget", {"id": "dropdown:cropAspect"})
    wait_for(c, lambda: ids(c, "field:cropCustomW"), bool)
    type_into(c, "field:cropCustomW", "0", key=None)
    base.settled(c, "button:cropCustomApply")
    c.call("ui.clickWidget", {"id": "button:cropCustomApply"})
    base.input_taken(c)
    crop_after = c.call("photo.inspect", {})["develop"]["crop"]
    check(crop_after == crop_before, "an aspect of 0 changes nothing: %r, %r" % (crop_before, crop_after))
    c.call("ui.key", {"key": "Escape"})

    # The keywords page: "sky, sea" adds both; unticking sky removes it.
    show(c, "keywords", PAGES["keywords"])
    type_into(c, "field:keyword", "sky, sea")
    wait_for(c, lambda: [k.lower() for k in meta(c)["keywords"]], lambda k: "sky" in k and "sea" in k)
    type_into(c, "field:keywordFilter", "sky", key=None)
    wait_for(c, lambda: ids(c, "keywordRow:"), lambda got: got == ["keywordRow:sky"])
    base.apart(c)
    base.settled(c, "keywordCheck:sky")
    c.call("ui.clickWidget", {"id": "keywordCheck:sky"})
    wait_for(c, lambda: [k.lower() for k in meta(c)["keywords"]], lambda k: "sky" not in k and "sea" in k)
    # Alt and the slot's number toggle a keyword of the set: sky's slot is
    # the one neither on nor empty; pressed twice, sky comes and goes.
    # The set's buttons follow the removal on a later frame: wait for them.
    def slots_off():
        slots = [w.split(":")[1] for w in ids(c, "kwSet:")]
        on = [w.split(":")[1] for w in ids(c, "kwSetOn:")]
        empty = ids(c, "kwSetEmpty:")
        return [i for i in slots if i not in on and "kwSetEmpty:" + i not in empty]
    off = wait_for(c, slots_off, lambda o: len(o) == 1)
    for back in (True, False):
        base.apart(c)
        c.call("ui.key", {"key": off[0], "alt": True})
        wait_for(c, lambda: [k.lower() for k in meta(c)["keywords"]], lambda k: ("sky" in k) == back and "sea" in k)
    type_into(c, "field:keywordFilter", "", key="Backspace")
    wait_for(c, lambda: ids(c, "keywordRow:"), lambda got: len(got) > 1)
    base.against_golden(panel_shot(c, workdir, "right_keywords.png"), "right_keywords.png")

    # A keyword row dragged onto another moves it there; the list follows.
    rows = [w for w in ids(c, "keywordRow:") if "|" not in w]
    dragged, target = rows[0].split(":", 1)[1], rows[1].split(":", 1)[1]
    reveal(c, "keywordRow:" + target)
    dest = base.settled(c, "keywordRow:" + target)
    base.apart(c)
    c.call("ui.dragWidget", {"id": "keywordRow:" + dragged, "toX": dest[0] + dest[2] / 2, "toY": dest[1] + dest[3] / 2,
                             "steps": 8})
    moved = target + "|" + dragged
    wait_for(c, lambda: ids(c, "keywordRow:"), lambda got: "keywordRow:" + moved in got)
    opened = c.call("ui.set", {})["keywordListOpen"]
    check(target.lower() in opened, "the new parent is open: %r" % opened)

    # Without a photo: the empty state.
    c.call("library.select", {"ids": []})
    show(c, "info", [])
    wait_for(c, lambda: ids(c, "grid:empty"), bool)

    corpus_photos(c, workdir)


def corpus_photos(c, workdir):
    """A corpus JPEG with camera data, and a copy of it given a position."""
    path = os.path.abspath(os.path.join(CORPUS, CAMERA_JPEG))
    if not os.path.exists(path):
        print("corpus file %s is absent: skipped" % CAMERA_JPEG)
        return
    placed = os.path.join(workdir, "placed.jpg")
    shutil.copyfile(path, placed)
    if shutil.which("exiftool"):
        subprocess.run(["exiftool", "-q", "-overwrite_original", "-GPSLatitude=33.8688", "-GPSLatitudeRef=S",
                        "-GPSLongitude=151.2093", "-GPSLongitudeRef=E", placed], check=True)
    got = c.call("library.import", {"paths": [path, placed], "mode": "add"})
    check(len(got["imported"]) == 2, "both imported: %r" % got)
    c.call("library.select", {"ids": [got["imported"][0]]})
    wait_for(c, lambda: c.call("ui.inspect")["active"], lambda a: a == got["imported"][0])
    show(c, "info", ["field:title"])
    check("Canon" in meta(c)["camera"], "the camera is read: %r" % meta(c)["camera"])
    if shutil.which("exiftool"):
        c.call("library.select", {"ids": [got["imported"][1]]})
        wait_for(c, lambda: meta(c).get("gps"), bool)
        wait_for(c, lambda: ids(c, "button:showOnMap"), bool)
        lat, lon = meta(c)["gps"]
        check(abs(lat + 33.8688) < 1e-4 and abs(lon - 151.2093) < 1e-4, "the position: %r" % ((lat, lon),))


def main():
    args = base.window_test_args()
    if base.tools_missing(args.xvfb):
        return SKIP
    base.demo_pictures_at_most(base.DEMO_ON_SCREEN)
    return base.run_window_test(args, "ov-inspector-e2e-", scenario)


if __name__ == "__main__":
    sys.exit(main())
