#!/usr/bin/env bash
# Installs what is missing, builds everything but the benchmarks and runs the
# test suites.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
build=${OMBREVALIS_BUILD_DIR:-$root/build}
jobs=$(nproc 2>/dev/null || echo 2)
# Slow suites (long property runs, fuzzing) carry the label "slow" and run
# separately with a short budget.
# OMBREVALIS_STOP_TIME (a time of day, HH:MM:SS) stops every test still
# running then, which fails.
stop=()
[ -z "${OMBREVALIS_STOP_TIME:-}" ] || stop=(--stop-time "$OMBREVALIS_STOP_TIME")
ctest --test-dir "$build" --output-on-failure -j "$jobs" "${stop[@]}" -LE slow
if ctest --test-dir "$build" -N -L slow | grep -q 'Total Tests: [1-9]'; then
  OMBREVALIS_SLOW_BUDGET=${OMBREVALIS_SLOW_BUDGET:-short} \
    ctest --test-dir "$build" --output-on-failure -j "$jobs" "${stop[@]}" -L slow
fi
