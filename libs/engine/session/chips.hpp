// Filter chips: one removable chip per active part of the library filter,
// each with its English label and the partial filter (for library.filter)
// that switches that part off; and the display text of date-tree keys.
//
//   for (auto& chip : engine::view::filter_chips(session.filter, session.catalog))
//     draw(chip.label, [&] { session.execute("library.filter", chip.patch); });
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.hpp"
#include "catalog/filter.hpp"
#include "json/value.hpp"

namespace engine::view {

struct FilterChip {
  std::string label;
  json::Value patch;  // an object: the filter keys to reset
  bool operator==(const FilterChip&) const = default;
};

// filter_chips: the chips of the filter's set parts, in a fixed order.
std::vector<FilterChip> filter_chips(const catalog::query::Filter& filter, const catalog::Catalog& catalog);

// date_label: "March 2024" for "2024-03", "March 5, 2024" for
// "2024-03-05"; any other text unchanged.
std::string date_label(std::string_view text);

}  // namespace engine::view
