// Watermark text: the fonts, the layout of a text into glyphs, and the
// coverage rasteriser that turns one glyph outline into pixels.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_ADVANCES_H
#include <hb-ot.h>
#include <hb.h>
#include <unicode/ubrk.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/exporting/fonts.hpp"
#include "engine/exporting/watermark.hpp"

namespace engine::exports {
namespace {

// The bytes are only viewed, not owned. FreeType and HarfBuzz both read font data in place, so the
// memory behind `data` has to outlive each WatermarkFonts built from it.
struct FontSource {
  std::string name;
  std::span<const std::uint8_t> data;
  std::uint32_t index = 0;
};

// font_sources: Inter SemiBold, then the CJK faces of the built-in table
// with the Mincho families moved behind the others.
std::vector<FontSource> font_sources() {
  std::vector<FontSource> out{{"Inter SemiBold", fonts::inter_semibold(), 0}};
  std::vector<const fonts::QuolmFont*> cjk;
  for (const auto& f : fonts::quolm_fonts()) {
    if (std::any_of(f.scripts.begin(), f.scripts.end(), [](std::string_view s) { return fonts::is_cjk_script(s); }))
      cjk.push_back(&f);
  }
  // The key is a plain false or true, so everything else sorts before Mincho, and the stable sort
  // keeps the table's order inside both groups. That order matters because it becomes the fallback
  // order in choose_font and take_cell.
  std::stable_sort(cjk.begin(), cjk.end(), [](const fonts::QuolmFont* a, const fonts::QuolmFont* b) {
    return (a->family.find("Mincho") != std::string_view::npos) < (b->family.find("Mincho") != std::string_view::npos);
  });
  for (const auto* f : cjk) out.push_back({f->name(), f->data, f->face_index});
  return out;
}

// decode_utf8: the text's characters (a broken sequence is U+FFFD).
std::vector<char32_t> decode_utf8(std::string_view text) {
  std::vector<char32_t> out;
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  // The ICU macro indexes with a signed 32-bit integer, so the length is capped at that type's
  // maximum and bytes past it are not decoded.
  const auto n = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), std::numeric_limits<std::int32_t>::max()));
  std::int32_t i = 0;
  while (i < n) {
    UChar32 c = 0;
    U8_NEXT_OR_FFFD(p, i, n, c);
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

}  // namespace

// Splits the text into user-perceived characters. The results are views into `text`, so they are
// valid only as long as the caller's buffer is.
std::vector<std::string_view> grapheme_clusters(std::string_view text) {
  std::vector<std::string_view> out;
  UErrorCode err = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &err);
  UBreakIterator* it = U_SUCCESS(err) ? ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &err) : nullptr;
  if (it && U_SUCCESS(err)) ubrk_setUText(it, ut, &err);
  if (it && U_SUCCESS(err)) {
    std::int32_t start = ubrk_first(it);
    // For a UTF-8 UText the break positions are byte offsets, not character counts, which is why
    // they can go straight into substr. Each cluster runs from the previous boundary to the next,
    // and empty text yields no cluster.
    for (std::int32_t end = ubrk_next(it); end != UBRK_DONE; start = end, end = ubrk_next(it))
      out.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  } else {
    // Without the segmenter every character is a cluster of its own.
    out.clear();
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < n) {
      const std::int32_t b = i;
      UChar32 c = 0;
      U8_NEXT_OR_FFFD(p, i, n, c);
      out.push_back(text.substr(static_cast<std::size_t>(b), static_cast<std::size_t>(i - b)));
    }
  }
  // The iterator reads through the UText, so it is closed first.
  if (it) ubrk_close(it);
  if (ut) utext_close(ut);
  return out;
}

