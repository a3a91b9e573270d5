/*
 * Builds small networks in memory as model bytes, takes them through load, Net::create and
 * Net::run, and compares values with == or bit by bit and errors by their full message. Where
 * create may join nodes into a Conv's store, a second network with the Conv's output exposed as a
 * graph output runs the same nodes apart and serves as the reference. Other tests run one Net
 * repeatedly, from eight threads or after a failed run, since runs share the storage kept by the
 * Net. Refusals by create are checked in a table at the end, separately from failures during a
 * run.
 */
#include "faces/net/net.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <bit>
#include <cstdint>
#include <regex>
#include <sstream>
#include <thread>

#include "base/simd.hpp"
#include "faces/net/check.hpp"
#include "faces/testing/nets.hpp"

namespace {

using namespace faces::testing;
using faces::net::Net;
using faces::net::Tensor;

// Loads and creates a network that is expected to be valid, with create's default input size, so
// the graph's declared one is used. The checks are EXPECT_ ones because GoogleTest's ASSERT_
// macros return without a value and so need a function returning void.
Net make_net(const std::string& bytes) {
  auto g = faces::graph::load(bytes);
  EXPECT_TRUE(g) << g.error().message;
  auto n = Net::create(std::move(*g));
  EXPECT_TRUE(n) << n.error().message;
  return std::move(*n);
}

// 1 · 2 · 4 · 4 = 32 values. With every input at 1, a convolution output is just the sum of the
// weights whose input lies inside the picture, plus the bias.
const Tensor kOnes{{1, 2, 4, 4}, std::vector<float>(32, 1.0f)};

TEST(FaceNet, RunsASmallConvolutionalNetworkEndToEnd) {
  const Net net = make_net(conv_net());
  const auto out = net.run(kOnes);
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_EQ(out->size(), 2u);
  // Each output of the convolution counts the taps inside the picture, over
  // two channels: 8 in a corner, 12 on an edge, 18 inside; every 2×2 block
  // holds an inner one, so the pool and the average give 18.
  EXPECT_EQ((*out)[0].shape, (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ((*out)[0].data, (std::vector<float>{37, -17}));
  // Indices 0, 1 and 5 of the 4 × 4 plane are the corner, the top edge next to it, and row 1,
  // column 1 (1 · 4 + 1 = 5), the first place where all nine taps of both channels fit.
  EXPECT_EQ((*out)[1].data[0], 8.0f);
  EXPECT_EQ((*out)[1].data[1], 12.0f);
  EXPECT_EQ((*out)[1].data[5], 18.0f);
  // Shapes are inferred before any node runs: three channels do not fit
  // the weights.
  const auto three = net.run(Tensor{{1, 3, 4, 4}, std::vector<float>(48, 1.0f)});
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().message, "Conv channels do not match weights/groups");
}

// A run refused for its input must leave nothing behind that changes later runs, so the failures
// come first and the same Net is then used for the comparison.
TEST(FaceNet, FailedRunsLeaveTheNetUsableAndThreadsAgree) {
  const Net net = make_net(conv_net());
  Tensor nan = kOnes;
  nan.data[3] = std::nanf("");
  const auto bad = net.run(nan);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid tensor size or non-finite values");
  // 31 values for a shape that needs 32: the wrong size gets the same message as the NaN.
  EXPECT_EQ(net.run(Tensor{{1, 2, 4, 4}, std::vector<float>(31, 1.0f)}).error().message,
            "invalid tensor size or non-finite values");
  Tensor varied = kOnes;
  // The values cycle through -0.4, -0.1, 0.2, 0.5 and 0.8, so mixed-up elements would show, which
  // an input of equal values could hide.
  for (std::size_t i = 0; i < varied.data.size(); ++i) varied.data[i] = static_cast<float>(i % 5) * 0.3f - 0.4f;
  const auto first = net.run(varied);
  ASSERT_TRUE(first);
  // All eight slots exist before the first thread starts. Each thread writes its own element and
  // the vector never grows, so the writes need no lock and the captured references stay valid.
  std::vector<std::vector<Tensor>> results(8);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&] { r = *net.run(varied); });
  // The results are read only after every thread has joined; before that, reading them would race
  // with the writes.
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].data, (*first)[0].data);
    EXPECT_EQ(r[1].data, (*first)[1].data);
  }
}

