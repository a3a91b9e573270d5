/*
 * Checks the placement against hand-computed numbers, then the helpers around it: aspects,
 * grouping, the cache, the arrow-key neighbour and the scroll decision. Plain values suffice
 * except in two tests: row distance needs an application with the demo session, and the follow
 * test runs empty GUI passes to move the pass counter. One test uses random input and asserts only
 * the ordering that the panel's binary searches rely on.
 */
#include "ui/panels/grid/layout.hpp"

#include <gtest/gtest.h>

#include <random>

#include "gui/context.hpp"
#include "ui/app/app.hpp"

namespace ui::panels::grid {
namespace {

using catalog::dates::GroupBy;
using catalog::query::SortKey;
using Kind = engine::view::LibrarySource::Kind;

// Reads the first row, so a case needs at least as many photos as columns; a layout without rows
// makes `at` throw.
std::size_t columns_of(const GridLayout& l) { return l.rows.at(0).end - l.rows.at(0).first; }

TEST(GridLayout, SquareColumnsPitchAndInset) {
  struct Case {
    float width, size;
    std::size_t n, columns;
  };
  // 449 + 1 is exactly three pitches of 150, and one point less drops to two columns. A view
  // narrower than the target keeps one column, and -5 is raised to a width of 1.
  for (const Case& c : {Case{449, 149, 7, 3}, Case{448, 149, 7, 2}, Case{50, 90, 3, 1}, Case{3, 90, 2, 1},
                        Case{-5, 90, 2, 1}}) {
    std::vector<float> aspects(c.n, 1.0f);
    const GridLayout l = layout(aspects, {}, true, c.width, c.size);
    ASSERT_EQ(columns_of(l), c.columns) << c.width;
    const float w = std::max(c.width, 1.0f);
    const float cell = (w - float(c.columns - 1)) / float(c.columns);
    EXPECT_FLOAT_EQ(l.cells[0].min.x, 4);
    EXPECT_FLOAT_EQ(l.cells[0].min.y, 4);
    EXPECT_FLOAT_EQ(l.cells[0].width(), cell);
    if (c.columns > 1) {
      EXPECT_FLOAT_EQ(l.cells[1].min.x, 4 + cell + 1);
    }
    const std::size_t rows = (c.n + c.columns - 1) / c.columns;
    EXPECT_EQ(l.rows.size(), rows);
    // The height includes the one-point gap after the last row: the first case gives 4 + 3 × 150 =
    // 454.
    EXPECT_FLOAT_EQ(l.height, 4 + float(rows) * (cell + 1));
    EXPECT_TRUE(l.headers.empty());
  }
}

TEST(GridLayout, JustifiedRowsFillTheWidthAndCapTheLastRow) {
  // Three squares bring the height to 96 ≤ 100 and stay; the fourth is a
  // last row of its own, capped at the size.
  const std::vector<float> aspects{1, 1, 1, 1};
  const GridLayout l = layout(aspects, {}, false, 300, 100);
  ASSERT_EQ(l.rows.size(), 2u);
  EXPECT_EQ(l.rows[0], (Row{0, 3, 4, 100}));
  // Three cells of 96 and two gaps of 6 make 300; the inset moves the right edge to 304.
  EXPECT_FLOAT_EQ(l.cells[2].max.x, 304);
  EXPECT_FLOAT_EQ(l.cells[1].min.x, 4 + 96 + 6);
  // The second row starts at 4 + 96 + 6 = 106. Uncapped, its single square would be 300 high. The
  // gap after it brings the height to 212.
  EXPECT_EQ(l.rows[1], (Row{3, 4, 106, 206}));
  EXPECT_FLOAT_EQ(l.height, 212);
}

TEST(GridLayout, TinyAspectsCountAsFiveHundredths) {
  // At the floor of 0.05 a lone photo would need a height of 10000 to span 500 points, so the cap
  // of 200 applies and the cell is 10 wide.
  for (float a : {0.0f, -3.0f, 0.01f}) {
    const std::vector<float> aspects{a};
    const GridLayout l = layout(aspects, {}, false, 500, 200);
    EXPECT_FLOAT_EQ(l.cells[0].height(), 200) << a;
    EXPECT_FLOAT_EQ(l.cells[0].width(), 0.05f * 200) << a;
  }
}

TEST(GridLayout, GroupsGetBandsAndEmptyGroupsOnlyTheirBand) {
  const std::vector<float> aspects(3, 1.0f);
  // The second group is empty and the fourth starts past the three photos; both get a band and no
  // trailing space.
  const std::vector<Group> groups{{0, 2}, {2, 0}, {2, 1}, {5, 3}};
  const GridLayout l = layout(aspects, groups, true, 92, 45);  // two 45.5 pt columns
  ASSERT_EQ(l.headers.size(), 4u);
  EXPECT_EQ(l.headers[0], gui::Rect(gui::pos2(0, 4), gui::pos2(100, 44)));
  const float pitch = 46.5f;
  // The first band ends at 44; one row of 46.5 and the space of 8 put the next band at 98.5.
  const float after_first = 44 + pitch + 8;
  EXPECT_FLOAT_EQ(l.headers[1].min.y, after_first);
  EXPECT_FLOAT_EQ(l.headers[2].min.y, after_first + 40);  // no cells, no trailing 8
  EXPECT_FLOAT_EQ(l.cells[2].min.y, after_first + 80);
  EXPECT_FLOAT_EQ(l.headers[3].min.y, after_first + 80 + pitch + 8);
  EXPECT_FLOAT_EQ(l.height, l.headers[3].max.y);
}

TEST(GridLayout, UncoveredPositionsKeepEmptyRectangles) {
  const std::vector<float> aspects(4, 1.0f);
  const std::vector<Group> groups{{1, 2}};
  const GridLayout l = layout(aspects, groups, false, 400, 100);
  // Large enough to meet any cell placed here, so a miss shows that the position kept its empty
  // rectangle.
  const gui::Rect far(gui::pos2(-1e9f, -1e9f), gui::pos2(1e9f, 1e9f));
  for (std::size_t p : {0u, 3u}) EXPECT_FALSE(l.cells[p].intersects(far)) << p;
}

TEST(GridLayout, RowsAndBandsGoDownForRandomInputs) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> aspect(-0.5f, 4.0f), width(-20, 2000), size(90, 480);
  for (int round = 0; round < 200; ++round) {
    const std::size_t n = rng() % 60;
    std::vector<float> aspects(n);
    for (float& a : aspects) a = aspect(rng);
    std::vector<Group> groups;
    // Starts rise, but counts are drawn independently of the steps, so groups may overlap, leave
    // gaps or reach past the photos.
    for (std::size_t s = 0; s < n + 3; s += 1 + rng() % 9) groups.push_back({s, 1 + rng() % 9});
    const GridLayout l = layout(aspects, groups, round % 2 == 0, width(rng), size(rng));
    for (std::size_t i = 1; i < l.rows.size(); ++i) {
      // Tops must rise strictly, while rows may touch but not overlap; the panel's search for its
      // first row depends on this order.
      EXPECT_LT(l.rows[i - 1].top, l.rows[i].top);
      EXPECT_LE(l.rows[i - 1].bottom, l.rows[i].top);
    }
    for (std::size_t i = 1; i < l.headers.size(); ++i) EXPECT_LT(l.headers[i - 1].min.y, l.headers[i].min.y);
  }
}

TEST(GridLayout, PhotoAspectFollowsQuarterTurnsAndCrop) {
  using geom::Orientation;
  auto photo = catalog::model::Photo::create(catalog::model::PhotoId(1), {}, "a.jpg", "JPEG", 3000, 2000, "");
  struct Case {
    Orientation o;
    float aspect;
  };
  for (const Case& c : {Case{Orientation::Normal, 1.5f}, Case{Orientation::Rotate180, 1.5f},
                        Case{Orientation::Transpose, 2 / 3.0f}, Case{Orientation::Rotate90, 2 / 3.0f},
                        Case{Orientation::Transverse, 2 / 3.0f}, Case{Orientation::Rotate270, 2 / 3.0f}}) {
    auto s = *photo.develop;
    s.orientation = c.o;
    photo.develop = catalog::model::make_settings(s);
    EXPECT_FLOAT_EQ(photo_aspect(&photo), c.aspect) << int(c.o);
  }
  auto s = *catalog::model::default_settings();
  // Half the width of 3000 × 2000 leaves 1500 / 2000 = 0.75.
  s.crop.geometry.rect = {0, 0, 0.5, 1};
  photo.develop = catalog::model::make_settings(s);
  EXPECT_FLOAT_EQ(photo_aspect(&photo), 0.75f);
  EXPECT_FLOAT_EQ(photo_aspect(nullptr), 1.5f);
}

TEST(GridLayout, GroupingBySizeAndSource) {
  // Both limits are inclusive: 150 still gives days and 110 still gives months.
  EXPECT_EQ(granularity(GroupBy::Auto, 150), GroupBy::Day);
  EXPECT_EQ(granularity(GroupBy::Auto, 110), GroupBy::Month);
  EXPECT_EQ(granularity(GroupBy::Auto, 109), GroupBy::Year);
  EXPECT_EQ(granularity(GroupBy::None, 300), GroupBy::None);
  EXPECT_EQ(date_key(Kind::RecentlyDeleted, SortKey::CaptureDate), std::nullopt);
  EXPECT_EQ(date_key(Kind::RecentlyAdded, SortKey::FileName), SortKey::ImportDate);
  EXPECT_EQ(date_key(Kind::All, SortKey::EditDate), SortKey::EditDate);
  EXPECT_EQ(date_key(Kind::All, SortKey::Rating), std::nullopt);
}

TEST(GridLayout, CacheRebuildsOnlyWhenItsKeyChanges) {
  GridCaches caches;
  int runs = 0, builds = 0;
  const auto get = [&](const LayoutKey& key) {
    return cached_layout(
        caches, key, [&] { return ++runs, std::vector<catalog::dates::DateRun>{}; },
        [&](const std::vector<catalog::dates::DateRun>&) { return ++builds, GridLayout{}; });
  };
  const LayoutKey base{false, 1, SortKey::CaptureDate, GroupBy::Day, 800, 220};
  get(base);
  get(base);  // a scrolled frame
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(runs, 1);
  // Each key differs from `base` in one field, down to a quarter point of width, so a field left
  // out of the comparison would show here.
  const std::vector<LayoutKey> changed{
      {true, 1, SortKey::CaptureDate, GroupBy::Day, 800, 220},  {false, 2, SortKey::CaptureDate, GroupBy::Day, 800, 220},
      {false, 1, SortKey::ImportDate, GroupBy::Day, 800, 220},  {false, 1, SortKey::CaptureDate, GroupBy::Year, 800, 220},
      {false, 1, SortKey::CaptureDate, GroupBy::Day, 800.25f, 220}, {false, 1, SortKey::CaptureDate, GroupBy::Day, 800, 221}};
  for (const LayoutKey& key : changed) {
    const int before = builds;
    get(key);
    // The cache holds a single placement, so going back to `base` rebuilds too; `before` is
    // therefore read anew in each round.
    EXPECT_EQ(builds, before + 1);
    get(base);
  }
}

TEST(GridLayout, VerticalNeighbourNearestCentreLeftmostOnTies) {
  GridLayout l;
  const auto cell = [](float x0, float x1, float y) { return gui::Rect(gui::pos2(x0, y), gui::pos2(x1, y + 10)); };
  // Row 0: one wide cell centred at 50; row 1: centres 30 and 70 (tie).
  l.cells = {cell(0, 100, 0), cell(20, 40, 20), cell(60, 80, 20), cell(45, 55, 40)};
  l.rows = {{0, 1, 0, 10}, {1, 3, 20, 30}, {3, 4, 40, 50}};
  EXPECT_EQ(vertical_neighbor(l, 0, true), 1u);
  EXPECT_EQ(vertical_neighbor(l, 2, true), 3u);
  // From the centre at 50, the cells at 30 and 70 are both 20 away, and the left one wins.
  EXPECT_EQ(vertical_neighbor(l, 3, false), 1u);
  EXPECT_EQ(vertical_neighbor(l, 0, false), std::nullopt);
  EXPECT_EQ(vertical_neighbor(l, 3, true), std::nullopt);
  EXPECT_EQ(vertical_neighbor(l, 9, true), std::nullopt);
}

TEST(GridLayout, RowDistanceOnlyInGridViewsWithACurrentLayout) {
  OmbrevalisApp app;
  app.session = engine::Session::with_demo();
  const auto [generation, visible] = app.session.visible_shared();
  ASSERT_GE(visible->size(), 4u);
  app.session.selection.active = (*visible)[0];
  EXPECT_EQ(row_distance(app, true), std::nullopt);  // no layout yet
  const std::vector<float> aspects(visible->size(), 1.0f);
  // Of this key, row_distance compares only the generation. Width 300 and size 90 give floor(301 /
  // 91) = 3 columns, so position 3 lies below position 0, which is why at least four photos are
  // required.
  app.grid_caches.layout.key = LayoutKey{true, generation, std::nullopt, GroupBy::None, 300, 90};
  app.grid_caches.layout.layout = std::make_shared<const GridLayout>(layout(aspects, {}, true, 300, 90));
  app.state.view = state::ViewMode::squareGrid;
  EXPECT_EQ(row_distance(app, true), 3u);
  EXPECT_EQ(row_distance(app, false), 0u);
  app.state.view = state::ViewMode::detail;
  EXPECT_EQ(row_distance(app, true), std::nullopt);
}

TEST(GridLayout, FollowActiveOnChangesAndSkippedPasses) {
  gui::Context ctx;
  const gui::Id id("grid-follow-active");
  const auto all = engine::view::LibrarySource::of(Kind::All);
  const auto pass = [&] { ctx.run(gui::RawInput{}, [](gui::Context&) {}); };
  EXPECT_TRUE(follow_active(ctx, id, PhotoId(1), all));
  EXPECT_FALSE(follow_active(ctx, id, PhotoId(1), all));
  EXPECT_TRUE(follow_active(ctx, id, PhotoId(2), all));
  EXPECT_TRUE(follow_active(ctx, id, std::nullopt, all));
  EXPECT_TRUE(follow_active(ctx, id, std::nullopt, engine::view::LibrarySource::album_of(catalog::model::AlbumId(3))));
  EXPECT_TRUE(follow_active(ctx, id, std::nullopt, engine::view::LibrarySource::album_of(catalog::model::AlbumId(4))));
  pass();
  EXPECT_FALSE(follow_active(ctx, id, std::nullopt, engine::view::LibrarySource::album_of(catalog::model::AlbumId(4))));
  // Two runs with no call between them leave a gap of 2 in the pass numbers, which counts as not
  // drawn.
  pass();
  pass();
  EXPECT_TRUE(follow_active(ctx, id, std::nullopt, engine::view::LibrarySource::album_of(catalog::model::AlbumId(4))));
}

}  // namespace
}  // namespace ui::panels::grid
