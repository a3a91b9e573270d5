// Raw development at camera size: a 24-megapixel Bayer mosaic developed at
// each demosaic quality (bilinear, PPG, AHD) and binned to 1024 pixels, and
// highlight reconstruction of a developed image with clipped areas. Each
// runs with 1, 2, 4 ... threads up to the machine's count: the work is
// split by rows (AHD by tiles) on the shared pool and must scale with cores.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "base/parallel.hpp"
#include "raw/binned.hpp"
#include "raw/develop.hpp"
#include "mosaic.hpp"
#include "raw/highlight.hpp"

namespace {

using bench_mosaic::kH;
using bench_mosaic::kW;
using bench_mosaic::mosaic;

const raw::RawImage& image() {
  static const raw::RawImage img = mosaic();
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
  for (auto _ : state) {
    auto out = image().develop(quality);
    benchmark::DoNotOptimize(out->pixels.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kW * kH));
}
BENCHMARK(BM_Develop)
    ->ArgNames({"quality", "threads"})
    ->Apply([](benchmark::internal::Benchmark* b) { thread_args(b, {0, 1, 2}); })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Binned development to at most 1024 pixels on the long side (factor 6).
void BM_DevelopBinned(benchmark::State& state) {
  base::ThreadLimit limit(static_cast<std::size_t>(state.range(1)));
  std::size_t factor = (std::max(kW, kH) + 1023) / 1024;
  factor += factor % 2;
  for (auto _ : state) {
    auto out = image().develop_binned_masked(factor, 0.99f);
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

void BM_Highlights(benchmark::State& state) {
  base::ThreadLimit limit(static_cast<std::size_t>(state.range(1)));
  static const raster::Image<raster::Rgb> developed = *image().develop(0);
  for (auto _ : state) {
    state.PauseTiming();
    auto img = developed;
    state.ResumeTiming();
    const std::size_t n = raw::highlight::reconstruct_with(img, {2.0f, 1.0f, 1.6f}, {1.0f, 1.0f, 1.0f}, 0.99f);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kW * kH));
}
BENCHMARK(BM_Highlights)
    ->ArgNames({"_", "threads"})
    ->Apply([](benchmark::internal::Benchmark* b) { thread_args(b, {0}); })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
