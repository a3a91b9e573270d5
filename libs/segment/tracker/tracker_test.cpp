/*
 * Checks the click decoder against slow reference code, and the whole model on tiny random
 * weights. plain_upscale works out one upscaling step in 64-bit floats; plain_decode rebuilds a
 * full decode from the weight source the Tracker loads. The latter reuses the library's attention,
 * upscale and choose_mask, so a change in one of those moves both sides alike; upscale and
 * choose_mask therefore have tests of their own. The later tests go through Sam3 with files in a
 * temporary directory, where encode comes first and the clicks and text prompt then share its
 * result.
 */
#include "segment/tracker/tracker.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/testing.hpp"
#include "segment/nn/nn.hpp"
#include "segment/sam3.hpp"
#include "segment/testing.hpp"
#include "segment/weights/weights.hpp"

namespace {

using segment::tracker::Click;

// With multimask true the choice is among masks 1 to 3 only: mask 0 has the top score of 0.9 in
// the tie rows and still loses. With multimask false, mask 0 is kept if it is stable enough, and
// otherwise the choice falls to masks 1 to 3.
TEST(ClickDecoder, ChoosesTheMaskByItsRule) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The 1s count as above both thresholds, the 0s only as above the lower one and the -1s as above
  // neither. So logits(980, 20, 5) has stability 980 / (980 + 20) = 0.98, and its last five values
  // drop out of the ratio.
  auto logits = [](std::size_t above, std::size_t near, std::size_t below) {
    std::vector<float> v(above, 1.0f);
    v.insert(v.end(), near, 0.0f);
    v.insert(v.end(), below, -1.0f);
    return v;
  };
  struct Case {
    const char* what;
    std::vector<float> s;
    bool multimask;
    std::vector<float> mask0;
    std::size_t chosen;
  };
  // The tie and NaN rows fit a scan in which a later mask takes over unless its score is strictly
  // lower: with NaN at 1, the 0.5 at 2 replaces it, and 0.4 < 0.5 leaves 2 standing. In the last
  // row the stability ratio has an empty denominator; that counts as stable, so 0 is expected
  // although mask 2 scores 0.9.
  const std::vector<Case> cases = {
      {"tie between 2 and 3 goes to 3", {0.9f, 0.5f, 0.7f, 0.7f}, true, {}, 3},
      {"tie between 1 and 2 goes to 2", {0.9f, 0.8f, 0.8f, 0.1f}, true, {}, 2},
      {"highest of 1-3", {0.1f, 0.9f, 0.2f, 0.3f}, true, {}, 1},
      {"NaN goes to the later mask", {0.9f, nan, 0.5f, 0.4f}, true, {}, 2},
      {"NaN last", {0.9f, 0.5f, 0.4f, nan}, true, {}, 3},
      {"stable at 0.98", {0.1f, 0.9f, 0.2f, 0.3f}, false, logits(980, 20, 5), 0},
      {"unstable at 979/1000", {0.1f, 0.9f, 0.2f, 0.3f}, false, logits(979, 21, 5), 1},
      {"nothing above -0.05", {0.1f, 0.2f, 0.9f, 0.3f}, false, logits(0, 0, 10), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(segment::tracker::choose_mask(c.s, c.multimask, c.mask0), c.chosen) << c.what;
}

// The upscaling step by its definition in 64-bit floats: the transposed
// 2 × 2 convolution of stride 2, its bias and the skip map, the layer norm
// over each pixel's channels when asked, then the exact GELU.
std::vector<double> plain_upscale(const std::vector<float>& x, std::size_t ci, std::size_t H, std::size_t W,
                                  const std::vector<float>& w, const std::vector<float>& b, std::size_t co,
                                  const std::vector<float>& skip, const segment::nn::LayerNorm* norm) {
  const std::size_t OH = 2 * H, OW = 2 * W;
  std::vector<double> v(co * OH * OW);
  for (std::size_t c = 0; c < co; ++c)
    for (std::size_t oy = 0; oy < OH; ++oy)
      for (std::size_t ox = 0; ox < OW; ++ox) {
        // Bias and skip go in before the norm and the GELU, so both of those act on the full sum.
        double acc = double(b[c]) + skip[(c * OH + oy) * OW + ox];
        // Stride equals kernel size, so the taps never overlap and each output pixel has a single
        // source pixel: output row 5 reads input row 5 / 2 = 2 with tap row 5 % 2 = 1.
        for (std::size_t i = 0; i < ci; ++i)
          acc += double(x[(i * H + oy / 2) * W + ox / 2]) * w[((i * co + c) * 2 + oy % 2) * 2 + ox % 2];
        v[(c * OH + oy) * OW + ox] = acc;
      }
  if (norm)
    for (std::size_t p = 0; p < OH * OW; ++p) {
      // The variance divides by co, not co - 1, and eps is added to it under the root. Channels of
      // one pixel lie OH * OW values apart because v is channel-first.
      double mean = 0, var = 0;
      for (std::size_t c = 0; c < co; ++c) mean += v[c * OH * OW + p] / double(co);
      for (std::size_t c = 0; c < co; ++c) var += (v[c * OH * OW + p] - mean) * (v[c * OH * OW + p] - mean) / double(co);
      for (std::size_t c = 0; c < co; ++c) {
        double& e = v[c * OH * OW + p];
        e = (e - mean) / std::sqrt(var + norm->eps) * norm->weight.at(c) + norm->bias.at(c);
      }
    }
  for (double& e : v) e = 0.5 * e * (1 + std::erf(e / std::sqrt(2.0)));
  return v;
}

// Runs both input layouts with and without the norm, and compares each result with plain_upscale
// on the same random values.
TEST(ClickDecoder, UpscalingStepsMatchTheirDefinition) {
  using segment::tensor::Tensor;
  // 300 columns make bands of one input row, so five rows cross four band
  // edges; 7 columns fit the whole map in one band.
  struct Case {
    const char* what;
    std::size_t H, W;
    bool tokens, norm;
  };
  const std::vector<Case> cases = {{"map, banded", 5, 300, false, false},
                                   {"tokens, banded, normed", 5, 300, true, true},
                                   {"map, one band, normed", 3, 7, false, true},
                                   {"tokens, one band", 3, 7, true, false}};
  // The two channel counts differ, so a weight read with its first two axes swapped cannot give
  // the right values by chance.
  const std::size_t ci = 5, co = 3;
  for (const auto& c : cases) {
    // Each tensor has its own seed, so that no two of them hold the same random sequence.
    auto x = segment::testing::random_values(1, ci * c.H * c.W, 1.0f);
    auto w = segment::testing::random_values(2, ci * co * 4, 0.5f);
    auto b = segment::testing::random_values(3, co, 0.5f);
    auto skip = segment::testing::random_values(4, co * 4 * c.H * c.W, 1.0f);
    segment::nn::LayerNorm norm{Tensor({co}, segment::testing::random_values(5, co, 1.0f)),
                                Tensor({co}, segment::testing::random_values(6, co, 0.5f)), 1e-6};
    Tensor in = Tensor({1, ci, c.H, c.W}, x);
    // Only the copy given to upscale becomes token rows (1, H·W, ci). x itself stays
    // channel-first, which is the layout plain_upscale indexes.
    if (c.tokens) in = in.reshape({1, ci, c.H * c.W}).transpose(1, 2);
    auto got = segment::tracker::upscale(in, c.tokens, c.H, c.W, Tensor({ci, co, 2, 2}, w), Tensor({co}, b),
                                         Tensor({1, co, 2 * c.H, 2 * c.W}, skip), c.norm ? &norm : nullptr);
    ASSERT_EQ(got.shape(), (segment::tensor::Shape{1, co, 2 * c.H, 2 * c.W})) << c.what;
    auto want = plain_upscale(x, ci, c.H, c.W, w, b, co, skip, c.norm ? &norm : nullptr);
    // The error is measured against the largest expected value, since single outputs can be close
    // to zero. Starting the peak at 1e-12 keeps the division defined even if every expected value
    // were zero.
    double worst = 0, peak = 1e-12;
    for (std::size_t i = 0; i < want.size(); ++i) {
      worst = std::max(worst, std::fabs(got.at(i) - want[i]));
      peak = std::max(peak, std::fabs(want[i]));
    }
    EXPECT_LE(worst / peak, 1e-5) << c.what;
  }
}

// The click decode as the plain composition of its blocks, straight from
// the weights: the two-way layers, the final attention, the upscaling path
// and all four mask heads, as the model defines them.
segment::tracker::Prediction plain_decode(const segment::weights::Source& src, const segment::Sizes& sizes,
                                          const segment::tracker::Tracker& tracker,
                                          const segment::tracker::Features& f,
                                          const std::vector<Click>& clicks, bool multimask) {
  using segment::tensor::add;
  using segment::tensor::Tensor;
  namespace nn = segment::nn;
  const std::size_t D = sizes.neck_width, G = sizes.grid(), H = sizes.decoder_heads, n = G * G;
  // Unwraps a loaded part; value() throws if a tensor is missing, which fails the test at that
  // point.
  auto get = [](auto e) { return std::move(e).value(); };
  const auto dec = src.pp("mask_decoder"), tr = dec.pp("transformer");
  segment::tracker::Fourier image{get(segment::tracker::read_vec(src, "shared_image_embedding.positional_embedding", D / 2))};
  std::vector<float> pe;
  for (std::size_t y = 0; y < G; ++y)
    for (std::size_t x = 0; x < G; ++x) {
      // Takes cell centres to [-1, 1]: with G = 20, column 0 gives 0.5 / 20 * 2 - 1 = -0.95 and
      // column 19 gives 0.95. Columns run fastest, which matches the order of the flattened image
      // tokens.
      auto v = image.encode((float(x) + 0.5f) / float(G) * 2 - 1, (float(y) + 0.5f) / float(G) * 2 - 1);
      pe.insert(pe.end(), v.begin(), v.end());
    }
  const Tensor image_pe({1, n, D}, pe);
  const Tensor no_mask = get(src.pp("prompt_encoder").get({1, D}, "no_mask_embed.weight"));
  // (1, D, G, G) becomes rows (1, n, D), and the one no-mask row is added to every image token.
  Tensor keys = add(f.image.reshape({1, D, n}).transpose(1, 2), no_mask);
  // The order fixes the positions read further down: token 0 is the object score, 1 the IoU, 2 to
  // 5 the four masks, and the prompt starts at 6.
  const Tensor tokens = segment::tensor::cat(
      {get(dec.get({1, D}, "obj_score_token.weight")).reshape({1, 1, D}),
       get(dec.get({1, D}, "iou_token.weight")).reshape({1, 1, D}),
       get(dec.get({4, D}, "mask_tokens.weight")).reshape({1, 4, D}), tracker.prompt_tokens(clicks)},
      1);
  // The starting tokens are kept apart from the queries because they also serve as the queries'
  // position encoding in both layers and in the final attention.
  Tensor queries = tokens;
  for (std::size_t i = 0; i < 2; ++i) {
    const auto l = tr.pp("layers").pp(i);
    auto norm = [&](const char* name) { return get(nn::ln(l.pp(name), D, 1e-5)); };
    // A plain aggregate, so the values must follow the member order of TwoWayBlock. The last one,
    // i == 0, sets skip_first_layer_pe for the first layer alone.
    segment::tracker::TwoWayBlock b{get(nn::FeedForward::load(l.pp("mlp"), D, sizes.decoder_mlp, D, 2, false)),
                                    norm("layer_norm1"), norm("layer_norm2"), norm("layer_norm3"),
                                    norm("layer_norm4"),
                                    get(nn::Attention::named(l.pp("self_attn"), D, D, H, "o_proj")),
                                    get(nn::Attention::named(l.pp("cross_attn_token_to_image"), D, D / 2, H, "o_proj")),
                                    get(nn::Attention::named(l.pp("cross_attn_image_to_token"), D, D / 2, H, "o_proj")),
                                    i == 0};
    // Each layer updates both sides, and the second must see the first one's queries and keys. The
    // position encodings passed in stay the same.
    std::tie(queries, keys) = b.forward(queries, keys, tokens, image_pe);
  }
  const auto final_attn = get(nn::Attention::named(tr.pp("final_attn_token_to_image"), D, D / 2, H, "o_proj"));
  const auto final_norm = get(nn::ln(tr.pp("layer_norm_final_attn"), D, 1e-5));
  // Positions are added to the query and key inputs but not to the values, and the residual is
  // added before the norm.
  queries = final_norm.forward(
      add(queries, final_attn.forward(add(queries, tokens), add(keys, image_pe), keys, nullptr)));
  const auto up_norm = get(nn::ln(dec.pp("upscale_layer_norm"), D / 4, 1e-6));
  // The keys are still token rows here, hence tokens = true. The result is a (1, D / 4, 2G, 2G)
  // map, so the next step passes false and a grid of 2G.
  Tensor up = segment::tracker::upscale(keys, true, G, G, get(dec.get({D, D / 4, 2, 2}, "upscale_conv1.weight")),
                                        get(dec.get({D / 4}, "upscale_conv1.bias")), f.s1, &up_norm);
  up = segment::tracker::upscale(up, false, 2 * G, 2 * G, get(dec.get({D / 4, D / 8, 2, 2}, "upscale_conv2.weight")),
                                 get(dec.get({D / 8}, "upscale_conv2.bias")), f.s0, nullptr);
  std::vector<Tensor> hyper;
  // Mask i reads query i + 2, past the object-score and IoU tokens, and its network turns that
  // query into D / 8 channel weights.
  for (std::size_t i = 0; i < 4; ++i)
    hyper.push_back(get(nn::FeedForward::load(dec.pp("output_hypernetworks_mlps").pp(i), D, D, D / 8, 3, false))
                        .forward(queries.narrow(1, i + 2, 1)));
  // The upscaled side is 4G, so a mask has 4G * 4G = 16n cells: 6400 for G = 20. The product below
  // is (4, D / 8) by (D / 8, cells), one row per mask.
  const std::size_t cells = 16 * n;
  const Tensor masks = segment::tensor::matmul(segment::tensor::cat(std::span<const Tensor>(hyper), 1),
                                               up.reshape({1, D / 8, cells}));
  const auto s = get(nn::FeedForward::load(dec.pp("iou_prediction_head"), D, D, 4, 3, true))
                     .forward(queries.narrow(1, 1, 1))
                     .to_vec();
  const float object = get(nn::FeedForward::load(dec.pp("pred_obj_score_head"), D, D, 1, 3, false))
                           .forward(queries.narrow(1, 0, 1))
                           .at(0);
  auto mask = [&](std::size_t i) { return masks.values().subspan(i * cells, cells); };
  // The stability rule looks at mask 0's logits even when another mask ends up chosen, so all four
  // masks are made first.
  const std::size_t chosen = segment::tracker::choose_mask(s, multimask, mask(0));
  return {{mask(chosen).begin(), mask(chosen).end()}, s[chosen], object};
}

// A decoder of width 32 and four heads over a 20 × 20 grid: 400 image
// tokens, more than one step of either attention between them and the
// clicks' tokens.
TEST(ClickDecoder, DecodeGivesThePlainCompositionsMasks) {
  using segment::tensor::Tensor;
  segment::Sizes sizes = segment::testing::tiny_sizes();
  sizes.neck_width = 32;
  sizes.decoder_heads = 4;
  sizes.image_side = 280;
  const std::size_t D = sizes.neck_width, G = sizes.grid();
  auto p = std::make_shared<segment::testing::RandomProvider>(21);
  const segment::weights::Source src(p, "tracker_model");
  const auto tracker = segment::tracker::Tracker::load(src, sizes).value();
  auto map = [](std::uint64_t seed, segment::tensor::Shape shape) {
    const std::size_t n = segment::tensor::element_count(shape).value();
    return Tensor(shape, segment::testing::random_values(seed, n, 1.0f));
  };
  // Left without a prepared part on purpose: it feeds the reference and the second predict call,
  // while its copy f gets one.
  segment::tracker::Features bare{map(1, {1, D, G, G}), map(2, {1, D / 8, 4 * G, 4 * G}),
                                  map(3, {1, D / 4, 2 * G, 2 * G}), nullptr};
  segment::tracker::Features f = bare;
  tracker.prepare(f);
  ASSERT_TRUE(f.prepared);
  struct Case {
    const char* what;
    std::vector<Click> clicks;
    bool multimask;
  };
  // The order matters: the first case comes back after decodes with more tokens, so anything those
  // left in the kept buffers would show up in the last one.
  const std::vector<Case> cases = {{"one click", {{0.3f, 0.6f, 1}}, true},
                                   {"three clicks, one mask", {{0.3f, 0.6f, 1}, {0.8f, 0.2f, 0}, {0.5f, 0.5f, 1}}, false},
                                   {"two clicks, one mask", {{0.1f, 0.9f, 1}, {0.7f, 0.4f, 1}}, false},
                                   {"one click again", {{0.3f, 0.6f, 1}}, true}};
  std::vector<segment::tracker::Prediction> got;
  for (const auto& c : cases) {
    auto a = tracker.predict(f, c.clicks, c.multimask);
    ASSERT_TRUE(a) << c.what << ": " << a.error().display();
    const auto want = plain_decode(src, sizes, tracker, bare, c.clicks, c.multimask);
    ASSERT_EQ(a->logits.size(), want.logits.size()) << c.what;
    double worst = 0, peak = 1e-12;
    for (std::size_t i = 0; i < want.logits.size(); ++i) {
      worst = std::max(worst, std::fabs(double(a->logits[i]) - want.logits[i]));
      peak = std::max(peak, std::fabs(double(want.logits[i])));
    }
    EXPECT_LE(worst / peak, 1e-5) << c.what;
    EXPECT_NEAR(a->iou, want.iou, 1e-5) << c.what;
    // The object score has no fixed range, so the tolerance grows with its size once that exceeds
    // 1.
    EXPECT_NEAR(a->object_score, want.object_score, 1e-5 * std::max(1.0f, std::fabs(want.object_score))) << c.what;
    // Features without their prepared part give the same floats.
    auto b = tracker.predict(bare, c.clicks, c.multimask).value();
    EXPECT_EQ(a->logits, b.logits) << c.what;
    EXPECT_EQ(a->iou, b.iou) << c.what;
    got.push_back(std::move(*a));
  }
  EXPECT_EQ(got[0].logits, got[3].logits) << "the second decode on the kept buffers";
  // Two decodes of the same picture at once: the second writes buffers of
  // its own, and both give the answer of one alone.
  std::vector<segment::tracker::Prediction> side(2);
  {
    // Each thread writes only its own element of side, and both jthreads join at the closing
    // brace, so the reads after it cannot race. The clicks and multimask = false repeat cases 1
    // and 2, which lets the answers be compared exactly.
    std::jthread a([&] { side[0] = tracker.predict(f, cases[1].clicks, false).value(); });
    std::jthread b([&] { side[1] = tracker.predict(f, cases[2].clicks, false).value(); });
  }
  EXPECT_EQ(side[0].logits, got[1].logits);
  EXPECT_EQ(side[1].logits, got[2].logits);
}

TEST(ModelFolder, NeedsAllThreeRegularFiles) {
  base::testing::TempDir dir("segment-dir");
  segment::testing::write_file(dir / "model.safetensors", "x");
  segment::testing::write_file(dir / "vocab.json", "{}");
  EXPECT_FALSE(segment::is_model_dir(dir.path()));
  // The weights file holds just "x", yet the error names the missing files: their presence is
  // checked before any content is parsed.
  auto missing = segment::Sam3::load(dir.path(), segment::testing::tiny_sizes());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "SAM 3 model files not found in " + dir.path().string() +
                                           " (expected model.safetensors, vocab.json, merges.txt)");
  // A directory with the right name must not pass for a file. It is removed again below because
  // the symlink needs the name free.
  std::filesystem::create_directory(dir / "merges.txt");
  EXPECT_FALSE(segment::is_model_dir(dir.path()));
  std::filesystem::remove(dir / "merges.txt");
  segment::testing::write_file(dir / "target.txt", "");
  // A link to a regular file does count, even to an empty one, as only the kind of entry is
  // tested.
  std::filesystem::create_symlink(dir / "target.txt", dir / "merges.txt");
  EXPECT_TRUE(segment::is_model_dir(dir.path()));
}

TEST(ClickDecoder, TinyModelAnswersClicksOnOneEncoding) {
  base::testing::TempDir dir("segment-sam3");
  auto provider = segment::testing::write_tiny_model(dir.path());
  auto sizes = segment::testing::tiny_sizes();
  auto model = segment::Sam3::load(dir.path(), sizes);
  ASSERT_TRUE(model) << model.error().display();
  std::vector<std::uint8_t> rgb(30 * 20 * 3);
  // A fixed, uneven pattern with values from 0 to 250, so runs repeat and the picture is not flat.
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 37 % 251);
  auto encoded = model->encode(rgb, 30, 20);
  ASSERT_TRUE(encoded) << encoded.error().display();
  auto none = model->segment_clicks(*encoded, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "SAM 3 model: no clicks");

