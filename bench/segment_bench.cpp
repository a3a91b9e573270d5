// The segmentation model on the CPU at its production sizes, with random
// weights: one global backbone layer over the 72 × 72 grid (5,184 tokens,
// width 1024, 16 heads, its perceptron included) and one click decode on
// prepared features (288 × 288 logits). OpenBLAS runs on each calling
// thread; the products are split over the pool's threads.
//
// The idle poll's bound is 2 us: it takes 0.024 us. The click decode's
// bound is 50 ms. It runs on features prepared once per picture (the
// image's tokens and the first layer's projections of them), with the
// attention over the image folded into the few tokens' side and one pass
// over the image's tokens per layer. The row's label names the vector form
// (base/simd.hpp) of its exponentials and GELU, eight at a time on AVX2
// (OMBREVALIS_SIMD=scalar runs them one by one). On the
// shared 15-core AVX2 machine (no AVX-512), alternating with the decode as
// it was before those changes, four runs each at a load average of 31 to
// 36: 46 to 56 ms (medians 46.3, 47.2, 47.9, 56.0) against 79 to 142 ms
// (78.7, 91.0, 117.7, 142.1), 0.34 to 0.61 of its time; the main thread's
// processor time 19 to 24 ms against 64 to 77. Three runs each at a load
// average of 55 to 58: 21.8, 43.7 and 24.4 ms against 71.8, 100.6 and
// 115.2 ms (0.21 to 0.43). At a load average of 20: 17 to 19 ms. On one
// thread, 70 to 90 ms against 190 to 220 ms.
//
// BM_SegmentGlobalLayerAgainstTorch: the same global layer on 8 threads
// beside python3-torch's CPU run of it with the same weights, input, rotary
// tables and threads, pairs alternating which goes first, medians; torch
// attends over two heads at a time as the layer does under its score bound.
// The row is skipped where no python3 has torch (it is a peer only, never
// needed by the tests). Bound 1.2×; five pairs at a load average of 55 to
// 70: 2286 ms against torch 1.13's 5657 ms, 0.40× (0.44× and 0.46× in two
// earlier runs), the outputs 2.9e-7 apart relative to the largest value.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/parallel.hpp"
#include "engine/segment/session_ops.hpp"
#include "engine/session/session.hpp"
#include "base/testing.hpp"
#include "segment/testing.hpp"
#include "segment/tracker/tracker.hpp"
#include "segment/vit/vit.hpp"
#include "simd_form.hpp"

