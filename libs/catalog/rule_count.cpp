/*
 * Counts the photos a filter lets through. tally_count answers the simplest filters from stored
 * totals; the others go through count_photos, which compiles the rule tree once into
 * CompiledRules, asks it which fields it reads, has rule_columns fetch or build those columns, and
 * lets narrow clear the rows that fail. The same compiled tree can also test a single record
 * through matches, so both paths must agree. Columns and rating totals are cached by catalog state
 * behind mutexes, and a compiled tree points into the RuleSet it was made from.
 */
#include "catalog/rule_count.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/panic.hpp"
#include "catalog/catalog.hpp"
#include "catalog/dates.hpp"
#include "catalog/filter.hpp"
#include "catalog/query.hpp"
#include "catalog/rule_eval.hpp"
#include "catalog/rule_fields.hpp"
#include "catalog/text.hpp"

namespace catalog::rules {

namespace {

// What a field rule reads of the photo.
enum class Source : std::uint8_t {
  Never,  // an unknown field: never matches
  Other,  // tested by match_field itself
  // numbers
  Rating, KeywordCount, Duration, FocalLength, Aperture, Iso, LongEdge, ShortEdge, Megapixels, Sharpness, Shutter,
  // dates
  CaptureDate, ImportDate, EditDate,
  // yes / no
  VirtualCopy, Stacked, HasGps, Edited, Cropped, BestOfGroup,
  // choices
  Flag, Kind, Treatment, Aspect,
  // plain texts
  Title, Caption, AltText, Creator, Copyright, Camera, Lens, City, State, Country, FileName, Format,
};

// Ties a field key to its reader. A known field without a row here still works, but through
// match_field, record by record and without a column.
struct SourceRow {
  std::string_view key;
  Source source;
};
constexpr SourceRow kSources[] = {
    {"rating", Source::Rating},         {"keywordCount", Source::KeywordCount}, {"duration", Source::Duration},
    {"focalLength", Source::FocalLength}, {"aperture", Source::Aperture},     {"iso", Source::Iso},
    {"longEdge", Source::LongEdge},     {"shortEdge", Source::ShortEdge},       {"megapixels", Source::Megapixels},
    {"sharpness", Source::Sharpness},   {"shutterSpeed", Source::Shutter},      {"captureDate", Source::CaptureDate},
    {"importDate", Source::ImportDate}, {"editDate", Source::EditDate},         {"virtualCopy", Source::VirtualCopy},
    {"stacked", Source::Stacked},       {"hasGps", Source::HasGps},             {"edited", Source::Edited},
    {"cropped", Source::Cropped},       {"bestOfGroup", Source::BestOfGroup},   {"flag", Source::Flag},
    {"kind", Source::Kind},             {"treatment", Source::Treatment},       {"aspect", Source::Aspect},
    {"title", Source::Title},           {"caption", Source::Caption},           {"altText", Source::AltText},
    {"creator", Source::Creator},       {"copyright", Source::Copyright},       {"camera", Source::Camera},
    {"lens", Source::Lens},             {"city", Source::City},                 {"state", Source::State},
    {"country", Source::Country},       {"fileName", Source::FileName},         {"format", Source::Format},
};

// The lookup goes through find_field first and compares its key, so a name unknown there gives
// Never, while a known field missing from kSources gives Other.
Source source_of(std::string_view field) {
  const FieldDef* def = find_field(field);
  if (def == nullptr) return Source::Never;
  for (const SourceRow& r : kSources)
    if (r.key == def->key) return r.source;
  return Source::Other;
}

// Rounds a rule's number to the precision of a field stored as float. A stored 2.8 widens to about
// 2.79999995, so "gte 2.8" or "between 2.8 and 4" would miss it if the rule kept its double 2.8.
double to_f32(double n) {
  // NaN and the infinities pass unchanged; the comparisons below are for finite numbers.
  if (!std::isfinite(n)) return n;
  constexpr double kMax = 3.4028234663852886e38;
  // Converting a double beyond the float range is undefined in C++, so such values become
  // infinities before the cast is reached.
  if (n > kMax) return HUGE_VAL;
  if (n < -kMax) return -HUGE_VAL;
  return static_cast<double>(static_cast<float>(n));
}

// op_named: the operator of a rule's operator name, Op::Never for a name
// the field kind does not know.
template <class Op>
Op op_named(std::string_view name, std::initializer_list<std::pair<std::string_view, Op>> names) {
  for (const auto& [text, op] : names)
    if (text == name) return op;
  return Op::Never;
}

// NumTest: num_op with its operator and value read once.
struct NumTest {
  enum class Op : std::uint8_t { Is, IsNot, Gt, Lt, Gte, Lte, Between, Never };
  Op op = Op::Never;
  std::optional<double> n;
  // Set once "between" has two readable bounds; until then a Between test matches nothing.
  bool range = false;
  double lo = 0, hi = 0;

