# Sourced by the scripts after their opening comment and `set -euo pipefail`:
# `usage` prints that comment (the script's usage; its command line first
# when the comment does not show it), `refuse WHY` says why an argument is
# refused and ends with status 2. A script answers --help and refuses what
# it does not take before it installs, builds or starts anything.
usage() {
  local text
  text=$(sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0")
  case $text in *"${0##*/}"*) ;; *) printf '  bash %s\n\n' "$(basename "$(dirname "$0")")/${0##*/}" ;; esac
  printf '%s\n' "$text"
}
refuse() {
  echo "${0##*/}: $* (see --help)" >&2
  exit 2
}
