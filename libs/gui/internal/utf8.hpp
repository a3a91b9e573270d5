// UTF-8 decoding and UTF-16 conversion with byte offsets, shared by text
// layout and text editing (ICU works on UTF-16).
#pragma once

#include <unicode/utypes.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gui::internal {

// decode_utf8: the code point at `i` and its length; a malformed byte is
// U+FFFD of length 1.
inline std::pair<char32_t, std::size_t> decode_utf8(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  std::size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
  if (n == 0 || i + n > s.size() || c > 0xf4) return {0xfffd, 1};
  char32_t cp = c & (0x7f >> n);
  for (std::size_t k = 1; k < n; ++k) {
    auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xc0) != 0x80) return {0xfffd, 1};
    cp = (cp << 6) | (d & 0x3f);
  }
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
      (cp >= 0xd800 && cp <= 0xdfff)) {
    return {0xfffd, 1};
  }
  return {cp, n};
}

// append_utf8: the code point's bytes.
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Utf16: a text in UTF-16 with each unit's byte offset in the UTF-8 text
// (plus `base`); byte_of has one entry more, the end.
struct Utf16 {
  std::vector<UChar> units;
  std::vector<std::uint32_t> byte_of;
  void build(std::string_view s, std::size_t base) {
    units.clear();
    byte_of.clear();
    for (std::size_t i = 0; i < s.size();) {
      auto [cp, n] = decode_utf8(s, i);
      if (cp >= 0x10000) {
        char32_t v = cp - 0x10000;
        units.push_back(static_cast<UChar>(0xd800 + (v >> 10)));
        units.push_back(static_cast<UChar>(0xdc00 + (v & 0x3ff)));
        byte_of.push_back(static_cast<std::uint32_t>(base + i));
        byte_of.push_back(static_cast<std::uint32_t>(base + i));
      } else {
        units.push_back(static_cast<UChar>(cp));
        byte_of.push_back(static_cast<std::uint32_t>(base + i));
      }
      i += n;
    }
    byte_of.push_back(static_cast<std::uint32_t>(base + s.size()));
  }
};

}  // namespace gui::internal
