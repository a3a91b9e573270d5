#!/usr/bin/env python3
"""The program end to end as a user's view is checked without a screen.

Starts `ombrevalis --memory --control 0` with a known token, under SDL's
offscreen driver or on a virtual X server of its own (virtual_display.py),
and drives it with
scripts/ui_client.py: opens the View menu and picks an item, drags the
tools tab to the left edge and reads the layout back, changes the zoom and
the window size, and takes window and off-screen screenshots, compared with
each other and with the stored pictures (ImageMagick `compare -metric AE
-fuzz 3%`, at most 0.5 % of the pixels differing). In the grid it selects,
labels a photo from its context menu and undoes that, and drags a photo to
nowhere. Then, with the corpus of real files (--corpus or
OMBREVALIS_CORPUS_DIR; that part is skipped without it), a library on disk
of files added in place, one of them removed: its cell shows "!" and its
menu offers Locate Missing File…. The place-name download runs against
local servers started here: plain HTTP installs the three GeoNames files;
a self-signed HTTPS server (its certificate made with `openssl`) and a
server that cuts the archive short end Failed and install nothing.

    ui_e2e_test.py --program build/apps/ombrevalis/ombrevalis [--xvfb] [--corpus DIR]

With OMBREVALIS_UPDATE_GOLDEN=1 the stored pictures are written instead.
Exit status 77 (skipped) when a tool it needs is missing.
"""

import argparse
import http.server
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import xml.etree.ElementTree as ET
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import ui_client  # noqa: E402
import virtual_display  # noqa: E402

# On a busy machine (CI runs tests side by side on two cores) a frame can take more than the
# 5 s after which the app gives a request back unrun: such requests are sent again for a while.
ui_client.Client.retry_unrun = 120.0
# A popup or dialog laid out anew is not listed for a frame or two: a click
# on one of its widgets then is sent again for a moment.
ui_client.Client.retry_unlisted = 3.0

GOLDEN = os.path.join(HERE, "testdata", "ui_e2e")
TOKEN = "0123456789abcdef0123456789abcdef"
SKIP = 77


class Failure(Exception):
    pass


def window_test_args(corpus=False, fixtures=False):
    """The command line every window test takes."""
    p = argparse.ArgumentParser()
    p.add_argument("--program", required=True)
    p.add_argument("--xvfb", action="store_true")
    p.add_argument("--keep", action="store_true", help="keep the working folder")
    if corpus:
        p.add_argument("--corpus", help="the folder of real sample files (skipped when absent)")
    if fixtures:
        p.add_argument("--fixtures", required=True, help="the denoise test program, which writes a small model")
    return p.parse_args()


def tools_missing(xvfb, tools=("compare", "identify", "convert")):
    """Whether a tool the checks need is not installed (said once)."""
    for tool in list(tools) + (["Xvfb", "xauth"] if xvfb else []):
        if not shutil.which(tool):
            print("skipped: %s is not installed" % tool)
            return True
    return False


def run_window_test(args, prefix, scenario, prepare=None, after=None):
    """Runs scenario(c, workdir) against the program started in a new
    working folder (with the arguments prepare(workdir) gives, else an
    in-memory library), quits it, then runs after(workdir) when it ended
    well. Returns the exit status; the folder is kept when a step failed."""
    workdir = tempfile.mkdtemp(prefix=prefix)
    os.makedirs(os.path.join(workdir, "config"))
    extra = prepare(workdir) if prepare else ("--memory",)
    proc, port = start(args.program, workdir, args.xvfb, extra)
    status = 1
    try:
        with ui_client.Client(port, TOKEN) as c:
            scenario(c, workdir)
            c.call("app.quit", {"discard": True})
        proc.wait(timeout=30)
        status = 0 if proc.returncode == 0 else 1
        if status:
            print("the program ended with status %d" % proc.returncode)
        elif after:
            status = 1
            after(workdir)
            status = 0
    except (Failure, ui_client.ControlError) as e:
        report_failure(e, workdir)
    finally:
        end(proc)
    if status == 0 and not args.keep:
        shutil.rmtree(workdir, ignore_errors=True)
    return status


def run_in_folder(args, prefix, scenario):
    """Runs scenario(program, folder, xvfb), which starts the program
    itself as often as it needs, in a new working folder (with a config
    folder); the program left running is ended. Returns the exit status;
    the folder is kept when a step failed (or with --keep)."""
    workdir = tempfile.mkdtemp(prefix=prefix)
    os.makedirs(os.path.join(workdir, "config"))
    status = 1
    try:
        scenario(args.program, workdir, args.xvfb)
        status = 0
    except (Failure, ui_client.ControlError) as e:
        report_failure(e, workdir)
    finally:
        if last_started is not None:
            end(last_started)
    if status == 0 and not args.keep:
        shutil.rmtree(workdir, ignore_errors=True)
    return status


def folder_test_main(prefix, scenario, tools=()):
    """The main() of a window test whose scenario(program, folder, xvfb)
    starts the program itself (run_in_folder): its exit status, SKIP when a
    tool in `tools` is missing."""
    args = window_test_args()
    if tools_missing(args.xvfb, tools):
        return SKIP
    return run_in_folder(args, prefix, scenario)


def corpus_root(args=None):
    """The folder of real sample files: OMBREVALIS_CORPUS_DIR when it is set
    (a folder that is not there then means no corpus), else --corpus, else
    the shared folder beside the checkout."""
    return (os.environ.get("OMBREVALIS_CORPUS_DIR") or getattr(args, "corpus", None) or
            os.path.join(ROOT, "..", "shared", "corpus"))


def corpus_step(args, step, what="the corpus part"):
    """The after-step of run_window_test that runs step(program, folder,
    xvfb, corpus) in a folder of its own when the corpus JPEGs are there."""
    corpus = corpus_root(args)

    def run(workdir):
        if not (corpus and os.path.isdir(os.path.join(corpus, "jpeg", "exif-samples"))):
            print("%s skipped: no corpus at %r" % (what, corpus))
            return
        folder = os.path.join(workdir, "real")
        os.makedirs(os.path.join(folder, "config"))
        step(args.program, folder, args.xvfb, corpus)

    return run


def report_failure(e, workdir):
    """Prints a failed check with the steps that led to it, innermost first."""
    where = traceback.extract_tb(e.__traceback__)
    print("FAILED: %s (working folder %s)" % (e, workdir))
    print("  at " + " <- ".join("%s:%d" % (f.name, f.lineno) for f in reversed(where[1:])))


def write_png(path, width, height, rows):
    """An 8-bit RGB PNG of `rows` (each a filter byte and width × 3 bytes)."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def sidecar_ratings(card, count, check_whole=False, no_rating=None):
    """Per photo IMG_0000 .. of the card: the rating its sidecar holds
    (`no_rating` for none), None for no sidecar, and with `check_whole`
    "torn" for a sidecar that is not whole XML."""
    out = {}
    for i in range(count):
        path = os.path.join(card, "IMG_%04d.xmp" % i)
        if not os.path.isfile(path):
            out[i] = None
            continue
        with open(path, encoding="utf-8") as f:
            text = f.read()
        if check_whole:
            try:
                ET.fromstring(text[text.find("<x:xmpmeta"):text.rfind("</x:xmpmeta>") + len("</x:xmpmeta>")])
            except ET.ParseError:
                out[i] = "torn"
                continue
        m = re.search(r"xmp:Rating(?:>|=\")(\d)", text)
        out[i] = int(m.group(1)) if m else no_rating
    return out


def numbered_png(path, index, width=32, height=24):
    """A small PNG whose first pixel says `index` (so no two are alike)."""
    rows = b""
    for y in range(height):
        row = bytearray(b"\x00")
        for x in range(width):
            row += bytes((index // 256, index % 256, (x * 8 + y * 4) % 256)) if (x, y) == (0, 0) else \
                bytes(((x * 8) % 256, (y * 10) % 256, 128))
        rows += bytes(row)
    write_png(path, width, height, rows)


def paint_bars(folder, count, width, height, name="IMG_%04d.jpg", bar=(40, 45, 160, 900, 30)):
    """`count` JPEGs of width × height in a new folder, each a gradient with a
    white bar of its own (one ImageMagick run: the ground is painted once
    and kept in memory). bar: the first bar's left edge, the step between
    the bars' places, their top and bottom, and their width."""
    os.makedirs(folder)
    first, step, top, bottom, wide = bar
    argv = ["convert", "-size", "%dx%d" % (width, height), "gradient:#2a5298-#e8a33d", "-write", "mpr:ground",
            "+delete"]
    paths = []
    for i in range(count):
        path = os.path.join(folder, name % i)
        x = first + i * step
        argv += ["(", "mpr:ground", "-fill", "white", "-draw", "rectangle %d,%d %d,%d" % (x, top, x + wide, bottom),
                 "-quality", "90", "-write", path, ")", "+delete"]
        paths.append(path)
    subprocess.run(argv[:-1] + ["null:"], check=True)
    return paths
def numbered_card(folder, count, name="IMG_%04d.png"):
    """A folder of `count` numbered PNGs (numbered_png), named after `name`."""
    os.makedirs(folder, exist_ok=True)
    for i in range(count):
        numbered_png(os.path.join(folder, name % i), i)


def check(cond, text):
    if not cond:
        raise Failure(text)


# How many times slower than an ordinary build the program runs: a
# sanitizer build sets OMBREVALIS_TEST_SLOWER (its checks make the program
# two to three times slower), and the waits give up that much later.
SLOWER = float(os.environ.get("OMBREVALIS_TEST_SLOWER", "1") or 1)


# Variables a test adds to the program's environment (the others named
# OMBREVALIS_ are left out).
EXTRA_ENV = {}


# The long side demo photos are painted at, at most, for a test that never
# looks at their pixels (smaller than their 512-pixel thumbnails: the grid
# shows them blurred, and a start paints the 24 of them in a sixteenth of
# the time), and for one that looks at them only as the window shows them,
# at most 1920 × 1200 (instead of 2560-pixel previews and 6000-pixel full
# sizes).
DEMO_UNSEEN = 128
DEMO_ON_SCREEN = 1280


def demo_pictures_at_most(side):
    """Has the program paint every demo photo at most `side` pixels long."""
    EXTRA_ENV["OMBREVALIS_DEMO_MAX_SIDE"] = str(side)


# The program process start() made last (a test reads the X display the
# program runs on from it).
last_started = None


def demo_paintings(program):
    """The folder every start of this build of the program keeps its demo
    paintings in (OMBREVALIS_DEMO_PAINTINGS), beside the program: the first
    start paints the demo photos, the others read them back as painted, bit
    for bit. A new build of the program gets a new folder; the folders of
    earlier builds go."""
    program = os.path.realpath(program)
    st = os.stat(program)
    stamp = "%x-%x" % (st.st_size, st.st_mtime_ns)
    top = os.path.join(os.path.dirname(program), "test-demo-paintings")
    folder = os.path.join(top, stamp)
    if not os.path.isdir(folder):
        os.makedirs(folder, exist_ok=True)
        for other in os.listdir(top):
            if other != stamp:
                shutil.rmtree(os.path.join(top, other), ignore_errors=True)
    return folder


