/*
 * Builds small NEF files in memory, decodes them and compares samples, metadata and exact error
 * texts. Most tests fill an Options, turn it into bytes with files::nef::file and pass those to
 * nef::decode through decoded or error_of. Compressed strips come from files::code_differences,
 * which is given the tree and the parsed table that the library itself supplies, so coder and
 * decoder start from the same predictors and split row. NefRows goes below the file level and
 * calls parse_table, decode_rows and fixed_word_table directly, and NefLens parses the built file
 * only as TIFF to reach the distortion code.
 */
#include <gtest/gtest.h>

#include "raw/probe.hpp"
#include "raw/vendor/nef.hpp"
#include "raw/vendor/testing/files.hpp"
#include "raw/vendor/testing/makers.hpp"

namespace nef_test {

namespace nef = raw::vendor::nef;
namespace nefc = raw::vendor::nefc;
namespace files = raw::vendor::testing;
using files::nef::Options;
using tiff::Value;

// std::get throws if the image holds another sample type, so a float result would fail the test
// here.
raw::Samples<std::uint16_t> samples_of(const raw::RawImage& img) { return std::get<raw::Samples<std::uint16_t>>(img.data); }

// Success becomes the text "ok", so one string comparison covers both accepted and refused files.
std::string error_of(const Options& o, bool info_only = false) {
  auto r = nef::decode(files::nef::file(o), info_only);
  return r ? "ok" : r.error().message();
}

// A failed decode is recorded but does not stop the test. The caller then gets an empty image, and
// its own comparisons run against that.
raw::RawImage decoded(const Options& o, bool info_only = false) {
  auto img = nef::decode(files::nef::file(o), info_only);
  EXPECT_TRUE(img) << img.error().message();
  return img ? *img : raw::RawImage{};
}

std::vector<std::int32_t> ints(const std::vector<std::uint16_t>& v) { return {v.begin(), v.end()}; }

std::vector<std::uint8_t> words16(const std::vector<std::uint16_t>& s, tiff::ByteOrder order) {
  std::vector<std::uint8_t> b;
  for (std::uint16_t v : s) tiff::put_u16(order, b, v);
  return b;
}

// compressed makes a compressed file of smooth samples through a table.
Options compressed(std::uint16_t bits, const std::vector<std::uint8_t>& table, const std::vector<std::uint16_t>& values,
                   std::size_t w, std::size_t h, const char* name = "") {
  Options o;
  o.width = w;
  o.height = h;
  o.bits = bits;
  o.compression = 34713;
  // The table is read as big-endian here, so callers must build it with that byte order. value()
  // throws if the table does not parse.
  auto t = nefc::parse_table(table, true, bits).value();
  auto coded = files::code_differences(ints(values), w, h, nefc::tree(t.curve.has_value(), bits), t.vpred,
                                       t.split, bits);
  EXPECT_TRUE(coded) << name;
  if (!coded) return o;
  o.strip = coded->bytes;
  // Smooth samples can code into very few bytes, and decode_rows refuses a stream that is too
  // short for its pixel count. Zero padding brings a 32x8 strip to at least 65 bytes.
  o.strip.resize(std::max(o.strip.size(), w * h / 4 + 1), 0);
  o.note = {{0x96, Value::undefined(table)}};
  return o;
}

// The cases leave the size at the Options default, which has to stay 24x6 to match the patterns.
// The layout of the strip is told from its bytes per row and, for reversed words, from maker note
// 0x14.
TEST(NefDecoder, UncompressedPackings) {
  const auto s12 = files::pattern(24, 6, 12, 1), s14 = files::pattern(24, 6, 14, 2), s8 = files::pattern(24, 6, 8, 3);
  const std::vector<std::uint8_t> nrw = [] {
    std::vector<std::uint8_t> b{'N', 'R', 'W', ' '};
    b.resize(40, 0);
    return b;
  }();
  const struct {
    const char* name;
    std::uint16_t bits;
    std::vector<std::uint8_t> strip;
    std::vector<std::pair<std::uint16_t, tiff::Value>> note;
    std::vector<std::uint16_t> expect;
  } cases[] = {
      {"12 bits packed", 12, files::nef::packed_msb(s12, 24, 6, 12), {}, s12},
      {"12 bits in reversed 32-bit words (NRW)", 12, files::nef::reverse32(files::nef::packed_msb(s12, 24, 6, 12, 4)),
       {{0x14, Value::undefined(nrw)}}, s12},
      {"14 bits in 16-bit words", 14, words16(s14, tiff::ByteOrder::Little), {}, s14},
      {"8 bits", 8, std::vector<std::uint8_t>(s8.begin(), s8.end()), {}, s8},
  };
  for (const auto& c : cases) {
    Options o;
    o.bits = c.bits;
    o.strip = c.strip;
    o.note = c.note;
    auto img = decoded(o);
    EXPECT_EQ(samples_of(img), c.expect) << c.name;
    EXPECT_EQ(img.format, raw::RawFormat::Nef);
    EXPECT_EQ(img.cfa, raw::Cfa::bayer_static("RGGB"));
  }
  Options packed14;
  packed14.bits = 14;
  // 24 samples of 14 bits take 24 * 14 / 8 = 42 bytes per row, where the accepted 16-bit layout
  // takes 48.
  packed14.strip = files::nef::packed_msb(s14, 24, 6, 14);
  EXPECT_EQ(error_of(packed14), "unsupported raw variant: NEF uncompressed packing (42 bytes per 24-sample row)");
  // Without the NRW tag the reversed words are read as plain packing.
  Options plain;
  plain.strip = files::nef::reverse32(files::nef::packed_msb(s12, 24, 6, 12, 4));
  // decoded also expects success, so the file must be read with wrong samples and not be refused.
  EXPECT_NE(samples_of(decoded(plain)), s12);
}

TEST(NefDecoder, CompressedTables) {
  const auto smooth12 = files::rw2::walk(32 * 8, 300, 4);
  const auto smooth14 = files::rw2::walk(32 * 8, 900, 5);
  const auto be = tiff::ByteOrder::Big;
  struct Case {
    const char* name;
    std::uint16_t bits;
    std::vector<std::uint8_t> table;
    std::vector<std::uint16_t> values;  // before the curve
    std::function<std::uint16_t(std::uint16_t)> curve;
  };
  std::vector<std::uint16_t> points257(257);
  // A quadratic gives each segment its own slope, so a wrong segment index shows up in the
  // samples. The last point is 256 * 256 / 16 = 4096.
  for (std::size_t i = 0; i < 257; ++i) points257[i] = static_cast<std::uint16_t>(i * i / 16);
  std::vector<std::uint16_t> small(32 * 8);
  // These are indices into the expanded curve, which has 256 * 4 + 1 = 1025 entries, so 1024 is
  // the largest one allowed.
  for (std::size_t i = 0; i < small.size(); ++i) small[i] = static_cast<std::uint16_t>(std::min(smooth12[i] / 4, 1024));
  std::vector<std::uint16_t> binary(32 * 8);
  // A two-point curve has only the indices 0 and 1, so the samples are runs of three zeros and
  // three ones.
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<std::uint16_t>((i / 3) % 2);
  const Case cases[] = {
      {"0x46, 12 bits", 12, files::nef::linearization(0x46, 0x30, {100, 200, 300, 400}, {}, 0, be), smooth12, nullptr},
      {"0x46, 14 bits", 14, files::nef::linearization(0x46, 0x30, {2000, 9, 9, 2000}, {}, 0, be), smooth14, nullptr},
      {"0x44/0x10, two points", 12, files::nef::linearization(0x44, 0x10, {0, 0, 0, 0}, {0, 4095}, 0, be), binary,
       [](std::uint16_t v) -> std::uint16_t { return v ? 4095 : 0; }},
      {"0x44/0x40, 257 points on 12 bits", 12, files::nef::linearization(0x44, 0x40, {0, 0, 0, 0}, points257, 0, be), small,
       [&](std::uint16_t v) -> std::uint16_t {
         // Each pair of points spans four indices, and the division truncates. For v = 42, i is 10
         // and k is 2, so the points 6 and 7 give (2 * 6 + 2 * 7) / 4 = 6. Index 1024 lands on the
         // last point, which has no right neighbour, hence the separate case.
         const std::size_t i = v / 4, k = v % 4;
         return i == 256 ? points257[256]
                         : static_cast<std::uint16_t>(((4 - k) * points257[i] + k * points257[i + 1]) / 4);
       }},
  };
  for (const Case& c : cases) {
    Options o = compressed(c.bits, c.table, c.values, 32, 8, c.name);
    auto img = decoded(o);
    std::vector<std::uint16_t> expect = c.values;
    // The coder works on values before the curve, while the decoder returns them after it. The
    // 0x46 tables carry no curve, so their samples come back as coded.
    if (c.curve)
      for (auto& v : expect) v = c.curve(v);
    EXPECT_EQ(samples_of(img), expect) << c.name;
    EXPECT_EQ(img.bits_per_sample, c.bits) << c.name;
  }

  // Lossy after split: the rows from the split on are fixed-rate words.
  {
    // The points 0 and 4096 interpolate to an identity curve of 4097 entries. The expected samples
    // therefore need no mapping, and any change in them comes from the fixed-rate words.
    const auto table = files::nef::linearization(0x44, 0x20, {0, 0, 0, 0}, {0, 4096}, 5, be);
    auto t = nefc::parse_table(table, true, 12).value();
    EXPECT_EQ(t.split, 5u);
    ASSERT_EQ(t.curve->size(), 4097u);
    EXPECT_EQ((*t.curve)[1234], 1234);
    // Steps within the categories of the curve tree (up to 10).
    std::vector<std::int32_t> gentle(32 * 8);
    for (std::size_t i = 0; i < gentle.size(); ++i) gentle[i] = 300 + (smooth12[i] - 300) / 4;
    auto coded = files::code_differences(gentle, 32, 8, nefc::tree(true, 12), t.vpred, 5, 12);
    ASSERT_TRUE(coded);
    Options o;
    o.width = 32;
    o.height = 8;
    o.bits = 12;
    o.compression = 34713;
    o.strip = coded->bytes;
    o.note = {{0x96, Value::undefined(table)}};
    // Fixed-rate words can drop low bits of a difference, so the expectation is what the coder
    // says it reconstructs, not the input in gentle.
    std::vector<std::uint16_t> expect(coded->values.begin(), coded->values.end());
    EXPECT_EQ(samples_of(decoded(o)), expect);
    // Four spare rows of words are accepted, five are not.
    o.strip.resize(coded->bytes.size() + 4 * 32, 0);
    EXPECT_EQ(error_of(o), "ok");
    // Both sizes count from the coded length, not from the previous resize. A fixed-rate word
    // takes 8 bits on average, so a spare row of 32 samples is 32 bytes.
    o.strip.resize(coded->bytes.size() + 5 * 32, 0);
    EXPECT_EQ(error_of(o),
              "unsupported raw variant: Nikon \"lossy after split\" NEF whose fixed-rate section (from row 5) does not "
              "end within the last byte");
  }

  const struct {
    const char* name;
    std::uint16_t bits;
    std::vector<std::uint8_t> table;
    const char* error;
  } refusals[] = {
      {"683 points for 14 bits", 14, files::nef::linearization(0x44, 0x20, {0, 0, 0, 0}, std::vector<std::uint16_t>(683, 1), 0, be),
       "unsupported raw variant: NEF: 683-point lossy curve for 14-bit data"},
      {"version 0x44 0x30", 12, files::nef::linearization(0x44, 0x30, {0, 0, 0, 0}, {0, 1}, 0, be),
       "unsupported raw variant: Nikon compressed NEF version 0x44 0x30"},
      {"one point", 12, files::nef::linearization(0x44, 0x10, {0, 0, 0, 0}, {7}, 0, be),
       "corrupt raw data: NEF: linearization curve of 1 points"},
      {"short tag", 12, {0x46, 0x30, 0, 0}, "corrupt raw data: NEF: linearization table too short (4 bytes)"},
      {"10 bits", 10, files::nef::linearization(0x46, 0x30, {0, 0, 0, 0}, {}, 0, be),
       "unsupported raw variant: Nikon compressed NEF with 10-bit samples"},
  };
  for (const auto& r : refusals) {
    Options o;
    o.bits = r.bits;
    o.compression = 34713;
    // The strip is the same 200 zero bytes in every case, so only the table and the bit depth can
    // account for the different messages.
    o.strip = std::vector<std::uint8_t>(200, 0);
    o.note = {{0x96, Value::undefined(r.table)}};
    EXPECT_EQ(error_of(o), r.error) << r.name;
  }
  Options he;
  he.compression = 34713;
  he.maker_note = false;
  // FF10 and FF50 are the markers that open a JPEG XS codestream. With no maker note there is no
  // table either, and these bytes alone select the High Efficiency message; the zero strip below
  // gets the general one.
  he.strip = {0xFF, 0x10, 0xFF, 0x50, 0, 0, 0, 0};
  EXPECT_EQ(error_of(he),
            "unsupported raw variant: Nikon High Efficiency NEF (HE / HE★, a JPEG XS-based codec with no public "
            "specification; shoot RAW Lossless compressed to edit the raw data)");
  he.strip = std::vector<std::uint8_t>(100, 0);
  EXPECT_EQ(error_of(he), "unsupported raw variant: Nikon compressed NEF without a linearization table (maker note 0x96)");
}

TEST(NefRows, DecoderLimitsAndDamage) {
  nefc::LinearizationTable plain;
  // The 8-bit code 11111110 of the version 0x44 12-bit tree is invalid.
  nefc::LinearizationTable curved;
  // Only the presence of a curve matters here: it selects the other code tree. Its entries are all
  // zero and are never compared.
  curved.curve = std::vector<std::uint16_t>(4096);
  std::vector<std::uint8_t> stream(16, 0);
  stream[0] = 0xFE;
  EXPECT_EQ(nefc::decode_rows(stream, 4, 2, 2, 12, curved).error().message(),
            "corrupt raw data: NEF: invalid Huffman code at row 0");
  // The split row must lie below the row count, so 2 is already too large for rows 0 and 1. The
  // check comes before the invalid code in the same stream is reported.
  curved.split = 2;
  EXPECT_EQ(nefc::decode_rows(stream, 4, 2, 2, 12, curved).error().message(),
            "corrupt raw data: NEF: split row 2 outside the 2 rows");
  EXPECT_EQ(nefc::decode_rows(std::vector<std::uint8_t>(3, 0), 4, 4, 4, 12, plain).error().message(),
            "corrupt raw data: NEF: 3 bytes of compressed data for 4x4 pixels");
  // Clamped values: 17 in 1000 pixels pass, 18 do not.
  for (std::size_t n : {17u, 18u}) {
    std::vector<std::int32_t> v(1000, 100);
    // The -5 values sit 20 pixels apart, the last at index 440 for n = 18, so all fit in the 1000
    // pixels. Each counts once as out of range, which is why the message names exactly 18.
    for (std::size_t i = 0; i < n; ++i) v[100 + 20 * i] = -5;
    auto coded = files::code_differences(v, 100, 10, nefc::tree(false, 12));
    ASSERT_TRUE(coded);
    auto r = nefc::decode_rows(coded->bytes, 100, 10, 10, 12, plain);
    EXPECT_EQ(r ? "ok" : r.error().message(), n == 17 ? "ok" : "corrupt raw data: NEF: 18 decoded values out of range");
  }
  // The stream may be over-read by up to 64 bits after the last row.
  std::vector<std::int32_t> v(64, 200);
  auto coded = files::code_differences(v, 16, 4, nefc::tree(false, 12)).value();
  std::vector<std::uint8_t> cut = coded.bytes;
  ASSERT_GT(cut.size(), 24u);
  // Four bytes are 32 bits, within the 64 that may be missing, so the rows still decode.
  cut.resize(cut.size() - 4);
  EXPECT_TRUE(nefc::decode_rows(cut, 16, 4, 4, 12, plain));
  std::vector<std::int32_t> big(400, 0);
  // Multiplying by 977 modulo 4096 makes large jumps between neighbours and so a long stream. Half
  // of it lacks far more than the permitted 64 bits. The row where it runs out depends on the code
  // lengths, so only the start of the message is compared.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::int32_t>((i * 977) % 4096);
  auto wide = files::code_differences(big, 20, 20, nefc::tree(false, 12)).value();
  std::vector<std::uint8_t> short_stream(wide.bytes.begin(), wide.bytes.begin() + static_cast<std::ptrdiff_t>(wide.bytes.size() / 2));
  auto r = nefc::decode_rows(short_stream, 20, 20, 20, 12, plain);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("corrupt raw data: NEF: compressed data ends at row ")) << r.error().message();

