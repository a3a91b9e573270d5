/*
 * Checks the text encoder, the detector and the text prompt path of a segmentation model by
 * computing the expected numbers a second time with plain loops over 64-bit floats. A random
 * provider hands weights to the code under test and keeps them in its made table, from which the
 * helper functions read the same tensors by name. The helpers build on each other: linear,
 * layer_norm and attend serve the text reference, and conv and group_norm_relu are added for the
 * mask decoder. The small tests pin box encodings, normalisation and merging, and the large ones
 * follow a prediction from tokens to mask logits. The last test drives the whole model from files
 * in a temporary directory.
 */
#include "segment/detector/detector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>

#include "base/panic.hpp"
#include "base/testing.hpp"
#include "segment/clip/clip.hpp"
#include "segment/sam3.hpp"
#include "segment/testing.hpp"

namespace {

using segment::tensor::Tensor;
namespace det = segment::detector;

// Additive score of a masked key. It is finite on purpose: adding it to a score and subtracting
// the row maximum still gives a number, while minus infinity minus itself would be NaN.
const float kLowest = std::numeric_limits<float>::lowest();

// Compares the largest absolute difference with the largest reference magnitude, so entries near
// zero are not held to their own relative error. With a peak of 2 and rel 1e-4, any entry may be
// off by 2e-4. A size mismatch leaves this helper, but the calling test goes on.
void expect_close(const std::vector<float>& got, const std::vector<double>& want, double rel, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  // The peak starts just above zero so that a reference of zeros does not divide by zero.
  double worst = 0, peak = 1e-12;
  for (std::size_t i = 0; i < got.size(); ++i) {
    worst = std::max(worst, std::fabs(double(got[i]) - want[i]));
    peak = std::max(peak, std::fabs(want[i]));
  }
  EXPECT_LE(worst / peak, rel) << what;
}

// Plain 64-bit references of the text encoder's pieces on (n, w) rows.
using Rows = std::vector<std::vector<double>>;

// Reads a tensor as rows through the flat index r * cols + c. The shape is not compared, so the
// caller must pass the true column count or values slide into the wrong rows. A name that was
// never requested makes at() throw.
Rows weights_of(const segment::testing::RandomProvider& p, const std::string& name, std::size_t rows,
                std::size_t cols) {
  auto v = p.made.at(name).to_vec();
  Rows out(rows, std::vector<double>(cols));
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < cols; ++c) out[r][c] = v[r * cols + c];
  return out;
}

std::vector<double> vec_of(const segment::testing::RandomProvider& p, const std::string& name) {
  auto v = p.made.at(name).to_vec();
  return {v.begin(), v.end()};
}

// Multiplies by a weight stored as (out, in), one row per output, then adds the bias. The input
// width comes from the first row, so x must not be empty.
Rows linear(const Rows& x, const segment::testing::RandomProvider& p, const std::string& prefix, std::size_t out) {
  const std::size_t in = x.front().size();
  Rows w = weights_of(p, prefix + ".weight", out, in);
  std::vector<double> b = vec_of(p, prefix + ".bias");
  Rows y(x.size(), std::vector<double>(out));
  for (std::size_t r = 0; r < x.size(); ++r)
    for (std::size_t o = 0; o < out; ++o) {
      double acc = b[o];
      for (std::size_t i = 0; i < in; ++i) acc += x[r][i] * w[o][i];
      y[r][o] = acc;
    }
  return y;
}

// Normalises each row by its own mean and its population variance (divided by n, not n - 1), then
// applies the learned scale and shift.
Rows layer_norm(const Rows& x, const segment::testing::RandomProvider& p, const std::string& prefix) {
  std::vector<double> w = vec_of(p, prefix + ".weight"), b = vec_of(p, prefix + ".bias");
  Rows y = x;
  for (auto& row : y) {
    double mean = 0, var = 0;
    for (double v : row) mean += v;
    mean /= double(row.size());
    for (double v : row) var += (v - mean) * (v - mean);
    var /= double(row.size());
    // The 1e-5 sits inside the square root, which keeps a constant row finite: its centred values
    // are 0 and the result is just the bias.
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = (row[i] - mean) / std::sqrt(var + 1e-5) * w[i] + b[i];
  }
  return y;
}

Rows add(Rows a, const Rows& b) {
  for (std::size_t r = 0; r < a.size(); ++r)
    for (std::size_t i = 0; i < a[r].size(); ++i) a[r][i] += b[r][i];
  return a;
}

// Bias: the additive score bias of head h, query i, key j.
using Bias = std::function<double(std::size_t, std::size_t, std::size_t)>;

// Multi-head attention with separate query, key and value rows; ki and vi must have the same
// number of rows. Head h owns columns h * d to h * d + d - 1 of the projections, so with width 16
// and 8 heads, head 3 works on columns 6 and 7. The parameter out names the final projection,
// which differs between the text encoder and the detector.
Rows attend(const Rows& qi, const Rows& ki, const Rows& vi, const segment::testing::RandomProvider& p,
            const std::string& prefix, std::size_t heads, const Bias& bias, const std::string& out = "o_proj") {
  const std::size_t nq = qi.size(), nk = ki.size(), w = qi.front().size(), d = w / heads;
  Rows q = linear(qi, p, prefix + ".q_proj", w), k = linear(ki, p, prefix + ".k_proj", w),
       v = linear(vi, p, prefix + ".v_proj", w);
  Rows o(nq, std::vector<double>(w));
  for (std::size_t h = 0; h < heads; ++h)
    for (std::size_t i = 0; i < nq; ++i) {
      std::vector<double> s(nk);
      // Starts below kLowest (about -3.4e38), so a row whose keys are all masked still finds its
      // maximum. Its scores are then equal in 64 bits and the weights become 1 / nk instead of 0 /
      // 0.
      double m = -1e300;
      for (std::size_t j = 0; j < nk; ++j) {
        double acc = 0;
        for (std::size_t c = 0; c < d; ++c) acc += q[i][h * d + c] * k[j][h * d + c];
        // An empty Bias, passed as nullptr, means no bias. The check is needed because calling an
        // empty std::function throws.
        s[j] = acc / std::sqrt(double(d)) + (bias ? bias(h, i, j) : 0.0);
        m = std::max(m, s[j]);
      }
      double sum = 0;
      // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow and sum is at
      // least 1. The assignment also stores the unnormalised weight for the loop below.
      for (double& e : s) sum += (e = std::exp(e - m));
      for (std::size_t c = 0; c < d; ++c) {
        double acc = 0;
        for (std::size_t j = 0; j < nk; ++j) acc += s[j] / sum * v[j][h * d + c];
        o[i][h * d + c] = acc;
      }
    }
  return linear(o, p, prefix + "." + out, w);
}

