#!/usr/bin/env python3
"""An 8000 × 8000 picture of every format the program reads, imported in
place with its standard previews, stays within the memory budget.

The pictures (a soft gradient, a 64-megapixel photo of every format) are
written by scripts/import_peaks.py's writers: JPEG, PNG (also
Adam7-interlaced and 16-bit RGBA), WebP, deflated TIFF, PSD, GIF and BMP,
and HEIC, AVIF and JPEG XL (lossy and lossless) through cjpeg, cwebp,
heif-enc, avifenc and cjxl, each said and left out when its writer is
missing. For each, a fresh program on a library on disk, its budget set
(app.memoryBudget, 1536 MiB), imports the file in place (library.import)
and builds its standard previews (library.buildPreviews, waited for). The
kernel's peak of the program's resident size (VmHWM, set back with
clear_refs just before the import) above its resident size before must
stay within the budget. A plain 64-megapixel photo must fit; the pictures
decoded whole at 8 bytes a pixel (the 16-bit RGBA and the interlaced PNG)
may instead be refused, the photo's picture then answering "image too
large". The program must answer all along: a crash or a wait past the
channel's timeout fails.

Then what a user does after an import, on photo-like pictures (the soft
gradient with noise in every sample: scripts/import_peaks.py's Photo, so
that files compress as photos do) of 8000 × 8000 pixels, a table of
operations × formats, each in a fresh program from before its import to
its end: import with previews (a float TIFF, a 16-bit RGBA PNG, an AVIF,
a HEIC, a mosaic DNG, a black-and-white lossy JPEG XL of one grey
channel, three and four of them at once, an AVIF and a GIF together), the
loupe, a full-size JPEG export (the DNG, a 61-megapixel DNG, the PNG, the
TIFF), full-size exports of the 64-megapixel JPEG as PNG, AVIF, JPEG XL
and 16-bit TIFF, Edit In (the full-size 16-bit TIFF for another program)
of the JPEG and of the 61-megapixel raw, an export as DNG (the raw decoded
and written again), an HDR merge of three JPEGs, and the same with the
budget lowered (app.memoryBudget 512 and 1,024 MiB). Each peak must stay within the budget plus the fixed cost the
program names (the rendered previews in memory, at most an eighth of
the budget and 128 MiB, the decoded picture of the photo on screen, 75
MiB at the preview's size, and 64 MiB for the window and the libraries a
format opens), and each operation must complete or refuse by name as the row
says ("image too large"). Last, a preview build at full size of four
36-megapixel photos cancelled as it starts: the build ends with no photo
done, no full-size preview is kept, and a small photo then shows in the
loupe. With
OMBREVALIS_SLOW_BUDGET=long every row runs; otherwise three chosen at
random (the seed printed, OMBREVALIS_PEAKS_SEED repeats it) and the
cancel. OMBREVALIS_PEAKS_ROWS=TEXT runs only the rows whose label holds
the text ("avif", "in 512 MiB"; several apart with "|"), and the cancel.

The machine must have twice the budget free (MemAvailable), else the test
is skipped, saying so: a peak measured while the kernel takes pages back
from the program would mean nothing.

    import_peaks_e2e_test.py --program build/apps/ombrevalis/ombrevalis [--xvfb] [--keep]
"""

import os
import random
import shutil
import struct
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "scripts"))
import ui_e2e_test as e2e  # noqa: E402
from merge_peak_e2e_test import program_pid, reset_peak, status_mib  # noqa: E402
import import_peaks  # noqa: E402

SKIP = 77
SIDE = 8000
BUDGET_MIB = 1536

# File, what it is, the writer it needs (None: written here), whether a
# refusal as too large is taken.
CASES = [
    ("p.jpg", "JPEG", "cjpeg", False),
    ("p.png", "PNG", None, False),
    ("p-adam7.png", "PNG, Adam7-interlaced", None, True),
    ("p-rgba16.png", "PNG, 16-bit RGBA", None, True),
    ("p.webp", "WebP", "cwebp", False),
    ("p.tif", "TIFF, deflated", None, False),
    ("p.psd", "PSD", None, False),
    ("p.gif", "GIF", None, False),
    ("p.bmp", "BMP", None, False),
    ("p.heic", "HEIC", "heif-enc", False),
    ("p.avif", "AVIF", "avifenc", False),
    ("p.jxl", "JPEG XL, lossy", "cjxl", False),
    ("p-lossless.jxl", "JPEG XL, lossless", "cjxl", False),
]


