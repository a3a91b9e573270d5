#!/usr/bin/env bash
# Installs what is missing, builds the program (only its own target, no
# tests or benchmarks) and starts it; arguments are passed on to the program.
# Without a desktop (no DISPLAY or WAYLAND_DISPLAY) the window opens on a
# virtual X server (Xvfb), or with SDL's offscreen driver when that is
# missing; nobody can see it there, so the control channel is started too
# (on a free port, unless --control or OMBREVALIS_CONTROL_PORT names one) and
# the commands that take its picture and end it are printed once it listens.
# A channel that cannot start there (a port taken, or no port number) ends
# the program at once with the reason. Ctrl+C ends the program in order;
# the virtual X server, which Ctrl+C passes by, is stopped after it.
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
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ] || [ -n "${SDL_VIDEODRIVER:-}" ]; then
  exec "$program" "$@"
fi
case " $* " in
  *" --help "*|*" -h "*|*" --version "*) exec "$program" "$@" ;;
esac
control=()
case " $* " in
  *" --control "*) ;;
  *) [ -n "${OMBREVALIS_CONTROL_PORT:-}" ] || control=(--control 0) ;;
esac
# The program ends at once, saying why, when its channel cannot start.
export OMBREVALIS_HEADLESS=1

server=""
private=""
stop_server() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  [ -z "$private" ] || rm -rf "$private"
}
trap stop_server EXIT
if command -v Xvfb >/dev/null 2>&1 && command -v xauth >/dev/null 2>&1; then
  echo "run: no desktop here; the window opens on a virtual X server (Xvfb)" >&2
  # The server stays in this script's process group, so that whatever ends
  # the whole group (a CI job's time-out killing it) ends the server too,
  # but with SIGINT blocked: Ctrl+C here (the terminal's interrupt goes to
  # the whole group) reaches the program alone, which ends in order, and the
  # server is stopped after it. (Xvfb has a SIGINT handler of its own, so
  # an ignored SIGINT would still end it; a blocked one never arrives.)
  # Only those who can read the cookie in `private` may connect to it.
  private=$(mktemp -d "${TMPDIR:-/tmp}/ombrevalis-run.XXXXXX")
  cookie=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
  : >"$private/auth"
  xauth -q -f "$private/auth" add :0 . "$cookie"
  mkfifo "$private/display"
  perl -MPOSIX -e 'sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGINT)) or die "sigprocmask: $!\n";
                   exec { $ARGV[0] } @ARGV or die "$ARGV[0]: $!\n"' \
    Xvfb -displayfd 3 -auth "$private/auth" -nolisten tcp -screen 0 1920x1200x24 \
    3>"$private/display" >"$private/xvfb.log" 2>&1 </dev/null &
  server=$!
  number=""
  read -r number <"$private/display" || true
  if [ -z "$number" ]; then
    echo "run: the virtual X server did not start:" >&2
    cat "$private/xvfb.log" >&2
    exit 1
  fi
  xauth -q -f "$private/auth" add ":$number" . "$cookie"
  export DISPLAY=":$number" XAUTHORITY="$private/auth"
else
  echo "run: no desktop here; the window opens with SDL's offscreen driver" >&2
  export SDL_VIDEODRIVER=offscreen
fi
# While the program runs, Ctrl+C is its to answer: the script waits for it.
trap : INT
# The program's own lines pass through; the one that gives the channel's
# port is followed by how to reach the window there. (The reader is not
# interrupted by Ctrl+C: it reads to the program's last line.)
client="$root/scripts/ui_client.py"
set +e
"$program" "${control[@]}" "$@" | {
  trap '' INT
  while IFS= read -r line; do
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
}
status=${PIPESTATUS[0]}
set -e
exit "$status"
