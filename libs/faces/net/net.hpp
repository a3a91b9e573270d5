// The CPU executor of face networks: built once per loaded graph (the
// checks run then), run on the calling thread with its own tables, so one
// Net may be run by several threads at once.
//
//   auto net = faces::net::Net::create(std::move(graph));
//   auto outputs = net->run(input);  // one tensor per graph output
#pragma once

#include <vector>

#include "faces/graph/graph.hpp"
#include "faces/net/tensor.hpp"

namespace faces::net {

class Net {
 public:
  static NetResult<Net> create(graph::Graph g);
  NetResult<std::vector<Tensor>> run(const Tensor& input) const;
  const graph::Graph& graph() const { return g_; }

 private:
  explicit Net(graph::Graph g) : g_(std::move(g)) {}
  graph::Graph g_;
};

}  // namespace faces::net