# The operations after an import: what is done, the pictures, the budget
# in MiB, and the refusal taken instead of the operation's completion
# (None: it must complete).
# An export names its format ("export" alone: a JPEG); "Edit In" is the
# full-size 16-bit TIFF made for another program (photo.editExternal). A
# row whose refusal is given may also complete.
OPERATIONS = [
    ("import", ["p-float.tif"], 1536, None),
    ("import", ["p-rgba16.png"], 1536, None),
    ("import", ["p.avif"], 1536, None),
    ("import", ["p.heic"], 1536, None),
    ("import", ["p.dng"], 1536, None),
    ("import", ["p-grey.jxl"], 1536, None),
    ("import", ["p-rgba16.png", "p-float.tif", "p.avif"], 1536, None),
    ("import", ["p.avif", "p.heic", "p.gif", "p-rgba16.png"], 1536, None),
    ("import", ["p.avif", "p.gif"], 1536, None),
    ("loupe", ["p.avif"], 1536, None),
    ("loupe", ["p.dng"], 1536, None),
    ("loupe", ["p-grey.jxl"], 1536, None),
    ("export", ["p.dng"], 1536, None),
    ("export", ["p-61mp.dng"], 1536, None),
    ("export", ["p-rgba16.png"], 1536, "image too large"),
    ("export", ["p-float.tif"], 1536, "image too large"),
    ("export png", ["p.jpg"], 1536, None),
    ("export avif", ["p.jpg"], 1536, "image too large"),
    ("export jxl", ["p.jpg"], 1536, "image too large"),
    ("export tiff16", ["p.jpg"], 1536, "image too large"),
    ("export tiff16", ["p-61mp.dng"], 1536, "image too large"),
    ("Edit In", ["p.jpg"], 1536, "image too large"),
    ("Edit In", ["p-61mp.dng"], 1536, "image too large"),
    ("export as DNG", ["p.dng"], 1536, None),
    ("HDR merge", ["hdr-0.jpg", "hdr-1.jpg", "hdr-2.jpg"], 1536, "image too large"),
    ("import", ["p-rgba16.png"], 1024, "image too large"),
    ("import", ["p-grey.jxl"], 1024, "image too large"),
    ("loupe", ["p.avif"], 1024, "image too large"),
    ("export", ["p.dng"], 1024, "image too large"),
    ("export", ["p.jpg"], 1024, "image too large"),
    ("export avif", ["p.jpg"], 1024, "image too large"),
    ("import", ["p-rgba16.png"], 512, "image too large"),
    ("import", ["p-grey.jxl", "p.avif"], 512, "image too large"),
    ("export", ["p.jpg"], 512, "image too large"),
    ("Edit In", ["p.jpg"], 512, "image too large"),
]


def fixed_mib(budget):
    """What the program takes beside its budget (the user guide names it): the
    rendered previews in memory (an eighth of the budget, at most 128 MiB),
    the decoded picture of the photo on screen at the preview's 2560 pixels
    (75 MiB) and 64 MiB for the window and the libraries a format opens."""
    return min(budget / 8.0, 128.0) + 75.0 + 64.0


def available_mib():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def at_rest(c):
    e2e.wait_for(c, lambda: c.call("ui.inspect")["activity"], lambda a: not a, tries=3000)


def fresh_program(program, xvfb, work, budget_mib):
    """A fresh program on a library of its own in `work`, its budget set
    and at rest: the process, its client, its pid and its resident size in
    MiB, the kernel's peak of it set back."""
    proc, c = e2e.start_on(program, work, xvfb, os.path.join(work, "library"))
    c.sock.settimeout(900 * e2e.SLOWER)
    budget = c.call("app.memoryBudget", {"mb": budget_mib})["budget"]
    e2e.check(budget == budget_mib << 20, "the budget is set: %r" % budget)
    at_rest(c)
    pid = program_pid(proc, program)
    before = status_mib(pid, "VmRSS")
    reset_peak(pid)
    return proc, c, pid, before


