/*
 * Decodes raw bytes to valid UTF-8 and strips white space from the end of such text. Trimming
 * relies on its input being valid already, since it finds code points by their lead bytes.
 */
#include "tiff/internal/text.hpp"
#include "base/utf8.hpp"

namespace tiff::internal {

std::string utf8_lossy(const std::uint8_t* s, std::size_t n) {
  return base::utf8_replacing_invalid(std::string_view(reinterpret_cast<const char*>(s), n));
}

namespace {

// Zero-width space (U+200B) and NUL are not in this set, so trimming stops at them.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

void trim_end_unicode_space(std::string& s) {
  // The text is valid UTF-8 here: step back over one code point at a time.
  while (!s.empty()) {
    // For "a" followed by E3 80 80, start moves back from 3 to 1, the three bytes decode to
    // U+3000, and the text is cut to "a".
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data()) + start;
    std::size_t len = s.size() - start;
    // Stays 0, which is no space and ends the loop, if the length fits no case below.
    char32_t c = 0;
    if (len == 1) c = p[0];
    else if (len == 2) c = ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    else if (len == 3) c = ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    else if (len == 4)
      c = ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
    if (!is_space(c)) return;
    s.resize(start);
  }
}

}  // namespace tiff::internal
