// Small helpers shared by the painter's layers.
#pragma once

#include <cmath>
#include <cstdint>

#include "scenes/noise.hpp"
#include "scenes/paint.hpp"

namespace scenes::paint::internal {

// clampf keeps NaN as it is (no comparison holds for it).
inline float clampf(float v, float lo, float hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

// signf is 1 for +0 and positive values, -1 for -0 and negative ones.
inline float signf(float v) { return std::copysign(1.0f, v); }

// rnd is the scene's random value r(i, j): hash01 with the scene seed.
inline float rnd(std::uint32_t seed, std::int32_t i, std::int32_t j) { return noise::hash01(seed, i, j); }

// unit maps a fractal sum to about [0, 1]: fbm * 1.4 * 0.5 + 0.5.
inline float unit(float f) { return f * 1.4f * 0.5f + 0.5f; }

// lerp is p + (q - p) t, per component.
inline Colour lerp(Colour p, Colour q, float t) { return p + (q - p) * t; }

// conifer_half_width is the half-width of a conifer at relative height w
// (0 at the tip, 1 at the foot) in cell n: tiers of branches.
inline float conifer_half_width(float w, float height, std::int32_t n) {
  return w * height * 0.26f * ((std::sin(22.0f * w + static_cast<float>(n)) * 0.5f + 0.5f) * 0.25f + 0.75f) +
         0.0015f;
}

}  // namespace scenes::paint::internal
