/*
 * Checks the loupe's canvas arithmetic on small views whose results can be worked out by hand.
 * Most cases build an image rectangle with fit_rect and then feed it to the navigation functions,
 * so a wrong rectangle also shows up in the wheel tests. Expected pans are fractions of the image,
 * while pointer positions and drags are in screen points. Unusable input such as NaN or a pointer
 * outside the view is tested next to the ordinary cases.
 */
#include "ui/panels/detail/canvas.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ui::panels::detail {
namespace {

using gui::pos2;
using gui::Rect;
using state::Zoom;

Rect view_of(float w, float h) { return Rect(pos2(0, 0), pos2(w, h)); }

TEST(LoupeCanvas, FitAndFillFollowTheViewAndTheAspect) {
  struct Case {
    float vw, vh, a;
    gui::Vec2 fit, fill;
  };
  // Fit takes the smaller of the two possible sizes and fill the larger. In the 400 × 200 view the
  // height limits fit to 200 · 1.5 = 300 wide, while fill takes the full width and needs 400 / 1.5
  // ≈ 266.7 of height.
  const Case cases[] = {
      {300, 200, 1.5f, {300, 200}, {300, 200}},  // equal aspect: second branch
      {400, 200, 1.5f, {300, 200}, {400, 400 / 1.5f}},  // wider view
      {300, 300, 1.5f, {300, 200}, {450, 300}},  // taller view
  };
  for (const Case& c : cases) {
    const Rect fit = fit_rect(view_of(c.vw, c.vh), Zoom::fit(), 3000, c.a, 1, {0.5f, 0.5f});
    const Rect fill = fit_rect(view_of(c.vw, c.vh), Zoom::fill(), 3000, c.a, 1, {0.5f, 0.5f});
    EXPECT_NEAR(fit.width(), c.fit.x, 1e-3) << c.vw << "x" << c.vh;
    EXPECT_NEAR(fit.height(), c.fit.y, 1e-3) << c.vw << "x" << c.vh;
    EXPECT_NEAR(fill.width(), c.fill.x, 1e-3) << c.vw << "x" << c.vh;
    EXPECT_NEAR(fill.height(), c.fill.y, 1e-3) << c.vw << "x" << c.vh;
    // With the pan at 0.5, 0.5 the middle of the image must lie on the middle of the view, also on
    // the axis where bars remain.
    EXPECT_NEAR(fit.center().x, c.vw / 2, 1e-3);
    EXPECT_NEAR(fit.center().y, c.vh / 2, 1e-3);
  }
}

TEST(LoupeCanvas, PercentCountsPhysicalPixels) {
  // The rectangle is in points, so at two pixels per point 4000 output pixels at 100 % take only
  // 2000 points.
  for (const auto& [ppp, width] : {std::pair{1.0f, 4000.0f}, {2.0f, 2000.0f}}) {
    const Rect r = fit_rect(view_of(800, 600), Zoom::percent(100), 4000, 1.5f, ppp, {0.5f, 0.5f});
    EXPECT_FLOAT_EQ(r.width(), width);
    EXPECT_FLOAT_EQ(r.height(), width / 1.5f);
  }
  // An unusable percent draws as Fit.
  for (const float bad : {0.0f, -5.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()})
    EXPECT_EQ(fit_rect(view_of(300, 200), Zoom::percent(bad), 4000, 1.5f, 1, {0.5f, 0.5f}),
              fit_rect(view_of(300, 200), Zoom::fit(), 4000, 1.5f, 1, {0.5f, 0.5f}));
}

TEST(LoupeCanvas, ThePanIsClampedToTheImage) {
  const Rect view = view_of(100, 100);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float cx, cy, w, h, ex, ey;
  };
  // Half the view is 50 points, or 50 / 400 = 0.125 of the image, so the pan may run from 0.125 to
  // 0.875 before the view would leave the image. A non-finite coordinate is replaced on its own
  // axis, and the other axis keeps its value.
  const Case cases[] = {
      {0.0f, 0.0f, 400, 400, 0.125f, 0.125f},  // v / e · 0.5
      {1.0f, 1.0f, 400, 400, 0.875f, 0.875f},
      {0.3f, 0.9f, 400, 50, 0.3f, 0.5f},  // fits vertically: centred
      {nan, 0.2f, 400, 400, 0.5f, 0.2f},
      {std::numeric_limits<float>::infinity(), 0.5f, 400, 400, 0.5f, 0.5f},
  };
  for (const Case& c : cases) {
    const auto [x, y] = bounded_pan(view, c.w, c.h, c.cx, c.cy);
    EXPECT_FLOAT_EQ(x, c.ex) << c.cx;
    EXPECT_FLOAT_EQ(y, c.ey) << c.cy;
  }
}