namespace {

// Decides which clusters layout_vertical shapes top to bottom. U+2026, for example, lies outside
// these ranges, so an ellipsis takes the single-glyph path there and gets its upright form from
// vertical_form().
bool is_cjk_char(char32_t c) {
  return (c >= 0x3000 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xFF01 && c <= 0xFF60);
}

// Punctuation whose plain glyph in a vertical cell means the face has no
// vertical form of it.
bool needs_vertical_form(char32_t c) {
  return c == 0x3001 || c == 0x3002 || (c >= 0x300C && c <= 0x3011) || c == 0xFF08 || c == 0xFF09 || c == 0x30FC;
}

// Maps punctuation to its vertical presentation character; getting `c` back means there is no
// mapping. U+30FC is such a case although needs_vertical_form() lists it: layout_vertical gives
// that mark a pivot instead.
char32_t vertical_form(char32_t c) {
  switch (c) {
    case 0x3001: return 0xFE11;
    case 0x3002: return 0xFE12;
    case 0x300C: return 0xFE41;
    case 0x300D: return 0xFE42;
    case 0x300E: return 0xFE43;
    case 0x300F: return 0xFE44;
    case 0x3010: return 0xFE3B;
    case 0x3011: return 0xFE3C;
    case 0xFF08: return 0xFE35;
    case 0xFF09: return 0xFE36;
    case 0x2026: return 0xFE19;
    default: return c;
  }
}

// ---- coverage rasteriser

struct Point {
  float x = 0.0f;
  float y = 0.0f;
};

// Accumulator: signed area per cell, summed along the buffer afterwards;
// one spare cell past the end takes the closing value of the last row.
class Accumulator {
 public:
  Accumulator(std::uint32_t w, std::uint32_t h) : w_(w), h_(h), a_(static_cast<std::size_t>(w) * h + 2, 0.0f) {}

  // Adds one edge, row by row. In each row the edge deposits amounts that total its signed height
  // there, so after the running sum every cell to its right carries that height and the cells it
  // crosses carry a fraction.
  void line(Point p0, Point p1) {
    // A horizontal edge spans no height and so adds no area; leaving here also keeps the slope
    // below from dividing by zero.
    if (p0.y == p1.y) return;
    float dir = 1.0f;
    if (p0.y > p1.y) {
      std::swap(p0, p1);
      // Edges are walked downwards, and the sign remembers the original direction. Opposite sides
      // of a contour thereby cancel to the right of the shape, and holes subtract.
      dir = -1.0f;
    }
    const float dxdy = (p1.x - p0.x) / (p1.y - p0.y);
    float x = p0.x;
    // An edge that starts above the grid is moved along its slope to y = 0. With p0.y = -2 and
    // dxdy = 0.5, x grows by 1.
    if (p0.y < 0.0f) x -= p0.y * dxdy;
    const auto ystart = static_cast<std::int64_t>(std::max(0.0f, std::floor(p0.y)));
    const auto yend = std::min<std::int64_t>(h_, static_cast<std::int64_t>(std::ceil(p1.y)));
    // Clamping x to w - 1 bounds the writes: the highest index touched is row[w], which is the
    // next row's first cell, or the spare cell when this is the last row.
    const float maxx = static_cast<float>(w_) - 1.0f;
    for (std::int64_t y = ystart; y < yend; ++y) {
      // The part of this row's height that the edge covers. An edge from y = 0.25 to y = 2 gives
      // 0.75 in row 0 and 1 in row 1.
      const float dy = std::min(static_cast<float>(y + 1), p1.y) - std::max(static_cast<float>(y), p0.y);
      const float xnext = x + dxdy * dy;
      const float d = dy * dir;
      const float xa = std::clamp(std::min(x, xnext), 0.0f, maxx);
      const float xb = std::clamp(std::max(x, xnext), 0.0f, maxx);
      const float xaf = std::floor(xa);
      const auto xai = static_cast<std::size_t>(xaf);
      const float xbc = std::ceil(xb);
      const auto xbi = static_cast<std::size_t>(xbc);
      float* row = a_.data() + static_cast<std::size_t>(y) * w_;
      // The edge stays within one cell column here, so its mean x decides the split. From x = 2.25
      // to 2.75 over a full row, xmf is 0.5: cells 2 and 3 get 0.5 each, and the running sum reads
      // 0.5 at cell 2 and 1 from cell 3 on.
      if (xbi <= xai + 1) {
        const float xmf = std::clamp(0.5f * (xa + xb) - xaf, 0.0f, 1.0f);
        row[xai] += d - d * xmf;
        row[xai + 1] += d * xmf;
      } else {
        // The edge crosses several columns. For xa = 0.5, xb = 2.5 and d = 1: s = 0.5 and a0 = am
        // = 0.0625, so cells 0 to 3 receive 0.0625, 0.4375, 0.4375 and 0.0625. They total d, and
        // the running sum climbs 0.0625, 0.5, 0.9375, 1.
        const float s = 1.0f / (xb - xa);
        const float x0f = xa - xaf;
        const float a0 = 0.5f * s * (1.0f - x0f) * (1.0f - x0f);
        const float x1f = xb - xbc + 1.0f;
        const float am = 0.5f * s * x1f * x1f;
        row[xai] += d * a0;
        if (xbi == xai + 2) {
          row[xai + 1] += d * (1.0f - a0 - am);
        } else {
          const float a1 = s * (1.5f - x0f);
          row[xai + 1] += d * (a1 - a0);
          for (std::size_t xi = xai + 2; xi + 1 < xbi; ++xi) row[xi] += d * s;
          const float a2 = a1 + static_cast<float>(xbi - xai - 3) * s;
          row[xbi - 1] += d * (1.0f - a2 - am);
        }
        row[xbi] += d * am;
      }
      x = xnext;
    }
  }

