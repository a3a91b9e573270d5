// Text layout: LayoutJob in, Galley out.
//
// A LayoutJob is a text with coloured sections, a wrap width, an optional
// row limit with an overflow mark ("…"). Fonts::layout shapes it with
// HarfBuzz (a face per cluster from the family's fallback list), breaks
// lines at ICU's line-break opportunities (a word wider than its line
// inside it, with a hyphen where its language hyphenates it: see
// gui/hyphenation.hpp), orders
// right-to-left runs with ICU's bidi algorithm and returns a Galley:
// positioned glyphs in rows plus
// the cursor stops that map byte offsets (always grapheme boundaries) to
// positions and back. Galleys are cached by the job's hash; an entry not
// used during a frame is dropped at its end.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "gui/fonts.hpp"
#include "gui/mesh.hpp"
#include "gui/types.hpp"

namespace gui {

struct TextFormat {
  FontId font_id;
  Color32 color = colors::GRAY;
  Color32 background;           // transparent: none
  Stroke underline;             // width 0: none
  Stroke strikethrough;
  float extra_letter_spacing = 0;
  bool operator==(const TextFormat&) const = default;
  static TextFormat simple(FontId font, Color32 color) {
    TextFormat f;
    f.font_id = std::move(font);
    f.color = color;
    return f;
  }
};

struct LayoutSection {
  float leading_space = 0;
  std::size_t begin = 0, end = 0;  // byte range of the job's text
  TextFormat format;
};

struct TextWrapping {
  float max_width = std::numeric_limits<float>::infinity();
  std::size_t max_rows = std::numeric_limits<std::size_t>::max();
  // break_anywhere: wrap at any grapheme boundary, not only at line-break
  // opportunities.
  bool break_anywhere = false;
  std::string overflow_character = "…";
};

struct LayoutJob {
  std::string text;
  std::vector<LayoutSection> sections;
  TextWrapping wrap;
  float first_row_min_height = 0;
  bool break_on_newline = true;
  Align halign = Align::Min;

  static LayoutJob simple(std::string text, FontId font, Color32 color, float wrap_width);
  static LayoutJob single_line(std::string text, FontId font, Color32 color);
  // append adds text in its own format.
  void append(std::string_view text, float leading_space, TextFormat format);
  std::uint64_t hash() const;
};

// CursorStop: a byte offset of the text (a grapheme boundary) and its x.
struct CursorStop {
  std::size_t byte = 0;
  float x = 0;
};

struct PlacedGlyph {
  float x = 0;          // pen position in points, relative to the galley
  float baseline = 0;   // relative to the galley
  // Raster: texel rectangle in the atlas and its offset from the pen
  // position in whole pixels (at the galley's pixels per point).
  std::uint16_t uv_x = 0, uv_y = 0, uv_w = 0, uv_h = 0;
  std::int16_t left = 0, top = 0;
  bool color_glyph = false;  // drawn in its own colours (emoji)
  std::uint32_t section = 0;
};

struct Row {
  Rect rect;  // relative to the galley
  std::vector<PlacedGlyph> glyphs;
  std::vector<CursorStop> stops;  // sorted by byte; the row's first byte to its last
  std::size_t byte_begin = 0, byte_end = 0;  // [begin, end) of the text, newline excluded
  bool ends_with_newline = false;
  bool rtl = false;
  bool hyphen = false;  // ends inside a word, a hyphen drawn after its last glyph
};

// GlyphQuads: a galley's glyph quads as the tessellator last made them,
// and what they were made of, so that a text drawn again the same way (most
// of a frame's texts) copies them. Only the first thread to use them may
// (galleys are shared); a copied galley starts without any.
struct GlyphQuads {
  GlyphQuads() = default;
  GlyphQuads(const GlyphQuads&) {}
  GlyphQuads& operator=(const GlyphQuads&) { return *this; }
  // mine: whether this thread may use them (the first to ask may).
  bool mine() {
    const std::thread::id me = std::this_thread::get_id();
    std::thread::id who = owner.load(std::memory_order_relaxed);
    if (who == me) return true;
    return who == std::thread::id{} && owner.compare_exchange_strong(who, me, std::memory_order_acquire);
  }

