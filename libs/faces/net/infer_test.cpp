/*
 * Runs shape inference on tiny hand-built graphs and compares the resulting shape, or the whole
 * refusal message, with a literal. Each test builds a graph through chain, passes it with an input
 * size to result, and gets back "ok" or the error text. Rewording a message in the inference code
 * therefore fails these tests. Large sizes cost little for the input, since it is given as
 * dimensions without data; weights do hold real values.
 */
#include "faces/net/infer.hpp"

#include <gtest/gtest.h>

namespace {

using faces::graph::Attr;
using faces::graph::Graph;
using faces::graph::Node;
using faces::graph::Weight;
using Dims = std::vector<std::size_t>;
namespace shape = faces::net::shape;

// The graph input is named "x" and is declared without a shape, so the size comes from the
// argument to infer. Nodes keep the order given, and the one output may name a node's result or
// "x" itself.
Graph chain(std::vector<Node> nodes, std::string output, std::map<std::string, Weight, std::less<>> w = {}) {
  Graph g;
  g.nodes = std::move(nodes);
  g.inputs = {{"x", {}}};
  g.outputs = {std::move(output)};
  g.weights = std::move(w);
  return g;
}

// Writes `out` on success alone; after a refusal it still holds what an earlier call left there,
// so compare it after an "ok".
std::string result(const Graph& g, const Dims& in, Dims* out = nullptr) {
  const auto r = shape::infer(g, in);
  if (!r) return r.error().message;
  if (out) *out = r->at(0);
  return "ok";
}

// The product is taken before `dims` is moved into the weight, which keeps the value count and the
// dimensions in agreement.
Weight zeros(std::vector<std::uint64_t> dims) {
  std::uint64_t n = 1;
  for (auto d : dims) n *= d;
  return Weight{std::vector<float>(n, 0.0f), std::move(dims)};
}

TEST(FaceShapes, ConvGemmAndInputLimits) {
  const Graph relu = chain({Node{"Relu", {"x"}, {"y"}, {}}}, "y");
  EXPECT_EQ(result(relu, {1, 3, 0, 640}), "a tensor has a zero dimension or excessive rank");
  // Parentheses matter here: nine dimensions of 1, where braces would give the two dimensions 9
  // and 1.
  EXPECT_EQ(result(relu, Dims(9, 1)), "a tensor has a zero dimension or excessive rank");
  EXPECT_EQ(result(relu, {1, 3, 8192, 8192}), "a tensor exceeds the element limit");
  struct Case {
    std::vector<std::uint64_t> w;
    std::map<std::string, Attr> attrs;
    Dims in;
    std::string result;
    Dims out;
  };
  // With a pad of 1 on each side, 640 + 2 - 3 + 1 keeps 640; with stride 2 and no pads, (640 - 3)
  // / 2 rounds down to 318, plus 1 gives 319. The last two cases share a 17 × 17 kernel and differ
  // in input size: 1024 · 289 taps over 16 · 16 outputs make 75,759,616 values and are refused,
  // over 10 · 10 outputs 29,593,600 and pass.
  const Case cases[] = {
      {{16, 3, 3, 3}, {{"pads", {Attr::Ints{1, 1, 1, 1}}}}, {1, 3, 640, 640}, "ok", {1, 16, 640, 640}},
      {{16, 3, 3, 3}, {{"strides", {Attr::Ints{2, 2}}}}, {1, 3, 640, 640}, "ok", {1, 16, 319, 319}},
      {{16, 3, 7, 7}, {}, {1, 3, 5, 5}, "Conv padding overflow or oversized kernel", {}},
      {{32, 1, 3, 3}, {{"group", {Attr::Int{32}}}}, {1, 32, 8, 8}, "ok", {1, 32, 6, 6}},
      {{32, 1, 3, 3}, {{"group", {Attr::Int{32}}}}, {1, 16, 8, 8}, "Conv channels do not match weights/groups", {}},
      {{16, 3, 3, 3}, {}, {2, 3, 64, 64}, "a spatial operator needs [1,C,H,W]", {}},
      {{1, 1024, 16, 16}, {}, {1, 1024, 31, 31}, "ok", {1, 1, 16, 16}},
      {{1, 1024, 17, 17}, {}, {1, 1024, 32, 32}, "convolution scratch exceeds the limit", {}},
      {{1, 1024, 17, 17}, {}, {1, 1024, 26, 26}, "ok", {1, 1, 10, 10}},
  };
  for (const Case& c : cases) {
    const Graph g = chain({Node{"Conv", {"x", "w"}, {"y"}, c.attrs}}, "y", {{"w", zeros(c.w)}});
    Dims out;
    EXPECT_EQ(result(g, c.in, &out), c.result) << c.w[1] << " " << c.in[1];
    if (c.result == "ok") {
      EXPECT_EQ(out, c.out);
    }
  }
  // An empty `bias` leaves the third input out of the node altogether, rather than passing an
  // empty weight.
  const auto gemm = [](std::map<std::string, Attr> attrs, std::vector<std::uint64_t> bias) {
    std::vector<std::string> in{"x", "B"};
    std::map<std::string, Weight, std::less<>> w{{"B", zeros({128, 512})}};
    if (!bias.empty()) {
      in.push_back("C");
      w["C"] = zeros(bias);
    }
    return chain({Node{"Gemm", in, {"y"}, attrs}}, "y", w);
  };
  // B is stored as 128 × 512, so a [1, 512] input fits it only when transposed, giving [1, 128];
  // without this attribute 512 meets 128.
  const std::map<std::string, Attr> tb{{"transB", {Attr::Int{1}}}};
  Dims out;
  EXPECT_EQ(result(gemm(tb, {}), {1, 512}, &out), "ok");
  EXPECT_EQ(out, (Dims{1, 128}));
  EXPECT_EQ(result(gemm({}, {}), {1, 512}), "Gemm inner dimensions differ");
  EXPECT_EQ(result(gemm(tb, {128}), {1, 512}), "ok");
  EXPECT_EQ(result(gemm(tb, {1, 128}), {1, 512}), "ok");
  // A bias of [128] or [1, 128] broadcasts to the [1, 128] result, but two rows would force a
  // second output row.
  EXPECT_EQ(result(gemm(tb, {2, 128}), {1, 512}), "Gemm bias would enlarge the output");
  EXPECT_EQ(result(gemm(tb, {}), {1, 2, 512}), "Gemm needs matrix A");
}

TEST(FaceShapes, WorkingMemoryBudget) {
  // 16 · 2048 · 2048 is 67,108,864 floats, or 256 MiB. Input and Relu result together land exactly
  // on the working limit, which is still accepted; the Add below needs three such tensors at once.
  const Dims big{1, 16, 2048, 2048};
  EXPECT_EQ(result(chain({Node{"Relu", {"x"}, {"r"}, {}}}, "r"), big), "ok");
  EXPECT_EQ(result(chain({Node{"Relu", {"x"}, {"r"}, {}}, Node{"Add", {"x", "r"}, {"y"}, {}}}, "y"), big),
            "tensors and scratch exceed the 512 MiB working limit");
  std::vector<Node> relus;
  // Seven tensors of 256 MiB pass through this chain, yet it must be accepted: a value has to stop
  // counting once its last reader has run, leaving two alive at each step.
  for (int i = 0; i < 6; ++i)
    relus.push_back(Node{"Relu", {i ? "r" + std::to_string(i - 1) : "x"}, {"r" + std::to_string(i)}, {}});
  EXPECT_EQ(result(chain(relus, "r5"), big), "ok");
  // A graph whose output is its input.
  Dims out;
  EXPECT_EQ(result(chain({}, "x"), {1, 3}, &out), "ok");
  EXPECT_EQ(out, (Dims{1, 3}));
}

TEST(FaceShapes, ReshapeTransposeAndBatchNormalization) {
  auto reshape = [](std::vector<std::int64_t> v) {
    // The size is read before `v` is moved from; taking it inside the initializer, after the move,
    // would see an emptied vector.
    const std::uint64_t n = v.size();
    return chain({Node{"Reshape", {"x", "s"}, {"y"}, {}}}, "y", {{"s", Weight{std::move(v), {n}}}});
  };
  const Dims x{1, 64, 7, 7};
  Dims out;
  // The 0 copies the input's first dimension, 1, and the -1 takes what is left: 64 · 7 · 7 = 3136.
  EXPECT_EQ(result(reshape({0, -1}), x, &out), "ok");
  EXPECT_EQ(out, (Dims{1, 3136}));
  EXPECT_EQ(result(reshape({-1, -1}), x), "invalid Reshape dimension");
  EXPECT_EQ(result(reshape({-2, 3136}), x), "invalid Reshape dimension");
  EXPECT_EQ(result(reshape({5, -1}), x), "Reshape does not divide evenly");
  // The fifth 0 has no counterpart in a rank-four input.
  EXPECT_EQ(result(reshape({1, 0, 0, 0, 0}), x), "Reshape copies missing dimension");
  EXPECT_EQ(result(reshape({2, 2}), x), "Reshape changes element count");
  // Nine ones also give the wrong element count, so this message shows that rank is checked first.
  EXPECT_EQ(result(reshape(std::vector<std::int64_t>(9, 1)), x), "Reshape rank exceeds eight");
  auto transpose = [](std::vector<std::int64_t> p) {
    return chain({Node{"Transpose", {"x"}, {"y"}, {{"perm", {std::move(p)}}}}}, "y");
  };
  // Without `perm` the axes are reversed.
  EXPECT_EQ(result(chain({Node{"Transpose", {"x"}, {"y"}, {}}}, "y"), {1, 2, 3}, &out), "ok");
  EXPECT_EQ(out, (Dims{3, 2, 1}));
  EXPECT_EQ(result(transpose({0, 2}), {1, 2, 3}), "Transpose rank mismatch");
  EXPECT_EQ(result(transpose({0, 0, 1}), {1, 2, 3}), "repeated permutation axis");
  EXPECT_EQ(result(transpose({0, 1, 3}), {1, 2, 3}), "bad permutation axis");
  EXPECT_EQ(result(transpose({-1, 0, 1}), {1, 2, 3}), "negative permutation");
  // Scale, variance and mean length vary per call while the bias stays at 16 channels, so a case
  // can spoil one parameter at a time.
  auto bn = [](std::vector<float> scale, std::vector<float> var, float eps, std::size_t mean_size = 16) {
    std::map<std::string, Weight, std::less<>> w{{"s", Weight{scale, {scale.size()}}},
                                                 {"b", zeros({16})},
                                                 {"m", zeros({mean_size})},
                                                 {"v", Weight{var, {var.size()}}}};
    return chain({Node{"BatchNormalization", {"x", "s", "b", "m", "v"}, {"y"}, {{"epsilon", {Attr::Float{eps}}}}}}, "y", w);
  };
  const std::vector<float> ones(16, 1.0f);
  EXPECT_EQ(result(bn(ones, ones, 1e-5f), {1, 16, 4, 4}), "ok");
  EXPECT_EQ(result(bn(ones, ones, 1e-5f), {16}), "BatchNormalization rank must be at least two");
  EXPECT_EQ(result(bn(ones, ones, 1e-5f, 8), {1, 16, 4, 4}), "BatchNormalization parameters must be channel vectors");
  std::vector<float> neg = ones;
  neg[3] = -1;
  EXPECT_EQ(result(bn(ones, neg, 1e-5f), {1, 16, 4, 4}), "BatchNormalization has negative variance");
  // Each parameter is finite by itself, but 1e38 / sqrt(0 + 1e-30) is about 1e53, far beyond a
  // float; the check must look at the derived coefficient.
  EXPECT_EQ(result(bn(std::vector<float>(16, 1e38f), std::vector<float>(16, 0.0f), 1e-30f), {1, 16, 4, 4}),
            "BatchNormalization coefficients overflow");
}

}  // namespace
