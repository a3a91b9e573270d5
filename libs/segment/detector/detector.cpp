/*
 * Finds the objects a text prompt names and returns a score, box and mask for each query.
 * Detector::load fills every part from the weights, features turns a photo's backbone grid into
 * tokens and position codes, and predict combines those with one prompt. Since predict only reads
 * the Features, one photo can serve many prompts. Inside predict the encoder's memory feeds both
 * the decoder and the mask head, and each decoder layer starts from the boxes the layer before it
 * refined, through box_sine and rpb.
 */
#include "segment/detector/detector.hpp"

#include <cmath>
#include <numbers>

#include "segment/internal/try.hpp"

namespace segment::detector {

namespace {

// The output projection is stored as "o_proj" here, whereas the text encoder's layers use
// "out_proj".
std::expected<nn::Attention, Error> attention(const weights::Source& s, std::size_t width, std::size_t heads) {
  return nn::Attention::named(s, width, width, heads, "o_proj");
}

// The shape must match the stored tensor, so the batch axis is inserted only after the read: {200,
// 256} is read and becomes {1, 200, 256}.
std::expected<Tensor, Error> with_batch(const weights::Source& s, tensor::Shape shape) {
  SEG_TRY(t, s.get(shape, "weight"));
  shape.insert(shape.begin(), 1);
  return t.reshape(shape);
}

}  // namespace

// The prefixes and shapes are the contract with the weights, so renaming one breaks loading. Each
// group is read into locals before it is moved into d, and d is returned only once everything has
// loaded.
std::expected<Detector, Error> Detector::load(const weights::Source& source, const Sizes& sizes) {
  const std::size_t w = sizes.neck_width, heads = sizes.decoder_heads, ffn = sizes.decoder_mlp;
  Detector d;
  d.width_ = w;
  d.heads_ = heads;
  d.queries_ = sizes.queries;
  for (std::size_t i = 0; i < sizes.detector_encoder_layers; ++i) {
    weights::Source l = source.pp("detr_encoder").pp("layers").pp(i);
    SEG_TRY(ln1, nn::ln(l.pp("layer_norm1"), w, 1e-5));
    SEG_TRY(sa, attention(l.pp("self_attn"), w, heads));
    SEG_TRY(ln2, nn::ln(l.pp("layer_norm2"), w, 1e-5));
    SEG_TRY(ca, attention(l.pp("cross_attn"), w, heads));
    SEG_TRY(ln3, nn::ln(l.pp("layer_norm3"), w, 1e-5));
    SEG_TRY(mlp, nn::Mlp::load(l.pp("mlp"), w, ffn, false));
    d.encoder_.push_back(EncoderLayer{std::move(ln1), std::move(sa), std::move(ln2), std::move(ca), std::move(ln3),
                                      std::move(mlp)});
  }
  for (std::size_t i = 0; i < sizes.detector_decoder_layers; ++i) {
    weights::Source l = source.pp("detr_decoder").pp("layers").pp(i);
    SEG_TRY(sa, attention(l.pp("self_attn"), w, heads));
    SEG_TRY(sa_ln, nn::ln(l.pp("self_attn_layer_norm"), w, 1e-5));
    SEG_TRY(tc, attention(l.pp("text_cross_attn"), w, heads));
    SEG_TRY(tc_ln, nn::ln(l.pp("text_cross_attn_layer_norm"), w, 1e-5));
    SEG_TRY(vc, attention(l.pp("vision_cross_attn"), w, heads));
    SEG_TRY(vc_ln, nn::ln(l.pp("vision_cross_attn_layer_norm"), w, 1e-5));
    SEG_TRY(mlp, nn::Mlp::load(l.pp("mlp"), w, ffn, false));
    SEG_TRY(mlp_ln, nn::ln(l.pp("mlp_layer_norm"), w, 1e-5));
    d.decoder_.push_back(DecoderLayer{std::move(sa), std::move(sa_ln), std::move(tc), std::move(tc_ln), std::move(vc),
                                      std::move(vc_ln), std::move(mlp), std::move(mlp_ln)});
  }
  SEG_TRY(neck, neck::Neck::load(source.pp("vision_encoder").pp("neck"), sizes));
  SEG_TRY(text, clip::TextEncoder::load(source.pp("text_encoder").pp("text_model"), sizes));
  // Brings the text features from the text width to the detector's width, which the attention over
  // the prompt expects.
  SEG_TRY(projection, nn::Linear::load(source.pp("text_projection"), sizes.text_width, w));
  d.neck_ = std::move(neck);
  d.text_encoder_ = std::move(text);
  d.text_projection_ = std::move(projection);

  weights::Source dec = source.pp("detr_decoder");
  SEG_TRY(out_ln, nn::ln(dec.pp("output_layer_norm"), w, 1e-5));
  SEG_TRY(box_head, nn::DecoderMlp::load(dec.pp("box_head"), w, w, 4, 3));
  SEG_TRY(queries, with_batch(dec.pp("query_embed"), {sizes.queries, w}));
  SEG_TRY(refs, with_batch(dec.pp("reference_points"), {sizes.queries, 4}));
  SEG_TRY(presence, with_batch(dec.pp("presence_token"), {1, w}));
  SEG_TRY(presence_head, nn::DecoderMlp::load(dec.pp("presence_head"), w, w, 1, 3));
  SEG_TRY(presence_ln, nn::ln(dec.pp("presence_layer_norm"), w, 1e-5));
  // The input is 2 · w wide because box_sine gives four parts of w / 2 values each.
  SEG_TRY(ref_head, nn::DecoderMlp::load(dec.pp("ref_point_head"), 2 * w, w, w, 2));
  // Two inputs, the offsets to a box's two edges along one axis, become one bias value per
  // attention head.
  SEG_TRY(rpb_x, nn::DecoderMlp::load(dec.pp("box_rpb_embed_x"), 2, w, heads, 2));
  SEG_TRY(rpb_y, nn::DecoderMlp::load(dec.pp("box_rpb_embed_y"), 2, w, heads, 2));
  d.output_layer_norm_ = std::move(out_ln);
  d.box_head_ = std::move(box_head);
  d.query_embed_ = std::move(queries);
  d.reference_points_ = std::move(refs);
  d.presence_token_ = std::move(presence);
  d.presence_head_ = std::move(presence_head);
  d.presence_layer_norm_ = std::move(presence_ln);
  d.ref_point_head_ = std::move(ref_head);
  d.box_rpb_embed_x_ = std::move(rpb_x);
  d.box_rpb_embed_y_ = std::move(rpb_y);

  weights::Source dot = source.pp("dot_product_scoring");
  SEG_TRY(text_mlp, nn::DecoderMlp::load(dot.pp("text_mlp"), w, ffn, w, 2));
  SEG_TRY(text_ln, nn::ln(dot.pp("text_mlp_out_norm"), w, 1e-5));
  SEG_TRY(text_proj, nn::Linear::load(dot.pp("text_proj"), w, w));
  SEG_TRY(query_proj, nn::Linear::load(dot.pp("query_proj"), w, w));
  d.text_mlp_ = std::move(text_mlp);
  d.text_mlp_out_norm_ = std::move(text_ln);
  d.text_proj_ = std::move(text_proj);
  d.query_proj_ = std::move(query_proj);

  weights::Source md = source.pp("mask_decoder");
  SEG_TRY(pca, attention(md.pp("prompt_cross_attn"), w, heads));
  SEG_TRY(pca_ln, nn::ln(md.pp("prompt_cross_attn_norm"), w, 1e-5));
  // The braces follow the member order of MaskHead; the four empty parts are filled below.
  MaskHead head{std::move(pca), std::move(pca_ln), {}, {}, {}, {}};
  weights::Source pixel = md.pp("pixel_decoder");
  // All three convolutions and norms must be present in the source, although the forward pass uses
  // two.
  for (std::size_t i = 0; i < 3; ++i) {
    weights::Source c = pixel.pp("conv_layers").pp(i);
    SEG_TRY(k, c.get({w, w, 3, 3}, "weight"));
    SEG_TRY(b, c.get({w}, "bias"));
    head.conv_layers.push_back(Conv{std::move(k), std::move(b)});
  }
  for (std::size_t i = 0; i < 3; ++i) {
    SEG_TRY(n, nn::ln(pixel.pp("norms").pp(i), w, 1e-5));
    head.norms.push_back(std::move(n));
  }
  SEG_TRY(inst_w, md.pp("instance_projection").get({w, w, 1, 1}, "weight"));
  SEG_TRY(inst_b, md.pp("instance_projection").get({w}, "bias"));
  head.instance_projection = Conv{std::move(inst_w), std::move(inst_b)};
  for (std::size_t i = 0; i < 3; ++i) {
    SEG_TRY(l, nn::Linear::load(md.pp("mask_embedder").pp("layers").pp(i), w, w));
    head.mask_embedder.push_back(std::move(l));
  }
  d.mask_head_ = std::move(head);
  return d;
}

// The last level is the coarsest, and it alone becomes tokens; the finer ones are kept in levels.
std::expected<Features, Error> Detector::features(const Tensor& backbone) const {
  std::vector<Tensor> levels = neck_.forward(backbone, 3);
  if (levels.empty()) return std::unexpected(Error::message("detector neck"));
  const Tensor& last = levels.back();
  const std::size_t c = last.dim(1), h = last.dim(2), w = last.dim(3);
  Features f;
  // (1, c, h, w) becomes (1, h · w, c), one token per cell, so cell (y, x) is token y · w + x.
  f.tokens = last.reshape({1, c, h * w}).transpose(1, 2);
  // The code is built for an h by h grid, so the backbone grid must be square for pos to line up
  // with tokens.
  f.pos = nn::sine_grid(h, h, c / 2).reshape({1, c, h * h}).transpose(1, 2);
  f.side = h;
  // last refers into levels, so the vector is moved only after the final read through it.
  f.levels = std::move(levels);
  return f;
}

// Each coordinate becomes width / 2 values that alternate sine and cosine over falling
// frequencies.
Tensor Detector::box_sine(const Tensor& boxes) const {
  const std::size_t n = boxes.dim(1), d = width_ / 2;
  std::vector<float> dim(d);
  // The integer division k / 2 gives a sine and the cosine after it the same divisor. With d =
  // 128, k = 0 and 1 use 1, and k = 2 and 3 use 10000^(2/128), about 1.155.
  for (std::size_t k = 0; k < d; ++k)
    dim[k] = static_cast<float>(std::pow(10000.0, static_cast<double>(2 * (k / 2)) / static_cast<double>(d)));
  const float two_pi = static_cast<float>(2.0 * std::numbers::pi);
  Tensor out = tensor::make({1, n, 4 * d});
  float* o = tensor::writable(out);
  const float* b = boxes.data();
  // Puts cy before cx; ref_point_head_ takes its input in this order.
  const std::size_t columns[4] = {1, 0, 2, 3};
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t part = 0; part < 4; ++part) {
      const float v = b[i * 4 + columns[part]];
      for (std::size_t k = 0; k < d; ++k) {
        const float a = v * two_pi / dim[k];
        o[(i * 4 + part) * d + k] = k % 2 == 0 ? std::sin(a) : std::cos(a);
      }
    }
  return out;
}

