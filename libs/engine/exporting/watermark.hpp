// Watermarks: a text or a logo drawn onto a finished export.
//
// Text is set with the fonts built into the program (Inter SemiBold first,
// then the Japanese and Chinese faces, the Mincho ones last), horizontally
// character by character or vertically one grapheme cluster per square cell
// (columns right to left, CJK cells shaped top to bottom). Each glyph's
// outline is rasterised here into a coverage grid (the absolute value of the
// accumulated signed area), then turned with the watermark and blended into
// the picture. A logo is decoded once per file version and kept in a small
// cache.
//
//   engine::exports::blend_watermark(picture, watermark, 1.0f);
//   engine::exports::draw_watermark_deep(deep, watermark);
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/exporting/exports.hpp"
#include "pipeline/output.hpp"
#include "raster/image.hpp"

namespace engine::exports {

// WatermarkGlyph: one laid-out glyph. `scale` is the pixel size px (the
// font's ascender-to-descender height spans px pixels); (x, y) is the
// glyph's origin on its baseline, relative to the top-left corner of the
// unturned text block; a pivot turns the glyph a quarter turn clockwise
// about that point.
struct WatermarkGlyph {
  std::size_t font = 0;
  std::uint16_t id = 0;
  float scale = 0.0f;
  float x = 0.0f;
  float y = 0.0f;
  std::optional<std::pair<float, float>> pivot;
  bool operator==(const WatermarkGlyph&) const = default;
};

// TextBlock: the glyphs of a laid-out text and the block's size in pixels.
struct TextBlock {
  std::vector<WatermarkGlyph> glyphs;
  float width = 0.0f;
  float height = 0.0f;
};

// CoverageGrid: a glyph's coverage over whole pixels; the cell (gx, gy) is
// the pixel (left + gx, top + gy) of the text block. Coverage may exceed 1
// where contours overlap.
struct CoverageGrid {
  std::int64_t left = 0;
  std::int64_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<float> cells;
  float at(std::uint32_t gx, std::uint32_t gy) const { return cells[static_cast<std::size_t>(gy) * width + gx]; }
};

// WatermarkFonts: the parsed watermark faces, in fallback order. Font data
// is never copied; the faces are parsed afresh for every drawing.
class WatermarkFonts {
 public:
  WatermarkFonts();
  ~WatermarkFonts();
  WatermarkFonts(const WatermarkFonts&) = delete;
  WatermarkFonts& operator=(const WatermarkFonts&) = delete;

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // name: "Inter SemiBold", "BIZ UDPGothic Regular" …
  const std::string& name(std::size_t font) const;
  // glyph_id: 0 when the face lacks the character.
  std::uint16_t glyph_id(std::size_t font, char32_t c) const;
  // advance, kerning, ascender, descender: font units.
  float advance(std::size_t font, std::uint16_t id) const;
  float kerning(std::size_t font, char32_t left, char32_t right) const;
  float ascender(std::size_t font) const;
  float descender(std::size_t font) const;
  // px_scale: px / (ascender − descender).
  float px_scale(std::size_t font, float px) const;
  bool has_shaper(std::size_t font) const;

  // cell_glyphs: a text piece shaped into one square cell of side px whose
  // top-left corner is (ox, oy); none when the face cannot shape it or
  // lacks one of its characters. Glyph records carry font index `font`.
  std::optional<std::vector<WatermarkGlyph>> cell_glyphs(std::size_t font, std::string_view piece, bool vertical,
                                                         float px, float ox, float oy) const;

