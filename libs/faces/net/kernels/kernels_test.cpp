/*
 * Runs the face runtime's kernels on small tensors and compares values, shapes and error messages
 * with results worked out by hand or by a slower reference. A test puts named weights in a Graph,
 * describes the operator as a Node whose inputs name them, and calls the kernel. The two
 * convolution comparisons repeat their cases in each vector form the processor offers, restarting
 * the noise seed so that the forms see the same data. There the reference is conv_direct, or a
 * plain loop where the exact order of summation matters, and folded finishes are held against the
 * separate operators. Comparisons are exact or by bits, except between the general convolution and
 * conv_direct, whose rounding differs.
 */
#include "faces/net/kernels/kernels.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/blas.hpp"
#include "base/simd.hpp"
#include "base/testing_noise.hpp"
#include "faces/net/ops.hpp"

namespace {

using faces::graph::Attr;
using faces::graph::Graph;
using faces::graph::Node;
using faces::graph::Weight;
using faces::net::NetError;
using faces::net::Tensor;
namespace k = faces::net::kernels;

// Both builders take the dims first, although Weight stores its values first. Neither checks that
// the number of values equals the product of the dims, so a caller must keep the two in step.
Tensor T(std::vector<std::size_t> dims, std::vector<float> v) { return Tensor{std::move(dims), std::move(v)}; }
Weight W(std::vector<std::uint64_t> dims, std::vector<float> v) { return Weight{std::move(v), std::move(dims)}; }

// Success becomes "ok", so a table can hold the expected outcome of good and bad inputs in one
// string.
std::string kerr(const faces::net::NetResult<Tensor>& r) { return r ? "ok" : r.error().message; }

// Mean 0, variance 1 and offset 0 leave only the scale and epsilon to act, and the node has no
// epsilon attribute, so the expected values rest on the default of 1e-5.
TEST(FaceKernels, BatchNormalization) {
  Graph g;
  g.weights = {{"s", W({3}, {1, 2, 3})}, {"b", W({3}, {0, 0, 0})}, {"m", W({3}, {0, 0, 0})}, {"v", W({3}, {1, 1, 1})}};
  const Node n{"BatchNormalization", {"x", "s", "b", "m", "v"}, {"y"}, {}};
  std::vector<float> x(12);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.5f * static_cast<float>(i) - 2.0f;
  const auto y = k::batch_norm(n, T({1, 3, 2, 2}, x), g);
  ASSERT_TRUE(y) << y.error().message;
  for (std::size_t i = 0; i < x.size(); ++i) {
    // Planes hold 2 × 2 = 4 values, so i / 4 is the channel and i / 4 + 1 its scale: i = 5 is
    // channel 1, scale 2.
    const float q = static_cast<float>(i / 4 + 1) / std::sqrt(1.0f + 1e-5f);
    // The expectation is written in the kernel's own steps, the product and then offset − mean ·
    // q, because the comparison is exact and another arrangement could round differently.
    EXPECT_EQ(y->data[i], x[i] * q + (0.0f - 0.0f * q)) << i;
  }
  // Rank 2: each value is a plane of one value.
  const auto y2 = k::batch_norm(n, T({2, 3}, {1, 1, 1, 2, 2, 2}), g);
  // Index 4 of a [2, 3] tensor is row 1, channel 1: input 2 times scale 2 over the square root.
  ASSERT_TRUE(y2);
  EXPECT_EQ(y2->data[4], 2.0f * (2.0f / std::sqrt(1.0f + 1e-5f)));
  Graph short_scale = g;
  // Two scales for three channels must be refused, since channel 2 would have no value to read.
  short_scale.weights["s"] = W({2}, {1, 2});
  EXPECT_EQ(kerr(k::batch_norm(n, T({1, 3, 1, 1}, {1, 2, 3}), short_scale)), "short BN scale");
  // A tensor of rank 1 has no channel axis after the batch axis.
  EXPECT_EQ(kerr(k::batch_norm(n, T({3}, {1, 2, 3}), g)), "BatchNormalization rank");
}

TEST(FaceKernels, GlobalAveragePool) {
  // The planes average to (1 + 2 + 3 + 4) / 4 = 2.5 and (−1 − 1 − 1 − 5) / 4 = −2. These sums and
  // quotients are exact in floating point, so equality can be asked for.
  const auto y = k::global_average(T({1, 2, 2, 2}, {1, 2, 3, 4, -1, -1, -1, -5}));
  ASSERT_TRUE(y);
  EXPECT_EQ(y->shape, (std::vector<std::size_t>{1, 2, 1, 1}));
  EXPECT_EQ(y->data, (std::vector<float>{2.5f, -2.0f}));
  const auto bad = k::global_average(T({2, 3, 4, 4}, std::vector<float>(96)));
  ASSERT_FALSE(bad);
  // Comparing the whole error checks its kind as well as its text: a batch of 2 is reported as
  // unsupported.
  EXPECT_EQ(bad.error(), (NetError{NetError::Kind::Unsupported,
                                   "a tensor of shape [2, 3, 4, 4] (only [1, channels, height, width])"}));
}

TEST(FaceKernels, Gemm) {
  Graph g;
  // B [4, 3]: row j is (j, j + 1, j + 2).
  std::vector<float> b;
  // The rows come out as (0, 1, 2), (1, 2, 3), (2, 3, 4) and (3, 4, 5), whole numbers small enough
  // for the products to be exact.
  for (int j = 0; j < 4; ++j)
    for (int c = 0; c < 3; ++c) b.push_back(static_cast<float>(j + c));
  g.weights = {{"B", W({4, 3}, b)}, {"cN", W({4}, {10, 20, 30, 40})}, {"c1", W({1}, {100})}};
  const Tensor a = T({2, 3}, {1, 0, -1, 2, 1, 0});
  // Row 0 of A · B^T: (j) - (j + 2) = -2; row 1: 2j + (j + 1) = 3j + 1.
  const std::vector<float> plain{-2, -2, -2, -2, 1, 4, 7, 10};
  struct Case {
    std::vector<std::string> inputs;
    std::map<std::string, Attr> attrs;
    std::vector<float> expect;
  };
  // All cases start from the same product. "cN" holds one value a column and is repeated down the
  // rows: −2 + 10 = 8 in row 0 and 1 + 10 = 11 in row 1. With beta 0.5, "c1" adds 50, so −2
  // becomes 48; with alpha 2 it becomes −4.
  const Case cases[] = {
      {{"a", "B"}, {{"transB", {Attr::Int{1}}}}, plain},
      {{"a", "B", ""}, {{"transB", {Attr::Int{1}}}}, plain},
      {{"a", "B", "cN"}, {{"transB", {Attr::Int{1}}}}, {8, 18, 28, 38, 11, 24, 37, 50}},
      {{"a", "B", "c1"}, {{"transB", {Attr::Int{1}}}}, {98, 98, 98, 98, 101, 104, 107, 110}},
      {{"a", "B", "c1"}, {{"transB", {Attr::Int{1}}}, {"beta", {Attr::Float{0.5f}}}}, {48, 48, 48, 48, 51, 54, 57, 60}},
      {{"a", "B"}, {{"transB", {Attr::Int{1}}}, {"alpha", {Attr::Float{2.0f}}}}, {-4, -4, -4, -4, 2, 8, 14, 20}},
  };
  for (const Case& c : cases) {
    const Node n{"Gemm", c.inputs, {"y"}, c.attrs};
    const auto y = k::gemm(n, a, g);
    ASSERT_TRUE(y) << y.error().message;
    EXPECT_EQ(y->shape, (std::vector<std::size_t>{2, 4}));
    EXPECT_EQ(y->data, c.expect);
  }
  // Without transB, A's 3 columns meet B's 4 rows, so the inner lengths disagree.
  EXPECT_EQ(kerr(k::gemm(Node{"Gemm", {"a", "B"}, {"y"}, {}}, a, g)), "incompatible matrices");
  EXPECT_EQ(kerr(k::gemm(Node{"Gemm", {"a", "B"}, {"y"}, {}}, T({6}, std::vector<float>(6)), g)),
            "Gemm A is not a matrix");
  // "x" is not among the graph's weights, and B must be one.
  EXPECT_EQ(kerr(k::gemm(Node{"Gemm", {"a", "x"}, {"y"}, {}}, a, g)), "Gemm needs constant input 1");
}

// A PRelu folds into a convolution of C channels only when one slope
// serves each whole channel plane.
TEST(FaceKernels, ChannelSlopes) {
  struct Case {
    std::vector<std::uint64_t> dims;
    std::vector<float> slope;
    std::optional<std::vector<float>> want;
  };
  // Slope dims are matched from the last axis backwards against [1, 3, H, W]. So {3, 1, 1} puts
  // its 3 on the channels, while {3} puts it on the width and {3, 1} on the height, where one
  // plane would need several slopes.
  const Case cases[] = {
      {{1}, {0.5f}, std::vector<float>{0.5f, 0.5f, 0.5f}},
      {{3, 1, 1}, {1, 2, 3}, std::vector<float>{1, 2, 3}},
      {{1, 3, 1, 1}, {1, 2, 3}, std::vector<float>{1, 2, 3}},
      {{3}, {1, 2, 3}, std::nullopt},           // along the rows' width
      {{1, 1, 3}, {1, 2, 3}, std::nullopt},     // the same
      {{3, 1}, {1, 2, 3}, std::nullopt},        // along the height
      {{2, 1, 1}, {1, 2}, std::nullopt},        // not one a channel
      {{1, 1, 1, 1, 3}, {1, 2, 3}, std::nullopt},
  };
  for (const Case& c : cases) {
    Graph g;
    g.weights = {{"a", W(c.dims, c.slope)}};
    const Node pr{"PRelu", {"x", "a"}, {"y"}, {}};
    // Only the channel count is passed, so the answer must hold for whatever height and width the
    // input has.
    EXPECT_EQ(k::channel_slopes(pr, g, 3), c.want) << c.dims.size() << " dims, " << c.slope.size() << " slopes";
  }
}

TEST(FaceKernels, PReluBinaryFlattenAndActivations) {
  Graph g;
  // "ch" gives each channel a slope, "one" shares a slope and "w" varies along the width. With
  // "ch" the input −1 of channel 0 becomes −0.5, and −2 of channel 1 becomes −4.
  g.weights = {{"ch", W({2, 1, 1}, {0.5f, 2.0f})}, {"one", W({1}, {0.25f})}, {"w", W({2}, {1.0f, 3.0f})}};
  const Tensor x = T({1, 2, 1, 2}, {-1, 1, -2, -0.0f});
  struct Case {
    std::string slope;
    std::vector<float> expect;
  };
  // In case "w" the slope 3 falls on the second column, which holds 1 and −0. Neither is below 0,
  // so the slope must leave no trace in the result.
  for (const Case& c : {Case{"ch", {-0.5f, 1, -4, -0.0f}}, Case{"one", {-0.25f, 1, -0.5f, -0.0f}},
                        Case{"w", {-1, 1, -2, -0.0f}}}) {
    const auto y = k::prelu(Node{"PRelu", {"x", c.slope}, {"y"}, {}}, x, g);
    ASSERT_TRUE(y) << y.error().message;
    EXPECT_EQ(y->data, c.expect) << c.slope;
    // The vector comparison above takes −0 and +0 as equal, so the sign needs its own check.
    EXPECT_TRUE(std::signbit(y->data[3])) << "PRelu keeps -0";
  }
  // Planes long enough to be done four values at a time, and a tail: each
  // value as the rule gives it, bit for bit (-0 kept).
  std::vector<float> wide(18);
  // Every third value is negative, and i = 0 gives −0.5 · 0 = −0. With 9 values a plane, each
  // plane is two groups of four and one left over.
  for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = (i % 3 == 0 ? -0.5f : 0.5f) * static_cast<float>(i);
  const auto planes = k::prelu(Node{"PRelu", {"x", "ch"}, {"y"}, {}}, T({1, 2, 3, 3}, wide), g);
  ASSERT_TRUE(planes) << planes.error().message;
  for (std::size_t i = 0; i < wide.size(); ++i) {
    // The first 9 values belong to channel 0. So i = 3 holds −1.5 and becomes −0.75, while i = 12
    // holds −6 and becomes −12.
    const float expect = wide[i] < 0 ? (i < 9 ? 0.5f : 2.0f) * wide[i] : wide[i];
    EXPECT_EQ(std::bit_cast<std::uint32_t>(planes->data[i]), std::bit_cast<std::uint32_t>(expect)) << i;
  }
  const auto relu = faces::net::map(x, faces::net::Activation::Relu);
  EXPECT_EQ(relu->data, (std::vector<float>{0, 1, 0, 0}));
  // Unlike PRelu, Relu turns −0 into +0, which the comparison of values cannot show.
  EXPECT_FALSE(std::signbit(relu->data[3]));
  // The sigmoid of −100 is mathematically about 3.7e-44, yet exactly 0 is expected here, as
  // exactly 1 is at the other end.
  const auto sig = faces::net::map(T({3}, {-100, 0, 100}), faces::net::Activation::Sigmoid);
  EXPECT_EQ(sig->data, (std::vector<float>{0.0f, 0.5f, 1.0f}));

  const Tensor four = T({1, 1, 2, 2}, {1, 2, 3, 4});
  EXPECT_EQ(k::binary("Sub", four, T({1}, {1}))->data, (std::vector<float>{0, 1, 2, 3}));
  // Swapping the operands must change the sign: the single value is stretched on whichever side it
  // stands, and the subtraction keeps its order.
  EXPECT_EQ(k::binary("Sub", T({1}, {1}), four)->data, (std::vector<float>{0, -1, -2, -3}));
  // Both operands are stretched here: [2, 1] along the columns and [3] along the rows, so neither
  // has the shape of the result.
  const auto rows = k::binary("Add", T({2, 1}, {10, 20}), T({3}, {1, 2, 3}));
  EXPECT_EQ(rows->shape, (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(rows->data, (std::vector<float>{11, 12, 13, 21, 22, 23}));
  EXPECT_EQ(k::binary("Mul", four, four)->data, (std::vector<float>{1, 4, 9, 16}));
  // Lengths 2 and 3 differ and neither is 1, so nothing can be stretched.
  EXPECT_EQ(kerr(k::binary("Add", T({2}, {1, 2}), T({3}, {1, 2, 3}))), "incompatible broadcast shapes");

  struct Flat {
    std::int64_t axis;
    std::string result;
    std::vector<std::size_t> dims;
  };
  // The dims before the axis multiply into the first result dim and the rest into the second, an
  // empty product counting as 1. Axis −1 counts from the end and means 1 here; axis 2, equal to
  // the rank, is still accepted, while 3 and −3 lie just outside.
  for (const Flat& f : {Flat{0, "ok", {1, 6}}, Flat{-1, "ok", {2, 3}}, Flat{2, "ok", {6, 1}},
                        Flat{3, "Flatten axis is outside its rank", {}}, Flat{-3, "Flatten axis is outside its rank", {}}}) {
    const auto y = k::flatten(Node{"Flatten", {"x"}, {"y"}, {{"axis", {Attr::Int{f.axis}}}}}, T({2, 3}, {1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(kerr(y), f.result) << f.axis;
    if (y) {
      EXPECT_EQ(y->shape, f.dims);
    }
  }
  // Flat index 5 in [2, 3] is row 1, column 2. A tensor of [3] follows the column and gives 2, one
  // of [2, 1] follows the row and gives 1, and a single value gives 0.
  EXPECT_EQ(k::broadcast_offset(5, {2, 3}, {3}), 2u);
  EXPECT_EQ(k::broadcast_offset(5, {2, 3}, {2, 1}), 1u);
  EXPECT_EQ(k::broadcast_offset(5, {2, 3}, {1}), 0u);
}

}  // namespace

namespace {

using faces::net::kernels::Scratch;

using base::testing::noise;

Attr Ints(std::vector<std::int64_t> v) { return {std::move(v)}; }

// Normalised: a BatchNormalization of M channels after the values `y`, and
// a PRelu of one slope a channel after it (their weights added to the
// graph): the values each gives one by one, and the normalisation as a
// convolution's finish, and with the PRelu.
struct Normalised {
  Tensor normalised, activated;
  k::Finish finish, with_slope;
};

// The weights are written into `g` under fixed names, so a later call on the same graph replaces
// them; "w" and "b" of the convolution stay as they were. `seed` is taken by reference and moves
// on by five at each call.
Normalised normalise(Graph& g, const Tensor& y, std::size_t M, std::uint32_t& seed) {
  std::vector<float> var = noise(M, seed++);
  // Noise may be negative or near 0, and the variance goes under a square root as a divisor, so it
  // is lifted to at least 0.5.
  for (float& v : var) v = 0.5f + std::fabs(v);
  g.weights["s"] = W({M}, noise(M, seed++));
  g.weights["o"] = W({M}, noise(M, seed++));
  g.weights["mn"] = W({M}, noise(M, seed++));
  g.weights["v"] = W({M}, var);
  // The dims {M, 1, 1} tie the slopes to the channels. With {M} alone they would run along the
  // width, and channel_slopes would have nothing to return further down.
  g.weights["a"] = W({M, 1, 1}, noise(M, seed++));
  const Node bn{"BatchNormalization", {"y", "s", "o", "mn", "v"}, {"n"}, {}};
  const Node pr{"PRelu", {"n", "a"}, {"p"}, {}};
  // The initialisers follow the order of the struct's fields. `activated` and `with_slope` start
  // empty because they are built from the two results made here.
  Normalised out{k::batch_norm(bn, y, g).value(), {}, k::batch_norm_finish(bn, g, M).value(), {}};
  out.activated = k::prelu(pr, out.normalised, g).value();
  out.with_slope = out.finish;
  out.with_slope.slope = k::channel_slopes(pr, g, M).value();
  return out;
}

// ordered: a convolution summed in the order of the column matrix's rows
// with fused multiply-adds, the bias added last.
std::vector<float> ordered(const std::vector<std::size_t>& xd, const std::vector<std::uint64_t>& wd, std::int64_t group,
                           const std::vector<std::int64_t>& strides, const std::vector<std::int64_t>& pads,
                           const std::vector<float>& x, const Weight& w, const Weight& bias) {
  // Weights are laid out as [M, C / group, kH, kW], and empty strides or pads stand for 1 and 0.
  // Pads come in the order top, left, bottom, right.
  const auto G = static_cast<std::size_t>(group);
  const std::size_t H = xd[2], Wd = xd[3], M = wd[0], Cg = wd[1], kH = wd[2], kW = wd[3];
  const std::size_t sH = strides.empty() ? 1 : strides[0], sW = strides.empty() ? 1 : strides[1];
  const std::size_t top = pads.empty() ? 0 : pads[0], left = pads.empty() ? 0 : pads[1];
  // The division rounds down: 7 rows, pads of 1 and 1, a kernel of 3 and stride 2 give (7 + 2 − 3)
  // / 2 + 1 = 4. The arithmetic is unsigned, so the padded input must be at least as large as the
  // kernel.
  const std::size_t OH = (H + top + (pads.empty() ? 0 : pads[2]) - kH) / sH + 1;
  const std::size_t OW = (Wd + left + (pads.empty() ? 0 : pads[3]) - kW) / sW + 1;
  const auto& wv = std::get<std::vector<float>>(w.data);
  // get_if gives null when the bias holds no float vector, and an empty vector also counts as no
  // bias; the weights themselves have to be floats.
  const auto* bv = std::get_if<std::vector<float>>(&bias.data);
  std::vector<float> y(M * OH * OW);
  for (std::size_t m = 0; m < M; ++m)
    for (std::size_t oy = 0; oy < OH; ++oy)
      for (std::size_t ox = 0; ox < OW; ++ox) {
        float s = 0.0f;
        for (std::size_t j = 0; j < Cg; ++j)
          for (std::size_t r = 0; r < kH; ++r)
            for (std::size_t c = 0; c < kW; ++c) {
              // These are coordinates in the padded input, so they are not negative. The pads are
              // subtracted only once the test against top and left has passed, as the unsigned
              // difference would wrap otherwise.
              const std::size_t iy = oy * sH + r, ix = ox * sW + c;
              const bool inside = iy >= top && iy - top < H && ix >= left && ix - left < Wd;
              // The first input channel of the output's group is m / (M / G) · Cg. With M = 6, G =
              // 2 and Cg = 2, output 4 is in group 1 and reads channels 2 and 3.
              const float v = inside ? x[((m / (M / G) * Cg + j) * H + iy - top) * Wd + ix - left] : 0.0f;
              // A fused multiply-add rounds once, so a separate product and sum, or another
              // nesting of the loops, could change the last bits that the caller compares.
              s = std::fma(wv[((m * Cg + j) * kH + r) * kW + c], v, s);
            }
        // The bias comes after the complete sum; starting `s` from it would round differently.
        y[(m * OH + oy) * OW + ox] = s + (bv && !bv->empty() ? (*bv)[m] : 0.0f);
      }
  return y;
}

TEST(FaceKernels, ConvolutionThroughMatrixProductsMatchesTheDirectOne) {
  struct Case {
    const char* name;
    std::vector<std::size_t> x;         // [1, C, H, W]
    std::vector<std::uint64_t> w;       // [M, C / group, kH, kW]
    std::int64_t group;
    std::vector<std::int64_t> strides;  // empty: absent
    std::vector<std::int64_t> pads;     // empty: absent
    std::vector<std::int64_t> dilations;
    std::vector<std::size_t> out;
  };
  // Output sizes are chosen around the 256-position tile. A width of 259 gives 257 positions, so
  // the second tile holds one; 28 × 28 = 784 leaves a last tile of 16. Other cases make the depth,
  // input channels times taps, large: 32 · 9 = 288 and 50 · 9 = 450.
  const Case cases[] = {
      {"3x3 same, shifted rows", {1, 3, 5, 5}, {4, 3, 3, 3}, 1, {}, {1, 1, 1, 1}, {}, {1, 4, 5, 5}},
      {"3x3 valid, run by run", {1, 3, 5, 5}, {4, 3, 3, 3}, 1, {}, {0, 0, 0, 0}, {}, {1, 4, 3, 3}},
      {"stride 2", {1, 8, 7, 7}, {5, 8, 3, 3}, 1, {2, 2}, {1, 1, 1, 1}, {}, {1, 5, 4, 4}},
      {"bottom and right pads", {1, 2, 6, 6}, {3, 2, 3, 3}, 1, {}, {0, 0, 1, 1}, {}, {1, 3, 5, 5}},
      {"257 positions, two tiles", {1, 2, 3, 259}, {2, 2, 3, 3}, 1, {}, {}, {}, {1, 2, 1, 257}},
      {"two tiles of shifted rows", {1, 3, 17, 17}, {2, 3, 3, 3}, 1, {}, {1, 1, 1, 1}, {1, 1}, {1, 2, 17, 17}},
      {"group 2", {1, 4, 5, 5}, {6, 2, 3, 3}, 2, {}, {1, 1, 1, 1}, {}, {1, 6, 5, 5}},
      {"pointwise", {1, 6, 9, 7}, {5, 6, 1, 1}, 1, {}, {}, {}, {1, 5, 9, 7}},
      {"pointwise, group 3", {1, 6, 4, 4}, {9, 2, 1, 1}, 3, {1, 1}, {0, 0, 0, 0}, {}, {1, 9, 4, 4}},
      {"1x1 stride 2", {1, 4, 7, 7}, {3, 4, 1, 1}, 1, {2, 2}, {}, {}, {1, 3, 4, 4}},
      {"stride 2 down, 1 across", {1, 3, 8, 6}, {2, 3, 3, 3}, 1, {2, 1}, {1, 1, 1, 1}, {}, {1, 2, 4, 6}},
      {"stride 3 with wide pads", {1, 2, 7, 8}, {3, 2, 3, 3}, 1, {3, 3}, {3, 2, 4, 3}, {}, {1, 3, 4, 4}},
      {"3x1 kernel", {1, 3, 6, 5}, {4, 3, 3, 1}, 1, {}, {1, 0, 1, 0}, {}, {1, 4, 6, 5}},
      {"1x5 kernel, wide left pad", {1, 2, 4, 6}, {2, 2, 1, 5}, 1, {}, {0, 4, 0, 0}, {}, {1, 2, 4, 6}},
      {"7x7 stride 2, a stem", {1, 3, 23, 21}, {8, 3, 7, 7}, 1, {2, 2}, {3, 3, 3, 3}, {}, {1, 8, 12, 11}},
      {"depthwise goes direct", {1, 4, 6, 6}, {4, 1, 3, 3}, 4, {}, {1, 1, 1, 1}, {}, {1, 4, 6, 6}},
      {"784 positions, a short last tile, depth above 256", {1, 32, 28, 28}, {13, 32, 3, 3}, 1, {}, {1, 1, 1, 1}, {},
       {1, 13, 28, 28}},
      {"stride 2 over rows wider than a tile", {1, 3, 9, 301}, {4, 3, 3, 3}, 1, {2, 2}, {1, 1, 1, 1}, {}, {1, 4, 5, 151}},
      {"one column, 3x3 same", {1, 2, 7, 1}, {3, 2, 3, 3}, 1, {}, {1, 1, 1, 1}, {}, {1, 3, 7, 1}},
      {"5x5 with pads 2, odd sizes", {1, 3, 11, 13}, {5, 3, 5, 5}, 1, {}, {2, 2, 2, 2}, {}, {1, 5, 11, 13}},
      {"rows wider than a span of columns", {1, 2, 3, 300}, {4, 2, 3, 3}, 1, {1, 1}, {1, 1, 1, 1}, {}, {1, 4, 3, 300}},
      {"seven rows over a depth of 450", {1, 50, 9, 10}, {7, 50, 3, 3}, 1, {}, {1, 1, 1, 1}, {}, {1, 7, 9, 10}},
      {"uneven pads, group 3", {1, 6, 5, 8}, {9, 2, 3, 2}, 3, {}, {2, 0, 0, 1}, {}, {1, 9, 5, 8}},
      {"stride 2 with odd width, group 2", {1, 4, 13, 41}, {10, 2, 3, 3}, 2, {2, 2}, {0, 1, 1, 0}, {}, {1, 10, 6, 20}},
      {"pointwise, 64 channels", {1, 64, 5, 7}, {9, 64, 1, 1}, 1, {}, {}, {}, {1, 9, 5, 7}},
      {"1x1 stride 2, 64 channels", {1, 64, 7, 9}, {5, 64, 1, 1}, 1, {2, 2}, {}, {}, {1, 5, 4, 5}},
  };
  // Every vector form the processor offers (forced as OMBREVALIS_SIMD
  // would), each against the direct convolution.
  for (const base::simd::Form form : base::simd::offered()) {
    // The object is named so that it lives to the end of the loop body; a temporary would be gone
    // before the first convolution ran.
    const base::simd::Use use(form);
    const std::string in = std::string(base::simd::name(form)) + ", ";
    std::uint32_t seed = 1;
    for (const Case& c : cases) {
      std::size_t wn = 1, xn = 1;
      for (auto d : c.w) wn *= d;
      for (auto d : c.x) xn *= d;
      Graph g;
      g.weights = {{"w", W(c.w, noise(wn, seed++))}, {"b", W({c.w[0]}, noise(c.w[0], seed++))}};
      std::map<std::string, Attr> attrs{{"group", {Attr::Int{c.group}}}};
      // Attributes with an empty list are left out of the node altogether, so the defaults of the
      // kernel are exercised too.
      if (!c.strides.empty()) attrs["strides"] = Ints(c.strides);
      if (!c.pads.empty()) attrs["pads"] = Ints(c.pads);
      if (!c.dilations.empty()) attrs["dilations"] = Ints(c.dilations);
      const Tensor x = T(c.x, noise(xn, seed++));
      for (const char* bias : {"b", ""}) {
        const Node n{"Conv", {"x", "w", bias}, {"y"}, attrs};
        // A fresh Scratch for each node lets the check on `columns` below speak for this
        // convolution alone.
        Scratch scratch;
        const auto y = k::conv(n, x, g, scratch);
        const auto ref = faces::net::conv_direct(n, x, g);
        ASSERT_TRUE(y) << in << c.name << ": " << y.error().message;
        ASSERT_TRUE(ref) << in << c.name;
        EXPECT_EQ(y->shape, c.out) << in << c.name;
        ASSERT_EQ(y->shape, ref->shape) << in << c.name;
        // The bound is relative for large values and absolute near 0: a reference of 3 allows 4e-5
        // and one of 0 allows 1e-5.
        for (std::size_t i = 0; i < y->data.size(); ++i)
          ASSERT_NEAR(y->data[i], ref->data[i], 1e-5f * (1.0f + std::fabs(ref->data[i]))) << in << c.name << " at " << i;
        // Only the general path uses the column matrix.
        const bool pointwise = c.w[2] == 1 && c.w[3] == 1 && (c.strides.empty() || c.strides == std::vector<std::int64_t>{1, 1});
        // A 1 × 1 kernel with stride 2 does not count as pointwise, because its inputs are not
        // contiguous and have to be gathered into the column matrix first. Layers with one input
        // channel a group go to depthwise instead.
        EXPECT_EQ(scratch.columns.empty(), pointwise || c.w[1] == 1) << in << c.name;
        // Where the packed product runs, each value is the ordered sum of
        // fused multiply-adds over (input channel, kernel row, kernel
        // column), then its bias (0 without one), bit for bit.
        const bool wide_1x1 = c.w[2] == 1 && c.w[3] == 1 && c.w[1] >= 64;  // through OpenBLAS
        // OpenBLAS promises no particular order of summation, so a 1 × 1 layer of 64 or more input
        // channels is held only to the tolerance above, even with a stride.
        if (base::blas::packed_fast() && c.w[1] != 1 && !pointwise && !wide_1x1) {
          // One arm is an existing weight and the other a temporary, so the expression yields a
          // copy, which the reference keeps alive to the end of the block.
          const Weight& b = *bias ? g.weights.at("b") : Weight{};
          EXPECT_EQ(ordered(c.x, c.w, c.group, c.strides, c.pads, x.data, g.weights.at("w"), b), y->data) << in << c.name;
        }
        // A batch normalisation and a PRelu folded into the convolution give
        // the separate operators' values bit for bit, with the PRelu or not.
        const Normalised norm = normalise(g, *y, c.w[0], seed);
        // The separate operators were fed this convolution's own output, not the reference's,
        // since the two may differ in the last bits and the comparison below allows no difference.
        for (const bool with_prelu : {false, true}) {
          // The scratch still holds the values of the previous run, so a run that relied on fresh
          // zeros would show here.
          const auto folded = k::conv(n, x, g, scratch, with_prelu ? norm.with_slope : norm.finish);
          ASSERT_TRUE(folded) << in << c.name << ": " << folded.error().message;
          const std::vector<float>& want = with_prelu ? norm.activated.data : norm.normalised.data;
          // The sizes have to agree before the loop indexes both vectors.
          ASSERT_EQ(folded->data.size(), want.size()) << in << c.name;
          for (std::size_t i = 0; i < want.size(); ++i)
            ASSERT_EQ(std::bit_cast<std::uint32_t>(folded->data[i]), std::bit_cast<std::uint32_t>(want[i]))
                << in << c.name << (with_prelu ? ", with PRelu" : "") << " at " << i;
        }
      }
    }
  }
}

// The depthwise kernel, with its finish folded in, gives the direct
// convolution's values followed by the separate operators' (zeros' signs
// aside), in every vector form the processor offers: planes narrower than
// eight and as wide as whole vectors, strides 1 to 3, uneven pads, several
// outputs a channel, zeros in the input; and it tells when a value is not
// finite.
TEST(FaceKernels, DepthwiseMatchesTheDirectConvolutionAndItsFinish) {
  struct Case {
    const char* name;
    std::vector<std::size_t> x;    // [1, C, H, W]
    std::uint64_t per, kh, kw;     // outputs a channel, kernel
    std::vector<std::int64_t> strides, pads;
  };
  // The cases reach edges of the padded plane. With pads {4, 9, 4, 9} and a 3 × 3 kernel, output
  // row 0 covers padded rows 0 to 2, all above the image, so its values are the bias alone. The
  // uneven pads with stride 3 turn 11 × 30 into 4 × 11.
  const Case cases[] = {
      {"3x3 same, 16 wide", {1, 3, 9, 16}, 1, 3, 3, {1, 1}, {1, 1, 1, 1}},
      {"3x3 same, 160 wide", {1, 2, 5, 160}, 1, 3, 3, {1, 1}, {1, 1, 1, 1}},
      {"3x3 same, 7 x 7", {1, 5, 7, 7}, 1, 3, 3, {1, 1}, {1, 1, 1, 1}},
      {"3x3 same, 14 x 14", {1, 4, 14, 14}, 1, 3, 3, {1, 1}, {1, 1, 1, 1}},
      {"3x3 same, 41 wide", {1, 2, 6, 41}, 1, 3, 3, {1, 1}, {1, 1, 1, 1}},
      {"3x3 stride 2, 56 wide", {1, 3, 12, 56}, 1, 3, 3, {2, 2}, {1, 1, 1, 1}},
      {"3x3 stride 2, odd sizes", {1, 2, 13, 27}, 1, 3, 3, {2, 2}, {1, 1, 1, 1}},
      {"stride 3, uneven pads", {1, 2, 11, 30}, 1, 3, 3, {3, 3}, {2, 0, 1, 3}},
      {"stride 2 down, 1 across", {1, 2, 9, 24}, 1, 3, 3, {2, 1}, {1, 1, 1, 1}},
      {"5x5, two outputs a channel", {1, 3, 10, 19}, 2, 5, 5, {1, 1}, {2, 2, 2, 2}},
      {"3x1, no pads", {1, 2, 8, 9}, 1, 3, 1, {1, 1}, {0, 0, 0, 0}},
      {"1x1", {1, 3, 4, 33}, 1, 1, 1, {1, 1}, {0, 0, 0, 0}},
      {"one column", {1, 2, 6, 1}, 1, 3, 3, {1, 1}, {1, 1, 1, 1}},
      {"pads wider than the kernel", {1, 1, 3, 10}, 1, 3, 3, {1, 1}, {4, 9, 4, 9}},
  };
  for (const base::simd::Form form : base::simd::offered()) {
    const base::simd::Use use(form);
    const std::string in = std::string(base::simd::name(form)) + ", ";
    std::uint32_t seed = 500;
    // One Scratch serves all the cases of a form, so its buffers arrive already sized and filled
    // by layers of other shapes.
    k::Scratch scratch;
    for (const Case& c : cases) {
      const std::size_t C = c.x[1], M = C * c.per, n = c.x[1] * c.x[2] * c.x[3];
      std::vector<float> xv = noise(n, seed++);
      for (std::size_t i = 0; i < n; i += 5) xv[i] = 0.0f;  // zeros, as after a Relu
      Graph g;
      // The weights have one input channel each and the group attribute below equals C, which
      // makes M = C · per outputs. With per = 2, outputs 0 and 1 both read channel 0.
      g.weights = {{"w", W({M, 1, c.kh, c.kw}, noise(M * c.kh * c.kw, seed++))}, {"b", W({M}, noise(M, seed++))}};
      const Tensor x = T(c.x, xv);
      const std::map<std::string, Attr> attrs{{"group", {Attr::Int{static_cast<std::int64_t>(C)}}},
                                              {"strides", Ints(c.strides)},
                                              {"pads", Ints(c.pads)},
                                              {"kernel_shape", Ints({static_cast<std::int64_t>(c.kh),
                                                                     static_cast<std::int64_t>(c.kw)})}};
      for (const char* bias : {"b", ""}) {
        const Node conv{"Conv", {"x", "w", bias}, {"y"}, attrs};
        const auto direct = faces::net::conv_direct(conv, x, g);
        ASSERT_TRUE(direct) << in << c.name << ": " << direct.error().message;
        // Here the normalisation starts from the direct convolution's output, which is possible
        // because depthwise has to reproduce those values exactly.
        const Normalised norm = normalise(g, *direct, M, seed);
        const auto rectified = faces::net::map(*direct, faces::net::Activation::Relu);
        ASSERT_TRUE(rectified);
        k::Finish relu;
        relu.relu = true;
        // Each finish is paired with the tensor it has to produce. The pointers refer to locals of
        // this loop body, which outlive the loop over the pairs; null stands for a default Finish.
        const std::pair<const k::Finish*, const Tensor*> finishes[] = {
            {nullptr, &*direct}, {&norm.finish, &norm.normalised}, {&norm.with_slope, &norm.activated}, {&relu, &*rectified}};
        for (std::size_t f = 0; f < std::size(finishes); ++f) {
          const auto& [finish, want] = finishes[f];
          // Scratch left by other layers: no value of it may show.
          std::fill(scratch.planes.begin(), scratch.planes.end(), 7.0f);
          // Starting from false means that a true result must have been written by the kernel; the
          // overflow check further down starts from true for the same reason.
          bool finite = false;
          const auto y = k::depthwise(conv, x, g, scratch, finish ? *finish : k::Finish{}, &finite);
          ASSERT_TRUE(y) << in << c.name << ": " << y.error().message;
          ASSERT_EQ(y->shape, want->shape) << in << c.name;
          EXPECT_TRUE(finite) << in << c.name;
          for (std::size_t i = 0; i < want->data.size(); ++i)
            ASSERT_EQ(y->data[i], want->data[i]) << in << c.name << ", finish " << f << " at " << i;
        }
      }
      // One value that overflows, from the first input of the last plane,
      // is reported.
      Graph big = g;
      // The largest float is about 3.4e38, so 2e38 is still finite as a weight, but 3 · 2e38
      // overflows to infinity.
      for (float& v : std::get<std::vector<float>>(big.weights.at("w").data)) v = 2e38f;
      std::vector<float> last(n, 0.0f);
      // n − H · W is the first index of the last channel's plane. All other inputs are 0 and add
      // nothing, so a check that left out the last plane would report finite values.
      last[n - c.x[2] * c.x[3]] = 3.0f;
      bool finite = true;
      // Overflow is not an error: the call still returns its tensor, and only the flag tells the
      // caller.
      ASSERT_TRUE(k::depthwise(Node{"Conv", {"x", "w"}, {"y"}, attrs}, T(c.x, last), big, scratch, {}, &finite));
      EXPECT_FALSE(finite) << in << c.name;
    }
  }
}

TEST(FaceKernels, ConvolutionRefusals) {
  Graph g;
  g.weights = {{"w", W({2, 2, 3, 3}, noise(36, 7))}, {"b", W({2}, {0, 0})}};
  const Tensor x = T({1, 2, 6, 6}, noise(72, 8));
  // A bias of zeros is no bias; a dilation of 1 is none.
  const auto plain = k::conv(Node{"Conv", {"x", "w"}, {"y"}, {}}, x, g);
  const auto zero = k::conv(Node{"Conv", {"x", "w", "b"}, {"y"}, {{"dilations", Ints({1, 1})}}}, x, g);
  ASSERT_TRUE(plain && zero);
  EXPECT_EQ(plain->data, zero->data);
  struct Bad {
    std::map<std::string, Attr> attrs;
    std::vector<std::size_t> x;
    std::string result;
  };
  // With group 2 the weights would need 2 · 2 = 4 input channels, but the image has 2. A height of
  // 2 is less than the kernel's 3, while one row of padding on top makes it 3 and gives a single
  // output row. A stride of 0 would be a division by zero in the output size.
  const Bad bad[] = {
      {{{"dilations", Ints({2, 2})}}, {1, 2, 6, 6}, "Conv dilation or automatic padding"},
      {{{"auto_pad", {std::string("SAME_UPPER")}}}, {1, 2, 6, 6}, "Conv dilation or automatic padding"},
      {{{"group", {Attr::Int{0}}}}, {1, 2, 6, 6}, "invalid group"},
      {{{"group", {Attr::Int{2}}}}, {1, 2, 6, 6}, "invalid convolution shape"},
      {{}, {1, 2, 2, 6}, "invalid convolution shape"},
      {{{"pads", Ints({1, 0, 0, 0})}}, {1, 2, 2, 6}, "ok"},
      {{{"strides", Ints({0, 1})}}, {1, 2, 6, 6}, "`strides` must be positive"},
      {{}, {2, 2, 6, 6}, "a tensor of shape [2, 2, 6, 6] (only [1, channels, height, width])"},
  };
  for (const Bad& b : bad) {
    std::size_t n = 1;
    for (auto d : b.x) n *= d;
    EXPECT_EQ(kerr(k::conv(Node{"Conv", {"x", "w"}, {"y"}, b.attrs}, T(b.x, std::vector<float>(n)), g)), b.result)
        << b.result;
  }
  // K × T above 2^26: 33,334 channels of 3 × 3 taps over 256 positions.
  Graph huge;
  // The depth is 33,334 · 9 = 300,006 rows, and 300,006 · 256 = 76,801,536 exceeds the limit of
  // 67,108,864.
  huge.weights = {{"w", W({1, 33334, 3, 3}, std::vector<float>(33334 * 9, 0.5f))}};
  const Tensor wide = T({1, 33334, 16, 16}, std::vector<float>(33334 * 256, 1.0f));
  // The pads matter: they keep the output at 16 × 16 = 256 positions. Without them it would be 14
  // × 14 = 196, and 300,006 · 196 = 58,801,176 would fit.
  EXPECT_EQ(kerr(k::conv(Node{"Conv", {"x", "w"}, {"y"}, {{"pads", Ints({1, 1, 1, 1})}}}, wide, huge)),
            "convolution scratch exceeds the limit");
}

TEST(FaceKernels, ConvolutionHelpers) {
  std::vector<float> buf;
  // The span points into `buf`, so a later call that makes the vector grow may leave it dangling.
  // The second request below is shorter, which keeps the first span valid.
  auto s = k::storage(buf, 10);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size(), 10u);
  EXPECT_EQ(buf.size(), 10u);
  (*s)[3] = 7;
  auto again = k::storage(buf, 4);  // served from the first values, never shrunk
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 4u);
  EXPECT_EQ((*again)[3], 7.0f);
  EXPECT_EQ(buf.size(), 10u);
  // The limit itself is allowed; one value more is refused.
  EXPECT_EQ(k::storage(buf, k::kMaxScratch + 1).error().message, "convolution scratch exceeds the limit");

  // multiply: [2 × 3] · [3 × 2].
  const std::vector<float> a{1, 2, 3, 4, 5, 6}, b{1, 0, 0, 1, 1, 1};
  // The 99s show that the product overwrites C rather than adding to it. The first value is 1 · 1
  // + 2 · 0 + 3 · 1 = 4.
  std::vector<float> c(4, 99.0f);
  ASSERT_TRUE(k::multiply(a.data(), 6, b.data(), 6, c.data(), 4, 2, 3, 2));
  EXPECT_EQ(c, (std::vector<float>{4, 5, 10, 11}));
  // In turn: no rows at all; n = 3, which would need 9 values in B; and k = 2, which would need 4
  // in A where 6 are given. A length that is too long is refused like one that is too short.
  for (auto [m, kk, n] : {std::array<std::size_t, 3>{0, 3, 2}, {2, 3, 3}, {2, 2, 2}})
    EXPECT_EQ(k::multiply(a.data(), 6, b.data(), 6, c.data(), 4, m, kk, n).error().message, "invalid GEMM dimensions");

  // shifted_plane against the naive gather of a stride-1 convolution whose
  // output is as wide as its input (left + right pads = kW - 1).
  const std::size_t H = 5, Wd = 4;
  std::vector<float> plane(H * Wd);
  // Values start at 1, so a 0 in the result can only come from outside the plane.
  for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<float>(i + 1);
  for (std::size_t top : {0u, 1u, 2u})
    for (std::size_t left : {0u, 1u, 2u})
      for (std::size_t r = 0; r < 3; ++r)
        for (std::size_t cc = 0; cc < 3; ++cc)
          for (std::size_t start : {0u, 3u, 9u})
            for (std::size_t count : {1u, 5u, 11u}) {
              // The −1 shows up any position left unwritten. The largest start and count reach
              // position 9 + 11 − 1 = 19, the last of the 5 × 4 output.
              std::vector<float> dst(count, -1.0f);
              ASSERT_TRUE(k::shifted_plane(plane, Wd, r, cc, top, left, start, dst, count));
              for (std::size_t q = 0; q < count; ++q) {
                const std::size_t p = start + q;
                // Signed arithmetic lets the coordinates fall below 0 above or left of the plane.
                const auto iy = static_cast<std::int64_t>(p / Wd + r) - static_cast<std::int64_t>(top);
                const auto ix = static_cast<std::int64_t>(p % Wd + cc) - static_cast<std::int64_t>(left);
                // The column test catches positions that wrap. With width 4, left = 1, column 0
                // and r = top, position 4 has ix = −1 and must give 0, although the plain shift of
                // −1 would read index 3, the end of the row before.
                const bool inside = iy >= 0 && iy < static_cast<std::int64_t>(H) && ix >= 0 && ix < static_cast<std::int64_t>(Wd);
                EXPECT_EQ(dst[q], inside ? plane[static_cast<std::size_t>(iy) * Wd + static_cast<std::size_t>(ix)] : 0.0f)
                    << top << left << r << cc << start << count << q;
              }
            }
  // Two values cannot take a count of 3, so the call has to be refused.
  std::vector<float> small(2);
  EXPECT_EQ(k::shifted_plane(plane, Wd, 0, 0, 0, 0, 0, small, 3).error().message, "short shifted destination");
}

}  // namespace
