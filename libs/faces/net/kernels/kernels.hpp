// The dense and element-wise operators of the face runtime: each a plain
// function of the node, its input tensors and the graph's weights, giving a
// new tensor or a NetError.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "faces/net/tensor.hpp"

namespace faces::net::kernels {

// broadcast_offset: the flat index into a tensor of `c` dims that
// unidirectional broadcasting pairs with flat index i of `out` dims.
std::size_t broadcast_offset(std::size_t i, const std::vector<std::size_t>& out, const std::vector<std::size_t>& c);

NetResult<Tensor> batch_norm(const graph::Node& node, const Tensor& x, const graph::Graph& g);
NetResult<Tensor> global_average(const Tensor& x);
// gemm: with B stored K × N (transB 0), each value the sum over k in order
// of the products, rounded one by one, times alpha, then beta · C added.
NetResult<Tensor> gemm(const graph::Node& node, const Tensor& a, const graph::Graph& g);
NetResult<Tensor> prelu(const graph::Node& node, const Tensor& x, const graph::Graph& g);
NetResult<Tensor> binary(std::string_view op, const Tensor& a, const Tensor& b);
NetResult<Tensor> flatten(const graph::Node& node, const Tensor& x);

}  // namespace faces::net::kernels

namespace faces::net::kernels {

// Scratch: the convolution's column matrix and product buffers, lent by the
// executor to every Conv of one run. They grow to exactly the length asked
// for and never shrink. `weights` holds one group's weights packed for the
// product while a convolution runs; `planes` a depthwise convolution's
// padded input plane.
struct Scratch {
  std::vector<float> columns;
  std::vector<float> product;
  std::vector<float> weights;  // one group's weights packed for the product
  std::vector<float> planes;
};

inline constexpr std::size_t kMaxScratch = 67'108'864;

// storage: the first n values of `buffer`, growing it (new values 0) when it
// is shorter; more than kMaxScratch values are refused.
NetResult<std::span<float>> storage(std::vector<float>& buffer, std::size_t n);

// multiply: C (m × n) = A (m × k) · B (k × n), row-major and contiguous, in
// single precision on the calling thread; C is not read. The lengths must
// be exactly m·k, k·n and m·n.
NetResult<void> multiply(const float* a, std::size_t a_len, const float* b, std::size_t b_len, float* c,
                         std::size_t c_len, std::size_t m, std::size_t k, std::size_t n);

// shifted_plane: one column-matrix row of a stride-1 convolution whose
// output is as wide as its input: dst[q] = plane[start + q + shift] with
// shift = (r − top) · W + (c − left), 0 outside the plane and in the columns
// that wrapped across a row boundary.
NetResult<void> shifted_plane(std::span<const float> plane, std::size_t width, std::size_t r, std::size_t c,
                              std::size_t top, std::size_t left, std::size_t start, std::span<float> dst,
                              std::size_t count);

// Finish: what a convolution does to each output value after its bias,
// channel by channel: a batch normalisation folded in (v · scale + shift,
// rounded after the product and after the sum, as batch_norm computes it),
// then a PRelu (v · slope where v < 0) or, with `relu`, a Relu (+0 for
// anything not above 0). Empty vectors skip a step; the others hold one
// value per output channel. The values are those of the separate
// operators, bit for bit.
struct Finish {
  std::vector<float> scale, shift, slope;
  bool relu = false;
};

// batch_norm_finish: a BatchNormalization over `channels` channels as the
// scale and shift of a Finish (batch_norm's errors for short parameters).
NetResult<Finish> batch_norm_finish(const graph::Node& node, const graph::Graph& g, std::size_t channels);

// channel_slopes: a PRelu's slope for each of the `channels` planes of a
// [1, channels, H, W] input, when one slope serves each whole plane (one
// slope, or one a channel); nothing otherwise.
std::optional<std::vector<float>> channel_slopes(const graph::Node& node, const graph::Graph& g, std::size_t channels);

// conv: a Conv of one image [1, C, H, W]: layers of one input channel per
// group are computed by depthwise, 1 × 1 layers as one matrix product per
// group, all others through a column matrix of at most 256 output
// positions; `finish` is applied to the output (in the product's registers
// where the packed product runs). On AVX2 a 1 × 1 layer of fewer than 64
// input channels multiplies through the packed product (each value the
// ordered sum of fused multiply-adds, then its bias), one of more through
// OpenBLAS, its bias and finish added in one pass after; elsewhere
// OpenBLAS's product is added to the bias.
// `packed`, when not empty, holds the weights as pack_weights gives them
// (packed here otherwise). With `finite`, *finite tells whether every
// output value was finite (before a Relu of the finish), found as the
// values were stored: the caller need not look at them again.
NetResult<Tensor> conv(const graph::Node& node, const Tensor& x, const graph::Graph& g, Scratch& scratch,
                       const Finish& finish = {}, std::span<const float> packed = {}, bool* finite = nullptr);

// depthwise: a Conv whose weight has one input channel per group (any
// number of outputs per group), output plane by output plane: each value
// its bias plus the products w · x over the kernel's taps in order (kernel
// row, then column), each product rounded and then added, the padding
// adding 0: conv_direct's values (a zero's sign aside, where a bias is −0).
// The finish is applied and the values checked in the same pass; the
// input plane is read from a padded copy split into the columns of each
// phase of the stride. Eight values at a time on AVX2, the same sums one
// by one in the scalar form.
NetResult<Tensor> depthwise(const graph::Node& node, const Tensor& x, const graph::Graph& g, Scratch& scratch,
                            const Finish& finish = {}, bool* finite = nullptr);

// pack_weights: a Conv's weights packed for the matrix product, group after
// group, for a network to pack once rather than at every run; empty for a
// Conv that does not multiply packed weights (one input channel a group,
// 1 × 1 over 64 input channels or more) or whose weights are not valid.
std::vector<float> pack_weights(const graph::Node& node, const graph::Graph& g);
NetResult<Tensor> conv(const graph::Node& node, const Tensor& x, const graph::Graph& g);

}  // namespace faces::net::kernels
