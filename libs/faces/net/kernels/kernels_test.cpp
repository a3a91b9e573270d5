#include "faces/net/kernels/kernels.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "faces/net/ops.hpp"

namespace {

using faces::graph::Attr;
using faces::graph::Graph;
using faces::graph::Node;
using faces::graph::Weight;
using faces::net::NetError;
using faces::net::Tensor;
namespace k = faces::net::kernels;

Tensor T(std::vector<std::size_t> dims, std::vector<float> v) { return Tensor{std::move(dims), std::move(v)}; }
Weight W(std::vector<std::uint64_t> dims, std::vector<float> v) { return Weight{std::move(v), std::move(dims)}; }

std::string kerr(const faces::net::NetResult<Tensor>& r) { return r ? "ok" : r.error().message; }

TEST(FaceKernels, BatchNormalization) {
  Graph g;
  g.weights = {{"s", W({3}, {1, 2, 3})}, {"b", W({3}, {0, 0, 0})}, {"m", W({3}, {0, 0, 0})}, {"v", W({3}, {1, 1, 1})}};
  const Node n{"BatchNormalization", {"x", "s", "b", "m", "v"}, {"y"}, {}};
  std::vector<float> x(12);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.5f * static_cast<float>(i) - 2.0f;
  const auto y = k::batch_norm(n, T({1, 3, 2, 2}, x), g);
  ASSERT_TRUE(y) << y.error().message;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const float q = static_cast<float>(i / 4 + 1) / std::sqrt(1.0f + 1e-5f);
    EXPECT_EQ(y->data[i], x[i] * q + (0.0f - 0.0f * q)) << i;
  }
  // Rank 2: each value is a plane of one value.
  const auto y2 = k::batch_norm(n, T({2, 3}, {1, 1, 1, 2, 2, 2}), g);
  ASSERT_TRUE(y2);
  EXPECT_EQ(y2->data[4], 2.0f * (2.0f / std::sqrt(1.0f + 1e-5f)));
  Graph short_scale = g;
  short_scale.weights["s"] = W({2}, {1, 2});
  EXPECT_EQ(kerr(k::batch_norm(n, T({1, 3, 1, 1}, {1, 2, 3}), short_scale)), "short BN scale");
  EXPECT_EQ(kerr(k::batch_norm(n, T({3}, {1, 2, 3}), g)), "BatchNormalization rank");
}

TEST(FaceKernels, GlobalAveragePool) {
  const auto y = k::global_average(T({1, 2, 2, 2}, {1, 2, 3, 4, -1, -1, -1, -5}));
  ASSERT_TRUE(y);
  EXPECT_EQ(y->shape, (std::vector<std::size_t>{1, 2, 1, 1}));
  EXPECT_EQ(y->data, (std::vector<float>{2.5f, -2.0f}));
  const auto bad = k::global_average(T({2, 3, 4, 4}, std::vector<float>(96)));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), (NetError{NetError::Kind::Unsupported,
                                   "a tensor of shape [2, 3, 4, 4] (only [1, channels, height, width])"}));
}

TEST(FaceKernels, Gemm) {
  Graph g;
  // B [4, 3]: row j is (j, j + 1, j + 2).
  std::vector<float> b;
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
  EXPECT_EQ(kerr(k::gemm(Node{"Gemm", {"a", "B"}, {"y"}, {}}, a, g)), "incompatible matrices");
  EXPECT_EQ(kerr(k::gemm(Node{"Gemm", {"a", "B"}, {"y"}, {}}, T({6}, std::vector<float>(6)), g)),
            "Gemm A is not a matrix");
  EXPECT_EQ(kerr(k::gemm(Node{"Gemm", {"a", "x"}, {"y"}, {}}, a, g)), "Gemm needs constant input 1");
}

TEST(FaceKernels, PReluBinaryFlattenAndActivations) {
  Graph g;
  g.weights = {{"ch", W({2, 1, 1}, {0.5f, 2.0f})}, {"one", W({1}, {0.25f})}, {"w", W({2}, {1.0f, 3.0f})}};
  const Tensor x = T({1, 2, 1, 2}, {-1, 1, -2, -0.0f});
  struct Case {
    std::string slope;
    std::vector<float> expect;
  };
  for (const Case& c : {Case{"ch", {-0.5f, 1, -4, -0.0f}}, Case{"one", {-0.25f, 1, -0.5f, -0.0f}},
                        Case{"w", {-1, 1, -2, -0.0f}}}) {
    const auto y = k::prelu(Node{"PRelu", {"x", c.slope}, {"y"}, {}}, x, g);
    ASSERT_TRUE(y) << y.error().message;
    EXPECT_EQ(y->data, c.expect) << c.slope;
    EXPECT_TRUE(std::signbit(y->data[3])) << "PRelu keeps -0";
  }
  const auto relu = faces::net::map(x, faces::net::Activation::Relu);
  EXPECT_EQ(relu->data, (std::vector<float>{0, 1, 0, 0}));
  EXPECT_FALSE(std::signbit(relu->data[3]));
  const auto sig = faces::net::map(T({3}, {-100, 0, 100}), faces::net::Activation::Sigmoid);
  EXPECT_EQ(sig->data, (std::vector<float>{0.0f, 0.5f, 1.0f}));

  const Tensor four = T({1, 1, 2, 2}, {1, 2, 3, 4});
  EXPECT_EQ(k::binary("Sub", four, T({1}, {1}))->data, (std::vector<float>{0, 1, 2, 3}));
  EXPECT_EQ(k::binary("Sub", T({1}, {1}), four)->data, (std::vector<float>{0, -1, -2, -3}));
  const auto rows = k::binary("Add", T({2, 1}, {10, 20}), T({3}, {1, 2, 3}));
  EXPECT_EQ(rows->shape, (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(rows->data, (std::vector<float>{11, 12, 13, 21, 22, 23}));
  EXPECT_EQ(k::binary("Mul", four, four)->data, (std::vector<float>{1, 4, 9, 16}));
  EXPECT_EQ(kerr(k::binary("Add", T({2}, {1, 2}), T({3}, {1, 2, 3}))), "incompatible broadcast shapes");

  struct Flat {
    std::int64_t axis;
    std::string result;
    std::vector<std::size_t> dims;
  };
  for (const Flat& f : {Flat{0, "ok", {1, 6}}, Flat{-1, "ok", {2, 3}}, Flat{2, "ok", {6, 1}},
                        Flat{3, "Flatten axis is outside its rank", {}}, Flat{-3, "Flatten axis is outside its rank", {}}}) {
    const auto y = k::flatten(Node{"Flatten", {"x"}, {"y"}, {{"axis", {Attr::Int{f.axis}}}}}, T({2, 3}, {1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(kerr(y), f.result) << f.axis;
    if (y) {
      EXPECT_EQ(y->shape, f.dims);
    }
  }
  EXPECT_EQ(k::broadcast_offset(5, {2, 3}, {3}), 2u);
  EXPECT_EQ(k::broadcast_offset(5, {2, 3}, {2, 1}), 1u);
  EXPECT_EQ(k::broadcast_offset(5, {2, 3}, {1}), 0u);
}

}  // namespace
