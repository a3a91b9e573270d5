#!/usr/bin/env bash
# Builds the libFuzzer targets (coverage and sanitizers on) into build-fuzz/
# and runs each for a while on seeds our writers make.
#
#   bash scripts/fuzz.sh [seconds per target, default 60] [target...]
#
# Targets: tiff (the TIFF reader), dng (the raw front end: kind detection,
# DNG and CFA-TIFF decoding, previews, partial-read plans), xmp (the XML
# tokenizer, the XMP reader, writer and merge, GPX) and exif (metadata
# containers, CR3 boxes, EXIF, IPTC, the tag listing), arw, orf, raf and
# rw2 (the Sony, Olympus, Fujifilm and Panasonic decoders), lensdb (the
# lens database reader, matching and fitting), lua and plist (the Lightroom
# Lua table and the property-list readers with the Luminar layer walk),
# crs_convert (an XMP packet through the Camera Raw conversion for every
# target, applied), preset_zip (the zip reader of preset archives), lightroom
# (the read-only SQLite reader with its write-ahead log and the catalog
# tables over it), unzip
# (the ZIP reader), zvdn (the denoised-picture reader), http (the web
# address parser and the HTTP response reader), and the image
# codec readers jpeg, png, imagetiff, webp, gifbmp, psd, icc, heif, jxl and
# avif, canvas (every codec reader at the program's pixel limit, what each
# decode takes on the heap checked against its reservation and the budget),
# onnx (the ONNX model probe, the face-network graph reader and the
# face-model manifest and catalogue readers), sam3 (the safetensors
# header reader and the text tokenizer of the AI masks), and json (the JSON
# reader in both of its repeated-key modes, the writers and the hash, as the
# control channel reads every request line).
# An input that takes more than 2 s of processor time (the clock's time
# stretches on a busy machine; 60 s of it for one that never ends), needs
# more than 1 GB or allocates 64 MB or more at once counts as a crash. Crashes are kept in
# build-fuzz/fuzz-artifacts/ and end the script with a failure; such an
# input, made small, goes with its fix into
# testdata/fuzz/<target>/, which every run replays from then on (CI's too)
# and which these runs start from besides their own corpus.
#
# This is open-ended fuzzing, for a person to run: its runs differ with the
# time given and the machine's speed, so CI does not run it. CI's fixed runs
# (the same inputs on every try): scripts/fuzz_fixed.sh. The same build runs
# the test suites under the sanitizers: scripts/sanitize.sh.
set -euo pipefail
. "$(dirname "$0")/usage.bash"
for a in "$@"; do
  case $a in
    -h|--help) usage; exit 0 ;;
    -*) refuse "unknown option '$a'" ;;
  esac
done
case ${1:-60} in *[!0-9]*|'') refuse "the seconds per target come first, as a number: '$1'" ;; esac
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
known=(tiff dng xmp exif arw orf raf rw2 cr2 cr3 nef pef srw kodak lensdb lua plist crs_convert preset_zip lightroom unzip zvdn http jpeg png imagetiff webp gifbmp psd icc heif jxl avif canvas onnx sam3 json)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${known[@]}")
# A target named wrong is refused before anything is installed or built.
for t in "${targets[@]}"; do
  case " ${known[*]} " in *" $t "*) ;; *) refuse "no fuzz target '$t' (the targets: ${known[*]})" ;; esac
done
build=${OMBREVALIS_FUZZ_BUILD_DIR:-$root/build-fuzz}
bash "$root/scripts/setup.sh"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBREVALIS_FUZZ=ON -DOMBREVALIS_BENCH=OFF
fi
cmake --build "$build" --target "${targets[@]/#/fuzz_}"
mkdir -p "$build/fuzz-artifacts"
status=0
for t in "${targets[@]}"; do
  corpus="$build/fuzz-corpus/$t"
  if [ ! -d "$corpus" ]; then
    OV_FUZZ_WRITE_SEEDS="$corpus" "$build/fuzz_$t"
  fi
  echo "fuzz: $t for ${seconds}s" >&2
  # An input may take 2 s of processor time and 1 GB at most, and one
  # allocation less than 64 MB: a new allocation bomb or a slow path fails
  # the run.
  regress=()
  [ -d "$root/testdata/fuzz/$t" ] && regress=("$root/testdata/fuzz/$t")
  if ! OV_FUZZ_CPU_LIMIT=2 "$build/fuzz_$t" "$corpus" "${regress[@]}" -max_total_time="$seconds" -max_len=16384 -timeout=60 -rss_limit_mb=1024 -malloc_limit_mb=64 \
      -artifact_prefix="$build/fuzz-artifacts/$t-" -print_final_stats=1 2> "$build/fuzz-$t.log"; then
    tail -n 40 "$build/fuzz-$t.log" >&2
    status=1
  else
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)' "$build/fuzz-$t.log" >&2 || true
  fi
done
exit $status