// Causal self-attention of the text encoder: position i may look at j only when j is not later
// than i and holds a real token. With the mask {1, 1, 0}, position 2 sees 0 and 1 but not itself.
Rows attention(const Rows& x, const segment::testing::RandomProvider& p, const std::string& prefix,
               std::size_t heads, const std::vector<bool>& mask) {
  return attend(x, x, x, p, prefix, heads,
                [&](std::size_t, std::size_t i, std::size_t j) { return j <= i && mask[j] ? 0.0 : double(kLowest); },
                "out_proj");
}

std::vector<double> flat(const Rows& x) {
  std::vector<double> out;
  for (const auto& r : x) out.insert(out.end(), r.begin(), r.end());
  return out;
}

// The two leading dimensions of the bias are 1, so at(i * 32 + j) addresses row i, key j directly.
TEST(TextEncoder, CausalBiasNeverLooksAtFillPositions) {
  auto bias = segment::clip::causal_bias({true, true, true}).to_vec();
  EXPECT_EQ(bias, (std::vector<float>{0, kLowest, kLowest, 0, 0, kLowest, 0, 0, 0}));
  EXPECT_FALSE(std::isinf(bias[1]));
  // An empty prompt: start and end open, every later row sees only them.
  std::vector<bool> mask(32, false);
  mask[0] = mask[1] = true;
  auto empty = segment::clip::causal_bias(mask);
  ASSERT_EQ(empty.shape(), (segment::tensor::Shape{1, 1, 32, 32}));
  for (std::size_t i = 2; i < 32; ++i)
    for (std::size_t j = 0; j < 32; ++j) EXPECT_EQ(empty.at(i * 32 + j), j < 2 ? 0.0f : kLowest) << i << " " << j;
  // A mask without positions is a caller's mistake and panics instead of returning an error value.
  EXPECT_THROW(segment::clip::causal_bias({}), base::Panic);
}

// Loads an encoder, runs a prompt, and repeats the computation from the provider's tensors. The
// provider is shared with the loader, so both sides use the same weights.
TEST(TextEncoder, EqualsAPlainReferenceAndChecksItsInput) {
  auto sizes = segment::testing::tiny_sizes();
  sizes.text_layers = 2;
  auto p = std::make_shared<segment::testing::RandomProvider>(5);
  segment::weights::Source src(p, "text");
  auto enc = segment::clip::TextEncoder::load(src, sizes);
  ASSERT_TRUE(enc) << enc.error().display();
  // The request order is part of what is pinned here: the layers come first and the final norm
  // last, with the embeddings in between.
  EXPECT_EQ(p->asked.front().first, "text.encoder.layers.0.layer_norm1.weight");
  EXPECT_EQ(p->asked.back().first, "text.final_layer_norm.bias");
  segment::tokenizer::Tokenizer tok(segment::tokenizer::Tokenizer::parse_vocab(segment::testing::kTinyVocab).value(),
                                    segment::testing::kTinyMerges);
  auto tokens = tok.encode("a dog, the sky");
  auto got = enc->forward(tokens.ids, tokens.mask);
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_EQ(got->shape(), (segment::tensor::Shape{1, 32, 16}));

  Rows table = weights_of(*p, "text.embeddings.token_embedding.weight", segment::clip::kVocab, 16);
  Rows pos = weights_of(*p, "text.embeddings.position_embedding.weight", 32, 16);
  // Input rows are the token's table row plus the row of its position, added without scaling.
  Rows x(32);
  for (std::size_t i = 0; i < 32; ++i) {
    x[i] = table[tokens.ids[i]];
    for (std::size_t c = 0; c < 16; ++c) x[i][c] += pos[i][c];
  }
  for (std::size_t l = 0; l < 2; ++l) {
    const std::string pre = "text.encoder.layers." + std::to_string(l);
    // Pre-norm layout: the norm feeds the sublayer, while the residual adds to the unnormalised x.
    // Norming the sum instead would give different numbers.
    x = add(x, attention(layer_norm(x, *p, pre + ".layer_norm1"), *p, pre + ".self_attn", 2, tokens.mask));
    Rows h = linear(layer_norm(x, *p, pre + ".layer_norm2"), *p, pre + ".mlp.fc1", 32);
    // Exact GELU through erf, not the tanh approximation. For v = 1 it gives 0.5 * (1 + 0.6827) =
    // 0.841.
    for (auto& r : h)
      for (double& v : r) v = 0.5 * v * (1 + std::erf(v / std::sqrt(2.0)));
    x = add(x, linear(h, *p, pre + ".mlp.fc2", 16));
  }
  expect_close(got->to_vec(), flat(layer_norm(x, *p, "text.final_layer_norm")), 1e-4, "text encoder");
  EXPECT_EQ(enc->forward(tokens.ids, tokens.mask)->to_vec(), got->to_vec()) << "the same floats twice";

  // Prompts that differ only after the 30th content token are cut alike.
  std::string long_a, long_b;
  for (int i = 0; i < 30; ++i) long_a += "dog ";
  // The copy is taken before "cat" is appended, so both prompts share thirty words and differ in
  // the thirty-first. Equal outputs show that the extra word never reaches the encoder.
  long_b = long_a + "sky";
  long_a += "cat";
  auto a = tok.encode(long_a), b = tok.encode(long_b);
  EXPECT_EQ(enc->forward(a.ids, a.mask)->to_vec(), enc->forward(b.ids, b.mask)->to_vec());

  struct Case {
    std::vector<std::uint32_t> ids;
    std::vector<bool> mask;
    std::string error;
  };
  // The first case passes the token lookup and fails when 31 rows meet the 32 position rows. The
  // second uses the first id past the end of the table. Both must come back as error values, not
  // as a panic.
  const Case cases[] = {
      {std::vector<std::uint32_t>(31, 1), std::vector<bool>(31, true),
       "shape mismatch in broadcast_add, lhs: [1, 31, 16], rhs: [1, 32, 16]"},
      {std::vector<std::uint32_t>(32, 49408), std::vector<bool>(32, true), "index 49408 out of range for the token table"},
  };
  for (const auto& c : cases) EXPECT_EQ(enc->forward(c.ids, c.mask).error().display(), c.error);

  // A file without the final norm's bias fails the load though every layer loaded.
  auto missing = std::make_shared<segment::testing::RandomProvider>(5);
  (void)segment::clip::TextEncoder::load(segment::weights::Source(missing, "text"), sizes).value();
  // The load above ran just to make the provider create its tensors. Taking one out before writing
  // gives a file that is complete but for this name.
  missing->made.erase("text.final_layer_norm.bias");
  base::testing::TempDir dir("segment-clip");
  segment::testing::write_file(dir / "m.safetensors", segment::testing::safetensors_bytes(missing->made));
  auto file = segment::weights::Weights::open(dir / "m.safetensors").value();
  auto failed = segment::clip::TextEncoder::load(segment::Sam3::vb(file).pp("text"), sizes);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "SAM 3 model: missing tensor `text.final_layer_norm.bias`");
}

