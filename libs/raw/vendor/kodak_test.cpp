/*
 * Tests the Kodak decoder on small files built in memory from an Options record. Each test starts
 * from base(), edits a few options, has the writer make the file and compares what decode returns,
 * in full and facts-only mode. Refusals are compared by their exact message through error_of. The
 * black measurement is also called directly, since its one-in-10,000 rule shows only with far more
 * samples than the small files hold.
 */
#include <algorithm>
#include <gtest/gtest.h>

#include "raw/probe.hpp"
#include "raw/vendor/testing/files.hpp"
#include "raw/vendor/testing/makers.hpp"
#include "raw/vendor/vendor.hpp"

namespace kodak_test {

namespace kodak = raw::vendor::kodak;
namespace files = raw::vendor::testing;
using files::kodak::Options;

raw::Samples<std::uint16_t> samples_of(const raw::RawImage& img) { return std::get<raw::Samples<std::uint16_t>>(img.data); }

// Turns success into "ok", so a table of cases can hold accepted and refused files alike.
std::string error_of(const Options& o, bool info_only = false) {
  auto r = kodak::decode(files::kodak::file(o), info_only);
  return r ? "ok" : r.error().message();
}

// A 16 by 6 image of 12-bit codes, which gives 96 samples, 24 for each place in the 2x2 pattern.
Options base() {
  Options o;
  o.codes = files::pattern(16, 6, 12, 1);
  return o;
}

TEST(KodakDecoder, CurveLevelsAndFacts) {
  Options o = base();
  std::vector<std::uint16_t> curve(4096);
  // Runs from 100 to 2147 with each value twice: equal neighbours still count as sorted, and the
  // top stays under 4095.
  for (std::size_t i = 0; i < 4096; ++i) curve[i] = static_cast<std::uint16_t>(i / 2 + 100);
  o.curve = curve;
  o.neutral = std::vector<double>{0.5, 1.0, 0.8};
  o.orientation = 6;
  const auto f = files::kodak::file(o);
  EXPECT_EQ(raw::probe(f), raw::RawFormat::KodakDcs);
  auto img = kodak::decode(f, false);
  ASSERT_TRUE(img) << img.error().message();
  // The decoder must return curve values and not the stored codes.
  std::vector<std::uint16_t> expect = o.codes;
  for (auto& v : expect) v = curve[v];
  EXPECT_EQ(samples_of(*img), expect);
  EXPECT_EQ(img->cfa, raw::Cfa::bayer_static("GRBG"));
  EXPECT_EQ(img->white_level, std::vector<float>{4095.0f});
  EXPECT_EQ(img->bits_per_sample, 12u);
  // Tag value 6 is stored from zero, as 5.
  EXPECT_EQ(img->orientation, 5);
  EXPECT_EQ(img->as_shot_multipliers, (std::array<float, 3>{2.0f, 1.0f, 1.25f}));
  EXPECT_EQ(img->metadata.width, 16u);
  // The black of each position: its lowest value (24 samples: the first).
  std::array<std::uint16_t, 4> lowest{4095, 4095, 4095, 4095};
  for (std::size_t i = 0; i < expect.size(); ++i) {
    auto& l = lowest[((i / 16) % 2) * 2 + (i % 16) % 2];
    l = std::min(l, expect[i]);
  }
  EXPECT_EQ(img->black_level.pattern, (std::vector<float>{float(lowest[0]), float(lowest[1]), float(lowest[2]), float(lowest[3])}));

  auto info = kodak::decode(f, true);
  ASSERT_TRUE(info);
  EXPECT_TRUE(samples_of(*info).empty());
  // Without samples there is nothing to measure, so the black stays zero.
  EXPECT_EQ(info->black_level, raw::BlackLevel::uniform(0.0f));

  // A zero or a missing component drops the multipliers only; the decode itself still succeeds, or
  // the arrow below would have no image to read.
  o.neutral = std::vector<double>{0.5, 0.0, 0.8};
  EXPECT_FALSE(kodak::decode(files::kodak::file(o), false)->as_shot_multipliers);
  o.neutral = std::vector<double>{0.5, 1.0};
  EXPECT_FALSE(kodak::decode(files::kodak::file(o), false)->as_shot_multipliers);
}

// Two stages can refuse. A wrong make or curve length means no IFD is picked ("not found"), while
// a bad curve value or CFA is reported after the IFD was found.
TEST(KodakDecoder, Refusals) {
  std::vector<std::uint16_t> decreasing(4096);
  for (std::size_t i = 0; i < 4096; ++i) decreasing[i] = static_cast<std::uint16_t>(i);
  // 98 after the 99 at index 99 breaks the order.
  decreasing[100] = 98;
  std::vector<std::uint16_t> above = decreasing;
  // Puts back the entry changed in the copied curve, so that 4096 at the end is its only flaw.
  above[100] = 100;
  above[4095] = 4096;
  const struct {
    const char* name;
    std::function<void(Options&)> edit;
    const char* error;
  } cases[] = {
      {"make in mixed case", [](Options& o) { o.make = "kOdAk"; }, "ok"},
      {"make KODA", [](Options& o) { o.make = "KODA"; }, "unsupported raw variant: Kodak raw image not found"},
      {"make after another word", [](Options& o) { o.make = "EASTMAN KODAK"; }, "unsupported raw variant: Kodak raw image not found"},
      {"a decreasing curve", [&](Options& o) { o.curve = decreasing; },
       "unsupported raw variant: Kodak raw without a usable response curve"},
      {"a curve value of 4096", [&](Options& o) { o.curve = above; },
       "unsupported raw variant: Kodak raw without a usable response curve"},
      {"4095 curve values", [&](Options& o) { o.curve = std::vector<std::uint16_t>(4095, 1); },
       "unsupported raw variant: Kodak raw image not found"},
      {"no CFA", [](Options& o) { o.cfa.reset(); }, "unsupported raw variant: Kodak raw without a 2x2 CFAPattern"},
      {"CFA colour 3", [](Options& o) { o.cfa = std::vector<std::uint8_t>{0, 1, 3, 2}; },
       "unsupported raw variant: Kodak raw without a 2x2 CFAPattern"},
  };
  // Fresh options for each case keep edits from adding up. Both modes must agree, since these
  // checks come before any sample is decoded.
  for (const auto& c : cases) {
    Options o = base();
    c.edit(o);
    EXPECT_EQ(error_of(o), c.error) << c.name;
    EXPECT_EQ(error_of(o, true), c.error) << c.name;
  }
}

TEST(KodakDecoder, DamagedStreams) {
  // A code above the table (possible in a damaged stream) becomes 4095.
  Options o = base();
  o.codes[3] = 5000;
  auto img = kodak::decode(files::kodak::file(o), false);
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(samples_of(*img)[3], 4095);

  // Scan data cut short after the headers: the facts still read without the
  // pixels, and decoding the pixels fails.
  auto f = files::kodak::file(base());
  const std::uint8_t sos[] = {0xFF, 0xDA};
  auto at = std::search(f.begin(), f.end(), std::begin(sos), std::end(sos));
  ASSERT_NE(at, f.end());
  // The segment length follows the two marker bytes and counts itself, so marker offset + 2 +
  // length is the first byte of scan data.
  const std::size_t scan = static_cast<std::size_t>(at - f.begin()) + 2 + ((std::size_t(at[2]) << 8) | at[3]);
  // The fill and the 0xD9 after it put an end-of-image marker (FF D9) where the first coded sample
  // should be. The headers stay whole.
  for (std::size_t i = scan; i < scan + 40; ++i) f[i] = 0xFF;
  f[scan + 1] = 0xD9;
  auto info = kodak::decode(f, true);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->width, 16u);
  EXPECT_TRUE(samples_of(*info).empty());
  EXPECT_FALSE(kodak::decode(f, false));
}

