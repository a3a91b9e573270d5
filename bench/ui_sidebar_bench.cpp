// The library sidebar on one core: one frame of a 100,000-photo library with
// 1,000 albums in 10 folders, 5,000 keywords and a 2,000-folder tree, every
// tree open (the Dear ImGui peer draws the same rows in gui_imgui_peer_bench,
// BM_PeerSidebarTree); the library counts of 100,000 photos, computed and
// cached; and the subfolder listing of a 1,000-folder directory, on its
// worker and as the frame sees it (a memo call that starts the worker).
//
// Medians on one core of a busy 15-core machine (taskset, runs alternating
// with the previous build and the peer):
//   BM_SidebarFrame         3.3–6.0 ms before; 0.22–0.26 ms wall, 0.11–0.14 ms
//                           processor time now (the rest is the Missing
//                           Photos worker's file checks sharing the core).
//                           Peer: 14–25 us, so still 9–16× it.
//   BM_LibraryCounts        a full walk of the records took 12.8–17.6 ms; now
//                           a new generation (one flag set) and its counts,
//                           read from the tally the catalog keeps: 0.07–0.13 us.
//   BM_LibraryCountsCached  16–20 ns, unchanged.
// What made the frame cheaper: rows out of sight share one frame's width
// memo and scroll request and are not registered; a section whose rows all
// lay out of sight is taken whole (height, widest row) while nothing it
// shows changed; the album lists are made once per catalog revision; the
// Missing Photos recheck reuses its file list for an unchanged catalog.
// Later (five alternated runs, one core): 231 us wall / 121 us processor
// time before, 83 / 42 us now; peer 14 us (8.6×, now 3.0× in processor
// time). An album folder's rows out of sight are taken whole like a
// section, the Quick Collection and the top-level album count are kept per
// revision instead of two walks of the albums a frame, and the frames run
// without the accessibility tree, as the window does without a reader.
// Later, five alternated runs on one pinned core: 42.6 -> 35.7 us of the
// frame's thread (the Missing Photos worker's file checks run on other
// threads), peer 15.5 us (2.7× -> 2.3×): text and widget memory in flat
// tables, rows' context menus not set up while no popup is open.
// Later, five alternated runs on one pinned core: 35.1 -> 20.9 us, peer
// 14.4 us (2.4× -> 1.45×): a shown row draws the count, label and cut label
// it laid out last time while they are unchanged (no text measured or laid
// out), with its names made once; the accessible name is made only for a
// reader; a stretch of albums the view cuts is taken at once with its widest
// row kept; the Local places' paths are put together once per home folder;
// headers out of view add no chevron or title.
// The harness's clock moves 1/60 s a frame, so the Missing Photos recheck
// (every 5 s of that clock) starts every 300 frames here, a few
// milliseconds apart: its worker checks the 100,000 files all the time
// and, on one pinned core, took half of the wall time (about 40 us wall
// against 20 us of the frame's thread). The frame's own processor time was
// the same with the worker on another core. The worker now runs at the
// lowest priority and checks each file without making a path of it (that
// split was a third of its time), so the frames' wall time is back near
// their processor time (21-22 us wall against 39-40 before); that stays
// 19.4-21.4 us, as before (peer 14.1-15.7 us).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "catalog/catalog.hpp"
#include "catalog/paths.hpp"
#include "catalog/query.hpp"
#include "gui/harness.hpp"
#include "ui/app/app.hpp"
#include "ui/panels/left/fs_cached.hpp"
#include "ui/panels/left/left.hpp"
#include "ui/widgets/widgets.hpp"

