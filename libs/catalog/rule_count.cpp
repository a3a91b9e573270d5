#include "catalog/rule_count.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <cmath>
#include <string>
#include <string_view>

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

Source source_of(std::string_view field) {
  const FieldDef* def = find_field(field);
  if (def == nullptr) return Source::Never;
  for (const SourceRow& r : kSources)
    if (r.key == def->key) return r.source;
  return Source::Other;
}

double to_f32(double n) {
  if (!std::isfinite(n)) return n;
  constexpr double kMax = 3.4028234663852886e38;
  if (n > kMax) return HUGE_VAL;
  if (n < -kMax) return -HUGE_VAL;
  return static_cast<double>(static_cast<float>(n));
}

// NumTest: num_op with its operator and value read once.
struct NumTest {
  enum class Op : std::uint8_t { Is, IsNot, Gt, Lt, Gte, Lte, Between, Never };
  Op op = Op::Never;
  std::optional<double> n;
  bool range = false;
  double lo = 0, hi = 0;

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
      if (std::isnan(*l)) l = h;
      if (std::isnan(*h)) h = l;
      t.range = true;
      t.lo = std::min(*l, *h);
      t.hi = std::max(*l, *h);
      return t;
    }
    t.op = op == "is"      ? Op::Is
           : op == "isNot" ? Op::IsNot
           : op == "gt"    ? Op::Gt
           : op == "lt"    ? Op::Lt
           : op == "gte"   ? Op::Gte
           : op == "lte"   ? Op::Lte
                           : Op::Never;
    t.n = read(value);
    return t;
  }

  bool test(std::optional<double> x) const {
    if (op == Op::Between) return range && x && lo <= *x && *x <= hi;
    if (x && n) {
      switch (op) {
        case Op::Is: return std::fabs(*x - *n) < 0.000001;
        case Op::IsNot: return std::fabs(*x - *n) >= 0.000001;
        case Op::Gt: return *x > *n;
        case Op::Lt: return *x < *n;
        case Op::Gte: return *x >= *n - 0.000000001;
        case Op::Lte: return *x <= *n + 0.000000001;
        default: return false;
      }
    }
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

  static DateTest make(std::string_view op, const json::Value& value) {
    DateTest t;
    t.op = op == "isEmpty"     ? Op::IsEmpty
           : op == "is"        ? Op::Is
           : op == "after"     ? Op::After
           : op == "before"    ? Op::Before
           : op == "between"   ? Op::Between
           : op == "inLast"    ? Op::InLast
           : op == "notInLast" ? Op::NotInLast
                               : Op::Never;
    switch (t.op) {
      case Op::Is:
      case Op::After:
      case Op::Before:
        if (const std::string* s = value.if_string()) {
          if (auto r = rule_date(*s))
            t.a = std::move(*r);
          else
            t.a = std::string(text::trim(*s));
          t.usable = !t.a.empty();
        }
        break;
      case Op::Between:
        if (const json::Array* arr = value.if_array(); arr != nullptr && arr->size() == 2) {
          t.a = date_op((*arr)[0]);
          t.b = date_op((*arr)[1]);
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
        if (!(secs > 0.0)) break;
        constexpr double kMaxSpan = 315576000000.0;  // 10,000 years of 365.25 days
        if (secs > kMaxSpan) secs = kMaxSpan;
        const auto cutoff = dates::shift_iso(now(), -static_cast<std::int64_t>(std::trunc(secs)));
        t.usable = true;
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
    if (date && date->empty()) date.reset();
    if (op == Op::IsEmpty) return !date;
    if (!date) return op == Op::NotInLast;
    if (!usable) return false;
    const std::string_view d = *date;
    switch (op) {
      case Op::Is: return d.starts_with(a);
      case Op::After: return d > std::string_view(a) && !d.starts_with(a);
      case Op::Before: return d < std::string_view(a);
      case Op::Between: return d >= std::string_view(a) && (d <= std::string_view(b) || d.starts_with(b));
      case Op::InLast:
      case Op::NotInLast: {
        if (no_cutoff) return op == Op::InLast;
        const bool within = d >= std::string_view(a);
        return op == Op::InLast ? within : !within;
      }
      default: return false;
    }
  }
};

bool choose(bool is, bool m) { return is ? m : !m; }

std::optional<double> finite_number(std::optional<double> v) {
  if (v && std::isfinite(*v)) return v;
  return std::nullopt;
}

std::optional<double> f32(const std::optional<float>& f) {
  if (!f) return std::nullopt;
  return static_cast<double>(*f);
}

}  // namespace

struct CompiledRules::Node {
  const FieldRule* rule = nullptr;  // none for a group
  std::unique_ptr<CompiledRules> group;
  Source source = Source::Never;
  NumTest num;
  DateTest date;
  std::optional<bool> yes;  // the yes / no value
  bool is = false;          // the operator is "is"
  std::string v;            // the value in value_text form
};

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
      case Source::FocalLength:
      case Source::Aperture:
      case Source::Sharpness: n.num = NumTest::make(f.op, f.value, Precision::f32); break;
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
      default: n.v = value_text(f.value); break;
    }
    nodes_.push_back(std::move(n));
  }
}

CompiledRules::~CompiledRules() = default;
CompiledRules::CompiledRules(CompiledRules&&) noexcept = default;
CompiledRules& CompiledRules::operator=(CompiledRules&&) noexcept = default;

