// The toolkit's frame costs: 1,000 widgets with cached text (layout,
// interaction, tessellation), 1,000 new mixed-script labels, and the
// software painter at 1280 × 800.
//
// Medians of three alternated runs on one core of a busy machine, the
// 1,000-widget frame: 516 -> 501 us once the tessellator built each run of
// shapes in a scratch mesh kept between frames and copied it out at its
// exact size (meshes grown from empty cost 18% of the frame in vector growth
// and copies); 570 -> 500 us in a later pair of builds, once a text's cache
// key was also hashed as three independent parts (text, format, wrapping)
// without building a format, and widget labels were passed as views. Dear
// ImGui 110 us (4.7-5.2x before, 4.5x now). The rest: text cache lookups,
// the rounded button fills and glyph quads, interaction.
// Five alternated runs on one pinned core, later: 486 -> 349 us (Dear ImGui
// 120 us, 4.1x -> 2.9x) once cached texts were found in a flat table by a
// key whose format and wrapping parts are kept from the last lookup (the
// node map's pointer chasing was 15% of the frame), a run filling most of
// the scratch mesh was handed over instead of copied, and widget memory
// became an open table. Left: the rounded fills and glyph quads written
// into meshes (a third of the frame), the shapes' moves into the output.
// Later, five alternated runs on one pinned core: 325 -> 295 us, and 327 ->
// 305 us in a busier run (Dear ImGui 108 us, 3.0x -> 2.7-2.8x), the meshes
// unchanged (`digest`): a frame painted on
// one layer hands that layer's list over as the output, rectangles and texts
// are stored and tessellated by kind (no visits of the shape variant), a
// rounded fill reuses the last rectangle's offsets and triangles, labels and
// buttons hand their galleys over. Left: tessellation is half the frame
// (31k vertices against ImGui's 17k: the feathered rounded corners of the
// buttons; glyph quads at 15 ns each), then text cache lookups (10%),
// interaction and layout.
// Later, six alternated runs on one pinned core of a machine with every
// core busy: 312-317 -> 227-247 us in the quieter runs (Dear ImGui 109-118
// us, 2.7-2.9x -> 2.1-2.3x), the meshes unchanged (`digest`): meshes grow
// without zeroing what is written next (a twelfth of the frame), rectangles
// reach the hot paint and tessellation calls by reference (their halves were
// stored and read back whole, a stalled load per call), glyph quads and
// rounded fills are written four floats at a time, the text cache's slots
// keep half of each key and are placed by the key's top bits (similar texts
// made long runs of probes), and shapes are built from their parts in the
// layer's list (not zeroed with a string store first). Left: writing the
// meshes themselves (about 1 MB a frame: 31k vertices and 92k 32-bit
// indices against ImGui's 17k vertices and 16-bit indices; fewer corner
// points change the goldens' pixels), the text cache's misses and the
// galleys' reference counts, interaction and layout.
// Later, five alternated runs on one pinned core (every core of the machine
// busy), medians 212 -> 184 us against Dear ImGui 108 us (1.97x -> 1.70x),
// the meshes unchanged (`digest`, each index hashed as 32 bits): indices
// are 16 bits (a full mesh goes on in a new one), and a text drawn as in
// the frame before copies the glyph quads its galley kept (stored by their
// corners, a short text's inside the galley, beside its reference count).
// Left: writing the rounded fills (500 buttons of 32 vertices against
// ImGui's 4; fewer corner points change the goldens), the text cache's
// lookups (a cache miss on the slot, one on the galley), interaction and
// layout.
// Later, eight alternated runs on one pinned core (load 47-57, every core
// busy; the quieter rounds): the frame formatted its 1,000 texts anew each
// time while the peer made its own once, a twelfth of the frame; both now
// make them once (196-205 us before, 181-192 us with the fair bench). Then
// 181-192 -> 145-161 us against Dear ImGui 110-124 us (1.46-1.71x ->
// 1.29-1.35x), the meshes unchanged (`digest`): labels and buttons take
// their texts as views (each was copied twice on the way in), the
// tessellator fetches the galleys of the texts a few shapes ahead and
// writes kept glyph quads from registers, and the scratch mesh and the
// layer's shape list handed over as output take their room again only when
// the next frame starts painting, so they get the memory of the output
// just freed (still in cache) instead of memory last written two frames
// before. Left: writing the rounded fills and glyph quads (memory bound),
// the text cache's lookups (a miss on the slot, one on the entry, one on
// the galley), interaction and layout.
// Later, sixteen alternated runs (old build, new build, Dear ImGui; each
// run the median of seven) on two pinned cores of a machine at load 25-36,
// processor time: 263 -> 252 us against Dear ImGui 212 us (1.24x ->
// 1.19x; the new build's share of the old one 0.945 as the median of the
// pairs), the meshes unchanged (`digest`): a numbered child id and a
// rectangle union are inlined, the id index of last pass is not cleared
// each pass (slots are stamped with the pass that wrote them), and the
// frame's layer rectangles and focus order keep their room. Left: as
// before, the rounded fills and glyph quads, the text cache's lookups.
// Later, with the toolkit's paths able to borrow their points from the
// frame's point store (this frame paints none): instructions of the frame
// and its tessellation (callgrind) 2,155.6k before and after; eight rounds
// of the old build and the new one at once on two pinned cores (load 5-17):
// medians 271 -> 279 us (1.03, within the spread: the same instructions).
// Tried and not kept: shapes of plain data moved by copying their bytes and
// dropped without visiting the shape variant (the variant kept inside a
// union of the shape's own): the bars' frame gained, this one lost 4-5 %
// (its 1,000 texts each paid the extra test) in three sessions.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "gui/context.hpp"
#include "gui/hyphenation.hpp"
#include "gui/softpaint.hpp"
#include "gui/test_fonts.hpp"
#include "gui/ui.hpp"
#include "gui/widgets.hpp"