// Steep near zero and flat far away: an offset of 1/8 gives ln 2 / ln 8 = 1/3, while an offset of
// 1 gives only about 1.06. Zero stays zero, and the sign tells on which side of the edge a cell
// lies.
float rpb_scale(float d) {
  const float x = 8.0f * d;
  const float s = x > 0 ? 1.0f : (x < 0 ? -1.0f : 0.0f);
  return s * std::log(std::fabs(x) + 1.0f) / 2.0794415416798357f;
}

// The bias is split by axis: each query needs S rows and S columns embedded instead of S · S
// cells, and a cell's value is the sum of its row's and its column's.
Tensor Detector::rpb(const Tensor& boxes, std::size_t side) const {
  const std::size_t q = boxes.dim(1), S = side, H = heads_;
  const Tensor xyxy = nn::cxcywh_to_xyxy(boxes);
  const float* b = xyxy.data();
  Tensor dy = tensor::make({q, S, 2}), dx = tensor::make({q, S, 2});
  float* py = tensor::writable(dy);
  float* px = tensor::writable(dx);
  for (std::size_t i = 0; i < q; ++i)
    for (std::size_t c = 0; c < S; ++c) {
      // A cell stands at its leading edge, not its centre: c = 36 of 72 is 0.5. Against a left
      // edge at 0.25 the offset is 0.25, which rpb_scale turns into ln 3 / ln 8, about 0.53.
      const float at = static_cast<float>(c) / static_cast<float>(S);
      px[(i * S + c) * 2] = rpb_scale(at - b[i * 4]);
      px[(i * S + c) * 2 + 1] = rpb_scale(at - b[i * 4 + 2]);
      py[(i * S + c) * 2] = rpb_scale(at - b[i * 4 + 1]);
      py[(i * S + c) * 2 + 1] = rpb_scale(at - b[i * 4 + 3]);
    }
  const Tensor ey = box_rpb_embed_y_.forward(dy), ex = box_rpb_embed_x_.forward(dx);  // (q, S, H)
  Tensor out = tensor::make({1, H, q + 1, S * S});
  float* o = tensor::writable(out);
  const float* vy = ey.data();
  const float* vx = ex.data();
  for (std::size_t h = 0; h < H; ++h)
    for (std::size_t i = 0; i < q; ++i) {
      // The + 1 skips row 0, which belongs to the presence token and stays as make returned it.
      // With 200 queries, head 1 starts at row 201 and its first query at row 202.
      float* row = o + (h * (q + 1) + i + 1) * S * S;
      for (std::size_t y = 0; y < S; ++y)
        for (std::size_t x = 0; x < S; ++x) row[y * S + x] = vy[(i * S + y) * H + h] + vx[(i * S + x) * H + h];
    }
  return out;
}

