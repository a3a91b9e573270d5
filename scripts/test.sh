#!/usr/bin/env bash
# Installs what is missing, builds everything but the benchmarks and runs
# every test suite: the ordinary ones on all the machine's cores, then those
# labelled "slow" with the short budget (OMBREVALIS_SLOW_BUDGET=short), the
# slow ones also when an ordinary one failed. It ends with one summary of
# both runs and fails when either did.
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

# suite NAME CTEST-ARGS...: runs ctest with its output shown and kept in
# $logs/NAME; its exit status in $rc.
suite() {
  local name=$1
  shift
  rc=0
  ctest --test-dir "$build" --output-on-failure -j "$jobs" "${stop[@]}" "$@" 2>&1 | tee "$logs/$name" || rc=${PIPESTATUS[0]}
}
# told NAME: what ctest said of the run NAME: its count line and its failed
# tests, each on a line of its own.
told() {
  local counts
  counts=$(grep -E '^[0-9]+% tests passed' "$logs/$1" | tail -n 1 || true)
  echo "${counts:-no count (ctest ended with status $2)}"
  sed -n '/^The following tests FAILED:/,/^[^[:space:]]/{/^[[:space:]]/p}' "$logs/$1"
}

suite ordinary -LE slow
ordinary=$rc
slow=0
if ctest --test-dir "$build" -N -L slow | grep -q 'Total Tests: [1-9]'; then
  export OMBREVALIS_SLOW_BUDGET=${OMBREVALIS_SLOW_BUDGET:-short}
  suite slow -L slow
  slow=$rc
  slow_told=$(told slow "$slow")
else
  slow_told="no test carries the label"
fi
echo
echo "== test.sh: the ordinary suites: $(told ordinary "$ordinary")"
echo "== test.sh: the slow label: $slow_told"
if [ "$ordinary" -ne 0 ] || [ "$slow" -ne 0 ]; then
  echo "== test.sh: FAILED" >&2
  [ "$ordinary" -ne 0 ] && exit "$ordinary"
  exit "$slow"
fi
echo "== test.sh: every suite passed"