def desktop_standin(workdir):
    """A folder holding a stand-in for the desktop's xdg-open: a test never
    starts the machine's own handlers (a photo program installed as the
    handler of folders opens each folder a test shows, and outlives it).
    It notes what it was asked to open, one line each, in its folder's
    `opened`, and succeeds."""
    tools = os.path.join(workdir, "desktop")
    fake = os.path.join(tools, "xdg-open")
    if not os.path.exists(fake):
        os.makedirs(tools, exist_ok=True)
        with open(fake, "w") as f:
            f.write('#!/bin/sh\nprintf \'%s\\n\' "$*" >> "$(dirname "$0")/opened"\n')
        os.chmod(fake, 0o755)
    return tools


def tool_on_path(workdir, folder, name, script):
    """A stand-in program `name` running `script` (a shell script's text) in
    `folder` of the working folder, found first on the search path of the
    programs started next (until EXTRA_ENV's PATH is taken out)."""
    tools = os.path.join(workdir, folder)
    os.makedirs(tools, exist_ok=True)
    fake = os.path.join(tools, name)
    with open(fake, "w") as f:
        f.write(script)
    os.chmod(fake, 0o755)
    EXTRA_ENV["PATH"] = tools + os.pathsep + os.environ.get("PATH", "")


def run_with_tool(args, prefix, scenario, folder, name, script, extra=("--memory",)):
    """run_window_test with the stand-in program `name` (tool_on_path) first
    on the search path, taken out again after; `extra`: the program's
    arguments, or a function of the working folder giving them."""
    def prepare(workdir):
        tool_on_path(workdir, folder, name, script)
        return extra(workdir) if callable(extra) else extra

    try:
        return run_window_test(args, prefix, scenario, prepare=prepare)
    finally:
        EXTRA_ENV.pop("PATH", None)


def start(program, workdir, xvfb, extra=("--memory",), home=None):
    global last_started
    env = {k: v for k, v in os.environ.items() if not k.startswith("OMBREVALIS_") and k != "SDL_VIDEODRIVER"}
    env.update({
        "OMBREVALIS_CONFIG_DIR": os.path.join(workdir, "config"),
        "XDG_CACHE_HOME": os.path.join(workdir, "cache"),
        "OMBREVALIS_CONTROL_TOKEN": TOKEN,
        "LC_ALL": "C.UTF-8",
    })
    # A run that hides the graphics processor (the sanitizer run) says so
    # with OMBREVALIS_GPU, so that the window does not warn of it.
    if "OMBREVALIS_GPU" in os.environ:
        env["OMBREVALIS_GPU"] = os.environ["OMBREVALIS_GPU"]
    # Mesa's software renderer (the virtual X server's OpenGL) starts a
    # drawing thread for every processor it sees; the tests run on two (as
    # CI does), and more threads only take turns on them.
    env.setdefault("LP_NUM_THREADS", "2")
    env["OMBREVALIS_DEMO_PAINTINGS"] = demo_paintings(program)
    # A test that needs xdg-open to answer otherwise puts its own in PATH.
    env["PATH"] = desktop_standin(workdir) + os.pathsep + env.get("PATH", "")
    env.update(EXTRA_ENV)
    if home:
        env["HOME"] = home
    argv = [os.path.abspath(program)] + list(extra) + ["--control", "0"]
    if xvfb:
        argv = virtual_display.command(argv)
    else:
        env["SDL_VIDEODRIVER"] = "offscreen"
    runs = len([n for n in os.listdir(workdir) if n.startswith("stdout")])
    out = open(os.path.join(workdir, "stdout%s.txt" % (runs or "")), "wb")
    err = open(os.path.join(workdir, "stderr%s.txt" % (runs or "")), "wb")
    # In a session of its own, but ended with this test however it ends.
    proc = subprocess.Popen(argv, env=env, stdout=out, stderr=err, cwd=workdir, start_new_session=True,
                            preexec_fn=virtual_display.die_with_parent)
    last_started = proc
    deadline = time.time() + 60 * SLOWER
    while time.time() < deadline:
        with open(out.name, "rb") as f:
            m = re.search(rb"control server listening on 127\.0\.0\.1:(\d+)", f.read())
        if m:
            return proc, int(m.group(1))
        if proc.poll() is not None:
            break
        time.sleep(0.1)
    raise Failure("the program printed no control port (see %s)" % workdir)


def x_environment(proc):
    """DISPLAY and XAUTHORITY of the program virtual_display.py started."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if os.getpgid(int(pid)) != proc.pid:
                continue
            with open("/proc/%s/environ" % pid, "rb") as f:
                pairs = dict(e.split(b"=", 1) for e in f.read().split(b"\0") if b"=" in e)
        except OSError:
            continue
        if b"DISPLAY" in pairs and b"OMBREVALIS_CONTROL_TOKEN" in pairs:
            env = dict(os.environ, LC_ALL="C.UTF-8", DISPLAY=pairs[b"DISPLAY"].decode())
            if b"XAUTHORITY" in pairs:
                env["XAUTHORITY"] = pairs[b"XAUTHORITY"].decode()
            return env
    raise Failure("the program's display was not found")


def threads_alive(pid):
    """Whether a thread of the process `pid` still runs: a killed process's
    first thread can be a zombie while another one (in the middle of a
    write to disk) still holds the process's files, the library's lock
    among them."""
    try:
        tasks = os.listdir("/proc/%s/task" % pid)
    except OSError:
        return False
    for task in tasks:
        try:
            with open("/proc/%s/task/%s/stat" % (pid, task), "rb") as f:
                if f.read().rsplit(b")", 1)[1].split()[0] != b"Z":
                    return True
        except OSError:
            continue
    return False


def processes():
    """(pid, the fields of /proc/PID/stat after the name: state, parent,
    group, session, ...) of every process there is."""
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name, "rb") as f:
                yield name, f.read().rsplit(b")", 1)[1].split()
        except OSError:
            continue


def group_alive(pgid):
    """Whether a process of the group `pgid` still runs (a zombie whose
    threads have all ended has closed its files already and does not
    count)."""
    return any(int(fields[2]) == pgid and (fields[0] != b"Z" or threads_alive(name)) for name, fields in processes())


def asked_aside(c, method, params):
    """Runs the request on a second connection; the reply (or the error)
    lands in the returned dict, `done` is set once it came."""
    out = {"done": threading.Event()}

    def run():
        try:
            with ui_client.Client(c.sock.getpeername()[1], TOKEN) as other:
                out["reply"] = other.call(method, params)
        except ui_client.ControlError as e:
            out["error"] = str(e)
        finally:
            out["done"].set()

    threading.Thread(target=run, daemon=True).start()
    return out


def kill(proc):
    """Kills the program with SIGKILL, with its virtual display, and waits
    until every process of its group has gone: on a virtual display `proc` is the
    wrapper, which can be reaped while the program itself is still dying
    (and holding the library's lock)."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()
    deadline = time.monotonic() + 30 * SLOWER
    while group_alive(proc.pid) and time.monotonic() < deadline:
        time.sleep(0.01)
def start_on(program, workdir, xvfb, library, extra=("--no-demo",)):
    """The program started on the library folder `library`, and its client."""
    proc, port = start(program, workdir, xvfb, ["--library", library] + list(extra))
    return proc, ui_client.Client(port, TOKEN)


def quit_and_wait(c, proc, discard=True):
    c.call("app.quit", {"discard": discard})
    proc.wait(timeout=30)


def end(proc):
    """Kills the program and its virtual display if they are still running."""
    if proc.poll() is None:
        kill(proc)


def library_work_ended(c):
    """Waits until the library's own work (saving it as it is now, opening
    a kept copy) has ended and the window has taken its answer: the window
    holds every request that needs the library until then, so one answered
    says so. The work's window leaving, or the button that began it, only
    says that the work began."""
    c.call("library.info")


def wait_for(c, what, test, tries=100):
    """Asks until test(result) holds; each request runs frames. It gives up
    after `tries` asks and at least tries / 5 seconds, so that a machine
    busy with other tests (CI runs them side by side) is waited for too."""
    deadline = time.monotonic() + tries / 5 * SLOWER
    asked = 0
    while True:
        got = what()
        if test(got):
            return got
        asked += 1
        if asked >= tries and time.monotonic() > deadline:
            raise Failure("gave up waiting: %r" % (got,))
        time.sleep(0.03)


def input_taken(c):
    """Waits until the window's frames have taken every queued pointer step
    and key: the report says none is waiting twice in a row, so that a
    whole frame has run on the last one."""
    seen = [0]

    def taken():
        seen[0] = 0 if c.call("ui.inspect")["inputPending"] else seen[0] + 1
        return seen[0]

    wait_for(c, taken, lambda n: n >= 2, tries=600)


def frame(c):
    """How many frames the window has drawn (before the one answering)."""
    return c.call("ui.inspect")["frame"]


def next_frame(c):
    """Waits until the window has drawn a frame after the one answering now
    (each ask asks for a frame, so one comes however busy the machine)."""
    now = frame(c)
    wait_for(c, lambda: frame(c), lambda n: n > now, tries=600)


def on_frames(c, what, count):
    """what() read on `count` frames the window drew one after another: the
    window draws again between one read and the next."""
    seen = []
    for _ in range(count):
        seen.append(what())
        next_frame(c)
    return seen


# The window takes two clicks at one place as a double click when their
# frames are less than 0.3 s apart.
DOUBLE_CLICK_GAP = 0.4


def apart(c):
    """Lets the window take the last click, then keeps the next one apart
    from it by more than a double click's delay (a person's pace: the
    window times clicks by its frames, which follow the clock)."""
    input_taken(c)
    time.sleep(DOUBLE_CLICK_GAP)


def at_rest(c, path, headless=True, tries=60, take=None):
    """Waits until the window is at rest (its queued input taken, and two
    pictures in a row alike but for a text caret's few pixels) and leaves
    the last picture in `path`. take(path) writes a picture, the window's
    screenshot unless given (the screen as the X server shows it, say)."""
    take = take or (lambda p: c.screenshot(p, headless=headless))
    input_taken(c)
    last = path + ".last.png"
    take(last)
    for _ in range(tries):
        take(path)
        if differing(last, path)[0] <= 64:
            os.remove(last)
            return path
        shutil.copyfile(path, last)
    raise Failure("the window never came to rest (%s, %s)" % (last, path))


def settled_value(c, what, times=3):
    """what() once it gives the same value `times` asks running (each ask
    runs frames)."""
    last, same = object(), 0
    for _ in range(600):
        now = what()
        same = same + 1 if now == last else 1
        if same >= times:
            return now
        last = now
        time.sleep(0.05)
    raise Failure("never settled: %r" % (last,))


def no_toast(c):
    """Waits until no toast is shown (a toast leaves after its time)."""
    wait_for(c, lambda: c.call("ui.inspect")["toasts"], lambda t: not t, tries=900)


def picture_size(path):
    """A picture's width and height: a PNG's from its header, any other's
    from ImageMagick."""
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR":
        return struct.unpack(">II", head[16:24])
    size = subprocess.run(["identify", "-format", "%w %h", path], capture_output=True, text=True, check=True).stdout.split()
    return int(size[0]), int(size[1])


def differing(a, b):
    """Pixels differing by more than 3 %, and the picture's pixel count."""
    r = subprocess.run(["compare", "-metric", "AE", "-fuzz", "3%", a, b, "null:"], capture_output=True, text=True)
    text = (r.stderr or r.stdout).strip().split()[0]
    width, height = picture_size(a)
    return float(text), width * height


def same_picture(a, b, label):
    diff, total = differing(a, b)
    check(diff <= total * 0.005, "%s: %d of %d pixels differ (%s, %s)" % (label, diff, total, a, b))


def against_golden(path, name, folder=GOLDEN):
    """Compares the picture with the stored one of that name in `folder`."""
    golden = os.path.join(folder, name)
    if os.environ.get("OMBREVALIS_UPDATE_GOLDEN") == "1":
        os.makedirs(folder, exist_ok=True)
        shutil.copyfile(path, golden)
        return
    check(os.path.exists(golden), "no stored picture %s (run with OMBREVALIS_UPDATE_GOLDEN=1)" % golden)
    same_picture(path, golden, name)


def png_size(path):
    out = subprocess.run(["identify", "-format", "%m %w %h", path], capture_output=True, text=True, check=True).stdout
    kind, w, h = out.split()
    check(kind == "PNG", "%s is %s, not PNG" % (path, kind))
    return int(w), int(h)


def scenario(c, workdir, xvfb, smoke=False, corpus=None):
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "menu:View"}), bool)

    # The View menu: open it, find its level, pick its first item ("Photo
    # Grid", the row below the level's scroll arrow).
    c.call("ui.clickWidget", {"id": "menu:View"})
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "menu-level:1"}), bool)
    level = settled(c, "menu-level:1")
    check(c.call("ui.inspect")["ui"]["view"] == "detail", "the view starts as Detail")
    c.call("ui.click", {"x": level[0] + 40, "y": level[1] + 31})
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "menu-level"}), lambda w: not w)
    check(c.call("ui.inspect")["ui"]["view"] == "photoGrid", "Photo Grid was picked from the View menu")

    # The tools tab, just above the right panel, dragged to the left edge.
    right = settled(c, "panel:right_panel")
    layout_before = c.call("ui.inspect")["ui"]["docking"]["layout"]
    c.call("ui.drag", {"x": right[0] + 30, "y": right[1] - 12, "toX": 12, "toY": 500, "steps": 12})
    layout = wait_for(c, lambda: c.call("ui.inspect")["ui"]["docking"]["layout"], lambda l: l != layout_before)
    first = layout.get("root", {}).get("Split", {}).get("first")
    check("tools" in str(first), "the tools panel is docked on the left now: %r" % layout)

    # Zoom and size.
    c.call("ui.zoomFactor", {"factor": 1.5})
    wait_for(c, lambda: c.call("ui.inspect"), lambda r: abs(r["pixelsPerPoint"] - 1.5) < 1e-6)
    # At 2x the channel's clicks land where ui.widgets says things are: the
    # View menu opens.
    c.call("ui.zoomFactor", {"factor": 2})
    wait_for(c, lambda: c.call("ui.inspect"), lambda r: abs(r["pixelsPerPoint"] - 2) < 1e-6)
    # (A window this narrow may fold the titles into one menu button: which
    # one it shows is read once the bar has settled at the new zoom.)
    title = wait_for(c, lambda: settled_value(c, lambda: [w["id"] for w in c.call("ui.widgets", {"filter": "menu:"})
                                                          if w["id"] in ("menu:View", "menu:all")]), bool)[0]
    settled(c, title)
    c.call("ui.clickWidget", {"id": title})
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "menu-level:1"}), bool)
    c.call("ui.key", {"key": "Escape"})
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "menu-level"}), lambda w: not w)
    c.call("ui.zoomFactor", {"factor": 1})
    c.call("ui.resize", {"width": 1280, "height": 800})
    wait_for(c, lambda: c.call("ui.inspect")["window"], lambda w: w == [1280.0, 800.0])
    check(c.request("ui.zoomFactor", {"factor": 3.01})["error"] == "ui.zoomFactor: factor must be a number from 0.5 to 3",
          "zoom 3.01 refused")

    # Screenshots: window and off-screen, each checked and compared.
    window_png = os.path.join(workdir, "window.png")
    headless_png = os.path.join(workdir, "headless.png")
    input_taken(c)  # the resized window has drawn
    # Every thumbnail in view has arrived before the pictures are taken.
    wait_for(c, lambda: c.call("ui.inspect")["perf"], lambda p: not p["pendingSlots"] and p["thumbTextures"] > 0,
             tries=600)
    check(c.call("ui.widgets", {"filter": "grid:title"}) and c.call("ui.widgets", {"filter": "grid:count"}),
          "the grid's title and count are registered")
    at_rest(c, window_png, headless=False)
    w = c.screenshot(window_png)
    h = c.screenshot(headless_png, headless=True)
    check((w["width"], w["height"]) == (1280, 800), "window shot size %r" % w)
    check((h["width"], h["height"]) == (1280, 800), "off-screen shot size %r" % h)
    check(png_size(window_png) == (1280, 800) and png_size(headless_png) == (1280, 800), "PNG sizes")
    check(c.screenshot() == {"height": 800, "width": 1280}, "a shot without a path is only measured")
    same_picture(window_png, headless_png, "window against off-screen")
    against_golden(headless_png, "headless.png")
    against_golden(window_png, "window_xvfb.png" if xvfb else "window.png")
    if smoke:
        return
    grid(c)
    loupe(c, workdir)
    filter_bar(c)
    bars(c, workdir)
    # Last, so that every step before it meets the same window with the
    # corpus or without it.
    real_files(c, workdir, corpus)


