/*
 * Checks taps against weights worked out by hand, for shrinking, for enlarging and for ranges that
 * do not start at 0.
 */
#include "faces/yunet/taps.hpp"

#include <gtest/gtest.h>

namespace {

using faces::yunet::taps;

void expect_tap(const faces::yunet::Tap& t, std::size_t first, const std::vector<float>& w) {
  EXPECT_EQ(t.first, first);
  ASSERT_EQ(t.weights.size(), w.size());
  for (std::size_t i = 0; i < w.size(); ++i) EXPECT_NEAR(t.weights[i], w[i], 1e-4f) << i;
}

TEST(YunetTaps, ShrinkingAveragesAndEnlargingInterpolates) {
  const auto halve = taps(2.0f, 10, 0, 5);
  ASSERT_EQ(halve.size(), 5u);
  for (std::size_t x = 0; x < 5; ++x) expect_tap(halve[x], 2 * x, {0.5f, 0.5f});
  const auto s15 = taps(1.5f, 3, 0, 2);
  expect_tap(s15[0], 0, {0.6667f, 0.3333f});
  expect_tap(s15[1], 1, {0.3333f, 0.6667f});
  const auto s05 = taps(0.5f, 2, 0, 4);
  // Index 0 gives u = 0.5 · 0.5 - 0.5 = -0.25, which is clamped to 0.
  expect_tap(s05[0], 0, {1.0f, 0.0f});
  expect_tap(s05[1], 0, {0.75f, 0.25f});
  // u = 0.5 · 3.5 - 0.5 = 1.25 lands on the last pixel, which needs one weight.
  expect_tap(s05[3], 1, {1.0f});
  // x = 3 alone, for both scales.
  expect_tap(taps(1.5f, 6, 3, 4)[0], 4, {0.3333f, 0.6667f});
  expect_tap(taps(0.5f, 4, 3, 4)[0], 1, {0.75f, 0.25f});
}

}  // namespace
