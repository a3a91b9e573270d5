/*
 * Checks the live brush stroke at three levels: plane sizing, stamping and shading of a bare
 * LiveStroke, and paint driven through a GUI harness. Small cases use hand-worked numbers on a 20
 * by 20 plane. The broader ones run the same points through a plain per-cell implementation and
 * demand identical coverage bits and pixels, so a change to the arithmetic of stamp or region has
 * to be mirrored in the reference functions. Strokes built by hand must have their plane sized and
 * zeroed before stamp is called, a step that paint otherwise does.
 */
#include "ui/app/brush_live.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "pipeline/masks.hpp"

#include "gui/harness.hpp"

namespace ui::brush_live {
namespace {

using gui::pos2;

TEST(BrushLive, PlaneSizes) {
  auto [cells, scale] = plane_size(gui::Rect::from_min_size(pos2(0, 0), gui::vec2(1000, 800)), 2);
  EXPECT_EQ(cells, (std::array<std::uint32_t, 2>{2000, 1600}));
  EXPECT_EQ(scale, 2.0f);
  // At scale 6 the long side would need 6000 cells, so the scale is cut to 4096 / 1000 = 4.096.
  auto [big, cut] = plane_size(gui::Rect::from_min_size(pos2(0, 0), gui::vec2(1000, 800)), 6);
  EXPECT_EQ(big[0], 4096u);
  EXPECT_FLOAT_EQ(cut, 4.096f);
  // A scale that is not positive falls back to 1, so the plane gets one cell per point.
  auto [bad, one] = plane_size(gui::Rect::from_min_size(pos2(0, 0), gui::vec2(10, 5)), -1);
  EXPECT_EQ(bad, (std::array<std::uint32_t, 2>{10, 5}));
  EXPECT_EQ(one, 1.0f);
}

// Scale stays at its default of 1, so radii and distances in points are also in cells. The plane's
// 400 floats must match width times height, because stamp indexes it without resizing.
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
  // The centre of cell (10, 10) lies about 0.71 from the dab, inside the hard radius of 3, so it
  // takes the full flow.
  EXPECT_FLOAT_EQ(s.coverage(10, 10), 0.5f);
  // stamp receives the whole stroke each time and skips the first `stamped` points; the same
  // single point leaves nothing to do.
  EXPECT_FALSE(s.stamp(std::span(same, 1)));
  // A second dab over the same cells: c + s(1 - c).
  s.last_dab.reset();
  EXPECT_TRUE(s.stamp(same));
  // 0.5 + 0.5 × (1 − 0.5) = 0.75.
  EXPECT_FLOAT_EQ(s.coverage(10, 10), 0.75f);
  EXPECT_EQ(s.coverage(0, 0), 0.0f);
  ASSERT_TRUE(s.dirty);
  // The box runs from floor(10 − 4) to ceil(10 + 4). Stamping only grows the dirty rectangle;
  // paint is what clears it.
  EXPECT_EQ(*s.dirty, (CellRect{6, 6, 14, 14}));

  LiveStroke capped = stroke(0.5f, 0.5f);
  const gui::Pos2 line[] = {pos2(5, 10), pos2(15, 10), pos2(5, 10)};
  capped.stamp(line);
  // The density cap is applied after every dab, so going back over the line cannot build coverage
  // past 0.5.
  for (float c : capped.plane) EXPECT_LE(c, 0.5f);
  EXPECT_FLOAT_EQ(capped.coverage(10, 10), 0.5f);

