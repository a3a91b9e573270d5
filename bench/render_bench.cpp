// Whole renders of a 24-megapixel scene-linear source: to a 2048-pixel
// preview and to full size, with default settings and with a heavy edit
// (noise reduction, the camera's local tone map, dehaze, clarity, masks and
// a creative 3D LUT). Each run also reports the mean time of every stage
// and timed sub-step as a counter ("finish", "nr luminance", ...), in
// milliseconds. Renders use the shared pool, so real time is what counts.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "linear_source.hpp"
#include "pipeline/local_tone.hpp"
#include "pipeline/lut.hpp"
#include "pipeline/render.hpp"
#include "pipeline/timing.hpp"

namespace {

namespace pl = pipeline;
namespace ds = develop::settings;

using bench_linear::source;

pl::SourceInfo info(bool heavy) {
  pl::SourceInfo i;
  i.scene_referred = true;
  i.raw = heavy;
  if (heavy) {
    // A 9 × 9 gain table lifting the shadows toward the centre.
    auto lt = std::make_shared<pl::local_tone::LocalTone>();
    auto& m = lt->map;
    m.points_v = m.points_h = 9;
    m.points_n = 4;
    m.spacing_v = m.spacing_h = 0.125;
    m.input_weights = {0.25f, 0.5f, 0.25f, 0.0f, 0.0f};
    for (std::uint32_t r = 0; r < 9; ++r)
      for (std::uint32_t c = 0; c < 9; ++c)
        for (std::uint32_t n = 0; n < 4; ++n) {
          const float centre = 1.0f - 0.1f * float(std::abs(int(r) - 4) + std::abs(int(c) - 4));
          m.gains.push_back(1.0f + (0.8f - 0.2f * float(n)) * centre);
        }
    i.local_tone = lt;
    i.local_tone_usable = true;
  }
  return i;
}

ds::DevelopSettings heavy_edit() {
  static const bool registered = [] {
    // A 17-point table turning shadows teal and highlights orange.
    pl::lut::Lut3d t;
    t.size = 17;
    for (int b = 0; b < 17; ++b)
      for (int g = 0; g < 17; ++g)
        for (int r = 0; r < 17; ++r) {
          const float R = r / 16.0f, G = g / 16.0f, B = b / 16.0f, L = 0.3f * R + 0.6f * G + 0.1f * B;
          t.data.push_back({R + 0.08f * (L - 0.5f), G, B - 0.08f * (L - 0.5f)});
        }
    pl::lut::register_lut("lut:bench", std::make_shared<const pl::lut::Lut3d>(std::move(t)));
    return true;
  }();
  (void)registered;
  ds::DevelopSettings d;
  d.profile.id = "lut:bench";
  d.profile.camera_local_tone = true;
  d.detail.nr_luminance = 30;
  d.detail.nr_color = 25;
  d.effects.dehaze = 25;
  d.effects.clarity = 30;
  d.effects.texture = 15;
  d.light.shadows = 30;
  d.light.highlights = -40;
  ds::Mask mask;
  mask.id = 1;
  ds::MaskComponent radial;
  radial.shape = ds::shape::Radial{{0.5, 0.5}, 0.3, 0.2, 0.0, 50.0, false};
  mask.components.push_back(radial);
  mask.adjust.exposure = 0.4;
  d.masks.push_back(mask);
  return d;
}

// Args: long side of the output (0: full size), heavy edit (0/1).
void BM_Render(benchmark::State& state) {
  const auto src = source();
  const bool heavy = state.range(1) != 0;
  const auto settings = heavy ? heavy_edit() : ds::DevelopSettings{};
  const auto si = info(heavy);
  pl::RenderRequest request;
  request.width = state.range(0) == 0 ? src->width : static_cast<std::uint64_t>(state.range(0));
  request.height = request.width;
  pl::StageTotals totals;
  for (auto _ : state) {
    auto out = pl::render(*src, si, settings, request);
    benchmark::DoNotOptimize(out.image.pixels.data());
  }
  for (const auto& [label, ms] : totals.ms) {
    std::size_t at = label.find_first_not_of(' ');
    state.counters[label.substr(at == std::string::npos ? 0 : at)] =
        benchmark::Counter(ms / static_cast<double>(state.iterations()));
  }
}
BENCHMARK(BM_Render)
    ->Args({2048, 0})
    ->Args({2048, 1})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
