// segment::detector: the text-prompted object detector. A DETR-style
// transformer on the shared vision features: an encoder fuses the coarsest
// feature grid with the prompt's tokens, a decoder refines learnt object
// queries and their boxes (with a relative-position bias from each box to
// every grid cell), a dot-product head scores each query against the pooled
// prompt and a presence token says how likely the prompt's object is in the
// photo at all. The mask head gives one mask per query; merge unites the
// masks of the queries that match.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "segment/clip/clip.hpp"
#include "segment/error.hpp"
#include "segment/neck/neck.hpp"
#include "segment/nn/nn.hpp"
#include "segment/sizes.hpp"

namespace segment::detector {

using tensor::Tensor;

struct EncoderLayer {
  nn::LayerNorm layer_norm1;
  nn::Attention self_attn;
  nn::LayerNorm layer_norm2;
  nn::Attention cross_attn;
  nn::LayerNorm layer_norm3;
  nn::Mlp mlp;
};

struct DecoderLayer {
  nn::Attention self_attn;
  nn::LayerNorm self_attn_layer_norm;
  nn::Attention text_cross_attn;
  nn::LayerNorm text_cross_attn_layer_norm;
  nn::Attention vision_cross_attn;
  nn::LayerNorm vision_cross_attn_layer_norm;
  nn::Mlp mlp;
  nn::LayerNorm mlp_layer_norm;
};

struct Conv {
  Tensor weight;
  Tensor bias;
};

// MaskHead: the prompt cross-attention over the encoded grid, the pixel
// decoder (convolution and group norm pairs; the forward pass uses two), the
// instance projection and the query mask embedder.
struct MaskHead {
  nn::Attention prompt_cross_attn;
  nn::LayerNorm prompt_cross_attn_norm;
  std::vector<Conv> conv_layers;
  std::vector<nn::LayerNorm> norms;  // group norms: weight and bias per channel
  Conv instance_projection;
  std::vector<nn::Linear> mask_embedder;
};

// Features: what the detector keeps per encoded photo.
struct Features {
  std::vector<Tensor> levels;  // the neck's maps, finest first
  Tensor tokens;               // (1, S·S, width), the last level row by row
  Tensor pos;                  // (1, S·S, width), its sine position code
  std::size_t side = 0;        // S
};

struct Output {
  std::vector<float> scores;               // one match logit per query, in [−12, 12]
  std::vector<std::array<float, 4>> boxes;  // x0, y0, x1, y1 of the model input, unclamped
  Tensor masks;                            // (queries, H0, W0) mask logits
  Tensor text;                             // (1, 32, width) projected prompt tokens
  float presence = -10.0f;                 // in [−10, 10]
};

// Merged: the united mask logits of the kept queries and the best score.
struct Merged {
  std::vector<float> logits;  // H0 · W0, row-major
  float score = 0;
};

// Groups of every group norm in the pixel decoder.
inline constexpr std::size_t kNormGroups = 8;

class Detector {
 public:
  // load: the source is narrowed to the detector's prefix.
  static std::expected<Detector, Error> load(const weights::Source& source, const Sizes& sizes = {});
  // features: from the backbone's output grid (1, backbone width, S, S).
  std::expected<Features, Error> features(const Tensor& backbone) const;
  std::expected<Output, Error> predict(const Features& features, const std::vector<std::uint32_t>& ids,
                                       const std::vector<bool>& mask) const;
  // box_sine: (1, N, 4) boxes (cx, cy, w, h) → (1, N, 2·width) sine code in
  // the order y, x, w, h.
  Tensor box_sine(const Tensor& boxes) const;
  // rpb: the vision cross-attention bias (1, heads, queries + 1, S·S), the
  // presence row zero.
  Tensor rpb(const Tensor& boxes, std::size_t side) const;
  // mask_logits: the mask head on the encoder's memory: (queries, H0, W0).
  std::expected<Tensor, Error> mask_logits(const Tensor& memory, const Tensor& text, const Tensor& bias,
                                           const Features& features, const Tensor& hs) const;

  MaskHead& mask_head() { return mask_head_; }
  std::size_t width() const { return width_; }

 private:
  std::size_t width_ = 0;
  std::size_t heads_ = 0;
  std::size_t queries_ = 0;
  clip::TextEncoder text_encoder_;
  neck::Neck neck_;
  std::vector<EncoderLayer> encoder_;
  std::vector<DecoderLayer> decoder_;
  nn::Linear text_projection_;
  nn::LayerNorm output_layer_norm_;
  nn::DecoderMlp box_head_;
  Tensor query_embed_;      // (1, queries, width)
  Tensor reference_points_;  // (1, queries, 4)
  Tensor presence_token_;   // (1, 1, width)
  nn::DecoderMlp presence_head_;
  nn::LayerNorm presence_layer_norm_;
  nn::DecoderMlp ref_point_head_, box_rpb_embed_x_, box_rpb_embed_y_;
  nn::DecoderMlp text_mlp_;
  nn::LayerNorm text_mlp_out_norm_;
  nn::Linear text_proj_, query_proj_;
  MaskHead mask_head_;
};

// merge: the queries whose sigmoid(score) · sigmoid(presence) is strictly
// above the threshold, their planes united by a NaN-aware maximum; nothing
// when none is kept. A plane that cannot be read out is an error.
std::expected<std::optional<Merged>, Error> merge(const Output& output, float threshold);

// nan_max: the larger of two logits; a NaN on one side gives the other.
inline float nan_max(float a, float b) {
  if (a != a) return b;
  if (b != b) return a;
  return a > b ? a : b;
}

// rpb_scale: sign(8d) · ln(|8d| + 1) / ln 8, the log scale of a box offset.
float rpb_scale(float d);

}  // namespace segment::detector
