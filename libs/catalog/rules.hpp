// Smart-album rule trees: the model and JSON form of a filter's rule set,
// its upgrade, the albums it tests, the per-thread guard that evaluates
// smart albums testing smart albums without endless recursion, and the
// problems of a tree (field tests: rule_eval.hpp; problems and words:
// rule_check.hpp; the field table: rule_fields.hpp).
//
// A RuleSet combines its rules with all, any or none; a rule is a nested
// group or a field test {field, op, value}. Field and operator keys are not
// restricted: unknown ones are kept, written back and simply never match.
//
// JSON: {"match":"all","rules":[{"field":"rating","op":"gte","value":3},
//        {"group":{"match":"any","rules":[]}}]}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "catalog/ids.hpp"
#include "json/value.hpp"

namespace catalog {
class Catalog;
}
namespace catalog::model {
struct Photo;
}

namespace catalog::rules {

enum class Match : std::uint8_t { All, Any, None };

struct Rule;
struct Problem;

// The deepest nesting of rule groups that checking and description follow.
// Trees read from JSON stay far below it (JSON nests 128 levels at most).
inline constexpr std::size_t kMaxRuleDepth = 128;

// The deepest nesting of rule groups the catalog stores: each group takes
// three levels of JSON, and a smart album's rules lie several levels deep
// in the snapshot and the log, whose readers stop at 128.
inline constexpr std::size_t kMaxStoredGroups = 32;

struct RuleSet {
  Match match = Match::All;
  std::vector<Rule> rules;

  // upgrade: every "album" rule whose operator is neither "is" nor "isNot"
  // gets "isNot" (at any depth).
  void upgrade();
  // albums_tested: the album ids named by "album" rules (values reading as
  // whole numbers ≥ 0), depth first in rule order, repeats kept.
  std::vector<model::AlbumId> albums_tested() const;
  // matches: whether the photo satisfies the tree.
  bool matches(const model::Photo& photo, const Catalog& catalog) const;
  // depends_on_now: some field rule, at any depth, uses "inLast" or
  // "notInLast" (rule_eval.cpp).
  bool depends_on_now() const;
  // group_depth: the deepest nesting of groups inside the set (0 without
  // groups), counted no further than `limit` + 1.
  std::size_t group_depth(std::size_t limit = kMaxStoredGroups) const;
  // check: the problems of the tree in tree order; check_for adds the
  // self-inclusion test against `album` (rule_check.cpp).
  std::vector<Problem> check(const Catalog& catalog) const;
  std::vector<Problem> check_for(const Catalog& catalog, std::optional<model::AlbumId> album) const;
  void check_into(const Catalog& catalog, std::optional<model::AlbumId> album, std::vector<std::uint32_t>& path,
                  std::vector<Problem>& out) const;
  // describe_in: the tree in English words ("rating is ≥ 3 and …"); the
  // catalog, when given, names albums.
  std::string describe_in(const Catalog* catalog) const;
  std::string describe_with(const Catalog* catalog) const;

  bool operator==(const RuleSet& other) const;
};

struct GroupRule {
  RuleSet group;
  bool operator==(const GroupRule&) const = default;
};

struct FieldRule {
  std::string field;
  std::string op;
  json::Value value;
  bool operator==(const FieldRule&) const = default;
};

struct Rule {
  std::variant<GroupRule, FieldRule> v;
  bool matches(const model::Photo& photo, const Catalog& catalog) const;
  bool operator==(const Rule&) const = default;
};

// ProblemKind: fixed codes the user interface translates by position.
enum class ProblemKind : std::uint8_t {
  UnknownField,
  UnknownOperator,
  NotYesNo,
  NotNumber,
  NotShutterTime,
  NotDate,
  DatesReversed,
  NeedsTwoValues,
  NeedsAmount,
  UnknownUnit,
  NotAChoice,
  EmptyUseIsEmpty,
  EmptyUseIsntEmpty,
  EmptyUseAreEmpty,
  EmptyUseArentEmpty,
  NotText,
  NoRatingMatches,
  NoAlbumChosen,
  NoSuchAlbum,
  AlbumIncludesItself,
  AlbumIsFolder,
  EmptyGroup,
};

// Problem: one problem of a smart album's definition.
struct Problem {
  std::vector<std::uint32_t> path;  // rule positions from the root, 0-based
  std::string message;
  std::optional<std::string> field;
  ProblemKind kind = ProblemKind::UnknownField;

  // display: "rule 3.2: message", or the bare message for an empty path.
  std::string display() const;
  bool operator==(const Problem&) const = default;
};

// check_for: rules.check_for(catalog, album): the problems of every rule,
// in tree order, with the self-inclusion test against `album` when given.
std::vector<Problem> check_for(const RuleSet& rules, const Catalog& catalog, std::optional<model::AlbumId> album);

// too_deep_text: the refusal of rules nested deeper than kMaxStoredGroups.
std::string too_deep_text();

// number: a JSON number, or a string holding one (trimmed, leading "f/" and
// trailing "mm" removed); nothing otherwise.
std::optional<double> number(const json::Value& value);
// album_rule_id: the value as a whole number ≥ 0.
std::optional<model::AlbumId> album_rule_id(const json::Value& value);

// smart_album_holds: answers whether smart album `album` shows `photo` by
// calling `test` (the album's own filter), with the per-thread guard: a
// stored answer of the current outermost question is reused; an album that
// is already being evaluated on this thread, or a chain of 32 nested
// albums, answers false without storing anything; the outermost question
// drops every stored answer when it ends (also when `test` throws).
bool smart_album_holds_impl(model::AlbumId album, model::PhotoId photo, bool (*test)(void*), void* context);
template <class Test>
bool smart_album_holds(model::AlbumId album, model::PhotoId photo, Test&& test) {
  return smart_album_holds_impl(
      album, photo, [](void* t) -> bool { return (*static_cast<std::remove_reference_t<Test>*>(t))(); },
      const_cast<void*>(static_cast<const void*>(&test)));
}

// The deepest nesting of smart albums that is evaluated.
inline constexpr std::size_t kMaxSmartDepth = 32;

}  // namespace catalog::rules