  // cells: the absolute value of the running sum at every cell.
  std::vector<float> cells() const {
    std::vector<float> out(static_cast<std::size_t>(w_) * h_);
    float acc = 0.0f;
    for (std::size_t i = 0; i < out.size(); ++i) {
      // The sum is not reset at the end of a row. That works because the edges of a closed contour
      // cancel in each row, so an unclosed contour would smear its remainder over the following
      // rows.
      acc += a_[i];
      // The sign depends on the winding direction, which differs between font formats, so only the
      // magnitude is kept.
      out[i] = std::fabs(acc);
    }
    return out;
  }

 private:
  std::uint32_t w_, h_;
  std::vector<float> a_;
};

// Path: an outline flattened into lines, in block pixels.
struct Path {
  std::vector<std::pair<Point, Point>> lines;
  Point start, pen;
  bool open = false;
  float ox = 0, oy = 0, s = 1;

  // Font coordinates grow upwards and picture coordinates downwards, hence the minus for y. With
  // oy = 20 and s = 0.01, a point 700 units above the baseline lands at y = 13.
  Point map(const FT_Vector* v) const {
    return {ox + static_cast<float>(v->x) * s, oy - static_cast<float>(v->y) * s};
  }
  // Adds the edge back to the start point when the pen is elsewhere. Accumulator::cells() depends
  // on contours being closed like this. A second call does nothing, since `open` is cleared.
  void close() {
    if (open && (pen.x != start.x || pen.y != start.y)) lines.push_back({pen, start});
    open = false;
  }
  void to(Point p) {
    lines.push_back({pen, p});
    pen = p;
  }
};

// Starting a contour ends the one before it. The last contour has no move after it, so coverage()
// calls close() itself. Like the other callbacks it returns 0, as any other value would stop
// FT_Outline_Decompose.
int move_to(const FT_Vector* to, void* user) {
  auto* p = static_cast<Path*>(user);
  p->close();
  p->start = p->pen = p->map(to);
  p->open = true;
  return 0;
}

int line_to(const FT_Vector* to, void* user) {
  static_cast<Path*>(user)->to(static_cast<Path*>(user)->map(to));
  return 0;
}

int conic_to(const FT_Vector* control, const FT_Vector* to, void* user) {
  auto* p = static_cast<Path*>(user);
  const Point p0 = p->pen, p1 = p->map(control), p2 = p->map(to);
  const float dx = p0.x - 2 * p1.x + p2.x, dy = p0.y - 2 * p1.y + p2.y;
  const float devsq = dx * dx + dy * dy;
  // The number of lines grows with the fourth root of the squared deviation from a straight line,
  // measured in pixels: a devsq of 27 gives 81, whose fourth root is 3, so 4 lines. Nearly
  // straight curves become one line, and 256 caps huge ones.
  const int n = devsq < 0.333f ? 1 : std::min(256, 1 + static_cast<int>(std::sqrt(std::sqrt(3.0f * devsq))));
  for (int i = 1; i <= n; ++i) {
    // The last step has t = 1 and u = 0, which yields the end point itself, so the next segment
    // starts without a gap.
    const float t = static_cast<float>(i) / static_cast<float>(n), u = 1 - t;
    p->to({u * u * p0.x + 2 * u * t * p1.x + t * t * p2.x, u * u * p0.y + 2 * u * t * p1.y + t * t * p2.y});
  }
  return 0;
}

int cubic_to(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
  auto* p = static_cast<Path*>(user);
  const Point p0 = p->pen, p1 = p->map(c1), p2 = p->map(c2), p3 = p->map(to);
  const float ax = p0.x - 2 * p1.x + p2.x, ay = p0.y - 2 * p1.y + p2.y;
  const float bx = p1.x - 2 * p2.x + p3.x, by = p1.y - 2 * p2.y + p3.y;
  // A cubic has two second differences, one at each end; the larger one sets the step count so
  // that the more curved end is also smooth. A devsq of 108 gives 1296, whose fourth root is 6, so
  // 7 lines.
  const float devsq = std::max(ax * ax + ay * ay, bx * bx + by * by);
  const int n = devsq < 0.333f ? 1 : std::min(256, 1 + static_cast<int>(std::sqrt(std::sqrt(12.0f * devsq))));
  for (int i = 1; i <= n; ++i) {
    const float t = static_cast<float>(i) / static_cast<float>(n), u = 1 - t;
    const float a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
    p->to({a * p0.x + b * p1.x + c * p2.x + d * p3.x, a * p0.y + b * p1.y + c * p2.y + d * p3.y});
  }
  return 0;
}

}  // namespace

