// Projective maps of the plane (3 × 3 matrices acting on (x, y, 1)).
#pragma once

#include <array>
#include <optional>
#include <string>

#include "geom/geom.hpp"

namespace geom::homography {

struct Homography {
  // Row by row: [[m0, m1, m2], [m3, m4, m5], [m6, m7, m8]].
  std::array<double, 9> m{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};

  static Homography identity() { return Homography{}; }
  // from_quads maps each source point onto its target; absent for
  // non-finite input or a degenerate quadrilateral.
  static std::optional<Homography> from_quads(const std::array<Point, 4>& src, const std::array<Point, 4>& dst);

  // mul is the product this × b: applying it applies b first.
  Homography mul(const Homography& b) const;
  // apply never divides by zero: a w below 1e-300 in magnitude becomes +1e-300.
  Point apply(double x, double y) const;
  std::optional<Homography> inverse() const;
  bool operator==(const Homography&) const = default;
};

std::string to_string(const Homography& h);

}  // namespace geom::homography
