#!/usr/bin/env python3
"""The program end to end as a user's view is checked without a screen.

Starts `ombrevalis --memory --control 0` with a known token, under SDL's
offscreen driver or under `xvfb-run -a`, and drives it with
scripts/ui_client.py: opens the View menu and picks an item, drags the
tools tab to the left edge and reads the layout back, changes the zoom and
the window size, and takes window and off-screen screenshots, compared with
each other and with the stored pictures (ImageMagick `compare -metric AE
-fuzz 3%`, at most 0.5 % of the pixels differing).

    ui_e2e_test.py --program build/apps/ombrevalis/ombrevalis [--xvfb]

With OMBREVALIS_UPDATE_GOLDEN=1 the stored pictures are written instead.
Exit status 77 (skipped) when a tool it needs is missing.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import ui_client  # noqa: E402

GOLDEN = os.path.join(HERE, "testdata", "ui_e2e")
TOKEN = "0123456789abcdef0123456789abcdef"
SKIP = 77


class Failure(Exception):
    pass


def check(cond, text):
    if not cond:
        raise Failure(text)


def start(program, workdir, xvfb):
    env = {k: v for k, v in os.environ.items() if not k.startswith("OMBREVALIS_") and k != "SDL_VIDEODRIVER"}
    env.update({
        "OMBREVALIS_CONFIG_DIR": os.path.join(workdir, "config"),
        "XDG_CACHE_HOME": os.path.join(workdir, "cache"),
        "OMBREVALIS_CONTROL_TOKEN": TOKEN,
        "LC_ALL": "C.UTF-8",
    })
    argv = [os.path.abspath(program), "--memory", "--control", "0"]
    if xvfb:
        argv = ["xvfb-run", "-a", "-s", "-screen 0 1920x1200x24"] + argv
    else:
        env["SDL_VIDEODRIVER"] = "offscreen"
    out = open(os.path.join(workdir, "stdout.txt"), "wb")
    err = open(os.path.join(workdir, "stderr.txt"), "wb")
    proc = subprocess.Popen(argv, env=env, stdout=out, stderr=err, cwd=workdir, start_new_session=True)
    deadline = time.time() + 60
    while time.time() < deadline:
        with open(os.path.join(workdir, "stdout.txt"), "rb") as f:
            m = re.search(rb"control server listening on 127\.0\.0\.1:(\d+)", f.read())
        if m:
            return proc, int(m.group(1))
        if proc.poll() is not None:
            break
        time.sleep(0.1)
    raise Failure("the program printed no control port (see %s)" % workdir)


def wait_for(c, what, test, tries=100):
    """Asks until test(result) holds; each request runs frames."""
    for _ in range(tries):
        got = what()
        if test(got):
            return got
        time.sleep(0.03)
    raise Failure("gave up waiting: %r" % (got,))


def differing(a, b):
    """Pixels differing by more than 3 %, and the picture's pixel count."""
    r = subprocess.run(["compare", "-metric", "AE", "-fuzz", "3%", a, b, "null:"], capture_output=True, text=True)
    text = (r.stderr or r.stdout).strip().split()[0]
    size = subprocess.run(["identify", "-format", "%w %h", a], capture_output=True, text=True, check=True).stdout.split()
    return float(text), int(size[0]) * int(size[1])


def same_picture(a, b, label):
    diff, total = differing(a, b)
    check(diff <= total * 0.005, "%s: %d of %d pixels differ (%s, %s)" % (label, diff, total, a, b))


def against_golden(path, name):
    golden = os.path.join(GOLDEN, name)
    if os.environ.get("OMBREVALIS_UPDATE_GOLDEN") == "1":
        os.makedirs(GOLDEN, exist_ok=True)
        shutil.copyfile(path, golden)
        return
    check(os.path.exists(golden), "no stored picture %s (run with OMBREVALIS_UPDATE_GOLDEN=1)" % golden)
    same_picture(path, golden, name)


def png_size(path):
    out = subprocess.run(["identify", "-format", "%m %w %h", path], capture_output=True, text=True, check=True).stdout
    kind, w, h = out.split()
    check(kind == "PNG", "%s is %s, not PNG" % (path, kind))
    return int(w), int(h)


