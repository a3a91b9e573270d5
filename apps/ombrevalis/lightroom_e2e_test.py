#!/usr/bin/env python3
"""Importing a Lightroom Classic catalog in the window, over the control channel.

A library on disk in a temporary folder; two corpus JPEGs and a catalog of
them made with Python's sqlite3 (ratings, a pick, a collection). The import
starts as a background task, is awaited through its status, adds the two photos with a toast, leaves the catalog
file unchanged, writes the import index and source archive into the
library's Interop folder, and one undo takes it back. Then a catalog of
50,000 photos whose files are elsewhere: while they are filed into the
library ("Adding Lightroom photos…") ui.inspect keeps answering, no frame
takes 150 ms, and a virtual copy (Photo ▸ Virtual Copy), an import over
the channel and an HDR merge filed meanwhile are kept beside them; undo
takes them back. A catalog naming one file in five ways brings in one
photo, and a move of it leaves nothing missing. Between them a catalog of one photo tagged with
160,000 keywords: the photo keeps 4,096, the warning names it, and no
frame takes half a second. Before them a careless catalog in German: the
end toast counts its warnings and its button lists them. (Cancelling and the refused second start depend
on timing and are pinned by the unit tests.)

    lightroom_e2e_test.py --program build/apps/ombrevalis/ombrevalis [--xvfb] [--corpus DIR]

Exit status 77 (skipped) without the corpus.
"""

import os
import shutil
import sqlite3
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ui_e2e_test as e2e  # noqa: E402
from ui_e2e_test import check, wait_for, widget_ids  # noqa: E402

ui_client = e2e.ui_client
SKIP = 77


def create_tables(x):
    """The tables of a Lightroom catalog the import reads."""
    x("CREATE TABLE AgLibraryRootFolder (id_local INTEGER PRIMARY KEY, id_global UNIQUE NOT NULL, absolutePath UNIQUE NOT NULL DEFAULT '', name NOT NULL DEFAULT '', relativePathFromCatalog)")
    x("CREATE TABLE AgLibraryFolder (id_local INTEGER PRIMARY KEY, id_global UNIQUE NOT NULL, pathFromRoot NOT NULL DEFAULT '', rootFolder INTEGER NOT NULL DEFAULT 0, visibility INTEGER)")
    x("CREATE TABLE AgLibraryFile (id_local INTEGER PRIMARY KEY, id_global UNIQUE NOT NULL, baseName NOT NULL DEFAULT '', extension NOT NULL DEFAULT '', folder INTEGER NOT NULL DEFAULT 0, idx_filename NOT NULL DEFAULT '', originalFilename NOT NULL DEFAULT '')")
    x("CREATE TABLE Adobe_images (id_local INTEGER PRIMARY KEY, id_global UNIQUE NOT NULL, captureTime, colorLabels NOT NULL DEFAULT '', fileFormat NOT NULL DEFAULT 'unset', masterImage INTEGER, orientation, pick NOT NULL DEFAULT 0, rating, rootFile INTEGER NOT NULL DEFAULT 0)")
    x("CREATE TABLE AgLibraryCollection (id_local INTEGER PRIMARY KEY, creationId NOT NULL DEFAULT '', name NOT NULL DEFAULT '', parent INTEGER, systemOnly NOT NULL DEFAULT '')")
    x("CREATE TABLE AgLibraryCollectionImage (id_local INTEGER PRIMARY KEY, collection INTEGER NOT NULL DEFAULT 0, image INTEGER NOT NULL DEFAULT 0, positionInCollection)")


def make_catalog(path, photos):
    con = sqlite3.connect(path, isolation_level=None)
    x = con.execute
    create_tables(x)
    x("INSERT INTO AgLibraryRootFolder VALUES (1, 'R1', ?, 'Pictures', NULL)", (photos + "/",))
    x("INSERT INTO AgLibraryFolder VALUES (2, 'F2', '', 1, NULL)")
    for i, name in enumerate(["a.jpg", "b.jpg"]):
        x("INSERT INTO AgLibraryFile VALUES (?, ?, ?, 'jpg', 2, ?, ?)", (10 + i, "F%d" % i, name[:-4], name, name))
        x("INSERT INTO Adobe_images VALUES (?, ?, NULL, 'Red', 'JPG', NULL, 'AB', ?, ?, ?)",
          (20 + i, "U%d" % i, [1, 0][i], [4, 2][i], 10 + i))
        x("INSERT INTO AgLibraryCollectionImage VALUES (?, 1, ?, ?)", (i + 1, 20 + i, str(i)))
    x("INSERT INTO AgLibraryCollection VALUES (1, 'com.adobe.ag.library.collection', 'Trip', NULL, 0)")
    con.close()


