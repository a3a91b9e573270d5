#!/usr/bin/env bash
# Runs test suites under the address and undefined-behaviour sanitizers
# (every report fails) in the fuzz build, so the libraries are compiled once
# for the suites and for the fuzz targets; then fuzzes each target.
#
#   bash scripts/sanitize.sh [options] [fuzz seconds per target, default 20]
#
#   --groups "G ..."  the test groups to run, by name (tests_G, and the
#                     window tests' app_e2e); "all" runs every suite, "none"
#                     none (default: every group of CI's cost table in
#                     .ci/run, or $OMBREVALIS_SANITIZE_GROUPS)
#   --fuzz "T ..."    the fuzz targets (fuzz_T); "all" every one of the cost
#                     table, "none" no fuzzing (default: all, or
#                     $OMBREVALIS_FUZZ_TARGETS)
#   --deterministic   fuzz as CI does (scripts/fuzz_fixed.sh): each target
#                     replays its seeds and its committed regression inputs,
#                     then runs a fixed number of inputs from a fixed seed,
#                     so the same code gives the same run every time;
#                     otherwise each target fuzzes for the given seconds
#                     (scripts/fuzz.sh)
#   --step STEP       only one step: build, suites or fuzz (CI times them
#                     one by one); all three by default
#
# .ci/run runs what fits in its time and prints this script's command line
# for the rest, e.g.
#   bash scripts/sanitize.sh --deterministic --groups "catalog storage" --fuzz none
#
# CI's list, most important first, is the cost table in .ci/run: the suites
# that read outside input (files, packets, JSON, the lens database, model
# files, with their fuzz replays and corpus tests), then those of storage,
# the engine's, then the rest; slow ones with the short budget. The window
# suites run under SDL's offscreen driver (the X server's libraries leak by
# design).
set -euo pipefail
. "$(dirname "$0")/usage.bash"
root=$(cd "$(dirname "$0")/.." && pwd)
table=$(sed -n "/^costs='/,/^'/p" "$root/.ci/run")
ci_groups=$(awk '$1 == "suite" { print $2 }' <<< "$table" | tr '\n' ' ')
all_targets=$(awk '$1 == "fuzz" { print $2 }' <<< "$table" | tr '\n' ' ')
groups=${OMBREVALIS_SANITIZE_GROUPS:-$ci_groups}
fuzz=${OMBREVALIS_FUZZ_TARGETS:-all}
deterministic=0
step=all
seconds=20
while [ $# -gt 0 ]; do
  case $1 in
    --groups|--fuzz|--step)
      [ $# -ge 2 ] || refuse "$1 takes a value"
      case $1 in --groups) groups=$2 ;; --fuzz) fuzz=$2 ;; *) step=$2 ;; esac
      shift 2 ;;
    --deterministic) deterministic=1; shift ;;
    -h|--help) usage; exit 0 ;;
    [0-9]*)
      case $1 in *[!0-9]*) refuse "the fuzz seconds per target are a number, not '$1'" ;; esac
      seconds=$1; shift ;;
    *) refuse "unknown argument '$1'" ;;
  esac
done
case $step in all|build|suites|fuzz) ;; *) refuse "--step is build, suites or fuzz" ;; esac
groups=($groups)
[ "${groups[*]:-}" = none ] && groups=()
[ "$fuzz" = all ] && fuzz=$all_targets
targets=($fuzz)
[ "${targets[*]:-}" = none ] && targets=()

build=${OMBREVALIS_FUZZ_BUILD_DIR:-$root/build-fuzz}
export OMBREVALIS_FUZZ_BUILD_DIR=$build
jobs=$(nproc 2>/dev/null || echo 2)
# A suite under the address sanitizer holds shadow memory and a quarantine
# of freed blocks beside what it uses, so fifteen at once can leave the
# kernel short of memory on a machine without swap (a test then cannot even
# make a folder). The suites run at most one per 2 GiB of memory at once,
# and so do the build's compiles.
mem_kb=$(awk '/^MemTotal:/ { print $2 }' /proc/meminfo 2>/dev/null || echo 0)
suite_jobs=$(( mem_kb / (2 * 1024 * 1024) ))
[ "$suite_jobs" -ge 1 ] || suite_jobs=1
[ "$suite_jobs" -le "$jobs" ] || suite_jobs=$jobs

