/*
 * Tests one photo against one rule. The rule's field is looked up, the matching fact is taken from
 * the photo or the catalog, and both go with the operator to a test for texts, name lists,
 * numbers, dates, booleans or choices. Rule values are loose JSON, so small readers first turn
 * them into lower-case text, numbers, seconds or ISO dates, and an unreadable value becomes an
 * ordinary result, not an error. The only state kept between calls is a per-thread pinned time,
 * which relative date tests see through now(). Rule values are read afresh on each call.
 */
#include "catalog/rule_eval.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "catalog/catalog.hpp"
#include "catalog/rule_fields.hpp"
#include "catalog/rules.hpp"
#include "catalog/text.hpp"
#include "json/write.hpp"

namespace catalog::rules {

namespace {

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of throwing. An empty prefix matches every text, which the date comparisons below rely on for
// open bounds.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// One slot per thread: a time pinned here is seen by rules evaluated on the same thread only, and
// other threads go on reading the system clock.
std::optional<std::string>& pinned_now() {
  thread_local std::optional<std::string> now;
  return now;
}

std::string json_text(const json::Value& v) {
  std::string out;
  json::StringSink sink(out);
  json::TextWriter w(sink);
  w.value(v);
  w.flush();
  return out;
}

// round_f32: the number rounded to the nearest 32-bit float (saturating to
// the float range), widened again.
double round_f32(double n) {
  if (!std::isfinite(n)) return n;
  constexpr double kMax = 3.4028234663852886e38;
  // Converting a double outside the float range to float is undefined behaviour in C++, so such
  // numbers become infinities before the cast is reached.
  if (n > kMax) return HUGE_VAL;
  if (n < -kMax) return -HUGE_VAL;
  return static_cast<double>(static_cast<float>(n));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// two_digits: the number of two ASCII digits at `at`, or -1.
int two_digits(std::string_view s, std::size_t at) {
  if (at + 2 > s.size() || !is_digit(s[at]) || !is_digit(s[at + 1])) return -1;
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

// Shape of a rule date: how many characters of "dddd-dd-ddTdd:dd:dd" the
// text spells out, the fraction and the zone checked; 0 when it has none of
// the accepted shapes.
std::size_t date_shape(std::string_view t) {
  static constexpr std::string_view kPattern = "dddd-dd-ddTdd:dd:dd";
  std::size_t n = 0;
  while (n < t.size() && n < kPattern.size()) {
    const char p = kPattern[n];
    if (p == 'd' ? !is_digit(t[n]) : t[n] != p) break;
    ++n;
  }
  // The shapes end after the year, month, day, hour, minute or second.
  if (n != 4 && n != 7 && n != 10 && n != 13 && n != 16 && n != 19) return 0;
  // Text that ends exactly at an accepted length is done: "2024-05" gives 7. With characters left
  // over, only a full date and time (19) may go on to a fraction and zone, so "2024-05x" gives 0.
  if (n == t.size()) return n;
  if (n != 19) return 0;
  std::size_t i = 19;
  if (t[i] == '.') {
    std::size_t digits = 0;
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++digits;
    if (digits < 1 || digits > 9) return 0;
  }
  if (i == t.size()) return n;
  if (t[i] == 'Z' || t[i] == 'z') return i + 1 == t.size() ? n : 0;
  if (t[i] == '+' || t[i] == '-') {
    const std::string_view zone = t.substr(i + 1);
    if (zone.size() == 5 && is_digit(zone[0]) && is_digit(zone[1]) && zone[2] == ':' && is_digit(zone[3]) &&
        is_digit(zone[4]))
      return n;
  }
  return 0;
}

double photo_number(float v) { return static_cast<double>(v); }

// A NaN or infinite number is treated as missing, so num_op then lets only "isNot" match it.
std::optional<double> finite_or_none(std::optional<double> v) {
  if (v && std::isfinite(*v)) return v;
  return std::nullopt;
}

// Choice comparisons: "is" gives the match, every other operator its
// negation.
bool choice(std::string_view op, bool m) { return op == "is" ? m : !m; }

// The operator plays no part here. A value that reads as neither true nor false matches no photo,
// whichever way the fact lies.
bool bool_rule(const json::Value& value, bool fact) {
  const auto b = bool_value(value);
  return b && *b == fact;
}

std::string replace_backslashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Joiner: texts joined with single spaces (empty texts included).
struct Joiner {
  std::string out;
  // A separate flag, because testing `out` for emptiness would lose the space after an empty first
  // text: "" then "Oslo" gives " Oslo".
  bool first = true;
  void add(std::string_view piece) {
    if (!first) out.push_back(' ');
    first = false;
    out += piece;
  }
};

}  // namespace

// ---- clock

std::string now() {
  // A pinned time wins over the clock and is returned as it was given, with no check of its form.
  // A system clock set before 1970 reads as second 0.
  if (const auto& pinned = pinned_now()) return *pinned;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return dates::civil(secs < 0 ? 0 : static_cast<std::int64_t>(secs));
}

void set_now(std::optional<std::string> text) { pinned_now() = std::move(text); }

// The exchange keeps whatever was pinned before, including nothing, and the destructor puts it
// back. Nested scopes therefore unwind correctly if they end in reverse order, and a scope must
// end on the thread that began it because the slot is thread-local.
NowScope::NowScope(std::string text) : before_(std::exchange(pinned_now(), std::move(text))) {}

NowScope::~NowScope() { pinned_now() = std::move(before_); }

// ---- values

std::string value_text(const json::Value& value) {
  // Null gives an empty text. Strings are trimmed and lower-cased, and other values become their
  // lower-cased JSON text, so the boolean true compares as "true". The text tests depend on this:
  // they lower-case the photo's side only.
  if (value.is_null()) return {};
  if (const std::string* s = value.if_string()) return text::lower(text::trim(*s));
  return text::lower(json_text(value));
}

std::optional<bool> bool_value(const json::Value& value) {
  // A rule with no value asks for true, so a bare "edited" rule finds edited photos. Numbers other
  // than 0 and 1, and words outside the two lists, give none rather than false.
  if (value.is_null()) return true;
  if (const bool* b = value.if_bool()) return *b;
  if (value.is_number()) {
    const double n = *value.number();
    if (n == 1.0) return true;
    if (n == 0.0) return false;
    return std::nullopt;
  }
  if (const std::string* s = value.if_string()) {
    const std::string t = text::lower(text::trim(*s));
    if (t == "1" || t == "yes" || t == "true") return true;
    if (t == "0" || t == "no" || t == "false") return false;
  }
  return std::nullopt;
}

json::Value shutter_value(const json::Value& value) {
  // Arrays are converted element by element so that "between" can take two shutter times. An
  // unreadable element becomes null but keeps its place, so the array's length, which num_op
  // checks, does not change.
  if (const json::Array* a = value.if_array()) {
    json::Array out;
    out.reserve(a->size());
    for (const auto& e : *a) {
      if (e.is_array())
        out.emplace_back();  // one level deep: a nested array reads as no time
      else
        out.push_back(shutter_value(e));
    }
    return json::Value(std::move(out));
  }
  if (const std::string* s = value.if_string()) {
    if (const auto secs = model::parse_shutter_seconds(*s)) return json::Value(*secs);
    return json::Value();
  }
  const auto n = number(value);
  if (n && std::isfinite(*n) && *n > 0.0) return json::Value(*n);
  return json::Value();
}

std::optional<std::string> rule_date(std::string_view text) {
  std::string t(text::trim(text));
  // A space between day and time is accepted and rewritten as 'T', because the results are
  // compared as text: "2024-05-01 14:30" becomes "2024-05-01T14:30".
  if (t.size() > 10 && t[10] == ' ') t[10] = 'T';
  const std::size_t shape = date_shape(t);
  if (shape == 0) return std::nullopt;
  // date_shape has checked only that digits stand here. Each range test runs only if the shape
  // reaches that part, so two_digits finds both digits and cannot return -1.
  if (shape >= 13 && two_digits(t, 11) > 23) return std::nullopt;
  if (shape >= 16 && two_digits(t, 14) > 59) return std::nullopt;
  if (shape >= 19 && two_digits(t, 17) > 59) return std::nullopt;
  std::string day;
  // Shorter dates are filled up to a whole day just for the calendar check. The text returned
  // keeps its own precision: "2024-05" is checked as "2024-05-01" but comes back as "2024-05", so
  // it can stand for the whole month as a prefix.
  if (shape == 4)
    day = t.substr(0, 4) + "-01-01";
  else if (shape == 7)
    day = t.substr(0, 7) + "-01";
  else
    day = t.substr(0, 10);
  if (!dates::normalize_iso(day)) return std::nullopt;
  return t;
}

std::string date_op(const json::Value& element) {
  const std::string* s = element.if_string();
  // A value that is not a string gives an empty text, which date_test treats as an open end of a
  // "between" range. A string that is no valid date is kept, trimmed, and compared as it stands.
  if (s == nullptr) return {};
  if (auto d = rule_date(*s)) return std::move(*d);
  return std::string(text::trim(*s));
}

std::optional<std::int64_t> unit_secs(const json::Value& unit) {
  if (unit.is_null()) return 86400;
  const std::string* s = unit.if_string();
  if (s == nullptr) return std::nullopt;
  std::string u = text::lower(text::trim(*s));
  // One trailing 's' is dropped so that plurals work: "Weeks" becomes "week". A month is a twelfth
  // of the 365.25-day year, 31557600 / 12 = 2629800 seconds, not a calendar month.
  if (!u.empty() && u.back() == 's') u.pop_back();
  if (u == "hour") return 3600;
  if (u == "day") return 86400;
  if (u == "week") return 604800;
  if (u == "month") return 2629800;
  if (u == "year") return 31557600;
  return std::nullopt;
}

RelativeSpan relative_amount(const json::Value& value) {
  RelativeSpan out;
  if (const json::Object* o = value.if_object()) {
    const json::Value* n = o->find("n");
    // An object without "n" leaves has_amount unset, while an "n" that is no number sets it and
    // leaves `amount` empty. A value that is not an object is itself the amount, with the unit
    // left at its default.
    if (n == nullptr) return out;
    out.has_amount = true;
    out.amount = number(*n);
    if (const json::Value* unit = o->find("unit")) out.unit = *unit;
    return out;
  }
  out.has_amount = true;
  out.amount = number(value);
  return out;
}

// ---- operators

bool text_op(std::string_view op, std::string_view field_text, std::string_view v) {
  // Only the photo's text is normalised here, so `v` must already be lower-case and trimmed, as
  // value_text returns it.
  const std::string h = text::lower(text::trim(field_text));
  if (op == "is") return h == v;
  if (op == "isNot") return h != v;
  if (op == "startsWith") return starts_with(h, v);
  if (op == "endsWith") return ends_with(h, v);
  if (op == "isEmpty") return h.empty();
  if (op == "isNotEmpty") return !h.empty();
  if (op == "contains") {
    // Each word must occur somewhere, in any order and also inside longer words: "red car" matches
    // "car near redwood". A value with no words matches every text.
    for (const auto word : text::split_white(v))
      if (!contains(h, word)) return false;
    return true;
  }
  if (op == "notContains") {
    // One word found is enough to fail, so this is not the negation of "contains": for "red car",
    // the text "red bus" fails both. With no words, both pass.
    for (const auto word : text::split_white(v))
      if (contains(h, word)) return false;
    return true;
  }
  return false;
}

bool names_op(std::string_view op, const std::vector<std::string_view>& names, std::string_view v) {
  auto blank = [](std::string_view n) { return text::trim(n).empty(); };
  if (op == "isEmpty") return std::all_of(names.begin(), names.end(), blank);
  if (op == "isNotEmpty") return !std::all_of(names.begin(), names.end(), blank);
  // A name counts against the photo only if it holds all the words by itself. For "red car", the
  // names "red bus" and "old car" still pass, unlike in text_op's own "notContains". A photo with
  // no names passes too.
  if (op == "notContains")
    return std::none_of(names.begin(), names.end(), [&](std::string_view n) { return text_op("contains", n, v); });
  // From here on a photo without names matches nothing, not even "isNot".
  if (names.empty()) return false;
  if (op == "is") {
    for (const auto name : names) {
      const std::string l = text::lower(name);
      // A name with '|' is a path of levels, and "is" accepts the whole path or any single level:
      // "places|norway|oslo" is matched by "oslo" but not by "norway|oslo".
      if (text::trim(l) == v) return true;
      std::size_t i = 0;
      // `<=` lets the empty level after a final '|' be tested as well. After the last level, `i`
      // becomes size + 1, which ends the loop.
      while (i <= l.size()) {
        const auto bar = l.find('|', i);
        const auto end = bar == std::string::npos ? l.size() : bar;
        if (text::trim(std::string_view(l).substr(i, end - i)) == v) return true;
        i = end + 1;
      }
    }
    return false;
  }
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return text_op(op, n, v); });
}

bool num_op(std::string_view op, std::optional<double> x, const json::Value& value, Precision precision) {
  auto read = [&](const json::Value& v) -> std::optional<double> {
    auto n = number(v);
    // Photo numbers stored as 32-bit floats must meet a rule number rounded the same way. An
    // aperture of 2.8 is held as about 2.79999995, so against an unrounded 2.8 the operator "lt"
    // would wrongly match it.
    if (n && precision == Precision::f32) n = round_f32(*n);
    return n;
  };
  if (op == "between") {
    const json::Array* a = value.if_array();
    if (a == nullptr || a->size() != 2 || !x) return false;
    auto lo = read((*a)[0]);
    auto hi = read((*a)[1]);
    if (!lo || !hi) return false;
    // A NaN bound takes the other bound's value, and two NaN bounds match nothing. The bounds may
    // come in either order, so 10 and 5 give the range 5 to 10, both ends included.
    if (std::isnan(*lo)) lo = hi;
    if (std::isnan(*hi)) hi = lo;
    const double l = std::min(*lo, *hi), h = std::max(*lo, *hi);
    return l <= *x && *x <= h;
  }
  const auto n = read(value);
  if (x && n) {
    if (op == "is") return std::fabs(*x - *n) < 0.000001;
    if (op == "isNot") return std::fabs(*x - *n) >= 0.000001;
    if (op == "gt") return *x > *n;
    if (op == "lt") return *x < *n;
    if (op == "gte") return *x >= *n - 0.000000001;
    if (op == "lte") return *x <= *n + 0.000000001;
    return false;
  }
  // A photo that lacks the number still satisfies "isNot", even if the rule's value is unreadable.
  // If the photo has the number and the value is unreadable, every operator fails.
  return op == "isNot" && !x;
}

bool date_test(std::string_view op, std::optional<std::string_view> date, const json::Value& value) {
  if (date && date->empty()) date.reset();
  if (op == "isEmpty") return !date;
  // A photo with no date, or an empty one, is not in any recent span, so "notInLast" matches it
  // before the span is even read.
  if (!date) return op == "notInLast";
  const std::string_view d = *date;
  if (op == "is" || op == "after" || op == "before") {
    const std::string* s = value.if_string();
    if (s == nullptr) return false;
    std::string t;
    if (auto r = rule_date(*s))
      t = std::move(*r);
    else
      t = std::string(text::trim(*s));
    if (t.empty()) return false;
    // ISO dates sort as text, and a shorter rule date stands for its whole period. With "2024-05",
    // the date "2024-05-12T10:00:00" matches "is". It sorts after the rule text, so "after" must
    // also exclude the prefix; June is the first month to pass.
    if (op == "is") return starts_with(d, t);
    if (op == "after") return d > std::string_view(t) && !starts_with(d, t);
    return d < std::string_view(t);
  }
  if (op == "between") {
    const json::Array* a = value.if_array();
    if (a == nullptr || a->size() != 2) return false;
    const std::string from = date_op((*a)[0]);
    const std::string to = date_op((*a)[1]);
    // The prefix test includes all of the last period: with an end of "2024-05", the date
    // "2024-05-12" sorts later but still passes. An empty start or end leaves that side open.
    // Unlike in num_op, the bounds are not swapped.
    return d >= std::string_view(from) && (d <= std::string_view(to) || starts_with(d, to));
  }
  if (op == "inLast" || op == "notInLast") {
    const RelativeSpan span = relative_amount(value);
    // An unreadable amount or unit, or a span that is not positive, fails both operators, so for
    // such rules "notInLast" is not the opposite of "inLast".
    if (!span.has_amount || !span.amount) return false;
    const auto unit = unit_secs(span.unit);
    if (!unit) return false;
    double secs = *span.amount * static_cast<double>(*unit);
    // Written as a negated comparison so that NaN is refused too. The cap that follows keeps huge
    // or infinite spans within what the integer cast can hold.
    if (!(secs > 0.0)) return false;
    constexpr double kMaxSpan = 315576000000.0;  // 10,000 years of 365.25 days
    if (secs > kMaxSpan) secs = kMaxSpan;
    const auto whole = static_cast<std::int64_t>(std::trunc(secs));
    const auto cutoff = dates::shift_iso(now(), -whole);
    // When no cut-off can be worked out, every date counts as within the span. Otherwise only the
    // lower end is tested, so dates later than now are within it as well: "2 weeks" reaches back
    // 1209600 seconds from now().
    if (!cutoff) return op == "inLast";
    const bool within = d >= std::string_view(*cutoff);
    return op == "inLast" ? within : !within;
  }
  return false;
}

// ---- field tests

bool match_field(const FieldRule& rule, const model::Photo& photo, const Catalog& catalog) {
  // An unknown field matches no photo, whatever the operator. The branches below compare the
  // definition's key, not the rule's own spelling of the field.
  const FieldDef* def = find_field(rule.field);
  if (def == nullptr) return false;
  const std::string_view key = def->key;
  const std::string_view op = rule.op;
  const json::Value& value = rule.value;
  const model::Meta& m = photo.meta;
  // A photo with no develop settings is judged by the defaults, so the crop and treatment rules
  // need no case for it.
  const auto& settings = photo.develop ? *photo.develop : *model::default_settings();
  auto v = [&] { return value_text(value); };
  auto text = [&](std::string_view field_text) { return text_op(op, field_text, v()); };
  auto num = [&](std::optional<double> x, Precision p = Precision::f64) { return num_op(op, x, value, p); };
  auto f32 = [](const std::optional<float>& f) -> std::optional<double> {
    if (!f) return std::nullopt;
    return photo_number(*f);
  };

  if (key == "rating") return num(static_cast<double>(photo.rating));
  if (key == "flag") {
    const std::string value_word = v();
    const std::string_view name = model::json_name(photo.flag);
    const bool m_ = value_word == name || (value_word == "picked" && name == "pick") ||
                    (value_word == "rejected" && name == "reject");
    return choice(op, m_);
  }
  if (key == "label") {
    const std::string value_word = v();
    bool m_ = false;
    // An unlabelled photo matches only the word "none". A labelled one answers to its fixed name
    // or to the name the catalog gives that label, compared in lower case.
    if (!photo.label) {
      m_ = value_word == "none";
    } else {
      m_ = value_word == model::json_name(*photo.label) || value_word == text::lower(catalog.label_name(*photo.label));
    }
    return choice(op, m_);
  }
  if (key == "text") {
    // All the texts become one, so the words of a "contains" rule may come from different fields:
    // "oslo sunset" finds a photo with the city Oslo and the title "Sunset".
    Joiner all;
    for (const std::string* s : {&photo.file_name, &m.title, &m.caption.str(), &m.camera, &m.lens, &m.location, &m.city,
                                 &m.state, &m.country, &m.alt_text.str(), &photo.format})
      all.add(*s);
    Joiner kw;
    for (const auto& k : m.keywords) kw.add(k);
    all.add(kw.out);
    Joiner people;
    for (const auto p : photo.people()) people.add(p);
    all.add(people.out);
    all.add(photo.copy_name ? std::string_view(*photo.copy_name) : std::string_view());
    return text(all.out);
  }
  if (key == "album") {
    // A value that gives no album id counts as not being in the album, so negated operators then
    // match every photo.
    const auto id = album_rule_id(value);
    const bool shown = id && catalog.album_contains(*id, photo);
    // Rule trees of older versions named membership "in"; it keeps its
    // meaning until the tree is upgraded.
    return op == "in" ? shown : choice(op, shown);
  }
  if (key == "virtualCopy") return bool_rule(value, photo.copy_of.has_value());
  if (key == "copyName") return text(photo.copy_name ? std::string_view(*photo.copy_name) : std::string_view());
  if (key == "stacked") return bool_rule(value, catalog.stack_of(photo.id) != nullptr);
  if (key == "fileName") return text(photo.file_name);
  if (key == "extension") {
    std::string w = v();
    // Leading dots are dropped from the rule's value, so ".PNG" and "png" ask the same. A value of
    // dots alone becomes empty.
    const auto dots = w.find_first_not_of('.');
    w.erase(0, dots == std::string::npos ? w.size() : dots);
    return text_op(op, photo.extension(), w);
  }
  if (key == "filePath") {
    const std::string* p = model::file_path(photo.source);
    const std::string path = replace_backslashes(p ? std::string_view(*p) : std::string_view());
    const std::string w = replace_backslashes(v());
    // Paths are searched for the value as one piece, spaces included, not word by word as in
    // text_op. An empty value also differs: here "contains" fails and "notContains" passes.
    if (op == "contains" || op == "notContains") {
      const std::string_view whole = text::trim(w);
      const bool found = !whole.empty() && contains(text::lower(path), whole);
      if (op == "contains") return found;
      return whole.empty() || !found;
    }
    return text_op(op, path, w);
  }
  if (key == "kind") return choice(op, v() == model::json_name(photo.kind));
  if (key == "format") return text(photo.format);
  if (key == "duration") return num(finite_or_none(photo.duration));
  if (key == "captureDate") return date_test(op, photo.captured ? std::optional<std::string_view>(*photo.captured) : std::nullopt, value);
  if (key == "importDate") return date_test(op, std::string_view(photo.imported), value);
  if (key == "editDate") return date_test(op, photo.edited ? std::optional<std::string_view>(*photo.edited) : std::nullopt, value);
  if (key == "keywords") {
    const std::vector<std::string_view> names(m.keywords.begin(), m.keywords.end());
    return names_op(op, names, v());
  }
  if (key == "keywordCount") return num(static_cast<double>(photo.keyword_count()));
  if (key == "person") return names_op(op, photo.people(), v());
  if (key == "personCount") return num(static_cast<double>(photo.people().size()));
  if (key == "title") return text(m.title);
  if (key == "caption") return text(m.caption.view());
  if (key == "altText") return text(m.alt_text.view());
  if (key == "creator") return text(m.creator);
  if (key == "copyright") return text(m.copyright);
  if (key == "copyrightStatus") {
    const auto status = model::parse_copyright_status(v());
    // A word that names no status equals none, so "is" fails and the negated operators match.
    return choice(op, status && *status == m.copyright_status);
  }
  if (key == "camera") return text(m.camera);
  if (key == "lens") return text(m.lens);
  if (key == "focalLength") return num(f32(m.focal_mm), Precision::f32);
  if (key == "aperture") return num(f32(m.aperture), Precision::f32);
  // Both sides are turned into seconds first, because the photo keeps its shutter speed as text.
  if (key == "shutterSpeed") return num_op(op, model::parse_shutter_seconds(m.shutter), shutter_value(value));
  if (key == "iso") return num(m.iso ? std::optional<double>(static_cast<double>(*m.iso)) : std::nullopt);
  if (key == "location") {
    Joiner place;
    for (const std::string* s : {&m.location, &m.city, &m.state, &m.country}) place.add(*s);
    return text(place.out);
  }
  if (key == "city") return text(m.city);
  if (key == "state") return text(m.state);
  if (key == "country") return text(m.country);
  if (key == "hasGps") return bool_rule(value, m.gps.has_value());
  if (key == "longEdge" || key == "shortEdge") {
    const auto [w, h] = photo.shown_size();
    const double edge = key == "longEdge" ? std::max(w, h) : std::min(w, h);
    return num(std::round(edge));
  }
  if (key == "aspect") {
    const auto [w, h] = photo.shown_size();
    // Without a usable size the photo has no aspect: "is" fails and every other operator matches,
    // just as choice does for a false match.
    if (!(w > 0.0) || !(h > 0.0)) return op != "is";
    // Sides within 1% of the longer one count as square: 1000 by 1005 differs by 5, under the
    // limit of 10.05, while 4000 by 3000 differs by 1000, over 40, and is landscape.
    const std::string_view aspect = std::fabs(w - h) <= 0.01 * std::max(w, h) ? "square"
                                    : w > h                                   ? "landscape"
                                                                              : "portrait";
    return choice(op, v() == aspect);
  }
  if (key == "megapixels") {
    const auto [w, h] = photo.shown_size();
    return num(w * h / 1000000.0);
  }
  if (key == "edited") return bool_rule(value, photo.is_edited());
  if (key == "cropped") {
    const auto& g = settings.crop.geometry;
    // Compared with the full frame, 0 to 1 on both axes, and no rotation. A changed angle alone
    // therefore counts as cropped.
    const bool cropped = g.rect.x0 != 0.0 || g.rect.y0 != 0.0 || g.rect.x1 != 1.0 || g.rect.y1 != 1.0 || g.angle != 0.0;
    return bool_rule(value, cropped);
  }
  if (key == "treatment") {
    const bool mono = settings.treatment == develop::settings::Treatment::Bw;
    return choice(op, v() == (mono ? "monochrome" : "color"));
  }
  if (key == "sharpness") {
    if (!photo.analysis) return num(std::nullopt, Precision::f32);
    return num(photo_number(photo.analysis->sharpness), Precision::f32);
  }
  if (key == "bestOfGroup") {
    // An analysed photo outside any group counts as best. One without analysis does not, so it
    // matches a rule that asks for false.
    const bool best = photo.analysis && (!photo.analysis->group || photo.analysis->best);
    return bool_rule(value, best);
  }
  return false;
}

}  // namespace catalog::rules

namespace catalog::rules {

// Looks through nested groups for the two operators whose date test reads now(). Field and value
// are not examined, so the answer can be true for a rule whose result never changes. A new
// operator that reads the clock must be added here too.
bool RuleSet::depends_on_now() const {
  for (const auto& rule : rules) {
    if (const auto* g = std::get_if<GroupRule>(&rule.v)) {
      if (g->group.depends_on_now()) return true;
    } else {
      const auto& f = std::get<FieldRule>(rule.v);
      if (f.op == "inLast" || f.op == "notInLast") return true;
    }
  }
  return false;
}

}  // namespace catalog::rules
