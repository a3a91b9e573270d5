// The toolkit through OpenGL (Mesa's llvmpipe under SDL's offscreen driver
// unless a display is set): a 1,000-widget frame at 1280 × 800 with upload
// and swap, and reading the back buffer back.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "gui/ui.hpp"
#include "gui/widgets.hpp"
#include "gui_sdl/sdl_backend.hpp"

namespace {

// Gives null when the window can't be opened; both benchmarks then skip with an error instead of
// timing nothing.
std::unique_ptr<gui_sdl::SdlBackend> window() {
  // The final 0 keeps a driver already named in the environment, so a run can choose another one.
  setenv("SDL_VIDEODRIVER", "offscreen", 0);
  gui_sdl::Options o;
  o.inner_size = gui::vec2(1280, 800);
  o.hidden = true;
  // With vsync on, swap could wait for the display's refresh and that wait would be timed.
  o.vsync = false;
  auto b = std::make_unique<gui_sdl::SdlBackend>();
  if (!b->open(o)) return nullptr;
  return b;
}

void widgets(gui::Context& c) {
  gui::Ui ui = gui::Ui::root(c);
  ui.style_mut().spacing.item_spacing = gui::vec2(4, 2);
  ui.horizontal_wrapped([&](gui::Ui& row) {
    for (int i = 0; i < 500; ++i) {
      row.label("L" + std::to_string(i));
      row.button("B" + std::to_string(i));
    }
  });
}

void BM_GlFrame1000Widgets(benchmark::State& state) {
  auto win = window();
  if (!win) {
    state.SkipWithError("no OpenGL window");
    return;
  }
  gui::Context ctx;
  double t = 0;
  // The clock advances by 1/60 s a frame however long the frame really took, so the toolkit sees a
  // steady 60 Hz.
  auto frame = [&] {
    gui::RawInput raw;
    raw.screen_rect = gui::Rect(gui::pos2(0, 0), gui::pos2(1280, 800));
    raw.time = t += 1.0 / 60;
    raw.max_texture_side = win->max_texture_side();
    auto out = ctx.run(raw, widgets);
    auto prims = ctx.tessellate(out.shapes, out.pixels_per_point);
    win->paint(prims, out.textures_delta, out.pixels_per_point);
    win->swap();
  };
  // Three untimed frames keep first-frame work out of the figures.
  for (int i = 0; i < 3; ++i) frame();
  for (auto _ : state) frame();
}
// Wall-clock time also counts rendering done off the calling thread, which its CPU time would
// miss.
BENCHMARK(BM_GlFrame1000Widgets)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GlReadBack1280x800(benchmark::State& state) {
  auto win = window();
  if (!win) {
    state.SkipWithError("no OpenGL window");
    return;
  }
  // Painted once and never swapped, so each pass reads the same back buffer.
  win->paint({}, {}, 1);
  for (auto _ : state) {
    auto img = win->read_back();
    benchmark::DoNotOptimize(img.pixels.data());
  }
}
BENCHMARK(BM_GlReadBack1280x800)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
