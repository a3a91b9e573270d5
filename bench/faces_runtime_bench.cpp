// The face runtime, one thread (run it under `taskset -c N`):
// - the matrix-product layers of a detector and an embedder (column matrix
//   through the packed product on AVX-512 or AVX2 with FMA, OpenBLAS
//   otherwise; pointwise through the packed product on AVX2, OpenBLAS
//   otherwise), timed alternately with one bare
//   single-precision product of the same M × N × K (the bound: at least
//   80 % of its GFLOP/s), and the depthwise convolution (smoke bound: at
//   least 4 GFLOP/s);
// - a detector-shaped network at 640 × 640 (3 × 3, depthwise and pointwise
//   convolutions of 16–64 channels, MaxPool, Resize × 2), networks laid out
//   as the released YuNet 2023mar (640 × 640) and SFace 2021dec (112 × 112),
//   and a ResNet-style embedder at 112 × 112 (about 1.2 GFLOP), each beside
//   OpenCV's dnn module
//   reading the same file (one thread, CPU target) when it is installed:
//   alternating runs, medians, ratio ours / OpenCV (aim: at most 1.0), and
//   our page faults per run;
// - the graph reader on a 260 MB model from memory beside python3-onnx's
//   onnx.load_model_from_string on the same bytes (a Python process kept
//   waiting, timed inside it; aim: at most 1.0), and the probe of the file
//   (smoke bounds: at most 1 ms and 64 KiB read).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#if OV_OPENCV_PEER
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>
#endif

#include "base/blas.hpp"
#include "base/testing_noise.hpp"
#include "faces/graph/graph.hpp"
#include "faces/net/net.hpp"
#include "faces/onnx/probe.hpp"
#include "faces/testing/onnx_writer.hpp"
#include "faces/testing/yunet2023_net.hpp"
#include "faces/net/kernels/kernels.hpp"
#include "faces/net/ops.hpp"
#include "pairs.hpp"
#include "simd_form.hpp"

namespace {

using faces::graph::Attr;
using faces::graph::Graph;
using faces::graph::Node;
using faces::graph::Weight;
using faces::net::Tensor;

using base::testing::noise;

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

using bench::median;
using bench::seconds;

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
  state.SetLabel(bench::form_label("M " + std::to_string(M) + " N " + std::to_string(N) + " K " + std::to_string(K) +
                                   (conv / gemm >= 0.8 ? " (within 80 %)" : " (BELOW 80 % of sgemm)")));
}
BENCHMARK(BM_ConvMatrixProduct)->DenseRange(0, std::size(kLayers) - 1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConvDepthwise(benchmark::State& state) {
  const Layer l{64, 80, 80, 64, 3, 1, 1, 64};
  Setup s = setup(l);
  faces::net::kernels::Scratch scratch;
  for (auto _ : state) benchmark::DoNotOptimize(faces::net::kernels::conv(s.node, s.x, s.g, scratch));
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
                    {fw::attr_ints("kernel_shape", {k, k}), fw::attr_ints("pads", {p, p, p, p}),
                     fw::attr_ints("strides", {stride, stride}), fw::attr_int("group", group)}));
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

// bn adds BatchNormalization (and PRelu unless `last`) after `in`.
std::string bn(fw::Proto& g, const std::string& in, std::int64_t c, std::uint32_t seed, bool prelu) {
  const auto n = static_cast<std::size_t>(c);
  std::vector<float> scale = noise(n, seed), bias = noise(n, seed + 1), mean = noise(n, seed + 2),
                     var = noise(n, seed + 3), slope = noise(n, seed + 4);
  for (std::size_t i = 0; i < n; ++i) {
    scale[i] = 1.0f + 0.1f * scale[i];
    bias[i] *= 0.1f;
    mean[i] *= 0.1f;
    var[i] = 1.0f + 0.5f * std::fabs(var[i]);
    slope[i] = 0.25f + 0.05f * slope[i];
  }
  g.msg(1, fw::node("BatchNormalization", {in, in + "_s", in + "_o", in + "_m", in + "_v"}, {in + "_bn"}));
  g.msg(5, fw::weight_f32(in + "_s", {c}, scale));
  g.msg(5, fw::weight_f32(in + "_o", {c}, bias));
  g.msg(5, fw::weight_f32(in + "_m", {c}, mean));
  g.msg(5, fw::weight_f32(in + "_v", {c}, var));
  if (!prelu) return in + "_bn";
  g.msg(1, fw::node("PRelu", {in + "_bn", in + "_a"}, {in + "_pr"}));
  g.msg(5, fw::weight_f32(in + "_a", {c, 1, 1}, slope));
  return in + "_pr";
}

