#!/usr/bin/env python3
"""Exports in the background while the window keeps answering, end to end.

A library on disk with 32 photos painted by the test (ImageMagick). From
the Export dialog, driven as a person would, all 32 go out as full-size
16-bit TIFFs: while they are written ui.inspect keeps answering, reports
`export.running` with its count rising, the activity card lists
"Exporting" with its count, and at the end the toast says "Exported 32 of
32 photos" with a "Show in Folder" button and `export.last` holds the 32
files. Export with Previous (its shortcut) is then stopped from the
activity card's ×: fewer files, each of them whole, no temporary file
left, and the toast says it was cancelled. In German an export by command
shows its card and toast in German, and quitting while it runs asks
first. A control request for an export without `background` is answered
with its files once they are written, while a second connection's
ui.inspect is answered meanwhile.

    export_e2e_test.py --program build/apps/ombrevalis/ombrevalis [--xvfb]

Screenshots are kept in the working folder (--keep keeps it).
Exit status 77 (skipped) when a tool it needs is missing.
"""

import json
import os
import subprocess
import sys
import threading
import time

import ui_e2e_test as base
from dialogs_e2e_test import closed, confirm, dialog, open_dialog
from smart_album_e2e_test import click, click_in_view, options, typed_in_view
from ui_e2e_test import check, wait_for

ui_client = base.ui_client
COUNT = 32
# Big enough that an export of the 32 takes a while on a quick machine too:
# the counts are watched rising, and it is stopped half way (at 960 × 640
# fifteen cores finished it before the stop's click).
WIDTH, HEIGHT = 1600, 1066


def paint(folder):
    """COUNT JPEGs of WIDTH × HEIGHT, each with a bar of its own (one
    ImageMagick run: the ground is painted once and kept in memory)."""
    os.makedirs(folder)
    argv = ["convert", "-size", "%dx%d" % (WIDTH, HEIGHT), "gradient:#2a5298-#e8a33d", "-attenuate", "0.4",
            "+noise", "Gaussian", "-write", "mpr:ground", "+delete"]
    paths = []
    for i in range(1, COUNT + 1):
        path = os.path.join(folder, "IMG_%04d.jpg" % i)
        x = 40 + i * 45
        argv += ["(", "mpr:ground", "-fill", "white", "-draw", "rectangle %d,160 %d,900" % (x, x + 30),
                 "-quality", "92", "-write", path, ")", "+delete"]
        paths.append(path)
    subprocess.run(argv[:-1] + ["null:"], check=True)
    return paths


def whole_tiff(path):
    """The file reads as a TIFF of the photo's full size at 16 bits."""
    got = subprocess.run(["identify", "-format", "%m %w %h %z", path], capture_output=True, text=True)
    return got.returncode == 0 and got.stdout.split() == ["TIFF", str(WIDTH), str(HEIGHT), "16"]


def export_job(report):
    jobs = [a for a in report["activity"] if a["kind"] == "export"]
    return jobs[0] if jobs else None


def follow(c, shots=(), screenshot_at=None):
    """Asks ui.inspect until the export has ended; each answer's time and
    what it said. A screenshot is taken once `screenshot_at` photos were
    started (and the card is drawn)."""
    seen = []
    shot = None
    while True:
        start = time.monotonic()
        r = c.call("ui.inspect")
        took = time.monotonic() - start
        running = r["export"]["running"]
        seen.append((took, running, export_job(r), r["perf"]["updateCpuMs"]))
        if running is None:
            return seen, r, shot
        if shot is None and screenshot_at is not None and running["done"] >= screenshot_at and \
                any(w["id"].startswith("activity:row:") for w in c.call("ui.widgets", {"filter": "activity:row:"})):
            shot = c.screenshot(shots[0])
        time.sleep(0.05)


def answered_while_running(seen, total, what):
    running = [s for s in seen if s[1] is not None]
    counts = sorted({s[1]["done"] for s in running})
    slowest = max(s[0] for s in seen)
    frame = max(s[3] for s in running) if running else 0
    print("%s: %d answers while it ran, counts %s, the slowest answer %.3f s, the longest frame seen %.1f ms" %
          (what, len(running), counts, slowest, frame))
    check(len(running) >= 5, "%s: ui.inspect answered while the export ran: %r" % (what, seen[-3:]))
    # The frames' own work (the state pass and the drawing, the processor
    # time the window's thread spends on them, which a loaded machine does
    # not stretch) stays within half a second while the files are written;
    # the answers' time also holds the software renderer's painting, which
    # a loaded machine starves, so it is printed, not checked.
    check(frame < 500 * base.SLOWER, "%s: every frame took less than 0.5 s while it ran: %.1f ms" % (what, frame))
    check(len(counts) >= 3, "%s: the count rose: %r" % (what, counts))
    check(all(s[1]["total"] == total for s in running), "%s: the total is %d" % (what, total))
    jobs = [s[2] for s in running if s[2]]
    check(jobs and all(j["label"] == "Exporting" and j["total"] == total for j in jobs),
          "%s: the activity lists the export: %r" % (what, jobs[-1:]))


