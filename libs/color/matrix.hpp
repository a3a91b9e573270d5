// 3x3 colour matrices and CIE 1931 chromaticities.
//
// Colour transforms are built in 64-bit floats (Mat3) and handed to per-pixel
// code and GPU parameter blocks as 32-bit matrices (Mat3F). A matrix acts on
// column vectors; in a product A.mul(B), B is applied first.
#pragma once

#include <array>

namespace color {

// Vec3 is a colour or XYZ triple in 64-bit floats.
using Vec3 = std::array<double, 3>;

// Mat3F is a 32-bit matrix, element [row][column]; its nine floats are
// contiguous in row-major order.
using Mat3F = std::array<std::array<float, 3>, 3>;

// Mat3 is a 3x3 matrix of 64-bit floats, element [row][column].
struct Mat3 {
  std::array<std::array<double, 3>, 3> m{};

  static const Mat3 IDENTITY;

  std::array<double, 3>& operator[](int row) { return m[row]; }
  const std::array<double, 3>& operator[](int row) const { return m[row]; }
  bool operator==(const Mat3&) const = default;

  // mul returns the product this * other (other applied first).
  Mat3 mul(const Mat3& other) const;

  // to_f32 returns the matrix with each element rounded to the nearest float.
  Mat3F to_f32() const;

  // apply returns this * v in 64-bit: (m[r][0] v0 + m[r][1] v1) + m[r][2] v2.
  Vec3 apply(const Vec3& v) const;

  // apply_f32 widens c to 64-bit, applies the matrix as apply does and rounds
  // each result to 32-bit (a result beyond the float range becomes infinite).
  std::array<float, 3> apply_f32(const std::array<float, 3>& c) const;

  // det returns the determinant, expanded along the first row.
  double det() const;

  // inverse returns the adjugate divided by the determinant, or IDENTITY when
  // |det| < 1e-300 (a near-singular matrix is no error).
  Mat3 inverse() const;

  // diag returns the diagonal matrix with d on its diagonal.
  static Mat3 diag(const Vec3& d);
};

inline constexpr Mat3 Mat3::IDENTITY{{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}};

// Xy is a CIE 1931 chromaticity.
struct Xy {
  double x = 0;
  double y = 0;

  bool operator==(const Xy&) const = default;

  // unit returns the XYZ vector of this chromaticity at luminance 1:
  // (x / y, 1, (1 - x - y) / y). y = 0 gives non-finite elements.
  Vec3 unit() const { return {x / y, 1.0, (1.0 - x - y) / y}; }
};

}  // namespace color
