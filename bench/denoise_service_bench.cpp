// The denoise service's per-frame and per-status costs: an idle pump over
// a catalog of 100,000 raw photos (nothing to do: the index is up to date),
// the index rebuild over the same catalog, and the status with 5,000
// pictures in the cache. Smoke bounds: 50 µs, 50 ms and 1 ms. On one core
// of a shared machine: 0.86 µs, 47 ms, and 1 µs for a folder that has not
// changed (its usage is kept while its change time stays) against 7.1 ms
// for one that has just changed and is listed again.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>

#include "catalog/testing.hpp"
#include "engine/denoise/service.hpp"
#include "engine/denoise/testing.hpp"
#include "engine/session/session.hpp"
#include "json/json.hpp"

namespace {

namespace fs = std::filesystem;
namespace d = engine::denoise;

struct Fixture {
  fs::path dir;
  engine::Session s;
  explicit Fixture(std::uint64_t photos, std::uint64_t files) {
    dir = fs::temp_directory_path() / ("ov-denoise-service-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    if (!s.open_library(dir / "Lib", false)) std::abort();
    const auto models = dir / "models";
    fs::create_directories(models / "m");
    std::ofstream(models / "m" / "model.onnx") << "x";
    std::ofstream(models / "m" / "denoise-model.json") << json::to_pretty(engine::denoise::testing::manifest("m"));
    d::Settings set;
    set.model = "m";
    if (!d::write_settings(models, set)) std::abort();
    s.denoise.model_dir = models;
    for (std::uint64_t i = 1; i <= photos; ++i) {
      auto p = catalog::testing::photo(i, "/Photos/" + std::to_string(i) + ".dng");
      p.kind = catalog::model::MediaKind::Raw;
      catalog::testing::must(s.catalog, catalog::ops::AddPhoto{p});
    }
    d::refresh_active(s, true);
    const auto products = *d::products_dir(s);
    fs::create_directories(products);
    for (std::uint64_t i = 0; i < files; ++i) std::ofstream(products / (std::to_string(i) + ".zvdn")) << "x";
    d::pump(s, d::Pace::Normal);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_IdlePump(benchmark::State& state) {
  Fixture f(100'000, 0);
  for (auto _ : state) d::pump(f.s, d::Pace::Normal);
}
BENCHMARK(BM_IdlePump)->Unit(benchmark::kMicrosecond);

void BM_Reindex(benchmark::State& state) {
  Fixture f(100'000, 1);
  for (auto _ : state) d::reindex(f.s);
}
BENCHMARK(BM_Reindex)->Unit(benchmark::kMillisecond);

// The usage of a folder of 5,000 pictures that has not changed (the
// memo), and of one that has just changed (a new listing each time).
void BM_StatusCache(benchmark::State& state) {
  Fixture f(10, 5000);
  const auto folder = *d::products_dir(f.s);
  const bool changed = state.range(0) != 0;
  fs::last_write_time(folder, fs::file_time_type::clock::now() - std::chrono::minutes(1));
  for (auto _ : state) {
    if (changed) {
      state.PauseTiming();
      fs::last_write_time(folder, fs::file_time_type::clock::now());
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(d::cache_usage(f.s));
  }
}
BENCHMARK(BM_StatusCache)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
