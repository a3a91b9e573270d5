/*
 * Checks the synthetic tiles for size, limits, repeatability and noise statistics, using sides
 * small enough to work out by hand.
 */
#include "denoise/tiles.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tiles_test {

using denoise::runtime::check_tile;
using denoise::runtime::test_tile;

TEST(DenoiseTiles, CheckTile) {
  EXPECT_TRUE(check_tile(0).empty());
  EXPECT_TRUE(check_tile(2049).empty());
  // At side 1 both corner squares claim the only pixel, and black is tested first.
  EXPECT_EQ(check_tile(1), (std::vector<float>{0, 0, 0, 0}));
  const auto t = check_tile(8);
  ASSERT_EQ(t.size(), 256u);
  double spread = 0.0;
  for (std::uint64_t plane = 0; plane < 4; ++plane) {
    const float* p = t.data() + plane * 64;
    EXPECT_EQ(p[0], 0.0f);
    EXPECT_EQ(p[63], 1.0f);
    for (std::uint64_t i = 1; i < 63; ++i) {
      EXPECT_TRUE(p[i] >= 0.0f && p[i] <= 1.0f) << i;
      // With side 8 the squares are one pixel each, so the rest follows (x + y) / 14 plus noise.
      if (i != 7 && i != 56) spread += std::abs(p[i] - static_cast<float>(i % 8 + i / 8) / 14.0f);
    }
  }
  EXPECT_GT(spread, 0.0);  // the gradient carries noise
  EXPECT_EQ(check_tile(8), t);
}

TEST(DenoiseTiles, TestTile) {
  EXPECT_TRUE(test_tile(0).first.empty());
  EXPECT_TRUE(test_tile(4096).second.empty());
  const auto [input, reference] = test_tile(64);
  ASSERT_EQ(input.size(), 16384u);
  ASSERT_EQ(reference.size(), 4096u);
  EXPECT_FLOAT_EQ(reference.front(), 0.12f);
  // The last pixel has x + y = 126, divided by 2 × 64.
  EXPECT_FLOAT_EQ(reference.back(), 0.12f + 0.3f * 126.0f / 128.0f);
  // Four noisy copies: small zero-mean differences, independent per plane.
  double sum = 0.0, sq = 0.0;
  for (std::size_t i = 0; i < input.size(); ++i) {
    const double e = input[i] - reference[i % 4096];
    EXPECT_LT(std::abs(e), 0.1) << i;
    sum += e;
    sq += e * e;
  }
  EXPECT_LT(std::abs(sum / input.size()), 0.005);
  // Four uniform draws have a variance of 4 / 12, hence a deviation of 0.05 / √3, about 0.029.
  EXPECT_NEAR(std::sqrt(sq / input.size()), 0.05 / std::sqrt(3.0), 0.005);
  // The same pixel in planes 0 and 1 shares its reference, so only the noise can differ.
  EXPECT_NE(input[0], input[4096]);
}

}  // namespace tiles_test
