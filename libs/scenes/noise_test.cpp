#include "scenes/noise.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

using scenes::noise::fbm;
using scenes::noise::hash01;
using scenes::noise::noise;

// reference_mix restates the lattice hash with its constants written out,
// so a change of any constant or shift shows.
std::uint32_t reference_mix(std::uint32_t seed, std::int32_t i, std::int32_t j) {
  std::uint32_t h = (static_cast<std::uint32_t>(i) * 0x8da6b343u) ^ (static_cast<std::uint32_t>(j) * 0xd8163841u) ^
                    (seed * 0xcb1ab31fu);
  h ^= h >> 13;
  return h * 0x5bd1e995u;
}

TEST(Noise, HashConstants) {
  // Worked out: i = 1, j = 0, seed 0 gives h = 0x8da6b343, then
  // h ^ (h >> 13) = 0x8da2de76, times 0x5bd1e995 (mod 2^32) = 0x3c9ae0ae.
  EXPECT_EQ(scenes::noise::hash_mix(0, 1, 0), 0x3c9ae0aeu);
  EXPECT_EQ(scenes::noise::hash_mix(0, 0, 0), 0u);
  for (std::uint32_t seed : {0u, 7u, 11u, 0xffffffffu}) {
    for (std::int32_t i : {-3, 0, 1, 900, std::numeric_limits<std::int32_t>::min()}) {
      for (std::int32_t j : {-1, 0, 7, std::numeric_limits<std::int32_t>::max()}) {
        const std::uint32_t h = reference_mix(seed, i, j);
        ASSERT_EQ(scenes::noise::hash_mix(seed, i, j), h);
        const float v = hash01(seed, i, j);
        ASSERT_EQ(v, static_cast<float>((h >> 15) ^ (h & 0xffffffu)) / 16777216.0f);
        ASSERT_GE(v, 0.0f);
        ASSERT_LT(v, 1.0f);
      }
    }
  }
}

TEST(Noise, ZeroAtLatticePointsAndBoundedBetween) {
  for (std::uint32_t seed : {0u, 3u, 11u, 0xdeadbeefu}) {
    for (int i = -20; i <= 20; ++i) {
      for (int j = -20; j <= 20; ++j) {
        ASSERT_EQ(noise(seed, static_cast<float>(i), static_cast<float>(j)), 0.0f) << i << "," << j;
      }
    }
  }
  float lo = 0;
  float hi = 0;
  for (int k = 0; k < 200000; ++k) {
    const float x = static_cast<float>(k % 631) * 0.0731f - 20.0f;
    const float y = static_cast<float>(k / 631) * 0.0917f - 13.0f;
    const float v = noise(static_cast<std::uint32_t>(k % 5), x, y);
    ASSERT_TRUE(std::isfinite(v));
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    const float f = fbm(static_cast<std::uint32_t>(k % 5), x, y, 1 + k % 6);
    ASSERT_LE(std::fabs(f), 0.7072f);
  }
  EXPECT_LE(hi, 0.7072f);
  EXPECT_GE(lo, -0.7072f);
  EXPECT_GT(hi, 0.3f);  // the range is used, not a constant
  EXPECT_LT(lo, -0.3f);
}

TEST(Noise, NegativeCoordinatesUseTheFloor) {
  // x = -0.25 lies in cell -1 at 0.75. Truncation would put all of (-1, 1)
  // in cell 0 and break the field at -1 and the other negative lattice
  // lines; with the floor it is continuous across every one of them.
  EXPECT_EQ(scenes::noise::floor_index(-0.25f), -1);
  EXPECT_EQ(scenes::noise::lattice(-0.25f), 0);
  const float eps = 1e-4f;
  for (std::uint32_t seed : {1u, 9u, 21u}) {
    for (float line : {0.0f, -1.0f, -2.0f, -7.0f}) {
      for (float y : {0.3f, 2.7f, -1.6f}) {
        EXPECT_NEAR(noise(seed, line - eps, y), noise(seed, line + eps, y), 1e-3f);
        EXPECT_NEAR(noise(seed, y, line - eps), noise(seed, y, line + eps), 1e-3f);
      }
    }
  }
}

TEST(Noise, SaturatingLatticeIndexAndDeterminism) {
  EXPECT_EQ(scenes::noise::lattice(3.9f), 3);
  EXPECT_EQ(scenes::noise::lattice(-3.9f), -3);
  EXPECT_EQ(scenes::noise::lattice(3e9f), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(scenes::noise::lattice(-3e9f), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(scenes::noise::lattice(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(scenes::noise::lattice(std::numeric_limits<float>::infinity()), std::numeric_limits<std::int32_t>::max());
  // Huge coordinates stay finite (the lattice index saturates, no UB).
  EXPECT_TRUE(std::isfinite(noise(5, 1e12f, -1e12f)));
  EXPECT_EQ(noise(42, 1.37f, -8.2f), noise(42, 1.37f, -8.2f));
  EXPECT_NE(noise(42, 1.37f, -8.2f), noise(43, 1.37f, -8.2f));
  EXPECT_EQ(fbm(7, 0.3f, 0.4f, 1), noise(7, 0.3f, 0.4f));
  EXPECT_EQ(fbm(7, 0.3f, 0.4f, 0), 0.0f);
  // Two octaves: (n0 + 0.5 n1) / 1.5 with the second seed 101 further on.
  EXPECT_EQ(fbm(7, 0.3f, 0.4f, 2), (noise(7, 0.3f, 0.4f) + 0.5f * noise(108, 0.3f * 2.03f, 0.4f * 2.03f)) / 1.5f);
}

}  // namespace