// A tiny detector with its weights, and the features of a random backbone
// output of the tiny grid (4 × 4).
struct TinyDetector {
  // Members are initialised in the order they are declared: d needs both sizes and p, so it has to
  // stay below them. p is kept because the references read the detector's weights from it.
  segment::Sizes sizes = segment::testing::tiny_sizes();
  std::shared_ptr<segment::testing::RandomProvider> p = std::make_shared<segment::testing::RandomProvider>(7);
  det::Detector d = det::Detector::load(segment::weights::Source(p, "detector_model"), sizes).value();
  Tensor backbone = Tensor({1, 32, 4, 4}, segment::testing::random_values(9, 32 * 16, 1.0f));
};

// Pins the names, order and shapes the loader requests. A renamed or misshaped weight would
// otherwise surface only with a real model file.
TEST(Detector, AsksForItsWeightsInOrder) {
  TinyDetector t;
  const auto& asked = t.p->asked;
  // Gives the position of the first request for a name. ADD_FAILURE is used because ASSERT macros
  // need a function returning void, and this lambda returns an index.
  auto index_of = [&](const std::string& name) {
    for (std::size_t i = 0; i < asked.size(); ++i)
      if (asked[i].first == name) return i;
    ADD_FAILURE() << "not asked for: " << name;
    return asked.size();
  };
  EXPECT_EQ(asked.front().first, "detector_model.detr_encoder.layers.0.layer_norm1.weight");
  EXPECT_EQ(asked.back().first, "detector_model.mask_decoder.mask_embedder.layers.2.bias");
  // Neighbours in this list are compared pairwise, which fixes the order of the whole chain. Other
  // weights may lie between two entries. Layers are requested before the embeddings and heads of
  // their module, and the pixel decoder's convolutions before its norms.
  const char* order[] = {
      "detector_model.detr_encoder.layers.0.self_attn.q_proj.weight",
      "detector_model.detr_encoder.layers.0.mlp.fc2.bias",
      "detector_model.detr_decoder.layers.0.self_attn.o_proj.weight",
      "detector_model.detr_decoder.layers.1.mlp_layer_norm.bias",
      "detector_model.vision_encoder.neck.fpn_layers.0.scale_layers.0.weight",
      "detector_model.text_encoder.text_model.encoder.layers.0.self_attn.q_proj.weight",
      "detector_model.text_encoder.text_model.embeddings.token_embedding.weight",
      "detector_model.text_projection.weight",
      "detector_model.detr_decoder.output_layer_norm.weight",
      "detector_model.detr_decoder.box_head.layer3.weight",
      "detector_model.detr_decoder.query_embed.weight",
      "detector_model.detr_decoder.box_rpb_embed_y.layer2.bias",
      "detector_model.dot_product_scoring.query_proj.bias",
      "detector_model.mask_decoder.prompt_cross_attn.o_proj.bias",
      "detector_model.mask_decoder.pixel_decoder.conv_layers.2.bias",
      "detector_model.mask_decoder.pixel_decoder.norms.0.weight",
      "detector_model.mask_decoder.instance_projection.weight",
  };
  for (std::size_t i = 1; i < std::size(order); ++i) EXPECT_LT(index_of(order[i - 1]), index_of(order[i])) << order[i];
  struct Shape {
    const char* name;
    segment::tensor::Shape shape;
  };
  // Linear weights are (out, in). The reference point head takes 32 inputs because a box has 4
  // coordinates of 8 sine values each, and the box bias network has 8 outputs, one per attention
  // head. The leading 6 is the query count.
  for (const auto& s : {Shape{"detector_model.detr_decoder.box_head.layer3.weight", {4, 16}},
                        Shape{"detector_model.detr_decoder.reference_points.weight", {6, 4}},
                        Shape{"detector_model.detr_decoder.presence_token.weight", {1, 16}},
                        Shape{"detector_model.detr_decoder.ref_point_head.layer1.weight", {16, 32}},
                        Shape{"detector_model.detr_decoder.box_rpb_embed_x.layer2.weight", {8, 16}},
                        Shape{"detector_model.text_projection.weight", {16, 16}},
                        Shape{"detector_model.dot_product_scoring.text_mlp.layer1.weight", {32, 16}},
                        Shape{"detector_model.mask_decoder.pixel_decoder.conv_layers.0.weight", {16, 16, 3, 3}},
                        Shape{"detector_model.mask_decoder.instance_projection.weight", {16, 16, 1, 1}}})
    EXPECT_EQ(asked.at(index_of(s.name)).second, s.shape) << s.name;

  // Another query count is refused with the reader's shape text.
  base::testing::TempDir dir("segment-detector");
  // A copy, so the replaced tensor does not change the provider that t still holds.
  auto made = t.p->made;
  made.insert_or_assign("detector_model.detr_decoder.query_embed.weight", Tensor::zeros({3, 16}));
  segment::testing::write_file(dir / "m.safetensors", segment::testing::safetensors_bytes(made));
  auto file = segment::weights::Weights::open(dir / "m.safetensors").value();
  auto failed = det::Detector::load(segment::Sam3::vb(file).pp("detector_model"), t.sizes);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "shape mismatch for detector_model.detr_decoder.query_embed.weight: expected [6, 16], got [3, 16]");
}

