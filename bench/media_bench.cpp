// The media layer end to end, through render jobs and the file hooks:
//   thumbnails:    256-pixel thumbnails of 1,000 JPEG files (800 × 600),
//                  cold (nothing cached: decode, render, store on disk) and
//                  warm (a new session over the same disk cache);
//   dng preview:   the 2560-pixel view of a 24-megapixel DNG (read,
//                  decode, develop, render), and the same with
//                  `darktable-cli` / `rawtherapee-cli` writing a
//                  2048-pixel JPEG when such a program is installed
//                  (skipped with a message otherwise);
//   denoised:      the same preview with an AI-denoised picture mixed in
//                  at 50 %, and the full-size source with and without
//                  the picture;
//   source peak:   the peak resident size of a fresh process of this
//                  program taking the full-size source of the DNG through
//                  a session (file hook, decode, AHD, highlights, colour,
//                  kept by the media cache), against LibRaw's
//                  `dcraw_emu -q 3` developing the same DNG to /dev/null,
//                  in alternating pairs (OMBREVALIS_BENCH_PAIRS, 5).
// Files live in a memory-backed folder, removed at the end.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/parallel.hpp"
#include "catalog/testing.hpp"
#include "denoise_core/product.hpp"
#include "engine/media/render_job.hpp"
#include "engine/session/session.hpp"
#include "mosaic.hpp"
#include "processes.hpp"
#include "preview/jpeg.hpp"
#include "raw/dngwrite.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Folder {
  fs::path path;
  Folder() {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    path = base / ("ov-media-bench-" + std::to_string(::getpid()));
    fs::create_directories(path);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

Folder& folder() {
  static Folder f;
  return f;
}

constexpr std::size_t kJpegs = 1000;

const std::vector<std::string>& jpegs() {
  static const std::vector<std::string> paths = [] {
    preview::jpeg::Rgba8Image img;
    img.width = 800, img.height = 600;
    img.pixels = raster::Pixels<raster::Rgba8>(std::size_t{800} * 600, raster::Rgba8{0, 0, 0, 255});
    for (std::uint32_t y = 0; y < 600; ++y)
      for (std::uint32_t x = 0; x < 800; ++x)
        img.pixels[std::size_t{y} * 800 + x] = {static_cast<std::uint8_t>(x * 255 / 799),
                                                static_cast<std::uint8_t>(y * 255 / 599),
                                                static_cast<std::uint8_t>((x ^ y) & 255), 255};
    const std::string bytes = *preview::jpeg::encode(img);
    fs::create_directories(folder().path / "jpeg");
    std::vector<std::string> out;
    for (std::size_t i = 0; i < kJpegs; ++i) {
      const fs::path p = folder().path / "jpeg" / ("IMG_" + std::to_string(i) + ".jpg");
      std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      out.push_back(p.string());
    }
    return out;
  }();
  return paths;
}

engine::Session library(const std::vector<std::string>& paths, const fs::path& thumbs) {
  engine::Session s;
  s.with_fs();
  s.media.attach_disk_cache(thumbs, std::uint64_t{1} << 32);
  std::uint64_t id = 1;
  for (const auto& path : paths) {
    auto p = catalog::testing::photo(id++, path);
    p.file_size = fs::file_size(path);
    catalog::testing::must(s.catalog, catalog::ops::AddPhoto{p});
  }
  return s;
}

// thumbnails: every photo's thumbnail job, run on the shared pool.
std::size_t thumbnails(engine::Session& s, std::size_t count) {
  std::vector<engine::media::RenderJob> jobs;
  for (std::uint64_t i = 1; i <= count; ++i) jobs.push_back(*s.thumb_job(catalog::model::PhotoId{i}, 256));
  std::atomic<std::size_t> ok{0};
  base::parallel_for_each(jobs.size(), [&](std::size_t i) {
    if (engine::media::RenderJob::run(std::move(jobs[i])).rendered) ok.fetch_add(1);
  });
  return ok.load();
}

void BM_Thumbnails1000JpegsCold(benchmark::State& state) {
  const auto& paths = jpegs();
  std::size_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path thumbs = folder().path / ("thumbs-cold-" + std::to_string(round++));
    engine::Session s = library(paths, thumbs);
    state.ResumeTiming();
    if (thumbnails(s, paths.size()) != paths.size()) state.SkipWithError("a thumbnail failed");
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(thumbs, ec);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * paths.size()));
}
BENCHMARK(BM_Thumbnails1000JpegsCold)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_Thumbnails1000JpegsWarm(benchmark::State& state) {
  const auto& paths = jpegs();
  const fs::path thumbs = folder().path / "thumbs-warm";
  {
    engine::Session s = library(paths, thumbs);
    thumbnails(s, paths.size());
  }
  for (auto _ : state) {
    state.PauseTiming();
    engine::Session s = library(paths, thumbs);  // memory empty, disk cache full
    state.ResumeTiming();
    if (thumbnails(s, paths.size()) != paths.size()) state.SkipWithError("a thumbnail failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * paths.size()));
}
BENCHMARK(BM_Thumbnails1000JpegsWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

const std::string& dng_path() {
  static const std::string path = [] {
    auto bytes = raw::dngwrite::write_dng(bench_mosaic::mosaic(), {});
    const fs::path p = folder().path / "24mp.dng";
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    return p.string();
  }();
  return path;
}

void BM_PreviewOf24MpDng(benchmark::State& state) {
  const std::string& path = dng_path();
  for (auto _ : state) {
    state.PauseTiming();
    engine::Session s = library({path}, folder().path / "thumbs-dng");
    state.ResumeTiming();
    auto r = s.render_now(catalog::model::PhotoId{1}, 2560, 2560);
    if (!r) state.SkipWithError(r.error().c_str());
  }
}
BENCHMARK(BM_PreviewOf24MpDng)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same DNG with an AI-denoised picture of its size and AI Denoise at
// 50 %: the preview (developed binned by 2, the picture read reduced by 2)
// and the full-size source alone, with and without the picture.
const std::string& denoised_picture() {
  static const std::string path = [] {
    const fs::path p = folder().path / "denoise" / "24mp.zvdn";
    const auto grey = raster::Image<raster::Rgb>::filled(bench_mosaic::kW, bench_mosaic::kH, {0.2f, 0.2f, 0.2f});
    if (!denoise_core::product::write(p, grey, "24mp")) std::abort();
    return p.string();
  }();
  return path;
}

engine::Session denoised_library(bool with_picture) {
  engine::Session s;
  s.with_fs();
  s.media.attach_disk_cache(folder().path / "thumbs-dng", std::uint64_t{1} << 32);
  auto p = catalog::testing::photo(1, dng_path());
  p.file_size = fs::file_size(dng_path());
  p.kind = catalog::model::MediaKind::Raw;
  p.format = "DNG";
  auto settings = p.camera_defaults();
  settings.enhance.denoise = 50;
  p.develop = catalog::model::make_settings(settings);
  catalog::testing::must(s.catalog, catalog::ops::AddPhoto{p});
  if (with_picture)
    s.media.denoise_index().set(p.id, engine::media::DenoiseSpec{denoised_picture(), "24mp", nullptr});
  return s;
}

void BM_PreviewOf24MpDngDenoised(benchmark::State& state) {
  denoised_picture();
  for (auto _ : state) {
    state.PauseTiming();
    engine::Session s = denoised_library(true);
    state.ResumeTiming();
    auto r = s.render_now(catalog::model::PhotoId{1}, 2560, 2560);
    if (!r) state.SkipWithError(r.error().c_str());
  }
}
BENCHMARK(BM_PreviewOf24MpDngDenoised)->Unit(benchmark::kMillisecond)->UseRealTime();

void full_source(benchmark::State& state, bool with_picture) {
  denoised_picture();
  for (auto _ : state) {
    state.PauseTiming();
    engine::Session s = denoised_library(with_picture);
    state.ResumeTiming();
    auto r = s.source_now(catalog::model::PhotoId{1}, engine::media::SourceLevel::Full);
    if (!r) state.SkipWithError(r.error().c_str());
  }
}
void BM_FullSourceOf24MpDng(benchmark::State& state) { full_source(state, false); }
void BM_FullSourceOf24MpDngDenoised(benchmark::State& state) { full_source(state, true); }
BENCHMARK(BM_FullSourceOf24MpDng)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FullSourceOf24MpDngDenoised)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr const char* kSourceChild = "OMBREVALIS_BENCH_SOURCE_PEAK";

// BM_FullSourcePeakChild: what the fresh process of the row below runs
// (skipped unless started with the DNG's path): a session over the one raw
// photo asked for its full-size source, which its media cache keeps.
void BM_FullSourcePeakChild(benchmark::State& state) {
  const char* dng = std::getenv(kSourceChild);
  if (!dng) return state.SkipWithError("run by BM_FullSourcePeakPairs in a process of its own");
  for (auto _ : state) {
    engine::Session s;
    s.with_fs();
    auto p = catalog::testing::photo(1, dng);
    p.file_size = fs::file_size(dng);
    p.kind = catalog::model::MediaKind::Raw;
    p.format = "DNG";
    p.develop = catalog::model::make_settings(p.camera_defaults());
    catalog::testing::must(s.catalog, catalog::ops::AddPhoto{p});
    auto r = s.source_now(catalog::model::PhotoId{1}, engine::media::SourceLevel::Full);
    if (!r) std::_Exit(1);
    benchmark::DoNotOptimize(r->get());
    std::_Exit(0);  // the session's teardown is no part of the road
  }
}
BENCHMARK(BM_FullSourcePeakChild)->Unit(benchmark::kMillisecond)->Iterations(1);

// The full-size source's peak against dcraw_emu's, in alternating pairs of
// fresh processes: the median peaks in MiB and the median per-pair ratio
// with its range. Run it under `taskset -c N` for one core.
void BM_FullSourcePeakPairs(benchmark::State& state) {
  if (std::getenv(kSourceChild)) return state.SkipWithError("the child runs BM_FullSourcePeakChild only");
  const std::string& path = dng_path();
  bench::peak_pairs(
      state, [&] { return bench::run_self("BM_FullSourcePeakChild", std::string(kSourceChild) + "=" + path); },
      [&] { return bench::run_quiet({"dcraw_emu", "-q", "3", "-Z", "-", path}); });
}
BENCHMARK(BM_FullSourcePeakPairs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

std::optional<std::string> find_program(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    const fs::path candidate = fs::path(path.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return std::nullopt;
}

bool run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A peer raw developer writing a 2048-pixel JPEG of the same DNG, as a
// black-box program.
void peer(benchmark::State& state, const std::string& name) {
  const auto program = find_program(name);
  if (!program) {
    state.SkipWithError((name + " is not installed").c_str());
    return;
  }
  const std::string& path = dng_path();
  const std::string out = (folder().path / (name + ".jpg")).string();
  for (auto _ : state) {
    std::error_code ec;
    fs::remove(out, ec);
    const bool ok = name == "darktable-cli"
                        ? run({*program, path, out, "--width", "2048", "--height", "2048", "--hq", "false"})
                        : run({*program, "-o", out, "-j90", "-Y", "-c", path});
    if (!ok) state.SkipWithError((name + " failed").c_str());
  }
}
void BM_PeerDarktablePreview(benchmark::State& state) { peer(state, "darktable-cli"); }
void BM_PeerRawTherapeePreview(benchmark::State& state) { peer(state, "rawtherapee-cli"); }
BENCHMARK(BM_PeerDarktablePreview)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PeerRawTherapeePreview)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
