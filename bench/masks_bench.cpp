// The mask commands and the masking page: mask.adjust and a 40-point
// mask.brushStroke into a mask of 200 strokes on a library of 100,000
// photos (goal: at most 0.3 ms each); mask.sampleColor on a 24-megapixel
// photo (goal: at most 15 ms); spot.findDust on a 24-megapixel photo
// (goal: at most 150 ms); one frame of the masking page with 20 masks of 5
// components (goal: at most 0.3 ms).
//
// One pinned core of a busy machine, alternated runs:
//   BM_MaskAdjust          189 us (603 before)  The catalog's check that an op
//   BM_MaskBrushStroke40   182 us (587 before)  reads back looks at a settings
//                          record shared by the change and its history step
//                          once, and keeps the way to a bad number only when
//                          it has met one.
//   BM_MaskSampleColor24MP 0.71 ms (62-65 ms before, alternated runs): the
//                          stand-in loader answers the thumbnail level with
//                          the whole 24-megapixel picture. The session keeps
//                          that level at its own size (512 on the long
//                          edge), reduced once as it is decoded, so each
//                          sample after the first renders the 384-pixel
//                          sampling plan from the cached 512-pixel source;
//                          before, the picture, too big for the source
//                          cache, was loaded and resampled on every call.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>

#include "base/testing.hpp"
#include "catalog/testing.hpp"
#include "develop/settings.hpp"
#include "engine/media/media.hpp"
#include "engine/session/session.hpp"
#include "gui/harness.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/panels/masking/masking.hpp"

