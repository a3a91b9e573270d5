// The dense and element-wise operators of the face runtime: each a plain
// function of the node, its input tensors and the graph's weights, giving a
// new tensor or a NetError.
#pragma once

#include <string_view>

#include "faces/net/tensor.hpp"

namespace faces::net::kernels {

// broadcast_offset: the flat index into a tensor of `c` dims that
// unidirectional broadcasting pairs with flat index i of `out` dims.
std::size_t broadcast_offset(std::size_t i, const std::vector<std::size_t>& out, const std::vector<std::size_t>& c);

NetResult<Tensor> batch_norm(const graph::Node& node, const Tensor& x, const graph::Graph& g);
NetResult<Tensor> global_average(const Tensor& x);
NetResult<Tensor> gemm(const graph::Node& node, const Tensor& a, const graph::Graph& g);
NetResult<Tensor> prelu(const graph::Node& node, const Tensor& x, const graph::Graph& g);
NetResult<Tensor> binary(std::string_view op, const Tensor& a, const Tensor& b);
NetResult<Tensor> flatten(const graph::Node& node, const Tensor& x);

}  // namespace faces::net::kernels

namespace faces::net::kernels {

// conv: any Conv of an image: the shape checks, then the convolution.
// (The matrix-product path for layers of several input channels per group
// is not built yet; every layer is computed directly.)
NetResult<Tensor> conv(const graph::Node& node, const Tensor& x, const graph::Graph& g);

}  // namespace faces::net::kernels