std::expected<Output, Error> Detector::predict(const Features& features, const std::vector<std::uint32_t>& ids,
                                               const std::vector<bool>& mask) const {
  SEG_TRY(encoded_text, text_encoder_.forward(ids, mask));
  const Tensor text = text_projection_.forward(encoded_text);
  // Derived from the prompt mask once and shared by every attention over the text, including the
  // one in the mask head.
  const Tensor bias = nn::padding_bias(mask);

  Tensor x = features.tokens;
  const Tensor& p = features.pos;
  for (const EncoderLayer& l : encoder_) {
    Tensor h = l.layer_norm1.forward(x);
    // Positions go into query and key but not into the value, so they steer where attention looks
    // without being mixed into what it carries.
    Tensor hp = tensor::add(h, p);
    x = tensor::add(x, l.self_attn.forward(hp, hp, h, nullptr));
    h = l.layer_norm2.forward(x);
    x = tensor::add(x, l.cross_attn.forward(h, text, text, &bias));
    x = tensor::add(x, l.mlp.forward(l.layer_norm3.forward(x)));
  }
  const Tensor memory = x;

  // The learnt points are stored as logits; the sigmoid makes them cx, cy, w, h between 0 and 1.
  Tensor ref = tensor::sigmoid(reference_points_);
  // The presence token comes first. The zero position, row 0 of rpb and both narrow calls below
  // rely on that order.
  Tensor tgt = tensor::cat({presence_token_, query_embed_}, 1);
  const Tensor kpos = tensor::add(memory, p);
  // The presence token has no box, so it gets a zero position, which keeps qpos the same length as
  // tgt.
  const Tensor no_position = Tensor::zeros({1, 1, width_});
  std::optional<Tensor> hs, presence;
  for (const DecoderLayer& l : decoder_) {
    const Tensor qpos = tensor::cat({no_position, ref_point_head_.forward(box_sine(ref))}, 1);
    // Rebuilt in each layer because ref has moved since the last one.
    const Tensor rb = rpb(ref, features.side);
    Tensor q = tensor::add(tgt, qpos);
    // Unlike the encoder, the decoder normalises after adding the residual.
    tgt = l.self_attn_layer_norm.forward(tensor::add(tgt, l.self_attn.forward(q, q, tgt, nullptr)));
    q = tensor::add(tgt, qpos);
    tgt = l.text_cross_attn_layer_norm.forward(tensor::add(tgt, l.text_cross_attn.forward(q, text, text, &bias)));
    q = tensor::add(tgt, qpos);
    tgt = l.vision_cross_attn_layer_norm.forward(
        tensor::add(tgt, l.vision_cross_attn.forward(q, kpos, memory, &rb)));
    tgt = l.mlp_layer_norm.forward(tensor::add(tgt, l.mlp.forward(tgt)));
    hs = output_layer_norm_.forward(tgt.narrow(1, 1, queries_));
    // The box head's output is a step in logit space, so the refined box stays between 0 and 1. A
    // coordinate of 0.5 has logit 0, and a step of 1 moves it to about 0.73.
    ref = tensor::sigmoid(tensor::add(box_head_.forward(*hs), nn::inverse_sigmoid(ref)));
    // Overwritten in each layer, so the last layer's value is the one returned.
    presence = tensor::clamp(presence_head_.forward(presence_layer_norm_.forward(tgt.narrow(1, 0, 1))), -10.0f, 10.0f);
  }
  // With no decoder layer there are no query features to score or to make masks from.
  if (!hs) return std::unexpected(Error::message("decoder has no layers"));

  const Tensor tt = text_mlp_out_norm_.forward(tensor::add(text_mlp_.forward(text), text));
  std::vector<float> m(mask.size());
  float count = 0;
  // Stores the 0 or 1 weight and counts it in one step. The matmul below then sums the real tokens
  // only, and the division makes that their mean.
  for (std::size_t i = 0; i < mask.size(); ++i) count += m[i] = mask[i] ? 1.0f : 0.0f;
  // A mask with no token set gives a zero vector instead of 0 / 0.
  count = std::max(count, 1.0f);
  const Tensor real({1, 1, mask.size()}, std::move(m));
  const Tensor pooled = tensor::div(tensor::matmul(real, tt), Tensor({1}, {count}));  // (1, 1, width)
  // As a (1, width, 1) column, the prompt yields one dot product per query in the matmul below.
  const Tensor column = text_proj_.forward(pooled).reshape({1, width_, 1});
  const Tensor raw = tensor::matmul(query_proj_.forward(*hs), column);
  // Dividing by the root of the width, 16 for 256, keeps the size of the dot products from growing
  // with it.
  const Tensor scores = tensor::clamp(tensor::div(raw, Tensor({1}, {std::sqrt(static_cast<float>(width_))})),
                                      -12.0f, 12.0f);

  SEG_TRY(masks, mask_logits(memory, text, bias, features, *hs));
  Output out;
  out.scores = scores.to_vec();
  const std::vector<float> corners = nn::cxcywh_to_xyxy(ref).to_vec();
  // ref holds the boxes after the last refinement, the same layer that hs, and so the scores and
  // masks, come from.
  for (std::size_t i = 0; i + 3 < corners.size(); i += 4)
    out.boxes.push_back({corners[i], corners[i + 1], corners[i + 2], corners[i + 3]});
  out.masks = std::move(masks);
  out.text = text;
  out.presence = presence && presence->numel() ? presence->at(0) : -10.0f;
  return out;
}

}  // namespace segment::detector
