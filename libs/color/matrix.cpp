/*
 * Implements 3x3 matrix arithmetic in double precision for column vectors, with narrowing to float
 * left to the end. Products compose from right to left, so a.mul(b).apply(v) matches
 * a.apply(b.apply(v)) up to rounding.
 */
#include "color/matrix.hpp"

#include <cmath>

namespace color {

Mat3 Mat3::mul(const Mat3& o) const {
  Mat3 r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      r.m[i][j] = (m[i][0] * o.m[0][j] + m[i][1] * o.m[1][j]) + m[i][2] * o.m[2][j];
  return r;
}

Mat3F Mat3::to_f32() const {
  Mat3F r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i][j] = static_cast<float>(m[i][j]);
  return r;
}

Vec3 Mat3::apply(const Vec3& v) const {
  Vec3 r;
  for (int i = 0; i < 3; ++i) r[i] = (m[i][0] * v[0] + m[i][1] * v[1]) + m[i][2] * v[2];
  return r;
}

std::array<float, 3> Mat3::apply_f32(const std::array<float, 3>& c) const {
  // Widens to double first, so each channel is rounded to float once, after the sum.
  const Vec3 r = apply({c[0], c[1], c[2]});
  return {static_cast<float>(r[0]), static_cast<float>(r[1]), static_cast<float>(r[2])};
}

double Mat3::det() const {
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
         m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

Mat3 Mat3::inverse() const {
  const double d = det();
  // Catches a zero or vanishing determinant before the division; the caller gets the identity and
  // no error signal.
  if (std::fabs(d) < 1e-300) return IDENTITY;  // a NaN determinant propagates
  Mat3 r;
  // Each entry is a cofactor with its indices transposed, divided by the determinant; swapping row
  // and column would give the inverse's transpose.
  r.m[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / d;
  r.m[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / d;
  r.m[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / d;
  r.m[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / d;
  r.m[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / d;
  r.m[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / d;
  r.m[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / d;
  r.m[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / d;
  r.m[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / d;
  return r;
}

Mat3 Mat3::diag(const Vec3& d) {
  Mat3 r;
  r.m[0][0] = d[0];
  r.m[1][1] = d[1];
  r.m[2][2] = d[2];
  return r;
}

}  // namespace color