def grid(c):
    # The grid, grouped by nothing so that its rows are long, selected and
    # moved through as a person would.
    c.call("library.sort", {"group": "none"})
    cells = wait_for(c, lambda: c.call("ui.widgets", {"filter": "thumb:"}), lambda w: len(w) >= 4, tries=300)
    rows = sorted({round(w["rect"][1]) for w in cells})
    check(len(rows) >= 2, "the cells in view fill more than one row: %r" % cells)
    first_row = [w for w in cells if round(w["rect"][1]) == rows[0]]
    second_row = [w for w in cells if round(w["rect"][1]) == rows[1]]
    ident = lambda w: int(w["id"].split(":")[1])
    centre = lambda w: w["rect"][0] + w["rect"][2] / 2
    a, b = first_row[0], first_row[1]

    def state():
        r = c.call("ui.inspect")
        return r["selection"], r["active"], r["ui"]["view"]

    def click(w, **extra):
        apart(c)
        c.call("ui.clickWidget", dict({"id": w["id"]}, **extra))

    click(a)
    wait_for(c, state, lambda s: s == ([ident(a)], ident(a), "photoGrid"))
    click(b, ctrl=True)
    wait_for(c, state, lambda s: s == ([ident(a), ident(b)], ident(b), "photoGrid"))
    click(b, ctrl=True)
    wait_for(c, state, lambda s: s[0] == [ident(a)])
    click(b)
    # The key goes once the click is taken: sent with it, it could reach the
    # grid before the click's release does.
    wait_for(c, state, lambda s: s == ([ident(b)], ident(b), "photoGrid"))
    input_taken(c)
    below = min(second_row, key=lambda w: (abs(centre(w) - centre(b)), w["rect"][0]))
    c.call("ui.key", {"key": "Down"})
    wait_for(c, state, lambda s: s[1] == ident(below))
    click(below, count=2)
    wait_for(c, state, lambda s: s[1:] == (ident(below), "detail"))
    photo_menu(c, a, ident(a))
    drag_to_nothing(c, b, ident(b))


def labels(c):
    return {p["id"]: p["label"] for p in c.call("catalog.query", {"limit": 1000})["photos"]}


def photo_menu(c, cell, ident):
    # Right-click a cell, choose a colour label from its menu; undo takes
    # the label away again.
    c.call("ui.set", {"view": "photoGrid"})
    wait_for(c, lambda: c.call("ui.widgets", {"filter": cell["id"]}), bool)
    before = labels(c)
    check(before[ident] is None, "photo %d starts unlabelled" % ident)
    apart(c)
    shots = tempfile.mkdtemp(prefix="ov-photo-menu-")
    closed = at_rest(c, os.path.join(shots, "closed.png"))
    c.call("ui.clickWidget", {"id": cell["id"], "button": "right"})
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "contextMenu:labels"}), bool)
    check(c.call("ui.inspect")["selection"] == [ident], "the right-clicked photo is the selection")
    # The off-screen picture of the window shows the open menu.
    level = settled(c, "menu-level:1")
    opened = at_rest(c, os.path.join(shots, "open.png"))
    diff, _ = differing(closed, opened)
    scale = picture_size(opened)[0] / c.call("ui.inspect")["window"][0]
    check(diff >= 0.3 * level[2] * level[3] * scale * scale,
          "the off-screen picture shows no open menu: %d pixels differ (%s, %s)" % (diff, closed, opened))
    shutil.rmtree(shots, ignore_errors=True)
    check(c.call("ui.widgets", {"filter": "button:contextDeletePhoto"}), "the menu offers Delete Photo")
    check(not c.call("ui.widgets", {"filter": "contextItem:photo.locate"}), "a demo photo has no file to locate")
    # A menu is drawn first where it stays, its widgets listed only then:
    # the pointer goes to the entry where it is first listed, and again
    # while the submenu has not opened; the click goes where the submenu's
    # entry is first listed.

    def hovered_labels():
        c.call("ui.hoverWidget", {"id": "contextMenu:labels"})
        return c.call("ui.widgets", {"filter": "photoLabel:"})

    wait_for(c, hovered_labels, lambda w: len(w) == 7)
    c.call("ui.clickWidget", {"id": "photoLabel:red"})
    wait_for(c, lambda: labels(c)[ident], lambda l: l == "red")
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "contextMenu:"}), lambda w: not w)
    after = labels(c)
    check({k: v for k, v in after.items() if k != ident} == {k: v for k, v in before.items() if k != ident},
          "only the chosen photo was labelled")
    # Edit ▸ Undo, the first row of the Edit menu (no scroll arrow above it).
    c.call("ui.clickWidget", {"id": "menu:Edit"})
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "menu-level:1"}), bool)
    level = settled(c, "menu-level:1")
    c.call("ui.click", {"x": level[0] + 40, "y": level[1] + 12})
    wait_for(c, lambda: labels(c), lambda l: l == before)


def drag_to_nothing(c, cell, ident):
    # A cell dragged to the empty tools panel: the dragged list lives while
    # the button is down and ends with the release; nothing changes.
    before = c.call("catalog.query", {"limit": 1000})
    right = settled(c, "panel:right_panel")
    r = settled(c, cell["id"])
    apart(c)
    c.call("ui.drag", {"x": r[0] + r[2] / 2, "y": r[1] + r[3] / 2, "toX": right[0] + right[2] / 2,
                       "toY": right[1] + right[3] / 2, "steps": 30})
    wait_for(c, lambda: c.call("ui.inspect")["dragged"], lambda d: d == [ident])
    wait_for(c, lambda: c.call("ui.inspect")["dragged"], lambda d: d is None)
    check(c.call("catalog.query", {"limit": 1000}) == before, "a drop on nothing leaves the catalog as it was")


