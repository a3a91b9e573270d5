/*
 * Pins the transfer tables and the luminance weights to fixed numbers. The two tables are checked
 * entry by entry, then encode is checked on single values and against decode for all 256 codes. A
 * last pair of tests covers concurrent table access and luminance.
 */
#include "color/transfer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "color/luminance.hpp"

namespace {

using color::transfer::dec_lut;
using color::transfer::enc_lut;
using color::transfer::encode;

TEST(Transfer, DecodeTableValues) {
  const auto& dec = dec_lut();
  EXPECT_EQ(dec[0], 0.0f);
  // 10/255 is about 0.0392, below the sRGB switch at 0.04045, while 11/255 is about 0.0431, above
  // it.
  EXPECT_EQ(dec[10], 10.0f / 255.0f / 12.92f);  // last code on the linear segment
  EXPECT_NEAR(dec[10], 0.0030353, 1e-7);
  EXPECT_NEAR(dec[11], 0.0033465, 1e-7);  // first code on the power segment
  EXPECT_NEAR(dec[128], 0.21586, 1e-5);
  EXPECT_EQ(dec[255], 1.0f);
  for (int i = 1; i < 256; ++i) EXPECT_LT(dec[i - 1], dec[i]) << i;
}

TEST(Transfer, EncodeTableShape) {
  const auto enc = enc_lut();
  // Fatal, because the indexing below would run past a shorter table.
  ASSERT_EQ(enc.size(), 16384u);
  for (int i = 0; i <= 201; ++i) ASSERT_EQ(enc[i], 0) << i;
  EXPECT_EQ(enc[202], 1);
  EXPECT_EQ(enc[16383], 255);
  std::vector<bool> seen(256, false);
  for (std::size_t i = 0; i < enc.size(); ++i) {
    if (i > 0) {
      ASSERT_LE(enc[i - 1], enc[i]) << i;
    }
    seen[enc[i]] = true;
  }
  // No code may be skipped, or some 8-bit value could never be produced.
  for (int c = 0; c < 256; ++c) EXPECT_TRUE(seen[c]) << c;
}

TEST(Transfer, EncodeOneValue) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN and negatives give 0, values above one give 255. Codes round to nearest: 0.5 encodes to
  // about 187.5, hence 188.
  struct Case {
    float v;
    int code;
  } cases[] = {{0.0f, 0},   {-0.0f, 0},       {-1.0f, 0},   {-inf, 0},  {nan, 0},
               {1.0f, 255}, {1.5f, 255},      {inf, 255},   {0.5f, 188}, {0.18f, 118},
               {0.0031308f, 10}, {1e-30f, 0}, {std::numeric_limits<float>::denorm_min(), 0}};
  for (const auto& c : cases) EXPECT_EQ(encode(c.v), c.code) << c.v;
}

TEST(Transfer, EveryCodeRoundTrips) {
  for (int c = 0; c < 256; ++c)
    EXPECT_EQ(encode(color::transfer::decode(static_cast<std::uint8_t>(c))), c) << c;
}

TEST(Transfer, FirstUseFromManyThreadsSeesCompleteTables) {
  // The tables may already be built by other tests in this program; either
  // way every thread must see the finished contents.
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      if (dec_lut()[255] != 1.0f || enc_lut()[16383] != 255 || enc_lut()[202] != 1) ++bad;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(Luminance2020, WeightsAndNoClamping) {
  // Exact comparison: the float sum lands one step below 1, so reordering the additions may change
  // it.
  EXPECT_EQ(color::luminance_2020(1, 1, 1), 0.99999994f);
  EXPECT_EQ(color::luminance_2020(1, 0, 0), 0.2627f);
  EXPECT_EQ(color::luminance_2020(0, 0, 1), 0.0593f);
  EXPECT_EQ(color::luminance_2020({-1, 0, 0}), -0.2627f);
}

}  // namespace
