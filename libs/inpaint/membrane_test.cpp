/*
 * Checks the membrane fill on images small enough to work out by hand, and on one large enough for
 * the coarse recursion. The tests go through membrane_fill, except for the one that checks the
 * limits of coarse_path directly.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "inpaint/membrane.hpp"

namespace {

using inpaint::membrane::coarse_path;
using inpaint::membrane::membrane_fill;

// The known values and the four neighbours 2, 4, 6 and 8 both average 5, so the starting guess is
// already the solution and exact equality holds.
TEST(Membrane, CentreOfThreeByThree) {
  const std::vector<float> px{1, 2, 3, 4, 0, 6, 7, 8, 9};
  std::vector<bool> hole(9, false);
  hole[4] = true;
  const auto out = membrane_fill(3, 3, 1, px, hole);
  EXPECT_EQ(out[4], 5.0f);
  for (int i = 0; i < 9; ++i) {
    if (i != 4) {
      EXPECT_EQ(out[i], px[i]);
    }
  }
}

TEST(Membrane, KnownValuesBitExact) {
  const std::uint64_t w = 20, h = 15;
  std::vector<float> px(w * h * 3);
  std::vector<bool> hole(w * h);
  for (std::uint64_t i = 0; i < w * h; ++i) {
    for (int k = 0; k < 3; ++k) px[i * 3 + k] = std::sin(0.37f * static_cast<float>(i) + k) * 0.3f + 0.1f;
    const std::uint64_t x = i % w, y = i / w;
    // A block of 10 x 7 plus the first column makes 85 holes, above the limit of 64, so this 20 x
    // 15 image takes the coarse path. The column also puts holes on the border and in two corners.
    hole[i] = (x > 4 && x < 15 && y > 3 && y < 11) || x == 0;
  }
  const auto out = membrane_fill(w, h, 3, px, hole);
  ASSERT_EQ(out.size(), px.size());
  for (std::uint64_t i = 0; i < w * h; ++i) {
    for (int k = 0; k < 3; ++k) {
      if (!hole[i]) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(out[i * 3 + k]), std::bit_cast<std::uint32_t>(px[i * 3 + k]));
      } else {
        EXPECT_TRUE(std::isfinite(out[i * 3 + k]));
      }
    }
  }
  // The filled values are harmonic: each interior hole value is close to
  // the mean of its four neighbours.
  const std::uint64_t c = 8 * w + 10;
  // Pixel (10, 8) lies inside the block with holes on all four sides, so its neighbours are solved
  // values too.
  const float mean = (out[(c - 1) * 3] + out[(c + 1) * 3] + out[(c - w) * 3] + out[(c + w) * 3]) / 4;
  EXPECT_NEAR(out[c * 3], mean, 1e-3f);
}

TEST(Membrane, DegenerateInputs) {
  const std::vector<float> px{1, 2, 3, 4};
  // No hole: unchanged; all holes: zeros.
  EXPECT_EQ(membrane_fill(2, 2, 1, px, std::vector<bool>(4, false)), px);
  // With no known value the solver returns early and the zeros placed in the holes remain.
  EXPECT_EQ(membrane_fill(2, 2, 1, px, std::vector<bool>(4, true)), (std::vector<float>(4, 0.0f)));
  // Mismatched sizes: the pixels unchanged.
  std::vector<bool> one_hole(4, false);
  one_hole[0] = true;
  EXPECT_EQ(membrane_fill(2, 2, 1, px, std::vector<bool>(3, true)), px);
  EXPECT_EQ(membrane_fill(2, 2, 1, px, std::vector<bool>(5, true)), px);
  EXPECT_EQ(membrane_fill(2, 2, 2, px, one_hole), px);
  // The product of the sides overflows 64 bits and is rejected before any pixel is read.
  EXPECT_EQ(membrane_fill(UINT64_MAX, 2, 1, px, one_hole), px);
}

TEST(Membrane, Paths) {
  struct Case {
    std::uint64_t w, h, holes;
    unsigned depth;
    bool coarse;
  };
  // Each case sits at or near a limit: 64 against 65 holes, a side of 7 against 8, depth 15
  // against 16.
  for (const Case& c : {Case{1000, 1000, 64, 0, false}, Case{8, 9, 65, 0, true}, Case{7, 100, 500, 0, false},
                        Case{100, 100, 65, 15, true}, Case{100, 100, 65, 16, false}}) {
    EXPECT_EQ(coarse_path(c.w, c.h, c.holes, c.depth), c.coarse) << c.w << "x" << c.h << " " << c.holes;
  }
}

// The expected value is 4. The pixel before the hole in memory is the 100 that ends the row above,
// so treating it as a left neighbour would show at once.
TEST(Membrane, FirstColumnUsesThreeNeighbours) {
  // A hole at (0, 1) of a 3 × 3 image: only right, up and down count.
  const std::vector<float> px{1, 100, 100, 0, 6, 100, 5, 100, 100};
  std::vector<bool> hole(9, false);
  hole[3] = true;
  const auto out = membrane_fill(3, 3, 1, px, hole);
  EXPECT_NEAR(out[3], (1.0f + 6.0f + 5.0f) / 3.0f, 1e-4f);
}

}  // namespace
