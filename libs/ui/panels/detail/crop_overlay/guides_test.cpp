/*
 * Pins the guides' point order and values through paths() alone, comparing exactly where the
 * arithmetic repeats and with a tolerance where it rounds. The size is varied between landscape,
 * square, portrait and degenerate crops, since the diagonal, triangle and spiral depend on it.
 */
#include "ui/panels/detail/crop_overlay/guides.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace ui::panels::crop_overlay {
namespace {

using state::CropOverlay;

TEST(CropGuides, LineGuidesComeVerticalThenHorizontal) {
  const auto thirds = paths(CropOverlay::thirds, 0, 300, 200);
  ASSERT_EQ(thirds.size(), 4u);
  EXPECT_EQ(thirds[0], (Polyline{{0.33333334f, 0}, {0.33333334f, 1}}));
  EXPECT_EQ(thirds[1], (Polyline{{0, 0.33333334f}, {1, 0.33333334f}}));
  EXPECT_EQ(thirds[2], (Polyline{{0.6666667f, 0}, {0.6666667f, 1}}));
  EXPECT_EQ(paths(CropOverlay::golden, 0, 1, 1)[0], (Polyline{{0.382f, 0}, {0.382f, 1}}));
  EXPECT_EQ(paths(CropOverlay::grid, 0, 1, 1).size(), 14u);
  EXPECT_TRUE(paths(CropOverlay::none, 0, 1, 1).empty());
}

TEST(CropGuides, DiagonalsMeetTheFarEdgeAtThirdsOnThreeByTwo) {
  const auto d = paths(CropOverlay::diagonal, 0, 300, 200);
  ASSERT_EQ(d.size(), 4u);
  EXPECT_FLOAT_EQ(d[0][1][0], 2.0f / 3.0f);
  EXPECT_FLOAT_EQ(d[0][1][1], 1.0f);
  // The second diagonal starts at the right edge, so its end is 1 - 2/3.
  EXPECT_FLOAT_EQ(d[1][1][0], 1.0f / 3.0f);
  const auto square = paths(CropOverlay::diagonal, 0, 100, 100);
  EXPECT_EQ(square[0][1], (std::array<float, 2>{1, 1}));
}

TEST(CropGuides, TheTriangleDropsPerpendicularsAndMirrors) {
  const auto t = paths(CropOverlay::triangle, 0, 100, 100);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_NEAR(t[1][1][0], 0.5f, 1e-6);
  EXPECT_NEAR(t[1][1][1], 0.5f, 1e-6);
  const auto m = paths(CropOverlay::triangle, 1, 100, 100);
  // Bit 0 flips x and leaves y, so (0, 0) to (1, 1) becomes (1, 0) to (0, 1).
  EXPECT_EQ(m[0], (Polyline{{1, 0}, {0, 1}}));
}

TEST(CropGuides, TheSpiralStopsAfterTenSquaresOrBelowOnePercent) {
  const auto s = paths(CropOverlay::spiral, 0, 1618, 1000);
  ASSERT_EQ(s.size(), 11u);  // ten squares and the arc
  // Each of the ten squares adds 13 arc points, both ends of its quarter turn included.
  EXPECT_EQ(s[10].size(), 130u);
  EXPECT_EQ(s[0], (Polyline{{0, 0}, {1000.0f / 1618, 0}, {1000.0f / 1618, 1}, {0, 1}, {0, 0}}));
  // A square crop: one square, then nothing is left.
  EXPECT_EQ(paths(CropOverlay::spiral, 0, 100, 100).size(), 2u);
  // Portrait: the first square is at the top.
  const auto portrait = paths(CropOverlay::spiral, 0, 1000, 1618);
  // Point 2 is the square's far corner, (1000, 1000) before the axes are swapped and scaled by
  // 1000 and 1618.
  EXPECT_EQ(portrait[0][2], (std::array<float, 2>{1, 1000.0f / 1618}));
  const auto mirrored = paths(CropOverlay::spiral, 3, 1618, 1000);
  EXPECT_EQ(mirrored[0][0], (std::array<float, 2>{1, 1}));
  // Degenerate sizes still give finite guides.
  for (const auto& line : paths(CropOverlay::spiral, 0, 0, -5))
    for (const auto& p : line) EXPECT_TRUE(std::isfinite(p[0]) && std::isfinite(p[1]));
}

}  // namespace
}  // namespace ui::panels::crop_overlay
