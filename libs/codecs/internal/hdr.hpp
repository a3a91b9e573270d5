// Linear light from the two HDR transfer functions of ITU-R BT.2100, scaled
// so that 1.0 is the reference white of 203 cd/m^2 (the scale the HDR
// encoders write with).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>

namespace codecs::internal {

// pq_linear: a PQ (SMPTE ST 2084) signal 0..1 to linear light.
inline float pq_linear(float signal) {
  constexpr double m1 = 2610.0 / 16384.0, m2 = 2523.0 / 32.0;
  constexpr double c1 = 3424.0 / 4096.0, c2 = 2413.0 / 128.0, c3 = 2392.0 / 128.0;
  const double p = std::pow(std::clamp(static_cast<double>(signal), 0.0, 1.0), 1.0 / m2);
  const double y = std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1.0 / m1);
  return static_cast<float>(y * 10000.0 / 203.0);
}

// hlg_linear: three HLG signals 0..1 to display linear light on the
// nominal 1000 cd/m^2 display (inverse OETF, then the system gamma 1.2 on
// BT.2100 luminance).
inline std::array<float, 3> hlg_linear(const std::array<float, 3>& signal) {
  constexpr double a = 0.17883277, b = 0.28466892, c = 0.55991073;
  std::array<double, 3> scene{};
  for (int k = 0; k < 3; ++k) {
    const double e = std::clamp(static_cast<double>(signal[k]), 0.0, 1.0);
    scene[k] = e <= 0.5 ? e * e / 3.0 : (std::exp((e - c) / a) + b) / 12.0;
  }
  const double ys = 0.2627 * scene[0] + 0.678 * scene[1] + 0.0593 * scene[2];
  const double gain = ys > 0.0 ? std::pow(ys, 0.2) : 0.0;
  std::array<float, 3> out{};
  for (int k = 0; k < 3; ++k) out[k] = static_cast<float>(scene[k] * gain / 0.203);
  return out;
}

}  // namespace codecs::internal
