// The develop panel's frames: the whole panel with every section and
// fold-out open (budget 1 ms), and the presets panel with 2,000 presets
// (budget 0.3 ms: the rows are virtual and the groups cached). Then a slider
// drag on a 24-megapixel DNG (the benchmarks' mosaic) whose source is
// decoded and kept as when the photo is open: from a dragged frame's
// develop.set to the full-quality fit picture (1600 × 1067), budget 100 ms,
// alternating exposure, temperature and the tone curve.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "catalog/testing.hpp"
#include "mosaic.hpp"
#include "raw/dngwrite.hpp"

#include "gui/harness.hpp"
#include "ui/app/app.hpp"
#include "ui/panels/edit/edit.hpp"
#include "ui/panels/presets/presets.hpp"

namespace {

void BM_DevelopPanelAllOpen(benchmark::State& state) {
  ui::OmbrevalisApp app;
  app.session = engine::Session::with_demo();
  app.state.openSections = {"light", "color", "effects", "detail", "optics", "calibration"};
  app.state.openFlyouts = {"curve", "mixer", "pointColor", "grading", "defringe", "sdrRendition"};
  app.state.curveChannel = "master";
  gui::testing::HarnessOptions o;
  o.size = gui::vec2(300, 6000);
  gui::testing::Harness h(o, [&](gui::Ui& ui) {
    ui.style_mut().spacing.item_spacing.y = 0;
    ui::panels::edit::show(app, ui, *app.session.active());
  });
  for (int i = 0; i < 3; ++i) h.step();
  for (auto _ : state) h.step();
}
BENCHMARK(BM_DevelopPanelAllOpen)->Unit(benchmark::kMillisecond);

void BM_PresetsPanel2000(benchmark::State& state) {
  ui::OmbrevalisApp app;
  app.session = engine::Session::with_demo();
  for (int i = 0; i < 2000; ++i) {
    develop::presets::Preset p;
    p.id = "user." + std::to_string(i);
    p.name = "Preset " + std::to_string(i);
    p.group = "Group " + std::to_string(i % 20);
    p.settings = json::Value::object();
    app.session.presets.push_back(std::move(p));
  }
  ++app.session.preset_generation;
  gui::testing::HarnessOptions o;
  o.size = gui::vec2(300, 900);
  gui::testing::Harness h(o, [&](gui::Ui& ui) { ui::panels::presets::show(app, ui); });
  for (int i = 0; i < 3; ++i) h.step();
  for (auto _ : state) h.step();
}
BENCHMARK(BM_PresetsPanel2000)->Unit(benchmark::kMillisecond);

namespace fs = std::filesystem;

const std::string& dng_path() {
  static const std::string path = [] {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    const fs::path folder = base / ("ov-ui-develop-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    auto bytes = raw::dngwrite::write_dng(bench_mosaic::mosaic(), {});
    const fs::path p = folder / "24mp.dng";
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::path(dng_path()).parent_path(), ec);
    });
    return p.string();
  }();
  return path;
}

void BM_DragToFitPicture24MpDng(benchmark::State& state) {
  engine::Session s;
  s.with_fs();
  auto p = catalog::testing::photo(1, dng_path());
  p.file_size = fs::file_size(dng_path());
  p.kind = catalog::model::MediaKind::Raw;
  p.format = "DNG";
  p.develop = catalog::model::make_settings(p.camera_defaults());
  catalog::testing::must(s.catalog, catalog::ops::AddPhoto{p});
  (void)s.execute("library.select", json::Value(json::Object{{"ids", json::Array{json::Value(1)}}}));
  if (!s.render_now(p.id, 1600, 1600)) state.SkipWithError("the first render failed");
  std::size_t i = 0;
  for (auto _ : state) {
    const double v = static_cast<double>(i % 7) / 7.0;
    json::Value set;
    switch (i++ % 3) {
      case 0: set = json::Object{{"control", "light.exposure"}, {"value", v}}; break;
      case 1: set = json::Object{{"control", "wb.temp"}, {"value", 5000 + 1000 * v}}; break;
      default:
        (void)s.execute("develop.curve",
                        json::Value(json::Object{{"channel", "master"},
                                                 {"points", json::Array{json::Array{0.0, 0.0}, json::Array{0.5, 0.45 + 0.1 * v},
                                                                        json::Array{1.0, 1.0}}}}));
        break;
    }
    if (!set.is_null()) (void)s.execute("develop.set", set);
    auto r = s.render_now(p.id, 1600, 1600);
    if (!r) state.SkipWithError(r.error().c_str());
  }
}
BENCHMARK(BM_DragToFitPicture24MpDng)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