// A network whose intermediate values are large enough for a run to hand
// their storage to the next run: convolution, MaxPool, depthwise
// convolution, Resize and a pointwise convolution at 128 × 128.
std::string large_net() {
  // Field 1 of the graph takes nodes, 5 weights, 11 inputs and 12 outputs, here and in the other
  // builders below.
  Proto g;
  // Adds a Conv from c to m channels together with its weights and bias, named after the output
  // (`a_w`, `a_b`), so the names stay distinct as long as the output names do.
  auto conv = [&](const std::string& in, const std::string& out, std::int64_t c, std::int64_t m, std::int64_t k,
                  std::int64_t group) {
    // For an odd kernel, k / 2 on each side keeps height and width: k = 3 gives p = 1, and 128 + 2
    // - 3 + 1 = 128.
    const std::int64_t p = k / 2;
    g.msg(1, node("Conv", {in, out + "_w", out + "_b"}, {out},
                  {attr_ints("kernel_shape", {k, k}), attr_ints("pads", {p, p, p, p}), attr_int("group", group)}));
    // Each filter sees only the c / group channels of its group. The depthwise call (16, 16, 3,
    // group 16) therefore has 16 · 1 · 9 = 144 weights, the first one 16 · 3 · 9 = 432.
    std::vector<float> w(static_cast<std::size_t>(m * (c / group) * k * k));
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(i % 7) * 0.1f - 0.3f;
    g.msg(5, weight_f32(out + "_w", {m, c / group, k, k}, w));
    g.msg(5, weight_f32(out + "_b", {m}, std::vector<float>(static_cast<std::size_t>(m), 0.25f)));
  };
  conv("x", "a", 3, 16, 3, 1);
  g.msg(1, node("Relu", {"a"}, {"r"}));
  // Halves the picture to 64 × 64; the Resize below doubles it back to 128 × 128, the size
  // declared for `y`.
  g.msg(1, node("MaxPool", {"r"}, {"p"}, {attr_ints("kernel_shape", {2, 2}), attr_ints("strides", {2, 2})}));
  conv("p", "d", 16, 16, 3, 16);
  // The scales stand third because resize reads its factors from input 2.
  g.msg(1, node("Resize", {"d", "", "scales"}, {"u"}, {attr_string("mode", "nearest")}));
  g.msg(5, weight_f32("scales", {4}, {1, 1, 2, 2}));
  conv("u", "y", 16, 8, 1, 1);
  g.msg(11, value_info("x", 1, {1, 3, 128, 128}));
  g.msg(12, value_info("y", 1, {1, 8, 128, 128}));
  return model(g);
}

// Storage kept from one run still holds that run's values. An operator that relied on fresh
// memory, or left part of its output unwritten, would give other results on a used Net than on a
// new one.
TEST(FaceNet, ARunDoesNotDependOnEarlierRuns) {
  const Net used = make_net(large_net());
  Tensor a{{1, 3, 128, 128}, std::vector<float>(3 * 128 * 128)}, b = a;
  for (std::size_t i = 0; i < a.data.size(); ++i) {
    // The two inputs have different periods and ranges (-3 to 3, and 1 down to -1.5), so values
    // left over from one run are unlikely to equal those of the other.
    a.data[i] = static_cast<float>(i % 13) * 0.5f - 3.0f;
    b.data[i] = static_cast<float>(i % 11) * -0.25f + 1.0f;
  }
  const auto first = used.run(a);
  ASSERT_TRUE(first) << first.error().message;
  const auto later = used.run(b);
  ASSERT_TRUE(later) << later.error().message;
  // The reference is a Net whose first run this is, so it has no storage from earlier runs to take
  // over.
  const auto fresh = make_net(large_net()).run(b);
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*later)[0].data, (*fresh)[0].data);
  // Going back to `a` after `b` checks the reuse in the other direction, and also that the first
  // result still holds its own values after two more runs.
  EXPECT_EQ((*used.run(a))[0].data, (*first)[0].data);
}

