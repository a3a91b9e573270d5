// A YuNet-shaped detector network for tests: its heads are 1 × 1
// convolutions whose hand-set weights and biases give known boxes and
// landmarks. Not part of the program.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "faces/testing/onnx_writer.hpp"

namespace faces::testing {

// One head of a YuNet-shaped test network: 1 × 1 convolutions with the
// stride of the head, so anchor (r, c) reads input pixel (s·r, s·c): the
// score channels weigh the blue, green and red planes and add a bias; the
// box and landmark channels are constant biases.
struct Head {
  std::array<float, 3> cls_w{};
  float cls_b = 0;
  std::array<float, 3> obj_w{};
  float obj_b = 1;
  std::array<float, 4> box{};
  std::array<float, 10> kps{};
};

struct NetSpec {
  std::int64_t side = 64;
  std::array<Head, 3> heads{};
  std::vector<D> input{};  // declared input dims (default [1, 3, N, N])
  std::string box_name = "bbox";
};

inline std::string yunet_net(const NetSpec& spec) {
  Proto g;
  const std::int64_t strides[3] = {8, 16, 32};
  for (int si = 0; si < 3; ++si) {
    const Head& h = spec.heads[si];
    const std::int64_t s = strides[si], G = spec.side / s;
    const std::string sfx = "_" + std::to_string(s);
    const auto conv = [&](const std::string& out, std::int64_t channels, const std::vector<float>& w,
                          const std::vector<float>& b) {
      g.msg(1, node("Conv", {"x", "w" + out, "b" + out}, {out},
                    {attr_ints("kernel_shape", {1, 1}), attr_ints("strides", {s, s})}));
      g.msg(5, weight_f32("w" + out, {channels, 3, 1, 1}, w));
      g.msg(5, weight_f32("b" + out, {channels}, b));
    };
    conv("cls" + sfx, 1, {h.cls_w.begin(), h.cls_w.end()}, {h.cls_b});
    conv("obj" + sfx, 1, {h.obj_w.begin(), h.obj_w.end()}, {h.obj_b});
    // Box and landmark values per anchor: [1, C, G, G] → [1, G², C].
    const auto per_anchor = [&](const std::string& head, const std::string& name, std::int64_t C,
                                const std::vector<float>& bias) {
      conv("p" + head + sfx, C, std::vector<float>(static_cast<std::size_t>(3 * C), 0.0f), bias);
      g.msg(1, node("Reshape", {"p" + head + sfx, "shape" + head + sfx}, {"r" + head + sfx}));
      g.msg(5, weight_i64("shape" + head + sfx, {3}, {1, C, G * G}));
      g.msg(1, node("Transpose", {"r" + head + sfx}, {name + sfx}, {attr_ints("perm", {0, 2, 1})}));
    };
    per_anchor("box", spec.box_name, 4, {h.box.begin(), h.box.end()});
    per_anchor("kps", "kps", 10, {h.kps.begin(), h.kps.end()});
  }
  const std::vector<D> in = spec.input.empty() ? std::vector<D>{1, 3, spec.side, spec.side} : spec.input;
  g.msg(11, value_info("x", 1, in));
  for (const std::int64_t s : strides)
    for (const std::string& head : {std::string("cls"), std::string("obj"), spec.box_name, std::string("kps")}) g.msg(12, value_info(head + "_" + std::to_string(s), 1, {}));
  return model(g);
}

// green_dot_detector: the face tests' stand-in for YuNet beside the red
// one: stride-8 anchors fire on green (a score of 1) and weakly on red
// (0.548, below the 0.6 a face is kept at), each box 16 pixels square
// around its anchor in a 64 × 64 input.
inline std::string green_dot_detector() {
  NetSpec spec;
  spec.side = 64;
  spec.heads[0].cls_w = {0, 1.0f / 255, 0.3f / 255};
  spec.heads[0].box = {0, 0, std::log(2.0f), std::log(2.0f)};
  spec.heads[0].kps = {-0.5f, -0.25f, 0.5f, -0.25f, 0, 0, -0.4f, 0.5f, 0.4f, 0.5f};
  return yunet_net(spec);
}

// red_dot_detector: the face tests' detector: stride-8 anchors fire on red,
// each box 16 pixels square around its anchor, in a 64 × 64 input; so each
// red pixel of a black 64 × 64 picture is a face it finds.
inline std::string red_dot_detector() {
  NetSpec spec;
  spec.side = 64;
  spec.heads[0].cls_w = {0, 0, 1};
  spec.heads[0].box = {0, 0, std::log(2.0f), std::log(2.0f)};
  spec.heads[0].kps = {-0.5f, -0.25f, 0.5f, -0.25f, 0, 0, -0.4f, 0.5f, 0.4f, 0.5f};
  return yunet_net(spec);
}

}  // namespace faces::testing
