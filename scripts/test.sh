#!/usr/bin/env bash
# Installs what is missing, builds everything but the benchmarks and runs
# every test suite on all the machine's cores in one run: the ordinary ones,
# and those labelled "slow" with the short budget
# (OMBREVALIS_SLOW_BUDGET=short), the longest first (the window tests carry
# their own times for a build that has measured none yet), the window tests
# side by side, at most one per core and per 2 GiB of memory. It ends with
# one summary of the ordinary suites and one of the slow label and fails
# when either did.
#
#   bash scripts/test.sh
#
# OMBREVALIS_BUILD_DIR names the build folder (default build/),
# CMAKE_BUILD_PARALLEL_LEVEL the compile jobs; OMBREVALIS_STOP_TIME (a time
# of day, HH:MM:SS) stops every test still running then, which fails.
# SIGINT, SIGTERM or SIGHUP, to this script alone or to its process group,
# ends the build or the tests and everything they started, then the script.
set -euo pipefail
. "$(dirname "$0")/usage.bash"
case ${1-} in -h|--help) usage; exit 0 ;; esac
[ $# -eq 0 ] || refuse "unknown argument '$1' (it takes none)"
root=$(cd "$(dirname "$0")/.." && pwd)

# The build and the tests run in the background, so that a signal reaches
# this script at once (a command in the foreground would hold its trap
# until the command ended, and a signal to this script's PID alone reached
# neither the command nor its children: ctest does not end its tests).
# The trap stops the command, ends every process under it and then it.
running=""
# under PID: the processes under PID (its children, theirs, ...).
under() {
  ps -e -o pid=,ppid= | awk -v top="$1" '
    { parent[$1] = $2 }
    END {
      for (p in parent) {
        q = parent[p]
        while (q in parent && q != top && q > 1) q = parent[q]
        if (q == top) print p
      }
    }'
}
end_running() {
  [ -n "$running" ] || return 0
  local left
  kill -STOP "$running" 2>/dev/null || true  # it starts nothing more
  left=$(under "$running")
  [ -z "$left" ] || kill -TERM $left 2>/dev/null || true
  kill -TERM "$running" 2>/dev/null || true
  kill -CONT "$running" 2>/dev/null || true
  wait "$running" 2>/dev/null || true
  # What put off the SIGTERM.
  [ -z "$left" ] || kill -KILL $left 2>/dev/null || true
  running=""
}
signalled() {
  trap '' INT TERM HUP
  echo "== test.sh: $1: ending the tests" >&2
  end_running
  exit "$2"
}
trap 'signalled SIGINT 130' INT
trap 'signalled SIGTERM 143' TERM
trap 'signalled SIGHUP 129' HUP
# in_background [--to FILE] COMMAND...: COMMAND run and waited for, as if
# in the foreground (Ctrl+C reaches it as before: a command put in the
# background here would ignore SIGINT otherwise), its output to FILE when
# given (opened by the command alone: this script holding it would keep its
# reader waiting); its exit status.
in_background() {
  if [ "$1" = --to ]; then
    local to=$2
    shift 2
    env --default-signal=INT,QUIT "$@" >"$to" 2>&1 &
  else
    env --default-signal=INT,QUIT "$@" &
  fi
  running=$!
  local status=0
  wait "$running" || status=$?
  running=""
  return "$status"
}

bash "$root/scripts/setup.sh"
in_background bash "$root/scripts/build.sh"
build=${OMBREVALIS_BUILD_DIR:-$root/build}
jobs=$(nproc 2>/dev/null || echo 2)
stop=()
[ -z "${OMBREVALIS_STOP_TIME:-}" ] || stop=(--stop-time "$OMBREVALIS_STOP_TIME")
logs=$(mktemp -d "${TMPDIR:-/tmp}/ombrevalis-test.XXXXXX")
trap 'rm -rf "$logs"' EXIT

# The window tests' virtual displays: one per core and per 2 GiB of
# memory (each holds a program, its X server and its pictures).
mem_kb=$(awk '/^MemTotal:/ { print $2 }' /proc/meminfo 2>/dev/null || echo 0)
displays=$(( mem_kb / (2 * 1024 * 1024) ))
[ "$displays" -ge 1 ] || displays=1
[ "$displays" -le "$jobs" ] || displays=$jobs
printf '{"version": {"major": 1, "minor": 0}, "local": [{"displays": [{"id": "0", "slots": %d}]}]}\n' \
  "$displays" >"$logs/resources.json"

rc=0
# What ctest prints goes to the terminal and into $logs/run, through tee
# (which outlives an interrupt: it prints the last of it).
mkfifo "$logs/output"
(trap '' INT TERM HUP; exec tee "$logs/run" <"$logs/output") &
teeing=$!
OMBREVALIS_SLOW_BUDGET=${OMBREVALIS_SLOW_BUDGET:-short} \
  in_background --to "$logs/output" ctest --test-dir "$build" --output-on-failure -j "$jobs" \
  --resource-spec-file "$logs/resources.json" "${stop[@]}" || rc=$?
wait "$teeing" || true

# told LABEL-ARGS: the count line for the tests ctest -N selects with
# LABEL-ARGS, and those of them that failed, each on a line of its own.
sed -n '/^The following tests FAILED:/,/^[^[:space:]]/{/^[[:space:]]/p}' "$logs/run" >"$logs/failed"
told() {
  local total failed=0 names
  total=$(ctest --test-dir "$build" -N "$@" | sed -n 's/^Total Tests: //p')
  names=$(ctest --test-dir "$build" -N "$@" | sed -n 's/^ *Test *#[0-9]*: //p')
  : >"$logs/told"
  while IFS= read -r line; do
    name=$(sed -E 's/^[[:space:]]*[0-9]+ - (.*) \([^)]*\)$/\1/' <<<"$line")
    if grep -qxF -- "$name" <<<"$names"; then
      printf '%s\n' "$line" >>"$logs/told"
      failed=$((failed + 1))
    fi
  done <"$logs/failed"
  if [ "${total:-0}" -eq 0 ]; then
    echo "no test carries the label"
    return
  fi
  if ! grep -qE '^[0-9]+% tests passed' "$logs/run"; then
    echo "no count (ctest ended with status $rc)"
    return
  fi
  echo "$(( (total - failed) * 100 / total ))% tests passed, $failed tests failed out of $total"
  cat "$logs/told"
}
echo
echo "== test.sh: the ordinary suites: $(told -LE slow)"
echo "== test.sh: the slow label: $(told -L slow)"
if [ "$rc" -ne 0 ]; then
  echo "== test.sh: FAILED" >&2
  exit "$rc"
fi
echo "== test.sh: every suite passed"
