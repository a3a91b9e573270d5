#include "scenes/noise.hpp"

#include <cmath>
#include <iterator>
#include <limits>

namespace scenes::noise {

namespace {

constexpr std::uint32_t kX = 0x8da6b343u;
constexpr std::uint32_t kY = 0xd8163841u;
constexpr std::uint32_t kSeed = 0xcb1ab31fu;
constexpr std::uint32_t kMix = 0x5bd1e995u;
constexpr float kInv24 = 1.0f / 16777216.0f;

std::uint32_t mix(std::uint32_t h) {
  h ^= h >> 13;
  return h * kMix;
}

std::uint32_t cut24(std::uint32_t h) { return (h >> 15) ^ (h & 0xffffffu); }

float fade(float t) { return t * t * t * ((6.0f * t - 15.0f) * t + 10.0f); }

// corner is the contribution of one lattice corner: the hashed unit gradient
// dotted with the offset (ox, oy) from that corner.
float corner(std::uint32_t hx, std::uint32_t hy, std::uint32_t s, float ox, float oy) {
  const std::uint32_t r = cut24(mix((hx ^ s) ^ hy));
  const float theta = static_cast<float>(r) * kInv24 * 6.2831855f;
  return std::cos(theta) * ox + std::sin(theta) * oy;
}

// Frequency factors 2.03^k as float constants; further octaves multiply on.
constexpr float kOctaveFreq[] = {1.0f, 2.03f, 4.1208997f, 8.365426f, 16.981815f, 34.473083f};

}  // namespace

std::int32_t lattice(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

std::int32_t floor_index(float v) { return lattice(std::floor(v)); }

std::uint32_t hash_mix(std::uint32_t seed, std::int32_t i, std::int32_t j) {
  const std::uint32_t h = (static_cast<std::uint32_t>(i) * kX) ^ (static_cast<std::uint32_t>(j) * kY) ^ (seed * kSeed);
  return mix(h);
}

float hash01(std::uint32_t seed, std::int32_t i, std::int32_t j) {
  return static_cast<float>(cut24(hash_mix(seed, i, j))) * kInv24;
}

float noise(std::uint32_t seed, float x, float y) {
  const float flx = std::floor(x);
  const float fly = std::floor(y);
  const float fx = x - flx;
  const float fy = y - fly;
  const std::uint32_t s = seed * kSeed;
  const std::uint32_t hx0 = static_cast<std::uint32_t>(lattice(flx)) * kX;
  const std::uint32_t hx1 = hx0 + kX;
  const std::uint32_t hy0 = static_cast<std::uint32_t>(lattice(fly)) * kY;
  const std::uint32_t hy1 = hy0 + kY;
  const float d00 = corner(hx0, hy0, s, fx, fy);
  const float d10 = corner(hx1, hy0, s, fx - 1.0f, fy);
  const float d01 = corner(hx0, hy1, s, fx, fy - 1.0f);
  const float d11 = corner(hx1, hy1, s, fx - 1.0f, fy - 1.0f);
  const float u = fade(fx);
  const float v = fade(fy);
  const float a = d00 + u * (d10 - d00);
  const float b = d01 + u * (d11 - d01);
  return a + v * (b - a);
}

float fbm(std::uint32_t seed, float x, float y, unsigned octaves) {
  float sum = 0.0f;
  float norm = 0.0f;
  float amp = 1.0f;
  float freq = 1.0f;
  for (unsigned k = 0; k < octaves; ++k) {
    if (k < std::size(kOctaveFreq)) {
      freq = kOctaveFreq[k];
    } else {
      freq *= 2.03f;
    }
    sum += amp * noise(seed + 101u * k, x * freq, y * freq);
    norm += amp;
    amp *= 0.5f;
  }
  return octaves == 0 ? 0.0f : sum / norm;
}

}  // namespace scenes::noise
