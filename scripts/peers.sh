#!/usr/bin/env bash
# Installs the other programs and libraries that benchmarks and some checks
# run beside ours as black-box peers and referees. None of them is needed to
# build, run or test the program: their benchmark rows and checks are skipped
# when they are absent, saying so, so this is not part of the set-up
# (scripts/setup.sh, which the README's commands run).
#
#   bash scripts/peers.sh               # every peer
#   bash scripts/peers.sh --libraries   # only the libraries benchmarks are compiled with
#
# A benchmark finds a peer library when its build folder is configured, so
# scripts/bench.sh configures the build folder again after this installed one.
# Safe to run again: packages already present are skipped, and the package
# lists are refreshed only when something has to be installed.
set -euo pipefail
. "$(dirname "$0")/usage.bash"
only_libraries=0
case ${1-} in
  -h|--help) usage; exit 0 ;;
  --libraries) only_libraries=1 ;;
  "") ;;
  *) refuse "unknown argument '$1' (it takes --libraries or nothing)" ;;
esac
[ $# -le 1 ] || refuse "it takes one argument at most, not '$*'"

# The libraries whose peer rows the benchmarks are compiled with.
libraries=(
  # SQLite, timed side by side with the catalog's storage and the Lightroom
  # catalog reader
  libsqlite3-dev
  # Dear ImGui, the reference the toolkit's frame benchmarks are timed against
  libimgui-dev
  # OpenCV's dnn and resize, timed side by side in the face and denoise
  # benchmarks
  libopencv-dnn-dev libopencv-imgproc-dev
)
# The programs benchmarks and checks run as black boxes.
programs=(
  # the merge benchmarks' peers: OpenCV's stitcher (through Python), Hugin's
  # panorama tools with enblend, and enfuse's exposure fusion of a bracket
  python3-opencv hugin-tools enblend enfuse
  # two raw developers' command-line tools (whole desktop programs), run
  # beside the develop benchmark's opening of a 24-megapixel raw; darktable
  # also develops the DNGs the export and merge checks write
  darktable rawtherapee
  # a FAT volume mounted through FUSE, the case-insensitive volume the
  # Lightroom import's spelling check files a catalog on
  fusefat dosfstools
)

packages=("${libraries[@]}" "${programs[@]}")
[ "$only_libraries" = 0 ] || packages=("${libraries[@]}")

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
