// segment::tracker: the click-prompt mask decoder. Clicks become prompt
// tokens (random Fourier features plus a point embedding), a two-layer
// two-way transformer runs between them and the image tokens, an upscaling
// path adds two finer skip features, and four hypernetwork heads give four
// candidate masks of 4 × the image grid (288 × 288), scored by an IoU head;
// a fixed rule picks one.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "segment/error.hpp"
#include "segment/nn/nn.hpp"
#include "segment/sizes.hpp"

namespace segment::tracker {

using tensor::Tensor;

struct Click {
  float x = 0;  // fraction of the model input's width
  float y = 0;
  std::uint8_t positive = 1;  // row of the point-embedding table
};

struct Fourier {
  std::vector<float> g;  // 2 × F, row 0 multiplies x
  // encode: sin of the F projections, then their cos (x, y in [-1, 1]).
  std::vector<float> encode(float x, float y) const;
};

// Prepared: what the decode needs of one picture that no click changes
// (the image's tokens and the first layer's projections of them), and the
// buffers the decode writes, kept between the clicks on that picture.
struct Prepared;

struct Features {
  Tensor image;  // (1, D, G, G)
  Tensor s0;     // (1, D/8, 4G, 4G)
  Tensor s1;     // (1, D/4, 2G, 2G)
  // prepared: made by Tracker::prepare (and features) for the tracker that
  // decodes these features; without it every click makes it again.
  std::shared_ptr<Prepared> prepared;
};

struct TwoWayBlock {
  nn::FeedForward mlp;
  nn::LayerNorm layer_norm1, layer_norm2, layer_norm3, layer_norm4;
  nn::Attention self_attn, cross_attn_token_to_image, cross_attn_image_to_token;
  bool skip_first_layer_pe = false;
  std::pair<Tensor, Tensor> forward(const Tensor& queries, const Tensor& keys, const Tensor& query_pe,
                                    const Tensor& key_pe) const;
};

struct Prediction {
  std::vector<float> logits;
  float iou = 0;
  float object_score = 0;
};

// choose_mask: the candidate kept for IoU scores s (4) and mask 0's logits.
std::size_t choose_mask(std::span<const float> s, bool multimask, std::span<const float> mask0);

// upscale: one step of the upscaling path: the transposed 2 × 2
// convolution of stride 2 of x (weight (Ci, Co, 2, 2), bias (Co)) plus the
// skip map (B, Co, 2H, 2W), then, with `norm`, a layer norm over each
// pixel's Co channels, then GELU. x is the map (B, Ci, H, W) or, with
// `tokens`, the token rows (B, H·W, Ci) of an H × W grid. The same values
// as the plain operations in turn, made in bands of rows without the
// intermediate maps.
Tensor upscale(const Tensor& x, bool tokens, std::size_t h, std::size_t w, const Tensor& weight, const Tensor& bias,
               const Tensor& skip, const nn::LayerNorm* norm);
// MaskSums: mask heads (Co values each) whose logits (B · 2H · 2W each)
// are summed over the channels of a step without norm as it makes them:
// logits[k] = Σ_c heads[k][c] · out[c], the channels in order.
struct MaskSums {
  std::vector<const float*> heads;
  std::vector<float*> logits;
};
// upscale_rows: the input rows of one band of an upscaling step over W
// columns: a product of every tap over about 256 cells, spread onto its two
// output rows per input row; enough bands that a loaded machine's late
// thread holds up little.
inline std::size_t upscale_rows(std::size_t W) { return W >= 256 ? 1 : 256 / W; }

// UpscaleStep: one upscaling step, checked and with its weights arranged,
// made band by band (band i: batch entry i / bands, input rows from
// (i % bands) · rows), so that a caller can make each band as soon as its
// input rows are ready.
struct UpscaleStep {
  UpscaleStep(const Tensor& x, bool tokens, std::size_t h, std::size_t w, const Tensor& weight, const Tensor& bias,
              const Tensor& skip, const nn::LayerNorm* norm, float* out, const MaskSums* sums);
  void band(std::size_t i) const;

  const Tensor& x;
  const Tensor& skip;
  const nn::LayerNorm* norm;
  float* out;
  const MaskSums* sums;
  bool tokens;
  std::size_t H, W, ci = 0, co = 0, B = 0, rows = 0, bands = 0;
  Tensor wt, bias;
};

// upscale_into: the same values written to `out` (B · Co · 2H · 2W; none
// when only `sums` are wanted), and the mask sums when given.
void upscale_into(const Tensor& x, bool tokens, std::size_t h, std::size_t w, const Tensor& weight,
                  const Tensor& bias, const Tensor& skip, const nn::LayerNorm* norm, float* out,
                  const MaskSums* sums);

// read_vec: the named 2 × F matrix as a flat list.
std::expected<std::vector<float>, Error> read_vec(const weights::Source& source, const std::string& name,
                                                  std::size_t features);

class Tracker {
 public:
  static std::expected<Tracker, Error> load(const weights::Source& source, const Sizes& sizes = {});
  // features: from the neck's levels (4×, 2×, 1×, …).
  // (prepared for clicks: see prepare.)
  std::expected<Features, Error> features(std::span<const Tensor> levels) const;
  // prepare: makes what every click on these features shares (once per
  // picture; features does it).
  void prepare(Features& features) const;
  // predict: the decode of the clicks. Clicks on one picture may come from
  // several threads at once; they then write buffers of their own.
  std::expected<Prediction, Error> predict(const Features& features, std::span<const Click> clicks,
                                           bool multimask) const;
  // prompt_tokens: (1, n + 1, D): the clicks, then the padding point.
  Tensor prompt_tokens(std::span<const Click> clicks) const;

 private:
  std::shared_ptr<Prepared> prepared_for(const Tensor& image) const;

  Sizes sizes_;
  Tensor image_pe_;
  Fourier points_;
  std::vector<float> point_embed_, not_a_point_;
  Tensor no_mask_, output_tokens_;
  std::vector<TwoWayBlock> layers_;
  nn::Attention final_attn_;
  nn::LayerNorm final_norm_;
  Tensor conv_s0_w_, conv_s0_b_, conv_s1_w_, conv_s1_b_, up1_w_, up1_b_, up2_w_, up2_b_;
  nn::LayerNorm upscale_norm_;
  std::vector<nn::FeedForward> hyper_;
  nn::FeedForward iou_head_, object_head_;
};

}  // namespace segment::tracker
