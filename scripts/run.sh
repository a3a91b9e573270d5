#!/usr/bin/env bash
# Installs what is missing, builds the program (only its own target, no
# tests or benchmarks) and starts it; arguments are passed on to the program.
# Without a desktop (no DISPLAY or WAYLAND_DISPLAY) the window opens on a
# virtual X server (xvfb-run), or with SDL's offscreen driver when that is
# missing; nobody can see it there, so the control channel is started too
# (on a free port, unless --control or OMBREVALIS_CONTROL_PORT names one) and
# the commands that take its picture and end it are printed once it listens.
set -euo pipefail
. "$(dirname "$0")/usage.bash"
# --help, and an option the program does not take (ombrevalis --help lists
# them), are answered before anything is installed or built.
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case ${args[i]} in
    -h|--help)
      usage
      built=${OMBREVALIS_BUILD_DIR:-$(dirname "$0")/../build}/apps/ombrevalis/ombrevalis
      if [ -x "$built" ]; then echo; "$built" --help; else echo "ombrevalis --help lists the program's options once it is built."; fi
      exit 0 ;;
    --library|--control) i=$((i + 1)) ;;
    --no-demo|--memory|--demo|--version) ;;
    -*) refuse "unknown option '${args[i]}'" ;;
  esac
done
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
OMBREVALIS_BUILD_TARGETS=ombrevalis bash "$root/scripts/build.sh" >&2
build=${OMBREVALIS_BUILD_DIR:-$root/build}
program="$build/apps/ombrevalis/ombrevalis"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${SDL_VIDEODRIVER:-}" ]; then
  case " $* " in
    *" --help "*|*" -h "*|*" --version "*) exec "$program" "$@" ;;
  esac
  control=()
  case " $* " in
    *" --control "*) ;;
    *) [ -n "${OMBREVALIS_CONTROL_PORT:-}" ] || control=(--control 0) ;;
  esac
  screen=()
  if command -v xvfb-run >/dev/null 2>&1; then
    echo "run: no desktop here; the window opens on a virtual X server (xvfb-run)" >&2
    screen=(xvfb-run -a)
  else
    echo "run: no desktop here; the window opens with SDL's offscreen driver" >&2
    export SDL_VIDEODRIVER=offscreen
  fi
  # The program's own lines pass through; the one that gives the channel's
  # port is followed by how to reach the window there.
  client="$root/scripts/ui_client.py"
  "${screen[@]}" "$program" "${control[@]}" "$@" | while IFS= read -r line; do
    printf '%s\n' "$line"
    case $line in
      "control server listening on 127.0.0.1:"*)
        port=${line##*:}
        {
          echo "run: the window is on no screen you can see; drive it over the control channel on port $port:"
          echo "run:   $client --port $port screenshot window.png   # a picture of the window, in window.png"
          echo "run:   $client --port $port ui.inspect              # what the window shows, as JSON"
          echo "run:   $client --port $port app.quit                # ends the program (so does Ctrl+C here)"
          echo "run: docs/control-protocol.md lists every method (clicks, keys, drags, screenshots)."
        } >&2
        ;;
    esac
  done
  exit "${PIPESTATUS[0]}"
fi
exec "$program" "$@"
