// segment::clip: the CLIP-style text transformer of text prompts. The 32
// token ids of a prompt become one feature vector per position: token and
// position embeddings, pre-norm layers of causal self-attention (that never
// looks at fill positions) and a GELU perceptron, and a final layer norm.
// There is no pooling or projection here; the detector does its own.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "segment/error.hpp"
#include "segment/nn/nn.hpp"
#include "segment/sizes.hpp"

namespace segment::clip {

using tensor::Tensor;

// Rows of the token embedding (the tokenizer's ids are below it).
inline constexpr std::size_t kVocab = 49408;
// Positions of a prompt.
inline constexpr std::size_t kContext = 32;

struct Layer {
  nn::LayerNorm layer_norm1;
  nn::Attention self_attn;
  nn::LayerNorm layer_norm2;
  nn::Mlp mlp;
};

// causal_bias: (1, 1, n, n): 0 where key j ≤ query i and mask[j] is set,
// else the lowest finite float (never −∞). An empty mask panics.
Tensor causal_bias(const std::vector<bool>& mask);

class TextEncoder {
 public:
  // load: the source is narrowed to the encoder's prefix.
  static std::expected<TextEncoder, Error> load(const weights::Source& source, const Sizes& sizes = {});
  // forward: (1, 32, width) for 32 ids and their mask.
  std::expected<Tensor, Error> forward(const std::vector<std::uint32_t>& ids, const std::vector<bool>& mask) const;

 private:
  std::size_t width_ = 0;
  Tensor token_embedding_;     // (kVocab, width)
  Tensor position_embedding_;  // (1, kContext, width)
  std::vector<Layer> layers_;
  nn::LayerNorm final_layer_norm_;
};

}  // namespace segment::clip
