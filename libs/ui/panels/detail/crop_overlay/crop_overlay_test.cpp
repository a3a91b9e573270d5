/*
 * Checks the overlay's pure helper functions without an app or a window: handle picking, the angle
 * label, rotation, straightening and the darkened pieces. Expected values are short sums or, for
 * the pieces, a comparison of areas.
 */
#include "ui/panels/detail/crop_overlay/crop_overlay.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "ui/i18n/i18n.hpp"

namespace ui::panels::detail {
namespace {

using gui::pos2;

TEST(CropOverlay, CornersWinOverEdgesWithinTwelvePoints) {
  const auto h = handles_of({pos2(0, 0), pos2(20, 0), pos2(20, 200), pos2(0, 200)});
  // The top midpoint at (10, 0) is nearer, about 2.8 points against 8.2 for the corner, yet the
  // corner wins because it is tested first.
  EXPECT_EQ(handle_at(h, pos2(8, 2)), 0);   // near corner 0 and the top edge's middle
  EXPECT_EQ(handle_at(h, pos2(0, 100)), 7);
  EXPECT_EQ(handle_at(h, pos2(100, 100)), std::nullopt);
  // A distance of exactly 12 still counts as a hit.
  EXPECT_EQ(handle_at(h, pos2(12, 0)), 0);
}

TEST(CropOverlay, TheAngleReadout) {
  EXPECT_EQ(crop_angle_label(10.004), "+10.00\u00B0");
  EXPECT_EQ(crop_angle_label(0.0), "0.00\u00B0");
  EXPECT_EQ(crop_angle_label(-0.0), "0.00\u00B0");
  EXPECT_EQ(crop_angle_label(-3.5), "-3.50\u00B0");
  i18n::set_language(i18n::Locale::De);
  EXPECT_EQ(crop_angle_label(-1.5), "-1,50\u00B0");
  EXPECT_EQ(crop_angle_label(0.0), "0,00\u00B0");
  // The language is set back because later tests in the same process would otherwise get German
  // number formatting.
  i18n::set_language(i18n::Locale::En);
}

TEST(CropOverlay, ARotateDragAcrossTheLeftOfTheCentreTurnsSmoothly) {
  const float pi = std::numbers::pi_v<float>;
  // From just above the left (−179°) to just below it (+179°): −2°, not +358°.
  EXPECT_DOUBLE_EQ(rotate_angle(5, -pi + 0.01745f, pi - 0.01745f), 3.0);
  // Half a radian is 28.648 degrees, rounded to two decimals.
  EXPECT_DOUBLE_EQ(rotate_angle(0, 0, 0.5f), 28.65);
  EXPECT_DOUBLE_EQ(rotate_angle(40, 0, 1.0f), 45.0);
  EXPECT_DOUBLE_EQ(rotate_angle(-40, 0, -1.0f), -45.0);
}

TEST(CropOverlay, AStraightenLineLevelsItsDirection) {
  EXPECT_EQ(straighten_angle(gui::vec2(8, 0)), std::nullopt);
  const double rad = 10 * std::numbers::pi / 180;
  EXPECT_DOUBLE_EQ(*straighten_angle(gui::vec2(100 * std::cos(rad), 100 * std::sin(rad))), -10.0);
  // A steep line is levelled to the vertical: its direction is about 88.85°, which is −1.15° from
  // 90, so the result is 1.15.
  EXPECT_DOUBLE_EQ(*straighten_angle(gui::vec2(2, 100)), round2(-(std::atan2(100.0, 2.0) * 180 / std::numbers::pi - 90)));
  EXPECT_DOUBLE_EQ(round2(1.005), 1.0);  // (binary 1.00499…)
  EXPECT_DOUBLE_EQ(round2(-2.345678), -2.35);
}

TEST(CropOverlay, TheDarkeningCoversTheOutsideOnce) {
  const gui::Rect image(pos2(0, 0), pos2(100, 80));
  const std::array<gui::Pos2, 4> quad{pos2(20, 10), pos2(80, 15), pos2(75, 70), pos2(25, 60)};
  const auto pieces = outside_crop_pieces(image, quad);
  ASSERT_EQ(pieces.size(), 4u);
  // The shoelace formula; the absolute value makes it independent of the winding order.
  const auto area = [](const std::vector<gui::Pos2>& p) {
    double a = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
      const auto& u = p[i];
      const auto& v = p[(i + 1) % p.size()];
      a += static_cast<double>(u.x) * v.y - static_cast<double>(v.x) * u.y;
    }
    return std::abs(a) / 2;
  };
  double outside = 0;
  for (const auto& piece : pieces) outside += area(piece);
  const double quad_area = area({quad.begin(), quad.end()});
  // An overlap would raise this sum and a gap would lower it, so matching the image's 8000 checks
  // for both.
  EXPECT_NEAR(outside + quad_area, 100.0 * 80, 1e-2);
  // A collapsed quad draws nothing.
  EXPECT_TRUE(outside_crop_pieces(image, {pos2(0, 0), pos2(10, 10), pos2(20, 20), pos2(30, 30)}).empty());
}

}  // namespace
}  // namespace ui::panels::detail
