#!/usr/bin/env bash
# Runs the test suites under the address and undefined-behaviour sanitizers
# (every report fails), in the fuzz build, so the libraries are compiled once
# for the suites and for the fuzz targets; then fuzzes each target.
#
#   bash scripts/sanitize.sh [fuzz seconds per target, default 20]
#
# The suites run are those that read outside input (files, packets, JSON)
# and those of storage and the engine; OMBREVALIS_SANITIZE_GROUPS replaces
# the list.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
build=${OMBREVALIS_FUZZ_BUILD_DIR:-$root/build-fuzz}
export OMBREVALIS_FUZZ_BUILD_DIR=$build
groups=(${OMBREVALIS_SANITIZE_GROUPS:-foundation json tiff raw rawdev meta develop catalog storage engine preview})
bash "$root/scripts/setup.sh"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBREVALIS_FUZZ=ON -DOMBREVALIS_BENCH=OFF
fi
TIMEFORMAT='sanitizer build: %R s elapsed, %U s user and %S s system processor time'
time cmake --build "$build" --target "${groups[@]/#/tests_}"
labels=$(IFS='|'; echo "^(${groups[*]})\$")
jobs=$(nproc 2>/dev/null || echo 2)
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} \
  ctest --test-dir "$build" --output-on-failure -j "$jobs" -LE 'slow|window' -L "$labels"
exec bash "$root/scripts/fuzz.sh" "$seconds"
