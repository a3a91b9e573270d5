// Raw development at camera size: a 24-megapixel Bayer mosaic developed at
// each demosaic quality (bilinear, PPG, AHD) and binned to 1024 pixels, the
// same samples under the X-Trans pattern, and highlight reconstruction of a
// developed image with clipped areas. Each runs with 1, 2, 4 ... threads up
// to the machine's count: the work is split by rows (AHD by tiles) on the
// shared pool and must scale with cores. Highlights and AHD also run with
// the large buffers kept for reuse. BM_DecodeAhdPeak reports the peak
// memory of decoding a lossless-JPEG DNG of the mosaic and developing it
// with AHD; BM_DcrawEmuAhdPeak the peak resident size of LibRaw's
// `dcraw_emu -q 3` developing the same DNG (a process of its own, its
// 8-bit picture written to /dev/null), skipped when it is not installed.
// Both peaks are of a whole fresh process.
//
// Highlights on one core (kept:0/threads:1, taskset -c 14, load average
// about 45), three runs alternated with the code of 20 December before the
// banded passes: 474, 490, 609 ms of processor time against 1298, 1160,
// 1139 ms before (0.42× at the median).
//
// The decode develops as the program's loader does, giving the mosaic's
// pages back as AHD passes them: on one core (taskset, a busy 15-core EPYC)
// 291 MB added (339 MB before), plus the 19 MB file 311 MB, against
// dcraw_emu's 253 MB: 1.23× (1.42× before).
//
// The peak now runs the loader's road in a fresh process, as dcraw_emu's is
// measured: the file's bytes are read, decoded and dropped before the
// development (the earlier figure counted a copy of the file the bench
// kept for the whole run). With AHD's tiles taken in reading order: 299 MB
// on one core (taskset -c 13) against dcraw_emu's 253 MB, 1.18×; on
// thirteen cores (2-14) 319 MB against 300 MB, 1.06× (332-335 MB on four
// cores while the tiles were split into ranges, against 273 MB).
//
// BM_AhdPeakPairs, five alternating pairs (load 18-30): 285.8 MiB against
// dcraw_emu's 241.3 MiB on one core, 1.18×; 301.7 against 285.6 MiB on 13
// cores, 1.06×. On one core that is the result's three floats a pixel
// (274.7 MiB, 1.14× dcraw_emu's whole process alone), the 8.0 MiB the
// program's libraries hold before any work, and 3 MiB of tiles and mosaic
// rows; 1.1× would need a result smaller than the floats the development
// gives (dcraw_emu holds four 16-bit samples a pixel).
//
// Again on 29 December, five pairs on one core (load 15-17): 285.8 MiB
// against 241.3 MiB, 1.18x (1.18-1.19). The process's page map as the
// development returns holds 274.7 MiB of result (24.0 million pixels of
// three floats), 1.3 MiB of heap and the code and libraries: nothing else
// is left to shrink.
//
// Quiet (load 2-4), five pairs: 285.8 against 241.3 MiB on one core,
// 1.18x (1.18-1.19); 300.5 against 285.2 MiB on 13 cores, 1.05x. The
// program's own road, a session taking the full-size source with its
// highlights and colour (BM_FullSourcePeakPairs in bench_media, linked
// with the engine), holds more: 327.7 MiB on one core (1.36x; 344.3 MiB
// before highlight reconstruction kept its chroma pyramid's second level
// only where read), the result, 26.7 MiB of highlight planes and 23.2 MiB
// of code at its peak. 1.1x
// needs a full-size source smaller than three floats a pixel, the type
// every full-size consumer keeps (docs/performance.md, the decode memory
// notes).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/buffers.hpp"
#include "base/parallel.hpp"
#include "raw/binned.hpp"
#include "raw/develop.hpp"
#include "loader_road.hpp"
#include "mosaic.hpp"
#include "raw/dngwrite.hpp"
#include "raw/highlight.hpp"
#include "raw/probe.hpp"
#include "processes.hpp"


