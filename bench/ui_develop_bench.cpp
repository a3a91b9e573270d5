// The develop panel's frames: the whole panel with every section and
// fold-out open (budget 1 ms), and the presets panel with 2,000 presets
// (budget 0.3 ms: the rows are virtual and the groups cached).
#include <benchmark/benchmark.h>

#include <string>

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

}  // namespace
