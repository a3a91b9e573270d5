// sRGB transfer tables shared by every 8-bit <-> linear conversion.
//
// Two process-wide tables, built once on first use and read-only afterwards:
// the decode table maps an 8-bit sRGB code to its linear value, and the encode
// table maps a linear value to its 8-bit code. The encode table is indexed by
// the square root of the linear value (16,384 steps), which puts its finest
// steps near black where the sRGB curve is steepest. Per-pixel code reads the
// tables only: no power function runs per pixel.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cmath>
#include <span>

namespace color::transfer {

// ENC_SIZE is the number of entries of the encode table (2^14).
inline constexpr std::size_t ENC_SIZE = 16384;

// dec_lut returns the decode table: entry i is the linear value of the sRGB
// code i (entry 0 is 0, entry 255 exactly 1, strictly rising). Built by the
// first caller from any thread; later callers read it without locking.
const std::array<float, 256>& dec_lut();

// enc_lut returns the encode table: entry i is the sRGB code of the linear
// value (i / 16383)^2. Never falls; indices 0..201 hold 0, 202 is the first 1
// and 16383 holds 255. Built by the first caller from any thread.
std::span<const std::uint8_t> enc_lut();

// enc_index returns the encode-table index of the linear value v: v clamped
// to [0, 1], then sqrt(v) * 16383 + 0.5 truncated toward zero (NaN gives 0),
// at most 16383. Every float, NaN and infinities included, has an index.
inline std::size_t enc_index(float v) {
  v = v < 0.0f ? 0.0f : v;  // NaN stays NaN through both comparisons
  v = v > 1.0f ? 1.0f : v;
  const float k = std::sqrt(v) * 16383.0f + 0.5f;
  if (!(k >= 0.0f)) return 0;  // negative or NaN
  if (k >= 16383.0f) return ENC_SIZE - 1;
  return static_cast<std::size_t>(k);
}

// encode returns the 8-bit sRGB code of the linear value v through the encode
// table. Hot loops fetch enc_lut() once and index it with enc_index.
inline std::uint8_t encode(float v) { return enc_lut()[enc_index(v)]; }

// decode returns the linear value of the 8-bit sRGB code c.
inline float decode(std::uint8_t c) { return dec_lut()[c]; }

}  // namespace color::transfer