def both(c, first, second):
    """The results of two requests sent in one write, in that order."""
    lines, idents = [], []
    for method, params in (first, second):
        message = {"token": base.TOKEN, "method": method, "id": c.next_id}
        if params is not None:
            message["params"] = params
        idents.append(c.next_id)
        c.next_id += 1
        lines.append(json.dumps(message).encode("utf-8") + b"\n")
    c.sock.sendall(b"".join(lines))
    replies = {}
    for _ in idents:
        reply = json.loads(c.reader.readline())
        replies[reply.get("id")] = reply
    results = []
    for ident in idents:
        reply = replies.get(ident, {})
        check(reply.get("ok"), "request %d answered: %r" % (ident, reply))
        results.append(reply.get("result"))
    return results


def toast(c, test, tries=300):
    return wait_for(c, lambda: c.call("ui.inspect")["toasts"], lambda t: t and test(t[0]), tries=tries)[0]


def scenario(c, workdir, paths):
    c.call("ui.resize", {"width": 1280, "height": 900})
    ids = c.call("library.import", {"paths": paths, "mode": "add"})["imported"]
    check(len(ids) == COUNT, "the photos were added: %r" % ids)
    c.call("view.photoGrid")
    c.call("library.select", {"ids": sorted(ids)})
    out = os.path.join(workdir, "out")

    # The Export dialog: TIFF, 16 bits, full size, into `out`.
    open_dialog(c, "dialog.export", kind="export")
    typed_in_view(c, "field:exportFolder", out)
    wait_for(c, lambda: dialog(c)["fields"]["dir"], lambda d: d == out)
    click_in_view(c, "button:exportFormat-2")
    wait_for(c, lambda: options(c).get("format"), lambda f: f == "tiff")
    click_in_view(c, "button:exportBitDepth-0")
    wait_for(c, lambda: options(c).get("bitDepth"), lambda b: b == 16)
    if not dialog(c)["fields"]["formFlag"]:
        click_in_view(c, "check:exportFullSize")
    wait_for(c, lambda: dialog(c)["fields"]["formFlag"], bool)
    confirm(c)
    closed(c)
    seen, report, shot = follow(c, [os.path.join(workdir, "exporting.png")], screenshot_at=8)
    answered_while_running(seen, COUNT, "the dialog's export")
    check(shot is not None, "the card was seen mid-export")
    end = toast(c, lambda t: t["text"].startswith("Exported"))
    check(end["text"] == "Exported 32 of 32 photos" and end.get("action") == "Show in Folder",
          "the end toast: %r" % end)
    base.settled(c, "toast")
    c.screenshot(os.path.join(workdir, "exported.png"))
    last = c.call("ui.inspect")["export"]["last"]
    check(last and len(last["files"]) == COUNT and not last["cancelled"] and all("path" in f for f in last["files"]),
          "export.last holds the files: %r" % (last and last["files"][:2]))
    files = sorted(os.listdir(out))
    check(len(files) == COUNT and all(n.endswith(".tif") for n in files), "32 TIFFs: %r" % files[:4])
    check(all(whole_tiff(os.path.join(out, n)) for n in files), "every TIFF is 16-bit at full size")

    # Export with Previous, stopped from the activity card.
    c.call("ui.key", {"key": "E", "cmd": True, "alt": True, "shift": True})
    job = wait_for(c, lambda: export_job(c.call("ui.inspect")), lambda j: j and j["done"] >= 3, tries=600)
    cross = "activity:cancel:%d" % job["id"]
    wait_for(c, lambda: c.call("ui.widgets", {"filter": cross}), bool)
    c.call("ui.clickWidget", {"id": cross})
    stopped = toast(c, lambda t: t["text"].endswith(" · cancelled"))
    check(stopped["text"].startswith("Exported ") and stopped["text"].endswith(" of 32 photos · cancelled"),
          "the toast says it was stopped: %r" % stopped)
    base.settled(c, "toast")
    c.screenshot(os.path.join(workdir, "cancelled.png"))
    last = c.call("ui.inspect")["export"]["last"]
    check(last["cancelled"], "export.last says cancelled")
    again = sorted(set(os.listdir(out)) - set(files))
    check(3 <= len(again) < COUNT, "fewer files were written: %r" % again)
    check(all(n.endswith(".tif") for n in os.listdir(out)), "no temporary file is left: %r" % os.listdir(out))
    check(all(whole_tiff(os.path.join(out, n)) for n in again), "every file written before the stop is whole")

    # In German, by command: the card and the toast in German; quitting
    # while it runs asks first.
    c.call("ui.set", {"language": "de"})
    german = os.path.join(workdir, "de")
    # The quit is sent with the export, in one write: on a fast machine the
    # 32 photos could otherwise be written before a separate quit arrived.
    asked_at = time.monotonic()
    started, asked = both(c, ("app.export", {"ids": sorted(ids), "dir": german, "background": True}), ("app.quit", None))
    print("starting the export of %d photos took %.3f s" % (COUNT, time.monotonic() - asked_at))
    check(started == {"background": True, "total": COUNT}, "started in the background: %r" % started)
    check(asked and "quitPrompt" in asked and "Exportieren" in asked["quitPrompt"],
          "quitting asks first: %r" % asked)
    buttons = wait_for(c, lambda: c.call("ui.widgets", {"filter": "button:"}), lambda w: w)
    base.settled(c, buttons[0]["id"])
    c.screenshot(os.path.join(workdir, "quit-prompt-de.png"))
    c.call("ui.dialog.cancel")
    check(c.call("ui.inspect")["quitPrompt"] is None, "staying closes the prompt")
    # How far it got while the prompt was open depends on the machine: only
    # its end is waited for here.
    follow(c)
    end = toast(c, lambda t: "exportiert" in t["text"])
    check(end["text"] == "32 von 32 Fotos exportiert" and end.get("action") == "Im Ordner zeigen",
          "the German toast: %r" % end)
    base.settled(c, "toast")
    c.screenshot(os.path.join(workdir, "exported-de.png"))
    c.call("ui.set", {"language": "en"})

    # Without `background` the request is answered with the files once they
    # are written; another connection is answered meanwhile.
    answers = []

    def watch():
        with ui_client.Client(c.sock.getpeername()[1], base.TOKEN) as other:
            while not done.is_set():
                r = other.call("ui.inspect")
                answers.append(r["export"]["running"])
                time.sleep(0.05)

    done = threading.Event()
    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        reply = c.call("app.export", {"ids": sorted(ids)[:12], "dir": os.path.join(workdir, "waited")})
    finally:
        done.set()
        watcher.join()
    check(len(reply["files"]) == 12 and all("path" in f for f in reply["files"]), "the files: %r" % reply)
    check(any(a is not None for a in answers), "the other connection was answered while it ran: %r" % answers[-3:])

    planted_link(c, workdir, sorted(ids)[:2])


