#!/usr/bin/env bash
# Installs the Debian packages the program builds and runs with and its tests
# use. The other programs and libraries the benchmarks are timed against
# (their peers) are not among them: scripts/peers.sh installs those.
# Safe to run again: packages already present are skipped, and the package
# lists are refreshed only when something has to be installed.
set -euo pipefail
. "$(dirname "$0")/usage.bash"
case ${1-} in -h|--help) usage; exit 0 ;; esac
[ $# -eq 0 ] || refuse "unknown argument '$1' (it takes none)"

packages=(
  # tool chain
  g++ cmake ninja-build ccache pkg-config lld
  # tests, and the benchmarks' framework (the build configures them)
  libgtest-dev libgmock-dev libbenchmark-dev
  # data-parallel pool, Unicode, compression
  libtbb-dev libicu-dev zlib1g-dev
  # the HTTPS client: TLS and SHA-256 from OpenSSL, and the root certificates built into the program
  libssl-dev ca-certificates
  # logging
  libspdlog-dev libfmt-dev
  # raw and DNG: lossy JPEG tiles, JPEG XL tiles; libFuzzer runtime for fuzz targets;
  # Brotli for the compressed metadata boxes of JPEG XL files
  libjpeg62-turbo-dev libjxl-dev libbrotli-dev libclang-rt-14-dev
  # the public lens-correction database (data files only): the default lens database folder
  liblensfun-data-v1
  # the window: SDL2 with OpenGL (Mesa), and a virtual X server for window
  # tests, whose windows they list (xwininfo), whose keyboard layout they
  # set (setxkbmap) and on whose keyboard they type (xdotool)
  libsdl2-dev libx11-dev libgl1-mesa-dri xvfb xauth x11-utils x11-xkb-utils xdotool
  # backup and sync tools the library-file tests touch a library with
  rsync
  # file dialogs through the desktop portal (D-Bus), else zenity; a private
  # bus in its tests
  libdbus-1-dev dbus-daemon zenity
  # opening links, files and folders with the desktop's programs (xdg-open)
  xdg-utils
  # the user's Pictures folder, where the default library and exports go
  xdg-user-dirs
  # GUI toolkit: fonts, shaping, rectangle packing, PNG goldens; Inter, built
  # into the program, and the fallback faces it reads at run time (and the
  # script faces its tests use)
  libfreetype-dev libharfbuzz-dev libstb-dev libpng-dev
  # hyphenation of a word wider than its line: libhyphen and the pattern
  # dictionaries of the interface's languages that have them
  libhyphen-dev hyphen-en-us hyphen-de hyphen-fr hyphen-es hyphen-pt-br hyphen-ru hyphen-uk
  fonts-inter fonts-dejavu-core fonts-noto-color-emoji fonts-noto-core fonts-noto-cjk
  # the user interface's fallback faces (Japanese, Chinese, Arabic, Thai) and
  # the variable Inter its font tests use
  fonts-morisawa-bizud-gothic fonts-morisawa-bizud-mincho fonts-inter-variable
  # the toolkit's OpenGL renderer: GL headers, and EGL for SDL's offscreen
  # driver in window tests
  libgl-dev libegl-mesa0
  # referees for written TIFF, DNG and JPEG files, and for XMP packets
  libtiff-tools libimage-exiftool-perl libxml2-utils libjpeg-turbo-progs
  # LibRaw's tools, a black-box referee of the merges' linear DNGs
  libraw-bin
  # the Lua interpreter, the peer of the Lightroom preset reader's tests
  lua5.4
  # referees for written PDF files (contact sheets)
  qpdf poppler-utils
  # image codecs and colour management; their tools referee our decoders
  liblcms2-dev libpng-dev libwebp-dev libgif-dev libtiff-dev liblcms2-utils webp
  libavif-dev libde265-dev libavif-bin libjxl-tools libheif-examples pngcheck imagemagick
  # vips, a referee of written PNG files (and the export benchmark's peer,
  # vipsthumbnail)
  libvips-tools
  # referee for creative 3D LUT lookups (its lut3d filter)
  ffmpeg
  # GPU rendering: Vulkan compute with kernels compiled by glslang; Mesa's
  # software Vulkan device (lavapipe) lets tests run it without a GPU; the
  # glslang package configuration wants its tools too
  libvulkan-dev mesa-vulkan-drivers glslang-dev glslang-tools
  # single-precision matrix products of the neural networks (OpenBLAS,
  # loaded on first use)
  libopenblas-dev
  # numpy, the outside reference of the small linear-algebra solves' tests
  # and of the face networks' kernels; python3-onnx checks the ONNX files
  # the tests write; python3-opencv runs the YuNet-shaped test network
  # through OpenCV's dnn, the referee of its outputs
  python3-numpy python3-onnx python3-opencv
  # Pillow, the referee of the segmentation model's picture resampling
  python3-pil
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

echo "setup: installing ${missing[*]}" >&2
# Several builds on one machine may ask at once: one installer at a time.
exec 8>"${TMPDIR:-/tmp}/ombrevalis-setup.lock"
flock 8
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then sudo=(sudo); else
    echo "setup: these packages are missing and this user cannot install them: ${missing[*]}" >&2
    exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