  // Reads operator and value once per rule, so that test costs a few comparisons per row. A value
  // that does not fit is no error here: it leaves n or range unset, and test decides what that
  // means.
  static NumTest make(std::string_view op, const json::Value& value, Precision precision) {
    auto read = [&](const json::Value& v) -> std::optional<double> {
      auto x = number(v);
      if (x && precision == Precision::f32) x = to_f32(*x);
      return x;
    };
    NumTest t;
    if (op == "between") {
      t.op = Op::Between;
      const json::Array* a = value.if_array();
      if (a == nullptr || a->size() != 2) return t;
      auto l = read((*a)[0]);
      auto h = read((*a)[1]);
      if (!l || !h) return t;
      // A NaN bound takes the other bound, which turns the range into a single value. If both are
      // NaN, the comparisons in test fail and nothing matches.
      if (std::isnan(*l)) l = h;
      if (std::isnan(*h)) h = l;
      t.range = true;
      // The bounds may come in either order: [5, 2] gives lo 2 and hi 5, so a field of 3 matches.
      t.lo = std::min(*l, *h);
      t.hi = std::max(*l, *h);
      return t;
    }
    t.op = op_named<Op>(op, {{"is", Op::Is}, {"isNot", Op::IsNot}, {"gt", Op::Gt}, {"lt", Op::Lt}, {"gte", Op::Gte},
                              {"lte", Op::Lte}});
    t.n = read(value);
    return t;
  }

  bool test(std::optional<double> x) const {
    // Both ends are included and compared exactly, without the tolerance of the other operators. A
    // missing field value is in no range.
    if (op == Op::Between) return range && x && lo <= *x && *x <= hi;
    if (x && n) {
      switch (op) {
        // "is" accepts a difference under 0.000001, so a computed 0.30000000000000004 is 0.3, and
        // "isNot" is its exact opposite for finite numbers. "gte" and "lte" allow a smaller slack
        // of 0.000000001; "gt" and "lt" allow none.
        case Op::Is: return std::fabs(*x - *n) < 0.000001;
        case Op::IsNot: return std::fabs(*x - *n) >= 0.000001;
        case Op::Gt: return *x > *n;
        case Op::Lt: return *x < *n;
        case Op::Gte: return *x >= *n - 0.000000001;
        case Op::Lte: return *x <= *n + 0.000000001;
        default: return false;
      }
    }
    // Reached when the field or the rule's number is missing. A photo without the value satisfies
    // "isNot" whatever the rule's number is; a photo with a value but a rule without a number
    // matches nothing.
    return op == Op::IsNot && !x;
  }
};

// DateTest: date_test with the value's dates and the clock's cut-off
// worked out once.
struct DateTest {
  enum class Op : std::uint8_t { IsEmpty, Is, After, Before, Between, InLast, NotInLast, Never };
  Op op = Op::Never;
  bool usable = false;      // the value fits the operator
  bool no_cutoff = false;   // a span reaching before the calendar's start
  std::string a, b;         // the date, or the bounds of "between"; the cut-off

  // The clock is read here, so the cut-off of "inLast" stays fixed for the life of the compiled
  // rule. A tree kept for long would go on using the old moment.
  static DateTest make(std::string_view op, const json::Value& value) {
    DateTest t;
    t.op = op_named<Op>(op, {{"isEmpty", Op::IsEmpty},
                              {"is", Op::Is},
                              {"after", Op::After},
                              {"before", Op::Before},
                              {"between", Op::Between},
                              {"inLast", Op::InLast},
                              {"notInLast", Op::NotInLast}});
    switch (t.op) {
      case Op::Is:
      case Op::After:
      case Op::Before:
        if (const std::string* s = value.if_string()) {
          // Text that rule_date cannot read is still used, trimmed, as a plain prefix or bound.
          if (auto r = rule_date(*s))
            t.a = std::move(*r);
          else
            t.a = std::string(text::trim(*s));
          // An empty date must not be usable: each text starts with the empty text, so "is" would
          // match any dated photo.
          t.usable = !t.a.empty();
        }
        break;
      case Op::Between:
        if (const json::Array* arr = value.if_array(); arr != nullptr && arr->size() == 2) {
          t.a = date_op((*arr)[0]);
          t.b = date_op((*arr)[1]);
          // Two elements are enough to make the range usable. Should a bound come out empty, that
          // end is open, since any date is at or above the empty text and also starts with it.
          t.usable = true;
        }
        break;
      case Op::InLast:
      case Op::NotInLast: {
        const RelativeSpan span = relative_amount(value);
        if (!span.has_amount || !span.amount) break;
        const auto unit = unit_secs(span.unit);
        if (!unit) break;
        double secs = *span.amount * static_cast<double>(*unit);
        // Written as a negation so that NaN is refused along with zero and negative spans.
        if (!(secs > 0.0)) break;
        constexpr double kMaxSpan = 315576000000.0;  // 10,000 years of 365.25 days
        // The cap keeps the cast to a 64-bit integer in range, however large the amount in the
        // rule is.
        if (secs > kMaxSpan) secs = kMaxSpan;
        const auto cutoff = dates::shift_iso(now(), -static_cast<std::int64_t>(std::trunc(secs)));
        t.usable = true;
        // Without a cut-off the span reaches further back than a date can be written, so test
        // treats any dated photo as inside it.
        if (cutoff)
          t.a = *cutoff;
        else
          t.no_cutoff = true;
        break;
      }
      default: break;
    }
    return t;
  }