  std::vector<Click> one = {{0.25f, 0.5f, 1}};
  auto a = model->segment_clicks(*encoded, one);
  ASSERT_TRUE(a) << a.error().display();
  // Four times the tiny model's 4 × 4 grid on each side.
  EXPECT_EQ(a->logits.size(), 16u * 16u);
  auto b = model->segment_clicks(*encoded, one);
  EXPECT_EQ(a->logits, b->logits);
  EXPECT_EQ(a->score, b->score);
  std::vector<Click> two = {{0.25f, 0.5f, 1}, {0.8f, 0.1f, 0}};
  auto c = model->segment_clicks(*encoded, two);
  ASSERT_TRUE(c);
  EXPECT_NE(a->logits, c->logits);
  EXPECT_EQ(model->neck_runs(), 1u) << "the neck runs once per encoding";

  // The score is iou · σ(object score), from the decoder itself.
  auto tracker = segment::tracker::Tracker::load(segment::weights::Source(provider, "tracker_model"), sizes).value();
  // Read only after clicks have been answered: encoding alone does not need the tracker's neck, as
  // the last test shows.
  const auto& f = *encoded->tracker_features;
  auto p = tracker.predict(f, one, true).value();
  EXPECT_EQ(p.logits, a->logits);
  EXPECT_FLOAT_EQ(a->score, p.iou / (1.0f + std::exp(-p.object_score)));
  EXPECT_GE(p.iou, 0.0f);
  EXPECT_LE(p.iou, 1.0f);

