/*
 * Runs the decoder on small files built in memory by the testing helpers and compares samples,
 * levels and error texts with known ones. Samples go through coded into a Huffman strip,
 * compressed adds the matching table as maker-note tag 0x220, and decoded or error_of passes the
 * file to pef::decode. The lookup table, the difference reader and the border search are also
 * called directly, with values worked out by hand.
 */
#include <gtest/gtest.h>

#include "raw/probe.hpp"
#include "raw/vendor/pef.hpp"
#include "raw/vendor/testing/files.hpp"
#include "raw/vendor/testing/makers.hpp"

namespace pef_test {

namespace pef = raw::vendor::pef;
namespace files = raw::vendor::testing;
using files::pef::Options;
using tiff::Value;

raw::Samples<std::uint16_t> samples_of(const raw::RawImage& img) { return std::get<raw::Samples<std::uint16_t>>(img.data); }

std::string error_of(const Options& o, bool info_only = false) {
  auto r = pef::decode(files::pef::file(o), info_only);
  return r ? "ok" : r.error().message();
}

// A failed decode is recorded and gives a default image, so the expectations after it still run
// instead of reading an absent value.
raw::RawImage decoded(const Options& o, bool info_only = false) {
  auto img = pef::decode(files::pef::file(o), info_only);
  EXPECT_TRUE(img) << img.error().message();
  return img ? *img : raw::RawImage{};
}

std::vector<std::uint8_t> coded(const std::vector<std::uint16_t>& s, std::size_t w, std::size_t h) {
  auto c = files::code_differences(std::vector<std::int32_t>(s.begin(), s.end()), w, h, files::pef::default_codes());
  EXPECT_TRUE(c);
  return c ? c->bytes : std::vector<std::uint8_t>{};
}

// The table is written in the byte order of a fresh Options; a test that changes order afterwards
// has to build tag 0x220 anew.
Options compressed(const std::vector<std::uint16_t>& s, std::size_t w, std::size_t h, std::uint16_t bits = 12) {
  Options o;
  o.width = w;
  o.height = h;
  o.bits = bits;
  o.strip = coded(s, w, h);
  o.note = {{0x220, Value::undefined(files::pef::huffman_tag(files::pef::default_codes(), o.order))}};
  return o;
}

TEST(PefHuffman, TablesAndDifferences) {
  using Entries = std::vector<std::pair<std::uint16_t, std::uint8_t>>;
  {
    // The 1-bit code 0 covers half of the 4096 cells, 0 to 2047; the other half starts with a 1
    // bit and stays without a code.
    auto h = pef::Huffman::create(Entries{{0x000, 1}}).value();
    EXPECT_EQ(h.cells[0].length, 1);
    EXPECT_EQ(h.cells[2047].length, 1);
    EXPECT_EQ(h.cells[2048].length, 0);
  }
  {
    // The same 2-bit code twice: the lower symbol keeps it.
    auto h = pef::Huffman::create(Entries{{0, 0}, {0x400, 2}, {0x400, 2}}).value();
    EXPECT_EQ(h.cells[0x400].category, 1);
    EXPECT_EQ(h.cells[0x7FF].category, 1);
  }
  // Indexes above 16 are accepted while their length is 0; giving index 20 a length makes create
  // fail, and the message shows that length.
  Entries twenty(21, {0, 0});
  EXPECT_TRUE(pef::Huffman::create(twenty));
  twenty[20] = {0x800, 1};
  EXPECT_EQ(pef::Huffman::create(twenty).error().message(), "unsupported raw variant: PEF Huffman code of length 1");
  EXPECT_EQ(pef::Huffman::create(Entries{{0, 13}}).error().message(), "unsupported raw variant: PEF Huffman code of length 13");

  // Categories 0, 1, 2 with codes 0, 10, 11.
  auto h = pef::Huffman::create(Entries{{0x000, 1}, {0x800, 2}, {0xC00, 2}}).value();
  // The code comes first, then as many bits as its category. 1101 is category 2 with bits 01, so 1
  // - 3 = -2; 0101 is a bare 0, then code 10 with bit 1, so the differences are 0 and 1.
  const struct {
    std::string bits;
    std::vector<std::int32_t> diffs;
  } cases[] = {{"0", {0}}, {"100", {-1}}, {"101", {1}}, {"1101", {-2}}, {"1111", {3}}, {"1110", {2}}, {"0101", {0, 1}}};
  for (const auto& c : cases) {
    files::MsbWriter w;
    for (char b : c.bits) w.put(b == '1', 1);
    pef::DiffReader r(w.bytes);
    for (std::int32_t d : c.diffs) EXPECT_EQ(r.next(h), d) << c.bits;
  }
  // Past the end: zero bits, no failure.
  pef::DiffReader r(std::vector<std::uint8_t>{});
  EXPECT_EQ(r.next(h), 0);
  // The refill counted 8 bytes past the end, 64 bits, of which 63 are still held: 64 - 63 = 1 bit
  // used.
  EXPECT_EQ(r.consumed(), 1u);

  // Tag 0x220.
  const auto be = tiff::ByteOrder::Big;
  auto tag = files::pef::huffman_tag(files::pef::default_codes(), be);
  EXPECT_EQ(tag.size(), 65u);  // d = 5: 3 x 17 + 14
  EXPECT_TRUE(pef::table(tag, true));
  tag.pop_back();
  EXPECT_EQ(pef::table(tag, true).error().message(), "corrupt raw data: PEF Huffman table: 17 symbols in 64 bytes");
  // 100 bytes would be enough for 18 symbols, 3 x 18 + 14 = 68, so it is the value 6 that is
  // refused.
  std::vector<std::uint8_t> d6(100, 0);
  d6[1] = 6;
  EXPECT_EQ(pef::table(d6, true).error().message(), "corrupt raw data: PEF Huffman table: 18 symbols in 100 bytes");
  EXPECT_EQ(pef::table(std::vector<std::uint8_t>{0}, true).error().message(), "corrupt raw data: PEF Huffman table too short");
}

TEST(PefDecoder, EveryStorage) {
  const auto s12 = files::pattern(24, 6, 12, 1), s14 = files::pattern(24, 6, 14, 2);
  {
    auto img = decoded(compressed(s12, 24, 6));
    EXPECT_EQ(samples_of(img), s12);
    EXPECT_EQ(img.format, raw::RawFormat::Pef);
    EXPECT_EQ(img.cfa, raw::Cfa::bayer_static("BGGR"));
    Options le = compressed(s14, 24, 6, 14);
    le.order = tiff::ByteOrder::Little;
    le.aoc = false;
    le.note = {{0x220, Value::undefined(files::pef::huffman_tag(files::pef::default_codes(), le.order))}};
    EXPECT_EQ(samples_of(decoded(le)), s14);
    // The stream ends exactly at its last code; a byte less ends in the last row.
    auto stream = coded(s12, 24, 6);
    auto table = pef::table(files::pef::huffman_tag(files::pef::default_codes(), tiff::ByteOrder::Big), true).value();
    EXPECT_EQ(pef::decode_huffman(stream, table, 24, 6, 12).value(), s12);
    // Rows of 24 samples are too short for the check inside the row, so the loss shows at the end
    // of row 5.
    stream.pop_back();
    EXPECT_EQ(pef::decode_huffman(stream, table, 24, 6, 12).error().message(), "corrupt raw data: PEF: data ends at row 5 of 6");
  }
  // The 24 x 6 samples take 216 bytes packed at 12 bits and 288 as 16-bit words, which is how
  // decode tells the first two cases apart. Strips of 108 bytes hold 3 rows of 36 each; a count of
  // 109 no longer matches plain rows.
  const struct {
    const char* name;
    std::uint16_t compression;
    std::vector<std::uint8_t> strip;
    std::vector<std::uint32_t> counts;
    std::string result;
  } cases[] = {
      {"1.5 bytes per pixel", 1, files::nef::packed_msb(s12, 24, 6, 12), {}, "ok"},
      {"2 bytes per pixel", 1, [&] {
         std::vector<std::uint8_t> b;
         for (auto v : s12) tiff::put_u16(tiff::ByteOrder::Big, b, v);
         return b;
       }(), {}, "ok"},
      {"PackBits label over packed rows", 32773, files::nef::packed_msb(s12, 24, 6, 12), {108, 108}, "ok"},
      {"PackBits label with a byte more", 32773, files::nef::packed_msb(s12, 24, 6, 12), {108, 109},
       "unsupported raw variant: PEF compression 32773"},
      {"compression 7", 7, std::vector<std::uint8_t>(50, 0), {}, "unsupported raw variant: PEF compression 7"},
      {"compression 32767", 32767, std::vector<std::uint8_t>(50, 0), {}, "unsupported raw variant: PEF compression 32767"},
  };
  for (const auto& c : cases) {
    Options o;
    o.compression = c.compression;
    o.strip = c.strip;
    o.strip_counts = c.counts;
    auto r = pef::decode(files::pef::file(o), false);
    EXPECT_EQ(r ? "ok" : r.error().message(), c.result) << c.name;
    if (r) {
      EXPECT_EQ(samples_of(*r), s12) << c.name;
    }
  }
  Options bare = compressed(s12, 24, 6);
  bare.maker_note = false;
  EXPECT_EQ(error_of(bare), "corrupt raw data: compressed PEF without maker note");
  bare.maker_note = true;
  bare.note = {{0x201, Value::shorts({1})}};
  EXPECT_EQ(error_of(bare), "unsupported raw variant: compressed PEF without a Huffman table");
}

TEST(PefDecoder, LevelsAndAreas) {
  const auto s = files::pattern(24, 6, 12, 5);
  // Appends tags to a note that already holds the Huffman table, as the strip can't be decoded
  // without it.
  auto with = [&](std::vector<std::pair<std::uint16_t, tiff::Value>> extra) {
    Options o = compressed(s, 24, 6);
    o.note.insert(o.note.end(), extra.begin(), extra.end());
    return o;
  };
  {
    // BGGR seen from column 1: green, blue / red, green.
    auto img = decoded(with({{0x38, Value::shorts({1, 0})}, {0x39, Value::shorts({22, 6})},
                             {0x200, Value::shorts({100, 110, 120, 130})}, {0x201, Value::shorts({400, 200, 200, 300})}}));
    EXPECT_EQ(img.active_area, (raw::Rect{1, 0, 22, 6}));
    EXPECT_EQ(img.default_crop, (raw::Rect{0, 0, 22, 6}));
    // Red is 100, green (110 + 120) / 2 = 115, blue 130.
    EXPECT_EQ(img.black_level.pattern, (std::vector<float>{115, 130, 100, 115}));
    EXPECT_EQ(img.as_shot_multipliers, (std::array<float, 3>{2.0f, 1.0f, 1.5f}));
  }
  {
    // A zero white-balance level and three black values are ignored; a
    // stored area of width 0 is measured instead (small: the whole image).
    auto img = decoded(with({{0x38, Value::shorts({1, 0})}, {0x39, Value::shorts({0, 6})},
                             {0x200, Value::shorts({100, 110, 120})}, {0x201, Value::shorts({400, 0, 200, 300})}}));
    EXPECT_EQ(img.active_area, (raw::Rect{0, 0, 24, 6}));
    // Black falls to 0 because the area starts at column 0, leaving no border to measure.
    EXPECT_EQ(img.black_level, raw::BlackLevel::uniform(0.0f));
    EXPECT_FALSE(img.as_shot_multipliers);
  }
  {
    // Info-only: with a stored area nothing is decoded; without one the
    // samples stay.
    auto img = decoded(with({{0x38, Value::shorts({0, 0})}, {0x39, Value::shorts({24, 6})}}), true);
    EXPECT_TRUE(samples_of(img).empty());
    // Without samples the white level comes from the 12 bits: 4096 - 1.
    EXPECT_EQ(img.white_level, std::vector<float>{4095.0f});
    EXPECT_EQ(samples_of(decoded(with({}), true)), s);
  }
  {
    // The CFA: the IFD's tags, else the EXIF pattern, else BGGR.
    Options o = with({});
    o.cfa = std::vector<std::uint8_t>{0, 1, 1, 2};
    o.exif_cfa = "GRBG";
    // 0, 1, 1, 2 are red, green, green, blue; the IFD tags win while both are set.
    EXPECT_EQ(decoded(o).cfa, raw::Cfa::bayer_static("RGGB"));
    o.cfa.reset();
    EXPECT_EQ(decoded(o).cfa, raw::Cfa::bayer_static("GRBG"));
    // TIFF value 8, the highest accepted, is stored as 7.
    o.orientation = 8;
    EXPECT_EQ(decoded(o).orientation, 7);
  }
}

TEST(PefDarkBorders, Trimming) {
  auto image = [](std::size_t w, std::size_t h, std::uint16_t level) { return std::vector<std::uint16_t>(w * h, level); };
  // Small or flat images stay whole.
  EXPECT_EQ(pef::dark_trimmed(image(255, 300, 2000), 255, 300, std::nullopt, 4095), (raw::Rect{0, 0, 255, 300}));
  // Level 20 exceeds the black of 16 by less than the threshold of 16, so no border search takes
  // place.
  EXPECT_EQ(pef::dark_trimmed(image(300, 300, 20), 300, 300, 16.0f, 4095), (raw::Rect{0, 0, 300, 300}));
  // Three dark columns on the left: left 4; 70 dark on the right: 64 cut.
  auto s = image(400, 300, 2000);
  for (std::size_t y = 0; y < 300; ++y) {
    for (std::size_t x = 0; x < 3; ++x) s[y * 400 + x] = 10;
    for (std::size_t x = 330; x < 400; ++x) s[y * 400 + x] = 10;
  }
  auto r = pef::dark_trimmed(s, 400, 300, std::nullopt, 4095);
  // The first three column means lie under the threshold, and the count of 3 is rounded up to 4 to
  // stay even.
  EXPECT_EQ(r.x, 4u);
  // The search ends after 64 lines, so 6 of the 70 dark columns, 330 to 335, stay in the area.
  EXPECT_EQ(r.width, 332u);  // 400 - 64 - 4
  // Each row has 73 dark samples among 327 bright ones, so its mean of about 1637 is far above the
  // threshold.
  EXPECT_EQ(r.y, 0u);
  EXPECT_EQ(r.height, 300u);
  // A leading saturated column followed by image columns trims nothing.
  auto sat = image(400, 300, 2000);
  for (std::size_t y = 0; y < 300; ++y) sat[y * 400] = 4095;
  // Column 0 is stepped over as saturated, but column 1 at 2000 isn't dark, so nothing is cut.
  EXPECT_EQ(pef::dark_trimmed(sat, 400, 300, std::nullopt, 4095).x, 0u);
}

}  // namespace pef_test