  bool test(std::optional<std::string_view> date) const {
    // Columns store a missing date as empty text, while date_of gives none. Folding the two
    // together here keeps the column path and the single-record path in agreement.
    if (date && date->empty()) date.reset();
    if (op == Op::IsEmpty) return !date;
    // Stands before the check of usable: an undated photo satisfies "notInLast" even when the
    // rule's span could not be read, and fails the other operators left at this point.
    if (!date) return op == Op::NotInLast;
    if (!usable) return false;
    const std::string_view d = *date;
    switch (op) {
      // A prefix test, so "2024-05" matches "2024-05-17T10:00:00".
      case Op::Is: return d.starts_with(a);
      // The prefix test is needed because a longer text sorts after its own prefix: "2024-05-17"
      // is greater than "2024-05", yet it is not after that month.
      case Op::After: return d > std::string_view(a) && !d.starts_with(a);
      case Op::Before: return d < std::string_view(a);
      // The upper bound includes its whole period. With bounds "2023" and "2024", "2024-07-01"
      // sorts after "2024" but is let in by the prefix test.
      case Op::Between: return d >= std::string_view(a) && (d <= std::string_view(b) || d.starts_with(b));
      case Op::InLast:
      case Op::NotInLast: {
        if (no_cutoff) return op == Op::InLast;
        // There is no upper limit, so a date later than now also counts as within the span.
        const bool within = d >= std::string_view(a);
        return op == Op::InLast ? within : !within;
      }
      default: return false;
    }
  }
};

bool choose(bool is, bool m) { return is ? m : !m; }

// TextTest: text_op with its operator read and the value's words split
// once, on a field text already trimmed and lower-cased.
struct TextTest {
  enum class Op : std::uint8_t { Is, IsNot, StartsWith, EndsWith, IsEmpty, IsNotEmpty, Contains, NotContains, Never };
  Op op = Op::Never;
  std::string v;
  std::vector<std::string> words;

  // v is taken as it comes; folding it is up to the caller, which passes value_text's result. An
  // unknown operator gives Never, which matches nothing.
  static TextTest make(std::string_view op, const std::string& v) {
    TextTest t;
    t.op = op_named<Op>(op, {{"is", Op::Is},
                              {"isNot", Op::IsNot},
                              {"startsWith", Op::StartsWith},
                              {"endsWith", Op::EndsWith},
                              {"isEmpty", Op::IsEmpty},
                              {"isNotEmpty", Op::IsNotEmpty},
                              {"contains", Op::Contains},
                              {"notContains", Op::NotContains}});
    t.v = v;
    // The words are copied into strings of their own, because views into a string could dangle
    // once the node holding it is moved into the vector.
    for (const auto word : text::split_white(v)) t.words.emplace_back(word);
    return t;
  }

