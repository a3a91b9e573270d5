/*
 * Cleans and normalises text before names and numbers are compared or parsed. Trimming returns a
 * view into the caller's bytes, while lower-casing and UTF-8 repair return new strings.
 * Lower-casing uses ICU through a case map kept per thread, and falls back to changing only A to Z
 * when ICU cannot serve. Number parsing trims first, so surrounding white space is accepted
 * wherever a number is read.
 */
#include "lensdb/internal/text.hpp"
#include "base/utf8.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>

#include "base/decimal.hpp"

namespace lensdb::internal {

namespace {

struct CaseMapDeleter {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// The map is opened on a thread's first call and closed when the thread ends. A failed open is
// kept as null for that thread, so callers must test the result.
UCaseMap* case_map() {
  thread_local std::unique_ptr<UCaseMap, CaseMapDeleter> map = [] {
    UErrorCode err = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &err);  // the root locale, never the user's
    if (U_FAILURE(err)) m = nullptr;
    return std::unique_ptr<UCaseMap, CaseMapDeleter>(m);
  }();
  return map.get();
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// The lead byte carries the length and the top bits, and each following byte carries six bits.
// U+20AC takes the three-byte branch: 2, 2 and 0x2C give E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string utf8_lossy(std::string_view bytes) { return base::utf8_replacing_invalid(bytes); }

// The result points into s, so it lives only as long as the bytes behind s.
std::string_view trim(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(std::min<std::size_t>(s.size(), INT32_MAX));
  std::int32_t start = 0;
  while (start < n) {
    std::int32_t i = start;
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    // U8_NEXT yields a negative value for an ill-formed sequence; trimming stops there and leaves
    // those bytes in place.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = i;
  }
  // The backward scan is bounded by start, so text of white space alone ends with start equal to
  // end and gives an empty view.
  std::int32_t end = n;
  while (end > start) {
    std::int32_t i = end;
    UChar32 c = 0;
    U8_PREV(p, start, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

std::string lower(std::string_view s) {
  bool ascii = true;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  }
  std::string out(s);
  // The size limit keeps the casts to int32_t below in range, since ICU takes lengths as int32_t.
  if (ascii || s.size() > static_cast<std::size_t>(INT32_MAX / 4)) {
    for (char& c : out) c = ascii_lower(c);
    return out;
  }
  UCaseMap* map = case_map();
  if (map == nullptr) {
    for (char& c : out) c = ascii_lower(c);
    return out;
  }
  // Lower-casing can lengthen UTF-8 text, so the buffer starts with 16 spare bytes.
  out.assign(s.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    const std::int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<std::int32_t>(out.size()), s.data(),
                                                static_cast<std::int32_t>(s.size()), &err);
    // On overflow ICU returns the length it needs, so the second attempt runs with a buffer of
    // that size.
    if (err == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(err)) break;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  // A failed attempt may have left partial output in the buffer, so the fallback starts again from
  // the input.
  out.assign(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::optional<double> number(std::string_view s) { return base::parse_decimal(trim(s)); }

// Bytes outside A to Z must match exactly, including those of non-ASCII characters.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace lensdb::internal