// The inputs and weights are finite here; it is the product that overflows: 1e30 · 1e30 = 1e60,
// far above the largest float, about 3.4e38. The check must thus look at computed values, not only
// at what is passed in.
TEST(FaceNet, NonFiniteResultsEndTheRun) {
  Proto g;
  g.msg(1, node("Mul", {"x", "big"}, {"y"}));
  g.msg(5, weight_f32("big", {1}, {1e30f}));
  g.msg(11, value_info("x", 1, {1, 2}));
  g.msg(12, value_info("y", 1, {1, 2}));
  const Net net = make_net(model(g));
  EXPECT_EQ(net.run(Tensor{{1, 2}, {1e30f, 1}}).error().message, "Mul produced non-finite values");
  // The same Net gives the right values straight after its failed run.
  EXPECT_EQ(net.run(Tensor{{1, 2}, {1, 2}})->at(0).data, (std::vector<float>{1e30f, 2e30f}));
  // Followed by a Relu (which would turn NaN into 0), the product's values
  // are still checked, and the error names the node that made them.
  Proto r;
  r.msg(1, node("Mul", {"x", "big"}, {"m"}));
  r.msg(1, node("Relu", {"m"}, {"y"}));
  r.msg(5, weight_f32("big", {1}, {1e30f}));
  // Five values make one group of four and a rest of one, so a loop working four at a time, as
  // map_in_place_finite does, goes through both its parts.
  r.msg(11, value_info("x", 1, {1, 5}));
  r.msg(12, value_info("y", 1, {1, 5}));
  const Net relu = make_net(model(r));
  EXPECT_EQ(relu.run(Tensor{{1, 5}, {1, 2, 3, 1e30f, 5}}).error().message, "Mul produced non-finite values");
  // The product is minus infinity, which Relu turns into 0. Checking after the Relu would miss it,
  // so the values must be checked before they are replaced.
  EXPECT_EQ(relu.run(Tensor{{1, 5}, {1, -2, 3, -1e30f, 5}}).error().message, "Mul produced non-finite values");
  EXPECT_EQ(relu.run(Tensor{{1, 5}, {1, -2, 3, 4, 5}})->at(0).data, (std::vector<float>{1e30f, 0, 3 * 1e30f, 4 * 1e30f, 5 * 1e30f}));
}

// A Conv, its BatchNormalization and a PRelu of one slope a channel (the
// embedders' layer): `conv_too` makes the Conv's output a graph output as
// well, so that each node runs on its own; `scale` multiplies the Conv's
// weights, the normalisation's scale and the slopes by its three values.
std::string normalised_net(bool conv_too, std::array<float, 3> scale = {1, 1, 1}) {
  // Four output channels over two input channels, each with its own bias, scale, mean, variance
  // and slope, so a value taken from the wrong channel changes the result.
  Proto g;
  g.msg(1, node("Conv", {"x", "w", "cb"}, {"c"}, {attr_ints("pads", {1, 1, 1, 1}), attr_ints("kernel_shape", {3, 3})}));
  g.msg(1, node("BatchNormalization", {"c", "s", "b", "m", "v"}, {"n"}, {attr_float("epsilon", 0.001f)}));
  g.msg(1, node("PRelu", {"n", "a"}, {"y"}));
  std::vector<float> w(4 * 2 * 9);
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = scale[0] * (static_cast<float>(i % 7) * 0.25f - 0.7f);
  g.msg(5, weight_f32("w", {4, 2, 3, 3}, w)).msg(5, weight_f32("cb", {4}, {0.1f, -0.2f, 0.3f, 0}));
  // A negative scale in the last channel turns signs round before the PRelu, and the variance 0.01
  // is small enough there for the epsilon of 0.001 to matter.
  g.msg(5, weight_f32("s", {4}, {scale[1] * 1.5f, scale[1] * 0.5f, scale[1], scale[1] * -2}));
  g.msg(5, weight_f32("b", {4}, {0.25f, 0, -1, 2}));
  g.msg(5, weight_f32("m", {4}, {0.1f, 0.2f, -0.3f, 1})).msg(5, weight_f32("v", {4}, {0.7f, 1.3f, 2, 0.01f}));
  // The shape {4, 1, 1} gives one slope to each channel, spread over its height and width.
  g.msg(5, weight_f32("a", {4, 1, 1}, {scale[2] * 0.25f, scale[2] * -0.5f, scale[2] * 0.1f, scale[2]}));
  g.msg(11, value_info("x", 1, {1, 2, 6, 6}));
  g.msg(12, value_info("y", 1, {1, 4, 6, 6}));
  // `c` then has a reader besides the normalisation, which keeps create from joining the nodes. It
  // is added after `y`, so output 0 is `y` in both forms.
  if (conv_too) g.msg(12, value_info("c", 1, {1, 4, 6, 6}));
  return model(g);
}

