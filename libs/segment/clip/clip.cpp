/*
 * Turns the token ids of a prompt into one feature vector per position. TextEncoder::load reads
 * the layers and both embeddings into an encoder that is returned only when complete. The const
 * forward looks up the tokens, adds the positions, and runs each layer under the one bias that
 * causal_bias makes from the mask.
 */
#include "segment/clip/clip.hpp"

#include <cstring>
#include <limits>

#include "base/panic.hpp"
#include "segment/internal/try.hpp"

namespace segment::clip {

Tensor causal_bias(const std::vector<bool>& mask) {
  if (mask.empty()) base::panic("text encoder: an empty attention mask");
  const std::size_t n = mask.size();
  Tensor bias = tensor::make({1, 1, n, n});
  float* b = tensor::writable(bias);
  const float closed = std::numeric_limits<float>::lowest();
  // For a mask of {1, 1, 0}, row 0 opens column 0, while rows 1 and 2 both open columns 0 and 1.
  // If mask[0] is unset, row 0 has no open cell; finite values keep a softmax over it from
  // becoming NaN, as −∞ throughout would.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) b[i * n + j] = j <= i && mask[j] ? 0.0f : closed;
  return bias;
}

std::expected<TextEncoder, Error> TextEncoder::load(const weights::Source& source, const Sizes& sizes) {
  const std::size_t w = sizes.text_width;
  TextEncoder e;
  e.width_ = w;
  for (std::size_t i = 0; i < sizes.text_layers; ++i) {
    weights::Source l = source.pp("encoder").pp("layers").pp(i);
    SEG_TRY(ln1, nn::ln(l.pp("layer_norm1"), w, 1e-5));
    SEG_TRY(attn, nn::Attention::named(l.pp("self_attn"), w, w, sizes.text_heads, "out_proj"));
    SEG_TRY(ln2, nn::ln(l.pp("layer_norm2"), w, 1e-5));
    SEG_TRY(mlp, nn::Mlp::load(l.pp("mlp"), w, sizes.text_mlp, true));
    e.layers_.push_back(Layer{std::move(ln1), std::move(attn), std::move(ln2), std::move(mlp)});
  }
  weights::Source emb = source.pp("embeddings");
  SEG_TRY(tokens, emb.pp("token_embedding").get({kVocab, w}, "weight"));
  SEG_TRY(positions, emb.pp("position_embedding").get({kContext, w}, "weight"));
  SEG_TRY(final_ln, nn::ln(source.pp("final_layer_norm"), w, 1e-5));
  e.token_embedding_ = std::move(tokens);
  // The leading axis of 1 matches the (1, n, width) batch that forward adds this to.
  e.position_embedding_ = positions.reshape({1, kContext, w});
  e.final_layer_norm_ = std::move(final_ln);
  return e;
}

std::expected<Tensor, Error> TextEncoder::forward(const std::vector<std::uint32_t>& ids,
                                                  const std::vector<bool>& mask) const {
  const std::size_t n = ids.size(), w = width_;
  // The position table has exactly kContext rows, so shorter prompts must arrive already filled
  // up. This also keeps an empty mask from reaching the panic in causal_bias.
  if (n != kContext || mask.size() != n)
    return std::unexpected(Error::tensor("shape mismatch in broadcast_add, lhs: " +
                                         tensor::shape_text(std::vector<std::size_t>{1, n, w}) +
                                         ", rhs: " + tensor::shape_text(position_embedding_.shape())));
  Tensor x = tensor::make({1, n, w});
  float* xv = tensor::writable(x);
  for (std::size_t i = 0; i < n; ++i) {
    // The id becomes a row offset into the table below, so it must be checked before the copy;
    // 49407 is the last valid one.
    if (ids[i] >= kVocab)
      return std::unexpected(Error::tensor("index " + std::to_string(ids[i]) + " out of range for the token table"));
    std::memcpy(xv + i * w, token_embedding_.data() + static_cast<std::size_t>(ids[i]) * w, w * sizeof(float));
  }
  x = tensor::add(x, position_embedding_);
  const Tensor bias = causal_bias(mask);
  for (const Layer& l : layers_) {
    // Only the input of each sublayer is normalised; its result is added to the unnormalised x.
    Tensor h = l.layer_norm1.forward(x);
    x = tensor::add(x, l.self_attn.forward(h, h, h, &bias));
    x = tensor::add(x, l.mlp.forward(l.layer_norm2.forward(x)));
  }
  return final_layer_norm_.forward(x);
}

}  // namespace segment::clip
