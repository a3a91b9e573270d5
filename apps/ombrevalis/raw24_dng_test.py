#!/usr/bin/env python3
"""raw24_dng's command line: options are refused (--help prints the usage)
and never become the output's name; a plain name gets the DNG.

    raw24_dng_test.py --program build/apps/ombrevalis/raw24_dng
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

# (arguments, exit status, text expected on stdout, text expected on stderr)
REFUSED = [
    (["--help"], 0, "usage: raw24_dng OUT.dng", ""),
    (["-h"], 0, "usage: raw24_dng OUT.dng", ""),
    (["--version"], 2, "", "raw24_dng: unknown option `--version`"),
    (["-o"], 2, "", "raw24_dng: unknown option `-o`"),
    (["-"], 2, "", "raw24_dng: unknown option `-`"),
    ([], 2, "", "usage: raw24_dng OUT.dng"),
    ([""], 2, "", "usage: raw24_dng OUT.dng"),
    (["a.dng", "b.dng"], 2, "", "usage: raw24_dng OUT.dng"),
    (["--help", "b.dng"], 2, "", "usage: raw24_dng OUT.dng"),
]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--program", required=True)
    args = p.parse_args()
    program = os.path.abspath(args.program)
    failures = []
    work = tempfile.mkdtemp(prefix="ov-raw24-dng-")
    try:
        for argv, status, out, err in REFUSED:
            folder = tempfile.mkdtemp(dir=work)
            r = subprocess.run([program] + argv, cwd=folder, capture_output=True, text=True)
            what = "raw24_dng %r" % argv
            if r.returncode != status:
                failures.append("%s: status %d, not %d" % (what, r.returncode, status))
            if out not in r.stdout or (not out and r.stdout):
                failures.append("%s: stdout %r" % (what, r.stdout))
            if err not in r.stderr or (not err and r.stderr):
                failures.append("%s: stderr %r" % (what, r.stderr))
            if os.listdir(folder):
                failures.append("%s wrote %r" % (what, os.listdir(folder)))
        # A plain name (also one that starts with "-" given as ./-name) gets the DNG.
        folder = tempfile.mkdtemp(dir=work)
        r = subprocess.run([program, "./-mosaic.dng"], cwd=folder, capture_output=True, text=True)
        written = os.path.join(folder, "-mosaic.dng")
        if r.returncode != 0 or not os.path.isfile(written):
            failures.append("raw24_dng ./-mosaic.dng: status %d, %r" % (r.returncode, os.listdir(folder)))
        else:
            with open(written, "rb") as f:
                head = f.read(4)
            if head not in (b"II*\0", b"MM\0*"):
                failures.append("raw24_dng ./-mosaic.dng wrote no TIFF: %r" % head)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print("FAILED: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
