#!/usr/bin/env bash
# Installs what is missing, builds the program (only its own target, no
# tests or benchmarks) and starts it; arguments are passed on to the program.
# Without a desktop (no DISPLAY or WAYLAND_DISPLAY) the window opens on a
# virtual X server (xvfb-run), or with SDL's offscreen driver when that is
# missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
OMBREVALIS_BUILD_TARGETS=ombrevalis bash "$root/scripts/build.sh" >&2
build=${OMBREVALIS_BUILD_DIR:-$root/build}
program="$build/apps/ombrevalis/ombrevalis"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${SDL_VIDEODRIVER:-}" ]; then
  case " $* " in
    *" --help "*|*" -h "*|*" --version "*) exec "$program" "$@" ;;
  esac
  if command -v xvfb-run >/dev/null 2>&1; then
    echo "run: no desktop here; the window opens on a virtual X server (xvfb-run)" >&2
    exec xvfb-run -a "$program" "$@"
  fi
  echo "run: no desktop here; the window opens with SDL's offscreen driver" >&2
  export SDL_VIDEODRIVER=offscreen
fi
exec "$program" "$@"
