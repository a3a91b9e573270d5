// Text helpers of the lens database: UTF-8 repair, Unicode trimming,
// lower-casing and number parsing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lensdb::internal {

// utf8_lossy: the bytes with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// append_utf8 appends a code point.
void append_utf8(std::string& out, char32_t c);
// trim removes leading and trailing Unicode white space.
std::string_view trim(std::string_view s);
// lower: the full Unicode lower-case mapping (root locale).
std::string lower(std::string_view s);
// number: a trimmed decimal floating-point number (optional sign, digits,
// fraction, exponent; also inf, infinity and nan), the whole text.
std::optional<double> number(std::string_view s);
// ascii_iequal compares ignoring ASCII case.
bool ascii_iequal(std::string_view a, std::string_view b);

}  // namespace lensdb::internal
