/*
 * Checks cr2::decode and its sRAW helpers against CR2 files built in memory, so the expected
 * values come from the inputs of the same test. Options describes a file, files::cr2::file turns
 * it into bytes, and decoded or error_of runs the decoder and hands back the picture or the
 * message text. The Cr2Decoder tests cover mosaics, the Cr2Sraw tests pictures made of luma and
 * chroma planes. For the latter to_rgb supplies the expected pixels, so its own arithmetic is
 * pinned by a few hand-worked values. The tests share no state.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "raw/probe.hpp"
#include "raw/ljpeg.hpp"
#include "raw/vendor/cr2.hpp"
#include "raw/vendor/testing/canon.hpp"
#include "raw/vendor/testing/files.hpp"

namespace cr2_test {

namespace cr2 = raw::vendor::cr2;
namespace files = raw::vendor::testing;
using files::cr2::Options;
using tiff::Value;

raw::Samples<std::uint16_t> samples_of(const raw::RawImage& img) { return std::get<raw::Samples<std::uint16_t>>(img.data); }

std::string error_of(const Options& o, bool info_only = false) {
  auto r = cr2::decode(files::cr2::file(o), info_only);
  return r ? "ok" : r.error().message();
}

// A failed decode is recorded but does not stop the test: the caller goes on with a default
// RawImage, so later expectations may fail as well.
raw::RawImage decoded(const Options& o, bool info_only = false) {
  auto img = cr2::decode(files::cr2::file(o), info_only);
  EXPECT_TRUE(img) << img.error().message();
  return img ? *img : raw::RawImage{};
}

// o.samples is the picture in row order, before slicing, so tests can compare it directly with the
// decoded data. The slices triple is a count, the width of the counted slices and the width of the
// last.
Options mosaic(std::size_t w, std::size_t h, std::optional<std::array<std::uint32_t, 3>> slices, std::uint32_t seed = 1) {
  Options o;
  o.width = w;
  o.height = h;
  o.samples = files::pattern(w, h, 14, seed);
  o.slices = slices;
  return o;
}

// words of a colour-data tag: `count` words, with a quadruple at `at`.
std::vector<std::uint16_t> colour(std::size_t count, std::size_t at, std::array<std::uint16_t, 4> q) {
  std::vector<std::uint16_t> w(count, 0);
  // The second condition cuts a quadruple that runs past the end: colour(66, 63, q) stores q[0] to
  // q[2] in words 63 to 65 and drops q[3].
  for (std::size_t i = 0; i < 4 && at + i < count; ++i) w[at + i] = q[i];
  return w;
}

TEST(Cr2Decoder, SlicesGoBackInPlace) {
  // The widths follow from the triples: 2 * 6 + 10 = 22, and a count of 200 is cut to 64, so 64 *
  // 2 + 4 = 132.
  const struct {
    const char* name;
    std::size_t width;
    std::optional<std::array<std::uint32_t, 3>> slices;
    std::size_t ifds;
  } cases[] = {
      {"one slice without the tag, four IFDs", 24, std::nullopt, 4},
      {"two slices of 6 and a last of 10", 22, std::array<std::uint32_t, 3>{2, 6, 10}, 4},
      {"count 200 keeps 64 slices and the last", 132, std::array<std::uint32_t, 3>{200, 2, 4}, 4},
      {"two IFDs: the one with the slice tag", 16, std::array<std::uint32_t, 3>{1, 8, 8}, 2},
      {"five IFDs: the fourth, without the slice tag", 24, std::nullopt, 5},
  };
  for (const auto& c : cases) {
    Options o = mosaic(c.width, 6, c.slices);
    o.ifds = c.ifds;
    auto img = decoded(o);
    EXPECT_EQ(img.width, c.width) << c.name;
    EXPECT_EQ(img.height, 6u) << c.name;
    EXPECT_EQ(samples_of(img), o.samples) << c.name;
    EXPECT_EQ(img.bits_per_sample, 14u);
    EXPECT_EQ(img.format, raw::RawFormat::Cr2);
  }
  // The decoded samples fill the left slice top to bottom first.
  auto seq = files::cr2::slice_order(std::vector<std::uint16_t>{1, 2, 3, 4, 5, 6, 7, 8}, 4, 2, {1, 3});
  // Rows 1 2 3 4 and 5 6 7 8 are cut into slices of 1 and 3 columns. The left gives 1, 5, then the
  // right gives 2, 3, 4 and 6, 7, 8.
  EXPECT_EQ(seq, (std::vector<std::uint16_t>{1, 5, 2, 3, 4, 6, 7, 8}));
}

TEST(Cr2Decoder, TagsAndMakerNote) {
  const struct {
    std::optional<std::uint16_t> code;
    const char* cfa;
  } cfas[] = {{1, "RGGB"}, {2, "BGGR"}, {3, "GBRG"}, {4, "GRBG"}, {7, "RGGB"}, {std::nullopt, "RGGB"}};
  for (const auto& c : cfas) {
    Options o = mosaic(16, 4, std::nullopt);
    o.cfa = c.code;
    EXPECT_EQ(decoded(o).cfa, raw::Cfa::bayer_static(c.cfa)) << c.cfa;
  }
  Options o = mosaic(16, 6, std::nullopt);
  o.orientation = 8;
  // Words 5 to 8 are left, top, right and bottom, the last two inclusive: 13 - 2 + 1 = 12 columns
  // and 4 - 1 + 1 = 4 rows. The default crop counts from the corner of the active area, hence its
  // origin 0, 0.
  o.maker_note = {{224, Value::shorts({0, 0, 0, 0, 0, 2, 1, 13, 4})}};
  auto img = decoded(o);
  EXPECT_EQ(img.orientation, 7);
  EXPECT_EQ(img.active_area, (raw::Rect{2, 1, 12, 4}));
  EXPECT_EQ(img.default_crop, (raw::Rect{0, 0, 12, 4}));
  EXPECT_EQ(img.metadata.width, 12u);
  EXPECT_EQ(img.metadata.model, "Canon EOS 5D Mark IV");
  // A right edge equal to the width keeps the whole picture.
  o.maker_note = {{224, Value::shorts({0, 0, 0, 0, 0, 2, 1, 16, 4})}};
  EXPECT_EQ(decoded(o).active_area, (raw::Rect{0, 0, 16, 6}));
  o.order = tiff::ByteOrder::Big;
  o.maker_note = {{224, Value::longs({0, 0, 0, 0, 0, 2, 1, 13, 4})}};
  EXPECT_EQ(decoded(o).active_area, (raw::Rect{2, 1, 12, 4}));
}

TEST(Cr2Decoder, WhiteBalance) {
  std::vector<std::uint8_t> table(320, 0);
  auto put = [&](std::size_t at, std::array<std::int32_t, 4> v) {
    for (std::size_t i = 0; i < 4; ++i)
      for (std::size_t b = 0; b < 4; ++b) table[at + 4 * i + b] = static_cast<std::uint8_t>(v[i] >> (8 * b));
  };
  put(72, {1024, 2048, 1536, 1024});  // setting 2: G1, R, B, G2
  // Colour-data quadruples are R, G, G, B, so 2000, 1000, 1000, 1500 gives 2, 1, 1.5. With 66
  // words a quadruple from word 63 would need word 66, so the decoder goes on to the table, where
  // word 7 of tag 4 picks the setting: 2048 / 1024 = 2 and 1536 / 1024 = 1.5.
  const struct {
    const char* name;
    std::vector<std::pair<std::uint16_t, tiff::Value>> note;
    std::optional<std::array<float, 3>> wb;
  } cases[] = {
      {"colour data at word 63", {{0x4001, Value::shorts(colour(67, 63, {2000, 1000, 1000, 1500}))}},
       std::array<float, 3>{2.0f, 1.0f, 1.5f}},
      {"66 words: the table", {{0x4001, Value::shorts(colour(66, 63, {2000, 1000, 1000, 1500}))},
                               {4, Value::shorts({0, 0, 0, 0, 0, 0, 0, 2})}, {41, Value::undefined(table)}},
       std::array<float, 3>{2.0f, 1.0f, 1.5f}},
      {"70 words: 25, 24 and 34 are tried", {{0x4001, Value::shorts(colour(70, 34, {1000, 500, 500, 800}))}},
       std::array<float, 3>{2.0f, 1.0f, 1.6f}},
      {"70 words: 69 is never tried", {{0x4001, Value::shorts(colour(70, 69, {1000, 500, 500, 800}))}}, std::nullopt},
      {"greens apart", {{0x4001, Value::shorts(colour(67, 63, {2000, 1000, 1100, 1500}))}}, std::nullopt},
      {"ratio of 6", {{0x4001, Value::shorts(colour(67, 63, {6000, 1000, 1000, 1500}))}}, std::nullopt},
      {"as bytes", {{0x4001, Value::undefined([] {
                       std::vector<std::uint8_t> b;
                       for (std::uint16_t w : colour(67, 63, {2000, 1000, 1000, 1500})) b.push_back(w & 0xFF), b.push_back(w >> 8);
                       return b;
                     }())}},
       std::array<float, 3>{2.0f, 1.0f, 1.5f}},
      {"setting without a table place", {{4, Value::shorts({0, 0, 0, 0, 0, 0, 0, 6})}, {41, Value::undefined(table)}}, std::nullopt},
  };
  // The refused quadruples would pass the limits of camera_levels in cr3.cpp: greens 100 apart on
  // a mean of 1050 are within its 10 %, and a ratio of 6 is below its 8. The two formats need
  // their own limits.
  for (const auto& c : cases) {
    Options o = mosaic(16, 4, std::nullopt);
    o.maker_note = c.note;
    o.maker_note.emplace_back(1, Value::shorts({1}));
    EXPECT_EQ(decoded(o).as_shot_multipliers, c.wb) << c.name;
  }
}

TEST(Cr2Decoder, LevelsFromThePixels) {
  // Columns 0-9 are dark and 10-11 bright; the active area starts at column
  // 12, so the scan covers columns 2-9.
  Options o = mosaic(40, 8, std::nullopt);
  // Each dark pixel encodes its place in the 2 x 2 cell, 500 and 501 on even rows, 502 and 503 on
  // odd ones, so a black pattern with swapped rows or columns would not match.
  for (std::size_t y = 0; y < 8; ++y)
    for (std::size_t x = 0; x < 12; ++x) o.samples[y * 40 + x] = static_cast<std::uint16_t>(x < 10 ? 500 + (x % 2) + 2 * (y % 2) : 3000);
  o.maker_note = {{224, Value::shorts({0, 0, 0, 0, 0, 12, 0, 39, 7})}};
  auto img = decoded(o);
  EXPECT_EQ(img.black_level.pattern, (std::vector<float>{500, 501, 502, 503}));
  EXPECT_EQ(cr2::masked_columns(samples_of(img), 40, img.active_area, 16383), (std::pair<std::size_t, std::size_t>{2, 10}));
  // Active area from column 5: a limit of 3, no masked columns.
  o.maker_note = {{224, Value::shorts({0, 0, 0, 0, 0, 5, 0, 39, 7})}};
  EXPECT_EQ(decoded(o).black_level, raw::BlackLevel::uniform(0.0f));
  // Info-only: no pixels, white 2^P - 1, black 0.
  auto info = decoded(o, true);
  EXPECT_TRUE(samples_of(info).empty());
  EXPECT_EQ(info.white_level, std::vector<float>{16383.0f});
  EXPECT_EQ(info.black_level, raw::BlackLevel::uniform(0.0f));
}

TEST(Cr2Decoder, Refusals) {
  Options two_ifds = mosaic(16, 4, std::nullopt);
  two_ifds.ifds = 2;
  Options type2 = mosaic(16, 4, std::nullopt);
  type2.raw_type = 2;
  Options odd = mosaic(24, 6, std::array<std::uint32_t, 3>{2, 8, 9});
  // The stream holds 12 x 6 x 2 = 144 samples, a whole 24 x 6 picture. The slices add up to 2 * 8
  // + 9 = 25, and 144 is no multiple of 25.
  odd.stream = raw::ljpeg::encode(std::vector<std::uint16_t>(144, 7), 12, 6, 2, 14, 1, 0);
  Options outside = mosaic(16, 4, std::nullopt);
  outside.strip_offset = 1u << 30;
  const struct {
    const char* name;
    Options o;
    const char* error;
  } cases[] = {
      {"no raw IFD", two_ifds, "corrupt raw data: CR2 without raw IFD"},
      {"raw type 2", type2, "unsupported raw variant: Canon raw type 2"},
      {"slices that do not divide", odd, "corrupt raw data: CR2 slices (25) do not divide the frame (144 samples)"},
      {"strip outside the file", outside, "corrupt raw data: raw strip outside file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.o), c.error) << c.name;
    // An info-only decode must refuse with the same text, so these checks may not depend on
    // decoded pixels.
    EXPECT_EQ(error_of(c.o, true), c.error) << c.name;
  }
  Options type1 = mosaic(16, 4, std::nullopt);
  type1.raw_type = 1;
  EXPECT_EQ(error_of(type1), "ok");
}

// sraw_planes makes planes with a luma ramp and slowly varying chroma.
files::cr2::Sraw sraw_planes(std::size_t w, std::size_t h, std::size_t v) {
  files::cr2::Sraw s;
  // v is the number of luma rows per chroma row. Chroma is half as wide in both layouts: 12 x 8
  // with v = 2 gives 6 * 4 = 24 values per plane.
  s.v = v;
  s.y.resize(w * h);
  s.cb.resize(w / 2 * (h / v));
  s.cr.resize(s.cb.size());
  for (std::size_t i = 0; i < s.y.size(); ++i) s.y[i] = static_cast<std::uint16_t>(600 + (i * 37) % 1500);
  for (std::size_t i = 0; i < s.cb.size(); ++i) {
    s.cb[i] = static_cast<std::uint16_t>(16384 - 300 + (i * 13) % 600);
    s.cr[i] = static_cast<std::uint16_t>(16384 - 250 + (i * 29) % 500);
  }
  return s;
}

TEST(Cr2Sraw, PlanesConversionAndLevels) {
  const struct {
    std::size_t v, w, h;
    std::array<std::uint32_t, 3> slices;
  } cases[] = {{1, 16, 6, {1, 16, 16}}, {2, 12, 8, {1, 12, 24}}, {2, 20, 4, {2, 12, 36}}};
  // Slice widths count samples, not pixels. With v = 1 two columns need 2 luma and 2 chroma
  // samples, so 16 columns give 32 = 16 + 16. With v = 2 two columns of two rows need 4 and 2, so
  // 20 columns give 60 = 2 * 12 + 36.
  for (const auto& c : cases) {
    Options o;
    o.width = c.w;
    o.height = c.h;
    o.sraw = sraw_planes(c.w, c.h, c.v);
    o.slices = c.slices;
    o.raw_type = 4;
    auto img = decoded(o);
    cr2::sraw::Planes p{o.sraw->y, o.sraw->cb, o.sraw->cr, c.w, c.h, c.v};
    EXPECT_EQ(img.width, c.w);
    EXPECT_EQ(img.height, c.h);
    EXPECT_EQ(img.samples_per_pixel, 3u);
    EXPECT_EQ(samples_of(img), p.to_rgb(1, 1)) << c.v << " " << c.w;
    EXPECT_EQ(img.white_level, std::vector<float>{14335.125f});
    EXPECT_FALSE(img.cfa);
  }
  // Neutral chroma gives the luma; clamping at both ends.
  cr2::sraw::Planes p{{100, 65535, 0, 50}, {16384}, {16384 + 1000}, 2, 2, 2};
  // One chroma pair serves all four pixels. Cr is 1000 above neutral, which adds 1000 to red,
  // takes 509 from green and leaves blue alone: luma 100 gives 1100, 0, 100, with green clamped
  // from -409.
  EXPECT_EQ(p.to_rgb(1.0f, 1.0f),
            (std::vector<std::uint16_t>{1100, 0, 100, 65535, 65535 - 509, 65535, 1000, 0, 0, 1050, 0, 50}));
  cr2::sraw::Planes grey{{700, 700}, {16384}, {16384}, 2, 1, 1};
  EXPECT_EQ(grey.to_rgb(3.0f, 0.5f), (std::vector<std::uint16_t>{700, 700, 700, 700, 700, 700}));

  // Colour-data black: spread 6 counts, spread 9 does not.
  auto black = [](std::array<std::uint16_t, 4> b) {
    std::vector<std::uint16_t> w(240, 0);
    w[0] = 6;
    for (std::size_t i = 0; i < 4; ++i) w[231 + i] = b[i];
    Options o;
    o.width = 16;
    o.height = 2;
    o.sraw = sraw_planes(16, 2, 1);
    o.slices = std::array<std::uint32_t, 3>{0, 4, 32};
    o.raw_type = 4;
    o.maker_note = {{0x4001, Value::shorts(w)}};
    return decoded(o, true).white_level;
  };
  // The mean black is 1026.5, and (16383 - 1026.5) * 7 / 8 = 13436.9375. When the four values lie
  // too far apart, black counts as 0 and 16383 * 7 / 8 = 14335.125 remains.
  EXPECT_EQ(black({1024, 1025, 1027, 1030}), std::vector<float>{13436.9375f});
  EXPECT_EQ(black({1024, 1025, 1027, 1033}), std::vector<float>{14335.125f});

  // The frame has 16 * 8 * 2 = 256 samples. Slices of 6 and 10 add up to 16, which divides 256,
  // but 6 is no multiple of the 4 samples in an MCU. 8 and 12 are multiples of 4, but their sum 20
  // does not divide 256. A count of 65 is refused here, while a mosaic with 200 is cut to 64.
  const struct {
    const char* name;
    std::optional<std::array<std::uint32_t, 3>> slices;
    std::size_t v;
    const char* error;
  } refusals[] = {
      {"no slice tag", std::nullopt, 1, "corrupt raw data: sRAW without slice layout"},
      {"count 65", std::array<std::uint32_t, 3>{65, 4, 4}, 1, "corrupt raw data: sRAW slice layout"},
      {"a width of 6 with 2 x 1 luma", std::array<std::uint32_t, 3>{1, 6, 10}, 1,
       "corrupt raw data: sRAW slice is not a whole number of MCUs"},
      {"slices that do not divide", std::array<std::uint32_t, 3>{1, 8, 12}, 1,
       "corrupt raw data: sRAW slices (20 samples per row) do not divide the frame (256 samples)"},
  };
  for (const auto& r : refusals) {
    Options o;
    o.width = 16;
    o.height = 8;
    o.sraw = sraw_planes(16, 8, r.v);
    o.slices = std::array<std::uint32_t, 3>{1, 16, 16};
    o.raw_type = 4;
    o.slices = r.slices;
    // The stream is built with the valid widths 16 and 16, so the refusal comes from the tag and
    // not from the data.
    o.stream = raw::vendor::testing::cr2::sraw_stream(*o.sraw, 16, 8, {16, 16});
    EXPECT_EQ(error_of(o), r.error) << r.name;
  }
}

TEST(Cr2Sraw, GainsFromThePreview) {
  // A 64 x 40 picture with 2 x 2 luma per chroma sample and a 32 x 20
  // preview converted with gains 1.5 and 2.
  const std::size_t w = 64, h = 40;
  Options o;
  o.width = w;
  o.height = h;
  o.sraw = sraw_planes(w, h, 2);
  o.slices = std::array<std::uint32_t, 3>{1, 96, 96};
  o.raw_type = 4;
  cr2::sraw::Planes p{o.sraw->y, o.sraw->cb, o.sraw->cr, w, h, 2};
  const auto truth = p.to_rgb(1.5f, 2.0f);
  std::vector<std::uint16_t> preview;
  for (std::size_t py = 0; py < h / 2; ++py)
    for (std::size_t px = 0; px < w / 2; ++px)
      for (std::size_t c = 0; c < 3; ++c) {
        double sum = 0;
        for (std::size_t dy = 0; dy < 2; ++dy)
          for (std::size_t dx = 0; dx < 2; ++dx) sum += truth[((2 * py + dy) * w + 2 * px + dx) * 3 + c];
        preview.push_back(static_cast<std::uint16_t>(std::lround(sum / 4)));
      }
  o.sraw->preview = preview;
  o.sraw->preview_width = w / 2;
  o.sraw->preview_height = h / 2;
  auto img = decoded(o);
  const auto got = samples_of(img);
  ASSERT_EQ(got.size(), truth.size());
  int worst = 0;
  for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(int{got[i]} - int{truth[i]}));
  // Rounding in the preview keeps the fit from being exact. Chroma lies up to 300 from neutral, so
  // a gain error of 0.01 can move a channel by about 3.
  EXPECT_LE(worst, 3);
  cr2::sraw::Preview pv{preview, w / 2, h / 2};
  auto gains = cr2::sraw::fit_gains(p, {0, 0, w, h}, pv);
  ASSERT_TRUE(gains);
  EXPECT_NEAR(gains->first, 1.5, 0.01);
  EXPECT_NEAR(gains->second, 2.0, 0.01);
  // Fewer than 500 usable pixels: no fit. Too bright or too dark: none.
  cr2::sraw::Preview few{raw::Samples<std::uint16_t>(preview.begin(), preview.begin() + 3 * 499), 499, 1};
  EXPECT_FALSE(cr2::sraw::fit_gains(p, {0, 0, w, h}, few));
  cr2::sraw::Preview bright = pv;
  for (std::size_t i = 0; i < bright.samples.size(); i += 3) bright.samples[i] = 4096;
  EXPECT_FALSE(cr2::sraw::fit_gains(p, {0, 0, w, h}, bright));
  // An 8-bit preview is not read: gains 1.
  o.sraw->preview_bits = 8;
  EXPECT_EQ(samples_of(decoded(o)), p.to_rgb(1, 1));
}

}  // namespace cr2_test