TEST(LoupeCanvas, ScreenAndNormalisedPointsRoundTripInEveryOrientation) {
  for (const geom::Orientation o : geom::kAllOrientations) {
    develop::settings::DevelopSettings s;
    s.orientation = o;
    const auto frame = pipeline::geometry::Frame::with_lens(600, 400, s, true, std::nullopt);
    // The rectangle starts at a fractional position away from the origin, so a lost offset would
    // show. The tolerance of 1e-5 is about 0.003 points over its 300 point width.
    const CanvasMap map = CanvasMap::make(frame, Rect(pos2(13.5f, 20), pos2(313.5f, 220)));
    for (const auto& [x, y] : {std::pair{0.0, 0.0}, {1.0, 1.0}, {0.25, 0.75}, {0.5, 0.5}}) {
      const geom::Point back = map.to_norm(map.to_screen({x, y}));
      EXPECT_NEAR(back.x, x, 1e-5) << static_cast<int>(o);
      EXPECT_NEAR(back.y, y, 1e-5) << static_cast<int>(o);
    }
  }
}

TEST(LoupeCanvas, TheWheelZoomsAboutThePointer) {
  const Rect view = view_of(600, 400);
  const float W = 6000;
  const Rect image = fit_rect(view, Zoom::fit(), W, 1.5f, 1, {0.5f, 0.5f});  // 600 × 400, F = 10 %
  // A zoom in by 4 from fit: 40 %, the point under the pointer stays put.
  const gui::Pos2 q = pos2(150, 100);
  const auto nav = wheel_navigation(view, image, W, 1, Zoom::fit(), {4.0f, {}, q});
  ASSERT_TRUE(nav);
  ASSERT_TRUE(std::holds_alternative<Zoom::Percent>(nav->zoom.v));
  EXPECT_NEAR(std::get<Zoom::Percent>(nav->zoom.v).value, 40, 1e-3);
  const Rect after = fit_rect(view, nav->zoom, W, 1.5f, 1, nav->pan);
  // The pointer at (150, 100) is a quarter of the way into the 600 × 400 image on both axes. At 40
  // % the image is 2400 × 1600, so its left edge must move to 150 − 600 = −450 for that quarter to
  // stay under the pointer.
  EXPECT_NEAR(after.min.x + 0.25f * after.width(), q.x, 1e-2);
  EXPECT_NEAR(after.min.y + 0.25f * after.height(), q.y, 1e-2);
  // Below the fit size: "fit"; beyond 800 %: 800.
  EXPECT_EQ(wheel_navigation(view, image, W, 1, Zoom::fit(), {0.5f, {}, q})->zoom, Zoom::fit());
  // From 10 %, the factor 1000 would give 10000 %, which is cut to the upper limit.
  EXPECT_EQ(wheel_navigation(view, image, W, 1, Zoom::fit(), {1000.0f, {}, q})->zoom, Zoom::percent(800));
  // A trackpad translation pans without zooming.
  const Rect big = fit_rect(view, Zoom::percent(50), W, 1.5f, 1, {0.5f, 0.5f});
  const auto panned = wheel_navigation(view, big, W, 1, Zoom::percent(50), {1.0f, {30, 0}, pos2(300, 200)});
  ASSERT_TRUE(panned);
  EXPECT_EQ(panned->zoom, Zoom::percent(50));
  // Moving the image 30 points right brings a point further left to the view centre, so the pan
  // falls: at 50 % the image is 3000 points wide and the pan becomes 0.5 − 0.01 = 0.49.
  EXPECT_NEAR(panned->pan.first, 0.5f - 30 / big.width(), 1e-5);
}