// ---- fonts

struct WatermarkFonts::Impl {
  // One font opened twice: FreeType supplies glyph ids, advances and outlines, HarfBuzz does the
  // shaping. `hb` may stay null, which has_shaper() reports. The ascender and descender are in
  // font units, and the descender is normally negative. The handles are raw and are released by
  // ~Impl, not by Face.
  struct Face {
    std::string name;
    FT_Face ft = nullptr;
    hb_font_t* hb = nullptr;
    float ascender = 0;
    float descender = 0;
  };
  FT_Library library = nullptr;
  std::vector<Face> faces;
  // One buffer is shared by kerning() and cell_glyphs(), so although both are const, each call
  // overwrites the result of the last one. Use an instance from one thread at a time.
  hb_buffer_t* buffer = nullptr;

  // The library goes last, because FT_Done_FreeType also destroys faces still open under it and
  // FT_Done_Face must not run after that.
  ~Impl() {
    for (auto& f : faces) {
      if (f.hb) hb_font_destroy(f.hb);
      if (f.ft) FT_Done_Face(f.ft);
    }
    if (buffer) hb_buffer_destroy(buffer);
    if (library) FT_Done_FreeType(library);
  }
};

WatermarkFonts::WatermarkFonts() : impl_(std::make_unique<Impl>()) {
  // Without FreeType the object stays usable but holds no faces: size() is 0 and the lookups that
  // take a font index return their zero or empty results.
  if (FT_Init_FreeType(&impl_->library) != 0) {
    impl_->library = nullptr;
    return;
  }
  impl_->buffer = hb_buffer_create();
  for (const auto& src : font_sources()) {
    Impl::Face f;
    f.name = src.name;
    // A font that is empty or cannot be opened is left out, so a font index counts loaded faces,
    // not positions in font_sources().
    if (src.data.empty() ||
        FT_New_Memory_Face(impl_->library, src.data.data(), static_cast<FT_Long>(src.data.size()),
                           static_cast<FT_Long>(src.index), &f.ft) != 0) {
      continue;
    }
    // px_scale() divides by this height, so a face where it is zero or negative is refused here.
    // Bitmap-only faces are refused because coverage() needs outlines.
    if (!FT_IS_SCALABLE(f.ft) || f.ft->ascender - f.ft->descender <= 0) {
      FT_Done_Face(f.ft);
      continue;
    }
    f.ascender = static_cast<float>(f.ft->ascender);
    f.descender = static_cast<float>(f.ft->descender);
    hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(src.data.data()),
                                     static_cast<unsigned>(src.data.size()), HB_MEMORY_MODE_READONLY, nullptr, nullptr);
    hb_face_t* face = hb_face_create(blob, src.index);
    // hb_face_create holds its own reference to the blob, and hb_font_create one to the face, so
    // the local references are dropped as soon as they have been passed on.
    hb_blob_destroy(blob);
    // HarfBuzz answers unusable data with an empty face instead of null, so the glyph count is the
    // test. A face that fails it is still kept for glyph_id(), advance() and coverage(), just
    // without shaping.
    if (hb_face_get_glyph_count(face) > 0) {
      f.hb = hb_font_create(face);
      const auto upem = static_cast<int>(hb_face_get_upem(face));
      // With the scale equal to the units per em, shaped positions come out in font units, the
      // same unit advance() returns, so one px_scale() factor fits both.
      hb_font_set_scale(f.hb, upem, upem);
      hb_ot_font_set_funcs(f.hb);
    }
    hb_face_destroy(face);
    impl_->faces.push_back(std::move(f));
  }
}