def missing_file(program, workdir, xvfb, corpus):
    """A library of corpus files added in place, one of them then removed:
    every cell gets a thumbnail or "!", the missing photo's menu offers
    Locate Missing File…, and the loupe says its original is gone"""
    files = sorted(os.path.join(corpus, "jpeg", "mde", n) for n in os.listdir(os.path.join(corpus, "jpeg", "mde"))
                   if n.lower().endswith(".jpg"))[:3]
    heif = os.path.join(corpus, "heif")
    files += sorted(os.path.join(d, n) for d, _, names in os.walk(heif) for n in names
                    if n.lower().endswith((".heic", ".heif")))[:2]
    photos = os.path.join(workdir, "photos")
    os.makedirs(photos)
    for i, f in enumerate(files):
        shutil.copyfile(f, os.path.join(photos, "%02d-%s" % (i, os.path.basename(f))))
    proc, port = start(program, workdir, xvfb, ["--library", os.path.join(workdir, "library"), "--no-demo"])
    try:
        with ui_client.Client(port, TOKEN) as c:
            c.call("library.import", {"paths": [photos], "mode": "add"})
            listed = c.call("catalog.query", {"limit": 100})["photos"]
            check(len(listed) >= 3, "the files were added: %r" % listed)
            # Some corpus files are damaged on purpose and are not added.
            gone, kept = sorted(listed, key=lambda p: p["fileName"])[:2]
            os.remove(os.path.join(photos, gone["fileName"]))
            c.call("ui.set", {"view": "photoGrid"})
            cells = wait_for(c, lambda: c.call("ui.widgets", {"filter": "thumb:"}), lambda w: len(w) == len(listed))
            wait_for(c, lambda: c.call("ui.inspect")["perf"], lambda p: not p["pendingSlots"], tries=600)
            shot = os.path.join(workdir, "missing.png")
            c.screenshot(shot)
            for w in cells:
                x, y, width, height = [int(round(v)) for v in w["rect"]]
                mean = subprocess.run(["convert", shot, "-crop", "%dx%d+%d+%d" % (width, height, x, y), "+repage",
                                       "-scale", "1x1!", "-format", "%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]",
                                       "info:"], capture_output=True, text=True, check=True).stdout.split()
                blank = all(abs(int(v) - 0x26) <= 4 for v in mean)
                ident = int(w["id"].split(":")[1])
                # The missing file's cell shows the placeholder with its "!",
                # or the thumbnail made while the file was there (the panels
                # of the active photo may have asked for it during the import).
                if ident == gone["id"] and not blank:
                    print("the missing file's cell shows its cached thumbnail")
            for p, offered in ((kept, False), (gone, True)):
                apart(c)
                c.call("ui.key", {"key": "Escape"})
                c.call("ui.clickWidget", {"id": "thumb:%d" % p["id"], "button": "right"})
                wait_for(c, lambda: c.call("ui.widgets", {"filter": "contextItem:view.detail"}), bool)
                if offered:
                    wait_for(c, lambda: c.call("ui.widgets", {"filter": "contextItem:photo.locate"}), bool)
                else:
                    input_taken(c)  # the menu is drawn whole
                    check(not c.call("ui.widgets", {"filter": "contextItem:photo.locate"}),
                          "a file that is there is not offered Locate Missing File")
            c.call("ui.key", {"key": "Escape"})
            input_taken(c)  # the menu's keys are taken before the photo is picked below
            check(len(c.call("catalog.query", {"limit": 100})["photos"]) == len(listed), "no photo was lost")
            # The removed photo in the loupe: over whatever picture is kept
            # of it, a pill says its original is gone.
            c.call("library.select", {"ids": [gone["id"]]})
            c.call("ui.set", {"view": "detail"})
            wait_for(c, lambda: (c.call("ui.inspect")["loupe"] or {}).get("photo"), lambda p: p == gone["id"])
            signs = wait_for(c, lambda: widget_ids(c, "loupe:"),
                             lambda ids: "loupe:originalMissing" in ids or "loupe:renderFailed" in ids, tries=300)
            c.screenshot(os.path.join(workdir, "original-gone.png"))
            print("the removed photo's loupe: %r" % signs)
            c.call("ui.set", {"view": "photoGrid"})
            # A file damaged after it was added: the loupe says it can't be
            # opened, with the reader's reason, and the grid stays usable.
            broken = sorted(listed, key=lambda p: p["fileName"])[2]
            with open(os.path.join(photos, broken["fileName"]), "wb") as f:
                f.write(b"\xff\xd8\xff" + b"\x00" * 4000)
            c.call("photo.reload", {"ids": [broken["id"]]})
            c.call("library.select", {"ids": [broken["id"]]})
            c.call("ui.set", {"view": "detail"})
            wait_for(c, lambda: (c.call("ui.inspect")["loupe"] or {}).get("photo"), lambda p: p == broken["id"])
            try:
                failed = wait_for(c, lambda: (c.call("ui.inspect")["loupe"] or {}).get("failed"), bool, tries=300)
            except Failure as e:
                raise Failure("%s; the loupe: %r" % (e, c.call("ui.inspect")["loupe"]))
            # Over the preview kept from before, the pill says so.
            if c.call("ui.inspect")["loupe"]["source"] != "none":
                wait_for(c, lambda: c.call("ui.widgets", {"filter": "loupe:renderFailed"}), bool)
            c.screenshot(os.path.join(workdir, "cant-open.png"))
            print("the damaged file: %s" % failed)
            c.call("ui.set", {"view": "photoGrid"})
            wait_for(c, lambda: c.call("ui.widgets", {"filter": "thumb:"}), lambda w: len(w) == len(listed))
            c.call("app.quit", {"discard": True})
        proc.wait(timeout=30)
        check(proc.returncode == 0, "the program ended with status %d" % proc.returncode)
    finally:
        end(proc)


def widget_ids(c, prefix=None):
    return [w["id"] for w in c.call("ui.widgets", {"filter": prefix} if prefix else {})]


def widget(c, name):
    found = [w for w in c.call("ui.widgets", {"filter": name}) if w["id"] == name]
    check(found, "no widget %s" % name)
    return found[0]["rect"]


def near(a, b):
    """Rect lists equal within half a pixel (layout may wobble in the last
    bits of a float from frame to frame)."""
    return (a is not None and b is not None and len(a) == len(b) and
            all(abs(x - y) < 0.5 for ra, rb in zip(a, b) for x, y in zip(ra, rb)))


def settled(c, name):
    """Waits until the widget is drawn in the same place four times running
    (rows move when a folder listing arrives from its worker, a panel when
    the window is resized)."""
    last, same, seen = None, 0, []
    for _ in range(400):
        time.sleep(0.05)
        now = [w["rect"] for w in c.call("ui.widgets", {"filter": name}) if w["id"] == name]
        same = same + 1 if now and near(now, last) else 0
        if same >= 3:
            return now[0]
        last = now
        seen = (seen + [now])[-6:]
    raise Failure("%s never settled (last at %r)" % (name, seen))


def scrolled_into(c, name, place, at, step=120, tries=300):
    """The rectangle of `name` once scrolling with the pointer at `at` has
    brought it within the height of `place`: one scroll of `step` points at
    a time (down while the widget lies below the place or is not drawn, up
    while it lies above), each taken by the window's frames before the
    widget is measured again. (Scrolls sent faster than a loaded machine's
    frames take them pile up and carry the widget past the place.)"""
    last = None
    for _ in range(tries):
        input_taken(c)
        r = [w["rect"] for w in c.call("ui.widgets", {"filter": name}) if w["id"] == name]
        if r and r[0][1] >= place[1] - 0.5 and r[0][1] + r[0][3] <= place[1] + place[3] + 0.5:
            return r[0]
        last = r
        up = r and r[0][1] < place[1] - 0.5
        c.call("ui.scroll", {"x": at[0], "y": at[1], "dy": step if up else -step})
    raise Failure("%s never scrolled into %r: %r" % (name, place, last))


def settled_widgets(c, filt, test=bool):
    """The widgets whose id holds `filt`, once test(them) holds and they are
    drawn in the same places four times running."""
    last, same = None, 0
    for _ in range(400):
        time.sleep(0.05)
        now = c.call("ui.widgets", {"filter": filt})
        same = same + 1 if test(now) and now == last else 0
        if same >= 3:
            return now
        last = now
    raise Failure("the widgets %s never settled: %r" % (filt, last))


def settled_cells(c):
    """The grid's cells once they are drawn in the same places four times
    running."""
    return settled_widgets(c, "thumb:")


def centre_of(rect):
    return rect[0] + rect[2] / 2, rect[1] + rect[3] / 2


def source(c):
    return c.call("library.state")["source"]


def album_count(c, ident):
    def walk(nodes):
        for a in nodes:
            if a["id"] == ident:
                return a["count"]
            found = walk(a["children"])
            if found is not None:
                return found
        return None
    return walk(c.call("albums.list"))


def query_ids(c, filt=None):
    return [p["id"] for p in c.call("catalog.query", {"filter": filt} if filt is not None else {})["photos"]]


