#include "segment/tracker/tracker.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>

#include "base/blas.hpp"
#include "base/panic.hpp"
#include "base/parallel.hpp"
#include "segment/internal/try.hpp"

namespace segment::tracker {

namespace {

constexpr float kTwoPi = 6.2831855f;

std::expected<nn::LayerNorm, Error> tracker_norm(const weights::Source& s, const std::string& name, std::size_t d,
                                                 double eps) {
  return nn::ln(s.pp(name), d, eps);
}

}  // namespace

std::vector<float> Fourier::encode(float x, float y) const {
  std::size_t f = g.size() / 2;
  std::vector<float> out(2 * f);
  for (std::size_t j = 0; j < f; ++j) {
    float p = (g[j] * x + g[f + j] * y) * kTwoPi;
    out[j] = std::sin(p);
    out[f + j] = std::cos(p);
  }
  return out;
}

std::size_t choose_mask(std::span<const float> s, bool multimask, std::span<const float> mask0) {
  std::size_t best = s[1] > s[2] ? 1 : 2;
  if (!(s[best] > s[3])) best = 3;
  if (multimask) return best;
  float inner = 0, outer = 0;
  for (float v : mask0) {
    inner += static_cast<float>(v > 0.05f);
    outer += static_cast<float>(v > -0.05f);
  }
  if (outer == 0.0f || inner / outer >= 0.98f) return 0;
  return best;
}

std::expected<std::vector<float>, Error> read_vec(const weights::Source& source, const std::string& name,
                                                  std::size_t features) {
  SEG_TRY(t, source.get({2, features}, name));
  return t.to_vec();
}

UpscaleStep::UpscaleStep(const Tensor& x_in, bool tokens_in, std::size_t h, std::size_t w, const Tensor& weight,
                         const Tensor& bias, const Tensor& skip_in, const nn::LayerNorm* norm_in, float* out_in,
                         const MaskSums* sums_in)
    : x(x_in), skip(skip_in), norm(norm_in), out(out_in), sums(sums_in), tokens(tokens_in), H(h), W(w) {
  if (weight.rank() != 4 || weight.dim(2) != 2 || weight.dim(3) != 2 || x.rank() < 3)
    base::panic("tracker: upscale by " + tensor::shape_text(weight.shape()));
  ci = weight.dim(0);
  co = weight.dim(1);
  B = x.dim(0);
  const std::size_t cells = H * W;
  if (x.numel() != B * ci * cells || skip.shape() != tensor::Shape{B, co, 2 * H, 2 * W} || bias.numel() != co ||
      (norm && (norm->weight.numel() != co || norm->bias.numel() != co)) || cells == 0 || ci == 0)
    base::panic("tracker: upscale of " + tensor::shape_text(x.shape()) + " with " + tensor::shape_text(skip.shape()));
  if (sums && (norm || sums->heads.size() != sums->logits.size())) base::panic("tracker: mask sums of a normed step");
  // wt: (Co·2·2, Ci), the weight with its input channels last.
  wt = weight.reshape({ci, co * 4}).transpose(0, 1);
  this->bias = bias;
  rows = upscale_rows(W);
  bands = (H + rows - 1) / rows;
}

void UpscaleStep::band(std::size_t i) const {
  const std::size_t taps = co * 4, cells = H * W, OH = 2 * H, OW = 2 * W;
  const float* bs = bias.data();
  float* o = out;
  // tmp: the band's product; vals: one output row of every channel,
  // channels first; mean and inv: each pixel's statistics over its
  // channels. Each thread keeps its buffers from call to call.
  thread_local std::vector<float> tmp, vals, fm, inv;
  thread_local std::vector<double> mean, var;
  tmp.resize(taps * rows * W);
  vals.resize(co * OW);
  fm.resize(OW);
  inv.resize(OW);
  mean.resize(OW);
  var.resize(OW);
  const std::size_t b = i / bands, y0 = (i % bands) * rows, r = std::min(rows, H - y0), n = r * W;
  const float* xb = x.data() + b * ci * cells;
  if (tokens)
    base::blas::sgemm_strided(wt.data(), ci, xb + y0 * W * ci, ci, true, tmp.data(), n, taps, ci, n);
  else
    base::blas::sgemm_strided(wt.data(), ci, xb + y0 * W, cells, false, tmp.data(), n, taps, ci, n);
  for (std::size_t oy = 2 * y0; oy < 2 * (y0 + r); ++oy) {
    const std::size_t ky = oy % 2, yy = oy / 2 - y0;
    for (std::size_t c = 0; c < co; ++c) {
      const float* t0 = tmp.data() + ((c * 2 + ky) * 2) * n + yy * W;
      const float* t1 = t0 + n;
      const float* sk = skip.data() + ((b * co + c) * OH + oy) * OW;
      float* v = vals.data() + c * OW;
      for (std::size_t xx = 0; xx < W; ++xx) {
        v[2 * xx] = bs[c] + t0[xx];
        v[2 * xx + 1] = bs[c] + t1[xx];
      }
      for (std::size_t ox = 0; ox < OW; ++ox) v[ox] = v[ox] + sk[ox];
      if (norm) continue;
      float* g = o ? o + ((b * co + c) * OH + oy) * OW : v;
      tensor::gelu_values(v, g, OW);
      if (!sums) continue;
      for (std::size_t k = 0; k < sums->heads.size(); ++k) {
        const float hc = sums->heads[k][c];
        float* lg = sums->logits[k] + (b * OH + oy) * OW;
        if (c == 0)
          for (std::size_t ox = 0; ox < OW; ++ox) lg[ox] = hc * g[ox];
        else
          for (std::size_t ox = 0; ox < OW; ++ox) lg[ox] += hc * g[ox];
      }
    }
    if (!norm) continue;
    // The layer norm of each pixel over its channels, as layer_norm_last
    // (the sums in 64 bits, channel after channel).
    std::fill(mean.begin(), mean.end(), 0.0);
    std::fill(var.begin(), var.end(), 0.0);
    for (std::size_t c = 0; c < co; ++c)
      for (std::size_t ox = 0; ox < OW; ++ox) mean[ox] += vals[c * OW + ox];
    for (std::size_t ox = 0; ox < OW; ++ox) mean[ox] /= static_cast<double>(co);
    for (std::size_t c = 0; c < co; ++c)
      for (std::size_t ox = 0; ox < OW; ++ox) {
        const double d = vals[c * OW + ox] - mean[ox];
        var[ox] += d * d;
      }
    for (std::size_t ox = 0; ox < OW; ++ox) {
      inv[ox] = static_cast<float>(1.0 / std::sqrt(var[ox] / static_cast<double>(co) + norm->eps));
      fm[ox] = static_cast<float>(mean[ox]);
    }
    const float* nw = norm->weight.data();
    const float* nb = norm->bias.data();
    for (std::size_t c = 0; c < co; ++c) {
      const float* v = vals.data() + c * OW;
      float* dst = o + ((b * co + c) * OH + oy) * OW;
      for (std::size_t ox = 0; ox < OW; ++ox) dst[ox] = (v[ox] - fm[ox]) * inv[ox] * nw[c] + nb[c];
      tensor::gelu_values(dst, dst, OW);
    }
  }
}

void upscale_into(const Tensor& x, bool tokens, std::size_t H, std::size_t W, const Tensor& weight,
                  const Tensor& bias, const Tensor& skip, const nn::LayerNorm* norm, float* o, const MaskSums* sums) {
  const UpscaleStep step(x, tokens, H, W, weight, bias, skip, norm, o, sums);
  base::parallel_for(step.B * step.bands, 1, [&](std::size_t first, std::size_t end) {
    for (std::size_t i = first; i < end; ++i) step.band(i);
  });
}

Tensor upscale(const Tensor& x, bool tokens, std::size_t H, std::size_t W, const Tensor& weight, const Tensor& bias,
               const Tensor& skip, const nn::LayerNorm* norm) {
  if (weight.rank() != 4 || x.rank() < 1) base::panic("tracker: upscale by " + tensor::shape_text(weight.shape()));
  Tensor out = tensor::make_for_overwrite({x.dim(0), weight.dim(1), 2 * H, 2 * W});
  upscale_into(x, tokens, H, W, weight, bias, skip, norm, tensor::writable(out), nullptr);
  return out;
}

std::pair<Tensor, Tensor> TwoWayBlock::forward(const Tensor& queries_in, const Tensor& keys_in,
                                               const Tensor& query_pe, const Tensor& key_pe) const {
  using tensor::add;
  Tensor queries = queries_in, keys = keys_in;
  if (skip_first_layer_pe) {
    queries = self_attn.forward(queries, queries, queries, nullptr);
  } else {
    Tensor q = add(queries, query_pe);
    queries = add(queries, self_attn.forward(q, q, queries, nullptr));
  }
  queries = layer_norm1.forward(queries);
  Tensor q = add(queries, query_pe), k = add(keys, key_pe);
  queries = layer_norm2.forward(add(queries, cross_attn_token_to_image.forward(q, k, keys, nullptr)));
  queries = layer_norm3.forward(add(queries, mlp.forward(queries)));
  // The keys have not changed since k was made.
  q = add(queries, query_pe);
  keys = layer_norm4.forward(add(keys, cross_attn_image_to_token.forward(k, q, queries, nullptr)));
  return {queries, keys};
}

std::expected<Tracker, Error> Tracker::load(const weights::Source& source, const Sizes& sizes) {
  Tracker t;
  t.sizes_ = sizes;
  const std::size_t D = sizes.neck_width, F = D / 2, G = sizes.grid(), H = sizes.decoder_heads;
  SEG_TRY(image_g, read_vec(source, "shared_image_embedding.positional_embedding", F));
  {
    Fourier image{std::move(image_g)};
    std::vector<float> pe;
    pe.reserve(G * G * D);
    for (std::size_t y = 0; y < G; ++y)
      for (std::size_t x = 0; x < G; ++x) {
        auto v = image.encode((static_cast<float>(x) + 0.5f) / static_cast<float>(G) * 2 - 1,
                              (static_cast<float>(y) + 0.5f) / static_cast<float>(G) * 2 - 1);
        pe.insert(pe.end(), v.begin(), v.end());
      }
    t.image_pe_ = Tensor({1, G * G, D}, std::move(pe));
  }
  weights::Source dec = source.pp("mask_decoder");
  weights::Source tr = dec.pp("transformer");
  for (std::size_t i = 0; i < 2; ++i) {
    weights::Source l = tr.pp("layers").pp(i);
    SEG_TRY(self_attn, nn::Attention::named(l.pp("self_attn"), D, D, H, "o_proj"));
    SEG_TRY(n1, tracker_norm(l, "layer_norm1", D, 1e-5));
    SEG_TRY(t2i, nn::Attention::named(l.pp("cross_attn_token_to_image"), D, D / 2, H, "o_proj"));
    SEG_TRY(n2, tracker_norm(l, "layer_norm2", D, 1e-5));
    SEG_TRY(mlp, nn::FeedForward::load(l.pp("mlp"), D, sizes.decoder_mlp, D, 2, false));
    SEG_TRY(n3, tracker_norm(l, "layer_norm3", D, 1e-5));
    SEG_TRY(n4, tracker_norm(l, "layer_norm4", D, 1e-5));
    SEG_TRY(i2t, nn::Attention::named(l.pp("cross_attn_image_to_token"), D, D / 2, H, "o_proj"));
    t.layers_.push_back(TwoWayBlock{std::move(mlp), std::move(n1), std::move(n2), std::move(n3), std::move(n4),
                                    std::move(self_attn), std::move(t2i), std::move(i2t), i == 0});
  }
  SEG_TRY(obj, dec.get({1, D}, "obj_score_token.weight"));
  SEG_TRY(iou, dec.get({1, D}, "iou_token.weight"));
  SEG_TRY(masks, dec.get({4, D}, "mask_tokens.weight"));
  t.output_tokens_ = tensor::cat({obj, iou, masks}, 0);
  weights::Source pr = source.pp("prompt_encoder");
  SEG_TRY(point_g, read_vec(pr, "shared_embedding.positional_embedding", F));
  t.points_ = Fourier{std::move(point_g)};
  SEG_TRY(point_embed, pr.get({4, D}, "point_embed.weight"));
  t.point_embed_ = point_embed.to_vec();
  SEG_TRY(not_a_point, pr.get({1, D}, "not_a_point_embed.weight"));
  t.not_a_point_ = not_a_point.to_vec();
  SEG_TRY(no_mask, pr.get({1, D}, "no_mask_embed.weight"));
  t.no_mask_ = no_mask.reshape({1, D, 1, 1});
  SEG_TRY(s0w, dec.get({D / 8, D, 1, 1}, "conv_s0.weight"));
  SEG_TRY(s0b, dec.get({D / 8}, "conv_s0.bias"));
  SEG_TRY(s1w, dec.get({D / 4, D, 1, 1}, "conv_s1.weight"));
  SEG_TRY(s1b, dec.get({D / 4}, "conv_s1.bias"));
  t.conv_s0_w_ = s0w;
  t.conv_s0_b_ = s0b;
  t.conv_s1_w_ = s1w;
  t.conv_s1_b_ = s1b;
  SEG_TRY(final_attn, nn::Attention::named(tr.pp("final_attn_token_to_image"), D, D / 2, H, "o_proj"));
  SEG_TRY(final_norm, tracker_norm(tr, "layer_norm_final_attn", D, 1e-5));
  t.final_attn_ = std::move(final_attn);
  t.final_norm_ = std::move(final_norm);
  SEG_TRY(u1w, dec.get({D, D / 4, 2, 2}, "upscale_conv1.weight"));
  SEG_TRY(u1b, dec.get({D / 4}, "upscale_conv1.bias"));
  SEG_TRY(un, tracker_norm(dec, "upscale_layer_norm", D / 4, 1e-6));
  SEG_TRY(u2w, dec.get({D / 4, D / 8, 2, 2}, "upscale_conv2.weight"));
  SEG_TRY(u2b, dec.get({D / 8}, "upscale_conv2.bias"));
  t.up1_w_ = u1w;
  t.up1_b_ = u1b;
  t.upscale_norm_ = std::move(un);
  t.up2_w_ = u2w;
  t.up2_b_ = u2b;
  for (std::size_t i = 0; i < 4; ++i) {
    SEG_TRY(h, nn::FeedForward::load(dec.pp("output_hypernetworks_mlps").pp(i), D, D, D / 8, 3, false));
    t.hyper_.push_back(std::move(h));
  }
  SEG_TRY(iou_head, nn::FeedForward::load(dec.pp("iou_prediction_head"), D, D, 4, 3, true));
  SEG_TRY(obj_head, nn::FeedForward::load(dec.pp("pred_obj_score_head"), D, D, 1, 3, false));
  t.iou_head_ = std::move(iou_head);
  t.object_head_ = std::move(obj_head);
  return t;
}

// The decode's layout: the image's n tokens of width D are rows of
// n × D values; the attention between them and the T prompt and output
// tokens runs over H heads of d values (I = H · d). A head's projection
// of the image's tokens is folded into the few tokens' side, so that the
// products over the n image tokens are by H · T columns instead of I:
// for head h and token t,
//   (Wk·k + bk)_h · q_t = k · (Wk_hᵀ q_t) + bk_h · q_t,
// and the output projection of a weighted sum of values is the weighted
// sum of the values' output projections.
struct Prepared {
  Tensor keys;  // (1, n, D): the image's tokens and the no-mask embedding
  Tensor keys_pe;  // the same with the image's position encoding
  // The first layer's projections of those (their keys are the image's):
  // its token-to-image keys and values, and its image-to-token queries.
  Tensor first_k, first_v, first_q;

