// Denoise networks, one 128- or 256-pixel Bayer tile through a small
// U-shaped network (two scales, a skip join, 32 and 64 channels), on the
// CPU tile executor and on the GPU runner, and whole Bayer runs over a
// 24-megapixel mosaic with a cheap runner on 1 and 8 threads (the tiling,
// packing, blending and normalising around the network). A software Vulkan device is admitted
// here (OMBREVALIS_GPU_ALLOW_SOFTWARE=1 is set by the benchmark), so on a
// machine without a GPU the GPU figure measures the correctness path only.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>

#include "base/parallel.hpp"
#include "denoise/cpu.hpp"
#include "denoise/testing.hpp"
#include "denoise_core/run.hpp"
#include "gpu/nn.hpp"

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

void BM_DenoiseBayer24mp(benchmark::State& state) {
  const std::uint64_t w = 6000, h = 4000;
  static const std::vector<float> mosaic = [] {
    std::vector<float> m(6000 * 4000);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(0.0f, 1.0f);
    for (float& x : m) x = d(rng);
    return m;
  }();
  const base::ThreadLimit threads(static_cast<std::size_t>(state.range(0)));
  const Spread runner(256);
  denoise_core::run::RunOptions o;
  o.tile = 256;
  o.overlap = 32;
  o.at_once = 4;
  o.clip = 0.99f;
  o.gain.rule = denoise_core::manifest::Gain::MatchMean{1.0f, 0.1f};
  for (auto _ : state) benchmark::DoNotOptimize(denoise_core::run::denoise_bayer(mosaic, w, h, 0, 0, runner, o));
}
BENCHMARK(BM_DenoiseBayer24mp)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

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