WatermarkFonts::~WatermarkFonts() = default;

std::size_t WatermarkFonts::size() const { return impl_->faces.size(); }
// Unlike the other accessors, this one throws std::out_of_range for an index past the end.
const std::string& WatermarkFonts::name(std::size_t font) const { return impl_->faces.at(font).name; }

// Returns 0, the missing-glyph id, for an unknown font or character. Ids above 16 bits also count
// as missing, since a WatermarkGlyph stores 16.
std::uint16_t WatermarkFonts::glyph_id(std::size_t font, char32_t c) const {
  if (font >= size()) return 0;
  const FT_UInt id = FT_Get_Char_Index(impl_->faces[font].ft, static_cast<FT_ULong>(c));
  return id > 0xFFFF ? 0 : static_cast<std::uint16_t>(id);
}

float WatermarkFonts::advance(std::size_t font, std::uint16_t id) const {
  if (font >= size()) return 0.0f;
  FT_Fixed adv = 0;
  if (FT_Get_Advance(impl_->faces[font].ft, id, FT_LOAD_NO_SCALE, &adv) != 0) return 0.0f;
  return static_cast<float>(adv);
}

float WatermarkFonts::kerning(std::size_t font, char32_t left, char32_t right) const {
  // The pair is shaped with kerning alone; whatever the shaper adds to the
  // left glyph's advance is the kerning. Ligatures and contextual forms are
  // switched off, and a pair that does not come back as the two plain
  // glyphs is not kerned.
  if (font >= size() || !impl_->faces[font].hb) return 0.0f;
  const std::uint16_t a = glyph_id(font, left), b = glyph_id(font, right);
  if (a == 0 || b == 0) return 0.0f;
  hb_buffer_t* buf = impl_->buffer;
  hb_buffer_clear_contents(buf);
  const std::uint32_t pair[2] = {static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(right)};
  hb_buffer_add_utf32(buf, pair, 2, 0, 2);
  hb_buffer_set_direction(buf, HB_DIRECTION_LTR);
  // This fills in only what is still unset, so the direction chosen above stays and just script
  // and language are guessed.
  hb_buffer_guess_segment_properties(buf);
  static constexpr std::array<const char*, 7> kOff = {"-liga", "-clig", "-calt", "-rlig", "-dlig", "-ccmp", "-locl"};
  std::array<hb_feature_t, kOff.size()> features{};
  for (std::size_t i = 0; i < kOff.size(); ++i) hb_feature_from_string(kOff[i], -1, &features[i]);
  hb_shape(impl_->faces[font].hb, buf, features.data(), static_cast<unsigned>(features.size()));
  unsigned n = 0;
  const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &n);
  const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, nullptr);
  if (n != 2 || info[0].codepoint != a || info[1].codepoint != b) return 0.0f;
  // The result is in font units, for the caller to scale. A shaped advance of 1180 against a plain
  // one of 1230 is a kerning of -50.
  return static_cast<float>(pos[0].x_advance) - advance(font, a);
}

