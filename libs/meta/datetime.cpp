/*
 * Turns EXIF and ISO text into a checked DateTime, and a DateTime into text or Unix seconds. Both
 * parsers cut the text into views, read the whole numbers with num under a limit that fits the
 * target field, and end in valid, which holds the calendar rules. A whole number that does not
 * read fails the parse instead of being clamped.
 */
#include "meta/datetime.hpp"

#include <cstdio>
#include <vector>

#include "meta/internal/text.hpp"

namespace meta::datetime {

namespace {

// Empty pieces are kept and an empty input gives one empty piece, so the result has at least one
// element and parts[0] needs no check. The views point into s, which must outlive them.
std::vector<std::string_view> split_any(std::string_view s, std::string_view seps) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (seps.find(s[i]) != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(s.substr(start));
  return out;
}

std::string_view strip_trailing_nuls(std::string_view s) {
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return s;
}

// field reads one numeric field that must fit in `max`.
std::optional<std::uint32_t> field(std::string_view s, std::uint32_t max) {
  auto v = num(s);
  if (!v || *v > max) return std::nullopt;
  return v;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// C++ division rounds toward zero: -1 / 400 is 0, while the era of year -1 has to be -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::optional<std::uint32_t> num(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so v is at most 4294967295 before the next multiplication and
    // cannot overflow 64 bits.
    if (v > 4294967295ULL) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// The date needs exactly three parts, split at colons or dashes. Absent time parts count as 0 and
// those past the third are ignored: "2021:04:05 06:07" gives 06:07:00.
std::optional<DateTime> DateTime::parse_exif(std::string_view text) {
  std::string_view s = strip_trailing_nuls(internal::trim(text));
  std::string_view date = s, time;
  const std::size_t sep = s.find_first_of("T ");
  if (sep != std::string_view::npos) {
    date = s.substr(0, sep);
    time = s.substr(sep + 1);
  }
  const auto parts = split_any(date, ":-");
  if (parts.size() != 3) return std::nullopt;
  DateTime d;
  auto y = field(parts[0], 65535), mo = field(parts[1], 255), da = field(parts[2], 255);
  if (!y || !mo || !da) return std::nullopt;
  d.year = static_cast<std::uint16_t>(*y);
  d.month = static_cast<std::uint8_t>(*mo);
  d.day = static_cast<std::uint8_t>(*da);
  std::vector<std::string_view> tf;
  // split_any would turn an empty time into one empty piece, which field refuses. Skipping it lets
  // a date alone mean midnight.
  if (!time.empty()) tf = split_any(time, ":");
  std::uint8_t* slots[3] = {&d.hour, &d.minute, &d.second};
  for (std::size_t k = 0; k < 3; ++k) {
    if (k >= tf.size()) {
      *slots[k] = 0;
      continue;
    }
    auto v = field(internal::trim(tf[k]), 255);
    if (!v) return std::nullopt;
    *slots[k] = static_cast<std::uint8_t>(*v);
  }
  return d.valid();
}

// Missing date parts default to 1: "2021" is 2021-01-01. A time needs at least hours and minutes;
// seconds, fraction and zone are optional.
std::optional<DateTime> DateTime::parse_iso(std::string_view text) {
  std::string_view s = internal::trim(text);
  std::string_view date = s, time;
  const std::size_t t = s.find('T');
  if (t != std::string_view::npos) {
    date = s.substr(0, t);
    time = s.substr(t + 1);
  }
  const auto parts = split_any(date, "-");
  if (parts.size() > 3) return std::nullopt;
  DateTime d;
  auto y = field(parts[0], 65535);
  if (!y) return std::nullopt;
  d.year = static_cast<std::uint16_t>(*y);
  d.month = 1;
  d.day = 1;
  if (parts.size() >= 2) {
    auto mo = field(parts[1], 255);
    if (!mo) return std::nullopt;
    d.month = static_cast<std::uint8_t>(*mo);
  }
  if (parts.size() == 3) {
    auto da = field(parts[2], 255);
    if (!da) return std::nullopt;
    d.day = static_cast<std::uint8_t>(*da);
  }
  if (!time.empty()) {
    std::string_view proper = time, zone;
    // The search starts after the T, so the dashes of the date are not taken for a zone sign.
    const std::size_t z = time.find_first_of("Z+-");
    if (z != std::string_view::npos) {
      proper = time.substr(0, z);
      zone = time.substr(z);
    }
    const auto tf = split_any(proper, ":");
    if (tf.size() < 2) return std::nullopt;
    auto h = field(tf[0], 255), mi = field(tf[1], 255);
    if (!h || !mi) return std::nullopt;
    d.hour = static_cast<std::uint8_t>(*h);
    d.minute = static_cast<std::uint8_t>(*mi);
    if (tf.size() >= 3) {
      std::string_view sec = tf[2], frac;
      bool has_frac = false;
      if (const std::size_t dot = sec.find('.'); dot != std::string_view::npos) {
        frac = sec.substr(dot + 1);
        sec = sec.substr(0, dot);
        has_frac = true;
      }
      auto se = field(sec, 255);
      if (!se) return std::nullopt;
      d.second = static_cast<std::uint8_t>(*se);
      if (has_frac) d = d.with_subsec(frac);
    }
    if (z != std::string_view::npos) {
      auto off = parse_offset(zone);
      if (!off) return std::nullopt;
      d.offset_minutes = off;
    }
  }
  return d.valid();
}

// Takes Z, or a sign with hh:mm, hhmm or hh, and returns signed minutes: "-0330" gives -(3 * 60 +
// 30) = -210.
std::optional<std::int16_t> DateTime::parse_offset(std::string_view text) {
  std::string_view s = strip_trailing_nuls(internal::trim(text));
  if (s.empty()) return std::nullopt;
  if (s == "Z") return std::int16_t{0};
  int sign = 0;
  if (s[0] == '+') {
    sign = 1;
  } else if (s[0] == '-') {
    sign = -1;
  } else {
    return std::nullopt;
  }
  const std::string_view rest = s.substr(1);
  std::optional<std::uint32_t> hours, minutes;
  if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
    hours = num(rest.substr(0, colon));
    minutes = num(rest.substr(colon + 1));
  } else if (rest.size() == 4) {
    if (rest[0] < '0' || rest[0] > '9' || rest[1] < '0' || rest[1] > '9') return std::nullopt;
    hours = static_cast<std::uint32_t>((rest[0] - '0') * 10 + (rest[1] - '0'));
    minutes = num(rest.substr(2));
  } else {
    hours = num(rest);
    minutes = 0u;
  }
  // The largest result is 18 * 60 + 59 = 1139 minutes, which fits 16 bits. valid holds a DateTime
  // to the tighter limit of 1080.
  if (!hours || !minutes || *hours > 18 || *minutes > 59) return std::nullopt;
  return static_cast<std::int16_t>(sign * static_cast<int>(*hours * 60 + *minutes));
}

// Keeps the first three digits and drops the rest without rounding: "5" is 500 ms, "0129" is 12.
// Text that starts with no digit returns an unchanged copy, its millis included.
DateTime DateTime::with_subsec(std::string_view text) const {
  const std::string_view s = internal::trim(text);
  std::size_t n = 0;
  std::uint32_t v = 0;
  while (n < s.size() && n < 3 && s[n] >= '0' && s[n] <= '9') {
    v = v * 10 + static_cast<std::uint32_t>(s[n] - '0');
    ++n;
  }
  if (n == 0) return *this;
  for (std::size_t k = n; k < 3; ++k) v *= 10;
  DateTime d = *this;
  d.millis = static_cast<std::uint16_t>(v);
  return d;
}

std::optional<DateTime> DateTime::valid() const {
  static constexpr int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month has to be checked before it indexes the table.
  if (month < 1 || month > 12) return std::nullopt;
  int dmax = days[month - 1];
  if (month == 2 && leap(year)) dmax = 29;
  if (day < 1 || day > dmax) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  if (year == 0) return std::nullopt;
  if (offset_minutes && (*offset_minutes > 1080 || *offset_minutes < -1080)) return std::nullopt;
  return *this;
}

std::string DateTime::to_iso() const {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02u", static_cast<unsigned>(year),
                static_cast<unsigned>(month), static_cast<unsigned>(day), static_cast<unsigned>(hour),
                static_cast<unsigned>(minute), static_cast<unsigned>(second));
  std::string out = buf;
  if (millis != 0) {
    std::snprintf(buf, sizeof buf, ".%03u", static_cast<unsigned>(millis));
    out += buf;
  }
  if (offset_minutes) {
    const int o = *offset_minutes;
    // The sign is printed apart from the magnitude, since -90 / 60 and -90 % 60 are both negative;
    // -90 gives "-01:30".
    const int mag = o < 0 ? -o : o;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", o < 0 ? '-' : '+', mag / 60, mag % 60);
    out += buf;
  }
  return out;
}

std::int64_t DateTime::unix_seconds() const {
  std::int64_t y = year;
  // Years are counted from March, which puts the leap day last: January and February belong to the
  // year before, as months 10 and 11.
  if (month <= 2) y -= 1;
  const std::int64_t mp = month >= 3 ? month - 3 : month + 9;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  // 146097 days make 400 years, and (153 * mp + 2) / 5 gives the days from March to the month: 31
  // for April. For 1970-01-01 the sum before the subtraction is 719469, which makes that day 0.
  const std::int64_t days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + floor_div(153 * mp + 2, 5) +
                            static_cast<std::int64_t>(day) - 719469;
  std::int64_t s = days * 86400 + static_cast<std::int64_t>(hour) * 3600 + static_cast<std::int64_t>(minute) * 60 +
                   static_cast<std::int64_t>(second);
  // The fields are local time, so the offset is taken off to reach UTC; without one they count as
  // UTC.
  if (offset_minutes) s -= static_cast<std::int64_t>(*offset_minutes) * 60;
  return s;
}

}  // namespace meta::datetime
