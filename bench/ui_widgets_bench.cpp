// The widget kit on one core: a translation look-up (and how many
// allocations it makes once warm), a develop-panel frame of 60 sliders,
// 10 section headers and 40 icons, and a 100,000-character name elided to
// a sidebar row: in a frame after the one that laid it out (as a name
// drawn every frame is), and with its one layout counted in.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "develop/controls.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/icons.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}

// Counting allocations: every operator new of the program passes here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

void BM_TrLookup(benchmark::State& state) {
  ui::i18n::set_language(ui::i18n::Locale::De);
  benchmark::DoNotOptimize(ui::i18n::tr("Sunday"));  // builds the catalogs and this thread's index
  std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ui::i18n::tr("Click to type a value"));
    benchmark::DoNotOptimize(ui::i18n::tr("not in any catalog"));
  }
  state.counters["allocations"] = static_cast<double>(g_allocations.load() - before);
  state.SetItemsProcessed(state.iterations() * 2);
  ui::i18n::set_language(ui::i18n::Locale::En);
}
BENCHMARK(BM_TrLookup);

gui::RawInput input(double t) {
  gui::RawInput raw;
  raw.screen_rect = gui::Rect(gui::pos2(0, 0), gui::pos2(1280, 3200));
  raw.time = t;
  raw.events.push_back(gui::Event::PointerMoved{gui::pos2(100, 300)});
  return raw;
}

void BM_DevelopPanelFrame(benchmark::State& state) {
  gui::Context ctx;
  ui::theme::apply_kind(ctx, ui::theme::ThemeKind::Charcoal);
  std::vector<const develop::controls::ControlSpec*> specs;
  for (std::size_t i = 0; i < 60; ++i) specs.push_back(&develop::controls::CONTROLS[i]);
  std::vector<double> values(60, 0.0);
  auto app = [&](gui::Context& c) {
    gui::Ui ui = gui::Ui::root(c);
    gui::Ui panel = ui.child_ui(gui::Rect(gui::pos2(0, 0), gui::pos2(300, 3200)), gui::Layout::top_down());
    for (std::size_t s = 0; s < 10; ++s) {
      ui::widgets::section_header(panel, "section" + std::to_string(s), "Light", true, ui::widgets::Eye::On);
      for (std::size_t k = 0; k < 6; ++k) {
        std::size_t i = s * 6 + k;
        auto out = ui::widgets::slider(panel, *specs[i], true, std::nullopt, values[i]);
        if (out.value) values[i] = *out.value;
      }
    }
    auto painter = ui.painter();
    for (std::size_t i = 0; i < 40; ++i)
      ui::icons::paint_with(painter, gui::Rect::from_min_size(gui::pos2(320, 20.0f * static_cast<float>(i)), gui::vec2(16, 16)),
                            static_cast<ui::icons::Icon>(i % ui::icons::ICON_COUNT), gui::colors::WHITE);
    ui::widgets::take_registry(c);
  };
  double t = 0;
  for (int i = 0; i < 3; ++i) ctx.run(input(t += 1.0 / 60), app);
  for (auto _ : state) {
    auto out = ctx.run(input(t += 1.0 / 60), app);
    benchmark::DoNotOptimize(out.shapes.data());
  }
}
BENCHMARK(BM_DevelopPanelFrame)->Unit(benchmark::kMicrosecond);

// A path-like name of 100,000 characters: folders of twenty letters.
std::string long_name(std::size_t salt) {
  std::string s = std::to_string(salt);
  while (s.size() < 100000) s += (s.size() % 21 == 20) ? '/' : static_cast<char>('a' + s.size() % 26);
  s.resize(100000);
  return s;
}

void elide_frames(benchmark::State& state, bool warm) {
  gui::Context ctx;
  ui::theme::apply_kind(ctx, ui::theme::ThemeKind::Charcoal);
  const gui::FontId font = gui::FontId::proportional(13);
  const std::string warm_name = long_name(0);
  std::size_t salt = 0, length = 0;
  double t = 0;
  ctx.run(input(t += 1.0 / 60), [&](gui::Context& c) { benchmark::DoNotOptimize(ui::widgets::elide_head(c, warm_name, font, 240)); });
  for (auto _ : state) {
    // Each cold name differs: its layout is made in the frame.
    state.PauseTiming();
    const std::string name = warm ? std::string() : long_name(++salt);
    state.ResumeTiming();
    ctx.run(input(t += 1.0 / 60), [&](gui::Context& c) {
      const std::string shown = ui::widgets::elide_head(c, warm ? warm_name : name, font, 240);
      length = shown.size();
    });
  }
  state.counters["shownBytes"] = static_cast<double>(length);
}

void BM_ElideLongNameWarm(benchmark::State& state) { elide_frames(state, true); }
BENCHMARK(BM_ElideLongNameWarm)->Unit(benchmark::kMicrosecond);
void BM_ElideLongNameCold(benchmark::State& state) { elide_frames(state, false); }
BENCHMARK(BM_ElideLongNameCold)->Unit(benchmark::kMicrosecond);

}  // namespace