float WatermarkFonts::ascender(std::size_t font) const { return font < size() ? impl_->faces[font].ascender : 0.0f; }
float WatermarkFonts::descender(std::size_t font) const { return font < size() ? impl_->faces[font].descender : 0.0f; }
// Pixels per font unit, where px is the full height from descender to ascender and not the em
// size. With ascender 950, descender -250 and px 24 the factor is 24 / 1200 = 0.02.
float WatermarkFonts::px_scale(std::size_t font, float px) const {
  return font < size() ? px / (impl_->faces[font].ascender - impl_->faces[font].descender) : 0.0f;
}
bool WatermarkFonts::has_shaper(std::size_t font) const { return font < size() && impl_->faces[font].hb; }

// Shapes one piece and centres it in a px by px cell whose top left corner is (ox, oy). An empty
// result means this face cannot show the whole piece, and the caller then tries the next face.
std::optional<std::vector<WatermarkGlyph>> WatermarkFonts::cell_glyphs(std::size_t font, std::string_view piece,
                                                                        bool vertical, float px, float ox,
                                                                        float oy) const {
  if (!has_shaper(font)) return std::nullopt;
  hb_buffer_t* buf = impl_->buffer;
  hb_buffer_clear_contents(buf);
  hb_buffer_add_utf8(buf, piece.data(), static_cast<int>(piece.size()), 0, static_cast<int>(piece.size()));
  hb_buffer_set_direction(buf, vertical ? HB_DIRECTION_TTB : HB_DIRECTION_LTR);
  hb_buffer_guess_segment_properties(buf);
  hb_shape(impl_->faces[font].hb, buf, nullptr, 0);
  unsigned n = 0;
  const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &n);
  const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, nullptr);
  if (n == 0) return std::nullopt;
  const float s = px_scale(font, px);
  float width = 0, height = 0;
  for (unsigned i = 0; i < n; ++i) {
    width += static_cast<float>(pos[i].x_advance) * s;
    // Top-to-bottom advances are negative in HarfBuzz, so subtracting makes the height positive:
    // -1000 units at 0.02 add 20 pixels.
    height -= static_cast<float>(pos[i].y_advance) * s;
  }
  float pen_x = 0, pen_y = 0;
  // In vertical shaping the pen runs down the middle of the column and the offsets lead from there
  // to each glyph's own origin, hence the start at half the cell width. With px 24 and a height of
  // 20 the pen starts 2 pixels below the cell's top.
  if (vertical) {
    pen_x = ox + px / 2;
    pen_y = oy + (px - height) / 2;
  } else {
    pen_x = ox + (px - width) / 2;
    pen_y = oy + ascender(font) * s;
  }
  std::vector<WatermarkGlyph> out;
  for (unsigned i = 0; i < n; ++i) {
    // A single missing glyph rejects the whole piece, so a cluster is never put together from two
    // faces.
    if (info[i].codepoint == 0 || info[i].codepoint > 0xFFFF) return std::nullopt;
    out.push_back({font, static_cast<std::uint16_t>(info[i].codepoint), px,
                   pen_x + static_cast<float>(pos[i].x_offset) * s, pen_y - static_cast<float>(pos[i].y_offset) * s,
                   std::nullopt});
    pen_x += static_cast<float>(pos[i].x_advance) * s;
    pen_y -= static_cast<float>(pos[i].y_advance) * s;
  }
  return out;
}