// Checks the two box encodings against their formulas. The full prediction test takes both from
// the detector itself, so this is where they are verified.
TEST(Detector, BoxSineAndRelativeBiasEqualTheirDefinitions) {
  TinyDetector t;
  struct Scale {
    float d;
    float want;
  };
  // The scale is sign(d) * log2(8|d| + 1) / 3. For 0.125 that is log2(2) / 3 = 1/3, and for 0.875
  // it is log2(8) / 3 = 1.
  for (auto c : {Scale{0.0f, 0.0f}, Scale{0.125f, 1.0f / 3}, Scale{-0.125f, -1.0f / 3}, Scale{0.875f, 1.0f}})
    EXPECT_NEAR(det::rpb_scale(c.d), c.want, 1e-6) << c.d;

  Tensor boxes({1, 2, 4}, {0.1f, 0.5f, 0.4f, 0.2f, 0.7f, 0.3f, 0.2f, 0.6f});
  auto sine = t.d.box_sine(boxes);
  ASSERT_EQ(sine.shape(), (segment::tensor::Shape{1, 2, 32}));
  // The encoding puts y before x, then width and height, while the box stores x first.
  const std::size_t order[4] = {1, 0, 2, 3};
  for (std::size_t n = 0; n < 2; ++n)
    for (std::size_t part = 0; part < 4; ++part)
      for (std::size_t k = 0; k < 8; ++k) {
        // Sine and cosine neighbours share a divisor, because k / 2 is an integer division: k = 0
        // and 1 use 1, then 10, 100 and 1000. For the first box's y of 0.5 the angle at k = 0 is
        // pi, so the first two values are about 0 and -1.
        double dim = std::pow(10000.0, double(2 * (k / 2)) / 8.0);
        double a = boxes.at(n * 4 + order[part]) * 2 * std::numbers::pi / dim;
        EXPECT_NEAR(sine.at((n * 4 + part) * 8 + k), k % 2 == 0 ? std::sin(a) : std::cos(a), 1e-5);
      }

  // The bias: presence row zero, then per head ey[q, y] + ex[q, x] over the
  // log-scaled offsets from the box corners to the cell corners i / S.
  Tensor refs({1, 6, 4}, segment::testing::random_values(3, 24, 0.5f));
  refs = segment::tensor::add_scalar(refs, 0.5f);
  // The bias is shaped (1, heads, 1 + queries, cells), so a side of 3 with 6 queries gives 8 heads
  // of 7 rows by 9 cells. The extra row belongs to the presence token.
  const std::size_t S = 3;
  auto bias = t.d.rpb(refs, S);
  ASSERT_EQ(bias.shape(), (segment::tensor::Shape{1, 8, 7, 9}));
  // Recomputes one head's output of a two-layer network whose two inputs are the scaled offsets to
  // the near and far edge of the box on one axis.
  auto mlp = [&](const std::string& prefix, double a, double b, std::size_t head) {
    Rows x = {{a, b}};
    Rows h = linear(x, *t.p, prefix + ".layer1", 16);
    for (double& v : h[0]) v = std::max(v, 0.0);
    return linear(h, *t.p, prefix + ".layer2", 8)[0][head];
  };
  // Natural logarithms suffice here, since the ratio of two logarithms is the same in any base.
  auto scale = [](double d) {
    double x = 8 * d;
    return (x > 0 ? 1 : x < 0 ? -1 : 0) * std::log(std::fabs(x) + 1) / std::log(8.0);
  };
  for (std::size_t h = 0; h < 8; ++h) {
    // One head covers 7 * 9 = 63 values, and its first 9 are the presence row. These must be
    // exactly zero, not merely close.
    for (std::size_t cell = 0; cell < 9; ++cell) EXPECT_EQ(bias.at(h * 63 + cell), 0.0f);
    for (std::size_t q = 0; q < 6; ++q) {
      double cx = refs.at(q * 4), cy = refs.at(q * 4 + 1), w = refs.at(q * 4 + 2), hh = refs.at(q * 4 + 3);
      double x0 = cx - w / 2, x1 = cx + w / 2, y0 = cy - hh / 2, y1 = cy + hh / 2;
      for (std::size_t y = 0; y < S; ++y)
        for (std::size_t x = 0; x < S; ++x) {
          // Offsets run from the cell's corner, not its centre: with S = 3 the positions are 0,
          // 1/3 and 2/3.
          double cyc = double(y) / S, cxc = double(x) / S;
          double want = mlp("detector_model.detr_decoder.box_rpb_embed_y", scale(cyc - y0), scale(cyc - y1), h) +
                        mlp("detector_model.detr_decoder.box_rpb_embed_x", scale(cxc - x0), scale(cxc - x1), h);
          // The + 1 skips the presence row. For h = 1, q = 0, y = 1, x = 2 the index is (7 + 0 +
          // 1) * 9 + 5 = 77.
          EXPECT_NEAR(bias.at((h * 7 + q + 1) * 9 + y * S + x), want, 1e-4);
        }
    }
  }
}

TEST(Detector, PixelDecoderBlocksEqualTheirDefinitions) {
  // Group norm: each group of channels normalised over its cells together.
  const std::size_t C = 4, H = 2, W = 3, groups = 2;
  Tensor x({1, C, H, W}, segment::testing::random_values(12, C * H * W, 2.0f));
  Tensor w({C}, {1.5f, -0.5f, 2.0f, 1.0f}), b({C}, {0.1f, 0.2f, -0.3f, 0.0f});
  std::vector<double> want(C * H * W);
  for (std::size_t g = 0; g < groups; ++g) {
    // Channels of a group are adjacent in memory, so a group is one run of 4 / 2 * 2 * 3 = 12
    // values and the second starts at 12.
    const std::size_t n = C / groups * H * W, start = g * n;
    double mean = 0, var = 0;
    for (std::size_t i = 0; i < n; ++i) mean += x.at(start + i);
    mean /= double(n);
    for (std::size_t i = 0; i < n; ++i) var += (x.at(start + i) - mean) * (x.at(start + i) - mean);
    var /= double(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Mean and variance belong to the group, but scale and shift to the channel. Flat index 17
      // lies in group 1 and channel 17 / 6 = 2.
      const std::size_t c = (start + i) / (H * W);
      want[start + i] = (x.at(start + i) - mean) / std::sqrt(var + 1e-5) * w.at(c) + b.at(c);
    }
  }
  expect_close(segment::tensor::group_norm(x, groups, w, b, 1e-5).to_vec(), want, 1e-6, "group norm");
  // Nearest resampling to a size: cell ⌊y·H/oh⌋, ⌊x·W/ow⌋.
  auto up = segment::tensor::upsample_nearest_to(Tensor({1, 1, 2, 2}, {1, 2, 3, 4}), 4, 3);
  EXPECT_EQ(up.to_vec(), (std::vector<float>{1, 1, 2, 1, 1, 2, 3, 3, 4, 3, 3, 4}));
  EXPECT_EQ(segment::tensor::upsample_nearest_to(x, 4, 6).to_vec(), segment::tensor::upsample_nearest2d(x, 2).to_vec());
}

