// A merge job as the dialog's preview runs it: three painted 12-megapixel
// JPEGs of a bracket loaded at 1024 pixels, merged, written as a DNG and
// rendered. No other program runs the whole job, so it has no peer; the
// time is a smoke bound (350 ms on 8 cores).
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/testing.hpp"
#include "codecs/encode.hpp"
#include "engine/merge/merge.hpp"

namespace {

struct Bracket {
  base::testing::TempDir t{"ov-merge-job-bench"};
  engine::merge::MergeJob job;
  Bracket() {
    std::uint64_t id = 1;
    for (float gain : {0.25f, 1.0f, 4.0f}) {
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
      job.sources.push_back({catalog::model::PhotoId{id}, path.string()});
      ++id;
    }
    job.options = *engine::merge::parse("merge.hdr", json::Value(json::Object()));
    job.read_file = engine::merge::plain_read();
    job.preview = true;
  }
};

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

}  // namespace
