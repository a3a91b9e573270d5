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

The machine must have twice the budget free (MemAvailable), else the test
is skipped, saying so: a peak measured while the kernel takes pages back
from the program would mean nothing.

    import_peaks_e2e_test.py --program build/apps/ombrevalis/ombrevalis [--xvfb] [--keep]
"""

import os
import shutil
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


def available_mib():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def at_rest(c):
    e2e.wait_for(c, lambda: c.call("ui.inspect")["activity"], lambda a: not a, tries=3000)


def measure(program, xvfb, path, work):
    """The import of `path` with its previews in a fresh program: the peak's
    rise in MiB, the seconds, and the refusal's text (None when the
    previews were built)."""
    proc, c = e2e.start_on(program, work, xvfb, os.path.join(work, "library"))
    try:
        c.sock.settimeout(900 * e2e.SLOWER)
        budget = c.call("app.memoryBudget", {"mb": BUDGET_MIB})["budget"]
        e2e.check(budget == BUDGET_MIB << 20, "the budget is set: %r" % budget)
        at_rest(c)
        pid = program_pid(proc, program)
        before = status_mib(pid, "VmRSS")
        reset_peak(pid)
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
        e2e.quit_and_wait(c, proc)
        e2e.check(proc.returncode == 0, "the program ends well: status %r" % proc.returncode)
        return rise, took, refused
    finally:
        c.close()
        e2e.end(proc)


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
        for name, what, writer, may_refuse in CASES:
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
