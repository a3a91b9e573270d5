// The loupe's and the culling views' frames on the GUI thread, the
// renders done by the real pipeline beforehand: a loupe frame with nothing
// new to draw, a frame of wheel zoom (mapping, requests and drawing), a
// pan frame at 100 %, and a survey of 48 tiles. Only the view's own
// drawing function is timed (manual time), not the toolkit's painting.
// Then a drag pan at 100 % on the 24-megapixel DNG with the region window
// that follows it, and vips cutting the same window for reference. A drag
// holds the region window like the other navigation gestures, until the
// view has been still for 0.25 s of the window's time (which the harness
// runs at 1/60 s a frame); the counters give the region job's own time and
// the time from the drag's end to the sharp window. On 8 cores at a load
// average of 10-12: pan frames 0.03 ms; the region job 69-75 ms (107-200
// at a load of 23-40, most of it the geometry sampling, the noise stage and
// the finish pass); the sharp window 100-104 ms after the drag's end in
// the harness; vips crop + resize 185-205 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>
#include <string>
#include <thread>

#include "raw24.hpp"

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

  // raw24: the benchmarks' 24-megapixel DNG instead of the demo library.
  explicit Rig(bool raw24 = false)
      : h(window(), [this](gui::Ui& ui) {
          app.gui = &ui.ctx();
          app.renderer.poll(ui.ctx(), app.session);
          const auto start = Clock::now();
          view(app, ui);
          seconds = std::chrono::duration<double>(Clock::now() - start).count();
        }) {
    if (raw24) {
      (void)bench_raw24::add_and_select(app.session);
      return;
    }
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

// A drag pan at 100 % on the 24-megapixel DNG (source decoded and cached as
// when the photo is open; the pipeline on its own threads): the loupe's
// frame during the drag (manual time, budget 1 ms), then from the drag's
// end the first region picture drawn and the sharp 1600 × 1000 region
// window (budget 80 ms), as medians over the gestures (counters, ms).
void BM_LoupeDragPan24MpDng(benchmark::State& state) {
  Rig rig(true);
  rig.app.state.zoom = ui::state::Zoom::percent(100);
  rig.settle();
  const auto key_of = [&](const auto& map, ui::render::Slot slot) -> std::uint64_t {
    const auto it = map.find(slot);
    if (it == map.end()) return 0;
    if constexpr (requires { it->second.key; }) return it->second.key;
    else return it->second.first;
  };
  const auto region = ui::render::Slot::region();
  std::vector<double> first, sharp, render;
  bool left = true;
  for (auto _ : state) {
    const gui::Pos2 from(800, 500), to(left ? 600.0f : 1000.0f, 460);
    left = !left;
    rig.h.drag(from, to, 10);
    double frames = 0;
    int n = 0;
    for (int i = 0; i < 12; ++i) {
      rig.h.step();
      frames += rig.seconds;
      ++n;
    }
    state.SetIterationTime(frames / n);
    state.PauseTiming();
    const std::uint64_t shown = key_of(rig.app.renderer.textures, region);
    const auto end = Clock::now();
    std::optional<double> got_first;
    for (int i = 0; i < 4000; ++i) {
      rig.h.step();
      const std::uint64_t now = key_of(rig.app.renderer.textures, region);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - end).count();
      if (!got_first && now != shown) got_first = ms;
      if (now != 0 && key_of(rig.app.renderer.pending, region) == 0 && rig.app.renderer.queued() == 0 &&
          (now != shown || got_first)) {
        first.push_back(got_first.value_or(ms));
        sharp.push_back(ms);
        render.push_back(rig.app.renderer.textures.find(region)->second.render_ms);
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    state.ResumeTiming();
  }
  const auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  state.counters["firstRegionMs"] = median(first);
  state.counters["sharpRegionMs"] = median(sharp);
  state.counters["gestures"] = static_cast<double>(sharp.size());
  // The region job's own time in the pipeline.
  state.counters["regionRenderMs"] = median(render);
}
BENCHMARK(BM_LoupeDragPan24MpDng)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// For reference beside the region window: vips cutting the same
// 1600 × 1000 window out of a developed 24-megapixel 16-bit TIFF and
// resizing it (at 100 %, by 1), each a separate command, as a person would
// run them. Skipped when vips is absent.
void BM_PeerVipsCropResize24Mp(benchmark::State& state) {
  if (std::system("command -v vips >/dev/null 2>&1") != 0) return state.SkipWithError("vips is not installed");
  const std::string dir = std::filesystem::path(bench_raw24::dng_path()).parent_path().string();
  const std::string tif = dir + "/developed.tif";
  if (!std::filesystem::exists(tif) &&
      std::system(("vips gaussnoise '" + dir + "/noise.v' 6000 4000 --mean 30000 --sigma 8000 && vips bandjoin_const '" +
                   dir + "/noise.v' '" + dir + "/rg.v' '30000 20000' && vips cast '" + dir + "/rg.v' '" + tif +
                   "' ushort")
                      .c_str()) != 0)
    return state.SkipWithError("vips could not make the TIFF");
  const std::string cmd = "vips crop '" + tif + "' '" + dir + "/win.v' 2200 1500 1600 1000 && vips resize '" + dir +
                          "/win.v' '" + dir + "/win2.v' 1";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("vips failed");
}
BENCHMARK(BM_PeerVipsCropResize24Mp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