TEST(Detector, MergeKeepsTheMatchingQueries) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Three queries with planes of two pixels: {1, NaN}, {5, 2} and {-1, NaN}. Merging takes the
  // larger value per pixel, so the expected logits below reveal which queries were kept.
  auto output = [&](std::vector<float> scores, float presence) {
    det::Output o;
    o.scores = std::move(scores);
    o.presence = presence;
    o.masks = Tensor({3, 1, 2}, {1, nan, 5, 2, -1, nan});
    return o;
  };
  struct Case {
    const char* what;
    std::vector<float> scores;
    float presence, threshold;
    // No value means that merge succeeds and finds nothing, which is different from an error. A
    // score of 0 marks a case whose score is not compared.
    std::optional<std::vector<float>> logits;
    float score;
  };
  const float logit_half = 0.0f;  // σ(0) · σ(10) just under 0.5
  const float s12 = 1.0f / (1.0f + std::exp(-12.0f)) / (1.0f + std::exp(-10.0f));
  // A query's score is the sigmoid of its logit times the sigmoid of the presence. In the first
  // case that is 0.5 * 1, equal to the threshold, so it shows the comparison is strict. In the NaN
  // case queries 0 and 2 stay: max(1, -1) = 1, and the second pixel is NaN on both sides. Keeping
  // all three gives 5 and 2, since a NaN yields to a number.
  const Case cases[] = {
      {"equal to the threshold is dropped", {logit_half, -12, -12}, 1e9f, 0.5f, std::nullopt, 0},
      {"low presence suppresses all", {12, 12, 12}, -10, 0.5f, std::nullopt, 0},
      {"one kept plane unchanged", {-12, 12, -12}, 10, 0.5f, std::vector<float>{5, 2}, s12},
      {"NaN gives the other side", {12, -12, 12}, 10, 0.5f, std::vector<float>{1, nan}, s12},
      {"negative threshold keeps all", {-12, -12, -12}, -10, -1.0f, std::vector<float>{5, 2}, 0},
  };
  for (const auto& c : cases) {
    auto merged = det::merge(output(c.scores, c.presence), c.threshold);
    ASSERT_TRUE(merged) << c.what;
    ASSERT_EQ(merged->has_value(), c.logits.has_value()) << c.what;
    if (!c.logits) continue;
    ASSERT_EQ((*merged)->logits.size(), c.logits->size()) << c.what;
    for (std::size_t i = 0; i < c.logits->size(); ++i) {
      const float got = (*merged)->logits[i], want = (*c.logits)[i];
      // NaN never compares equal, not even to itself, so it needs its own check.
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << c.what;
      } else {
        EXPECT_EQ(got, want) << c.what;
      }
    }
    if (c.score > 0) {
      EXPECT_FLOAT_EQ((*merged)->score, c.score) << c.what;
    }
  }
  // Kept queries beyond the mask planes are reported, not dropped.
  auto short_masks = output({12, 12, 12, 12}, 10);
  EXPECT_EQ(det::merge(short_masks, 0.5f).error().display(), "SAM 3 model: mask plane 3 of [3, 1, 2] cannot be read");
}

TEST(Detector, PredictsEveryQueryAndSaysWhatIsMissing) {
  TinyDetector t;
  auto f = t.d.features(t.backbone);
  ASSERT_TRUE(f) << f.error().display();
  ASSERT_EQ(f->levels.size(), 3u);
  EXPECT_EQ(f->side, 4u);
  EXPECT_EQ(f->tokens.shape(), (segment::tensor::Shape{1, 16, 16}));
  // tokens are the last level row by row; pos the sine grid likewise.
  EXPECT_EQ(f->tokens.at(5 * 16 + 3), f->levels[2].at(3 * 16 + 5));
  EXPECT_EQ(f->pos.at(5 * 16 + 3), segment::nn::sine_grid(4, 4, 8).at(3 * 16 + 5));
  // The form of an empty prompt: a start token, then end tokens, with just the first two positions
  // open.
  std::vector<bool> mask(32, false);
  mask[0] = mask[1] = true;
  std::vector<std::uint32_t> ids(32, 49407);
  ids[0] = 49406;
  auto out = t.d.predict(*f, ids, mask);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->scores.size(), 6u);
  EXPECT_EQ(out->boxes.size(), 6u);
  EXPECT_EQ(out->masks.shape(), (segment::tensor::Shape{6, 16, 16}));
  EXPECT_EQ(out->text.shape(), (segment::tensor::Shape{1, 32, 16}));
  // Score logits are clamped to 12 on either side and the presence to 10.
  for (float s : out->scores) EXPECT_TRUE(s >= -12 && s <= 12);
  EXPECT_TRUE(out->presence >= -10 && out->presence <= 10);
  // Boxes come out as corners, so the left edge may not exceed the right one.
  for (const auto& b : out->boxes) EXPECT_LE(b[0], b[2]);
  auto again = t.d.predict(*f, ids, mask);
  EXPECT_EQ(again->masks.to_vec(), out->masks.to_vec()) << "the same floats twice";
  // A mask of no real token pools to zero rather than dividing by zero.
  auto closed = t.d.predict(*f, ids, std::vector<bool>(32, false));
  ASSERT_TRUE(closed);
  for (float s : closed->scores) EXPECT_TRUE(std::isfinite(s));

  auto two = *f;
  two.levels.pop_back();
  EXPECT_EQ(t.d.predict(two, ids, mask).error().display(), "SAM 3 model: detector levels");
  // The mask head is changed in place from here on, so the healthy predictions have to come
  // earlier. The last check loads a fresh detector instead.
  t.d.mask_head().conv_layers.resize(1);
  EXPECT_EQ(t.d.predict(*f, ids, mask).error().display(), "SAM 3 model: pixel decoder");
  t.d.mask_head().norms.clear();
  EXPECT_EQ(t.d.predict(*f, ids, mask).error().display(), "SAM 3 model: pixel decoder");
  auto no_layers = t.sizes;
  no_layers.detector_decoder_layers = 0;
  // Loading without decoder layers succeeds; the error appears at prediction, which would have no
  // query states to work with.
  auto bare = det::Detector::load(segment::weights::Source(t.p, "detector_model"), no_layers).value();
  EXPECT_EQ(bare.predict(*f, ids, mask).error().display(), "SAM 3 model: decoder has no layers");
}

