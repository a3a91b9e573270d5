/*
 * Composes the geometry sliders into one matrix by multiplying each step on the left, so a point
 * goes through perspective, rotation, aspect, scale and offset in that order.
 */
#include "pipeline/transform.hpp"

#include <algorithm>
#include <cmath>

#include "pipeline/upright.hpp"

namespace pipeline::transform {

using geom::homography::Homography;

Homography manual(const develop::settings::DevelopSettings& settings) {
  const auto& g = settings.geometry;
  Homography h = Homography::identity();
  if (g.vertical != 0.0 || g.horizontal != 0.0) {
    const double th = -g.vertical / 200.0;
    const double ph = g.horizontal / 200.0;
    const upright::Mat3 rx{{{1, 0, 0}, {0, std::cos(th), -std::sin(th)}, {0, std::sin(th), std::cos(th)}}};
    const upright::Mat3 ry{{{std::cos(ph), 0, std::sin(ph)}, {0, 1, 0}, {-std::sin(ph), 0, std::cos(ph)}}};
    upright::Mat3 r{};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) r[i][j] = ry[i][0] * rx[0][j] + ry[i][1] * rx[1][j] + ry[i][2] * rx[2][j];
    }
    h = upright::centre_and_normalise(upright::rotation_homography(r, 1.5));
  }
  if (g.rotate != 0.0) {
    const double a = g.rotate * 3.14159265358979323846 / 180.0;
    h = Homography{{std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1}}.mul(h);
  }
  if (g.aspect != 0.0) {
    // Width and height change by inverse factors, so the area stays the same: aspect 50 gives e =
    // 2^0.25 ≈ 1.189 and 1 / e ≈ 0.841.
    const double e = std::exp2(g.aspect / 200.0);
    h = Homography{{1.0 / e, 0, 0, 0, e, 0, 0, 0, 1}}.mul(h);
  }
  const double s = std::clamp(g.scale / 100.0, 0.1, 10.0);
  if (s != 1.0) h = Homography{{s, 0, 0, 0, s, 0, 0, 0, 1}}.mul(h);
  // Applied last, so the scale does not stretch the shift. y grows downward, hence the minus sign:
  // a positive offset_y moves the image up.
  if (g.offset_x != 0.0 || g.offset_y != 0.0) {
    h = Homography{{1, 0, g.offset_x / 200.0, 0, 1, -g.offset_y / 200.0, 0, 0, 1}}.mul(h);
  }
  return h;
}

}  // namespace pipeline::transform
