// Render pipeline kernels on camera-sized images: the finish kernel over 24
// megapixels and over a 2048-pixel preview (a default edit and a heavy one
// with masks, curves, grain and a vignette), and the preparation kernels
// (white balance, fast guided filter, separable median, the plane join).
// Everything runs on the shared pool, so real time is what counts.
//
// One core (taskset, a 15-core AMD EPYC shared with other builds), five
// alternating pairs, medians of processor time: BM_Finish/6000/0 0.83 s
// (35 ns a pixel; 1.72 s before the plain kernel ran four pixels at a
// time), BM_Finish/2048/0 92 ms (188 ms before); the heavy edits unchanged.
#include <benchmark/benchmark.h>

#include <cmath>

#include "pipeline/finish.hpp"
#include "pipeline/local.hpp"

namespace {

using pipeline::Plane;
using pipeline::Rgb;
using raster::Image;
namespace fin = pipeline::finish;
namespace loc = pipeline::local;

// Large inputs are built before each timing loop, so the figures cover the kernels and not the
// setup. The finish benchmarks pair a Fixture (image, planes, masks) with a FinishParams made for
// the same size and heavy flag, while the preparation kernels start from the one picture that
// big() keeps. Pixels come from a formula of x and y with no random numbers, so every run sees the
// same data. The image starts uninitialized, and the parallel row loop must therefore write every
// pixel.
Image<Rgb> scene(std::uint64_t w, std::uint64_t h) {
  auto img = Image<Rgb>::uninitialized(w, h);
  raster::par_rows(img.pixels, w, [&](std::uint64_t y, std::span<Rgb> row) {
    for (std::uint64_t x = 0; x < row.size(); ++x) {
      const float u = float(x) / w, v = float(y) / h;
      row[x] = Rgb{0.02f + 0.5f * u * u, 0.03f + 0.4f * v, 0.05f + 0.2f * (0.5f + 0.5f * std::sin(float(x + y) * 0.01f))};
    }
  });
  return img;
}

struct Fixture {
  pipeline::Prepared prepared;
  // One entry per mask, in the order of prepared.masks; the finish calls take both, so they must
  // grow together.
  std::vector<fin::Terms> terms;
};

Fixture fixture(std::uint64_t w, std::uint64_t h, bool heavy) {
  Fixture f;
  auto img = std::make_shared<const Image<Rgb>>(scene(w, h));
  auto log_l = std::make_shared<const Plane>(loc::log_lum_plane(*img));
  f.prepared.img = img;
  f.prepared.log_l = log_l;
  // Without the heavy edit, base and log_l are the same plane held by two pointers, and no filter
  // runs.
  f.prepared.base = log_l;
  if (heavy) {
    // Replacing the pointer leaves log_l itself unchanged, so the second filter and tex below
    // still use the unfiltered plane.
    f.prepared.base = std::make_shared<const Plane>(loc::guided_fast(*log_l, 24, 0.35f));
    f.prepared.clar = std::make_shared<const Plane>(loc::guided_fast(*log_l, 30, 0.8f));
    f.prepared.tex = log_l;
    for (int m = 0; m < 3; ++m) {
      auto alpha = std::make_shared<Plane>(Plane::uninitialized(w, h));
      raster::par_rows(alpha->pixels, w, [&](std::uint64_t y, std::span<float> row) {
        // The ramp repeats every 97 steps and covers 0 to 1 inclusive: in row 0, x = 96 gives 1.0
        // and x = 97 gives 0 again. The factor m + 1 slants each mask differently, so the three
        // don't coincide.
        for (std::uint64_t x = 0; x < row.size(); ++x) row[x] = float((x + y * (m + 1)) % 97) / 96.0f;
      });
      develop::settings::LocalAdjustments a;
      // Exposures are 0, 0.3 and 0.6; the first mask still does work through its saturation and
      // clarity.
      a.exposure = 0.3 * m;
      a.saturation = 20;
      a.clarity = 30;
      f.prepared.masks.push_back({static_cast<std::uint32_t>(m + 1), alpha, a});
      f.terms.push_back(fin::mask_terms(a));
    }
  }
  return f;
}

fin::FinishParams params(std::uint64_t w, std::uint64_t h, bool heavy) {
  fin::FinishParams p;
  p.tone = pipeline::tone::ToneMap::hdr(10, 0, 0, 1);
  // The view spans the whole image, so w and h must be those given to fixture().
  p.vig_view = {0, 0, float(w), float(h)};
  p.out_m = pipeline::output::from_rec2020(pipeline::output::OutputSpace::Srgb).to_f32();
  if (heavy) {
    develop::settings::DevelopSettings s;
    s.color.vibrance = 30;
    s.mixer.blue.hue = 20;
    p.ops = pipeline::colorops::ColorOps::make(s);
    p.highlights = -0.4f;
    p.shadows = 0.3f;
    p.clarity = 0.2f;
    p.texture = 0.2f;
    p.sharpen = 0.3f;
    p.vig_style = 0;
    p.vig_amount = -0.3f;
    p.vig_start = 0.6f;
    p.vig_width = 0.6f;
    p.vig_aspect_mix = 0.5f;
    p.vig_power = 2;
    std::array<std::vector<float>, 3> curves;
    for (auto& c : curves) {
      c.resize(fin::CURVE_N);
      // Dividing by size - 1 makes the table end exactly at 1: the first entry is 0, the last is
      // 1, and an input of 0.25 maps to about 0.5.
      for (std::size_t i = 0; i < c.size(); ++i) c[i] = std::sqrt(float(i) / (c.size() - 1));
    }
    p.curves = curves;
    p.refine_sat = 0.5f;
    p.grain = true;
    p.grain_amt = 0.03f;
    // The longer side, 6000 for the large picture and 2048 for the preview.
    p.grain_ref = double(std::max(w, h));
  }
  return p;
}

void BM_Finish(benchmark::State& state) {
  // The product is taken before the integer division, since 2 / 3 alone would be 0. A width of
  // 6000 gives 4000 rows, and 2048 gives 1365, the fraction dropped.
  const std::uint64_t w = state.range(0), h = w * 2 / 3;
  const bool heavy = state.range(1) != 0;
  const Fixture f = fixture(w, h, heavy);
  const fin::FinishParams p = params(w, h, heavy);
  for (auto _ : state) benchmark::DoNotOptimize(fin::finish_rgba8(f.prepared, p, f.terms));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(w * h));
}
// The first argument is the width, the second switches the heavy edit on.
BENCHMARK(BM_Finish)->Args({6000, 0})->Args({6000, 1})->Args({2048, 0})->Args({2048, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FinishDeep16(benchmark::State& state) {
  // The default edit has no masks, so f.terms is empty here.
  const Fixture f = fixture(6000, 4000, false);
  const fin::FinishParams p = params(6000, 4000, false);
  for (auto _ : state) {
    benchmark::DoNotOptimize(fin::finish_deep_pixels(f.prepared, p, f.terms, fin::DeepFormat::U16,
                                                     pipeline::output::OutputSpace::Srgb));
  }
}
BENCHMARK(BM_FinishDeep16)->Unit(benchmark::kMillisecond)->UseRealTime();

const Image<Rgb>& big() {
  // Built at the first call and kept until the program ends, so whichever benchmark asks first
  // pays for it, outside its timing loop.
  static const Image<Rgb> img = scene(6000, 4000);
  return img;
}

void BM_WhiteBalance(benchmark::State& state) {
  // A private copy, because the kernel is handed a modifiable image and big() is shared with the
  // other benchmarks. It is made once, so copying isn't timed.
  Image<Rgb> img = big();
  const loc::Mat3F m{{{1.1f, 0.02f, 0.0f}, {0.01f, 1.0f, 0.01f}, {0.0f, 0.03f, 1.4f}}};
  for (auto _ : state) loc::wb_gain(img, m, 1.0f);
}
BENCHMARK(BM_WhiteBalance)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GuidedFast(benchmark::State& state) {
  const Plane l = loc::log_lum_plane(big());
  for (auto _ : state) benchmark::DoNotOptimize(loc::guided_fast(l, static_cast<float>(state.range(0)), 0.35f));
}
BENCHMARK(BM_GuidedFast)->Arg(5)->Arg(24)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MedianHv(benchmark::State& state) {
  const Plane l = loc::log_lum_plane(big());
  for (auto _ : state) benchmark::DoNotOptimize(loc::median_hv(l, static_cast<std::uint32_t>(state.range(0))));
}
BENCHMARK(BM_MedianHv)->Arg(6)->Arg(24)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlaneJoin(benchmark::State& state) {
  const auto log_l = std::make_shared<const Plane>(loc::log_lum_plane(big()));
  for (auto _ : state) {
    // A new Planes for each pass, so no pass starts with planes that an earlier one left behind.
    loc::Planes planes;
    benchmark::DoNotOptimize(loc::join_planes({24.0f, 48.0f, 7.2f, 80.0f, 6}, planes, log_l, big(),
                                              develop::settings::Process::Current));
  }
}
BENCHMARK(BM_PlaneJoin)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
