// Text helpers of the codecs: lossy UTF-8 and UTF-16 decoding and trimming.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace codecs::internal {

// utf8_lossy copies bytes as UTF-8, each invalid sequence (a maximal
// subpart) replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

// utf16be_lossy decodes big-endian UTF-16 (a trailing odd byte is dropped,
// unpaired surrogates become U+FFFD).
std::string utf16be_lossy(std::span<const std::uint8_t> bytes);

// trim_trailing_nuls removes every U+0000 at the end.
void trim_trailing_nuls(std::string& text);

// trim_space removes Unicode white space at both ends.
std::string trim_space(std::string_view text);

// xmp_text: UTF-8 with replacements and without trailing NULs.
std::string xmp_text(std::span<const std::uint8_t> bytes);

}  // namespace codecs::internal
