#!/usr/bin/env python3
"""scripts/run.sh without a desktop, as a new user meets it, a table of
first runs: a control channel that cannot start (its port taken, or no
port number) ends the run at once with the reason, leaving nothing
running; Ctrl+C (SIGINT to the terminal's whole process group), SIGTERM and
SIGHUP to the group, SIGINT to the script alone and a closed terminal (an
interactive shell on a pseudo-terminal whose window goes) each end the
program in order, its token files removed, and stop the virtual X server
after it; the client started at once waits for the program's token (found
under XDG_CONFIG_HOME), a SIGKILL of the script's whole group leaves
nothing running, and the client then says the program has ended; a
SIGKILL of the script alone by a parent that does not reap it ends the
program in order and the server after it; the commands the script prints
reach the program from a second terminal (another home, none of the run's
variables) wherever its settings are: OMBREVALIS_CONFIG_DIR,
XDG_CONFIG_HOME, beside a portable program, with a relative
XDG_RUNTIME_DIR or OMBREVALIS_CONFIG_DIR (each ignored, said in the window,
writing nothing under the folder it started in), from a checkout whose path
holds a space, and under SDL_VIDEODRIVER=offscreen, which needs the channel
too. A first start on a library of its own tells what it was given: a
launch folder with nothing importable ("Imported 0 photos · 1 not
readable"), a folder of the user's photos as --library (a new library
there, no demo photos, the photos offered in the import window) and a
mistyped --library (a new library, said, with its demo photos). A window
that cannot open (an X display without GLX, SDL's dummy driver) ends the
run with one sentence and a non-zero status, leaving nothing running; so
does the program started by hand on that display, with and without a
control channel, past a message box nobody answers.

The script runs from a copy of the checkout's scripts whose set-up and build
steps do nothing, with the program already built.

    run_script_e2e_test.py --program build/apps/ombrevalis/ombrevalis [--xvfb]

Exit status 77 (skipped) when Xvfb or xauth is missing, or without --xvfb
(the sanitizer build, whose program is not run on an X server).
"""

import argparse
import json
import os
import pty
import random
import re
import select
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import ui_e2e_test
import virtual_display

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SLOWER = float(os.environ.get("OMBREVALIS_TEST_SLOWER", "1") or 1)
# A window that cannot open on an X display without GLX: every renderer
# tried, each for the same reason.
NO_GLX = "the window could not open with gl or directgl: could not create the window: GLX is not supported"


class Failure(Exception):
    pass


def check(cond, text):
    if not cond:
        raise Failure(text)


def checkout(work, program, name="checkout"):
    """A copy of the scripts run.sh uses (in the folder `name`), with set-up
    and build doing nothing, and a build folder holding the program."""
    scripts = os.path.join(work, name, "scripts")
    os.makedirs(scripts)
    for name in ("run.sh", "usage.bash", "ui_client.py"):
        shutil.copy(os.path.join(ROOT, "scripts", name), scripts)
    for name in ("setup.sh", "build.sh"):
        with open(os.path.join(scripts, name), "w") as f:
            f.write("exit 0\n")
    build = os.path.join(work, "build")
    os.makedirs(os.path.join(build, "apps", "ombrevalis"))
    os.symlink(os.path.abspath(program), os.path.join(build, "apps", "ombrevalis", "ombrevalis"))
    return os.path.join(scripts, "run.sh"), build


def environment(work, build, extra):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("OMBREVALIS_") and k not in ("DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER",
                                                            "XAUTHORITY")}
    env.update({
        "OMBREVALIS_BUILD_DIR": build,
        "OMBREVALIS_CONFIG_DIR": os.path.join(work, "config"),
        "XDG_CACHE_HOME": os.path.join(work, "cache"),
        # Everything the script makes goes here, so that what it leaves is seen.
        "TMPDIR": os.path.join(work, "tmp"),
        "LC_ALL": "C.UTF-8",
    })
    if "OMBREVALIS_GPU" in os.environ:
        env["OMBREVALIS_GPU"] = os.environ["OMBREVALIS_GPU"]
    env.update(extra)
    os.makedirs(env["TMPDIR"], exist_ok=True)
    return env