  // Prompt tokens: a click at (0, 1) sits half a pixel inside, plus its
  // point-embedding row; the padding point follows.
  std::vector<Click> corner = {{0.0f, 1.0f, 0}, {0.5f, 0.5f, 1}, {0.5f, 0.5f, 1}};
  auto tokens = tracker.prompt_tokens(corner);
  ASSERT_EQ(tokens.shape(), (segment::tensor::Shape{1, 4, 16}));
  segment::tracker::Fourier g{provider->made.at("tracker_model.prompt_encoder.shared_embedding.positional_embedding").to_vec()};
  // A fraction f maps to (f + 0.5 / 56) * 2 - 1 for an input 56 wide. So 0 gives -1 + 1/56 and 1
  // gives 1 + 1/56, slightly past the range and not clamped.
  auto enc = g.encode(-1.0f + 1.0f / 56, 1.0f + 1.0f / 56);
  auto table = provider->made.at("tracker_model.prompt_encoder.point_embed.weight").to_vec();
  auto pad = provider->made.at("tracker_model.prompt_encoder.not_a_point_embed.weight").to_vec();
  // The first click has positive = 0, so it takes row 0 of the table. Row 3 follows the three
  // clicks and must equal the padding embedding exactly, with no Fourier part added.
  for (std::size_t j = 0; j < 16; ++j) {
    EXPECT_NEAR(tokens.at(j), enc[j] + table[j], 1e-5);
    EXPECT_EQ(tokens.at(3 * 16 + j), pad[j]);
  }
  auto levels = std::vector<segment::tensor::Tensor>{f.image, f.image};
  auto short_levels = tracker.features(levels);
  ASSERT_FALSE(short_levels);
  EXPECT_EQ(short_levels.error().display(), "SAM 3 model: tracker needs three feature levels");
  // A text prompt after the clicks reuses the encoding.
  auto text = model->segment_text(*encoded, "dog", 0.5f);
  // Two layers to check: the outer value may hold an error, and the inner one may be empty.
  ASSERT_TRUE(text && *text) << (text ? "nothing" : text.error().display());
  EXPECT_EQ(model->neck_runs(), 1u);
}