namespace {

// digest: a check value of the meshes (their bytes), so that a faster
// tessellation can be seen to give the same triangles.
double digest(const std::vector<gui::ClippedPrimitive>& prims) {
  std::uint32_t h = 2166136261u;
  auto bytes = [&](const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 16777619u;
  };
  for (const auto& p : prims) {
    bytes(&p.clip_rect, sizeof p.clip_rect);
    if (const auto* m = std::get_if<gui::Mesh>(&p.primitive)) {
      bytes(m->vertices.data(), m->vertices.size() * sizeof(gui::Vertex));
      // Each index as 32 bits, so the value does not depend on their width.
      for (const std::uint32_t i : m->indices) bytes(&i, sizeof i);
    }
  }
  return static_cast<double>(h % 1000000u);
}

gui::RawInput frame_input(double t) {
  gui::RawInput raw;
  raw.screen_rect = gui::Rect(gui::pos2(0, 0), gui::pos2(1280, 800));
  raw.time = t;
  raw.events.push_back(gui::Event::PointerMoved{gui::pos2(640, 400)});
  return raw;
}

// The texts of the 1,000-widget frame, made once, as the Dear ImGui peer
// makes its own (formatting them anew every frame was a twelfth of the
// frame, work the peer never did).
struct ThousandTexts {
  std::vector<std::string> labels, buttons;
  ThousandTexts() {
    for (int i = 0; i < 500; ++i) {
      labels.push_back("L" + std::to_string(i));
      buttons.push_back("B" + std::to_string(i));
    }
  }
};

// 500 buttons and 500 labels, all on screen.
void thousand_widgets(gui::Ui& ui, const ThousandTexts& texts) {
  ui.style_mut().spacing.item_spacing = gui::vec2(4, 2);
  ui.horizontal_wrapped([&](gui::Ui& row) {
    for (int i = 0; i < 500; ++i) {
      row.label(texts.labels[static_cast<std::size_t>(i)]);
      row.button(texts.buttons[static_cast<std::size_t>(i)]);
    }
  });
}

void BM_Frame1000Widgets(benchmark::State& state) {
  gui::Context ctx;
  double t = 0;
  const ThousandTexts texts;
  auto app = [&texts](gui::Context& c) {
    gui::Ui ui = gui::Ui::root(c);
    thousand_widgets(ui, texts);
  };
  for (int i = 0; i < 3; ++i) ctx.run(frame_input(t += 1.0 / 60), app);
  std::size_t vertices = 0;
  for (auto _ : state) {
    auto out = ctx.run(frame_input(t += 1.0 / 60), app);
    auto prims = ctx.tessellate(out.shapes, out.pixels_per_point);
    benchmark::DoNotOptimize(prims.data());
    vertices = 0;
    for (auto& p : prims) {
      if (auto* m = std::get_if<gui::Mesh>(&p.primitive)) vertices += m->vertices.size();
    }
  }
  state.counters["vertices"] = static_cast<double>(vertices);
  auto out = ctx.run(frame_input(t += 1.0 / 60), app);
  state.counters["digest"] = digest(ctx.tessellate(out.shapes, out.pixels_per_point));
}
BENCHMARK(BM_Frame1000Widgets)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(false);

void BM_Frame1000NewMixedLabels(benchmark::State& state) {
  gui::Context ctx;
  ctx.set_fonts(gui::test::all_script_fonts());
  const char* words[] = {"Label", "标签", "Метка", "ラベル", "تسمية", "ป้าย", "Étiquette", "標籤"};
  double t = 0;
  int frame = 0;
  auto app = [&](gui::Context& c) {
    gui::Ui ui = gui::Ui::root(c);
    ui.horizontal_wrapped([&](gui::Ui& row) {
      for (int i = 0; i < 1000; ++i) row.label(std::string(words[i % 8]) + " " + std::to_string(frame * 1000 + i));
    });
  };
  // Warm the glyphs: the digits and words are in the atlas already.
  for (int i = 0; i < 2; ++i, ++frame) ctx.run(frame_input(t += 1.0 / 60), app);
  for (auto _ : state) {
    ++frame;
    auto out = ctx.run(frame_input(t += 1.0 / 60), app);
    auto prims = ctx.tessellate(out.shapes, out.pixels_per_point);
    benchmark::DoNotOptimize(prims.data());
  }
}
BENCHMARK(BM_Frame1000NewMixedLabels)->Unit(benchmark::kMillisecond);

void BM_SoftPaint1280x800(benchmark::State& state) {
  gui::Context ctx;
  double t = 0;
  const ThousandTexts texts;
  auto app = [&texts](gui::Context& c) {
    gui::Ui ui = gui::Ui::root(c);
    thousand_widgets(ui, texts);
  };
  gui::softpaint::TextureStore store;
  gui::FullOutput out;
  for (int i = 0; i < 3; ++i) {
    out = ctx.run(frame_input(t += 1.0 / 60), app);
    store.apply(out.textures_delta);
  }
  auto prims = ctx.tessellate(out.shapes, out.pixels_per_point);
  for (auto _ : state) {
    auto img = gui::softpaint::paint(prims, store, 1280, 800, 1.0f, gui::Color32::from_rgb(12, 12, 12));
    benchmark::DoNotOptimize(img.pixels.data());
  }
  state.counters["threads"] = gui::softpaint::paint_threads(25);
}
BENCHMARK(BM_SoftPaint1280x800)->Unit(benchmark::kMillisecond)->UseRealTime();

// One unbroken word (a value in a photo's XMP: a long hex string or a
// German compound), laid out anew at a wrap width: time grows with its
// length, not with its square.
void BM_WrapOneLongWord(benchmark::State& state) {
  // In German, whose dictionary breaks a word too long for its line with a
  // hyphen.
  gui::Context ctx;
  gui::FontDefinitions defs = gui::test::all_script_fonts();
  defs.language = "de";
  gui::hyphenation::wait("de");
  ctx.set_fonts(defs);
  gui::Fonts& fonts = ctx.fonts();
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  std::string word;
  for (std::int64_t i = 0; i < state.range(0); ++i) word += letters[static_cast<std::size_t>(i * 7) % 26];
  const gui::FontId font = gui::FontId::proportional(13.0f);
  std::uint32_t salt = 0;
  for (auto _ : state) {
    // A new colour each time, so that the cache holds no layout of it.
    auto g = fonts.layout_simple(word, font, gui::Color32::from_rgb(0, 0, static_cast<std::uint8_t>(++salt)), 300.0f);
    benchmark::DoNotOptimize(g.get());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_WrapOneLongWord)->Arg(16 << 10)->Arg(64 << 10)->Arg(256 << 10)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