def left_running(work):
    """Processes whose command line names the working folder (the program,
    the script's virtual X server)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                line = f.read().replace(b"\0", b" ").decode(errors="replace")
            with open("/proc/%s/stat" % pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if work in line and state != "Z":
            found.append("%s: %s" % (pid, line))
    return found


def end_group(proc):
    """Kills what is left of a run that failed in the script's process group
    (the program)."""
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()


def token_files(work):
    config = os.path.join(work, "config")
    if not os.path.isdir(config):
        return []
    return sorted(n for n in os.listdir(config) if n.startswith("control-token"))


def wait_gone(work):
    deadline = time.monotonic() + 30 * SLOWER
    while left_running(work) and time.monotonic() < deadline:
        time.sleep(0.05)
    return left_running(work)


def no_channel(run_sh, work, build, args, extra, reason):
    """A channel that cannot start ends the run with the reason (a pattern:
    `reason` as it stands, {port} any port), writing nothing under the folder
    it was started in."""
    what = "run.sh %s %s" % (" ".join(args), " ".join("%s=%s" % kv for kv in extra.items()))
    started_in = os.path.join(work, "started-in")
    os.makedirs(started_in)
    proc = subprocess.Popen(["bash", run_sh, "--memory"] + args, env=environment(work, build, extra),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True, cwd=started_in, preexec_fn=virtual_display.die_with_parent)
    try:
        out, err = proc.communicate(timeout=120 * SLOWER)
    except subprocess.TimeoutExpired:
        end_group(proc)
        raise Failure("%s: still running after %d s" % (what, 120 * SLOWER))
    r = subprocess.CompletedProcess(proc.args, proc.returncode, out, err)
    check(r.returncode != 0, "%s: exit status 0\n%s" % (what, r.stderr))
    pattern = re.escape("Error: " + reason + ". The window is on no screen anyone sees").replace(r"\{port\}", r"\d+")
    check(re.search(pattern, r.stderr), "%s: no reason %r in\n%s" % (what, reason, r.stderr))
    check(os.listdir(started_in) == [], "%s wrote %r in the folder it started in" % (what, os.listdir(started_in)))
    check("drive it over the control channel" not in r.stderr, "%s: printed how to reach it\n%s" % (what, r.stderr))
    gone = wait_gone(work)
    check(not gone, "%s: left running: %s" % (what, gone))
    check(not os.listdir(os.path.join(work, "tmp")), "%s left %r" % (what, os.listdir(os.path.join(work, "tmp"))))
    check(token_files(work) == [], "%s left %r" % (what, token_files(work)))


def start_run(run_sh, env, err_path, args=(), cwd=None, memory=True):
    """run.sh --memory ARGS (ARGS alone without `memory`) in a session of
    its own, its standard error in `err_path`; it ends with this test
    however the test ends."""
    with open(err_path, "w") as err:
        return subprocess.Popen(["bash", run_sh] + (["--memory"] if memory else []) + list(args), env=env, cwd=cwd,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                                start_new_session=True, preexec_fn=virtual_display.die_with_parent)


def printed(err_path, proc, what):
    """The commands run.sh printed for reaching the program, by what each
    does ("screenshot", "ui.inspect", "app.quit"), once it printed them."""
    deadline = time.monotonic() + 120 * SLOWER
    while time.monotonic() < deadline and proc.poll() is None:
        with open(err_path) as f:
            lines = [l[len("run:   "):].split("#")[0].strip() for l in f if l.startswith("run:   ")]
        if len(lines) >= 3:
            return {l.split()[-2] if l.endswith(".png") else l.split()[-1]: l for l in lines}
        time.sleep(0.05)
    with open(err_path) as f:
        raise Failure("%s: run.sh printed no commands:\n%s" % (what, f.read()))


def another_terminal(work):
    """The environment of a second terminal of the same user: none of the
    variables the run was started with, another home."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("OMBREVALIS_") and k not in ("XDG_CONFIG_HOME", "XDG_RUNTIME_DIR")}
    env["HOME"] = os.path.join(work, "another-home")
    os.makedirs(env["HOME"], exist_ok=True)
    return env