// plain_conv adds a Conv without activation, weights scaled to keep the
// activations' size from layer to layer.
std::string plain_conv(fw::Proto& g, const std::string& in, const std::string& out, std::int64_t c, std::int64_t m,
                       std::int64_t k, std::int64_t stride, std::uint32_t seed) {
  const std::int64_t p = k / 2;
  const auto n = static_cast<std::size_t>(m * c * k * k);
  std::vector<float> w = noise(n, seed);
  const float s = std::sqrt(6.0f / static_cast<float>(c * k * k));
  for (float& v : w) v *= s;
  g.msg(1, fw::node("Conv", {in, out + "_w", out + "_b"}, {out},
                    {fw::attr_ints("kernel_shape", {k, k}), fw::attr_ints("pads", {p, p, p, p}),
                     fw::attr_ints("strides", {stride, stride})}));
  g.msg(5, fw::weight_f32(out + "_w", {m, c, k, k}, w));
  std::vector<float> b = noise(static_cast<std::size_t>(m), seed + 1);
  for (float& v : b) v *= 0.1f;
  g.msg(5, fw::weight_f32(out + "_b", {m}, b));
  return out;
}

// embedder: a ResNet-style recognition network at 112 × 112: a 3 × 3 stem,
// four residual stages that halve the size (two 3 × 3 convolutions with
// batch normalisation and PRelu, a strided 1 × 1 shortcut), global average
// pooling and a 512-value Gemm. About 1.2 GFLOP.
std::string embedder() {
  fw::Proto g;
  std::string x = bn(g, plain_conv(g, "x", "stem", 3, 32, 3, 1, 100), 32, 101, true);
  std::int64_t c = 32;
  std::uint32_t seed = 200;
  for (const std::int64_t m : {64, 128, 256, 256}) {
    const std::string s = "s" + std::to_string(m) + "_" + std::to_string(seed);
    const std::string a = bn(g, plain_conv(g, x, s + "a", c, m, 3, 2, seed), m, seed + 10, true);
    const std::string b = bn(g, plain_conv(g, a, s + "b", m, m, 3, 1, seed + 20), m, seed + 30, false);
    const std::string r = bn(g, plain_conv(g, x, s + "r", c, m, 1, 2, seed + 40), m, seed + 50, false);
    g.msg(1, fw::node("Add", {b, r}, {s + "sum"}));
    g.msg(1, fw::node("Relu", {s + "sum"}, {s + "out"}));
    x = s + "out";
    c = m;
    seed += 100;
  }
  g.msg(1, fw::node("GlobalAveragePool", {x}, {"pool"}));
  g.msg(1, fw::node("Flatten", {"pool"}, {"flat"}));
  g.msg(1, fw::node("Gemm", {"flat", "fc_w", "fc_b"}, {"y"}, {fw::attr_int("transB", 1)}));
  std::vector<float> w = noise(static_cast<std::size_t>(512 * c), 900);
  for (float& v : w) v *= 0.1f;
  g.msg(5, fw::weight_f32("fc_w", {512, c}, w));
  g.msg(5, fw::weight_f32("fc_b", {512}, noise(512, 901)));
  g.msg(11, fw::value_info("x", 1, {1, 3, 112, 112}));
  g.msg(12, fw::value_info("y", 1, {1, 512}));
  return fw::model(g);
}

