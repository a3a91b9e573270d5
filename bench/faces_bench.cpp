// The face runtime's convolutions, one thread: the matrix-product layers of
// a detector and an embedder (column matrix or pointwise, each through
// OpenBLAS), timed alternately with one bare single-precision product of the
// same M × N × K (the bound they are held to: at least 80 % of its GFLOP/s),
// and the depthwise direct convolution (smoke bound: at least 4 GFLOP/s).
// Counters: the layer's GFLOP/s, the bare product's and their ratio, from
// the medians of the alternating runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "base/blas.hpp"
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
      for (std::size_t g = 0; g < l.group; ++g) base::blas::sgemm(a.data(), b.data(), c.data(), M, K, N);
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

}  // namespace
