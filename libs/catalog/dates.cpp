/*
 * Reads dates from fixed character positions (year at 0, month at 5, day at 8, hour at 11, minute
 * at 14, second at 17) and turns them into words or canonical text. Where a count of seconds is
 * needed, stacks::iso_seconds parses the text and civil() leads back from seconds to text;
 * normalize_iso and shift_iso chain the two. display_time formats the digits directly, without
 * that round trip. Unreadable input gives nullopt, false or a fallback text, and the functions
 * share nothing but constant name tables.
 */
#include "catalog/dates.hpp"

#include <array>
#include <cstdio>

#include "catalog/internal/calendar.hpp"
#include "catalog/stacks.hpp"
#include "catalog/text.hpp"

namespace catalog::dates {

namespace {

constexpr std::array<std::string_view, 12> kMonths{"January", "February", "March",     "April",   "May",      "June",
                                                   "July",    "August",   "September", "October", "November", "December"};
// Monday comes first; the offset in weekday() depends on this order.
constexpr std::array<std::string_view, 7> kWeekdays{"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                    "Friday", "Saturday", "Sunday"};

// read_unsigned: the bytes [at, at + n) as an unsigned number: an optional
// leading "+" and then only digits, at least one.
std::optional<std::uint64_t> read_unsigned(std::string_view s, std::size_t at, std::size_t n) {
  // Tested before substr, which throws when the start lies past the end. Callers ask for 2 or 4
  // bytes, so v cannot overflow.
  if (at + n > s.size()) return std::nullopt;
  std::string_view t = s.substr(at, n);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Division rounding down, where C++ rounds toward zero. For -1 / 86400 the quotient is 0 with
// remainder -1, so it drops to -1: one second before 1970 belongs to the previous day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::string two(std::int64_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02lld", static_cast<long long>(v));
  return buf;
}

bool time_in_range(std::string_view t) {
  // Without a full "HH:MM" there is no time to check, so a bare date passes.
  if (t.size() < 16) return true;
  const auto hh = read_unsigned(t, 11, 2);
  const auto mm = read_unsigned(t, 14, 2);
  if (!hh || !mm || *hh > 23 || *mm > 59) return false;
  // Seconds are judged only when both characters are digits; "10:00:60" fails here because 60 >
  // 59.
  if (t.size() >= 19 && t[17] >= '0' && t[17] <= '9' && t[18] >= '0' && t[18] <= '9' &&
      (t[17] - '0') * 10 + (t[18] - '0') > 59)
    return false;
  return true;
}

}  // namespace

// The table follows the order of the GroupBy enumerators, as the one in json_name does; a new
// enumerator needs its entry at the same place in both. at() throws for a value beyond the table.
std::string_view display_name(GroupBy g) {
  static constexpr std::array<std::string_view, 5> names{"Auto", "None", "Day", "Month", "Year"};
  return names.at(static_cast<std::size_t>(g));
}

std::string_view json_name(GroupBy g) {
  static constexpr std::array<std::string_view, 5> names{"auto", "none", "day", "month", "year"};
  return names.at(static_cast<std::size_t>(g));
}

std::optional<GroupBy> parse_group_by(std::string_view text) {
  const std::string t = text::ascii_lower(text);
  if (t == "auto") return GroupBy::Auto;
  if (t == "none" || t == "off") return GroupBy::None;
  if (t == "day") return GroupBy::Day;
  if (t == "month") return GroupBy::Month;
  if (t == "year") return GroupBy::Year;
  return std::nullopt;
}

std::string civil(std::int64_t seconds) {
  const std::int64_t day = floor_div(seconds, 86400);
  // Never negative, because day was rounded down: seconds = -1 gives day -1 and 86399, which
  // prints as 23:59:59.
  const std::int64_t sod = seconds - day * 86400;
  const internal::CivilDate d = internal::civil_from_days(day);
  char year[32];
  // The sign is written apart from the digits because it would count toward the width of %04lld:
  // year -1 must become "-0001", not "-001".
  if (d.year < 0)
    std::snprintf(year, sizeof year, "-%04lld", static_cast<long long>(-d.year));
  else
    std::snprintf(year, sizeof year, "%04lld", static_cast<long long>(d.year));
  return std::string(year) + "-" + two(d.month) + "-" + two(d.day) + "T" + two(sod / 3600) + ":" +
         two(sod / 60 % 60) + ":" + two(sod % 60);
}

std::optional<std::string> weekday(std::string_view text) {
  if (text.size() < 10) return std::nullopt;
  const auto secs = stacks::iso_seconds(text.substr(0, 10));
  if (!secs) return std::nullopt;
  const std::int64_t day = floor_div(*secs, 86400);
  // Day 0 is a Thursday, index 3 from Monday. The remainder can be negative before 1970: day -4
  // gives -1, which the next line turns into 6, Sunday.
  std::int64_t w = (day + 3) % 7;
  if (w < 0) w += 7;
  return std::string(kWeekdays[static_cast<std::size_t>(w)]);
}

std::string group_label(std::string_view key) {
  // The length alone tells a year, month or day key apart. A key of the right length that cannot
  // be read is returned as it stands.
  switch (key.size()) {
    case 4: return std::string(key);
    case 7: {
      const auto m = read_unsigned(key, 5, 2);
      if (m && *m >= 1 && *m <= 12) return std::string(kMonths[*m - 1]) + " " + std::string(key.substr(0, 4));
      return std::string(key);
    }
    case 10: {
      const auto w = weekday(key);
      const auto m = read_unsigned(key, 5, 2);
      const auto d = read_unsigned(key, 8, 2);
      if (w && m && d && *m >= 1 && *m <= 12)
        return *w + ", " + std::to_string(*d) + " " + std::string(kMonths[*m - 1]) + " " + std::string(key.substr(0, 4));
      return std::string(key);
    }
    default: return "Unknown Date";
  }
}

std::string display_time(std::string_view text) {
  if (text.size() < 10) return std::string(text);
  const auto y = read_unsigned(text, 0, 4);
  const auto m = read_unsigned(text, 5, 2);
  const auto d = read_unsigned(text, 8, 2);
  if (!y || !m || !d || *m < 1 || *m > 12) return std::string(text);
  std::string out = std::string(kMonths[*m - 1]) + " " + std::to_string(*d) + ", " + std::to_string(*y);
  if (text.size() >= 16) {
    const auto hh = read_unsigned(text, 11, 2);
    const auto mm = read_unsigned(text, 14, 2);
    if (hh && mm) {
      // Missing or unreadable seconds count as 0, so "T00:05" shows as 12:05:00 AM.
      const std::uint64_t ss = read_unsigned(text, 17, 2).value_or(0);
      // Hours 0 and 12 both show as 12; 15 becomes 3.
      const std::uint64_t h12 = (*hh == 0 || *hh == 12) ? 12 : (*hh < 12 ? *hh : *hh - 12);
      out += " at " + std::to_string(h12) + ":" + two(static_cast<std::int64_t>(*mm % 100)) + ":" +
             two(static_cast<std::int64_t>(ss % 100)) + (*hh < 12 ? " AM" : " PM");
    }
  }
  return out;
}

std::optional<std::string> normalize_iso(std::string_view text) {
  const auto secs = stacks::iso_seconds(text);
  if (!secs) return std::nullopt;
  std::string out = civil(*secs);
  const std::string_view t = text::trim(text);
  // The round trip must reproduce the date as typed. A day past the end of its month, or a
  // separator other than "-", makes the first ten characters differ.
  if (out.compare(0, 10, t.substr(0, 10)) != 0) return std::nullopt;
  if (!time_in_range(t)) return std::nullopt;
  return out;
}

bool is_real_date_time(std::string_view text) {
  if (!stacks::iso_seconds(text)) return false;
  const std::string_view t = text::trim(text);
  const auto y = read_unsigned(t, 0, 4);
  const auto m = read_unsigned(t, 5, 2);
  const auto d = read_unsigned(t, 8, 2);
  if (!y || !m || !d) return false;
  // Checks the day against the month's length instead of comparing text as normalize_iso does, so
  // "2024/02/05" is accepted.
  if (static_cast<std::int64_t>(*d) > internal::month_length(static_cast<std::int64_t>(*y), static_cast<std::int64_t>(*m)))
    return false;
  return time_in_range(t);
}

std::optional<std::string> shift_iso(std::string_view text, std::int64_t seconds) {
  const auto secs = stacks::iso_seconds(text);
  if (!secs) return std::nullopt;
  std::int64_t sum = 0;
  // The sum is checked for overflow first, as signed overflow is undefined and the range test
  // below needs a valid sum.
  if (__builtin_add_overflow(*secs, seconds, &sum)) return std::nullopt;
  constexpr std::int64_t lo = internal::days_from_civil(0, 1, 1) * 86400;
  constexpr std::int64_t hi = internal::days_from_civil(9999, 12, 31) * 86400 + 86399;
  if (sum < lo || sum > hi) return std::nullopt;
  std::string out = civil(sum);
  const std::string_view t = text::trim(text);
  // Taken from the trimmed text, so surrounding blanks neither shift the cut nor end up in the
  // result.
  if (t.size() > 19) out += t.substr(19);
  return out;
}

}  // namespace catalog::dates
