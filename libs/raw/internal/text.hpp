// Text helpers of the camera tables: Unicode white space and upper-casing
// (through ICU, root locale).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace raw::internal {

// words splits at runs of Unicode white space; empty pieces are dropped.
std::vector<std::string_view> words(std::string_view text);

// first_space is the byte range (offset, length) of the first Unicode
// white-space character; none without one.
std::optional<std::pair<std::size_t, std::size_t>> first_space(std::string_view text);

// upper is the full Unicode upper-casing of UTF-8 text (invalid bytes as
// U+FFFD).
std::string upper(std::string_view text);

// ascii_iequal compares ignoring ASCII case.
bool ascii_iequal(std::string_view a, std::string_view b);

}  // namespace raw::internal