  bool test(std::string_view h) const {
    switch (op) {
      case Op::Is: return h == v;
      case Op::IsNot: return h != v;
      case Op::StartsWith: return h.starts_with(v);
      case Op::EndsWith: return h.ends_with(v);
      case Op::IsEmpty: return h.empty();
      case Op::IsNotEmpty: return !h.empty();
      // Words may stand in any order and inside longer words: "red car" is contained in "cart,
      // red". A value without words holds for any text.
      case Op::Contains:
        for (const std::string& w : words)
          if (h.find(w) == std::string_view::npos) return false;
        return true;
      // Not the opposite of Contains: one word found is enough to fail. For "red car" and the text
      // "red bus", both operators are false. A value without words holds here too.
      case Op::NotContains:
        for (const std::string& w : words)
          if (h.find(w) != std::string_view::npos) return false;
        return true;
      case Op::Never: return false;
    }
    return false;
  }
};

// A NaN or infinite value counts as missing, so it can satisfy "isNot" but no other number
// operator.
std::optional<double> finite_number(std::optional<double> v) {
  if (v && std::isfinite(*v)) return v;
  return std::nullopt;
}

// Widening a float to double is exact, so the result compares cleanly with a rule number rounded
// by to_f32.
std::optional<double> f32(const std::optional<float>& f) {
  if (!f) return std::nullopt;
  return static_cast<double>(*f);
}

// How a field is stored and tested. Live fields have no column and are read from the record or the
// catalog for each row. The constructor, number_of and its sister readers, put, make and narrow
// have to agree on a field's form.
enum class Form : std::uint8_t { Number, Date, Fact, Choice, Text, Live };

Form form_of(Source s) {
  switch (s) {
    case Source::Rating:
    case Source::KeywordCount:
    case Source::Duration:
    case Source::FocalLength:
    case Source::Aperture:
    case Source::Iso:
    case Source::LongEdge:
    case Source::ShortEdge:
    case Source::Megapixels:
    case Source::Sharpness:
    case Source::Shutter: return Form::Number;
    case Source::CaptureDate:
    case Source::ImportDate:
    case Source::EditDate: return Form::Date;
    case Source::VirtualCopy:
    case Source::HasGps:
    case Source::Edited:
    case Source::Cropped:
    case Source::BestOfGroup: return Form::Fact;
    case Source::Flag:
    case Source::Kind:
    case Source::Treatment:
    case Source::Aspect: return Form::Choice;
    case Source::Title:
    case Source::Caption:
    case Source::AltText:
    case Source::Creator:
    case Source::Copyright:
    case Source::Camera:
    case Source::Lens:
    case Source::City:
    case Source::State:
    case Source::Country:
    case Source::FileName:
    case Source::Format: return Form::Text;
    case Source::Never:
    case Source::Other:
    // Stacked is a yes / no field but stays Live, because its answer comes from the catalog's
    // stacks and not from the photo record a column is filled from.
    case Source::Stacked: return Form::Live;
  }
  return Form::Live;
}

}  // namespace

// One compiled rule. Either group or rule is set, never both, and a group leaves source at Never,
// so code that looks at source must ask for the group first.
struct CompiledRules::Node {
  // Points into the RuleSet given to the constructor. That set must outlive the compiled tree, and
  // its rules must not be moved or changed meanwhile.
  const FieldRule* rule = nullptr;  // none for a group
  std::unique_ptr<CompiledRules> group;
  Source source = Source::Never;
  NumTest num;
  DateTest date;
  // Empty when the rule's value is not a yes / no value; such a rule matches no photo.
  std::optional<bool> yes;  // the yes / no value
  bool is = false;          // the operator is "is"
  std::string v;            // the value in value_text form
  TextTest text;            // for a text field
};

// Compiles the tree top down, with groups compiled by recursion. Nodes keep the order of the
// rules, which is also the order in which matches and narrow ask them.
CompiledRules::CompiledRules(const RuleSet& set) : match_(set.match) {
  nodes_.reserve(set.rules.size());
  for (const Rule& rule : set.rules) {
    Node n;
    if (const auto* g = std::get_if<GroupRule>(&rule.v)) {
      n.group = std::make_unique<CompiledRules>(g->group);
      nodes_.push_back(std::move(n));
      continue;
    }
    const FieldRule& f = std::get<FieldRule>(rule.v);
    n.rule = &f;
    n.source = source_of(f.field);
    n.is = f.op == "is";
    switch (n.source) {
      case Source::Rating:
      case Source::KeywordCount:
      case Source::Duration:
      case Source::Iso:
      case Source::LongEdge:
      case Source::ShortEdge:
      case Source::Megapixels: n.num = NumTest::make(f.op, f.value, Precision::f64); break;
      // These three fields are stored as float, so their rule numbers are rounded to float as
      // well. The group above is compared in double.
      case Source::FocalLength:
      case Source::Aperture:
      case Source::Sharpness: n.num = NumTest::make(f.op, f.value, Precision::f32); break;
      // Shutter rule values go through shutter_value first, to be compared with the seconds that
      // parse_shutter_seconds reads from the photo's text.
      case Source::Shutter: n.num = NumTest::make(f.op, shutter_value(f.value), Precision::f64); break;
      case Source::CaptureDate:
      case Source::ImportDate:
      case Source::EditDate: n.date = DateTest::make(f.op, f.value); break;
      case Source::VirtualCopy:
      case Source::Stacked:
      case Source::HasGps:
      case Source::Edited:
      case Source::Cropped:
      case Source::BestOfGroup: n.yes = bool_value(f.value); break;
      case Source::Never:
      case Source::Other: break;
      // What remains are the choices and plain texts; both compare against the value_text form.
      default: n.v = value_text(f.value); break;
    }
    // Has to follow the switch, since it reads the n.v set there.
    if (form_of(n.source) == Form::Text) n.text = TextTest::make(f.op, n.v);
    nodes_.push_back(std::move(n));
  }
}

// The destructor and the moves are defined here, below Node, because destroying or moving the
// nodes needs the complete type.
CompiledRules::~CompiledRules() = default;
CompiledRules::CompiledRules(CompiledRules&&) noexcept = default;
CompiledRules& CompiledRules::operator=(CompiledRules&&) noexcept = default;

namespace {

// ---- what each field reads of a photo: the same readers serve the test of
// one record and the columns

std::optional<double> number_of(Source s, const model::Photo& photo) {
  const model::Meta& m = photo.meta;
  switch (s) {
    case Source::Rating: return static_cast<double>(photo.rating);
    case Source::KeywordCount: return static_cast<double>(photo.keyword_count());
    case Source::Duration: return finite_number(photo.duration);
    case Source::FocalLength: return f32(m.focal_mm);
    case Source::Aperture: return f32(m.aperture);
    case Source::Iso: return m.iso ? std::optional<double>(static_cast<double>(*m.iso)) : std::nullopt;
    case Source::LongEdge:
    case Source::ShortEdge: {
      const auto [w, h] = photo.shown_size();
      return std::round(s == Source::LongEdge ? std::max(w, h) : std::min(w, h));
    }
    case Source::Megapixels: {
      const auto [w, h] = photo.shown_size();
      // Not rounded, unlike the edges: a size of 6000 by 4000 gives exactly 24, and 6016 by 4016
      // gives about 24.16.
      return w * h / 1000000.0;
    }
    case Source::Sharpness:
      return photo.analysis ? std::optional<double>(static_cast<double>(photo.analysis->sharpness)) : std::nullopt;
    case Source::Shutter: return model::parse_shutter_seconds(m.shutter);
    default: return std::nullopt;
  }
}

// The views point into the photo record and are valid no longer than it is. Columns copy the text.
std::optional<std::string_view> date_of(Source s, const model::Photo& photo) {
  switch (s) {
    case Source::CaptureDate: return photo.captured ? std::optional<std::string_view>(*photo.captured) : std::nullopt;
    case Source::ImportDate: return std::string_view(photo.imported);
    case Source::EditDate: return photo.edited ? std::optional<std::string_view>(*photo.edited) : std::nullopt;
    default: return std::nullopt;
  }
}

bool fact_of(Source s, const model::Photo& photo) {
  switch (s) {
    case Source::VirtualCopy: return photo.copy_of.has_value();
    case Source::HasGps: return photo.meta.gps.has_value();
    case Source::Edited: return photo.is_edited();
    case Source::Cropped: {
      // A photo without develop settings is read as having the default ones.
      const auto& settings = photo.develop ? *photo.develop : *model::default_settings();
      const auto& g = settings.crop.geometry;
      // Uncropped means the full unit rectangle and no angle, compared exactly, so a crop that
      // only straightens counts too.
      return g.rect.x0 != 0.0 || g.rect.y0 != 0.0 || g.rect.x1 != 1.0 || g.rect.y1 != 1.0 || g.angle != 0.0;
    }
    // An analysed photo that belongs to no group counts as the best of its own. A photo without
    // analysis does not.
    case Source::BestOfGroup: return photo.analysis && (!photo.analysis->group || photo.analysis->best);
    default: return false;
  }
}

// choice_of: the choice's name; "" for a photo without one (an aspect of
// no size).
std::string_view choice_of(Source s, const model::Photo& photo) {
  switch (s) {
    case Source::Flag: return model::json_name(photo.flag);
    case Source::Kind: return model::json_name(photo.kind);
    case Source::Treatment: {
      const auto& settings = photo.develop ? *photo.develop : *model::default_settings();
      return settings.treatment == develop::settings::Treatment::Bw ? "monochrome" : "color";
    }
    case Source::Aspect: {
      const auto [w, h] = photo.shown_size();
      // Negated comparisons also catch NaN, so a size that cannot be used gives no aspect instead
      // of falling through to "portrait".
      if (!(w > 0.0) || !(h > 0.0)) return "";
      // Square allows the edges to differ by up to one percent of the longer: 1000 by 995 is
      // square, 1000 by 980 is landscape.
      return std::fabs(w - h) <= 0.01 * std::max(w, h) ? "square" : w > h ? "landscape" : "portrait";
    }
    default: return "";
  }
}

// Returns the text as stored. Trimming and lower-casing happen later, in put for the columns; the
// single-record path hands the raw text to text_op.
std::string_view text_of(Source s, const model::Photo& photo) {
  const model::Meta& m = photo.meta;
  switch (s) {
    case Source::Title: return m.title;
    case Source::Caption: return m.caption.view();
    case Source::AltText: return m.alt_text.view();
    case Source::Creator: return m.creator;
    case Source::Copyright: return m.copyright;
    case Source::Camera: return m.camera;
    case Source::Lens: return m.lens;
    case Source::City: return m.city;
    case Source::State: return m.state;
    case Source::Country: return m.country;
    case Source::FileName: return photo.file_name;
    case Source::Format: return photo.format;
    default: return "";
  }
}

// ---- one record

bool choice_test(const CompiledRules::Node& n, std::string_view name) {
  // A photo without a choice is not any value: "is" fails and the negated form holds.
  if (name.empty()) return !n.is;
  // Flag rules may use either form of the word: the value "picked" matches a flag named "pick",
  // and "rejected" matches "reject".
  const bool same = n.v == name || (n.source == Source::Flag && ((n.v == "picked" && name == "pick") ||
                                                                 (n.v == "rejected" && name == "reject")));
  return choose(n.is, same);
}

// The single-record path. narrow repeats these tests over columns and comes back here for Live
// fields, so a change to a test belongs in both places.
bool node_matches(const CompiledRules::Node& n, const model::Photo& photo, const Catalog& catalog) {
  if (n.group) return n.group->matches(photo, catalog);
  switch (form_of(n.source)) {
    case Form::Number: return n.num.test(number_of(n.source, photo));
    case Form::Date: return n.date.test(date_of(n.source, photo));
    case Form::Fact: return n.yes && *n.yes == fact_of(n.source, photo);
    case Form::Choice: return choice_test(n, choice_of(n.source, photo));
    // text_op works on the raw field text, while narrow uses TextTest on folded text. The two must
    // give the same answers for the same rule.
    case Form::Text: return text_op(n.rule->op, text_of(n.source, photo), n.v);
    case Form::Live: break;
  }
  if (n.source == Source::Stacked) return n.yes && *n.yes == (catalog.stack_of(photo.id) != nullptr);
  if (n.source == Source::Other) return match_field(*n.rule, photo, catalog);
  // An unknown field matches nothing, whatever its operator, even a negated one.
  return false;
}

}  // namespace

// A set without rules follows the standard algorithms: All and None hold for any photo, Any for
// none. narrow and tally_count keep to the same results.
bool CompiledRules::matches(const model::Photo& photo, const Catalog& catalog) const {
  switch (match_) {
    case Match::All:
      return std::all_of(nodes_.begin(), nodes_.end(), [&](const Node& n) { return node_matches(n, photo, catalog); });
    case Match::Any:
      return std::any_of(nodes_.begin(), nodes_.end(), [&](const Node& n) { return node_matches(n, photo, catalog); });
    case Match::None:
      return std::none_of(nodes_.begin(), nodes_.end(), [&](const Node& n) { return node_matches(n, photo, catalog); });
  }
  return false;
}

// Collects the columns that narrow will read, groups included and without repeats. Live fields are
// left out as they have none. The columns passed to narrow must have these fields made.
void CompiledRules::fields(std::vector<std::uint8_t>& out) const {
  for (const Node& n : nodes_) {
    if (n.group) {
      n.group->fields(out);
    } else if (form_of(n.source) != Form::Live &&
               std::find(out.begin(), out.end(), static_cast<std::uint8_t>(n.source)) == out.end()) {
      out.push_back(static_cast<std::uint8_t>(n.source));
    }
  }
}

}  // namespace catalog::rules

