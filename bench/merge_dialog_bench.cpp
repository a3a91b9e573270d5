// The Photo Merge dialog on the GUI thread: the frame's merge step while a
// preview runs on its worker, one frame of the open dialog showing a
// 1024-pixel preview, and library.state answered while a final merge of
// three painted 12-megapixel JPEGs runs on its worker. No other program
// has this dialog, so there is no peer; the bounds are smoke bounds on 8
// cores: 0.05 ms for the step, 1 ms for the frame, 50 ms for the answer.
//
// On a busy 15-core machine shared with other builds:
//   BM_PollWhilePreviewRuns             0.06 us (no wait for the worker)
//   BM_MergeDialogFrame                 10–13 us for the whole host frame
//   BM_LibraryStateWhileFinalMergeRuns  0.15 ms a step and answer, eight
//                                       final merges running meanwhile
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>

#include "base/testing.hpp"
#include "catalog/catalog.hpp"
#include "codecs/encode.hpp"
#include "gui/harness.hpp"
#include "ui/app/app.hpp"
#include "ui/dialogs/host.hpp"
#include "ui/dialogs/merge/state.hpp"

namespace {

namespace dm = ui::dialogs::merge;
using catalog::model::PhotoId;

// Photos of files (never read unless a real merge runs), selected.
void photos(ui::OmbrevalisApp& app, const std::vector<std::filesystem::path>& paths, std::uint64_t w,
            std::uint64_t h) {
  json::Array ids;
  for (const auto& path : paths) {
    const PhotoId id = app.session.catalog.alloc_photo_id();
    auto p = catalog::model::Photo::create(id, catalog::model::FileSource{path.string()}, path.filename().string(),
                                           "JPEG", w, h, "2026-01-01T00:00:00");
    (void)app.session.catalog.apply(catalog::ops::AddPhoto{std::move(p)});
    ids.emplace_back(id.value);
  }
  (void)app.session.execute("library.select", json::Value(json::Object{{"ids", json::Value(std::move(ids))}}));
}

// Holding: a worker that reports and waits until the bench ends.
struct Holding {
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  dm::Runner saved = dm::runner();
  explicit Holding(std::optional<engine::merge::MergeOutput> answer = std::nullopt) {
    dm::runner() = [done = done, answer](const engine::merge::MergeJob&, const engine::merge::Progress& p) -> dm::Message {
      if (answer) return *answer;
      while (!done->load() && p(0.5f, "Merging")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return std::unexpected(std::string("cancelled"));
    };
  }
  ~Holding() {
    done->store(true);
    dm::runner() = saved;
  }
};

void BM_PollWhilePreviewRuns(benchmark::State& state) {
  Holding hold;
  ui::OmbrevalisApp app;
  photos(app, {"/bench/a.jpg", "/bench/b.jpg", "/bench/c.jpg"}, 4000, 3000);
  gui::Context ctx;
  (void)dm::open(app, "merge.hdr");
  dm::poll(app, ctx);
  if (!app.merge.preview_task) state.SkipWithError("no preview started");
  for (auto _ : state) dm::poll(app, ctx);
}
BENCHMARK(BM_PollWhilePreviewRuns)->Unit(benchmark::kMicrosecond);

void BM_MergeDialogFrame(benchmark::State& state) {
  engine::merge::MergeOutput out;
  out.preview = raster::Image<raster::Rgba8>::from_fn(1024, 768, [](std::uint64_t x, std::uint64_t y) {
    return raster::Rgba8{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 90, 255};
  });
  out.info = json::Value(json::Object{{"ev", json::Value(json::Array{json::Value(-2.0), json::Value(0.0),
                                                                      json::Value(2.0)})}});
  Holding hold(std::move(out));
  ui::OmbrevalisApp app;
  photos(app, {"/bench/a.jpg", "/bench/b.jpg", "/bench/c.jpg"}, 4000, 3000);
  (void)dm::open(app, "merge.hdr");
  gui::testing::HarnessOptions options;
  options.size = {1280, 800};
  gui::testing::Harness h(options, [&](gui::Ui& root) {
    dm::poll(app, root.ctx());
    ui::dialogs::show(app, root.ctx());
  });
  for (int i = 0; i < 200 && !app.merge.preview; ++i) {
    h.step();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!app.merge.preview) state.SkipWithError("no preview arrived");
  for (int i = 0; i < 4; ++i) h.step();
  for (auto _ : state) h.step();
}
BENCHMARK(BM_MergeDialogFrame)->Unit(benchmark::kMicrosecond);

void BM_LibraryStateWhileFinalMergeRuns(benchmark::State& state) {
  base::testing::TempDir t{"ov-merge-dialog-bench"};
  std::vector<std::filesystem::path> paths;
  for (float gain : {0.25f, 1.0f, 4.0f}) {
    auto img = raster::Image<raster::Rgba8>::from_fn(4000, 3000, [gain](std::uint64_t x, std::uint64_t y) {
      const double v = 0.1 + 0.3 * std::sin(static_cast<double>(x) * 0.013) * std::cos(static_cast<double>(y) * 0.021) +
                       0.3 * static_cast<double>((x / 97 + y / 61) % 2);
      const auto e = static_cast<std::uint8_t>(std::lround(std::pow(std::clamp(v * gain, 0.0, 1.0), 1 / 2.2) * 255));
      return raster::Rgba8{e, e, e, 255};
    });
    const auto bytes = codecs::encode::encode_jpeg(codecs::encode::EncodeImage::rgba8(img), 90, 0, {}).value();
    paths.push_back(t / ("IMG_" + std::to_string(paths.size() + 1) + ".jpg"));
    base::testing::write_file(paths.back(), std::string(bytes.begin(), bytes.end()));
  }
  // The real merge runs; its result is not filed (no file is written).
  dm::Runner saved = dm::runner();
  dm::runner() = [saved](const engine::merge::MergeJob& job, const engine::merge::Progress& p) -> dm::Message {
    auto out = saved(job, p);
    if (!out) return out;
    return std::unexpected(std::string("not filed by the benchmark"));
  };
  ui::OmbrevalisApp app;
  app.session.with_fs();
  photos(app, paths, 4000, 3000);
  app.merge.sources = app.session.targets(json::Value::object());
  gui::Context ctx;
  std::uint64_t merges = 0;
  for (auto _ : state) {
    if (!app.merge.task) {
      state.PauseTiming();
      (void)dm::start_final(app, dm::MergeDialog::for_command("merge.hdr"));
      ++merges;
      state.ResumeTiming();
    }
    dm::poll(app, ctx);
    benchmark::DoNotOptimize(app.session.execute("library.state", json::Value::object()));
  }
  state.counters["merges"] = static_cast<double>(merges);
  dm::cancel(app.merge.task);
  dm::runner() = saved;
}
BENCHMARK(BM_LibraryStateWhileFinalMergeRuns)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
