/*
 * Tests the hole filling on synthetic striped pictures, with disc() as the common source of pixels
 * and hole masks. The hole sizes are picked to hit one behaviour at a time: the pyramid depth,
 * untouched known pixels and plausible filled ones, equal output at different thread limits, and
 * inputs that give nothing, the input itself or Cancelled. All runs share fill_params(), so a
 * difference between two results comes from the picture or the thread limit, not from the
 * settings.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "base/parallel.hpp"
#include "inpaint/patchmatch.hpp"

namespace {

namespace pm = inpaint::patchmatch;

struct Picture {
  std::uint64_t w, h, ch;
  std::vector<float> px;
  std::vector<bool> hole;
};

// A striped, slightly noisy picture with a disc-shaped hole.
Picture disc(std::uint64_t w, std::uint64_t h, std::uint64_t ch, double cx, double cy, double radius) {
  // Stripes are 4 pixels wide and swap with the channel. At x = 5, y = 0, channel 0, x / 4 is 1,
  // which is odd, so the value is 0.8; the noise adds at most 0.04.
  Picture p{w, h, ch, std::vector<float>(w * h * ch), std::vector<bool>(w * h)};
  for (std::uint64_t y = 0; y < h; ++y) {
    for (std::uint64_t x = 0; x < w; ++x) {
      const std::uint64_t i = y * w + x;
      for (std::uint64_t k = 0; k < ch; ++k) {
        p.px[i * ch + k] = ((x / 4 + k) % 2 ? 0.8f : 0.2f) + 0.01f * static_cast<float>((x * 7 + y * 13) % 5);
      }
      const double dx = static_cast<double>(x) + 0.5 - cx, dy = static_cast<double>(y) + 0.5 - cy;
      // Distances run from pixel centres and the comparison is strict, so radius 0 gives an empty
      // hole; Degenerate relies on that before drawing its own mask.
      p.hole[i] = dx * dx + dy * dy < radius * radius;
    }
  }
  return p;
}

// The values are positional and follow the order of Params, so a field inserted there would shift
// them silently. Radius 3 means 7 × 7 patches.
pm::Params fill_params() { return pm::Params{3, 8, 2, 2, 96, 1}; }

TEST(PatchMatch, Levels) {
  const Picture big = disc(120, 120, 3, 60, 60, 20.5);
  EXPECT_EQ(pm::levels(big.w, big.h, big.ch, big.px, big.hole, fill_params()), 3u);
  const Picture small_hole = disc(120, 120, 3, 60, 60, 7);
  EXPECT_EQ(pm::levels(small_hole.w, small_hole.h, 3, small_hole.px, small_hole.hole, fill_params()), 1u);
  const Picture narrow = disc(41, 200, 3, 20, 100, 15);
  EXPECT_EQ(pm::levels(narrow.w, narrow.h, 3, narrow.px, narrow.hole, fill_params()), 1u);
}

TEST(PatchMatch, FillsAndKeepsKnownPixels) {
  const Picture p = disc(64, 48, 3, 32, 24, 6);
  const auto out = pm::complete(p.w, p.h, p.ch, p.px, p.hole, fill_params());
  ASSERT_TRUE(out.has_value());
  double err = 0.0;
  std::size_t n = 0;
  for (std::uint64_t i = 0; i < p.w * p.h; ++i) {
    for (std::uint64_t k = 0; k < 3; ++k) {
      const float v = (*out)[i * 3 + k];
      if (!p.hole[i]) {
        // Comparing bit patterns demands that known pixels are copied, not recomputed: even a
        // change from 0.0 to -0.0 would fail.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(v), std::bit_cast<std::uint32_t>(p.px[i * 3 + k]));
      } else {
        ASSERT_TRUE(std::isfinite(v));
        // The stripes are continued: values near the stripe levels.
        err += std::min(std::abs(v - 0.2f), std::abs(v - 0.8f));
        ++n;
      }
    }
  }
  EXPECT_LT(err / static_cast<double>(n), 0.1);
}

TEST(PatchMatch, SameResultAtAnyThreadCount) {
  const Picture p = disc(160, 140, 3, 80, 70, 25);
  std::optional<std::vector<float>> one, eight;
  {
    base::ThreadLimit limit(1);
    one = pm::complete(p.w, p.h, p.ch, p.px, p.hole, fill_params());
  }
  {
    base::ThreadLimit limit(8);
    eight = pm::complete(p.w, p.h, p.ch, p.px, p.hole, fill_params());
  }
  ASSERT_TRUE(one.has_value());
  ASSERT_TRUE(eight.has_value());
  EXPECT_EQ(*one, *eight);
  EXPECT_EQ(*one, *pm::complete(p.w, p.h, p.ch, p.px, p.hole, fill_params()));
}

TEST(PatchMatch, Degenerate) {
  const Picture p = disc(30, 30, 1, 15, 15, 4);
  // One channel works like any other.
  EXPECT_TRUE(pm::complete(p.w, p.h, 1, p.px, p.hole, fill_params()).has_value());
  // Zero channels and inconsistent sizes give nothing.
  EXPECT_FALSE(pm::complete(p.w, p.h, 0, {}, p.hole, fill_params()).has_value());
  // The 30 × 30 picture holds 900 floats, while two channels would need 1800.
  EXPECT_FALSE(pm::complete(p.w, p.h, 2, p.px, p.hole, fill_params()).has_value());
  EXPECT_FALSE(pm::complete(p.w, p.h + 1, 1, p.px, p.hole, fill_params()).has_value());
  // No hole, or an empty image: the input.
  const std::vector<bool> none(p.w * p.h, false);
  EXPECT_EQ(*pm::complete(p.w, p.h, 1, p.px, none, fill_params()), p.px);
  EXPECT_EQ(*pm::complete(0, 5, 3, {}, {}, fill_params()), std::vector<float>{});
  // A hole leaving a border of 6 pixels: no admissible 7 × 7 patch.
  Picture border = disc(40, 40, 1, 0, 0, 0);
  for (std::uint64_t y = 0; y < 40; ++y) {
    // The hole spans 6 to 33 in both directions, so no run of 7 known columns or rows is left for
    // a source patch.
    for (std::uint64_t x = 0; x < 40; ++x) border.hole[y * 40 + x] = x >= 6 && y >= 6 && x < 34 && y < 34;
  }
  EXPECT_FALSE(pm::complete(40, 40, 1, border.px, border.hole, fill_params()).has_value());
  // Cancelled at once.
  const auto c = pm::complete_with(p.w, p.h, 1, p.px, p.hole, fill_params(), [] { return true; });
  EXPECT_TRUE(std::holds_alternative<pm::Cancelled>(c));
}

}  // namespace