// Returns the pixel coverage of one glyph with its position in the block. An empty result is also
// normal for glyphs without contours, such as a space. The glyph's pivot is not applied here.
std::optional<CoverageGrid> WatermarkFonts::coverage(const WatermarkGlyph& glyph) const {
  if (glyph.font >= size()) return std::nullopt;
  FT_Face face = impl_->faces[glyph.font].ft;
  // The outline is loaded in font units and Path::map does the scaling. It lives in the face's
  // single glyph slot, which the next load overwrites, so it has to be flattened before another
  // glyph is loaded.
  if (FT_Load_Glyph(face, glyph.id, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return std::nullopt;
  if (face->glyph->format != FT_GLYPH_FORMAT_OUTLINE || face->glyph->outline.n_contours <= 0) return std::nullopt;
  Path path;
  path.ox = glyph.x;
  path.oy = glyph.y;
  path.s = px_scale(glyph.font, glyph.scale);
  FT_Outline_Funcs funcs{};
  funcs.move_to = move_to;
  funcs.line_to = line_to;
  funcs.conic_to = conic_to;
  funcs.cubic_to = cubic_to;
  if (FT_Outline_Decompose(&face->glyph->outline, &funcs, &path) != 0) return std::nullopt;
  path.close();
  if (path.lines.empty()) return std::nullopt;
  float minx = std::numeric_limits<float>::infinity(), miny = minx, maxx = -minx, maxy = -minx;
  for (const auto& [a, b] : path.lines) {
    for (const Point& p : {a, b}) {
      minx = std::min(minx, p.x);
      miny = std::min(miny, p.y);
      maxx = std::max(maxx, p.x);
      maxy = std::max(maxy, p.y);
    }
  }
  // Converting an infinite or NaN value to an integer is undefined, so such outlines are dropped
  // before the box is computed.
  if (!std::isfinite(minx) || !std::isfinite(miny) || !std::isfinite(maxx) || !std::isfinite(maxy)) return std::nullopt;
  const double left = std::floor(minx), top = std::floor(miny);
  // The extra column keeps the rightmost edge clear of Accumulator's clamp: with x from 3.2 to
  // 7.6, left is 3 and w is 6, so the shifted maximum 4.6 stays below w - 1 = 5. A completely flat
  // outline still gets one row. Doubles let the limits be checked before anything is narrowed.
  const double w = std::ceil(maxx) - left + 1, h = std::max(1.0, std::ceil(maxy) - top);
  // A glyph larger than any picture the program writes is not drawn.
  if (w > 70000 || h > 70000 || w * h > static_cast<double>(1u << 28)) return std::nullopt;
  CoverageGrid grid;
  grid.left = static_cast<std::int64_t>(left);
  grid.top = static_cast<std::int64_t>(top);
  grid.width = static_cast<std::uint32_t>(w);
  grid.height = static_cast<std::uint32_t>(h);
  Accumulator acc(grid.width, grid.height);
  const auto fl = static_cast<float>(left), ft = static_cast<float>(top);
  for (const auto& [a, b] : path.lines) acc.line({a.x - fl, a.y - ft}, {b.x - fl, b.y - ft});
  grid.cells = acc.cells();
  return grid;
}

std::vector<std::string> watermark_font_names() {
  WatermarkFonts fonts;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < fonts.size(); ++i) out.push_back(fonts.name(i));
  return out;
}

// ---- layout

namespace {

// The first face that has the character wins. If none has it, the result is glyph 0 of face 0, so
// there must be at least one face.
std::pair<std::size_t, std::uint16_t> choose_font(const WatermarkFonts& fonts, char32_t c) {
  for (std::size_t i = 0; i < fonts.size(); ++i) {
    if (const auto id = fonts.glyph_id(i, c); id != 0) return {i, id};
  }
  return {0, 0};
}

// pen_y is the top of the current line, and each glyph adds its own face's ascender to reach its
// baseline.
TextBlock layout_horizontal(std::string_view text, float px, const WatermarkFonts& fonts) {
  TextBlock block;
  float pen_x = 0, pen_y = 0, widest = 0;
  bool has_previous = false;  // a glyph earlier on this line
  std::size_t previous_font = 0;
  char32_t previous_char = 0;
  for (const char32_t c : decode_utf8(text)) {
    if (c == U'\n') {
      widest = std::max(widest, pen_x);
      pen_x = 0;
      pen_y += px;
      has_previous = false;
      continue;
    }
    const auto [font, id] = choose_font(fonts, c);
    const float s = fonts.px_scale(font, px);
    // Kerning exists only within one face, so a change of face resets nothing but simply skips it;
    // a line break clears has_previous for the same reason.
    if (has_previous && previous_font == font) pen_x += fonts.kerning(font, previous_char, c) * s;
    block.glyphs.push_back({font, id, px, pen_x, pen_y + fonts.ascender(font) * s, std::nullopt});
    pen_x += fonts.advance(font, id) * s;
    has_previous = true;
    previous_font = font;
    previous_char = c;
  }
  // The last line has no newline after it to update `widest`, so its pen position is compared
  // here. At px 24, "a\nb" is 48 high, and empty text is 0 wide and 24 high.
  block.width = std::max(widest, pen_x);
  block.height = pen_y + px;
  return block;
}

TextBlock layout_vertical(std::string_view text, float px, const WatermarkFonts& fonts) {
  TextBlock block;
  const auto clusters = grapheme_clusters(text);
  // Columns run from right to left, so the total must be known before the first glyph is placed.
  // With three columns at px 24 they start at x = 48, 24 and 0.
  std::size_t columns = 1;
  for (const auto cl : clusters) {
    if (cl == "\n" || cl == "\r\n") ++columns;
  }
  std::size_t k = 0;
  float pen_y = 0, tallest = 0;
  auto column_x = [&](std::size_t col) { return static_cast<float>(columns - 1 - col) * px; };
  // Tries the faces in order and appends the first acceptable cell. It captures k and pen_y by
  // reference, so it always works on the current cell; false leaves the block unchanged.
  auto take_cell = [&](std::string_view cluster, bool vertical, char32_t c) {
    for (std::size_t i = 0; i < fonts.size(); ++i) {
      if (!fonts.has_shaper(i)) continue;
      auto cell = fonts.cell_glyphs(i, cluster, vertical, px, column_x(k), pen_y);
      if (!cell) continue;
      // If shaping returned the same glyph as the plain lookup, this face did not substitute a
      // vertical form, so a later face gets its chance.
      if (vertical && cell->size() == 1 && needs_vertical_form(c) && (*cell)[0].id == fonts.glyph_id(i, c)) continue;
      block.glyphs.insert(block.glyphs.end(), cell->begin(), cell->end());
      return true;
    }
    return false;
  };
  for (const auto cluster : clusters) {
    if (cluster == "\n" || cluster == "\r\n") {
      tallest = std::max(tallest, pen_y);
      ++k;
      pen_y = 0;
      continue;
    }
    const auto chars = decode_utf8(cluster);
    if (chars.empty()) continue;
    const char32_t c = chars.front();
    bool placed = false;
    // Other clusters of several characters, such as a letter with a combining mark, are shaped
    // horizontally to keep their parts together. Single characters outside the CJK ranges go
    // straight to the plain path below.
    if (is_cjk_char(c)) placed = take_cell(cluster, true, c);
    else if (chars.size() >= 2) placed = take_cell(cluster, false, c);
    if (!placed) {
      char32_t shown = c;
      const char32_t form = vertical_form(c);
      // The presentation character is used only if a face after the first one has it; otherwise
      // the original character is shown, not a missing glyph.
      if (form != c && fonts.size() > 1) {
        for (std::size_t i = 1; i < fonts.size(); ++i) {
          if (fonts.glyph_id(i, form) != 0) {
            shown = form;
            break;
          }
        }
      }
      const auto [font, id] = choose_font(fonts, shown);
      const float s = fonts.px_scale(font, px);
      WatermarkGlyph g{font, id, px, column_x(k) + (px - fonts.advance(font, id) * s) / 2,
                       pen_y + fonts.ascender(font) * s, std::nullopt};
      // Dashes and the long vowel mark would lie across the column, so they carry the cell's
      // centre as a pivot. U+30FC gets here only when no face offered a vertical form of it.
      if (c == 0x2013 || c == 0x2014 || c == 0x30FC) g.pivot = std::pair{column_x(k) + px / 2, pen_y + px / 2};
      block.glyphs.push_back(g);
    }
    // Each cluster takes exactly one px of height, whatever its glyphs measure.
    pen_y += px;
  }
  block.width = static_cast<float>(columns) * px;
  block.height = std::max(tallest, pen_y);
  return block;
}

}  // namespace

TextBlock layout_watermark_text(std::string_view text, bool vertical, float px, const WatermarkFonts& fonts) {
  // choose_font falls back to face 0, so the layouts must not run without any face.
  if (fonts.empty()) return {};
  return vertical ? layout_vertical(text, px, fonts) : layout_horizontal(text, px, fonts);
}

}  // namespace engine::exports
