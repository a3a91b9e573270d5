/*
 * Checks the small helper functions behind the loupe tools with fixed numbers, so no app, window
 * or photo is needed. The tests share no state and can run in any order. Step remainders and box
 * corners are compared exactly, while the red-eye radii and the oriented rectangles get a small
 * tolerance for rounding.
 */
#include "ui/panels/detail/tools.hpp"

#include <gtest/gtest.h>

namespace ui::panels::detail {
namespace {

using gui::pos2;

TEST(LoupeTools, TargetedAdjustmentStepsEveryTwoPoints) {
  EXPECT_EQ(tat_steps(0, -5), (std::pair{2, 0.5f}));  // 5 points up
  // The remainder is counted in steps, not points: one point up leaves 0.5, and passing it back in
  // with another point up completes one step.
  auto [n, rest] = tat_steps(0, -1);
  EXPECT_EQ(n, 0);
  std::tie(n, rest) = tat_steps(rest, -1);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(tat_steps(0, 2), (std::pair{-1, 0.0f}));
}

TEST(LoupeTools, SpotHandlesAreHitByDistanceAndSelection) {
  const std::vector<SpotHandle> handles{{0, pos2(100, 100), false, 4}, {1, pos2(106, 100), false, 4},
                                        {2, pos2(300, 300), false, 30}};
  EXPECT_EQ(spot_hit(handles, pos2(104, 100), std::nullopt)->index, 1u);  // the nearer
  // Handle 0 is 4 points away and handle 1 only 2, yet both are within reach, so selection
  // overrides distance.
  EXPECT_EQ(spot_hit(handles, pos2(104, 100), 0u)->index, 0u);           // the selected spot wins
  EXPECT_EQ(spot_hit(handles, pos2(325, 300), std::nullopt)->index, 2u);  // within its radius
  EXPECT_FALSE(spot_hit(handles, pos2(200, 200), std::nullopt));
}

TEST(LoupeTools, SmallRedEyeDragsAddNothing) {
  // Each radius is half the drag divided by k: 0.3 / 2 / 100 = 0.0015 is too small, although the
  // other is 0.2. Direction doesn't matter, as -40 gives 0.2.
  EXPECT_FALSE(red_eye_radii(gui::vec2(0.3f, 40), 100));
  const auto r = red_eye_radii(gui::vec2(-40, 20), 100);
  ASSERT_TRUE(r);
  EXPECT_NEAR(r->first, 0.2, 1e-6);
  EXPECT_NEAR(r->second, 0.1, 1e-6);
}

TEST(LoupeTools, PickersShowTheCrosshair) {
  EXPECT_EQ(tool_cursor("wbPicker"), gui::CursorIcon::Crosshair);
  EXPECT_EQ(tool_cursor("tat:curve"), gui::CursorIcon::ResizeVertical);
  EXPECT_EQ(tool_cursor(""), std::nullopt);
  EXPECT_EQ(tool_cursor("brush"), std::nullopt);
}

TEST(LoupeTools, FaceBoxHandlesMoveTheEdgesTheyTouch) {
  const gui::Rect box = gui::Rect(pos2(100, 100), pos2(200, 180));
  struct Case {
    int handle;
    gui::Pos2 to;
    gui::Rect want;
  };
  const Case cases[] = {
      {0, pos2(90, 80), gui::Rect(pos2(90, 80), pos2(200, 180))},     // top left: both edges
      {1, pos2(0, 120), gui::Rect(pos2(100, 120), pos2(200, 180))},   // top middle: top only
      {3, pos2(260, 0), gui::Rect(pos2(100, 100), pos2(260, 180))},   // right middle: right only
      {4, pos2(150, 150), gui::Rect(pos2(100, 100), pos2(150, 150))}, // bottom right
      {7, pos2(195, 140), gui::Rect(pos2(188, 100), pos2(200, 180))}, // left kept 12 points off
      {5, pos2(0, 90), gui::Rect(pos2(100, 100), pos2(200, 112))},    // bottom kept 12 below top
  };
  for (const auto& c : cases) {
    const gui::Rect got = face_handle_drag(box, c.handle, c.to);
    EXPECT_EQ(got.min, c.want.min) << "handle " << c.handle;
    EXPECT_EQ(got.max, c.want.max) << "handle " << c.handle;
  }
}

TEST(LoupeTools, FaceBoxesGoBackToTheStoredOrientation) {
  // A box dragged on the displayed photo is stored where the file has it.
  const geom::Rect stored{0.1, 0.2, 0.3, 0.6};
  // Quarter turns are not their own inverse, so passing `o` itself back would fail for them.
  for (const geom::Orientation o : geom::kAllOrientations) {
    const geom::Rect shown = geom::map_norm_rect(o, stored);
    const geom::Rect back = geom::map_norm_rect(stored_orientation_of(o), shown);
    EXPECT_NEAR(back.x0, stored.x0, 1e-12) << geom::to_string(o);
    EXPECT_NEAR(back.y0, stored.y0, 1e-12) << geom::to_string(o);
    EXPECT_NEAR(back.x1, stored.x1, 1e-12) << geom::to_string(o);
    EXPECT_NEAR(back.y1, stored.y1, 1e-12) << geom::to_string(o);
  }
}

}  // namespace
}  // namespace ui::panels::detail
