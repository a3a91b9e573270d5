/*
 * Calls the operators one at a time on small hand-built nodes and compares the shape, the values
 * or the exact text of a refusal. Inputs count up from 0, so a value names the position it came
 * from and expected results can be worked out by hand. Weights, scales and target shapes sit in a
 * Graph under the names the node lists as its inputs. Both convolution tests share a slow
 * reference loop and ask for exact equality, which holds because their weights, biases and inputs
 * are small multiples of a quarter and their sums need no rounding.
 */
#include "faces/net/ops.hpp"

#include "faces/net/kernels/kernels.hpp"

#include <gtest/gtest.h>

namespace {

using faces::graph::Attr;
using faces::graph::Graph;
using faces::graph::Node;
using faces::graph::Weight;
using faces::net::Tensor;
namespace net = faces::net;

// Element i holds i, exact in a float up to 2^24. An empty dims list would give one element.
Tensor iota(std::vector<std::size_t> dims) {
  std::size_t n = 1;
  for (auto d : dims) n *= d;
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
  return Tensor{std::move(dims), std::move(v)};
}
// Folds success and failure into one string, so a table row can state either outcome; the tensor
// of a success still has to be checked apart.
std::string err(const net::NetResult<Tensor>& r) { return r ? "ok" : r.error().message; }
Attr ints(std::vector<std::int64_t> v) { return {std::move(v)}; }

TEST(FaceOps, Resize) {
  struct Case {
    std::vector<float> scales;
    std::string result;
  };
  const Case cases[] = {{{1, 1, 2, 2}, "ok"},
                        {{1, 1, 2.5f, 2.5f}, "a Resize by a scale that is not a whole number from 1 to 16"},
                        {{1, 1, 17, 17}, "a Resize by a scale that is not a whole number from 1 to 16"},
                        {{1, 2, 2, 2}, "a Resize that scales channels"},
                        {{1, 1, 2}, "a Resize whose scales are not four floats"}};
  const Tensor x = iota({1, 8, 20, 20});
  for (const Case& c : cases) {
    Graph g;
    g.weights["s"] = Weight{c.scales, {c.scales.size()}};
    const auto y = net::resize(Node{"Resize", {"x", "", "s"}, {"y"}, {}}, x, g);
    EXPECT_EQ(err(y), c.result);
    // A refusal carries no tensor, so the shape and value checks below are for successes.
    if (!y) continue;
    EXPECT_EQ(y->shape, (std::vector<std::size_t>{1, 8, 40, 40}));
    // Channel 3, row 7, column 9 of the doubled plane reads row 7 / 2 = 3, column 9 / 2 = 4 of the
    // same channel: the value (3 * 20 + 3) * 20 + 4 = 1264.
    EXPECT_EQ(y->data[(3 * 40 + 7) * 40 + 9], x.data[(3 * 20 + 3) * 20 + 4]);
  }
}

TEST(FaceOps, MaxPool) {
  const Tensor x = iota({1, 1, 7, 7});
  const auto y = net::max_pool(Node{"MaxPool", {"x"}, {"y"}, {{"kernel_shape", ints({3, 3})}, {"strides", ints({2, 2})}}}, x);
  ASSERT_TRUE(y);
  EXPECT_EQ(y->shape, (std::vector<std::size_t>{1, 1, 3, 3}));
  // Values grow to the right and downwards, so each maximum is its window's bottom right corner: 2
  // * 7 + 2 = 16 first, 6 * 7 + 6 = 48 last. The side is (7 - 3) / 2 + 1 = 3.
  EXPECT_EQ(y->data, (std::vector<float>{16, 18, 20, 30, 32, 34, 44, 46, 48}));
  EXPECT_EQ(err(net::max_pool(Node{"MaxPool", {"x"}, {"y"}, {{"kernel_shape", ints({8, 8})}}}, x)),
            "the MaxPool window is larger than its input");
  EXPECT_EQ(err(net::max_pool(Node{"MaxPool", {"x"}, {"y"}, {{"kernel_shape", ints({2, 2})}, {"pads", ints({1, 1, 1, 1})}}}, x)),
            "a padded MaxPool");
  // With no attributes the values come back unchanged, as from a 1 by 1 window moved one step at a
  // time.
  EXPECT_EQ(net::max_pool(Node{"MaxPool", {"x"}, {"y"}, {}}, x)->data, x.data);
  EXPECT_EQ(err(net::max_pool(Node{"MaxPool", {"x"}, {"y"}, {}}, iota({2, 1, 2}))),
            "a tensor of shape [2, 1, 2] (only [1, channels, height, width])");
}

TEST(FaceOps, ReshapeAndTranspose) {
  struct Case {
    std::vector<std::int64_t> shape;
    std::string result;
  };
  const Tensor x = iota({1, 3, 4, 4});
  // A 0 copies the input's dimension at the same place and one -1 takes what is left: {0, -1} on
  // 48 values gives {1, 48}. Two -1 are ambiguous, 48 / 5 leaves a remainder, and a fifth 0 has no
  // dimension to copy from a tensor of four.
  for (const Case& c : {Case{{0, -1}, "ok"}, Case{{-1, -1}, "a bad Reshape dimension"},
                        Case{{5, -1}, "the Reshape does not divide evenly"},
                        Case{{0, 0, 0, 0, 0}, "a Reshape copies a missing dimension"}, Case{{-2}, "a bad Reshape dimension"}}) {
    Graph g;
    g.weights["s"] = Weight{c.shape, {c.shape.size()}};
    const auto y = net::reshape(Node{"Reshape", {"x", "s"}, {"y"}, {}}, x, g);
    EXPECT_EQ(err(y), c.result);
    if (y) {
      EXPECT_EQ(y->shape, (std::vector<std::size_t>{1, 48}));
    }
  }
  Graph fg;
  // The same target shape held as floats is refused: the dimensions have to be an integer weight.
  fg.weights["s"] = Weight{std::vector<float>{1, 48}, {2}};
  EXPECT_EQ(err(net::reshape(Node{"Reshape", {"x", "s"}, {"y"}, {}}, x, fg)), "a Reshape with a computed shape");

  const Tensor t = iota({2, 3, 4});
  // Without perm the axes are reversed, so element [i][j][k] moves to [k][j][i].
  const auto y = net::transpose(Node{"Transpose", {"x"}, {"y"}, {}}, t);
  ASSERT_TRUE(y);
  EXPECT_EQ(y->shape, (std::vector<std::size_t>{4, 3, 2}));
  for (std::size_t i = 0; i < 2; ++i)
    for (std::size_t j = 0; j < 3; ++j)
      for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(y->data[(k * 3 + j) * 2 + i], t.data[(i * 3 + j) * 4 + k]);
  const auto p = net::transpose(Node{"Transpose", {"x"}, {"y"}, {{"perm", ints({1, 0, 2})}}}, t);
  // Swapping the first two axes gives shape {3, 2, 4}; element 4 is [0][1][0] there and [1][0][0]
  // in t, at 1 * 12.
  EXPECT_EQ(p->data[4], t.data[12]);
  EXPECT_EQ(err(net::transpose(Node{"Transpose", {"x"}, {"y"}, {{"perm", ints({0, 0, 1})}}}, t)),
            "the Transpose permutation does not match the tensor");
  EXPECT_EQ(err(net::transpose(Node{"Transpose", {"x"}, {"y"}, {{"perm", ints({0, -1, 1})}}}, t)), "a negative permutation");
}

// conv_reference: the plain definition, summed in the same tap order.
std::vector<float> conv_reference(const Tensor& x, const std::vector<float>& w, std::size_t M, std::size_t k,
                                  std::size_t stride, std::size_t pad, std::size_t group, const std::vector<float>& bias,
                                  std::size_t pad_end = SIZE_MAX) {
  // SIZE_MAX stands for "not given": the bottom and right edges then get the same padding as the
  // top and left.
  if (pad_end == SIZE_MAX) pad_end = pad;
  const std::size_t C = x.shape[1], H = x.shape[2], Wd = x.shape[3], Cg = C / group;
  // For example 5 rows, no padding before, 1 after and a kernel of 3 give (5 + 0 + 1 - 3) / 1 + 1
  // = 4. The padded input must be at least k wide and high, or the unsigned subtraction wraps.
  const std::size_t OH = (H + pad + pad_end - k) / stride + 1, OW = (Wd + pad + pad_end - k) / stride + 1;
  std::vector<float> out(M * OH * OW, 0.0f);
  for (std::size_t m = 0; m < M; ++m) {
    for (std::size_t i = 0; i < OH * OW; ++i) out[m * OH * OW + i] = bias.empty() ? 0.0f : bias[m];
    // Outputs are split evenly over the groups: with M = 6 and two groups, outputs 0 to 2 read the
    // first group's channels and 3 to 5 the second's.
    const std::size_t grp = m / (M / group);
    for (std::size_t c = 0; c < Cg; ++c)
      for (std::size_t t = 0; t < k * k; ++t) {
        const float wv = w[(m * Cg + c) * k * k + t];
        if (wv == 0.0f) continue;
        for (std::size_t oy = 0; oy < OH; ++oy)
          for (std::size_t ox = 0; ox < OW; ++ox) {
            // Signed, because a tap can fall in the padding before the plane: with pad 1 the first
            // tap of the first output is at row -1, which would wrap as an unsigned number.
            const auto iy = static_cast<std::int64_t>(oy * stride + t / k) - static_cast<std::int64_t>(pad);
            const auto ix = static_cast<std::int64_t>(ox * stride + t % k) - static_cast<std::int64_t>(pad);
            // Padding counts as zeros, so a tap outside the plane adds nothing.
            if (iy < 0 || ix < 0 || iy >= static_cast<std::int64_t>(H) || ix >= static_cast<std::int64_t>(Wd)) continue;
            out[(m * OH + oy) * OW + ox] += wv * x.data[((grp * Cg + c) * H + static_cast<std::size_t>(iy)) * Wd + static_cast<std::size_t>(ix)];
          }
      }
  }
  return out;
}

TEST(FaceOps, DirectConvolution) {
  const Tensor x = iota({1, 2, 8, 8});
  std::vector<float> w(4 * 9);
  // Weights run from -0.75 to 0.75 in steps of 0.25 and include zeros, so the reference's skipped
  // taps occur too.
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(static_cast<int>(i % 7) - 3) * 0.25f;
  const std::vector<float> bias{0.5f, -1, 2, 0};
  struct Case {
    std::size_t stride, pad;
    std::vector<std::size_t> dims;
  };
  // Two input channels in two groups give four outputs, two from each channel. The last side is (8
  // + 2 - 3) / 2 + 1 = 4, the division rounding down.
  for (const Case& c : {Case{1, 0, {1, 4, 6, 6}}, Case{1, 1, {1, 4, 8, 8}}, Case{2, 1, {1, 4, 4, 4}}}) {
    Graph g;
    g.weights = {{"w", Weight{w, {4, 1, 3, 3}}}, {"b", Weight{bias, {4}}}};
    const auto p = static_cast<std::int64_t>(c.pad), s = static_cast<std::int64_t>(c.stride);
    const Node n{"Conv", {"x", "w", "b"}, {"y"},
                 {{"group", {Attr::Int{2}}}, {"pads", ints({p, p, p, p})}, {"strides", ints({s, s})}}};
    const auto y = net::conv_direct(n, x, g);
    ASSERT_TRUE(y) << y.error().message;
    EXPECT_EQ(y->shape, c.dims);
    EXPECT_EQ(y->data, conv_reference(x, w, 4, 3, c.stride, c.pad, 2, bias)) << c.stride << c.pad;
  }
  // All-zero depthwise weights: the bias everywhere.
  Graph z;
  z.weights = {{"w", Weight{std::vector<float>(18, 0.0f), {2, 1, 3, 3}}}, {"b", Weight{std::vector<float>{3, -4}, {2}}}};
  const auto y = net::conv_direct(Node{"Conv", {"x", "w", "b"}, {"y"}, {{"group", {Attr::Int{2}}}}}, x, z);
  ASSERT_TRUE(y);
  // An 8 by 8 plane under an unpadded 3 by 3 kernel leaves 6 * 6 = 36 positions, so the first 36
  // values belong to output 0 and its bias 3.
  for (std::size_t i = 0; i < y->data.size(); ++i) EXPECT_EQ(y->data[i], i < 36 ? 3.0f : -4.0f);
  struct Bad {
    Node node;
    std::string result;
  };
  // All run with the {2, 1, 3, 3} weights of z: without a group the one input channel per output
  // does not fit x's two, and "w" used as a bias has 18 values for two outputs.
  const Bad bad[] = {
      {Node{"Conv", {"x", "w"}, {"y"}, {{"group", {Attr::Int{0}}}}}, "a bad Conv group"},
      {Node{"Conv", {"x", "w"}, {"y"}, {}}, "the Conv weights do not match its input"},
      {Node{"Conv", {"x"}, {"y"}, {}}, "a Conv lost its weights"},
      {Node{"Conv", {"x", "w", "w"}, {"y"}, {{"group", {Attr::Int{2}}}}}, "the Conv bias does not match"},
  };
  for (const Bad& b : bad) EXPECT_EQ(err(net::conv_direct(b.node, x, z)), b.result);
  Graph big;
  big.weights = {{"w", Weight{std::vector<float>(49, 1.0f), {1, 1, 7, 7}}}};
  EXPECT_EQ(err(net::conv_direct(Node{"Conv", {"x", "w"}, {"y"}, {}}, iota({1, 1, 5, 5}), big)),
            "the Conv kernel is larger than its input");
}

TEST(FaceOps, ConvolutionKernel) {
  const Tensor x = iota({1, 4, 5, 5});
  std::vector<float> w(6 * 2 * 9);
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(static_cast<int>(i % 5) - 2) * 0.5f;
  const std::vector<float> bias{1, 2, 3, 4, 5, 6};
  Graph g;
  g.weights = {{"w", Weight{w, {6, 2, 3, 3}}}, {"b", Weight{bias, {6}}}};
  struct Case {
    std::vector<std::int64_t> pads;
    std::int64_t stride;
    std::size_t pad, pad_end;
    std::vector<std::size_t> dims;
  };
  // pads lists top, left, bottom, right; pad and pad_end repeat the leading and trailing amounts
  // for the reference, which takes one of each for both axes.
  for (const Case& c : {Case{{1, 1, 1, 1}, 1, 1, 1, {1, 6, 5, 5}}, Case{{0, 0, 1, 1}, 1, 0, 1, {1, 6, 4, 4}},
                        Case{{1, 1, 1, 1}, 2, 1, 1, {1, 6, 3, 3}}}) {
    const Node n{"Conv", {"x", "w", "b"}, {"y"}, {{"group", {Attr::Int{2}}}, {"pads", ints(c.pads)}, {"strides", ints({c.stride, c.stride})}}};
    const auto y = net::kernels::conv(n, x, g);
    ASSERT_TRUE(y) << y.error().message;
    EXPECT_EQ(y->shape, c.dims);
    EXPECT_EQ(y->data, conv_reference(x, w, 6, 3, static_cast<std::size_t>(c.stride), c.pad, 2, bias, c.pad_end));
  }
  // 257 output positions (one row of 257), a pointwise layer.
  Graph pw;
  pw.weights = {{"w", Weight{std::vector<float>{0.5f, -1.0f}, {1, 2, 1, 1}}}};
  const Tensor row = iota({1, 2, 1, 257});
  const auto y = net::kernels::conv(Node{"Conv", {"x", "w"}, {"y"}, {}}, row, pw);
  ASSERT_TRUE(y);
  EXPECT_EQ(y->shape, (std::vector<std::size_t>{1, 1, 1, 257}));
  // Channel 0 holds i and channel 1 holds 257 + i, so the first value is -257 and the last 128 -
  // 513 = -385.
  for (std::size_t i = 0; i < 257; ++i) EXPECT_EQ(y->data[i], 0.5f * static_cast<float>(i) - static_cast<float>(257 + i));
  Graph big;
  big.weights = {{"w", Weight{std::vector<float>(49, 1.0f), {1, 1, 7, 7}}}};
  EXPECT_EQ(err(net::kernels::conv(Node{"Conv", {"x", "w"}, {"y"}, {}}, iota({1, 1, 5, 5}), big)),
            "invalid convolution shape");
  EXPECT_EQ(err(net::kernels::conv(Node{"Conv", {"x", "w"}, {"y"}, {{"group", {Attr::Int{0}}}}}, iota({1, 1, 7, 7}), big)),
            "invalid group");
  // Three input channels cannot be shared out over two groups.
  EXPECT_EQ(err(net::kernels::conv(Node{"Conv", {"x", "w"}, {"y"}, {{"group", {Attr::Int{2}}}}}, iota({1, 3, 7, 7}), big)),
            "invalid convolution shape");
}

}  // namespace