BIG = 50000


def make_big_catalog(path, photos):
    """BIG images under `photos` (not on disk), rated 0 to 5, 1,000 of
    them in a collection."""
    con = sqlite3.connect(path, isolation_level=None)
    x = con.execute
    create_tables(x)
    x("INSERT INTO AgLibraryRootFolder VALUES (1, 'R1', ?, 'Elsewhere', NULL)", (photos + "/",))
    x("INSERT INTO AgLibraryFolder VALUES (2, 'F2', '', 1, NULL)")
    x("BEGIN")
    con.executemany("INSERT INTO AgLibraryFile VALUES (?, ?, ?, 'jpg', 2, ?, ?)",
                    ((100000 + i, "BF%d" % i, "IMG_%05d" % i, "IMG_%05d.jpg" % i, "IMG_%05d.jpg" % i)
                     for i in range(BIG)))
    con.executemany("INSERT INTO Adobe_images VALUES (?, ?, '2024-06-01T10:00:00', '', 'JPG', NULL, 'AB', 0, ?, ?)",
                    ((200000 + i, "BU%d" % i, i % 6, 100000 + i) for i in range(BIG)))
    con.executemany("INSERT INTO AgLibraryCollectionImage VALUES (?, 1, ?, ?)",
                    ((i + 1, 200000 + i, str(i)) for i in range(1000)))
    x("INSERT INTO AgLibraryCollection VALUES (1, 'com.adobe.ag.library.collection', 'Big trip', NULL, 0)")
    x("COMMIT")
    con.close()


