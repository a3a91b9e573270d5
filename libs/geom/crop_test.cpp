/*
 * Checks the homography solver, the crop operations and the handle dragging against fixed numbers,
 * mostly on a 4000 × 3000 image. Table-driven tests list inputs beside expected rectangles, and
 * expect_rect compares the edges with a tolerance chosen for how precisely the expected values are
 * written. Exact equality is kept for results that must come back untouched, such as rejected
 * input or a crop that already fits. The tests share only constants and that helper, so they can
 * run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "geom/crop.hpp"
#include "geom/crop_drag.hpp"
#include "geom/homography.hpp"

namespace {

using geom::Point;
using geom::Rect;
using geom::crop::CropGeometry;
using geom::crop_drag::CropHandle;

constexpr double W = 4000;
constexpr double H = 3000;

// The label is printed on failure, which tells table rows apart.
void expect_rect(const Rect& got, const Rect& want, double tol, const char* what) {
  EXPECT_NEAR(got.x0, want.x0, tol) << what;
  EXPECT_NEAR(got.y0, want.y0, tol) << what;
  EXPECT_NEAR(got.x1, want.x1, tol) << what;
  EXPECT_NEAR(got.y1, want.y1, tol) << what;
}

// Exact solutions of the four-point system, computed in rational
// arithmetic; cv2.getPerspectiveTransform solves the same system and agrees
// to rounding.
TEST(Homography, FromQuadsMatchesExactSolutions) {
  struct Case {
    std::array<Point, 4> src, dst;
    std::array<double, 9> want;
  };
  const Case cases[] = {
      {{{{0, 0}, {1, 0}, {1, 1}, {0, 1}}},
       {{{0.1, 0.2}, {0.9, 0.1}, {1.0, 0.8}, {0.0, 1.1}}},
       {0.9726027397260274, -0.1, 0.1, -0.08082191780821918, 0.6589041095890412, 0.2, 0.19178082191780826,
        -0.2191780821917808, 1.0}},
      {{{{0, 0}, {4000, 0}, {4000, 3000}, {0, 3000}}},
       {{{120, 80}, {3900, -40}, {4100, 3050}, {-60, 2900}}},
       {0.8639400673715729, -0.0582530176850379, 120.0, -0.02916861607560588, 0.8555625214434983, 80.0,
        -2.0784598109853094e-05, -2.911637191603506e-05, 1.0}},
      {{{{10, 20}, {300, 15}, {320, 240}, {5, 260}}},
       {{{0, 0}, {100, 0}, {100, 100}, {0, 100}}},
       {0.32748594657927665, 0.006822623887068263, -3.4113119435341317, 0.007882296916199754, 0.4571732211395857,
        -9.222287391953712, -0.00018757285374520664, 0.00037599800060739136, 1.0}},
  };
  for (const auto& c : cases) {
    const auto h = geom::homography::Homography::from_quads(c.src, c.dst);
    ASSERT_TRUE(h);
    // The tolerance is absolute up to magnitude 1 and relative above it: the entry 120 may differ
    // by 1.2e-10, the tiny perspective terms by 1e-12.
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(h->m[i], c.want[i], 1e-12 * std::max(1.0, std::abs(c.want[i]))) << i;
  }
}

TEST(Crop, Containment) {
  EXPECT_TRUE(CropGeometry{}.is_within_image(W, H));
  EXPECT_FALSE((CropGeometry{{0, 0, 1, 1}, 10}).is_within_image(W, H));
  // The slack is 1e-6 of the width, 0.004 pixels here. An edge at -1e-7 is 0.0004 pixels out and
  // passes; the next one, at -2e-6, is 0.008 out and fails.
  EXPECT_TRUE((CropGeometry{{-1e-7, 0, 1, 1}, 0}).is_within_image(W, H));
  EXPECT_FALSE((CropGeometry{{-2e-6, 0, 1, 1}, 0}).is_within_image(W, H));
  EXPECT_FALSE((CropGeometry{{NAN, 0, 1, 1}, 0}).is_within_image(W, H));
}

TEST(Crop, OutputToSourceTurnsAboutTheCentre) {
  const CropGeometry c{{0.25, 0.25, 0.75, 0.75}, 90};
  const geom::Affine a = c.output_to_source(W, H, 200, 150);
  // The output's top-left corner is the crop's, turned a quarter about the
  // image centre.
  const Point p = a.apply(0, 0);
  // The crop's corner is at pixel (1000, 750), or (-1000, -750) from the centre. A quarter turn
  // maps (dx, dy) to (dy, -dx), giving (-750, +1000) and so (1250, 2500).
  EXPECT_NEAR(p.x, 2000 + (750 - 1500), 1e-9);
  EXPECT_NEAR(p.y, 1500 - (1000 - 2000), 1e-9);
  // With no turn and the whole frame, only the scale of 10 on both axes is left.
  const Point q = CropGeometry{}.output_to_source(W, H, 400, 300).apply(100, 30);
  EXPECT_NEAR(q.x, 1000, 1e-9);
  EXPECT_NEAR(q.y, 300, 1e-9);
}

TEST(Crop, FitAngle) {
  struct Case {
    double angle;
    std::optional<double> ratio;
    Rect want;
  };
  // The square cases differ in x and y because edges are normalised per axis: 3000 pixels span
  // 0.75 of the width but the whole height.
  const Case cases[] = {
      {0, std::nullopt, {0, 0, 1, 1}},
      {10, std::nullopt, {0.0889303, 0.0889303, 0.9110697, 0.9110697}},
      {0, 1.0, {0.125, 0, 0.875, 1}},
      {10, 1.0, {0.1762933, 0.0683910, 0.8237067, 0.9316090}},
  };
  for (const auto& c : cases) {
    const CropGeometry got = geom::crop::crop_fit_angle(W, H, c.angle, c.ratio);
    expect_rect(got.rect, c.want, 5e-8, "fit");
    EXPECT_EQ(got.angle, c.angle);
  }
  // Degenerate images and angles never give numbers that are not finite.
  EXPECT_EQ(geom::crop::crop_fit_angle(0, H, 10, std::nullopt), (CropGeometry{{0, 0, 1, 1}, 10}));
  EXPECT_EQ(geom::crop::crop_fit_angle(W, H, NAN, std::nullopt), CropGeometry{});
  // A negative ratio is ignored, leaving the image's own shape.
  EXPECT_EQ(geom::crop::crop_fit_angle(W, H, 0, -1.0), CropGeometry{});
}

TEST(Crop, Constrained) {
  // The crop's centre (0.95, 0.9) moves 23/32 of the way to (0.5, 0.5), reaching (0.6265625,
  // 0.6125) with the size unchanged.
  const CropGeometry slid = CropGeometry{{0.6, 0.6, 1.3, 1.2}, 3}.constrained(W, H);
  expect_rect(slid.rect, {0.2765625, 0.3125, 0.9765625, 0.9125}, 1e-12, "slid 23/32");
  EXPECT_EQ(slid.angle, 3);
  // This crop is already centred, so sliding cannot help and the result must come from scaling.
  const CropGeometry whole = CropGeometry{{0, 0, 1, 1}, 10}.constrained(W, H);
  expect_rect(whole.rect, geom::crop::crop_fit_angle(W, H, 10, std::nullopt).rect, 1e-12, "scaled");
  const CropGeometry inside{{0.3, 0.3, 0.6, 0.6}, 5};
  EXPECT_EQ(inside.constrained(W, H), inside);
  const CropGeometry bad = CropGeometry{{NAN, 0, 1, 1}, 0}.constrained(W, H);
  EXPECT_EQ(bad, CropGeometry{});
}

TEST(Crop, WithAngle) {
  // Covers both directions for a crop that fills its angle: it shrinks at 10 degrees and must
  // regrow at 0, although the smaller rectangle would still fit there.
  const CropGeometry fitted = CropGeometry{}.with_angle(10, W, H);
  expect_rect(fitted.rect, {0.0889303, 0.0889303, 0.9110697, 0.9110697}, 5e-8, "whole to 10");
  expect_rect(fitted.with_angle(0, W, H).rect, {0, 0, 1, 1}, 1e-12, "back to 0");
  const CropGeometry shaped{{0.3, 0.3, 0.6, 0.6}, 0};
  EXPECT_EQ(shaped.with_angle(10, W, H), (CropGeometry{{0.3, 0.3, 0.6, 0.6}, 10}));
  // A centred crop of the image's ratio needs a margin of about 0.089 at 10 degrees, so 0.05 is
  // too little and the crop is refitted.
  const CropGeometry big = CropGeometry{{0.05, 0.05, 0.95, 0.95}, 0}.with_angle(10, W, H);
  expect_rect(big.rect, geom::crop::crop_fit_angle(W, H, 10, 4.0 / 3.0).rect, 1e-12, "no longer fits");
  EXPECT_EQ(shaped.with_angle(INFINITY, W, H), shaped);
}

TEST(CropDrag, HandleNames) {
  EXPECT_EQ(geom::crop_drag::handle_from_name("bottomRight"), CropHandle::BottomRight);
  EXPECT_EQ(static_cast<int>(*geom::crop_drag::handle_from_name("move")), 8);
  EXPECT_FALSE(geom::crop_drag::handle_from_name("BottomRight"));
  EXPECT_FALSE(geom::crop_drag::handle_from_name(""));
  // The round trip over all nine codes catches a name table that no longer follows the enum.
  for (int i = 0; i < 9; ++i) {
    const auto h = static_cast<CropHandle>(i);
    EXPECT_EQ(geom::crop_drag::handle_from_name(geom::crop_drag::handle_name(h)), h);
  }
}

TEST(CropDrag, Examples) {
  struct Case {
    const char* what;
    Rect start;
    CropHandle handle;
    Point from, to;
    double w, h;
    std::optional<double> ratio;
    Rect want;
  };
  // Most rows can be worked by hand. In "locked right slides" the width becomes 800 and the height
  // 400, which around the old centre y = 150 would start at -50, so the rectangle shifts down by
  // 50. In "locked topLeft" the axes ask for 600 and 500, and the average of 550 puts the corner
  // at 50. In "move" only half of the horizontal travel is available before the right edge reaches
  // 1.
  const Case cases[] = {
      {"free bottomRight", {0.1, 0.1, 0.9, 0.9}, CropHandle::BottomRight, {0.9, 0.9}, {0.95, 0.8}, W, H,
       std::nullopt, {0.1, 0.1, 0.95, 0.8}},
      {"locked 1.5 bottomRight", {0.1, 0.1, 0.9, 0.9}, CropHandle::BottomRight, {0.9, 0.9}, {0.95, 0.8}, W, H, 1.5,
       {0.1, 0.1, 0.91875, 0.8277777777777777}},
      {"free minimum size", {0.1, 0.1, 0.5, 0.5}, CropHandle::BottomRight, {0.5, 0.5}, {0, 0}, W, H, std::nullopt,
       {0.1, 0.1, 0.115, 0.12}},
      {"locked minimum size", {0.1, 0.1, 0.5, 0.5}, CropHandle::BottomRight, {0.5, 0.5}, {0, 0}, W, H, 1.0,
       {0.1, 0.1, 0.115, 0.12}},
      {"move", {0.1, 0.1, 0.9, 0.9}, CropHandle::Move, {0.5, 0.5}, {0.7, 0.6}, W, H, std::nullopt,
       {0.2, 0.2, 1.0, 1.0}},
      {"locked right slides", {0.1, 0.05, 0.5, 0.25}, CropHandle::Right, {0.5, 0.15}, {0.9, 0.15}, 1000, 1000, 2.0,
       {0.1, 0, 0.9, 0.4}},
      {"locked topLeft", {0.2, 0.2, 0.6, 0.6}, CropHandle::TopLeft, {0.2, 0.2}, {0, 0.1}, 1000, 1000, 1.0,
       {0.05, 0.05, 0.6, 0.6}},
      {"free top stops at border", {0.2, 0.2, 0.6, 0.6}, CropHandle::Top, {0.4, 0.2}, {0.4, -0.5}, 1000, 1000,
       std::nullopt, {0.2, 0, 0.6, 0.6}},
      {"travel clamped", {0.1, 0.1, 0.5, 0.5}, CropHandle::BottomRight, {0.5, 0.5}, {50, 50}, W, H, std::nullopt,
       {0.1, 0.1, 1.0, 1.0}},
  };
  for (const auto& c : cases) {
    const CropGeometry got =
        geom::crop_drag::drag_crop(CropGeometry{c.start, 0}, c.handle, c.from, c.to, c.w, c.h, c.ratio);
    expect_rect(got.rect, c.want, 1e-9, c.what);
    EXPECT_EQ(got.angle, 0);
  }
}

// The start already touches the border and the pointer travels beyond the frame, so every handle
// has to be held back by the containment test.
TEST(CropDrag, TurnedCropStaysInsideAndKeepsItsAngle) {
  const CropGeometry start = geom::crop::crop_fit_angle(W, H, 8, std::nullopt);
  for (int h = 0; h < 9; ++h) {
    const CropGeometry got =
        geom::crop_drag::drag_crop(start, static_cast<CropHandle>(h), {0.5, 0.5}, {1.5, -0.7}, W, H, std::nullopt);
    EXPECT_TRUE(got.is_within_image(W, H)) << h;
    EXPECT_EQ(got.angle, 8);
    // Strict order shows that no handle collapses or reverses the rectangle.
    EXPECT_LT(got.rect.x0, got.rect.x1);
    EXPECT_LT(got.rect.y0, got.rect.y1);
  }
}

TEST(CropDrag, InvalidInputReturnsTheStart) {
  const CropGeometry start{{0.1, 0.1, 0.5, 0.5}, 0};
  // Zero width: both vertical edges are at 0.3.
  const CropGeometry empty{{0.3, 0.1, 0.3, 0.5}, 0};
  using geom::crop_drag::drag_crop;
  // The pointer moves in each of these calls, so an unchanged crop shows that the input was
  // refused.
  EXPECT_EQ(drag_crop(start, CropHandle::Right, {0, 0}, {1, 1}, W, H, -1.0), start);
  EXPECT_EQ(drag_crop(start, CropHandle::Right, {0, 0}, {1, 1}, W, H, 0.0), start);
  EXPECT_EQ(drag_crop(empty, CropHandle::Right, {0, 0}, {1, 1}, W, H, std::nullopt), empty);
  EXPECT_EQ(drag_crop(start, CropHandle::Right, {NAN, 0}, {1, 1}, W, H, std::nullopt), start);
  EXPECT_EQ(drag_crop(start, CropHandle::Right, {0, 0}, {1, 1}, 0, H, std::nullopt), start);
}

}  // namespace
