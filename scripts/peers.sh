#!/usr/bin/env bash
# Installs the other programs that benchmarks and slow checks run beside
# ours as black-box referees. None of them is needed to build or test the
# program: their benchmark rows and checks are skipped when they are absent,
# so this is not part of the set-up (scripts/setup.sh).
# Safe to run again: packages already present are skipped, and the package
# lists are refreshed only when something has to be installed.
set -euo pipefail
. "$(dirname "$0")/usage.bash"
case ${1-} in -h|--help) usage; exit 0 ;; esac
[ $# -eq 0 ] || refuse "unknown argument '$1' (it takes none)"

packages=(
  # the merge benchmarks' peers: OpenCV's stitcher (through Python), Hugin's
  # panorama tools with enblend, and enfuse's exposure fusion of a bracket
  python3-opencv hugin-tools enblend enfuse
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "peers: installing ${missing[*]}" >&2
# Several builds on one machine may ask at once: one installer at a time.
exec 8>"${TMPDIR:-/tmp}/ombrevalis-setup.lock"
flock 8
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then sudo=(sudo); else
    echo "peers: these packages are missing and this user cannot install them: ${missing[*]}" >&2
    exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