def big_import(c, workdir):
    """The big catalog through the window's job: no frame takes 150 ms from
    the start through the end, ui.inspect answering all the while, and the
    end shows the toast and the photos. While its photos are filed, Photo ▸
    Virtual Copy, an import over the channel and an HDR merge are filed too:
    each is kept beside the import."""
    big = os.path.join(workdir, "Big.lrcat")
    make_big_catalog(big, os.path.join(workdir, "elsewhere"))
    c.call("library.source", {"kind": "all"})
    bracket = brackets(workdir)
    meanwhile = c.call("library.import", {"paths": bracket, "mode": "add"})["imported"]
    extra = os.path.join(workdir, "photos", "extra.jpg")
    shutil.copyfile(os.path.join(workdir, "photos", "a.jpg"), extra)
    before = total(c)
    # The grid of the photos added last, as the import's end shows them.
    c.call("view.photoGrid")
    c.call("library.source", {"kind": "recentlyAdded"})
    shown = lambda: {w["id"] for w in c.call("ui.widgets", {"filter": "thumb:"})}
    earlier = shown()
    seen = []

    def ask():
        start = time.monotonic()
        r = c.call("ui.inspect")
        jobs = [a for a in r["activity"] if a["kind"] == "lightroom"]
        seen.append((time.monotonic() - start, jobs[0]["detail"] if jobs else None, r["perf"]["updateCpuMs"] or 0))
        return r, jobs

    ask()
    c.call("library.importLightroom", {"path": big})
    filed_meanwhile = False
    while True:
        r, jobs = ask()
        if not jobs:
            break
        if not filed_meanwhile and jobs[0]["detail"] == "Adding Lightroom photos…":
            filed_meanwhile = True
            c.call("library.select", {"ids": meanwhile[:1], "active": meanwhile[0]})
            c.call("ui.clickWidget", {"id": "menu:Photo"})
            wait_for(c, lambda: widget_ids(c, "menuitem:photo.virtualCopy"), bool)
            # Clicked once the entry is at rest.
            e2e.settled(c, "menuitem:photo.virtualCopy")
            c.call("ui.clickWidget", {"id": "menuitem:photo.virtualCopy"})
            # The copy made is the active photo.
            wait_for(c, lambda: c.call("library.state")["selection"].get("active"), lambda a: a != meanwhile[0])
            c.call("library.import", {"paths": [extra], "mode": "add"})
            c.call("merge.hdr", {"ids": meanwhile})
    check(filed_meanwhile, "the import filed its photos over frames")
    # The frames after the end, while the window takes the photos in, until
    # the grid draws them.
    toasts = [t["text"] for t in r["toasts"]]
    thumbs = set()
    for _ in range(300):
        r, _ = ask()
        toasts += [t["text"] for t in r["toasts"]]
        thumbs = shown() - earlier
        if thumbs:
            break
    filing = [s for s in seen if s[1] == "Adding Lightroom photos…"]
    slowest = max(s[0] for s in seen)
    longest = max(seen, key=lambda s: s[2])
    print("big import: %d answers, %d while the photos were filed, the slowest answers %s s, the longest frames "
          "%s (load %.1f)" %
          (len(seen), len(filing), ", ".join("%.3f (%s)" % s[:2] for s in sorted(seen, key=lambda s: -s[0])[:3]),
           ", ".join("%.1f ms (%s)" % (s[2], s[1]) for s in sorted(seen, key=lambda s: -s[2])[:4]), os.getloadavg()[0]))
    check(filing, "ui.inspect answered while the photos were filed: %r" % sorted(set(str(s[1]) for s in seen)))
    # The frames' own work (the state pass and the drawing, the processor
    # time the window's thread spends on them, which a loaded machine does
    # not stretch) stays within half a second from the start through the
    # end; how soon an answer comes besides depends on the software
    # painter's threads, which a loaded machine starves.
    # Measured at 60-100 ms at a load of 10-15 (the filing's share of a
    # frame 15 ms; the rest the window's own work on a library that changes
    # every frame, most of it Recently Added sorting its 50,000 photos
    # again); the bound leaves a busy machine room.
    check(longest[2] < 150 * e2e.SLOWER, "every frame of the import took less than 150 ms: %.1f ms (%s)" %
          (longest[2], longest[1]))
    check(any(t.startswith("Lightroom import complete: ") for t in toasts), "the end toast: %r" % sorted(set(toasts)))
    check(thumbs, "the grid shows the imported photos")
    c.call("library.source", {"kind": "all"})
    done = c.call("library.importLightroom", {"status": True})
    check(done.get("photos") == BIG and len(done.get("missing", [])) == BIG and "error" not in done, "the report: %r" %
          {k: v for k, v in done.items() if k not in ("mapping", "missing")})
    check(total(c) == before + BIG + 3 and len(named(c, "IMG_1.png")) == 2 and named(c, "extra.jpg") and
          named(c, "IMG_1-HDR.dng"), "the photos were added, and the copy, the import and the merge beside them: %d" %
          (total(c) - before))
    # The import's steps and the others', split and interleaved as they came.
    while total(c) > before:
        c.call("edit.undo", {})
    check(total(c) == before, "undo takes them all back")


def brackets(workdir):
    """Three exposures of one scene, 2 EV apart, as 8-bit PNGs."""
    import merge_e2e_test as merge  # noqa: E402
    folder = os.path.join(workdir, "bracket")
    os.makedirs(folder)
    linear = [[merge.scene(x, y) for x in range(merge.W)] for y in range(merge.H)]
    paths = []
    for i, gain in enumerate([0.25, 1.0, 4.0], start=1):
        paths.append(os.path.join(folder, "IMG_%d.png" % i))
        merge.write_png(paths[-1], linear, gain)
    return paths


