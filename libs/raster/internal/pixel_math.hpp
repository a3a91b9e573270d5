// Per-channel arithmetic on float pixels (one float or a fixed array of
// floats), used by the filters. Every channel is computed on its own with the
// same operations, so a pixel type only changes how many channels are done.
#pragma once

#include <array>
#include <cstddef>

namespace raster::internal {

template <class T>
struct PixelMath;

template <>
struct PixelMath<float> {
  static float zero() { return 0.0f; }
  static float add(float a, float b) { return a + b; }
  static float sub(float a, float b) { return a - b; }
  static float scale(float a, float k) { return a * k; }
};

template <std::size_t N>
struct PixelMath<std::array<float, N>> {
  using P = std::array<float, N>;
  static P zero() { return P{}; }
  static P add(const P& a, const P& b) {
    P r;
    for (std::size_t c = 0; c < N; ++c) r[c] = a[c] + b[c];
    return r;
  }
  static P sub(const P& a, const P& b) {
    P r;
    for (std::size_t c = 0; c < N; ++c) r[c] = a[c] - b[c];
    return r;
  }
  static P scale(const P& a, float k) {
    P r;
    for (std::size_t c = 0; c < N; ++c) r[c] = a[c] * k;
    return r;
  }
};

}  // namespace raster::internal
