// A small recognition network for tests: a 16 × 16 strided convolution over
// a [1, 3, 112, 112] face picture, flattened into a Gemm to `dim` values.
// Not part of the program.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "faces/known.hpp"
#include "faces/manifest/manifest.hpp"
#include "faces/testing/onnx_writer.hpp"

namespace faces::testing {

// embedder_manifest: the manifest of embedder_net(8) installed as the
// recognition model "test-net" (SFace's, without a pinned file).
inline manifest::ModelManifest embedder_manifest() {
  auto m = known::sface();
  m.id = "test-net";
  m.sha256.reset();
  m.size_bytes.reset();
  m.output.v = manifest::Embedding{8};
  return m;
}

inline std::vector<float> wave(std::size_t n, float phase) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(static_cast<float>(i) * 0.37f + phase) * 0.01f;
  return v;
}

// embedder_net: with `constant`, the weights are zero and every face gives
// the same vector (a model that fails its self-test).
inline std::string embedder_net(std::int64_t dim = 8, bool constant = false) {
  constexpr std::int64_t kChannels = 4, kCells = 7 * 7;
  Proto g;
  g.msg(1, node("Conv", {"x", "w", "b"}, {"c"}, {attr_ints("kernel_shape", {16, 16}), attr_ints("strides", {16, 16})}));
  g.msg(5, weight_f32("w", {kChannels, 3, 16, 16}, wave(static_cast<std::size_t>(kChannels * 3 * 256), 0.0f)));
  g.msg(5, weight_f32("b", {kChannels}, wave(static_cast<std::size_t>(kChannels), 1.0f)));
  g.msg(1, node("Flatten", {"c"}, {"f"}));
  g.msg(1, node("Gemm", {"f", "B", "C"}, {"y"}));
  const auto n = static_cast<std::size_t>(kChannels * kCells * dim);
  g.msg(5, weight_f32("B", {kChannels * kCells, dim}, constant ? std::vector<float>(n, 0.0f) : wave(n, 2.0f)));
  g.msg(5, weight_f32("C", {dim}, wave(static_cast<std::size_t>(dim), 3.0f)));
  g.msg(11, value_info("x", 1, {1, 3, 112, 112}));
  g.msg(12, value_info("y", 1, {1, dim}));
  return model(g);
}

// Two networks that look like recognition models to the probe (one float
// picture in, one vector out) but that the built-in runtime cannot run:
// matmul_embedder_net: a [1, 3, 112, 112] face flattened into a MatMul to
// 128 values; classifier_net: an ImageNet-style classifier of 224 × 224
// pictures into 1000 classes through a Softmax.
inline std::string matmul_embedder_net() {
  constexpr std::int64_t kCells = 7 * 7, kDim = 128;
  Proto g;
  g.msg(1, node("Conv", {"x", "w"}, {"c"}, {attr_ints("kernel_shape", {16, 16}), attr_ints("strides", {16, 16})}));
  g.msg(5, weight_f32("w", {1, 3, 16, 16}, wave(3 * 256, 0.0f)));
  g.msg(1, node("Flatten", {"c"}, {"f"}));
  g.msg(1, node("MatMul", {"f", "B"}, {"y"}));
  g.msg(5, weight_f32("B", {kCells, kDim}, wave(static_cast<std::size_t>(kCells * kDim), 2.0f)));
  g.msg(11, value_info("x", 1, {1, 3, 112, 112}));
  g.msg(12, value_info("y", 1, {1, kDim}));
  return model(g);
}

inline std::string classifier_net() {
  constexpr std::int64_t kClasses = 1000;
  Proto g;
  g.msg(1, node("GlobalAveragePool", {"x"}, {"a"}));
  g.msg(1, node("Flatten", {"a"}, {"f"}));
  g.msg(1, node("Gemm", {"f", "B", "C"}, {"l"}));
  g.msg(5, weight_f32("B", {3, kClasses}, wave(static_cast<std::size_t>(3 * kClasses), 1.0f)));
  g.msg(5, weight_f32("C", {kClasses}, wave(static_cast<std::size_t>(kClasses), 2.0f)));
  g.msg(1, node("Softmax", {"l"}, {"y"}, {attr_int("axis", 1)}));
  g.msg(11, value_info("x", 1, {1, 3, 224, 224}));
  g.msg(12, value_info("y", 1, {1, kClasses}));
  return model(g);
}

}  // namespace faces::testing
