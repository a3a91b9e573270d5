// A merge job as the dialog's preview runs it: three painted 12-megapixel
// JPEGs of a bracket loaded at 1024 pixels, merged, written as a DNG and
// rendered. No other program runs the whole job, so it has no peer; the
// time is a smoke bound (350 ms on 8 cores). And the final HDR merge of ten
// painted 12-megapixel frames, whose peak resident memory (reported with
// the memory budget) stays within twice the budget: 2.6 GiB for a budget of
// 2 GiB (OMBREVALIS_MEMORY_MB=2048, four cores), 5.8 s. And the peak of a
// 24-megapixel HDR merge of 16-bit PNG or TIFF frames as a 1024-pixel
// preview against the full merge's, each in a fresh process
// (BM_HdrPreviewPeak24Mp).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "base/testing.hpp"
#include "codecs/encode.hpp"
#include "catalog/testing.hpp"
#include "engine/merge/filing.hpp"
#include "engine/merge/merge.hpp"
#include "engine/session/session.hpp"
#include "engine/session/memory.hpp"
#include "merge/testing.hpp"
#include "meta/exif.hpp"
#include "processes.hpp"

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

// ---- the peak of a 24-megapixel HDR merge of 16-bit PNG or TIFF frames,
// as a 1024-pixel preview and as the full merge (each its job run to its
// DNG, without filing), each in a fresh process of this program, the two
// alternated; the peak is the child's peak resident size above its
// resident size just before the job (the frames are files on disk, written
// once by the parent).

constexpr std::uint32_t kPeakW = 6000, kPeakH = 4000;

// peak_frames: the bracket's three files of the kind (0 PNG, 1 TIFF), 16
// bits, linear light ×¼, ×1, ×4 in sRGB, with their exposure times.
const std::vector<std::string>& peak_frames(int kind) {
  static base::testing::TempDir dir{"ov-merge-peak-bench"};
  static std::vector<std::string> files[2];
  if (!files[kind].empty()) return files[kind];
  const auto scene = merge::testing::scene(kPeakW, kPeakH);
  const float gains[] = {0.25f, 1.0f, 4.0f};
  for (int k = 0; k < 3; ++k) {
    std::vector<std::uint16_t> samples;
    samples.reserve(std::size_t{kPeakW} * kPeakH * 3);
    for (const raster::Rgb& p : scene.pixels) {
      for (float v : p) {
        samples.push_back(static_cast<std::uint16_t>(
            std::lround(merge::testing::srgb_encode(static_cast<double>(std::min(v * gains[k], 1.0f))) * 65535.0)));
      }
    }
    codecs::encode::EncodeImage e;
    e.samples = std::span<const std::uint16_t>(samples);
    e.width = kPeakW;
    e.height = kPeakH;
    e.channels = 3;
    meta::Metadata m;
    m.exposure_time = 0.01 * gains[k];
    m.iso = 100;
    m.f_number = 8.0;
    const std::vector<std::uint8_t> exif = meta::exif::write_exif(m);
    codecs::encode::EncodeMeta with;
    with.exif = std::span<const std::uint8_t>(exif);
    auto bytes = kind == 0 ? codecs::encode::encode_png(e, with)
                           : codecs::encode::encode_tiff(e, codecs::encode::TiffCompression::Deflate, with);
    if (!bytes) return files[kind];
    const auto path = dir / ("HDR_" + std::to_string(k + 1) + (kind == 0 ? ".png" : ".tif"));
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()),
                                                static_cast<std::streamsize>(bytes->size()));
    files[kind].push_back(path.string());
  }
  return files[kind];
}

// alternated: OMBREVALIS_BENCH_PAIRS (else 3) pairs of `a` and `b`, `a`
// first in even pairs, their figures and a ÷ b appended; false when one
// failed.
bool alternated(const std::function<std::optional<double>()>& a, const std::function<std::optional<double>()>& b,
                std::vector<double>& as, std::vector<double>& bs, std::vector<double>& ratios) {
  for (std::size_t i = 0, n = bench::pairs_wanted(3); i < n; ++i) {
    std::optional<double> x, y;
    if (i % 2 == 0) x = a();
    y = b();
    if (i % 2 == 1) x = a();
    if (!x || !y) return false;
    as.push_back(*x);
    bs.push_back(*y);
    ratios.push_back(*x / *y);
  }
  return true;
}

double resident_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0.0;
}

// The child: OV_MERGE_PEAK="preview|full,<out file>,<file>,<file>,<file>";
// writes its resident size before the job to the out file.
void BM_HdrPeakChild(benchmark::State& state) {
  const char* spec = std::getenv("OV_MERGE_PEAK");
  if (!spec) return state.SkipWithError("a child row: run by BM_HdrPreviewPeak24Mp");
  std::vector<std::string> parts;
  std::string part;
  for (const char* c = spec;; ++c) {
    if (*c == ',' || *c == 0) {
      parts.push_back(part);
      part.clear();
      if (*c == 0) break;
    } else {
      part += *c;
    }
  }
  if (parts.size() != 5) return state.SkipWithError("OV_MERGE_PEAK: mode, out file and three frames");
  engine::merge::MergeJob job;
  for (std::size_t i = 0; i < 3; ++i) {
    job.sources.push_back({catalog::model::PhotoId{i + 1}, parts[2 + i],
                           parts[0] == "preview" ? 1024 * 683 * 12 : std::uint64_t{kPeakW} * kPeakH * 12});
  }
  job.options = *engine::merge::parse("merge.hdr", json::Value(json::Object()));
  job.read_file = engine::merge::plain_read();
  job.preview = parts[0] == "preview";
  std::ofstream(parts[1]) << resident_mib();
  for (auto _ : state) {
    auto out = engine::merge::MergeJob::run(job, [](float, std::string_view) { return true; });
    if (!out) return state.SkipWithError(out.error().c_str());
    benchmark::DoNotOptimize(out->dng.data());
  }
}
BENCHMARK(BM_HdrPeakChild)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);

