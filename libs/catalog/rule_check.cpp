/*
 * Checks trees of filter rules against the field table and a catalog, and puts such trees into
 * words. A check walks the tree with one shared path of indexes and passes each field rule to
 * field_problem, which looks up the field, then the operator, then hands the value to the test for
 * the field's kind. Each rule yields at most its first problem, while the walk goes on to collect
 * those of the other rules. Describing is a separate recursion between describe_set and
 * describe_rule; it does not need valid rules, and it works without a catalog.
 */
#include "catalog/rule_check.hpp"

#include <array>
#include <cmath>

#include "catalog/catalog.hpp"
#include "catalog/rule_eval.hpp"
#include "catalog/rule_fields.hpp"
#include "catalog/text.hpp"
#include "json/record.hpp"

namespace catalog::rules {

namespace {


std::string quoted(std::string_view key) { return "`" + std::string(key) + "`"; }

FieldProblem problem(ProblemKind kind, std::string message) { return {kind, std::move(message)}; }

FieldProblem empty_problem(ProblemKind kind, std::string_view field, std::string_view use) {
  return problem(kind, quoted(field) + " needs something to look for (or use “" + std::string(use) + "”)");
}

// whole_number: a value that reads as a whole number ≥ 0.
std::optional<std::uint64_t> whole_number(const json::Value& value) {
  // Borrows the reader of album ids, so a value counts as whole here exactly when it could be an
  // album's id.
  const auto id = album_rule_id(value);
  if (!id) return std::nullopt;
  return id->value;
}

// The number test of one value (or one element of "between").
std::optional<FieldProblem> value_number_problem(std::string_view field, const json::Value& value) {
  // Shutter times have their own reader because they may be fractions such as 1/250; they return
  // before the plain number test.
  if (field == "shutterSpeed") {
    if (shutter_value(value).is_null())
      return problem(ProblemKind::NotShutterTime,
                     "`shutterSpeed` needs a time like 1/250 or 2, not " + json::to_text(value));
    return std::nullopt;
  }
  const auto n = number(value);
  if (!n || !std::isfinite(*n)) return problem(ProblemKind::NotNumber, quoted(field) + " needs a number, not " + json::to_text(value));
  return std::nullopt;
}

std::optional<FieldProblem> choice_problem(std::string_view field, std::span<const Choice> choices,
                                           const json::Value& value, const Catalog& catalog) {
  // Text is compared with the keys trimmed and without regard to ASCII case. Three fields then
  // accept further spellings, and for label these come from the catalog, so the same rule may pass
  // in one catalog and fail in another. A value that is not text goes straight to the message.
  if (const std::string* s = value.if_string()) {
    const std::string_view t = text::trim(*s);
    for (const auto& c : choices)
      if (text::ascii_iequal(t, c.key)) return std::nullopt;
    if (field == "copyrightStatus" && model::parse_copyright_status(*s)) return std::nullopt;
    if (field == "label" && catalog.label_from_name(*s)) return std::nullopt;
    if (field == "flag" && (text::ascii_iequal(t, "picked") || text::ascii_iequal(t, "rejected"))) return std::nullopt;
  }
  std::string keys;
  for (const auto& c : choices) {
    if (!keys.empty()) keys += ", ";
    keys += c.key;
  }
  return problem(ProblemKind::NotAChoice, quoted(field) + " is one of " + keys + ", not " + json::to_text(value));
}

std::optional<FieldProblem> album_problem(const json::Value& value, const Catalog& catalog,
                                          std::optional<model::AlbumId> album) {
  if (value.is_null()) return problem(ProblemKind::NoAlbumChosen, "choose an album");
  const auto id = album_rule_id(value);
  // An unreadable id and an id without an album both end as a null pointer and give the same
  // problem. Past that test id holds a value, so *id may be read.
  const model::Album* named = id ? catalog.album(*id) : nullptr;
  if (named == nullptr) return problem(ProblemKind::NoSuchAlbum, "no album " + json::to_text(value));
  // Without an album to check for, this test is skipped. When checking album 3, a rule naming 3 is
  // refused, and so is one naming 5 if album_reaches(5, 3) holds.
  if (album && (*id == *album || catalog.album_reaches(*id, *album)))
    return problem(ProblemKind::AlbumIncludesItself, "album " + json::to_text(value) + " would make this album include itself");
  if (named->folder)
    return problem(ProblemKind::AlbumIsFolder, "album " + json::to_text(value) + " is a folder; choose an album in it");
  return std::nullopt;
}

std::optional<FieldProblem> number_field_problem(std::string_view field, std::string_view op, const json::Value& value) {
  if (op == "between") {
    const json::Array* a = value.if_array();
    if (a == nullptr || a->size() != 2)
      return problem(ProblemKind::NeedsTwoValues, quoted(field) + " between needs two values, not " + json::to_text(value));
    for (const auto& e : *a)
      if (auto p = value_number_problem(field, e)) return p;
  } else if (auto p = value_number_problem(field, value)) {
    return p;
  }
  // A rating rule may have a proper number and still match nothing, so each rating from 0 to 5 is
  // tried with the operator itself. “gte” 6 passes for none of them and is reported.
  if (field == "rating") {
    for (int r = 0; r <= 5; ++r)
      if (num_op(op, static_cast<double>(r), value)) return std::nullopt;
    return problem(ProblemKind::NoRatingMatches,
                   "no rating 0–5 " + std::string(op_label(field, op)) + " " + json::to_text(value));
  }
  return std::nullopt;
}

std::optional<FieldProblem> date_field_problem(std::string_view field, std::string_view op, const json::Value& value) {
  if (op == "between") {
    const json::Array* a = value.if_array();
    if (a == nullptr || a->size() != 2)
      return problem(ProblemKind::NeedsTwoValues, quoted(field) + " between needs two dates, not " + json::to_text(value));
    for (const auto& e : *a)
      if (auto p = date_problem(field, e)) return p;
    // Reading both elements as text and dereferencing rule_date relies on the loop above, which
    // has returned if either was not a readable date.
    const std::string from = *rule_date((*a)[0].as_string());
    const std::string to = *rule_date((*a)[1].as_string());
    // Dates written year first sort as text in time order, except when one is the start of the
    // other. From 2026-08-14 to 2026-08 sorts as reversed, but the end names the whole month
    // containing the start, so it is allowed; from 2026-09 to 2026-08 is not.
    if (from > to && from.compare(0, to.size(), to) != 0)
      return problem(ProblemKind::DatesReversed, quoted(field) + ": the first date is after the second");
    return std::nullopt;
  }
  if (op == "inLast" || op == "notInLast") {
    const RelativeSpan span = relative_amount(value);
    // The amount is judged before the unit, so a value with both wrong reports the amount.
    if (!span.has_amount || !span.amount || !std::isfinite(*span.amount) || !(*span.amount > 0.0))
      return problem(ProblemKind::NeedsAmount,
                     quoted(field) + " needs a number of hours, days, weeks, months or years more than 0");
    if (!unit_secs(span.unit))
      return problem(ProblemKind::UnknownUnit, quoted(field) + ": unknown unit " + json::to_text(span.unit) +
                                                   " (hours, days, weeks, months or years)");
    return std::nullopt;
  }
  return date_problem(field, value);
}

std::string describe_rule(const Rule& rule, const Catalog* catalog, std::size_t depth);

// Two rules under None read “none of: a nor b”. The depth is passed on unchanged, since only
// entering a group adds a level.
std::string describe_set(const RuleSet& set, const Catalog* catalog, std::size_t depth) {
  std::string_view joint = set.match == Match::All ? " and " : set.match == Match::Any ? " or " : " nor ";
  std::string out;
  for (std::size_t i = 0; i < set.rules.size(); ++i) {
    if (i) out += joint;
    out += describe_rule(set.rules[i], catalog, depth);
  }
  if (set.match == Match::None) return "none of: " + out;
  return out;
}

// Both def and catalog may be null. The order of the cases matters: album and yes-or-no fields are
// handled before the general null case, which gives an empty text.
std::string describe_value(const FieldRule& f, const FieldDef* def, const Catalog* catalog) {
  const json::Value& value = f.value;
  if (f.field == "album" && catalog != nullptr) return album_name(value, catalog);
  if (def != nullptr && def->kind == Kind::Bool) {
    const auto b = bool_value(value);
    if (!b) return json::to_text(value);
    return *b ? "yes" : "no";
  }
  if (value.is_null()) return {};
  if (const std::string* s = value.if_string()) {
    if (def != nullptr && def->kind == Kind::Choice)
      if (const auto label = choice_label(def->key, *s)) return text::lower(*label);
    return *s;
  }
  if (const json::Array* a = value.if_array()) {
    std::string out;
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (i) out += " – ";
      const json::Value& e = (*a)[i];
      out += e.is_string() ? e.as_string() : json::to_text(e);
    }
    return out;
  }
  // A span such as n 3 and unit weeks reads “3 weeks”; a missing unit reads as days.
  if (const json::Object* o = value.if_object()) {
    const json::Value* n = o->find("n");
    const json::Value* unit = o->find("unit");
    return (n ? json::to_text(*n) : std::string()) + " " +
           (unit && unit->is_string() ? unit->as_string() : std::string("days"));
  }
  return json::to_text(value);
}

std::string describe_rule(const Rule& rule, const Catalog* catalog, std::size_t depth) {
  if (const auto* g = std::get_if<GroupRule>(&rule.v)) {
    // Trees read from JSON nest far less deeply; one built in memory is cut
    // off here rather than exhausting the stack.
    if (depth >= kMaxRuleDepth) return "(…)";
    return "(" + describe_set(g->group, catalog, depth + 1) + ")";
  }
  const auto& f = std::get<FieldRule>(rule.v);
  const FieldDef* def = find_field(f.field);
  const std::string label = text::lower(def != nullptr ? def->label : std::string_view(f.field));
  const std::string out = label + " " + std::string(op_label(f.field, f.op)) + " " + describe_value(f, def, catalog);
  // Trimming removes the space left at the end when a rule has no value to show.
  return std::string(text::trim(out));
}

}  // namespace

