#!/usr/bin/env bash
# Configures (once) and builds the project into build/ (or $OMBREVALIS_BUILD_DIR).
#
#   bash scripts/build.sh [-DNAME=VALUE ...]   (CMake's options, for the first configure)
set -euo pipefail
. "$(dirname "$0")/usage.bash"
for a in "$@"; do
  case $a in
    -h|--help) usage; exit 0 ;;
    -D?*) ;;
    *) refuse "unknown argument '$a' (it takes CMake's -DNAME=VALUE)" ;;
  esac
done
root=$(cd "$(dirname "$0")/.." && pwd)
build=${OMBREVALIS_BUILD_DIR:-$root/build}
type=${OMBREVALIS_BUILD_TYPE:-Release}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@"
fi
# The build's processor time (its own and that of every compiler and linker
# it ran) is printed at the end; set OMBREVALIS_BUILD_TARGETS to build only
# some targets.
targets=()
for t in ${OMBREVALIS_BUILD_TARGETS:-}; do targets+=(--target "$t"); done
TIMEFORMAT='build: %R s elapsed, %U s user and %S s system processor time'
time cmake --build "$build" "${targets[@]}"
