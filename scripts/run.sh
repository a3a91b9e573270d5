#!/usr/bin/env bash
# Installs what is missing, builds the program (only its own target, no
# tests or benchmarks) and starts it; arguments are passed on to the program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
OMBREVALIS_BUILD_TARGETS=ombrevalis bash "$root/scripts/build.sh" >&2
build=${OMBREVALIS_BUILD_DIR:-$root/build}
exec "$build/apps/ombrevalis/ombrevalis" "$@"
