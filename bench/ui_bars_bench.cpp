// The window's bars over a library of 100,000 photos: one frame of the top
// bar, the bottom bar, the tool strip, a row of 12 filter chips, an
// activity card of 8 jobs and a toast (logic and layout, tessellation
// included as in every harness frame); and the filter badge's count alone.
// Its peer is BM_PeerBarsFrame in gui_imgui_peer_bench.
//
// Medians of five alternated runs on one core: BM_BarsFrame 59 us before,
// 48 us now (the frames without the accessibility tree, as the window runs
// without a reader: about 5% of it); the peer 14 us (4.2×, now 3.4×).
// Later, five alternated runs on one pinned core: 45.7 -> 39.0 us, the
// peer 13.7 us (3.3× -> 2.85×): text and widget memory in flat tables,
// no context-menu set-up while no popup is open, two-point icon strokes as
// segments. Left: the icons' paths (a point list each), the search field
// and the menu titles measured every frame, the shapes' moves.
// Later, the frame takes the widget names each frame as the window does
// (before, the list grew without end: 40.2 us, of which about 5.5 us was
// that list). Three alternated runs on one pinned core, both builds so
// measured: 34.6 -> 28.7 us, the peer 13.8 us (2.5× -> 2.1×): the filter
// chips made once per filter and catalog revision (the grid and the top
// bar's badge share them), the activity rows' texts kept while unchanged,
// icon tooltips made only while hovered.
// Later, on one pinned core of a fully loaded machine, alternated both
// ways: 24.8-29.8 us before, 22.7-24.8 us now, the peer 13.5-14.9 us
// (about 1.9× -> 1.7×): the top bar's and the chips' tooltips made only
// while hovered, the chips' labels kept until the chips, filter, catalog
// or language change and their texts drawn from the kept layouts, an
// activity row's detail line written only when it changed. What is left is
// mostly the toolkit's: the icons' paths (about a fifth of the frame), the
// in-window menu bar, the stars and the search field.
// Later, five alternated runs on one pinned core (load 20-30): 22.9-23.6 us
// before, 20.8-21.5 us now, the peer 13.1-13.9 us (about 1.7× -> 1.6×):
// icons work out their shapes once per size and colour and place them
// again, the menu titles are measured once a frame, kept text layouts sit
// in a flat table, stars and dropdowns skip their screen-reader texts. The
// icons are still about 15% of the frame, nearly all of it the toolkit's
// taking of each shape (its bounds, the list's moves and allocations).
// Later, nine alternated runs on one pinned core of a heavily loaded
// machine (load 26-34, every figure about 1.8× a quiet one): 38.4 us
// before, 32.4 us now, the peer 26.6 us (1.44× -> 1.22×): the menu titles
// and the bar's width laid out once per language and font cache, the
// bottom bar's three groups sharing one copy of the style (and no copy
// where the spacing is already the one wanted), the activity tip made only
// under the pointer, the activity rows listed without copying the jobs,
// their slots without string hashing, the copy button's text laid out
// once. BM_FilterBadgeCount 2.4 us. What is left is nearly all the
// toolkit's: the icons' shapes (about a fifth), the style copies of the
// four rows that need other gaps, the child regions, the frame's end.
// Beside that and measured apart from it (the bars' code before the
// change above), sixteen alternated runs (old build, new build, the peer) on two
// pinned cores at load 25-36, processor time: 35.9 -> 33.1 us, the peer
// 25.2 us at that load (1.43x -> 1.31x; new against old 0.92 as the median
// of the pairs, 0.87 in runs of both builds at once on two cores): the
// toolkit takes paths, circles and segments straight into the layer's
// list (no visit of the shape variant for their bounds, no move of a whole
// shape), a frame of several layers hands the back layer's list over and
// moves only the others' shapes after it, and the layers' bookkeeping at
// the frame's end keeps its room. Left: each icon path's own point list
// (made and freed by the icon, about 5 %), the output's destruction, the
// other layers' shapes moved into the output, interaction (4 %).
// Later, fifteen alternated runs (old build, new build, the peer) on one
// pinned core at load 10-11, medians: 28.5 -> 26.7 us, the peer 25.9 us
// (1.10x -> 1.03x; the rounds' own ratios 1.08x -> 1.02x); then, with the
// bottom bar's and the activity card's bodies handed over without an
// allocation, eleven more rounds at load 8-16: 28.1 -> 25.4 us, the peer
// 25.5 us (1.10x -> 1.00x; rounds 1.10x -> 1.01x, new against old 0.92).
// Under callgrind 199 -> 190 thousand instructions a frame. Widgets read
// the tokens in place, registry names are written straight into the list,
// the tool strip's and the navigation row's gaps are space instead of a
// copy of the style each frame, the filter chips are not compared while
// they are the caches' own list, the copy button's text is not copied.
// BM_FilterBadgeCount 2.7 us.
// Left, nearly all the toolkit's: each icon path's own point list (38 a
// frame, made here and freed with the output), the shapes' destruction,
// the style copies of the menu bar and of the bottom bar's groups (a style
// holds a map of text styles), interaction.
// Later, the toolkit can take a path's points into the frame's own point
// store (Painter::add_path: no list per path, nothing to free when the
// output is dropped); paths built with lists of their own are unchanged,
// and the icons do not use it yet. Measured with a build whose icons'
// replay does (three lines of the icons, not made here), instructions per
// frame (callgrind, the difference of two runs of different lengths): 66.4k
// before, 67.0k with the toolkit's change alone, 63.1k with the icons
// adding their paths so (-4.9 %). Timed, seven rounds of the old build, the
// new one, the one with the icons and the peer at once on four pinned cores
// (load 3-17, single figures 20-32 us): the icons' build 0.91, 1.03 and
// 1.03 of the old build's median in three sessions, the toolkit's change
// alone 1.03, 1.09 and 0.95, the peer 0.94 and 1.07 of the old build in the
// last two: the machine's spread is wider than the change, and the
// instruction counts are what tell them apart.
// Merged, with the icons' paths in the frame's point store: six alternated
// rounds (ours, the peer) on one pinned core at load 1-2, medians 27.7 us,
// the peer 30.0 us (0.92x; the rounds' own ratios 0.81-0.97x, median 0.89x).
#include <benchmark/benchmark.h>

