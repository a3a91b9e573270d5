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
#include "raw/highlight.hpp"

namespace {

constexpr std::size_t kW = 6000;
constexpr std::size_t kH = 4000;

// A 6000 x 4000 RGGB mosaic of smooth colour gradients, edges and noise,
// with a bright clipped disc.
raw::RawImage mosaic() {
  raw::RawImage img;
  img.width = kW;
  img.height = kH;
  img.bits_per_sample = 14;
  std::vector<std::uint16_t> s(kW * kH);
  std::uint32_t noise = 12345;
  const raw::Cfa cfa = raw::Cfa::bayer_static("RGGB");
  for (std::size_t y = 0; y < kH; ++y)
    for (std::size_t x = 0; x < kW; ++x) {
      noise = noise * 1664525u + 1013904223u;
      const double fx = static_cast<double>(x) / kW, fy = static_cast<double>(y) / kH;
      const double dx = fx - 0.6, dy = fy - 0.4;
      double v = 0.15 + 0.5 * fx * fy + ((x / 97 + y / 61) % 2 ? 0.1 : 0.0);
      v += 1.2 * std::exp(-(dx * dx + dy * dy) * 60.0);
      const double gain[3] = {0.8, 1.0, 0.6};
      v *= gain[cfa.color_at(x, y)];
      const double dn = 512 + std::min(v, 1.0) * (16383 - 512) + static_cast<double>(noise >> 27);
      s[y * kW + x] = static_cast<std::uint16_t>(std::min(dn, 16383.0));
    }
  img.data = std::move(s);
  img.cfa = cfa;
  img.black_level = raw::BlackLevel::uniform(512);
  img.white_level = {16383};
  img.active_area = {0, 0, kW, kH};
  img.default_crop = img.active_area;
  return img;
}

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
