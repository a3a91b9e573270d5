#include "scenes/noise.hpp"

#include <cmath>
#include <iterator>
#include <limits>
#include <memory>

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

// LatticeGradient is a lattice corner's unit gradient, kept under its 24-bit
// hash; `tag` is the hash plus one, so that a zeroed entry holds nothing.
struct LatticeGradient {
  std::uint32_t tag = 0;
  float cos = 0;
  float sin = 0;
};

// Neighbouring pixels share their lattice corners, so a painting asks for
// the same gradients over and over: each thread keeps the last ones it
// worked out in a table indexed by the hash (the same values as working
// them out again, only without the sine and cosine). The table lives on
// the heap, so that no thread's stack pays for it.
constexpr std::uint32_t kLatticeGradientSlots = 16384;

LatticeGradient* lattice_gradients() {
  thread_local const std::unique_ptr<LatticeGradient[]> table(new LatticeGradient[kLatticeGradientSlots]);
  return table.get();
}

// corner is the contribution of one lattice corner: the hashed unit gradient
// dotted with the offset (ox, oy) from that corner.
float corner(LatticeGradient* table, std::uint32_t hx, std::uint32_t hy, std::uint32_t s, float ox, float oy) {
  const std::uint32_t r = cut24(mix((hx ^ s) ^ hy));
  LatticeGradient& g = table[r & (kLatticeGradientSlots - 1)];
  if (g.tag != r + 1) {
    const float theta = static_cast<float>(r) * kInv24 * 6.2831855f;
    g = {r + 1, std::cos(theta), std::sin(theta)};
  }
  return g.cos * ox + g.sin * oy;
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
  LatticeGradient* const table = lattice_gradients();
  const float d00 = corner(table, hx0, hy0, s, fx, fy);
  const float d10 = corner(table, hx1, hy0, s, fx - 1.0f, fy);
  const float d01 = corner(table, hx0, hy1, s, fx, fy - 1.0f);
  const float d11 = corner(table, hx1, hy1, s, fx - 1.0f, fy - 1.0f);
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
