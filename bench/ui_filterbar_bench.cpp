// The filter bar on one core: a frame of the bar alone, 1400 points wide,
// in a library of 20,000 keywords with no popup open (the pickers' option
// lists are not built then), and the same frame with the keyword picker's
// popup open over the whole list.
#include <benchmark/benchmark.h>

#include <string>

#include "catalog/catalog.hpp"
#include "gui/containers.hpp"
#include "gui/context.hpp"
#include "ui/app/app.hpp"
#include "ui/panels/filterbar/filterbar.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace {

namespace model = catalog::model;

// library: 2,000 photos of ten keywords each, 20,000 keywords in all.
catalog::Catalog library() {
  catalog::Catalog c;
  for (std::uint64_t i = 0; i < 2000; ++i) {
    const model::PhotoId id = c.alloc_photo_id();
    const std::string name = "IMG_" + std::to_string(i) + ".JPG";
    model::Photo p =
        model::Photo::create(id, model::FileSource{"/Photos/" + name}, name, "JPG", 6000, 4000, "2026-01-20T10:00:00");
    p.meta.camera = "Camera " + std::to_string(i % 40);
    p.meta.lens = "Lens " + std::to_string(i % 25);
    for (std::uint64_t k = 0; k < 10; ++k) p.meta.keywords.push_back("keyword " + std::to_string(i * 10 + k));
    if (!c.apply(catalog::ops::AddPhoto{std::move(p)})) std::abort();
  }
  return c;
}

gui::RawInput input(double t) {
  gui::RawInput raw;
  raw.screen_rect = gui::Rect(gui::pos2(0, 0), gui::pos2(1400, 600));
  raw.time = t;
  raw.events.push_back(gui::Event::PointerMoved{gui::pos2(700, 400)});
  return raw;
}

void frames(benchmark::State& state, bool open) {
  ui::OmbrevalisApp app;
  app.session.catalog = library();
  if (app.caches.filter_values(app.session.catalog)->keywords.size() != 20000) std::abort();
  gui::Context ctx;
  ui::theme::apply_kind(ctx, ui::theme::ThemeKind::Charcoal);
  std::size_t widgets = 0;
  auto draw = [&](gui::Context& c) {
    gui::Ui root = gui::Ui::root(c);
    ui::panels::filterbar::show(app, root);
    widgets = ui::widgets::take_registry(c).size();
  };
  double t = 0;
  for (int i = 0; i < 3; ++i) ctx.run(input(t += 1.0 / 60), draw);  // fonts and glyphs in place
  if (open) {
    gui::open_popup(ctx, gui::Id("filter-picker").with(std::string_view("keyword")));
    for (int i = 0; i < 3; ++i) ctx.run(input(t += 1.0 / 60), draw);
  }
  // The bar, its 5 stars, 8 cells, 6 pickers and 3 buttons (and the
  // rows of the open list).
  if (widgets < 23) std::abort();
  state.counters["widgets"] = static_cast<double>(widgets);
  for (auto _ : state) {
    auto out = ctx.run(input(t += 1.0 / 60), draw);
    benchmark::DoNotOptimize(out.shapes.data());
  }
  if (gui::is_popup_open(ctx, gui::Id("filter-picker").with(std::string_view("keyword"))) != open) std::abort();
}

void BM_FilterBarFrame(benchmark::State& state) { frames(state, false); }
BENCHMARK(BM_FilterBarFrame)->Unit(benchmark::kMicrosecond);

void BM_FilterBarFrameKeywordsOpen(benchmark::State& state) { frames(state, true); }
BENCHMARK(BM_FilterBarFrameKeywordsOpen)->Unit(benchmark::kMillisecond);

}  // namespace