def ends_well(c, proc):
    """Quits the program and checks that it ended well."""
    e2e.quit_and_wait(c, proc)
    e2e.check(proc.returncode == 0, "the program ends well: status %r" % proc.returncode)


def measure(program, xvfb, path, work):
    """The import of `path` with its previews in a fresh program: the peak's
    rise in MiB, the seconds, and the refusal's text (None when the
    previews were built)."""
    proc, c, pid, before = fresh_program(program, xvfb, work, BUDGET_MIB)
    try:
        started = time.monotonic()
        ids = c.call("library.import", {"paths": [path], "mode": "add"}).get("imported", [])
        e2e.check(len(ids) == 1, "the picture is imported: %r" % ids)
        built = c.call("library.buildPreviews", {"ids": ids, "size": "standard", "wait": True})
        at_rest(c)
        rise = status_mib(pid, "VmHWM") - before
        took = time.monotonic() - started
        refused = None
        if built.get("failed"):
            try:
                c.call("ui.render", {"id": ids[0], "size": 2560})
                refused = "the previews failed, the picture renders"
            except e2e.ui_client.ControlError as e:
                refused = str(e)
        ends_well(c, proc)
        return rise, took, refused
    finally:
        c.close()
        e2e.end(proc)


def operation(c, work, what, paths):
    """Runs one operation on freshly imported `paths`; the refusal's text,
    or None when it completed."""
    ids = c.call("library.import", {"paths": paths, "mode": "add"}).get("imported", [])
    e2e.check(len(ids) == len(paths), "the pictures are imported: %r" % ids)
    try:
        if what == "import":
            built = c.call("library.buildPreviews", {"ids": ids, "size": "standard", "wait": True})
            at_rest(c)
            if not built.get("failed"):
                return None
            for i in ids:
                c.call("ui.render", {"id": i, "size": 2560})
            return "the previews failed, every picture renders"
        if what == "loupe":
            return import_peaks.loupe_shown(c, ids[0])
        out = os.path.join(work, "out")
        os.makedirs(out, exist_ok=True)
        if what == "Edit In":
            made = c.call("photo.editExternal", {"ids": ids})
            at_rest(c)
            e2e.check(made.get("copies"), "an edit copy was made: %r" % made)
            return None
        if what.startswith("export") and what != "export as DNG":
            form = what.split(" ", 1)[1] if " " in what else "jpeg"
            params = {"ids": ids, "dir": out, "format": form.rstrip("0123456789")}
            if form.endswith("16"):
                params["bitDepth"] = 16
            made = c.call("app.export", params)
        elif what == "export as DNG":
            made = c.call("app.export", {"ids": ids, "dir": out, "format": "dng"})
        elif what == "HDR merge":
            made = c.call("merge.hdr", {"ids": ids, "autoSettings": False})
            at_rest(c)
            e2e.check(made.get("width") == SIDE, "the merge has the photos' size: %r" % made)
            return None
        at_rest(c)
        files = [f for f in made.get("files", []) if "path" in f]
        if len(files) < len(ids):
            failed = [f.get("error", "") for f in made.get("files", []) if "path" not in f]
            if failed and failed[0]:
                return failed[0]
        e2e.check(len(files) == len(ids), "every photo exported: %r" % made)
        if what.startswith("export") and what != "export as DNG":
            e2e.check(files[0]["width"] == max(files[0]["width"], files[0]["height"]) and files[0]["width"] >= SIDE,
                      "exported at full size: %r" % files[0])
        return None
    except e2e.ui_client.ControlError as e:
        at_rest(c)
        return str(e)


def run_operation(program, xvfb, work, folder, row):
    """One row in a fresh program: the peak's rise in MiB above the
    resident size before its import, the seconds, and the refusal."""
    what, names, budget_mib, _ = row
    proc, c, pid, before = fresh_program(program, xvfb, work, budget_mib)
    try:
        started = time.monotonic()
        refused = operation(c, work, what, [os.path.join(folder, n) for n in names])
        rise = status_mib(pid, "VmHWM") - before
        took = time.monotonic() - started
        ends_well(c, proc)
        return rise, took, refused
    finally:
        c.close()
        e2e.end(proc)


