// The menus on one core: the whole menu tree of a library with 200 albums,
// 20 export presets and 8 recent libraries; one frame of the in-window bar
// with a 40-item menu open; 10,000 toggle commands through the command road.
#include <benchmark/benchmark.h>

#include <string>

#include "gui/harness.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/menus/menubar.hpp"
#include "ui/menus/bar_ui.hpp"
#include "ui/widgets/widgets.hpp"

namespace {

// Starts from the demo session, adds the albums through the same command call the app uses, and
// pushes presets and recent libraries straight into their lists. Each benchmark below calls this
// once before its timed loop, so none of this setup is measured.
std::unique_ptr<ui::OmbrevalisApp> library_app() {
  auto app = std::make_unique<ui::OmbrevalisApp>();
  app->session = engine::Session::with_demo();
  for (int i = 0; i < 200; ++i) {
    json::Value args = json::Value::object();
    args["name"] = "Album " + std::to_string(i);
    (void)app->session.execute("album.create", args);
  }
  for (int i = 0; i < 20; ++i)
    app->session.export_presets.push_back({"Preset " + std::to_string(i), json::Value::object()});
  for (int i = 0; i < 8; ++i) app->state.settings.recentLibraries.push_back("/nonexistent/Library " + std::to_string(i));
  // front() needs at least one visible photo, which the demo session has to supply.
  auto first = app->session.visible_cloned().front();
  json::Value sel = json::Value::object();
  sel["ids"] = json::Value(json::Array{json::Value(first.value)});
  (void)app->session.execute("library.select", sel);
  return app;
}

void BM_MenuTree(benchmark::State& state) {
  auto app = library_app();
  std::size_t nodes = 0;
  for (auto _ : state) {
    auto bar = ui::menubar::menu_bar(*app);
    nodes += bar.size();
    benchmark::DoNotOptimize(bar);
  }
  // nodes sums the top-level entries over all iterations, so the division gives the entries of one
  // bar: 9 entries built 1,000 times add up to 9,000 and are reported as 9. Nested items are not
  // counted.
  state.counters["menus"] = static_cast<double>(nodes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MenuTree)->Unit(benchmark::kMillisecond);

void BM_BarFrameWithMenuOpen(benchmark::State& state) {
  auto app = library_app();
  ui::widgets::Registry registry;
  gui::testing::HarnessOptions options;
  options.size = {1280, 1000};
  gui::testing::Harness h(options, [&](gui::Ui& root) {
    ui::widgets::take_registry(root.ctx());
    root.horizontal([&](gui::Ui& row) { ui::menubar::show_in_window(*app, row, row.available_width()); });
    // Kept outside the frame function so that the code after a step can look up where a widget was
    // drawn.
    registry = ui::widgets::take_registry(root.ctx());
  });
  // One frame has to be drawn first, as the registry is empty until then and the search for the
  // Photo menu would find nothing to click.
  h.step();
  for (const auto& [id, r] : registry)
    if (id == "menu:Photo") h.click_at(r.center());
  h.run();
  for (auto _ : state) h.step();
}
BENCHMARK(BM_BarFrameWithMenuOpen)->Unit(benchmark::kMillisecond);

void BM_TenThousandToggles(benchmark::State& state) {
  auto app = library_app();
  const json::Value none = json::Value::object();
  for (auto _ : state) {
    // The reported time covers the whole batch, so 1 ms means 100 ns a command. The even count
    // brings a toggle back to its starting state for the next iteration.
    for (int i = 0; i < 10'000; ++i) benchmark::DoNotOptimize(app->run_typed("view.histogram", none));
  }
}
BENCHMARK(BM_TenThousandToggles)->Unit(benchmark::kMillisecond);

}  // namespace
