// LLVC, the line codec of Sony's ARW6 raws: the variable-length decoder of
// one line of wavelet coefficients (groups of four with a bit depth coded
// as a change from the previous group, runs of zero groups, magnitudes and
// sign bits) and the inverse of the reversible integer 5/3 wavelet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "raw/raw.hpp"

namespace raw::llvc {

using Bytes = std::span<const std::uint8_t>;

// HalfReader reads one half's bytes most significant bit first; bytes past
// the end read as 0. The bits consumed are position * 8 - unread.
struct HalfReader {
  Bytes data;
  std::uint64_t position = 0;  // bytes fetched
  std::uint64_t buffer = 0;    // unread bits at the top
  std::uint32_t unread = 0;

  explicit HalfReader(Bytes bytes) : data(bytes) {}
  std::uint64_t consumed() const { return position * 8 - unread; }
};

// bit reads one bit; consuming more than `limit` bits is an error.
[[nodiscard]] std::expected<bool, RawError> bit(HalfReader& r, std::uint64_t limit);
// zeros_then_one counts the 0 bits before the next 1 (at most 24).
[[nodiscard]] std::expected<std::uint32_t, RawError> zeros_then_one(HalfReader& r, std::uint64_t limit);
// vld_decode_line decodes one line of n coefficients.
[[nodiscard]] std::expected<std::vector<std::int32_t>, RawError> vld_decode_line(HalfReader& r, std::uint64_t limit,
                                                                                 std::size_t n);

// Plane is a width x height plane of coefficients, row-major.
struct Plane {
  std::vector<std::int32_t> samples;
  std::size_t width = 0;
  std::size_t height = 0;

  static Plane zeros(std::size_t width, std::size_t height) {
    return Plane{std::vector<std::int32_t>(width * height, 0), width, height};
  }
  bool operator==(const Plane&) const = default;
};

// inverse_1d rebuilds one line of low.size() + high.size() samples; phase 0
// puts a low-band sample first, phase 1 a high-band one.
void inverse_1d(std::span<const std::int32_t> low, std::span<const std::int32_t> high, std::uint32_t phase,
                std::span<std::int32_t> out);
// lines combines two bands along the columns (vertical) or the rows.
[[nodiscard]] std::expected<Plane, RawError> lines(const Plane& low, const Plane& high, std::uint32_t phase,
                                                   bool vertical);
// inverse_53_2d rebuilds the next finer low band of one level.
[[nodiscard]] std::expected<Plane, RawError> inverse_53_2d(const Plane& ll, const Plane& lh, const Plane& hl,
                                                           const Plane& hh, std::uint32_t phase);

}  // namespace raw::llvc
