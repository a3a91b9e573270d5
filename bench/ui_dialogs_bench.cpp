// The dialogs on one core: one frame of the host with each body (the demo
// library in hand), the auto-stack dialog over 100,000 photos on a frame
// where the gap changed and on one where nothing did, the Rename Keyword
// count over 100,000 photos with 10 keywords each, and the rename preview's
// plan of 6 photos as its worker runs it.
//
// Medians on one core of a busy 15-core machine (taskset):
//   BM_DialogHostFrame/0…7   5–20 us a frame (New Album 6, Capture Time 8,
//                            Label Names 19, Keyword Tag 12, Keyword Set 18,
//                            Culling 7, About 7, What's New 5).
//   BM_AutoStackGapChanged   64–67 ms: the engine's grouping of 100,000
//                            capture times, a shot every 7 s (the dialog asks
//                            for it only when the gap, the catalog or the
//                            scope changed; 310 ms when most times tie).
//   BM_AutoStackUnchanged    3.2 us.
//   BM_RenameKeywordCount    83–100 ms, once per catalog revision (the dialog
//                            keeps the count for the revision it was made in).
//   BM_RenamePreviewPlan     2.9 us on the worker.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "catalog/catalog.hpp"
#include "engine/files/rename.hpp"
#include "gui/harness.hpp"
#include "ui/app/app.hpp"
#include "ui/dialogs/bodies.hpp"
#include "ui/dialogs/host.hpp"

namespace {

using catalog::model::PhotoId;
namespace model = catalog::model;
namespace ops = catalog::ops;
namespace sd = ui::state::dialogs;

constexpr std::uint64_t kPhotos = 100000;

void big_library(ui::OmbrevalisApp& app) {
  for (std::uint64_t i = 0; i < kPhotos; ++i) {
    const PhotoId id = app.session.catalog.alloc_photo_id();
    const std::string name = "IMG_" + std::to_string(i) + ".JPG";
    model::Photo p = model::Photo::create(id, model::FileSource{"/media/bench/" + name}, name, "JPG", 6000, 4000,
                                          "2026-01-20T10:00:00");
    // A shot every 7 seconds from 1 January on, in the order of the ids.
    const std::uint64_t t = i * 7;
    char when[32];
    std::snprintf(when, sizeof when, "2026-01-%02uT%02u:%02u:%02u", static_cast<unsigned>(1 + t / 86400),
                  static_cast<unsigned>(t / 3600 % 24), static_cast<unsigned>(t / 60 % 60),
                  static_cast<unsigned>(t % 60));
    p.captured = when;
    for (int k = 0; k < 10; ++k) p.meta.keywords.push_back("Group " + std::to_string(k) + "|Key " + std::to_string(i % 997));
    (void)app.session.catalog.apply(ops::AddPhoto{std::move(p)});
  }
}

ui::state::Dialog kind_at(std::int64_t i) {
  switch (i) {
    case 0: return ui::state::Dialog{sd::NewAlbum{}};
    case 1: return ui::state::Dialog{sd::CaptureTime{}};
    case 2: return ui::state::Dialog{sd::LabelNames{{"", "", "", "", ""}, ""}};
    case 3: return ui::state::Dialog{sd::KeywordTag{}};
    case 4: return ui::state::Dialog{sd::KeywordSet{}};
    case 5: return ui::state::Dialog{sd::AssistedCulling{}};
    case 6: return ui::state::Dialog{sd::About{}};
    default: return ui::state::Dialog{sd::WhatsNew{}};
  }
}

void BM_DialogHostFrame(benchmark::State& state) {
  ui::OmbrevalisApp app;
  app.session = engine::Session::with_demo();
  app.state.dialog = kind_at(state.range(0));
  gui::testing::HarnessOptions options;
  options.size = {1280, 800};
  gui::testing::Harness h(options, [&](gui::Ui& root) { ui::dialogs::show(app, root.ctx()); });
  for (int i = 0; i < 4; ++i) h.step();
  for (auto _ : state) h.step();
}
BENCHMARK(BM_DialogHostFrame)->DenseRange(0, 7)->Unit(benchmark::kMicrosecond);

void auto_stack(benchmark::State& state, bool change) {
  ui::OmbrevalisApp app;
  big_library(app);
  ui::state::Dialog d{sd::AutoStack{60}};
  const ui::theme::Tokens tokens = ui::theme::Tokens::for_kind(ui::theme::ThemeKind::Charcoal);
  bool confirm = false;
  gui::testing::Harness h({}, [&](gui::Ui& ui) {
    ui::dialogs::BodyFrame frame{app, tokens, confirm};
    if (change) d.get<sd::AutoStack>()->gap += 1;
    ui::dialogs::auto_stack_body(ui, d, frame);
  });
  for (int i = 0; i < 2; ++i) h.step();
  for (auto _ : state) h.step();
}
void BM_AutoStackGapChanged(benchmark::State& state) { auto_stack(state, true); }
void BM_AutoStackUnchanged(benchmark::State& state) { auto_stack(state, false); }
BENCHMARK(BM_AutoStackGapChanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AutoStackUnchanged)->Unit(benchmark::kMicrosecond);

void BM_RenameKeywordCount(benchmark::State& state) {
  ui::OmbrevalisApp app;
  big_library(app);
  for (auto _ : state) benchmark::DoNotOptimize(ui::dialogs::keyword_photo_count(app, "Group 3|Key 5"));
}
BENCHMARK(BM_RenameKeywordCount)->Unit(benchmark::kMillisecond);

void BM_RenamePreviewPlan(benchmark::State& state) {
  ui::OmbrevalisApp app;
  app.session = engine::Session::with_demo();
  std::vector<PhotoId> ids;
  for (const auto& [id, p] : app.session.catalog.photos())
    if (ids.size() < 6) ids.push_back(id);
  const auto photos = engine::rename::rename_photos(app.session.catalog, ids);
  auto exists = [](const std::string&) { return false; };
  for (auto _ : state)
    benchmark::DoNotOptimize(engine::rename::plan_rename_photos(photos, "{date}_{seq:3}", 1, exists));
}
BENCHMARK(BM_RenamePreviewPlan)->Unit(benchmark::kMicrosecond);

}  // namespace