namespace {

using catalog::model::PhotoId;
namespace sh = develop::settings::shape;

json::Value parse(std::string_view text) { return json::parse(text).value(); }

engine::Session library_of(std::uint64_t photos) {
  engine::Session s;
  for (std::uint64_t i = 1; i <= photos; ++i)
    catalog::testing::must(s.catalog, catalog::ops::AddPhoto{catalog::testing::photo(i)});
  s.selection = engine::view::Selection::single(PhotoId{1});
  return s;
}

// A mask of 200 brush strokes of 40 points each on photo 1.
void with_brush_mask(engine::Session& s) {
  develop::settings::DevelopSettings d = *s.develop_of(PhotoId{1});
  develop::settings::Mask m;
  m.id = 1;
  sh::Brush brush;
  for (int k = 0; k < 200; ++k) {
    develop::settings::BrushStroke stroke;
    for (int i = 0; i < 40; ++i) stroke.points.push_back({0.1 + 0.02 * i, 0.1 + 0.004 * k});
    brush.strokes.push_back(std::move(stroke));
  }
  develop::settings::MaskComponent c;
  c.shape = develop::settings::MaskShape(std::move(brush));
  m.components.push_back(std::move(c));
  d.masks.push_back(std::move(m));
  if (!s.set_develop(PhotoId{1}, catalog::model::make_settings(std::move(d)), "Brush")) std::abort();
  s.selected_mask = 1;
  s.queued_ops.clear();
}

void BM_MaskAdjust(benchmark::State& state) {
  auto s = library_of(100'000);
  with_brush_mask(s);
  double v = 0;
  for (auto _ : state) {
    v = v > 3 ? 0 : v + 0.01;
    json::Value p = json::Object{{"values", json::Object{{"exposure", v}}}};
    if (!s.execute("mask.adjust", p)) state.SkipWithError("mask.adjust failed");
    state.PauseTiming();
    if (s.undo.size() > 200) s.undo.erase(s.undo.begin(), s.undo.begin() + 100);
    s.queued_ops.clear();
    s.journal.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MaskAdjust)->Unit(benchmark::kMicrosecond);

void BM_MaskBrushStroke40(benchmark::State& state) {
  auto s = library_of(100'000);
  with_brush_mask(s);
  std::string stroke = R"({"points":[)";
  for (int i = 0; i < 40; ++i) stroke += (i ? "," : "") + std::string("[") + std::to_string(0.2 + 0.01 * i) + ",0.5]";
  stroke += "]}";
  const json::Value params = parse(stroke);
  const auto start = s.develop_of(PhotoId{1});
  for (auto _ : state) {
    if (!s.execute("mask.brushStroke", params)) state.SkipWithError("mask.brushStroke failed");
    state.PauseTiming();
    // Back to 200 strokes, so that every stroke meets the same mask.
    if (!s.set_develop(PhotoId{1}, start, "Brush")) state.SkipWithError("reset failed");
    if (s.undo.size() > 200) s.undo.erase(s.undo.begin(), s.undo.begin() + 100);
    s.queued_ops.clear();
    s.journal.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MaskBrushStroke40)->Unit(benchmark::kMicrosecond);

// A 6000 × 4000 smooth picture with a few soft dark spots.
void install_24mp(engine::Session& s) {
  s.media.file_loader = std::make_shared<const engine::media::FileLoader>(
      [](const std::string&, std::uint64_t) -> std::expected<engine::media::LoadedFile, std::string> {
        const std::uint64_t w = 6000, h = 4000;
        auto img = raster::Image<raster::Rgb>::from_fn(w, h, [&](std::uint64_t x, std::uint64_t y) {
          float v = 0.2f + 0.3f * static_cast<float>(x) / static_cast<float>(w);
          for (double cx : {1000.0, 3000.0, 5000.0}) {
            const double d = std::hypot(static_cast<double>(x) - cx, static_cast<double>(y) - 2000.0);
            if (d < 60) v *= static_cast<float>(1.0 - 0.3 * std::exp(-(d * d) / (2 * 20.0 * 20.0)));
          }
          return raster::Rgb{v, v, v};
        });
        return engine::media::LoadedFile{std::make_shared<const raster::Image<raster::Rgb>>(std::move(img)),
                                         engine::media::SourceInfo{}};
      });
}

void BM_MaskSampleColor24MP(benchmark::State& state) {
  auto s = library_of(1);
  install_24mp(s);
  if (!s.execute("mask.add", parse(R"({"kind":"colorRange"})"))) std::abort();
  const json::Value params = parse(R"({"x":0.3,"y":0.5})");
  if (!s.execute("mask.sampleColor", params)) state.SkipWithError("mask.sampleColor failed");
  for (auto _ : state) {
    if (!s.execute("mask.sampleColor", params)) state.SkipWithError("mask.sampleColor failed");
  }
}
BENCHMARK(BM_MaskSampleColor24MP)->Unit(benchmark::kMillisecond);

void BM_SpotFindDust24MP(benchmark::State& state) {
  auto s = library_of(1);
  install_24mp(s);
  const json::Value params = parse(R"({"add":false})");
  if (!s.execute("spot.findDust", params)) state.SkipWithError("spot.findDust failed");
  for (auto _ : state) {
    if (!s.execute("spot.findDust", params)) state.SkipWithError("spot.findDust failed");
  }
}
BENCHMARK(BM_SpotFindDust24MP)->Unit(benchmark::kMillisecond);

// One frame of the page with 20 masks of 5 components, the 10th selected.
void BM_MaskingPageFrame(benchmark::State& state) {
  ui::OmbrevalisApp app;
  app.session = engine::Session::with_demo();
  const PhotoId photo = *app.session.active();
  develop::settings::DevelopSettings d = *app.session.develop_of(photo);
  for (std::uint32_t i = 1; i <= 20; ++i) {
    develop::settings::Mask m;
    m.id = i;
    m.name = "Mask " + std::to_string(i);
    for (int k = 0; k < 5; ++k) {
      develop::settings::MaskComponent c;
      c.shape = develop::settings::MaskShape(sh::Radial{{0.5, 0.5}, 0.2, 0.1, 0, 50, false});
      m.components.push_back(std::move(c));
    }
    d.masks.push_back(std::move(m));
  }
  if (!app.session.set_develop(photo, catalog::model::make_settings(std::move(d)), "Edit")) std::abort();
  app.session.selected_mask = 10;
  gui::testing::Harness h(gui::testing::HarnessOptions{{300, 2400}, 1, std::nullopt, true,
                                                       gui::Color32::from_rgb(12, 12, 12), {}},
                          [&](gui::Ui& root) { ui::panels::masking::show(app, root, photo); });
  h.run();
  for (auto _ : state) h.step();
}
BENCHMARK(BM_MaskingPageFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
