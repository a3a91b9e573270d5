#!/usr/bin/env python3
"""scripts/run.sh without a desktop, as a new user meets it: a control
channel that cannot start (its port taken, or no port number) ends the run
at once with the reason, leaving nothing running; Ctrl+C (SIGINT to the
terminal's whole process group) ends the program in order, its token files
removed, and stops the virtual X server after it; the client started at
once waits for the program's token (found under XDG_CONFIG_HOME), a
SIGKILL of the script's whole group leaves nothing running, and the client
then says the program has ended; a SIGKILL of the script alone ends the
program in order and the server after it; the commands the script prints
reach the program from a second terminal (another home, none of the run's
variables) wherever its settings are: OMBREVALIS_CONFIG_DIR,
XDG_CONFIG_HOME, beside a portable program, with a relative
XDG_RUNTIME_DIR (which writes nothing under the folder it started in), and
under SDL_VIDEODRIVER=offscreen, which needs the channel too.

The script runs from a copy of the checkout's scripts whose set-up and build
steps do nothing, with the program already built.

    run_script_e2e_test.py --program build/apps/ombrevalis/ombrevalis [--xvfb]

Exit status 77 (skipped) when Xvfb or xauth is missing, or without --xvfb
(the sanitizer build, whose program is not run on an X server).
"""

import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import virtual_display

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SLOWER = float(os.environ.get("OMBREVALIS_TEST_SLOWER", "1") or 1)


class Failure(Exception):
    pass


def check(cond, text):
    if not cond:
        raise Failure(text)


def checkout(work, program):
    """A copy of the scripts run.sh uses, with set-up and build doing
    nothing, and a build folder holding the program."""
    scripts = os.path.join(work, "checkout", "scripts")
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


def start_run(run_sh, env, err_path, args=(), cwd=None):
    """run.sh --memory ARGS in a session of its own, its standard error in
    `err_path`; it ends with this test however the test ends."""
    with open(err_path, "w") as err:
        return subprocess.Popen(["bash", run_sh, "--memory"] + list(args), env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=err, start_new_session=True,
                                preexec_fn=virtual_display.die_with_parent)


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


def reached(run_sh, work, build, extra, args=(), drop=(), portable=False):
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
        ended = subprocess.run(["bash", "-c", commands["app.quit"]], env=there, capture_output=True, text=True,
                               timeout=120 * SLOWER)
        check(ended.returncode == 0, "%s: app.quit: %s" % (what, ended.stderr[-600:]))
        status = proc.wait(timeout=120 * SLOWER)
        check(status == 0, "%s: exit status %d" % (what, status))
    finally:
        end_group(proc)
    check(os.listdir(started_in) == [], "%s wrote %r in the folder it started in" % (what, os.listdir(started_in)))
    gone = wait_gone(work)
    check(not gone, "%s: left running: %s" % (what, gone))


def killed_by_its_pid(run_sh, work, build):
    """run.sh killed by its own PID alone (kill -9 PID, a supervisor that
    signals only its child): the program ends in order, its token files
    removed, and the virtual X server after it; nothing is left."""
    env = environment(work, build, {})
    err_path = os.path.join(work, "run-stderr.txt")
    proc = start_run(run_sh, env, err_path)
    try:
        printed(err_path, proc, "run.sh killed by its PID")
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()
        gone = wait_gone(work)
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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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
    try:
        for i, (argv, extra, reason) in enumerate(cases):
            work = os.path.join(base, "case%d" % i)
            os.makedirs(work)
            run_sh, build = checkout(work, args.program)
            try:
                no_channel(run_sh, work, build, argv, extra, reason)
            except (Failure, subprocess.TimeoutExpired) as e:
                failed.append(str(e))
        for name, case in (("interrupt", interrupted), ("killed", client_first_then_killed),
                           ("killed-alone", killed_by_its_pid)):
            work = os.path.join(base, name)
            os.makedirs(work)
            run_sh, build = checkout(work, args.program)
            try:
                case(run_sh, work, build)
            except (Failure, subprocess.TimeoutExpired) as e:
                failed.append(str(e))
        # Where the settings are, and what a second terminal's client is told.
        for i, (extra, drop, portable) in enumerate([
                ({}, (), False),  # OMBREVALIS_CONFIG_DIR
                ({"XDG_CONFIG_HOME": "@/xdg"}, ("OMBREVALIS_CONFIG_DIR",), False),
                ({}, ("OMBREVALIS_CONFIG_DIR",), True),
                ({"XDG_RUNTIME_DIR": "run"}, (), False),
                ({"SDL_VIDEODRIVER": "offscreen"}, (), False)]):
            work = os.path.join(base, "reached%d" % i)
            os.makedirs(work)
            run_sh, build = checkout(work, args.program)
            extra = {k: v.replace("@", work) for k, v in extra.items()}
            try:
                reached(run_sh, work, build, extra, drop=drop, portable=portable)
            except (Failure, subprocess.TimeoutExpired) as e:
                failed.append(str(e))
    finally:
        taken.close()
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
        print("run.sh: a channel that cannot start ends the run with the reason; Ctrl+C ends it in order; "
              "a client started first waits for it; a group SIGKILL leaves nothing running, nor a SIGKILL of the "
              "script alone; the commands it prints reach the program from another terminal wherever its settings are")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