  // Curve expansion and fixed-rate words.
  const auto t = nefc::parse_table(files::nef::linearization(0x44, 0x40, {0, 0, 0, 0}, std::vector<std::uint16_t>(257, 0),
                                                             0, tiff::ByteOrder::Little),
                                   false, 12);
  ASSERT_TRUE(t && t->curve);
  EXPECT_EQ(t->curve.value().size(), 1025u);
  std::vector<std::uint16_t> pts(257, 20);
  pts[0] = 10;
  auto t2 = nefc::parse_table(files::nef::linearization(0x44, 0x40, {0, 0, 0, 0}, pts, 0, tiff::ByteOrder::Big), true, 12)
                .value();
  // The three steps between 10 and 20 are 12.5, 15 and 17.5, and the fractions are cut off, not
  // rounded.
  EXPECT_EQ(std::vector<std::uint16_t>(t2.curve->begin(), t2.curve->begin() + 5), (std::vector<std::uint16_t>{10, 12, 15, 17, 20}));
  // The table is indexed by the next 8 bits of the stream: the code first, then as many difference
  // bits as fit. An index that starts with no known code, such as 0xFF, has valid 0.
  auto words = nefc::fixed_word_table(12);
  EXPECT_EQ(words.size(), 256u);
  EXPECT_EQ(words[0xFE].difference, 0);          // (254, 8, 0)
  EXPECT_EQ(words[0xFC].difference, -1);         // (126, 7, 1), value 0
  EXPECT_EQ(words[0xFD].difference, 1);          // value 1
  EXPECT_EQ(words[0xFF].valid, 0u);
  // A 2-bit code leaves room for 6 of the 9 difference bits, so the missing 3 are replaced by the
  // middle value 4. A shortened negative difference subtracts the full power of two, 4 - 512 =
  // -508, while a complete one subtracts one less, as in 0 - 31 = -31 below.
  EXPECT_EQ(words[0x00].difference, -512 + 4);   // (0, 2, 9): top 6 bits 0, middle of 8
  EXPECT_EQ(words[0x3F].difference, 511 - 3);    // top bits 111111: (63 << 3) + 4
  EXPECT_EQ(words[0xC0].difference, -31);        // (6, 3, 5), value 0
}

