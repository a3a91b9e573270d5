// Text helpers of the place-name files: lossy UTF-8 decoding, Unicode white
// space trimming and cutting to a number of characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace geocode::text {

// utf8_lossy: `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// trim: `s` without White_Space characters at either end (`s` is UTF-8).
std::string_view trim(std::string_view s);
// cut: the first `chars` characters of UTF-8 text.
std::string_view cut(std::string_view s, std::size_t chars);

}  // namespace geocode::text