  // coverage: the glyph's outline rasterised at its scale and position;
  // none for a glyph without an outline (a space) or an unknown font.
  std::optional<CoverageGrid> coverage(const WatermarkGlyph& glyph) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// watermark_font_names: the order watermark_fonts tries, by name.
std::vector<std::string> watermark_font_names();

// grapheme_clusters: the text split into extended grapheme clusters.
std::vector<std::string_view> grapheme_clusters(std::string_view text);

// layout_watermark_text: the text (already trimmed) laid out at px.
TextBlock layout_watermark_text(std::string_view text, bool vertical, float px, const WatermarkFonts& fonts);

// Plot: one covered picture pixel (x, y) with the colour to blend in and
// its weight 0 … 1.
using WatermarkPlot = std::function<void(std::uint64_t x, std::uint64_t y, std::array<std::uint8_t, 3> colour,
                                         float weight)>;

// watermark_coverage and logo_coverage: where a text or logo mark covers a
// picture of width × height and how much; `scale` is picture pixels per
// export pixel (for the shadow offset and the smallest text size).
void watermark_coverage(const Watermark& watermark, std::uint64_t width, std::uint64_t height, float scale,
                        const WatermarkPlot& plot);
// LogoRead: how a drawing finds its logo: `load` reads and decodes the file
// when the cache lacks it; `cached` takes only what the cache holds and
// draws no logo otherwise (the window's thread, which reads no file: it
// has the logo read elsewhere with read_watermark_logo).
enum class LogoRead : std::uint8_t { load, cached };
// logo_coverage: nothing, or why the logo was not drawn: the refusal of
// read_watermark_logo ("{path}: {reason}"); under `cached` a logo not read
// yet draws nothing and is no refusal.
[[nodiscard]] std::expected<void, std::string> logo_coverage(const Watermark& watermark, std::uint64_t width,
                                                             std::uint64_t height, const WatermarkPlot& plot,
                                                             LogoRead read = LogoRead::load);

// watermark_text_px: the text size in pixels of a picture whose short edge
// is `short_edge`: `size` of the short edge, never below 6 export pixels.
float watermark_text_px(const Watermark& watermark, std::uint64_t short_edge, float scale);

// The blend of one pixel towards the colour c with weight k (0 … 1): 8-bit
// and 16-bit samples are rounded and clamped; a float sample moves towards
// c decoded to linear light with the picture's curve and is not clamped.
void blend_pixel(raster::Rgba8& p, std::array<std::uint8_t, 3> c, float k);
void blend_pixel(std::uint16_t* rgb, std::array<std::uint8_t, 3> c, float k);
void blend_pixel(float* rgb, std::array<std::uint8_t, 3> c, float k, pipeline::output::OutputTrc trc);

// blend_watermark draws into an 8-bit RGBA picture (alpha untouched);
// draw_watermark_deep into a 16-bit or float picture (float samples are
// linear light and are not clamped); draw_watermark_preview into a preview
// of an export whose short edge is `export_short_edge`, at the preview's
// scale. Each answers why a logo it was to draw was not (the picture is
// then left as it was): an export never goes out without the graphic it
// was asked to carry.
[[nodiscard]] std::expected<void, std::string> blend_watermark(raster::Image<raster::Rgba8>& picture,
                                                               const Watermark& watermark, float scale,
                                                               LogoRead read = LogoRead::load);
[[nodiscard]] std::expected<void, std::string> draw_watermark_deep(pipeline::output::DeepImage& picture,
                                                                   const Watermark& watermark);
[[nodiscard]] std::expected<void, std::string> draw_watermark_preview(raster::Image<raster::Rgba8>& preview,
                                                                      const Watermark& watermark,
                                                                      std::uint32_t export_short_edge,
                                                                      LogoRead read = LogoRead::load);

// kLogoRefused: the words an export is refused with when its watermark
// graphic cannot be read: "{photo}: can't read the watermark graphic:
// {path}: {reason}" (a batch refused as a whole leaves the photo out).
inline constexpr std::string_view kLogoRefused = "can't read the watermark graphic: {}";
// logo_refusal: kLogoRefused filled with read_watermark_logo's refusal.
std::string logo_refusal(std::string_view why);
// check_watermark_file: before an export starts, whether the watermark's
// graphic (when it names one) is a file it can read, judged on its name
// and its descriptor as read_watermark_logo judges it, without reading
// it (gone, a pipe or a device, another user's link in a shared folder,
// too large): nothing, or logo_refusal of why not.
[[nodiscard]] std::expected<void, std::string> check_watermark_file(const Watermark& watermark);
// ready_watermark: the watermark's graphic (when it names one) read and
// decoded into the cache, as the drawing will take it: nothing, or
// logo_refusal of why not. An export calls it before it renders, so that
// a graphic that cannot be used costs no render.
[[nodiscard]] std::expected<void, std::string> ready_watermark(const Watermark& watermark);

// watermark_logo: the logo file decoded to 8-bit sRGB RGBA, cached by path
// and modification time (the 8 most recently used logos are kept); none
// when the file cannot be read or decoded. read_watermark_logo says why:
// the file is a named file of the user's (engine/files/regular.hpp), of
// at most kMaxLogoBytes, its bytes and their decode held inside the memory
// budget ("{path}: {reason}"). watermark_logo_cached: the cache's logo of
// the file as it is now, never read (none when the cache lacks it).
inline constexpr std::uint64_t kMaxLogoBytes = std::uint64_t{64} << 20;
std::shared_ptr<const raster::Image<raster::Rgba8>> watermark_logo(std::string_view path);
std::expected<std::shared_ptr<const raster::Image<raster::Rgba8>>, std::string> read_watermark_logo(
    std::string_view path);
std::shared_ptr<const raster::Image<raster::Rgba8>> watermark_logo_cached(std::string_view path);
// watermark_logo_decodes: how many logo files were decoded so far.
std::uint64_t watermark_logo_decodes();
inline constexpr std::size_t kLogoCacheSize = 8;

}  // namespace engine::exports