// ---- single rules

std::optional<FieldProblem> number_problem(std::string_view field, const json::Value& value) {
  return value_number_problem(field, value);
}

std::optional<FieldProblem> date_problem(std::string_view field, const json::Value& value) {
  // Only text is accepted: the JSON number 2026 is refused, while the string “2026” is a date.
  const std::string* s = value.if_string();
  if (s == nullptr || !rule_date(*s))
    return problem(ProblemKind::NotDate,
                   quoted(field) + " needs a date like 2026, 2026-08 or 2026-08-14, not " + json::to_text(value));
  return std::nullopt;
}

std::optional<FieldProblem> field_problem(std::string_view field, std::string_view op, const json::Value& value,
                                          const Catalog& catalog, std::optional<model::AlbumId> album) {
  const FieldDef* def = find_field(field);
  if (def == nullptr) return problem(ProblemKind::UnknownField, "unknown field " + quoted(field));
  if (find_op(def->kind, op) == nullptr)
    return problem(ProblemKind::UnknownOperator, quoted(field) + " has no operator " + quoted(op));
  // These operators ignore the value, so they must return before the tests below, which would
  // refuse a null.
  if (op == "isEmpty" || op == "isNotEmpty") return std::nullopt;
  switch (def->kind) {
    case Kind::Text:
    case Kind::Keywords: {
      if (value.is_number()) return std::nullopt;
      const std::string* s = value.if_string();
      if (s != nullptr && !text::trim(*s).empty()) return std::nullopt;
      // Text that gets this far is blank, and null is treated alike. The message suggests the
      // operator closest in sense: the negative ones lead to “isn't empty” or “aren't empty”, the
      // others to “is empty” or “are empty”.
      if (s != nullptr || value.is_null()) {
        if (def->kind == Kind::Text)
          return op == "notContains" || op == "isNot" ? empty_problem(ProblemKind::EmptyUseIsntEmpty, field, "isn't empty")
                                                      : empty_problem(ProblemKind::EmptyUseIsEmpty, field, "is empty");
        return op == "notContains" ? empty_problem(ProblemKind::EmptyUseArentEmpty, field, "aren't empty")
                                   : empty_problem(ProblemKind::EmptyUseAreEmpty, field, "are empty");
      }
      return problem(ProblemKind::NotText, quoted(field) + " needs text, not " + json::to_text(value));
    }
    case Kind::Number: return number_field_problem(field, op, value);
    case Kind::Date: return date_field_problem(field, op, value);
    case Kind::Album: return album_problem(value, catalog, album);
    case Kind::Choice: return choice_problem(field, def->choices, value, catalog);
    case Kind::Bool:
      if (!bool_value(value)) return problem(ProblemKind::NotYesNo, quoted(field) + " is yes or no, not " + json::to_text(value));
      return std::nullopt;
  }
  return std::nullopt;
}

