#!/usr/bin/env bash
# Runs a command beside busy cores, as a loaded machine runs it: one busy
# loop per core (or -n LOOPS of them) for as long as the command runs. Its
# exit status is the command's. Before landing, run the window tests you
# touched this way; a test that waits for what the window shows passes
# however late the window draws.
#
#   bash scripts/under-load.sh [-n LOOPS] COMMAND [ARG...]
#   bash scripts/under-load.sh ctest --test-dir build -L window --output-on-failure
#   taskset -c 0-3 bash scripts/under-load.sh bash scripts/test.sh   # four cores of a shared machine
set -euo pipefail
. "$(dirname "$0")/usage.bash"
loops=$(nproc 2>/dev/null || echo 2)
case ${1-} in
  -h|--help) usage; exit 0 ;;
  -n)
    [ $# -ge 2 ] || refuse "-n takes the number of loops"
    case $2 in ''|*[!0-9]*) refuse "-n takes a number of loops, not '$2'" ;; esac
    loops=$2
    shift 2 ;;
  -*) refuse "unknown option '$1'" ;;
esac
[ $# -gt 0 ] || refuse "it takes the command to run"
pids=()
stop() {
  [ ${#pids[@]} -eq 0 ] || kill "${pids[@]}" 2>/dev/null || true
}
trap stop EXIT
trap 'stop; exit 130' INT
trap 'stop; exit 143' TERM
for ((i = 0; i < loops; i++)); do
  sh -c 'while :; do :; done' &
  pids+=($!)
done
set +e
"$@"
status=$?
set -e
exit "$status"
