// The thumbnail grid on one core: a frame of a 100,000-photo library at
// 1600 × 1000 with 160-point thumbnails while it scrolls 40 points a frame
// (the panel, then the tessellation; thumbnails are stand-in textures and
// nothing renders), the justified placement of 100,000 photos in date
// groups, and the request of a cell whose thumbnail is current. The Dear
// ImGui counterpart of the frame is BM_PeerGrid100kPhotos in
// gui_imgui_peer_bench.
//
// Medians of five alternated runs on one core (taskset) of a busy machine:
//   BM_GridFrame100kScrolling  50 us before, 35 us now; the peer 10 us (5.0×,
//                              now 3.5×). What it cost: cells beside the view
//                              painted shapes that were clipped away, a hash
//                              set of the kept photos built every frame, the
//                              widget index and the widget memory as node
//                              maps, a map lookup per shape, rectangle meshes
//                              grown element by element.
//   Later, five alternated runs on one pinned core: 35.6 -> 33.9 us, the
//   peer 9.4 us (3.8× -> 3.6×): no context-menu set-up per cell while no
//   popup is open, the thumbnail eviction's test inlined. Left: the cells'
//   registry names, thumbnail requests and texture lookups (hash maps).
//   Later, the toolkit's frame work made leaner (shapes stored and
//   tessellated by kind, one layer's list handed over whole): 32.2 ->
//   33.2 us in seven alternated pairs, the same within the noise; the peer
//   9.4 us (3.5×). The toolkit is about two fifths of this frame
//   (tessellation a fifth: every cell paints under a clip of its own and
//   alternates the thumbnail's texture with the glyph atlas, so each cell is
//   two meshes of their own; interaction a tenth); the rest is the panel's:
//   thumbnail requests that build render jobs, the renderer's eviction pass,
//   photo lookups and the registry.
//   Later, alternated runs on one pinned core of a heavily loaded machine:
//   31.9-32.6 -> 25.8-27.3 us, the peer 9.1-9.8 us (3.4× -> 2.8×). Each
//   cell's picture lies inside the cell, so it is painted under the view's
//   clip instead of the cell's own: pictures sharing a texture join one
//   mesh (41 meshes a frame -> 4, the `meshes` counter); and the thumbnail
//   eviction looks only at the photos that left the kept list instead of
//   the whole thumbnail memory. Left: the toolkit's interaction and frame
//   work (about a third), the thumbnail lookups (hash maps), the widget
//   names, the headers' texts and the view's key text made every frame.
//   Later, four alternated rounds on one pinned core: 22.6-22.7 ->
//   21.0-22.2 us, the peer 9.1-9.6 us (2.45x -> 2.3x): the view's key
//   text is written only when the view's inputs change, a cell finds a
//   current thumbnail and its texture in one pass (two look-ups instead of
//   four or five), no context menu is set up while none is open, and the
//   kept list is sorted only when out of order. Left: the toolkit's share
//   (interaction, shapes, tessellation, frame start and end), about 40 %
//   of the frame, is by itself near the peer's whole frame; then the two
//   node-map look-ups per cell (thumbnail memory and textures, about 9 %)
//   and the widget registry (4 %).
//   Later, six alternated rounds on two pinned cores (load 14-68):
//   21.4-21.5 -> 19.1-19.7 us, the peer 9.2-9.4 us (2.3x -> 2.1x): the
//   thumbnail memory and the grid's photo records are flat maps (entries
//   side by side, found through a table of positions); a held texture's
//   key and size come ahead of its histogram's four kilobytes; a thumbnail
//   request the slot already answers moves no render job; a plain cell
//   looks up no theme colours, hashes its id's parent once, writes its
//   registry name in place and asks once a frame whether a popup is open.
//   Left: the toolkit's share (interaction, shapes, tessellation, frame
//   start and end, about two fifths); rebuilding the render job of each
//   photo that comes back into the band (the thumbnail memory forgets the
//   photos the band left; the session's job builder looks the photo up
//   again and hashes its source, about 8 %); the texture look-up (a node
//   map, about 4 %); the widget registry (3 %).
//   Later, sixteen alternated runs (old build, new build, the peer) on two
//   pinned cores at load 25-36, processor time: 35.9 -> 34.0 us, the peer
//   18.2 us at that load (2.0x -> 1.9x; new against old 0.94 as the median
//   of the pairs): the toolkit's frame work only (the id index of last pass
//   stamped instead of cleared, the layer of the last widget and numbered
//   child ids inlined, textured quads written in place, layer rectangles
//   and the focus order keeping their room). Left: interaction (about 5 %,
//   a response built per widget), tessellation, the panel's own work and
//   the widget registry.
//   Beside that and measured apart from it (the toolkit before the change
//   above), seventeen alternated rounds on three pinned cores of a machine
//   at load 28-35 (old build, the peer, new build, the peer): medians 31.2,
//   32.0 and 26.1 -> 23.3, 25.9 and 21.4 us, the peer 13.6, 16.5 and
//   13.1 us (2.3x, 1.9x, 2.0x -> 1.7x, 1.6x, 1.6x; the new build 0.75-0.82
//   of the old; the first two before the records by position): a photo
//   back in the band whose thumbnail is still held is judged by its job's
//   key alone (no job, no catalog lookup, the source hashed once), the
//   jobs that are built take the grid's record, the textures are a flat
//   map whose values stay in place, the cells' records are kept by
//   position in the visible list, and the kept list is sorted only when it
//   changes. Left: the toolkit's share (interaction, shapes, tessellation,
//   text, frame start and end, about half of the frame), the cells' own
//   work and the widget registry.
//   Later, with the toolkit's paths able to borrow their points from the
//   frame's point store (the grid paints none): instructions of the frame
//   and its tessellation (callgrind) 198.4k before, 198.3k after; seven
//   rounds of the old build and the new one at once on two pinned cores
//   (load 5-17): medians 30.2 -> 28.5 us (0.95, within the spread).
//   Later, four alternated rounds (old build, the peer, new build, the
//   peer) on one pinned core at load 2-8: medians 27.0 -> 24.9 us, the peer
//   18.6 and 18.2 us (1.45x -> 1.37x; new against old 0.91 as the median of
//   the pairs, which spread 0.85-0.95): a cell picks its thumbnail edge by
//   comparing its size with the edges (the rounding up and the conversion
//   were a quarter of the cell's own time), keeps no theme colours on its
//   stack and calls the outline only when selected; the thumbnail eviction
//   skips its walk when the kept list is the last one; the group headers
//   write their texts once per run and language. Left: the cells beside
//   the view (two thirds of the cells, each an interaction and a thumbnail
//   look-up), the headers' and the title's text look-ups, sorting the kept
//   list when it changes, the widget registry's look-up per name.
//   Merged with the toolkit's and the bars' changes, six alternated rounds
//   (ours, the peer) on one pinned core at load 1-2: medians 29.8 us, the
//   peer 20.8 us (1.43x; the rounds' own ratios 1.38-1.64x, median 1.45x).
//   Later, four rounds of the old build, the peer and the new build
//   (order turned each round) on one pinned core at load 30-32: medians
//   20.5-20.9 -> 17.6-17.7 us, the peer 12.7-12.9 us (1.61-1.63x ->
//   1.36-1.39x; new against old 0.85-0.86): a cell beside the view, while
//   nothing could reach it (no button held, no drag, no popup, no focus, no
//   screen reader), only asks for its thumbnail and takes no part in the
//   frame's interaction; the thumbnail memory keeps where its texture was
//   found while no texture went (one look-up a cell instead of two); the
//   registry names are written straight into their entries.
#include <benchmark/benchmark.h>

