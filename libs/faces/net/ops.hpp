// The operators the face executor carries out itself: the activations
// applied value by value, the direct (depthwise) convolution, MaxPool,
// nearest-neighbour Resize by whole factors, Reshape and Transpose.
#pragma once

#include "faces/net/tensor.hpp"

namespace faces::net {

enum class Activation { Relu, Sigmoid };

// map: the activation of every value: Relu gives +0 for anything not above
// 0 (NaN and -0 included); Sigmoid 1 / (exp(-x) + 1) in single precision.
NetResult<Tensor> map(const Tensor& x, Activation f);
// map_in_place: the same, over x's own values.
void map_in_place(Tensor& x, Activation f);
// map_in_place_finite: map_in_place, telling whether every value it read
// was finite.
bool map_in_place_finite(Tensor& x, Activation f);

// conv_direct: a Conv whose weight has one input channel per group,
// computed plane by plane without a column matrix, tap by tap: the plain
// form networks' depthwise layers are checked against (they run
// kernels::depthwise).
NetResult<Tensor> conv_direct(const graph::Node& node, const Tensor& input, const graph::Graph& g);

NetResult<Tensor> max_pool(const graph::Node& node, const Tensor& x);
NetResult<Tensor> resize(const graph::Node& node, const Tensor& x, const graph::Graph& g);
NetResult<Tensor> reshape(const graph::Node& node, const Tensor& x, const graph::Graph& g);
NetResult<Tensor> transpose(const graph::Node& node, const Tensor& x);

}  // namespace faces::net
