// Stack look-ups shared by the grid and the stack commands: the index from
// each stacked photo to its stack and position.
//
// The stack queries and builders are methods of Catalog (stack_ops.cpp):
//   auto shown = catalog.arrange_stacks(sorted_ids);      // collapsed stacks as one photo
//   auto groups = catalog.auto_stack_groups(ids, 2.0);    // bursts within 2 s
//   if (auto op = catalog.group_ops(top, others, true)) commit(*op);
#pragma once

#include <cstddef>
#include <unordered_map>
#include <utility>

#include "catalog/ids.hpp"

namespace catalog::stacks {

// StackIndex: photo → (its stack, its position in the stack, from 0).
using StackIndex = std::unordered_map<model::PhotoId, std::pair<model::StackId, std::size_t>>;

}  // namespace catalog::stacks
