// The face runtime's convolutions, one thread: the matrix-product layers of
// a detector and an embedder (column matrix or pointwise, each through
// OpenBLAS), timed alternately with one bare single-precision product of the
// same M × N × K (the bound they are held to: at least 80 % of its GFLOP/s),
// and the depthwise direct convolution (smoke bound: at least 4 GFLOP/s).
// Counters: the layer's GFLOP/s, the bare product's and their ratio, from
// the medians of the alternating runs. Then a detector-shaped network at
// 640 × 640 (3 × 3, depthwise and pointwise convolutions of 16–64 channels,
// MaxPool, Resize × 2; about 1.3 GFLOP) through the executor, and the graph
// reader and probe on a 260 MB model. (The OpenCV and python3-onnx peers
// are not installed here, so those rows run alone.)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/blas.hpp"
#include "faces/graph/graph.hpp"
#include "faces/net/net.hpp"
#include "faces/onnx/probe.hpp"
#include "faces/testing/onnx_writer.hpp"
#include "faces/net/kernels/kernels.hpp"
#include "faces/net/ops.hpp"

namespace {

using faces::graph::Attr;
using faces::graph::Graph;
using faces::graph::Node;
using faces::graph::Weight;
using faces::net::Tensor;

std::vector<float> noise(std::size_t n, std::uint32_t seed) {
  std::vector<float> v(n);
  for (float& x : v) {
    seed = seed * 1664525u + 1013904223u;
    x = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
  }
  return v;
}

struct Layer {
  std::size_t c, h, w, m, k, stride, pad, group;
};

// Layers of the shapes the face networks use (640 × 640 detector, 112 × 112
// embedder).
constexpr Layer kLayers[] = {
    {16, 160, 160, 32, 3, 1, 1, 1},   // detector, 3 × 3 at 160 × 160
    {32, 80, 80, 64, 3, 1, 1, 1},     // detector, 3 × 3 at 80 × 80
    {64, 80, 80, 64, 1, 1, 0, 1},     // detector, pointwise
    {64, 56, 56, 64, 3, 1, 1, 1},     // embedder, 3 × 3 at 56 × 56
    {64, 56, 56, 128, 3, 2, 1, 1},    // embedder, 3 × 3 stride 2
    {128, 28, 28, 128, 3, 1, 1, 1},   // embedder, 3 × 3 at 28 × 28
    {256, 14, 14, 256, 3, 1, 1, 1},   // embedder, 3 × 3 at 14 × 14
};

struct Setup {
  Graph g;
  Node node;
  Tensor x;
  std::size_t oh, ow;
};

Setup setup(const Layer& l) {
  Setup s;
  const std::size_t cg = l.c / l.group;
  s.g.weights = {{"w", Weight{noise(l.m * cg * l.k * l.k, 1), {l.m, cg, l.k, l.k}}},
                 {"b", Weight{noise(l.m, 2), {l.m}}}};
  const auto st = static_cast<std::int64_t>(l.stride), p = static_cast<std::int64_t>(l.pad);
  s.node = Node{"Conv", {"x", "w", "b"}, {"y"},
                {{"group", {Attr::Int{static_cast<std::int64_t>(l.group)}}},
                 {"strides", {Attr::Ints{st, st}}},
                 {"pads", {Attr::Ints{p, p, p, p}}}}};
  s.x = Tensor{{1, l.c, l.h, l.w}, noise(l.c * l.h * l.w, 3)};
  s.oh = (l.h + 2 * l.pad - l.k) / l.stride + 1;
  s.ow = (l.w + 2 * l.pad - l.k) / l.stride + 1;
  return s;
}

template <class F>
double seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_ConvMatrixProduct(benchmark::State& state) {
  const Layer& l = kLayers[state.range(0)];
  Setup s = setup(l);
  const std::size_t M = l.m / l.group, K = l.c / l.group * l.k * l.k, N = s.oh * s.ow;
  const std::vector<float> a = noise(M * K, 4), b = noise(K * N, 5);
  std::vector<float> c(M * N);
  faces::net::kernels::Scratch scratch;
  std::vector<double> conv_t, gemm_t;
  for (auto _ : state) {
    conv_t.push_back(seconds([&] { benchmark::DoNotOptimize(faces::net::kernels::conv(s.node, s.x, s.g, scratch)); }));
    gemm_t.push_back(seconds([&] {
      for (std::size_t g = 0; g < l.group; ++g) {
        base::blas::sgemm(a.data(), b.data(), c.data(), M, K, N);
        benchmark::DoNotOptimize(c.data());
      }
      benchmark::DoNotOptimize(c.data());
    }));
  }
  const double flop = 2.0 * static_cast<double>(M * K * N * l.group);
  const double conv = flop / median(conv_t) / 1e9, gemm = flop / median(gemm_t) / 1e9;
  state.counters["conv_GFLOPs"] = conv;
  state.counters["sgemm_GFLOPs"] = gemm;
  state.counters["ratio"] = conv / gemm;
  state.SetLabel("M " + std::to_string(M) + " N " + std::to_string(N) + " K " + std::to_string(K) +
                 (conv / gemm >= 0.8 ? " (within 80 %)" : " (BELOW 80 % of sgemm)"));
}
BENCHMARK(BM_ConvMatrixProduct)->DenseRange(0, std::size(kLayers) - 1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConvDepthwise(benchmark::State& state) {
  const Layer l{64, 80, 80, 64, 3, 1, 1, 64};
  Setup s = setup(l);
  for (auto _ : state) benchmark::DoNotOptimize(faces::net::conv_direct(s.node, s.x, s.g));
  const double flop = 2.0 * 64 * 9 * static_cast<double>(s.oh * s.ow);
  state.counters["GFLOPs"] = benchmark::Counter(flop / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ConvDepthwise)->Unit(benchmark::kMillisecond)->UseRealTime();

namespace fw = faces::testing;

// conv_node adds a Conv (with its weights and bias) and a Relu.
void conv_node(fw::Proto& g, const std::string& in, const std::string& out, std::int64_t c, std::int64_t m,
               std::int64_t k, std::int64_t stride, std::int64_t group, std::uint32_t seed) {
  const std::int64_t p = k / 2;
  const std::size_t n = static_cast<std::size_t>(m * (c / group) * k * k);
  g.msg(1, fw::node("Conv", {in, out + "_w", out + "_b"}, {out + "_c"},
                    {fw::attr_ints("pads", {p, p, p, p}), fw::attr_ints("strides", {stride, stride}),
                     fw::attr_int("group", group)}));
  g.msg(1, fw::node("Relu", {out + "_c"}, {out}));
  std::vector<float> w = noise(n, seed);
  for (float& v : w) v *= 0.2f;
  g.msg(5, fw::weight_f32(out + "_w", {m, c / group, k, k}, w));
  g.msg(5, fw::weight_f32(out + "_b", {m}, noise(static_cast<std::size_t>(m), seed + 1)));
}

std::string detector() {
  fw::Proto g;
  conv_node(g, "x", "a", 3, 16, 3, 2, 1, 10);     // 320 × 320
  conv_node(g, "a", "b", 16, 16, 3, 1, 16, 11);   // depthwise
  conv_node(g, "b", "c", 16, 32, 1, 1, 1, 12);    // pointwise
  g.msg(1, fw::node("MaxPool", {"c"}, {"d"}, {fw::attr_ints("kernel_shape", {2, 2}), fw::attr_ints("strides", {2, 2})}));
  conv_node(g, "d", "e", 32, 32, 3, 1, 1, 13);    // 160 × 160
  conv_node(g, "e", "f", 32, 32, 3, 1, 32, 14);   // depthwise
  conv_node(g, "f", "h", 32, 64, 1, 1, 1, 15);    // pointwise
  g.msg(1, fw::node("MaxPool", {"h"}, {"i"}, {fw::attr_ints("kernel_shape", {2, 2}), fw::attr_ints("strides", {2, 2})}));
  conv_node(g, "i", "j", 64, 64, 3, 1, 1, 16);    // 80 × 80
  g.msg(1, fw::node("Resize", {"j", "", "scales"}, {"k"}, {fw::attr_string("mode", "nearest")}));
  g.msg(5, fw::weight_f32("scales", {4}, {1, 1, 2, 2}));
  conv_node(g, "k", "y", 64, 16, 1, 1, 1, 17);    // 160 × 160
  g.msg(11, fw::value_info("x", 1, {1, 3, 640, 640}));
  g.msg(12, fw::value_info("y", 1, {1, 16, 160, 160}));
  return fw::model(g);
}

void BM_DetectorNetwork640(benchmark::State& state) {
  auto g = faces::graph::load(detector());
  if (!g) {
    state.SkipWithError("the detector model does not load");
    return;
  }
  auto net = faces::net::Net::create(std::move(*g));
  if (!net) {
    state.SkipWithError(net.error().message.c_str());
    return;
  }
  const Tensor x{{1, 3, 640, 640}, noise(3 * 640 * 640, 9)};
  for (auto _ : state) {
    auto y = net->run(x);
    if (!y) {
      state.SkipWithError(y.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(y);
  }
}
BENCHMARK(BM_DetectorNetwork640)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 260 MB model: 65 weights of a million floats behind one Relu.
const std::string& big_model() {
  static const std::string bytes = [] {
    fw::Proto g;
    g.msg(1, fw::node("Relu", {"x"}, {"y"}));
    const std::vector<float> w(1'000'000, 0.5f);
    for (int k = 0; k < 65; ++k) g.msg(5, fw::weight_f32("w" + std::to_string(k), {1000, 1000}, w));
    g.msg(11, fw::value_info("x", 1, {1, 4}));
    g.msg(12, fw::value_info("y", 1, {1, 4}));
    return fw::model(g);
  }();
  return bytes;
}

void BM_GraphLoad260MB(benchmark::State& state) {
  const std::string& bytes = big_model();
  for (auto _ : state) {
    auto g = faces::graph::load(bytes);
    if (!g) {
      state.SkipWithError("the model does not load");
      return;
    }
    benchmark::DoNotOptimize(g);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_GraphLoad260MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProbePath260MB(benchmark::State& state) {
  const auto path = std::filesystem::temp_directory_path() / ("ov-faces-bench-" + std::to_string(::getpid()) + ".onnx");
  std::ofstream(path, std::ios::binary).write(big_model().data(), static_cast<std::streamsize>(big_model().size()));
  for (auto _ : state) benchmark::DoNotOptimize(faces::onnx::probe_path(path));
  std::filesystem::remove(path);
}
BENCHMARK(BM_ProbePath260MB)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