// Folded into the Conv's store, the normalisation and the PRelu give the
// values they give one by one, bit for bit; when a value is not finite
// the error names the node whose values were not, as one by one.
TEST(FaceNet, FoldedNormalisationMatchesTheNodesOneByOne) {
  Tensor x{{1, 2, 6, 6}, std::vector<float>(72)};
  for (std::size_t i = 0; i < x.data.size(); ++i) x.data[i] = static_cast<float>(i % 11) * 0.3f - 1.4f;
  const auto folded = make_net(normalised_net(false)).run(x);
  const auto apart = make_net(normalised_net(true)).run(x);
  ASSERT_TRUE(folded) << folded.error().message;
  ASSERT_TRUE(apart) << apart.error().message;
  // The second output confirms that the reference network does expose the Conv's values.
  ASSERT_EQ(apart->size(), 2u);
  ASSERT_EQ((*folded)[0].data.size(), (*apart)[0].data.size());
  // Comparing the bits is stricter than ==, which takes +0 and -0 for equal.
  for (std::size_t i = 0; i < (*folded)[0].data.size(); ++i)
    ASSERT_EQ(std::bit_cast<std::uint32_t>((*folded)[0].data[i]), std::bit_cast<std::uint32_t>((*apart)[0].data[i]))
        << i;
  struct Case {
    const char* what;
    std::array<float, 3> scale;
    std::string error;
  };
  // In the first case a single product is at most 0.8e38 · 1.6, about 1.3e38, which still fits a
  // float, so it is the sum that overflows. In the other two, values around 1e20 pass the earlier
  // nodes and overflow only when multiplied by a further factor of 1e20; for the PRelu that
  // happens to negative values alone, as only these meet the slope.
  const Case cases[] = {
      {"the Conv overflows", {1e38f, 1, 1}, "Conv produced non-finite values"},
      {"the normalisation overflows", {1e20f, 1e20f, 1}, "BatchNormalization produced non-finite values"},
      {"the PRelu overflows", {1e20f, 1, 1e20f}, "PRelu produced non-finite values"},
  };
  for (const Case& c : cases)
    for (const bool conv_too : {false, true}) {
      const auto r = make_net(normalised_net(conv_too, c.scale)).run(x);
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message, c.error) << c.what << (conv_too ? ", one by one" : ", folded");
    }
}

