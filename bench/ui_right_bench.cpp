// The right dock on one core: one frame of each page with 10,000 photos
// selected; the keyword chips of 10,000 targets with 20 keywords each,
// built and from the cache; a Keyword List of 20,000 keywords while a
// filter is typed; and the suggestions for a three-letter prefix over
// 20,000 keywords.
//
// One core of a busy 15-core machine (taskset):
//   BM_RightPage/0…6      info 31 us, versions 4 us, history 2 us, crop 29 us,
//                         remove 12 us, red eye 3 us, keywords 82 us (its
//                         20,000 chips laid out once per list and width, only
//                         those in sight drawn; 100 ms when every chip was
//                         measured and drawn each frame).
//   BM_ChipsBuild         2.6 ms (39-41 ms before, in alternated runs):
//                         the catalog keeps each photo's keywords as
//                         numbers, each text's key and the keys' order,
//                         so the chips count numbers laid out together
//                         instead of reaching 200,000 scattered texts.
//   BM_ChipsCached        1.2-1.6 us (the 10,000 target ids compared as
//                         bytes; 3.9 us element by element).
//   BM_KeywordListTyping  1.8 ms (the names lower-cased once per tree, rows
//                         out of sight given their place only; 59 ms before).
//   BM_Suggestions        0.16 ms for a new three-letter prefix (1.7 ms
//                         before): the keyword index keeps its texts sorted
//                         whole and by last level, ranked once, so that the
//                         texts starting with the prefix are found by
//                         halving and only the first twelve are sorted.
// Dear ImGui drawing the same filtered tree with ImGuiTextFilter and
// TreeNode (BM_PeerKeywordListTyping of gui_imgui_peer_bench), the two run
// alternately on one core: 0.95 ms of processor time a frame against our
// 1.13 ms, 1.2 times (wall times on the busy machine swing 1.3-2.2 ms).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "catalog/catalog.hpp"
#include "gui/context.hpp"
#include "gui/harness.hpp"
#include "ui/app/app.hpp"
#include "ui/panels/keyword_list/keyword_list.hpp"
#include "ui/panels/keywording/keywording.hpp"
#include "ui/panels/right/right.hpp"
#include "ui/widgets/widgets.hpp"

namespace {

using catalog::Catalog;
using catalog::model::PhotoId;
namespace model = catalog::model;
namespace ops = catalog::ops;

constexpr std::uint64_t kPhotos = 10000;
constexpr std::uint64_t kKeywords = 20000;

Catalog build() {
  Catalog c;
  for (std::uint64_t i = 0; i < kPhotos; ++i) {
    const PhotoId id = c.alloc_photo_id();
    const std::string name = "IMG_" + std::to_string(i) + ".JPG";
    model::Photo p = model::Photo::create(id, model::FileSource{"/bench/" + name}, name, "JPG", 6000, 4000,
                                          "2026-01-20T10:00:00");
    for (std::uint64_t k = 0; k < 20; ++k) {
      const std::uint64_t n = (i * 20 + k) % kKeywords;
      p.meta.keywords.push_back("Group " + std::to_string(n % 40) + "|Key " + std::to_string(n));
    }
    if (!c.apply(ops::AddPhoto{std::move(p)})) std::abort();
  }
  return c;
}

const Catalog& library() {
  static const Catalog c = build();
  return c;
}

std::vector<PhotoId> all_ids() {
  std::vector<PhotoId> ids;
  for (std::uint64_t i = 1; i <= kPhotos; ++i) ids.emplace_back(i);
  return ids;
}

std::unique_ptr<ui::OmbrevalisApp> app_with_selection() {
  auto app = std::make_unique<ui::OmbrevalisApp>();
  app->session.catalog = library();
  app->session.selection.ids = all_ids();
  app->session.selection.active = app->session.selection.ids.front();
  return app;
}

void BM_RightPage(benchmark::State& state) {
  static constexpr std::array<ui::state::RightPanel, 7> pages{
      ui::state::RightPanel::info, ui::state::RightPanel::versions, ui::state::RightPanel::activity,
      ui::state::RightPanel::crop, ui::state::RightPanel::remove, ui::state::RightPanel::redEye,
      ui::state::RightPanel::keywords};
  auto app = app_with_selection();
  app->state.right = pages[static_cast<std::size_t>(state.range(0))];
  gui::testing::HarnessOptions options;
  options.size = {300, 1000};
  gui::testing::Harness h(options, [&](gui::Ui& root) {
    ui::widgets::take_registry(root.ctx());
    ui::panels::right::show(*app, root);
  });
  for (int i = 0; i < 4; ++i) h.step();
  for (auto _ : state) h.step();
}
BENCHMARK(BM_RightPage)->DenseRange(0, 6)->Unit(benchmark::kMicrosecond);

void BM_ChipsBuild(benchmark::State& state) {
  const Catalog& c = library();
  const auto ids = all_ids();
  for (auto _ : state) benchmark::DoNotOptimize(ui::panels::keywording::chips(c, ids));
}
BENCHMARK(BM_ChipsBuild)->Unit(benchmark::kMillisecond);

void BM_ChipsCached(benchmark::State& state) {
  const Catalog& c = library();
  const auto ids = all_ids();
  gui::Context ctx;
  (void)ui::panels::keywording::cached(ctx, c, ids, 0);
  for (auto _ : state) benchmark::DoNotOptimize(ui::panels::keywording::cached(ctx, c, ids, 0));
}
BENCHMARK(BM_ChipsCached)->Unit(benchmark::kMicrosecond);

// The Keyword List alone, the filter text changing every frame.
void BM_KeywordListTyping(benchmark::State& state) {
  auto app = std::make_unique<ui::OmbrevalisApp>();
  app->session.catalog = library();
  gui::testing::HarnessOptions options;
  options.size = {300, 1000};
  std::uint64_t frame = 0;
  gui::testing::Harness h(options, [&](gui::Ui& root) {
    root.ctx().data().insert(gui::Id("keyword-list-filter"), std::string(frame++ % 2 ? "key 1" : "key 12"));
    ui::widgets::take_registry(root.ctx());
    ui::panels::keyword_list::show(*app, root);
  });
  for (int i = 0; i < 4; ++i) h.step();
  for (auto _ : state) h.step();
}
BENCHMARK(BM_KeywordListTyping)->Unit(benchmark::kMicrosecond);

void BM_Suggestions(benchmark::State& state) {
  const Catalog& c = library();
  ui::Caches caches;
  std::uint64_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(caches.suggestions(c, {}, n++ % 2 ? "key" : "gro", 12));
}
BENCHMARK(BM_Suggestions)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {
void BM_SuggestionsHeld(benchmark::State& state) {
  const Catalog& c = library();
  ui::Caches caches;
  gui::Context ctx;
  std::vector<std::string> held;
  for (const auto& chip : *ui::panels::keywording::cached(ctx, c, all_ids(), 0)) held.push_back(chip.keyword);
  (void)caches.suggestions(c, held, "", 12);
  for (auto _ : state) benchmark::DoNotOptimize(caches.suggestions(c, held, "", 12));
}
BENCHMARK(BM_SuggestionsHeld)->Unit(benchmark::kMicrosecond);
}  // namespace
