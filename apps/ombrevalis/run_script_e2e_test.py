#!/usr/bin/env python3
"""scripts/run.sh without a desktop, as a new user meets it: a control
channel that cannot start (its port taken, or no port number) ends the run
at once with the reason, leaving nothing running; Ctrl+C (SIGINT to the
terminal's whole process group) ends the program in order, its token files
removed, and stops the virtual X server after it; the client started at
once waits for the program's token (found under XDG_CONFIG_HOME), and a
SIGKILL of the script's whole group leaves nothing running.

The script runs from a copy of the checkout's scripts whose set-up and build
steps do nothing, with the program already built.

    run_script_e2e_test.py --program build/apps/ombrevalis/ombrevalis [--xvfb]

Exit status 77 (skipped) when Xvfb or xauth is missing, or without --xvfb
(the sanitizer build, whose program is not run on an X server).
"""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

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
    """A channel that cannot start ends the run with the reason."""
    what = "run.sh %s %s" % (" ".join(args), " ".join("%s=%s" % kv for kv in extra.items()))
    proc = subprocess.Popen(["bash", run_sh, "--memory"] + args, env=environment(work, build, extra),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    try:
        out, err = proc.communicate(timeout=120 * SLOWER)
    except subprocess.TimeoutExpired:
        end_group(proc)
        raise Failure("%s: still running after %d s" % (what, 120 * SLOWER))
    r = subprocess.CompletedProcess(proc.args, proc.returncode, out, err)
    check(r.returncode != 0, "%s: exit status 0\n%s" % (what, r.stderr))
    check(("Error: " + reason + ". The window is on no screen anyone sees") in r.stderr,
          "%s: no reason %r in\n%s" % (what, reason, r.stderr))
    check("drive it over the control channel" not in r.stderr, "%s: printed how to reach it\n%s" % (what, r.stderr))
    gone = wait_gone(work)
    check(not gone, "%s: left running: %s" % (what, gone))
    check(not os.listdir(os.path.join(work, "tmp")), "%s left %r" % (what, os.listdir(os.path.join(work, "tmp"))))
    check(token_files(work) == [], "%s left %r" % (what, token_files(work)))


def interrupted(run_sh, work, build):
    """Ctrl+C: SIGINT to the script's whole process group, as a terminal
    sends it."""
    env = environment(work, build, {})
    err_path = os.path.join(work, "run-stderr.txt")
    with open(err_path, "w") as err:
        proc = subprocess.Popen(["bash", run_sh, "--memory"], env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)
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
    err_path = os.path.join(work, "run-stderr.txt")
    with open(err_path, "w") as err:
        proc = subprocess.Popen(["bash", run_sh, "--memory", "--control", str(port)], env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                                start_new_session=True)
    try:
        out, said = asked.communicate(timeout=150 * SLOWER)
        with open(err_path) as f:
            text = f.read()
        check(asked.returncode == 0, "ui_client.py started first: status %d: %s\nrun.sh:\n%s" % (asked.returncode, said, text))
        check('"ok": true' in out, "ui_client.py: " + out[:200])
        check("waiting for the program's control token" in said, "ui_client.py did not say it waits: " + said)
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
        for name, case in (("interrupt", interrupted), ("killed", client_first_then_killed)):
            work = os.path.join(base, name)
            os.makedirs(work)
            run_sh, build = checkout(work, args.program)
            try:
                case(run_sh, work, build)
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
              "a client started first waits for it; a group SIGKILL leaves nothing running")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