  // Buffers of one decode at a time (kept between clicks; a second
  // decode of the same picture at the same time makes its own).
  struct Buffers {
    Tensor keys[2], keys_pe[2];  // each layer's keys, in turn
    Tensor up1;                  // the upscaling path's first map
    // The image-to-token attention's folded scores and outputs, and the
    // token-to-image attention's folded queries and its steps' sums.
    std::vector<float> folded, folded_bias, outputs, query_fold, query_bias, partial, partial_max, partial_sum,
        weighted;
  };
  std::mutex busy;
  Buffers buffers;
};

namespace {

constexpr std::size_t kDecodeRows = 64;  // image tokens one product of the image-to-token attention takes

// fold_heads: for each head h, out rows h·T .. h·T + T − 1 (T × D) =
// x_h (T × d, the head's columns of x, row stride I) · w_h, where w_h is
// rows h·d .. of w (I × D) or, with `transposed`, columns h·d .. of w
// (D × I); times `scale`.
void fold_heads(const float* x, std::size_t T, std::size_t H, std::size_t d, const float* w, bool transposed,
                std::size_t D, float scale, float* out) {
  const std::size_t I = H * d;
  for (std::size_t h = 0; h < H; ++h) {
    if (transposed)
      base::blas::sgemm_strided(x + h * d, I, w + h * d, I, true, out + h * T * D, D, T, d, D);
    else
      base::blas::sgemm_strided(x + h * d, I, w + h * d * D, D, false, out + h * T * D, D, T, d, D);
  }
  if (scale != 1.0f)
    for (std::size_t i = 0; i < H * T * D; ++i) out[i] *= scale;
}

// fold_bias: out[h·T + t] = scale · b_h · x_h[t].
void fold_bias(const float* x, std::size_t T, std::size_t H, std::size_t d, const float* b, float scale,
               float* out) {
  for (std::size_t h = 0; h < H; ++h)
    for (std::size_t t = 0; t < T; ++t) {
      float acc = 0.0f;
      for (std::size_t e = 0; e < d; ++e) acc += b[h * d + e] * x[t * H * d + h * d + e];
      out[h * T + t] = acc * scale;
    }
}

// norm_row: out = the layer norm of z (D values): the mean and variance
// summed in 64 bits, in eight interleaved parts added at the end, so that
// the sums do not wait on one another.
void norm_row(const float* __restrict z, std::size_t D, const nn::LayerNorm& norm, float* __restrict out) {
  constexpr std::size_t kParts = 8;
  double part[kParts] = {};
  std::size_t i = 0;
  for (; i + kParts <= D; i += kParts)
    for (std::size_t k = 0; k < kParts; ++k) part[k] += z[i + k];
  for (; i < D; ++i) part[0] += z[i];
  double mean = 0.0;
  for (double p : part) mean += p;
  mean /= static_cast<double>(D);
  double dev[kParts] = {};
  for (i = 0; i + kParts <= D; i += kParts)
    for (std::size_t k = 0; k < kParts; ++k) {
      const double e = z[i + k] - mean;
      dev[k] += e * e;
    }
  for (; i < D; ++i) dev[0] += (z[i] - mean) * (z[i] - mean);
  double var = 0.0;
  for (double p : dev) var += p;
  var /= static_cast<double>(D);
  const float inv = static_cast<float>(1.0 / std::sqrt(var + norm.eps)), fm = static_cast<float>(mean);
  const float* __restrict w = norm.weight.data();
  const float* __restrict b = norm.bias.data();
  for (i = 0; i < D; ++i) out[i] = (z[i] - fm) * inv * w[i] + b[i];
}

// residual_row: out = a + (b + c), n values.
void residual_row(const float* __restrict a, const float* __restrict b, const float* __restrict c,
                  float* __restrict out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = a[i] + (b[i] + c[i]);
}

// sum_row: out = a + b, n values.
void sum_row(const float* __restrict a, const float* __restrict b, float* __restrict out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = a[i] + b[i];
}

// ImageToToken: the image tokens' attention to the T tokens, with its
// residual and layer norm: for each image token j,
//   keys'_j = norm(keys_j + Σ_h softmax_t(a_j · scores_h + bias_h) · outputs_h + bo),
// and keys'_j plus its position encoding.
struct ImageToToken {
  const float* a;       // n × ka: the image tokens as the scores take them
  std::size_t ka;
  const float* scores;  // (H · T) × ka, head after head
  const float* bias;    // H · T, or none
  const float* outputs; // (H · T) × D: each token's value through the output projection
  const float* out_bias;  // D
  const float* keys;    // n × D: the residual
  const float* pe;      // n × D
  const nn::LayerNorm* norm;
  float* out;           // n × D
  float* out_pe;        // n × D
};

// image_to_token_rows: image tokens [j0, j0 + r), kDecodeRows at a time.
void image_to_token_rows(const ImageToToken& s, std::size_t j0, std::size_t r, std::size_t D, std::size_t H,
                         std::size_t T) {
  const std::size_t HT = H * T;
  thread_local std::vector<float> weights, row;
  weights.resize(kDecodeRows * HT);
  row.resize(D);
  for (std::size_t p0 = j0; p0 < j0 + r; p0 += kDecodeRows) {
    const std::size_t rr = std::min(kDecodeRows, j0 + r - p0);
    base::blas::sgemm_strided(s.a + p0 * s.ka, s.ka, s.scores, s.ka, true, weights.data(), HT, rr, s.ka, HT);
    for (std::size_t i = 0; i < rr; ++i) {
      // Each head's scores less their largest, then all of the row's
      // exponentials at once.
      float* row_w = weights.data() + i * HT;
      for (std::size_t h = 0; h < H; ++h) {
        float* w = row_w + h * T;
        float m = -std::numeric_limits<float>::infinity();
        for (std::size_t t = 0; t < T; ++t) {
          if (s.bias) w[t] += s.bias[h * T + t];
          m = std::max(m, w[t]);
        }
        for (std::size_t t = 0; t < T; ++t) w[t] -= m;
      }
      tensor::exp_values(row_w, HT);
      for (std::size_t h = 0; h < H; ++h) {
        float* w = row_w + h * T;
        float sum = 0.0f;
        for (std::size_t t = 0; t < T; ++t) sum += w[t];
        const float inv = 1.0f / sum;
        for (std::size_t t = 0; t < T; ++t) w[t] *= inv;
      }
    }
    float* out = s.out + p0 * D;
    base::blas::sgemm_strided(weights.data(), HT, s.outputs, D, false, out, D, rr, HT, D);
    for (std::size_t i = 0; i < rr; ++i) {
      float* o = out + i * D;
      residual_row(s.keys + (p0 + i) * D, o, s.out_bias, row.data(), D);
      norm_row(row.data(), D, *s.norm, o);
      sum_row(o, s.pe + (p0 + i) * D, s.out_pe + (p0 + i) * D, D);
    }
  }
}

// TokenToImage: the T tokens' attention over the image tokens through
// `a`, for the tokens' projected queries, the image's keys `k` and values
// `v` (n × D each, before their projections), made step by step over the
// image tokens (each step with its own largest score) and joined in the
// steps' order at the end.
struct TokenToImage {
  const nn::Attention& a;
  std::size_t T, D, steps;
  const float* k;
  const float* v;
  Prepared::Buffers& buf;