// Reads a (1, n, w) tensor as rows. The batch dimension does not enter the index, so it must be 1.
Rows rows_of(const Tensor& t, std::size_t n, std::size_t w) {
  Rows out(n, std::vector<double>(w));
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < w; ++c) out[r][c] = t.at(r * w + c);
  return out;
}

Rows relu(Rows x) {
  for (auto& r : x)
    for (double& v : r) v = std::max(v, 0.0);
  return x;
}

// decoder_mlp: layer1, layer2, … of the widths given, ReLU between.
Rows decoder_mlp(Rows x, const segment::testing::RandomProvider& p, const std::string& prefix,
                 std::vector<std::size_t> widths) {
  for (std::size_t i = 0; i < widths.size(); ++i) {
    // Layer names count from 1 here, whereas the mask embedder's count from 0 and so cannot use
    // this helper.
    x = linear(x, p, prefix + ".layer" + std::to_string(i + 1), widths[i]);
    if (i + 1 < widths.size()) x = relu(x);
  }
  return x;
}

// The way back from rows to a batch of one, rounded to 32 bits, so that reference boxes can be
// handed to the detector's own box functions.
Tensor tensor_of(const Rows& x) {
  std::vector<float> v;
  for (const auto& r : x)
    for (double d : r) v.push_back(static_cast<float>(d));
  return Tensor({1, x.size(), x.front().size()}, std::move(v));
}

// Planes: (C, H, W) maps in 64-bit floats.
using Planes = std::vector<std::vector<std::vector<double>>>;

Planes planes_of(const Tensor& t) {
  const std::size_t C = t.dim(1), H = t.dim(2), W = t.dim(3);
  Planes out(C, std::vector<std::vector<double>>(H, std::vector<double>(W)));
  for (std::size_t c = 0; c < C; ++c)
    for (std::size_t y = 0; y < H; ++y)
      for (std::size_t x = 0; x < W; ++x) out[c][y][x] = t.at((c * H + y) * W + x);
  return out;
}

// Convolution with stride 1 that keeps height and width. k must be odd, so that k / 2 cells of
// padding lie on each side. The output channel count is read from the bias length.
Planes conv(const Planes& x, const segment::testing::RandomProvider& p, const std::string& prefix, std::size_t k) {
  const std::size_t C = x.size(), H = x[0].size(), W = x[0][0].size();
  auto w = p.made.at(prefix + ".weight").to_vec();
  auto b = vec_of(p, prefix + ".bias");
  const std::size_t co = b.size();
  // Signed, because offsets and source positions go below zero and would wrap around as
  // std::size_t.
  const long r = long(k / 2);
  Planes out(co, std::vector<std::vector<double>>(H, std::vector<double>(W)));
  for (std::size_t o = 0; o < co; ++o)
    for (std::size_t y = 0; y < H; ++y)
      for (std::size_t xx = 0; xx < W; ++xx) {
        double acc = b[o];
        for (std::size_t c = 0; c < C; ++c)
          for (long dy = -r; dy <= r; ++dy)
            for (long dx = -r; dx <= r; ++dx) {
              long sy = long(y) + dy, sx = long(xx) + dx;
              // Skipping cells outside the map is the same as padding with zeros.
              if (sy < 0 || sx < 0 || sy >= long(H) || sx >= long(W)) continue;
              // The weight is laid out as (out, in, row, column). With 16 inputs and k = 3, the
              // centre of output 1, input 0 is (16 * 3 + 1) * 3 + 1 = 148.
              acc += x[c][sy][sx] * w[((o * C + c) * k + std::size_t(dy + r)) * k + std::size_t(dx + r)];
            }
        out[o][y][xx] = acc;
      }
  return out;
}

// Group norm with 8 groups followed by ReLU in one pass. The channel count must be a multiple of
// 8; the tiny model's 16 give 2 channels per group.
Planes group_norm_relu(Planes x, const segment::testing::RandomProvider& p, const std::string& prefix) {
  auto w = vec_of(p, prefix + ".weight"), b = vec_of(p, prefix + ".bias");
  const std::size_t C = x.size(), per = C / 8;
  for (std::size_t g = 0; g < 8; ++g) {
    double mean = 0, var = 0, n = 0;
    for (std::size_t c = g * per; c < (g + 1) * per; ++c)
      for (const auto& row : x[c])
        for (double v : row) mean += v, n += 1;
    mean /= n;
    for (std::size_t c = g * per; c < (g + 1) * per; ++c)
      for (const auto& row : x[c])
        for (double v : row) var += (v - mean) * (v - mean);
    var /= n;
    for (std::size_t c = g * per; c < (g + 1) * per; ++c)
      for (auto& row : x[c])
        for (double& v : row) v = std::max((v - mean) / std::sqrt(var + 1e-5) * w[c] + b[c], 0.0);
  }
  return x;
}

