/*
 * Writes doubles without exponents and strips Unicode white space from raw UTF-8 bytes, where
 * trim_white takes its steps from white_at.
 */
#include "engine/foreign/internal/text_read.hpp"
#include "base/utf8.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace engine::crs {

std::string shortest(double v) {
  if (std::isnan(v)) return "NaN";
  // The longest fixed texts, from the largest and the smallest doubles, stay under 400 characters,
  // so 512 is enough.
  std::array<char, 512> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf.data(), end);
}

}  // namespace engine::crs

namespace engine::text_read {

std::string utf8_lossy(std::string_view in) { return base::utf8_replacing_invalid(in); }

std::size_t white_at(std::string_view s, std::size_t at) {
  if (at >= s.size()) return 0;
  // Reads past the end give 0, so a sequence cut short matches none of the patterns below.
  const auto b = [&](std::size_t k) { return at + k < s.size() ? static_cast<unsigned char>(s[at + k]) : 0u; };
  const unsigned c = b(0);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
  if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
    return 3;
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

std::string_view trim_white(std::string_view s) {
  std::size_t start = 0;
  while (std::size_t n = white_at(s, start)) start += n;
  s.remove_prefix(start);
  // Trailing: walk forward, remembering where the last run of white began.
  std::size_t end = s.size(), i = 0;
  // For "a b ", the first space sets end to 1, "b" puts it back to 4 and the last space sets it to
  // 3, which leaves "a b". Going forward avoids having to find character starts from the back.
  bool in_white = false;
  while (i < s.size()) {
    if (std::size_t n = white_at(s, i)) {
      if (!in_white) end = i;
      in_white = true;
      i += n;
    } else {
      in_white = false;
      end = s.size();
      ++i;
    }
  }
  return s.substr(0, in_white ? end : s.size());
}

}  // namespace engine::text_read
