/*
 * Lower-cases, trims and splits UTF-8 text with ICU's character data, and folds ASCII letters by
 * hand. The lower-casing takes the cheap ASCII route where it can and falls back to it whenever
 * ICU can't do the job, so callers get a string and no error to handle. Trimming and splitting
 * return views into the caller's bytes, which must outlive them. The one state kept between calls
 * is the case map of each thread.
 */
#include "catalog/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>

#include "base/utf8.hpp"

namespace catalog::text {

namespace {

char ascii_lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

struct CaseMapDeleter {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// One case map per thread: UCaseMap is not safe to share between threads.
UCaseMap* case_map() {
  // The lambda runs once per thread. A failed open is kept as null, so it isn't tried again on
  // that thread and lower falls back to ASCII folding there.
  thread_local std::unique_ptr<UCaseMap, CaseMapDeleter> map = [] {
    UErrorCode err = U_ZERO_ERROR;
    // The root locale "", never NULL (NULL would take the user's locale).
    UCaseMap* m = ucasemap_open("", 0, &err);
    if (U_FAILURE(err)) m = nullptr;
    return std::unique_ptr<UCaseMap, CaseMapDeleter>(m);
  }();
  return map.get();
}

}  // namespace

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower_char(c);
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  return true;
}

std::string lower(std::string_view s) {
  // ICU counts lengths in int32_t; stopping at a quarter of that range leaves room for text that
  // grows when lowered.
  if (is_ascii(s) || s.size() > static_cast<std::size_t>(INT32_MAX / 4)) return ascii_lower(s);
  UCaseMap* map = case_map();
  if (map == nullptr || !base::valid_utf8(s)) return ascii_lower(s);
  // The slack lets slightly longer results fit at once: İ takes two bytes, its lower case (i and a
  // combining dot) three.
  std::string out(s.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    const std::int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<std::int32_t>(out.size()), s.data(),
                                                static_cast<std::int32_t>(s.size()), &err);
    // On overflow n is the full length needed, so the second attempt fits exactly. The missing
    // terminator is then only a warning, which U_FAILURE doesn't count.
    if (err == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(err)) return ascii_lower(s);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return ascii_lower(s);
}

std::string_view trim(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size() > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX : s.size());
  // Leading white space.
  std::int32_t begin = 0;
  while (begin < n) {
    const std::uint8_t b = p[begin];
    if (b < 0x80) {
      if (!u_isUWhiteSpace(b)) break;
      ++begin;
      continue;
    }
    std::int32_t i = begin;
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    // U8_NEXT gives a negative c for malformed bytes; they count as text and end the trimming.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = i;
  }
  // Trailing white space.
  std::int32_t end = n;
  // Stopping at begin makes text that is all white space an empty view.
  while (end > begin) {
    const std::uint8_t b = p[end - 1];
    if (b < 0x80) {
      if (!u_isUWhiteSpace(b)) break;
      --end;
      continue;
    }
    std::int32_t i = end;
    UChar32 c = 0;
    U8_PREV(p, begin, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::vector<std::string_view> split_white(std::string_view s) {
  std::vector<std::string_view> out;
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size() > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX : s.size());
  std::int32_t i = 0;
  // Start of the open piece, -1 between pieces. In " ab c" a piece opens at 1 and closes at 3, and
  // the one opened at 4 is closed after the loop.
  std::int32_t start = -1;
  while (i < n) {
    const std::int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    const bool white = c >= 0 && u_isUWhiteSpace(c);
    if (white) {
      if (start >= 0) out.push_back(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
      start = -1;
    } else if (start < 0) {
      start = at;
    }
  }
  if (start >= 0) out.push_back(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(n - start)));
  return out;
}

}  // namespace catalog::text
