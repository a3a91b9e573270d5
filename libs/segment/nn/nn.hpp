// segment::nn: the blocks the segmentation model is assembled from:
// multi-head attention with a memory-bounded attention kernel, three kinds
// of perceptron, layer norms, and a few tensor functions (padding bias, box
// conversion, inverse sigmoid, sine position grid).
//
// Each block is built once from a weight source positioned at its prefix
// (names are relative to it) and is then applied any number of times, from
// any number of threads.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "segment/error.hpp"
#include "segment/tensor/tensor.hpp"
#include "segment/weights/weights.hpp"

namespace segment::nn {

using tensor::Tensor;
using weights::Source;

// The most attention scores one step of sdpa holds (unless one head alone
// holds more).
inline constexpr std::uint64_t kScoreBound = 67108864;

struct Linear {
  Tensor weight;  // (out, in)
  Tensor bias;    // (out)
  static std::expected<Linear, Error> load(const Source& source, std::size_t in, std::size_t out);
  Tensor forward(const Tensor& x) const { return tensor::linear(x, weight, &bias); }
};

struct LayerNorm {
  Tensor weight;
  Tensor bias;
  double eps = 1e-5;
  Tensor forward(const Tensor& x) const { return tensor::layer_norm_last(x, weight, bias, eps); }
};

// ln: the layer norm named by the source (weight and bias of width c).
std::expected<LayerNorm, Error> ln(const Source& source, std::size_t c, double eps);
// ln_channels: a layer norm over C of a (B, C, H, W) map.
Tensor ln_channels(const Tensor& x, const LayerNorm& norm);

// group_count: heads per step of sdpa for B·Nq·Nk scores per head.
std::size_t group_count(std::uint64_t batch, std::uint64_t nq, std::uint64_t nk, std::size_t heads,
                        std::uint64_t bound = kScoreBound);

// sdpa: softmax(q·kᵀ·scale + bias)·v over heads in groups bounded by
// kScoreBound; q (B, H, Nq, D), k (B, H, Nk, D), v (B, H, Nk, Dv); the
// bias broadcasts to (B, H, Nq, Nk) and its dimension 1 is H or 1.
Tensor sdpa(const Tensor& q, const Tensor& k, const Tensor& v, const Tensor* bias, double scale,
            std::uint64_t bound = kScoreBound);

struct Attention {
  Linear q_proj, k_proj, v_proj, o_proj;
  std::size_t heads = 1;
  std::size_t head_dim = 1;

  static std::expected<Attention, Error> named(const Source& source, std::size_t width, std::size_t inner,
                                               std::size_t heads, const std::string& output_name);
  Tensor forward(const Tensor& q_in, const Tensor& k_in, const Tensor& v_in, const Tensor* bias) const;
  // attend: the heads' outputs side by side, (B, Nq, H·D), before the
  // output projection, for queries, keys and values already projected
  // ((B, Nq, H·D) and (B, Nk, H·D) twice), so that projections that do
  // not change can be kept between calls.
  Tensor attend(const Tensor& qp, const Tensor& kp, const Tensor& vp) const;
  struct Qkv {
    Tensor q, k, v;
  };
  Qkv qkv(const Tensor& x) const;
  // split: (B, N, H·D) → (B, H, N, D).
  static Tensor split(const Tensor& x, std::size_t heads, std::size_t head_dim);
};

struct Mlp {
  Linear fc1, fc2;
  bool use_gelu = true;
  static std::expected<Mlp, Error> load(const Source& source, std::size_t width, std::size_t hidden, bool gelu);
  Tensor forward(const Tensor& x) const;
};

struct FeedForward {
  Linear proj_in;
  std::vector<Linear> layers;
  Linear proj_out;
  bool sigmoid_output = false;
  static std::expected<FeedForward, Error> load(const Source& source, std::size_t in, std::size_t hidden,
                                                std::size_t out, std::size_t layer_count, bool sigmoid);
  Tensor forward(const Tensor& x) const;
};

struct DecoderMlp {
  std::vector<Linear> layers;
  static std::expected<DecoderMlp, Error> load(const Source& source, std::size_t in, std::size_t hidden,
                                               std::size_t out, std::size_t layer_count);
  Tensor forward(const Tensor& x) const;
};

// padding_bias: 0 for a real token, the lowest finite float for padding;
// shape (1, 1, 1, N).
Tensor padding_bias(const std::vector<bool>& real);
Tensor cxcywh_to_xyxy(const Tensor& boxes);
Tensor inverse_sigmoid(const Tensor& x);
std::vector<float> to_vec(const Tensor& x);
// sine_grid: (1, 2d, h, w); the first d channels encode the row.
Tensor sine_grid(std::size_t h, std::size_t w, std::size_t d);

}  // namespace segment::nn
