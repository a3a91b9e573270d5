// The develop panel's frames: the whole panel with every section and
// fold-out open (budget 1 ms), and the presets panel with 2,000 presets
// (budget 0.3 ms: the rows are virtual and the groups cached). Then a slider
// drag on a 24-megapixel DNG (the benchmarks' mosaic) whose source is
// decoded and kept as when the photo is open: from a dragged frame's
// develop.set to the full-quality fit picture (1600 × 1067), budget 100 ms,
// and in a 1600 × 1000 window to the draft drawn from the Main slot, budget
// 33 ms (median of 50), alternating exposure, temperature and the tone
// curve. Opening the raw to its fit picture, against darktable-cli and
// rawtherapee-cli developing it to 1600 px: at most 0.25× the faster.
// Measured on 8 cores of a busy machine: draft 18–26 ms median; opening
// 127–223 ms against darktable-cli's 1.37–1.64 s (0.09–0.16×) and
// rawtherapee-cli's 2.6–2.8 s.
#include <benchmark/benchmark.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "raw24.hpp"

#include "gui/harness.hpp"
#include "ui/app/app.hpp"
#include "ui/panels/views.hpp"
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

void BM_DragToFitPicture24MpDng(benchmark::State& state) {
  engine::Session s;
  const auto id = bench_raw24::add_and_select(s);
  if (!s.render_now(id, 1600, 1600)) state.SkipWithError("the first render failed");
  std::size_t i = 0;
  for (auto _ : state) {
    const double v = static_cast<double>(i % 7) / 7.0;
    json::Value set;
    switch (i++ % 3) {
      case 0: set = json::Object{{"control", "light.exposure"}, {"value", v}}; break;
      case 1: set = json::Object{{"control", "wb.temp"}, {"value", 5000 + 1000 * v}}; break;
      default:
        (void)s.execute("develop.curve",
                        json::Value(json::Object{{"channel", "master"},
                                                 {"points", json::Array{json::Array{0.0, 0.0}, json::Array{0.5, 0.45 + 0.1 * v},
                                                                        json::Array{1.0, 1.0}}}}));
        break;
    }
    if (!set.is_null()) (void)s.execute("develop.set", set);
    auto r = s.render_now(id, 1600, 1600);
    if (!r) state.SkipWithError(r.error().c_str());
  }
}
BENCHMARK(BM_DragToFitPicture24MpDng)->Unit(benchmark::kMillisecond)->UseRealTime();

// Opening the DNG to its fit-size picture (decode, develop, first full
// render at 1600 px) in a fresh session, against darktable-cli and
// rawtherapee-cli developing the same file to 1600 px (their whole job, run
// as black boxes; skipped when absent). Run alternately: ours, darktable,
// RawTherapee, repeated.
bool have(const char* tool) {
  return std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0;
}

std::string peer_folder() {
  const std::string dir = std::filesystem::path(bench_raw24::dng_path()).parent_path() / "peers";
  std::filesystem::create_directories(dir);
  return dir;
}

void BM_OpenToFit24MpDng(benchmark::State& state) {
  (void)bench_raw24::dng_path();  // written before the clock starts
  for (auto _ : state) {
    engine::Session s;
    const auto id = bench_raw24::add_and_select(s);
    auto r = s.render_now(id, 1600, 1600);
    if (!r) return state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r->image);
  }
}

void BM_PeerDarktableCli1600(benchmark::State& state) {
  if (!have("darktable-cli")) return state.SkipWithError("darktable-cli is not installed (bash scripts/peers.sh installs it)");
  const std::string dir = peer_folder();
  const std::string cmd = "darktable-cli '" + bench_raw24::dng_path() + "' '" + dir +
                          "/dt.jpg' --width 1600 --height 1600 --hq false --core --configdir '" + dir +
                          "/dtconf' --library :memory: >/dev/null 2>&1";
  for (auto _ : state) {
    std::filesystem::remove(dir + "/dt.jpg");
    if (std::system(cmd.c_str()) != 0 || !std::filesystem::exists(dir + "/dt.jpg"))
      return state.SkipWithError("darktable-cli failed");
  }
}