// A Relu after a Conv (a depthwise one and a 1 × 1 one), carried out in the
// Conv's store, gives the values of the two nodes one by one (the Conv's
// output also a graph output), bit for bit; a value that is not finite is
// the Conv's, as one by one.
TEST(FaceNet, AReluFoldedIntoItsConvolutionMatchesTheNodesOneByOne) {
  // At scale 1 the depthwise weights are a mixed pattern from -0.6 to 0.6; at another scale every
  // one of them is that scale itself, which makes the overflow below predictable.
  auto net = [](bool conv_too, float scale) {
    Proto g;
    g.msg(1, node("Conv", {"x", "dw", "db"}, {"d"},
                  {attr_ints("pads", {1, 1, 1, 1}), attr_ints("kernel_shape", {3, 3}), attr_int("group", 2)}));
    g.msg(1, node("Relu", {"d"}, {"r"}));
    g.msg(1, node("Conv", {"r", "pw", "pb"}, {"c"}, {attr_ints("kernel_shape", {1, 1})}));
    g.msg(1, node("Relu", {"c"}, {"y"}));
    std::vector<float> dw(18), pw(6);
    for (std::size_t i = 0; i < dw.size(); ++i)
      dw[i] = scale == 1 ? static_cast<float>(i % 5) * 0.3f - 0.6f : scale;
    for (std::size_t i = 0; i < pw.size(); ++i) pw[i] = static_cast<float>(i % 4) * 0.5f - 0.75f;
    g.msg(5, weight_f32("dw", {2, 1, 3, 3}, dw)).msg(5, weight_f32("db", {2}, {0.1f, -0.2f}));
    g.msg(5, weight_f32("pw", {3, 2, 1, 1}, pw)).msg(5, weight_f32("pb", {3}, {0.05f, 0, -0.1f}));
    // Rows of 11 values are a multiple of neither 4 nor 8, so vector loops of those widths leave a
    // remainder, which must agree as well.
    g.msg(11, value_info("x", 1, {1, 2, 9, 11}));
    g.msg(12, value_info("y", 1, {1, 3, 9, 11}));
    if (conv_too) g.msg(12, value_info("d", 1, {1, 2, 9, 11})).msg(12, value_info("c", 1, {1, 3, 9, 11}));
    return make_net(model(g));
  };
  Tensor x{{1, 2, 9, 11}, std::vector<float>(198)};
  for (std::size_t i = 0; i < x.data.size(); ++i) x.data[i] = static_cast<float>(i % 13) * 0.2f - 1.1f;
  const auto folded = net(false, 1).run(x);
  const auto apart = net(true, 1).run(x);
  ASSERT_TRUE(folded) << folded.error().message;
  ASSERT_TRUE(apart) << apart.error().message;
  ASSERT_EQ((*folded)[0].data.size(), (*apart)[0].data.size());
  for (std::size_t i = 0; i < (*folded)[0].data.size(); ++i)
    ASSERT_EQ(std::bit_cast<std::uint32_t>((*folded)[0].data[i]), std::bit_cast<std::uint32_t>((*apart)[0].data[i]))
        << i;
  for (const bool conv_too : {false, true}) {
    // With inputs of 1 and weights of 1e38, even a corner, reached by four of the nine taps, sums
    // to 4e38 and overflows in the first Conv.
    const auto r = net(conv_too, 1e38f).run(Tensor{x.shape, std::vector<float>(x.data.size(), 1.0f)});
    ASSERT_FALSE(r) << conv_too;
    EXPECT_EQ(r.error().message, "Conv produced non-finite values") << conv_too;
  }
}

// A Gemm whose weights are stored transposed (transB 1) is laid out row by
// row when the network is prepared; its values are still the sums over k
// in order of the products, each rounded, times alpha, plus beta times C,
// bit for bit, in every vector form (200 columns: blocks of 128, 64 and 8).
TEST(FaceNet, AGemmOfTransposedWeightsGivesTheOrderedSums) {
  const std::size_t M = 2, K = 37, N = 200;
  // `b` has one row for each output column, N × K, the layout transB 1 stands for; `c` has one
  // value for each output column and is added to both rows.
  std::vector<float> a(M * K), b(N * K), c(N);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>((i * 7) % 19) * 0.13f - 1.2f;
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>((i * 11) % 23) * 0.07f - 0.8f;
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<float>(i % 5) * 0.3f;
  Proto g;
  g.msg(1, node("Gemm", {"a", "b", "c"}, {"y"}, {attr_int("transB", 1), attr_float("alpha", 0.75f), attr_float("beta", 0.5f)}));
  g.msg(5, weight_f32("b", {static_cast<std::int64_t>(N), static_cast<std::int64_t>(K)}, b));
  g.msg(5, weight_f32("c", {static_cast<std::int64_t>(N)}, c));
  g.msg(11, value_info("a", 1, {static_cast<std::int64_t>(M), static_cast<std::int64_t>(K)}));
  g.msg(12, value_info("y", 1, {static_cast<std::int64_t>(M), static_cast<std::int64_t>(N)}));
  const std::string bytes = model(g);
  for (const base::simd::Form form : base::simd::offered()) {
    // Made before the network and alive until the end of the loop body, so that create lays out
    // the weights and run reads them under the same form.
    const base::simd::Use use(form);
    const Net net = make_net(bytes);
    // create changes the node along with its weights: a transB still at 1 would make the run
    // transpose weights that are already laid out.
    EXPECT_EQ(net.graph().nodes[0].integer("transB"), 0) << base::simd::name(form);
    const auto y = net.run(Tensor{{M, K}, a});
    ASSERT_TRUE(y) << y.error().message;
    for (std::size_t r = 0; r < M; ++r)
      for (std::size_t n = 0; n < N; ++n) {
        float s = 0.0f;
        // Plain loop in the order of k, as float addition is not associative and another order
        // could change the last bits. For r = 1, n = 2 it multiplies a[37 + k] by b[74 + k] and is
        // compared with output 202.
        for (std::size_t k = 0; k < K; ++k) s += a[r * K + k] * b[n * K + k];
        // alpha multiplies the finished sum, not each product; moving it into the loop would round
        // differently.
        const float want = c[n] * 0.5f + 0.75f * s;
        ASSERT_EQ(std::bit_cast<std::uint32_t>((*y)[0].data[r * N + n]), std::bit_cast<std::uint32_t>(want))
            << base::simd::name(form) << " " << r << ", " << n;
      }
  }
}

