/*
 * Builds test tiles from a seeded integer generator and a fixed order of float operations, so a
 * given side yields the same values on each call. Both functions fill four planes, one after
 * another, from a single noise stream.
 */
#include "denoise/tiles.hpp"

#include <algorithm>

namespace denoise::runtime {
namespace {

// A 32-bit xorshift generator (13, 17, 5) and a bell-shaped noise in
// [−2, 2) from four of its outputs.
class Noise {
 public:
  // The seed must not be 0, since xorshift would then stay at 0.
  explicit Noise(std::uint32_t seed) : x_(seed) {}
  float next() {
    // This is 2^-24: the top 24 bits fit a float exactly and give a value in [0, 1).
    constexpr float k = 1.0f / 16777216.0f;
    const float a = static_cast<float>(step() >> 8) * k;
    const float b = static_cast<float>(step() >> 8) * k;
    const float c = static_cast<float>(step() >> 8) * k;
    const float d = static_cast<float>(step() >> 8) * k;
    return (((a + b) + c) + d) - 2.0f;
  }

 private:
  std::uint32_t step() {
    x_ ^= x_ << 13;
    x_ ^= x_ >> 17;
    x_ ^= x_ << 5;
    return x_;
  }
  std::uint32_t x_;
};

constexpr std::uint64_t kMaxSide = 2048;

}  // namespace

std::vector<float> check_tile(std::uint64_t a) {
  if (a == 0 || a > kMaxSide) return {};
  Noise noise(0x9E3779B9u);
  const std::uint64_t b = std::max<std::uint64_t>(a / 8, 1), a2 = a * a;
  // The largest x + y is 2a − 2, so the ramp ends at 1; the max avoids dividing by 0 when a is 1.
  const float d = static_cast<float>(std::max<std::uint64_t>(2 * a - 2, 1));
  std::vector<float> out(4 * a2);
  for (std::uint64_t i = 0; i < out.size(); ++i) {
    // Drawn for corner pixels too, so pixel i always uses draw i.
    const float n = noise.next();
    const std::uint64_t p = i % a2, x = p % a, y = p / a;
    if (x < b && y < b) {
      out[i] = 0.0f;
    } else if (x + b >= a && y + b >= a) {
      out[i] = 1.0f;
    } else {
      out[i] = std::clamp(n * 0.05f + static_cast<float>(x + y) / d, 0.0f, 1.0f);
    }
  }
  return out;
}

std::pair<std::vector<float>, std::vector<float>> test_tile(std::uint64_t a) {
  if (a == 0 || a > kMaxSide) return {};
  const std::uint64_t a2 = a * a;
  std::vector<float> reference(a2);
  for (std::uint64_t p = 0; p < a2; ++p) {
    reference[p] = static_cast<float>(p % a + p / a) / static_cast<float>(2 * a) * 0.3f + 0.12f;
  }
  Noise noise(0x2545F491u);
  std::vector<float> input(4 * a2);
  // Values stay within about 0.02 to 0.52, so no clamp is needed to skew the noise.
  for (std::uint64_t i = 0; i < input.size(); ++i) input[i] = noise.next() * 0.05f + reference[i % a2];
  return {std::move(input), std::move(reference)};
}

}  // namespace denoise::runtime