// The detector's prediction by its definition, in 64-bit floats, on the
// tiny detector (one encoder and two decoder layers, 8 heads of 2).
TEST(Detector, PredictionEqualsAPlainReference) {
  // The feature maps, box_sine and rpb are taken from the detector, and the text states from a
  // separately loaded encoder. Everything after them is recomputed here, so a failure below points
  // at the projection, the transformer layers or the heads.
  TinyDetector t;
  const auto& p = *t.p;
  auto f = t.d.features(t.backbone).value();
  segment::tokenizer::Tokenizer tok(segment::tokenizer::Tokenizer::parse_vocab(segment::testing::kTinyVocab).value(),
                                    segment::testing::kTinyMerges);
  auto tokens = tok.encode("the dog");
  auto out = t.d.predict(f, tokens.ids, tokens.mask);
  ASSERT_TRUE(out) << out.error().display();

  // N counts the cells of the 4 by 4 grid and Q the queries; H is the number of attention heads,
  // not a height.
  const std::size_t w = 16, S = 4, N = S * S, Q = 6, H = 8;
  const std::string D = "detector_model.";
  // Loads a second encoder from the same provider under the detector's prefix. This relies on a
  // name requested again yielding the same tensor.
  auto encoder = segment::clip::TextEncoder::load(segment::weights::Source(t.p, D + "text_encoder.text_model"),
                                                  t.sizes).value();
  Rows text = linear(rows_of(encoder.forward(tokens.ids, tokens.mask).value(), 32, w), p, D + "text_projection", w);
  expect_close(out->text.to_vec(), flat(text), 1e-5, "projected text");
  // Closes the prompt's padding for any head and query; unlike in the text encoder there is no
  // causal limit.
  const Bias pad = [&](std::size_t, std::size_t, std::size_t j) { return tokens.mask[j] ? 0.0 : double(kLowest); };

  Rows x = rows_of(f.tokens, N, w), pos = rows_of(f.pos, N, w);
  {
    const std::string l = D + "detr_encoder.layers.0";
    Rows h = layer_norm(x, p, l + ".layer_norm1");
    // Positions are added to queries and keys but not to values, so they steer where attention
    // looks without entering the content.
    Rows hp = add(h, pos);
    x = add(x, attend(hp, hp, h, p, l + ".self_attn", H, nullptr));
    h = layer_norm(x, p, l + ".layer_norm2");
    x = add(x, attend(h, text, text, p, l + ".cross_attn", H, pad));
    x = add(x, linear(relu(linear(layer_norm(x, p, l + ".layer_norm3"), p, l + ".mlp.fc1", 32)), p, l + ".mlp.fc2", w));
  }
  // The memory leaves the encoder layer without a final norm. Decoder keys carry the positions,
  // while values use the plain memory.
  const Rows memory = x, kpos = add(memory, pos);

  const std::string dec = D + "detr_decoder";
  Rows ref = weights_of(p, dec + ".reference_points.weight", Q, 4);
  // Reference points are learned as logits; the sigmoid turns them into centre, width and height
  // between 0 and 1.
  for (auto& r : ref)
    for (double& v : r) v = 1 / (1 + std::exp(-v));
  // The presence token is row 0 and the queries follow, giving 7 rows. The box bias rows and qpos
  // must keep the same order.
  Rows tgt = weights_of(p, dec + ".presence_token.weight", 1, w);
  for (const auto& r : weights_of(p, dec + ".query_embed.weight", Q, w)) tgt.push_back(r);
  Rows hs;
  double presence = 0;
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string l = dec + ".layers." + std::to_string(i);
    const Tensor ref_t = tensor_of(ref);
    // The presence token has no box, so its position is zero. The other rows are recomputed in
    // each layer because ref moves at the end of the loop.
    Rows qpos = {std::vector<double>(w, 0.0)};
    for (const auto& r : decoder_mlp(rows_of(t.d.box_sine(ref_t), Q, 2 * w), p, dec + ".ref_point_head", {w, w}))
      qpos.push_back(r);
    const Tensor rb = t.d.rpb(ref_t, S);
    const Bias box_bias = [&](std::size_t h, std::size_t q, std::size_t j) { return rb.at((h * (Q + 1) + q) * N + j); };
    Rows q = add(tgt, qpos);
    // The decoder normalises after the residual sum, the opposite of the encoder layer above. q is
    // then rebuilt before the next attention because tgt has changed.
    tgt = layer_norm(add(tgt, attend(q, q, tgt, p, l + ".self_attn", H, nullptr)), p, l + ".self_attn_layer_norm");
    q = add(tgt, qpos);
    tgt = layer_norm(add(tgt, attend(q, text, text, p, l + ".text_cross_attn", H, pad)), p,
                     l + ".text_cross_attn_layer_norm");
    q = add(tgt, qpos);
    tgt = layer_norm(add(tgt, attend(q, kpos, memory, p, l + ".vision_cross_attn", H, box_bias)), p,
                     l + ".vision_cross_attn_layer_norm");
    tgt = layer_norm(add(tgt, linear(relu(linear(tgt, p, l + ".mlp.fc1", 32)), p, l + ".mlp.fc2", w)), p,
                     l + ".mlp_layer_norm");
    // Row 0 is dropped, so the heads see queries only. After the loop hs holds the last layer's
    // states, which scoring and masks use.
    hs = layer_norm(Rows(tgt.begin() + 1, tgt.end()), p, dec + ".output_layer_norm");
    Rows delta = decoder_mlp(hs, p, dec + ".box_head", {w, w, 4});
    for (std::size_t r = 0; r < Q; ++r)
      for (std::size_t c = 0; c < 4; ++c) {
        // The box moves in logit space, so the result stays between 0 and 1 for any delta. The
        // floor of 1e-3 keeps the logit finite: 0.5 maps to 0, and 0 to log(0.001), about -6.9. A
        // delta of zero leaves 0.5 unchanged.
        double v = std::clamp(ref[r][c], 0.0, 1.0);
        double inv = std::log(std::max(v, 1e-3) / std::max(1 - v, 1e-3));
        ref[r][c] = 1 / (1 + std::exp(-(delta[r][c] + inv)));
      }
    // Overwritten in each round, so the last layer's value is the one compared. It is read from
    // the presence row, not from hs.
    presence = std::clamp(
        decoder_mlp(layer_norm(Rows{tgt[0]}, p, dec + ".presence_layer_norm"), p, dec + ".presence_head", {w, w, 1})[0][0],
        -10.0, 10.0);
  }
  EXPECT_NEAR(out->presence, presence, 1e-4);
  for (std::size_t q = 0; q < Q; ++q) {
    // Turns centre and size into corners: centre 0.5 with width 0.2 becomes 0.4 and 0.6.
    const double want[4] = {ref[q][0] - ref[q][2] / 2, ref[q][1] - ref[q][3] / 2, ref[q][0] + ref[q][2] / 2,
                            ref[q][1] + ref[q][3] / 2};
    for (std::size_t c = 0; c < 4; ++c) EXPECT_NEAR(out->boxes[q][c], want[c], 1e-5) << q;
  }

  const std::string dot = D + "dot_product_scoring";
  // The text network's output is added to its input before the norm.
  Rows tt = layer_norm(add(decoder_mlp(text, p, dot + ".text_mlp", {32, w}), text), p, dot + ".text_mlp_out_norm");
  Rows pooled(1, std::vector<double>(w, 0.0));
  double count = 0;
  for (std::size_t i = 0; i < 32; ++i)
    if (tokens.mask[i]) {
      count += 1;
      for (std::size_t c = 0; c < w; ++c) pooled[0][c] += tt[i][c];
    }
  // Mean over the real tokens alone. The lower bound of 1 leaves a zero vector when none is open.
  for (double& v : pooled[0]) v /= std::max(count, 1.0);
  Rows tp = linear(pooled, p, dot + ".text_proj", w), qp = linear(hs, p, dot + ".query_proj", w);
  std::vector<double> scores;
  for (std::size_t q = 0; q < Q; ++q) {
    double acc = 0;
    for (std::size_t c = 0; c < w; ++c) acc += qp[q][c] * tp[0][c];
    // The dot product is divided by 4, the square root of the width 16, before clamping.
    scores.push_back(std::clamp(acc / 4.0, -12.0, 12.0));
  }
  expect_close(out->scores, scores, 1e-4, "scores");

  const std::string md = D + "mask_decoder";
  // The image cells attend to the prompt once more before masks are built. The norm applies to the
  // query side only, and the sum uses the plain memory.
  Rows memory2 = add(memory, attend(layer_norm(memory, p, md + ".prompt_cross_attn_norm"), text, text, p,
                                    md + ".prompt_cross_attn", H, pad));
  Planes grid(w, std::vector<std::vector<double>>(S, std::vector<double>(S)));
  for (std::size_t c = 0; c < w; ++c)
    for (std::size_t y = 0; y < S; ++y)
      for (std::size_t xx = 0; xx < S; ++xx) grid[c][y][xx] = memory2[y * S + xx][c];
  // Goes from coarse to fine: level 1 first, then level 0, whose 16 by 16 cells set the size of
  // the masks. The coarsest level enters through grid.
  for (std::size_t stage = 0; stage < 2; ++stage) {
    Planes skip = planes_of(f.levels[1 - stage]);
    const std::size_t h = skip[0].size(), ww = skip[0][0].size(), gh = grid[0].size(), gw = grid[0][0].size();
    // Adds the grid enlarged by nearest cell. From 4 to 8 rows, y = 5 reads row 5 * 4 / 8 = 2;
    // multiplying before the integer division matters, as 4 / 8 alone would be 0.
    for (std::size_t c = 0; c < w; ++c)
      for (std::size_t y = 0; y < h; ++y)
        for (std::size_t xx = 0; xx < ww; ++xx) skip[c][y][xx] += grid[c][y * gh / h][xx * gw / ww];
    const std::string i = std::to_string(stage);
    grid = group_norm_relu(conv(skip, p, md + ".pixel_decoder.conv_layers." + i, 3), p, md + ".pixel_decoder.norms." + i);
  }
  Planes inst = conv(grid, p, md + ".instance_projection", 1);
  Rows e = hs;
  for (std::size_t i = 0; i < 3; ++i) {
    e = linear(e, p, md + ".mask_embedder.layers." + std::to_string(i), w);
    if (i < 2) e = relu(e);
  }
  std::vector<double> masks;
  for (std::size_t q = 0; q < Q; ++q)
    for (std::size_t y = 0; y < 16; ++y)
      for (std::size_t xx = 0; xx < 16; ++xx) {
        double acc = 0;
        // A mask logit is the dot product of the query's embedding and the cell's channels, with
        // no scaling or clamping.
        for (std::size_t c = 0; c < w; ++c) acc += e[q][c] * inst[c][y][xx];
        masks.push_back(acc);
      }
  expect_close(out->masks.to_vec(), masks, 1e-4, "mask logits");
}