TEST(FaceNet, ProfilingWritesOneLinePerNode) {
  const Net net = make_net(conv_net());
  // The variable may be set in the environment the tests are started from, so it is cleared before
  // the silent run.
  unsetenv("OMBREVALIS_PROFILE");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(net.run(kOnes));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Set after the Net was created and has already run, so the setting has to take effect on an
  // existing Net.
  setenv("OMBREVALIS_PROFILE", "", 1);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(net.run(kOnes));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The environment belongs to the whole process; left set, it would make the tests that follow
  // write profile lines too.
  unsetenv("OMBREVALIS_PROFILE");
  std::istringstream lines(err);
  std::string line;
  std::vector<std::string> ops;
  // Group 1 is the node's number and group 2 its operator, followed by the dimensions in brackets
  // and the milliseconds with three decimals.
  const std::regex form(R"(\[faces-cpu\] layer (\d+) (\w+) \[\d+(, \d+)*\]: \d+\.\d{3} ms)");
  while (std::getline(lines, line)) {
    std::smatch m;
    // regex_match needs the whole line to fit, so any other text on stderr during the run fails
    // here.
    ASSERT_TRUE(std::regex_match(line, m, form)) << line;
    // The number of operators collected so far is the number the next line must carry, so the
    // numbering starts at 0 and has no gaps.
    EXPECT_EQ(m[1], std::to_string(ops.size()));
    ops.push_back(m[2]);
  }
  EXPECT_EQ(ops, (std::vector<std::string>{"Conv", "BatchNormalization", "Relu", "MaxPool", "GlobalAveragePool",
                                           "Flatten", "Gemm"}));
}

