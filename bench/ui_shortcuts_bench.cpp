// Keyboard shortcuts and the settings window on one core: the per-frame
// collection of triggered shortcuts with 20 custom bindings, without a key
// pressed and with one, and a frame of the settings window's Interface tab.
#include <benchmark/benchmark.h>

#include <string>

#include "gui/context.hpp"
#include "ui/app/app.hpp"
#include "ui/menus/shortcuts.hpp"
#include "ui/panels/settings/settings.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace {

ui::shortcuts::KeyMap twenty() {
  ui::shortcuts::KeyMap map;
  std::size_t n = 0;
  for (const auto& b : ui::shortcuts::bindables()) {
    if (n == 20) break;
    map[b.id] = "Cmd+Alt+F" + std::to_string(1 + n++);
  }
  return map;
}

void collect(benchmark::State& state, bool pressed) {
  const auto keymap = twenty();
  std::vector<gui::Event> events;
  events.push_back(gui::Event::PointerMoved{gui::pos2(10, 10)});
  if (pressed) events.push_back(gui::Event::Key{gui::Key::Num5, std::nullopt, true, false, {}});
  ui::shortcuts::CollectOptions options;
  auto warm = ui::shortcuts::collect(events, {}, keymap, options);
  if (pressed != !warm.empty()) std::abort();
  for (auto _ : state) {
    auto out = ui::shortcuts::collect(events, {}, keymap, options);
    benchmark::DoNotOptimize(out.actions.data());
  }
}

void BM_ShortcutsNoKey(benchmark::State& state) { collect(state, false); }
BENCHMARK(BM_ShortcutsNoKey)->Unit(benchmark::kMicrosecond);

void BM_ShortcutsKeyPressed(benchmark::State& state) { collect(state, true); }
BENCHMARK(BM_ShortcutsKeyPressed)->Unit(benchmark::kMicrosecond);

gui::RawInput input(double t) {
  gui::RawInput raw;
  raw.screen_rect = gui::Rect(gui::pos2(0, 0), gui::pos2(1600, 1000));
  raw.time = t;
  raw.events.push_back(gui::Event::PointerMoved{gui::pos2(20, 900)});
  return raw;
}

void BM_SettingsInterfaceFrame(benchmark::State& state) {
  ui::OmbrevalisApp app;
  gui::Context ctx;
  ui::theme::apply_kind(ctx, ui::theme::ThemeKind::Charcoal);
  std::string tab = "interface";
  std::size_t widgets = 0;
  auto draw = [&](gui::Context& c) {
    gui::Ui root = gui::Ui::root(c);
    ui::panels::settings::body(app, root, tab);
    widgets = ui::widgets::take_registry(c).size();
  };
  double t = 0;
  for (int i = 0; i < 3; ++i) ctx.run(input(t += 1.0 / 60), draw);
  if (widgets < 20) std::abort();
  state.counters["widgets"] = static_cast<double>(widgets);
  for (auto _ : state) {
    auto out = ctx.run(input(t += 1.0 / 60), draw);
    benchmark::DoNotOptimize(out.shapes.data());
  }
}
BENCHMARK(BM_SettingsInterfaceFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
