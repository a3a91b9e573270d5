#include "color/spline.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using color::spline::Lut1;
using color::spline::MonotoneCurve;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(MonotoneCurve, TooFewUsablePointsGiveTheIdentitySegment) {
  const std::vector<std::vector<MonotoneCurve::Point>> inputs = {
      {}, {{0.5, 0.2}}, {{0.5, 0.2}, {nan, 1}, {0.7, inf}}, {{0.3, 0.1}, {0.3 + 5e-10, 0.9}}};
  for (const auto& in : inputs) {
    const auto c = MonotoneCurve::make(in);
    EXPECT_EQ(c.xs(), (std::vector<double>{0, 1})) << in.size();
    EXPECT_EQ(c.eval(0.5), 0.5);
    EXPECT_EQ(c.eval(-1), 0.0);
    EXPECT_EQ(c.eval(2), 1.0);
  }
}

TEST(MonotoneCurve, SortingAndNearDuplicates) {
  // Sorted first, so the point at 0.5 survives although it came later.
  auto c = MonotoneCurve::make({{1, 1}, {0.5 + 5e-10, 0.9}, {0, 0}, {0.5, 0.3}});
  EXPECT_EQ(c.xs(), (std::vector<double>{0, 0.5, 1}));
  EXPECT_EQ(c.eval(0.5), 0.3);
  // Of exactly equal x, the earlier input survives; -0 sorts before +0.
  c = MonotoneCurve::make({{0.5, 0.7}, {0.5, 0.2}, {0.0, 0.4}, {-0.0, 0.1}, {1, 1}});
  EXPECT_EQ(c.ys(), (std::vector<double>{0.1, 0.7, 1}));
  EXPECT_TRUE(std::signbit(c.xs()[0]));
  // Any list of records with x and y members works too.
  struct P {
    double x, y;
  };
  const std::vector<P> recs = {{1, 0.2}, {0, 0.8}};
  EXPECT_EQ(MonotoneCurve::make(recs).ys(), (std::vector<double>{0.8, 0.2}));
}

TEST(MonotoneCurve, FritschCarlsonTangents) {
  // Steep then shallow: secants d = (8, 2/9), interior tangent (8 + 2/9) / 2.
  // Segment 0 has alpha = 1, beta = 0.51 and is kept; segment 1 has
  // alpha = 18.5, beta = 1, beyond the circle of radius 3, and is scaled by
  // tau = 3 / sqrt(alpha^2 + beta^2).
  const double d1 = 0.2 / 0.9;
  const double alpha = (8 + d1) * 0.5 / d1;
  const double tau = 3 / std::sqrt(alpha * alpha + 1);
  struct Case {
    std::vector<MonotoneCurve::Point> pts;
    std::vector<double> tangents;
  } cases[] = {
      // Secants change sign: the peak's tangent is 0.
      {{{0, 0}, {0.5, 1}, {1, 0}}, {2, 0, -2}},
      // A flat segment forces both of its tangents to 0.
      {{{0, 0}, {0.4, 0.5}, {0.6, 0.5}, {1, 1}}, {1.25, 0, 0, 1.25}},
      {{{0, 0}, {0.1, 0.8}, {1, 1}}, {8, tau * alpha * d1, tau * 1 * d1}},
  };
  for (const auto& c : cases) {
    const auto curve = MonotoneCurve::make(c.pts);
    ASSERT_EQ(curve.tangents().size(), c.tangents.size());
    for (std::size_t i = 0; i < c.tangents.size(); ++i)
      EXPECT_NEAR(curve.tangents()[i], c.tangents[i], 1e-12) << i;
  }
}

TEST(MonotoneCurve, EvaluationNeverOvershoots) {
  const auto peak = MonotoneCurve::make({{0, 0}, {0.5, 1}, {1, 0}});
  EXPECT_EQ(peak.eval(0.5), 1.0);
  const auto flat = MonotoneCurve::make({{0, 0}, {0.4, 0.5}, {0.6, 0.5}, {1, 1}});
  const auto steep = MonotoneCurve::make({{0, 0}, {0.1, 0.8}, {1, 1}});
  double prev_steep = 0;
  for (int i = 0; i <= 1000; ++i) {
    const double x = i / 1000.0;
    EXPECT_LE(peak.eval(x), 1.0);
    EXPECT_GE(peak.eval(x), 0.0);
    if (x >= 0.4 && x <= 0.6) {
      EXPECT_EQ(flat.eval(x), 0.5) << x;
    }
    const double y = steep.eval(x);
    EXPECT_GE(y, prev_steep) << x;
    EXPECT_LE(y, 1.0) << x;
    prev_steep = y;
  }
  // Knots exactly, constant outside, Hermite value between.
  const auto c = MonotoneCurve::make({{0.2, 0.1}, {0.5, 0.6}, {0.9, 0.7}});
  EXPECT_EQ(c.eval(0.5), 0.6);
  EXPECT_EQ(c.eval(0.2), 0.1);
  EXPECT_EQ(c.eval(-3), 0.1);
  EXPECT_EQ(c.eval(5), 0.7);
  // Segment 0 at t = 0.5: (y0 + y1) / 2 + h (m0 - m1) / 8.
  const auto& m = c.tangents();
  EXPECT_NEAR(c.eval(0.35), 0.35 + 0.3 * (m[0] - m[1]) / 8, 1e-15);
  EXPECT_TRUE(std::isnan(c.eval(nan)));
}

TEST(Lut1, LookupComposeAndSampling) {
  const auto id = MonotoneCurve::make({}).to_lut(1024);
  ASSERT_EQ(id.values.size(), 1024u);
  for (std::size_t i = 0; i < 1024; ++i)
    ASSERT_EQ(id.values[i], static_cast<float>(static_cast<double>(i) / 1023.0)) << i;

  const Lut1 sq = Lut1::from_fn(1024, [](float x) { return x * x; });
  EXPECT_EQ(sq.values[1023], 1.0f);
  EXPECT_EQ(sq.values[512], (512.0f / 1023.0f) * (512.0f / 1023.0f));
  const Lut1 again = id.compose(sq);
  ASSERT_EQ(again.values.size(), sq.values.size());
  for (std::size_t i = 0; i < 1024; ++i) EXPECT_NEAR(again.values[i], sq.values[i], 1e-7) << i;

  const Lut1 t{{0.0f, 0.5f, 2.0f}};
  struct Case {
    float v;
    float want;
  } cases[] = {{-0.5f, 0.0f}, {0.0f, 0.0f}, {0.25f, 0.25f}, {0.5f, 0.5f},
               {0.75f, 1.25f}, {1.0f, 2.0f}, {1.5f, 2.0f}, {INFINITY, 2.0f}};
  for (const auto& c : cases) EXPECT_EQ(t.eval(c.v), c.want) << c.v;
  EXPECT_TRUE(std::isnan(t.eval(NAN)));

  // half applied after t, t's last entry clamped to 1 before the lookup.
  const Lut1 half = Lut1::from_fn(3, [](float x) { return x / 2; });
  EXPECT_EQ(half.compose(t).values, (std::vector<float>{0.0f, 0.25f, 0.5f}));
  EXPECT_TRUE(t.compose(Lut1{}).values.empty());
}

}  // namespace
