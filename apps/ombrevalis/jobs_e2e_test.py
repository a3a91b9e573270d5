#!/usr/bin/env python3
"""Long commands run as jobs while the window keeps drawing, end to end.

A library on disk. A folder of the library gets 400 small PNGs made by the
test; folder.synchronize, asked for on a second connection, is answered
with its report once the job ends, while ui.inspect on the first
connection keeps answering, the activity card lists "Synchronizing folder"
with its count rising, and the end toast says how many were imported. A
full-size preview build waited for (`wait: true`) of a few large photos,
and their smart previews asked for without `background`, answer the same
way. An import of 400 more PNGs sent by command (library.import) answers
the new ids once its job ends, with "Importing" listed and its count
rising while ui.inspect keeps answering, and an end toast; with
`background` it answers at once. With automatic XMP writing on, a rating
given to the 400 is answered at once and their sidecars are written as a
job ("Writing XMP sidecars") while ui.inspect keeps answering; a second
rating given meanwhile is the one every sidecar ends with, each photo
written again only once; a sidecar that can't be written is named in the
end toast; and quitting right after a third rating writes every sidecar
first. While a job runs its card covers no part of the grid's title, at
1280 × 720 and 1920 × 1080, in English and in German (screenshots kept in
the working folder).

    jobs_e2e_test.py --program build/apps/ombrevalis/ombrevalis [--xvfb]

Exit status 77 (skipped) when a tool it needs is missing.
"""

import os
import subprocess
import sys
import time

import ui_e2e_test as base
from ui_e2e_test import check, wait_for

COUNT = 400
LARGE = 6


def paint_large(folder):
    """LARGE JPEGs of 4000 × 3000, each with a bar of its own."""
    return base.paint_bars(folder, LARGE, 4000, 3000, "BIG_%02d.jpg", (200, 500, 400, 2600, 200))


def jobs_of(report, kind):
    return [a for a in report["activity"] if a["kind"] == kind]


def follow(c, aside, kind):
    """Asks ui.inspect until the request aside was answered: what each
    answer said of the job of `kind`, and how long it took."""
    seen = []
    while not aside["done"].is_set():
        start = time.monotonic()
        r = c.call("ui.inspect")
        seen.append((time.monotonic() - start, jobs_of(r, kind)))
        # A short pause between asks: each ask runs a frame, which the
        # job's card makes the window paint.
        aside["done"].wait(0.01)
    return seen


def overlaps(a, b):
    return a[0] < b[0] + b[2] and b[0] < a[0] + a[2] and a[1] < b[1] + b[3] and b[1] < a[1] + a[3]


def card_clear_of_title(widgets, what):
    """The card's rows and the grid's title and count, drawn apart in one
    frame."""
    rows = [w["rect"] for w in widgets if w["id"].startswith("activity:row:")]
    title = [w["rect"] for w in widgets if w["id"] in ("grid:title", "grid:count")]
    check(rows and len(title) == 2, "%s: the card and the title are drawn: %r %r" % (what, rows, title))
    for r in rows:
        for t in title:
            check(not overlaps(r, t), "%s: the card %r covers the title's %r" % (what, r, t))


def synchronize(c, workdir, card):
    for i in range(COUNT):
        base.numbered_png(os.path.join(card, "IMG_%04d.png" % i), i)
    aside = base.asked_aside(c, "folder.synchronize", {"path": card})
    seen = follow(c, aside, "sync")
    check("reply" in aside, "the synchronisation answered: %r" % aside.get("error"))
    reply = aside["reply"]
    check(reply["imported"] == COUNT and reply["failed"] == [], "the report: %r" % reply)
    running = [s for s in seen if s[1]]
    counts = sorted({s[1][0]["done"] for s in running})
    slowest = max(s[0] for s in seen)
    print("synchronize: %d answers while it ran, counts %s, the slowest answer %.3f s" %
          (len(running), counts, slowest))
    # A quick machine synchronizes the 800 in a few tenths of a second: a
    # few answers with a rising count show the window was not held.
    check(len(running) >= 3, "ui.inspect answered while the folder was synchronized: %r" % seen[-3:])
    check(len(counts) >= 2, "the count rose: %r" % counts)
    check(all(s[1][0]["label"] == "Synchronizing folder" and s[1][0]["detail"] == "card" for s in running),
          "the activity lists the synchronisation: %r" % running[-1:])
    end = wait_for(c, lambda: c.call("ui.inspect")["toasts"], lambda t: t and t[0]["text"].startswith("card:"))[0]
    check(end["text"] == "card: Imported %d" % COUNT, "the end toast: %r" % end)
    photos = len(c.call("catalog.query", {"filter": {}, "limit": 10000})["photos"])
    check(photos == COUNT + 1 + LARGE, "the library holds them: %d" % photos)
    # With `background` the answer comes at once; the job's end is seen in
    # the activity list.
    started = c.call("folder.scanChanges", {"path": card, "background": True})
    check(started == {"background": True, "total": 0}, "answered at once: %r" % started)
    wait_for(c, lambda: jobs_of(c.call("ui.inspect"), "sync"), lambda j: not j)