#include <string>

#include "catalog/catalog.hpp"
#include "catalog/op.hpp"
#include "gui/containers.hpp"
#include "gui/context.hpp"
#include "ui/app/app.hpp"
#include "ui/panels/grid/layout.hpp"
#include "ui/panels/grid/thumbs.hpp"
#include "ui/panels/views.hpp"
#include "ui/widgets/widgets.hpp"

namespace {

namespace model = catalog::model;
using model::PhotoId;

// NullPool: a worker pool that never runs anything.
class NullPool : public ui::render::Pool {
 public:
  void submit(const ui::render::Slot&, std::uint64_t, std::uint32_t, Work) override {}
  bool is_queued(const ui::render::Slot&) const override { return false; }
  std::vector<ui::render::Slot> drop_waiting(
      const std::function<bool(const ui::render::Slot&, std::uint32_t)>&) override {
    return {};
  }
  std::optional<ui::render::Finished> try_take() override { return std::nullopt; }
  std::optional<ui::render::Finished> take_for(std::chrono::nanoseconds) override { return std::nullopt; }
  bool stop(std::chrono::nanoseconds) override { return true; }
};

// library: 100,000 landscape photos, 100 a day.
catalog::Catalog library() {
  catalog::Catalog c;
  for (std::uint64_t i = 0; i < 100000; ++i) {
    const PhotoId id = c.alloc_photo_id();
    const std::string name = "IMG_" + std::to_string(i) + ".JPG";
    const std::uint64_t day = i / 100;
    char date[32];
    std::snprintf(date, sizeof date, "%04llu-%02llu-%02lluT10:%02llu:00", 2000 + static_cast<unsigned long long>(day / 336),
                  1 + static_cast<unsigned long long>(day / 28 % 12), 1 + static_cast<unsigned long long>(day % 28),
                  static_cast<unsigned long long>(i % 60));
    model::Photo p = model::Photo::create(id, model::FileSource{"/Photos/" + std::to_string(day) + "/" + name}, name,
                                          "JPG", 6000, 4000, date);
    p.captured = p.imported;
    if (!c.apply(catalog::ops::AddPhoto{std::move(p)})) std::abort();
  }
  return c;
}

gui::RawInput input(double t) {
  gui::RawInput raw;
  raw.screen_rect = gui::Rect(gui::pos2(0, 0), gui::pos2(1600, 1000));
  raw.time = t;
  raw.events.push_back(gui::Event::PointerMoved{gui::pos2(1590, 990)});
  return raw;
}

void BM_GridFrame100kScrolling(benchmark::State& state) {
  ui::OmbrevalisApp app;
  app.renderer = ui::render::Renderer(std::make_unique<NullPool>(), ui::render::Hooks::system());
  app.session.catalog = library();
  app.session.selection = {};
  app.state.view = ui::state::ViewMode::photoGrid;
  app.state.thumbSize = 160;
  gui::Context ctx;
  const gui::TextureHandle picture = ctx.load_texture("thumb", gui::ColorImage(6, 4, gui::Color32::from_rgb(90, 120, 150)));
  // The first photos have their thumbnails; scrolling stays among them.
  const auto visible = app.session.visible_shared().second;
  for (std::size_t i = 0; i < 600 && i < visible->size(); ++i) {
    const PhotoId id = (*visible)[i];
    const auto job = app.session.thumb_job(id, 256);
    if (!job) std::abort();
    ui::render::Tex tex;
    tex.handle = picture;
    tex.key = job->job_key;
    tex.photo = id;
    tex.width = 256;
    tex.height = 171;
    app.renderer.textures[ui::render::Slot::thumb(id)] = std::move(tex);
  }
  std::size_t step = 0;
  const auto frame = [&](gui::Context& c) {
    gui::Ui ui = gui::Ui::root(c);
    // 40 points a frame over 2,000 points, then from the top again.
    gui::ScrollArea::set_offset(c, ui.id().with("grid-scroll"), gui::vec2(0, 40.0f * float(step % 50)));
    ui::widgets::take_registry(c);
    ui::panels::grid::show(app, ui);
  };
  double t = 0;
  for (int i = 0; i < 60; ++i, ++step) ctx.run(input(t += 1.0 / 60), frame);
  std::size_t cells = 0, meshes = 0;
  float lowest = 0;
  for (auto _ : state) {
    auto out = ctx.run(input(t += 1.0 / 60), frame);
    ++step;
    auto prims = ctx.tessellate(out.shapes, out.pixels_per_point);
    benchmark::DoNotOptimize(prims.data());
    meshes = prims.size();
    cells = 0;
    for (const auto& [id, r] : ui::widgets::take_registry(ctx)) cells += id.starts_with("thumb:") ? 1 : 0;
    lowest = std::max(lowest, app.grid_scroll.value_or(0));
  }
  state.counters["deepestScroll"] = lowest;
  state.counters["cells"] = static_cast<double>(cells);
  state.counters["meshes"] = static_cast<double>(meshes);
  state.counters["rendersRequested"] = static_cast<double>(app.renderer.pending.size());
}
BENCHMARK(BM_GridFrame100kScrolling)->Unit(benchmark::kMillisecond);

void BM_JustifiedLayout100k(benchmark::State& state) {
  std::vector<float> aspects;
  const float shapes[] = {1.5f, 0.6667f, 1.0f, 1.7778f, 2.8f, 0.75f, 1.3333f};
  for (std::size_t i = 0; i < 100000; ++i) aspects.push_back(shapes[(i * 7 + i / 13) % 7]);
  std::vector<ui::panels::grid::Group> groups;
  for (std::size_t g = 0; g < 1000; ++g) groups.push_back({g * 100, 100});
  std::size_t rows = 0;
  for (auto _ : state) {
    auto placed = ui::panels::grid::layout(aspects, groups, false, 1592, 160);
    rows = placed.rows.size();
    benchmark::DoNotOptimize(placed.cells.data());
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_JustifiedLayout100k)->Unit(benchmark::kMillisecond);

// A cell asks for its thumbnail every frame; once it is current that costs
// one lookup.
void BM_RequestThumbCurrent(benchmark::State& state) {
  ui::render::Renderer renderer(std::make_unique<NullPool>(), ui::render::Hooks::system());
  const auto photo = std::make_shared<const model::Photo>(model::Photo::create(
      PhotoId(7), model::FileSource{"/Photos/IMG_7.JPG"}, "IMG_7.JPG", "JPG", 6000, 4000, "2026-01-20T10:00:00"));
  renderer.remember_thumb(photo, 256, 77, false);
  ui::render::Tex tex;
  tex.key = 77;
  tex.photo = photo->id;
  renderer.textures[ui::render::Slot::thumb(photo->id)] = std::move(tex);
  std::size_t jobs = 0;
  const ui::panels::grid::ThumbSource source{
      [&](PhotoId) { return photo; },
      [&](PhotoId, std::uint64_t) -> std::optional<engine::media::RenderJob> {
        ++jobs;
        return std::nullopt;
      },
      [](const engine::media::RenderJob&) -> std::optional<engine::media::QuickJob> { return std::nullopt; },
      [](const model::Photo&) { return false; },
      std::nullopt,
  };
  for (auto _ : state) ui::panels::grid::request_thumb(renderer, source, photo->id, 240, 10);
  if (jobs != 0) state.SkipWithError("a current thumbnail built a job");
}
BENCHMARK(BM_RequestThumbCurrent)->Unit(benchmark::kNanosecond);

}  // namespace