TEST(NefDecoder, LevelsGeometryAndChoices) {
  const auto s = files::pattern(24, 6, 12, 9);
  auto base = [&] {
    Options o;
    o.strip = files::nef::packed_msb(s, 24, 6, 12);
    return o;
  };
  {
    Options o = base();
    // Black levels in tag 0x3D are on a 14-bit scale, so 600 becomes 600 / 4 = 150 for 12-bit
    // samples. The two rationals are the red and blue multipliers, with green fixed at 1.
    o.note = {{0x3D, Value::shorts({600, 600, 600, 600})}, {0x0C, Value::rationals({{2, 1}, {3, 2}})}};
    o.cfa = std::vector<std::uint8_t>{1, 2, 0, 1};
    o.orientation = 6;
    auto img = decoded(o);
    EXPECT_EQ(img.black_level.pattern, (std::vector<float>{150, 150, 150, 150}));
    EXPECT_EQ(img.as_shot_multipliers, (std::array<float, 3>{2.0f, 1.0f, 1.5f}));
    EXPECT_EQ(img.cfa, raw::Cfa::bayer_static("GBRG"));
    EXPECT_EQ(img.orientation, 5);
  }
  {
    Options o = base();
    // One value of 16384 among the four discards the whole black level, which falls back to zero.
    // Likewise a multiplier of 1/20 drops the blue one, 6/5, along with it.
    o.note = {{0x3D, Value::shorts({600, 600, 16384, 600})}, {0x0C, Value::rationals({{1, 20}, {6, 5}})}};
    auto img = decoded(o);
    EXPECT_EQ(img.black_level, raw::BlackLevel::uniform(0.0f));
    EXPECT_FALSE(img.as_shot_multipliers);
  }
  {
    // An NRW black of 64; the crop of tag 0x45.
    Options o = base();
    std::vector<std::uint8_t> nrw{'N', 'R', 'W', ' '};
    nrw.resize(32, 0);
    // put_u32 appends, so the black level lands at offset 32, right after the resized header.
    tiff::put_u32(tiff::ByteOrder::Big, nrw, 64);
    o.note = {{0x14, Value::undefined(nrw)}, {0x45, Value::shorts({2, 1, 20, 4})}};
    auto img = decoded(o);
    EXPECT_EQ(img.black_level, raw::BlackLevel::uniform(64.0f));
    EXPECT_EQ(img.default_crop, (raw::Rect{2, 1, 20, 4}));
  }
  {
    // Two CFA IFDs of the same area: the later one.
    Options o = base();
    o.other_cfa = std::array<std::uint32_t, 2>{24, 6};
    o.bits = 12;
    EXPECT_EQ(samples_of(decoded(o)), s);
    // A D90 of another size gets no override.
    o.model = "NIKON D90";
    EXPECT_NE(decoded(o).white_level, std::vector<float>{3830.0f});
  }
  {
    // Right-edge trim: 70 dark columns of 200 lose 64; 127 columns give 126.
    std::vector<std::uint16_t> wide(200 * 8, 2000);
    for (std::size_t y = 0; y < 8; ++y)
      for (std::size_t x = 130; x < 200; ++x) wide[y * 200 + x] = 0;
    // The limit of 64 applies although all 70 columns are dark: 200 - 64 = 136.
    EXPECT_EQ(nef::trimmed_width(wide, 200, 8, 12), 136u);
    EXPECT_EQ(nef::trimmed_width(std::vector<std::uint16_t>(127 * 4, 5), 127, 4, 12), 126u);
  }
  {
    // Info-only on a tall image: 128 rows decoded, the full height reported.
    Options o;
    o.width = 8;
    o.height = 6000;
    o.bits = 14;
    o.strip = words16(std::vector<std::uint16_t>(8 * 6000, 1000), tiff::ByteOrder::Little);
    auto img = decoded(o, true);
    EXPECT_EQ(img.height, 6000u);
    EXPECT_TRUE(samples_of(img).empty());
    // The white level is the 14-bit maximum, 2^14 - 1, although every sample is 1000.
    EXPECT_EQ(img.white_level, std::vector<float>{16383.0f});
  }
}