  TokenToImage(const nn::Attention& att, const Tensor& qp, const float* keys, const float* values, std::size_t width,
               std::size_t step_count, Prepared::Buffers& buffers)
      : a(att), T(qp.dim(1)), D(width), steps(step_count), k(keys), v(values), buf(buffers) {
    const std::size_t H = a.heads, d = a.head_dim, HT = H * T;
    const float scale = static_cast<float>(std::pow(static_cast<double>(d), -0.5));
    buf.query_fold.resize(HT * D);
    buf.query_bias.resize(HT);
    fold_heads(qp.data(), T, H, d, a.k_proj.weight.data(), false, D, scale, buf.query_fold.data());
    fold_bias(qp.data(), T, H, d, a.k_proj.bias.data(), scale, buf.query_bias.data());
    buf.partial.resize(steps * HT * D);
    buf.partial_max.resize(steps * HT);
    buf.partial_sum.resize(steps * HT);
  }

  // step: image tokens [j0, j0 + cols) as step `i`.
  void step(std::size_t i, std::size_t j0, std::size_t cols) const {
    const std::size_t HT = a.heads * T;
    thread_local std::vector<float> weights;
    weights.resize(HT * cols);
    base::blas::sgemm_strided(buf.query_fold.data(), D, k + j0 * D, D, true, weights.data(), cols, HT, D, cols);
    for (std::size_t r = 0; r < HT; ++r) {
      float* w = weights.data() + r * cols;
      const float b = buf.query_bias[r];
      float m = -std::numeric_limits<float>::infinity();
      for (std::size_t j = 0; j < cols; ++j) {
        w[j] += b;
        m = std::max(m, w[j]);
      }
      for (std::size_t j = 0; j < cols; ++j) w[j] -= m;
      tensor::exp_values(w, cols);
      float sum = 0.0f;
      for (std::size_t j = 0; j < cols; ++j) sum += w[j];
      buf.partial_max[i * HT + r] = m;
      buf.partial_sum[i * HT + r] = sum;
    }
    base::blas::sgemm_strided(weights.data(), cols, v + j0 * D, D, false, buf.partial.data() + i * HT * D, D, HT, cols,
                              D);
  }

