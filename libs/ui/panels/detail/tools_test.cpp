#include "ui/panels/detail/tools.hpp"

#include <gtest/gtest.h>

namespace ui::panels::detail {
namespace {

using gui::pos2;

TEST(LoupeTools, TargetedAdjustmentStepsEveryTwoPoints) {
  EXPECT_EQ(tat_steps(0, -5), (std::pair{2, 0.5f}));  // 5 points up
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
  EXPECT_EQ(spot_hit(handles, pos2(104, 100), 0u)->index, 0u);           // the selected spot wins
  EXPECT_EQ(spot_hit(handles, pos2(325, 300), std::nullopt)->index, 2u);  // within its radius
  EXPECT_FALSE(spot_hit(handles, pos2(200, 200), std::nullopt));
}

TEST(LoupeTools, SmallRedEyeDragsAddNothing) {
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

}  // namespace
}  // namespace ui::panels::detail
