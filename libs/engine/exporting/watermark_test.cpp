// Watermarks: font order, text layout, the coverage rasteriser, placing and
// turning, the three blends and the logo cache.
#include "engine/exporting/watermark.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>

#include "base/testing.hpp"
#include "codecs/encode.hpp"
#include "engine/exporting/run.hpp"

namespace engine::exports {
namespace watermark_test {

using Image8 = raster::Image<raster::Rgba8>;

Image8 plain(std::uint64_t w, std::uint64_t h, std::uint8_t v) {
  return Image8::filled(w, h, raster::Rgba8{v, v, v, 255});
}

Watermark text_mark(std::string text) {
  Watermark w;
  w.text = std::move(text);
  w.shadow = false;
  w.opacity = 1.0f;
  return w;
}

// Box: the pixels a drawing changed.
struct Box {
  std::int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = -1, y1 = -1;
  std::uint64_t count = 0;
  std::int64_t width() const { return x1 - x0 + 1; }
  std::int64_t height() const { return y1 - y0 + 1; }
};

Box changed(const Image8& before, const Image8& after) {
  Box b;
  for (std::uint64_t y = 0; y < after.height; ++y) {
    for (std::uint64_t x = 0; x < after.width; ++x) {
      if (before.pixels[y * after.width + x] == after.pixels[y * after.width + x]) continue;
      b.x0 = std::min<std::int64_t>(b.x0, x);
      b.y0 = std::min<std::int64_t>(b.y0, y);
      b.x1 = std::max<std::int64_t>(b.x1, x);
      b.y1 = std::max<std::int64_t>(b.y1, y);
      ++b.count;
    }
  }
  return b;
}

Box drawn(std::uint64_t w, std::uint64_t h, const Watermark& mark, std::uint8_t ground = 0) {
  const Image8 before = plain(w, h, ground);
  Image8 after = before;
  EXPECT_TRUE(blend_watermark(after, mark, 1.0f));
  return changed(before, after);
}

std::size_t font_of(const WatermarkFonts& fonts, const std::string& name) {
  for (std::size_t i = 0; i < fonts.size(); ++i) {
    if (fonts.name(i) == name) return i;
  }
  return SIZE_MAX;
}

TEST(WatermarkFonts, OrderMinchoLast) {
  EXPECT_EQ(watermark_font_names(),
            (std::vector<std::string>{"Inter SemiBold", "BIZ UDPGothic Regular", "BIZ UDPGothic Bold",
                                      "Noto Sans CJK SC Regular", "BIZ UDPMincho Regular", "BIZ UDMincho Regular"}));
}

TEST(WatermarkLayout, FontsAndKerning) {
  WatermarkFonts fonts;
  ASSERT_EQ(fonts.size(), 6u);
  const float px = 100;
  // Latin stays in Inter; a kanji Inter lacks goes to the first CJK face
  // (a Gothic one); a character no face has is Inter's glyph 0.
  struct Case {
    const char* text;
    std::size_t font;
    bool missing;
  };
  for (const Case& c : {Case{"A", 0, false}, Case{"漢", 1, false}, Case{"\xF0\x9F\x98\x80", 0, true}}) {
    for (bool vertical : {false, true}) {
      const auto block = layout_watermark_text(c.text, vertical, px, fonts);
      ASSERT_EQ(block.glyphs.size(), 1u) << c.text;
      EXPECT_EQ(block.glyphs[0].font, c.font) << c.text << vertical;
      EXPECT_EQ(block.glyphs[0].id == 0, c.missing) << c.text << vertical;
    }
  }
  const float s = fonts.px_scale(0, px);
  const std::uint16_t a = fonts.glyph_id(0, U'A');
  // A and V of the same face are kerned; A and a kanji are not.
  const auto av = layout_watermark_text("AV", false, px, fonts);
  EXPECT_LT(av.glyphs[1].x, fonts.advance(0, a) * s - 0.5f);
  const auto ak = layout_watermark_text("A漢", false, px, fonts);
  EXPECT_FLOAT_EQ(ak.glyphs[1].x, fonts.advance(0, a) * s);
  // Baselines sit at the face's ascender.
  EXPECT_FLOAT_EQ(av.glyphs[0].y, fonts.ascender(0) * s);
}

TEST(WatermarkLayout, LinesAndColumns) {
  WatermarkFonts fonts;
  const float px = 50;
  const auto two = layout_watermark_text("abc\nabcde", false, px, fonts);
  const auto wide = layout_watermark_text("abcde", false, px, fonts);
  EXPECT_FLOAT_EQ(two.height, 2 * px);
  EXPECT_FLOAT_EQ(two.width, wide.width);
  EXPECT_FLOAT_EQ(two.glyphs[3].y - two.glyphs[0].y, px);
  // A carriage return is an ordinary character across, a column break
  // (with the line feed) down.
  EXPECT_EQ(layout_watermark_text("a\r\nb", false, px, fonts).glyphs.size(), 3u);
  const auto crlf = layout_watermark_text("漢\r\n字", true, px, fonts);
  EXPECT_EQ(crlf.glyphs.size(), 2u);
  EXPECT_FLOAT_EQ(crlf.width, 2 * px);

  // Two ideographs, a line feed and one more: the first column is the right
  // one.
  const auto cols = layout_watermark_text("漢字\n語", true, px, fonts);
  ASSERT_EQ(cols.glyphs.size(), 3u);
  EXPECT_FLOAT_EQ(cols.width, 2 * px);
  EXPECT_FLOAT_EQ(cols.height, 2 * px);
  for (int i = 0; i < 2; ++i) {
    EXPECT_GE(cols.glyphs[i].x, px - 1) << i;
    EXPECT_LT(cols.glyphs[i].x, 2 * px) << i;
  }
  EXPECT_LT(cols.glyphs[2].x, px);
  EXPECT_GT(cols.glyphs[1].y, cols.glyphs[0].y + px / 2);
}

TEST(WatermarkLayout, VerticalPunctuationAndTurnedMarks) {
  WatermarkFonts fonts;
  const float px = 40;
  // The ideographic full stop comes from a face with a vertical form of it,
  // never as the plain horizontal glyph.
  const auto stop = layout_watermark_text("。", true, px, fonts);
  ASSERT_EQ(stop.glyphs.size(), 1u);
  const auto& g = stop.glyphs[0];
  EXPECT_NE(g.id, fonts.glyph_id(g.font, U'。'));
  EXPECT_NE(g.id, 0);
  // Dashes and the prolonged-sound mark turn about their cell's centre.
  for (const char* t : {"ー", "–", "—"}) {
    const auto b = layout_watermark_text(t, true, px, fonts);
    ASSERT_EQ(b.glyphs.size(), 1u) << t;
    if (std::string_view(t) == "ー" && !b.glyphs[0].pivot) continue;  // a face gave a vertical cell
    ASSERT_TRUE(b.glyphs[0].pivot.has_value()) << t;
    EXPECT_FLOAT_EQ(b.glyphs[0].pivot->first, px / 2);
    EXPECT_FLOAT_EQ(b.glyphs[0].pivot->second, px / 2);
  }
  EXPECT_FALSE(layout_watermark_text("A", true, px, fonts).glyphs[0].pivot.has_value());
  // A letter with a combining mark is one cell.
  const auto e = layout_watermark_text("e\xCC\x81x", true, px, fonts);
  EXPECT_FLOAT_EQ(e.height, 2 * px);
}

TEST(WatermarkRaster, CoverageIsAccumulatedArea) {
  WatermarkFonts fonts;
  // A full block: its inside is covered exactly once, its outside not at all,
  // and the total equals its area.
  const std::size_t cjk = font_of(fonts, "BIZ UDPGothic Regular");
  const std::uint16_t block = fonts.glyph_id(cjk, U'■');
  ASSERT_NE(block, 0);
  const auto grid = fonts.coverage({cjk, block, 200.0f, 10.25f, 180.5f, std::nullopt});
  ASSERT_TRUE(grid);
  double total = 0;
  float most = 0;
  for (float c : grid->cells) {
    total += c;
    most = std::max(most, c);
  }
  EXPECT_NEAR(most, 1.0f, 1e-3);
  EXPECT_NEAR(grid->at(grid->width / 2, grid->height / 2), 1.0f, 1e-3);
  EXPECT_NEAR(grid->at(grid->width - 1, grid->height / 2), 0.0f, 1e-3f);
  // The area in pixels, from the outline's own extent.
  std::uint32_t rows = 0;
  for (std::uint32_t y = 0; y < grid->height; ++y) rows += grid->at(grid->width / 2, y) > 0.5f;
  std::uint32_t cols = 0;
  for (std::uint32_t x = 0; x < grid->width; ++x) cols += grid->at(x, grid->height / 2) > 0.5f;
  EXPECT_NEAR(total, static_cast<double>(rows) * cols, 0.02 * rows * cols);
  // A space has no outline.
  EXPECT_FALSE(fonts.coverage({0, fonts.glyph_id(0, U' '), 50.0f, 0, 40, std::nullopt}));
}

TEST(WatermarkDraw, BlendsPerPixel) {
  struct Case8 {
    std::uint8_t from, colour;
    float k;
    std::uint8_t want;
  };
  for (const Case8& c : {Case8{0, 255, 0.5f, 128}, Case8{255, 0, 0.45f, 140}, Case8{10, 200, 0.0f, 10},
                         Case8{10, 200, 1.0f, 200}}) {
    raster::Rgba8 p{c.from, c.from, c.from, 77};
    blend_pixel(p, {c.colour, c.colour, c.colour}, c.k);
    EXPECT_EQ(p, (raster::Rgba8{c.want, c.want, c.want, 77})) << int(c.from) << " " << c.k;
  }
  std::uint16_t deep[3] = {0, 1000, 65535};
  blend_pixel(deep, {255, 255, 0}, 1.0f);
  EXPECT_EQ(deep[0], 65535);
  EXPECT_EQ(deep[1], 65535);
  EXPECT_EQ(deep[2], 0);
  float hdr[3] = {4.0f, 4.0f, 0.0f};
  blend_pixel(hdr, {255, 128, 128}, 1.0f, pipeline::output::OutputTrc::of(pipeline::output::OutputSpace::Srgb));
  EXPECT_EQ(hdr[0], 1.0f);
  EXPECT_NEAR(hdr[1], 0.216f, 0.001f);
  EXPECT_NEAR(hdr[2], 0.216f, 0.001f);
}

TEST(WatermarkDraw, SizePlaceAndTurn) {
  Watermark w = text_mark("x");
  struct SizeCase {
    float size;
    std::uint64_t short_edge;
    float scale, px;
  };
  for (const SizeCase& c : {SizeCase{0.001f, 3000, 1, 15}, SizeCase{0.9f, 3000, 1, 1500}, SizeCase{0.01f, 300, 1, 6},
                            SizeCase{0.001f, 400, 0.1f, 2}, SizeCase{0.0f, 40, 0.1f, 0.6f}}) {
    w.size = c.size;
    EXPECT_NEAR(watermark_text_px(w, c.short_edge, c.scale), c.px, 1e-4) << c.size << " " << c.short_edge;
  }

  // bottomRight with insets of 0.025 on 400 × 300: 7.5 pixels from the right
  // and bottom edges; 0.6 acts as 0.4.
  Watermark m = text_mark("HHHH");
  m.size = 0.1f;
  Box b = drawn(400, 300, m);
  EXPECT_LE(b.x1, 400 - 7);
  EXPECT_GE(b.x1, 400 - 12);
  EXPECT_LE(b.y1, 300 - 7);
  EXPECT_GE(b.y1, 300 - 30);  // below the baseline is the descender's room
  m.inset_x = m.inset_y = 0.6f;
  Box far = drawn(400, 300, m);
  m.inset_x = m.inset_y = 0.4f;
  Box forty = drawn(400, 300, m);
  EXPECT_EQ(far.x0, forty.x0);
  EXPECT_EQ(far.y0, forty.y0);
  EXPECT_LE(forty.x1, 400 - 120);

  // Turned a quarter: a wide text stands up; 45 degrees draws it unturned;
  // 180 keeps the size.
  m = text_mark("HHHHHHHH");
  m.anchor = Anchor::Center;
  const Box flat = drawn(400, 400, m);
  m.rotation = 90;
  const Box up = drawn(400, 400, m);
  EXPECT_NEAR(up.width(), flat.height(), 2);
  EXPECT_NEAR(up.height(), flat.width(), 2);
  m.rotation = 45;
  const Box same = drawn(400, 400, m);
  EXPECT_EQ(same.x0, flat.x0);
  EXPECT_EQ(same.count, flat.count);
  m.rotation = 180;
  const Box half = drawn(400, 400, m);
  EXPECT_NEAR(half.width(), flat.width(), 2);
  EXPECT_EQ(half.count, flat.count);
}

TEST(WatermarkDraw, OpacityShadowAndBlanks) {
  Watermark m = text_mark("Shadow");
  m.size = 0.2f;
  m.opacity = 0.0f;
  EXPECT_EQ(drawn(300, 200, m).count, 0u);
  m.opacity = 1.0f;
  Image8 one = plain(300, 200, 0);
  EXPECT_TRUE(blend_watermark(one, m, 1.0f));
  m.opacity = 2.0f;
  Image8 two = plain(300, 200, 0);
  EXPECT_TRUE(blend_watermark(two, m, 1.0f));
  EXPECT_EQ(one, two);

  // White on white shows only the shadow: black at 0.45 of the opacity,
  // down and to the right.
  m.opacity = 1.0f;
  m.shadow = true;
  const Image8 white = plain(300, 200, 255);
  Image8 shaded = white;
  EXPECT_TRUE(blend_watermark(shaded, m, 1.0f));
  std::uint8_t darkest = 255;
  for (const auto& p : shaded.pixels) darkest = std::min(darkest, p[0]);
  EXPECT_EQ(darkest, 140);
  m.shadow = false;
  Image8 flat = plain(300, 200, 0);
  EXPECT_TRUE(blend_watermark(flat, m, 1.0f));
  m.shadow = true;
  m.color = {0, 0, 0};
  Image8 black_on_white = white;
  EXPECT_TRUE(blend_watermark(black_on_white, m, 1.0f));
  const Box text_box = changed(plain(300, 200, 0), flat);
  const Box with_shadow = changed(white, black_on_white);
  EXPECT_GT(with_shadow.x1, text_box.x1);
  EXPECT_GT(with_shadow.y1, text_box.y1);

  // Blank text draws nothing; a blank logo path falls back to the text.
  EXPECT_EQ(drawn(100, 100, text_mark("  \n ")).count, 0u);
  Watermark t = text_mark("A");
  t.image = "   ";
  EXPECT_GT(drawn(100, 100, t).count, 0u);
  Image8 empty;
  EXPECT_TRUE(blend_watermark(empty, t, 1.0f));
}

TEST(WatermarkDraw, DeepPictures) {
  Watermark m = text_mark("I");
  m.size = 0.5f;
  m.anchor = Anchor::Center;
  pipeline::output::DeepImage shorts{std::vector<std::uint16_t>(100 * 100 * 3, 1000), 100, 100,
                                     pipeline::output::OutputSpace::Srgb};
  EXPECT_TRUE(draw_watermark_deep(shorts, m));
  const auto& s = std::get<std::vector<std::uint16_t>>(shorts.pixels);
  EXPECT_EQ(*std::max_element(s.begin(), s.end()), 65535);

  // A float HDR picture keeps its samples above 1 around the mark, and a
  // white mark sets fully covered samples to diffuse white.
  pipeline::output::DeepImage floats{std::vector<float>(100 * 100 * 3, 4.0f), 100, 100,
                                     pipeline::output::OutputSpace::Rec2020};
  EXPECT_TRUE(draw_watermark_deep(floats, m));
  const auto& f = std::get<std::vector<float>>(floats.pixels);
  EXPECT_FLOAT_EQ(f[0], 4.0f);
  EXPECT_EQ(std::count(f.begin(), f.end(), 4.0f) > 20000, true);
  EXPECT_NEAR(*std::min_element(f.begin(), f.end()), 1.0f, 1e-3);

  // Through finishing: the HDR export's deep picture keeps values above 1.
  ExportOptions o;
  o.watermark = m;
  o.hdr = true;
  const auto finished = finish_deep(pipeline::output::DeepImage{std::vector<float>(64 * 64 * 3, 3.0f), 64, 64,
                                                                pipeline::output::OutputSpace::Rec2020},
                                    o);
  ASSERT_TRUE(finished);
  const auto& ff = std::get<std::vector<float>>(finished->pixels);
  EXPECT_FLOAT_EQ(ff.front(), 3.0f);
  EXPECT_LT(*std::min_element(ff.begin(), ff.end()), 1.5f);
}

TEST(WatermarkDraw, PreviewScale) {
  // A 300 × 200 preview of a 3000 × 2000 export is drawn at a tenth of the
  // export's size.
  Watermark m = text_mark("Preview");
  m.size = 0.05f;
  const Box exported = drawn(3000, 2000, m);
  Image8 before = plain(300, 200, 0), after = before;
  EXPECT_TRUE(draw_watermark_preview(after, m, 2000));
  const Box preview = changed(before, after);
  EXPECT_NEAR(preview.width(), exported.width() / 10.0, 3);
  Image8 zero = plain(60, 40, 0);
  EXPECT_TRUE(draw_watermark_preview(zero, m, 0));
  EXPECT_NE(changed(plain(60, 40, 0), zero).count, 0u);
}

void write_logo(const std::filesystem::path& path, std::uint64_t w, std::uint64_t h, raster::Rgba8 colour) {
  Image8 img = Image8::from_fn(w, h, [&](std::uint64_t x, std::uint64_t) {
    return x < w / 2 ? colour : raster::Rgba8{255, 255, 255, 0};
  });
  auto bytes = codecs::encode::encode_png(codecs::encode::EncodeImage::rgba8(img), {});
  ASSERT_TRUE(bytes);
  base::testing::write_file(path, *bytes);
}

TEST(WatermarkLogo, SizeTransparencyAndCache) {
  base::testing::TempDir dir("ov-logo");
  const auto logo = dir / "logo.png";
  write_logo(logo, 40, 20, {255, 0, 0, 255});
  Watermark m;
  m.image = "  " + logo.string() + " ";
  m.text = "ignored";
  m.opacity = 1.0f;
  m.image_width = 0.2f;
  m.anchor = Anchor::TopLeft;
  m.inset_x = m.inset_y = 0;
  // 0.2 of 500 pixels: 100 pixels wide; its transparent right half changes
  // nothing.
  const auto decodes = watermark_logo_decodes();
  Image8 pic = plain(500, 300, 0);
  EXPECT_TRUE(blend_watermark(pic, m, 1.0f));
  const Box b = changed(plain(500, 300, 0), pic);
  EXPECT_EQ(b.x0, 0);
  EXPECT_EQ(b.y0, 0);
  EXPECT_NEAR(b.width(), 50, 2);
  EXPECT_EQ(b.height(), 50);
  EXPECT_EQ(pic.pixels[10 * 500 + 10], (raster::Rgba8{255, 0, 0, 255}));
  EXPECT_EQ(watermark_logo_decodes(), decodes + 1);
  // Unchanged file: not decoded again. A new version is.
  Image8 again = plain(500, 300, 0);
  EXPECT_TRUE(blend_watermark(again, m, 1.0f));
  EXPECT_EQ(again, pic);
  EXPECT_EQ(watermark_logo_decodes(), decodes + 1);
  write_logo(logo, 40, 20, {0, 0, 255, 255});
  std::filesystem::last_write_time(logo, std::filesystem::last_write_time(logo) + std::chrono::seconds(2));
  Image8 blue = plain(500, 300, 0);
  EXPECT_TRUE(blend_watermark(blue, m, 1.0f));
  EXPECT_EQ(blue.pixels[10 * 500 + 10], (raster::Rgba8{0, 0, 255, 255}));
  EXPECT_EQ(watermark_logo_decodes(), decodes + 2);
  // Turned: the logo stands 100 tall, 50 wide.
  m.rotation = 90;
  Image8 turned = plain(500, 300, 0);
  EXPECT_TRUE(blend_watermark(turned, m, 1.0f));
  const Box tb = changed(plain(500, 300, 0), turned);
  EXPECT_EQ(tb.width(), 50);
  EXPECT_NEAR(tb.height(), 50, 2);
  EXPECT_EQ(tb.x0, 0);

  // The cache keeps the 8 logos used last.
  std::vector<std::string> paths;
  for (int i = 0; i < 9; ++i) {
    paths.push_back((dir / ("l" + std::to_string(i) + ".png")).string());
    write_logo(paths.back(), 4, 4, {1, 2, 3, 255});
  }
  for (const auto& p : paths) ASSERT_TRUE(watermark_logo(p));
  const auto after_nine = watermark_logo_decodes();
  ASSERT_TRUE(watermark_logo(paths[8]));
  EXPECT_EQ(watermark_logo_decodes(), after_nine);
  ASSERT_TRUE(watermark_logo(paths[0]));
  EXPECT_EQ(watermark_logo_decodes(), after_nine + 1);

  // An unreadable logo draws nothing, not even the text, and says why.
  m.image = (dir / "missing.png").string();
  Image8 none = plain(100, 100, 0);
  const auto refused = blend_watermark(none, m, 1.0f);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), m.image + ": No such file or directory");
  EXPECT_EQ(changed(plain(100, 100, 0), none).count, 0u);
  base::testing::write_file(dir / "junk.png", std::string("not a picture"));
  EXPECT_FALSE(watermark_logo((dir / "junk.png").string()));
}

}  // namespace watermark_test
}  // namespace engine::exports
