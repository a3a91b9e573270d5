/*
 * Pins down the numeric behaviour of the geometry library: orientations on the unit square, affine
 * and projective maps, outward-rounded intervals and the diagnostic text. Results that may lose
 * digits are compared within 1e-15 or 1e-12, while values that are assigned or rounded by rule are
 * compared exactly. Many cases sit on a cut-off or feed NaN, so changing a threshold or a
 * comparison in the library shows up here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "geom/crop.hpp"
#include "geom/geom.hpp"
#include "geom/homography.hpp"
#include "geom/real.hpp"

namespace {

using geom::Orientation;
using geom::Point;
using geom::Rect;
using geom::homography::Homography;
using geom::real::Interval;

constexpr double kTiny = 4.9406564584124654e-324;
double below(double v) { return std::nextafter(v, -INFINITY); }
double above(double v) { return std::nextafter(v, INFINITY); }

TEST(Orientation, PointMapsFollowTheTable) {
  // Here x, y, 1 - x and 1 - y all differ, so the eight maps give eight different images and a
  // mix-up cannot pass.
  const Point p{0.2, 0.7};
  struct Case {
    Orientation o;
    Point want;
    bool swaps;
  };
  const Case cases[] = {
      {Orientation::Normal, {0.2, 0.7}, false},         {Orientation::FlipH, {0.8, 0.7}, false},
      {Orientation::Rotate180, {0.8, 1 - 0.7}, false},  {Orientation::FlipV, {0.2, 1 - 0.7}, false},
      {Orientation::Transpose, {0.7, 0.2}, true},       {Orientation::Rotate90, {1 - 0.7, 0.2}, true},
      {Orientation::Transverse, {1 - 0.7, 0.8}, true},  {Orientation::Rotate270, {0.7, 0.8}, true},
  };
  for (const auto& c : cases) {
    const Point got = geom::map_norm_point(c.o, p);
    EXPECT_NEAR(got.x, c.want.x, 1e-15) << geom::orientation_name(c.o);
    EXPECT_NEAR(got.y, c.want.y, 1e-15) << geom::orientation_name(c.o);
    EXPECT_EQ(geom::orientation_swaps_dims(c.o), c.swaps);
    EXPECT_EQ(geom::orientation_from_name(geom::orientation_name(c.o)), c.o);
    // EXIF numbers are the enum value plus one, so the numeric values of the enumerators matter; 0
    // and 9 lie outside the range.
    EXPECT_EQ(geom::orientation_from_exif(static_cast<int>(c.o) + 1), c.o);
  }
  EXPECT_FALSE(geom::orientation_from_name("rotate90"));
  EXPECT_FALSE(geom::orientation_from_exif(0));
  EXPECT_FALSE(geom::orientation_from_exif(9));
}

// Turning as one and then another is turning as their product, for every
// pair (a point off every axis tells them apart).
TEST(Orientation, ThenIsTheProduct) {
  const Point p{0.2, 0.7};
  for (Orientation a : geom::kAllOrientations) {
    for (Orientation b : geom::kAllOrientations) {
      const Point want = geom::map_norm_point(b, geom::map_norm_point(a, p));
      const Point got = geom::map_norm_point(geom::orientation_then(a, b), p);
      EXPECT_NEAR(got.x, want.x, 1e-15) << geom::orientation_name(a) << " then " << geom::orientation_name(b);
      EXPECT_NEAR(got.y, want.y, 1e-15) << geom::orientation_name(a) << " then " << geom::orientation_name(b);
    }
  }
  EXPECT_EQ(geom::orientation_then(Orientation::Rotate90, Orientation::Rotate90), Orientation::Rotate180);
}

TEST(Orientation, MapNormRect) {
  // Rotate90 takes (x, y) to (1 - y, x), so corners (0.1, 0.2) and (0.3, 0.5) land on (0.8, 0.1)
  // and (0.5, 0.3); the x values must then be sorted to keep x0 <= x1.
  const Rect r = geom::map_norm_rect(Orientation::Rotate90, {0.1, 0.2, 0.3, 0.5});
  EXPECT_NEAR(r.x0, 0.5, 1e-15);
  EXPECT_NEAR(r.y0, 0.1, 1e-15);
  EXPECT_NEAR(r.x1, 0.8, 1e-15);
  EXPECT_NEAR(r.y1, 0.3, 1e-15);
  EXPECT_EQ(geom::map_norm_rect(Orientation::Transverse, {0, 0, 1, 1}), (Rect{0, 0, 1, 1}));
  // A NaN edge gives way to its finite partner, so the rectangle collapses to zero width at 0.4
  // and does not carry NaN on.
  const Rect n = geom::map_norm_rect(Orientation::Normal, {NAN, 0.2, 0.4, 0.6});
  EXPECT_EQ(n.x0, 0.4);
  EXPECT_EQ(n.x1, 0.4);
}

TEST(Affine, InverseThresholdsAndRotation) {
  // The coefficients run by column: x' = 2x + 5y + 11 and y' = 3x + 7y + 13. The determinant is
  // 2*7 - 5*3 = -1, which keeps the expected inverse in whole numbers.
  const auto inv = geom::Affine{{2, 3, 5, 7, 11, 13}}.inverse();
  ASSERT_TRUE(inv);
  const double want[6] = {-7, 3, 5, -2, 12, -7};
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(inv->c[i], want[i], 1e-12);
  EXPECT_TRUE((geom::Affine{{1e-150, 0, 0, 1e-150, 0, 0}}.inverse()));
  EXPECT_FALSE((geom::Affine{{1e-151, 0, 0, 1e-151, 0, 0}}.inverse()));
  EXPECT_FALSE((geom::Affine{{NAN, 0, 0, 1, 0, 0}}.inverse()));
  // (11, 20) is one unit to the right of the centre (10, 20), so its image is the centre plus
  // (cos, sin).
  const Point q = geom::Affine::rotate_about(0.5, 10, 20).apply(11, 20);
  EXPECT_NEAR(q.x, 10 + std::cos(0.5), 1e-12);
  EXPECT_NEAR(q.y, 20 + std::sin(0.5), 1e-12);
}

TEST(Homography, FromQuads) {
  const std::array<Point, 4> unit{{{0, 0}, {1, 0}, {1, 1}, {0, 1}}};
  const auto id = Homography::from_quads(unit, unit);
  ASSERT_TRUE(id);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(id->m[i], Homography::identity().m[i], 1e-15);
  EXPECT_EQ(id->m[8], 1.0);

  // Not a parallelogram, so an affine map could not hit all four corners and the perspective terms
  // m[6] and m[7] have to work.
  const std::array<Point, 4> dst{{{0.1, 0.2}, {0.9, 0.1}, {1.0, 0.8}, {0.0, 1.1}}};
  const auto h = Homography::from_quads(unit, dst);
  ASSERT_TRUE(h);
  for (int i = 0; i < 4; ++i) {
    const Point p = h->apply(unit[i].x, unit[i].y);
    EXPECT_NEAR(p.x, dst[i].x, 1e-12);
    EXPECT_NEAR(p.y, dst[i].y, 1e-12);
  }
  const std::array<Point, 4> collinear{{{0, 0}, {1, 1}, {2, 2}, {3, 3}}};
  EXPECT_FALSE(Homography::from_quads(unit, collinear));
  const std::array<Point, 4> three{{{0, 0}, {1, 0}, {2, 0}, {0, 1}}};
  EXPECT_FALSE(Homography::from_quads(three, unit));
  std::array<Point, 4> nan = unit;
  nan[2].y = NAN;
  EXPECT_FALSE(Homography::from_quads(nan, unit));
}

TEST(Homography, ProductApplyAndInverse) {
  const Homography a{{1.1, 0.2, 3, -0.1, 0.9, 2, 0.001, 0.002, 1}};
  const Homography b{{0.8, -0.3, 1, 0.25, 1.2, -4, -0.003, 0.001, 1.1}};
  const Point p = a.mul(b).apply(5, 7);
  const Point bp = b.apply(5, 7);
  const Point q = a.apply(bp.x, bp.y);
  EXPECT_NEAR(p.x, q.x, 1e-12);
  EXPECT_NEAR(p.y, q.y, 1e-12);

  // w is 0 here and apply replaces it with 1e-300, so (1, 2) goes to (1e300, 2e300) instead of
  // infinity.
  const Point far = Homography{{1, 0, 0, 0, 1, 0, 0, 0, 0}}.apply(1, 2);
  EXPECT_DOUBLE_EQ(far.x, 1e300);
  EXPECT_DOUBLE_EQ(far.y, 2e300);

  // The determinant overflows to infinity and is refused. The next matrix has one near 1e-300,
  // right at the limit, and its inverse has entries of 1e100, hence the division before comparing.
  EXPECT_FALSE((Homography{{1e200, 0, 0, 0, 1e200, 0, 0, 0, 1}}.inverse()));
  const auto inv = Homography{{1e-100, 0, 0, 0, 1e-100, 0, 0, 0, 1e-100}}.inverse();
  ASSERT_TRUE(inv);
  EXPECT_NEAR(inv->m[0] / 1e100, 1.0, 1e-12);
  EXPECT_NEAR(inv->m[8] / 1e100, 1.0, 1e-12);
  const auto ai = a.inverse();
  ASSERT_TRUE(ai);
  const Point back = ai->apply(a.apply(3, 4).x, a.apply(3, 4).y);
  EXPECT_NEAR(back.x, 3, 1e-12);
  EXPECT_NEAR(back.y, 4, 1e-12);
}

TEST(Interval, OutwardRoundingAndInvalidResults) {
  const Interval sum = Interval{1, 2} + Interval{3, 4};
  EXPECT_EQ(sum.lo, below(4));
  EXPECT_EQ(sum.hi, above(6));
  const Interval zero = Interval{0, 0} * 5.0;
  EXPECT_EQ(zero.lo, -kTiny);
  EXPECT_EQ(zero.hi, kTiny);
  EXPECT_FALSE((Interval{1, 2} / Interval{-1, 1}).valid());
  EXPECT_FALSE((Interval{1, 2} / Interval{0, 1}).valid());
  EXPECT_FALSE((Interval{1, 2} / 0.0).valid());
  const Interval neg = Interval{1, 2} * -1.0;
  EXPECT_EQ(neg.lo, below(-2));
  EXPECT_EQ(neg.hi, above(-1));
  // The negative part is cut to 0 before the root; rounding outward then puts the lower bound just
  // under zero.
  const Interval s = geom::real::sqrt_nonneg(Interval{-4, 9});
  EXPECT_EQ(s.lo, -kTiny);
  EXPECT_EQ(s.hi, above(3));
  EXPECT_FALSE(geom::real::sqrt_nonneg(Interval{-4, -1}).valid());
  const Interval c = geom::real::clamp_range(Interval{2, 3}, 0, 1);
  EXPECT_EQ(c.lo, 1.0);
  EXPECT_EQ(c.hi, 1.0);
  EXPECT_FALSE(geom::real::clamp_range(Interval{2, 3}, 1, 0).valid());
  EXPECT_FALSE((Interval::invalid() + Interval{1, 1}).valid());
  EXPECT_FALSE((Interval{1e308, 1e308} * Interval{10, 10}).valid());
  // With crossed limits the double version returns its input, whereas the Interval version above
  // gives the invalid interval.
  EXPECT_EQ(geom::real::clamp_range(5.0, 1.0, 0.0), 5.0);
  EXPECT_TRUE(std::isnan(geom::real::clamp_range(NAN, 0.0, 1.0)));
}

TEST(Geometry, DiagnosticText) {
  EXPECT_EQ(geom::to_string(Point{1, 2.5}), "Point { x: 1.0, y: 2.5 }");
  EXPECT_EQ(geom::to_string(Orientation::Rotate90), "Rotate90");
  EXPECT_EQ(geom::crop::to_string(geom::crop::CropGeometry{}),
            "CropGeometry { rect: Rect { x0: 0.0, y0: 0.0, x1: 1.0, y1: 1.0 }, angle: 0.0 }");
}

}  // namespace
