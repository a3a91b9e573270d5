#!/usr/bin/env bash
# Configures (once) and builds the project into build/ (or $OMBREVALIS_BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${OMBREVALIS_BUILD_DIR:-$root/build}
type=${OMBREVALIS_BUILD_TYPE:-Release}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@"
fi
cmake --build "$build"
