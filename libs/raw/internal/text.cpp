/*
 * Splits, searches and upper-cases UTF-8 text by code point and compares text byte by byte. The
 * Unicode helpers share each_char, which decodes one character at a time and lets its callback end
 * the walk by returning false. Malformed bytes reach the callback as a negative code point, and
 * each caller decides what they mean.
 */
#include "raw/internal/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace raw::internal {

namespace {

// Calls f(offset, length, code point) for every character.
template <class F>
void each_char(std::string_view text, F&& f) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < n) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // Moves i past the character, so i - start is its length in bytes; c is negative for a
    // malformed sequence.
    U8_NEXT(s, i, n, c);
    if (!f(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start), c)) return;
  }
}

}  // namespace

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t begin = 0;
  bool in_word = false;
  each_char(text, [&](std::size_t off, std::size_t len, UChar32 c) {
    // Malformed bytes are not space, so they stay inside a word. The pieces are views into text
    // and live only as long as its bytes do.
    const bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space && in_word) {
      out.push_back(text.substr(begin, off - begin));
      in_word = false;
    } else if (!space && !in_word) {
      begin = off;
      in_word = true;
    }
    (void)len;
    return true;
  });
  if (in_word) out.push_back(text.substr(begin));
  return out;
}

std::optional<std::pair<std::size_t, std::size_t>> first_space(std::string_view text) {
  std::optional<std::pair<std::size_t, std::size_t>> found;
  each_char(text, [&](std::size_t off, std::size_t len, UChar32 c) {
    if (c >= 0 && u_isUWhiteSpace(c)) {
      // For "A", U+3000, "B" this is (1, 3), since that space takes three bytes.
      found = std::make_pair(off, len);
      return false;
    }
    return true;
  });
  return found;
}

std::string upper(std::string_view text) {
  // UTF-8 -> UTF-16, upper-case, back to UTF-8; invalid input becomes U+FFFD.
  std::u16string wide;
  each_char(text, [&](std::size_t, std::size_t, UChar32 c) {
    if (c < 0) c = 0xFFFD;
    if (c > 0xFFFF) {
      wide.push_back(static_cast<char16_t>(U16_LEAD(c)));
      wide.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    } else {
      wide.push_back(static_cast<char16_t>(c));
    }
    return true;
  });
  if (wide.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  // Upper-casing can lengthen text, at most threefold in UTF-16 units. One "ß" gets room for 7
  // units, becomes "SS", and the resize to n = 2 drops the rest.
  std::u16string up(wide.size() * 3 + 4, u'\0');
  const std::int32_t n = u_strToUpper(reinterpret_cast<UChar*>(up.data()), static_cast<std::int32_t>(up.size()),
                                      reinterpret_cast<const UChar*>(wide.data()),
                                      static_cast<std::int32_t>(wide.size()), "", &status);
  if (U_FAILURE(status)) return std::string(text);
  up.resize(static_cast<std::size_t>(n));
  std::string out;
  out.reserve(up.size());
  for (std::size_t i = 0; i < up.size();) {
    UChar32 c = 0;
    U16_NEXT(up.data(), i, up.size(), c);
    char buf[4];
    std::int32_t len = 0;
    UBool error = false;
    U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), len, 4, c, error);
    if (!error) out.append(buf, static_cast<std::size_t>(len));
  }
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  // Only A to Z are folded, which never changes the length, so unequal sizes settle it.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace raw::internal
