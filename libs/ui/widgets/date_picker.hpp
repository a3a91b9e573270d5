// The date picker: a calendar button whose popup picks a year, a month or a
// day, and the parser of typed dates that gives the same values.
//
//   std::optional<PickedDate> v = PickedDate::parse(field_text);
//   DatePicker picker{"ruleDate-3", std::nullopt, std::nullopt, today, v, {Precision::Year, Precision::Month, Precision::Day}};
//   if (picker.show(ui).changed) field_text = v->text();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/ui.hpp"

namespace ui::date_picker {

enum class Precision : std::uint8_t { Year = 0, Month = 1, Day = 2 };

struct Ymd {
  std::int32_t y = 0;
  std::uint8_t m = 1, d = 1;
  auto operator<=>(const Ymd&) const = default;
};

// month_length: days of a month in the Gregorian calendar.
std::uint8_t month_length(std::int32_t year, std::uint8_t month);

struct PickedDate {
  std::int32_t year = 0;
  std::optional<std::uint8_t> month;
  std::optional<std::uint8_t> day;  // never without a month
  bool operator==(const PickedDate&) const = default;

  static PickedDate of_year(std::int32_t y) { return {y, std::nullopt, std::nullopt}; }
  static PickedDate of_month(std::int32_t y, std::uint8_t m) { return {y, m, std::nullopt}; }
  static PickedDate of_day(std::int32_t y, std::uint8_t m, std::uint8_t d) { return {y, m, d}; }

  Precision precision() const;
  Ymd first_day() const;
  Ymd last_day() const;
  // text: "YYYY", "YYYY-MM" or "YYYY-MM-DD".
  std::string text() const;
  // parse: the typed forms YYYY, YYYY-MM, YYYY-MM-DD and a day followed by
  // "T" or a space and HH, HH:MM or HH:MM:SS (the time is dropped).
  static std::optional<PickedDate> parse(std::string_view text);
};

// in_bounds: the candidate's days overlap the range from min's first day
// to max's last day.
bool in_bounds(const PickedDate& candidate, const std::optional<PickedDate>& min, const std::optional<PickedDate>& max);
// month_grid: the month's calendar cells, Monday first, a multiple of 7.
std::vector<std::optional<std::uint8_t>> month_grid(std::int32_t year, std::uint8_t month);

// View: what the open popup shows.
struct View {
  std::int32_t year = 2026;
  std::uint8_t month = 1;
  Precision mode = Precision::Day;
  bool operator==(const View&) const = default;
};

struct DatePicker {
  std::string id;
  std::optional<PickedDate> min;
  std::optional<PickedDate> max;
  std::optional<PickedDate> today;
  std::optional<PickedDate>& value;
  std::vector<Precision> precisions;

  // show: the calendar button and, while open, its popup; the response is
  // marked changed in the frame a date is picked (then in `value`).
  gui::Response show(gui::Ui& ui);
};

}  // namespace ui::date_picker