def reached(run_sh, work, build, extra, args=(), drop=(), portable=False, ignored=None):
    """run.sh started where the settings are not where a second terminal
    looks (`extra` set, `drop` unset, the program in a portable folder):
    the commands it prints reach the program from that terminal, and
    nothing is written under the folder it was started in."""
    env = environment(work, build, extra)
    for name in drop:
        env.pop(name, None)
    what = "run.sh with %s" % (", ".join(["%s=%s" % kv for kv in extra.items()] + ["%s unset" % d for d in drop] +
                                         (["portable"] if portable else [])) or "nothing")
    if portable:
        folder = os.path.join(build, "apps", "ombrevalis")
        real = os.path.realpath(os.path.join(folder, "ombrevalis"))
        os.remove(os.path.join(folder, "ombrevalis"))
        try:
            os.link(real, os.path.join(folder, "ombrevalis"))
        except OSError:
            shutil.copy2(real, os.path.join(folder, "ombrevalis"))
        with open(os.path.join(folder, "portable.txt"), "w") as f:
            f.write("settings beside the program\n")
    started_in = os.path.join(work, "started-in")
    os.makedirs(started_in)
    err_path = os.path.join(work, "run-stderr.txt")
    proc = start_run(run_sh, env, err_path, args, cwd=started_in)
    try:
        commands = printed(err_path, proc, what)
        check("--token-file" in commands["ui.inspect"], "%s: no token file in %r" % (what, commands["ui.inspect"]))
        there = another_terminal(work)
        if ignored:
            # A relative folder variable is said to be ignored, where the
            # window says it.
            shown = json.loads(subprocess.run(["bash", "-c", commands["ui.inspect"]], env=there, capture_output=True,
                                              text=True, timeout=120 * SLOWER).stdout)["result"]["notices"]
            check(any(n["text"].startswith("%s is ignored: it names a relative folder" % ignored) for n in shown),
                  "%s: no notice of %s ignored: %r" % (what, ignored, shown))
        asked = subprocess.run(["bash", "-c", commands["ui.inspect"]], env=there, capture_output=True, text=True,
                               timeout=120 * SLOWER)
        check(asked.returncode == 0 and '"ok": true' in asked.stdout,
              "%s: %s from another terminal: status %d: %s" % (what, commands["ui.inspect"], asked.returncode,
                                                               asked.stderr[-600:]))
        # Without the token file the client finds it too: by the rule the
        # program keeps it by, in the environment of the program on the port.
        bare = re.sub(r" --token-file (?:\\.|\S)+", "", commands["ui.inspect"])
        asked = subprocess.run(["bash", "-c", bare], env=there, capture_output=True, text=True, timeout=120 * SLOWER)
        check(asked.returncode == 0 and '"ok": true' in asked.stdout,
              "%s: %s from another terminal: status %d: %s" % (what, bare, asked.returncode, asked.stderr[-600:]))
        quit_over_channel(commands, there, proc, what)
    finally:
        end_group(proc)
    check(os.listdir(started_in) == [], "%s wrote %r in the folder it started in" % (what, os.listdir(started_in)))
    gone = wait_gone(work)
    check(not gone, "%s: left running: %s" % (what, gone))


def quit_over_channel(commands, there, proc, what):
    """The printed app.quit run from another terminal ends the run with
    status 0."""
    ended = subprocess.run(["bash", "-c", commands["app.quit"]], env=there, capture_output=True, text=True,
                           timeout=120 * SLOWER)
    check(ended.returncode == 0, "%s: app.quit: %s" % (what, ended.stderr[-600:]))
    status = proc.wait(timeout=120 * SLOWER)
    check(status == 0, "%s: exit status %d" % (what, status))


