/*
 * Walks an IIM block dataset by dataset and collects the values into a metadata record. One walker
 * checks the lengths and tracks the character-set flag, then hands each value with the current
 * flag to a callback; the parser and the place check differ only in that callback. Text goes
 * through the same decoder in both, so they agree on what counts as blank. Date and time arrive as
 * separate datasets and are joined only after the walk.
 */
#include "meta/iptc.hpp"

#include <algorithm>
#include <optional>

#include "meta/internal/bytes.hpp"
#include "meta/internal/text.hpp"

namespace meta::iptc {

namespace {

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool all_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void set_text(std::optional<std::string>& field, std::string text) {
  // An empty value clears the field, so the last dataset decides even when it is blank.
  if (text.empty()) {
    field.reset();
  } else {
    field = std::move(text);
  }
}

}  // namespace

std::string decode(std::span<const std::uint8_t> value, bool utf8) {
  const std::string_view raw = internal::as_text(value);
  // The bytes are tested before the flag is consulted, so valid UTF-8 is kept even when the block
  // never declared it.
  if (internal::valid_utf8(raw)) {
    // Trailing NULs and white space go in any order ("text\0\0  " too).
    std::string_view s = internal::trim(raw);
    // NUL is not white space, so trimming stops at it. "Caption\0\0  " loses its spaces first and
    // its NULs here; each round removes at least one NUL, so the loop ends.
    while (!s.empty() && s.back() == '\0') {
      while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
      s = internal::trim_end(s);
    }
    return std::string(s);
  }
  if (utf8) return std::string(internal::trim(internal::lossy_utf8(raw)));
  std::string latin;
  // A Latin-1 byte takes at most two bytes in UTF-8.
  latin.reserve(raw.size() * 2);
  // The unsigned type matters: 0xE9 must reach append_utf8 as U+00E9, not as a sign-extended
  // number.
  for (unsigned char c : raw) internal::append_utf8(latin, c);
  return std::string(internal::trim(latin));
}

namespace {

// each_dataset calls `f(record, dataset, value, utf8)` for every dataset
// of the block, in order, up to the first damage.
template <class F>
void each_dataset(std::span<const std::uint8_t> b, F&& f) {
  if (b.size() <= 4) return;
  bool utf8 = false;
  std::uint64_t pos = 0;
  // A header takes five bytes: the 0x1C marker, record, dataset and a two-byte length. The check
  // also makes the unconditional dereference of be16 below valid.
  while (internal::fits(pos, 5, b.size())) {
    if (b[pos] != 0x1C) break;
    const std::uint8_t record = b[pos + 1];
    const std::uint8_t dataset = b[pos + 2];
    const std::uint16_t len16 = *internal::be16(b, pos + 3);
    std::uint64_t value_at = pos + 5;
    std::uint64_t len = len16;
    // With the top bit set, the low 15 bits count the length bytes that follow. 0x8004 followed by
    // 0, 0, 0, 3 means a value of 3 bytes.
    if (len16 & 0x8000) {
      const std::uint64_t n = len16 & 0x7FFF;
      if (n < 1 || n > 4 || !internal::fits(value_at, n, b.size())) break;
      len = 0;
      for (std::uint64_t k = 0; k < n; ++k) len = (len << 8) | b[value_at + k];
      value_at += n;
    }
    if (!internal::fits(value_at, len, b.size())) break;
    const auto value = b.subspan(value_at, len);
    // The flag is updated before the callback and holds for later datasets until another 1:90
    // replaces it.
    if (record == 1 && dataset == 90) utf8 = value.size() == 3 && value[0] == 0x1B && value[1] == 0x25 && value[2] == 0x47;
    f(record, dataset, value, utf8);
    pos = value_at + len;
  }
}

}  // namespace

bool names_place(std::span<const std::uint8_t> bytes) {
  bool found = false;
  each_dataset(bytes, [&](std::uint8_t record, std::uint8_t dataset, std::span<const std::uint8_t> value, bool utf8) {
    if (record != 2) return;
    switch (dataset) {
      case 26: case 27: case 90: case 92: case 95: case 100: case 101:
        if (!decode(value, utf8).empty()) found = true;
        break;
      default: break;
    }
  });
  return found;
}

Metadata parse_iptc(std::span<const std::uint8_t> b) {
  Metadata m;
  std::optional<std::string> date, time;
  each_dataset(b, [&](std::uint8_t record, std::uint8_t dataset, std::span<const std::uint8_t> value, bool utf8) {
    if (record != 2) return;
    switch (dataset) {
      case 5: set_text(m.title, decode(value, utf8)); break;
      case 80: set_text(m.creator, decode(value, utf8)); break;
      case 116: set_text(m.copyright, decode(value, utf8)); break;
      case 120: set_text(m.caption, decode(value, utf8)); break;
      // The place: sub-location, city, province or state, country.
      case 92: set_text(m.location, decode(value, utf8)); break;
      case 90: set_text(m.city, decode(value, utf8)); break;
      case 95: set_text(m.state, decode(value, utf8)); break;
      case 101: set_text(m.country, decode(value, utf8)); break;
      case 25: {
        std::string k = decode(value, utf8);
        // Keywords keep their first-seen order; the comparison is exact, so "sea" and "Sea" both
        // stay.
        if (!k.empty() && std::find(m.keywords.begin(), m.keywords.end(), k) == m.keywords.end()) {
          m.keywords.push_back(std::move(k));
        }
        break;
      }
      case 55: date = decode(value, utf8); break;
      case 60: time = decode(value, utf8); break;
      default: break;
    }
  });
  // A time without a usable date is dropped, since the text has to start with the date.
  if (date && date->size() == 8 && all_digits(*date)) {
    std::string text = date->substr(0, 4) + "-" + date->substr(4, 2) + "-" + date->substr(6, 2);
    if (time && all_ascii(*time) && time->size() >= 6 && all_digits(time->substr(0, 6))) {
      text += "T" + time->substr(0, 2) + ":" + time->substr(2, 2) + ":" + time->substr(4, 2);
      // Eleven characters include an offset: "143005+0100" adds "+01" and "00" around a colon. The
      // ASCII test above keeps these cuts from splitting a character.
      if (time->size() >= 11) text += time->substr(6, 3) + ":" + time->substr(9, 2);
    }
    m.captured = datetime::DateTime::parse_iso(text);
  }
  return m;
}

}  // namespace meta::iptc
