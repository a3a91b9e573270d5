/*
 * Turns a batch of square pictures into a channel-first feature map. Vit::load tiles the stored
 * position table over the patch grid and builds two sets of rotary tables, one for a window and
 * one for the full grid. Vit::forward cuts the picture into patches, adds the positions, norms
 * once and runs the layers in order. Each layer attends within windows or over the whole grid, and
 * must be given the rotary tables of the matching size.
 */
#include "segment/vit/vit.hpp"

#include <algorithm>
#include <cmath>

#include "segment/internal/try.hpp"

namespace segment::vit {

// Each axis gets head_dim / 4 frequencies, and each angle fills two neighbouring slots: columns in
// the first half of a row, rows in the second. With head_dim = 8 the frequencies are 1 and 0.01,
// slots 0 to 3 hold the column and 4 to 7 the row. head_dim has to be a multiple of 4 for every
// slot to be filled.
Rope rope_tables(std::size_t n, double scale, std::size_t head_dim) {
  std::size_t nf = head_dim / 4;
  std::vector<double> phi(nf);
  for (std::size_t k = 0; k < nf; ++k) phi[k] = std::pow(10000.0, -static_cast<double>(k) / static_cast<double>(nf));
  Tensor c = tensor::make({n * n, head_dim}), s = tensor::make({n * n, head_dim});
  float* pc = tensor::writable(c);
  float* ps = tensor::writable(s);
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t col = 0; col < n; ++col) {
      std::size_t row = (r * n + col) * head_dim;
      double axes[2] = {static_cast<double>(col) * scale, static_cast<double>(r) * scale};
      for (std::size_t a = 0; a < 2; ++a)
        for (std::size_t k = 0; k < nf; ++k) {
          // The angle is rounded to 32 bits before the 64-bit cosine and sine; leaving that out
          // would change the last digits of the tables.
          double angle = static_cast<float>(axes[a] * phi[k]);
          std::size_t at = row + a * (head_dim / 2) + 2 * k;
          pc[at] = pc[at + 1] = static_cast<float>(std::cos(angle));
          ps[at] = ps[at + 1] = static_cast<float>(std::sin(angle));
        }
    }
  return {c, s};
}

std::expected<Tensor, Error> apply_rope(const Tensor& x, const Tensor& cos, const Tensor& sin) {
  if (x.rank() == 0) return std::unexpected(Error::message("rope on a scalar"));
  std::size_t d = x.dim(-1);
  std::size_t l = x.rank() >= 2 ? x.dim(-2) : 1;
  // Compares element counts, not shapes. Leading axes such as batch and heads share one table, and
  // the last axis must be even because values are rotated in pairs.
  if (cos.numel() != l * d || sin.numel() != l * d || d % 2 != 0)
    return std::unexpected(Error::tensor("rope tables " + tensor::shape_text(cos.shape()) + " for " +
                                         tensor::shape_text(x.shape())));
  Tensor out = tensor::make(x.shape());
  float* o = tensor::writable(out);
  const float* v = x.data();
  const float* c = cos.data();
  const float* s = sin.data();
  std::size_t block = l * d;
  // An empty x never enters the loop, so a block of zero cannot make it run forever.
  for (std::size_t base = 0; base < x.numel(); base += block)
    for (std::size_t i = 0; i < block; i += 2) {
      // Rotates the pair (a, b) by its angle: (1, 0) at 90 degrees becomes (0, 1).
      float a = v[base + i], b = v[base + i + 1];
      o[base + i] = a * c[i] + (-b) * s[i];
      o[base + i + 1] = b * c[i + 1] + a * s[i + 1];
    }
  return out;
}

// Rotates nothing itself; it only splits the channels into heads, and attend applies the tables
// afterwards.
Tensor Layer::attn_rope(const Tensor& x) const { return nn::Attention::split(x, attention.heads, attention.head_dim); }

Tensor Layer::attend(const Tensor& x, const Rope& tables) const {
  std::size_t n = x.dim(0), h = x.dim(1), w = x.dim(2), c = x.dim(3);
  Tensor flat = x.reshape({n, h * w, c});
  auto qkv = attention.qkv(flat);
  // The tables fit by construction (the backbone checks its input size).
  Tensor q = apply_rope(attn_rope(qkv.q), tables.cos, tables.sin).value();
  Tensor k = apply_rope(attn_rope(qkv.k), tables.cos, tables.sin).value();
  // The values stay unrotated, so position affects how much tokens attend to each other but not
  // what is passed on.
  Tensor v = attn_rope(qkv.v);
  Tensor o = nn::sdpa(q, k, v, nullptr, std::pow(static_cast<double>(attention.head_dim), -0.5));
  o = o.transpose(1, 2).reshape({n, h * w, attention.heads * attention.head_dim});
  return attention.o_proj.forward(o).reshape({n, h, w, c});
}

