// A network built like the released YuNet 2023mar face detector: its
// input and output names, its layers (3 × 3 and 1 × 1 convolutions with
// depthwise 3 × 3 ones after them, MaxPool, a top-down pyramid that adds
// nearest-neighbour doublings, four heads per stride) and the way its
// export writes the heads' flattening (Transpose, then Reshape to a shape
// made by Constant, Shape, Gather, Unsqueeze and Concat, then Sigmoid for
// the scores), with deterministic weights. Not part of the program.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "faces/testing/onnx_writer.hpp"

namespace faces::testing {

struct Yunet2023 {
  Proto g;
  std::uint32_t seed = 1;
  int n = 0;  // values named so far

  std::vector<float> noise(std::size_t count, float scale) {
    std::vector<float> v(count);
    for (float& x : v) {
      seed = seed * 1664525u + 1013904223u;
      x = scale * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
    }
    return v;
  }
  std::string fresh(const std::string& stem) { return stem + "_" + std::to_string(++n); }

  // conv: a Conv with bias (a batch normalisation folded in, as exported),
  // `raised` added to every bias.
  std::string conv(const std::string& in, std::int64_t c, std::int64_t m, std::int64_t k, std::int64_t stride,
                   bool depthwise, float raised = 0.0f) {
    const std::string out = fresh("conv");
    const std::int64_t per = depthwise ? 1 : c;
    const float scale = std::sqrt(3.0f / static_cast<float>(per * k * k));
    g.msg(1, node("Conv", {in, out + ".w", out + ".b"}, {out},
                  {attr_int("group", depthwise ? c : 1), attr_ints("kernel_shape", {k, k}),
                   attr_ints("pads", {k / 2, k / 2, k / 2, k / 2}), attr_ints("strides", {stride, stride}),
                   attr_ints("dilations", {1, 1})}));
    g.msg(5, weight_f32(out + ".w", {m, per, k, k}, noise(static_cast<std::size_t>(m * per * k * k), scale)));
    std::vector<float> bias = noise(static_cast<std::size_t>(m), 0.05f);
    for (float& b : bias) b += raised;
    g.msg(5, weight_f32(out + ".b", {m}, bias));
    return out;
  }
  std::string relu(const std::string& in) {
    const std::string out = fresh("relu");
    g.msg(1, node("Relu", {in}, {out}));
    return out;
  }
  // unit: 1 × 1 to m channels, then depthwise 3 × 3 (its bias raised by
  // `raised`), then Relu unless last.
  std::string unit(const std::string& in, std::int64_t c, std::int64_t m, bool with_relu = true, float raised = 0.0f) {
    const std::string d = conv(conv(in, c, m, 1, 1, false), m, m, 3, 1, true, raised);
    return with_relu ? relu(d) : d;
  }
  std::string pool(const std::string& in) {
    const std::string out = fresh("pool");
    g.msg(1, node("MaxPool", {in}, {out}, {attr_ints("kernel_shape", {2, 2}), attr_ints("strides", {2, 2})}));
    return out;
  }
  std::string constant_i64(const std::vector<std::int64_t>& dims, const std::vector<std::int64_t>& v) {
    const std::string out = fresh("const");
    g.msg(1, node("Constant", {}, {out}, {attr_tensor("value", weight_i64("", dims, v))}));
    return out;
  }
  std::string constant_f32(const std::vector<std::int64_t>& dims, const std::vector<float>& v) {
    const std::string out = fresh("const");
    g.msg(1, node("Constant", {}, {out}, {attr_tensor("value", weight_f32("", dims, v))}));
    return out;
  }
  std::string doubled(const std::string& in) {
    const std::string out = fresh("up");
    g.msg(1, node("Resize", {in, constant_f32({0}, {}), constant_f32({4}, {1, 1, 2, 2})}, {out},
                  {attr_string("coordinate_transformation_mode", "asymmetric"), attr_float("cubic_coeff_a", -0.75f),
                   attr_string("mode", "nearest"), attr_string("nearest_mode", "floor")}));
    return out;
  }
  std::string add(const std::string& a, const std::string& b) {
    const std::string out = fresh("add");
    g.msg(1, node("Add", {a, b}, {out}));
    return out;
  }
  // flatten_head: [1, C, H, W] → [1, H·W, C] as the export writes it.
  void flatten_head(const std::string& in, std::int64_t c, const std::string& name, bool sigmoid) {
    const std::string t = fresh("t"), sh = fresh("shape"), b = fresh("batch"), u = fresh("unsq"),
                      cat = fresh("cat"), r = sigmoid ? fresh("flat") : name;
    g.msg(1, node("Transpose", {in}, {t}, {attr_ints("perm", {0, 2, 3, 1})}));
    g.msg(1, node("Shape", {in}, {sh}));
    g.msg(1, node("Gather", {sh, constant_i64({}, {0})}, {b}, {attr_int("axis", 0)}));
    g.msg(1, node("Unsqueeze", {b}, {u}, {attr_ints("axes", {0})}));
    g.msg(1, node("Concat", {u, constant_i64({1}, {-1}), constant_i64({1}, {c})}, {cat}, {attr_int("axis", 0)}));
    g.msg(1, node("Reshape", {t, cat}, {r}));
    if (sigmoid) g.msg(1, node("Sigmoid", {r}, {name}));
  }
};

// yunet_2023mar_net: the detector-shaped network at side × side (a
// multiple of 32). With `sure` above 0, the class and object scores of the
// stride-32 anchors are raised by it before their Sigmoid, so that the
// untrained network finds faces there.
inline std::string yunet_2023mar_net(std::int64_t side = 640, std::uint32_t seed = 7, float sure = 0.0f) {
  Yunet2023 y;
  y.seed = seed;
  // Backbone: a strided 3 × 3 head, then blocks of two units; MaxPool after
  // the head and the third, fourth and fifth blocks.
  std::string x = y.unit(y.relu(y.conv("input", 3, 16, 3, 2, false)), 16, 16);
  x = y.pool(x);
  x = y.unit(y.unit(x, 16, 16), 16, 64);
  x = y.pool(y.unit(y.unit(x, 64, 64), 64, 64));
  const std::string p8 = y.unit(y.unit(x, 64, 64), 64, 64);
  const std::string p16 = y.unit(y.unit(y.pool(p8), 64, 64), 64, 64);
  const std::string p32 = y.unit(y.unit(y.pool(p16), 64, 64), 64, 64);
  // Top-down: each coarser level, through its unit, doubled onto the finer.
  const std::string l32 = y.unit(p32, 64, 64);
  const std::string l16 = y.unit(y.add(p16, y.doubled(l32)), 64, 64);
  const std::string l8 = y.unit(y.add(p8, y.doubled(l16)), 64, 64);
  const std::string levels[3] = {l8, l16, l32};
  const std::int64_t strides[3] = {8, 16, 32};
  for (int i = 0; i < 3; ++i) {
    const std::string shared = y.unit(levels[i], 64, 64);
    const std::string s = std::to_string(strides[i]);
    const float raised = strides[i] == 32 ? sure : 0.0f;
    y.flatten_head(y.unit(shared, 64, 1, false, raised), 1, "cls_" + s, true);
    y.flatten_head(y.unit(shared, 64, 1, false, raised), 1, "obj_" + s, true);
    y.flatten_head(y.unit(shared, 64, 4, false), 4, "bbox_" + s, false);
    y.flatten_head(y.unit(shared, 64, 10, false), 10, "kps_" + s, false);
  }
  y.g.msg(11, value_info("input", 1, {1, 3, side, side}));
  for (const std::string h : {"cls", "obj", "bbox", "kps"})
    for (const std::int64_t s : strides) {
      const std::int64_t G = side / s;
      const std::int64_t C = h == std::string("bbox") ? 4 : h == std::string("kps") ? 10 : 1;
      y.g.msg(12, value_info(h + "_" + std::to_string(s), 1, {1, G * G, C}));
    }
  return model(y.g, 11, "pytorch");
}

}  // namespace faces::testing
