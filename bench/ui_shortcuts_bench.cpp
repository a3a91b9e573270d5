// Keyboard shortcuts and the settings window on one core: the per-frame
// collection of triggered shortcuts with 20 custom bindings, without a key
// pressed and with one, a frame of the settings window's Interface tab, and
// the Import tab's camera list of a 100,000-photo catalog: taken from what
// was kept while the catalog is unchanged, and rebuilt after a change.
//
// Measured on one core of a busy machine (taskset): BM_SettingsInterfaceFrame
// 19–21 us, against 14–16 us for Dear ImGui building the same widgets
// (BM_PeerSettingsInterfaceTab of gui_imgui_peer_bench): about 1.3×.
// Later, five alternated runs on one pinned core of a quieter machine:
// 14.0 us against the peer's 13.6 us (1.03×). Now, nine alternated
// rounds (old code, new code, peer) on one pinned core of a busy machine:
// 14.0 -> 13.3 us against the peer's 14.0 us (1.02× -> 0.96× as the median
// of the rounds' ratios): the frame's widget ids are made in one reused
// buffer, registry names in one allocation, the theme previews read their
// colours in place from tokens made once per theme.
#include <benchmark/benchmark.h>

#include <string>

#include "catalog/catalog.hpp"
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

catalog::Catalog big_catalog() {
  catalog::CatalogData data;
  for (std::uint64_t i = 1; i <= 100000; ++i) {
    auto p = std::make_shared<catalog::model::Photo>();
    p->id = catalog::model::PhotoId{i};
    p->file_name = "IMG_" + std::to_string(i) + ".CR3";
    p->kind = i % 11 == 0 ? catalog::model::MediaKind::Image : catalog::model::MediaKind::Raw;
    // 40 cameras, each also written in capitals now and then.
    p->meta.camera = (i % 7 == 0 ? "CANON EOS R" : "Canon EOS R") + std::to_string(i % 40);
    data.photos.emplace(p->id, std::move(p));
  }
  return catalog::Catalog(std::move(data));
}

void camera_list(benchmark::State& state, bool changed) {
  catalog::Catalog cat = big_catalog();
  const std::vector<engine::import::CameraDefault> entries{{"canon eos r3", "p"}, {"Leica Q3", std::nullopt}};
  if (ui::panels::settings::cameras(cat, entries).size() != 41) std::abort();
  const auto builds = ui::panels::settings::camera_list_builds();
  for (auto _ : state) {
    if (changed) cat.set_revision(cat.revision() + 1);
    auto names = ui::panels::settings::cameras(cat, entries);
    benchmark::DoNotOptimize(names.data());
  }
  state.counters["rebuilds"] = static_cast<double>(ui::panels::settings::camera_list_builds() - builds);
}

void BM_CameraListUnchanged(benchmark::State& state) { camera_list(state, false); }
BENCHMARK(BM_CameraListUnchanged)->Unit(benchmark::kMicrosecond);

void BM_CameraListAfterChange(benchmark::State& state) { camera_list(state, true); }
BENCHMARK(BM_CameraListAfterChange)->Unit(benchmark::kMillisecond);

}  // namespace
