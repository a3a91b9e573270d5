/*
 * Checks the upright correction from the bottom up: vanishing points and levelling on hand-made
 * segments, then the solvers, then edge detection and caching on generated pictures. Geometry
 * cases use centred units with y growing downward, and their expected values follow from the
 * angles put in. The picture-based cases go through analyze_source, which keeps its results in a
 * cache shared by the whole process. They therefore use different brightness values where they
 * need separate entries.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "develop/settings.hpp"
#include "pipeline/source.hpp"
#include "pipeline/upright.hpp"

namespace {

using develop::settings::DevelopSettings;
using develop::settings::Upright;
using geom::Point;
using geom::homography::Homography;
using pipeline::upright::Analysis;
using pipeline::upright::Segment;
using pipeline::upright::VanishingPoint;
namespace up = pipeline::upright;

constexpr double kDeg = 3.14159265358979323846 / 180.0;

// A segment of `length` through `centre` at `degrees` from the x axis
// (positive angles fall to the right, y grows downward).
Segment seg(Point centre, double degrees, double length) {
  const double dx = std::cos(degrees * kDeg) * length / 2, dy = std::sin(degrees * kDeg) * length / 2;
  return {{centre.x - dx, centre.y - dy}, {centre.x + dx, centre.y + dy}};
}

// Compares the nine entries as they stand, so two matrices that differ just by a common scale
// don't match.
void expect_h(const Homography& got, const Homography& want, double tol, const char* what) {
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(got.m[i], want.m[i], tol) << what << " [" << i << "]";
}

TEST(Upright, VanishingPointsOfFewSegments) {
  EXPECT_FALSE(up::vanishing_point({seg({0, 0}, 90, 1)}));
  // Two parallel verticals meet at infinity, straight down the y axis.
  const std::vector<Segment> parallel{seg({-0.3, 0}, 90, 0.8), seg({0.3, 0}, 90, 0.8)};
  const auto vp = up::vanishing_point(parallel);
  ASSERT_TRUE(vp);
  EXPECT_NEAR(vp->first.w, 0, 1e-12);
  EXPECT_NEAR(std::abs(vp->first.y), 1, 1e-12);
  // The score is the summed length of the supporting segments, here twice 0.8.
  EXPECT_NEAR(vp->second, 1.6, 1e-12);
  EXPECT_FALSE(up::reliable(parallel, vp->first, true));  // only two inliers
  // Collinear segments give no point.
  EXPECT_FALSE(up::vanishing_point({seg({0, -0.5}, 90, 0.4), seg({0, 0.5}, 90, 0.4)}));
}

TEST(Upright, ReliabilityWantsADistantWellSpreadPoint) {
  // Five verticals converging on (0, 6): reliable. The same lines meeting
  // 1.5 units from the centre: never reliable.
  auto towards = [](Point vp, double spread) {
    std::vector<Segment> out;
    for (int i = 0; i < 5; ++i) {
      const Point top{-spread + i * spread / 2, -0.6};
      // Stops each segment 0.9 below its top, so all run from y = -0.6 to 0.3 whatever the target.
      const double t = 0.9 / (vp.y - top.y);
      out.push_back({top, {top.x + (vp.x - top.x) * t, top.y + (vp.y - top.y) * t}});
    }
    return out;
  };
  const auto far = towards({0, 6}, 0.5);
  const auto vp = up::vanishing_point(far);
  ASSERT_TRUE(vp);
  EXPECT_NEAR(vp->first.x / vp->first.w, 0, 1e-9);
  EXPECT_NEAR(vp->first.y / vp->first.w, 6, 1e-9);
  EXPECT_TRUE(up::reliable(far, vp->first, true));
  // Five inliers with midpoints spread over about 0.79 meet the other conditions, so the distance
  // of 1.5, below the limit of 2, is what fails.
  const auto near = towards({0, 1.5}, 0.5);
  const auto vp2 = up::vanishing_point(near);
  ASSERT_TRUE(vp2);
  EXPECT_FALSE(up::reliable(near, vp2->first, true));
  // Refinement finds the same point from the inliers alone.
  const VanishingPoint r = up::refine_vp(far);
  EXPECT_NEAR(r.y / r.w, 6, 1e-9);
}

TEST(Upright, LevelAngle) {
  struct Case {
    const char* what;
    std::vector<Segment> verticals, horizontals;
    std::optional<double> want;
  };
  // The wanted value is the correcting rotation in degrees, so its sign is opposite to a
  // horizontal's tilt. With equal tilts of 0° and 10°, the first reaches half the length on its
  // own and also has half within 2°. The reversed segment measures about -177°, which folds to
  // +3°.
  const Case cases[] = {
      {"three tilts disagree", {}, {seg({0, 0}, 0, 1), seg({0, 0.2}, 5, 1), seg({0, 0.4}, 10, 1)}, std::nullopt},
      {"two tilts: the first reaches half", {}, {seg({0, 0}, 0, 1), seg({0, 0.2}, 10, 1)}, 0.0},
      {"vertical leaning right", {{{0, -0.5}, {std::sin(4 * kDeg), -0.5 + std::cos(4 * kDeg)}}}, {}, 4.0},
      {"horizontal falling right", {}, {seg({0, 0}, 3, 1)}, -3.0},
      {"reversed ends", {}, {{{0.5, 0.0261}, {-0.5, -0.0261}}}, -std::atan2(0.0522, 1) / kDeg},
      {"nothing", {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = up::level_angle(c.verticals, c.horizontals);
    // Ends the test on a mismatch, so the dereference below is reached just when both values
    // exist.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (got) {
      EXPECT_NEAR(*got, *c.want, 1e-9) << c.what;
    }
  }
}

TEST(Upright, SolveModes) {
  Analysis tilt3;
  tilt3.horizontals = {seg({0, 0}, 3, 1)};
  expect_h(up::solve(Upright::Auto, tilt3), up::levelling(-3), 1e-15, "auto levels 3");
  Analysis tilt7;
  // Beyond the 5° up to which auto levels, but level mode has no such bound.
  tilt7.horizontals = {seg({0, 0}, 7, 1)};
  EXPECT_EQ(up::solve(Upright::Auto, tilt7), Homography::identity());
  expect_h(up::solve(Upright::Level, tilt7), up::levelling(-7), 1e-15, "level 7");
  EXPECT_EQ(up::solve(Upright::Off, tilt7), Homography::identity());
  EXPECT_EQ(up::solve(Upright::Guided, tilt7), Homography::identity());

  // A vertical point tilted 6° that the horizontals (levelling by 1°) do
  // not confirm is ignored: auto only levels.
  Analysis distrust;
  // The point asks for 6° and the horizontals for 1°; the gap of 5° exceeds the 3° allowed.
  distrust.vertical_vp = VanishingPoint{std::sin(6 * kDeg), std::cos(6 * kDeg), 0};
  distrust.horizontals = {seg({0, 0}, -1, 1)};
  expect_h(up::solve(Upright::Auto, distrust), up::levelling(1), 1e-15, "distrusted");

  // Both points needing a 22° turn: auto falls back to the vertical
  // correction (none needed here), full applies the turn.
  Analysis turn;
  turn.vertical_vp = VanishingPoint{0, 1, 0};
  // Built so that dividing by the focal length of 1.5 gives the direction (cos 22°, 0, sin 22°).
  // With the vertical point at infinity the focal length stays at 1.5, and the rotation is 22°,
  // just over auto's limit of 20°.
  const double n = std::hypot(1.5 * std::cos(22 * kDeg), std::sin(22 * kDeg));
  turn.horizontal_vp = VanishingPoint{1.5 * std::cos(22 * kDeg) / n, 0, std::sin(22 * kDeg) / n};
  expect_h(up::solve(Upright::Auto, turn), Homography::identity(), 1e-12, "auto refuses 22");
  const Homography full = up::solve(Upright::Full, turn);
  // This entry carries the perspective; its size should be about sin 22° / 1.5, or 0.25. Pure
  // levelling would leave it at zero.
  EXPECT_GT(std::abs(full.m[6]), 0.1);
  const Point c = full.apply(0, 0);
  EXPECT_NEAR(c.x, 0, 1e-12);
  EXPECT_NEAR(c.y, 0, 1e-12);

  // Vertical mode straightens converging verticals: their images become
  // parallel and vertical.
  Analysis conv;
  conv.vertical_vp = VanishingPoint{0, 6 / std::hypot(6, 1), 1 / std::hypot(6, 1)};
  const Homography v = up::solve(Upright::Vertical, conv);
  // The second point lies on the line from (-0.5, -0.5) to the vanishing point (0, 6): one unit
  // down out of 6.5 moves it by 0.5 / 6.5 in x.
  const Point a0 = v.apply(-0.5, -0.5), a1 = v.apply(-0.5 + 0.5 * (1.0 / 6.5), 0.5);
  EXPECT_NEAR(a0.x, a1.x, 1e-9);
}

// Guides are sorted by their own angle, so the order in which kinds are mixed doesn't matter. In
// the case with one of each, the horizontal's length of 1.2 is more than half the vertical's 1, so
// its 1° tilt decides and gives -1.
TEST(Upright, GuidedSolving) {
  const Segment v1{{-0.5, -0.6}, {-0.45, 0.6}}, v2{{0.5, -0.6}, {0.45, 0.6}};
  const Segment h1{{-0.6, -0.4}, {0.6, -0.42}}, h2{{-0.6, 0.4}, {0.6, 0.43}};
  const Homography four = up::solve_guided({v1, h1, v2, h2});
  EXPECT_NE(four, Homography::identity());
  // A guide without length must not use up one of the four places; if it did, h2 would be dropped.
  EXPECT_EQ(up::solve_guided({Segment{{0.1, 0.1}, {0.1, 0.1}}, v1, h1, v2, h2}), four);
  // A fifth guide is ignored. At 45° it would otherwise count as a vertical and change the result.
  EXPECT_EQ(up::solve_guided({v1, h1, v2, h2, seg({0, 0}, 45, 1)}), four);
  // One vertical and one horizontal guide only level.
  expect_h(up::solve_guided({seg({0, 0}, 92, 1), seg({0, 0.3}, 1, 1.2)}), up::levelling(-1), 1e-12, "one each");
  // Two verticals alone straighten them.
  const Homography vv = up::solve_guided({v1, v2});
  // Equal x at both mapped ends means that the guide has become vertical.
  EXPECT_NEAR(vv.apply(v1.p0.x, v1.p0.y).x, vv.apply(v1.p1.x, v1.p1.y).x, 1e-9);
  // Two horizontals alone make them horizontal.
  const Homography hh = up::solve_guided({h1, h2});
  EXPECT_NEAR(hh.apply(h2.p0.x, h2.p0.y).y, hh.apply(h2.p1.x, h2.p1.y).y, 1e-9);
}

TEST(Upright, HomographyFromSettings) {
  DevelopSettings s;
  EXPECT_EQ(up::homography(s, 4000, 3000), Homography::identity());
  s.geometry.upright = Upright::Auto;
  // An automatic mode without a stored transform changes nothing, since homography doesn't look at
  // the picture.
  EXPECT_EQ(up::homography(s, 4000, 3000), Homography::identity());
  const Homography stored{{1, 0.1, 0, 0, 1, 0, 0, 0, 1}};
  s.geometry.upright_transform = stored;
  EXPECT_EQ(up::homography(s, 4000, 3000), stored);
  s.geometry.upright = Upright::Guided;
  // Guides in fractions: a line leaning 2° in a 4000 × 3000 image.
  const double dx = std::tan(2 * kDeg) * 0.8 * 3000 / 4000;
  // The line spans 0.8 of the height, 2400 pixels, and its sideways shift is divided by the width
  // because x is a fraction of that. The transform stored above is still set, but guided mode
  // doesn't use it.
  s.geometry.guides = {{Point{0.5, 0.1}, Point{0.5 + dx, 0.9}}};
  expect_h(up::homography(s, 4000, 3000), up::levelling(2), 1e-12, "guided");
}

TEST(Upright, RotationHomographyAndNormalising) {
  const up::Mat3 r = up::solve_vertical(VanishingPoint{0.2, 0.9, 0.1});
  const Homography h = up::centre_and_normalise(up::rotation_homography(r, 1.5));
  const Point c = h.apply(0, 0);
  EXPECT_NEAR(c.x, 0, 1e-15);
  EXPECT_NEAR(c.y, 0, 1e-15);
  const Point d = h.apply(1e-4, 0), e = h.apply(0, 1e-4);
  // The area spanned by the two small steps, relative to the original, must be 1 after
  // normalising.
  EXPECT_NEAR(std::abs(e.y * d.x - e.x * d.y) / 1e-8, 1, 1e-6);
  // A point straight up is the same vertical as one straight down, so no rotation is needed.
  EXPECT_EQ(up::solve_vertical(VanishingPoint{0, -1, 0}), (up::Mat3{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}));
}

TEST(Upright, AnalysisSize) {
  EXPECT_EQ(up::analysis_size(10, 2000), (std::pair<std::uint64_t, std::uint64_t>{5, 1024}));
  EXPECT_EQ(up::analysis_size(500, 500), (std::pair<std::uint64_t, std::uint64_t>{1024, 1024}));
  EXPECT_EQ(up::analysis_size(3000, 2000), (std::pair<std::uint64_t, std::uint64_t>{1024, 683}));
  EXPECT_EQ(up::analysis_size(2000, 3000), (std::pair<std::uint64_t, std::uint64_t>{683, 1024}));
}

// A building-like picture: dark vertical bars leaning towards a point below
// the picture, on a light ground, plus a horizontal band.
raster::Image<raster::Rgb> building(std::uint64_t w, std::uint64_t h, float light) {
  return raster::Image<raster::Rgb>::from_fn(w, h, [&](std::uint64_t x, std::uint64_t y) {
    const double u = (x + 0.5) / w - 0.5, v = (y + 0.5) / h;
    const double lean = 1.0 - 0.15 * v;  // bars converge downward
    // Gives six bars across the width, each a quarter of a period wide. The 60 keeps the argument
    // of fmod positive, as a negative one would give negative remainders and widen the bars.
    const double k = std::fmod(u / lean * 6 + 60.25, 1.0);
    const bool bar = k < 0.25;
    const bool band = std::abs(v - 0.3) < 0.02;
    // Light scales bars and ground alike, which alters the pixel values, and so the cache key, but
    // not where the edges are.
    const float val = (bar || band) ? 0.05f * light : 0.6f * light;
    return raster::Rgb{val, val, val};
  });
}

TEST(Upright, DetectsSegmentsOfStraightEdges) {
  // One pixel below the minimum side of 16. The flat picture after it is large enough but has no
  // gradients.
  EXPECT_TRUE(up::detect_segments(raster::Image<float>::filled(15, 200, 0.5f)).empty());
  EXPECT_TRUE(up::detect_segments(raster::Image<float>::filled(200, 200, 0.5f)).empty());
  // One vertical step edge along x = 100 between rows 20 and 236.
  const auto edge = raster::Image<float>::from_fn(256, 256, [](std::uint64_t x, std::uint64_t y) {
    // The block reaches the right border, so it has just three edges: left, top and bottom.
    return (x >= 100 && y >= 20 && y < 236) ? 1.0f : 0.0f;
  });
  const auto segs = up::detect_segments(edge);
  const Segment* vertical = nullptr;
  int horizontal = 0;
  for (const auto& s : segs) {
    if (up::angle_from_vertical(s) < 0.5) vertical = &s;
    if (up::angle_from_vertical(s) > 89.5) ++horizontal;
  }
  ASSERT_TRUE(vertical);
  EXPECT_EQ(horizontal, 2);  // the top and bottom edges of the block
  EXPECT_NEAR(vertical->p0.x, (100 - 128) / 128.0, 0.02);
  // The edge is 216 rows tall; the margin allows for corner pixels that go to the horizontal
  // edges.
  EXPECT_GT(vertical->length(), 190 / 128.0);
}

TEST(Upright, AnalysisOfASourceIsCachedByPixelsOpticsAndOrientation) {
  const auto src = building(480, 360, 1.0f);
  const pipeline::SourceInfo info;
  DevelopSettings s;
  const auto key = up::analysis_key(src, s);
  DevelopSettings exposure = s;
  exposure.light.exposure = 1.5;
  // Neither exposure nor crop is part of the key, unlike the lens distortion and the orientation
  // changed below.
  exposure.crop.geometry.rect = {0.1, 0.1, 0.8, 0.9};
  EXPECT_EQ(up::analysis_key(src, exposure), key);
  DevelopSettings lens = s;
  lens.optics.distortion = 10;
  EXPECT_NE(up::analysis_key(src, lens), key);
  DevelopSettings turned = s;
  turned.orientation = geom::Orientation::Rotate90;
  EXPECT_NE(up::analysis_key(src, turned), key);

  const Analysis a = up::analyze_source(src, info, s);
  EXPECT_GE(a.verticals.size(), 4u);
  EXPECT_TRUE(a.vertical_vp);
  ASSERT_TRUE(up::cached_analysis(key));
  EXPECT_EQ(*up::cached_analysis(key), a);
  // The key is the same, so this is answered from the cache.
  EXPECT_EQ(up::analyze_source(src, info, exposure), a);

  // Eight more photos push the first one out.
  for (int i = 1; i <= 8; ++i) {
    // Each brightness gives a new key. As the cache holds eight entries and drops the oldest
    // first, the entry is gone after the loop, whatever earlier tests left behind.
    const auto other = building(480, 360, 1.0f + 0.1f * i);
    up::analyze_source(other, info, s);
  }
  EXPECT_FALSE(up::cached_analysis(key));
}

TEST(Upright, ResolveAndAutoTransform) {
  const auto src = building(480, 360, 0.7f);
  const pipeline::SourceInfo info;
  DevelopSettings s;
  s.geometry.upright = Upright::Vertical;
  const auto resolved = up::resolve(src, info, s);
  ASSERT_TRUE(resolved.is_copy());
  ASSERT_TRUE(resolved->geometry.upright_transform);
  EXPECT_NE(*resolved->geometry.upright_transform, Homography::identity());
  for (double v : resolved->geometry.upright_transform->m) EXPECT_TRUE(std::isfinite(v));
  // Exact equality is expected because both calls solve the same analysis for the same mode.
  EXPECT_EQ(*resolved->geometry.upright_transform, up::auto_transform(src, info, s, Upright::Vertical));

  DevelopSettings stored = s;
  // Even a stored identity counts as a transform, so nothing is solved.
  stored.geometry.upright_transform = Homography::identity();
  EXPECT_FALSE(up::resolve(src, info, stored).is_copy());
  DevelopSettings off = s;
  off.set_section_enabled("geometry", false);
  EXPECT_FALSE(up::resolve(src, info, off).is_copy());
  DevelopSettings guided = s;
  guided.geometry.upright = Upright::Guided;
  EXPECT_FALSE(up::resolve(src, info, guided).is_copy());
  EXPECT_EQ(up::auto_transform(src, info, s, Upright::Off), Homography::identity());
  EXPECT_EQ(up::auto_transform(src, info, s, Upright::Guided), Homography::identity());
}

}  // namespace
