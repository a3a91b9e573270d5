#include "tiff/internal/text.hpp"

namespace tiff::internal {

std::string utf8_lossy(const std::uint8_t* s, std::size_t n) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    std::uint8_t b = s[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b == 0xE0) {
      len = 3, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      len = 3;
    } else if (b == 0xED) {
      len = 3, hi = 0x9F;
    } else if (b == 0xF0) {
      len = 4, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      len = 4;
    } else if (b == 0xF4) {
      len = 4, hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = 1;
    for (; j < len; ++j) {
      if (i + j >= n) break;
      std::uint8_t c = s[i + j];
      std::uint8_t l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (c < l || c > h) break;
    }
    if (j == len) {
      out.append(reinterpret_cast<const char*>(s + i), len);
      i += len;
    } else {
      out += kReplacement;
      i += j;
    }
  }
  return out;
}

namespace {

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

void trim_end_unicode_space(std::string& s) {
  // The text is valid UTF-8 here: step back over one code point at a time.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data()) + start;
    std::size_t len = s.size() - start;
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
