// Total order of doubles and floats (IEEE totalOrder: −NaN < −∞ < … < −0 <
// +0 < … < +∞ < +NaN), for sorting values that may hold NaN.
#pragma once

#include <bit>
#include <cstdint>

namespace pipeline::internal {

inline std::int64_t total_key(double v) {
  const auto bits = std::bit_cast<std::int64_t>(v);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}
inline std::int32_t total_key(float v) {
  const auto bits = std::bit_cast<std::int32_t>(v);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

inline bool total_less(double a, double b) { return total_key(a) < total_key(b); }
inline bool total_less(float a, float b) { return total_key(a) < total_key(b); }

}  // namespace pipeline::internal
