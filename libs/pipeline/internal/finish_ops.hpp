// The finish kernel's per-pixel helpers, inline so that the row loop keeps
// them in registers. The public functions of pipeline/finish.hpp and
// pipeline/tone.hpp forward to these; results are identical.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "color/matrix.hpp"
#include "pipeline/internal/kernel.hpp"

namespace pipeline::internal {

using Rgb3 = std::array<float, 3>;

inline float clampf(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }

// tone_lookup over a table of 4,096 entries (EV −14 … +10 around 0.18).
inline float tone_lookup(const float* table, float y) {
  if (!(y > 0.0f)) return 0.0f;
  const float ev = std::log2(y / 0.18f);
  const float f = std::clamp((ev + 14.0f) / 24.0f, 0.0f, 1.0f) * 4095.0f;
  const std::size_t j = index_of(f, 4094);
  float o = table[j] + (table[j + 1] - table[j]) * (f - static_cast<float>(j));
  if (ev < -14.0f) o = o * y / 1.0986328e-5f;
  return o;
}

inline float chroma_scale(const float* curve, float o) {
  const float f = std::clamp(o, 0.0f, 1.0f) * 7.0f;
  const std::size_t j = index_of(f, 6);
  const float p = curve[j];
  const float q = curve[j + 1];
  if (p == q) return p;
  return p + (q - p) * (f - static_cast<float>(j));
}

inline float srgb_encode_f(float v) {
  return v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
}
inline float srgb_decode_f(float v) { return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f); }

// encode_srgb with the 4,097-entry table (or the formula when exact).
[[gnu::always_inline]] inline float encode_srgb_with(const float* table, float v, bool exact, bool hdr) {
  if (hdr && v > 1.0f) return 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
  if (exact) return srgb_encode_f(hdr ? pos(v) : clamp01(v));
  const float f = clamp01(v) * 4096.0f;
  const std::size_t k = index_of(f, 4095);
  return table[k] + (table[k + 1] - table[k]) * (f - static_cast<float>(k));
}

inline Rgb3 mul3(const color::Mat3F& m, const Rgb3& c) { return mul(m, c[0], c[1], c[2]); }

// gamut_map (peak already checked by the caller): the mapped colour and t.
inline std::array<float, 4> gamut_map(const Rgb3& rgb, const std::array<float, 3>& luma, float peak) {
  const float yv = clampf(luma[0] * rgb[0] + luma[1] * rgb[1] + luma[2] * rgb[2], 0.0f, peak);
  const float ylim = std::isnan(yv) ? 0.0f : yv;
  float t = 1.0f;
  for (float v : rgb) {
    float f = 1.0f;
    if (v < 0.0f) {
      f = ylim / std::max(ylim - v, 1e-9f);
    } else if (v > peak) {
      f = (peak - ylim) / std::max(v - ylim, 1e-9f);
    }
    if (f < t) t = f;
  }
  if (t < 1.0f) return {ylim + (rgb[0] - ylim) * t, ylim + (rgb[1] - ylim) * t, ylim + (rgb[2] - ylim) * t, t};
  return {rgb[0], rgb[1], rgb[2], 1.0f};
}

}  // namespace pipeline::internal
