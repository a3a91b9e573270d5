// Counting the photos a filter passes without listing them: the smart-album
// rules compiled once into matchers (operators read, values parsed, dates
// and the clock's cut-off worked out before the first photo), the
// catalog's tallies answering the filters they can, and for the others one
// pass over the catalog's column arrays of the fields the rules read.
//
//   std::uint64_t n = catalog::count_photos(catalog, filter);   // == catalog.query(filter, sort).size()
//
// CompiledRules keeps pointers into the rule set it was made from; the set
// must outlive it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "catalog/rules.hpp"

namespace catalog {
namespace query {
struct Filter;
}
struct RuleColumns;

namespace rules {

class CompiledRules {
 public:
  explicit CompiledRules(const RuleSet& set);
  ~CompiledRules();
  CompiledRules(CompiledRules&&) noexcept;
  CompiledRules& operator=(CompiledRules&&) noexcept;

  // matches: RuleSet::matches of the set it was made from.
  bool matches(const model::Photo& photo, const Catalog& catalog) const;
  // fields: adds the numbers of the fields its rules read from columns.
  void fields(std::vector<std::uint8_t>& out) const;
  // narrow: clears in `rows` (one entry per row of the columns, non-zero
  // for a row asked about) the rows whose photos it does not match. The
  // columns hold the fields `fields` names, in the catalog's state.
  void narrow(const RuleColumns& columns, const Catalog& catalog, std::vector<std::uint8_t>& rows) const;

  struct Node;

 private:
  Match match_ = Match::All;
  std::vector<Node> nodes_;
};

}  // namespace rules

// tally_count: the count read from tallies, for a filter that asks for no
// more than the shown photos or one rule on the pick flag (the catalog's
// own tally) or on the rating (the ratings of the shown photos, counted in
// one pass per catalog state and kept for the next questions); none for
// any other filter.
std::optional<std::uint64_t> tally_count(const Catalog& catalog, const query::Filter& filter);

// count_photos: the number of photos catalog.query(filter, any sort)
// lists, with no sort and no list.
std::uint64_t count_photos(const Catalog& catalog, const query::Filter& filter);

}  // namespace catalog
