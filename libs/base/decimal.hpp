// Decimal floating-point numbers as the text formats we read write them.
//
//   if (auto v = base::parse_decimal(trimmed); v && std::isfinite(*v)) use(*v);
#pragma once

#include <optional>
#include <string_view>

namespace base {

// parse_decimal reads a whole text as a decimal floating-point number: one
// optional sign, then digits with an optional fraction ("5." and ".5" read),
// and an optional exponent with at least one digit; or the words inf,
// infinity and nan in any letter case. Nothing else: no white space, no
// hexadecimal, no "nan(...)". A magnitude beyond the range of a double gives
// infinity, one below it zero (signed like the text). The sign applies to
// every value, not-a-number included.
std::optional<double> parse_decimal(std::string_view s);

}  // namespace base
