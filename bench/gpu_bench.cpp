// GPU against CPU: whole display renders of a 24-megapixel scene-linear
// source to a 2048-pixel preview and to full size, default settings and an
// edit with planes, noise reduction and a mask. A software Vulkan device is
// admitted here (OMBREVALIS_GPU_ALLOW_SOFTWARE=1 is set by the benchmark), so
// on a machine without a GPU this measures the correctness path only; a
// render the device cannot hold (over one storage buffer) is reported as an
// error with the fall-back's reason.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "gpu/render.hpp"
#include "gpu/service.hpp"
#include "linear_source.hpp"
#include "pipeline/render.hpp"

namespace {

namespace pl = pipeline;
namespace ds = develop::settings;

using bench_linear::source;

ds::DevelopSettings edit(bool on) {
  ds::DevelopSettings s;
  if (!on) return s;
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

// A render of the source; args: the output's side, edit (0/1).
struct Render {
  std::shared_ptr<const raster::Image<raster::Rgb>> src = source();
  pl::SourceInfo info;
  ds::DevelopSettings settings;
  pl::RenderRequest request;
  explicit Render(const benchmark::State& state) : settings(edit(state.range(1) != 0)) {
    info.scene_referred = true;
    request.width = request.height = static_cast<std::uint64_t>(state.range(0));
  }
};

void Cpu(benchmark::State& state) {
  const Render r(state);
  for (auto _ : state) benchmark::DoNotOptimize(pl::render(*r.src, r.info, r.settings, r.request));
}

void Gpu(benchmark::State& state) {
  ::setenv("OMBREVALIS_GPU_ALLOW_SOFTWARE", "1", 0);
  if (!gpu::available()) {
    state.SkipWithError(("no GPU: " + gpu::unavailable_reason().value_or("")).c_str());
    return;
  }
  const Render r(state);
  for (auto _ : state) {
    auto out = gpu::try_render(r.src, r.info, r.settings, r.request, nullptr);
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
