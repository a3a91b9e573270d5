#include "ui/panels/detail/mask_overlay.hpp"

#include <gtest/gtest.h>

namespace ui::panels::detail {
namespace {

namespace shape = develop::settings::shape;
using gui::pos2;

TEST(MaskOverlay, HandlesAreHitWithinTenPointsTheSelectedFirst) {
  const std::vector<MaskHandle> handles{{0, 1, 1, pos2(100, 100)}, {0, 2, 1, pos2(104, 100)}};
  EXPECT_EQ(mask_hit(handles, pos2(103, 100), std::nullopt)->mask, 2u);  // the nearer
  EXPECT_EQ(mask_hit(handles, pos2(103, 100), 1u)->mask, 1u);            // the selected mask's
  EXPECT_EQ(mask_hit(handles, pos2(102, 100), std::nullopt)->mask, 1u);  // a tie keeps the earlier
  EXPECT_FALSE(mask_hit(handles, pos2(100, 111), std::nullopt));
}

TEST(MaskOverlay, DraggingARadialEdgeKeepsAUsableEllipse) {
  const develop::settings::MaskShape start = shape::Radial{{0.5, 0.5}, 0.2, 0.1, 0, 50, false};
  develop::settings::MaskShape out;
  const auto drag = [&](std::uint8_t h, geom::Point from, geom::Point to, bool keep) {
    out = dragged_shape(start, h, from, to, 1, 1, keep);
    return out.get_if<shape::Radial>();
  };
  // To the centre: the smallest radius, never 0.
  auto r = drag(1, {0.7, 0.5}, {0.5, 0.5}, false);
  EXPECT_DOUBLE_EQ(r->rx, 0.01);
  // Within 5 % of the other radius: a circle.
  r = drag(1, {0.7, 0.5}, {0.6024, 0.5}, false);
  EXPECT_DOUBLE_EQ(r->rx, r->ry);
  // Alt keeps the proportions.
  r = drag(1, {0.7, 0.5}, {0.9, 0.5}, true);
  EXPECT_NEAR(r->rx, 0.4, 1e-12);
  EXPECT_NEAR(r->ry, 0.2, 1e-12);
  // The pin moves the centre only.
  r = drag(0, {0.5, 0.5}, {0.6, 0.4}, false);
  EXPECT_NEAR(r->center.x, 0.6, 1e-12);
  EXPECT_NEAR(r->center.y, 0.4, 1e-12);
  EXPECT_DOUBLE_EQ(r->rx, 0.2);
}

TEST(MaskOverlay, LinearHandlesMoveTheirEnd) {
  const develop::settings::MaskShape start = shape::Linear{{0.2, 0.2}, {0.8, 0.8}};
  EXPECT_EQ(dragged_shape(start, 1, {0.2, 0.2}, {0.1, 0.3}, 1, 1, false),
            (develop::settings::MaskShape{shape::Linear{{0.1, 0.3}, {0.8, 0.8}}}));
  EXPECT_EQ(dragged_shape(start, 2, {0.8, 0.8}, {0.9, 0.7}, 1, 1, false),
            (develop::settings::MaskShape{shape::Linear{{0.2, 0.2}, {0.9, 0.7}}}));
  const auto shifted = dragged_shape(start, 0, {0.5, 0.5}, {0.6, 0.5}, 1, 1, false);
  const auto moved = shifted.get_if<shape::Linear>();
  EXPECT_NEAR(moved->start.x, 0.3, 1e-12);
  EXPECT_NEAR(moved->end.x, 0.9, 1e-12);
}

TEST(MaskOverlay, TheLiveStrokeTakesTheOverlayOpacity) {
  EXPECT_FLOAT_EQ(brush_alpha(true, 50), 0.5f);
  EXPECT_FLOAT_EQ(brush_alpha(false, 50), 110.0f / 255);
  EXPECT_FLOAT_EQ(brush_alpha(true, 0), 110.0f / 255);
  EXPECT_FLOAT_EQ(brush_alpha(true, 300), 1.0f);
}

}  // namespace
}  // namespace ui::panels::detail