namespace catalog {

// ---- the columns

namespace {
// Format has to stay the last Source, or the column array would be too short for the fields after
// it. The numbers must also fit a byte, as fields hands them out in that size.
constexpr std::size_t kFields = static_cast<std::size_t>(rules::Source::Format) + 1;
}  // namespace

// One row per photo, in id order. The records are those of the catalog in
// `state`; a column is made when a rule first reads its field.
struct RuleColumns {
  // Which arrays are filled depends on the field's form: numbers and codes for a number, codes for
  // a fact, codes and names for a choice, at, size and chars for a date or text.
  struct Column {
    bool made = false;
    std::vector<double> numbers;          // a number field's values
    std::vector<std::uint8_t> codes;      // a number's presence, a fact, a choice's name
    std::vector<std::string_view> names;  // a choice's names by code
    std::vector<std::size_t> at;          // a date or text field: where each row's text starts in `chars`
    std::vector<std::uint32_t> size;
    std::string chars;
    std::size_t garbage = 0;  // bytes of `chars` no row uses
  };
  std::uint64_t state = 0;
  // The ascending order matters: rule_columns finds a changed photo's row by binary search.
  std::vector<model::PhotoId> ids;
  // Plain pointers that own nothing. They are followed only for a catalog in the matching state,
  // which holds these records.
  std::vector<const model::Photo*> records;
  std::vector<std::uint8_t> shown;  // neither deleted nor Local
  std::array<Column, kFields> columns;

