#!/usr/bin/env bash
# Installs what is missing, builds the program (only its own target, no
# tests or benchmarks) and starts it; arguments are passed on to the program.
# Without a desktop (no DISPLAY or WAYLAND_DISPLAY) the window opens on a
# virtual X server (Xvfb), or with SDL's offscreen driver when that is
# missing; nobody can see it there, nor under SDL_VIDEODRIVER=offscreen, so
# the control channel is started too (on a free port, unless --control or
# OMBREVALIS_CONTROL_PORT names one) and the commands that take its picture
# and end it are printed once it listens, with the token file they read
# (ui_client.py --token-file), so that they reach it from any terminal. A
# channel that cannot start there (a port taken, or no port number) ends
# the program at once with the reason, and so does SDL's dummy driver,
# which has no OpenGL for the window. Ctrl+C, or a SIGINT to this script
# alone, ends the program in order; the virtual X server, which Ctrl+C
# passes by, is stopped after it. The program and the server also end when
# this script is killed by itself (its own PID, not its group): the
# program in order, the server after it.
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
# stop_server: at this script's end, the virtual X server stopped (SIGQUIT:
# the signals of a terminal are held back from it) and the script's folder
# removed, unless the program is still closing (this script ended by a
# signal that reached the program too): the watcher does both once the
# program has ended.
stop_server() {
  local pid
  pid=$(cat "$private/pid" 2>/dev/null || true)
  if [ -n "$watcher" ] && [ -n "$pid" ] && running "$pid"; then
    return
  fi
  if [ -n "$watcher" ]; then
    pkill -KILL -P "$watcher" 2>/dev/null || true
    kill -KILL "$watcher" 2>/dev/null || true
    wait "$watcher" 2>/dev/null || true
  fi
  if [ -n "$server" ]; then
    kill -QUIT "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$private"
}
# running PID: the process runs, and is no zombie.
running() {
  local state
  state=$(sed -n 's/^.*) \(.\).*$/\1/p' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}
trap stop_server EXIT
if [ -n "$offscreen" ]; then
  echo "run: SDL_VIDEODRIVER=$driver draws the window on no screen" >&2
elif command -v Xvfb >/dev/null 2>&1 && command -v xauth >/dev/null 2>&1; then
  echo "run: no desktop here; the window opens on a virtual X server (Xvfb)" >&2
  # The server stays in this script's process group, so that a SIGKILL of
  # the whole group (a CI job's time-out) ends the server too, but with
  # SIGINT, SIGTERM and SIGHUP blocked: Ctrl+C here, a SIGTERM to the group
  # or a closed terminal (each goes to the whole group) reaches the program
  # alone, which ends in order, and the server is stopped after it. (Xvfb
  # has handlers of its own, so an ignored signal would still end or reset
  # it; a blocked one never arrives.)
  # Only those who can read the cookie in `private` may connect to it.
  cookie=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
  : >"$private/auth"
  xauth -q -f "$private/auth" add :0 . "$cookie"
  mkfifo "$private/display"
  perl -MPOSIX -e 'sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGINT, SIGTERM, SIGHUP)) or die "sigprocmask: $!\n";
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
# the program has ended and removes the script's folder. (A script killed
# by a parent that never reaps it stays a zombie: it has ended all the
# same.)
death=()
command -v setpriv >/dev/null 2>&1 && death=(setpriv --pdeathsig TERM)
(
  trap '' INT TERM HUP
  while running $$; do sleep 0.5; done
  pid=$(cat "$private/pid" 2>/dev/null || true)
  if [ -n "$pid" ]; then
    while running "$pid"; do sleep 0.5; done
  fi
  [ -z "$server" ] || kill -QUIT "$server" 2>/dev/null
  rm -rf "$private"
) </dev/null >/dev/null 2>&1 &
watcher=$!
# While the program runs, Ctrl+C is its to answer: it has the terminal's
# SIGINT, and a SIGINT to this script alone is passed on to it (the program
# takes one from this script as the same request, never as a second one).
relayed=""
relay() {
  relayed=1
  local pid
  pid=$(cat "$private/pid" 2>/dev/null || true)
  [ -z "$pid" ] || kill -INT "$pid" 2>/dev/null || true
}
trap relay INT
# The program's own lines pass through; the one that gives the channel's
# port is followed by how to reach the window there, every word quoted as
# the shell reads it back (a checkout's path may hold spaces). The
# picture goes to the temporary folder, not to whatever folder the command
# is typed in. (The reader ignores Ctrl+C and a hang-up: it reads to the
# program's last line.)
client=$(printf '%q' "$root/scripts/ui_client.py")
picture=$(printf '%q' "${TMPDIR:-/tmp}/ombrevalis-window.png")
set +e
# (The program's process writes its PID for the watcher, then becomes the
# program. The pipeline runs in the background so that this script's trap
# runs while it waits; such a command would ignore SIGINT, which the
# program's own Ctrl+C needs, so the program gets it back. Its status is
# the program's, pipefail given.)
env --default-signal=INT sh -c 'echo $$ > "$1"; shift; exec "$@"' run "$private/pid" "${death[@]}" "$program" \
  "${control[@]}" "$@" | {
  trap '' INT TERM HUP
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
          echo "run:   $ask screenshot $picture   # a picture of the window"
          echo "run:   $ask ui.inspect              # what the window shows, as JSON"
          echo "run:   $ask app.quit                # ends the program (so does Ctrl+C here)"
          echo "run: docs/control-protocol.md lists every method (clicks, keys, drags, screenshots)."
        } >&2
        ;;
    esac
  done
} &
job=$!
while :; do
  relayed=""
  wait "$job"
  status=$?
  [ -n "$relayed" ] || break
done
set -e
exit "$status"
