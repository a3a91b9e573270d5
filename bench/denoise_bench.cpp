// Denoise networks, one 128-pixel Bayer tile through a small U-shaped
// network (two scales, a skip join, 32 and 64 channels), on the CPU tile
// executor and on the GPU runner. A software Vulkan device is admitted
// here (OMBREVALIS_GPU_ALLOW_SOFTWARE=1 is set by the benchmark), so on a
// machine without a GPU the GPU figure measures the correctness path only.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>

#include "denoise/cpu.hpp"
#include "denoise/testing.hpp"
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

std::vector<float> tile() {
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(4 * kTile * kTile);
  for (float& x : v) x = d(rng);
  return v;
}

void BM_DenoiseTileCpu(benchmark::State& state) {
  auto runner = denoise::cpu::NetRunner::make(network(), kTile);
  if (!runner) {
    state.SkipWithError(runner.error().text().c_str());
    return;
  }
  const auto in = tile();
  for (auto _ : state) benchmark::DoNotOptimize(runner->run(in));
}
BENCHMARK(BM_DenoiseTileCpu)->Unit(benchmark::kMillisecond)->UseRealTime();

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
