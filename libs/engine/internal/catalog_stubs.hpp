// Stand-ins for catalog query functions that the catalog library does not
// offer yet (they belong to the catalog's query work). Each follows the
// behaviour the catalog will have; on merge, each call site switches to the
// catalog's own function and this file goes away:
//   query           → catalog::Catalog::query
//   arrange_stacks  → catalog::Catalog::arrange_stacks
//   set_rules_now   → catalog::rules::set_now
//   depends_on_now  → catalog::query::Filter::depends_on_now
//   describe_rules  → catalog::rules::RuleSet::describe_with
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.hpp"

namespace engine::internal {

// query: the ids of the photos that pass the filter, in sort order (a
// stable sort: capture date, import date, edit date, file name, rating,
// file size or the seeded shuffle; ties by file name, then id; the whole
// order reversed when descending).
std::vector<catalog::model::PhotoId> query(const catalog::Catalog& catalog, const catalog::query::Filter& filter,
                                           const catalog::query::Sort& sort);

// arrange_stacks: the members of each stack gathered at the place of the
// first of them, in stack order; a collapsed stack keeps only its first
// member present.
std::vector<catalog::model::PhotoId> arrange_stacks(const catalog::Catalog& catalog,
                                                    const std::vector<catalog::model::PhotoId>& ids);

// set_rules_now: the time relative-date rules are judged against on this
// thread ("YYYY-MM-DDTHH:MM:SS").
void set_rules_now(std::string_view now);
const std::string& rules_now();

// depends_on_now: the filter's rule set uses "inLast" or "notInLast".
bool depends_on_now(const catalog::query::Filter& filter);

// describe_rules: the rule set in words (a plain stand-in wording).
std::string describe_rules(const catalog::rules::RuleSet& rules, const catalog::Catalog& catalog);

}  // namespace engine::internal
