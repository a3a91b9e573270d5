#!/usr/bin/env bash
# Measures the cost table in .ci/run: in a fresh fuzz build with ccache off,
# the processor time of building each part of CI's sanitizer stage, in the
# table's order (so each part pays only for what the parts above it did not
# build), and of running it as CI does. Prints the table's rows, ready to
# replace the old ones; takes as long as the stage on the machine (about 15
# minutes on 10 cores) and a few GB of disk, removed at the end.
#
#   bash scripts/ci_costs.sh [build folder, default build-ci-costs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-ci-costs}
export CCACHE_DISABLE=1 OMBREVALIS_FUZZ_BUILD_DIR=$build
parts=$(sed -n "/^costs='/,/^'/p" "$root/.ci/run" | awk '$1 == "configure" || $1 == "suite" || $1 == "fuzz" {
  print ($1 == "configure" ? "configure -" : $1 " " $2) }')

# cpu: the processor-seconds this shell's finished children have used, in $cpu.
cpu() {
  times > "$build.times"
  cpu=$(awk 'NR == 2 { t = 0; for (i = 1; i <= 2; i++) { split($i, a, "m"); t += a[1] * 60 + a[2] } printf "%.1f", t }' \
    "$build.times")
}
# measure COMMAND...: runs it quietly (its output in $build.log); its
# processor-seconds in $took.
measure() {
  local c0
  cpu; c0=$cpu
  "$@" >> "$build.log" 2>&1 || { tail -n 30 "$build.log" >&2; echo "ci_costs.sh: failed: $*" >&2; exit 1; }
  cpu; took=$(awk -v a="$c0" -v b="$cpu" 'BEGIN { printf "%.0f", b - a }')
}

bash "$root/scripts/setup.sh"
rm -rf "$build"
: > "$build.log"
printf '#   part              build  run\n'
while read -r kind name; do
  case $kind in
    configure)
      measure cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBREVALIS_FUZZ=ON \
        -DOMBREVALIS_BENCH=OFF
      printf '  %-20s %5s %4s\n' configure "$took" 0 ;;
    suite)
      measure cmake --build "$build" --target "tests_$name"
      b=$took
      measure bash "$root/scripts/sanitize.sh" --step suites --groups "$name"
      printf '  %-20s %5s %4s\n' "suite $name" "$b" "$took" ;;
    fuzz)
      measure cmake --build "$build" --target "fuzz_$name"
      b=$took
      # the run's own processor time, from its line of results (without
      # the set-up check around it)
      measure bash "$root/scripts/fuzz_fixed.sh" "$name"
      r=$(grep -E "^fuzz $name: " "$build.log" | tail -n 1 | sed -n 's/.* \([0-9]*\) s processor$/\1/p')
      printf '  %-20s %5s %4s\n' "fuzz $name" "$b" "${r:-$took}" ;;
  esac
done <<< "$parts"
rm -rf "$build" "$build.times"
echo "(the commands' output: $build.log)" >&2
