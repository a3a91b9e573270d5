/*
 * Pins the temperature and tint conversions to known numbers, then checks properties that should
 * hold along the whole locus: continuity at the joints, round trips and neutral whites. Tolerances
 * differ on purpose, being tight where the arithmetic should agree and loose where the
 * approximation itself has a step or a bend. Out-of-range and NaN inputs are covered as defined
 * results, not as errors.
 */
#include "color/cct.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace color::cct;
using color::Mat3;
using color::RgbSpace;
using color::Xy;

TEST(Cct, TemperatureAndTintOfKnownWhites) {
  struct Case {
    Xy white;
    double temp;
    double tint;
  } cases[] = {
      {{0.3127, 0.329}, 6502, 9.52},   // D65
      {{0.3457, 0.3585}, 4997, 9.48},  // D50
      {{0.44757, 0.40745}, 2848, -0.23},
      {{0.2, 0.2}, 50000, 34.6},  // beyond the searched range: saturates
  };
  for (const auto& c : cases) {
    const auto tt = xy_to_temp_tint(c.white);
    // Temperatures are compared after rounding to whole kelvin, so the table holds integers.
    EXPECT_EQ(std::round(tt.temp), c.temp) << c.white.x << " " << tt.temp;
    EXPECT_NEAR(tt.tint, c.tint, 0.05) << c.white.x;
  }
  const auto nan = xy_to_temp_tint({std::numeric_limits<double>::quiet_NaN(), 0.3});
  EXPECT_TRUE(nan.temp >= 1000 && nan.temp <= 50000);
  // The search ignores NaN distances and still yields a temperature, while the tint is computed
  // from the white itself and so carries the NaN through.
  EXPECT_TRUE(std::isnan(nan.tint));
}

TEST(Cct, WhiteOfTemperatureAndTint) {
  const Xy w = temp_tint_to_xy(6500, 0);
  EXPECT_NEAR(w.x, 0.3134941, 1e-7);
  EXPECT_NEAR(w.y, 0.3236625, 1e-7);
  // Fixes the sign convention: positive tint raises v and negative tint lowers it.
  EXPECT_GT(xy_to_uv(temp_tint_to_xy(6500, 20)).v, xy_to_uv(w).v);
  EXPECT_LT(xy_to_uv(temp_tint_to_xy(6500, -20)).v, xy_to_uv(w).v);

  // Below 1000 K everything is the white of 1000 K and the tint does nothing.
  const Xy k1000 = uv_to_xy(locus_uv(1000));
  for (double t : {999.0, 500.0, 0.0, std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_EQ(locus_uv(t).u, locus_uv(1000).u) << t;
    EXPECT_EQ(locus_uv(t).v, locus_uv(1000).v) << t;
  }
  for (double t : {999.0, 500.0}) {
    // Exact equality works because the normal is zero here, so any finite tint adds nothing to the
    // 1000 K point.
    EXPECT_EQ(temp_tint_to_xy(t, 80), k1000) << t;
    EXPECT_EQ(temp_tint_to_xy(t, -80), k1000) << t;
  }
}

TEST(Cct, LocusAnchorsAndContinuity) {
  const Xy a = uv_to_xy(locus_uv(1667));
  EXPECT_NEAR(a.x, 0.5646383046146513, 1e-14);
  EXPECT_NEAR(a.y, 0.40288714347586374, 1e-14);
  const Xy b = uv_to_xy(locus_uv(24500));
  EXPECT_NEAR(b.x, 0.25278164363997996, 1e-14);
  EXPECT_NEAR(b.y, 0.25267875572454235, 1e-14);
  struct Case {
    double t;
    double tol;
  } joints[] = {{1667, 1e-9}, {25000, 1e-9}, {2222, 2e-4}, {4000, 2e-4}};
  for (const auto& j : joints) {
    // The relative step is tiny, about 4e-9 K at 4000 K, so a difference shows a jump and not the
    // slope of the curve.
    const Uv lo = locus_uv(j.t * (1 - 1e-12));
    const Uv hi = locus_uv(j.t * (1 + 1e-12));
    EXPECT_NEAR(lo.u, hi.u, j.tol) << j.t;
    EXPECT_NEAR(lo.v, hi.v, j.tol) << j.t;
  }
}

TEST(Cct, RoundTrips) {
  // The list reaches both linear extensions and the two ends of the search range, 1000 K and 50000
  // K.
  for (double t : {1000.0, 1200.0, 1667.0, 2000.0, 2222.0, 2848.0, 4000.0, 5000.0, 6500.0,
                   10000.0, 24000.0, 30000.0, 50000.0}) {
    const auto tt = xy_to_temp_tint(temp_tint_to_xy(t, 0));
    EXPECT_NEAR(tt.temp, t, 1e-4) << t;
    EXPECT_NEAR(tt.tint, 0, 1e-6) << t;
  }
  // Off the locus the finite-difference normal costs a little accuracy.
  for (double t : {2000.0, 3000.0, 5000.0, 6500.0, 10000.0}) {
    for (double tint : {-150.0, 150.0}) {
      const auto tt = xy_to_temp_tint(temp_tint_to_xy(t, tint));
      EXPECT_NEAR(tt.temp, t, 0.1) << t << " " << tint;
      EXPECT_NEAR(tt.tint, tint, 0.01) << t << " " << tint;
    }
  }
  // At 4000 K two spline pieces meet and the normal straddles the joint; the
  // locus bends more towards 20000 K.
  struct Case {
    double t;
    // The expected signed error in kelvin: a white made at 4000 K with tint 150 reads back as
    // about 4011.96 K. Pinning it makes a change in the normal or the search visible.
    double drift;
  } cases[] = {{4000, 11.96}, {20000, -0.305}};
  for (const auto& c : cases) {
    const auto tt = xy_to_temp_tint(temp_tint_to_xy(c.t, 150));
    EXPECT_NEAR(tt.temp - c.t, c.drift, 0.01) << c.t;
    EXPECT_NEAR(tt.tint, 150, 0.01) << c.t;
  }
}

TEST(Cct, WhiteBalanceMatrixNeutralisesTheWhite) {
  // Adapting a white to itself must give the identity.
  const Mat3 own = wb_matrix(RgbSpace::REC2020, RgbSpace::REC2020.white);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(own[r][c], r == c ? 1.0 : 0.0, 1e-12);

  for (double t : {2800.0, 4500.0, 9000.0}) {
    const Xy w = temp_tint_to_xy(t, 10);
    // The white, expressed in the space's RGB, is sent through its own matrix: equal channels show
    // it became neutral, and the 1.0 below also fixes its level.
    const auto rgb = RgbSpace::REC2020.from_xyz().apply(w.unit());
    const auto out = wb_matrix(RgbSpace::REC2020, w).apply(rgb);
    EXPECT_NEAR(out[0], out[1], 1e-12) << t;
    EXPECT_NEAR(out[2], out[1], 1e-12) << t;
    EXPECT_NEAR(out[1], 1.0, 1e-12) << t;
  }
}

}  // namespace