def sidebar(c, workdir, xvfb, corpus):
    """The library sidebar of a demo library, driven as a person would."""
    c.call("ui.resize", {"width": 1280, "height": 800})
    c.call("view.photoGrid")
    c.call("view.leftPanel")
    rows = wait_for(c, lambda: widget_ids(c, "source:"), lambda r: "source:all" in r)
    for row in ["source:all", "source:recentlyAdded", "source:picks", "source:recentlyDeleted"]:
        check(row in rows, "library row %s listed: %r" % (row, rows))
    check("source:missing" not in rows, "no Missing Photos row without missing photos")
    names = {a["id"]: a["name"] for a in c.call("albums.list")}
    check(all("source:album:%d" % i in rows or "source:folder:%d" % i in rows for i in names),
          "the demo albums are listed: %r" % rows)
    for section in ["albums", "local", "byDate", "folders", "keywords"]:
        check(widget_ids(c, "sidebarSection:" + section), "the %s header is shown" % section)

    # The sidebar's top (title, library block, albums) against the stored picture.
    shot = os.path.join(workdir, "sidebar-window.png")
    at_rest(c, shot, headless=False)
    local = widget(c, "sidebarSection:local")
    panel = widget(c, "sidebarTitle")
    crop = os.path.join(workdir, "sidebar.png")
    subprocess.run(["convert", shot, "-crop", "%dx%d+0+0" % (panel[0] + panel[2], local[1]), "+repage", crop],
                   check=True)
    against_golden(crop, "sidebar_xvfb.png" if xvfb else "sidebar.png")

    # Picks: the grid shows exactly the picks.
    c.call("ui.clickWidget", {"id": "source:picks"})
    wait_for(c, lambda: source(c)["kind"], lambda k: k == "picks")
    picks = query_ids(c, {"flag": "pick"})
    check(picks and sorted(query_ids(c)) == sorted(picks), "the view holds the picks")
    cells = wait_for(c, lambda: widget_ids(c, "thumb:"), bool)
    check(all(int(w.split(":")[1]) in picks for w in cells), "the cells are picks: %r" % cells)

    # An album row.
    album = next(int(r.split(":")[2]) for r in rows if r.startswith("source:album:"))
    c.call("ui.clickWidget", {"id": "source:album:%d" % album})
    wait_for(c, lambda: source(c), lambda s: s == {"kind": "album", "id": album})
    wait_for(c, lambda: widget_ids(c, "highlight:album:%d" % album), bool)

    # A grid cell dragged onto another album: one more photo, one undo step.
    c.call("ui.clickWidget", {"id": "source:all"})
    wait_for(c, lambda: source(c)["kind"], lambda k: k == "all")
    target = next(i for i in names if "source:album:%d" % i in rows and i != album and album_count(c, i) < 24)
    inside = set(query_ids(c, {"album": target}))
    # The grid lays its rows out again and scrolls to the active photo while
    # the thumbnails arrive: the drag starts from a cell of the settled grid.
    cells = wait_for(c, lambda: [w for w in settled_cells(c) if int(w["id"].split(":")[1]) not in inside], bool)
    before = album_count(c, target)
    x, y = centre_of(cells[0]["rect"])
    tx, ty = centre_of(settled(c, "source:album:%d" % target))
    c.call("ui.drag", {"x": x, "y": y, "toX": tx, "toY": ty, "steps": 12})
    wait_for(c, lambda: album_count(c, target), lambda n: n == before + 1)
    toast = c.call("ui.inspect")["toasts"]
    check(toast and toast[-1]["text"].startswith("Added 1 photo to "), "the drop's toast: %r" % toast)
    c.call("edit.undo")
    wait_for(c, lambda: album_count(c, target), lambda n: n == before)

    # Hide a section from its header's menu.
    c.call("ui.clickWidget", {"id": "sidebarSection:byDate", "button": "right"})
    settled(c, "sidebarMenu:hide")
    c.call("ui.clickWidget", {"id": "sidebarMenu:hide"})
    layout = wait_for(c, lambda: c.call("ui.inspect")["ui"]["sidebar"],
                      lambda l: any(e["id"] == "byDate" and e["hidden"] for e in l))
    wait_for(c, lambda: widget_ids(c, "sidebarSection:byDate") + widget_ids(c, "source:date:"), lambda w: not w)

    # A keyword filters, and again clears the filter.
    keyword = widget_ids(c, "source:keyword:")[0]
    c.call("ui.clickWidget", {"id": keyword})
    wait_for(c, lambda: c.call("library.state")["filter"]["keyword"], lambda k: k == keyword[len("source:keyword:"):])
    apart(c)
    c.call("ui.clickWidget", {"id": keyword})
    wait_for(c, lambda: c.call("library.state")["filter"]["keyword"], lambda k: k is None)

    local_folders(c, workdir, corpus)
    # A file is no place to look at.
    afile = os.path.join(workdir, "not-a-folder.txt")
    with open(afile, "w") as f:
        f.write("x")
    answer = c.request("local.addRoot", {"path": afile})
    check(answer.get("error") == afile + ": not a folder", "local.addRoot of a file: %r" % answer)
    toast = c.call("ui.inspect")["toasts"]
    check(toast and toast[-1]["text"] == afile + ": not a folder" and toast[-1]["kind"] == "error",
          "its refusal is the toast: %r" % toast)


def local_folders(c, workdir, corpus):
    """Local: a folder of corpus JPEGs looked at in place (skipped without
    the corpus); it ends on All Photos, as without it."""
    corpus = os.path.join(corpus, "jpeg", "exif-samples")
    if not os.path.isdir(corpus):
        print("note: corpus absent, the Local steps skipped")
        return
    place = os.path.join(workdir, "Shots")
    os.makedirs(os.path.join(place, "Day 2"))
    jpegs = sorted(f for f in os.listdir(corpus) if f.lower().endswith(".jpg"))[:2]
    shutil.copy(os.path.join(corpus, jpegs[0]), place)
    shutil.copy(os.path.join(corpus, jpegs[1]), os.path.join(place, "Day 2"))
    library_before = c.call("library.state")["visibleCount"]
    c.call("local.addRoot", {"path": place})
    wait_for(c, lambda: widget_ids(c, "source:local:" + place), bool)
    c.call("ui.clickWidget", {"id": "folderToggle:" + place})
    wait_for(c, lambda: widget_ids(c, "source:local:" + os.path.join(place, "Day 2")), bool)
    c.call("ui.clickWidget", {"id": "source:local:" + place})
    wait_for(c, lambda: source(c)["kind"], lambda k: k == "folder")
    wait_for(c, lambda: c.call("library.state")["visibleCount"], lambda n: n == 1)
    # The folder header's "Include subfolders" lists the folder again, with
    # the photo below it.
    c.call("ui.clickWidget", {"id": "check:includeSubfolders"})
    wait_for(c, lambda: c.call("library.state")["visibleCount"], lambda n: n == 2)
    check(sorted(os.listdir(place)) == sorted([jpegs[0], "Day 2"]), "browsing copied nothing into the folder")
    c.call("ui.clickWidget", {"id": "source:all"})
    wait_for(c, lambda: c.call("library.state")["visibleCount"], lambda n: n == library_before)
    day2 = "source:local:" + os.path.join(place, "Day 2")
    wait_for(c, lambda: widget_ids(c, day2), bool)
    shutil.rmtree(place)
    # The listing is read again after a while: the subfolder's row goes once
    # it has been, and the place stays.
    wait_for(c, lambda: widget_ids(c, day2), lambda w: not w, tries=300)
    check(widget_ids(c, "source:local:" + place), "the place stays listed after its folder went")


def sidebar_persists(program, workdir, xvfb):
    """A collapsed section stays collapsed over a restart on the same settings folder."""
    home = os.path.join(workdir, "home")
    os.makedirs(home, exist_ok=True)
    os.makedirs(os.path.join(workdir, "config"), exist_ok=True)
    for run in range(2):
        proc, port = start(program, workdir, xvfb, extra=(), home=home)
        try:
            with ui_client.Client(port, TOKEN) as c:
                wait_for(c, lambda: c.call("ui.widgets", {"filter": "menu:View"}), bool)
                if not c.call("ui.inspect")["ui"]["leftPanel"]:
                    c.call("view.leftPanel")
                wait_for(c, lambda: widget_ids(c, "sidebarSectionChevron:keywords"), bool)
                layout = c.call("ui.inspect")["ui"]["sidebar"]
                collapsed = next(e["collapsed"] for e in layout if e["id"] == "keywords")
                if run == 0:
                    check(not collapsed, "Keywords starts open")
                    settled(c, "sidebarSectionChevron:keywords")
                    c.call("ui.clickWidget", {"id": "sidebarSectionChevron:keywords"})
                    wait_for(c, lambda: c.call("ui.inspect")["ui"]["sidebar"],
                             lambda l: any(e["id"] == "keywords" and e["collapsed"] for e in l))
                else:
                    check(collapsed, "Keywords is still collapsed after the restart")
                c.call("app.quit", {"discard": True})
            proc.wait(timeout=30)
        finally:
            end(proc)
    with open(os.path.join(workdir, "config", "ui.json")) as f:
        check('"keywords"' in f.read(), "ui.json holds the sidebar layout")


def filter_bar(c):
    # Shift+F shows the filter bar over the grid; its third star keeps the
    # photos of three stars or more, and Clear shows them all again.
    c.call("view.photoGrid")
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "thumb:"}), bool)
    check(not c.call("ui.widgets", {"filter": "filterbar"}), "the filter bar starts hidden")
    everything = c.call("library.state")["visibleCount"]
    c.call("ui.key", {"key": "F", "shift": True})
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "filterbar"}), bool)
    check(c.call("ui.inspect")["ui"]["filterBar"] is True, "Shift+F turned the filter bar on")
    c.call("ui.clickWidget", {"id": "filter:star3"})
    state = wait_for(c, lambda: c.call("library.state"), lambda s: s["filter"]["rating"] == 3)
    rated = {p["id"] for p in c.call("catalog.query", {"filter": {"rating": 3}})["photos"]}
    check(state["visibleCount"] == len(rated) < everything, "star 3 keeps %d of %d photos" % (len(rated), everything))
    cells = wait_for(c, lambda: c.call("ui.widgets", {"filter": "thumb:"}),
                     lambda w: w and {int(x["id"].split(":")[1]) for x in w} <= rated)
    check(cells, "the grid shows only photos of three stars or more")
    c.call("ui.clickWidget", {"id": "button:filterClear"})
    state = wait_for(c, lambda: c.call("library.state"), lambda s: s["filter"]["rating"] == 0)
    check(state["visibleCount"] == everything, "Clear shows every photo again")
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "thumb:"}),
             lambda w: any(int(x["id"].split(":")[1]) not in rated for x in w))
    c.call("ui.key", {"key": "F", "shift": True})
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "filterbar"}), lambda w: not w)


def pixel(path, x, y):
    out = subprocess.run(["convert", path, "-format", "%%[fx:int(255*p{%d,%d}.r)],%%[fx:int(255*p{%d,%d}.g)],"
                          "%%[fx:int(255*p{%d,%d}.b)]" % (x, y, x, y, x, y), "info:"],
                         capture_output=True, text=True, check=True).stdout
    return tuple(int(v) for v in out.split(","))


