// The mask commands and the masking page: mask.adjust and a 40-point
// mask.brushStroke into a mask of 200 strokes on a library of 100,000
// photos (goal: at most 0.3 ms each); mask.sampleColor on a 24-megapixel
// photo (goal: at most 15 ms); spot.findDust on a 24-megapixel photo
// (goal: at most 150 ms); one frame of the masking page with 20 masks of 5
// components (goal: at most 0.3 ms).
//
// The brush painting latency (a stroke's command and the 1600-pixel draft
// render, against the same render of a photo without the mask: goal 1.2×
// plus 8 ms) and the mask's coverage and blend at 24 megapixels against
// vips (goal 0.5×) run on all cores (eight pinned, alternated runs of the
// old and new code, medians of 20 strokes):
//   BM_BrushLatency1600    at a load of about 40, the stroke 28.0-30.5 ms
//                          against 21.3-27.7 ms for the plain render (budget
//                          33.5-41.2 ms); before 76-103 ms against 23.5-39 ms.
//                          Stage medians: the mask stage 37 -> 1.5 ms (the
//                          brush's strokes are kept per output geometry, so
//                          a stroke paints only its own 80 dabs over the kept
//                          coverage), the finish 35 -> 11 ms (the plain
//                          render's 12-13: masks that change only the
//                          exposure take the four-pixel plain road with each
//                          pixel's factor), the log luminance 2.4 -> 0 ms
//                          (such masks read none). At a load of 25 to 100 the
//                          stroke stayed within 1.00-1.13× the plain render.
//   BM_MaskBlend24MPAgainstVips  1,053 ms against vips's 5,597 (0.19×;
//                          0.40× before, at a load of 40).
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

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/testing.hpp"
#include "catalog/testing.hpp"
#include "develop/settings.hpp"
#include "engine/media/media.hpp"
#include "engine/session/session.hpp"
#include "gui/harness.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/panels/masking/masking.hpp"
#include "simd_form.hpp"