  // join: the heads' outputs side by side, (1, T, I), before the output
  // projection.
  Tensor join() const {
    const std::size_t H = a.heads, d = a.head_dim, I = H * d, HT = H * T;
    // weighted: each token's and head's softmax-weighted sum of the values.
    buf.weighted.assign(HT * D, 0.0f);
    for (std::size_t r = 0; r < HT; ++r) {
      float m = -std::numeric_limits<float>::infinity();
      for (std::size_t i = 0; i < steps; ++i) m = std::max(m, buf.partial_max[i * HT + r]);
      float total = 0.0f;
      float* w = buf.weighted.data() + r * D;
      for (std::size_t i = 0; i < steps; ++i) {
        const float f = std::exp(buf.partial_max[i * HT + r] - m);
        total += f * buf.partial_sum[i * HT + r];
        const float* p = buf.partial.data() + (i * HT + r) * D;
        for (std::size_t c = 0; c < D; ++c) w[c] += f * p[c];
      }
      const float inv = 1.0f / total;
      for (std::size_t c = 0; c < D; ++c) w[c] *= inv;
    }
    // The value projection of the weighted sums (whose weights add up to
    // 1, so the bias passes as it is).
    Tensor o = tensor::make_for_overwrite({1, T, I});
    float* out = tensor::writable(o);
    for (std::size_t h = 0; h < H; ++h)
      base::blas::sgemm_strided(buf.weighted.data() + h * T * D, D, a.v_proj.weight.data() + h * d * D, D, true,
                                out + h * d, I, T, D, d);
    const float* bv = a.v_proj.bias.data();
    for (std::size_t t = 0; t < T; ++t)
      for (std::size_t c = 0; c < I; ++c) out[t * I + c] += bv[c];
    return o;
  }
};

// self_part: a layer's queries after its self-attention and first norm.
Tensor self_part(const TwoWayBlock& b, const Tensor& queries, const Tensor& tokens) {
  if (b.skip_first_layer_pe) return b.layer_norm1.forward(b.self_attn.forward(queries, queries, queries, nullptr));
  const Tensor q = tensor::add(queries, tokens);
  return b.layer_norm1.forward(tensor::add(queries, b.self_attn.forward(q, q, queries, nullptr)));
}

// fresh: a buffer of the shape, kept when it already has it.
void fresh(Tensor& t, const tensor::Shape& shape) {
  if (t.shape() != shape) t = tensor::make_for_overwrite(shape);
}

}  // namespace

std::expected<Features, Error> Tracker::features(std::span<const Tensor> levels) const {
  if (levels.size() < 3) return std::unexpected(Error::message("tracker needs three feature levels"));
  Features f{levels[2], tensor::conv2d(levels[0], conv_s0_w_, &conv_s0_b_, 1, 0),
             tensor::conv2d(levels[1], conv_s1_w_, &conv_s1_b_, 1, 0), nullptr};
  prepare(f);
  return f;
}

void Tracker::prepare(Features& f) const {
  if (f.image.rank() == 4 && f.image.dim(0) == 1 && f.image.dim(1) == sizes_.neck_width &&
      f.image.dim(2) * f.image.dim(3) == image_pe_.dim(1))
    f.prepared = prepared_for(f.image);
}

std::shared_ptr<Prepared> Tracker::prepared_for(const Tensor& image) const {
  const std::size_t c = image.dim(1), n = image.dim(2) * image.dim(3);
  auto p = std::make_shared<Prepared>();
  // keys: the image's tokens (1, H·W, D) with the no-mask embedding added,
  // moved from channels first in tiles of 32 × 32.
  p->keys = tensor::make_for_overwrite({1, n, c});
  {
    float* k = tensor::writable(p->keys);
    const float* img = image.data();
    const float* add_c = no_mask_.data();
    constexpr std::size_t kTile = 32;
    const std::size_t tiles = (n + kTile - 1) / kTile;
    base::parallel_for(tiles, 1, [&](std::size_t first, std::size_t end) {
      for (std::size_t i = first; i < end; ++i) {
        const std::size_t n0 = i * kTile, n1 = std::min(n, n0 + kTile);
        for (std::size_t c0 = 0; c0 < c; c0 += kTile)
          for (std::size_t t = n0; t < n1; ++t)
            for (std::size_t ch = c0; ch < std::min(c, c0 + kTile); ++ch) k[t * c + ch] = img[ch * n + t] + add_c[ch];
      }
    });
  }
  p->keys_pe = tensor::add(p->keys, image_pe_);
  const TwoWayBlock& first = layers_.front();
  p->first_k = first.cross_attn_token_to_image.k_proj.forward(p->keys_pe);
  p->first_v = first.cross_attn_token_to_image.v_proj.forward(p->keys);
  p->first_q = first.cross_attn_image_to_token.q_proj.forward(p->keys_pe);
  return p;
}

Tensor Tracker::prompt_tokens(std::span<const Click> clicks) const {
  const std::size_t D = sizes_.neck_width;
  const float side = static_cast<float>(sizes_.image_side);
  std::vector<float> values;
  values.reserve((clicks.size() + 1) * D);
  for (const Click& c : clicks) {
    float x = ((c.x * side + 0.5f) / side) * 2 - 1;
    float y = ((c.y * side + 0.5f) / side) * 2 - 1;
    auto v = points_.encode(x, y);
    std::size_t row = std::min<std::size_t>(c.positive, 3);
    for (std::size_t j = 0; j < D; ++j) v[j] += point_embed_[row * D + j];
    values.insert(values.end(), v.begin(), v.end());
  }
  values.insert(values.end(), not_a_point_.begin(), not_a_point_.end());
  return Tensor({1, clicks.size() + 1, D}, std::move(values));
}

std::expected<Prediction, Error> Tracker::predict(const Features& f, std::span<const Click> clicks,
                                                  bool multimask) const {
  using tensor::add;
  const std::size_t D = sizes_.neck_width, G = sizes_.grid();
  if (f.image.rank() != 4 || f.image.dim(0) != 1 || f.image.dim(1) != D || f.image.dim(2) * f.image.dim(3) != G * G)
    return std::unexpected(Error::tensor("the click decoder takes image tokens of " + std::to_string(G * G) +
                                         " cells, not " + tensor::shape_text(f.image.shape())));
  const std::size_t h = f.image.dim(2), w = f.image.dim(3), n = h * w;
  const std::shared_ptr<Prepared> prepared = f.prepared ? f.prepared : prepared_for(f.image);
  const Prepared& pre = *prepared;
  std::unique_lock<std::mutex> own(prepared->busy, std::try_to_lock);
  Prepared::Buffers spare;
  Prepared::Buffers& buf = own ? prepared->buffers : spare;
  const tensor::Shape token_rows{1, n, D};
  for (int i = 0; i < 2; ++i) {
    fresh(buf.keys[i], token_rows);
    fresh(buf.keys_pe[i], token_rows);
  }

  const Tensor tokens = tensor::cat({output_tokens_.reshape({1, 6, D}), prompt_tokens(clicks)}, 1);
  const std::size_t T = tokens.dim(1), L = layers_.size();
  // The first layer's tokens attend to the image through its kept
  // projections.
  Tensor queries;
  {
    const TwoWayBlock& b = layers_.front();
    const nn::Attention& t2i = b.cross_attn_token_to_image;
    const Tensor q = self_part(b, tokens, tokens);
    const Tensor heads = t2i.attend(t2i.q_proj.forward(add(q, tokens)), pre.first_k, pre.first_v);
    queries = b.layer_norm2.forward(add(q, t2i.o_proj.forward(heads)));
    queries = b.layer_norm3.forward(add(queries, b.mlp.forward(queries)));
  }
  // Then one pass over the image's tokens per layer, in steps of whole grid
  // rows (the first upscaling step's bands): the image's tokens attend to
  // the tokens (the layer's new keys), and the tokens attend to those new
  // keys in the next layer or, after the last layer, in the final
  // attention, whose new keys are also upscaled.
  const std::size_t step_rows = upscale_rows(w), steps = (h + step_rows - 1) / step_rows;
  const float* keys = pre.keys.data();
  const float* keys_pe = pre.keys_pe.data();
  for (std::size_t l = 0; l < L; ++l) {
    const TwoWayBlock& b = layers_[l];
    const bool first = l == 0, last = l + 1 == L;
    const nn::Attention& i2t = b.cross_attn_image_to_token;
    const std::size_t H = i2t.heads, d = i2t.head_dim, I = H * d, HT = H * T;
    const float scale = static_cast<float>(std::pow(static_cast<double>(d), -0.5));
    const Tensor kt = i2t.k_proj.forward(add(queries, tokens)), vt = i2t.v_proj.forward(queries);
    ImageToToken to_tokens{};
    if (first) {
      // Scores of the kept query projections: each head's keys in its own
      // columns, zero elsewhere.
      buf.folded.assign(HT * I, 0.0f);
      for (std::size_t hh = 0; hh < H; ++hh)
        for (std::size_t t = 0; t < T; ++t)
          for (std::size_t e = 0; e < d; ++e)
            buf.folded[(hh * T + t) * I + hh * d + e] = kt.data()[t * I + hh * d + e] * scale;
      to_tokens.a = pre.first_q.data();
      to_tokens.ka = I;
      to_tokens.bias = nullptr;
    } else {
      buf.folded.resize(HT * D);
      buf.folded_bias.resize(HT);
      fold_heads(kt.data(), T, H, d, i2t.q_proj.weight.data(), false, D, scale, buf.folded.data());
      fold_bias(kt.data(), T, H, d, i2t.q_proj.bias.data(), scale, buf.folded_bias.data());
      to_tokens.a = keys_pe;
      to_tokens.ka = D;
      to_tokens.bias = buf.folded_bias.data();
    }
    buf.outputs.resize(HT * D);
    fold_heads(vt.data(), T, H, d, i2t.o_proj.weight.data(), true, D, 1.0f, buf.outputs.data());
    to_tokens.scores = buf.folded.data();
    to_tokens.outputs = buf.outputs.data();
    to_tokens.out_bias = i2t.o_proj.bias.data();
    to_tokens.keys = keys;
    to_tokens.pe = image_pe_.data();
    to_tokens.norm = &b.layer_norm4;
    to_tokens.out = tensor::writable(buf.keys[l % 2]);
    to_tokens.out_pe = tensor::writable(buf.keys_pe[l % 2]);
    // The next attention of the tokens over the image.
    const TwoWayBlock* next = last ? nullptr : &layers_[l + 1];
    const nn::Attention& att = last ? final_attn_ : next->cross_attn_token_to_image;
    const Tensor q = last ? queries : self_part(*next, queries, tokens);
    const TokenToImage to_image(att, att.q_proj.forward(add(q, tokens)), to_tokens.out_pe, to_tokens.out, D, steps,
                                buf);
    std::optional<UpscaleStep> up;
    if (last) {
      fresh(buf.up1, {1, up1_w_.dim(1), 2 * h, 2 * w});
      up.emplace(buf.keys[l % 2], true, h, w, up1_w_, up1_b_, f.s1, &upscale_norm_, tensor::writable(buf.up1), nullptr);
    }
    base::parallel_for(steps, 1, [&](std::size_t first_step, std::size_t end) {
      for (std::size_t i = first_step; i < end; ++i) {
        const std::size_t j0 = i * step_rows * w, cols = (std::min(h, (i + 1) * step_rows) - i * step_rows) * w;
        image_to_token_rows(to_tokens, j0, cols, D, H, T);
        to_image.step(i, j0, cols);
        if (up) up->band(i);
      }
    });
    const Tensor heads = to_image.join();
    if (last) {
      queries = final_norm_.forward(add(q, final_attn_.o_proj.forward(heads)));
    } else {
      queries = next->layer_norm2.forward(add(q, att.o_proj.forward(heads)));
      queries = next->layer_norm3.forward(add(queries, next->mlp.forward(queries)));
    }
    keys = to_tokens.out;
    keys_pe = to_tokens.out_pe;
  }
  const std::vector<float> s = iou_head_.forward(queries.narrow(1, 1, 1)).to_vec();
  const float object = object_head_.forward(queries.narrow(1, 0, 1)).at(0);
  // Only the masks the rule looks at, summed as the last upscaling step
  // makes its rows: the best of masks 1 to 3 and, unless several masks
  // are asked for, the first one (kept when it is stable).
  const std::size_t best = choose_mask(s, true, {});
  std::vector<std::size_t> wanted{best};
  if (!multimask) wanted.insert(wanted.begin(), 0);
  const std::size_t cells = 16 * n;
  std::vector<Tensor> heads;
  std::vector<std::vector<float>> logits(wanted.size(), std::vector<float>(cells));
  MaskSums sums;
  for (std::size_t k = 0; k < wanted.size(); ++k) {
    heads.push_back(hyper_[wanted[k]].forward(queries.narrow(1, wanted[k] + 2, 1)));
    sums.heads.push_back(heads.back().data());
    sums.logits.push_back(logits[k].data());
  }
  upscale_into(buf.up1, false, 2 * h, 2 * w, up2_w_, up2_b_, f.s0, nullptr, nullptr, &sums);
  const std::size_t chosen = multimask ? best : choose_mask(s, false, logits[0]);
  return Prediction{std::move(logits[chosen == wanted.front() ? 0 : logits.size() - 1]), s[chosen], object};
}

}  // namespace segment::tracker