namespace {

bool node_matches(const CompiledRules::Node& n, const model::Photo& photo, const Catalog& catalog) {
  if (n.group) return n.group->matches(photo, catalog);
  const model::Meta& m = photo.meta;
  auto fact = [&](bool f) { return n.yes && *n.yes == f; };
  auto text = [&](std::string_view field_text) { return text_op(n.rule->op, field_text, n.v); };
  switch (n.source) {
    case Source::Never: return false;
    case Source::Other: return match_field(*n.rule, photo, catalog);
    case Source::Rating: return n.num.test(static_cast<double>(photo.rating));
    case Source::KeywordCount: return n.num.test(static_cast<double>(photo.keyword_count()));
    case Source::Duration: return n.num.test(finite_number(photo.duration));
    case Source::FocalLength: return n.num.test(f32(m.focal_mm));
    case Source::Aperture: return n.num.test(f32(m.aperture));
    case Source::Iso: return n.num.test(m.iso ? std::optional<double>(static_cast<double>(*m.iso)) : std::nullopt);
    case Source::LongEdge:
    case Source::ShortEdge: {
      const auto [w, h] = photo.shown_size();
      return n.num.test(std::round(n.source == Source::LongEdge ? std::max(w, h) : std::min(w, h)));
    }
    case Source::Megapixels: {
      const auto [w, h] = photo.shown_size();
      return n.num.test(w * h / 1000000.0);
    }
    case Source::Sharpness:
      return n.num.test(photo.analysis ? std::optional<double>(static_cast<double>(photo.analysis->sharpness))
                                       : std::nullopt);
    case Source::Shutter: return n.num.test(model::parse_shutter_seconds(m.shutter));
    case Source::CaptureDate:
      return n.date.test(photo.captured ? std::optional<std::string_view>(*photo.captured) : std::nullopt);
    case Source::ImportDate: return n.date.test(std::string_view(photo.imported));
    case Source::EditDate:
      return n.date.test(photo.edited ? std::optional<std::string_view>(*photo.edited) : std::nullopt);
    case Source::VirtualCopy: return fact(photo.copy_of.has_value());
    case Source::Stacked: return fact(catalog.stack_of(photo.id) != nullptr);
    case Source::HasGps: return fact(m.gps.has_value());
    case Source::Edited: return fact(photo.is_edited());
    case Source::Cropped: {
      const auto& settings = photo.develop ? *photo.develop : *model::default_settings();
      const auto& g = settings.crop.geometry;
      return fact(g.rect.x0 != 0.0 || g.rect.y0 != 0.0 || g.rect.x1 != 1.0 || g.rect.y1 != 1.0 || g.angle != 0.0);
    }
    case Source::BestOfGroup: return fact(photo.analysis && (!photo.analysis->group || photo.analysis->best));
    case Source::Flag: {
      const std::string_view name = model::json_name(photo.flag);
      return choose(n.is, n.v == name || (n.v == "picked" && name == "pick") || (n.v == "rejected" && name == "reject"));
    }
    case Source::Kind: return choose(n.is, n.v == model::json_name(photo.kind));
    case Source::Treatment: {
      const auto& settings = photo.develop ? *photo.develop : *model::default_settings();
      const bool mono = settings.treatment == develop::settings::Treatment::Bw;
      return choose(n.is, n.v == (mono ? "monochrome" : "color"));
    }
    case Source::Aspect: {
      const auto [w, h] = photo.shown_size();
      if (!(w > 0.0) || !(h > 0.0)) return !n.is;
      const std::string_view aspect = std::fabs(w - h) <= 0.01 * std::max(w, h) ? "square"
                                      : w > h                                   ? "landscape"
                                                                                : "portrait";
      return choose(n.is, n.v == aspect);
    }
    case Source::Title: return text(m.title);
    case Source::Caption: return text(m.caption);
    case Source::AltText: return text(m.alt_text);
    case Source::Creator: return text(m.creator);
    case Source::Copyright: return text(m.copyright);
    case Source::Camera: return text(m.camera);
    case Source::Lens: return text(m.lens);
    case Source::City: return text(m.city);
    case Source::State: return text(m.state);
    case Source::Country: return text(m.country);
    case Source::FileName: return text(photo.file_name);
    case Source::Format: return text(photo.format);
  }
  return false;
}

}  // namespace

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

}  // namespace catalog::rules

namespace catalog {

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

std::optional<std::uint64_t> tally_count(const Catalog& catalog, const query::Filter& filter) {
  query::Filter rest = filter;
  rest.rule_set.reset();
  if (!(rest == query::Filter{})) return std::nullopt;
  const PhotoTally& t = catalog.tally();
  if (!filter.rule_set) return t.shown;
  const rules::RuleSet& set = *filter.rule_set;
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
    hits = f->op == "is" ? t.picks : t.shown - t.picks;
  } else if (source == rules::Source::Rating) {
    // A rating rule holds for every photo of the ratings it holds for.
    const RatingTally ratings = rating_tally(catalog);
    if (!ratings.complete) return std::nullopt;
    const rules::NumTest test = rules::NumTest::make(f->op, f->value, rules::Precision::f64);
    for (std::size_t r = 0; r < ratings.counts.size(); ++r)
      if (test.test(static_cast<double>(r))) hits += ratings.counts[r];
  } else {
    return std::nullopt;
  }
  return set.match == rules::Match::None ? t.shown - hits : hits;
}

std::uint64_t count_photos(const Catalog& catalog, const query::Filter& filter) {
  if (auto n = tally_count(catalog, filter)) return *n;
  query::Filter rest = filter;
  rest.rule_set.reset();
  const auto root = query::library_root(filter);
  std::optional<rules::CompiledRules> compiled;
  if (filter.rule_set) compiled.emplace(*filter.rule_set);
  std::uint64_t n = 0;
  for (const auto& [id, photo] : catalog.photos())
    if (rest.matches_in(*photo, catalog, root) && (!compiled || compiled->matches(*photo, catalog))) ++n;
  return n;
}

}  // namespace catalog
