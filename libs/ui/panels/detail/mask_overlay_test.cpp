/*
 * Covers the mask overlay at two levels. The hit test, the handle drags and the stroke opacity are
 * plain functions called directly with hand-made values. The object clicks are checked through a
 * whole headless frame: a helper runs the overlay in its own gui context and reads the discs back
 * from the painted shapes, so the assertions compare screen positions and colours. The drags use
 * long-edge factors of 1, so their distances are plain normalised ones.
 */
#include "ui/panels/detail/mask_overlay.hpp"

#include <gtest/gtest.h>

#include "ui/app/app.hpp"

namespace ui::panels::detail {
namespace {

namespace shape = develop::settings::shape;
using gui::pos2;

TEST(MaskOverlay, HandlesAreHitWithinTenPointsTheSelectedFirst) {
  // Both handles lie near the pointer at x = 103: mask 1 is 3 points away, mask 2 only 1, so just
  // a selection can make mask 1 win.
  const std::vector<MaskHandle> handles{{0, 1, 1, pos2(100, 100)}, {0, 2, 1, pos2(104, 100)}};
  EXPECT_EQ(mask_hit(handles, pos2(103, 100), std::nullopt)->mask, 2u);  // the nearer
  EXPECT_EQ(mask_hit(handles, pos2(103, 100), 1u)->mask, 1u);            // the selected mask's
  EXPECT_EQ(mask_hit(handles, pos2(102, 100), std::nullopt)->mask, 1u);  // a tie keeps the earlier
  // The nearer handle is 11 points away and the other about 11.7, both beyond the reach of 10.
  EXPECT_FALSE(mask_hit(handles, pos2(100, 111), std::nullopt));
}

TEST(MaskOverlay, DraggingARadialEdgeKeepsAUsableEllipse) {
  // The right edge of this ellipse lies at x = 0.5 + 0.2 = 0.7, where the drags of handle 1 begin.
  const develop::settings::MaskShape start = shape::Radial{{0.5, 0.5}, 0.2, 0.1, 0, 50, false};
  develop::settings::MaskShape out;
  // The result goes to `out`, which outlives the call, because get_if returns a pointer into the
  // shape. The next drag overwrites it, so check `r` before dragging again.
  const auto drag = [&](std::uint8_t h, geom::Point from, geom::Point to, bool keep) {
    out = dragged_shape(start, h, from, to, 1, 1, keep);
    return out.get_if<shape::Radial>();
  };
  // To the centre: the smallest radius, never 0.
  auto r = drag(1, {0.7, 0.5}, {0.5, 0.5}, false);
  EXPECT_DOUBLE_EQ(r->rx, 0.01);
  // Within 5 % of the other radius: a circle.
  r = drag(1, {0.7, 0.5}, {0.6024, 0.5}, false);
  // The pointer ends 0.1024 from the centre, 2.4 % more than ry = 0.1, so the radii snap together.
  EXPECT_DOUBLE_EQ(r->rx, r->ry);
  // Alt keeps the proportions.
  r = drag(1, {0.7, 0.5}, {0.9, 0.5}, true);
  // rx doubles from 0.2 to 0.4, so ry has to double from 0.1 to 0.2.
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
  // Handle 0 shifts the whole line: the pointer moves by 0.1 in x, and so do both ends.
  const auto shifted = dragged_shape(start, 0, {0.5, 0.5}, {0.6, 0.5}, 1, 1, false);
  const auto moved = shifted.get_if<shape::Linear>();
  EXPECT_NEAR(moved->start.x, 0.3, 1e-12);
  EXPECT_NEAR(moved->end.x, 0.9, 1e-12);
}

TEST(MaskOverlay, TheLiveStrokeTakesTheOverlayOpacity) {
  EXPECT_FLOAT_EQ(brush_alpha(true, 50), 0.5f);
  EXPECT_FLOAT_EQ(brush_alpha(false, 50), 110.0f / 255);
  // An opacity of 0 falls back to the same value as a disabled overlay, so the stroke being
  // painted stays visible.
  EXPECT_FLOAT_EQ(brush_alpha(true, 0), 110.0f / 255);
  EXPECT_FLOAT_EQ(brush_alpha(true, 300), 1.0f);
}

// The green and red discs the overlay draws for a selected Object mask.
std::vector<std::pair<gui::Pos2, bool>> object_points(OmbrevalisApp& app, const develop::settings::Mask& mask) {
  develop::settings::DevelopSettings s;
  const auto frame = pipeline::geometry::Frame::with_lens(100, 100, s, true, std::nullopt);
  // The frame and the rectangle both measure 100 by 100, so a normalised 0.2 lands on screen point
  // 20.
  const CanvasMap map = CanvasMap::make(frame, gui::Rect(pos2(0, 0), pos2(100, 100)));
  gui::Context ctx;
  gui::RawInput input;
  input.screen_rect = gui::Rect(pos2(0, 0), pos2(200, 200));
  const auto out = ctx.run(input, [&](gui::Context& c) {
    gui::Ui root = gui::Ui::root(c);
    const gui::Response loupe = root.interact(map.rect, gui::Id("loupe"), gui::Sense::click());
    mask_overlay(app, root, loupe, map, {mask});
  });
  std::vector<std::pair<gui::Pos2, bool>> found;
  // The discs are recognised by their radius of 5 and a fill that is not transparent; the flag is
  // true for the green fill. Changing either in the overlay empties or flips these results.
  for (const auto& clipped : out.shapes)
    if (const auto* disc = std::get_if<gui::CircleShape>(&clipped.shape.v); disc && disc->radius == 5 && disc->fill.a != 0)
      found.emplace_back(disc->center, disc->fill == gui::Color32::from_rgb(40, 200, 90));
  return found;
}

TEST(MaskOverlay, ClicksWaitingForTheModelShowInPlaceOfTheStoredOnes) {
  OmbrevalisApp app;
  develop::settings::Mask mask;
  mask.id = 7;
  develop::settings::MaskComponent object;
  object.shape = shape::Object{{{0.2, 0.2}}, {}, std::nullopt, {}, 0.0};
  // The object is the second component, so index 1 is the one pending clicks must name.
  mask.components = {develop::settings::MaskComponent{}, object};
  app.session.selected_mask = 7;
  using Found = std::vector<std::pair<gui::Pos2, bool>>;
  EXPECT_EQ(object_points(app, mask), (Found{{pos2(20, 20), true}}));

  app.session.segmenter.pending_clicks = engine::segment::PendingClicks{{{0.5, 0.5}, {0.2, 0.2}}, {{0.8, 0.1}}, 0, 1, 7};
  EXPECT_EQ(object_points(app, mask), (Found{{pos2(50, 50), true}, {pos2(20, 20), true}, {pos2(80, 10), false}}));

  // Clicks of another component or mask leave these alone.
  app.session.segmenter.pending_clicks->component = 0;
  EXPECT_EQ(object_points(app, mask), (Found{{pos2(20, 20), true}}));
  // The component is made to match again, so that the mask id alone causes the next mismatch.
  app.session.segmenter.pending_clicks->component = 1;
  app.session.segmenter.pending_clicks->mask = 8;
  EXPECT_EQ(object_points(app, mask), (Found{{pos2(20, 20), true}}));
}

}  // namespace
}  // namespace ui::panels::detail