namespace {

using catalog::Catalog;
using catalog::model::AlbumId;
using catalog::model::PhotoId;
namespace ops = catalog::ops;
namespace model = catalog::model;
namespace left = ui::panels::left;

constexpr std::uint64_t kPhotos = 100000;

Catalog build() {
  Catalog c;
  for (std::uint64_t i = 0; i < kPhotos; ++i) {
    const PhotoId id = c.alloc_photo_id();
    const std::string name = "IMG_" + std::to_string(i) + ".JPG";
    // 40 × 50 folders under one disk.
    const std::string folder =
        "/media/bench/Disk/y" + std::to_string(i % 40) + "/f" + std::to_string((i / 40) % 50);
    model::Photo p = model::Photo::create(id, model::FileSource{folder + "/" + name}, name, "JPG", 6000, 4000,
                                          "2026-01-20T10:00:00");
    p.captured = "20" + std::to_string(10 + i % 12) + "-0" + std::to_string(1 + i % 9) + "-1" +
                 std::to_string(i % 10) + "T10:00:00";
    p.meta.keywords = {"Group " + std::to_string(i % 50) + "|Key " + std::to_string(i % 5000)};
    p.flag = i % 7 == 0 ? model::Flag::Pick : model::Flag::None;
    p.develop = model::default_settings();
    if (!c.apply(ops::AddPhoto{std::move(p)})) std::abort();
  }
  std::uint64_t next = 1;
  for (int f = 0; f < 10; ++f) {
    model::Album folder;
    folder.id = AlbumId{next++};
    folder.name = "Folder " + std::to_string(f);
    folder.folder = true;
    if (!c.apply(ops::AddAlbum{folder})) std::abort();
    for (int a = 0; a < 100; ++a) {
      model::Album album;
      album.id = AlbumId{next++};
      album.name = "Album " + std::to_string(f) + "." + std::to_string(a);
      album.parent = folder.id;
      for (std::uint64_t k = 0; k < 50; ++k) album.photos.push_back(PhotoId{1 + (album.id.value * 50 + k) % kPhotos});
      if (!c.apply(ops::AddAlbum{std::move(album)})) std::abort();
    }
  }
  return c;
}

const Catalog& library() {
  static const Catalog c = build();
  return c;
}

void open_folders(gui::Context& ctx, const std::vector<catalog::folders::FolderNode>& nodes) {
  for (const auto& n : nodes) {
    left::set_open_state(ctx, gui::Id("libfolder-open").with(catalog::query::folder_key(n.path)), true);
    open_folders(ctx, n.children);
  }
}

void open_keywords(gui::Context& ctx, const std::vector<catalog::keywords::KeywordNode>& nodes) {
  for (const auto& n : nodes) {
    left::set_open_state(ctx, gui::Id("kw-open").with(left::lower_ascii(n.path)), true);
    open_keywords(ctx, n.children);
  }
}

void BM_SidebarFrame(benchmark::State& state) {
  auto app = std::make_unique<ui::OmbrevalisApp>();
  app->session.catalog = library();
  gui::testing::HarnessOptions options;
  options.size = {300, 1000};
  options.accessibility = false;  // as in the window without a screen reader
  bool opened = false;
  gui::testing::Harness h(options, [&](gui::Ui& root) {
    if (!opened) {
      open_folders(root.ctx(), *app->caches.folder_tree(app->session.catalog));
      open_keywords(root.ctx(), *app->caches.keyword_tree(app->session.catalog));
      for (const auto& year : *app->caches.date_groups(app->session.catalog)) {
        left::set_open_state(root.ctx(), gui::Id("date-open").with(year.year), true);
        for (const auto& [month, n] : year.months) left::set_open_state(root.ctx(), gui::Id("date-open").with(month), true);
      }
      opened = true;
    }
    ui::widgets::take_registry(root.ctx());
    left::show(*app, root);
  });
  for (int i = 0; i < 4; ++i) h.step();
  for (auto _ : state) h.step();
}
BENCHMARK(BM_SidebarFrame)->Unit(benchmark::kMicrosecond);

// A new generation each time (a pick flag set or cleared), then the counts
// of it: the catalog keeps its tally as it changes, so neither walks the
// 100,000 records.
void BM_LibraryCounts(benchmark::State& state) {
  Catalog c = library();
  ui::Caches caches;
  bool pick = false;
  for (auto _ : state) {
    if (!c.apply(ops::SetFlag{PhotoId{2}, pick ? model::Flag::Pick : model::Flag::None})) std::abort();
    pick = !pick;
    benchmark::DoNotOptimize(caches.library_counts(c));
  }
}
BENCHMARK(BM_LibraryCounts)->Unit(benchmark::kMicrosecond);

void BM_LibraryCountsCached(benchmark::State& state) {
  const Catalog& c = library();
  ui::Caches caches;
  (void)caches.library_counts(c);
  for (auto _ : state) benchmark::DoNotOptimize(caches.library_counts(c));
}
BENCHMARK(BM_LibraryCountsCached)->Unit(benchmark::kNanosecond);

// A directory of 1,000 folders, made once.
const std::string& thousand_folders() {
  static const std::string dir = [] {
    const auto root = std::filesystem::temp_directory_path() / "ov-bench-sidebar-folders";
    std::filesystem::remove_all(root);
    for (int i = 0; i < 1000; ++i) std::filesystem::create_directories(root / ("Folder " + std::to_string(i)));
    return root.string();
  }();
  return dir;
}

void BM_ListSubfolders1000(benchmark::State& state) {
  const std::string& dir = thousand_folders();
  for (auto _ : state) benchmark::DoNotOptimize(left::list_subfolders(dir));
}
BENCHMARK(BM_ListSubfolders1000)->Unit(benchmark::kMicrosecond);

// The frame's side of a refresh: every call finds the answer old and starts
// the listing on a worker (the previous one has finished by then).
void BM_MemoCallStartingAListing(benchmark::State& state) {
  const std::string& dir = thousand_folders();
  gui::Context ctx;
  double now = 0;
  for (auto _ : state) {
    gui::RawInput raw;
    now += 10;
    raw.time = now;
    ctx.begin_frame(std::move(raw));
    benchmark::DoNotOptimize(left::fs_cached<left::Subfolders>(ctx, "subfolders", dir, 2.0, left::list_subfolders));
    (void)ctx.end_frame();
    state.PauseTiming();
    while (true) {
      auto& slot = ctx.data().get_or_default<std::shared_ptr<left::FsEntry<left::Subfolders>>>(
          left::fs_entry_id("subfolders", dir));
      std::lock_guard g(slot->lock);
      if (!slot->running) break;
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MemoCallStartingAListing)->Unit(benchmark::kMicrosecond);

}  // namespace
