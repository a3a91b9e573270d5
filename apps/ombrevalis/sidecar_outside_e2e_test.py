#!/usr/bin/env python3
"""Sidecars another program edits, and sidecar writes cut by a kill, end to end.

exiftool plays the other program, on a library on disk with automatic XMP
writing on:
  (a) the program writes a sidecar and quits; exiftool changes the rating
      and the label and adds a keyword; started again, a flag given to the
      photo keeps all three, in the sidecar and in the library;
  (b) a sidecar that came with the photo, edited while the program runs,
      then the photo's first write: the edit stays;
  (c) the program adds the keyword "first", exiftool adds "fromOther", the
      program adds "mine": all three are in the sidecar and the library;
and when exiftool and the user change the same rating, the user's newer one
is written and the notice names the photo (looked at in German); a JPEG
whose own file holds XMP, without a sidecar, read from the Photo menu:
the toast says only a raw's own XMP is read back.

Then a few photos (fewer than the sixteen written inside the command) are
rated again and again and the program is killed (SIGKILL) at random
moments of those writes; after each restart, once the window is at rest,
every sidecar holds the library's rating.

    sidecar_outside_e2e_test.py --program build/apps/ombrevalis/ombrevalis [--xvfb]

Exit status 77 (skipped) when exiftool or ImageMagick is missing.
"""

import json
import os
import random
import subprocess
import sys
import time

import ui_e2e_test as base
from ui_e2e_test import check, wait_for

KILL_ROUNDS = 12
FEW = 6


def exif(*args):
    subprocess.run(["exiftool", "-q", "-overwrite_original"] + list(args), check=True)


def read_tags(side):
    """[rating, label, keywords joined by commas] as exiftool reads them ("" for none)."""
    out = json.loads(subprocess.run(["exiftool", "-j", "-sep", ",", "-XMP-xmp:Rating", "-XMP-xmp:Label",
                                     "-XMP-dc:Subject", side], capture_output=True, text=True, check=True).stdout)[0]
    return [str(out.get(k, "")) for k in ("Rating", "Label", "Subject")]


def send_only(c, method, params):
    """Sends a request without waiting for its reply."""
    message = {"token": c.token, "method": method, "id": c.next_id, "params": params}
    c.next_id += 1
    c.sock.sendall(json.dumps(message).encode("utf-8") + b"\n")


def notices(c):
    return [n["text"] for n in c.call("ui.inspect")["notices"]]


def outside_orders(program, here, xvfb):
    photos = os.path.join(here, "photos")
    library = os.path.join(here, "lib")
    os.makedirs(photos)
    for name, colour in (("a", "#5080b0"), ("b", "#b08050"), ("c", "#50b080")):
        subprocess.run(["convert", "-size", "96x64", "xc:" + colour, "-quality", "95",
                        os.path.join(photos, name + ".jpg")], check=True)
    # (b)'s sidecar came with the photo.
    exif("-o", os.path.join(photos, "b.xmp"), "-XMP-xmp:Rating=2", os.path.join(photos, "b.jpg"))
    side = {n: os.path.join(photos, n + ".xmp") for n in "abc"}

    proc, c = base.start_on(program, here, xvfb, library)
    with c:
        c.call("library.xmpPreferences", {"autoWrite": True})
        report = c.call("library.import", {"paths": [photos], "mode": "add"})
        ids = {}
        for ident in report["imported"]:
            ids[c.call("photo.inspect", {"id": ident})["file_name"][0]] = ident
        check(sorted(ids) == ["a", "b", "c"], "three photos: %r" % ids)
        c.call("photo.rate", {"id": ids["a"], "rating": 3})
        c.call("photo.setMeta", {"ids": [ids["c"]], "addKeywords": ["first"]})
        wait_for(c, lambda: os.path.exists(side["a"]) and os.path.exists(side["c"]), bool)
        # (b): edited while the program runs, before its first write.
        exif("-XMP-xmp:Rating=4", "-XMP-dc:Subject+=fromCard", side["b"])
        c.call("photo.flag", {"id": ids["b"], "flag": "pick"})
        check(read_tags(side["b"]) == ["4", "", "fromCard"], "(b) the other program's values stayed: %r" %
              read_tags(side["b"]))
        base.quit_and_wait(c, proc)

    # (a) and (c): edited while the program is not running.
    exif("-XMP-xmp:Rating=1", "-XMP-xmp:Label=Purple", "-XMP-dc:Subject+=fromOther", side["a"])
    exif("-XMP-dc:Subject+=fromOther", side["c"])
    proc, c = base.start_on(program, here, xvfb, library)
    with c:
        c.call("photo.flag", {"id": ids["a"], "flag": "pick"})
        c.call("photo.setMeta", {"ids": [ids["c"]], "addKeywords": ["mine"]})
        check(read_tags(side["a"]) == ["1", "Purple", "fromOther"], "(a) the other program's values stayed: %r" %
              read_tags(side["a"]))
        check("pick" in open(side["a"], encoding="utf-8").read(), "(a) the new flag is written")
        p = c.call("photo.inspect", {"id": ids["a"]})
        check(p["rating"] == 1 and p["label"] == "purple" and "fromOther" in p["meta"]["keywords"],
              "(a) the library took them in: %r" % [p["rating"], p["label"], p["meta"]["keywords"]])
        got = sorted(read_tags(side["c"])[2].split(","))
        check(got == ["first", "fromOther", "mine"], "(c) both programs' keywords: %r" % got)
        check(sorted(c.call("photo.inspect", {"id": ids["c"]})["meta"]["keywords"]) == ["first", "fromOther", "mine"],
              "(c) in the library too")
        base.quit_and_wait(c, proc)

    # Both change a's rating: the user's newer one is written, a is named.
    exif("-XMP-xmp:Rating=2", side["a"])
    proc, c = base.start_on(program, here, xvfb, library)
    with c:
        c.call("ui.resize", {"width": 1280, "height": 800})
        c.call("app.language.german")
        c.call("photo.rate", {"id": ids["a"], "rating": 5})
        check(read_tags(side["a"])[0] == "5", "the user's newer rating: %r" % read_tags(side["a"]))
        texts = wait_for(c, lambda: notices(c), lambda n: any("a.jpg" in t for t in n))
        check(any("du hier seitdem auch geändert hast" in t for t in texts), "the notice names a.jpg: %r" % texts)
        wait_for(c, lambda: base.widget_ids(c), lambda i: "button:noticeOk" in i)
        base.settled(c, "button:noticeOk")
        c.screenshot(os.path.join(here, "outside-value-replaced-de.png"))
        c.call("ui.clickWidget", {"id": "button:noticeOk"})
        read_embedded_only_of_raws(c, here)
        base.quit_and_wait(c, proc)


