// Rule evaluation: whether one photo satisfies one field rule, the value
// readers that evaluation and checking share, and the per-thread clock of
// relative dates.
//
// Evaluation never fails: a rule whose value does not fit its field simply
// does not match (a few operators, such as "isNot" and "notInLast", are
// true for such values). Rule sets, groups and the smart-album guard are in
// rules.hpp; this file holds the field tests behind them.
//
//   rules::set_now("2026-08-14T12:00:00");   // pin the clock for one pass
//   bool hit = rule_set.matches(photo, catalog);
//   rules::set_now(std::nullopt);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace catalog {
class Catalog;
}
namespace catalog::model {
struct Photo;
}

namespace catalog::rules {

struct FieldRule;

// now: the thread's pinned clock text when set, else the system clock in
// UTC as "YYYY-MM-DDTHH:MM:SS" (1970-01-01T00:00:00 when it reads earlier).
std::string now();
// set_now: pins (or, with none, releases) the calling thread's clock.
void set_now(std::optional<std::string> text);

// NowScope: pins the calling thread's clock to `text` while it lives and
// then gives back what was pinned before (work split over threads reads
// the one clock of the thread that asked).
class NowScope {
 public:
  explicit NowScope(std::string text);
  ~NowScope();
  NowScope(const NowScope&) = delete;
  NowScope& operator=(const NowScope&) = delete;

 private:
  std::optional<std::string> before_;
};

// value_text: the rule value as the field tests compare it: null gives "",
// a string is trimmed and lower-cased, anything else is its compact JSON
// text, lower-cased.
std::string value_text(const json::Value& value);

// text_op: a text operator on a field text (trimmed and lower-cased here)
// and the value text `v` (already in value_text form).
bool text_op(std::string_view op, std::string_view field_text, std::string_view v);
// names_op: the operators of keyword lists and people on a list of names.
bool names_op(std::string_view op, const std::vector<std::string_view>& names, std::string_view v);

// Precision of a photo number: 32-bit floats (focal length, aperture,
// sharpness) are compared with the rule's number rounded to 32 bits, so a
// rule "aperture is ≥ 2.8" holds for a photo stored at f/2.8.
enum class Precision : std::uint8_t { f64, f32 };

// num_op: a number operator on the photo's number `x` (none when the photo
// lacks it) and the rule value.
bool num_op(std::string_view op, std::optional<double> x, const json::Value& value,
            Precision precision = Precision::f64);

// shutter_value: a rule value for "shutterSpeed" converted to seconds: an
// array element by element (one level), a string through the shutter-time
// reader, any other value when it is a finite number above 0; else null.
json::Value shutter_value(const json::Value& value);

// bool_value: yes, no, or none for a value that is neither. Null is yes.
std::optional<bool> bool_value(const json::Value& value);

// rule_date: a date or date-time text as the rules use it ("2026",
// "2026-08", "2026-08-14", with hours, minutes, seconds, a fraction and a
// zone), trimmed and with a space at offset 10 read as "T"; none when the
// shape or the calendar date is wrong.
std::optional<std::string> rule_date(std::string_view text);
// date_op: one bound of "between": rule_date of a string element, else its
// trimmed text; "" for other values.
std::string date_op(const json::Value& element);
// unit_secs: seconds of a relative-date unit: null is days; "hour", "day",
// "week", "month" (30.4375 days), "year" (365.25 days) trimmed, in any
// case, with one final "s" allowed; none otherwise.
std::optional<std::int64_t> unit_secs(const json::Value& unit);
// relative_amount: the amount and unit of an "inLast" / "notInLast" value
// ({"n": amount, "unit": unit}, or a bare amount in days). `has_amount` is
// false when an object lacks "n".
struct RelativeSpan {
  bool has_amount = false;
  std::optional<double> amount;
  json::Value unit;
};
RelativeSpan relative_amount(const json::Value& value);

// date_test: a date operator on the photo's date text (none or empty: no
// date).
bool date_test(std::string_view op, std::optional<std::string_view> date, const json::Value& value);

// match_field: one field rule against a photo; unknown fields give false.
bool match_field(const FieldRule& rule, const model::Photo& photo, const Catalog& catalog);

}  // namespace catalog::rules
