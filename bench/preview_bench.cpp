// The preview caches and the render job pool under load: putting and
// getting 10,000 thumbnails (256 × 170 RGBA) in the memory cache and in the
// disk cache (JPEG encode and file write; decode and read), and running
// 10,000 quick jobs through a job pool of 4 workers, each on its own slot.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "preview/cache.hpp"
#include "preview/disk.hpp"
#include "preview/pool.hpp"

namespace {

// Every benchmark here handles this many items per iteration, and the item rates are computed from
// it. The cache benchmarks store one shared picture under distinct keys, so making pictures is
// never timed. The disk benchmarks work in a scratch directory that they remove at the end, and
// the pool benchmark submits all its jobs before it collects results.
constexpr int kThumbs = 10'000;

preview::SharedImage thumbnail() {
  // Columns run to 255 and rows to 169, so both fit a byte uncut.
  auto image = std::make_shared<preview::Rgba8Image>(preview::Rgba8Image::from_fn(256, 170, [](auto x, auto y) {
    return raster::Rgba8{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 128, 255};
  }));
  return image;
}

std::vector<preview::hash::Hash128> keys() {
  std::vector<preview::hash::Hash128> out;
  // Hashing a fixed tag with the index gives the same keys on every run.
  for (int i = 0; i < kThumbs; ++i) out.push_back(preview::hash::Hasher128().str("demo:thumb").u64(i).finish());
  return out;
}

std::filesystem::path scratch() {
  // The process id keeps two runs at the same time apart; anything left under that name is removed
  // first.
  auto dir = std::filesystem::temp_directory_path() / ("ov-preview-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

void BM_MemoryCachePutGet(benchmark::State& state) {
  const auto image = thumbnail();
  const auto ks = keys();
  for (auto _ : state) {
    auto cache = preview::PreviewCache::memory(128ull << 20);
    // Read once and used for the puts and the gets, so both name the same generation.
    const auto g = cache->generation();
    for (const auto& k : ks) cache->put_at(g, k, image);
    std::size_t hits = 0;
    for (const auto& k : ks) hits += cache->get_at(g, k) != nullptr;
    benchmark::DoNotOptimize(hits);
  }
  // Counts a put and a get per key, whether or not the get hits.
  state.SetItemsProcessed(state.iterations() * kThumbs * 2);
}
BENCHMARK(BM_MemoryCachePutGet)->Unit(benchmark::kMillisecond);

void BM_DiskCachePut(benchmark::State& state) {
  const auto image = thumbnail();
  const auto ks = keys();
  const auto dir = scratch();
  for (auto _ : state) {
    preview::disk::DiskCache cache(dir, 4ull << 30);
    for (const auto& k : ks) cache.put(k, *image);
    // Emptying the cache is not timed, and it makes the next iteration write every file again.
    state.PauseTiming();
    cache.clear();
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(state.iterations() * kThumbs);
}
BENCHMARK(BM_DiskCachePut)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_DiskCacheGet(benchmark::State& state) {
  const auto image = thumbnail();
  const auto ks = keys();
  const auto dir = scratch();
  preview::disk::DiskCache cache(dir, 4ull << 30);
  // Filled before the loop, so only reading is timed.
  for (const auto& k : ks) cache.put(k, *image);
  for (auto _ : state) {
    std::size_t hits = 0;
    for (const auto& k : ks) hits += cache.get(k).has_value();
    benchmark::DoNotOptimize(hits);
  }
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(state.iterations() * kThumbs);
}
BENCHMARK(BM_DiskCacheGet)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_JobPoolQuickJobs(benchmark::State& state) {
  for (auto _ : state) {
    preview::pool::JobPool<int, int> pool(4, [](std::string_view) { return -1; });
    // Captures i by value, because a job may run after the loop has moved on.
    for (int i = 0; i < kThumbs; ++i) pool.submit(i, static_cast<std::uint64_t>(i), 0, [i] { return i * 2; });
    int received = 0;
    while (received < kThumbs) {
      // Ends the wait if no result comes within 10 seconds, so a lost job can't hang the
      // benchmark.
      if (pool.recv_for(std::chrono::seconds(10))) ++received;
      else break;
    }
    benchmark::DoNotOptimize(received);
    pool.stop(std::chrono::seconds(2));
  }
  state.SetItemsProcessed(state.iterations() * kThumbs);
}
BENCHMARK(BM_JobPoolQuickJobs)->Unit(benchmark::kMillisecond);

}  // namespace
