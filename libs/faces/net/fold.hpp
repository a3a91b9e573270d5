// The part of a network that does not depend on its input's values,
// computed once when the network is prepared for an input size: Constant
// nodes, the shapes of values (Shape) and the small integer and float
// arithmetic exporters build on them (Gather, Unsqueeze, Squeeze, Concat,
// Cast, Slice, Add, Sub, Mul, Div, Floor, Ceil, Reshape, Identity,
// ConstantOfShape) become weights, and a Resize given its output size gets
// the scales that size means. What is left is run by the executor.
//
//   auto f = faces::net::shape::fold(std::move(graph), {1, 3, 640, 640});
#pragma once

#include "faces/net/tensor.hpp"

namespace faces::net::shape {

inline constexpr std::uint64_t kMaxFoldedValues = 1'048'576;  // per computed constant

struct Folded {
  graph::Graph graph;
  // by_shape: a value's shape was read, so the graph holds for the input
  // size it was folded for only.
  bool by_shape = false;
};

// fold: `input` empty folds what does not depend on the input's size.
NetResult<Folded> fold(graph::Graph g, const std::vector<std::size_t>& input);

}  // namespace faces::net::shape
