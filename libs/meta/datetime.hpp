// Calendar date-times of photo metadata: a proleptic Gregorian date and a
// wall-clock time with milliseconds and an optional UTC offset, read from
// EXIF and ISO 8601 text and written as ISO text. No time-zone database, no
// locale; every reader returns none for text it does not accept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace meta::datetime {

struct DateTime {
  std::uint16_t year = 1;
  std::uint8_t month = 1;
  std::uint8_t day = 1;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;  // 60 is a leap second
  std::uint16_t millis = 0;  // 0 means no fraction
  // offset_minutes is east of Greenwich positive; none is local time in an
  // unstated zone (not the same as a zero offset).
  std::optional<std::int16_t> offset_minutes;

  // parse_exif reads "2024:03:15 14:30:05" (the separators ":" and "-" may
  // be mixed; "T" or a space before the time; the time may be cut short).
  static std::optional<DateTime> parse_exif(std::string_view text);
  // parse_iso reads ISO 8601 text: 2024, 2024-03, 2024-03-15,
  // 2024-03-15T14:30[:05[.123]] with an optional Z, +01:00, -0530 or +05.
  static std::optional<DateTime> parse_iso(std::string_view text);
  // parse_offset reads "Z", "+05:30", "+0530", "+05" as minutes (up to
  // 18:59 in size; the range check of `valid` is the caller's).
  static std::optional<std::int16_t> parse_offset(std::string_view text);
  // with_subsec returns a copy whose millis come from the leading digits of
  // a sub-second text (at most three, cut not rounded), or the value
  // unchanged when the text has no leading digit.
  DateTime with_subsec(std::string_view text) const;
  // valid returns the value when every field is in range, else none.
  std::optional<DateTime> valid() const;
  // to_iso writes 2024-03-15T14:30:05[.050][+01:00].
  std::string to_iso() const;
  // unix_seconds counts seconds from 1970-01-01T00:00:00Z; without an
  // offset the wall-clock time counts as UTC; millis are not included.
  std::int64_t unix_seconds() const;

  bool operator==(const DateTime&) const = default;
};

// num reads a text of ASCII digits only (no sign, no spaces) as a number up
// to 4294967295.
std::optional<std::uint32_t> num(std::string_view text);

}  // namespace meta::datetime
