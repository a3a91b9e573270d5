// The graph checks the executor runs once per network before it accepts
// it: sizes and weights of the graph as a whole, then each node's operator,
// inputs and attributes.
#pragma once

#include "faces/net/tensor.hpp"

namespace faces::net::shape {

NetResult<void> check_graph(const graph::Graph& g);
NetResult<void> check(const graph::Node& node, const graph::Graph& g);

}  // namespace faces::net::shape