def scenario(c, workdir, xvfb):
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "menu:View"}), bool)

    # The View menu: open it, find its level, pick its first item ("Photo
    # Grid", the row below the level's scroll arrow).
    c.call("ui.clickWidget", {"id": "menu:View"})
    level = wait_for(c, lambda: c.call("ui.widgets", {"filter": "menu-level:1"}), bool)[0]["rect"]
    check(c.call("ui.inspect")["ui"]["view"] == "detail", "the view starts as Detail")
    c.call("ui.click", {"x": level[0] + 40, "y": level[1] + 31})
    wait_for(c, lambda: c.call("ui.widgets", {"filter": "menu-level"}), lambda w: not w)
    check(c.call("ui.inspect")["ui"]["view"] == "photoGrid", "Photo Grid was picked from the View menu")

    # The tools tab, just above the right panel, dragged to the left edge.
    right = c.call("ui.widgets", {"filter": "panel:right_panel"})[0]["rect"]
    layout_before = c.call("ui.inspect")["ui"]["docking"]["layout"]
    c.call("ui.drag", {"x": right[0] + 30, "y": right[1] - 12, "toX": 12, "toY": 500, "steps": 12})
    layout = wait_for(c, lambda: c.call("ui.inspect")["ui"]["docking"]["layout"], lambda l: l != layout_before)
    first = layout.get("root", {}).get("Split", {}).get("first")
    check("tools" in str(first), "the tools panel is docked on the left now: %r" % layout)

    # Zoom and size.
    c.call("ui.zoomFactor", {"factor": 1.5})
    wait_for(c, lambda: c.call("ui.inspect"), lambda r: abs(r["pixelsPerPoint"] - 1.5) < 1e-6)
    c.call("ui.zoomFactor", {"factor": 1})
    c.call("ui.resize", {"width": 1280, "height": 800})
    wait_for(c, lambda: c.call("ui.inspect")["window"], lambda w: w == [1280.0, 800.0])
    check(c.request("ui.zoomFactor", {"factor": 3.01})["error"] == "ui.zoomFactor: factor must be a number from 0.5 to 3",
          "zoom 3.01 refused")

    # Screenshots: window and off-screen, each checked and compared.
    window_png = os.path.join(workdir, "window.png")
    headless_png = os.path.join(workdir, "headless.png")
    time.sleep(0.3)  # the resized window settles
    # Every thumbnail in view has arrived before the pictures are taken.
    wait_for(c, lambda: c.call("ui.inspect")["perf"], lambda p: not p["pendingSlots"] and p["thumbTextures"] > 0)
    check(c.call("ui.widgets", {"filter": "grid:title"}) and c.call("ui.widgets", {"filter": "grid:count"}),
          "the grid's title and count are registered")
    w = c.screenshot(window_png)
    h = c.screenshot(headless_png, headless=True)
    check((w["width"], w["height"]) == (1280, 800), "window shot size %r" % w)
    check((h["width"], h["height"]) == (1280, 800), "off-screen shot size %r" % h)
    check(png_size(window_png) == (1280, 800) and png_size(headless_png) == (1280, 800), "PNG sizes")
    check(c.screenshot() == {"height": 800, "width": 1280}, "a shot without a path is only measured")
    same_picture(window_png, headless_png, "window against off-screen")
    against_golden(headless_png, "headless.png")
    against_golden(window_png, "window_xvfb.png" if xvfb else "window.png")
    grid(c)
    loupe(c, workdir)