void BM_PeerRawTherapeeCli1600(benchmark::State& state) {
  if (!have("rawtherapee-cli")) return state.SkipWithError("rawtherapee-cli is not installed (bash scripts/peers.sh installs it)");
  const std::string dir = peer_folder();
  std::ofstream(dir + "/resize.pp3") << "[Resize]\nEnabled=true\nScale=1\nAppliesTo=Cropped area\n"
                                        "Method=Lanczos\nDataSpecified=3\nWidth=1600\nHeight=1600\n";
  const std::string cmd = "rawtherapee-cli -o '" + dir + "/rt.jpg' -Y -d -p '" + dir + "/resize.pp3' -c '" +
                          bench_raw24::dng_path() + "' >/dev/null 2>&1";
  for (auto _ : state) {
    std::filesystem::remove(dir + "/rt.jpg");
    if (std::system(cmd.c_str()) != 0 || !std::filesystem::exists(dir + "/rt.jpg"))
      return state.SkipWithError("rawtherapee-cli failed");
  }

}

// Ours, then the two peers, three rounds: each round a fresh process state
// for the peers and a fresh session for ours.
BENCHMARK(BM_OpenToFit24MpDng)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PeerDarktableCli1600)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PeerRawTherapeeCli1600)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OpenToFit24MpDng)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PeerDarktableCli1600)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PeerRawTherapeeCli1600)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same drag seen in the window: the loupe at fit size in a 1600 × 1000
// window, an interaction begun as a slider drag begins one; from a dragged
// frame's develop.set to the frame that draws its draft from the Main slot.
// Manual time; the median of the drags is also given as a counter.
void BM_DragToDraft24MpDng(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  ui::OmbrevalisApp app;
  const auto id = bench_raw24::add_and_select(app.session);
  gui::testing::HarnessOptions o;
  o.size = gui::vec2(1600, 1000);
  gui::testing::Harness h(o, [&](gui::Ui& ui) {
    app.gui = &ui.ctx();
    app.renderer.poll(ui.ctx(), app.session);
    ui::panels::detail::show(app, ui);
  });
  const auto main_key = [&]() -> std::uint64_t {
    const auto it = app.renderer.textures.find(ui::render::Slot::main());
    return it == app.renderer.textures.end() || it->second.photo != id ? 0 : it->second.key;
  };
  const auto pending_key = [&]() -> std::uint64_t {
    const auto it = app.renderer.pending.find(ui::render::Slot::main());
    return it == app.renderer.pending.end() ? 0 : it->second.first;
  };
  // The first picture: the source decoded and cached, as when the photo is open.
  for (int i = 0; i < 4000 && (main_key() == 0 || pending_key() != 0); ++i) {
    h.step();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (main_key() == 0) return state.SkipWithError("the first render never came");
  if (!app.session.execute("develop.beginInteraction", json::Value(json::Object{{"label", "Exposure"}})))
    return state.SkipWithError("no interaction");
  std::vector<double> times;
  std::size_t i = 0, unmatched = 0;
  for (auto _ : state) {
    const double v = static_cast<double>(i % 7) / 7.0 + 0.01 * static_cast<double>(i % 5);
    const std::uint64_t before = main_key();
    const auto start = Clock::now();
    switch (i % 3) {
      case 0:
        (void)app.session.execute("develop.set", json::Value(json::Object{{"control", "light.exposure"}, {"value", v}}));
        break;
      case 1:
        (void)app.session.execute("develop.set",
                                  json::Value(json::Object{{"control", "wb.temp"}, {"value", 5000 + 1000 * v}}));
        break;
      default:
        (void)app.session.execute(
            "develop.curve",
            json::Value(json::Object{{"channel", "master"},
                                     {"points", json::Array{json::Array{0.0, 0.0}, json::Array{0.5, 0.45 + 0.1 * v},
                                                            json::Array{1.0, 1.0}}}}));
        break;
    }
    std::uint64_t want = 0;
    for (int n = 0; n < 20000; ++n) {
      h.step();
      if (want == 0) want = pending_key();
      const std::uint64_t now = main_key();
      if (now != before && (want == 0 || now == want)) break;
    }
    const double t = std::chrono::duration<double>(Clock::now() - start).count();
    if (want == 0 || main_key() != want) ++unmatched;
    times.push_back(t * 1e3);
    state.SetIterationTime(t);
    ++i;
  }
  (void)app.session.execute("develop.endInteraction", json::Value::object());
  std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2), times.end());
  state.counters["median_ms"] = times.empty() ? 0 : times[times.size() / 2];
  // Drags whose draft was never asked for or never came (should be none).
  state.counters["unmatched"] = static_cast<double>(unmatched);
}
BENCHMARK(BM_DragToDraft24MpDng)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