def spellings(c, workdir):
    """One file named by five rows of a catalog, each spelling it another
    way (folder "" and "./", a root ending "//", a root through a link, one
    through "real/../"), in German: one photo at the plain spelling, the
    toast counting it once and the four other rows as warnings; moved, the
    photo leaves nothing missing."""
    photos = os.path.join(workdir, "spelled")
    os.makedirs(os.path.join(photos, "real"))
    os.symlink(photos, photos + "link")
    shutil.copyfile(os.path.join(workdir, "photos", "a.jpg"), os.path.join(photos, "same.jpg"))
    cat = os.path.join(workdir, "Spellings.lrcat")
    con = sqlite3.connect(cat, isolation_level=None)
    x = con.execute
    create_tables(x)
    for r, root in enumerate([photos + "/", photos + "//", photos + "link/", photos + "/real/../"], start=1):
        x("INSERT INTO AgLibraryRootFolder VALUES (?, ?, ?, 'Root', NULL)", (r, "R%d" % r, root))
    for f, (root, folder) in enumerate([(1, ""), (1, "./"), (2, ""), (3, ""), (4, "")], start=1):
        x("INSERT INTO AgLibraryFolder VALUES (?, ?, ?, ?, NULL)", (f, "F%d" % f, folder, root))
        x("INSERT INTO AgLibraryFile VALUES (?, ?, 'same', 'jpg', ?, 'same.jpg', 'same.jpg')", (10 + f, "FI%d" % f, f))
        x("INSERT INTO Adobe_images VALUES (?, ?, NULL, '', 'JPG', NULL, 'AB', 0, ?, ?)", (20 + f, "U%d" % f, f, 10 + f))
    con.close()
    before = total(c)
    c.call("ui.set", {"language": "de"})
    c.call("library.importLightroom", {"path": cat})
    done = wait_for(c, lambda: c.call("library.importLightroom", {"status": True}),
                    lambda s: s is not None and not s.get("running"), tries=300)
    check(total(c) == before + 1 and done.get("added") == 1 and len(done.get("warnings", [])) == 4,
          "one photo for the five rows, four warnings: %r" % done)
    # The rows named in German, in the list the toast's button opens, at 340 pt.
    d = toast_opened(c, workdir, "Lightroom-Import abgeschlossen: 1 Foto hinzugefügt · 4 Warnungen",
                     "lightroom-spellings-de.png", "spellings")
    check(d["kind"] == "lightroomWarnings", "the toast's button opens the list: %r" % d)
    c.call("ui.resize", {"width": 340, "height": 700})
    shown = [t["text"] for t in wait_for(c, lambda: c.call("ui.texts", {"filter": "dieselbe Datei"}), lambda t: len(t) >= 4)]
    check(all("beide werden einem Foto zugeordnet" in t for t in shown) and
          not any("the same file" in t for t in shown), "the rows named in German: %r" % shown)
    closed_at_340(c, workdir, "lightroom-spellings-de-340.png", "spellings")
    same = named(c, "same.jpg")
    check(len(same) == 1, "one photo of the file: %r" % same)
    moved = os.path.join(workdir, "spelled-moved")
    os.makedirs(moved)
    c.call("photo.moveToFolder", {"folder": moved, "ids": [same[0]["id"]]})
    check(os.path.isfile(os.path.join(moved, "same.jpg")), "the file moved")
    lost = [p["path"] for p in c.call("library.missing", {}) if p["path"].endswith("same.jpg")]
    check(not lost, "nothing is missing after the move: %r" % lost)
    c.call("ui.set", {"language": "en"})
    c.call("edit.undo", {})
    c.call("edit.undo", {})


KEYWORDS = 160000


def keyword_import(c, workdir):
    """A catalog of one photo tagged with KEYWORDS distinct keywords: the
    photo brings in the first 4,096 with a warning naming it, no frame
    takes half a second while they are filed, and the keyword list stays
    small."""
    cat = os.path.join(workdir, "Keywords.lrcat")
    con = sqlite3.connect(cat, isolation_level=None)
    x = con.execute
    create_tables(x)
    x("CREATE TABLE AgLibraryKeyword (id_local INTEGER PRIMARY KEY, name, parent INTEGER)")
    x("CREATE TABLE AgLibraryKeywordImage (id_local INTEGER PRIMARY KEY, image INTEGER, tag INTEGER)")
    x("INSERT INTO AgLibraryRootFolder VALUES (1, 'R1', ?, 'Tags', NULL)", (os.path.join(workdir, "tags") + "/",))
    x("INSERT INTO AgLibraryFolder VALUES (2, 'F2', '', 1, NULL)")
    x("INSERT INTO AgLibraryFile VALUES (10, 'F10', 'tagged', 'jpg', 2, 'tagged.jpg', 'tagged.jpg')")
    x("INSERT INTO Adobe_images VALUES (20, 'U20', NULL, '', 'JPG', NULL, 'AB', 0, 0, 10)")
    x("BEGIN")
    con.executemany("INSERT INTO AgLibraryKeyword VALUES (?, ?, NULL)", ((k, "keyword %06d" % k) for k in range(1, KEYWORDS + 1)))
    con.executemany("INSERT INTO AgLibraryKeywordImage VALUES (?, 20, ?)", ((k, k) for k in range(1, KEYWORDS + 1)))
    x("COMMIT")
    con.close()
    peak_before = c.call("ui.inspect")["perf"]["maxUpdateCpuMs"]
    had = len(c.call("keyword.list"))
    c.call("library.importLightroom", {"path": cat})
    seen = []
    while True:
        r = c.call("ui.inspect")
        seen.append(r["perf"]["updateCpuMs"] or 0)
        if not [a for a in r["activity"] if a["kind"] == "lightroom"]:
            break
    done = wait_for(c, lambda: c.call("library.importLightroom", {"status": True}),
                    lambda s: s is not None and not s.get("running"), tries=300)
    peak = c.call("ui.inspect")["perf"]["maxUpdateCpuMs"]
    listed = c.call("keyword.list")
    print("keywords: %d answers, the longest frame seen %.1f ms, the slowest since the start %.1f ms (%.1f before), "
          "%d keywords listed (load %.1f)" % (len(seen), max(seen), peak, peak_before, len(listed), os.getloadavg()[0]))
    named = "image 20 (%s): %d keywords; the first 4096 are kept" % (os.path.join(workdir, "tags", "tagged.jpg"), KEYWORDS)
    check(named in done.get("warnings", []), "the warning names the image: %r" % done.get("warnings", [])[-3:])
    check(len(listed) == had + 4096, "the keyword list gained the photo's 4,096: %d of %d" % (len(listed) - had, KEYWORDS))
    check(max(seen) < 500 * e2e.SLOWER, "every frame seen took less than 0.5 s: %.1f ms" % max(seen))
    if peak > peak_before:
        check(peak < 500 * e2e.SLOWER, "no frame took 0.5 s while the keywords were filed: %.1f ms" % peak)
    c.call("edit.undo", {})


