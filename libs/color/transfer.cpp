/*
 * Computes both sRGB tables in 32-bit arithmetic, each in a lambda that initialises a static, so
 * the power function runs only while a table is being filled.
 */
#include "color/transfer.hpp"

#include <math.h>

namespace color::transfer {

const std::array<float, 256>& dec_lut() {
  // A function-local static is initialised exactly once; threads arriving
  // while it is being built wait for it.
  static const std::array<float, 256> LUT = [] {
    std::array<float, 256> t{};
    for (int i = 0; i < 256; ++i) {
      const float v = static_cast<float>(i) / 255.0f;
      t[i] = v > 0.04045f ? powf((v + 0.055f) / 1.055f, 2.4f) : v / 12.92f;
    }
    return t;
  }();
  return LUT;
}

std::span<const std::uint8_t> enc_lut() {
  static const std::array<std::uint8_t, ENC_SIZE> LUT = [] {
    std::array<std::uint8_t, ENC_SIZE> t{};
    const float e = 1.0f / 2.4f;  // 0.41666666f
    for (std::size_t i = 0; i < ENC_SIZE; ++i) {
      // Squaring undoes the square root taken by enc_index. Entry 8192 stands for about 0.25,
      // which encodes to code 137.
      const float s = static_cast<float>(i) / 16383.0f;
      const float x = s * s;
      const float y = x > 0.0031308f ? 1.055f * powf(x, e) - 0.055f : 12.92f * x;
      // Adding 0.5 makes the truncating cast round to nearest, and the clamps keep it within 8
      // bits.
      float q = y * 255.0f + 0.5f;
      q = q < 0.0f ? 0.0f : q;
      q = q > 255.0f ? 255.0f : q;
      t[i] = static_cast<std::uint8_t>(q);
    }
    return t;
  }();
  return LUT;
}

}  // namespace color::transfer