// sface: a recognition network laid out as the released SFace 2021dec
// (MobileFaceNet): the input scaled by a Sub and a Mul, a 3 × 3 stem of 32
// channels at 112 × 112, then thirteen blocks of a depthwise 3 × 3 and a
// 1 × 1 expansion, each convolution followed by batch normalisation and
// PRelu (stride 2 on the depthwise convolution of blocks 2, 4, 6 and 12),
// a last batch normalisation, Dropout, Flatten and a Gemm of 50176 to 128
// values normalised again. About 1.2 GFLOP.
std::string sface() {
  fw::Proto g;
  g.msg(1, fw::node("Sub", {"x", "mean"}, {"centred"}));
  g.msg(1, fw::node("Mul", {"centred", "scale"}, {"scaled"}));
  g.msg(5, fw::weight_f32("mean", {1}, {127.5f}));
  g.msg(5, fw::weight_f32("scale", {1}, {0.0078125f}));
  std::uint32_t seed = 300;
  // unit: a Conv without bias, then BatchNormalization and PRelu.
  auto unit = [&](const std::string& in, std::int64_t c, std::int64_t m, std::int64_t k, std::int64_t stride,
                  bool depthwise) {
    const std::string out = "u" + std::to_string(seed);
    const std::int64_t per = depthwise ? 1 : c, p = k / 2;
    std::vector<float> w = noise(static_cast<std::size_t>(m * per * k * k), seed);
    const float s = std::sqrt(3.0f / static_cast<float>(per * k * k));
    for (float& v : w) v *= s;
    g.msg(1, fw::node("Conv", {in, out + "_w"}, {out},
                      {fw::attr_ints("kernel_shape", {k, k}), fw::attr_ints("pads", {p, p, p, p}),
                       fw::attr_ints("strides", {stride, stride}), fw::attr_int("group", depthwise ? c : 1)}));
    g.msg(5, fw::weight_f32(out + "_w", {m, per, k, k}, w));
    seed += 10;
    return bn(g, out, m, seed++, true);
  };
  std::string x = unit("scaled", 3, 32, 3, 1, false);
  std::int64_t c = 32;
  const std::pair<std::int64_t, std::int64_t> blocks[] = {{64, 1},  {128, 2}, {128, 1}, {256, 2}, {256, 1},
                                                          {512, 2}, {512, 1}, {512, 1}, {512, 1}, {512, 1},
                                                          {512, 1}, {1024, 2}, {1024, 1}};
  for (const auto& [m, stride] : blocks) {
    x = unit(unit(x, c, c, 3, stride, true), c, m, 1, 1, false);
    c = m;
  }
  x = bn(g, x, c, seed++, false);
  g.msg(1, fw::node("Dropout", {x}, {"dropped"}));
  g.msg(1, fw::node("Flatten", {"dropped"}, {"flat"}));
  g.msg(1, fw::node("Gemm", {"flat", "fc_w", "fc_b"}, {"fc"}, {fw::attr_int("transB", 1)}));
  std::vector<float> w = noise(static_cast<std::size_t>(128 * c * 49), 990);
  for (float& v : w) v *= 0.01f;
  g.msg(5, fw::weight_f32("fc_w", {128, c * 49}, w));
  g.msg(5, fw::weight_f32("fc_b", {128}, noise(128, 991)));
  const std::string y = bn(g, "fc", 128, seed++, false);
  g.msg(1, fw::node("Identity", {y}, {"y"}));
  g.msg(11, fw::value_info("x", 1, {1, 3, 112, 112}));
  g.msg(12, fw::value_info("y", 1, {1, 128}));
  return fw::model(g);
}

// minor_faults: the page faults of this process so far.
long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

