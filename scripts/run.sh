#!/usr/bin/env bash
# Installs what is missing, builds the program (only its own target, no
# tests or benchmarks) and starts it; arguments are passed on to the program.
# Without a desktop (no DISPLAY or WAYLAND_DISPLAY) the window opens on a
# virtual X server (Xvfb), or with SDL's offscreen driver when that is
# missing; nobody can see it there, nor under SDL_VIDEODRIVER=offscreen or
# dummy, so the control channel is started too (on a free port, unless
# --control or OMBREVALIS_CONTROL_PORT names one) and the commands that take
# its picture and end it are printed once it listens, with the token file
# they read (ui_client.py --token-file), so that they reach it from any
# terminal. A channel that cannot start there (a port taken, or no port
# number) ends the program at once with the reason. Ctrl+C ends the
# program in order; the virtual X server, which Ctrl+C passes by, is
# stopped after it. The
# program and the server also end when this script is killed by itself
# (its own PID, not its group): the program in order, the server after it.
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
# SDL's offscreen and dummy drivers (the first driver the variable names)
# draw the window on no screen, whatever the desktop.
offscreen=""
driver=${SDL_VIDEODRIVER:-}
case ${driver%%,*} in [Oo][Ff][Ff][Ss][Cc][Rr][Ee][Ee][Nn]|[Dd][Uu][Mm][Mm][Yy]) offscreen=${driver%%,*} ;; esac
if [ -z "$offscreen" ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ] || [ -n "$driver" ]; }; then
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
watcher=""
private=$(mktemp -d "${TMPDIR:-/tmp}/ombrevalis-run.XXXXXX")
stop_server() {
  if [ -n "$watcher" ]; then
    pkill -KILL -P "$watcher" 2>/dev/null || true
    kill -KILL "$watcher" 2>/dev/null || true
    wait "$watcher" 2>/dev/null || true
  fi
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$private"
}
trap stop_server EXIT
if [ -n "$offscreen" ]; then
  echo "run: SDL_VIDEODRIVER=$driver draws the window on no screen" >&2
elif command -v Xvfb >/dev/null 2>&1 && command -v xauth >/dev/null 2>&1; then
  echo "run: no desktop here; the window opens on a virtual X server (Xvfb)" >&2
  # The server stays in this script's process group, so that whatever ends
  # the whole group (a CI job's time-out killing it) ends the server too,
  # but with SIGINT blocked: Ctrl+C here (the terminal's interrupt goes to
  # the whole group) reaches the program alone, which ends in order, and the
  # server is stopped after it. (Xvfb has a SIGINT handler of its own, so
  # an ignored SIGINT would still end it; a blocked one never arrives.)
  # Only those who can read the cookie in `private` may connect to it.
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
# Killed by itself, this script can stop nothing: the program gets SIGTERM
# from the kernel then (its parent-death signal, setpriv) and ends in order,
# and a watcher, which outlives the script, stops the virtual X server once
# the program has ended and removes the script's folder.
death=()
command -v setpriv >/dev/null 2>&1 && death=(setpriv --pdeathsig TERM)
(
  trap '' INT TERM HUP
  tail --pid=$$ -f /dev/null 2>/dev/null
  pid=$(cat "$private/pid" 2>/dev/null || true)
  [ -z "$pid" ] || tail --pid="$pid" -f /dev/null 2>/dev/null
  [ -z "$server" ] || kill "$server" 2>/dev/null
  rm -rf "$private"
) </dev/null >/dev/null 2>&1 &
watcher=$!
# While the program runs, Ctrl+C is its to answer: the script waits for it.
trap : INT
# The program's own lines pass through; the one that gives the channel's
# port is followed by how to reach the window there. (The reader is not
# interrupted by Ctrl+C: it reads to the program's last line.)
client="$root/scripts/ui_client.py"
set +e
# (The program's process writes its PID for the watcher, then becomes the
# program.)
sh -c 'echo $$ > "$1"; shift; exec "$@"' run "$private/pid" "${death[@]}" "$program" "${control[@]}" "$@" | {
  trap '' INT
  token=""
  while IFS= read -r line; do
    printf '%s\n' "$line"
    case $line in
      "control token in "*) token=${line#control token in } ;;
      "control server listening on 127.0.0.1:"*)
        port=${line##*:}
        # The token file the commands read, wherever the settings are
        # (portable, OMBREVALIS_CONFIG_DIR, XDG_CONFIG_HOME or the runtime
        # folder), so that they reach this program from any terminal.
        ask="$client --port $port"
        [ -z "$token" ] || ask="$ask --token-file $(printf '%q' "$token")"
        {
          echo "run: the window is on no screen you can see; drive it over the control channel on port $port:"
          echo "run:   $ask screenshot window.png   # a picture of the window, in window.png"
          echo "run:   $ask ui.inspect              # what the window shows, as JSON"
          echo "run:   $ask app.quit                # ends the program (so does Ctrl+C here)"
          echo "run: docs/control-protocol.md lists every method (clicks, keys, drags, screenshots)."
        } >&2
        ;;
    esac
  done
}
status=${PIPESTATUS[0]}
set -e
exit "$status"
