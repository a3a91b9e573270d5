// RGB colour spaces defined by chromaticities, their XYZ matrices and
// Bradford chromatic adaptation between white points.
//
// Everything is 64-bit and computed afresh on each call; callers build a
// transform once per render and apply its to_f32() form per pixel.
#pragma once

#include <string_view>

#include "color/matrix.hpp"

namespace color {

// bradford returns the linear Bradford adaptation of XYZ relative to the white
// `from` to XYZ relative to the white `to`. Exactly the identity when both
// coordinates of the two whites are equal; otherwise it maps from.unit() onto
// to.unit(). A NaN coordinate never compares equal and propagates.
Mat3 bradford(const Xy& from, const Xy& to);

// RgbSpace is a linear RGB space: three primaries and a white. RGB (1, 1, 1)
// is its white at luminance 1.
struct RgbSpace {
  std::string_view name;
  Xy red;
  Xy green;
  Xy blue;
  Xy white;

  static const RgbSpace SRGB;
  static const RgbSpace REC2020;  // the scene-linear working space
  static const RgbSpace DISPLAY_P3;
  static const RgbSpace ADOBE_RGB;
  static const RgbSpace PROPHOTO;

  // to_xyz returns the matrix from linear RGB to XYZ relative to the space's
  // own white: the primaries' unit vectors scaled so that (1, 1, 1) gives the
  // white's unit vector. Degenerate primaries (|det| < 1e-300) are left
  // unscaled.
  Mat3 to_xyz() const;

  // from_xyz returns to_xyz().inverse() (the identity for degenerate spaces).
  Mat3 from_xyz() const;

  // to_space returns dst.from_xyz() * bradford(white, dst.white) * to_xyz():
  // linear RGB of this space to linear RGB of dst.
  Mat3 to_space(const RgbSpace& dst) const;

  // luma returns the luminance weights of R, G and B (to_xyz's second row).
  Vec3 luma() const;
};

inline constexpr RgbSpace RgbSpace::SRGB{
    "sRGB", {0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}, {0.3127, 0.329}};
inline constexpr RgbSpace RgbSpace::REC2020{
    "Rec.2020", {0.708, 0.292}, {0.17, 0.797}, {0.131, 0.046}, {0.3127, 0.329}};
inline constexpr RgbSpace RgbSpace::DISPLAY_P3{
    "Display P3", {0.68, 0.32}, {0.265, 0.69}, {0.15, 0.06}, {0.3127, 0.329}};
inline constexpr RgbSpace RgbSpace::ADOBE_RGB{
    "Adobe RGB (1998) compatible", {0.64, 0.33}, {0.21, 0.71}, {0.15, 0.06}, {0.3127, 0.329}};
inline constexpr RgbSpace RgbSpace::PROPHOTO{"ProPhoto RGB",
                                             {0.734699, 0.265301},
                                             {0.159597, 0.840403},
                                             {0.036598, 0.000105},
                                             {0.3457, 0.3585}};

}  // namespace color
