// segment::vit: the vision backbone: a patch projection, a tiled position
// table and a stack of transformer layers with two-dimensional rotary
// positions, windowed attention in most layers and global attention in a
// few. It turns the (1, 3, S, S) model input into the image encoding
// (1, width, S/patch, S/patch); with the production sizes (1, 1024, 72, 72).
#pragma once

#include <expected>
#include <vector>

#include "segment/error.hpp"
#include "segment/nn/nn.hpp"
#include "segment/sizes.hpp"

namespace segment::vit {

using tensor::Tensor;

struct Rope {
  Tensor cos;  // (n·n, head_dim)
  Tensor sin;
};

// rope_tables: the rotary tables of an n × n grid whose positions advance
// by `scale` per cell; head_dim/4 frequencies per axis.
Rope rope_tables(std::size_t n, double scale, std::size_t head_dim);
// apply_rope: x (..., L, D) turned pair by pair by the tables (L, D).
std::expected<Tensor, Error> apply_rope(const Tensor& x, const Tensor& cos, const Tensor& sin);

struct Layer {
  nn::Attention attention;
  std::size_t window = 0;  // 0: global attention
  nn::LayerNorm layer_norm1, layer_norm2;
  nn::Mlp mlp;

  Tensor forward(const Tensor& x, const Rope& tables) const;
  // attend: attention over the h·w tokens of each of the N items of x (N, h, w, C).
  Tensor attend(const Tensor& x, const Rope& tables) const;
  Tensor attn_rope(const Tensor& x) const;
};

struct Vit {
  Sizes sizes;
  Tensor patch_weight;  // (width, 3, patch, patch)
  nn::LayerNorm layer_norm;
  Tensor positions;  // (1, grid², width)
  std::vector<Layer> layers;
  Rope window_rope, global_rope;

  static std::expected<Vit, Error> load(const weights::Source& source, const Sizes& sizes = {});
  // forward: pixels (B, 3, S, S) → (B, width, grid, grid); other sizes are
  // refused.
  std::expected<Tensor, Error> forward(const Tensor& pixels) const;
};

}  // namespace segment::vit