def bars(c, workdir):
    # The window's bars, used as a person would.
    c.call("ui.resize", {"width": 1600, "height": 1000})
    wait_for(c, lambda: c.call("ui.inspect")["window"], lambda w: w == [1600.0, 1000.0])
    apart(c)
    c.call("ui.clickWidget", {"id": "icon:photoGrid"})
    wait_for(c, lambda: c.call("ui.inspect")["ui"]["view"], lambda v: v == "photoGrid")
    ids = wait_for(c, lambda: widget_ids(c), lambda i: "slider:thumbSize" in i)  # drawn for the grid
    wanted = ["icon:sidebar", "icon:back", "icon:forward", "field:search", "icon:filter", "icon:appearance",
              "icon:bell", "icon:share", "icon:help", "icon:cloud", "icon:discord", "icon:photoGrid",
              "icon:squareGrid", "icon:detail", "icon:compare", "icon:survey", "icon:people", "icon:sort",
              "slider:thumbSize", "flag:pick", "button:copySettings", "icon:copyGear", "icon:presets", "icon:edit",
              "icon:crop", "icon:remove", "icon:masking", "icon:redeye", "icon:versions", "icon:activity",
              "icon:more", "icon:keywords", "icon:info"]
    missing = [w for w in wanted if w not in ids]
    check(not missing, "the bars register %r" % missing)

    # The search field filters as it is typed in; the badge counts the filter.
    filter_text = lambda: c.call("library.state")["filter"]["text"]
    c.call("ui.clickWidget", {"id": "field:search"})
    c.call("ui.text", {"text": "Alpen"})
    wait_for(c, filter_text, lambda t: t == "Alpen")
    check(c.call("ui.inspect")["ui"]["search"] == "Alpen", "the search text is in the UI state")
    f = settled(c, "icon:filter")
    shot = os.path.join(workdir, "badge.png")
    c.screenshot(shot)
    check(pixel(shot, int(f[0] + f[2] - 3 - 4), int(f[1] + 8)) == (1, 101, 221), "the filter badge is drawn")
    for _ in range(5):
        c.call("ui.key", {"key": "Backspace"})
    wait_for(c, filter_text, lambda t: t == "")

    # View buttons, the thumbnail slider, the pill.
    c.call("ui.clickWidget", {"id": "icon:squareGrid"})
    wait_for(c, lambda: c.call("ui.inspect")["ui"]["view"], lambda v: v == "squareGrid")
    s = settled(c, "slider:thumbSize")
    c.call("ui.dragWidget", {"id": "slider:thumbSize", "fx": 0.5, "toX": s[0] + s[2] + 30, "toY": s[1] + 10})
    wait_for(c, lambda: c.call("ui.inspect")["ui"]["thumbSize"], lambda v: v == 480)
    active = c.call("ui.inspect")["active"]
    check(active is not None, "a photo is active")

    def photo():
        return [p for p in c.call("catalog.query", {})["photos"] if p["id"] == active][0]
    # A star of the photo's own rating clears it: the star clicked is one
    # the photo does not have (which photo is active depends on how the
    # earlier clicks fell on a busy machine).
    stars = 4 if photo()["rating"] != 4 else 3
    # The bar takes its place after the view changed: each click waits for
    # its widget at rest.
    apart(c)
    settled(c, "flag:pick")
    c.call("ui.clickWidget", {"id": "flag:pick"})
    apart(c)
    settled(c, "star:bottom:%d" % stars)
    c.call("ui.clickWidget", {"id": "star:bottom:%d" % stars})
    wait_for(c, photo, lambda p: p["flag"] == "pick" and p["rating"] == stars)

    # The activity card while previews build, with a cancel button.
    ids_all = [p["id"] for p in c.call("catalog.query", {})["photos"]]
    c.call("library.buildPreviews", {"size": "full", "ids": ids_all})
    rows = wait_for(c, lambda: c.call("ui.widgets", {"filter": "activity:"}), bool)
    check(any(w["id"].startswith("activity:cancel:") for w in rows), "the build can be cancelled: %r" % rows)
    c.call("library.cancelPreviews", {})
    # The renders in flight finish first.
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "activity:"}), lambda w: not w, tries=450)
    check(not c.call("ui.widgets", {"filter": "activity:"}), "the card goes once the build has stopped")

    # The bars with one chip and a toast, against the stored picture.
    c.call("library.filter", {"flag": "pick"})
    wait_for(c, lambda: widget_ids(c), lambda i: "chip:0" in i and "chip:1" not in i)
    wait_for(c, lambda: c.call("ui.inspect")["perf"], lambda p: not p["pendingSlots"], tries=600)
    c.call("ui.clickWidget", {"id": "button:copySettings"})
    wait_for(c, lambda: widget_ids(c), lambda i: "toast" in i)
    bars_png = os.path.join(workdir, "bars.png")
    c.screenshot(bars_png, headless=True)
    against_golden(bars_png, "bars.png")

    # A narrow canvas (the smallest window with My Photos beside it): the
    # single View button and no pill.
    c.call("ui.resize", {"width": 900, "height": 800})
    wait_for(c, lambda: c.call("ui.inspect")["window"], lambda w: w == [900.0, 800.0])
    if not c.call("ui.inspect")["ui"]["leftPanel"]:
        c.call("ui.clickWidget", {"id": "icon:sidebar"})
    ids = wait_for(c, lambda: widget_ids(c), lambda i: "icon:viewOptions" in i)
    check("flag:pick" not in ids and "icon:photoGrid" not in ids, "no pill and no view buttons in a narrow canvas")


def settings_and_keys(program, workdir, xvfb):
    """The settings window's tabs and themes, keys that rate and switch
    views, a shortcut changed in the editor, libraries switched."""
    os.makedirs(os.path.join(workdir, "config"))
    proc, port = start(program, workdir, xvfb)
    try:
        with ui_client.Client(port, TOKEN) as c:
            wait_for(c, lambda: c.call("ui.widgets", {"filter": "menu:View"}), bool)
            c.call("ui.resize", {"width": 1600, "height": 1000})
            wait_for(c, lambda: c.call("ui.inspect")["window"], lambda w: w == [1600.0, 1000.0])
            c.call("app.settings", {})
            tabs = ["general", "import", "performance", "display", "interface", "faces", "denoise"]
            ids = wait_for(c, lambda: widget_ids(c, "button:settingsTab-"), lambda i: len(i) == 7)
            check(ids == ["button:settingsTab-" + t for t in tabs], "the seven tabs in order: %r" % ids)
            drawn = {"general": "button:settingsNewLibrary", "import": "combo:settingsRawPreset",
                     "performance": "button:settingsClearCache", "display": "button:settingsDisplayProfile",
                     "interface": "radio:theme-charcoal"}
            for tab in tabs:
                apart(c)
                c.call("ui.clickWidget", {"id": "button:settingsTab-" + tab})
                wait_for(c, lambda: c.call("ui.inspect")["dialog"]["fields"]["page"], lambda p: p == tab)
                if tab in drawn:
                    wait_for(c, lambda: widget_ids(c), lambda i: drawn[tab] in i)
                    shot = os.path.join(workdir, "settings-%s.png" % tab)
                    wait_for(c, lambda: c.call("ui.inspect")["perf"],
                             lambda p: not p["pendingSlots"] and p["thumbTextures"] > 0, tries=600)
                    at_rest(c, shot)
                    against_golden(shot, "settings-%s.png" % tab)
                if tab == "import":
                    # Creator: sent trimmed when the field is left.
                    c.call("ui.clickWidget", {"id": "field:settings.creator"})
                    input_taken(c)  # the field has the focus
                    c.call("ui.text", {"text": "  Ann Lee  "})
                    input_taken(c)
                    c.call("ui.clickWidget", {"id": "button:settingsXmpNaming-0"})
                    wait_for(c, lambda: c.call("library.preferences", {})["import"]["creator"],
                             lambda n: n == "Ann Lee")
                if tab == "performance":
                    # "2 GB" is shown for the default: picking it stores nothing.
                    c.call("ui.clickWidget", {"id": "button:settingsCache-2"})
                    apart(c)
                    c.call("ui.clickWidget", {"id": "button:settingsCache-0"})
                    wait_for(c, lambda: c.call("library.preferences", {})["cacheMb"], lambda m: m == 512)
            apart(c)
            c.call("ui.clickWidget", {"id": "button:settingsTab-interface"})
            wait_for(c, lambda: widget_ids(c), lambda i: "radio:theme-midnight" in i)
            # The tab's rows move while it is laid out: the click goes where
            # the card settled, and again while the theme has not changed.
            settled(c, "radio:theme-midnight")

            def picked():
                c.call("ui.clickWidget", {"id": "radio:theme-midnight"})
                input_taken(c)
                return c.call("ui.inspect")["ui"]["settings"]["darkTheme"]

            wait_for(c, picked, lambda t: t == "midnight", tries=20)
            c.call("ui.key", {"key": "esc"})
            wait_for(c, lambda: c.call("ui.inspect")["dialog"], lambda d: d is None)
            shot = os.path.join(workdir, "midnight.png")
            at_rest(c, shot, headless=False)
            check(pixel(shot, 1300, 8) == (30, 30, 30), "the top bar in midnight's fill: %r" % (pixel(shot, 1300, 8),))

            # Keys on the active photo.
            active = c.call("ui.inspect")["active"]
            rating = lambda: [p for p in c.call("catalog.query", {})["photos"] if p["id"] == active][0]["rating"]
            input_taken(c)
            c.call("ui.key", {"key": "5"})
            wait_for(c, rating, lambda r: r == 5)
            toasts = wait_for(c, lambda: c.call("ui.inspect")["toasts"], bool)
            check(toasts[0]["text"] == "Rated \u2605\u2605\u2605\u2605\u2605", "the rating toast: %r" % toasts)
            reply = c.call("app.setShortcut", {"id": "view.detail", "shortcut": "G"})
            check(reply["removedFrom"] == ["view.gridToggle"], "G taken from the grid toggle: %r" % reply)
            c.call("ui.clickWidget", {"id": "icon:photoGrid"})
            wait_for(c, lambda: c.call("ui.inspect")["ui"]["view"], lambda v: v == "photoGrid")
            input_taken(c)
            c.call("ui.key", {"key": "g"})
            wait_for(c, lambda: c.call("ui.inspect")["ui"]["view"], lambda v: v == "detail")

            # Shift with a bracket key is Shift+{ or Shift+}: the brush's
            # feather moves one step a press, and still does once the
            # feather's own shortcut is another key.
            c.call("panel.masking", {})
            feather = lambda: c.call("ui.inspect")["ui"]["brushFeather"]
            feather0 = wait_for(c, lambda: c.call("ui.inspect")["ui"], lambda u: u["right"] == "masking")["brushFeather"]
            input_taken(c)
            c.call("ui.key", {"key": "[", "shift": True})
            wait_for(c, feather, lambda f: f == feather0 - 10)
            c.call("app.setShortcut", {"id": "brush.featherMore", "shortcut": "Alt+F12"})
            input_taken(c)
            c.call("ui.key", {"key": "]", "shift": True})
            wait_for(c, feather, lambda f: f == feather0)
            input_taken(c)  # both presses taken
            check(feather() == feather0, "one feather step a press: %r" % feather())
            c.call("app.setShortcut", {"id": "brush.featherMore", "shortcut": None})
            c.call("panel.edit", {})

            # The editor: a shortcut pressed for a command.
            c.call("app.shortcuts", {})
            wait_for(c, lambda: widget_ids(c), lambda i: "field:shortcutsSearch" in i)
            apart(c)
            c.call("ui.clickWidget", {"id": "field:shortcutsSearch"})
            input_taken(c)  # the field has the focus
            c.call("ui.text", {"text": "view.detail"})
            wait_for(c, lambda: widget_ids(c, "button:shortcut-"), lambda i: i == ["button:shortcut-view.detail"])
            apart(c)
            c.call("ui.clickWidget", {"id": "button:shortcut-view.detail"})
            input_taken(c)  # the button waits for a key
            c.call("ui.key", {"key": "k", "ctrl": True})
            wait_for(c, lambda: c.call("ui.inspect")["ui"]["settings"]["keymap"].get("view.detail"),
                     lambda k: k == "Cmd+K")
            c.call("ui.key", {"key": "esc"})
            wait_for(c, lambda: c.call("ui.inspect")["dialog"], lambda d: d is None)

            # A digit typed into the search field rates nothing.
            before = rating()
            c.call("ui.clickWidget", {"id": "field:search"})
            input_taken(c)  # the field has the focus
            c.call("ui.key", {"key": "3"})
            c.call("ui.text", {"text": "3"})
            wait_for(c, lambda: c.call("ui.inspect")["ui"]["search"], lambda t: t == "3")
            check(rating() == before, "typing 3 in the search field rated nothing")

            # Libraries made and switched over the channel.
            libs = os.path.join(workdir, "libraries")
            os.makedirs(libs)
            trip = c.call("app.newLibrary", {"path": libs, "name": "Trip"})
            check(trip["name"] == "Trip", "the new library: %r" % trip)
            home = c.call("app.newLibrary", {"path": libs, "name": "Home"})
            recent = c.call("app.recentLibraries", {})
            check([r["name"] for r in recent] == ["Home", "Trip"], "Home first, then Trip: %r" % recent)
            c.call("app.openLibrary", {"path": trip["path"]})
            recent = c.call("app.recentLibraries", {})
            check([r["name"] for r in recent] == ["Trip", "Home"] and recent[0]["open"], "back in Trip: %r" % recent)
            check(home["photos"] == 0, "a new library is empty")
            c.call("app.quit", {"discard": True})
        proc.wait(timeout=30)
        check(proc.returncode == 0, "the program ended with status %d" % proc.returncode)
    finally:
        end(proc)


