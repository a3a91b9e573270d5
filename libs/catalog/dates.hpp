// Capture dates: grouping choices, date runs for the grid's headers, and the
// date-time texts of the catalog in words, normalised and shifted.
//
// Date-times are civil texts "YYYY-MM-DDTHH:MM:SS" (possibly with a fraction
// and a zone, carried along but never interpreted); as numbers they are
// seconds since 1970-01-01T00:00:00 in the proleptic Gregorian calendar.
// Nothing here converts between time zones. Catalog::date_runs builds the
// runs over a list of photos.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace catalog::dates {

// GroupBy: how the grid groups photos by date (auto groups like day).
enum class GroupBy : std::uint8_t { Auto, None, Day, Month, Year };

// display_name: "Auto", "None", "Day", "Month", "Year".
std::string_view display_name(GroupBy g);
// json_name: "auto", "none", "day", "month", "year".
std::string_view json_name(GroupBy g);
// parse_group_by: ASCII-lower-cased whole text: auto; none or off; day;
// month; year.
std::optional<GroupBy> parse_group_by(std::string_view text);

// DateRun: one date header over `count` consecutive photos from `start`.
struct DateRun {
  std::string key;    // YYYY-MM-DD, YYYY-MM, YYYY, or empty
  std::string label;  // group_label(key)
  std::uint64_t start = 0;
  std::uint64_t count = 0;
  bool operator==(const DateRun&) const = default;
};

// group_label: "2024", "February 2024", "Monday, 5 February 2024", or
// "Unknown Date".
std::string group_label(std::string_view key);

// display_time: "February 5, 2024" or "February 5, 2024 at 3:07:09 PM"; the
// text unchanged when it does not start with a date.
std::string display_time(std::string_view text);

// normalize_iso: "YYYY-MM-DDTHH:MM:SS" of a date or date-time that exists
// (day within its month, hours 0–23, minutes and seconds 0–59, "-" as date
// separator); nothing otherwise.
std::optional<std::string> normalize_iso(std::string_view text);

// is_real_date_time: the text reads as a date (stacks::iso_seconds), its day
// lies within its month and its time, when given, within 23:59:59.
bool is_real_date_time(std::string_view text);

// civil: the canonical text of a count of seconds (year at least 4 digits).
std::string civil(std::int64_t seconds);

// weekday: "Monday" … "Sunday" of the date a text begins with.
std::optional<std::string> weekday(std::string_view text);

// shift_iso: the date-time moved by `seconds`, its tail after the 19th
// character (fraction, zone) kept; nothing outside 0000-01-01T00:00:00 …
// 9999-12-31T23:59:59 or on overflow.
std::optional<std::string> shift_iso(std::string_view text, std::int64_t seconds);

}  // namespace catalog::dates
