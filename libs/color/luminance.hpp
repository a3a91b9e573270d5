// Luminance of linear Rec.2020 colour (the working space).
#pragma once

#include <array>

namespace color {

// luminance_2020 returns (0.2627 R + 0.678 G) + 0.0593 B in 32-bit floats, in
// that order. No clamping: negative and above-one inputs pass through, so
// (1, 1, 1) gives 0.99999994, one step below 1.
inline float luminance_2020(float r, float g, float b) {
  return (0.2627f * r + 0.678f * g) + 0.0593f * b;
}

inline float luminance_2020(const std::array<float, 3>& rgb) {
  return luminance_2020(rgb[0], rgb[1], rgb[2]);
}

}  // namespace color
