// Masks and retouching at camera size: one mask of ten components (the
// shapes that need no AI model) over a 24-megapixel image, one brush stroke
// of 1,000 points as a mask, and a fill spot completing a 200 × 200 hole in
// a 24-megapixel image. Everything runs on the shared pool, so real time is
// what counts.
#include <benchmark/benchmark.h>

#include <cmath>

#include "pipeline/geometry.hpp"
#include "pipeline/local.hpp"
#include "pipeline/masks.hpp"
#include "pipeline/spots.hpp"

namespace {

namespace pl = pipeline;
namespace ds = develop::settings;
namespace shape = ds::shape;
using raster::Image;
using raster::Rgb;

// Spot sizes here are written as a fraction of kW, the longer side, so a size in pixels is divided
// by it first.
constexpr std::uint64_t kW = 6000, kH = 4000;

Image<Rgb> picture() {
  auto out = Image<Rgb>::uninitialized(kW, kH);
  // The buffer starts uninitialized, so the callback must assign each pixel of its row. It writes
  // nowhere else, which lets rows run in parallel.
  raster::par_rows(out.pixels, kW, [&](std::uint64_t y, std::span<Rgb> row) {
    for (std::uint64_t x = 0; x < row.size(); ++x) {
      const float u = float(x) / kW, v = float(y) / kH;
      // t stays within 0 to 1, so red runs from 0.05 to at most 0.55 and blue from 0.1 to at most
      // 0.4.
      const float t = 0.5f + 0.5f * std::sin(40.0f * u) * std::cos(30.0f * v);
      row[x] = Rgb{0.05f + 0.5f * u * t, 0.08f + 0.3f * v, 0.1f + 0.3f * (1.0f - u) * t};
    }
  });
  return out;
}

// Members initialize in declaration order: log_l is computed from image, so image must stay above
// it. inputs() hands out pointers into this object, which therefore has to outlive their use.
// mattes stays empty.
struct Fixture {
  pl::geometry::Frame frame = pl::geometry::Frame::with_lens(kW, kH, ds::DevelopSettings{}, true, std::nullopt);
  Image<Rgb> image = picture();
  pl::Plane log_l = pl::local::log_lum_plane(image);
  pl::masks::Mattes mattes;
  pl::masks::Inputs inputs() const { return {&frame, kW, kH, &image, 0.0f, &log_l, &mattes}; }
};

// Built on the first call and then shared by the benchmarks, which each fetch it before their
// timed loop so that its cost isn't measured. It is const, so code that alters the picture must
// work on a copy.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

ds::MaskComponent component(ds::MaskShape s, ds::MaskOp op = ds::MaskOp::Add) {
  ds::MaskComponent c;
  c.shape = std::move(s);
  c.op = op;
  return c;
}

// The path has the same extent whatever the count; more points only lie closer together. t stops
// short of 1: with 1,000 points x advances by 0.0008 from 0.1 to 0.8992, with 100 by 0.008.
ds::BrushStroke stroke(std::size_t points) {
  ds::BrushStroke s;
  s.size = 0.02;
  s.feather = 60;
  for (std::size_t i = 0; i < points; ++i) {
    const double t = static_cast<double>(i) / static_cast<double>(points);
    s.points.push_back({0.1 + 0.8 * t, 0.5 + 0.3 * std::sin(12.0 * t)});
  }
  return s;
}

// BM_MaskComponent picks entries by position, so reordering them changes what its arguments mean,
// and adding one means changing its bound of 10 and its DenseRange too.
std::vector<ds::MaskComponent> ten_components() {
  return {
      component(shape::Linear{{0.0, 0.2}, {0.0, 0.6}}),
      component(shape::Radial{{0.5, 0.5}, 0.3, 0.2, 15.0, 50.0, false}),
      component(shape::Radial{{0.2, 0.7}, 0.1, 0.1, 0.0, 80.0, true}, ds::MaskOp::Subtract),
      component(shape::LuminanceRange{0.2, 0.7, 0.1, 0.1}, ds::MaskOp::Intersect),
      component(shape::ColorRange{{{0.6, 0.05, 0.02}, {0.5, -0.03, -0.05}}, 30.0}),
      component(shape::Linear{{0.9, 0.0}, {0.6, 0.3}}, ds::MaskOp::Subtract),
      component(shape::Radial{{0.8, 0.3}, 0.15, 0.25, -30.0, 30.0, false}),
      component(shape::Brush{{stroke(100)}}),
      component(shape::LuminanceRange{0.05, 0.95, 0.05, 0.05}, ds::MaskOp::Intersect),
      component(shape::Linear{{0.5, 1.0}, {0.5, 0.8}}),
  };
}

void BM_MaskOfTenComponents(benchmark::State& state) {
  const auto& f = fixture();
  ds::Mask m;
  m.id = 1;
  m.components = ten_components();
  m.refine = 30;
  for (auto _ : state) {
    auto e = pl::masks::evaluate_one(m, f.inputs());
    benchmark::DoNotOptimize(&e);
  }
}
BENCHMARK(BM_MaskOfTenComponents)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each of the ten components alone (argument: its position), and the edge
// refinement of a mask (argument 10).
void BM_MaskComponent(benchmark::State& state) {
  const auto& f = fixture();
  const auto all = ten_components();
  ds::Mask m;
  m.id = 1;
  if (state.range(0) < 10) {
    // The entry keeps its own op: positions 2 and 5 still subtract, 3 and 8 still intersect, with
    // no component before them.
    m.components = {all[static_cast<std::size_t>(state.range(0))]};
  } else {
    // Same component as argument 0, so the difference between the two times is the cost of
    // refinement.
    m.components = {all[0]};
    m.refine = 30;
  }
  for (auto _ : state) {
    auto e = pl::masks::evaluate_one(m, f.inputs());
    benchmark::DoNotOptimize(&e);
  }
}
BENCHMARK(BM_MaskComponent)->DenseRange(0, 10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BrushStrokeOf1000Points(benchmark::State& state) {
  const auto& f = fixture();
  // Built once outside the loop; shape_alpha is then called on the shape directly, without a mask,
  // an op or refinement.
  const ds::MaskShape brush = shape::Brush{{stroke(1000)}};
  for (auto _ : state) {
    auto alpha = pl::masks::shape_alpha(brush, f.inputs());
    benchmark::DoNotOptimize(alpha.pixels.data());
  }
}
BENCHMARK(BM_BrushStrokeOf1000Points)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FillA200PixelHole(benchmark::State& state) {
  const auto& f = fixture();
  ds::Spot spot;
  spot.mode = ds::SpotMode::Fill;
  spot.points = {{0.5, 0.5}};
  spot.size = 100.0 / static_cast<double>(kW);  // radius 100: a 200-pixel hole
  spot.feather = 0;
  for (auto _ : state) {
    // The fill writes into its image, so each iteration needs an unretouched copy; the clock is
    // stopped while that copy is made.
    state.PauseTiming();
    Image<Rgb> work = f.image;
    state.ResumeTiming();
    pl::spots::apply(work, {spot}, f.frame, static_cast<double>(kW));
    benchmark::DoNotOptimize(work.pixels.data());
  }
}
BENCHMARK(BM_FillA200PixelHole)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