std::filesystem::path temp_model(const std::string& name, const std::string& bytes) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("ov-faces-bench-" + std::to_string(::getpid()) + "-" + name + ".onnx");
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// network: our executor on a writer-made model, alternating with OpenCV's
// dnn module on the same file when it is installed. Counters: our and
// OpenCV's median milliseconds, their ratio, the model's GFLOP and the
// largest difference between the two outputs relative to the largest value.
void network(benchmark::State& state, const std::string& bytes, std::vector<std::size_t> dims, double gflop) {
  auto g = faces::graph::load(bytes);
  if (!g) {
    state.SkipWithError("the model does not load");
    return;
  }
  const std::string first_output = g->outputs.empty() ? std::string() : g->outputs[0];
  auto net = faces::net::Net::create(std::move(*g));
  if (!net) {
    state.SkipWithError(net.error().message.c_str());
    return;
  }
  std::size_t n = 1;
  for (const std::size_t d : dims) n *= d;
  const Tensor x{dims, noise(n, 9)};
  auto first = net->run(x);
  if (!first) {
    state.SkipWithError(first.error().message.c_str());
    return;
  }
  std::vector<double> ours;
#if OV_OPENCV_PEER
  const auto path = temp_model("net", bytes);
  cv::setNumThreads(1);
  cv::dnn::Net cvnet = cv::dnn::readNetFromONNX(path.string());
  std::filesystem::remove(path);
  cvnet.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  cvnet.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  std::vector<int> cvdims(dims.begin(), dims.end());
  cv::Mat blob(static_cast<int>(cvdims.size()), cvdims.data(), CV_32F, const_cast<float*>(x.data.data()));
  cvnet.setInput(blob);
  // The graph's first output, the one compared (a detector has twelve).
  cv::Mat cvout = cvnet.forward(first_output).clone();
  double largest = 0, diff = 0;
  const std::vector<float>& y = (*first)[0].data;
  if (cvout.total() == y.size()) {
    const auto* c = cvout.ptr<float>();
    for (std::size_t i = 0; i < y.size(); ++i) {
      largest = std::max(largest, std::fabs(static_cast<double>(y[i])));
      diff = std::max(diff, std::fabs(static_cast<double>(y[i]) - c[i]));
    }
    state.counters["rel_diff"] = largest > 0 ? diff / largest : diff;
  } else {
    state.counters["rel_diff"] = -1;
  }
  std::vector<double> peer;
#endif
  long faults = 0;
  for (auto _ : state) {
    const long before = minor_faults();
    ours.push_back(seconds([&] {
      auto out = net->run(x);
      benchmark::DoNotOptimize(out);
    }));
    faults += minor_faults() - before;
#if OV_OPENCV_PEER
    peer.push_back(seconds([&] {
      cvnet.setInput(blob);
      std::vector<cv::Mat> outs;
      cvnet.forward(outs, cvnet.getUnconnectedOutLayersNames());
      benchmark::DoNotOptimize(outs.data());
    }));
#endif
  }
  state.counters["ours_ms"] = median(ours) * 1e3;
  state.counters["ours_faults"] = static_cast<double>(faults) / static_cast<double>(ours.size());
  state.counters["GFLOP"] = gflop;
#if OV_OPENCV_PEER
  state.counters["opencv_ms"] = median(peer) * 1e3;
  state.counters["ratio"] = median(ours) / median(peer);
  state.SetLabel(bench::form_label(median(ours) <= median(peer) ? "within 1.0x OpenCV" : "SLOWER than OpenCV"));
#else
  state.SetLabel(bench::form_label("OpenCV not installed: no peer (bash scripts/peers.sh installs it)"));
#endif
}

void BM_DetectorNetwork640(benchmark::State& state) {
  network(state, detector(), {1, 3, 640, 640}, 1.339);  // GFLOP of its convolutions, counted by hand
}
BENCHMARK(BM_DetectorNetwork640)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

// The two networks laid out as the released models (YuNet 2023mar with
// its export's shape arithmetic, SFace 2021dec's MobileFaceNet), each
// beside OpenCV's dnn on the same file.
void BM_Yunet2023Network640(benchmark::State& state) {
  network(state, fw::yunet_2023mar_net(640), {1, 3, 640, 640}, 1.08);  // GFLOP counted by hand
}
BENCHMARK(BM_Yunet2023Network640)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

void BM_SFaceNetwork112(benchmark::State& state) {
  network(state, sface(), {1, 3, 112, 112}, 1.15);
}
BENCHMARK(BM_SFaceNetwork112)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

void BM_EmbedderNetwork112(benchmark::State& state) {
  network(state, embedder(), {1, 3, 112, 112}, 1.223);
}
BENCHMARK(BM_EmbedderNetwork112)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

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

