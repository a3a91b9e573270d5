#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the test suites.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
build=${OMBREVALIS_BUILD_DIR:-$root/build}
jobs=$(nproc 2>/dev/null || echo 2)
# Slow suites (long property runs, fuzzing) carry the label "slow" and run
# separately with a short budget.
ctest --test-dir "$build" --output-on-failure -j "$jobs" -LE slow
if ctest --test-dir "$build" -N -L slow | grep -q 'Total Tests: [1-9]'; then
  OMBREVALIS_SLOW_BUDGET=${OMBREVALIS_SLOW_BUDGET:-short} \
    ctest --test-dir "$build" --output-on-failure -j "$jobs" -L slow
fi