TEST(NefLens, DistortionOpcode) {
  const auto le = tiff::ByteOrder::Little;
  auto raw_ifd = [&](const std::vector<std::uint8_t>& block) {
    Options o;
    // 301x201 puts the pixel centres 300 by 200 apart, exactly 3:2, with the middle at (150, 100).
    // The ratio test in distortion uses the plain sizes, and 301 / 201 = 1.4975 is within its
    // tolerance.
    o.width = 301;
    o.height = 201;
    o.bits = 8;
    o.strip = std::vector<std::uint8_t>(301 * 201, 9);
    o.lens_block = block;
    return tiff::Tiff::parse(files::nef::file(o)).value();
  };
  const raw::Rect area{0, 0, 301, 201};
  // Each refused case breaks one condition and keeps the others valid. The centre may be off by 5
  // % of 300 pixels, which is 15, so 10 passes and 40 does not.
  const struct {
    const char* name;
    std::string model;
    raw::Rect crop;
    std::vector<std::uint8_t> distortion;
    std::optional<std::vector<std::uint8_t>> centre;
    bool opcode;
  } cases[] = {
      {"whole 3:2 area", "NIKON Z 8", area, files::nef::distortion_record(0.02, 0, 0, 0, le), std::nullopt, true},
      {"trailing blanks", "NIKON Z 6_2  ", area, files::nef::distortion_record(0.02, 0, 0, 0, le), std::nullopt, true},
      {"another model", "NIKON Z 6", area, files::nef::distortion_record(0.02, 0, 0, 0, le), std::nullopt, false},
      {"square crop", "NIKON Z f", {50, 0, 201, 201}, files::nef::distortion_record(0.02, 0, 0, 0, le), std::nullopt, false},
      {"90 % of the width", "NIKON Z f", {15, 10, 270, 180}, files::nef::distortion_record(0.02, 0, 0, 0, le), std::nullopt, false},
      {"radius 21.64", "NIKON Z 8", area, files::nef::distortion_record(0.02, 0, 0, 0, le, {2164, 100}), std::nullopt, true},
      {"radius 21.66", "NIKON Z 8", area, files::nef::distortion_record(0.02, 0, 0, 0, le, {2166, 100}), std::nullopt, false},
      {"not monotonic", "NIKON Z 8", area, files::nef::distortion_record(-0.6, 0, 0, 0, le), std::nullopt, false},
      {"centre 10 px off", "NIKON Z 8", area, files::nef::distortion_record(0.02, 0, 0, 0, le), files::nef::centre_record(10, 0, le), true},
      {"centre 40 px off", "NIKON Z 8", area, files::nef::distortion_record(0.02, 0, 0, 0, le), files::nef::centre_record(40, 0, le), false},
  };
  for (const auto& c : cases) {
    auto t = raw_ifd(files::nef::lens_block(c.distortion, c.centre, le));
    // The pointer refers into t, so t has to outlive the call to distortion.
    const tiff::Ifd* raw = nef::raw_ifd(t);
    ASSERT_TRUE(raw);
    auto op = raw::vendor::nef_lens::distortion(c.model, *raw, area, c.crop);
    EXPECT_EQ(op.has_value(), c.opcode) << c.name;
    // With a centred full crop and no scale offset, R and s are both 1, so the opcode carries k1 =
    // 0.02 unchanged and its centre is the middle of the image.
    if (op && std::string(c.name) == "whole 3:2 area") {
      const auto& w = std::get<raw::opcodes::WarpRectilinear>(*op);
      EXPECT_NEAR(w.planes[0][0], 1.0, 1e-12);
      EXPECT_NEAR(w.planes[0][1], 0.02, 1e-9);
      EXPECT_EQ(w.planes[0][2], 0.0);
      EXPECT_NEAR(w.cx, 0.5, 1e-12);
      EXPECT_NEAR(w.cy, 0.5, 1e-12);
    }
  }
}

}  // namespace nef_test
