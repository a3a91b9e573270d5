/*
 * Checks the live brush stroke from the plane's size through stamping and pixel conversion to
 * paint itself. The stamping and pixel tests work on a small hand-made stroke without a texture,
 * while the last one runs paint in a GUI harness and looks at the slot it leaves behind.
 */
#include "ui/brush_live.hpp"

#include <gtest/gtest.h>

#include "gui/harness.hpp"

namespace ui::brush_live {
namespace {

using gui::pos2;

TEST(BrushLive, PlaneSizes) {
  auto [cells, scale] = plane_size(gui::Rect::from_min_size(pos2(0, 0), gui::vec2(1000, 800)), 2);
  EXPECT_EQ(cells, (std::array<std::uint32_t, 2>{2000, 1600}));
  EXPECT_EQ(scale, 2.0f);
  // 6 × 1000 passes the limit of 4096 cells, so the scale becomes 4096 / 1000.
  auto [big, cut] = plane_size(gui::Rect::from_min_size(pos2(0, 0), gui::vec2(1000, 800)), 6);
  EXPECT_EQ(big[0], 4096u);
  EXPECT_FLOAT_EQ(cut, 4.096f);
  auto [bad, one] = plane_size(gui::Rect::from_min_size(pos2(0, 0), gui::vec2(10, 5)), -1);
  EXPECT_EQ(bad, (std::array<std::uint32_t, 2>{10, 5}));
  EXPECT_EQ(one, 1.0f);
}

// A stroke on an empty 20 × 20 plane, with origin and scale left at their defaults; its dabs are
// solid to 3 cells and end at 4.
LiveStroke stroke(float flow, float density) {
  LiveStroke s;
  s.radius = 4;
  s.hard_radius = 3;
  s.flow = flow;
  s.density = density;
  s.opacity = 1;
  s.overlay_color = {200, 100, 0};
  s.plane_width = 20;
  s.plane_height = 20;
  s.plane.assign(400, 0.0f);
  return s;
}

TEST(BrushLive, StampingAndCoverage) {
  LiveStroke s = stroke(0.5f, 1);
  const gui::Pos2 same[] = {pos2(10, 10), pos2(10, 10)};
  EXPECT_TRUE(s.stamp(std::span(same, 1)));
  EXPECT_FLOAT_EQ(s.coverage(10, 10), 0.5f);
  // The one point is already counted in stamped, so nothing is added.
  EXPECT_FALSE(s.stamp(std::span(same, 1)));
  // A second dab over the same cells: c + s(1 - c).
  s.last_dab.reset();
  // Without the reset above, the repeated point would be measured against the dab already at that
  // spot.
  EXPECT_TRUE(s.stamp(same));
  EXPECT_FLOAT_EQ(s.coverage(10, 10), 0.75f);
  EXPECT_EQ(s.coverage(0, 0), 0.0f);
  ASSERT_TRUE(s.dirty);
  // Centre 10 with radius 4 spans cells 6 up to, but not including, 14.
  EXPECT_EQ(*s.dirty, (CellRect{6, 6, 14, 14}));

  // Density equals flow here, so the first dab already reaches the cap and the way back must not
  // raise it.
  LiveStroke capped = stroke(0.5f, 0.5f);
  const gui::Pos2 line[] = {pos2(5, 10), pos2(15, 10), pos2(5, 10)};
  capped.stamp(line);
  for (float c : capped.plane) EXPECT_LE(c, 0.5f);
  EXPECT_FLOAT_EQ(capped.coverage(10, 10), 0.5f);

  // A dab at the edge stamps only cells inside the plane.
  LiveStroke edge = stroke(1, 1);
  const gui::Pos2 corner[] = {pos2(0, 0)};
  edge.stamp(corner);
  // The box would start at -4 and is cut to 0.
  EXPECT_EQ(*edge.dirty, (CellRect{0, 0, 4, 4}));
  EXPECT_FLOAT_EQ(edge.coverage(0, 0), 1.0f);
}

TEST(BrushLive, OverlayPixels) {
  LiveStroke s = stroke(1, 1);
  s.plane[0] = 1.0f;
  s.plane[1] = 0.5f;
  s.opacity = 0.5f;
  gui::ColorImage img = s.region({0, 0, 3, 1});
  ASSERT_EQ(img.width, 3u);
  // 0.5 × 255 = 127.5 rounds to 128; 0.25 × 255 = 63.75 to 64.
  EXPECT_EQ(img.at(0, 0), gui::Color32::from_rgba_premultiplied(100, 50, 0, 128));
  EXPECT_EQ(img.at(1, 0), gui::Color32::from_rgba_premultiplied(50, 25, 0, 64));
  EXPECT_EQ(img.at(2, 0), gui::Color32());
  s.opacity = 1;
  EXPECT_EQ(s.region({0, 0, 1, 1}).at(0, 0), gui::Color32::from_rgba_premultiplied(200, 100, 0, 255));
  // Column 1 of this region is cell 20, one past the plane's last column.
  EXPECT_EQ(s.region({19, 19, 21, 20}).at(1, 0), gui::Color32()) << "cells outside the plane are empty";
}

TEST(BrushLive, PaintKeepsOrRestartsTheStroke) {
  std::optional<LiveStroke> slot;
  std::vector<gui::Pos2> points{pos2(50, 50)};
  Brush brush{1, 5, 4, 0.5f, 1, 0.8f, {255, 0, 0}};
  const gui::Rect image = gui::Rect::from_min_size(pos2(20, 20), gui::vec2(100, 80));
  gui::testing::Harness h({}, [&](gui::Ui& ui) { paint(slot, ui.ctx(), ui.painter(), image, brush, points); });
  h.step();
  ASSERT_TRUE(slot && slot->texture);
  EXPECT_EQ(slot->plane_width, 100u);
  // The point (50, 50) less the image corner (20, 20) is cell (30, 30).
  EXPECT_GT(slot->coverage(30, 30), 0.0f);
  // paint clears the dirty box once the texture holds the cells.
  EXPECT_FALSE(slot->dirty);
  points.push_back(pos2(60, 50));
  h.step();
  EXPECT_EQ(slot->stamped, 2u);
  EXPECT_GT(slot->coverage(40, 30), 0.0f);
  // Fewer points than stamped: a new stroke.
  points = {pos2(100, 80)};
  h.step();
  // The old dab is gone because the restart began with an empty plane.
  EXPECT_EQ(slot->coverage(30, 30), 0.0f);
  EXPECT_GT(slot->coverage(80, 60), 0.0f);
}

}  // namespace
}  // namespace ui::brush_live
