/*
 * Pins exact bytes of tiny gradients, worked out by hand.
 */
#include "faces/runtime/gradient.hpp"

#include <gtest/gtest.h>

namespace {

TEST(FaceSelfTestPicture, TwoByTwoGradient) {
  const auto g = faces::runtime::gradient_picture(2, 2, 12);
  EXPECT_EQ(std::vector<std::uint8_t>(g.begin(), g.begin() + 3), (std::vector<std::uint8_t>{0, 40, 80}));
  // Pixel (1, 1): 2 * 255 / 4 = 127, plus 40 per channel.
  EXPECT_EQ(std::vector<std::uint8_t>(g.begin() + 9, g.end()), (std::vector<std::uint8_t>{127, 167, 207}));
  // Clamped at 255.
  EXPECT_EQ(faces::runtime::gradient_picture(1, 1, 3), (std::vector<std::uint8_t>{0, 40, 80}));
  // Blue of pixel (1, 0): 255 / 3 = 85.
  EXPECT_EQ(faces::runtime::gradient_picture(2, 1, 6)[5], 85 + 80);
}

}  // namespace
