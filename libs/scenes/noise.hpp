// Seeded gradient noise, the one source of every irregular shape in the
// demo landscapes.
//
// noise is two-dimensional gradient noise on the integer lattice: each
// lattice point gets a unit gradient from a 32-bit hash of its coordinates
// and the seed, and the four corner contributions are blended with the
// quintic fade. It keeps no state and no tables, so the same arguments give
// the same value on every thread and in every run. All integer arithmetic
// wraps on 32 bits; all floating-point arithmetic is in float.
#pragma once

#include <cstdint>

namespace scenes::noise {

// lattice converts a coordinate to a lattice index by truncation toward
// zero, saturating at the ends of the 32-bit range; NaN gives 0.
std::int32_t lattice(float v);

// floor_index is lattice(floor(v)).
std::int32_t floor_index(float v);

// hash_mix is the mixed 32-bit lattice hash of (seed, i, j) before it is cut
// to 24 bits.
std::uint32_t hash_mix(std::uint32_t seed, std::int32_t i, std::int32_t j);

// hash01 turns the lattice hash of (seed, i, j) into a uniform number in
// [0, 1) with 24 bits.
float hash01(std::uint32_t seed, std::int32_t i, std::int32_t j);

// noise is the gradient noise of `seed` at (x, y): exactly 0 at lattice
// points, within about +-0.7072 everywhere, with continuous first and second
// derivatives.
float noise(std::uint32_t seed, float x, float y);

// fbm is the fractal sum of `octaves` layers of noise (seed + 101 k at
// frequency 2.03^k and amplitude 0.5^k), divided by the sum of the
// amplitudes; it lies within about +-0.72. Zero octaves give 0.
float fbm(std::uint32_t seed, float x, float y, unsigned octaves);

}  // namespace scenes::noise
