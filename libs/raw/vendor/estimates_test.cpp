/*
 * Checks the level and colour-filter estimates on small hand-made inputs whose results can be
 * worked out by hand, including the inputs that must end in a fall-back. The samples are built in
 * memory, and the EXIF cases go through a real TIFF write and parse.
 */
#include <gtest/gtest.h>

#include "raw/vendor/estimates.hpp"
#include "raw/vendor/testing/files.hpp"

namespace estimates_test {

using raw::BlackLevel;
using raw::Rect;
using namespace raw::vendor;

TEST(WhiteFromData, PilesAndFallBacks) {
  // The 5000 values at 16383 put the top there and the pile's start at 16383 - 63 = 16320. The 20
  // values at 16300 fall in the band below, and 5000 is well over 4 * 20 + 4.
  std::vector<std::uint16_t> clipped(100000, 3000);
  clipped.insert(clipped.end(), 5000, 16383);
  clipped.insert(clipped.end(), 20, 16300);
  std::vector<std::uint16_t> crowded = clipped;  // many values just below the pile
  // Now the band below holds 2020 values, and 5000 is under 4 * 2020 + 4 = 8084, so the full range
  // is expected.
  crowded.insert(crowded.end(), 2000, 16290);
  // For 20 bits the range is capped at 16, so the pile starts at 65535 - 255 = 65280.
  std::vector<std::uint16_t> wide(100000, 20000);
  wide.insert(wide.end(), 5000, 65535);
  std::vector<std::uint16_t> dark(100000, 5000);
  struct Case {
    const char* name;
    const std::vector<std::uint16_t>* values;
    std::uint32_t bits;
    float want;
  };
  const std::vector<std::uint16_t> empty;
  for (const Case& c : {Case{"empty", &empty, 14, 16383}, Case{"dark frame", &dark, 14, 16383},
                        Case{"clear pile", &clipped, 14, 16320}, Case{"crowded below", &crowded, 14, 16383},
                        Case{"more than 16 bits", &wide, 20, 65280}, Case{"zero bits", &empty, 0, 1}})
    EXPECT_EQ(white_from_data(*c.values, c.bits), c.want) << c.name;
}

TEST(BlackFromColumns, MeansPerPositionAndFallBacks) {
  // A 4-wide image whose columns 0-1 are masked: values 10, 20 / 30, 40.
  std::vector<std::uint16_t> s(4 * 6, 500);
  // Only the masked columns are overwritten; a mean that took in a column of 500 would show at
  // once.
  for (std::size_t y = 0; y < 6; ++y) {
    s[y * 4] = y % 2 ? 30 : 10;
    s[y * 4 + 1] = y % 2 ? 40 : 20;
  }
  BlackLevel b = black_from_columns(s, 4, 0, 2, 0, 6, Rect{0, 0, 4, 6});
  EXPECT_EQ(b.pattern, (std::vector<float>{10, 20, 30, 40}));
  EXPECT_EQ(b.repeat_width, 2u);
  // An origin one column to the right swaps the columns' positions.
  EXPECT_EQ(black_from_columns(s, 4, 0, 2, 0, 6, Rect{1, 0, 3, 6}).pattern, (std::vector<float>{20, 10, 40, 30}));
  EXPECT_EQ(black_from_columns(s, 4, 0, 1, 0, 6, Rect{}), BlackLevel::uniform(0));  // one column parity
  EXPECT_EQ(black_from_columns(s, 0, 0, 2, 0, 6, Rect{}), BlackLevel::uniform(0));  // no stride
  EXPECT_EQ(black_from_columns(s, 4, 0, 2, 6, 9, Rect{}), BlackLevel::uniform(0));  // rows past the data
}

TEST(ActiveRows, ThinsTallAreasAndSkipsCutRows) {
  std::vector<std::uint16_t> s(2 * 1030);
  // With a stride of 2, i / 2 makes each sample hold its own row number, so the results name the
  // rows taken.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint16_t>(i / 2);
  EXPECT_EQ(active_rows(s, 2, Rect{0, 0, 2, 1023}).size(), 2u * 1023);
  // The step is 3, so rows 0, 3, up to 1023 give 1023 / 3 + 1 = 342 samples.
  auto thin = active_rows(s, 2, Rect{1, 0, 1, 1024});
  ASSERT_EQ(thin.size(), 342u);
  EXPECT_EQ(thin[1], 3);
  EXPECT_EQ(thin.back(), 1023);
  EXPECT_EQ(active_rows(s, 2, Rect{1, 1029, 2, 1}).size(), 0u);  // the span passes the end
}

TEST(CfaFromExif, BayerNamesOnly) {
  using raw::vendor::testing::write_tiff;
  // Wraps the bytes as tag 41730 of an EXIF directory below the first one, where the function
  // looks for it.
  auto with = [](std::vector<std::uint8_t> cfa) {
    tiff::writer::IfdBuilder ifd0, exif;
    exif.set(41730, tiff::Value::undefined(std::move(cfa)));
    ifd0.set(256, tiff::Value::longs({1})).set_child(34665, exif);
    auto t = tiff::Tiff::parse(write_tiff(tiff::ByteOrder::Little, 42, {ifd0}));
    return cfa_from_exif(*t);
  };
  EXPECT_EQ(with({0, 2, 0, 2, 1, 0, 2, 1}), raw::Cfa::bayer_static("GRBG"));
  EXPECT_EQ(with({2, 0, 2, 0, 2, 1, 1, 0}), raw::Cfa::bayer_static("BGGR"));
  EXPECT_EQ(with({0, 2, 0, 2, 1, 2, 0, 1}), raw::Cfa::bayer_static("GBRG"));
  EXPECT_FALSE(with({0, 2, 0, 2, 0, 1, 0, 2}));  // two reds
  EXPECT_FALSE(with({0, 3, 0, 2, 0, 1, 1, 2}));  // a 3x2 repeat
  // Six bytes fail the size test before the pattern is read.
  EXPECT_FALSE(with({0, 2, 0, 2, 0, 1}));
}

}  // namespace estimates_test