if [ "$step" = all ] || [ "$step" = build ]; then
  bash "$root/scripts/setup.sh"
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBREVALIS_FUZZ=ON -DOMBREVALIS_BENCH=OFF
  fi
  # One build for the suites and the fuzz targets, so their libraries are
  # compiled side by side; "all" builds everything.
  build_args=()
  if [ "${groups[*]:-}" != all ]; then
    for t in "${groups[@]/#/tests_}" "${targets[@]/#/fuzz_}"; do build_args+=(--target "$t"); done
  fi
  if [ "${groups[*]:-}" = all ] || [ ${#build_args[@]} -gt 0 ]; then
    # The user interface's and the engine's test batches need up to 2 GB
    # each to compile under the sanitizers: at most one compile per 2 GiB
    # of memory too, unless CMAKE_BUILD_PARALLEL_LEVEL says otherwise.
    TIMEFORMAT='sanitizer build: %R s elapsed, %U s user and %S s system processor time'
    time cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$suite_jobs}" "${build_args[@]}"
  fi
fi

if { [ "$step" = all ] || [ "$step" = suites ]; } && [ ${#groups[@]} -gt 0 ]; then
  labels=()
  if [ "${groups[*]}" != all ]; then
    labels=(-L "^($(IFS='|'; echo "${groups[*]}"))\$")
  fi
  # The window tests draw with SDL's offscreen driver: an X server's client
  # libraries leak by design (the window tests of this build are registered
  # without their X server variants). The Vulkan drivers are hidden from the
  # suites: Mesa's software device, unloaded when the GPU service lets it
  # go, leaves an allocation behind that no longer has an owner (reported as
  # a leak on some machines). The suites then see no GPU, which they handle
  # (the GPU suite checks its fallbacks). The leak check leaves dynamic
  # thread-local storage unscanned: the sanitizer runtime misreads its
  # bounds under this glibc for libraries opened at run time (libjxl, opened
  # on first use) and crashes at exit. The leaks of the libraries the
  # program calls but cannot mend are listed in scripts/lsan-suppressions.txt.
  # OMBREVALIS_STOP_TIME (HH:MM:SS) stops every test still running then.
  stop=()
  [ -z "${OMBREVALIS_STOP_TIME:-}" ] || stop=(--stop-time "$OMBREVALIS_STOP_TIME")
  TIMEFORMAT='suites under the sanitizers: %R s elapsed, %U s user and %S s system processor time'
  time VK_ICD_FILENAMES=/nonexistent/vulkan-icd.json VK_DRIVER_FILES=/nonexistent/vulkan-icd.json \
    SDL_VIDEODRIVER=offscreen OMBREVALIS_TEST_NO_XVFB=1 \
    ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:quarantine_size_mb=64:intercept_tls_get_addr=0} \
    LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/scripts/lsan-suppressions.txt:print_suppressions=0} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} OMBREVALIS_SLOW_BUDGET=${OMBREVALIS_SLOW_BUDGET:-short} \
    ctest --test-dir "$build" --output-on-failure -j "$suite_jobs" "${stop[@]}" "${labels[@]}"
fi

if { [ "$step" = all ] || [ "$step" = fuzz ]; } && [ ${#targets[@]} -gt 0 ]; then
  if [ $deterministic = 1 ]; then
    exec bash "$root/scripts/fuzz_fixed.sh" "${targets[@]}"
  fi
  exec bash "$root/scripts/fuzz.sh" "$seconds" "${targets[@]}"
fi
