// Small numeric helpers shared by the pipeline's kernels.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "color/matrix.hpp"

namespace pipeline::internal {

// clamp01 with NaN giving 0.
inline float clamp01(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

// smooth: t²(3 − 2t) of an already clamped t.
inline float smooth(float t) { return t * t * (3.0f - 2.0f * t); }

// smoothstep(e0, e1, v) with t clamped to [0, 1] (NaN gives 0).
inline float smoothstep(float e0, float e1, float v) { return smooth(clamp01((v - e0) / (e1 - e0))); }

// pos: max(v, 0) with NaN giving 0.
inline float pos(float v) { return v > 0.0f ? v : 0.0f; }

// index_of: floor(v) as an index limited to [0, hi]; NaN gives 0 and the
// infinities the ends, never undefined behaviour.
inline std::size_t index_of(float v, std::size_t hi) {
  if (!(v > 0.0f)) return 0;
  if (!(v < static_cast<float>(hi))) return hi;
  return std::min(static_cast<std::size_t>(v), hi);
}
inline std::size_t index_of(double v, std::size_t hi) {
  if (!(v > 0.0)) return 0;
  if (!(v < static_cast<double>(hi))) return hi;
  return std::min(static_cast<std::size_t>(v), hi);
}

inline std::array<float, 3> mul(const color::Mat3F& m, float x, float y, float z) {
  return {m[0][0] * x + m[0][1] * y + m[0][2] * z, m[1][0] * x + m[1][1] * y + m[1][2] * z,
          m[2][0] * x + m[2][1] * y + m[2][2] * z};
}

}  // namespace pipeline::internal
