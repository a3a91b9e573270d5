/*
 * Finds the projective map between two quadrilaterals and multiplies, applies and inverts such
 * maps. from_quads fixes the last matrix entry at 1 and solves for the other eight by Gauss-Jordan
 * elimination; inverse works from cofactors. Both return nothing when the numbers are not finite
 * or the problem is too close to singular.
 */
#include "geom/homography.hpp"

#include <cmath>
#include <utility>

#include "geom/internal/text.hpp"

namespace geom::homography {

std::optional<Homography> Homography::from_quads(const std::array<Point, 4>& src, const std::array<Point, 4>& dst) {
  for (int i = 0; i < 4; ++i) {
    if (!std::isfinite(src[i].x) || !std::isfinite(src[i].y) || !std::isfinite(dst[i].x) ||
        !std::isfinite(dst[i].y)) {
      return std::nullopt;
    }
  }
  double a[8][9];
  for (int i = 0; i < 4; ++i) {
    // Multiplying u = (m0*x + m1*y + m2) / (m6*x + m7*y + 1) by its denominator gives a linear
    // equation, m0*x + m1*y + m2 - u*x*m6 - u*y*m7 = u. Each point pair gives one such row for u
    // and one for v, and column 8 holds the right-hand side.
    const double x = src[i].x, y = src[i].y, u = dst[i].x, v = dst[i].y;
    double r0[9] = {x, y, 1.0, 0.0, 0.0, 0.0, -u * x, -u * y, u};
    double r1[9] = {0.0, 0.0, 0.0, x, y, 1.0, -v * x, -v * y, v};
    for (int k = 0; k < 9; ++k) {
      a[2 * i][k] = r0[k];
      a[2 * i + 1][k] = r1[k];
    }
  }
  for (int col = 0; col < 8; ++col) {
    int pivot = col;
    double best = std::abs(a[col][col]);
    for (int r = col + 1; r < 8; ++r) {
      const double m = std::abs(a[r][col]);
      if (m >= best) {  // among equal magnitudes the last row wins
        best = m;
        pivot = r;
      }
    }
    // A pivot this small means the points do not fix a map, as when three of them lie on one line.
    if (!std::isfinite(a[pivot][col]) || std::abs(a[pivot][col]) < 1e-12) return std::nullopt;
    if (pivot != col) {
      for (int k = 0; k < 9; ++k) std::swap(a[pivot][k], a[col][k]);
    }
    for (int r = 0; r < 8; ++r) {
      if (r == col) continue;
      const double f = a[r][col] / a[col][col];
      if (f == 0.0) continue;
      // Columns before col are already zero in the pivot row, so they can be skipped.
      for (int k = col; k < 9; ++k) a[r][k] -= f * a[col][k];
    }
  }
  Homography h;
  for (int i = 0; i < 8; ++i) {
    // Rows above and below the pivot were cleared too, so only the diagonal is left and no back
    // substitution is needed.
    h.m[i] = a[i][8] / a[i][i];
    if (!std::isfinite(h.m[i])) return std::nullopt;
  }
  h.m[8] = 1.0;
  return h;
}

Homography Homography::mul(const Homography& b) const {
  Homography r;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      r.m[i * 3 + j] = m[i * 3 + 0] * b.m[0 * 3 + j] + m[i * 3 + 1] * b.m[1 * 3 + j] + m[i * 3 + 2] * b.m[2 * 3 + j];
    }
  }
  return r;
}

Point Homography::apply(double x, double y) const {
  double w = m[6] * x + m[7] * y + m[8];
  if (std::abs(w) < 1e-300) w = 1e-300;
  return {(m[0] * x + m[1] * y + m[2]) / w, (m[3] * x + m[4] * y + m[5]) / w};
}

std::optional<Homography> Homography::inverse() const {
  const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) + m[1] * (m[5] * m[6] - m[3] * m[8]) +
                     m[2] * (m[3] * m[7] - m[4] * m[6]);
  if (!std::isfinite(det) || std::abs(det) < 1e-300) return std::nullopt;
  const double r = 1.0 / det;
  Homography inv{{(m[4] * m[8] - m[5] * m[7]) * r, (m[2] * m[7] - m[1] * m[8]) * r, (m[1] * m[5] - m[2] * m[4]) * r,
                  (m[5] * m[6] - m[3] * m[8]) * r, (m[0] * m[8] - m[2] * m[6]) * r, (m[2] * m[3] - m[0] * m[5]) * r,
                  (m[3] * m[7] - m[4] * m[6]) * r, (m[1] * m[6] - m[0] * m[7]) * r, (m[0] * m[4] - m[1] * m[3]) * r}};
  // 1 / det can reach about 1e300, so entries may overflow even though det passed the test.
  for (double v : inv.m) {
    if (!std::isfinite(v)) return std::nullopt;
  }
  return inv;
}

std::string to_string(const Homography& h) {
  std::string s = "Homography([";
  for (int i = 0; i < 9; ++i) {
    if (i) s += ", ";
    s += geom::internal::num(h.m[i]);
  }
  return s + "])";
}

}  // namespace geom::homography
