// Geometry of a render: sampling a 24-megapixel source through a lens warp
// and a perspective transform, at full size and to a 2048-pixel preview;
// the frame's coverage test by blocks; the lateral-CA estimate.
#include <benchmark/benchmark.h>

#include <cmath>

#include "pipeline/geometry.hpp"
#include "pipeline/optics.hpp"
#include "pipeline/upright.hpp"

namespace {

using raster::Image;
using raster::Rgb;

// 64-bit so that size products such as w * H are computed without overflow.
constexpr std::uint64_t W = 6000;
constexpr std::uint64_t H = 4000;

const Image<Rgb>& source() {
  static const Image<Rgb> img = [] {
    // The pixels start out unset, so the row pass below has to write every one before the image is
    // read.
    auto out = Image<Rgb>::uninitialized(W, H);
    raster::par_rows(out.pixels, W, [](std::uint64_t y, std::span<Rgb> row) {
      for (std::uint64_t x = 0; x < row.size(); ++x) {
        // Red and green ramp from 0 to just under 1 across the frame; the sine gives blue diagonal
        // detail that stays within 0 and 1.
        row[x] = Rgb{float(x) / W, float(y) / H, 0.5f + 0.5f * std::sin(float(x + y) * 0.01f)};
      }
    });
    return out;
  }();
  return img;
}

// The first and third planes differ from the middle one only in their leading term (1.0008 and
// 0.9993 against 1), so the three planes do not share a single warp.
develop::settings::EmbeddedLens lens() {
  develop::settings::EmbeddedLens l;
  develop::settings::EmbeddedWarp w;
  w.planes = {{{1.0008, -0.03, 0.01, 0, 0, 0}, {1, -0.03, 0.01, 0, 0, 0}, {0.9993, -0.03, 0.01, 0, 0, 0}}};
  w.center = {0.5, 0.5};
  w.radius = 0.6;
  l.warp = w;
  l.vignette = develop::settings::EmbeddedVignette{{0.3, 0.1, 0, 0, 0}, {0.5, 0.5}, 0.6};
  return l;
}

// Combines the lens with perspective and rotation, so the benchmarks using it measure the whole
// warp rather than one part.
pipeline::geometry::Frame frame() {
  develop::settings::DevelopSettings s;
  s.optics.lens_profile = true;
  s.geometry.vertical = 15;
  s.geometry.rotate = 1.5;
  s.geometry.constrain_crop = true;
  return pipeline::geometry::Frame::with_lens(W, H, s, true, lens());
}

void BM_SampleWarped(benchmark::State& state) {
  const auto f = frame();
  const auto& src = source();
  const auto w = static_cast<std::uint64_t>(state.range(0));
  // Multiplies before dividing, since w / W would truncate to 0 for the preview: 2048 * 4000 /
  // 6000 gives 1365 rows.
  const std::uint64_t h = w * H / W;
  for (auto _ : state) {
    auto out = f.sample(src, w, h);
    benchmark::DoNotOptimize(out);
  }
  // Items are output pixels, which keeps the rates of the two sizes comparable.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(w * h));
}
// Wall time is used so that work done on other threads is counted.
BENCHMARK(BM_SampleWarped)->Arg(6000)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SampleCropOnly(benchmark::State& state) {
  develop::settings::DevelopSettings s;
  // With no lens and no perspective set, this is the baseline for the warped case; the crop spans
  // 0.05 to 0.95 on both axes.
  s.crop.geometry = {{0.05, 0.05, 0.95, 0.95}, 3};
  const auto f = pipeline::geometry::Frame::with_lens(W, H, s, true, std::nullopt);
  const auto w = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    auto out = f.sample(source(), w, w * H / W);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SampleCropOnly)->Arg(6000)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BlockCoverage(benchmark::State& state) {
  const auto f = frame();
  // The plan is made once, outside the loop, leaving only the block tests to be timed.
  const auto plan = f.sample_plan(W, H, W, H);
  for (auto _ : state) {
    std::uint64_t settled = 0;
    for (std::uint64_t y = 0; y < H; y += 16) {
      // Counts the blocks for which the test returns an answer. At 32 by 16 pixels there are 188
      // columns and 250 rows, 47,000 calls per iteration.
      for (std::uint64_t x = 0; x < W; x += 32) settled += f.warp->block_coverage(plan.map, x, x + 32, y, y + 16).has_value();
    }
    benchmark::DoNotOptimize(settled);
  }
}
BENCHMARK(BM_BlockCoverage)->Unit(benchmark::kMillisecond);

// Works on its own copy, because the loop writes to a pixel and the shared source is const.
void BM_LateralCaEstimate(benchmark::State& state) {
  // A fresh pixel each time defeats the cache.
  Image<Rgb> img = source();
  float bump = 0;
  for (auto _ : state) {
    // The value grows by 1 each time, so no two iterations pass the same image.
    img.pixels[0][0] = (bump += 1);
    benchmark::DoNotOptimize(pipeline::optics::estimate_lateral_ca(img));
  }
}
BENCHMARK(BM_LateralCaEstimate)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_UprightSegments(benchmark::State& state) {
  const auto lum = Image<float>::from_fn(1024, 683, [](std::uint64_t x, std::uint64_t y) {
    // Stripes with a period of 20 pixels, half dark and half bright. The y term moves the edges
    // 0.02 pixels per row, about 14 over the full height, so they lean slightly off vertical.
    return std::fmod(float(x) * 0.05f + float(y) * 0.001f, 1.0f) < 0.5f ? 0.2f : 0.8f;
  });
  for (auto _ : state) benchmark::DoNotOptimize(pipeline::upright::detect_segments(lum));
}
BENCHMARK(BM_UprightSegments)->Unit(benchmark::kMillisecond);

}  // namespace
