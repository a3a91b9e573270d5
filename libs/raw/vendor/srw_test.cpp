/*
 * Checks the Samsung decoder against small files built in memory, where an Options value describes
 * one synthetic file and the helpers turn it into a decoded image or an error text. The storage
 * test sends the same samples through the three accepted layouts and compares refusals by their
 * full message. The maker note test writes keyed tags and follows them to the active area, levels
 * and multipliers. The last test calls the margin, crop and bit order functions directly, with
 * inputs whose answers can be worked out by hand.
 */
#include <gtest/gtest.h>

#include "raw/probe.hpp"
#include "raw/vendor/srw.hpp"
#include "raw/vendor/testing/files.hpp"
#include "raw/vendor/testing/makers.hpp"

namespace srw_test {

namespace srw = raw::vendor::srw;
namespace files = raw::vendor::testing;
using files::srw::Options;
using tiff::Value;

raw::Samples<std::uint16_t> samples_of(const raw::RawImage& img) { return std::get<raw::Samples<std::uint16_t>>(img.data); }

// Success becomes the text "ok", so one string comparison covers both outcomes.
std::string error_of(const Options& o, bool info_only = false) {
  auto r = srw::decode(files::srw::file(o), info_only);
  return r ? "ok" : r.error().message();
}

// A failed decode is recorded as a test failure and gives an empty image, so the expected object
// is not dereferenced without a value.
raw::RawImage decoded(const Options& o, bool info_only = false) {
  auto img = srw::decode(files::srw::file(o), info_only);
  EXPECT_TRUE(img) << img.error().message();
  return img ? *img : raw::RawImage{};
}

std::vector<std::uint8_t> words(const std::vector<std::uint16_t>& s) {
  std::vector<std::uint8_t> b;
  for (std::uint16_t v : s) tiff::put_u16(tiff::ByteOrder::Little, b, v);
  return b;
}

// Eleven keys, one fewer than the twelve white values that are encoded with them below.
const std::vector<std::uint32_t> kKeys = {11, 22, 33, 44, 55, 66, 77, 88, 99, 111, 122};

TEST(SrwDecoder, StoragesAndRefusals) {
  const auto s = files::pattern(24, 8, 12, 1);
  const struct {
    const char* name;
    std::uint16_t compression;
    std::vector<std::uint8_t> strip;
  } good[] = {
      {"16-bit words", 32769, words(s)},
      {"12 bits, most significant first", 32770, files::srw::pack12(s, false)},
      {"12 bits, least significant first", 32770, files::srw::pack12(s, true)},
  };
  for (const auto& g : good) {
    Options o;
    o.compression = g.compression;
    o.strip = g.strip;
    auto img = decoded(o);
    EXPECT_EQ(samples_of(img), s) << g.name;
    EXPECT_EQ(img.format, raw::RawFormat::Srw);
    EXPECT_EQ(img.cfa, raw::Cfa::bayer_static("RGGB"));
  }
  // The quoted bits per sample are strip bytes * 8 / pixels: 256 * 8 / (24 * 8) = 10.67, 380 * 8 /
  // 192 = 15.83 and, at width 23, 276 * 8 / 184 = 12.00.
  const struct {
    const char* name;
    Options o;
    const char* error;
  } bad[] = {
      {"compression 32772", {.compression = 32772, .strip = std::vector<std::uint8_t>(256, 1)},
       "unsupported raw variant: Samsung compressed raw (compression 32772, 10.67 stored bits per sample)"},
      {"words of the wrong count", {.compression = 32769, .strip = std::vector<std::uint8_t>(380, 1)},
       "unsupported raw variant: Samsung compressed raw (compression 32769, 15.83 stored bits per sample)"},
      {"packed with an odd width", {.width = 23, .compression = 32770, .strip = std::vector<std::uint8_t>(276, 1)},
       "unsupported raw variant: Samsung compressed raw (compression 32770, 12.00 stored bits per sample)"},
      {"two strips", {.compression = 32769, .strip = words(s), .strip_counts = {192, 192}},
       "unsupported raw variant: Samsung compressed raw (compression 32769, 16.00 stored bits per sample)"},
      {"no CFA", {.compression = 32769, .strip = words(s), .cfa = std::nullopt},
       "unsupported raw variant: Samsung raw without a 2x2 CFAPattern"},
      {"no Samsung compression", {.compression = 1, .strip = words(s)}, "unsupported raw variant: Samsung raw image not found"},
  };
  // Both modes must refuse with the same text, so a caller that asks for information only learns
  // of an unsupported file too.
  for (const auto& b : bad) {
    EXPECT_EQ(error_of(b.o), b.error) << b.name;
    EXPECT_EQ(error_of(b.o, true), b.error) << b.name;
  }
  // A strip cut by the end of the file is reported, not read as black rows;
  // a strip outside the file is not noticed in info-only decoding.
  Options tail{.compression = 32769, .strip = words(s), .strip_at_end = true};
  auto whole = files::srw::file(tail);
  EXPECT_EQ(samples_of(srw::decode(whole, false).value()), s);
  // The strip is the last thing in the file, so the cut comes out of its 24 * 8 * 2 = 384 bytes
  // and leaves 374.
  whole.resize(whole.size() - 10);
  EXPECT_EQ(srw::decode(whole, false).error().message(), "corrupt raw data: SRW strip truncated (374 of 384 bytes)");
  Options far{.compression = 32769, .strip = words(s), .strip_offset = 1u << 24};
  EXPECT_EQ(error_of(far), "corrupt raw data: SRW strip outside file");
  EXPECT_EQ(error_of(far, true), "ok");
}

TEST(SrwDecoder, MakerNoteLevels) {
  const auto s = files::pattern(24, 8, 12, 2);
  Options o{.compression = 32769, .strip = words(s)};
  std::vector<std::int64_t> white(12, 4095);
  o.note = {{40992, Value::longs(kKeys)},
            {41032, Value::longs(files::srw::keyed_values(white, kKeys, 1))},
            {41000, Value::longs(files::srw::keyed_values({64, 60, 62, 70}, kKeys, -1))},
            {40993, Value::longs(files::srw::keyed_values({2000, 1000, 1000, 1500}, kKeys, -1))},
            {40976, Value::longs({0, 0, 0, 0, 2, 1, 22, 7})}};
  o.orientation = 8;
  auto img = decoded(o);
  // The last four values of tag 40976 are left, top, right and bottom with exclusive ends: 22 - 2
  // = 20 columns and 7 - 1 = 6 rows.
  EXPECT_EQ(img.active_area, (raw::Rect{2, 1, 20, 6}));
  // RGGB seen from (2, 1): green, blue / red, green; green = (60 + 62) / 2.
  EXPECT_EQ(img.black_level.pattern, (std::vector<float>{61, 70, 64, 61}));
  // The multipliers are relative to green: 2000 / 1000 = 2 and 1500 / 1000 = 1.5.
  EXPECT_EQ(img.as_shot_multipliers, (std::array<float, 3>{2.0f, 1.0f, 1.5f}));
  EXPECT_LE(img.white_level[0], 4095.0f);
  EXPECT_EQ(img.bits_per_sample, 12u);
  EXPECT_EQ(img.orientation, 7);

  // Info-only without a maker note: white 4095, black 0, no multipliers.
  Options bare{.compression = 32769, .strip = words(s), .maker_note = false};
  bare.orientation = 9;
  auto info = decoded(bare, true);
  EXPECT_EQ(info.white_level, std::vector<float>{4095.0f});
  EXPECT_EQ(info.black_level, raw::BlackLevel::uniform(0.0f));
  EXPECT_FALSE(info.as_shot_multipliers);
  // 9 lies outside the EXIF range of 1 to 8 and falls back to 0, whereas the 8 above is reported
  // as 7.
  EXPECT_EQ(info.orientation, 0);

  // All-zero black values lead to the measurement.
  o.note[2] = {41000, Value::longs(files::srw::keyed_values({0, 0, 0, 0}, kKeys, -1))};
  // The replacement goes by position, so the black tag has to stay third in the note list.
  EXPECT_EQ(decoded(o).black_level, raw::BlackLevel::uniform(0.0f));
}

TEST(SrwDecoder, MarginsCropAndBitOrder) {
  // A 40 x 12 image whose active area starts at column 8: columns 2-7 are
  // dark (a left run of 6); the right margin holds 3 dark columns only.
  std::vector<std::uint16_t> s(40 * 12, 3000);
  // The four positions of the 2x2 cell get different dark values, 20 to 23, so a swapped row or
  // column phase changes the pattern. The active area starts at an even column and row, which
  // keeps their order.
  for (std::size_t y = 0; y < 12; ++y) {
    for (std::size_t x = 0; x < 8; ++x) s[y * 40 + x] = static_cast<std::uint16_t>(20 + (x % 2) + 2 * (y % 2));
    // These columns are darker than the left margin, so choosing the shorter run would show up as
    // 10 in the result.
    for (std::size_t x = 35; x < 38; ++x) s[y * 40 + x] = 10;
  }
  const raw::Rect active{8, 0, 27, 12};
  auto b = srw::masked_black(s, 40, 12, active, 4095);
  EXPECT_EQ(b.pattern, (std::vector<float>{20, 21, 22, 23}));
  EXPECT_EQ(srw::masked_black({}, 40, 12, active, 4095), raw::BlackLevel::uniform(0.0f));

  auto crop = [](std::uint32_t px, std::uint32_t py) {
    Options o{.width = 24, .height = 8, .compression = 32769, .strip = std::vector<std::uint8_t>(384, 0)};
    o.exif_size = std::array<std::uint32_t, 2>{px, py};
    auto t = tiff::Tiff::parse(files::srw::file(o)).value();
    return srw::picture_crop(t, 6000, 4000);
  };
  // The width fills the active area and the spare rows are shared equally: (4000 - 3376) / 2 =
  // 312.
  EXPECT_EQ(crop(6000, 3376), (raw::Rect{0, 312, 6000, 3376}));
  // A size that reaches neither side, and below one that is wider than the active area, leave the
  // area uncropped.
  EXPECT_EQ(crop(5000, 3000), (raw::Rect{0, 0, 6000, 4000}));
  EXPECT_EQ(crop(6001, 3376), (raw::Rect{0, 0, 6000, 4000}));

  // Equal totals choose most significant bit first.
  std::vector<std::uint8_t> flat(24 * 3 / 2 * 20, 0);
  EXPECT_FALSE(srw::lsb_is_smoother(flat, 24, 20));
}

}  // namespace srw_test
