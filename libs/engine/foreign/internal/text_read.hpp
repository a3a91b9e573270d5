// Small text helpers of the foreign-settings readers: decimal numbers
// written the way those formats need, and lossy UTF-8 (numbers are read with
// base::parse_decimal).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace engine::crs {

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
