// The segmentation model on the CPU at its production sizes, with random
// weights: one global backbone layer over the 72 × 72 grid (5,184 tokens,
// width 1024, 16 heads, its perceptron included) and one click decode on
// prepared features (288 × 288 logits). The OpenMP threads of OpenBLAS
// follow OMP_NUM_THREADS.
#include <benchmark/benchmark.h>

#include "segment/testing.hpp"
#include "segment/tracker/tracker.hpp"
#include "segment/vit/vit.hpp"

namespace {

using segment::tensor::Tensor;

Tensor random_map(segment::tensor::Shape shape, std::uint64_t seed) {
  std::size_t n = segment::tensor::element_count(shape).value();
  return Tensor(shape, segment::testing::random_values(seed, n, 1.0f));
}

void BM_SegmentGlobalLayer(benchmark::State& state) {
  segment::Sizes sizes;
  sizes.layers = 1;
  sizes.global_layers = {0};
  auto p = std::make_shared<segment::testing::RandomProvider>(1);
  auto vit = segment::vit::Vit::load(segment::weights::Source(p), sizes);
  if (!vit) {
    state.SkipWithError(vit.error().display().c_str());
    return;
  }
  Tensor x = random_map({1, 72, 72, 1024}, 2);
  for (auto _ : state) benchmark::DoNotOptimize(vit->layers[0].forward(x, vit->global_rope));
}
BENCHMARK(BM_SegmentGlobalLayer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_SegmentClickDecode(benchmark::State& state) {
  auto p = std::make_shared<segment::testing::RandomProvider>(3);
  auto tracker = segment::tracker::Tracker::load(segment::weights::Source(p));
  if (!tracker) {
    state.SkipWithError(tracker.error().display().c_str());
    return;
  }
  segment::tracker::Features f{random_map({1, 256, 72, 72}, 4), random_map({1, 32, 288, 288}, 5),
                               random_map({1, 64, 144, 144}, 6)};
  std::vector<segment::tracker::Click> clicks = {{0.4f, 0.6f, 1}};
  for (auto _ : state) benchmark::DoNotOptimize(tracker->predict(f, clicks, true));
}
BENCHMARK(BM_SegmentClickDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
