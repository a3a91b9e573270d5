// Small text helpers of the foreign-settings readers: decimal numbers read
// and written the way those formats need, and lossy UTF-8.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace engine::crs {

// parse_f64: a whole text as a decimal floating-point number (one optional
// sign, digits, fraction, exponent, or the words inf, infinity and nan in
// any case). No white space. The value may be infinite or not a number.
std::optional<double> parse_f64(std::string_view s);

// shortest: the shortest decimal text that reads back as the same double,
// never in exponent notation ("-0" for negative zero, "NaN", "inf").
std::string shortest(double v);

}  // namespace engine::crs

namespace engine::text_read {

// utf8_lossy: the bytes as UTF-8, every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// white_at: the byte length of the White_Space character at `at`, 0 when
// there is none.
std::size_t white_at(std::string_view s, std::size_t at);

// trim_white: the text without White_Space characters at both ends.
std::string_view trim_white(std::string_view s);

}  // namespace engine::text_read
