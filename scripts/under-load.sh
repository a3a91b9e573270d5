#!/usr/bin/env bash
# Runs a command beside busy cores, as a loaded machine runs it: one busy
# loop per core (or -n LOOPS of them) for as long as the command runs. Its
# exit status is the command's. Before landing, run the window tests you
# touched this way; a test that waits for what the window shows passes
# however late the window draws.
#
#   bash scripts/under-load.sh [-n LOOPS] [--] COMMAND [ARG...]
#   bash scripts/under-load.sh ctest --test-dir build -L window --output-on-failure
#   taskset -c 0-3 bash scripts/under-load.sh bash scripts/test.sh   # four cores of a shared machine
set -euo pipefail
. "$(dirname "$0")/usage.bash"
loops=$(nproc 2>/dev/null || echo 2)
while [ $# -gt 0 ]; do
  case $1 in
    -h|--help) usage; exit 0 ;;
    -n)
      [ $# -ge 2 ] || refuse "-n takes the number of loops"
      case $2 in ''|*[!0-9]*) refuse "-n takes a number of loops, not '$2'" ;; esac
      loops=$2
      shift 2 ;;
    --) shift; break ;;
    -*) refuse "unknown option '$1'" ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || refuse "it takes the command to run"
# Each loop ends with this script however it ends: SIGKILL from the exit
# trap (a loop not yet started as itself cannot put it off, as it can a
# SIGTERM), and the kernel's parent-death signal when the script itself is
# killed outright.
death=()
command -v setpriv >/dev/null 2>&1 && death=(setpriv --pdeathsig KILL)
pids=()
stop() {
  [ ${#pids[@]} -eq 0 ] && return
  kill -KILL "${pids[@]}" 2>/dev/null || true
  wait "${pids[@]}" 2>/dev/null || true
  pids=()
}
trap stop EXIT
trap 'stop; exit 130' INT
trap 'stop; exit 143' TERM
for ((i = 0; i < loops; i++)); do
  "${death[@]}" sh -c 'while :; do :; done' &
  pids+=($!)
done
set +e
"$@"
status=$?
set -e
exit "$status"
