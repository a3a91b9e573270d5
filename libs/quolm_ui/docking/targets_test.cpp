/*
 * These tests pin where a dragged panel may land. DropZones probes single points of a 100 by 100
 * box, with and without a top band, and the half-box previews. ResolvingDrops then sends pointer
 * positions through a list of targets and checks anchor, placement and marker, or that no drop
 * results.
 */
#include "quolm_ui/docking/targets.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quolm_ui::docking::targets {
namespace {

using P = std::string;
using gui::pos2;

const gui::Rect kBox(pos2(0, 0), pos2(100, 100));

TEST(Targets, DropZones) {
  struct Case {
    gui::Pos2 at;
    std::optional<Zone> want;
  };
  // A quarter of the width belongs to the side: x = 25 is still Left, 25.5 is Center. Corners such
  // as (10, 10) and (90, 90) are equally near two edges and go to Left or Right, not Top or
  // Bottom. The far corner (100, 100) counts as inside, x = 101 does not.
  const Case cases[] = {
      {pos2(50, 50), Zone::Center},  {pos2(25, 50), Zone::Left},     {pos2(25.5f, 50), Zone::Center},
      {pos2(10, 10), Zone::Left},    {pos2(90, 90), Zone::Right},    {pos2(50, 5), Zone::Top},
      {pos2(50, 99), Zone::Bottom},  {pos2(100, 100), Zone::Right},  {pos2(101, 50), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(drop_zone(kBox, 0, c.at), c.want) << c.at.x << "," << c.at.y;
  // Without the band this point, 5 from the left edge, would be Left.
  EXPECT_EQ(drop_zone(kBox, 20, pos2(5, 10)), Zone::Center) << "the top band is the centre";
  EXPECT_FALSE(drop_zone(kBox, -1, pos2(50, 50)));
  EXPECT_FALSE(drop_zone(gui::Rect(pos2(0, 0), pos2(0, 10)), 0, pos2(0, 5)));
  EXPECT_EQ(zone_rect(kBox, Zone::Right), gui::Rect(pos2(50, 0), pos2(100, 100)));
  EXPECT_EQ(zone_rect(kBox, Zone::Top), gui::Rect(pos2(0, 0), pos2(100, 50)));
  EXPECT_EQ(zone_rect(kBox, Zone::Center), kBox);
}

TEST(Targets, ResolvingDrops) {
  // A group of a, b with a strip on top, and a header-less canvas to the
  // right; the hidden tab c never places the marker.
  DropTarget<P> group{{{"a", gui::Rect(pos2(0, 0), pos2(40, 20))},
                       {"b", gui::Rect(pos2(40, 0), pos2(80, 20))},
                       {"c", hidden_rect()}},
                      gui::Rect(pos2(0, 0), pos2(100, 100)),
                      gui::Rect(pos2(0, 0), pos2(100, 20)),
                      true,
                      true,
                      "a"};
  DropTarget<P> canvas{{}, gui::Rect(pos2(100, 0), pos2(200, 100)), std::nullopt, true, false, "canvas"};
  std::vector<DropTarget<P>> all{group, canvas};
  // x = 30 is past the middle of a (0 to 40) and before that of b (40 to 80), so b is named and
  // the marker straddles their shared edge at 40.
  auto strip = resolve_drop(all, P("x"), pos2(30, 10));
  ASSERT_TRUE(strip);
  EXPECT_EQ(strip->action.placement, model::Placement<P>::tab("b"));
  EXPECT_EQ(strip->marker, gui::Rect(pos2(39, 0), pos2(41, 20)));
  auto end = resolve_drop(all, P("x"), pos2(95, 10));
  ASSERT_TRUE(end);
  EXPECT_EQ(end->action.placement, model::Placement<P>::tab());
  EXPECT_EQ(end->marker, gui::Rect(pos2(79, 0), pos2(81, 20))) << "the marker sits after the last visible tab";
  // x = 95 lies in the right quarter of the group. The group's own anchor is a, the panel being
  // dragged, so b has to stand in.
  auto right = resolve_drop(all, P("a"), pos2(95, 60));
  ASSERT_TRUE(right);
  EXPECT_EQ(right->action.anchor, "b") << "the dragged panel cannot anchor itself";
  EXPECT_EQ(right->action.placement, model::Placement<P>::split(Zone::Right));
  EXPECT_FALSE(resolve_drop(all, P("a"), pos2(50, 60))) << "not into the middle of its own group";
  EXPECT_FALSE(resolve_drop(all, P("x"), pos2(150, 50))) << "the canvas takes no centre drops";
  // Same canvas, but 90 of its 100 points across, so the edge split is still accepted.
  auto edge = resolve_drop(all, P("x"), pos2(190, 50));
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->action.anchor, "canvas");
  EXPECT_EQ(edge->action.placement, model::Placement<P>::split(Zone::Right));
  DropTarget<P> alone{{{"a", gui::Rect(pos2(0, 0), pos2(40, 20))}}, kBox, gui::Rect(pos2(0, 0), pos2(100, 20)), true, true, "a"};
  EXPECT_FALSE(resolve_drop(std::vector<DropTarget<P>>{alone}, P("a"), pos2(20, 10))) << "nothing to anchor to";
  // The pointer is the one that just gave a split on the canvas; with 4097 targets the expected
  // answer is none.
  EXPECT_FALSE(resolve_drop(std::vector<DropTarget<P>>(4097, canvas), P("x"), pos2(190, 50)));
}

}  // namespace
}  // namespace quolm_ui::docking::targets
