// Rule checking and description: the problems of a rule tree (unknown
// fields and operators, values that do not fit, missing albums, albums that
// would contain themselves, empty groups) and the tree in English words.
//
// RuleSet::check, check_for, check_into and describe_in are declared with
// the rule model (rules.hpp); the single-rule tests live here.
//
//   for (const auto& p : rule_set.check_for(catalog, album_id)) show(p.display());
//   label = rule_set.describe_in(&catalog);   // "rating is ≥ 3 and (…)"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "catalog/ids.hpp"
#include "catalog/rules.hpp"
#include "json/value.hpp"

namespace catalog {
class Catalog;
}

namespace catalog::rules {

using FieldProblem = std::pair<ProblemKind, std::string>;

// field_problem: the first problem of one field rule, or none.
std::optional<FieldProblem> field_problem(std::string_view field, std::string_view op, const json::Value& value,
                                          const Catalog& catalog, std::optional<model::AlbumId> album);
// number_problem: the value test of a number field (one value, not an
// array of two).
std::optional<FieldProblem> number_problem(std::string_view field, const json::Value& value);
// date_problem: the value test of a date field's "is", "after", "before"
// and of each element of "between".
std::optional<FieldProblem> date_problem(std::string_view field, const json::Value& value);

// album_name: the text that stands for an album rule's value: the album's
// name in curly quotes, "#12" for a missing album or without a catalog,
// the value's JSON text for a value that names no album id.
std::string album_name(const json::Value& value, const Catalog* catalog);

}  // namespace catalog::rules