namespace {

using bench_mosaic::kH;
using bench_mosaic::kW;
using bench_mosaic::mosaic;

const raw::RawImage& image() {
  static const raw::RawImage img = mosaic();
  return img;
}

// The same samples under the 6 x 6 X-Trans pattern.
const raw::RawImage& xtrans_image() {
  static const raw::RawImage img = [] {
    raw::RawImage m = mosaic();
    m.cfa = raw::Cfa::xtrans();
    return m;
  }();
  return img;
}

// Thread counts 1, 2, 4 ... up to the hardware's.
void thread_args(benchmark::internal::Benchmark* b, std::vector<std::int64_t> first) {
  const auto hw = static_cast<std::int64_t>(std::max(1u, std::thread::hardware_concurrency()));
  for (std::int64_t a : first) {
    for (std::int64_t t = 1; t < hw; t *= 2) b->Args({a, t});
    b->Args({a, hw});
  }
}

void BM_Develop(benchmark::State& state) {
  const auto quality = static_cast<std::uint8_t>(state.range(0));
  base::ThreadLimit limit(static_cast<std::size_t>(state.range(1)));
  const raw::RawImage& img = image();  // built before the timing
  for (auto _ : state) {
    auto out = img.develop(quality);
    benchmark::DoNotOptimize(out->pixels.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kW * kH));
}
BENCHMARK(BM_Develop)
    ->ArgNames({"quality", "threads"})
    ->Apply([](benchmark::internal::Benchmark* b) { thread_args(b, {0, 1, 2}); })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_DevelopXTrans(benchmark::State& state) {
  base::ThreadLimit limit(static_cast<std::size_t>(state.range(1)));
  const raw::RawImage& img = xtrans_image();  // built before the timing
  for (auto _ : state) {
    auto out = img.develop(2);
    benchmark::DoNotOptimize(out->pixels.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kW * kH));
}
BENCHMARK(BM_DevelopXTrans)
    ->ArgNames({"_", "threads"})
    ->Apply([](benchmark::internal::Benchmark* b) { thread_args(b, {0}); })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Binned development to at most 1024 pixels on the long side (factor 6).
void BM_DevelopBinned(benchmark::State& state) {
  base::ThreadLimit limit(static_cast<std::size_t>(state.range(1)));
  std::size_t factor = (std::max(kW, kH) + 1023) / 1024;
  factor += factor % 2;
  const raw::RawImage& img = image();  // built before the timing
  for (auto _ : state) {
    auto out = img.develop_binned_masked(factor, 0.99f);
    benchmark::DoNotOptimize((*out)->image.pixels.data());
  }
  state.counters["factor"] = static_cast<double>(factor);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kW * kH));
}
BENCHMARK(BM_DevelopBinned)
    ->ArgNames({"_", "threads"})
    ->Apply([](benchmark::internal::Benchmark* b) { thread_args(b, {0}); })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Highlight reconstruction; with "kept" 1 the large buffers given back are
// kept for reuse (up to 1 GiB), as the engine keeps them within its
// memory budget, so that later runs do not map fresh pages.
void BM_Highlights(benchmark::State& state) {
  base::ThreadLimit limit(static_cast<std::size_t>(state.range(1)));
  base::buffers::release();
  base::buffers::set_limit(state.range(0) != 0 ? std::uint64_t{1} << 30 : 0);
  static const raster::Image<raster::Rgb> developed = *image().develop(0);
  if (state.range(0) != 0) {
    auto img = developed;  // a first run fills the kept buffers
    raw::highlight::reconstruct_with(img, {2.0f, 1.0f, 1.6f}, {1.0f, 1.0f, 1.0f}, 0.99f);
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto img = developed;
    state.ResumeTiming();
    const std::size_t n = raw::highlight::reconstruct_with(img, {2.0f, 1.0f, 1.6f}, {1.0f, 1.0f, 1.0f}, 0.99f);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kW * kH));
  base::buffers::set_limit(0);
}
BENCHMARK(BM_Highlights)
    ->ArgNames({"kept", "threads"})
    ->Apply([](benchmark::internal::Benchmark* b) { thread_args(b, {0, 1}); })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// AHD development with the large buffers kept for reuse (as above).
void BM_DevelopAhdKept(benchmark::State& state) {
  base::ThreadLimit limit(static_cast<std::size_t>(state.range(1)));
  base::buffers::release();
  base::buffers::set_limit(std::uint64_t{1} << 30);
  benchmark::DoNotOptimize(image().develop(2));  // a first run fills the kept buffers
  for (auto _ : state) {
    auto out = image().develop(2);
    benchmark::DoNotOptimize(out->pixels.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kW * kH));
  base::buffers::set_limit(0);
}
BENCHMARK(BM_DevelopAhdKept)
    ->ArgNames({"_", "threads"})
    ->Apply([](benchmark::internal::Benchmark* b) { thread_args(b, {0}); })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

