/*
 * Derives colour matrices from chromaticities alone. The key step is to_xyz, which solves for the
 * scales of the primaries that reproduce the white; from_xyz inverts its result, luma takes a row
 * of it, and to_space puts a Bradford step between two such matrices. Nothing is cached, so each
 * of these repeats the solve.
 */
#include "color/space.hpp"

#include <cmath>

namespace color {
namespace {

constexpr Mat3 BRADFORD{{{{0.8951, 0.2664, -0.1614},
                          {-0.7502, 1.7135, 0.0367},
                          {0.0389, -0.0685, 1.0296}}}};
constexpr Mat3 BRADFORD_INV{{{{0.9869929054667123, -0.14705425642099013, 0.15996265166373125},
                              {0.43230526972339456, 0.5183602715367776, 0.0492912282128556},
                              {-0.008528664575177328, 0.04004282165408487, 0.9684866957875502}}}};

}  // namespace

Mat3 bradford(const Xy& from, const Xy& to) {
  // The rounded constants need not multiply to an exact identity, so equal whites return early.
  if (from.x == to.x && from.y == to.y) return Mat3::IDENTITY;
  const Vec3 src = BRADFORD.apply(from.unit());
  const Vec3 dst = BRADFORD.apply(to.unit());
  const Mat3 scale = Mat3::diag({dst[0] / src[0], dst[1] / src[1], dst[2] / src[2]});
  return BRADFORD_INV.mul(scale.mul(BRADFORD));
}

Mat3 RgbSpace::to_xyz() const {
  const Vec3 r = red.unit(), g = green.unit(), b = blue.unit();
  const Mat3 p{{{{r[0], g[0], b[0]}, {r[1], g[1], b[1]}, {r[2], g[2], b[2]}}}};
  const Vec3 w = white.unit();
  const double d = p.det();
  Vec3 s{1.0, 1.0, 1.0};
  // The negated comparison sends a NaN determinant into the branch, so NaN spreads instead of
  // leaving a plausible unscaled matrix.
  if (!(std::fabs(d) < 1e-300)) {
    // Cramer's rule: s[k] = det(P with column k replaced by W) / det(P).
    const double inv = 1.0 / d;
    for (int k = 0; k < 3; ++k) {
      Mat3 pk = p;
      for (int row = 0; row < 3; ++row) pk.m[row][k] = w[row];
      s[k] = pk.det() * inv;
    }
  }
  Mat3 out = p;
  for (int row = 0; row < 3; ++row)
    for (int k = 0; k < 3; ++k) out.m[row][k] = p.m[row][k] * s[k];
  return out;
}

Mat3 RgbSpace::from_xyz() const { return to_xyz().inverse(); }

Mat3 RgbSpace::to_space(const RgbSpace& dst) const {
  return dst.from_xyz().mul(bradford(white, dst.white)).mul(to_xyz());
}

Vec3 RgbSpace::luma() const { return to_xyz().m[1]; }

}  // namespace color
