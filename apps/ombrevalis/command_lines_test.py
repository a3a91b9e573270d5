#!/usr/bin/env python3
"""Every program the build makes but the test programs, benchmarks and fuzz
targets (the program, the window tests' fixture writers, the input-method
check: the list CMake writes to programs.txt) and every script in scripts/
and .ci/ answers --help with its usage (status 0, its name in what it
prints) and refuses an unknown option (status 2, the option named on
standard error). Each runs in an empty folder with a home, settings, cache,
temporary and build folder of its own, and writes nothing in any of them:
no folder named after a flag, no settings, no build, nothing installed or
started (a run that takes longer than a minute has started something, and
fails).

    command_lines_test.py --programs build/programs.txt --source .
"""

import argparse
import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile

# (the arguments, the status, where the text is said, what it says: None for
# the command's own name)
CASES = [
    (["--help"], 0, "stdout", None),
    (["--no-such-option"], 2, "stderr", "--no-such-option"),
]
# The folders a command is given besides the one it runs in; each must be
# left empty (or never made).
FOLDERS = {"HOME": "home", "XDG_CONFIG_HOME": "config", "XDG_CACHE_HOME": "cache", "TMPDIR": "tmp",
           "OMBREVALIS_BUILD_DIR": "build", "OMBREVALIS_FUZZ_BUILD_DIR": "build-fuzz"}


def commands(programs, source):
    """(name, argv) of every program and script."""
    with open(programs) as f:
        found = [(os.path.basename(p), [p]) for p in (line.strip() for line in f) if p]
    for path in sorted(glob.glob(os.path.join(source, "scripts", "*.sh")) + [os.path.join(source, ".ci", "run")]):
        found.append((os.path.basename(path), ["bash", path]))
    for path in sorted(glob.glob(os.path.join(source, "scripts", "*.py"))):
        found.append((os.path.basename(path), [sys.executable, path]))
    return found


# The folders made for a command before it runs (the build folders are
# not: a command that makes one has written it).
MADE = ("work", "home", "config", "cache", "tmp")


def written(top):
    """The files and folders under `top` but the empty ones made for it."""
    out = []
    for root, dirs, files in os.walk(top):
        rel = os.path.relpath(root, top)
        if rel != "." and rel not in MADE:
            out.append(rel)
        out += [os.path.join(rel, n) for n in files]
    return sorted(out)


def run(name, argv, args, top):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("OMBREVALIS_") and k not in ("CI", "DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER")}
    for variable, folder in FOLDERS.items():
        env[variable] = os.path.join(top, folder)
    for folder in MADE:
        os.makedirs(os.path.join(top, folder))
    proc = subprocess.Popen(argv + args, cwd=os.path.join(top, "work"), env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        return None, out, err
    return proc.returncode, out, err


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--programs", required=True)
    p.add_argument("--source", required=True)
    opts = p.parse_args()
    failures = []
    work = tempfile.mkdtemp(prefix="ov-command-lines-")
    try:
        found = commands(opts.programs, os.path.abspath(opts.source))
        names = [n for n, _ in found]
        for must in ("ombrevalis", "raw24_dng", "sam_test_model", "face_test_models", "test.sh", "run.sh", "run"):
            if must not in names:
                failures.append("%s is not among the commands walked: %r" % (must, names))
        for name, argv in found:
            for args, status, stream, said in CASES:
                top = tempfile.mkdtemp(dir=work)
                got, out, err = run(name, argv, args, top)
                what = "%s %s" % (name, " ".join(args))
                text = out if stream == "stdout" else err
                if got is None:
                    failures.append("%s ran for more than a minute (it started something)" % what)
                elif got != status:
                    failures.append("%s: status %d, not %d (%s)" % (what, got, status, (err or out).strip()[:300]))
                elif (said or name) not in text:
                    failures.append("%s: its %s does not name %r: %r" % (what, stream, said or name, text[:300]))
                left = written(top)
                if left:
                    failures.append("%s wrote %r" % (what, left[:10]))
                print("%-24s %-18s status %s" % (name, " ".join(args), got))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print("FAILED: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
