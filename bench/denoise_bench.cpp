// Denoise networks, one 128- or 256-pixel Bayer tile through a small
// U-shaped network (two scales, a skip join, 32 and 64 channels), on the
// CPU tile executor (alone, and beside OpenCV's dnn module on the same
// network as ONNX and beside the executor's bare matrix products) and on
// the GPU runner, and whole Bayer runs over a 24-megapixel mosaic on 1 and
// 8 threads, with a cheap runner (the tiling, packing, blending and
// normalising around the network) and with the network's CPU runner.
// Measured on a shared 15-core machine (one thread pinned with taskset), a
// tile took 13.5 ms at 128 and 54 ms at 256 against OpenCV's 36 and 139 ms,
// 1.21 to 1.30 times its products. With the planes kept in zero frames (no
// band copies: the products read the shifted planes and write the output's
// in place, a joined pair laid out together, the next band's rows asked
// into the cache ahead), alternated with the code before on one pinned core
// at a load of 29 (3 rounds, medians): 128 took 16.3 ms before and 15.9 ms
// after (1.15 and 1.14 times its products), 256 took 71.0 and 66.6 ms (1.22
// and 1.18 times), OpenCV 149 and 119 ms there; earlier rounds at loads of
// 14 to 20 put 256 at 1.25 before and 1.22 to 1.26 after, so the products'
// share moved by a few hundredths only: what is left beside them is their
// reading and writing planes that left the cache layers before.
// A software Vulkan device is admitted here (OMBREVALIS_GPU_ALLOW_SOFTWARE=1
// is set by the benchmark), so on a machine without a GPU the GPU figure
// measures the correctness path only.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>

#include "base/blas.hpp"
#include "base/parallel.hpp"
#include "denoise/cpu.hpp"
#include "denoise/onnx.hpp"
#include "denoise/testing.hpp"
#include "denoise_core/run.hpp"
#include "denoise_nets.hpp"
#include "gpu/nn.hpp"
#include "simd_form.hpp"

// OpenCV's dnn module, when the benchmark is built with it (bench/denoise.cmake).
#if __has_include(<opencv2/dnn.hpp>)
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#define OV_OPENCV_PEER 1
#endif

