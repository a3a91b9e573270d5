// Denoise networks of the benchmarks, built at bench time from seeded
// weights (no framework at run time), and their ONNX files as the program
// reads them.
//
// raw_unet is a network whose cost per pixel is that of a real raw
// denoiser: a three-level U-Net on the packed Bayer planes (the shape of
// the lighter published raw denoisers; the heavier ones are five levels
// deep and cost two to several times more). Its layers, all with a leaky
// slope of 0.2 but the last:
//
//   level 0 (side T):     conv 3×3 4→32, conv 3×3 32→32                    10,368 MACs per cell
//   level 1 (side T/2):   max pool, conv 3×3 32→64, conv 3×3 64→64         55,296 MACs per level-1 cell
//   level 2 (side T/4):   max pool, conv 3×3 64→128, conv 3×3 128→128     221,184 MACs per level-2 cell
//   back to level 1:      up 2×2 128→64, join level 1, conv 3×3 128→64,
//                         conv 3×3 64→64                                  118,784 MACs per level-1 cell
//   back to level 0:      up 2×2 64→32, join level 0, conv 3×3 64→32,
//                         conv 3×3 32→32, conv 1×1 32→12, depth to space   30,080 MACs per cell
//
// Per packed cell (a 2 × 2 block of the mosaic): 10,368 + 30,080 +
// (55,296 + 118,784) / 4 + 221,184 / 16 = 97,792 multiply-adds, that is
// 195,584 floating-point operations per cell, 48,896 per raw pixel
// (before the tiles' overlap, which adds 38% at tile 256, overlap 32, on a
// 24 MP mosaic: 126 tiles of 65,536 cells for 6,000,000).
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "denoise/net.hpp"
#include "denoise/testing.hpp"
#include "faces/testing/onnx_writer.hpp"

namespace bench_denoise {

using denoise::net::Net;
using denoise::net::Op;

// raw_unet: the network above, the same weights on every call.
inline Net raw_unet() {
  using denoise::testing::random_conv;
  using denoise::testing::random_up;
  std::mt19937 rng(11);
  const float slope = 0.2f;
  std::vector<Op> ops;
  ops.push_back(random_conv(rng, 0, std::nullopt, 4, 32, 3, slope));        // 1
  ops.push_back(random_conv(rng, 1, std::nullopt, 32, 32, 3, slope));       // 2: level 0 kept
  ops.push_back(Op::pool(2));                                               // 3
  ops.push_back(random_conv(rng, 3, std::nullopt, 32, 64, 3, slope));       // 4
  ops.push_back(random_conv(rng, 4, std::nullopt, 64, 64, 3, slope));       // 5: level 1 kept
  ops.push_back(Op::pool(5));                                               // 6
  ops.push_back(random_conv(rng, 6, std::nullopt, 64, 128, 3, slope));      // 7
  ops.push_back(random_conv(rng, 7, std::nullopt, 128, 128, 3, slope));     // 8
  ops.push_back(random_up(rng, 8, 128, 64));                                // 9
  ops.push_back(random_conv(rng, 9, std::uint64_t{5}, 128, 64, 3, slope));  // 10
  ops.push_back(random_conv(rng, 10, std::nullopt, 64, 64, 3, slope));      // 11
  ops.push_back(random_up(rng, 11, 64, 32));                                // 12
  ops.push_back(random_conv(rng, 12, std::uint64_t{2}, 64, 32, 3, slope));  // 13
  ops.push_back(random_conv(rng, 13, std::nullopt, 32, 32, 3, slope));      // 14
  ops.push_back(random_conv(rng, 14, std::nullopt, 32, 12, 1, std::nullopt));  // 15
  ops.push_back(Op::shuffle(15));
  return *Net::make(4, std::move(ops));
}

// onnx_of: the network as an ONNX file of fixed tile side: a joined
// convolution as Concat then Conv, a leaky slope as a LeakyRelu after its
// layer, the shuffle as DepthToSpace in CRD order.
inline std::string onnx_of(const Net& net, std::uint64_t side) {
  namespace w = faces::testing;
  const auto s = static_cast<std::int64_t>(side);
  w::Proto g;
  g.msg(11, w::value_info("v0", 1, {1, 4, s, s}));
  g.msg(12, w::value_info("v" + std::to_string(net.ops().size()), 1, {1, 3, 2 * s, 2 * s}));
  for (std::size_t i = 0; i < net.ops().size(); ++i) {
    const Op& op = net.ops()[i];
    const std::string in = "v" + std::to_string(op.input), out = "v" + std::to_string(i + 1);
    const std::string made = op.leaky ? "r" + std::to_string(i + 1) : out;
    const std::string wn = "w" + std::to_string(i + 1), bn = "b" + std::to_string(i + 1);
    const auto ci = static_cast<std::int64_t>(op.cin), co = static_cast<std::int64_t>(op.cout);
    const auto k = static_cast<std::int64_t>(op.k);
    switch (op.kind) {
      case Op::Kind::Conv: {
        std::string from = in;
        if (op.joined) {
          from = "j" + std::to_string(i + 1);
          g.msg(1, w::node("Concat", {in, "v" + std::to_string(*op.joined)}, {from}, {w::attr_int("axis", 1)}));
        }
        g.msg(5, w::weight_f32(wn, {co, ci, k, k}, op.weights));
        g.msg(5, w::weight_f32(bn, {co}, op.bias));
        g.msg(1, w::node("Conv", {from, wn, bn}, {made},
                         {w::attr_ints("kernel_shape", {k, k}), w::attr_ints("pads", {k / 2, k / 2, k / 2, k / 2})}));
        break;
      }
      case Op::Kind::Up:
        g.msg(5, w::weight_f32(wn, {ci, co, 2, 2}, op.weights));
        g.msg(5, w::weight_f32(bn, {co}, op.bias));
        g.msg(1, w::node("ConvTranspose", {in, wn, bn}, {made},
                         {w::attr_ints("kernel_shape", {2, 2}), w::attr_ints("strides", {2, 2})}));
        break;
      case Op::Kind::Pool:
        g.msg(1, w::node("MaxPool", {in}, {out}, {w::attr_ints("kernel_shape", {2, 2}), w::attr_ints("strides", {2, 2})}));
        break;
      case Op::Kind::Shuffle:
        g.msg(1, w::node("DepthToSpace", {in}, {out}, {w::attr_int("blocksize", 2), w::attr_string("mode", "CRD")}));
        break;
    }
    if (op.leaky) g.msg(1, w::node("LeakyRelu", {made}, {out}, {w::attr_float("alpha", *op.leaky)}));
  }
  return w::model(g);
}

}  // namespace bench_denoise
