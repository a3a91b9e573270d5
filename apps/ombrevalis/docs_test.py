#!/usr/bin/env python3
"""What the README, DEVELOPERS.md and docs/ claim that can be checked
against the checkout:

- no path outside the repository but the corpus folder beside it
  (`../shared/corpus`): a reader of the checkout has nothing else;
- every command of docs/performance.md's table runs a program the
  repository has (a benchmark in bench/, a script, a window test) or an
  outside tool the rows are measured with;
- every OMBREVALIS_ variable a document names is read by the code;
- the user guide does not send its reader to itself by file name;
- what docs/testing.md quotes of CI's plan on two cores (the minutes it
  counts for the test command, the parts too large for any share) is what
  `OMBREVALIS_CI_CORES=2 OMBREVALIS_CI_PLAN=1 bash .ci/run` prints;
- the README stays under 300 lines;
- docs/performance.md's own rule: no row calls a goal in time (seconds,
  frames, a ratio of times, faster or slower) met on a busy machine (a
  load whose lowest figure is 8 or more, or one the row says was busy or
  had other work beside it); such a row says "not measured on an idle
  machine" or "not counted met" instead.

    docs_test.py --source .
"""

import argparse
import glob
import os
import re
import shlex
import subprocess
import sys

# Outside programs the performance rows are measured with or against.
TOOLS = {"bash", "python3", "ctest", "taskset", "xvfb-run", "strace", "heaptrack", "perf", "dcraw_emu", "cjpeg",
         "heif-convert", "darktable-cli", "rawtherapee-cli", "exiftool", "vips", "convert", "sqlite3"}
# Where a row names the build it was compared with.
OTHER_BUILDS = ("build-old/", "OLD/")
# The folders a program a row runs lies in.
ROOTS = {"build", "build-old", "OLD", "scripts", "bench", "apps", "libs", ".ci"}


def documents(source):
    return [os.path.join(source, "README.md"), os.path.join(source, "DEVELOPERS.md")] + \
        sorted(glob.glob(os.path.join(source, "docs", "*.md")))


def outside_paths(source):
    failures = []
    for doc in documents(source):
        with open(doc, encoding="utf-8") as f:
            for n, line in enumerate(f, 1):
                for m in re.finditer(r"(\.\./shared/[\w./-]*|/work/[\w./-]*)", line):
                    if not m.group(1).startswith("../shared/corpus"):
                        failures.append("%s:%d names %s, outside the repository" % (os.path.relpath(doc, source), n,
                                                                                    m.group(1)))
    return failures


def in_repository(source, word):
    """Whether a program path a command names is the repository's."""
    if word.startswith(OTHER_BUILDS):
        return True
    bench = re.fullmatch(r"build/bench/bench_(\w+)", word)
    if bench:
        name = bench.group(1)
        return any(os.path.exists(os.path.join(source, "bench", name + ext)) for ext in (".cmake", "_bench.cpp"))
    if word.startswith("build/"):
        return True  # a program the build makes (the program, a test program)
    return os.path.exists(os.path.join(source, word))


def performance_commands(source):
    failures = []
    with open(os.path.join(source, "docs", "performance.md"), encoding="utf-8") as f:
        rows = [l for l in f if l.startswith("| 20")]
    for row in rows:
        cells = [c.strip() for c in row.strip().strip("|").split(" | ")]
        date, command = cells[0], cells[-1]
        for span in re.findall(r"`([^`]+)`", command):
            line = re.sub(r"<[^>]*>", "OLD", span).replace("\\|", "|")
            try:
                words = shlex.split(line)  # a quoted value with spaces is one word
            except ValueError:
                words = line.split()
            while words and re.fullmatch(r"[A-Z_]+=.*", words[0], re.S):
                words.pop(0)
            if words[:1] == ["taskset"]:
                words = words[3:]
            if not words or words[0].startswith("-") or (len(words) < 2 and "/" not in words[0]):
                continue  # a name or the options of the command before, not a command line
            program = words[0]
            if program in ("bash", "python3") and len(words) > 1 and not words[1].startswith("-"):
                program = words[1]
            if program == "xvfb-run":
                rest = [w for w in words[1:] if not w.startswith("-") and not w.startswith('"')]
                program = next((w for w in rest if "/" in w), program)
            if "/" in program and not program.startswith("/"):
                if program.split("/")[0] not in ROOTS:
                    continue  # a benchmark's or a test's name (BM_HeicPeakPairs/1), not a program
                known = in_repository(source, program)
            else:
                known = program in TOOLS or program.startswith("/")
            if not known:
                failures.append("performance.md row of %s runs %r, which the repository does not have: %s" %
                                (date, program, span))
    return failures