// BM_HdrPreviewPeak24Mp/0 PNG frames, /1 TIFF frames: the preview's peak
// and the full merge's, above the child's resident size before the job,
// and the preview over the merge, in alternated pairs (the preview first
// in even pairs).
void BM_HdrPreviewPeak24Mp(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const auto& files = peak_frames(kind);
  if (files.size() != 3) return state.SkipWithError("the frames could not be written");
  base::testing::TempDir out{"ov-merge-peak-out"};
  auto child = [&](const char* mode) -> std::optional<double> {
    const auto before = out / "before";
    const auto u = bench::run_self("BM_HdrPeakChild", std::string("OV_MERGE_PEAK=") + mode + "," + before.string() + "," +
                                                          files[0] + "," + files[1] + "," + files[2]);
    if (!u) return std::nullopt;
    double base = 0.0;
    std::ifstream(before) >> base;
    return u->peak_mb - base;
  };
  std::vector<double> previews, merges, ratios;
  for (auto _ : state) {
    if (!alternated(
            [&] { return child("preview"); }, [&] { return child("full"); }, previews, merges, ratios))
      return state.SkipWithError("a merge failed");
  }
  state.counters["preview_above_MiB"] = bench::median(previews);
  state.counters["merge_above_MiB"] = bench::median(merges);
  state.counters["preview_over_merge"] = bench::median(ratios);
  state.counters["preview_max_MiB"] = *std::max_element(previews.begin(), previews.end());
  state.counters["merge_min_MiB"] = *std::min_element(merges.begin(), merges.end());
  state.SetLabel(kind == 0 ? "16-bit PNG frames" : "16-bit TIFF frames");
}
BENCHMARK(BM_HdrPreviewPeak24Mp)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- the frame that files a 24-megapixel HDR merge with automatic tone:
// commit_filing on the session's thread, the merge's output placed on
// another thread before it, with automatic tone's measure made there (as
// the merge's job makes it) against the same filing without that measure
// (Auto Settings then measures the merged photo in the frame, as it did
// before), alternated in pairs, each into a library of its own.
void BM_FilingFrame24MpHdr(benchmark::State& state) {
  const auto& files = peak_frames(0);
  if (files.size() != 3) return state.SkipWithError("the frames could not be written");
  engine::merge::MergeJob job;
  for (std::size_t i = 0; i < 3; ++i) {
    job.sources.push_back({catalog::model::PhotoId{i + 1}, files[i], std::uint64_t{kPeakW} * kPeakH * 12});
  }
  job.options = *engine::merge::parse("merge.hdr", json::Value(json::Object()));
  job.read_file = engine::merge::plain_read();
  auto merged = engine::merge::MergeJob::run(job, [](float, std::string_view) { return true; });
  if (!merged) return state.SkipWithError(merged.error().c_str());
  // One filing: a session of the three photos in a folder of its own, the
  // output placed on a thread, then the commit timed.
  auto file_once = [&](bool measured_with_the_job) -> std::optional<double> {
    base::testing::TempDir dir{"ov-merge-filing-bench"};
    engine::Session s;
    s.with_fs();
    std::vector<catalog::model::PhotoId> ids;
    for (std::size_t i = 0; i < 3; ++i) {
      const auto path = dir / ("HDR_" + std::to_string(i + 1) + ".png");
      std::filesystem::copy_file(files[i], path);
      auto p = catalog::testing::photo(i + 1, path.string());
      catalog::testing::must(s.catalog, catalog::ops::AddPhoto{p});
      ids.push_back(catalog::model::PhotoId{i + 1});
    }
    auto plan = engine::merge::plan_merge(s, job.options, ids, false);
    if (!plan) return std::nullopt;
    auto filing = engine::merge::start_filing(s, *plan);
    if (!filing) return std::nullopt;
    engine::merge::MergeOutput out;
    out.dng = merged->dng;
    out.info = merged->info;
    std::optional<std::expected<engine::merge::PlacedMerge, engine::EngineError>> placed;
    std::thread([&] { placed = filing->place(std::move(out)); }).join();
    if (!placed || !*placed) return std::nullopt;
    if (!measured_with_the_job && (*placed)->preview) (*placed)->preview->tone.reset();
    const double t0 = bench::now_s();
    auto filed = engine::merge::commit_filing(s, std::move(**placed));
    const double t = bench::now_s() - t0;
    if (!filed) return std::nullopt;
    return t * 1000.0;
  };
  std::vector<double> with, without, ratios;
  for (auto _ : state) {
    if (!alternated([&] { return file_once(true); }, [&] { return file_once(false); }, with, without, ratios))
      return state.SkipWithError("a filing failed");
  }
  state.counters["frame_ms"] = bench::median(with);
  state.counters["measured_in_frame_ms"] = bench::median(without);
  state.counters["ratio"] = bench::median(ratios);
}
BENCHMARK(BM_FilingFrame24MpHdr)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
