#!/usr/bin/env bash
# Measures the cost table in .ci/run: in a fresh fuzz build with ccache off,
# the processor time of building each part of CI's sanitizer stage, in the
# table's order (so each part pays only for what the parts above it did not
# build), and of running it as CI does. Prints the table's rows, ready to
# replace the old ones; takes as long as the whole stage on the machine
# (every suite and fuzz target, one part after another) and a few GB of
# disk, removed at the end.
#
#   bash scripts/ci_costs.sh [build folder, default build-ci-costs]
set -euo pipefail
. "$(dirname "$0")/usage.bash"
case ${1-} in
  -h|--help) usage; exit 0 ;;
  -*) refuse "unknown option '$1'" ;;
esac
[ $# -le 1 ] || refuse "it takes one build folder, not '$*'"
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-ci-costs}
export CCACHE_DISABLE=1 OMBREVALIS_FUZZ_BUILD_DIR=$build
# The table's parts: kind, name and what they need (kept as they are).
parts=$(sed -n "/^costs='/,/^'/p" "$root/.ci/run" | awk '$1 == "configure" || $1 == "suite" || $1 == "fuzz" {
  needs = ""
  for (i = 1; i <= NF; i++) if ($i == "needs") { for (j = i; j <= NF; j++) needs = needs " " $j; break }
  print ($1 == "configure" ? "configure -" : $1 " " $2) needs }')

# cpu: the processor-seconds this shell's finished children have used, in $cpu.
cpu() {
  times > "$build.times"
  cpu=$(awk 'NR == 2 { t = 0; for (i = 1; i <= 2; i++) { split($i, a, "m"); t += a[1] * 60 + a[2] } printf "%.1f", t }' \
    "$build.times")
}
# measure COMMAND...: runs it quietly (its output in $build.log); its
# processor-seconds in $took. A build that fails ends the measurement; a
# run that fails is measured all the same, said on standard error and
# counted in $failed, so that one failing suite does not cost the table.
failed=0
measure() {
  local c0 rc=0
  cpu; c0=$cpu
  "$@" >> "$build.log" 2>&1 || rc=$?
  cpu; took=$(awk -v a="$c0" -v b="$cpu" 'BEGIN { printf "%.0f", b - a }')
  if [ $rc -ne 0 ]; then
    tail -n 30 "$build.log" >&2
    echo "ci_costs.sh: failed (exit $rc): $*" >&2
    case $1 in cmake) exit 1 ;; esac
    failed=$((failed + 1))
  fi
}

bash "$root/scripts/setup.sh"
rm -rf "$build"
: > "$build.log"
printf '#   part              build  run\n'
# The parts are read from descriptor 3: the suites' and builds' commands
# read their standard input, and took rows of the table from it.
while read -r kind name needs <&3; do
  case $kind in
    configure)
      measure cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBREVALIS_FUZZ=ON \
        -DOMBREVALIS_BENCH=OFF
      printf '  %-20s %5s %4s\n' configure "$took" 0 ;;
    suite)
      measure cmake --build "$build" --target "tests_$name"
      b=$took
      measure bash "$root/scripts/sanitize.sh" --step suites --groups "$name"
      printf '  %-20s %5s %4s%s\n' "suite $name" "$b" "$took" "${needs:+ $needs}" ;;
    fuzz)
      measure cmake --build "$build" --target "fuzz_$name"
      b=$took
      # the run's own processor time, from its line of results (without
      # the set-up check around it)
      measure bash "$root/scripts/fuzz_fixed.sh" "$name"
      r=$(grep -E "^fuzz $name: " "$build.log" | tail -n 1 | sed -n 's/.* \([0-9]*\) s processor$/\1/p')
      printf '  %-20s %5s %4s%s\n' "fuzz $name" "$b" "${r:-$took}" "${needs:+ $needs}" ;;
  esac
done 3<<< "$parts"
rm -rf "$build" "$build.times"
echo "(the commands' output: $build.log)" >&2
if [ $failed -gt 0 ]; then
  echo "ci_costs.sh: $failed part(s) failed under the sanitizers (above)" >&2
  exit 1
fi