def total(c):
    return c.call("catalog.query", {"limit": 1000})["total"]


def toast_opened(c, workdir, want, name, what):
    """The end toast's text checked and pictured, then its button clicked:
    the dialog it opens."""
    toasts = wait_for(c, lambda: c.call("ui.inspect")["toasts"], lambda t: bool(t))
    check(toasts[0]["text"] == want, "the end toast: %r" % toasts)
    shot = os.path.join(workdir, name)
    c.screenshot(shot)
    print("%s: %s" % (what, shot))
    c.call("ui.clickWidget", {"id": "toast:action"})
    return wait_for(c, lambda: c.call("ui.inspect")["dialog"], lambda d: d is not None)


def closed_at_340(c, workdir, name, what):
    """The open dialog pictured at 340 pt (the window already that narrow),
    then closed, the window back to its width."""
    shot = os.path.join(workdir, name)
    e2e.at_rest(c, shot)
    print("%s at 340 pt: %s" % (what, shot))
    c.call("ui.clickWidget", {"id": "button:dialogOk"})
    wait_for(c, lambda: c.call("ui.inspect")["dialog"], lambda d: d is None)
    c.call("ui.resize", {"width": 1280, "height": 800})


def named(c, name):
    """The library's photos (virtual copies too) of that file name."""
    return [p for p in c.call("catalog.query", {"limit": 100000})["photos"] if p.get("fileName") == name]


