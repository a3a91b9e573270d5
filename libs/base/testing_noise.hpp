// base::testing::noise: a fixed pseudo-random fill for tests and benchmarks
// of numeric kernels, the same values on every machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace base::testing {

// noise: n values in [-1, 1) from a linear congruential sequence started at
// `seed`.
inline std::vector<float> noise(std::size_t n, std::uint32_t seed) {
  std::vector<float> v(n);
  for (float& x : v) {
    seed = seed * 1664525u + 1013904223u;
    x = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
  }
  return v;
}

}  // namespace base::testing
