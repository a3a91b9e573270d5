#!/usr/bin/env bash
# Fuzzes each target the same way every time (what CI runs; open-ended
# fuzzing is scripts/fuzz.sh). Each target
#   1. replays the seeds its own writer makes (OV_FUZZ_WRITE_SEEDS) and its
#      committed regression inputs (testdata/fuzz/<target>/), each file whole;
#   2. runs a fixed number of inputs (its row below) mutated from those with
#      a fixed random seed, into a fresh, empty corpus folder, so no earlier
#      run changes a later one.
# The same code therefore gives the same run on every try (on one machine:
# libraries choose their code by the processor's features): a failure here
# is a fault of the change, not bad luck.
#
#   bash scripts/fuzz_fixed.sh [target...]     (default: every target)
#
# Targets run side by side, one per core (OMBREVALIS_FUZZ_JOBS at most). A
# failing input is kept in build-fuzz/fuzz-artifacts/; reproduce it with
# build-fuzz/fuzz_<target> FILE, and commit it with its fix to
# testdata/fuzz/<target>/ so that every later run replays it.
set -euo pipefail
. "$(dirname "$0")/usage.bash"
case ${1-} in -h|--help) usage; exit 0 ;; esac
root=$(cd "$(dirname "$0")/.." && pwd)
build=${OMBREVALIS_FUZZ_BUILD_DIR:-$root/build-fuzz}

# Inputs per target (the replay included): about 10 s each under the
# sanitizers on the machine .ci/run's cost table was measured on (5 to 20 s
# with other work beside it). A new row wants a run of about that length.
declare -A runs=(
  [tiff]=16000 [dng]=5000 [xmp]=2500 [exif]=10000 [arw]=13000 [orf]=20000 [raf]=3500 [rw2]=25000 [cr2]=24000
  [cr3]=15000 [nef]=40000 [pef]=30000 [srw]=35000 [kodak]=18000 [lensdb]=15000 [lua]=70000 [plist]=45000
  [crs_convert]=2000 [preset_zip]=60000 [lightroom]=40000
  [unzip]=80000 [zvdn]=20000 [http]=100000 [jpeg]=20000 [png]=60000 [imagetiff]=25000 [webp]=60000 [gifbmp]=3500 [psd]=100000
  [icc]=1000 [heif]=5000 [jxl]=10000 [avif]=5000 [canvas]=1500 [onnx]=20000 [sam3]=20000 [json]=60000
)
order="tiff dng xmp exif arw orf raf rw2 cr2 cr3 nef pef srw kodak lensdb lua plist crs_convert preset_zip lightroom unzip zvdn http jpeg png imagetiff
  webp gifbmp psd icc heif jxl avif canvas onnx sam3 json"
seed=1
# An input may take 10 s of processor time (OV_FUZZ_CPU_LIMIT, which every
# fuzz target checks after each input: cmake/fuzz/coverage_shim.cpp): the
# slowest input of these runs takes about 1 s replayed alone (most under
# 0.05 s), so a slow machine stays far below it, while an input that is
# slow by itself (a loop over a count or a length read from the file)
# reaches it on every try. The time is the processor's, not the clock's: a
# busy machine stretches an input's wall time many times over (one took
# 14 s at load 29 that takes 1 s alone) and its processor time hardly at
# all. libFuzzer's own clock limit stays, at 120 s, for an input that never
# ends. Open-ended fuzzing (scripts/fuzz.sh) allows 2 s and finds the
# merely slow ones; they come here as regression inputs with their fixes.
# One allocation may be less than 64 MB (as there): an input of at most
# 16 KB that asks for more is an allocation bomb (every seed and committed
# input stays far below it); the whole process, whose memory the runtime
# samples once a second (so a short peak may pass unseen), 2.5 GB.
cpu_limit=10
limits=(-timeout=120 -malloc_limit_mb=64 -rss_limit_mb=2560)

targets=("$@")
for t in "${targets[@]}"; do
  [ -n "${runs[$t]+x}" ] || refuse "unknown target '$t' (the targets: $(echo $order))"
