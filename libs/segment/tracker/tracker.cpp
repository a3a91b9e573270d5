#include "segment/tracker/tracker.hpp"

#include <algorithm>
#include <cmath>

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

Tensor upscale(const Tensor& x, bool tokens, std::size_t H, std::size_t W, const Tensor& weight, const Tensor& bias,
               const Tensor& skip, const nn::LayerNorm* norm) {
  if (weight.rank() != 4 || weight.dim(2) != 2 || weight.dim(3) != 2 || x.rank() < 3)
    base::panic("tracker: upscale by " + tensor::shape_text(weight.shape()));
  const std::size_t ci = weight.dim(0), co = weight.dim(1), taps = co * 4, cells = H * W;
  const std::size_t B = x.dim(0), OH = 2 * H, OW = 2 * W;
  if (x.numel() != B * ci * cells || skip.shape() != tensor::Shape{B, co, OH, OW} || bias.numel() != co ||
      (norm && (norm->weight.numel() != co || norm->bias.numel() != co)) || cells == 0 || ci == 0)
    base::panic("tracker: upscale of " + tensor::shape_text(x.shape()) + " with " + tensor::shape_text(skip.shape()));
  // wt: (Co·2·2, Ci), the weight with its input channels last.
  const Tensor wt = weight.reshape({ci, taps}).transpose(0, 1);
  Tensor out = tensor::make_for_overwrite({B, co, OH, OW});
  float* o = tensor::writable(out);
  const float* bs = bias.data();
  // Bands of input rows, each a product of every tap over the band's cells,
  // spread onto its two output rows per input row.
  const std::size_t rows = std::max<std::size_t>(1, 512 / W), bands = (H + rows - 1) / rows;
  base::parallel_for(B * bands, 1, [&](std::size_t first, std::size_t end) {
    std::vector<float> tmp(taps * rows * W);
    // vals: one output row of every channel, channels first; mean and inv:
    // each pixel's statistics over its channels.
    std::vector<float> vals(co * OW), fm(norm ? OW : 0), inv(norm ? OW : 0);
    std::vector<double> mean(norm ? OW : 0), var(norm ? OW : 0);
    for (std::size_t i = first; i < end; ++i) {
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
          if (!norm) tensor::gelu_values(v, o + ((b * co + c) * OH + oy) * OW, OW);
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
  });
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

std::expected<Features, Error> Tracker::features(std::span<const Tensor> levels) const {
  if (levels.size() < 3) return std::unexpected(Error::message("tracker needs three feature levels"));
  return Features{levels[2], tensor::conv2d(levels[0], conv_s0_w_, &conv_s0_b_, 1, 0),
                  tensor::conv2d(levels[1], conv_s1_w_, &conv_s1_b_, 1, 0)};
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
  if (f.image.rank() != 4 || f.image.dim(1) != D || f.image.dim(2) * f.image.dim(3) != G * G)
    return std::unexpected(Error::tensor("the click decoder takes image tokens of " + std::to_string(G * G) +
                                         " cells, not " + tensor::shape_text(f.image.shape())));
  Tensor tokens = tensor::cat({output_tokens_.reshape({1, 6, D}), prompt_tokens(clicks)}, 1);
  const std::size_t b = f.image.dim(0), c = D, h = f.image.dim(2), w = f.image.dim(3), n = h * w;
  // keys: the image's tokens (B, H·W, D) with the no-mask embedding added,
  // moved from channels first in tiles of 32 × 32.
  Tensor keys = tensor::make_for_overwrite({b, n, c});
  {
    float* k = tensor::writable(keys);
    const float* img = f.image.data();
    const float* add_c = no_mask_.data();
    constexpr std::size_t kTile = 32;
    const std::size_t tiles = (n + kTile - 1) / kTile;
    base::parallel_for(b * tiles, 1, [&](std::size_t first, std::size_t end) {
      for (std::size_t i = first; i < end; ++i) {
        const std::size_t bb = i / tiles, n0 = (i % tiles) * kTile, n1 = std::min(n, n0 + kTile);
        for (std::size_t c0 = 0; c0 < c; c0 += kTile)
          for (std::size_t t = n0; t < n1; ++t)
            for (std::size_t ch = c0; ch < std::min(c, c0 + kTile); ++ch)
              k[(bb * n + t) * c + ch] = img[(bb * c + ch) * n + t] + add_c[ch];
      }
    });
  }
  Tensor queries = tokens;
  for (const TwoWayBlock& layer : layers_) std::tie(queries, keys) = layer.forward(queries, keys, tokens, image_pe_);
  Tensor q = add(queries, tokens), k = add(keys, image_pe_);
  queries = final_norm_.forward(add(queries, final_attn_.forward(q, k, keys, nullptr)));
  Tensor iou_token = queries.narrow(1, 1, 1);
  Tensor up = upscale(keys, true, h, w, up1_w_, up1_b_, f.s1, &upscale_norm_);
  up = upscale(up, false, 2 * h, 2 * w, up2_w_, up2_b_, f.s0, nullptr);
  std::size_t uc = up.dim(1), uh = up.dim(2), uw = up.dim(3);
  std::vector<Tensor> hyper;
  for (std::size_t i = 0; i < 4; ++i) hyper.push_back(hyper_[i].forward(queries.narrow(1, i + 2, 1)));
  Tensor masks = tensor::matmul(tensor::cat(std::span<const Tensor>(hyper), 1), up.reshape({b, uc, uh * uw}));
  std::vector<float> s = iou_head_.forward(iou_token).to_vec();
  float object = object_head_.forward(queries.narrow(1, 0, 1)).at(0);
  std::size_t cells = uh * uw;
  auto mask = [&](std::size_t i) { return masks.values().subspan(i * cells, cells); };
  std::size_t chosen = choose_mask(s, multimask, mask(0));
  auto m = mask(chosen);
  return Prediction{{m.begin(), m.end()}, s[chosen], object};
}

}  // namespace segment::tracker