// With 200 x 400 samples each position has 20,000, and (20,000 + 9,999) / 10,000 gives a target of
// 2.
TEST(KodakBlack, Quantile) {
  // One row: two positions without samples.
  EXPECT_EQ(kodak::measured_black(std::vector<std::uint16_t>(8, 50), 8), raw::BlackLevel::uniform(0.0f));
  // 20,000 samples per position: the second-lowest value of each.
  const std::size_t w = 200, h = 400;
  std::vector<std::uint16_t> s(w * h, 1000);
  // Steps of two rows stay on the same position, so each one gets three low values among the
  // 1000s; the middle one is expected.
  for (std::size_t p = 0; p < 4; ++p) {
    const std::size_t y = p / 2, x = p % 2;
    s[y * w + x] = static_cast<std::uint16_t>(10 + p);        // lowest
    s[(y + 2) * w + x] = static_cast<std::uint16_t>(20 + p);  // second
    s[(y + 4) * w + x] = static_cast<std::uint16_t>(30 + p);
  }
  // Row 0, column 5 is position 1, whose result must still be 21.
  s[5] = 5000;  // above the table: counted as 4095
  auto b = kodak::measured_black(s, w);
  EXPECT_EQ(b.pattern, (std::vector<float>{20, 21, 22, 23}));
  EXPECT_EQ(b.repeat_width, 2u);
}

}  // namespace kodak_test
