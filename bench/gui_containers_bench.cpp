// Containers on one core: a frame of a 100,000-row scroll area, a frame
// with a 200-item menu open, and a keystroke in a 10,000-character
// multi-line text field.
//
// Medians of five alternated runs on one pinned core (before -> now, Dear
// ImGui's BM_Peer* of the same run): 100,000 rows 12.8 -> 11.2 us (8.3 us,
// 1.35x); the open menu 61.9 -> 38.8 us (29.6 us, 1.31x): its items below
// the screen no longer paint shapes that were culled later; the keystroke
// 90.4 -> 70.1 us (49.4 us, 1.42x): the paragraphs' cached layouts are
// found in a flat table.
#include <benchmark/benchmark.h>

#include <string>

#include "gui/containers.hpp"
#include "gui/text_edit.hpp"

namespace {

gui::RawInput input(double t) {
  gui::RawInput raw;
  raw.screen_rect = gui::Rect(gui::pos2(0, 0), gui::pos2(1280, 800));
  raw.time = t;
  raw.events.push_back(gui::Event::PointerMoved{gui::pos2(300, 300)});
  return raw;
}

void BM_ScrollArea100kRows(benchmark::State& state) {
  gui::Context ctx;
  double t = 0;
  auto app = [](gui::Context& c) {
    gui::Ui ui = gui::Ui::root(c);
    gui::ScrollArea::vertical().show_rows(ui, 18, 100000, [](gui::Ui& list, std::size_t first, std::size_t end) {
      for (std::size_t i = first; i < end; ++i) list.label("Row " + std::to_string(i));
    });
  };
  for (int i = 0; i < 3; ++i) ctx.run(input(t += 1.0 / 60), app);
  for (auto _ : state) {
    auto out = ctx.run(input(t += 1.0 / 60), app);
    auto prims = ctx.tessellate(out.shapes, out.pixels_per_point);
    benchmark::DoNotOptimize(prims.data());
  }
}
BENCHMARK(BM_ScrollArea100kRows)->Unit(benchmark::kMicrosecond);

void BM_Menu200ItemsOpen(benchmark::State& state) {
  gui::Context ctx;
  double t = 0;
  gui::Response file;
  auto app = [&](gui::Context& c) {
    gui::Ui ui = gui::Ui::root(c);
    gui::menu_bar(ui, [&](gui::Ui& bar) {
      file = gui::menu_button(bar, "File", [](gui::Ui& m) {
        for (int i = 0; i < 200; ++i) m.button("Item " + std::to_string(i));
      });
    });
  };
  for (int i = 0; i < 2; ++i) ctx.run(input(t += 1.0 / 60), app);
  // Open it the way a user does: click the button.
  auto click = input(t += 1.0 / 60);
  click.events.push_back(gui::Event::PointerButton{file.rect.center(), gui::PointerButton::Primary, true, {}});
  click.events.push_back(gui::Event::PointerButton{file.rect.center(), gui::PointerButton::Primary, false, {}});
  ctx.run(click, app);
  for (int i = 0; i < 3; ++i) ctx.run(input(t += 1.0 / 60), app);
  std::size_t shapes = 0;
  for (auto _ : state) {
    auto out = ctx.run(input(t += 1.0 / 60), app);
    auto prims = ctx.tessellate(out.shapes, out.pixels_per_point);
    benchmark::DoNotOptimize(prims.data());
    shapes = out.shapes.size();
  }
  state.counters["shapes"] = static_cast<double>(shapes);  // over 200 when the menu is open
}
BENCHMARK(BM_Menu200ItemsOpen)->Unit(benchmark::kMicrosecond);

// One typed character per frame in the middle of a 10,000-character field
// of 100 paragraphs: only the paragraph typed into is shaped again.
void BM_Keystroke10kField(benchmark::State& state) {
  gui::Context ctx;
  double t = 0;
  std::string text;
  const std::string words = "The quick brown fox jumps over the lazy dog; pack my box with five dozen liquor jugs now. ";
  for (int p = 0; p < 100; ++p) {
    std::string line;
    while (line.size() < 99) line += words;
    line.resize(99);
    text += line + "\n";
  }
  text.pop_back();
  auto app = [&](gui::Context& c) {
    gui::Ui ui = gui::Ui::root(c);
    gui::TextEdit::multiline(text).id(gui::Id("field")).show(ui);
  };
  gui::TextEditState st;
  st.set_cursor_range(gui::CursorRange::one(5000));
  st.store(ctx, gui::Id("field"));
  ctx.memory().request_focus(gui::Id("field"));
  for (int i = 0; i < 3; ++i) ctx.run(input(t += 1.0 / 60), app);
  bool type = true;
  for (auto _ : state) {
    // Typing and erasing in turn keeps the text at its size.
    auto raw = input(t += 1.0 / 60);
    if (type) raw.events.push_back(gui::Event::Text{"x"});
    else raw.events.push_back(gui::Event::Key{gui::Key::Backspace, std::nullopt, true, false, {}});
    type = !type;
    auto out = ctx.run(std::move(raw), app);
    auto prims = ctx.tessellate(out.shapes, out.pixels_per_point);
    benchmark::DoNotOptimize(prims.data());
  }
  state.counters["chars"] = static_cast<double>(text.size());
}
BENCHMARK(BM_Keystroke10kField)->Unit(benchmark::kMicrosecond);

}  // namespace
