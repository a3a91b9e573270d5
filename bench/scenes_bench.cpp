// Painting the demo scenes: one landscape of each kind at 2048 pixels on
// the long side (one sample per pixel) and at the nominal 6000 x 4000.
// Painting runs inside the dedicated demo pool, as scene_pixels does, with
// the row loop of render_rows (rows in RowOrder) written out so that the
// benchmark can see which threads paint: "threads_used" counts the threads that painted rows
// (it should equal "pool_threads", the pool's size), and "cores" is the
// process CPU time over the wall time (lower when other work competes for
// the processors). BM_PaintThreads paints each kind at 2048 pixels with the
// pool held to one thread and to all of them, for the pool's scaling.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>

#include "base/parallel.hpp"
#include "base/pool.hpp"
#include "scenes/demo_cache.hpp"
#include "scenes/paint.hpp"
#include "scenes/scene.hpp"

namespace {

std::atomic<std::uint64_t> g_paintings{0};

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// paint_in_pool paints kind `kind` at width x height in the demo pool and
// records the pixel rate and the cores used.
void paint_in_pool(benchmark::State& state, std::uint64_t width, std::uint64_t height) {
  base::TaskPool* pool = scenes::demo::render_pool();
  if (pool == nullptr) {
    state.SkipWithError("the demo pool could not be built");
    return;
  }
  const auto kind = static_cast<std::uint8_t>(state.range(0));
  const std::uint32_t seed = scenes::SCENE_DEFS[kind].seed;
  const scenes::paint::RowContext ctx = scenes::paint::row_context(kind, seed, width, height);
  const scenes::paint::RowOrder order = scenes::paint::row_order(height);
  const std::uint64_t grain = std::max<std::uint64_t>(1, raster::kRowGrain / width);
  std::mutex m;
  std::set<std::thread::id> painters;
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    const double cpu0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto img = raster::Image<raster::Rgb>::uninitialized(width, height);
    const std::uint64_t run = ++g_paintings;
    pool->run([&] {
      const std::span<raster::Rgb> all(img.pixels);
      base::parallel_for(height, grain, [&](std::size_t begin, std::size_t end) {
        thread_local std::uint64_t seen_in = 0;
        if (seen_in != run) {
          seen_in = run;
          std::lock_guard lock(m);
          painters.insert(std::this_thread::get_id());
        }
        for (std::size_t i = begin; i < end; ++i) {
          const std::uint64_t y = order.row(i);
          scenes::paint::paint_row(ctx, y, all.subspan(y * width, width));
        }
      });
    });
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += process_cpu_seconds() - cpu0;
    benchmark::DoNotOptimize(img.pixels.data());
  }
  state.counters["threads_used"] = static_cast<double>(painters.size());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(width * height));
  state.counters["cores"] = wall > 0 ? cpu / wall : 0;
  state.counters["pool_threads"] = static_cast<double>(pool->concurrency());
}

void BM_PaintKind2048(benchmark::State& state) {
  // The first scenes are kinds 0 to 9 in order; all of them but scene 7 lie
  // landscape, and fit_size gives 2048 x 1365 (or 1365 x 2048).
  const scenes::Scene scene = *scenes::demo_scene(static_cast<std::uint32_t>(state.range(0) + 1));
  const auto [w, h] = scene.fit_size(2048);
  paint_in_pool(state, w, h);
}
BENCHMARK(BM_PaintKind2048)->ArgName("kind")->DenseRange(0, 9)->UseRealTime()->Unit(benchmark::kMillisecond);

// One scene at 2048 pixels with the demo pool held to `threads` threads.
void BM_PaintThreads(benchmark::State& state) {
  base::ThreadLimit limit(static_cast<std::size_t>(state.range(1)));
  const scenes::Scene scene = *scenes::demo_scene(static_cast<std::uint32_t>(state.range(0) + 1));
  const auto [w, h] = scene.fit_size(2048);
  paint_in_pool(state, w, h);
}
BENCHMARK(BM_PaintThreads)
    ->ArgNames({"kind", "threads"})
    ->Apply([](benchmark::internal::Benchmark* b) {
      const auto hw = static_cast<std::int64_t>(std::max(1u, std::thread::hardware_concurrency()));
      for (std::int64_t kind = 0; kind < 10; ++kind) {
        b->Args({kind, 1});
        if (hw > 1) b->Args({kind, hw});
      }
    })
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_PaintKindFull(benchmark::State& state) { paint_in_pool(state, 6000, 4000); }
BENCHMARK(BM_PaintKindFull)
    ->ArgName("kind")
    ->DenseRange(0, 9)
    ->UseRealTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