  std::string_view text(const Column& c, std::size_t row) const {
    return std::string_view(c.chars).substr(c.at[row], c.size[row]);
  }

  // put: row `row` of field `f` read from its record (the arrays sized).
  void put(std::size_t f, std::size_t row) {
    using rules::Form;
    const auto source = static_cast<rules::Source>(f);
    const model::Photo& p = *records[row];
    Column& c = columns[f];
    switch (rules::form_of(source)) {
      case Form::Number: {
        const auto v = rules::number_of(source, p);
        // The presence goes in codes because 0.0 is a real value for some fields; the 0.0 stored
        // for a missing number is never tested.
        c.codes[row] = v.has_value();
        c.numbers[row] = v.value_or(0.0);
        break;
      }
      case Form::Fact: c.codes[row] = rules::fact_of(source, p); break;
      case Form::Choice: {
        const std::string_view name = rules::choice_of(source, p);
        auto it = std::find(c.names.begin(), c.names.end(), name);
        if (it == c.names.end()) {
          // Codes are single bytes, so 256 names fit, numbered 0 to 255, and narrow's pass table
          // has the same size. One more would wrap around to a wrong name.
          if (c.names.size() > 255) base::panic("catalog: more than 256 names of one choice");
          c.names.push_back(name);
          it = c.names.end() - 1;
        }
        c.codes[row] = static_cast<std::uint8_t>(it - c.names.begin());
        break;
      }
      case Form::Date:
      case Form::Text: {
        std::string folded;
        std::string_view t;
        if (rules::form_of(source) == Form::Date) {
          t = rules::date_of(source, p).value_or(std::string_view());
        } else {
          // Folded once when stored, since TextTest expects trimmed, lower-case text and does not
          // fold it again for each rule.
          folded = text::lower(text::trim(rules::text_of(source, p)));
          t = folded;
        }
        if (t.size() > UINT32_MAX) base::panic("catalog: a field text past 4 GiB");
        // The new text goes at the end of chars and the row is pointed at it. The old bytes stay
        // behind unused, and are counted so that compact knows when to act.
        c.garbage += c.size[row];
        c.at[row] = c.chars.size();
        c.size[row] = static_cast<std::uint32_t>(t.size());
        c.chars.append(t);
        break;
      }
      case Form::Live: break;
    }
  }

  void make(std::size_t f) {
    Column& c = columns[f];
    const std::size_t n = ids.size();
    c = Column{};
    c.made = true;
    switch (rules::form_of(static_cast<rules::Source>(f))) {
      // A number field needs its presence codes as well as its values, hence the fall into the
      // next case.
      case rules::Form::Number: c.numbers.assign(n, 0.0); [[fallthrough]];
      case rules::Form::Fact:
      case rules::Form::Choice: c.codes.assign(n, 0); break;
      case rules::Form::Date:
      case rules::Form::Text:
        c.at.assign(n, 0);
        c.size.assign(n, 0);
        break;
      case rules::Form::Live: break;
    }
    for (std::size_t row = 0; row < n; ++row) put(f, row);
    c.garbage = 0;
  }

  // compact: the texts of a column laid out again once most are unused.
  void compact(Column& c) {
    // Waits until at least 4096 bytes and half of the text are unused: 5000 of 10000 is compacted,
    // 4000 of 6000 is not. Columns without text have no garbage and return here.
    if (c.garbage < 4096 || c.garbage < c.chars.size() / 2) return;
    std::string chars;
    chars.reserve(c.chars.size() - c.garbage);
    for (std::size_t row = 0; row < c.at.size(); ++row) {
      // The view must be taken before at is overwritten, since it is found through the old offset
      // in the old buffer.
      const std::string_view t = std::string_view(c.chars).substr(c.at[row], c.size[row]);
      c.at[row] = chars.size();
      chars.append(t);
    }
    c.chars = std::move(chars);
    c.garbage = 0;
  }
};

}  // namespace catalog

