/*
 * Checks the tone tables and the camera curve through their public calls, mostly against values
 * worked out from the formulas. The table tests cover grey, both ends, input at or below zero and
 * the peak. The camera test first breaks one knot rule at a time, then follows a valid curve
 * through its tail, its chroma factors and a finished table.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "pipeline/tone.hpp"

namespace {

using pipeline::tone::CameraTone;
using pipeline::tone::ToneMap;

TEST(ToneMap, SceneReferredBaseCurve) {
  const ToneMap t = ToneMap::hdr(0, 0, 0, 1);
  // W is 0.18 × 2^2.9 ≈ 1.344, so grey becomes x = 0.18 × (1 + 0.18 / 1.344) ≈ 0.2041 and y =
  // 0.2041 × (1 + 0.2041 / 1.805) / 1.2041 ≈ 0.1887.
  EXPECT_NEAR(t.lookup(0.18f), 0.1887f, 2e-4);
  for (float v : t.table) EXPECT_LE(v, 1.0f);
  for (std::size_t i = 1; i < t.table.size(); ++i) EXPECT_GE(t.table[i], t.table[i - 1]);
  // Below the table the curve falls linearly: half a stop under its first
  // entry's luminance gives half the first entry.
  EXPECT_NEAR(t.lookup(0.18f * std::exp2(-15.0f)), t.table[0] / 2, t.table[0] * 1e-5);
  EXPECT_EQ(t.lookup(0.0f), 0.0f);
  EXPECT_EQ(t.lookup(-1.0f), 0.0f);
  EXPECT_EQ(t.lookup(NAN), 0.0f);
  // Blacks −100 still maps the ends to 0 and 1.
  const ToneMap b = ToneMap::hdr(0, 0, -100, 1);
  EXPECT_LT(b.table.front(), 1e-4f);
  EXPECT_NEAR(b.table.back(), 1.0f, 1e-6);
  // A peak of 4 lets the top reach 4.
  const ToneMap h = ToneMap::hdr(0, 0, 0, 4);
  EXPECT_NEAR(h.table.back(), 4.0f, 1e-5);
  // A NaN peak counts as 1, so the tables must match exactly.
  EXPECT_EQ(ToneMap::hdr(0, 0, 0, NAN).table, t.table);
}

TEST(ToneMap, DisplayReferredKeepsTonesBelowTheShoulder) {
  const ToneMap t = ToneMap::display_hdr(0, 0, 0, 1);
  for (const float y : {0.001f, 0.18f, 0.5f, 0.9f}) EXPECT_NEAR(t.lookup(y), y, y * 2e-3) << y;
  EXPECT_NEAR(t.lookup(1.05f), 1.0f, 1e-3);
  EXPECT_NEAR(t.lookup(2.0f), 1.0f, 1e-6);
  EXPECT_LT(ToneMap::display_hdr(0, 0, 0, 4).lookup(2.0f), 4.0f);
  // The exponential shoulder gives 0.95 + 3.05 × (1 − exp(−1.05 / 3.05)) ≈ 1.84.
  EXPECT_GT(ToneMap::display_hdr(0, 0, 0, 4).lookup(2.0f), 1.5f);
  // Contrast steepens around the pivot.
  const ToneMap c = ToneMap::display_hdr(50, 0, 0, 1);
  EXPECT_LT(c.lookup(0.05f), t.lookup(0.05f));
  EXPECT_GT(c.lookup(0.5f), t.lookup(0.5f));
}

// A valid curve: x doubles every four knots from 0.01 to about 2.15, and y rises but stays below
// 0.95.
CameraTone::Knots knots() {
  CameraTone::Knots k{};
  for (int i = 0; i < 32; ++i) {
    const float x = 0.01f * std::exp2(i * 0.25f);
    k[static_cast<std::size_t>(i)] = {x, 0.95f * x / (x + 0.2f)};
  }
  return k;
}

TEST(CameraTone, ValidationAndCurve) {
  const auto t = CameraTone::make(knots());
  ASSERT_TRUE(t);
  auto bad = knots();
  bad[31].second = 1.0f;
  EXPECT_FALSE(CameraTone::make(bad));
  bad = knots();
  bad[5].first = bad[4].first;
  EXPECT_FALSE(CameraTone::make(bad));
  bad = knots();
  bad[0].first = 0.0f;
  EXPECT_FALSE(CameraTone::make(bad));
  bad = knots();
  bad[3].second = NAN;
  EXPECT_FALSE(CameraTone::make(bad));
  EXPECT_EQ(t->apply(0.0f), 0.0f);
  EXPECT_EQ(t->apply(-2.0f), 0.0f);
  EXPECT_EQ(t->apply(INFINITY), 0.0f);
  EXPECT_NEAR(t->apply(knots()[0].first / 2), knots()[0].second / 2, 1e-7);
  const float far = t->apply(1.5f * knots()[31].first);
  EXPECT_LT(far, 1.0f);
  EXPECT_GT(far, t->apply(knots()[31].first));
  // This far out the exponential underflows to 0 and the result is exactly 1, so the bound has to
  // include 1.
  EXPECT_LE(t->apply(1e30f), 1.0f);
  EXPECT_FALSE(t->with_chroma({1, 1, 1, 1, 1, 1, 1, 4.5f}));
  const auto c = t->with_chroma({1, 1, 1, 1, 1.2f, 1.2f, 1, 1});
  ASSERT_TRUE(c);
  const ToneMap m = ToneMap::camera(*c, 0, 0, 0);
  EXPECT_EQ(m.chroma_curve[4], 1.2f);
  EXPECT_NEAR(m.chroma_scale(4.5f / 7.0f), 1.2f, 1e-6);
  // Halfway between factors 3 and 4, which are 1 and 1.2, interpolation gives 1.1.
  EXPECT_NEAR(m.chroma_scale(3.5f / 7.0f), 1.1f, 1e-6);
  // Without controls the table is the camera curve itself.
  EXPECT_NEAR(m.lookup(0.18f), c->apply(0.18f), 1e-4);
}

}  // namespace