namespace {

using catalog::model::PhotoId;
namespace sh = develop::settings::shape;

json::Value parse(std::string_view text) { return json::parse(text).value(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

engine::Session library_of(std::uint64_t photos) {
  engine::Session s;
  for (std::uint64_t i = 1; i <= photos; ++i)
    catalog::testing::must(s.catalog, catalog::ops::AddPhoto{catalog::testing::photo(i)});
  s.selection = engine::view::Selection::single(PhotoId{1});
  return s;
}

// set_brush_mask: photo 1's masks become one brush mask of `strokes`
// strokes of 40 points each, `dy` apart, with the mask's exposure (none at
// all for 0 strokes); the mask is selected.
void set_brush_mask(engine::Session& s, int strokes, double dy, double size, double exposure) {
  develop::settings::DevelopSettings d = *s.develop_of(PhotoId{1});
  d.masks.clear();
  if (strokes > 0) {
    develop::settings::Mask m;
    m.id = 1;
    m.adjust.exposure = exposure;
    sh::Brush brush;
    for (int k = 0; k < strokes; ++k) {
      develop::settings::BrushStroke stroke;
      stroke.size = size;
      for (int i = 0; i < 40; ++i) stroke.points.push_back({0.1 + 0.02 * i, 0.1 + dy * k});
      brush.strokes.push_back(std::move(stroke));
    }
    develop::settings::MaskComponent c;
    c.shape = develop::settings::MaskShape(std::move(brush));
    m.components.push_back(std::move(c));
    d.masks.push_back(std::move(m));
  }
  if (!s.set_develop(PhotoId{1}, catalog::model::make_settings(std::move(d)), "Brush")) std::abort();
  s.selected_mask = strokes > 0 ? std::optional<std::uint32_t>(1) : std::nullopt;
  s.queued_ops.clear();
}

// A mask of 200 brush strokes of 40 points each on photo 1.
void with_brush_mask(engine::Session& s) { set_brush_mask(s, 200, 0.004, develop::settings::BrushStroke{}.size, 0.0); }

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

// The 24-megapixel picture with a brush mask of 20 strokes and exposure +1
// on photo 1, or without any mask.
engine::Session twenty_strokes(bool mask) {
  auto s = library_of(1);
  install_24mp(s);
  set_brush_mask(s, mask ? 20 : 0, 0.04, 0.04, 1.0);
  return s;
}

// Painting latency: a brush stroke's command and the 1600-pixel draft
// render that shows it, against the same render after an edit on a photo
// without the mask (goal: at most 1.2× that plus 8 ms). Alternately, one of
// each per iteration; the two times are counters (ms, medians).
void BM_BrushLatency1600(benchmark::State& state) {
  auto masked = twenty_strokes(true);
  auto plain = twenty_strokes(false);
  const auto start = masked.develop_of(PhotoId{1});
  // Each iteration paints a stroke of its own (the same length, a little
  // lower each time), as a painter never repeats one exactly: a kept
  // coverage of the very same strokes would leave nothing to paint.
  std::vector<json::Value> strokes;
  for (int k = 0; k < 64; ++k) {
    std::string stroke = R"({"points":[)";
    for (int i = 0; i < 40; ++i)
      stroke += (i ? "," : "") + std::string("[") + std::to_string(0.2 + 0.01 * i) + "," + std::to_string(0.45 + 0.002 * k) + "]";
    strokes.push_back(parse(stroke + "]}"));
  }
  std::size_t next = 0;
  for (auto* s : {&masked, &plain})
    if (!s->render_now(PhotoId{1}, 1600, 1600)) return state.SkipWithError("the first render failed");
  std::vector<double> with, without;
  double v = 0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const json::Value& params = strokes[next++ % strokes.size()];
    auto t0 = Clock::now();
    if (!masked.execute("mask.brushStroke", params) || !masked.render_now(PhotoId{1}, 1600, 1600))
      return state.SkipWithError("the stroke's render failed");
    with.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    v = v > 0.5 ? 0 : v + 0.01;
    t0 = Clock::now();
    if (!plain.execute("develop.set", json::Value(json::Object{{"control", "light.exposure"}, {"value", v}})) ||
        !plain.render_now(PhotoId{1}, 1600, 1600))
      return state.SkipWithError("the plain render failed");
    without.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    state.PauseTiming();
    if (!masked.set_develop(PhotoId{1}, start, "Brush")) return state.SkipWithError("reset failed");
    masked.queued_ops.clear();
    state.ResumeTiming();
  }
  const double a = median(with), b = median(without);
  state.counters["strokeMs"] = a;
  state.counters["plainMs"] = b;
  state.counters["budgetMs"] = 1.2 * b + 8;
}
BENCHMARK(BM_BrushLatency1600)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// The mask's coverage and blend on the 24-megapixel picture: what the
// 20-stroke mask with exposure +1 adds to a full-size render (the render
// with it minus the render without), against vips blurring the same mask,
// brightening the picture and blending the two by the mask (gaussblur,
// linear, ifthenelse; goal: at most 0.5× vips). Alternately; counters in ms.
void BM_MaskBlend24MPAgainstVips(benchmark::State& state) {
  if (std::system("command -v vips >/dev/null 2>&1") != 0) return state.SkipWithError("vips is not installed");
  auto masked = twenty_strokes(true);
  auto plain = twenty_strokes(false);
  // vips's inputs: the picture as 32-bit floats and the strokes as a hard
  // 8-bit mask of the same size, written once.
  const std::string dir = std::filesystem::temp_directory_path() / ("ov-masks-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The files come to more than a gigabyte: removed however the row ends.
  struct Removed {
    std::string dir;
    ~Removed() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } removed{dir};
  {
    auto pic = masked.render_now(PhotoId{1}, 6000, 6000);
    if (!pic) return state.SkipWithError("the full render failed");
    if (pic->image.width != 6000 || pic->image.height != 4000)
      return state.SkipWithError("the full render is not 6000 × 4000");
    std::ofstream f(dir + "/pic.raw", std::ios::binary);
    for (const auto& px : pic->image.pixels) {
      const float rgb[3] = {px[0] / 255.0f, px[1] / 255.0f, px[2] / 255.0f};
      f.write(reinterpret_cast<const char*>(rgb), sizeof rgb);
    }
    std::vector<std::uint8_t> mask(6000 * 4000, 0);
    for (int k = 0; k < 20; ++k)
      for (int i = 0; i < 40; ++i) {
        const double cx = (0.1 + 0.02 * i) * 6000, cy = (0.1 + 0.04 * k) * 4000, r = 0.04 * 6000;
        for (int y = std::max(0, int(cy - r)); y < std::min(4000, int(cy + r)); ++y)
          for (int x = std::max(0, int(cx - r)); x < std::min(6000, int(cx + r)); ++x)
            if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) mask[std::size_t(y) * 6000 + x] = 255;
      }
    std::ofstream(dir + "/mask.raw", std::ios::binary).write(reinterpret_cast<const char*>(mask.data()), mask.size());
  }
  const std::string prep = "cd '" + dir + "' && vips rawload pic.raw pic.v 6000 4000 12 && vips copy pic.v picf.v "
                           "--bands 3 --format float --interpretation scrgb && vips rawload mask.raw mask.v 6000 4000 1";
  if (std::system((prep + " >/dev/null 2>&1").c_str()) != 0) return state.SkipWithError("vips could not load the inputs");
  const std::string run = "cd '" + dir + "' && vips gaussblur mask.v soft.v 60 && vips linear picf.v bright.v 2 0 && "
                          "vips ifthenelse soft.v bright.v picf.v out.v --blend >/dev/null";
  for (auto* s : {&masked, &plain})
    if (!s->render_now(PhotoId{1}, 6000, 6000)) return state.SkipWithError("the full render failed");
  std::vector<double> ours, theirs;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!masked.render_now(PhotoId{1}, 6000, 6000)) return state.SkipWithError("render failed");
    const double a = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    t0 = Clock::now();
    if (!plain.render_now(PhotoId{1}, 6000, 6000)) return state.SkipWithError("render failed");
    const double b = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    ours.push_back(a - b);
    t0 = Clock::now();
    if (std::system(run.c_str()) != 0) return state.SkipWithError("vips failed");
    theirs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  state.counters["maskMs"] = median(ours);
  state.counters["vipsMs"] = median(theirs);
  state.counters["ratio"] = median(ours) / std::max(median(theirs), 1e-9);
}
BENCHMARK(BM_MaskBlend24MPAgainstVips)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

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