namespace {

using denoise::net::Net;
using denoise::net::Op;

constexpr std::uint64_t kTile = 128;

using denoise::testing::random_conv;
using denoise::testing::random_up;

const Net& network() {
  static const Net net = [] {
    std::mt19937 rng(1);
    std::vector<Op> ops;
    ops.push_back(random_conv(rng, 0, std::nullopt, 4, 32, 3, 0.1f));   // 1
    ops.push_back(Op::pool(1));                                  // 2
    ops.push_back(random_conv(rng, 2, std::nullopt, 32, 64, 3, 0.1f));  // 3
    ops.push_back(random_conv(rng, 3, std::nullopt, 64, 64, 3, 0.1f));  // 4
    ops.push_back(random_up(rng, 4, 64, 32));                    // 5
    ops.push_back(random_conv(rng, 5, std::uint64_t{1}, 64, 32, 3, 0.1f));  // 6
    ops.push_back(random_conv(rng, 6, std::nullopt, 32, 12, 1, std::nullopt));  // 7
    ops.push_back(Op::shuffle(7));
    return *Net::make(4, std::move(ops));
  }();
  return net;
}

std::vector<float> tile(std::uint64_t side = kTile) {
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(4 * side * side);
  for (float& x : v) x = d(rng);
  return v;
}

// One thread: the tile's own work without the pool.
void BM_DenoiseTileCpu(benchmark::State& state) {
  const auto side = static_cast<std::uint64_t>(state.range(0));
  auto runner = denoise::cpu::NetRunner::make(network(), side);
  if (!runner) {
    state.SkipWithError(runner.error().text().c_str());
    return;
  }
  const base::ThreadLimit one(1);
  const auto in = tile(side);
  for (auto _ : state) benchmark::DoNotOptimize(runner->run(in));
}
BENCHMARK(BM_DenoiseTileCpu)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

int pairs() {
  const char* e = std::getenv("OMBREVALIS_BENCH_PAIRS");
  return e ? std::max(1, std::atoi(e)) : 7;
}

using bench_denoise::onnx_of;

// The bench network at 128 and 256 on one thread (run it pinned: taskset
// -c N) against OpenCV's dnn module on the same network read from ONNX,
// and against the bare matrix products the runner makes for one tile, in
// the same shapes: runner, OpenCV, products, in turn (OMBREVALIS_BENCH_PAIRS
// rounds, 7 by default), medians. Counters: the three times in ms,
// OpenCV's time over the runner's and the runner's over its products'.
void BM_DenoiseTilePeers(benchmark::State& state) {
  const auto side = static_cast<std::uint64_t>(state.range(0));
  const base::ThreadLimit one(1);
  base::blas::single_threaded();
  // The network as the program reads it from the ONNX file.
  const std::string file = onnx_of(network(), side);
  auto read = denoise::onnx::read_bytes(file);
  if (!read) {
    state.SkipWithError(read.error().text().c_str());
    return;
  }
  auto runner = denoise::cpu::NetRunner::make(*read, side);
  if (!runner) {
    state.SkipWithError(runner.error().text().c_str());
    return;
  }
  const auto in = tile(side);
  const auto ours = [&] {
    const auto t = Clock::now();
    benchmark::DoNotOptimize(runner->run(in));
    return ms_since(t);
  };
  // The products: the runner's shapes on buffers of their size.
  const auto shapes = runner->products();
  std::uint64_t la = 0, lb = 0, lc = 0;
  for (const auto& p : shapes) {
    la = std::max(la, p.m * p.k);
    lb = std::max(lb, (p.k - 1) * p.ldb + p.n);
    lc = std::max(lc, (p.m - 1) * p.ldc + p.n);
  }
  std::mt19937 rng(4);
  const auto A = denoise::testing::random_values(rng, la, 0.1f), B = denoise::testing::random_values(rng, lb, 1.0f);
  std::vector<float> C(lc);
  const auto products = [&] {
    const auto t = Clock::now();
    for (const auto& p : shapes) {
      base::blas::sgemm_accumulate(A.data(), p.k, B.data(), p.ldb, false, C.data(), p.ldc, p.m, p.k, p.n,
                                   p.accumulate ? 1.0f : 0.0f);
    }
    benchmark::DoNotOptimize(C.data());
    return ms_since(t);
  };
#ifdef OV_OPENCV_PEER
  cv::setNumThreads(1);
  cv::dnn::Net cvnet = cv::dnn::readNetFromONNX(std::vector<uchar>(file.begin(), file.end()));
  cvnet.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  cvnet.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  const int dims[4] = {1, 4, static_cast<int>(side), static_cast<int>(side)};
  cv::Mat blob(4, dims, CV_32F, const_cast<float*>(in.data()));
  const auto opencv = [&] {
    const auto t = Clock::now();
    cvnet.setInput(blob);
    cv::Mat out = cvnet.forward();
    benchmark::DoNotOptimize(out.data);
    return ms_since(t);
  };
  {
    // Both compute the same network.
    cvnet.setInput(blob);
    cv::Mat out = cvnet.forward();
    auto mine = runner->run(in);
    if (!mine || out.total() != mine->size()) {
      state.SkipWithError("OpenCV and the runner disagree on the output's size");
      return;
    }
    double worst = 0, scale = 0;
    for (std::size_t k = 0; k < mine->size(); ++k) {
      worst = std::max(worst, std::abs(static_cast<double>(out.ptr<float>()[k]) - (*mine)[k]));
      scale = std::max(scale, std::abs(static_cast<double>((*mine)[k])));
    }
    if (!(worst <= 1e-4 * scale)) {
      state.SkipWithError(("OpenCV and the runner disagree by " + std::to_string(worst)).c_str());
      return;
    }
  }
#endif
  for (auto _ : state) {
    ours();
    products();
#ifdef OV_OPENCV_PEER
    opencv();
#endif
    std::vector<double> a, b, c;
    for (int k = 0; k < pairs(); ++k) {
      a.push_back(ours());
#ifdef OV_OPENCV_PEER
      b.push_back(opencv());
#endif
      c.push_back(products());
    }
    state.SetIterationTime(median(a) / 1000);
    state.counters["ours_ms"] = median(a);
    state.counters["sgemm_ms"] = median(c);
    state.counters["over_sgemm"] = median(a) / median(c);
#ifdef OV_OPENCV_PEER
    state.counters["opencv_ms"] = median(b);
    state.counters["opencv_over_ours"] = median(b) / median(a);
#endif
  }
}
BENCHMARK(BM_DenoiseTilePeers)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// Spread: each output pixel from its cell's four samples, so the figure is
// the run's own cost.
class Spread final : public denoise_core::run::TileRunner {
 public:
  explicit Spread(std::uint64_t t) : t_(t) {}
  std::expected<std::vector<float>, denoise_core::run::Error> run(std::span<const float> p) const override {
    const std::uint64_t s = 2 * t_, s2 = s * s;
    std::vector<float> out(3 * s2);
    for (std::uint64_t j = 0; j < t_; ++j) {
      for (std::uint64_t i = 0; i < t_; ++i) {
        for (std::uint64_t d = 0; d < 4; ++d) {
          const std::uint64_t at = (2 * j + d / 2) * s + 2 * i + d % 2;
          out[at] = out[s2 + at] = out[2 * s2 + at] = p[d * t_ * t_ + j * t_ + i];
        }
      }
    }
    return out;
  }