Tensor Layer::forward(const Tensor& x, const Rope& tables) const {
  std::size_t B = x.dim(0), H = x.dim(1), W = x.dim(2), C = x.dim(3);
  Tensor h = layer_norm1.forward(x);
  Tensor a;
  if (window > 0) {
    // H and W must be multiples of the window, or the reshape below would not have the same number
    // of elements.
    std::size_t nh = H / window, nw = W / window;
    // Swapping the two middle axes brings each window's rows together. On a 4 × 4 grid with window
    // 2, the second window holds rows 0 and 1 of columns 2 and 3. The same swap afterwards undoes
    // it.
    Tensor win = h.reshape({B, nh, window, nw, window, C}).permute({0, 1, 3, 2, 4, 5}).reshape(
        {B * nh * nw, window, window, C});
    a = attend(win, tables)
            .reshape({B, nh, nw, window, window, C})
            .permute({0, 1, 3, 2, 4, 5})
            .reshape({B, H, W, C});
  } else {
    a = attend(h, tables);
  }
  Tensor y = tensor::add(x, a);
  return tensor::add(y, mlp.forward(layer_norm2.forward(y)));
}

std::expected<Vit, Error> Vit::load(const weights::Source& source, const Sizes& sizes) {
  Vit v;
  v.sizes = sizes;
  std::size_t C = sizes.width, grid = sizes.grid(), pg = sizes.position_grid;
  SEG_TRY(patch, source.get({C, 3, sizes.patch, sizes.patch}, "embeddings.patch_embeddings.projection.weight"));
  v.patch_weight = std::move(patch);
  SEG_TRY(table, source.get({1, pg * pg, C}, "embeddings.position_embeddings"));
  // The stored grid tiled over the patch grid, no interpolation.
  Tensor pos = tensor::make({1, grid * grid, C});
  float* p = tensor::writable(pos);
  // Coordinates wrap around: with a stored grid of 24, patch (25, 3) takes the stored entry (1,
  // 3).
  for (std::size_t r = 0; r < grid; ++r)
    for (std::size_t c = 0; c < grid; ++c)
      std::copy_n(table.data() + ((r % pg) * pg + (c % pg)) * C, C, p + (r * grid + c) * C);
  v.positions = pos;
  weights::Source layers = source.pp("layers");
  for (std::size_t i = 0; i < sizes.layers; ++i) {
    weights::Source l = layers.pp(i);
    bool global = std::find(sizes.global_layers.begin(), sizes.global_layers.end(), i) != sizes.global_layers.end();
    SEG_TRY(n1, nn::ln(l.pp("layer_norm1"), C, 1e-6));
    SEG_TRY(att, nn::Attention::named(l.pp("attention"), C, C, sizes.heads, "o_proj"));
    SEG_TRY(n2, nn::ln(l.pp("layer_norm2"), C, 1e-6));
    SEG_TRY(mlp, nn::Mlp::load(l.pp("mlp"), C, sizes.mlp_hidden, true));
    // A window of 0 marks a global layer; both forward methods test for it.
    v.layers.push_back(Layer{std::move(att), global ? 0 : sizes.window, std::move(n1), std::move(n2), std::move(mlp)});
  }
  SEG_TRY(norm, nn::ln(source.pp("layer_norm"), C, 1e-6));
  v.layer_norm = std::move(norm);
  v.window_rope = rope_tables(sizes.window, 1.0, sizes.head_dim());
  // The scale squeezes the full grid into the range of one window: window 2 on a grid of 4 gives
  // 0.5, so columns 0 to 3 sit at 0, 0.5, 1 and 1.5.
  v.global_rope = rope_tables(grid, static_cast<double>(sizes.window) / static_cast<double>(grid), sizes.head_dim());
  return v;
}

std::expected<Tensor, Error> Vit::forward(const Tensor& pixels) const {
  std::size_t S = sizes.image_side, grid = sizes.grid(), C = sizes.width;
  // This check is what lets attend unwrap apply_rope without testing for an error.
  if (pixels.rank() != 4 || pixels.dim(1) != 3 || pixels.dim(2) != S || pixels.dim(3) != S)
    return std::unexpected(Error::tensor("the backbone takes pixels of shape [B, 3, " + std::to_string(S) + ", " +
                                         std::to_string(S) + "], not " + tensor::shape_text(pixels.shape())));
  std::size_t B = pixels.dim(0);
  Tensor x = tensor::conv2d(pixels, patch_weight, nullptr, sizes.patch, 0);
  x = tensor::add(x.reshape({B, C, grid * grid}).transpose(1, 2), positions);
  x = layer_norm.forward(x.reshape({B, grid, grid, C}));
  for (const Layer& l : layers) x = l.forward(x, l.window > 0 ? window_rope : global_rope);
  return x.permute({0, 3, 1, 2});
}

}  // namespace segment::vit
