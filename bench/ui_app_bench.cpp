// The application object's per-frame work: an idle frame (logic and
// drawing with nothing pending), the thumbnail queries of a grid of 10,000
// cells, the filter bar's values over 100,000 photos (built once, then a
// hit per frame) and a live brush stroke of 100 dabs with its overlay
// upload.
#include <benchmark/benchmark.h>

#include <string>

#include "catalog/catalog.hpp"
#include "gui/harness.hpp"
#include "ui/app/brush_live.hpp"
#include "ui/app/app.hpp"
#include "ui/app/caches.hpp"
#include "ui/app/render.hpp"
#include "ui/state/workspace.hpp"

namespace {

namespace model = catalog::model;

catalog::Catalog library() {
  catalog::Catalog c;
  for (std::uint64_t i = 0; i < 100000; ++i) {
    const model::PhotoId id = c.alloc_photo_id();
    const std::string name = "IMG_" + std::to_string(i) + ".JPG";
    model::Photo p = model::Photo::create(id, model::FileSource{"/Photos/" + std::to_string(i % 97) + "/" + name},
                                          name, "JPG", 6000, 4000, "2026-01-20T10:00:00");
    p.meta.camera = "Camera " + std::to_string(i % 40);
    p.meta.lens = "Lens " + std::to_string(i % 25);
    if (!c.apply(catalog::ops::AddPhoto{std::move(p)})) std::abort();
  }
  return c;
}

void BM_IdleFrame(benchmark::State& state) {
  ui::OmbrevalisApp app;
  app.state.docking = ui::docking::Workspace::default_workspace();
  gui::testing::HarnessOptions o;
  o.size = gui::vec2(1400, 800);
  gui::testing::Harness h(o, [&](gui::Ui& ui) {
    app.logic(ui.ctx());
    app.ui(ui);
  });
  for (int i = 0; i < 3; ++i) h.step();  // fonts in place
  for (auto _ : state) h.step();
}
BENCHMARK(BM_IdleFrame)->Unit(benchmark::kMillisecond);

// A grid of 10,000 cells whose thumbnails are all on their way: each cell's
// question is answered from the scheduler's maps.
void BM_ThumbnailQueries(benchmark::State& state) {
  auto renderer = ui::render::Renderer::with_worker_threads(1);
  std::vector<std::shared_ptr<const model::Photo>> photos;
  for (std::uint64_t i = 1; i <= 10000; ++i) {
    const model::PhotoId id(i);
    photos.push_back(std::make_shared<const model::Photo>(model::Photo::create(
        id, model::FileSource{"/Photos/" + std::to_string(i) + ".JPG"}, "x.JPG", "JPG", 6000, 4000,
        "2026-01-20T10:00:00")));
  }
  for (const auto& p : photos) {
    renderer.remember_thumb(p, 256, p->id.value * 7, false);
    renderer.pending[ui::render::Slot::thumb(p->id)] = {p->id.value * 7, 10};
  }
  for (auto _ : state) {
    std::size_t current = 0;
    for (const auto& p : photos) current += renderer.thumb_current(p, 256, 10) ? 1 : 0;
    benchmark::DoNotOptimize(current);
  }
}
BENCHMARK(BM_ThumbnailQueries)->Unit(benchmark::kMicrosecond);

void BM_FilterValuesBuild(benchmark::State& state) {
  const catalog::Catalog c = library();
  for (auto _ : state) {
    ui::Caches caches;
    benchmark::DoNotOptimize(caches.filter_values(c));
  }
}
BENCHMARK(BM_FilterValuesBuild)->Unit(benchmark::kMillisecond);

void BM_FilterValuesHit(benchmark::State& state) {
  const catalog::Catalog c = library();
  ui::Caches caches;
  caches.filter_values(c);
  for (auto _ : state) benchmark::DoNotOptimize(caches.filter_values(c));
}
BENCHMARK(BM_FilterValuesHit)->Unit(benchmark::kNanosecond);

void BM_BrushHundredDabs(benchmark::State& state) {
  std::vector<gui::Pos2> points;
  for (int i = 0; i < 100; ++i) points.push_back(gui::pos2(100.0f + 10.0f * static_cast<float>(i), 400.0f));
  ui::brush_live::Brush brush{1, 40, 30, 0.5f, 1, 0.8f, {255, 0, 0}};
  const gui::Rect image = gui::Rect::from_min_size(gui::pos2(0, 0), gui::vec2(1200, 800));
  std::optional<ui::brush_live::LiveStroke> slot;
  std::size_t n = 0;
  gui::testing::HarnessOptions o;
  o.size = gui::vec2(1200, 800);
  gui::testing::Harness h(o, [&](gui::Ui& ui) {
    ui::brush_live::paint(slot, ui.ctx(), ui.painter(), image, brush, std::span(points.data(), n));
  });
  n = 1;
  h.step();  // the first upload
  for (auto _ : state) {
    state.PauseTiming();
    // The renderer takes each frame's uploads; without this the queued
    // overlays would pile up and every upload would land on fresh pages.
    h.ctx().tex_manager()->take_delta();
    slot->plane.assign(slot->plane.size(), 0.0f);
    slot->stamped = 1;
    slot->last_dab.reset();
    n = points.size();
    state.ResumeTiming();
    slot->stamp(points);
    auto dirty = *slot->dirty;
    slot->texture->set_partial({dirty.x0, dirty.y0}, slot->region(dirty));
    slot->dirty.reset();
  }
}
BENCHMARK(BM_BrushHundredDabs)->Unit(benchmark::kMillisecond);

}  // namespace
