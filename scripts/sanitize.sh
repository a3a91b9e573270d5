#!/usr/bin/env bash
# Runs test suites under the address and undefined-behaviour sanitizers
# (every report fails) in the fuzz build, so the libraries are compiled once
# for the suites and for the fuzz targets; then fuzzes each target.
#
#   bash scripts/sanitize.sh [fuzz seconds per target, default 20]
#
# The suites run are those that read outside input (files, packets, JSON, the
# lens database, with their fuzz replays and corpus tests) and those of
# storage and the engine; slow ones with the short budget. The whole suite
# under the sanitizers does not fit CI's time: OMBREVALIS_SANITIZE_GROUPS
# replaces the list, "all" runs every suite and "none" only fuzzes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
build=${OMBREVALIS_FUZZ_BUILD_DIR:-$root/build-fuzz}
export OMBREVALIS_FUZZ_BUILD_DIR=$build
groups=(${OMBREVALIS_SANITIZE_GROUPS:-foundation json json_slow tiff raw vendor rawdev fuzz meta meta_slow
  develop codecs codecs_fuzz codecs_corpus heif optics optics_slow preview catalog storage engine engine_slow files})
bash "$root/scripts/setup.sh"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBREVALIS_FUZZ=ON -DOMBREVALIS_BENCH=OFF
fi
if [ "${groups[*]}" = none ]; then
  exec bash "$root/scripts/fuzz.sh" "$seconds"
fi
targets=()
labels=()
if [ "${groups[*]}" != all ]; then
  targets=(--target "${groups[@]/#/tests_}")
  labels=(-L "^($(IFS='|'; echo "${groups[*]}"))\$")
fi
TIMEFORMAT='sanitizer build: %R s elapsed, %U s user and %S s system processor time'
time cmake --build "$build" "${targets[@]}"
jobs=$(nproc 2>/dev/null || echo 2)
# Window tests need a display server, whose libraries leak by design. The
# Vulkan drivers are hidden from the suites (the GPU suites are not among
# them): Mesa's software device, unloaded when the GPU service lets it go,
# leaves an allocation behind that no longer has an owner (reported as a
# leak on some machines). The suites then see no GPU, which they handle.
TIMEFORMAT='suites under the sanitizers: %R s elapsed, %U s user and %S s system processor time'
time VK_ICD_FILENAMES=/nonexistent/vulkan-icd.json VK_DRIVER_FILES=/nonexistent/vulkan-icd.json \
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} OMBREVALIS_SLOW_BUDGET=${OMBREVALIS_SLOW_BUDGET:-short} \
  ctest --test-dir "$build" --output-on-failure -j "$jobs" -LE window "${labels[@]}"
exec bash "$root/scripts/fuzz.sh" "$seconds"