def planted_link(c, workdir, ids):
    """A group's shared folder (0777) where another user linked `out` to the
    owner's own folder: the export is refused, in the window's words, and
    nothing lands behind the link; the owner's own link there is followed
    and the answer says where the files went."""
    team, mine = os.path.join(workdir, "team"), os.path.join(workdir, "mine")
    os.makedirs(team)
    os.makedirs(mine)
    os.chmod(team, 0o777)
    out = os.path.join(team, "out")
    os.symlink(mine, out)
    try:
        os.lchown(out, 65534, 65534)
    except PermissionError:
        print("skipped: a link of another user needs root")
        return
    try:
        c.call("app.export", {"ids": ids, "dir": out, "conflict": "overwrite"})
        check(False, "the export through another user's link was refused")
    except ui_client.ControlError as e:
        check("%s is another user's link (to %s)" % (out, mine) in str(e), "the refusal names the link: %s" % e)
    check(os.listdir(mine) == [], "nothing was written behind the link: %r" % os.listdir(mine))
    os.remove(out)
    os.symlink(mine, out)
    reply = c.call("app.export", {"ids": ids, "dir": out, "conflict": "overwrite"})
    paths = [f["path"] for f in reply["files"]]
    real = os.path.realpath(mine)
    check(len(paths) == 2 and all(os.path.dirname(p) == real for p in paths),
          "the answer says where the files really went: %r" % paths)


def main():
    args = base.window_test_args()
    if base.tools_missing(args.xvfb, ("convert", "identify")):
        return base.SKIP
    workdir_paths = {}

    def prepare(workdir):
        workdir_paths["paths"] = paint(os.path.join(workdir, "card"))
        return ["--library", os.path.join(workdir, "library"), "--no-demo"]

    return base.run_window_test(args, "ov-export-e2e-", lambda c, w: scenario(c, w, workdir_paths["paths"]), prepare)


if __name__ == "__main__":
    sys.exit(main())
