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
fails). Every option a shell script's own usage names is then given to it as a
user would type it (with the value its usage shows), with the commands it
would install, build or start with standing in as stubs that do nothing:
none is refused as unknown. Last, a table of script arguments that must be
taken or refused as the usages say (`--` before under-load.sh's command, a
fuzz target or a number of seconds named wrong), each writing nothing and
leaving nothing running in its session. And the test command, its set-up
and build doing nothing and its ctest running two tests that wait for
good: SIGINT, SIGTERM and SIGHUP, to its own PID and to its process
group, each end it with the signal's status and leave none of its tests
running.

    command_lines_test.py --programs build/programs.txt --source .
"""

import argparse
import glob
import re
import shlex
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import ui_e2e_test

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


def run(name, argv, args, top, path=None, sessions=None):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("OMBREVALIS_") and k not in ("CI", "DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER")}
    if path:
        env["PATH"] = path + os.pathsep + env.get("PATH", "")
    for variable, folder in FOLDERS.items():
        env[variable] = os.path.join(top, folder)
    for folder in MADE:
        os.makedirs(os.path.join(top, folder))
    proc = subprocess.Popen(argv + args, cwd=os.path.join(top, "work"), env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    if sessions is not None:
        sessions.append(proc.pid)
    try:
        out, err = proc.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        return None, out, err
    return proc.returncode, out, err


# What stands in for the commands a script installs, builds or starts
# with while its options are tried: each does nothing (dpkg-query says a
# package is installed, so nothing is installed).
STUBS = {name: "exit 0\n" for name in ("apt-get", "sudo", "cmake", "ctest", "ninja", "ccache", "Xvfb", "xauth",
                                        "xvfb-run", "setarch", "taskset", "git")}
STUBS["dpkg-query"] = "echo 'install ok installed'\n"
# (Only the shell scripts' usages are written by hand; a Python script's
# is made by argparse from the options it takes.)
# Values for a usage's placeholders where it shows no example of its own.
PLACEHOLDERS = {"PORT": "0", "STEP": "suites", "SECONDS": "1"}


# Commands a usage may show with options of their own.
OTHER_COMMANDS = r"[\w./-]+\.(?:sh|py)|\.ci/run|\b(?:ombrevalis|ctest|cmake|ninja|git|taskset|python3|xvfb-run)\b"


def named_options(name, usage):
    """The options a script's usage names as its own, each with the value
    it shows for it (None: it takes none): a value is a quoted example, a
    placeholder in capitals (one space after the option), or any word after
    it on an example command line (one that starts with "bash "). An
    option in a line that names another command first (scripts/peers.sh
    --libraries, ctest --test-dir) is that command's, and so is every word
    of an example line after the first that is neither an option nor its
    value (bash scripts/under-load.sh ctest --test-dir build)."""
    found = {}
    for line in usage.splitlines():
        example = line.lstrip().startswith("bash ")
        if example and name in line:
            # The script's own words end at the first that is neither an
            # option nor the value after one.
            words, own, after_option = shlex.split(line[line.index(name) + len(name):], posix=False), [], False
            for w in words:
                if w.startswith("-") or after_option:
                    own.append(w)
                    after_option = w.startswith("--")
                elif w.startswith("[") or w.isupper():
                    continue
                else:
                    break
            line = "bash " + name + " " + " ".join(own)
        for m in re.finditer(r"(?<![\w-])(--[a-z][a-z0-9-]*)(?:[ =](\"[^\"]*\"|[^\s\[\]();,-][^\s\[\]();,]*))?", line):
            option, value = m.group(1), m.group(2)
            before = line[:m.start()]
            others = [c for c in re.findall(OTHER_COMMANDS, before) if os.path.basename(c) != name]
            if option == "--help" or others:
                continue
            if value:
                quoted = value.startswith('"')
                value = value.strip('"')
                if value in PLACEHOLDERS:
                    value = PLACEHOLDERS[value]
                elif value.startswith(("-", "#")) or value.endswith("...") or re.fullmatch(r"[A-Z_]+", value) or \
                        not (quoted or example):
                    value = None
            # A value from an example command line wins over a placeholder.
            if option not in found or (value and (found[option] is None or example)):
                found[option] = value
    return found


# Arguments a script must take or refuse as its usage says, run with the
# stubs: (script, arguments, status, a text its standard error must hold).
# Each must write nothing and leave nothing running in its session (a busy
# loop under-load.sh started, say).
SCRIPT_CASES = [
    ("under-load.sh", ["-n", "2", "--", "true"], 0, ""),
    ("under-load.sh", ["--", "true"], 0, ""),
    ("under-load.sh", ["-n", "3", "--", "sh", "-c", "exit 3"], 3, ""),
    ("under-load.sh", ["-n", "2", "--"], 2, "it takes the command to run"),
    ("fuzz.sh", ["1", "nosuchtarget"], 2, "no fuzz target 'nosuchtarget'"),
    ("sanitize.sh", ["5abc"], 2, "not '5abc'"),
]


def session_left(sid):
    """The processes still running in the session `sid` (zombies waiting
    to be reaped have ended)."""
    return [name for name, fields in ui_e2e_test.processes() if int(fields[3]) == sid and fields[0] != b"Z"]


def script_cases(source, top):
    """SCRIPT_CASES run; the failures."""
    stubs = make_stubs(os.path.join(top, "stubs"))
    failures = []
    for i, (name, args, status, said) in enumerate(SCRIPT_CASES):
        where = os.path.join(top, str(i))
        script = os.path.join(source, "scripts", name)
        sids = []
        got, out, err = run(name, ["bash", script], args, where, path=stubs, sessions=sids)
        what = "%s %s" % (name, " ".join(args))
        print("%-24s %-18s status %s" % (name, " ".join(args), got))
        if got != status:
            failures.append("%s: status %s, not %d (%s)" % (what, got, status, (err or out).strip()[:300]))
        elif said not in err:
            failures.append("%s: its stderr does not say %r: %r" % (what, said, err[:300]))
        left = written(where)
        if left:
            failures.append("%s wrote %r" % (what, left[:10]))
        still = session_left(sids[0])
        if still:
            failures.append("%s left running: %r" % (what, still))
            for pid in still:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except ProcessLookupError:
                    pass
    return failures


# (signal, to the script's process group rather than its PID alone)
SIGNAL_CASES = [(sig, group) for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP) for group in (False, True)]


def test_command_signalled(source, top):
    """SIGNAL_CASES sent to scripts/test.sh (a copy whose set-up and build
    do nothing) while its ctest runs two tests that wait for good; the
    failures."""
    failures = []
    scripts = os.path.join(top, "scripts")
    os.makedirs(scripts)
    for name in ("test.sh", "usage.bash"):
        shutil.copy(os.path.join(source, "scripts", name), scripts)
    for name in ("setup.sh", "build.sh"):
        with open(os.path.join(scripts, name), "w") as f:
            f.write("exit 0\n")
    build = os.path.join(top, "build")
    os.makedirs(build)
    marker = "ov-waits-%d" % os.getpid()
    with open(os.path.join(build, "CTestTestfile.cmake"), "w") as f:
        for i in range(2):
            f.write('add_test(waits%d "%s" "-c" "import time, sys; time.sleep(100000)" "%s")\n' % (i, sys.executable,
                                                                                                  marker))

    def waiting():
        return [name for name, fields in ui_e2e_test.processes() if fields[0] != b"Z" and
                marker.encode() in open_cmdline(name)]

    for sig, group in SIGNAL_CASES:
        what = "test.sh given %s%s" % (signal.Signals(sig).name, " to its group" if group else "")
        env = {k: v for k, v in os.environ.items() if not k.startswith("OMBREVALIS_") and k != "CI"}
        env["OMBREVALIS_BUILD_DIR"] = build
        proc = subprocess.Popen(["bash", os.path.join(scripts, "test.sh")], cwd=top, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
                                preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        try:
            for _ in range(600):
                if len(waiting()) == 2 or proc.poll() is not None:
                    break
                time.sleep(0.1)
            if len(waiting()) != 2:
                failures.append("%s: its two tests did not start" % what)
                continue
            (os.killpg if group else os.kill)(proc.pid, sig)
            try:
                status = proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                failures.append("%s: still running a minute later" % what)
                continue
            if status != 128 + sig:
                failures.append("%s: status %d, not %d" % (what, status, 128 + sig))
            left = waiting()
            for _ in range(100):
                if not left:
                    break
                time.sleep(0.1)
                left = waiting()
            if left:
                failures.append("%s left its tests running: %r" % (what, left))
            print("%-24s %-18s status %s" % ("test.sh", signal.Signals(sig).name + (" (group)" if group else ""),
                                             status))
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
            for pid in waiting():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except ProcessLookupError:
                    pass
    return failures


def open_cmdline(pid):
    try:
        with open("/proc/%s/cmdline" % pid, "rb") as f:
            return f.read()
    except OSError:
        return b""


def make_stubs(stubs):
    """The folder of STUBS."""
    os.makedirs(stubs)
    for stub, body in STUBS.items():
        with open(os.path.join(stubs, stub), "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(os.path.join(stubs, stub), 0o755)
    return stubs


def options_taken(name, argv, top):
    """Runs the script with each option its usage names; the failures."""
    code, usage, _ = run(name, argv, ["--help"], os.path.join(top, "usage"))
    if code != 0:
        return []
    stubs = make_stubs(os.path.join(top, "stubs"))
    failures = []
    for option, value in sorted(named_options(name, usage).items()):
        args = [option] + ([value] if value else [])
        got, out, err = run(name, argv, args, os.path.join(top, option.strip("-")), path=stubs)
        what = "%s %s" % (name, " ".join(args))
        print("%-24s %-18s status %s" % (name, " ".join(args), got))
        if got is None:
            failures.append("%s (its usage names the option) ran for more than a minute" % what)
        elif got == 2 and "see --help" in err:
            failures.append("%s: refused, though its usage names the option: %s" % (what, err.strip()[:300]))
    return failures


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
            if argv[0] == "bash":
                failures += options_taken(name, argv, tempfile.mkdtemp(dir=work))
        failures += script_cases(os.path.abspath(opts.source), tempfile.mkdtemp(dir=work))
        failures += test_command_signalled(os.path.abspath(opts.source), tempfile.mkdtemp(dir=work))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print("FAILED: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