#include <string>

#include "catalog/catalog.hpp"
#include "engine/session/chips.hpp"
#include "gui/harness.hpp"
#include "ui/app/app.hpp"
#include "ui/panels/activity.hpp"
#include "ui/panels/bottombar.hpp"
#include "ui/panels/chips.hpp"
#include "ui/panels/toast.hpp"
#include "ui/panels/toolstrip.hpp"
#include "ui/panels/topbar.hpp"
#include "ui/widgets/widgets.hpp"

namespace {

namespace model = catalog::model;

void fill_library(catalog::Catalog& c) {
  for (std::uint64_t i = 0; i < 100000; ++i) {
    const model::PhotoId id = c.alloc_photo_id();
    const std::string name = "IMG_" + std::to_string(i) + ".JPG";
    model::Photo p = model::Photo::create(id, model::FileSource{"/Photos/" + std::to_string(i % 97) + "/" + name},
                                          name, "JPG", 6000, 4000, "2026-01-20T10:00:00");
    p.meta.camera = "Camera " + std::to_string(i % 40);
    if (!c.apply(catalog::ops::AddPhoto{std::move(p)})) std::abort();
  }
}

// A filter of twelve parts: twelve chips.
void twelve_part_filter(catalog::query::Filter& f) {
  f.text = "Alpen";
  f.rating = 3;
  f.flag = model::Flag::Pick;
  f.labels = {model::ColorLabel::Red, model::ColorLabel::Blue};
  f.kind = model::MediaKind::Image;
  f.edited = true;
  f.date = "2026-01";
  f.keyword = "mountains";
  f.person = "Ada";
  f.camera = "Camera 7";
  f.lens = "Lens 3";
  f.folder = "/Photos/12";
}

struct Bars {
  ui::OmbrevalisApp app;
  std::vector<engine::activity::TaskInfo> jobs;
  gui::testing::Harness harness;

  Bars()
      : harness(
            [] {
              gui::testing::HarnessOptions o;
              o.size = gui::vec2(1600, 1000);
              o.accessibility = false;  // as in the window without a screen reader
              return o;
            }(),
            [this](gui::Ui& ui) { frame(ui); }) {
    fill_library(app.session.catalog);
    twelve_part_filter(app.session.filter);
    app.session.selection = engine::view::Selection::single(model::PhotoId{500});
    for (std::uint64_t i = 1; i <= 8; ++i) {
      engine::activity::TaskInfo t;
      t.id = i;
      t.label = "Job " + std::to_string(i);
      t.done = i * 10;
      t.total = i % 3 == 0 ? 0 : 100;
      t.cancellable = i % 2 == 0;
      t.age_ms = 1000;
      jobs.push_back(t);
    }
    app.activity_expanded = true;
    app.main_view_rect = gui::Rect(gui::pos2(0, 42), gui::pos2(1552, 952));
  }

  void frame(gui::Ui& ui) {
    gui::Context& ctx = ui.ctx();
    if (!app.state.toast || app.state.toast->until < ctx.input().time + 1) app.toast_for(&ctx, "Settings pasted", 60);
    const float top = ui::panels::topbar::show(app, ui);
    const gui::Rect all = ui.max_rect();
    float right = all.max.x;
    ui.allocate_ui_at_rect(gui::Rect(gui::pos2(all.min.x, all.min.y + top), all.max),
                           [&](gui::Ui& u) { right -= ui::panels::strip::show(app, u); });
    ui.allocate_ui_at_rect(gui::Rect(gui::pos2(all.min.x, all.min.y + top), gui::pos2(right, all.max.y)), [&](gui::Ui& u) {
      // As the grid panel takes them: from the caches, made once per filter.
      ui::panels::chips::row(app, u, *app.caches.filter_chips(app.session.filter, app.session.catalog));
      ui::panels::bottombar::show(app, u);
    });
    {
      gui::Ui band = ui.child_ui(gui::Rect(gui::pos2(all.min.x, all.min.y + top), all.max), gui::Layout::top_down());
      ui::panels::activity::show_jobs(app, band, jobs);
    }
    ui::panels::toast(app, ctx);
    // The window takes the frame's widget names each frame.
    app.widget_registry = ui::widgets::take_registry(ctx);
  }
};

void BM_BarsFrame(benchmark::State& state) {
  Bars bars;
  for (int i = 0; i < 3; ++i) bars.harness.step();
  for (auto _ : state) bars.harness.step();
}
BENCHMARK(BM_BarsFrame)->Unit(benchmark::kMicrosecond);

// The filter badge's count, taken every frame from the view's filter.
void BM_FilterBadgeCount(benchmark::State& state) {
  catalog::Catalog c;
  fill_library(c);
  catalog::query::Filter f;
  twelve_part_filter(f);
  for (auto _ : state) benchmark::DoNotOptimize(engine::view::filter_chips(f, c).size());
}
BENCHMARK(BM_FilterBadgeCount)->Unit(benchmark::kMicrosecond);

}  // namespace