def library_problem(program, workdir, xvfb, corpus):
    """A library that cannot be opened, with two files named at start."""
    files = [os.path.abspath(os.path.join(corpus, "jpeg", "mde", name))
             for name in ("Casio_EX-S1.jpg", "Nikon_E900_(1).jpg")]
    if not all(os.path.exists(f) for f in files):
        print("library problem: skipped, no corpus JPEGs")
        return
    here = os.path.join(workdir, "problem")
    os.makedirs(os.path.join(here, "config"))
    with open(os.path.join(here, "a-file"), "w") as f:
        f.write("x")
    library = os.path.join(here, "a-file", "library")
    proc, port = start(program, here, xvfb, ["--library", library] + files)
    try:
        with ui_client.Client(port, TOKEN) as c:
            ids = wait_for(c, lambda: widget_ids(c), lambda i: "button:libraryTemporary" in i)
            for w in ["button:libraryRetry", "button:libraryChoose", "button:libraryQuit"]:
                check(w in ids, "the problem window has %s" % w)
            problem = c.call("ui.inspect")["libraryProblem"]
            check(problem["path"] == library and problem["pendingImport"] == 2 and not problem["temporarySession"],
                  "the problem is reported: %r" % problem)
            # The problem window is centred once it knows its size: the
            # button is clicked where it stays.
            settled(c, "button:libraryTemporary")
            c.call("ui.clickWidget", {"id": "button:libraryTemporary"})
            wait_for(c, lambda: c.call("ui.inspect")["libraryProblem"]["temporarySession"], bool)
            problem = c.call("ui.inspect")["libraryProblem"]
            check(problem["pendingImport"] == 0, "the waiting files went to the import: %r" % problem)
            photos = wait_for(c, lambda: c.call("catalog.query", {})["photos"], lambda p: len(p) == 2)
            wait_for(c, lambda: widget_ids(c), lambda i: "indicator:temporarySession" in i)
            # A camera filter: its chip in the grid header.
            c.call("ui.clickWidget", {"id": "icon:photoGrid"})
            camera = photos[0]["camera"]
            c.call("library.filter", {"camera": camera})
            ids = wait_for(c, lambda: widget_ids(c), lambda i: "chip:0" in i)
            check("filterchips" in ids and "button:chipsClearAll" in ids, "the chip row is drawn")
            c.call("app.quit", {"discard": True})
        proc.wait(timeout=30)
    finally:
        end(proc)


def mean_error(a, b):
    """The mean absolute difference of two pictures, from 0 to 1."""
    r = subprocess.run(["compare", "-metric", "MAE", a, b, "null:"], capture_output=True, text=True)
    return float(re.search(r"\(([0-9.e+-]+)\)", r.stderr or r.stdout).group(1))