def grid(c):
    # The grid, grouped by nothing so that its rows are long, selected and
    # moved through as a person would.
    c.call("library.sort", {"group": "none"})
    cells = wait_for(c, lambda: c.call("ui.widgets", {"filter": "thumb:"}), lambda w: len(w) >= 4)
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
        time.sleep(0.4)  # apart by more than a double-click's delay
        c.call("ui.clickWidget", dict({"id": w["id"]}, **extra))

    click(a)
    wait_for(c, state, lambda s: s == ([ident(a)], ident(a), "photoGrid"))
    click(b, ctrl=True)
    wait_for(c, state, lambda s: s == ([ident(a), ident(b)], ident(b), "photoGrid"))
    click(b, ctrl=True)
    wait_for(c, state, lambda s: s[0] == [ident(a)])
    click(b)
    below = min(second_row, key=lambda w: (abs(centre(w) - centre(b)), w["rect"][0]))
    c.call("ui.key", {"key": "Down"})
    wait_for(c, state, lambda s: s[1] == ident(below))
    click(below, count=2)
    wait_for(c, state, lambda s: s[1:] == (ident(below), "detail"))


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
    # The grid's double click opened the photo in the loupe.
    shot = lambda name: (c.screenshot(os.path.join(workdir, name)), os.path.join(workdir, name))[1]
    inspect = lambda: c.call("ui.inspect")
    idle = lambda r: r["loupe"] and r["loupe"]["source"] == "render" and not r["loupe"]["pending"] \
        and not r["perf"]["pendingSlots"]
    r = wait_for(c, inspect, idle, tries=300)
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
    time.sleep(0.4)
    c.call("ui.click", {"x": cx, "y": cy})
    r = wait_for(c, inspect, lambda r: r["ui"]["zoom"] == "fit" and r["imageRect"] == fit_rect)

    # Backslash held shows the before image: an edit first, then the key.
    c.call("develop.set", {"control": "light.exposure", "value": -2})
    wait_for(c, inspect, idle, tries=300)
    after = shot("loupe_after.png")
    c.call("ui.move", {"x": cx, "y": cy})
    c.call("ui.key", {"key": "Backslash", "phase": "down"})
    time.sleep(0.3)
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
    handle = wait_for(c, lambda: c.call("ui.widgets", {"filter": "cropHandle:2"}), bool)[0]["rect"]
    hx, hy = handle[0] + handle[2] / 2, handle[1] + handle[3] / 2
    c.call("ui.drag", {"x": hx, "y": hy, "toX": hx - 100, "toY": hy - 150, "steps": 10})
    wait_for(c, lambda: c.call("develop.get")["crop"], lambda k: k != crop_before)
    # The step is made when the drag ends.
    history = wait_for(c, lambda: c.call("history.list"), lambda h: h["history"][-1:] == ["Crop"])
    check(history["history"][-1] == "Crop" and history["history"].count("Crop") == 1, "one Crop step: %r" % history)
    c.call("edit.undo")
    check(c.call("develop.get")["crop"] == crop_before, "undo restores the crop")

    # A brush stroke goes out as mask.brushStroke, which is not built yet:
    # the photo's masks and history stay as they are.
    c.call("panel.masking")
    c.call("tool.brush")
    steps = c.call("history.list")["history"]
    c.call("ui.drag", {"x": cx - 50, "y": cy - 50, "toX": cx + 50, "toY": cy + 50, "steps": 10})
    time.sleep(0.3)
    check(c.call("develop.get")["masks"] == [] and c.call("history.list")["history"] == steps,
          "the stroke changed nothing")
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
    corpus(c, workdir)


def corpus(c, workdir):
    """Real files in the loupe, as ui.render draws them: the eight EXIF
    orientations of a HEIF upright, a JPEG and a TIFF (skipped without the
    shared corpus)."""
    root = os.path.join(ROOT, "..", "..", "shared", "corpus")
    if not os.path.isdir(root):
        root = os.path.join(ROOT, "..", "shared", "corpus")
    names = ["heif/kimg-orientation%d.heic" % i for i in range(1, 9)] + [
        "jpeg/mde/Nikon_E900_(1).jpg", "tiff/exif-samples-BSG1.tiff"]
    files = [os.path.join(root, n) for n in names if os.path.exists(os.path.join(root, n))]
    if not files:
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


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--program", required=True)
    p.add_argument("--xvfb", action="store_true")
    p.add_argument("--keep", action="store_true", help="keep the working folder")
    args = p.parse_args()
    for tool in ["compare", "identify"] + (["xvfb-run"] if args.xvfb else []):
        if not shutil.which(tool):
            print("skipped: %s is not installed" % tool)
            return SKIP
    workdir = tempfile.mkdtemp(prefix="ov-ui-e2e-")
    os.makedirs(os.path.join(workdir, "config"))
    proc, port = start(args.program, workdir, args.xvfb)
    status = 1
    try:
        with ui_client.Client(port, TOKEN) as c:
            scenario(c, workdir, args.xvfb)
            c.call("app.quit")
        proc.wait(timeout=30)
        status = 0 if proc.returncode == 0 else 1
        if status:
            print("the program ended with status %d" % proc.returncode)
    except (Failure, ui_client.ControlError) as e:
        print("FAILED: %s (working folder %s)" % (e, workdir))
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, 9)
            proc.wait()
    if status == 0 and not args.keep:
        shutil.rmtree(workdir, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