def card_ids(c):
    photos = c.call("catalog.query", {"filter": {}, "limit": 10000})["photos"]
    ids = [p["id"] for p in photos if str(p.get("fileName", p.get("name", ""))).startswith("IMG_")]
    check(len(ids) == COUNT, "the card's photos: %d of %r" % (len(ids), photos[:1]))
    return sorted(ids)


def xmp_job(c, workdir, card):
    """Ratings of the 400 written into their sidecars as a job."""
    c.call("library.xmpPreferences", {"autoWrite": True})
    ids = card_ids(c)
    # A folder where one sidecar would go: that write fails, by its name.
    os.makedirs(os.path.join(card, "IMG_0007.xmp"))
    c.call("photo.rate", {"ids": ids, "rating": 4})
    seen, total, shot = [], 0, False
    while True:
        start = time.monotonic()
        r = c.call("ui.inspect")
        job = jobs_of(r, "xmp")
        seen.append((time.monotonic() - start, job))
        if not job:
            break
        total = max(total, job[0]["total"])
        if len(seen) == 2:
            # Changed again while the first writes go on.
            c.call("photo.rate", {"ids": ids, "rating": 2})
        if not shot and job[0]["done"] > 0:
            c.call("ui.set", {"language": "de"})
            wait_for(c, lambda: c.call("ui.widgets", {"filter": "activity:row:"}), bool)
            c.screenshot(os.path.join(workdir, "xmp-card-de.png"))
            c.call("ui.set", {"language": "en"})
            shot = True
    running = [s for s in seen if s[1]]
    counts = sorted({s[1][0]["done"] for s in running})
    print("xmp writes: %d answers while they ran, counts %s, total %d, the slowest answer %.3f s" %
          (len(running), counts[:3] + ["…"] + counts[-3:], total, max(s[0] for s in seen)))
    check(len(running) >= 5, "ui.inspect answered while the sidecars were written: %r" % seen[:3])
    check(len(counts) >= 2, "the count rose: %r" % counts)
    check(all(s[1][0]["label"] == "Writing XMP sidecars" for s in running), "the activity lists the writes: %r" %
          running[-1:])
    check(COUNT <= total < 2 * COUNT, "a photo waiting is written once: %d writes for %d photos" % (total, COUNT))
    ratings = base.sidecar_ratings(card, COUNT)
    wrong = {i: r for i, r in ratings.items() if r != 2 and i != 7}
    check(not wrong and ratings[7] is None, "every sidecar says 2: %r" % list(wrong.items())[:5])
    end = wait_for(c, lambda: c.call("ui.inspect")["toasts"], lambda t: t and "XMP" in t[0]["text"])[0]
    check(end["text"].startswith("Couldn't write 1 XMP sidecar: ") and "IMG_0007.xmp" in end["text"],
          "the failure is named: %r" % end)
    os.rmdir(os.path.join(card, "IMG_0007.xmp"))
    return ids


def answered_meanwhile(c, method, params, kind, label):
    """The reply to `method` asked for on a second connection, which comes
    once its job (of `kind`, listed as `label`) ended, while ui.inspect
    keeps answering."""
    aside = base.asked_aside(c, method, params)
    seen = follow(c, aside, kind)
    check("reply" in aside, "%s answered: %r" % (method, aside.get("error")))
    running = [s for s in seen if s[1]]
    print("%s: %d answers while it ran, the slowest answer %.3f s" % (method, len(running), max(s[0] for s in seen)))
    check(len(running) >= 2, "ui.inspect answered while %s ran: %r" % (method, seen[-3:]))
    check(all(s[1][0]["label"] == label for s in running), "the activity lists %s: %r" % (label, running[-1:]))
    return aside["reply"]


def waited_previews(c, ids):
    reply = answered_meanwhile(c, "library.buildPreviews", {"size": "full", "ids": ids, "wait": True}, "previews",
                               "Building previews")
    check(reply["total"] == LARGE and reply["done"] == LARGE and not reply["running"], "the build's end: %r" % reply)


