// Shape inference for one input size: the shape of every value a network
// computes, refused when an operator cannot apply, a tensor would exceed
// the limits, or the run would need more than 512 MiB of working memory.
#pragma once

#include <unordered_map>

#include "faces/net/tensor.hpp"

namespace faces::net::shape {

inline constexpr std::uint64_t kWorkingLimit = 134'217'728;  // floats, 512 MiB

NetResult<std::tuple<std::size_t, std::size_t, std::size_t>> image(const std::vector<std::size_t>& dims);
NetResult<std::vector<std::vector<std::size_t>>> infer(const graph::Graph& g, const std::vector<std::size_t>& input);
// output: the shape of node n's output whose first input has shape x, the
// shapes of the other values computed so far in `table`.
NetResult<std::vector<std::size_t>> output(const graph::Node& n, const graph::Graph& g, const std::vector<std::size_t>& x,
                                           const std::unordered_map<std::string, std::vector<std::size_t>>& table);

}  // namespace faces::net::shape