// OnnxPeer: a python3-onnx process that reads the model file once, then
// for every line on its input times onnx.load_model_from_string on those
// bytes (the parsed model dropped inside the timing, as ours is) and
// answers the seconds. Absent when no Python imports onnx.
class OnnxPeer {
 public:
  explicit OnnxPeer(const std::filesystem::path& model) {
    static const char* kScript =
        "import sys, time\n"
        "import onnx\n"
        "data = open(sys.argv[1], 'rb').read()\n"
        "print('ready', flush=True)\n"
        "for line in sys.stdin:\n"
        "    t = time.perf_counter()\n"
        "    m = onnx.load_model_from_string(data)\n"
        "    del m\n"
        "    print(time.perf_counter() - t, flush=True)\n";
    for (const char* py : {"python3", "/usr/bin/python3"}) {
      if (std::system((std::string(py) + " -c 'import onnx' >/dev/null 2>&1").c_str()) != 0) continue;
      int to[2], from[2];
      if (pipe(to) != 0 || pipe(from) != 0) return;
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_adddup2(&fa, to[0], 0);
      posix_spawn_file_actions_adddup2(&fa, from[1], 1);
      posix_spawn_file_actions_addclose(&fa, to[1]);
      posix_spawn_file_actions_addclose(&fa, from[0]);
      const std::string file = model.string();
      char* argv[] = {const_cast<char*>(py), const_cast<char*>("-c"), const_cast<char*>(kScript),
                      const_cast<char*>(file.c_str()), nullptr};
      const int rc = posix_spawnp(&pid_, py, &fa, nullptr, argv, environ);
      posix_spawn_file_actions_destroy(&fa);
      close(to[0]);
      close(from[1]);
      if (rc != 0) {
        close(to[1]);
        close(from[0]);
        return;
      }
      in_ = fdopen(to[1], "w");
      out_ = fdopen(from[0], "r");
      ok_ = line() == "ready";
      return;
    }
  }
  ~OnnxPeer() {
    if (in_) std::fclose(in_);
    if (out_) std::fclose(out_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return ok_; }
  // load: the seconds of one load_model_from_string.
  double load() {
    std::fputs("go\n", in_);
    std::fflush(in_);
    return std::strtod(line().c_str(), nullptr);
  }

 private:
  std::string line() {
    char buf[128];
    if (!out_ || !std::fgets(buf, sizeof buf, out_)) return {};
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  pid_t pid_ = -1;
  std::FILE* in_ = nullptr;
  std::FILE* out_ = nullptr;
  bool ok_ = false;
};

void BM_GraphLoad260MB(benchmark::State& state) {
  const std::string& bytes = big_model();
  const auto path = temp_model("big", bytes);
  OnnxPeer peer(path);
  std::filesystem::remove(path);
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    bool loaded = true;
    ours.push_back(seconds([&] {
      auto g = faces::graph::load(bytes);
      loaded = g.has_value();
      benchmark::DoNotOptimize(g);
    }));
    if (!loaded) {
      state.SkipWithError("the model does not load");
      return;
    }
    if (peer.ok()) theirs.push_back(peer.load());
  }
  state.counters["ours_ms"] = median(ours) * 1e3;
  if (peer.ok()) {
    state.counters["onnx_ms"] = median(theirs) * 1e3;
    state.counters["ratio"] = median(ours) / median(theirs);
    state.SetLabel(median(ours) <= median(theirs) ? "within 1.0x python3-onnx" : "SLOWER than python3-onnx");
  } else {
    state.SetLabel("python3-onnx not installed: no peer");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_GraphLoad260MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

// read_bytes: the bytes this process has read through system calls so far.
std::uint64_t read_bytes() {
  std::ifstream io("/proc/self/io");
  for (std::string key; io >> key;) {
    std::uint64_t v = 0;
    io >> v;
    if (key == "rchar:") return v;
  }
  return 0;
}

void BM_ProbePath260MB(benchmark::State& state) {
  const auto path = temp_model("probe", big_model());
  std::uint64_t read = 0;
  for (auto _ : state) {
    const std::uint64_t before = read_bytes();
    benchmark::DoNotOptimize(faces::onnx::probe_path(path));
    state.PauseTiming();
    read = std::max(read, read_bytes() - before);
    state.ResumeTiming();
  }
  std::filesystem::remove(path);
  state.counters["read_KiB"] = static_cast<double>(read) / 1024.0;
  state.SetLabel(read <= 64 * 1024 ? "within 64 KiB read" : "MORE than 64 KiB read");
}
BENCHMARK(BM_ProbePath260MB)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
