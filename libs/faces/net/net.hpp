// The CPU executor of face networks: built once per loaded graph (the
// checks run then), run on the calling thread with its own tables, so one
// Net may be run by several threads at once. The value storage a run
// finishes with (up to 64 MiB) is kept for the next run, which then writes
// into memory already mapped.
//
// What does not depend on the input's values (constants, shape arithmetic)
// is computed once, by create, for the input size it is given (else the
// graph's declared one); a network whose shape arithmetic read that size
// runs on inputs of that size only. create also plans which nodes after
// each Conv (a BatchNormalization, a PRelu or a Relu that alone read its
// values) the convolution carries out as it stores its values, with the
// separate nodes' values bit for bit, and lays out weights for their
// kernels (a Gemm's transposed B stored as it is read).
//
//   auto net = faces::net::Net::create(std::move(graph), {1, 3, 640, 640});
//   auto outputs = net->run(input);  // one tensor per graph output
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "faces/graph/graph.hpp"
#include "faces/net/tensor.hpp"

namespace faces::net {

class Net {
 public:
  static NetResult<Net> create(graph::Graph g, std::vector<std::size_t> input = {});
  NetResult<std::vector<Tensor>> run(const Tensor& input) const;
  const graph::Graph& graph() const { return g_; }

 private:
  // Store: the buffers the last runs finished with, for the next ones.
  struct Store {
    std::mutex m;
    Buffers kept;
  };
  explicit Net(graph::Graph g) : g_(std::move(g)), store_(std::make_shared<Store>()) {}
  graph::Graph g_;
  std::shared_ptr<Store> store_;
  // prepared_for: the only input size the network runs on (empty: any).
  std::vector<std::size_t> prepared_for_;
  // What create prepared for the runs: weights packed for their kernels,
  // the nodes each Conv carries out in its store (see net.cpp).
  struct Prepared;
  std::shared_ptr<const Prepared> prepared_;
};

}  // namespace faces::net