  std::atomic<std::thread::id> owner{};
  // The drawing: position, colour override and opacity (their bits), pixels
  // per point and atlas size.
  std::uint32_t key[6] = {};
  std::size_t atlas_w = 0, atlas_h = 0;
  bool seen = false;  // the key was drawn once; the quads are kept the second time
  bool kept = false;
  bool plain = false;  // no section has a background or lines
  // The quads' extremes, for the clip: the least right and bottom edges,
  // the greatest left and top ones.
  float min_x1 = 0, min_y1 = 0, max_x0 = 0, max_y0 = 0;
  // A quad by its corners' places and texture coordinates (x0 y0 x1 y1,
  // u0 v0 u1 v1) and colour: under half the bytes of its four vertices,
  // and a short text's quads lie beside the rest, in the galley itself.
  struct Quad {
    float pos[4];
    float uv[4];
    std::uint32_t color;
  };
  static constexpr std::size_t kFew = 8;
  std::size_t count = 0;
  std::vector<Quad> many;  // more than kFew
  Quad few[kFew];
  const Quad* quads() const { return count <= kFew ? few : many.data(); }
};

struct Galley {
  // First, beside the reference count of a galley made by make_shared, what
  // a frame reads of a galley drawn as before: its rectangle, whether it
  // has rows, its kept quads.
  Rect rect;  // relative to its position: (0,0) to size
  std::vector<Row> rows;
  mutable GlyphQuads quads;
  LayoutJob job;
  Vec2 size() const { return rect.size(); }
  bool elided = false;
  // split_rows: the rows that end between two letters of a word with no
  // hyphen (only where the job breaks anywhere: a word too wide for its
  // line is otherwise broken with a hyphen).
  std::size_t split_rows = 0;
  float pixels_per_point = 1;
  std::size_t atlas_generation = 0;
  std::vector<std::uint32_t> graphemes;  // every grapheme boundary, 0 and text size included

  // Cursor positions are byte offsets into job.text, always on grapheme
  // boundaries.
  std::size_t text_len() const { return job.text.size(); }
  // pos_from_cursor: the cursor's rectangle (zero width, row height).
  Rect pos_from_cursor(std::size_t byte) const;
  // cursor_from_pos: the stop nearest to a position relative to the galley.
  std::size_t cursor_from_pos(Vec2 pos) const;
  // row_of: the row that shows a cursor position.
  std::size_t row_of(std::size_t byte) const;
  std::size_t prev_grapheme(std::size_t byte) const;
  std::size_t next_grapheme(std::size_t byte) const;
  // snap: the grapheme boundary at or before a byte offset.
  std::size_t snap(std::size_t byte) const;
  std::size_t num_glyphs() const;
};

class FontsImpl;

// Fonts: the faces, the atlas and the galley cache of one context.
class Fonts {
 public:
  explicit Fonts(FontDefinitions definitions, float pixels_per_point = 1, std::size_t max_texture_side = 8192);
  ~Fonts();
  Fonts(const Fonts&) = delete;
  Fonts& operator=(const Fonts&) = delete;

  // begin_frame: a new pixels-per-point or atlas limit drops every cached
  // layout and glyph; an atlas that filled up is started again.
  void begin_frame(float pixels_per_point, std::size_t max_texture_side);
  // awaiting_hyphenation: some layout broke a word while the language's
  // hyphenation dictionary was being read; the first frame after it is in
  // lays them out again.
  bool awaiting_hyphenation() const;
  // end_frame: drops the layouts not used during the frame.
  void end_frame();

  std::shared_ptr<const Galley> layout_job(LayoutJob job);
  std::shared_ptr<const Galley> layout(std::string text, const FontId& font, Color32 color, float wrap_width);
  // layout_simple: one format, a wrap width, a row limit, the alignment
  // and whether newlines break rows; the same cache entry as the
  // equivalent LayoutJob, found without building it.
  std::shared_ptr<const Galley> layout_simple(std::string_view text, const FontId& font, Color32 color, float wrap_width,
                                              std::size_t max_rows = std::numeric_limits<std::size_t>::max(),
                                              Align halign = Align::Min, bool break_on_newline = true);
  std::shared_ptr<const Galley> layout_no_wrap(std::string text, const FontId& font, Color32 color);
  // row_height: the height of one row of text in this font, in points.
  float row_height(const FontId& font);
  float pixels_per_point() const;
  const FontDefinitions& definitions() const;

  FontAtlas& atlas();
  TextureId texture_id() const;
  // take_texture_delta: the atlas' changes for the renderer.
  TexturesDelta take_texture_delta();

  struct CacheStats {
    std::size_t hits = 0, misses = 0, entries = 0, glyphs = 0;
  };
  CacheStats stats() const;

 private:
  std::unique_ptr<FontsImpl> impl_;
};

}  // namespace gui