  // A dab at the edge stamps only cells inside the plane.
  LiveStroke edge = stroke(1, 1);
  const gui::Pos2 corner[] = {pos2(0, 0)};
  edge.stamp(corner);
  // The box would start at −4 on both axes and is clamped to 0.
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
  // Column 19 is the last in the plane, so of the two requested pixels only the first is shaded;
  // the image still has the full requested width.
  EXPECT_EQ(s.region({19, 19, 21, 20}).at(1, 0), gui::Color32()) << "cells outside the plane are empty";
}

// The plain per-cell stamping and shading the live stroke must match bit for
// bit, however it splits rows, skips roots or spreads bands over threads.
void reference_stamp(LiveStroke& s, std::span<const gui::Pos2> points) {
  // Uses none of the stroke's progress fields: it lays all dabs from an empty last position, so
  // the plane passed in must still be unstamped. The order of the double operations and the single
  // narrowing to float must stay the same as in stamp_row, or the last bits may differ.
  const double r = static_cast<double>(s.radius) * s.scale, r0 = static_cast<double>(s.hard_radius) * s.scale;
  std::vector<geom::Point> dabs;
  std::optional<geom::Point> last;
  for (const gui::Pos2& q : points) {
    geom::Point p{(static_cast<double>(q.x) - s.origin.x) * s.scale, (static_cast<double>(q.y) - s.origin.y) * s.scale};
    if (pipeline::masks::push_dabs(dabs, last, p, r)) last = p;
  }
  for (const geom::Point& c : dabs) {
    for (std::uint32_t j = 0; j < s.plane_height; ++j) {
      for (std::uint32_t i = 0; i < s.plane_width; ++i) {
        const double dx = i + 0.5 - c.x, dy = j + 0.5 - c.y;
        const double d2 = dx * dx + dy * dy;
        // For a positive radius the two box tests are looser than the radius test and drop no
        // further cells.
        if (d2 > r * r || std::fabs(dx) > r + 1 || std::fabs(dy) > r + 1) continue;
        const double d = std::sqrt(d2);
        double k = s.flow;
        if (d > r0) {
          const double t = std::clamp((d - r0) / (r - r0), 0.0, 1.0);
          k = s.flow * (1.0 - t * t * (3.0 - 2.0 * t));
        }
        float& cov = s.plane[std::size_t{j} * s.plane_width + i];
        cov = std::min(static_cast<float>(cov + k * (1.0 - cov)), s.density);
      }
    }
  }
}

gui::Color32 reference_shade(const LiveStroke& s, float cov) {
  // Rounds first and clamps afterwards, so a coverage of −0.25 ends at alpha 0 and 1.5 at 255.
  const double a = std::clamp(std::round(static_cast<double>(cov) * s.opacity * 255.0), 0.0, 255.0);
  const unsigned alpha = static_cast<unsigned>(a);
  if (alpha == 0) return {};
  auto mul = [&](std::uint8_t c) {
    const unsigned v = unsigned{c} * alpha + 128;
    return static_cast<std::uint8_t>((v + (v >> 8)) >> 8);
  };
  if (alpha == 255) return gui::Color32::from_rgba_premultiplied(s.overlay_color[0], s.overlay_color[1], s.overlay_color[2], 255);
  return gui::Color32::from_rgba_premultiplied(mul(s.overlay_color[0]), mul(s.overlay_color[1]), mul(s.overlay_color[2]),
                                               static_cast<std::uint8_t>(alpha));
}

TEST(BrushLive, MatchesThePlainFormulaBitForBit) {
  struct Case {
    const char* name;
    float scale, radius, hard, flow, density, opacity;
    std::uint32_t w, h;
  };
  // The hard radius selects the path in stamp_row. At 0 or below there is no core and every cell
  // within the radius takes a root; beyond the radius, the full-flow span is still limited by the
  // radius itself. Tiny dabs never reach the full-flow span, which needs a core more than two
  // cells in radius.
  const Case cases[] = {
      {"soft and hard", 1, 40, 30, 0.5f, 0.8f, 0.7f, 700, 180},
      {"no hard core", 1, 12, 0, 0.9f, 1, 1, 200, 90},
      {"all hard", 1.5f, 9.3f, 9.3f, 0.3f, 1, 0.55f, 160, 70},
      {"hard beyond the radius", 1, 6, 11, 0.7f, 1, 1, 120, 60},
      {"negative hard radius", 1, 7, -3, 0.6f, 0.9f, 0.33f, 120, 60},
      {"tiny dabs", 3, 0.4f, 0.2f, 1, 1, 1, 90, 40},
      {"density below flow", 2, 17.7f, 4.1f, 0.9f, 0.25f, 1, 300, 120},
      {"large enough to spread over threads", 1, 90, 60, 0.4f, 1, 0.9f, 1400, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveStroke live;
    live.scale = c.scale;
    live.radius = c.radius;
    live.hard_radius = c.hard;
    live.flow = c.flow;
    live.density = c.density;
    live.opacity = c.opacity;
    live.overlay_color = {255, 40, 7};
    live.origin = pos2(3.25f, -1.5f);
    live.plane_width = c.w;
    live.plane_height = c.h;
    live.plane.assign(std::size_t{c.w} * c.h, 0.0f);
    // Copied before any stamping, so both strokes start from the same settings and a zero plane.
    LiveStroke ref = live;
    // A wavy stroke that leaves the plane on both sides and comes back, in
    // uneven steps, stamped in three batches as frames would.
    std::vector<gui::Pos2> points;
    const float span = static_cast<float>(c.w) / c.scale, tall = static_cast<float>(c.h) / c.scale;
    for (int i = 0; i < 60; ++i) {
      const float t = static_cast<float>(i) / 59.0f;
      points.push_back(pos2(-0.2f * span + 1.4f * span * t + 0.37f * static_cast<float>(i % 3),
                            0.5f * tall + 0.6f * tall * std::sin(7.0f * t)));
    }
    // Each span is a longer prefix of the same stroke, not a separate piece: the batches add
    // points 0, 1 to 22 and 23 to 59.
    for (std::size_t n : {std::size_t{1}, std::size_t{23}, points.size()})
      live.stamp(std::span(points.data(), n));
    reference_stamp(ref, points);
    ASSERT_EQ(live.plane.size(), ref.plane.size());
    std::size_t differ = 0, covered = 0;
    for (std::size_t i = 0; i < ref.plane.size(); ++i) {
      // Comparing bytes also catches differences that == would hide, such as 0 against −0.
      differ += std::memcmp(&live.plane[i], &ref.plane[i], sizeof(float)) != 0;
      covered += ref.plane[i] > 0;
    }
    EXPECT_EQ(differ, 0u);
    // Guards against a trivial match between two empty planes.
    EXPECT_GT(covered, 0u);
    // Two columns and one row beyond the plane, which must come back as default pixels.
    const CellRect all{0, 0, c.w + 2, c.h + 1};
    const gui::ColorImage img = live.region(all);
    std::size_t wrong = 0;
    for (std::uint32_t y = 0; y < c.h + 1; ++y)
      for (std::uint32_t x = 0; x < c.w + 2; ++x) {
        const gui::Color32 want = x < c.w && y < c.h ? reference_shade(ref, ref.coverage(x, y)) : gui::Color32();
        wrong += img.at(x, y) != want;
      }
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(BrushLive, ShadingRoundsHalfAwayFromZero) {
  LiveStroke s = stroke(1, 1);
  // With white, premultiplying gives each channel the value of alpha, so a rounding slip shows in
  // all four channels.
  s.overlay_color = {255, 255, 255};
  // Coverages whose alpha falls exactly on, just below and just above a half,
  // and out of range on both sides.
  const float covs[] = {0.5f / 255.0f, 127.5f / 255.0f, std::nextafter(127.5f / 255.0f, 0.0f), 254.5f / 255.0f,
                        1.0f, 1.5f, -0.25f, 0.0f, 3e-3f, 0.999f};
  for (std::size_t i = 0; i < std::size(covs); ++i) s.plane[i] = covs[i];
  const gui::ColorImage img = s.region({0, 0, static_cast<std::uint32_t>(std::size(covs)), 1});
  for (std::size_t i = 0; i < std::size(covs); ++i) EXPECT_EQ(img.at(i, 0), reference_shade(s, covs[i])) << covs[i];
}

TEST(BrushLive, PaintKeepsOrRestartsTheStroke) {
  std::optional<LiveStroke> slot;
  std::vector<gui::Pos2> points{pos2(50, 50)};
  Brush brush{1, 5, 4, 0.5f, 1, 0.8f, {255, 0, 0}};
  const gui::Rect image = gui::Rect::from_min_size(pos2(20, 20), gui::vec2(100, 80));
  // The lambda holds `points` by reference, so editing the vector between steps is how the stroke
  // grows or restarts.
  gui::testing::Harness h({}, [&](gui::Ui& ui) { paint(slot, ui.ctx(), ui.painter(), image, brush, points); });
  h.step();
  ASSERT_TRUE(slot && slot->texture);
  EXPECT_EQ(slot->plane_width, 100u);
  // The image starts at (20, 20) with scale 1, so the point (50, 50) lands at cell (30, 30).
  EXPECT_GT(slot->coverage(30, 30), 0.0f);
  // paint clears the dirty rectangle once the texture holds the stamped cells.
  EXPECT_FALSE(slot->dirty);
  points.push_back(pos2(60, 50));
  h.step();
  EXPECT_EQ(slot->stamped, 2u);
  EXPECT_GT(slot->coverage(40, 30), 0.0f);
  // Fewer points than stamped: a new stroke.
  points = {pos2(100, 80)};
  h.step();
  // One point is fewer than the two already stamped, so paint builds a new stroke with a zeroed
  // plane and the old dabs vanish.
  EXPECT_EQ(slot->coverage(30, 30), 0.0f);
  EXPECT_GT(slot->coverage(80, 60), 0.0f);
}

}  // namespace
}  // namespace ui::brush_live