TEST(LoupeCanvas, AWheelThatCannotActChangesNothing) {
  const Rect view = view_of(600, 400);
  const Rect image = fit_rect(view, Zoom::fit(), 6000, 1.5f, 1, {0.5f, 0.5f});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const WheelInput cases[] = {
      {2.0f, {}, std::nullopt},       // no pointer
      {2.0f, {}, pos2(700, 100)},     // outside the view
      {1.0f, {}, pos2(100, 100)},     // nothing to do
      {nan, {}, pos2(100, 100)},      // not finite
      {0.0f, {}, pos2(100, 100)},     // not positive
      {1.0f, {nan, 0}, pos2(100, 100)},
  };
  for (const WheelInput& in : cases) EXPECT_FALSE(wheel_navigation(view, image, 6000, 1, Zoom::fit(), in));
  // The far corner of the view still counts as inside, so the pointer test includes the right and
  // bottom edges.
  EXPECT_TRUE(wheel_navigation(view, image, 6000, 1, Zoom::fit(), {2.0f, {}, pos2(600, 400)}));  // edge inside
}

TEST(LoupeCanvas, AClickTogglesBetweenFitAndTheClickZoom) {
  const Rect image(pos2(100, 0), pos2(500, 200));
  const Navigation in = toggle_at(image, Zoom::fit(), {0.5f, 0.5f}, pos2(200, 150), 100);
  EXPECT_EQ(in.zoom, Zoom::percent(100));
  // The click is 100 points into a 400 point width and 150 into a height of 200, which gives 0.25
  // and 0.75.
  EXPECT_FLOAT_EQ(in.pan.first, 0.25f);
  EXPECT_FLOAT_EQ(in.pan.second, 0.75f);
  EXPECT_EQ(toggle_at(image, Zoom::percent(100), {0.5f, 0.5f}, std::nullopt, 100).zoom, Zoom::fit());
  EXPECT_EQ(toggle_at(image, Zoom::fill(), {0.5f, 0.5f}, std::nullopt, 100).zoom, Zoom::fit());
  // The stored click zoom is used within 1 … 800.
  EXPECT_EQ(click_zoom_percent(0), 1.0f);
  EXPECT_EQ(click_zoom_percent(100000), 800.0f);
  EXPECT_EQ(click_zoom_percent(200), 200.0f);
  // An excess of 2 points on one axis is enough, while an excess of exactly 1 point is not.
  EXPECT_TRUE(overflows(Rect(pos2(0, 0), pos2(102, 50)), view_of(100, 100)));
  EXPECT_FALSE(overflows(Rect(pos2(0, 0), pos2(101, 101)), view_of(100, 100)));
}

TEST(LoupeCanvas, ADragPansWithThePointer) {
  const Rect view = view_of(100, 100);
  const Rect image(pos2(-150, -150), pos2(250, 250));  // 400 × 400, centred
  const auto [x, y] = drag_pan(view, image, 40, -20);
  // Dragging right lowers the horizontal pan to 0.4, and dragging up raises the vertical one to
  // 0.55. Both lie within the clamp range of 0.125 to 0.875, so the clamp does not alter them.
  EXPECT_FLOAT_EQ(x, 0.5f - 40.0f / 400);
  EXPECT_FLOAT_EQ(y, 0.5f + 20.0f / 400);
}

}  // namespace
}  // namespace ui::panels::detail
