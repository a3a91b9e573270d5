// Small networks that several face-runtime tests run (and hand to the ONNX
// checker). Not part of the program.
#pragma once

#include <string>
#include <vector>

#include "faces/testing/onnx_writer.hpp"

namespace faces::testing {

// relu_model: one Relu from x [1, 3, h, ?] to y [1, 3].
inline std::string relu_model() {
  Proto g;
  g.msg(1, node("Relu", {"x"}, {"y"}));
  g.msg(11, value_info("x", 1, {1, 3, "h", D{}}));
  g.msg(12, value_info("y", 1, {1, 3}));
  return model(g);
}

// A small convolutional network: Conv 3×3 over two channels, BatchNorm,
// Relu, MaxPool 2×2, GlobalAveragePool, Flatten, Gemm; the Relu output is
// a second graph output that later nodes also read.
inline std::string conv_net() {
  Proto g;
  g.msg(1, node("Conv", {"x", "w", "cb"}, {"c"}, {attr_ints("pads", {1, 1, 1, 1}), attr_ints("kernel_shape", {3, 3})}));
  g.msg(1, node("BatchNormalization", {"c", "s", "b", "m", "v"}, {"n"}, {attr_float("epsilon", 0.25f)}));
  g.msg(1, node("Relu", {"n"}, {"r"}));
  g.msg(1, node("MaxPool", {"r"}, {"p"}, {attr_ints("kernel_shape", {2, 2}), attr_ints("strides", {2, 2})}));
  g.msg(1, node("GlobalAveragePool", {"p"}, {"a"}));
  g.msg(1, node("Flatten", {"a"}, {"f"}));
  g.msg(1, node("Gemm", {"f", "B", "C"}, {"y"}, {attr_int("transB", 1)}));
  g.msg(5, weight_f32("w", {1, 2, 3, 3}, std::vector<float>(18, 1.0f)));
  g.msg(5, weight_f32("cb", {1}, {0.0f}));
  // BatchNorm with scale 1, bias 0, mean 0 and variance 0.75: q = 1 / sqrt(1) = 1.
  g.msg(5, weight_f32("s", {1}, {1})).msg(5, weight_f32("b", {1}, {0}));
  g.msg(5, weight_f32("m", {1}, {0})).msg(5, weight_f32("v", {1}, {0.75f}));
  g.msg(5, weight_f32("B", {2, 1}, {2, -1})).msg(5, weight_f32("C", {2}, {1, 1}, false));
  g.msg(11, value_info("x", 1, {1, 2, 4, 4}));
  g.msg(12, value_info("y", 1, {1, 2}));
  g.msg(12, value_info("r", 1, {1, 1, 4, 4}));
  return model(g);
}

}  // namespace faces::testing