def smart_previews(c, ids):
    reply = answered_meanwhile(c, "library.smartPreviews", {"ids": ids}, "smartPreviews", "Building smart previews")
    check(reply["built"] == LARGE and reply["failed"] == [], "the counts: %r" % reply)


def imported_by_command(c, workdir):
    shoot = os.path.join(workdir, "shoot")
    os.makedirs(shoot)
    for i in range(COUNT):
        base.numbered_png(os.path.join(shoot, "SHOT_%04d.png" % i), 20000 + i)
    before = len(c.call("catalog.query", {"filter": {}, "limit": 10000})["photos"])
    aside = base.asked_aside(c, "library.import", {"paths": [shoot], "mode": "add"})
    seen = follow(c, aside, "import")
    check("reply" in aside, "the import answered: %r" % aside.get("error"))
    reply = aside["reply"]
    check(len(reply["imported"]) == COUNT and reply["failed"] == [] and reply["duplicates"] == [],
          "the answer names the new photos: %r" % {k: v for k, v in reply.items() if k != "imported"})
    running = [s for s in seen if s[1]]
    counts = sorted({s[1][0]["done"] for s in running})
    print("library.import: %d answers while it ran, counts %s, the slowest answer %.3f s" %
          (len(running), counts[:3] + counts[-3:], max(s[0] for s in seen)))
    check(len(running) >= 2, "ui.inspect answered while the photos were imported: %r" % seen[-3:])
    check(len(counts) >= 2, "the count rose: %r" % counts)
    check(all(s[1][0]["label"] == "Importing" and s[1][0]["cancellable"] for s in running),
          "the activity lists the import: %r" % running[-1:])
    end = wait_for(c, lambda: c.call("ui.inspect")["toasts"], lambda t: t and t[0]["text"].startswith("Imported"))[0]
    check(end["text"] == "Imported %d photos" % COUNT, "the end toast: %r" % end)
    photos = len(c.call("catalog.query", {"filter": {}, "limit": 10000})["photos"])
    check(photos == before + COUNT, "the library holds them: %d" % photos)
    # With `background` the answer comes at once; the job's end is seen in
    # the activity list.
    started = c.call("library.import", {"paths": [os.path.join(workdir, "large")], "background": True})
    check(started == {"background": True, "total": 0}, "answered at once: %r" % started)
    wait_for(c, lambda: jobs_of(c.call("ui.inspect"), "import"), lambda j: not j)


# Every command the window runs as a job, asked for by ui.menu.invoke (the
# menus' road): command, its parameters from the photos (large ones, the
# card's) and the working folder, and its card's kind in the activity list.
MENU_JOBS = [
    ("faces.detect", lambda p: {"ids": p["large"]}, "detect"),
    ("photo.convertToDng", lambda p: {"ids": p["large"][:2]}, "convert"),
    ("photo.saveMetadataToFile", lambda p: {"ids": p["card"][:40]}, "read"),
    ("photo.editExternal", lambda p: {"ids": p["large"][:1], "bitDepth": 8, "dir": p["out"]}, "export"),
    ("merge.hdr", lambda p: {"ids": p["large"][:2], "preview": True}, "merge"),
    ("export.contactSheet", lambda p: {"ids": p["large"], "path": os.path.join(p["out"], "sheet.pdf")}, "export"),
    ("folder.synchronize", lambda p: {"path": p["card_folder"]}, "sync"),
    ("library.import", lambda p: {"paths": [p["more"]], "mode": "add"}, "import"),
]


