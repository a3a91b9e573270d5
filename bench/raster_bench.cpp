// Image primitives on camera-sized images: resampling, blur and the sRGB
// conversions. All run on the shared pool, so real time is what counts.
#include <benchmark/benchmark.h>

#include <cmath>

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

}  // namespace
