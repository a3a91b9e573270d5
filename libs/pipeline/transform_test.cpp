/*
 * Checks the slider transform in two ways. A table sets one slider, or the offset pair, at a time
 * and compares all nine matrix entries with known numbers, including both scale limits. A second
 * test combines sliders to pin down what single ones cannot show: the order of the two perspective
 * rotations, and that the centre moves by the offset alone.
 */
#include <gtest/gtest.h>

#include <array>

#include "develop/settings.hpp"
#include "pipeline/transform.hpp"
#include "pipeline/upright.hpp"

namespace {

using develop::settings::DevelopSettings;
using geom::homography::Homography;

// The parameter is a plain function pointer, so only lambdas without captures can be passed; their
// auto parameter is then deduced as Geometry.
DevelopSettings with(void (*set)(develop::settings::Geometry&)) {
  DevelopSettings s;
  set(s.geometry);
  return s;
}

TEST(ManualTransform, SliderExamples) {
  struct Case {
    const char* what;
    DevelopSettings settings;
    std::array<double, 9> want;
  };
  // For vertical 20 the angle is −0.1 rad: the last row holds cos 0.1 ≈ 0.995004 and −sin 0.1 /
  // 1.5 ≈ −0.066556. The diagonal shows the normalisation, as 0.992512 × 0.997496 ≈ 0.995004²
  // keeps the area scale at the centre at 1.
  const Case cases[] = {
      {"defaults", DevelopSettings{}, {1, 0, 0, 0, 1, 0, 0, 0, 1}},
      {"vertical 20", with([](auto& g) { g.vertical = 20; }),
       {0.992512, 0, 0, 0, 0.997496, 0, 0, -0.066556, 0.995004}},
      {"horizontal 20", with([](auto& g) { g.horizontal = 20; }),
       {0.997496, 0, 0, 0, 0.992512, 0, -0.066556, 0, 0.995004}},
      {"rotate 10", with([](auto& g) { g.rotate = 10; }),
       {0.984808, -0.173648, 0, 0.173648, 0.984808, 0, 0, 0, 1}},
      {"aspect 50", with([](auto& g) { g.aspect = 50; }), {0.840896, 0, 0, 0, 1.189207, 0, 0, 0, 1}},
      {"scale 150", with([](auto& g) { g.scale = 150; }), {1.5, 0, 0, 0, 1.5, 0, 0, 0, 1}},
      {"scale 2000", with([](auto& g) { g.scale = 2000; }), {10, 0, 0, 0, 10, 0, 0, 0, 1}},
      {"scale 5", with([](auto& g) { g.scale = 5; }), {0.1, 0, 0, 0, 0.1, 0, 0, 0, 1}},
      {"offsets", with([](auto& g) {
         g.offset_x = 20;
         g.offset_y = 10;
       }),
       {1, 0, 0.1, 0, 1, -0.05, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    const Homography h = pipeline::transform::manual(c.settings);
    // The expected numbers are rounded to six decimals, so they can be off by up to 5e-7.
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(h.m[i], c.want[i], 5e-7) << c.what << " [" << i << "]";
  }
  // Exact equality holds because default sliders skip every multiplication.
  EXPECT_EQ(pipeline::transform::manual(DevelopSettings{}), Homography::identity());
}

TEST(ManualTransform, PerspectiveKeepsTheCentreAndUsesRyTimesRx) {
  const Homography both = pipeline::transform::manual(with([](auto& g) {
    g.vertical = 20;
    g.horizontal = 30;
  }));
  const geom::Point c = both.apply(0, 0);
  EXPECT_NEAR(c.x, 0, 1e-15);
  EXPECT_NEAR(c.y, 0, 1e-15);
  // The angles the sliders above stand for: −20 / 200 and 30 / 200 radians.
  const double th = -0.1, ph = 0.15;
  const pipeline::upright::Mat3 rx{{{1, 0, 0}, {0, std::cos(th), -std::sin(th)}, {0, std::sin(th), std::cos(th)}}};
  const pipeline::upright::Mat3 ry{{{std::cos(ph), 0, std::sin(ph)}, {0, 1, 0}, {-std::sin(ph), 0, std::cos(ph)}}};
  auto product = [](const pipeline::upright::Mat3& a, const pipeline::upright::Mat3& b) {
    pipeline::upright::Mat3 r{};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 3; ++k) r[i][j] += a[i][k] * b[k][j];
    return r;
  };
  using pipeline::upright::centre_and_normalise;
  using pipeline::upright::rotation_homography;
  const Homography ry_rx = centre_and_normalise(rotation_homography(product(ry, rx), 1.5));
  const Homography rx_ry = centre_and_normalise(rotation_homography(product(rx, ry), 1.5));
  // The result must match one product order and clearly miss the other. The orders differ by about
  // sin 0.1 × sin 0.15 ≈ 0.015, so a swap in the code could not pass unnoticed.
  double same = 0, other = 0;
  for (int i = 0; i < 9; ++i) {
    same = std::max(same, std::abs(both.m[i] - ry_rx.m[i]));
    other = std::max(other, std::abs(both.m[i] - rx_ry.m[i]));
  }
  EXPECT_LT(same, 1e-15);
  EXPECT_NEAR(other, 0.015, 0.005);
  // Only the offset moves the centre.
  const geom::Point o = pipeline::transform::manual(with([](auto& g) {
                          g.rotate = 5;
                          g.scale = 120;
                          g.aspect = -30;
                          g.offset_x = 40;
                        })).apply(0, 0);
  // 40 / 200 = 0.2; if the scale of 1.2 came after the offset, this would be 0.24.
  EXPECT_NEAR(o.x, 0.2, 1e-15);
  EXPECT_NEAR(o.y, 0, 1e-15);
}

}  // namespace
