// Text helpers of the metadata readers: UTF-8 checks and lossy decoding,
// Unicode white-space trimming, decimal numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace meta::internal {

// is_space is the Unicode White_Space property.
bool is_space(char32_t c);

using base::valid_utf8;

// utf8_error describes the first invalid sequence of the bytes (empty when
// they are valid UTF-8).
std::string utf8_error(std::string_view bytes);

// lossy_utf8 copies the bytes, replacing each maximal invalid subpart by
// U+FFFD.
std::string lossy_utf8(std::string_view bytes);
inline std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
  return lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// append_utf8 appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t c);

// trim removes Unicode white space at both ends (the text is UTF-8; invalid
// bytes are never white space).
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// ascii_lower lower-cases the ASCII letters of a text.
std::string ascii_lower(std::string_view s);

// iequals compares two texts with ASCII letters folded.
bool iequals(std::string_view a, std::string_view b);

// fixed writes a finite value in fixed notation with `decimals` digits after
// the point.
std::string fixed(double v, int decimals);

// shortest writes a double with the shortest digits that read back as the
// same value, never in exponent notation and without a fraction for whole
// numbers.
std::string shortest(double v);

// round_half_away rounds to the nearest whole number, halves away from zero.
double round_half_away(double v);

// to_i64 / to_u64 convert with saturation (NaN gives 0).
std::int64_t to_i64(double v);
std::uint64_t to_u64(double v);

}  // namespace meta::internal