def variables_read(source):
    failures = []
    code = []
    for pattern in ("libs/**/*.cpp", "libs/**/*.hpp", "apps/**/*.cpp", "apps/**/*.hpp", "apps/**/*.py",
                    "scripts/*", "bench/*", "cmake/*", "**/CMakeLists.txt", ".ci/run"):
        code += glob.glob(os.path.join(source, pattern), recursive=True)
    text = ""
    for path in code:
        if os.path.isfile(path) and "/build" not in os.path.relpath(path, source).split(os.sep)[0]:
            with open(path, encoding="utf-8", errors="replace") as f:
                text += f.read()
    for doc in documents(source):
        with open(doc, encoding="utf-8") as f:
            named = set(re.findall(r"OMBREVALIS_[A-Z0-9_]*[A-Z0-9]", f.read()))
        for v in sorted(named):
            if v not in text:
                failures.append("%s names %s, which no code reads" % (os.path.relpath(doc, source), v))
    return failures


# The README is a first page: what it cannot say in this many lines goes
# into docs/.
README_LINES = 300


def readme_short(source):
    with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
        n = len(f.read().splitlines())
    return [] if n < README_LINES else ["README.md is %d lines; keep it under %d" % (n, README_LINES)]


def user_guide_itself(source):
    failures = []
    with open(os.path.join(source, "docs", "user-guide.md"), encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            if "docs/user-guide.md" in line:
                failures.append("docs/user-guide.md:%d sends its reader to itself by file name" % n)
    return failures


# A goal in time: a bound in seconds, a speed, or a ratio (×) where the
# row's own figures are times.
TIME_BOUND = re.compile(r"\d\s?(?:ms|s|µs|min)\b|\bseconds?\b|\bfaster\b|\bslower\b")
TIME_FIGURE = re.compile(r"\d\s?(?:ms|s|µs|min)\b")
RATIO = re.compile(r"\d×")  # 1.2× (8000 × 8000 is a size)
# A verdict of met that no words before it take back.
MET = re.compile(r"(?<!not )(?<!not counted )\bmet\b")
# What a row says of a goal it could not judge at its load.
UNJUDGED = ("not measured on an idle machine", "not counted met", "not judged")


def busy(load):
    """Whether a row's load column says its machine was not idle: busy, or
    other work beside it, or a load of 8 and more (unless it says its other
    cores were idle)."""
    if "other cores idle" in load:
        return False
    if re.search(r"\bbusy\b|\bbeside\b|other engineers|other builds", load):
        return True
    figures = [float(f) for f in re.findall(r"\d+(?:\.\d+)?", load)]
    return bool(figures) and min(figures) >= 8


def clauses(goal):
    """A goal's clauses (split at the semicolons outside parentheses), each
    as its own words and what its parentheses say."""
    out, depth, own, said = [], 0, "", ""
    for ch in goal + ";":
        if ch == ";" and depth == 0:
            out.append((own, said))
            own, said = "", ""
            continue
        if ch == "(":
            depth += 1
        if depth:
            said += ch
        else:
            own += ch
        if ch == ")" and depth:
            depth -= 1
    return out


def met_at_load(source):
    """The rows of docs/performance.md that call a goal in time met on a busy
    machine, against the page's own rule."""
    with open(os.path.join(source, "docs", "performance.md"), encoding="utf-8") as f:
        return rows_met_at_load(f.read().splitlines())


# The rule on rows made for it: (the row's ours, goal and load, whether it
# breaks the rule).
RULE_CASES = [
    ("186 ms", "within 1.2× of the opening (met)", "10–13 (busy)", True),
    ("186 ms", "no frame over 100 ms (met: 58 ms)", "22.8–24.9 (other engineers' builds and tests)", True),
    ("186 ms", "99 of 100 within a second (met)", "10–15", True),
    ("186 ms", "within 1.2× of the opening (not measured on an idle machine: load 10–13)", "10–13 (busy)", False),
    ("186 ms", "within 1.2× of the opening (met)", "1–3 (quiet)", False),
    ("186 ms", "within 1.2× of the opening (met)", "4–10 (the other cores idle but for a CI run on 0 and 1)", False),
    ("+625 MiB", "peak within a few hundred MB (met)", "9–19 (busy)", False),
    ("12 ms", "a 1 × 1 picture at once (met)", "7–13 (other builds beside it)", False),
    ("+182 MiB", "≥ 8× from 1 to 13 cores (not measurable at this load); ≤ 400 MB (met)", "8.4–8.6", False),
    ("0.2 s", "no snapshot written (met); under 0.5 s (met)", "22–25 (busy)", True),
]


def rule_cases():
    """RULE_CASES through the check; the cases it judges wrongly."""
    failures = []
    for ours, goal, load, breaks in RULE_CASES:
        row = "| 2027-01-02 | work | %s | peer | ratio | %s | machine | %s | `command` |" % (ours, goal, load)
        if bool(rows_met_at_load([row])) != breaks:
            failures.append("the rule check takes %r at load %r as %s" % (goal, load, "met" if not breaks else "kept"))
    return failures


def rows_met_at_load(lines):
    failures = []
    rows = [(n, l) for n, l in enumerate(lines, 1) if l.startswith("| 20")]
    for n, row in rows:
        cells = [c.strip() for c in row.strip().strip("|").split(" | ")]
        if len(cells) < 9 or not busy(cells[7]):
            continue
        ours, goal, load = cells[2], cells[5], cells[7]
        for own, said in clauses(goal):
            if not MET.search(own + said) or any(u in own + said for u in UNJUDGED):
                continue
            if TIME_BOUND.search(own) or (RATIO.search(own) and TIME_FIGURE.search(ours)):
                failures.append("docs/performance.md:%d calls a goal in time met at load %s, which its rule counts "
                                "only on an idle machine: %s" % (n, load, (own + said).strip()[:160]))
    return failures


def two_core_plan(source):
    env = dict(os.environ, OMBREVALIS_CI_CORES="2", OMBREVALIS_CI_PLAN="1")
    plan = subprocess.run(["bash", os.path.join(source, ".ci", "run")], env=env, capture_output=True, text=True,
                          cwd=source)
    said = plan.stdout + plan.stderr
    with open(os.path.join(source, "docs", "testing.md"), encoding="utf-8") as f:
        doc = f.read()
    failures = []
    used = re.search(r"([\d.]+) of 75 min used", said)
    quoted = re.search(r"counts ([\d.]+) of the 75 minutes", doc)
    if not used:
        return ["the plan printed no minutes used:\n" + said[-600:]]
    if quoted and quoted.group(1) != used.group(1):
        failures.append("docs/testing.md says the plan counts %s of the 75 minutes; it prints %s" %
                        (quoted.group(1), used.group(1)))
    large = re.search(r"too large for any share on 2 cores[^:]*: ([\w ]+)", said)
    doc_large = re.search(r"too large for any share on two\s+cores:\s+((?:`\w+`(?:,\s+|\s+and\s+)?)+)", doc)
    if large and doc_large:
        printed = set(large.group(1).split())
        named = set(re.findall(r"`(\w+)`", doc_large.group(1)))
        if printed != named:
            failures.append("docs/testing.md names %s as too large on two cores; the plan prints %s" %
                            (" ".join(sorted(named)), " ".join(sorted(printed))))
    return failures


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--source", required=True)
    source = os.path.abspath(p.parse_args().source)
    failures = outside_paths(source) + performance_commands(source) + variables_read(source) + \
        user_guide_itself(source) + readme_short(source) + rule_cases() + met_at_load(source) + two_core_plan(source)
    for f in failures:
        print("FAILED: " + f)
    if not failures:
        print("the documents' checkable claims hold")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