def warnings_listed(c, workdir):
    """A careless catalog imported in German on the light theme: a capture
    time that names no date, one stored as a number, a file name that is
    not UTF-8 (its file there under those bytes), one that holds a NUL
    beside a file named as its bytes up to the NUL, and a keyword that
    holds one. The end toast counts the five warnings; its button opens
    their list, each line in German with the image and the value; the file
    whose name is not UTF-8 is imported, the one whose name holds a NUL is
    missing and the file beside it is left alone (not taken in, and a move
    of the missing photo moves nothing). A copy of the catalog beside a
    journal that is not its own is refused, the toast in German giving the
    journal's reason without the control channel's words."""
    photos = os.path.join(workdir, "careless")
    os.makedirs(photos)
    shutil.copyfile(os.path.join(workdir, "photos", "a.jpg"), os.path.join(photos, "c.jpg"))
    shutil.copyfile(os.path.join(workdir, "photos", "b.jpg"), os.path.join(photos.encode(), b"d\xff.jpg"))
    stranger = os.path.join(photos, "IMG_")
    shutil.copyfile(os.path.join(workdir, "photos", "a.jpg"), stranger)
    cat = os.path.join(workdir, "Careless.lrcat")
    con = sqlite3.connect(cat, isolation_level=None)
    x = con.execute
    create_tables(x)
    x("INSERT INTO AgLibraryRootFolder VALUES (1, 'R1', ?, 'Careless', NULL)", (photos + "/",))
    x("INSERT INTO AgLibraryFolder VALUES (2, 'F2', '', 1, NULL)")
    x("INSERT INTO AgLibraryFile VALUES (10, 'F10', 'c', 'jpg', 2, 'c.jpg', 'c.jpg')")
    x("INSERT INTO AgLibraryFile VALUES (11, 'F11', 'd', 'jpg', 2, CAST(X'64FF2E6A7067' AS TEXT), 'd.jpg')")
    x("INSERT INTO Adobe_images VALUES (30, 'U30', 'garbage', '', 'JPG', NULL, 'AB', 0, 0, 10)")
    x("INSERT INTO Adobe_images VALUES (31, 'U31', 1234567890, '', 'JPG', NULL, 'AB', 0, 0, 11)")
    x("INSERT INTO AgLibraryFile VALUES (12, 'F12', 'IMG_', 'jpg', 2, CAST(X'494D475F006576696C2E6A7067' AS TEXT), 'e.jpg')")
    x("INSERT INTO Adobe_images VALUES (32, 'U32', NULL, '', 'JPG', NULL, 'AB', 0, 0, 12)")
    x("CREATE TABLE AgLibraryKeyword (id_local INTEGER PRIMARY KEY, name, parent INTEGER)")
    x("CREATE TABLE AgLibraryKeywordImage (id_local INTEGER PRIMARY KEY, image INTEGER, tag INTEGER)")
    x("INSERT INTO AgLibraryKeyword VALUES (1, CAST(X'6E756C006166746572' AS TEXT), NULL)")
    x("INSERT INTO AgLibraryKeywordImage VALUES (1, 30, 1)")
    con.close()
    before = total(c)
    c.call("ui.set", {"language": "de"})
    c.call("view.theme", {"theme": "paper"})
    c.call("library.importLightroom", {"path": cat})
    done = wait_for(c, lambda: c.call("library.importLightroom", {"status": True}),
                    lambda s: s is not None and not s.get("running"), tries=300)
    warnings = done.get("warnings", [])
    check(len(warnings) == 5 and done.get("imported") == 2, "the report: %r" % done)
    check(total(c) == before + 3, "both photos were added, and the missing one")
    missing = os.path.join(photos, "IMG_\ufffdevil.jpg")
    check(done.get("missing") == [missing], "the photo whose name holds a NUL is missing: %r" % done.get("missing"))
    d = toast_opened(c, workdir, "Lightroom-Import abgeschlossen: 3 Fotos hinzugefügt, fehlend: 1 · 5 Warnungen",
                     "lightroom-toast-de.png", "toast")
    check(d["kind"] == "lightroomWarnings" and d["fields"]["warnings"] == warnings and d["fields"]["catalog"] == cat,
          "the toast's button opens the list: %r" % d)
    shot = os.path.join(workdir, "lightroom-warnings-de.png")
    e2e.at_rest(c, shot)
    print("warnings: %s" % shot)
    # Each line in German: none keeps the English words of its form.
    shown = [t["text"] for t in wait_for(c, lambda: c.call("ui.texts", {"filter": "Bild 3"}), lambda t: len(t) >= 5)]
    check(any("Dateiname „IMG_\\0evil.jpg“ enthält ein NUL-Zeichen; das Foto fehlt" in t for t in shown) and
          any("Stichwort „nul\\0after“ enthält ein NUL-Zeichen" in t for t in shown) and
          not any(w in t for t in shown for w in ("holds a NUL", "not UTF-8", "capture time", "file name", "keyword")),
          "the list in German: %r" % shown)
    c.call("ui.resize", {"width": 340, "height": 700})
    closed_at_340(c, workdir, "lightroom-warnings-de-340.png", "warnings")
    # The missing photo moved: nothing moves, the file beside it stays.
    lost = named(c, "IMG_\ufffdevil.jpg")
    check(len(lost) == 1, "the missing photo: %r" % lost)
    elsewhere = os.path.join(workdir, "elsewhere-moved")
    os.makedirs(elsewhere)
    try:
        moved = c.call("photo.moveToFolder", {"folder": elsewhere, "ids": [lost[0]["id"]]})
    except Exception as e:  # refused: the photo is missing
        moved = {"refused": str(e)}
    check(moved.get("moved", 0) == 0 and not os.listdir(elsewhere) and os.path.isfile(stranger),
          "a move of the missing photo moves nothing: %r" % moved)
    # A catalog beside a journal that is not its own is refused in the
    # window's words, in German, at 340 pt.
    held = os.path.join(workdir, "Held.lrcat")
    shutil.copyfile(cat, held)
    with open(held + "-journal", "wb") as f:
        f.write(b"not a journal" * 40)
    c.call("ui.resize", {"width": 340, "height": 700})
    c.call("library.importLightroom", {"path": held})
    done = wait_for(c, lambda: c.call("library.importLightroom", {"status": True}),
                    lambda s: s is not None and not s.get("running"), tries=300)
    refused = "der Katalog hat eine nicht abgeschlossene Lightroom-Transaktion"
    toasts = wait_for(c, lambda: c.call("ui.inspect")["toasts"], lambda t: any(refused in x["text"] for x in t))
    check(all("invalid parameters" not in t["text"] and "`" not in t["text"] for t in toasts),
          "the refusal in the window's words: %r (%r)" % (toasts, done))
    shot = os.path.join(workdir, "lightroom-refused-de-340.png")
    e2e.at_rest(c, shot)
    print("refused at 340 pt: %s" % shot)
    c.call("ui.resize", {"width": 1280, "height": 800})
    c.call("ui.set", {"language": "en"})
    c.call("view.theme", {"theme": "charcoal"})
    c.call("edit.undo", {})
    check(total(c) == before, "one undo takes the import back")


