// The control channel's costs on the GUI thread: the ui.inspect report of
// the demo library, an off-screen screenshot of a 1280 × 800 window (one
// pass of the whole user interface and the software paint, no PNG), and a
// window screenshot of an idle window under SDL's offscreen driver, from
// the request to its answer (the queue waits 120 ms and three frames).
#include <benchmark/benchmark.h>


#include <chrono>
#include <cstdlib>
#include <thread>

#include "gui/containers.hpp"
#include "gui/harness.hpp"
#include "gui_sdl/shell.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/control/control.hpp"
#include "ui/state/workspace.hpp"

namespace {

// A demo library's application object whose frames have drawn.
struct Drawn {
  ui::OmbrevalisApp app;
  gui::testing::Harness h;
  Drawn()
      : h(
            [] {
              gui::testing::HarnessOptions o;
              o.size = gui::vec2(1280, 800);
              return o;
            }(),
            [this](gui::Ui& ui) {
              app.logic(ui.ctx());
              app.ui(ui);
            }) {
    app.session = engine::Session::with_demo();
    app.state.docking = ui::docking::Workspace::default_workspace();
    for (int i = 0; i < 3; ++i) h.step();
  }
};

void BM_Inspect(benchmark::State& state) {
  Drawn d;
  for (auto _ : state) benchmark::DoNotOptimize(ui::control::inspect(d.app, d.h.ctx()));
}
BENCHMARK(BM_Inspect)->Unit(benchmark::kMicrosecond);

void BM_HeadlessScreenshot(benchmark::State& state) {
  Drawn d;
  std::optional<gui::ColorImage> image;
  (void)d.h.ctx().run({}, [&](gui::Context& c) { image = d.app.headless_screenshot(c, true); });  // warm-up
  for (auto _ : state) {
    (void)d.h.ctx().run({}, [&](gui::Context& c) { image = d.app.headless_screenshot(c, true); });
    if (!image || image->width != 1280) state.SkipWithError("no 1280-wide picture");
  }
}
BENCHMARK(BM_HeadlessScreenshot)->Unit(benchmark::kMillisecond);

// The window: the application object driven by the toolkit's shell, the
// requests handed over as the control server does.
class ShotApp : public gui_sdl::App {
 public:
  ui::OmbrevalisApp app;
  void raw_input_hook(gui::Context&, gui::RawInput& raw) override { app.raw_input_hook(raw); }
  void logic(gui::Context& ctx) override { app.logic(ctx); }
  void ui(gui::Context& ctx) override {
    gui::central_panel(ctx, [this](gui::Ui& root) { app.ui(root); });
  }
};

void BM_WindowScreenshot(benchmark::State& state) {
  ::setenv("SDL_VIDEODRIVER", "offscreen", 1);
  auto [tx, rx] = ui::channel<ui::control::ControlRequest>();
  ShotApp shell;
  shell.app.session = engine::Session::with_demo();
  shell.app.state.docking = ui::docking::Workspace::default_workspace();
  shell.app.with_control(std::move(rx));
  gui::Context ctx;
  std::thread asker([&, sender = std::move(tx)]() mutable {
    // Idle first, then one screenshot per iteration; then the window closes.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (auto _ : state) {
      auto [req, reply] = ui::control::ControlRequest::make("ui.screenshot", json::Value::object());
      (void)sender.send(std::move(req));
      ctx.request_repaint();
      json::Value got;
      if (reply.recv_for(std::chrono::seconds(10), got) != ui::Recv::value) state.SkipWithError("no answer");
    }
    auto [quit, quit_reply] = ui::control::ControlRequest::make("app.quit", json::Value::object());
    (void)sender.send(std::move(quit));
    ctx.request_repaint();
  });
  gui_sdl::Options o;
  o.inner_size = gui::vec2(1280, 800);
  o.context = ctx;
  if (auto ran = gui_sdl::run(std::move(o), shell); !ran) {
    asker.detach();
    state.SkipWithError(ran.error().message().c_str());
    return;
  }
  asker.join();
}
BENCHMARK(BM_WindowScreenshot)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace
