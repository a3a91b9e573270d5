// The import window on one core: one frame of its body (header, grid and
// rows, the CPU side: layout and shapes, no painting) with 10,000 and with
// 100,000 candidates, of which only the cells in view are built; Check
// All, a file-type toggle and the list of paths to import over 100,000
// candidates.
//
// Medians (wall, processor) on a busy 15-core machine:
//   BM_ImportFrame/10000    1.76 ms before, 0.13 ms now (0.13 ms processor)
//   BM_ImportFrame/100000   22 ms before, 1.5 ms now (1.2 ms processor)
//   BM_CheckAll             0.7 ms
//   BM_CheckType            11.5 ms before, 1.0–1.1 ms now
//   BM_SelectedPaths        7.5–8 ms (100,000 path copies: above the 2 ms
//                           aimed at)
// Against Dear ImGui (bench_gui_imgui_peer BM_PeerImportGrid: the 48 cells
// in view with pictures, check boxes and names), one pinned core, three
// alternated runs on a shared machine: the peer 16.7–17.6 µs against our
// whole body (header, types, grid and every row below it) at 108–118 µs,
// 6.4×, where 2× is aimed at; the toolkit's cost per widget is most of it.
// What made the frame cheaper: the file types are worked out once when
// the window opens (ASCII upper-cased without ICU), and one walk over the
// candidates gives all of the frame's counts; the selected count no longer
// copies the paths.
// Later, the frame takes the widget names each frame as the window does.
// Three alternated runs on one pinned core, both builds so measured:
// BM_ImportFrame/10000 100–118 -> 33–34 us, /100000 1.4 ms -> 34 us; the
// peer 16.8–17.1 us (6.4× -> 2.0×): the counts are made again only when the
// list, its ticks or its trashed flags change (compared a word at a time),
// a cell's file name is kept laid out, and its tooltip text is made only
// while it is hovered.
#include <benchmark/benchmark.h>

#include <string>

#include "gui/harness.hpp"
#include "ui/app/app.hpp"
#include "ui/dialogs/import/body.hpp"
#include "ui/dialogs/import/dialog.hpp"
#include "ui/widgets/widgets.hpp"

namespace {

namespace im = ui::dialogs::import;

im::ImportDialog window(std::size_t n) {
  std::vector<engine::import::ImportCandidate> cands(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto& c = cands[i];
    c.name = "IMG_" + std::to_string(i) + (i % 3 ? ".JPG" : ".CR3");
    c.path = "/media/card/DCIM/" + c.name;
    c.format = i % 3 ? "JPEG" : "CR3";
    c.width = 6000;
    c.height = 4000;
    c.file_size = 12'000'000;
    c.captured = "2026-01-14T05:58:48";
    if (i % 97 == 0) c.duplicate = "path";
  }
  return im::ImportDialog::create(std::move(cands));
}

void BM_ImportFrame(benchmark::State& state) {
  ui::OmbrevalisApp app;
  im::ImportDialog d = window(static_cast<std::size_t>(state.range(0)));
  gui::testing::HarnessOptions o;
  o.size = gui::vec2(960, 720);
  gui::testing::Harness h(o, [&](gui::Ui& ui) {
    im::body(app, ui, d);
    // The window takes the frame's widget names each frame.
    app.widget_registry = ui::widgets::take_registry(ui.ctx());
  });
  for (int i = 0; i < 4; ++i) h.step();
  for (auto _ : state) h.step();
}
BENCHMARK(BM_ImportFrame)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_CheckAll(benchmark::State& state) {
  im::ImportDialog d = window(100000);
  bool on = false;
  for (auto _ : state) {
    d.check_all(on = !on);
    benchmark::DoNotOptimize(d.checked);
  }
}
BENCHMARK(BM_CheckAll)->Unit(benchmark::kMillisecond);

void BM_CheckType(benchmark::State& state) {
  im::ImportDialog d = window(100000);
  bool on = false;
  for (auto _ : state) {
    d.check_type("JPG", on = !on);
    benchmark::DoNotOptimize(d.checked);
  }
}
BENCHMARK(BM_CheckType)->Unit(benchmark::kMillisecond);

void BM_SelectedPaths(benchmark::State& state) {
  im::ImportDialog d = window(100000);
  for (auto _ : state) benchmark::DoNotOptimize(d.selected_paths());
}
BENCHMARK(BM_SelectedPaths)->Unit(benchmark::kMillisecond);

}  // namespace