// The whole text road on the tiny model: the detector and tokenizer are
// built on the first prompt, the photo's detector features made once, and
// a presence logit of −10 finds nothing.
TEST(Detector, TinyModelAnswersTextPrompts) {
  base::testing::TempDir dir("segment-text");
  auto provider = segment::testing::write_tiny_model(dir.path());
  auto sizes = segment::testing::tiny_sizes();
  auto model = segment::Sam3::load(dir.path(), sizes).value();
  std::vector<std::uint8_t> rgb(30 * 20 * 3);
  // A fixed, varied pattern, so the image is not flat and is the same in each run.
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 37 % 251);
  auto encoded = model.encode(rgb, 30, 20).value();
  auto dog = model.segment_text(encoded, "dog", 0.5f);
  ASSERT_TRUE(dog) << dog.error().display();
  // Two levels of result: the outer one tells whether the call failed, the inner one whether
  // something was found.
  ASSERT_TRUE(*dog);
  EXPECT_EQ((*dog)->logits.size(), 16u * 16u);
  // The product of sigmoid(4) and sigmoid(10) is about 0.98197, above 0.5 but below the 0.99 used
  // further down.
  EXPECT_NEAR((*dog)->score, 1.0 / (1 + std::exp(-4.0)) / (1 + std::exp(-10.0)), 1e-5);
  auto sky = model.segment_text(encoded, "sky", 0.5f);
  ASSERT_TRUE(sky && *sky);
  EXPECT_NE((*sky)->logits, (*dog)->logits);
  EXPECT_EQ(model.segment_text(encoded, "dog", 0.5f).value()->logits, (*dog)->logits);
  // Four prompts would not change this count: the features belong to the encoded photo, and a new
  // prompt reuses them.
  EXPECT_EQ(model.detector_feature_runs(), 1u) << "the photo's detector features are made once";
  EXPECT_FALSE(model.segment_text(encoded, "dog", 0.99f).value()) << "nothing passes a high threshold";

  // A presence logit of -10 caps any score at about 4.5e-5. The weights are rewritten on disk and
  // a new model is loaded to pick them up.
  segment::testing::set_detector_answer(*provider, sizes, -10.0f);
  segment::testing::write_file(dir / "model.safetensors", segment::testing::safetensors_bytes(provider->made));
  auto absent = segment::Sam3::load(dir.path(), sizes).value();
  auto e2 = absent.encode(rgb, 30, 20).value();
  auto none = absent.segment_text(e2, "dog", 0.5f);
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_FALSE(*none);

  // A failed build of the text parts is tried again on the next prompt.
  segment::testing::write_file(dir / "vocab.json", "[1]");
  auto broken = segment::Sam3::load(dir.path(), sizes).value();
  auto e3 = broken.encode(rgb, 30, 20).value();
  auto refused = broken.segment_text(e3, "dog", 0.5f);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("SAM 3 model: vocab.json: ")) << refused.error().display();
  segment::testing::write_file(dir / "vocab.json", segment::testing::kTinyVocab);
  // The same model and encoded photo are used again, so the earlier failure was not remembered.
  // This checks for the absence of an error, not for a find, as the weights on disk still carry
  // the low presence.
  EXPECT_TRUE(broken.segment_text(e3, "dog", 0.5f));
}

}  // namespace