namespace catalog::rules {

// Expects one byte per row, in the order of the columns, and only ever clears rows: a row that
// comes in as zero stays zero. That lets a caller start from a preselection, and lets groups
// narrow their parent's rows in place.
void CompiledRules::narrow(const RuleColumns& columns, const Catalog& catalog, std::vector<std::uint8_t>& rows) const {
  const std::size_t n = rows.size();
  // one: clears the rows of `in` that the node does not match.
  const auto one = [&](const Node& node, std::vector<std::uint8_t>& in) {
    if (node.group) {
      node.group->narrow(columns, catalog, in);
      return;
    }
    const auto f = static_cast<std::size_t>(node.source);
    const RuleColumns::Column* c = form_of(node.source) == Form::Live ? nullptr : &columns.columns[f];
    switch (form_of(node.source)) {
      case Form::Number:
        for (std::size_t i = 0; i < n; ++i)
          if (in[i])
            in[i] = node.num.test(c->codes[i] ? std::optional<double>(c->numbers[i]) : std::nullopt);
        break;
      case Form::Fact: {
        // Minus one equals neither stored code, so a rule without a usable yes / no value clears
        // all rows, as node_matches does.
        const int want = !node.yes ? -1 : *node.yes ? 1 : 0;
        for (std::size_t i = 0; i < n; ++i)
          if (in[i]) in[i] = want == c->codes[i];
        break;
      }
      case Form::Choice: {
        // The rule is tested once per distinct name, and each row then costs one table lookup by
        // its code.
        std::array<std::uint8_t, 256> pass{};
        for (std::size_t k = 0; k < c->names.size(); ++k) pass[k] = choice_test(node, c->names[k]);
        for (std::size_t i = 0; i < n; ++i)
          if (in[i]) in[i] = pass[c->codes[i]];
        break;
      }
      case Form::Date:
        for (std::size_t i = 0; i < n; ++i)
          if (in[i]) in[i] = node.date.test(columns.text(*c, i));
        break;
      case Form::Text:
        for (std::size_t i = 0; i < n; ++i)
          if (in[i]) in[i] = node.text.test(columns.text(*c, i));
        break;
      case Form::Live:
        for (std::size_t i = 0; i < n; ++i)
          if (in[i]) in[i] = node_matches(node, *columns.records[i], catalog);
        break;
    }
  };
  // For All the nodes share one array, so each later node tests only what the earlier ones left
  // standing.
  if (match_ == Match::All) {
    for (const Node& node : nodes_) one(node, rows);
    return;
  }
  // Any and None: each node asked only about the rows no node before it
  // matched.
  std::vector<std::uint8_t> open = rows, hit(n, 0), in;
  for (const Node& node : nodes_) {
    in = open;
    one(node, in);
    for (std::size_t i = 0; i < n; ++i)
      if (in[i]) hit[i] = 1, open[i] = 0;
  }
  // With no nodes hit stays zero, so Any clears all rows and None keeps those that came in.
  for (std::size_t i = 0; i < n; ++i) rows[i] = rows[i] && (match_ == Match::Any ? hit[i] : !hit[i]);
}

}  // namespace catalog::rules

namespace catalog {

namespace {

// rule_columns: the columns of the catalog's photos in its state, with
// the fields numbered in `fields` made. Columns are kept for the last few
// states asked about, so copies of a catalog share them while they hold
// the same records; a catalog asked in a later state takes the columns of
// an earlier state of its own and reads again only the photos changed
// since (in a copy: the earlier state may still be asked about).
std::shared_ptr<const RuleColumns> rule_columns(const Catalog& catalog, std::span<const std::uint8_t> fields) {
  static std::mutex mutex;
  static std::vector<std::shared_ptr<RuleColumns>> kept;  // the most recently asked last
  constexpr std::size_t kKept = 3;
  // Held until the return, through building as well, so callers wait for each other here. They
  // read the returned columns without the lock, which is why columns still in use are never
  // changed.
  std::lock_guard lock(mutex);
  const std::uint64_t state = catalog.state();
  std::shared_ptr<RuleColumns> columns;
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    if ((*it)->state != state) continue;
    // Moved out of the list so that it can be put back as the most recent, and so that a use count
    // above one below means a caller still holds it.
    columns = std::move(*it);
    kept.erase(it);
    break;
  }
  if (!columns) {
    // An earlier state of this catalog with few photos changed since.
    std::optional<std::vector<model::PhotoId>> changed;
    const RuleColumns* base = nullptr;
    // Starts with the most recently asked state. The loop stops as soon as a base is found, so
    // changed still belongs to that base afterwards.
    for (auto it = kept.rbegin(); it != kept.rend() && base == nullptr; ++it) {
      changed = catalog.changed_since((*it)->state, false);
      // Up to a quarter of the rows may have changed: 250 of 1000 are reread in a copy, 251 lead
      // to a fresh build.
      if (changed && changed->size() <= (*it)->ids.size() / 4) base = it->get();
    }
    if (base != nullptr) {
      columns = std::make_shared<RuleColumns>(*base);
      for (const model::PhotoId id : *changed) {
        const auto at = std::lower_bound(columns->ids.begin(), columns->ids.end(), id);
        const model::Photo* record = catalog.photo(id);
        // The update replaces rows but adds and removes none, so it relies on the base having the
        // same photo ids as the catalog.
        if (at == columns->ids.end() || *at != id || record == nullptr)
          base::panic("catalog: a changed photo is not among the rule columns' rows");
        const auto row = static_cast<std::size_t>(at - columns->ids.begin());
        // The pointer must be replaced before put runs, as put reads the row through records.
        columns->records[row] = record;
        columns->shown[row] = !record->deleted && !record->local;
        // Columns not yet made are skipped; make reads them from the updated records if a rule
        // asks for them.
        for (std::size_t f = 0; f < kFields; ++f)
          if (columns->columns[f].made) columns->put(f, row);
      }
      for (auto& c : columns->columns) columns->compact(c);
    } else {
      // A fresh start has no columns made. Only ids, records and the shown marks are filled, and
      // the fields follow below.
      columns = std::make_shared<RuleColumns>();
      const std::size_t n = catalog.photos().size();
      columns->ids.reserve(n);
      columns->records.reserve(n);
      columns->shown.reserve(n);
      for (const auto& [id, photo] : catalog.photos()) {
        columns->ids.push_back(id);
        columns->records.push_back(photo.get());
        columns->shown.push_back(!photo->deleted && !photo->local);
      }
    }
    // Set last, for both the updated copy and the fresh build; a copy would otherwise still carry
    // its base's state.
    columns->state = state;
  } else if (columns.use_count() > 1 &&
             std::any_of(fields.begin(), fields.end(), [&](std::uint8_t f) { return !columns->columns[f].made; })) {
    // A caller still reads them: the new fields go into a copy.
    columns = std::make_shared<RuleColumns>(*columns);
  }
  for (const std::uint8_t f : fields)
    if (!columns->columns[f].made) columns->make(f);
  kept.push_back(columns);
  // Drops the state asked about longest ago. A caller still reading it keeps it alive through its
  // shared pointer.
  if (kept.size() > kKept) kept.erase(kept.begin());
  return columns;
}

}  // namespace

