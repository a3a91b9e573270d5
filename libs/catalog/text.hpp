// Unicode text helpers of the catalog: full lower-casing, White_Space
// trimming and ASCII case folding.
//
// Lower-casing is the default full Unicode mapping of the root locale (one
// character may become several; a final capital sigma becomes ς), taken
// from ICU; pure ASCII text takes a fast path that never calls ICU. Text
// that is not valid UTF-8 is lower-cased in its ASCII letters only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace catalog::text {

// lower: the full Unicode lower-case mapping of `s`.
std::string lower(std::string_view s);

// trim: `s` without the characters of the White_Space property at both ends.
std::string_view trim(std::string_view s);

// split_white: the pieces of `s` between runs of White_Space characters.
std::vector<std::string_view> split_white(std::string_view s);

// ascii_lower: `s` with A–Z mapped to a–z, every other byte unchanged.
std::string ascii_lower(std::string_view s);

// ascii_iequal: equal length and equal bytes after folding A–Z to a–z.
bool ascii_iequal(std::string_view a, std::string_view b);

// is_ascii: every byte is below 0x80.
bool is_ascii(std::string_view s);

}  // namespace catalog::text
