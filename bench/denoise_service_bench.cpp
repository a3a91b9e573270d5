// The denoise service's per-frame and per-status costs: an idle pump over
// a catalog of 100,000 raw photos (nothing to do: the index is up to date),
// the index rebuild over the same catalog, and the status with 5,000
// pictures in the cache. Smoke bounds: 50 µs, 50 ms and 1 ms. On one core
// of a shared machine: 0.86 µs, 47 ms, and 1 µs for a folder that has not
// changed (its usage is kept while its change time stays) against 7.1 ms
// for one that has just changed and is listed again.
//
// One 24 MP photo (a 6000 × 4000 RGGB DNG of 14-bit noise from the DNG
// writer, lossless JPEG, 43 MB) made on 8 threads (4 tiles at once, the
// maker's cap, and the picture file's strips compressed on the 4 threads
// left while the tiles run) against the bare tile run of the same model on
// the same mosaic: the blend is in both, so the difference is the read,
// decode, normalise and what is left of the write. The bound is 1.15×.
// Three models, one row each:
//   0: the test model (a 1 × 1 convolution, tile 64, overlap 16: 2646
//      tiles of 4096 cells), 48 multiply-adds a cell;
//   1: the same with two 3 × 3 means of the four planes first, 336
//      multiply-adds a cell;
//   2: raw_unet (bench/denoise_nets.hpp), a three-level U-Net of a real
//      raw denoiser's cost, tile 256, overlap 32 (126 tiles): 97,792
//      multiply-adds (195,584 operations) a cell, 48,896 operations per raw
//      pixel; its layers are listed there.
// The first two cost so little per pixel that the fixed costs decide the
// ratio; the third is what a user's denoise model costs.
//
// Five pairs, medians, on the shared 15-core machine (taskset -c 2-14, so
// the run has 13 cores shared with everything else). At a load of 41 to 45:
// test model 2.87× and 3.33× (1080 and 1183 ms against 443 and 343 ms; the
// code before this change 4.26× and 2.37× in the runs between), smoothing
// model 2.10× and 2.71× (before 1.96× and 2.31×). The raw U-Net: at a load
// of 20 with three pairs (the code before the tiles' own blending) 14.1 s
// against 12.5 s, 1.25×; after it, at a load of 41, 12.1 s against 14.8 s
// (0.72×: the make was the faster), and at a load of 49 to 59 18.6 s
// against 15.2 s, 1.32× (pairs from 1.09× to 1.47×). At such loads the
// tile runs alone vary by several seconds, so these ratios measure the
// machine; the fixed costs below (0.5 to 1.1 s) are 3% to 12% of the
// U-Net's tile runs of 9.8 to 18.3 s.
// OMBREVALIS_PROFILE splits a make: read 8 to 140 ms, decode 160 to 390 ms
// and normalise 57 to 186 ms before the tiles, and after them 246 to 432 ms
// of the write (at a load of 20; the U-Net's tile runs themselves went from
// 9.8 to 18.3 s in one sitting, so single pairs mean little).
// Since then the decoder counts the clip points' histogram and normalises
// the mosaic chunk by chunk as each chunk is decoded (the few lifted
// samples are normalised again), and the maker gives the file's bytes and
// the decoded samples back on a thread of its own (unmapping the samples
// took 30 to 50 ms before the first tile). The old and the new build
// alternated, A B A B, taskset -c 2-14, at loads of 26 to 37 (every core
// of the machine busy): the test model, 4 runs of 5 pairs, read + decode +
// normalise before the tiles 245 ms (decode 151, normalise 84) against
// 209 ms (decode 196, normalise 0), medians of 20 makes; overhead 416 to
// 1088 ms against 408 to 1020 ms. Three runs of 5 pairs each: test model
// 2.63× (2.39 to 3.21) against 3.02× (2.35 to 3.08), overhead 640 against
// 543 ms; smoothing model 2.74× (2.49 to 3.09) against 2.61× (2.24 to
// 2.98), overhead 795 against 700 ms. The raw U-Net, runs of 3 pairs at
// loads of 9 to 35: 7 runs of the old build 1.10× (runs 0.99× to 1.28×,
// single pairs 0.95× to 1.38×, overhead 859 ms, before the tiles 203 ms)
// and 10 of the new 1.11× (runs 1.00× to 1.23×, pairs 0.91× to 1.33×,
// overhead 1261 ms, before the tiles 168 ms); the write after the tiles
// stayed at 120 to 270 ms. So the bound of 1.15× holds in the median of
// the U-Net rows, not in every run: what decides a run at such loads is
// the tile phase itself, which inside a make took from 1.6 s less to 3.8 s
// more than the bare tile runs of the same run (medians: makes 9.7 s old
// and 10.2 s new, tile runs 9.1 and 9.2 s).
// What holds the ratio back:
//   - no tile can start before the whole mosaic is decoded and
//     normalised (the clip points need the whole histogram, and the tile
//     run takes the whole mosaic): 70 to 360 ms;
//   - the last four strips and a half (rows 3456 on) are final only with
//     the last row of tiles, and a strip takes 35 to 50 ms of one core to
//     compress (more on a loaded machine), so the write ends at least that
//     long after the tiles. Running the last row of tiles earlier does not
//     help: the tiles are blended in order, so whichever row is blended
//     last leaves its strips for the end (and blending in another order
//     changes the sums where tiles overlap);
//   - compressing the 32 strips takes 1.1 to 1.5 s of processor time: with
//     the cheap models it is more than the 4 threads beside the tiles get
//     during a 0.35 to 0.5 s tile run. With the U-Net it is a small part of
//     a tile run of 10 s or more and the writer keeps up (one writer
//     thread instead of four: 1.07×, 1.47× and 1.16× against 1.00×, 1.04×
//     and 1.00× in alternated runs of 2 pairs).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "base/pool.hpp"
#include "catalog/testing.hpp"
#include "denoise_nets.hpp"
#include "denoise_core/run.hpp"
#include "engine/denoise/network.hpp"
#include "engine/denoise/service.hpp"
#include "engine/denoise/testing.hpp"
#include "engine/session/session.hpp"
#include "json/json.hpp"
#include "raw/dev_testing.hpp"
#include "raw/dngwrite.hpp"
#include "raw/probe.hpp"
#include "simd_form.hpp"

