// Image primitives on camera-sized images: resampling, blur and the sRGB
// conversions. All run on the shared pool, so real time is what counts.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/buffers.hpp"
#include "base/parallel.hpp"
#include "raster/blur.hpp"
#include "raster/image.hpp"
#include "raster/resample.hpp"

namespace {

using raster::Image;
using raster::Rgb;
using raster::Rgba8;

constexpr std::uint64_t W = 6000;
constexpr std::uint64_t H = 4000;

const Image<Rgb>& rgb_source() {
  static const Image<Rgb> img = Image<Rgb>::from_fn(W, H, [](std::uint64_t x, std::uint64_t y) {
    const float fx = float(x) / W;
    const float fy = float(y) / H;
    return Rgb{fx, fy, 0.5f + 0.5f * std::sin(float(x + y) * 0.01f)};
  });
  return img;
}

const Image<float>& plane_source() {
  static const Image<float> img = rgb_source().map([](const Rgb& p) { return p[0] * 0.3f + p[2]; });
  return img;
}

const Image<Rgba8>& srgb_source() {
  static const Image<Rgba8> img = rgb_source().to_srgb8();
  return img;
}

void BM_Resize(benchmark::State& state) {
  const auto kernel = static_cast<raster::resample::Kernel>(state.range(0));
  const Image<Rgb>& src = rgb_source();
  for (auto _ : state) {
    auto out = raster::resample::fit(src, 2048, 2048, kernel);
    benchmark::DoNotOptimize(out->pixels.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(W * H));
}
BENCHMARK(BM_Resize)->ArgName("kernel")->DenseRange(0, 3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Blur(benchmark::State& state) {
  const Image<float>& src = plane_source();
  const float sigma = static_cast<float>(state.range(0));
  for (auto _ : state) {
    auto out = raster::blur::gaussian(src, sigma);
    benchmark::DoNotOptimize(out.pixels.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(W * H));
}
BENCHMARK(BM_Blur)->ArgName("sigma")->Arg(2)->Arg(20)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ToLinear(benchmark::State& state) {
  const Image<Rgba8>& src = srgb_source();
  for (auto _ : state) {
    auto out = src.to_linear();
    benchmark::DoNotOptimize(out.pixels.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(W * H));
}
BENCHMARK(BM_ToLinear)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ToSrgb8(benchmark::State& state) {
  const Image<Rgb>& src = rgb_source();
  for (auto _ : state) {
    auto out = src.to_srgb8();
    benchmark::DoNotOptimize(out.pixels.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(W * H));
}
BENCHMARK(BM_ToSrgb8)->UseRealTime()->Unit(benchmark::kMillisecond);

// Whole-image maps on one core, against memory bandwidth: "vs_copy" is the
// map's time over the time of moving as many bytes as it reads and writes
// on one core (a memcpy from a buffer of the source's size into one of the
// result's size, repeated until the result is written, then the rest of a
// larger source read once; both in place beforehand). With "kept" 0 every result is a fresh
// buffer whose pages fault on first write; with 1 the pixel buffers given
// back are kept for reuse (the program keeps up to a quarter of its memory
// budget).
double copy_seconds(std::size_t read, std::size_t write) {
  std::vector<std::uint8_t> from(read, 1), to(write, 0);
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t done = 0; done < write; done += read) std::memcpy(to.data() + done, from.data(), std::min(read, write - done));
    std::uint64_t sum = 0;
    for (std::size_t k = write; k + 8 <= read; k += 8) {
      std::uint64_t word;
      std::memcpy(&word, from.data() + k, 8);
      sum += word;
    }
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(to.data());
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

template <class F>
void map_one_core(benchmark::State& state, std::size_t read, std::size_t write, F&& map) {
  base::ThreadLimit one(1);
  base::buffers::release();
  base::buffers::set_limit(state.range(0) != 0 ? std::uint64_t{1} << 30 : 0);
  const double copy = copy_seconds(read, write);
  for (auto _ : state) map();
  state.counters["vs_copy"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * copy, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(read + write));
  base::buffers::set_limit(0);
}

void BM_MapToLinearOneCore(benchmark::State& state) {
  const Image<Rgba8>& src = srgb_source();
  map_one_core(state, W * H * sizeof(Rgba8), W * H * sizeof(Rgb), [&] {
    auto out = src.to_linear();
    benchmark::DoNotOptimize(out.pixels.data());
  });
}
BENCHMARK(BM_MapToLinearOneCore)->ArgName("kept")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_MapToSrgb8OneCore(benchmark::State& state) {
  const Image<Rgb>& src = rgb_source();
  map_one_core(state, W * H * sizeof(Rgb), W * H * sizeof(Rgba8), [&] {
    auto out = src.to_srgb8();
    benchmark::DoNotOptimize(out.pixels.data());
  });
}
BENCHMARK(BM_MapToSrgb8OneCore)->ArgName("kept")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ResizeOneCore(benchmark::State& state) {
  const Image<Rgb>& src = rgb_source();
  map_one_core(state, W * H * sizeof(Rgb), 2048 * 1366 * sizeof(Rgb), [&] {
    auto out = raster::resample::fit(src, 2048, 2048, raster::resample::Kernel{});
    benchmark::DoNotOptimize(out->pixels.data());
  });
}
BENCHMARK(BM_ResizeOneCore)->ArgName("kept")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