done
[ ${#targets[@]} -eq 0 ] && targets=($order)
for t in "${targets[@]}"; do
  if [ -z "${runs[$t]:-}" ]; then
    echo "fuzz_fixed.sh: unknown fuzz target '$t' (targets: $(echo $order))" >&2
    exit 2
  fi
done

bash "$root/scripts/setup.sh"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBREVALIS_FUZZ=ON -DOMBREVALIS_BENCH=OFF
fi
cmake --build "$build" --target "${targets[@]/#/fuzz_}"
mkdir -p "$build/fuzz-artifacts"

# The same run needs the same addresses: coverage is keyed by code address
# (cmake/fuzz/coverage_shim.cpp), comparisons of pointers feed the mutations
# and some code takes other paths for other alignments. So address-space
# randomisation is off, and each run starts with the same environment and
# the same arguments (relative paths in a folder of its own), which fixes
# where the stack begins.
fixed=(env -i PATH=/usr/bin:/bin UBSAN_OPTIONS=print_stacktrace=1 OV_FUZZ_CPU_LIMIT=$cpu_limit)
if setarch "$(uname -m)" -R true 2>/dev/null; then
  fixed+=(setarch "$(uname -m)" -R)
else
  echo "fuzz_fixed.sh: setarch -R is refused here; runs may differ from try to try" >&2
fi

# one TARGET CPU: the replay and the fixed run of one target; its log in
# build-fuzz/fuzz-fixed-TARGET.log, one line of results on stderr.
one() {
  local t=$1 cpu=$2 start=$SECONDS status=0
  local log=$build/fuzz-fixed-$t.log regress=$root/testdata/fuzz/$t tmp
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/ov-fuzz.XXXXXXXX") || return 1
  mkdir "$tmp/corpus" "$tmp/regress" "$tmp/artifacts"
  ln -s "$build/fuzz_$t" "$tmp/fuzz"
  if [ -d "$regress" ]; then find "$regress" -maxdepth 1 -type f -exec cp {} "$tmp/regress/" \; ; fi
  # (-e does not hold in a subshell whose status is tested: each step says
  # itself when it fails)
  (
    cd "$tmp" || exit
    OV_FUZZ_WRITE_SEEDS=seeds taskset -c "$cpu" ./fuzz || exit
    inputs=($(find seeds regress -type f | LC_ALL=C sort))
    echo "== replay: ${#inputs[@]} inputs ($(ls regress | wc -l) committed)"
    taskset -c "$cpu" "${fixed[@]}" ./fuzz "${limits[@]}" -artifact_prefix=artifacts/ "${inputs[@]}" || exit
    echo "== ${runs[$t]} runs from seed $seed"
    taskset -c "$cpu" "${fixed[@]}" ./fuzz corpus seeds regress -runs="${runs[$t]}" -seed=$seed -max_len=16384 -reload=0 \
      "${limits[@]}" -artifact_prefix=artifacts/ -print_final_stats=1
  ) > "$log" 2>&1 || status=$?
  # (the processor time of this target's runs: the children of this
  # function's subshell)
  local used
  times > "$tmp/times"
  used=$(awk 'NR == 2 { t = 0; for (i = 1; i <= 2; i++) { split($i, a, "m"); t += a[1] * 60 + a[2] } printf "%.0f", t }' \
    "$tmp/times")
  local kept=""
  for a in "$tmp"/artifacts/*; do
    [ -e "$a" ] || continue
    cp "$a" "$build/fuzz-artifacts/$t-${a##*/}"
    kept+=" $build/fuzz-artifacts/$t-${a##*/}"
  done
  rm -rf "$tmp"
  if [ $status -ne 0 ]; then
    tail -n 40 "$log" >&2
    echo "fuzz $t: FAILED after $((SECONDS - start)) s (log: $log)" >&2
    for a in $kept; do
      echo "fuzz $t: the input: $a (run it again: $build/fuzz_$t $a; with its fix it goes into testdata/fuzz/$t/)" >&2
    done
    return 1
  fi
  local replayed done_line rss
  replayed=$(sed -n 's/^== replay: //p' "$log")
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 | sed 's/^#[0-9]*[[:space:]]*DONE[[:space:]]*//')
  rss=$(sed -n 's/^stat::peak_rss_mb:[[:space:]]*//p' "$log")
  echo "fuzz $t: replayed $replayed, ${runs[$t]} runs from seed $seed, ${done_line%% lim:*}, peak ${rss:-?} MB, $((SECONDS - start)) s elapsed, $used s processor" >&2
}

# Targets run side by side, one per core, each held to its core: with one
# core the thread pool runs parallel loops on one thread, so how the work
# is split (and with it the coverage) does not change from try to try. Each
# needs 0.1 to 0.5 GB.
cpus=()
for r in $(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status | tr ',' ' '); do
  for ((c = ${r%-*}; c <= ${r#*-}; c++)); do cpus+=("$c"); done
done
jobs=${OMBREVALIS_FUZZ_JOBS:-${#cpus[@]}}
# worker K: the K-th of every $jobs targets, one after the other.
worker() {
  local k=$1 i status=0
  for ((i = k; i < ${#targets[@]}; i += jobs)); do
    (one "${targets[$i]}" "${cpus[$((k % ${#cpus[@]}))]}") || status=1
  done
  return $status
}
pids=()
for ((k = 0; k < jobs && k < ${#targets[@]}; k++)); do
  worker $k &
  pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
exit $status