// Each model here can be loaded, and it is Net::create that must refuse it, before any input is
// given to run.
TEST(FaceNet, ValidationRefusesWithItsMessages) {
  // Wraps a node in a graph with input `x` and output `y`, adding the weights it reads. A case can
  // leave `y` without a maker by naming the node's output differently.
  auto one = [](const Proto& n, const std::vector<Proto>& weights = {}) {
    Proto g;
    g.msg(1, n);
    for (const auto& w : weights) g.msg(5, w);
    g.msg(11, value_info("x", 1, {1, 1, 4, 4}));
    g.msg(12, value_info("y", 1, {1}));
    return model(g);
  };
  // A valid 3 × 3 filter for the one-channel input, so the Conv cases fail on the attribute they
  // set and not on their weights.
  const Proto w3 = weight_f32("w", {1, 1, 3, 3}, std::vector<float>(9, 1));
  struct Case {
    std::string name;
    std::string bytes;
    std::string result;
  };
  // Limits are tried next to their edge where there is one: a stride of 65537 against the limit
  // 65536, an epsilon of 0, a Dropout ratio of 1. In the last two cases the node writes `z`, so
  // `y` is either a weight or unknown.
  const Case cases[] = {
      {"unknown operator", one(node("Softmax", {"x"}, {"y"})), "the operator `Softmax`"},
      {"lower case", one(node("relu", {"x"}, {"y"})), "the operator `relu`"},
      {"inputs", one(node("Relu", {"x", "x"}, {"y"})), "Relu has invalid inputs"},
      {"attribute", one(node("Relu", {"x"}, {"y"}, {attr_int("a", 1)})), "Relu attribute `a` (or its type)"},
      {"attr kind", one(node("Conv", {"x", "w"}, {"y"}, {attr_int("strides", 1)}), {w3}),
       "Conv attribute `strides` (or its type)"},
      {"two outputs", one(node("Relu", {"x"}, {"y", "z"})), "Relu requires one named output"},
      {"forward value", one(node("Relu", {"q"}, {"y"})), "Relu reads an unknown or forward value"},
      {"kernel_shape", one(node("Conv", {"x", "w"}, {"y"}, {attr_ints("kernel_shape", {2, 2})}), {w3}),
       "Conv kernel_shape differs from its weights"},
      {"dilations", one(node("Conv", {"x", "w"}, {"y"}, {attr_ints("dilations", {2, 2})}), {w3}),
       "Conv dilation or automatic padding"},
      {"group 0", one(node("Conv", {"x", "w"}, {"y"}, {attr_int("group", 0)}), {w3}), "Conv group must be positive"},
      {"strides", one(node("Conv", {"x", "w"}, {"y"}, {attr_ints("strides", {1, 0})}), {w3}), "`strides` must be positive"},
      {"pads", one(node("Conv", {"x", "w"}, {"y"}, {attr_ints("pads", {1, 1})}), {w3}),
       "pads that are not [top, left, bottom, right]"},
      {"big stride", one(node("Conv", {"x", "w"}, {"y"}, {attr_ints("strides", {65537, 1})}), {w3}),
       "Conv stride or padding exceeds 65536"},
      {"padded MaxPool",
       one(node("MaxPool", {"x"}, {"y"}, {attr_ints("kernel_shape", {2, 2}), attr_ints("pads", {1, 1, 1, 1})})),
       "this MaxPool padding, dilation or ceil mode"},
      {"MaxPool without kernel", one(node("MaxPool", {"x"}, {"y"})), "this MaxPool padding, dilation or ceil mode"},
      {"Resize linear", one(node("Resize", {"x", "", "s"}, {"y"}, {attr_string("mode", "linear")}),
                            {weight_f32("s", {4}, {1, 1, 2, 2})}),
       "Resize requires nearest constant scales"},
      {"Resize modes", one(node("Resize", {"x", "", "s"}, {"y"}, {attr_string("nearest_mode", "floor")}),
                           {weight_f32("s", {4}, {1, 1, 2, 2})}),
       "this Resize coordinate/nearest mode"},
      {"Dropout ratio", one(node("Dropout", {"x"}, {"y"}, {attr_float("ratio", 1.0f)})), "Dropout ratio is invalid"},
      {"Reshape float", one(node("Reshape", {"x", "s"}, {"y"}), {weight_f32("s", {1}, {16})}),
       "Reshape needs a constant int64 shape"},
      {"int weight", one(node("Add", {"x", "s"}, {"y"}), {weight_i64("s", {1}, {16})}), "Add needs float32 input 1"},
      {"BN epsilon", one(node("BatchNormalization", {"x", "w", "w", "w", "w"}, {"y"}, {attr_float("epsilon", 0)}), {w3}),
       "BatchNormalization epsilon must be positive"},
      {"non-finite weight", one(node("Add", {"x", "s"}, {"y"}), {weight_f32("s", {1}, {INFINITY})}), "non-finite weights"},
      {"constant output", one(node("Relu", {"x"}, {"z"}), {weight_f32("y", {1}, {1})}), "constant graph outputs"},
      {"unknown output", one(node("Relu", {"x"}, {"z"})), "unknown or repeated graph output"},
  };
  for (const Case& c : cases) {
    auto g = faces::graph::load(c.bytes);
    // A failure to load is reported as such and ends the test, so it cannot pass for a refusal by
    // create.
    ASSERT_TRUE(g) << c.name << ": " << g.error().message;
    const auto n = Net::create(std::move(*g));
    // A network that create accepts yields `ok`, which no case expects, so it shows up as a
    // mismatch with the case's name.
    EXPECT_EQ(n ? std::string("ok") : n.error().message, c.result) << c.name;
  }
}

}  // namespace
