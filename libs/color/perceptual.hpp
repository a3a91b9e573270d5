// The OkLab matrices of the working space (linear Rec.2020).
//
// A colour c goes to OkLab as lab = to_lab * cbrt(to_lms * c), with the
// sign-preserving cube root per component, and back as
// c = from_lms * cube(from_lab * lab). Chroma and hue are hypot(a, b) and
// atan2(b, a). The CPU and the GPU shaders use the same 32-bit values.
#pragma once

#include "color/matrix.hpp"

namespace color::perceptual {

// OkMats holds the four matrices as 36 contiguous floats, in the order the
// GPU renderer receives them.
struct OkMats {
  Mat3F to_lms;    // linear Rec.2020 RGB -> LMS
  Mat3F from_lms;  // LMS -> linear Rec.2020 RGB
  Mat3F to_lab;    // cube-rooted LMS -> OkLab (L, a, b)
  Mat3F from_lab;  // OkLab -> cube-rooted LMS
};

// mats returns the shared matrices, built once by the first caller from any
// thread and read-only afterwards.
const OkMats& mats();

// oklab_matrices returns a copy of the shared matrices.
OkMats oklab_matrices();

}  // namespace color::perceptual
