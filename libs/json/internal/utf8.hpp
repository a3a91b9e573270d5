// UTF-8 well-formedness, shared by the reader (which refuses ill-formed
// text) and the writers (which replace it, so that whatever they write
// reads back).
#pragma once

#include <cstddef>
#include <string_view>

namespace json::internal {

// utf8_length: the length of the well-formed UTF-8 sequence that starts at
// s[i] (a byte >= 0x80), or 0 when it is not well-formed (stray
// continuation bytes, overlong forms, surrogates, values above U+10FFFF,
// cut-off sequences).
inline std::size_t utf8_length(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) -> unsigned { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  auto cont = [](unsigned c) { return c >= 0x80 && c <= 0xbf; };
  unsigned c = at(i);
  if (c >= 0xc2 && c <= 0xdf) return cont(at(i + 1)) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    unsigned c1 = at(i + 1);
    bool ok1 = c == 0xe0 ? (c1 >= 0xa0 && c1 <= 0xbf) : c == 0xed ? (c1 >= 0x80 && c1 <= 0x9f) : cont(c1);
    return ok1 && cont(at(i + 2)) ? 3 : 0;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    unsigned c1 = at(i + 1);
    bool ok1 = c == 0xf0 ? (c1 >= 0x90 && c1 <= 0xbf) : c == 0xf4 ? (c1 >= 0x80 && c1 <= 0x8f) : cont(c1);
    return ok1 && cont(at(i + 2)) && cont(at(i + 3)) ? 4 : 0;
  }
  return 0;
}

}  // namespace json::internal