def chosen_operations():
    """Every row with OMBREVALIS_SLOW_BUDGET=long, else three at random;
    OMBREVALIS_PEAKS_ROWS (a text) takes the rows whose label holds it."""
    if os.environ.get("OMBREVALIS_PEAKS_ROWS"):
        wants = os.environ["OMBREVALIS_PEAKS_ROWS"].split("|")
        return [r for r in OPERATIONS if any(w in "%s of %s in %d MiB" % (r[0], " + ".join(r[1]), r[2]) for w in wants)]
    if os.environ.get("OMBREVALIS_SLOW_BUDGET") == "long":
        return OPERATIONS
    seed = int(os.environ.get("OMBREVALIS_PEAKS_SEED", str(int(time.time()))))
    print("operations: seed %d (OMBREVALIS_PEAKS_SEED)" % seed, flush=True)
    return random.Random(seed).sample(OPERATIONS, 3)


def operations(program, xvfb, keep, top, rows):
    """The table of operations: the faults, one line each."""
    folder = os.path.join(top, "photos")
    os.makedirs(folder, exist_ok=True)
    names = sorted({n for _, ns, _, _ in rows for n in ns} | set(CANCELLED) | {"small.jpg"})
    import_peaks.write_photos(folder, SIDE, names)
    faults = []
    for row in rows:
        what, names, budget, may_refuse = row
        label = "%s of %s in %d MiB" % (what, " + ".join(names), budget)
        missing = [n for n in names if not os.path.exists(os.path.join(folder, n))]
        if missing:
            print("%-60s left out: %s not written (its tool is not installed)" % (label, ", ".join(missing)),
                  flush=True)
            continue
        work = tempfile.mkdtemp(dir=top)
        os.makedirs(os.path.join(work, "config"))
        rise, took, refused = run_operation(program, xvfb, work, folder, row)
        allowed = budget + fixed_mib(budget)
        print("%-60s +%5.0f MiB (at most %.0f), %5.1f s%s (load %.1f)" %
              (label, rise, allowed, took, ", refused: %s" % refused if refused else "", os.getloadavg()[0]),
              flush=True)
        if rise > allowed:
            faults.append("%s rose +%.0f MiB, past %.0f MiB" % (label, rise, allowed))
        if refused and not (may_refuse and may_refuse in refused):
            faults.append("%s: %s" % (label, refused))
        if not keep:
            shutil.rmtree(work, ignore_errors=True)
    faults += cancelled_build(program, xvfb, keep, top, folder)
    return faults


