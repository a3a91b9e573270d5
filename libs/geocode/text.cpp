/*
 * Finds character borders in UTF-8 text by its bit patterns, for trimming and cutting. Trimming
 * decodes whole characters at both ends and tests them for white space, while cutting only counts
 * lead bytes. Both return views into their argument, so the caller must keep that text alive.
 */
#include "geocode/text.hpp"
#include "base/utf8.hpp"

#include <array>
#include <cstdint>
#include <optional>

namespace geocode::text {
namespace {

// decode: the code point at `at` and its length, or none for an invalid
// sequence.
std::optional<std::pair<char32_t, std::size_t>> decode(std::string_view s, std::size_t at) {
  const auto c = static_cast<unsigned char>(s[at]);
  if (c < 0x80) return std::pair{char32_t{c}, std::size_t{1}};
  std::size_t n = 0;
  char32_t cp = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 1, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 2, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 3, cp = c & 0x07;
  } else {
    return std::nullopt;
  }
  // `n` counts the bytes after the lead byte. `at` must be below the size, or this subtraction
  // wraps.
  if (n > s.size() - at - 1) return std::nullopt;
  for (std::size_t k = 1; k <= n; ++k) {
    const auto d = static_cast<unsigned char>(s[at + k]);
    if ((d & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (d & 0x3F);
  }
  static constexpr std::array<char32_t, 4> kMin = {0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms, surrogates and values past U+10FFFF: C0 80 gives 0, below the 0x80 a
  // two-byte form must reach.
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair{cp, n + 1};
}

bool white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) { return base::utf8_replacing_invalid(bytes); }

std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    auto d = decode(s, start);
    if (!d || !white(d->first)) break;
    start += d->second;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the first byte of the last character.
    std::size_t at = end - 1;
    while (at > start && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
    auto d = decode(s, at);
    // The character must end exactly at `end`: in "a" plus a stray 0x80, the step back reaches
    // "a", whose length 1 falls short, so trimming stops.
    if (!d || at + d->second != end || !white(d->first)) break;
    end = at;
  }
  return s.substr(start, end - start);
}

std::string_view cut(std::string_view s, std::size_t chars) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < chars && at < s.size(); ++n) {
    ++at;
    while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
  }
  return s.substr(0, at);
}

}  // namespace geocode::text
