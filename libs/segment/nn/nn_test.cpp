/*
 * Checks the attention kernel, the perceptrons and the tensor functions against results worked out
 * independently: slow double-precision loops, the same layers applied by hand, or constants known
 * in advance. Inputs come from seeded random tensors, and weights from a provider that also
 * records which names were asked for. Results with rounding are compared through a tolerance
 * relative to the largest expected value, while paths that should do identical arithmetic are
 * compared bit for bit. The last test covers the tensor layer that the blocks rest on.
 */
#include "segment/nn/nn.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "segment/testing.hpp"

namespace {

using segment::tensor::Tensor;

Tensor random_tensor(segment::tensor::Shape shape, std::uint64_t seed, float scale = 1.0f) {
  std::size_t n = segment::tensor::element_count(shape).value();
  return Tensor(shape, segment::testing::random_values(seed, n, scale));
}

// naive_attention: softmax(q·kᵀ·scale + bias)·v by its definition, in
// 64-bit floats; bias (1, Hb, Nq, Nk) with Hb = 1 or H.
std::vector<float> naive_attention(const Tensor& q, const Tensor& k, const Tensor& v, const Tensor* bias,
                                   double scale) {
  // Dimension 0 is not read, so the inputs must have a batch of 1; the flat indices below would
  // otherwise cover the first batch entry alone.
  std::size_t H = q.dim(1), nq = q.dim(2), nk = k.dim(2), d = q.dim(3), dv = v.dim(3);
  std::vector<float> out(H * nq * dv);
  for (std::size_t h = 0; h < H; ++h)
    for (std::size_t i = 0; i < nq; ++i) {
      std::vector<double> s(nk);
      double m = -1e300;
      for (std::size_t j = 0; j < nk; ++j) {
        double acc = 0;
        for (std::size_t c = 0; c < d; ++c) acc += double(q.at((h * nq + i) * d + c)) * k.at((h * nk + j) * d + c);
        acc *= scale;
        // A bias with one head is reused for each h by pinning the head index to 0. Its query and
        // key dimensions are indexed in full, so they must already be Nq and Nk, not 1.
        if (bias) acc += bias->at(((bias->dim(1) == 1 ? 0 : h) * nq + i) * nk + j);
        s[j] = acc;
        m = std::max(m, acc);
      }
      double sum = 0;
      // Subtracting the row's maximum leaves the softmax unchanged but keeps each exponent at or
      // below 0, so exp cannot overflow. The scores are overwritten in place and summed in the
      // same pass.
      for (double& x : s) sum += (x = std::exp(x - m));
      for (std::size_t c = 0; c < dv; ++c) {
        double acc = 0;
        for (std::size_t j = 0; j < nk; ++j) acc += s[j] / sum * v.at((h * nk + j) * dv + c);
        out[(h * nq + i) * dv + c] = static_cast<float>(acc);
      }
    }
  return out;
}

// The error is the largest absolute difference divided by the largest expected magnitude, not a
// ratio per element, so entries near zero do not fail on rounding noise. With a peak of 2 and rel
// 1e-5, each element may be off by 2e-5. The starting peak of 1e-12 avoids dividing by zero when
// all expected values are 0.
void expect_close(const std::vector<float>& got, const std::vector<float>& want, double rel, const char* what) {
  // A size mismatch returns from this helper here, before the loop could index past the shorter
  // vector.
  ASSERT_EQ(got.size(), want.size()) << what;
  double worst = 0, peak = 1e-12;
  for (std::size_t i = 0; i < got.size(); ++i) {
    worst = std::max(worst, std::fabs(double(got[i]) - want[i]));
    peak = std::max(peak, std::fabs(double(want[i])));
  }
  EXPECT_LE(worst / peak, rel) << what;
}

TEST(Sdpa, HeadGroupsFollowTheScoreBound) {
  struct Case {
    std::uint64_t n;
    std::size_t group;
  };
  // With 5184 queries and keys a head has 26873856 scores, and the bound of 67108864 holds two of
  // those. At 576 about 202 heads would fit, capped at the 16 that exist. At 100000 one head alone
  // exceeds the bound and still gets a step, and zero scores must not divide by zero.
  for (auto c : {Case{5184, 2}, Case{576, 16}, Case{100000, 1}, Case{0, 16}})
    EXPECT_EQ(segment::nn::group_count(1, c.n, c.n, 16), c.group) << c.n;
  // Saturating products give groups of one head.
  std::uint64_t big = std::numeric_limits<std::uint64_t>::max() / 2;
  EXPECT_EQ(segment::nn::group_count(big, big, big, 16), 1u);
}

TEST(Sdpa, EqualsPlainAttentionInOneStepOrInGroups) {
  const std::size_t H = 4, nq = 5, nk = 7, d = 3;
  Tensor q = random_tensor({1, H, nq, d}, 1), k = random_tensor({1, H, nk, d}, 2), v = random_tensor({1, H, nk, 2}, 3);
  Tensor per_head = random_tensor({1, H, nq, nk}, 4), shared = random_tensor({1, 1, 1, nk}, 5);
  // naive_attention does not broadcast over queries, so the (1, 1, 1, Nk) bias is spread to (1, 1,
  // Nq, Nk) by adding it to zeros. sdpa gets the unexpanded one and has to broadcast it itself.
  Tensor shared_full = segment::tensor::add(Tensor::zeros({1, 1, nq, nk}), shared);
  struct Case {
    const char* what;
    const Tensor* bias;
    const Tensor* naive_bias;
  };
  for (auto c : {Case{"no bias", nullptr, nullptr}, Case{"per-head bias", &per_head, &per_head},
                 Case{"shared bias", &shared, &shared_full}}) {
    auto want = naive_attention(q, k, v, c.naive_bias, 0.5);
    auto one = segment::nn::sdpa(q, k, v, c.bias, 0.5).to_vec();
    // A bound of 2·Nq·Nk scores makes groups of two heads (two steps).
    EXPECT_EQ(segment::nn::group_count(1, nq, nk, H, 2 * nq * nk), 2u);
    auto grouped = segment::nn::sdpa(q, k, v, c.bias, 0.5, 2 * nq * nk).to_vec();
    // A bound of 1 is less than one head's 35 scores, which forces four steps of a single head.
    auto single = segment::nn::sdpa(q, k, v, c.bias, 0.5, 1).to_vec();
    expect_close(one, want, 1e-5, c.what);
    // Grouping may only change memory use, so the outputs must match exactly, without a tolerance.
    EXPECT_EQ(one, grouped) << c.what;
    EXPECT_EQ(one, single) << c.what;
  }
}

TEST(Blocks, TensorFunctionsGiveTheirValues) {
  Tensor bias = segment::nn::padding_bias({true, true, false});
  EXPECT_EQ(bias.shape(), (segment::tensor::Shape{1, 1, 1, 3}));
  EXPECT_EQ(bias.to_vec(), (std::vector<float>{0.0f, 0.0f, -3.4028235e38f}));
  // The bias must stay finite: if all scores of a row were minus infinity, softmax would give NaN.
  EXPECT_FALSE(std::isinf(bias.at(2)));
  auto inv = segment::nn::inverse_sigmoid(Tensor({3}, {0.0f, 1.0f, 0.5f})).to_vec();
  // 6.9078 is ln(1000), so 0 and 1 map to finite values. The tolerance is tight enough to tell
  // ln(0.001/1) from ln(0.001/0.999) = -6.9068, which clamping the input itself would give.
  EXPECT_NEAR(inv[0], -6.9078, 1e-4);
  EXPECT_NEAR(inv[1], 6.9078, 1e-4);
  EXPECT_EQ(inv[2], 0.0f);
  auto box = segment::nn::cxcywh_to_xyxy(Tensor({1, 4}, {0.5f, 0.5f, 0.2f, 0.4f})).to_vec();
  EXPECT_NEAR(box[0], 0.4f, 1e-7);
  EXPECT_NEAR(box[1], 0.3f, 1e-7);
  EXPECT_NEAR(box[2], 0.6f, 1e-7);
  EXPECT_NEAR(box[3], 0.7f, 1e-7);
  // Positions count from 1 and are scaled to 2π over the side plus 1e-6, so the single cell of a 1
  // by 1 grid lies at almost 2π. With d = 2 there is one sine and one cosine for the row, then the
  // same for the column.
  double y = 2 * std::numbers::pi / (1 + 1e-6);
  auto grid = segment::nn::sine_grid(1, 1, 2).to_vec();
  EXPECT_EQ(grid, (std::vector<float>{float(std::sin(y)), float(std::cos(y)), float(std::sin(y)), float(std::cos(y))}));
}

TEST(Blocks, PerceptronsReadTheirNamedLayers) {
  struct Case {
    const char* what;
    std::function<bool(const segment::weights::Source&)> build;
    std::vector<std::string> names;
  };
  // The layer count of a feed-forward includes proj_in and proj_out, so 2 leaves no inner layers
  // and 3 leaves one, numbered from 0. The decoder perceptron numbers its layers from 1. The lists
  // are compared in sequence, so changing the order in which load asks for names fails too.
  const std::vector<Case> cases = {
      {"feed-forward of 2 layers",
       [](auto& s) { return segment::nn::FeedForward::load(s, 4, 6, 2, 2, false).has_value(); },
       {"f.proj_in.weight", "f.proj_in.bias", "f.proj_out.weight", "f.proj_out.bias"}},
      {"feed-forward of 3 layers",
       [](auto& s) { return segment::nn::FeedForward::load(s, 4, 6, 2, 3, true).has_value(); },
       {"f.layers.0.weight", "f.layers.0.bias", "f.proj_in.weight", "f.proj_in.bias", "f.proj_out.weight",
        "f.proj_out.bias"}},
      {"decoder perceptron of 3 layers",
       [](auto& s) { return segment::nn::DecoderMlp::load(s, 4, 6, 2, 3).has_value(); },
       {"f.layer1.weight", "f.layer1.bias", "f.layer2.weight", "f.layer2.bias", "f.layer3.weight", "f.layer3.bias"}},
      {"attention", [](auto& s) { return segment::nn::Attention::named(s, 4, 8, 2, "out").has_value(); },
       {"f.q_proj.weight", "f.q_proj.bias", "f.k_proj.weight", "f.k_proj.bias", "f.v_proj.weight", "f.v_proj.bias",
        "f.out.weight", "f.out.bias"}},
  };
  for (const auto& c : cases) {
    auto p = std::make_shared<segment::testing::RandomProvider>();
    ASSERT_TRUE(c.build(segment::weights::Source(p, "f"))) << c.what;
    std::vector<std::string> names;
    for (auto& [n, s] : p->asked) names.push_back(n);
    EXPECT_EQ(names, c.names) << c.what;
  }
  // ReLU after every decoder layer but the last; sigmoid only when asked.
  auto p = std::make_shared<segment::testing::RandomProvider>(7);
  auto mlp = segment::nn::DecoderMlp::load(segment::weights::Source(p), 3, 5, 2, 3).value();
  Tensor x = random_tensor({2, 3}, 9);
  Tensor h = segment::tensor::relu(mlp.layers[0].forward(x));
  h = mlp.layers[2].forward(segment::tensor::relu(mlp.layers[1].forward(h)));
  EXPECT_EQ(mlp.forward(x).to_vec(), h.to_vec());
  auto ff = segment::nn::FeedForward::load(segment::weights::Source(p, "g"), 3, 5, 2, 3, true).value();
  Tensor probabilities = ff.forward(random_tensor({4, 3}, 10, 5.0f));
  for (float v : probabilities.values()) EXPECT_TRUE(v > 0.0f && v < 1.0f) << v;
}

TEST(Blocks, AttentionProjectsSplitsAndJoinsHeads) {
  auto p = std::make_shared<segment::testing::RandomProvider>(3);
  auto att = segment::nn::Attention::named(segment::weights::Source(p), 6, 4, 2, "o_proj").value();
  Tensor x = random_tensor({1, 5, 6}, 11), y = random_tensor({1, 3, 6}, 12);
  auto got = att.forward(x, y, y, nullptr).to_vec();
  Tensor q = segment::nn::Attention::split(att.q_proj.forward(x), 2, 2);
  Tensor k = segment::nn::Attention::split(att.k_proj.forward(y), 2, 2);
  Tensor v = segment::nn::Attention::split(att.v_proj.forward(y), 2, 2);
  // An inner width of 4 over 2 heads gives a head dimension of 2, hence the scale of 1/√2.
  auto o = naive_attention(q, k, v, nullptr, 1 / std::sqrt(2.0));
  // The heads must be moved behind the queries before the reshape, (1, 2, 5, 2) to (1, 5, 2, 2) to
  // (1, 5, 4); reshaping directly would mix values of different queries.
  Tensor joined = Tensor({1, 2, 5, 2}, o).transpose(1, 2).reshape({1, 5, 4});
  expect_close(got, att.o_proj.forward(joined).to_vec(), 1e-5, "attention");
}

TEST(TensorLayer, ConvolutionsMatchTheirDefinition) {
  Tensor x = random_tensor({1, 3, 5, 6}, 21), w = random_tensor({4, 3, 3, 3}, 22), b = random_tensor({4}, 23);
  auto got = segment::tensor::conv2d(x, w, &b, 2, 1);
  // Stride 2 and padding 1 with a kernel of 3 give (5 + 2 - 3) / 2 + 1 = 3 rows and, rounding
  // down, (6 + 2 - 3) / 2 + 1 = 3 columns.
  ASSERT_EQ(got.shape(), (segment::tensor::Shape{1, 4, 3, 3}));
  std::vector<float> want;
  for (int co = 0; co < 4; ++co)
    for (int oy = 0; oy < 3; ++oy)
      for (int ox = 0; ox < 3; ++ox) {
        double acc = b.at(co);
        for (int ci = 0; ci < 3; ++ci)
          for (int ky = 0; ky < 3; ++ky)
            for (int kx = 0; kx < 3; ++kx) {
              // Signed indices are needed here: at oy = 0 and ky = 0 the row is -1, which lies in
              // the padding and adds nothing.
              int iy = oy * 2 + ky - 1, ix = ox * 2 + kx - 1;
              if (iy < 0 || iy >= 5 || ix < 0 || ix >= 6) continue;
              acc += double(x.at((ci * 5 + iy) * 6 + ix)) * w.at(((co * 3 + ci) * 3 + ky) * 3 + kx);
            }
        want.push_back(float(acc));
      }
  expect_close(got.to_vec(), want, 1e-6, "conv2d");
  Tensor wt = random_tensor({3, 2, 2, 2}, 24), bt = random_tensor({2}, 25);
  auto up = segment::tensor::conv_transpose2d(x, wt, &bt, 2);
  ASSERT_EQ(up.shape(), (segment::tensor::Shape{1, 2, 10, 12}));
  std::vector<float> want_up;
  for (int co = 0; co < 2; ++co)
    for (int y = 0; y < 10; ++y)
      for (int xx = 0; xx < 12; ++xx) {
        double acc = bt.at(co);
        // Kernel and stride are both 2, so the stamped patches do not overlap and each output
        // pixel has one source cell: y = 5 reads input row 2 with kernel row 1. The weight is laid
        // out input channel first, the reverse of conv2d.
        for (int ci = 0; ci < 3; ++ci) acc += double(x.at((ci * 5 + y / 2) * 6 + xx / 2)) * wt.at(((ci * 2 + co) * 2 + y % 2) * 2 + xx % 2);
        want_up.push_back(float(acc));
      }
  expect_close(up.to_vec(), want_up, 1e-6, "conv_transpose2d");
  // A 2 by 2 window with stride 2 fits a 3 by 3 map once, so the last row and column are dropped
  // and the 9 is never seen.
  auto pooled = segment::tensor::max_pool2d(Tensor({1, 1, 3, 3}, {1, 5, 2, 4, 3, 9, 0, 8, 7}), 2, 2);
  EXPECT_EQ(pooled.to_vec(), std::vector<float>{5});
  auto ln = segment::tensor::layer_norm_last(Tensor({1, 4}, {1, 2, 3, 4}), Tensor({4}, {1, 1, 1, 1}),
                                             Tensor({4}, {0, 0, 0, 0}), 0.0);
  // The mean is 2.5 and the variance, divided by 4 and not 3, is 1.25, so the first value is -1.5
  // / 1.1180 = -1.3416.
  expect_close(ln.to_vec(), {-1.3416408f, -0.4472136f, 0.4472136f, 1.3416408f}, 1e-6, "layer norm");
}

}  // namespace
