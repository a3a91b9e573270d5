// Shape inference for one input size: the shape of every value a network
// computes, refused when an operator cannot apply, a tensor would exceed
// the limits, or the run would need more than 512 MiB of working memory.
#pragma once

#include "faces/net/tensor.hpp"

namespace faces::net::shape {

inline constexpr std::uint64_t kWorkingLimit = 134'217'728;  // floats, 512 MiB

NetResult<std::tuple<std::size_t, std::size_t, std::size_t>> image(const std::vector<std::size_t>& dims);
NetResult<std::vector<std::vector<std::size_t>>> infer(const graph::Graph& g, const std::vector<std::size_t>& input);

}  // namespace faces::net::shape