def every_job_by_menu_invoke(c, workdir, large, card):
    """Each command that is a job in the window, asked for by ui.menu.invoke
    with `background`: answered at once as the job a click starts, listed
    in the activity list (where it is still running), and ended; smart
    previews and a preview build waited for (whose own `background` means
    something else) answer once their job ended, the window answering
    meanwhile."""
    out, more = os.path.join(workdir, "menu-out"), os.path.join(workdir, "menu-more")
    os.makedirs(out)
    os.makedirs(more)
    for i in range(40):
        base.numbered_png(os.path.join(more, "MORE_%04d.png" % i), 30000 + i)
    photos = {"large": large, "card": card_ids(c), "out": out, "card_folder": card, "more": more}
    c.call("library.select", {"ids": large, "active": large[0]})
    for command, params, kind in MENU_JOBS:
        started = c.call("ui.menu.invoke", {"command": command, "params": dict(params(photos), background=True)})
        check(isinstance(started, dict) and started.get("background") is True,
              "%s by ui.menu.invoke starts its job: %r" % (command, started))
        wait_for(c, lambda: jobs_of(c.call("ui.inspect"), kind), lambda j: not j, tries=1500)
        print("%s by ui.menu.invoke: %r" % (command, started))
    # Two whose own `background` says something else: their answer comes
    # when their job ends, the window answering meanwhile.
    # (The card's photos, which have neither yet.)
    reply = answered_meanwhile(c, "ui.menu.invoke", {"command": "library.smartPreviews",
                                                     "params": {"ids": photos["card"][:200]}},
                               "smartPreviews", "Building smart previews")
    check(reply["failed"] == [], "the smart previews by ui.menu.invoke: %r" % reply)
    reply = answered_meanwhile(c, "ui.menu.invoke", {"command": "library.buildPreviews",
                                                     "params": {"size": "full", "ids": photos["card"][200:],
                                                                "wait": True}},
                               "previews", "Building previews")
    check(reply["done"] == 200 and not reply["running"], "the preview build by ui.menu.invoke: %r" % reply)
    base.no_toast(c)


def card_shots(c, workdir, ids):
    """A job's card beside the grid's title at two sizes, in two languages."""
    for language in ("en", "de"):
        c.call("ui.set", {"language": language})
        for width, height in ((1280, 720), (1920, 1080)):
            c.call("ui.resize", {"width": width, "height": height})
            base.settled(c, "grid:title")
            out = os.path.join(workdir, "out-%s-%d" % (language, width))
            c.call("app.export", {"ids": ids, "dir": out, "background": True, "format": "tiff", "bitDepth": 16})
            drawn = wait_for(c, lambda: c.call("ui.widgets", {"filter": ""}),
                             lambda ws: any(w["id"].startswith("activity:row:") for w in ws))
            c.screenshot(os.path.join(workdir, "card-%s-%dx%d.png" % (language, width, height)))
            card_clear_of_title(drawn, "%s at %d × %d" % (language, width, height))
            job = jobs_of(c.call("ui.inspect"), "export")
            if job:
                c.call("activity.cancel", {"id": job[0]["id"]})
            wait_for(c, lambda: c.call("ui.inspect")["export"]["running"], lambda r: r is None, tries=600)
    c.call("ui.set", {"language": "en"})


def scenario(c, workdir, large):
    c.call("ui.resize", {"width": 1280, "height": 720})
    card = os.path.join(workdir, "card")
    os.makedirs(card)
    base.numbered_png(os.path.join(card, "first.png"), 9999)
    first = c.call("library.import", {"paths": [os.path.join(card, "first.png")], "mode": "add"})["imported"]
    big = c.call("library.import", {"paths": large, "mode": "add"})["imported"]
    check(len(first) == 1 and len(big) == LARGE, "the photos were added: %r %r" % (first, big))
    c.call("view.photoGrid")
    c.call("library.source", {"kind": "all"})
    synchronize(c, workdir, card)
    held_ids = xmp_job(c, workdir, card)
    waited_previews(c, sorted(big))
    smart_previews(c, sorted(big))
    imported_by_command(c, workdir)
    every_job_by_menu_invoke(c, workdir, sorted(big), card)
    card_shots(c, workdir, sorted(big))
    # Quitting right after a change writes its sidecars first.
    c.call("photo.rate", {"ids": held_ids, "rating": 5})


def main():
    args = base.window_test_args()
    if base.tools_missing(args.xvfb, ("convert",)):
        return base.SKIP
    held = {}

    def prepare(workdir):
        held["large"] = paint_large(os.path.join(workdir, "large"))
        # The face tests' stand-in detector, for Detect Faces.
        subprocess.run([os.path.join(os.path.dirname(args.program), "face_test_models"),
                        os.path.join(workdir, "config", "models"), workdir], check=True)
        return ["--library", os.path.join(workdir, "library"), "--no-demo"]

    def after(workdir):
        ratings = base.sidecar_ratings(os.path.join(workdir, "card"), COUNT)
        wrong = {i: r for i, r in ratings.items() if r != 5}
        check(not wrong, "every sidecar was written before the program ended: %r" % list(wrong.items())[:5])

    return base.run_window_test(args, "ov-jobs-e2e-", lambda c, w: scenario(c, w, held["large"]), prepare, after)


if __name__ == "__main__":
    sys.exit(main())