 private:
  std::uint64_t t_;
};

// Counted: a runner passing each tile on to another, keeping the most
// tiles it ever ran at once (each holds a workspace of the CPU runner).
class Counted final : public denoise_core::run::TileRunner {
 public:
  explicit Counted(const denoise_core::run::TileRunner& inner) : inner_(inner) {}
  std::expected<std::vector<float>, denoise_core::run::Error> run(std::span<const float> p) const override {
    const int now = ++active_;
    for (int seen = most_.load(); now > seen && !most_.compare_exchange_weak(seen, now);) {
    }
    auto out = inner_.run(p);
    --active_;
    return out;
  }
  // most: the most tiles at once since the last call.
  int most() const { return most_.exchange(0); }

 private:
  const denoise_core::run::TileRunner& inner_;
  mutable std::atomic<int> active_ = 0, most_ = 0;
};

// peak_kb / rss_kb: the process's peak and present resident memory;
// reset_peak starts a new peak at the present.
std::uint64_t status_kb(const char* key) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  std::uint64_t v = 0;
  const std::size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, key, n) == 0) v = std::strtoull(line + n, nullptr, 10);
  }
  std::fclose(f);
  return v;
}
void reset_peak() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// denoise_bayer over a 24 MP mosaic (T 256, overlap 32, 4 tiles at once,
// clip and gain matching on) with the cheap runner, on 1 and on 8 threads
// in turn (OMBREVALIS_BENCH_PAIRS pairs, 7 by default), medians. Counters:
// both times, their ratio, the share of blending (which now divides each
// pixel by its whole weight as its last tile is blended: no normalising
// pass follows) in the 8-thread run, and the peak memory the run adds (MB),
// the runner having no workspaces. On the shared machine at a load of 25
// to 65 the share went from 0.29 to 0.38 to 0.22 to 0.25 and the peak from
// 342 to 355 MB to 314 to 327 MB; on one pinned core the blending is 105
// to 150 ms of 0.7 to 1.1 s: it reads each tile's output and writes the
// picture once, and that is what is left. Each tile's thread now blends
// the pixels under that tile alone as soon as it is finished (its time
// counted in the share divided by the 4 tiles at once), which leaves the
// shared pixels to the blending beside the next group. Alternated with the
// code before, at a load of 13 to 45, the share went from 0.22 to 0.29
// (0.40 once) to 0.18 to 0.24, the 8-thread time unchanged within the
// noise (177 to 513 ms before, 198 to 610 ms after), the peak 305 to 337 MB.
// The runner here writes its 3 MB output per tile too, about what blending
// it costs, so with so cheap a network the blending cannot fall to a tenth.
// The second row (network 1) runs the bench network's CPU runner at tile
// 256 instead (3 pairs unless OMBREVALIS_BENCH_PAIRS says otherwise, a
// one-thread run taking about 10 s), its peak counted beyond the runner's
// workspaces: the one kept between runs is resident before the run starts,
// and one more of working_floats() is subtracted for each further tile that
// ran at once at the most (tiles_at_once, counted around the runner; a
// fresh workspace is subtracted whole though its pages are only touched as
// the tile runs, so this errs low). Alternated with the runner before
// (bands run one after the other on each tile's thread), unpinned, at a
// load of 29 to 31, 3 pairs each: the 8-thread run took 5.2 and 5.3 s
// before (1.87 and 1.81 times faster than one thread) and 2.8 and 3.7 s
// after (3.26 and 2.69 times), the one-thread run 9.2 to 10.2 s either way;
// blending 0.04 to 0.07 of the run, the peak 345 MB before and 310 MB after
// (the picture alone is 288 MB). Single pairs at loads of 11 to 30 gave 2.0
// to 2.9 times before and 1.8 to 4.4 times after, with the layers' bands
// run side by side on the pool. A tile runs on its own thread again: at
// most 4 tiles run at once and each runs alone on the thread that took it,
// so 8 threads can be at most about 4 times one. On a quiet machine
// (taskset -c 2-9, load 2 to 3) the bands side by side gave 3.40 times
// (11.3 s against 3.38 s, blending 0.08 of the run, peak 314 MB), a tile on
// its own thread 2.76 times (11.0 s against 4.15 s, blending 0.02, peak
// 314 MB); the 256 tile there 79 ms, 1.24 times its products, OpenCV 175 ms.
void BM_DenoiseBayer24mp(benchmark::State& state) {
  const std::uint64_t w = 6000, h = 4000;
  static const std::vector<float> mosaic = [] {
    std::vector<float> m(6000 * 4000);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(0.0f, 1.0f);
    for (float& x : m) x = d(rng);
    return m;
  }();
  const bool real = state.range(0) != 0;
  const Spread spread(256);
  std::optional<denoise::cpu::NetRunner> net;
  if (real) {
    auto made = denoise::cpu::NetRunner::make(network(), 256);
    if (!made) {
      state.SkipWithError(made.error().text().c_str());
      return;
    }
    net.emplace(std::move(*made));
  }
  const Counted runner(real ? static_cast<const denoise_core::run::TileRunner&>(*net) : spread);
  denoise_core::run::RunOptions o;
  o.tile = 256;
  o.overlap = 32;
  o.at_once = 4;
  o.clip = 0.99f;
  o.gain.rule = denoise_core::manifest::Gain::MatchMean{1.0f, 0.1f};
  // The network runner's workspaces: one kept between runs (resident
  // before the run starts), one more for each further tile that ran at
  // once at the most (counted).
  const double workspace_mb = real ? static_cast<double>(net->working_floats()) * 4 / 1e6 : 0;
  struct Run {
    double ms = 0, share = 0, peak_mb = 0;
    int at_once = 0;
  };
  const auto run = [&](std::size_t threads) {
    const base::ThreadLimit limit(threads);
    denoise_core::run::Timings t;
    denoise_core::run::Control control;
    control.timings = &t;
    runner.most();
    reset_peak();
    const std::uint64_t before = status_kb("VmRSS:");
    const auto start = Clock::now();
    auto picture = denoise_core::run::denoise_bayer(mosaic, w, h, 0, 0, runner, o, control);
    const double ms = ms_since(start);
    const std::uint64_t peak = status_kb("VmHWM:");
    benchmark::DoNotOptimize(picture);
    const double added = static_cast<double>(peak - std::min(peak, before)) * 1024 / 1e6;
    const int at_once = runner.most();
    const double further = static_cast<double>(std::max(at_once, 1) - 1) * workspace_mb;
    return Run{ms, t.blend_ms / ms, std::max(0.0, added - further), at_once};
  };
  for (auto _ : state) {
    run(8);
    std::vector<double> one, eight, ratio, share, peak, peak1, peak8;
    int at_once = 0;
    // A one-thread run of the network takes seconds: 3 pairs unless told.
    const int rounds = real && !std::getenv("OMBREVALIS_BENCH_PAIRS") ? 3 : pairs();
    for (int k = 0; k < rounds; ++k) {
      const Run a = k % 2 ? run(8) : run(1);
      const Run b = k % 2 ? run(1) : run(8);
      const Run& r1 = k % 2 ? b : a;
      const Run& r8 = k % 2 ? a : b;
      one.push_back(r1.ms);
      eight.push_back(r8.ms);
      ratio.push_back(r1.ms / r8.ms);
      share.push_back(r8.share);
      peak.push_back(std::max(r1.peak_mb, r8.peak_mb));
      peak1.push_back(r1.peak_mb);
      peak8.push_back(r8.peak_mb);
      at_once = std::max(at_once, r8.at_once);
    }
    state.SetIterationTime(median(eight) / 1000);
    state.counters["one_ms"] = median(one);
    state.counters["eight_ms"] = median(eight);
    state.counters["speedup"] = median(ratio);
    state.counters["blend_norm_share"] = median(share);
    state.counters["peak_mb"] = *std::max_element(peak.begin(), peak.end());
    state.counters["peak1_mb"] = *std::max_element(peak1.begin(), peak1.end());
    state.counters["peak8_mb"] = *std::max_element(peak8.begin(), peak8.end());
    if (real) state.counters["workspace_mb"] = workspace_mb;
    state.counters["tiles_at_once"] = at_once;
  }
}
BENCHMARK(BM_DenoiseBayer24mp)
    ->ArgName("network")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

void BM_DenoiseTileGpu(benchmark::State& state) {
  ::setenv("OMBREVALIS_GPU_ALLOW_SOFTWARE", "1", 1);
  auto runner = gpu::nn::runner(network(), kTile);
  if (!runner) {
    state.SkipWithError(runner.error().c_str());
    return;
  }
  const auto in = tile();
  for (auto _ : state) benchmark::DoNotOptimize((*runner)->run(in));
  state.SetLabel((*runner)->adapter());
}
BENCHMARK(BM_DenoiseTileGpu)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
