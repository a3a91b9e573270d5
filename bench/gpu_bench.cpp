// GPU against CPU: whole display renders of a 24-megapixel scene-linear
// source to a 2048-pixel preview and to full size, default settings and an
// edit with planes, noise reduction and a mask. A software Vulkan device is
// admitted here (OMBREVALIS_GPU_ALLOW_SOFTWARE=1 is set by the benchmark), so
// on a machine without a GPU this measures the correctness path only; a
// render the device cannot hold (over one storage buffer) is reported as an
// error with the fall-back's reason.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <memory>

#include "gpu/render.hpp"
#include "gpu/service.hpp"
#include "pipeline/render.hpp"

namespace {

namespace pl = pipeline;
namespace ds = develop::settings;
using raster::Image;
using raster::Rgb;

std::shared_ptr<const Image<Rgb>> source() {
  static const auto img = [] {
    constexpr std::uint64_t w = 6000, h = 4000;
    auto out = Image<Rgb>::uninitialized(w, h);
    raster::par_rows(out.pixels, w, [&](std::uint64_t y, std::span<Rgb> row) {
      std::uint32_t state = static_cast<std::uint32_t>(y) * 2654435761u + 1;
      for (std::uint64_t x = 0; x < row.size(); ++x) {
        state = state * 1664525u + 1013904223u;
        const float noise = 0.01f * (static_cast<float>(state >> 8) / 16777216.0f - 0.5f);
        const float u = float(x) / w, v = float(y) / h;
        const float ridge = 0.5f + 0.5f * std::sin(13.0f * u + 4.0f * std::sin(7.0f * v));
        row[x] = Rgb{0.03f + 0.6f * u * ridge + noise, 0.05f + 0.35f * v + noise, 0.08f + 0.25f * (1.0f - v) * ridge + noise};
      }
    });
    return std::make_shared<const Image<Rgb>>(std::move(out));
  }();
  return img;
}

ds::DevelopSettings settings(bool edit) {
  ds::DevelopSettings s;
  if (!edit) return s;
  s.light.exposure = 0.3;
  s.light.highlights = -40;
  s.light.shadows = 30;
  s.effects.clarity = 25;
  s.effects.dehaze = 10;
  s.detail.nr_luminance = 20;
  s.detail.nr_color = 20;
  s.color.vibrance = 20;
  ds::Mask mask;
  mask.id = 1;
  ds::MaskComponent grad;
  grad.shape = ds::shape::Linear{{0.5, 0.0}, {0.5, 0.6}};
  mask.components.push_back(grad);
  mask.adjust.exposure = -0.4;
  s.masks.push_back(mask);
  return s;
}

pl::RenderRequest request(std::uint64_t side) {
  pl::RenderRequest r;
  r.width = side;
  r.height = side;
  return r;
}

void Cpu(benchmark::State& state) {
  const auto src = source();
  pl::SourceInfo info;
  info.scene_referred = true;
  const auto s = settings(state.range(1) != 0);
  const auto req = request(static_cast<std::uint64_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(pl::render(*src, info, s, req));
}

void Gpu(benchmark::State& state) {
  ::setenv("OMBREVALIS_GPU_ALLOW_SOFTWARE", "1", 0);
  if (!gpu::available()) {
    state.SkipWithError(("no GPU: " + gpu::unavailable_reason().value_or("")).c_str());
    return;
  }
  const auto src = source();
  pl::SourceInfo info;
  info.scene_referred = true;
  const auto s = settings(state.range(1) != 0);
  const auto req = request(static_cast<std::uint64_t>(state.range(0)));
  for (auto _ : state) {
    auto out = gpu::try_render(src, info, s, req, nullptr);
    if (const auto* f = std::get_if<gpu::Fallback>(&out)) {
      state.SkipWithError(("fell back: " + f->reason.value_or("declined")).c_str());
      return;
    }
    benchmark::DoNotOptimize(out);
  }
}

BENCHMARK(Cpu)->ArgsProduct({{2048, 6000}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Gpu)->ArgsProduct({{2048, 6000}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
