// Text helpers of the TIFF reader: lossy UTF-8 decoding and trimming.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tiff::internal {

// utf8_lossy copies valid UTF-8 and replaces each maximal invalid subpart
// with U+FFFD.
std::string utf8_lossy(const std::uint8_t* data, std::size_t size);

// trim_end_unicode_space removes trailing Unicode white space.
void trim_end_unicode_space(std::string& s);

}  // namespace tiff::internal