// Album 7 shows as its quoted name if the catalog has it and as #7 if not; a value that is no id
// shows as its JSON text.
std::string album_name(const json::Value& value, const Catalog* catalog) {
  const auto id = whole_number(value);
  if (!id) return json::to_text(value);
  if (catalog != nullptr)
    if (const model::Album* a = catalog->album(model::AlbumId{*id})) return "“" + a->name + "”";
  return "#" + std::to_string(*id);
}

// ---- rule sets

void RuleSet::check_into(const Catalog& catalog, std::optional<model::AlbumId> album,
                         std::vector<std::uint32_t>& path, std::vector<Problem>& out) const {
  for (std::size_t i = 0; i < rules.size(); ++i) {
    // The path holds the indexes from the top set down to this rule: 2, 0 is the first rule of the
    // group at index 2.
    path.push_back(static_cast<std::uint32_t>(i));
    if (const auto* g = std::get_if<GroupRule>(&rules[i].v)) {
      // An empty group is reported at whatever depth the walk meets it. A group with rules is
      // entered while the path has at most kMaxRuleDepth indexes, the same limit at which
      // describe_rule stops, as its depth starts at 0 and the path here at 1.
      if (g->group.rules.empty())
        out.push_back(Problem{path, "an empty group", std::nullopt, ProblemKind::EmptyGroup});
      else if (path.size() <= kMaxRuleDepth)
        g->group.check_into(catalog, album, path, out);
    } else {
      const auto& f = std::get<FieldRule>(rules[i].v);
      if (auto p = field_problem(f.field, f.op, f.value, catalog, album))
        out.push_back(Problem{path, std::move(p->second), f.field, p->first});
    }
    // Undoes the push above, so nothing between them may leave the loop pass early, or later
    // problems would carry a wrong path.
    path.pop_back();
  }
}

std::vector<Problem> RuleSet::check(const Catalog& catalog) const { return check_for(catalog, std::nullopt); }

std::vector<Problem> RuleSet::check_for(const Catalog& catalog, std::optional<model::AlbumId> album) const {
  std::vector<Problem> out;
  std::vector<std::uint32_t> path;
  check_into(catalog, album, path, out);
  return out;
}

std::vector<Problem> check_for(const RuleSet& rules, const Catalog& catalog, std::optional<model::AlbumId> album) {
  return rules.check_for(catalog, album);
}

// With a null catalog an album value shows as bare JSON text, 7 and not #7, because describe_value
// then does not call album_name.
std::string RuleSet::describe_in(const Catalog* catalog) const { return describe_set(*this, catalog, 0); }
std::string RuleSet::describe_with(const Catalog* catalog) const { return describe_in(catalog); }

}  // namespace catalog::rules
