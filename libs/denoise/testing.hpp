// Random denoise networks for tests and benchmarks: weights drawn from a
// seeded generator, so every run builds the same network.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "denoise/net.hpp"

namespace denoise::testing {

// random_values: n values uniform in ±scale.
inline std::vector<float> random_values(std::mt19937& rng, std::uint64_t n, float scale) {
  std::uniform_real_distribution<float> d(-scale, scale);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// random_conv: a k × k convolution from cin to cout channels, its weights
// scaled so that values keep their size through the layer.
inline net::Op random_conv(std::mt19937& rng, std::uint64_t input, std::optional<std::uint64_t> joined,
                           std::uint64_t cin, std::uint64_t cout, std::uint64_t k, std::optional<float> leaky) {
  const float s = 1.0f / std::sqrt(static_cast<float>(cin * k * k));
  return net::Op::conv(input, joined, cin, cout, k, random_values(rng, cout * cin * k * k, s),
                       random_values(rng, cout, 0.1f), leaky);
}

// random_up: a 2 × 2 transposed convolution from cin to cout channels.
inline net::Op random_up(std::mt19937& rng, std::uint64_t input, std::uint64_t cin, std::uint64_t cout) {
  return net::Op::up(input, cin, cout, random_values(rng, cin * cout * 4, 1.0f / std::sqrt(static_cast<float>(cin))),
                     random_values(rng, cout, 0.1f), 0.2f);
}

}  // namespace denoise::testing
