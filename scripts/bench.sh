#!/usr/bin/env bash
# Builds the benchmarks (build/bench/bench_<area>, or under
# $OMBREVALIS_BUILD_DIR) and, when areas are named, runs those. The test
# command (scripts/test.sh) does not build them; CI compiles them last, when
# its time allows, so that they keep building.
#
#   bash scripts/bench.sh                        # builds every benchmark
#   bash scripts/bench.sh raw export [-- ARGS]   # builds and runs bench_raw and bench_export
#                                                # with Google Benchmark's ARGS
#
# The libraries some benchmarks are compiled with beside ours (their peers)
# are installed first (scripts/peers.sh --libraries; the peer programs
# they run, with scripts/peers.sh), and the build folder is configured as
# scripts/build.sh does, with the benchmarks on, or configured again so that
# peers installed since are found; its processor time is printed at the end
# of the build. A benchmark whose peer is missing says so and how to get it.
set -euo pipefail
. "$(dirname "$0")/usage.bash"
areas=()
while [ $# -gt 0 ]; do
  case $1 in
    --) shift; break ;;
    -h|--help) usage; exit 0 ;;
    -*) refuse "unknown option '$1'" ;;
    *) areas+=("$1"); shift ;;
  esac
done
root=$(cd "$(dirname "$0")/.." && pwd)
build=${OMBREVALIS_BUILD_DIR:-$root/build}
bash "$root/scripts/peers.sh" --libraries ||
  echo "bench: the peer libraries could not be installed; the benchmarks are built without their rows" >&2
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${OMBREVALIS_BUILD_TYPE:-Release}" -DOMBREVALIS_BENCH=ON
else
  # (Of its lines, only those that name a peer not found.)
  configured=$(cmake "$build" -DOMBREVALIS_BENCH=ON)
  grep ' not found: ' <<<"$configured" >&2 || true
fi
targets=()
if [ ${#areas[@]} -eq 0 ]; then
  targets=(--target benchmarks)
else
  for a in "${areas[@]}"; do targets+=(--target "bench_$a"); done
fi
TIMEFORMAT='benchmark build: %R s elapsed, %U s user and %S s system processor time'
time cmake --build "$build" "${targets[@]}"
for a in "${areas[@]}"; do
  echo "== bench_$a $*"
  "$build/bench/bench_$a" "$@"
done