constexpr const char* kAhdChild = "OMBREVALIS_BENCH_AHD_PEAK";

// BM_DecodeAhdChild: what a fresh process of this program runs for the row
// below (skipped unless started with the DNG's path): the file's bytes read
// into memory, decoded, and dropped before the development starts, as the
// program's loader does; the development gives the mosaic's pages back as
// AHD passes them.
void BM_DecodeAhdChild(benchmark::State& state) {
  const char* dng = std::getenv(kAhdChild);
  if (!dng) return state.SkipWithError("run by BM_DecodeAhdPeak in a process of its own");
  for (auto _ : state) bench::develop_ahd_as_loader(dng);
}
BENCHMARK(BM_DecodeAhdChild)->Unit(benchmark::kMillisecond)->Iterations(1);

// dng_for_peaks: the 24-megapixel mosaic written once as a lossless-JPEG
// DNG in /dev/shm (or the temporary folder), removed at exit.
const std::string& dng_for_peaks() {
  namespace fs = std::filesystem;
  // Never destroyed: the exit handler still reads it.
  static const std::string* const path = [] {
    const fs::path dir = (fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) /
                         ("ov-rawdev-peak-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const auto* dng = new std::string((dir / "24mp.dng").string());
    const auto bytes = *raw::dngwrite::write_dng(image(), {});
    std::ofstream(*dng, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return dng;
  }();
  static const bool cleaned = [] {
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::path(*path).parent_path(), ec);
    });
    return true;
  }();
  (void)cleaned;
  return *path;
}

std::optional<bench::Usage> ahd_ours() {
  std::string env = kAhdChild;
  env.append("=").append(dng_for_peaks());
  return bench::run_self("BM_DecodeAhdChild", env);
}

std::optional<bench::Usage> ahd_peer() { return bench::run_quiet({"dcraw_emu", "-q", "3", "-Z", "-", dng_for_peaks()}); }

// Decoding a 24-megapixel lossless-JPEG DNG and developing it with AHD on
// every thread along the program's own road (BM_DecodeAhdChild), each run
// a fresh process: "peak_MB" is the peak resident size of the whole
// process, measured as BM_DcrawEmuAhdPeak measures dcraw_emu's; "file_MB"
// is the DNG's size, and "bytes_per_pixel" the peak per pixel.
void BM_DecodeAhdPeak(benchmark::State& state) {
  if (std::getenv(kAhdChild)) return state.SkipWithError("the child runs BM_DecodeAhdChild only");
  double peak_mib = 0;
  for (auto _ : state) {
    const auto u = ahd_ours();
    if (!u) return state.SkipWithError("the development in a fresh process failed");
    peak_mib = std::max(peak_mib, u->peak_mb);
  }
  const double peak_bytes = peak_mib * 1024.0 * 1024.0;
  state.counters["peak_MB"] = peak_bytes / 1e6;
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(dng_for_peaks())) / 1e6;
  state.counters["bytes_per_pixel"] = peak_bytes / static_cast<double>(kW * kH);
}
BENCHMARK(BM_DecodeAhdPeak)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// LibRaw's `dcraw_emu -q 3` developing the same DNG, its 8-bit picture
// written to /dev/null.
void BM_DcrawEmuAhdPeak(benchmark::State& state) {
  if (std::getenv(kAhdChild)) return state.SkipWithError("the child runs BM_DecodeAhdChild only");
  double peak_mib = 0;
  for (auto _ : state) {
    const auto u = ahd_peer();
    if (!u) return state.SkipWithError("dcraw_emu (libraw-bin) is not installed or failed");
    peak_mib = std::max(peak_mib, u->peak_mb);
  }
  state.counters["peak_MB"] = peak_mib * 1024.0 * 1024.0 / 1e6;
}
BENCHMARK(BM_DcrawEmuAhdPeak)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The two above in alternating pairs of fresh processes
// (OMBREVALIS_BENCH_PAIRS, 5): the median peaks in MiB and the median of
// the per-pair ratios with its range. Run it under `taskset -c N` for one
// core; both sides then see the same cores.
void BM_AhdPeakPairs(benchmark::State& state) {
  if (std::getenv(kAhdChild)) return state.SkipWithError("the child runs BM_DecodeAhdChild only");
  bench::peak_pairs(state, ahd_ours, ahd_peer);
}
BENCHMARK(BM_AhdPeakPairs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