namespace {

// RatingTally: how many shown photos have each rating, counted once per
// catalog state (copies of a catalog share its state while they hold the
// same records) and kept for the last few states asked about.
struct RatingTally {
  std::uint64_t state = 0;
  std::array<std::uint64_t, 6> counts{};
  bool complete = true;  // every shown photo rated 0 … 5
};

RatingTally rating_tally(const Catalog& catalog) {
  static std::mutex mutex;
  static std::vector<RatingTally> kept;
  const std::uint64_t state = catalog.state();
  {
    // Only the search is under the lock; the counting is not. Two threads may therefore count the
    // same state at once and both store the same result.
    std::lock_guard lock(mutex);
    for (const RatingTally& t : kept)
      if (t.state == state) return t;
  }
  RatingTally t;
  t.state = state;
  for (const auto& [id, photo] : catalog.photos()) {
    if (photo->local || photo->deleted) continue;
    if (photo->rating < t.counts.size())
      ++t.counts[photo->rating];
    else
      t.complete = false;
  }
  std::lock_guard lock(mutex);
  if (kept.size() >= 4) kept.erase(kept.begin());
  kept.push_back(t);
  return t;
}

}  // namespace

// Gives none when the stored totals cannot answer, and the caller then counts. An answer must
// equal what the full count would give, so cases are refused unless they are plainly covered.
std::optional<std::uint64_t> tally_count(const Catalog& catalog, const query::Filter& filter) {
  query::Filter rest = filter;
  rest.rule_set.reset();
  // With its rule set removed the filter must equal a default one; any other condition would need
  // the records themselves.
  if (!(rest == query::Filter{})) return std::nullopt;
  const PhotoTally& t = catalog.tally();
  if (!filter.rule_set) return t.shown;
  const rules::RuleSet& set = *filter.rule_set;
  // Without rules, Any matches nothing while All and None keep the shown photos.
  if (set.rules.empty()) return set.match == rules::Match::Any ? 0 : t.shown;
  if (set.rules.size() != 1) return std::nullopt;
  const auto* f = std::get_if<rules::FieldRule>(&set.rules.front().v);
  if (f == nullptr) return std::nullopt;
  std::uint64_t hits = 0;
  const rules::Source source = rules::source_of(f->field);
  if (source == rules::Source::Flag) {
    // The catalog's tally counts the picks: a rule on the pick flag reads them.
    const std::string word = rules::value_text(f->value);
    if (word != "pick" && word != "picked") return std::nullopt;
    // Operators other than "is" count as the negation, as in choice_test.
    hits = f->op == "is" ? t.picks : t.shown - t.picks;
  } else if (source == rules::Source::Rating) {
    // A rating rule holds for every photo of the ratings it holds for.
    const RatingTally ratings = rating_tally(catalog);
    if (!ratings.complete) return std::nullopt;
    const rules::NumTest test = rules::NumTest::make(f->op, f->value, rules::Precision::f64);
    // The rule is tried on the six possible ratings and the counts of those that pass are added:
    // "gte 3" gives counts[3] + counts[4] + counts[5].
    for (std::size_t r = 0; r < ratings.counts.size(); ++r)
      if (test.test(static_cast<double>(r))) hits += ratings.counts[r];
  } else {
    return std::nullopt;
  }
  // With a single rule All and Any mean the same; None takes the rest of the shown photos.
  return set.match == rules::Match::None ? t.shown - hits : hits;
}

std::uint64_t count_photos(const Catalog& catalog, const query::Filter& filter) {
  if (auto n = tally_count(catalog, filter)) return *n;
  query::Filter rest = filter;
  rest.rule_set.reset();
  const auto root = query::library_root(filter);
  std::uint64_t n = 0;
  // Without rules there is nothing to gain from columns, so the records are read directly.
  if (!filter.rule_set) {
    for (const auto& [id, photo] : catalog.photos())
      if (rest.matches_in(*photo, catalog, root)) ++n;
    return n;
  }
  // The rules run over the columns of their fields; the rest of the
  // filter, when there is any, reads the records that pass them.
  const rules::CompiledRules compiled(*filter.rule_set);
  std::vector<std::uint8_t> fields;
  compiled.fields(fields);
  const auto columns = rule_columns(catalog, fields);
  const bool plain = rest == query::Filter{};
  // With nothing but rules, the shown marks stand in for the rest of the filter and no record is
  // asked again. Otherwise all rows start in, and matches_in decides afterwards on those that pass
  // the rules.
  std::vector<std::uint8_t> rows = plain ? columns->shown : std::vector<std::uint8_t>(columns->ids.size(), 1);
  compiled.narrow(*columns, catalog, rows);
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i] && (plain || rest.matches_in(*columns->records[i], catalog, root))) ++n;
  return n;
}

}  // namespace catalog
