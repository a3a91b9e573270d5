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
set -euo pipefail
. "$(dirname "$0")/usage.bash"
case ${1-} in -h|--help) usage; exit 0 ;; esac
[ $# -eq 0 ] || refuse "unknown argument '$1' (it takes none)"
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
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
OMBREVALIS_SLOW_BUDGET=${OMBREVALIS_SLOW_BUDGET:-short} \
  ctest --test-dir "$build" --output-on-failure -j "$jobs" --resource-spec-file "$logs/resources.json" "${stop[@]}" \
  2>&1 | tee "$logs/run" || rc=${PIPESTATUS[0]}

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
