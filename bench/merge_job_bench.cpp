// A merge job as the dialog's preview runs it: three painted 12-megapixel
// JPEGs of a bracket loaded at 1024 pixels, merged, written as a DNG and
// rendered. No other program runs the whole job, so it has no peer; the
// time is a smoke bound (350 ms on 8 cores). And the final HDR merge of ten
// painted 12-megapixel frames, whose peak resident memory (reported with
// the memory budget) stays within twice the budget: 2.6 GiB for a budget of
// 2 GiB (OMBREVALIS_MEMORY_MB=2048, four cores), 5.8 s.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/testing.hpp"
#include "codecs/encode.hpp"
#include "engine/merge/merge.hpp"
#include "engine/session/memory.hpp"

namespace {

struct Bracket {
  base::testing::TempDir t{"ov-merge-job-bench"};
  engine::merge::MergeJob job;
  explicit Bracket(std::vector<float> gains = {0.25f, 1.0f, 4.0f}, bool preview = true) {
    std::uint64_t id = 1;
    for (float gain : gains) {
      auto img = raster::Image<raster::Rgba8>::from_fn(4000, 3000, [gain](std::uint64_t x, std::uint64_t y) {
        const double v = 0.1 + 0.3 * std::sin(static_cast<double>(x) * 0.013) * std::cos(static_cast<double>(y) * 0.021) +
                         0.3 * static_cast<double>((x / 97 + y / 61) % 2);
        const double c = std::min(1.0, std::max(0.0, v * gain));
        const auto e = static_cast<std::uint8_t>(std::lround(std::pow(c, 1.0 / 2.2) * 255.0));
        return raster::Rgba8{e, e, e, 255};
      });
      auto bytes = codecs::encode::encode_jpeg(codecs::encode::EncodeImage::rgba8(img), 90, 0, {});
      const auto path = t / ("IMG_" + std::to_string(id) + ".jpg");
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      const std::uint64_t side = preview ? 1024 : 4000;
      job.sources.push_back({catalog::model::PhotoId{id}, path.string(), side * side * 3 / 4 * 12});
      ++id;
    }
    job.options = *engine::merge::parse("merge.hdr", json::Value(json::Object()));
    job.read_file = engine::merge::plain_read();
    job.preview = preview;
  }
};

double peak_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

void BM_PreviewJobThree12MpJpegs(benchmark::State& state) {
  Bracket b;
  for (auto _ : state) {
    auto out = engine::merge::MergeJob::run(b.job, [](float, std::string_view) { return true; });
    if (!out) {
      state.SkipWithError(out.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(out->dng.data());
  }
}
BENCHMARK(BM_PreviewJobThree12MpJpegs)->Unit(benchmark::kMillisecond);

void BM_FinalHdrTen12MpFrames(benchmark::State& state) {
  std::vector<float> gains;
  for (int i = 0; i < 10; ++i) gains.push_back(std::pow(2.0f, static_cast<float>(i) - 4.5f));
  Bracket b(gains, false);
  for (auto _ : state) {
    auto out = engine::merge::MergeJob::run(b.job, [](float, std::string_view) { return true; });
    if (!out) {
      state.SkipWithError(out.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(out->dng.data());
  }
  const double budget = static_cast<double>(engine::memory::budget()) / (1024.0 * 1024.0);
  state.counters["peakMiB"] = peak_mib();
  state.counters["budgetMiB"] = budget;
  state.counters["peakOverBudget"] = peak_mib() / budget;
}
BENCHMARK(BM_FinalHdrTen12MpFrames)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