def killed_by_its_pid(run_sh, work, build):
    """run.sh killed by its own PID alone (kill -9 PID, a supervisor that
    signals only its child) by a parent that does not reap it: the program
    ends in order, its token files removed, and the virtual X server after
    it, while the script is still a zombie; nothing is left."""
    env = environment(work, build, {})
    err_path = os.path.join(work, "run-stderr.txt")
    proc = start_run(run_sh, env, err_path)
    try:
        printed(err_path, proc, "run.sh killed by its PID")
        os.kill(proc.pid, signal.SIGKILL)
        gone = wait_gone(work)
        with open("/proc/%d/stat" % proc.pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        check(state == "Z", "run.sh is %s, not a zombie waiting to be reaped" % state)
        proc.wait()
        with open(err_path) as f:
            text = f.read()
        check(not gone, "run.sh killed by its PID left running: %s\n%s" % (gone, text))
    finally:
        end_group(proc)
    check("SIGTERM: closing the window" in text and "Kessimbra Veloro ended in order" in text,
          "the program did not end in order:\n" + text)
    check(token_files(work) == [], "left %r" % token_files(work))
    deadline = time.monotonic() + 30 * SLOWER
    while os.listdir(os.path.join(work, "tmp")) and time.monotonic() < deadline:
        time.sleep(0.05)
    check(not os.listdir(os.path.join(work, "tmp")), "left %r" % os.listdir(os.path.join(work, "tmp")))


def interrupted(run_sh, work, build):
    """Ctrl+C: SIGINT to the script's whole process group, as a terminal
    sends it."""
    env = environment(work, build, {})
    err_path = os.path.join(work, "run-stderr.txt")
    proc = start_run(run_sh, env, err_path)
    try:
        deadline = time.monotonic() + 120 * SLOWER
        port = None
        while port is None and time.monotonic() < deadline and proc.poll() is None:
            with open(err_path) as f:
                for line in f:
                    if line.startswith("run: ") and "app.quit" in line:
                        port = int(line.split("--port ")[1].split()[0])
            time.sleep(0.05)
        with open(err_path) as f:
            text = f.read()
        check(port is not None, "run.sh printed no port:\n" + text)
        own = "control-token-%d" % port
        check(token_files(work) == ["control-token", own], "token files while it runs: %r" % token_files(work))
        # The program answers before the interrupt.
        with open(os.path.join(work, "config", own)) as f:
            token = f.read().strip()
        with socket.create_connection(("127.0.0.1", port), timeout=60 * SLOWER) as s:
            s.sendall(('{"token":"%s","method":"ui.inspect","id":1}\n' % token).encode())
            reply = s.makefile().readline()
        check('"ok":true' in reply, "ui.inspect: " + reply[:200])
        os.killpg(proc.pid, signal.SIGINT)
        status = proc.wait(timeout=120 * SLOWER)
    except subprocess.TimeoutExpired:
        raise Failure("run.sh still running %d s after Ctrl+C" % (120 * SLOWER))
    finally:
        end_group(proc)
    with open(err_path) as f:
        text = f.read()
    check(status == 0, "exit status %d after Ctrl+C:\n%s" % (status, text))
    check("SIGINT (Ctrl+C): closing the window" in text, "no orderly close:\n" + text)
    check("Kessimbra Veloro ended in order" in text, "no orderly end:\n" + text)
    check("XIO" not in text and "display went away" not in text, "the display went first:\n" + text)
    check(token_files(work) == [], "left %r" % token_files(work))
    gone = wait_gone(work)
    check(not gone, "left running: %s" % gone)
    check(not os.listdir(os.path.join(work, "tmp")), "left %r" % os.listdir(os.path.join(work, "tmp")))


def ended_in_order(text, what):
    """The program's log says it closed its window on a signal and ended in
    order, not at once, and its display did not go first."""
    check(": closing the window" in text and "Kessimbra Veloro ended in order" in text,
          "%s: the program did not end in order:\n%s" % (what, text))
    check("ending at once" not in text, "%s: the program ended at once:\n%s" % (what, text))
    check("XIO" not in text and "display went away" not in text, "%s: the display went first:\n%s" % (what, text))


def nothing_left(work, what):
    gone = wait_gone(work)
    check(not gone, "%s: left running: %s" % (what, gone))
    check(token_files(work) == [], "%s left %r" % (what, token_files(work)))
    deadline = time.monotonic() + 30 * SLOWER
    while os.listdir(os.path.join(work, "tmp")) and time.monotonic() < deadline:
        time.sleep(0.05)
    check(not os.listdir(os.path.join(work, "tmp")), "%s left %r" % (what, os.listdir(os.path.join(work, "tmp"))))


def signalled(run_sh, work, build, sig, alone):
    """`sig` sent to run.sh's whole process group (SIGTERM or SIGHUP, as a
    supervisor or a closing session sends them) or to its PID alone
    (SIGINT): the program ends in order, its token files removed, the
    virtual X server after it; nothing is left."""
    what = "%s to run.sh's %s" % (signal.Signals(sig).name, "PID alone" if alone else "group")
    env = environment(work, build, {})
    err_path = os.path.join(work, "run-stderr.txt")
    proc = start_run(run_sh, env, err_path)
    try:
        printed(err_path, proc, what)
        (os.kill if alone else os.killpg)(proc.pid, sig)
        proc.wait(timeout=120 * SLOWER)
        nothing_left(work, what)
    except subprocess.TimeoutExpired:
        raise Failure("%s: run.sh still running %d s later" % (what, 120 * SLOWER))
    finally:
        end_group(proc)
    with open(err_path) as f:
        ended_in_order(f.read(), what)


def terminal_closed(run_sh, work, build):
    """run.sh typed into an interactive shell on a terminal, which is then
    closed (its master side, as a terminal window closes): the shell and
    the kernel hang up the job, and the program ends in order; nothing is
    left."""
    what = "the terminal closed"
    env = environment(work, build, {})
    err_path = os.path.join(work, "run-stderr.txt")
    pid, master = pty.fork()
    if pid == 0:
        try:
            os.chdir(work)
            os.execvpe("bash", ["bash", "--norc", "--noprofile", "-i"], env)
        finally:
            os._exit(127)
    # What the terminal shows is read, as a terminal window reads it (here,
    # not on a thread: a read in flight would keep the terminal open past
    # its close).
    shown = []

    def drain():
        while select.select([master], [], [], 0)[0]:
            try:
                got = os.read(master, 4096)
            except OSError:
                return
            if not got:
                return
            shown.append(got)

    try:
        os.write(master, ("bash %s --memory 2>%s\n" % (shlex.quote(run_sh), shlex.quote(err_path))).encode())
        deadline = time.monotonic() + 120 * SLOWER
        while time.monotonic() < deadline:
            drain()
            if os.path.exists(err_path):
                with open(err_path) as f:
                    if "run:   " in f.read():
                        break
            time.sleep(0.05)
        else:
            raise Failure("%s: run.sh printed no commands:\n%s" % (what, b"".join(shown).decode(errors="replace")))
        drain()
        os.close(master)
        master = -1
        deadline = time.monotonic() + 60 * SLOWER
        while os.waitpid(pid, os.WNOHANG) == (0, 0):
            if time.monotonic() > deadline:
                raise Failure("%s: the terminal's shell did not end" % what)
            time.sleep(0.05)
        pid = 0
        nothing_left(work, what)
    finally:
        if master >= 0:
            os.close(master)
        if pid:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        for left in left_running(work):
            try:
                os.kill(int(left.split(":")[0]), signal.SIGKILL)
            except ProcessLookupError:
                pass
    with open(err_path) as f:
        text = f.read()
    ended_in_order(text, what)
    check("SIGHUP: closing the window" in text, "%s: not closed on the hang-up:\n%s" % (what, text))


def inspected(command, there):
    """What `ui.inspect` (a command run.sh printed) answers from another terminal."""
    asked = subprocess.run(["bash", "-c", command], env=there, capture_output=True, text=True, timeout=120 * SLOWER)
    check(asked.returncode == 0, "%s: status %d: %s" % (command, asked.returncode, asked.stderr[-600:]))
    return json.loads(asked.stdout)["result"]


def first_start(run_sh, work, build, name, args, told, photos, offered):
    """A first start through run.sh on a library of its own (not in
    memory): the window is reached, and says `told` (a toast's beginning);
    the library holds `photos` photos and, with `offered`, the import
    window offers that many photos; quit, it ends in order."""
    what = "a first start with %s" % name
    env = environment(work, build, {"HOME": os.path.join(work, "home")})
    os.makedirs(env["HOME"], exist_ok=True)
    err_path = os.path.join(work, "run-stderr.txt")
    proc = start_run(run_sh, env, err_path, [a.replace("@", work) for a in args], cwd=work, memory=False)
    try:
        commands = printed(err_path, proc, what)
        there = another_terminal(work)
        deadline = time.monotonic() + 120 * SLOWER
        toast = []
        while time.monotonic() < deadline and not any(t["text"].startswith(told) for t in toast):
            toast = inspected(commands["ui.inspect"], there)["toasts"]
            time.sleep(0.1)
        check(any(t["text"].startswith(told) for t in toast), "%s: no toast %r: %r" % (what, told, toast))
        if offered:
            deadline = time.monotonic() + 120 * SLOWER
            dialog = None
            while time.monotonic() < deadline and not dialog:
                dialog = inspected(commands["ui.inspect"], there)["dialog"]
                time.sleep(0.1)
            check(dialog and dialog.get("fields", {}).get("candidates") == offered,
                  "%s: the import window does not offer %d photos: %r" % (what, offered, dialog))
        count = subprocess.run(["bash", "-c", commands["ui.inspect"].replace(" ui.inspect", " library.clearFilter")],
                               env=there, capture_output=True, text=True, timeout=120 * SLOWER)
        check(json.loads(count.stdout)["result"]["count"] == photos,
              "%s: %s photos in the library, not %d" % (what, count.stdout.strip(), photos))
        quit_over_channel(commands, there, proc, what)
    finally:
        end_group(proc)
    nothing_left(work, what)


def window_fails(run_sh, work, build, name, extra, said):
    """A start whose window cannot open: one clear sentence on standard
    error, a non-zero status, nothing left running."""
    what = "a start with %s" % name
    env = environment(work, build, extra)
    err_path = os.path.join(work, "run-stderr.txt")
    proc = start_run(run_sh, env, err_path)
    try:
        status = proc.wait(timeout=120 * SLOWER)
    except subprocess.TimeoutExpired:
        raise Failure("%s: still running %d s later" % (what, 120 * SLOWER))
    finally:
        end_group(proc)
    with open(err_path) as f:
        text = f.read()
    check(status != 0, "%s: exit status 0:\n%s" % (what, text))
    errors = [l for l in text.splitlines() if l.startswith("Error: ")]
    check(errors == ["Error: " + said], "%s: not the one sentence %r:\n%s" % (what, said, text))
    nothing_left(work, what)


def left_in_session(sid):
    """Processes of the session `sid` still running (the program, a message
    box it showed in a process group of its own, what that box started)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == sid and fields[0] != "Z":
            found.append(pid)
    return found


# A stand-in zenity that never answers: the box that nobody sees.
SILENT_ZENITY = "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/asked\"\nwhile :; do sleep 1; done\n"


def started_alone_fails(work, build, name, args, display, boxed, said):
    """The program started by hand on an X display without GLX (no run.sh,
    nothing saying it is headless), its standard error no terminal, a
    zenity on the search path that never answers: it ends with status 1
    and the one sentence, the box (shown only when `boxed`, in the language
    the settings chose: German) closed by its time, nothing left running."""
    what = "a start by hand with %s" % name
    os.makedirs(os.path.join(work, "config"), exist_ok=True)
    with open(os.path.join(work, "config", "ui.json"), "w") as f:
        json.dump({"language": "de"}, f)
    tools = os.path.join(work, "tools")
    os.makedirs(tools, exist_ok=True)
    with open(os.path.join(tools, "zenity"), "w") as f:
        f.write(SILENT_ZENITY)
    os.chmod(os.path.join(tools, "zenity"), 0o755)
    env = environment(work, build, {"DISPLAY": display, "PATH": tools + os.pathsep + os.environ.get("PATH", "")})
    err_path = os.path.join(work, "stderr.txt")
    program = os.path.join(build, "apps", "ombrevalis", "ombrevalis")
    with open(err_path, "w") as err:
        proc = subprocess.Popen([program, "--memory"] + list(args), env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=err, start_new_session=True,
                                preexec_fn=virtual_display.die_with_parent)
    try:
        status = proc.wait(timeout=120 * SLOWER)
    except subprocess.TimeoutExpired:
        raise Failure("%s: still running %d s later" % (what, 120 * SLOWER))
    finally:
        left = left_in_session(proc.pid)
        for pid in left:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except ProcessLookupError:
                pass
        end_group(proc)
    with open(err_path) as f:
        text = f.read()
    check(status == 1, "%s: exit status %d:\n%s" % (what, status, text))
    errors = [l for l in text.splitlines() if l.startswith("Error: ")]
    check(errors == ["Error: " + said], "%s: not the one sentence %r:\n%s" % (what, said, text))
    check(not left, "%s: left running in its session: %r" % (what, left))
    asked = os.path.exists(os.path.join(tools, "asked"))
    check(asked == boxed, "%s: a message box %s" % (what, "shown" if asked else "not shown"))
    if asked:
        with open(os.path.join(tools, "asked"), encoding="utf-8") as f:
            box = f.read()
        check("Kessimbra Veloro konnte nicht starten" in box and "konnte sein Fenster nicht öffnen: " + said in box,
              "%s: the box is not in the settings' language: %r" % (what, box))
    nothing_left(work, what)


def free_port():
    """A free port below the kernel's range for ports it hands out itself:
    the other tests' programs (`--control 0`) and connections take theirs
    from that range, so none takes this one between the kill and the late
    client."""
    low = 32768
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        pass
    for _ in range(200):
        port = random.randrange(max(1024, low - 12000), low)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise Failure("no free port below %d" % low)


def client_first_then_killed(run_sh, work, build):
    """The README's example as a new user types it: the client started at
    once, before the program has its channel, with the settings folder
    where XDG_CONFIG_HOME puts it; then the whole group killed outright, as
    a CI job's time-out does, which leaves nothing running."""
    env = environment(work, build, {"XDG_CONFIG_HOME": os.path.join(work, "xdg")})
    del env["OMBREVALIS_CONFIG_DIR"]
    port = free_port()
    client = os.path.join(os.path.dirname(run_sh), "ui_client.py")
    asked = subprocess.Popen([sys.executable, client, "--port", str(port), "--wait", str(120 * SLOWER), "ui.inspect"],
                             env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    # The program is started once the client has looked for its token and
    # said that it waits (started side by side, either may come first).
    first = asked.stderr.readline()
    check("waiting for the program's control token" in first, "ui_client.py did not say it waits: %r" % first)
    err_path = os.path.join(work, "run-stderr.txt")
    proc = start_run(run_sh, env, err_path, ["--control", str(port)])
    try:
        out, said = asked.communicate(timeout=150 * SLOWER)
        with open(err_path) as f:
            text = f.read()
        check(asked.returncode == 0, "ui_client.py started first: status %d: %s\nrun.sh:\n%s" % (asked.returncode, said, text))
        check('"ok": true' in out, "ui_client.py: " + out[:200])
        check(os.path.exists(os.path.join(work, "xdg", "Kessimbra Veloro", "control-token-%d" % port)),
              "no token under XDG_CONFIG_HOME")
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait(timeout=60 * SLOWER)
    except subprocess.TimeoutExpired:
        asked.kill()
        raise Failure("ui_client.py started first got no answer in %d s" % (150 * SLOWER))
    finally:
        end_group(proc)
    gone = wait_gone(work)
    check(not gone, "a group SIGKILL of run.sh left running: %s" % gone)
    # The killed run's token is left; the client says the program has ended.
    # The port is held bound (not listening) meanwhile: a connection to it is
    # refused, as to a port nobody holds, and no other program can take it.
    held = socket.socket()
    held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past the killed run's closing connections
    until = time.monotonic() + 20 * SLOWER
    while True:
        try:
            held.bind(("127.0.0.1", port))
            break
        except OSError as e:
            if time.monotonic() < until:
                time.sleep(0.2)  # the killed run's sockets are let go a little after its processes
                continue
            held.close()
            held_by = subprocess.run(["ss", "-tanp"], capture_output=True, text=True).stdout
            raise Failure("the killed run's port %d is still held: %s\n%s" % (
                port, e, "\n".join(l for l in held_by.splitlines() if ":%d " % port in l)))
    with held:
        late = subprocess.run([sys.executable, client, "--port", str(port), "--wait", "0", "ui.inspect"], env=env,
                              capture_output=True, text=True, timeout=60 * SLOWER)
    check(late.returncode == 1 and "Traceback" not in late.stderr and "the program has ended" in late.stderr,
          "ui_client.py after the kill: status %d: %s" % (late.returncode, late.stderr[-600:]))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--program", required=True)
    p.add_argument("--xvfb", action="store_true")
    p.add_argument("--keep", action="store_true", help="keep the working folder")
    args = p.parse_args()
    if not args.xvfb:
        print("skipped: run.sh's virtual X server is not run under the sanitizers (no --xvfb)")
        return 77
    for tool in ("Xvfb", "xauth", "perl"):
        if shutil.which(tool) is None:
            print("skipped: %s is not installed" % tool)
            return 77
    base = tempfile.mkdtemp(prefix="ov-run-script-")
    failed = []
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen(4)
    port = taken.getsockname()[1]
    cases = [
        (["--control", str(port)], {}, "control server failed to bind 127.0.0.1:%d: Address already in use" % port),
        (["--control", "80x"], {}, '--control "80x" is not a port number; no control server'),
        ([], {"OMBREVALIS_CONTROL_PORT": "80x"}, 'OMBREVALIS_CONTROL_PORT "80x" is not a port number; no control server'),
        # A relative runtime folder is no place for the token (it would be
        # under whatever folder the run started in).
        ([], {"OMBREVALIS_CONFIG_DIR": "/dev/null/settings", "XDG_RUNTIME_DIR": "run"},
         "no control server: the control token could not be written: /dev/null/settings: Not a directory"),
    ]
    def row(name, case, named="checkout", prepare=None):
        """One row of the table in a working folder of its own: `case`
        given run.sh, the folder and the build; its failure kept."""
        work = os.path.join(base, name)
        os.makedirs(work)
        if prepare:
            prepare(work)
        run_sh, build = checkout(work, args.program, named)
        try:
            case(run_sh, work, build)
        except (Failure, subprocess.TimeoutExpired) as e:
            failed.append(str(e))

    def first_files(work):
        """A folder of nothing importable and one of the user's photos."""
        os.makedirs(os.path.join(work, "nothing"))
        with open(os.path.join(work, "nothing", "IMG_0001.jpg"), "wb") as f:
            f.write(b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01")  # a JPEG cut after its first bytes
        with open(os.path.join(work, "nothing", "notes.txt"), "w") as f:
            f.write("not a photo\n")
        ui_e2e_test.numbered_card(os.path.join(work, "photos"), 3)

    no_glx, display = None, None
    try:
        for i, (argv, extra, reason) in enumerate(cases):
            row("case%d" % i, lambda r, w, b, argv=argv, extra=extra, reason=reason:
                no_channel(r, w, b, argv, extra, reason))
        # The end of a run: Ctrl+C, kills, signals to the group and to the
        # script alone, a closed terminal.
        for name, case in (("interrupt", interrupted), ("killed", client_first_then_killed),
                           ("killed-alone", killed_by_its_pid), ("terminal", terminal_closed)):
            row(name, case)
        for sig, alone in ((signal.SIGTERM, False), (signal.SIGHUP, False), (signal.SIGINT, True)):
            row("%s-%s" % (signal.Signals(sig).name, "alone" if alone else "group"),
                lambda r, w, b, sig=sig, alone=alone: signalled(r, w, b, sig, alone))
        # Where the settings are, and what a second terminal's client is told
        # (from a checkout whose path holds a space too).
        for i, (extra, drop, portable, named, ignored) in enumerate([
                ({}, (), False, "checkout", None),  # OMBREVALIS_CONFIG_DIR
                ({"XDG_CONFIG_HOME": "@/xdg"}, ("OMBREVALIS_CONFIG_DIR",), False, "checkout", None),
                ({}, ("OMBREVALIS_CONFIG_DIR",), True, "checkout", None),
                ({"XDG_RUNTIME_DIR": "run"}, (), False, "checkout", "XDG_RUNTIME_DIR"),
                ({"SDL_VIDEODRIVER": "offscreen"}, (), False, "checkout", None),
                ({}, (), False, "my checkout", None),
                ({"OMBREVALIS_CONFIG_DIR": "relcfg", "HOME": "@/home"}, (), False, "checkout",
                 "OMBREVALIS_CONFIG_DIR")]):
            def case(r, w, b, extra=extra, drop=drop, portable=portable, ignored=ignored):
                filled = {k: v.replace("@", w) for k, v in extra.items()}
                if "HOME" in filled:
                    os.makedirs(filled["HOME"])
                reached(r, w, b, filled, drop=drop, portable=portable, ignored=ignored)
            row("reached%d" % i, case, named)
        # A first start on a library of its own: what it names (files to
        # import, a library folder) is told in the window.
        for i, (name, argv, told, photos, offered) in enumerate([
                ("a launch folder with nothing importable", ["--library", "@/lib", "@/nothing"],
                 "Imported 0 photos · 1 not readable", 0, 0),
                ("a folder of the user's photos as --library", ["--library", "@/photos"],
                 "Made a new library in @/photos, without demo photos", 0, 3),
                ("a mistyped --library", ["--library", "@/Pictures/Kesimbra Library"],
                 "Made a new library in @/Pictures/Kesimbra Library", 24, 0)]):
            row("first%d" % i, lambda r, w, b, name=name, argv=argv, told=told, photos=photos, offered=offered:
                first_start(r, w, b, name, argv, told.replace("@", w), photos, offered), prepare=first_files)
        # A window that cannot open: on an X display without GLX (nobody
        # sees it, as on run.sh's own virtual X server), and under SDL's
        # dummy driver.
        no_glx, display = virtual_display.start_server(["-extension", "GLX", "-nolisten", "tcp"],
                                                       preexec_fn=virtual_display.die_with_parent)
        for i, (name, extra, said) in enumerate([
                ("an X display without GLX", {"DISPLAY": display or ":0", "OMBREVALIS_HEADLESS": "1"},
                 NO_GLX),
                ("SDL's dummy driver", {"SDL_VIDEODRIVER": "dummy"},
                 "SDL_VIDEODRIVER=dummy names SDL's dummy video driver, which has no OpenGL for the window. To "
                 "run without a screen, use SDL_VIDEODRIVER=offscreen, or xvfb-run")]):
            row("fails%d" % i, lambda r, w, b, name=name, extra=extra, said=said: window_fails(r, w, b, name, extra,
                                                                                               said))
        # Started by hand there, as under xvfb-run: with no terminal and no
        # control channel a message box is shown, which nobody answers.
        for i, (name, argv, boxed) in enumerate([
                ("no control channel", [], True),
                ("--control", ["--control", "0"], False)]):
            row("alone%d" % i, lambda r, w, b, name=name, argv=argv, boxed=boxed:
                started_alone_fails(w, b, "an X display without GLX and " + name, argv, display or ":0", boxed,
                                    NO_GLX))
    finally:
        taken.close()
        if no_glx:
            no_glx.kill()
            no_glx.wait()
        # What a failed run left.
        for left in left_running(base):
            try:
                os.kill(int(left.split(":")[0]), signal.SIGKILL)
            except ProcessLookupError:
                pass
        if not args.keep:
            shutil.rmtree(base, ignore_errors=True)
    for f in failed:
        print("FAILED: " + f)
    if not failed:
        print("run.sh: a channel that cannot start ends the run with the reason; Ctrl+C, SIGTERM and SIGHUP to "
              "its group, SIGINT to it alone and a closed terminal end it in order; a client started first waits "
              "for it; a group SIGKILL leaves nothing running, nor an unreaped SIGKILL of the script alone; the "
              "commands it prints reach the program from another terminal wherever its settings are; a first "
              "start tells what its arguments named; a window that cannot open ends the run with one sentence, "
              "past a message box nobody answers")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