def jpeg_side(path):
    """The longer side of a JPEG file (from its frame header), 0 if none."""
    with open(path, "rb") as f:
        data = f.read()
    at = 2
    while at + 9 < len(data) and data[at] == 0xFF:
        marker, length = data[at + 1], struct.unpack(">H", data[at + 2:at + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            h, w = struct.unpack(">HH", data[at + 5:at + 9])
            return max(w, h)
        at += 2 + length
    return 0


# The photos of the cancelled build: four of 36 megapixels, whose
# full-size previews each fit the budget, but not two side by side.
CANCELLED = ["c-1.jpg", "c-2.jpg", "c-3.jpg", "c-4.jpg"]


def cancelled_build(program, xvfb, keep, top, folder):
    """A preview build at full size of four large photos, cancelled as it
    starts (its second photo waiting for room beside the first): it ends,
    keeps no full-size preview, counts no photo done, and a small photo then
    shows in the loupe. The faults."""
    names = CANCELLED
    if not all(os.path.exists(os.path.join(folder, n)) for n in names + ["small.jpg"]):
        print("cancelled build left out: its JPEGs were not written (cjpeg is not installed)", flush=True)
        return []
    work = tempfile.mkdtemp(dir=top)
    os.makedirs(os.path.join(work, "config"))
    library = os.path.join(work, "library")
    proc, c = e2e.start_on(program, work, xvfb, library)
    faults = []
    try:
        c.sock.settimeout(900 * e2e.SLOWER)
        c.call("app.memoryBudget", {"mb": BUDGET_MIB})
        ids = c.call("library.import", {"paths": [os.path.join(folder, n) for n in names], "mode": "add"})["imported"]
        small = c.call("library.import", {"paths": [os.path.join(folder, "small.jpg")], "mode": "add"})["imported"]
        at_rest(c)
        c.call("library.buildPreviews", {"ids": ids, "size": "full"})
        started = time.monotonic()
        progress = c.call("library.cancelPreviews")
        e2e.check(progress and progress["cancelled"], "the build is cancelled: %r" % progress)
        c.call("library.select", {"ids": small})
        c.call("view.detail")
        e2e.wait_for(c, lambda: c.call("ui.inspect")["loupe"],
                     lambda l: l and l["photo"] == small[0] and l["source"] == "render" and not l["pending"],
                     tries=3000)
        shown = time.monotonic() - started
        ended = e2e.wait_for(c, lambda: c.call("library.previewProgress"), lambda p: p and not p["running"], tries=3000)
        at_rest(c)
        # A full-size preview in memory (one is kept even past the cache's
        # budget), or written to the library's previews once the program
        # has ended (their files are written behind).
        rendered = c.call("library.memory")["rendered"]["bytes"]
        e2e.quit_and_wait(c, proc)
        kept = []
        for root, _, files in os.walk(os.path.join(library, "thumbs")):
            kept += [os.path.join(root, f) for f in files if jpeg_side(os.path.join(root, f)) > 2560]
        print("cancelled full-size previews of 4 photos of 6000 x 6000: %s; the small photo shown %.1f s after the "
              "cancel, %d full-size previews written, %.0f MiB of rendered previews in memory (load %.1f)" %
              (ended, shown, len(kept), rendered / 1048576.0, os.getloadavg()[0]), flush=True)
        if ended["done"] != 0:
            faults.append("the cancelled build counts %d photos done" % ended["done"])
        if kept or rendered >= 6000 * 6000 * 4:
            faults.append("the cancelled build kept full-size previews: %s, %d bytes in memory" % (kept, rendered))
    finally:
        c.close()
        e2e.end(proc)
    if not keep:
        shutil.rmtree(work, ignore_errors=True)
    return faults


def main():
    args = e2e.window_test_args()
    if e2e.tools_missing(args.xvfb, ()):
        return SKIP
    free = available_mib()
    if free < 2 * BUDGET_MIB:
        print("skipped: %.0f MiB free, the test needs twice the budget (%d MiB)" % (free, 2 * BUDGET_MIB))
        return SKIP
    top = tempfile.mkdtemp(prefix="ov-import-peaks-e2e-")
    status = 1
    try:
        folder = os.path.join(top, "pictures")
        os.makedirs(folder)
        import_peaks.write_fixtures(folder, SIDE)
        faults = []
        # Rows chosen by hand: those alone.
        for name, what, writer, may_refuse in [] if os.environ.get("OMBREVALIS_PEAKS_ROWS") else CASES:
            path = os.path.join(folder, name)
            if not os.path.exists(path):
                e2e.check(writer is not None and not shutil.which(writer), "%s was not written" % name)
                print("%-22s left out: %s is not installed" % (what, writer), flush=True)
                continue
            work = tempfile.mkdtemp(dir=top)
            os.makedirs(os.path.join(work, "config"))
            rise, took, refused = measure(args.program, args.xvfb, path, work)
            print("%-22s +%5.0f MiB in a budget of %d, %5.1f s%s (load %.1f)" %
                  (what, rise, BUDGET_MIB, took, ", refused: %s" % refused if refused else "",
                   os.getloadavg()[0]), flush=True)
            if rise > BUDGET_MIB:
                faults.append("%s rose +%.0f MiB, past the budget of %d MiB" % (what, rise, BUDGET_MIB))
            if refused and not (may_refuse and "image too large" in refused):
                faults.append("%s: %s" % (what, refused))
            if not args.keep:
                shutil.rmtree(work, ignore_errors=True)
        faults += operations(args.program, args.xvfb, args.keep, top, chosen_operations())
        e2e.check(not faults, "; ".join(faults))
        status = 0
    except (e2e.Failure, e2e.ui_client.ControlError, OSError) as e:
        print("FAILED: %s" % e)
    finally:
        if status == 0 and not args.keep:
            shutil.rmtree(top, ignore_errors=True)
        elif status:
            print("the pictures and the programs' folders are kept in %s" % top)
    return status


if __name__ == "__main__":
    sys.exit(main())
