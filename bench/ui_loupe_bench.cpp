// The loupe's and the culling views' frames on the GUI thread, the
// renders done by the real pipeline beforehand: a loupe frame with nothing
// new to draw, a frame of wheel zoom (mapping, requests and drawing), a
// pan frame at 100 %, and a survey of 48 tiles. Only the view's own
// drawing function is timed (manual time), not the toolkit's painting.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "gui/harness.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/panels/views.hpp"
#include "ui/state/workspace.hpp"

namespace {

using Clock = std::chrono::steady_clock;

gui::testing::HarnessOptions window() {
  gui::testing::HarnessOptions o;
  o.size = gui::vec2(1600, 1000);
  return o;
}

struct Rig {
  ui::OmbrevalisApp app;
  std::function<void(ui::OmbrevalisApp&, gui::Ui&)> view = ui::panels::detail::show;
  double seconds = 0;
  gui::testing::Harness h;

  Rig()
      : h(window(), [this](gui::Ui& ui) {
          app.gui = &ui.ctx();
          app.renderer.poll(ui.ctx(), app.session);
          const auto start = Clock::now();
          view(app, ui);
          seconds = std::chrono::duration<double>(Clock::now() - start).count();
        }) {
    app.session = engine::Session::with_demo();
    const auto first = app.session.visible_cloned().front();
    json::Value args = json::Value::object();
    args["ids"] = json::Value(json::Array{json::Value(first.value)});
    if (!app.session.execute("library.select", args)) std::abort();
  }
  // settle: frames until nothing is pending any more.
  void settle() {
    for (int i = 0; i < 2000; ++i) {
      h.step();
      if (app.renderer.pending.empty() && app.renderer.queued() == 0 && i > 5) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

void BM_LoupeIdleFrame(benchmark::State& state) {
  Rig rig;
  rig.settle();
  for (auto _ : state) {
    rig.h.step();
    state.SetIterationTime(rig.seconds);
  }
}
BENCHMARK(BM_LoupeIdleFrame)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LoupeWheelZoomFrame(benchmark::State& state) {
  Rig rig;
  rig.settle();
  rig.h.move_to(gui::pos2(600, 400));
  rig.h.step();
  bool in = true;
  for (auto _ : state) {
    rig.h.zoom(in ? 1.25f : 0.8f);
    in = !in;
    rig.h.step();
    state.SetIterationTime(rig.seconds);
  }
}
BENCHMARK(BM_LoupeWheelZoomFrame)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LoupePanFrameAt100(benchmark::State& state) {
  Rig rig;
  rig.app.state.zoom = ui::state::Zoom::percent(100);
  rig.settle();
  float x = 0.3f;
  for (auto _ : state) {
    x = x > 0.7f ? 0.3f : x + 0.01f;
    rig.app.state.pan = {x, 0.5f};
    rig.h.step();
    state.SetIterationTime(rig.seconds);
  }
}
BENCHMARK(BM_LoupePanFrameAt100)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SurveyFrame48(benchmark::State& state) {
  Rig rig;
  json::Array ids;
  for (const auto id : rig.app.session.visible_cloned()) ids.emplace_back(id.value);
  while (ids.size() < 48) ids.push_back(ids[ids.size() % 24]);
  json::Value args = json::Value::object();
  args["ids"] = json::Value(std::move(ids));
  if (!rig.app.session.execute("library.select", args)) std::abort();
  rig.app.state.view = ui::state::ViewMode::survey;
  rig.view = ui::panels::compare::show_survey;
  rig.settle();
  for (auto _ : state) {
    rig.h.step();
    state.SetIterationTime(rig.seconds);
  }
}
BENCHMARK(BM_SurveyFrame48)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
