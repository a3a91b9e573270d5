/*
 * Validates, trims and builds UTF-8 text, and turns doubles into text or whole numbers. A strict
 * one-character decoder underlies the error report and both trims: the forward trim calls it
 * directly, while the backward trim first finds where the last character starts. The trims return
 * views into the caller's bytes, so that storage must outlive the result. Nothing here keeps state
 * between calls.
 */
#include "meta/internal/text.hpp"
#include "base/utf8.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace meta::internal {

namespace {

// decode_at reads one scalar value at `i`; on success sets `len` and returns
// the value, on failure returns none with `len` the length of the maximal
// invalid subpart (at least 1).
std::optional<char32_t> decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  std::size_t need = 0;
  // Only the second byte has a narrowed range. After E0 or F0 the raised minimum rejects overlong
  // forms, after ED the lowered maximum rejects surrogates, and after F4 it keeps the value at or
  // below U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t v = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    v = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    v = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes, C0 and C1 (which could only start overlong forms) and F5 to FF end
    // up here.
    len = 1;
    return std::nullopt;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    const unsigned char d = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) break;
    // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 0x82, then 0x20AC.
    v = (v << 6) | (d & 0x3F);
  }
  if (k <= need) {
    // k counts the lead byte plus the accepted continuation bytes, so the offending byte is not
    // consumed. E2 82 41 gives 2, and a caller that skips len bytes resumes at "A".
    len = k;
    return std::nullopt;
  }
  len = need + 1;
  return v;
}

// last_char finds the start of the last scalar value of a valid tail; none
// when the text ends in invalid bytes.
std::optional<char32_t> char_ending_at(std::string_view s, std::size_t end, std::size_t& start) {
  if (end == 0) return std::nullopt;
  std::size_t i = end - 1;
  std::size_t back = 0;
  // A sequence has at most three continuation bytes, so stepping back further could not find its
  // lead byte.
  while (i > 0 && back < 3 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
    --i;
    ++back;
  }
  std::size_t len = 0;
  auto c = decode_at(s, i, len);
  // The decoded character must finish exactly at `end`. For "A" followed by a stray 0x80 the scan
  // lands on "A" with length 1, which leaves the 0x80 uncovered, so the tail counts as invalid.
  if (!c || i + len != end) return std::nullopt;
  start = i;
  return c;
}

}  // namespace

bool is_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string utf8_error(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    if (!decode_at(s, i, len)) {
      // Index and length count bytes, not characters: "a" followed by E2 82 reports 2 bytes from
      // index 1.
      return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " + std::to_string(i);
    }
    i += len;
  }
  return {};
}

std::string lossy_utf8(std::string_view s) { return base::utf8_replacing_invalid(s); }

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    auto c = decode_at(s, i, len);
    if (!c || !is_space(*c)) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = 0;
    auto c = char_ending_at(s, end, start);
    if (!c || !is_space(*c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes outside A-Z stay untouched, so multi-byte UTF-8 survives and the locale has no
    // influence.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string fixed(double v, int decimals) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  // Large values with many decimals can overrun the buffer; to_chars then reports an error and the
  // text becomes "0".
  if (r.ec != std::errc()) return "0";
  return std::string(buf, r.ptr);
}

std::string shortest(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // The longest results come from tiny values, whose leading zeros take the text to nearly 330
  // characters.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return "0";
  return std::string(buf, r.ptr);
}

double round_half_away(double v) { return std::round(v); }

std::int64_t to_i64(double v) {
  if (std::isnan(v)) return 0;
  // The literal rounds to 2^63 as a double, so this catches every value too large for the cast,
  // whose result would be undefined. Values in range lose their fraction: -1.9 gives -1.
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

std::uint64_t to_u64(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace meta::internal
