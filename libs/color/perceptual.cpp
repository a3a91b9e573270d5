/*
 * Combines the Rec.2020 RGB-to-XYZ matrix with a fixed XYZ-to-LMS matrix, inverts the product, and
 * bundles both with two constant Lab matrices in a function-local static that both accessors
 * share.
 */
#include "color/perceptual.hpp"

#include "color/space.hpp"

namespace color::perceptual {
namespace {

constexpr Mat3 XYZ_TO_LMS{{{{0.8189330101, 0.3618667424, -0.1288597137},
                            {0.0329845436, 0.9293118715, 0.0361456387},
                            {0.0482003018, 0.2643662691, 0.6338517070}}}};

constexpr Mat3F LMS_TO_LAB{{{0.2104542553f, 0.7936177850f, -0.0040720468f},
                            {1.9779984951f, -2.4285922050f, 0.4505937099f},
                            {0.0259040371f, 0.7827717662f, -0.8086757660f}}};
constexpr Mat3F LAB_TO_LMS{{{1.0f, 0.3963377774f, 0.2158037573f},
                            {1.0f, -0.1055613458f, -0.0638541728f},
                            {1.0f, -0.0894841775f, -1.2914855480f}}};

OkMats build() {
  // Rec.2020 and OkLab share the D65 white: no adaptation.
  const Mat3 to_lms = XYZ_TO_LMS.mul(RgbSpace::REC2020.to_xyz());
  // The inverse is taken from the 64-bit product before rounding, so from_lms does not inherit the
  // 32-bit rounding error of to_lms.
  return {to_lms.to_f32(), to_lms.inverse().to_f32(), LMS_TO_LAB, LAB_TO_LMS};
}

}  // namespace

const OkMats& mats() {
  static const OkMats MATS = build();
  return MATS;
}

OkMats oklab_matrices() { return mats(); }

}  // namespace color::perceptual