TEST(ClickDecoder, NoClicksIsRefusedBeforeAnythingIsBuilt) {
  base::testing::TempDir dir("segment-sam3");
  auto p = std::make_shared<segment::testing::RandomProvider>(3);
  auto sizes = segment::testing::tiny_sizes();
  (void)segment::vit::Vit::load(segment::weights::Source(p, "detector_model.vision_encoder.backbone"), sizes).value();
  // Only the tensors the backbone load above asked for are in made, so the saved model has no
  // tracker weights at all.
  segment::testing::write_file(dir / "model.safetensors", segment::testing::safetensors_bytes(p->made));
  segment::testing::write_file(dir / "vocab.json", "{}");
  segment::testing::write_file(dir / "merges.txt", "");
  auto model = segment::Sam3::load(dir.path(), sizes).value();
  // A 2 × 2 picture of 3 channels takes 12 bytes. Encoding it succeeds with the backbone alone.
  auto encoded = model.encode(std::vector<std::uint8_t>(12, 7), 2, 2).value();
  EXPECT_EQ(model.segment_clicks(encoded, {}).error().display(), "SAM 3 model: no clicks");
  std::vector<Click> one = {{0.5f, 0.5f, 1}};
  // The same encoding with a click gets past the empty-list check and stops at the first tracker
  // weight it needs.
  EXPECT_EQ(model.segment_clicks(encoded, one).error().display(),
            "SAM 3 model: missing tensor `tracker_neck.fpn_layers.0.scale_layers.0.weight`");
}

}  // namespace