def crop(path, rect, out):
    x, y, w, h = [int(round(v)) for v in rect]
    subprocess.run(["convert", path, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", out], check=True)


def masked(path, rect, out):
    """The picture with the rectangle painted black."""
    x, y, w, h = rect
    subprocess.run(["convert", path, "-fill", "black", "-draw",
                    "rectangle %d,%d %d,%d" % (x, y, x + w, y + h), out], check=True)


def loupe(c, workdir):
    # The active photo in the loupe (the grid's double click opens it too).
    c.call("view.detail")
    shot = lambda name: (c.screenshot(os.path.join(workdir, name)), os.path.join(workdir, name))[1]
    inspect = lambda: c.call("ui.inspect")
    idle = lambda r: r["loupe"] and r["loupe"]["source"] == "render" and not r["loupe"]["pending"] \
        and not r["perf"]["pendingSlots"]
    # The loupe may still show the photo it showed before the grid's
    # selection changed, rendered and at rest, until it takes up the active one.
    r = wait_for(c, inspect, lambda r: idle(r) and r["loupe"]["photo"] == r["active"], tries=300)
    check(r["loupe"]["photo"] == r["active"], "the loupe shows the active photo: %r" % r["loupe"])
    check(c.call("ui.widgets", {"filter": "canvas:image"}), "the photo is registered as canvas:image")
    check(r["ui"]["zoom"] == "fit", "the loupe opens at fit")
    fit_rect = r["imageRect"]
    fitted = shot("loupe_fit.png")
    # The photo on screen is the photo as the renderer makes it.
    rendered = os.path.join(workdir, "loupe_render.png")
    size = c.call("ui.render", {"path": rendered, "size": int(round(max(fit_rect[2], fit_rect[3])))})
    check([size["width"], size["height"]] == [round(fit_rect[2]), round(fit_rect[3])],
          "ui.render at the image rect's size: %r for %r" % (size, fit_rect))
    on_screen = os.path.join(workdir, "loupe_photo.png")
    crop(fitted, fit_rect, on_screen)
    error = mean_error(on_screen, rendered)
    check(error <= 2 / 255, "the loupe's pixels differ from ui.render by %.4f on average" % error)
    # The texture is drawn scaled from the render size, so edges differ a little.
    diff, total = differing(on_screen, rendered)
    check(diff <= total * 0.04, "%d of %d photo pixels differ from ui.render" % (diff, total))

    # Ctrl+wheel over the photo zooms in about the pointer; a drag pans.
    cx, cy = fit_rect[0] + fit_rect[2] / 2, fit_rect[1] + fit_rect[3] / 2
    c.call("ui.move", {"x": cx, "y": cy})
    c.call("ui.scroll", {"dy": 300, "ctrl": True})
    r = wait_for(c, inspect, lambda r: isinstance(r["ui"]["zoom"], dict))
    zoomed = r["imageRect"]
    check(zoomed[2] > fit_rect[2] * 1.5, "the image rect grew: %r → %r" % (fit_rect, zoomed))
    pan = r["ui"]["pan"]
    c.call("ui.drag", {"x": cx, "y": cy, "toX": cx - 120, "toY": cy - 80, "steps": 8})
    r = wait_for(c, inspect, lambda r: r["ui"]["pan"] != pan)
    check(r["ui"]["pan"][0] > pan[0] and r["ui"]["pan"][1] > pan[1], "the drag panned: %r → %r" % (pan, r["ui"]["pan"]))
    # After the view stops, the visible window is rendered sharp.
    r = wait_for(c, inspect, lambda r: idle(r) and r["loupe"]["region"] and not r["loupe"]["region"]["pending"],
                 tries=300)
    region = r["loupe"]["region"]
    check(region["window"][2] > 0 and region["window"][3] > 0 and region["full"][0] >= region["window"][2],
          "a region window: %r" % region)
    sharp = shot("loupe_region.png")
    check(differing(sharp, fitted)[0] > 0, "the zoomed view differs from the fitted one")

    # A click on the overflowing photo goes back to fit.
    apart(c)
    c.call("ui.click", {"x": cx, "y": cy})
    r = wait_for(c, inspect, lambda r: r["ui"]["zoom"] == "fit" and r["imageRect"] == fit_rect)

    # Backslash held shows the before image: an edit first, then the key.
    c.call("develop.set", {"control": "light.exposure", "value": -2})
    wait_for(c, inspect, idle, tries=300)
    after = shot("loupe_after.png")
    c.call("ui.move", {"x": cx, "y": cy})
    c.call("ui.key", {"key": "Backslash", "phase": "down"})
    input_taken(c)
    wait_for(c, inspect, idle, tries=300)
    before = shot("loupe_before.png")
    c.call("ui.key", {"key": "Backslash", "phase": "up"})
    check(differing(after, before)[0] > 0, "Backslash shows another picture")
    outside_a, outside_b = os.path.join(workdir, "masked_a.png"), os.path.join(workdir, "masked_b.png")
    masked(after, fit_rect, outside_a)
    masked(before, fit_rect, outside_b)
    check(differing(outside_a, outside_b)[0] == 0, "outside the image rect the before picture is the same")

    # The white-balance picker: one click on the photo picks and ends.
    wb = c.call("develop.get")["wb"]
    c.call("tool.wbPicker")
    c.call("ui.pointer", {"events": [{"x": 0.5, "y": 0.2, "kind": "down"}, {"x": 0.5, "y": 0.2, "kind": "up"}]})
    wait_for(c, lambda: c.call("develop.get")["wb"], lambda w: w != wb)
    check(inspect()["ui"]["tool"] == "", "the picker ended after one pick")

    # The crop tool: a corner handle dragged is one undo step "Crop".
    crop_before = c.call("develop.get")["crop"]
    c.call("panel.crop")
    handle = settled(c, "cropHandle:2")
    hx, hy = handle[0] + handle[2] / 2, handle[1] + handle[3] / 2
    c.call("ui.drag", {"x": hx, "y": hy, "toX": hx - 100, "toY": hy - 150, "steps": 10})
    wait_for(c, lambda: c.call("develop.get")["crop"], lambda k: k != crop_before)
    # The step is made when the drag ends.
    history = wait_for(c, lambda: c.call("history.list"), lambda h: h["history"][-1:] == ["Crop"])
    check(history["history"][-1] == "Crop" and history["history"].count("Crop") == 1, "one Crop step: %r" % history)
    c.call("edit.undo")
    check(c.call("develop.get")["crop"] == crop_before, "undo restores the crop")

    # Guided Upright: a line drawn along a slanted edge becomes a guide and
    # the photo turns so that it stands upright; a short flick adds none.
    c.call("tool.guidedUpright")
    wait_for(c, lambda: inspect()["ui"]["tool"], lambda t: t == "guidedUpright")
    guides = lambda: c.call("develop.get")["geometry"]["guides"]
    check(guides() == [], "no guides at first")
    c.call("ui.drag", {"x": cx - 150, "y": cy - 150, "toX": cx - 120, "toY": cy + 150, "steps": 10})
    wait_for(c, guides, lambda g: len(g) == 1)
    line = settled(c, "uprightGuide:0")
    check(line[2] < 2, "the guide stands upright on screen: %r" % line)
    c.call("ui.drag", {"x": cx, "y": cy, "toX": cx + 3, "toY": cy + 3, "steps": 4})
    input_taken(c)
    check(len(guides()) == 1, "a short flick adds no guide")
    c.call("edit.undo")
    wait_for(c, guides, lambda g: g == [])
    c.call("tool.none")

    # A brush stroke goes out as mask.brushStroke: a new mask with one brush
    # component holding the stroke, one "Brush" step.
    c.call("panel.masking")
    c.call("tool.brush")
    wait_for(c, inspect, lambda i: i["ui"]["tool"] == "brush")
    apart(c)
    steps = c.call("history.list")["history"]
    # Where the photo is once the masking panel has come in.
    image = settled(c, "canvas:image")
    bx, by = image[0] + image[2] / 2, image[1] + image[3] / 2
    c.call("ui.drag", {"x": bx - 50, "y": by - 50, "toX": bx + 50, "toY": by + 50, "steps": 10})
    masks = wait_for(c, lambda: c.call("develop.get")["masks"], bool)
    shape = masks[0]["components"][0]["shape"]
    check(shape["kind"] == "brush" and len(shape["strokes"]) == 1, "the stroke made a brush mask: %r" % masks)
    # Its first dab is where the button went down, not where the drag was
    # first noticed (10 points on).
    first = shape["strokes"][0]["points"][0]
    pressed = [(bx - 50 - image[0]) / image[2], (by - 50 - image[1]) / image[3]]
    check(abs(first["x"] - pressed[0]) < 0.004 and abs(first["y"] - pressed[1]) < 0.004,
          "the stroke starts at the press: %r, pressed at %r" % (first, pressed))
    check(c.call("history.list")["history"][len(steps):] == ["Brush"], "one Brush step")
    c.call("tool.none")
    compare(c, workdir)


def compare(c, workdir):
    # Two photos side by side; a swap exchanges their sides; one zoom for both.
    film = wait_for(c, lambda: c.call("ui.widgets", {"filter": "film:"}), lambda w: len(w) >= 2)
    ids = [int(w["id"].split(":")[1]) for w in film[:2]]
    c.call("library.select", {"ids": ids})
    got = c.call("view.compare")
    check(sorted([got["select"], got["candidate"]]) == sorted(ids), "the pair is the selection: %r" % got)
    tiles = lambda: {int(w["id"].split(":")[1]): w["rect"] for w in c.call("ui.widgets", {"filter": "cull:"})}
    t = wait_for(c, tiles, lambda t: set(t) == set(ids))
    left = min(t, key=lambda k: t[k][0])
    c.call("compare.swap")
    t = wait_for(c, tiles, lambda t: set(t) == set(ids) and min(t, key=lambda k: t[k][0]) != left)
    before = {k: v[2] for k, v in t.items()}
    r = t[left]
    c.call("ui.move", {"x": r[0] + r[2] / 2, "y": r[1] + r[3] / 2})
    c.call("ui.scroll", {"dy": 300, "ctrl": True})
    t = wait_for(c, tiles, lambda t: all(t[k][2] > before[k] * 1.5 for k in t))
    check(isinstance(c.call("ui.inspect")["ui"]["zoom"], dict), "both tiles follow the shared zoom")
    c.call("view.zoomFit")


def real_files(c, workdir, root):
    """Real files in the loupe, as ui.render draws them: the eight EXIF
    orientations of a HEIF upright, a JPEG and a TIFF (skipped without the
    corpus)."""
    names = ["heif/kimg-orientation%d.heic" % i for i in range(1, 9)] + [
        "jpeg/mde/Nikon_E900_(1).jpg", "tiff/exif-samples-BSG1.tiff"]
    files = [os.path.join(root, n) for n in names if root and os.path.exists(os.path.join(root, n))]
    if not files:
        print("note: corpus absent, the real files in the loupe skipped")
        return
    folder = os.path.join(workdir, "corpus")
    os.makedirs(folder)
    for f in files:
        shutil.copyfile(f, os.path.join(folder, os.path.basename(f)))
    imported = c.call("library.import", {"paths": [folder]})["imported"]
    check(len(imported) == len(files), "every corpus file imported: %r" % imported)
    c.call("view.detail")
    idle = lambda r: r["loupe"] and r["loupe"]["photo"] == r["active"] and r["loupe"]["source"] == "render" \
        and not r["loupe"]["pending"] and not r["perf"]["pendingSlots"]
    for n, photo in enumerate(imported):
        c.call("library.select", {"ids": [photo]})
        r = wait_for(c, lambda: c.call("ui.inspect"), idle, tries=300)
        rect = r["imageRect"]
        shot = os.path.join(workdir, "corpus_%d.png" % n)
        c.screenshot(shot)
        on_screen = os.path.join(workdir, "corpus_%d_photo.png" % n)
        crop(shot, rect, on_screen)
        rendered = os.path.join(workdir, "corpus_%d_render.png" % n)
        size = c.call("ui.render", {"path": rendered, "size": int(round(max(rect[2], rect[3])))})
        check(abs(size["width"] - rect[2]) <= 1 and abs(size["height"] - rect[3]) <= 1,
              "photo %d: the loupe keeps the photo's shape: %r against %r" % (photo, rect, size))
        # Compared at half size: the loupe draws its render scaled, and the
        # fine detail of a real photo differs by the resampling alone.
        w, h = png_size(on_screen)
        for f in (on_screen, rendered):
            subprocess.run(["convert", f, "-resize", "%dx%d!" % (w // 2, h // 2), f], check=True)
        error = mean_error(on_screen, rendered)
        check(error <= 2 / 255, "photo %d: the loupe differs from ui.render by %.4f on average" % (photo, error))


class DumpHandler(http.server.BaseHTTPRequestHandler):
    """Serves the GeoNames files of the server's `files`; with `cut`, the
    archive stops half way (its full length declared)."""

    def do_GET(self):
        body = self.server.files.get(self.path)
        if body is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.server.cut and self.path.endswith(".zip"):
            body = body[: len(body) // 2]
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def dump_server(files, cut=False, tls_dir=None):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), DumpHandler)
    server.files, server.cut = files, cut
    scheme = "http"
    if tls_dir:
        import ssl
        key, cert = os.path.join(tls_dir, "key.pem"), os.path.join(tls_dir, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
        scheme = "https"
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, "%s://127.0.0.1:%d/dump/" % (scheme, server.server_address[1])


def place_names(program, workdir, xvfb):
    """metadata.downloadPlaceNames over the control channel, against local
    servers: one that serves the dump, a self-signed HTTPS one and one that
    cuts the archive."""
    with open(os.path.join(ROOT, "libs", "geocode", "testdata", "stored.zip"), "rb") as f:
        files = {"/dump/cities15000.zip": f.read(), "/dump/admin1CodesASCII.txt": b"FR.11\tIle-de-France\n",
                 "/dump/countryInfo.txt": b"FR\tFRA\t250\tFR\tFrance\n"}
    base = os.path.join(workdir, "places")
    os.makedirs(os.path.join(base, "config"))
    os.makedirs(os.path.join(base, "tls"))
    servers = [dump_server(files), dump_server(files, tls_dir=os.path.join(base, "tls")), dump_server(files, cut=True)]
    wanted = [None, "secure connection failed", "the connection closed before the end of the file"]
    # Nothing here looks at a photo: an empty library.
    proc, port = start(program, base, xvfb, ("--memory", "--no-demo"))
    try:
        with ui_client.Client(port, TOKEN) as c:
            for k, ((server, url), says) in enumerate(zip(servers, wanted)):
                dataset = os.path.join(base, "dataset%d" % k)
                c.call("engine.execute", {"command": "metadata.downloadPlaceNames",
                                          "params": {"base": url, "dataset": dataset}})
                status = wait_for(c, lambda: c.call("engine.execute", {"command": "metadata.placeNamesStatus",
                                                                       "params": {"dataset": dataset}}),
                                  lambda r: not r["downloading"] and r["lastDownload"] is not None)
                names = sorted(n for n in os.listdir(dataset) if not n.startswith("."))
                if says is None:
                    check(status["lastDownload"] == {"places": 200}, "place names: %r" % status)
                    check(names == ["admin1CodesASCII.txt", "cities15000.txt", "countryInfo.txt"], "installed %r" % names)
                else:
                    check(status["lastDownload"] == "failed" and says in (status["lastError"] or ""),
                          "place names from %s: %r" % (url, status))
                    check(names == [], "installed %r from %s" % (names, url))
                server.shutdown()
            c.call("app.quit", {"discard": True})
        proc.wait(timeout=30)
        check(proc.returncode == 0, "the program ended with status %d" % proc.returncode)
    finally:
        end(proc)


def the_rest(args, workdir):
    """The parts after the first: a library that cannot be opened, place
    names, the sidebar and its persistence, settings and keys, and a missing
    file of the corpus. Returns the last program started (for end())."""
    corpus = corpus_root(args)
    library_problem(args.program, workdir, args.xvfb, corpus)
    if shutil.which("openssl"):
        place_names(args.program, workdir, args.xvfb)
    else:
        print("the place-name part skipped: openssl is not installed")
    side = os.path.join(workdir, "sidebar")
    os.makedirs(os.path.join(side, "config"))
    os.makedirs(os.path.join(side, "home"))
    proc, port = start(args.program, side, args.xvfb, home=os.path.join(side, "home"))
    try:
        with ui_client.Client(port, TOKEN) as c:
            sidebar(c, side, args.xvfb, corpus)
            c.call("app.quit", {"discard": True})
        proc.wait(timeout=30)
    finally:
        end(proc)
    check(proc.returncode == 0, "the program ended with status %d" % proc.returncode)
    sidebar_persists(args.program, os.path.join(workdir, "persist"), args.xvfb)
    settings_and_keys(args.program, os.path.join(workdir, "settings"), args.xvfb)
    if os.path.isdir(os.path.join(corpus, "jpeg")):
        missing_file(args.program, workdir, args.xvfb, corpus)
    else:
        print("the corpus part skipped: no corpus at %r" % corpus)
    return proc


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--program", required=True)
    p.add_argument("--xvfb", action="store_true")
    p.add_argument("--keep", action="store_true", help="keep the working folder")
    p.add_argument("--corpus", help="the folder of real sample files (skipped when absent)")
    p.add_argument("--smoke", action="store_true",
                   help="only the first part: the window drawn, driven and shot, against its stored picture")
    args = p.parse_args()
    for tool in ["compare", "identify", "convert"] + (["xvfb-run"] if args.xvfb else []):
        if not shutil.which(tool):
            print("skipped: %s is not installed" % tool)
            return SKIP
    demo_pictures_at_most(DEMO_ON_SCREEN)
    workdir = tempfile.mkdtemp(prefix="ov-ui-e2e-")
    os.makedirs(os.path.join(workdir, "config"))
    proc, port = start(args.program, workdir, args.xvfb)
    status = 1
    try:
        with ui_client.Client(port, TOKEN) as c:
            scenario(c, workdir, args.xvfb, args.smoke, corpus_root(args))
            c.call("app.quit")
        proc.wait(timeout=30)
        status = 0 if proc.returncode == 0 else 1
        if status:
            print("the program ended with status %d" % proc.returncode)
        elif not args.smoke:
            status = 1
            proc = the_rest(args, workdir)
            status = 0
    except (Failure, ui_client.ControlError) as e:
        report_failure(e, workdir)
    finally:
        end(proc)
    if status == 0 and not args.keep:
        shutil.rmtree(workdir, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