namespace {

namespace fs = std::filesystem;
namespace d = engine::denoise;

struct Fixture {
  fs::path dir;
  engine::Session s;
  explicit Fixture(std::uint64_t photos, std::uint64_t files) {
    dir = fs::temp_directory_path() / ("ov-denoise-service-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    if (!s.open_library(dir / "Lib", false)) std::abort();
    const auto models = dir / "models";
    fs::create_directories(models / "m");
    std::ofstream(models / "m" / "model.onnx") << "x";
    std::ofstream(models / "m" / "denoise-model.json") << json::to_pretty(engine::denoise::testing::manifest("m"));
    d::Settings set;
    set.model = "m";
    if (!d::write_settings(models, set)) std::abort();
    s.denoise.model_dir = models;
    for (std::uint64_t i = 1; i <= photos; ++i) {
      auto p = catalog::testing::photo(i, "/Photos/" + std::to_string(i) + ".dng");
      p.kind = catalog::model::MediaKind::Raw;
      catalog::testing::must(s.catalog, catalog::ops::AddPhoto{p});
    }
    d::refresh_active(s, true);
    const auto products = *d::products_dir(s);
    fs::create_directories(products);
    for (std::uint64_t i = 0; i < files; ++i) std::ofstream(products / (std::to_string(i) + ".zvdn")) << "x";
    d::pump(s, d::Pace::Normal);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_IdlePump(benchmark::State& state) {
  Fixture f(100'000, 0);
  for (auto _ : state) d::pump(f.s, d::Pace::Normal);
}
BENCHMARK(BM_IdlePump)->Unit(benchmark::kMicrosecond);

void BM_Reindex(benchmark::State& state) {
  Fixture f(100'000, 1);
  for (auto _ : state) d::reindex(f.s);
}
BENCHMARK(BM_Reindex)->Unit(benchmark::kMillisecond);

// The usage of a folder of 5,000 pictures that has not changed (the
// memo), and of one that has just changed (a new listing each time).
void BM_StatusCache(benchmark::State& state) {
  Fixture f(10, 5000);
  const auto folder = *d::products_dir(f.s);
  const bool changed = state.range(0) != 0;
  fs::last_write_time(folder, fs::file_time_type::clock::now() - std::chrono::minutes(1));
  for (auto _ : state) {
    if (changed) {
      state.PauseTiming();
      fs::last_write_time(folder, fs::file_time_type::clock::now());
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(d::cache_usage(f.s));
  }
}
BENCHMARK(BM_StatusCache)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One 24 MP photo made on 8 threads (the whole road of the maker: read the
// DNG, decode, normalise, run the tiles, blend, write the picture file)
// against the bare tile run of the same model on the same mosaic with the
// same runner and tiles at once. Pairs alternate which of the two goes
// first; the medians are reported (OMBREVALIS_BENCH_PAIRS pairs, 5 by
// default). Counters: make and tile run in ms, their ratio, and the
// make's time over the tile run's (read, decode, normalise, write) in ms;
// the lowest and highest ratio of a pair, to show the spread.
void BM_MakeAgainstTileRun(benchmark::State& state) {
  const auto dir = fs::temp_directory_path() / ("ov-denoise-make-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "m");
  struct Remove {
    fs::path dir;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } remove{dir};
  const std::size_t width = 6000, height = 4000;
  const bool smooth = state.range(0) == 1, unet = state.range(0) == 2;
  {
    auto bytes = raw::dngwrite::write_dng(raw::testing::noisy_dng_raw(width, height, 7), raw::dngwrite::DngOptions{});
    if (!bytes) {
      state.SkipWithError("the DNG could not be written");
      return;
    }
    std::ofstream(dir / "photo.dng", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    std::ofstream(dir / "m" / "model.onnx", std::ios::binary)
        << (unet ? bench_denoise::onnx_of(bench_denoise::raw_unet(), 256) : d::testing::model_bytes(smooth));
  }
  d::JobSpec job;
  job.manifest = d::testing::manifest("m");
  if (unet) {
    job.manifest.tile = 256;
    job.manifest.overlap = 32;
  }
  job.file = (dir / "photo.dng").string();
  job.path = dir / "photo.zvdn";
  job.key = std::string(32, '0');
  job.model = dir / "m" / "model.onnx";
  job.slot = std::make_shared<d::Slot>();
  job.loader = &d::default_loader;
  job.threads = 8;
  job.run_on = d::RunOn::Cpu;
  auto model = d::loaded(job);
  if (!model) {
    state.SkipWithError(model.error().c_str());
    return;
  }
  // The mosaic and runner the maker gets (its tiles at once: 8 capped at 4).
  std::string file;
  {
    std::ifstream in(job.file, std::ios::binary);
    file.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto decoded = raw::decode(raw::Bytes(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
  auto mosaic = decoded ? decoded->normalized() : std::unexpected(decoded.error());
  if (!mosaic || !mosaic->cfa) {
    state.SkipWithError("the DNG could not be decoded");
    return;
  }
  file = std::string();
  const auto layout = d::layout_of(*mosaic->cfa);
  const auto choice = (*model)->runner(job.run_on, std::min(job.threads, 4u));
  denoise_core::run::RunOptions options;
  options.clip = 0.99f;
  options.tile = job.manifest.tile;
  options.overlap = job.manifest.overlap;
  options.at_once = std::max(1u, choice.at_once);
  options.gain = job.manifest.gain;

  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  const auto make = [&] {
    std::error_code ec;
    fs::remove(job.path, ec);
    const auto t = Clock::now();
    auto r = d::make_product(job, nullptr);
    const auto end = Clock::now();
    if (!r || !*r) std::abort();
    return ms(t, end);
  };
  const auto tile_run = [&] {
    const auto t = Clock::now();
    auto pool = base::TaskPool::create(options.at_once, "denoise-");
    auto picture = pool->run([&] {
      return denoise_core::run::denoise_bayer(std::span<const float>(mosaic->data.data(), mosaic->data.size()),
                                              mosaic->width, mosaic->height, layout->x, layout->y, *choice.runner,
                                              options);
    });
    pool.reset();
    const auto end = Clock::now();
    if (!picture) std::abort();
    benchmark::DoNotOptimize(picture->pixels.data());
    return ms(t, end);
  };
  const char* env = std::getenv("OMBREVALIS_BENCH_PAIRS");
  const int pairs = std::max(1, env ? std::atoi(env) : 5);
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  for (auto _ : state) {
    std::vector<double> a, b, ratio, extra;
    make();  // warm: the file in the page cache, the pool's threads known
    for (int i = 0; i < pairs; ++i) {
      if (i % 2 == 0) {
        a.push_back(make());
        b.push_back(tile_run());
      } else {
        b.push_back(tile_run());
        a.push_back(make());
      }
      ratio.push_back(a.back() / b.back());
      extra.push_back(a.back() - b.back());
    }
    state.SetIterationTime(median(a) / 1000);
    state.counters["make_ms"] = median(a);
    state.counters["tile_run_ms"] = median(b);
    state.counters["ratio"] = median(ratio);
    state.counters["ratio_low"] = *std::min_element(ratio.begin(), ratio.end());
    state.counters["ratio_high"] = *std::max_element(ratio.begin(), ratio.end());
    state.counters["overhead_ms"] = median(extra);
    state.counters["pairs"] = pairs;
    state.counters["dng_MB"] = static_cast<double>(fs::file_size(job.file)) / 1e6;
  }
}
BENCHMARK(BM_MakeAgainstTileRun)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