namespace {

using segment::tensor::Tensor;

Tensor random_map(segment::tensor::Shape shape, std::uint64_t seed) {
  std::size_t n = segment::tensor::element_count(shape).value();
  return Tensor(shape, segment::testing::random_values(seed, n, 1.0f));
}

// one_global_layer: a one-layer image encoder whose layer attends globally,
// its weights from `p`; none, with the benchmark skipped, when it does not
// load.
std::optional<segment::vit::Vit> one_global_layer(benchmark::State& state,
                                                  const std::shared_ptr<segment::testing::RandomProvider>& p) {
  segment::Sizes sizes;
  sizes.layers = 1;
  sizes.global_layers = {0};
  auto vit = segment::vit::Vit::load(segment::weights::Source(p), sizes);
  if (!vit) {
    state.SkipWithError(vit.error().display().c_str());
    return std::nullopt;
  }
  return std::move(*vit);
}

void BM_SegmentGlobalLayer(benchmark::State& state) {
  auto p = std::make_shared<segment::testing::RandomProvider>(1);
  auto vit = one_global_layer(state, p);
  if (!vit) return;
  Tensor x = random_map({1, 72, 72, 1024}, 2);
  for (auto _ : state) benchmark::DoNotOptimize(vit->layers[0].forward(x, vit->global_rope));
}
BENCHMARK(BM_SegmentGlobalLayer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The peer: loads the safetensors file, runs the layer once to warm up
// (its output written beside the file the first time), then times `runs`
// runs and prints their milliseconds.
constexpr const char* kTorchLayer = R"(
import json, struct, sys, time
import torch
path, threads, runs, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
torch.set_num_threads(threads)
data = open(path, "rb").read()
n = struct.unpack("<Q", data[:8])[0]
t = {}
for name, e in json.loads(data[8:8 + n]).items():
    b, end = e["data_offsets"]
    t[name] = torch.frombuffer(bytearray(data[8 + n + b:8 + n + end]), dtype=torch.float32).reshape(e["shape"])
p = "layers.0."
F = torch.nn.functional
def lin(h, name):
    return F.linear(h, t[p + name + ".weight"], t[p + name + ".bias"])
cos, sin = t["rope.cos"][:, 0::2], t["rope.sin"][:, 0::2]
def rope(z):
    a, b = z[..., 0::2], z[..., 1::2]
    return torch.stack([a * cos - b * sin, b * cos + a * sin], -1).flatten(-2)
def layer(x):
    B, H, W, C = x.shape
    heads = 16
    d = C // heads
    h = F.layer_norm(x, (C,), t[p + "layer_norm1.weight"], t[p + "layer_norm1.bias"], 1e-6).reshape(B, H * W, C)
    split = lambda z: z.reshape(B, H * W, heads, d).transpose(1, 2)
    q = rope(split(lin(h, "attention.q_proj")))
    k = rope(split(lin(h, "attention.k_proj")))
    v = split(lin(h, "attention.v_proj"))
    o = torch.cat([torch.softmax(q[:, i:i + 2] @ k[:, i:i + 2].transpose(-1, -2) * d ** -0.5, -1) @ v[:, i:i + 2]
                   for i in range(0, heads, 2)], 1)
    o = lin(o.transpose(1, 2).reshape(B, H * W, C), "attention.o_proj").reshape(B, H, W, C)
    y = x + o
    m = F.layer_norm(y, (C,), t[p + "layer_norm2.weight"], t[p + "layer_norm2.bias"], 1e-6)
    return y + lin(F.gelu(lin(m, "mlp.fc1")), "mlp.fc2")
with torch.inference_mode():
    x = t["x"]
    first = layer(x)
    if out:
        open(out, "wb").write(first.contiguous().numpy().tobytes())
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        layer(x)
        times.append((time.perf_counter() - start) * 1000)
print(" ".join("%.3f" % v for v in times))
)";

// torch_python: a python3 that imports torch (the system one first), or
// nothing.
std::string torch_python() {
  for (const char* py : {"/usr/bin/python3", "python3"})
    if (std::system((std::string(py) + " -c 'import torch' >/dev/null 2>&1").c_str()) == 0) return py;
  return {};
}

void BM_SegmentGlobalLayerAgainstTorch(benchmark::State& state) {
  const std::string python = torch_python();
  if (python.empty()) {
    state.SkipWithError("python3-torch is not installed: the torch peer is not run");
    return;
  }
  constexpr std::size_t kThreads = 8;
  auto p = std::make_shared<segment::testing::RandomProvider>(1);
  auto vit = one_global_layer(state, p);
  if (!vit) return;
  Tensor x = random_map({1, 72, 72, 1024}, 2);
  base::testing::TempDir dir("ov-bench-sam-torch");
  {
    std::map<std::string, Tensor> tensors;
    for (const auto& [name, t] : p->made)
      if (name.starts_with("layers.0.")) tensors.emplace(name, t);
    tensors.emplace("x", x);
    tensors.emplace("rope.cos", vit->global_rope.cos);
    tensors.emplace("rope.sin", vit->global_rope.sin);
    segment::testing::write_file(dir / "layer.safetensors", segment::testing::safetensors_bytes(tensors));
    base::testing::write_file(dir / "layer.py", kTorchLayer);
  }
  const auto peer = [&](bool first) {
    const std::string out = first ? (dir / "torch.f32").string() : "";
    const std::string got = base::testing::run(python + " '" + (dir / "layer.py").string() + "' '" +
                                               (dir / "layer.safetensors").string() + "' " +
                                               std::to_string(kThreads) + " 1 '" + out + "'");
    return std::atof(got.c_str());
  };
  base::ThreadLimit limit(kThreads);
  using Clock = std::chrono::steady_clock;
  Tensor ours_out;
  const auto ours = [&] {
    ours_out = vit->layers[0].forward(x, vit->global_rope);  // warm
    const auto t = Clock::now();
    ours_out = vit->layers[0].forward(x, vit->global_rope);
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  };
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  const char* env = std::getenv("OMBREVALIS_BENCH_PAIRS");
  const int pairs = std::max(1, env ? std::atoi(env) : 5);
  for (auto _ : state) {
    std::vector<double> a, b, ratio;
    for (int i = 0; i < pairs; ++i) {
      if (i % 2 == 0) {
        a.push_back(ours());
        b.push_back(peer(i == 0));
      } else {
        b.push_back(peer(false));
        a.push_back(ours());
      }
      if (!(b.back() > 0)) {
        state.SkipWithError("the torch peer did not run (see its message above)");
        return;
      }
      ratio.push_back(a.back() / b.back());
    }
    // The two outputs side by side: the largest difference over the
    // largest value.
    const std::string theirs = base::testing::read_file(dir / "torch.f32");
    double worst = 0, peak = 1e-12;
    if (theirs.size() == ours_out.numel() * 4) {
      const auto* t = reinterpret_cast<const float*>(theirs.data());
      for (std::size_t i = 0; i < ours_out.numel(); ++i) {
        worst = std::max(worst, std::fabs(double(ours_out.at(i)) - t[i]));
        peak = std::max(peak, std::fabs(double(t[i])));
      }
    } else {
      worst = peak;
    }
    state.SetIterationTime(median(a) / 1000);
    state.counters["ours_ms"] = median(a);
    state.counters["torch_ms"] = median(b);
    state.counters["ratio"] = median(ratio);
    state.counters["rel_diff"] = worst / peak;
    state.counters["pairs"] = pairs;
  }
}
BENCHMARK(BM_SegmentGlobalLayerAgainstTorch)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SegmentClickDecode(benchmark::State& state) {
  auto p = std::make_shared<segment::testing::RandomProvider>(3);
  auto tracker = segment::tracker::Tracker::load(segment::weights::Source(p));
  if (!tracker) {
    state.SkipWithError(tracker.error().display().c_str());
    return;
  }
  segment::tracker::Features f{random_map({1, 256, 72, 72}, 4), random_map({1, 32, 288, 288}, 5),
                               random_map({1, 64, 144, 144}, 6), nullptr};
  // Once per picture, as the window's worker does when the picture opens.
  tracker->prepare(f);
  std::vector<segment::tracker::Click> clicks = {{0.4f, 0.6f, 1}};
  std::vector<double> times;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(tracker->predict(f, clicks, true));
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  const double ms = times[times.size() / 2];
  state.counters["median_ms"] = ms;
  state.SetLabel(bench::form_label(ms <= 50 ? "within 50 ms" : "OVER 50 ms"));
}
BENCHMARK(BM_SegmentClickDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

// The frame's AI-mask poll while nothing is queued or running (bound 2 us).
void BM_SegmentIdlePoll(benchmark::State& state) {
  engine::Session s;
  for (auto _ : state) benchmark::DoNotOptimize(engine::segment::segment_poll(s));
}
BENCHMARK(BM_SegmentIdlePoll)->Unit(benchmark::kMicrosecond);

}  // namespace