def read_embedded_only_of_raws(c, here):
    """A JPEG whose own file holds XMP (exiftool wrote a title into it) and
    that has no sidecar: Photo ▸ Read Metadata from File says in the window,
    in German, that only a raw's own XMP is read back."""
    folder = os.path.join(here, "embedded")
    os.makedirs(folder)
    jpeg = os.path.join(folder, "d.jpg")
    subprocess.run(["convert", "-size", "96x64", "xc:#806040", jpeg], check=True)
    exif("-XMP-dc:Title=Written by exiftool", jpeg)
    c.call("library.xmpPreferences", {"autoWrite": False})
    ident = c.call("library.import", {"paths": [folder], "mode": "add"})["imported"][0]
    c.call("library.select", {"ids": [ident]})
    wait_for(c, lambda: c.call("ui.inspect")["selection"], lambda got: got == [ident])
    base.no_toast(c)
    base.input_taken(c)
    c.call("ui.clickWidget", {"id": "menu:Photo"})
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "menu-level:1"}), bool)
    base.settled(c, "menu-level:1")
    base.settled(c, "menuitem:photo.readMetadataFromFile")
    c.call("ui.clickWidget", {"id": "menuitem:photo.readMetadataFromFile"})
    toasts = wait_for(c, lambda: c.call("ui.inspect")["toasts"], bool)
    want = ("1 fehlgeschlagen: keine XMP-Filialdatei: das XMP in der Datei selbst wird nur aus Raw- und DNG-Dateien "
            "zurückgelesen")
    check(toasts[-1]["text"] == want, "the read says what is true: %r" % toasts)
    c.screenshot(os.path.join(here, "read-embedded-de.png"))


def inline_writes_killed(program, here, xvfb):
    card = os.path.join(here, "few")
    library = os.path.join(here, "few-lib")
    base.numbered_card(card, FEW)
    proc, c = base.start_on(program, here, xvfb, library)
    c.call("library.xmpPreferences", {"autoWrite": True})
    ids = c.call("library.import", {"paths": [card], "mode": "add"})["imported"]
    check(len(ids) == FEW, "the photos were added: %d" % len(ids))
    c.call("photo.rate", {"ids": ids, "rating": 1})
    rng = random.Random(20261230)
    stale_at_kill = 0
    for round_ in range(KILL_ROUNDS):
        rating = 2 + round_ % 4
        # Answered once the library and the sidecars are written: the kill
        # lands before, between or inside those writes.
        send_only(c, "photo.rate", {"ids": ids, "rating": rating})
        time.sleep(rng.uniform(0.0, 0.04))
        base.kill(proc)
        c.close()
        got = base.sidecar_ratings(card, FEW)
        stale_at_kill += len(set(got.values())) > 1
        proc, c = base.start_on(program, here, xvfb, library)
        ratings = [c.call("photo.inspect", {"id": i})["rating"] for i in ids]
        check(len(set(ratings)) == 1, "one command, all or nothing: %r" % ratings)
        want = ratings[0]
        # What a kill left unwritten is written once the window is at rest.
        wait_for(c, lambda: base.sidecar_ratings(card, FEW, check_whole=True), lambda r: set(r.values()) == {want},
                 tries=300)
    print("%d kills; %d left the sidecars disagreeing at the kill" % (KILL_ROUNDS, stale_at_kill))
    base.quit_and_wait(c, proc)


def scenario(program, here, xvfb):
    outside_orders(program, here, xvfb)
    inline_writes_killed(program, here, xvfb)


if __name__ == "__main__":
    sys.exit(base.folder_test_main("ov-sidecar-outside-e2e-", scenario, ("convert", "exiftool")))