def scenario(c, workdir, catalog, library):
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "menu:View"}), bool)
    before = total(c)
    with open(catalog, "rb") as f:
        original = f.read()

    # Imported in the background, awaited through its status: two photos and a toast.
    started = c.call("library.importLightroom", {"path": catalog})
    check(started == {"kind": "import", "path": catalog, "running": True}, "the import starts: %r" % started)
    done = wait_for(c, lambda: c.call("library.importLightroom", {"status": True}),
                    lambda s: s is not None and not s.get("running"), tries=300)
    check(done["imported"] == 2 and done["photos"] == 2 and done["collections"] == 1, "the report: %r" % done)
    check(done["archive"] == os.path.join(library, "Interop", "lightroom-import-0.zva"), "the archive: %r" % done)
    check(total(c) == before + 2, "two photos were added")
    check(c.call("ui.widgets", {"filter": "toast"}), "a toast shows")
    shot = os.path.join(workdir, "lightroom.png")
    c.screenshot(shot)
    with open(catalog, "rb") as f:
        check(f.read() == original, "the catalog file is unchanged")
    check(not os.path.exists(catalog + "-shm") and not os.path.exists(catalog + "-journal"), "no SQLite side files")
    check(os.path.isfile(os.path.join(library, "Interop", "lightroom-index.json")), "the index is written")

    c.call("edit.undo", {})
    check(total(c) == before, "one undo takes the import back")


def main():
    args = e2e.window_test_args(corpus=True)
    corpus = e2e.corpus_root(args)
    jpegs = os.path.join(corpus, "jpeg", "exif-samples")
    if not os.path.isdir(jpegs):
        print("skipped: no corpus JPEGs at %r" % jpegs)
        return SKIP
    if e2e.tools_missing(args.xvfb, ()):
        return SKIP

    def prepare(workdir):
        photos = os.path.join(workdir, "photos")
        os.makedirs(photos)
        names = sorted(n for n in os.listdir(jpegs) if n.lower().endswith(".jpg"))[:2]
        for src, dst in zip(names, ["a.jpg", "b.jpg"]):
            shutil.copyfile(os.path.join(jpegs, src), os.path.join(photos, dst))
        make_catalog(os.path.join(workdir, "Catalog.lrcat"), photos)
        return ["--library", os.path.join(workdir, "library")]

    def run(c, workdir):
        scenario(c, workdir, os.path.join(workdir, "Catalog.lrcat"), os.path.join(workdir, "library"))
        warnings_listed(c, workdir)
        spellings(c, workdir)
        keyword_import(c, workdir)
        big_import(c, workdir)

    return e2e.run_window_test(args, "ov-lightroom-e2e-", run, prepare=prepare)


if __name__ == "__main__":
    sys.exit(main())
