// Smart previews: writing one from a 2560 x 1707 float source (scale, sRGB,
// JPEG q97) against the cjpeg program at quality 97 on the same 8-bit
// pixels, and checking a folder of 10,000 files at opening (validity and
// staleness, a few small reads each). The goal: at least as fast as cjpeg.
// Building previews ahead: 100 demo photos of 1536 × 1024 (grid thumbnail
// and loupe view each) with 1 and with 4 workers; the goal: 4 workers at
// least three times as fast as one. One run each: the build is long.
// The demo photos are painted and rendered on the shared pool, so one
// worker already keeps every core busy; the same build over 100 camera
// JPEGs of the corpus, whose decoding runs on one core per file, shows
// what the workers add where a photo's work is partly serial. Its peer is
// `vipsthumbnail` making the same two sizes of the same files. At a load
// average of 8–33 on a shared 15-core machine, one core (`taskset -c 14`,
// two runs each, alternated): 3.53–3.70 s against vipsthumbnail's
// 11.5–11.7 s (0.31×); thirteen cores (`taskset -c 2-14`, the build's own
// three workers against 13 vips processes): 0.69–0.78 s against 1.41–1.72 s
// (0.45–0.49×). 7 of the 100 files give no preview here (six damaged, one
// above the size limit), 3 none in vips.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/pool.hpp"
#include "base/testing.hpp"
#include "catalog/testing.hpp"
#include "codecs/jpeg.hpp"
#include "engine/cmd/preview/previews.hpp"
#include "engine/session/session.hpp"
#include "engine/previews/smart.hpp"

namespace {

constexpr std::uint64_t kW = 2560, kH = 1707;

const raster::Image<raster::Rgb>& source() {
  static const auto img = raster::Image<raster::Rgb>::from_fn(kW, kH, [](std::uint64_t x, std::uint64_t y) {
    const float fx = static_cast<float>(x) / kW, fy = static_cast<float>(y) / kH;
    return raster::Rgb{fx * 2.5f, 0.5f + 0.4f * std::sin(fx * 40 + fy * 13), fy * fy};
  });
  return img;
}

void BM_SmartPreviewEncode(benchmark::State& state) {
  const auto& img = source();
  for (auto _ : state) {
    auto f = engine::smart::encode(img, std::nullopt);
    if (!f) state.SkipWithError(f.error().c_str());
    benchmark::DoNotOptimize(f);
  }
  state.SetLabel("2560x1707 q97");
}
BENCHMARK(BM_SmartPreviewEncode)->Unit(benchmark::kMillisecond)->UseRealTime();

// cjpeg on the same pixels as the payload (a PPM; process start included).
void BM_CjpegProgramQ97(benchmark::State& state) {
  static const std::filesystem::path ppm = [] {
    auto file = engine::smart::encode(source(), std::nullopt);
    const std::string all(file->begin(), file->end());
    const auto dir = std::filesystem::temp_directory_path();
    { std::ofstream(dir / "ombrevalis-bench-smart.jpg", std::ios::binary) << all.substr(all.find('\n', 6) + 1); }
    const auto out = dir / "ombrevalis-bench-smart.ppm";
    if (std::system(("djpeg -outfile '" + out.string() + "' '" + (dir / "ombrevalis-bench-smart.jpg").string() + "'").c_str()) != 0)
      return std::filesystem::path();
    return out;
  }();
  if (ppm.empty()) {
    state.SkipWithError("djpeg failed");
    return;
  }
  const std::string cmd = "cjpeg -quality 97 -outfile /dev/null '" + ppm.string() + "'";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cjpeg failed");
}
BENCHMARK(BM_CjpegProgramQ97)->Unit(benchmark::kMillisecond)->UseRealTime();

// Checking 10,000 smart previews (warm): is_valid and is_stale of each.
void BM_CheckTenThousand(benchmark::State& state) {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / "ombrevalis-bench-smart-previews";
    std::filesystem::create_directories(d);
    const auto one = *engine::smart::encode(raster::Image<raster::Rgb>::filled(16, 16, {0.5f, 0.5f, 0.5f}), std::nullopt);
    for (int i = 0; i < 10000; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "%02x/%02x%030x.zvsp", i % 256, i % 256, i);
      std::filesystem::create_directories(d / std::string(name, 2));
      std::ofstream(d / name, std::ios::binary).write(reinterpret_cast<const char*>(one.data()),
                                                      static_cast<std::streamsize>(one.size()));
    }
    return d;
  }();
  for (auto _ : state) {
    std::uint64_t good = 0;
    for (const auto& f : engine::smart::files(dir))
      good += engine::smart::is_valid(f.string()) && !engine::smart::is_stale(f.string());
    if (good != 10000) state.SkipWithError("files missing");
  }
}
BENCHMARK(BM_CheckTenThousand)->Unit(benchmark::kMillisecond)->UseRealTime();

// A session of 100 demo photos (the demo library's photos repeated).
engine::Session& hundred_demo_photos() {
  static engine::Session s = [] {
    engine::Session d;
    const engine::Session demo = engine::Session::with_demo();
    std::vector<catalog::model::Photo> scenes;
    for (const auto& [id, p] : demo.catalog.photos()) scenes.push_back(*p);
    while (d.catalog.photos().size() < 100) {
      auto p = scenes[d.catalog.photos().size() % scenes.size()];
      p.id = d.catalog.alloc_photo_id();
      p.width = 1536;
      p.height = 1024;
      if (!d.catalog.apply(catalog::Op(catalog::ops::AddPhoto{p}))) std::abort();
    }
    return d;
  }();
  return s;
}

// build_previews: the grid and loupe previews of every photo of `s`,
// from an empty preview cache, with state.range(0) workers (0: as many as the
// program itself starts for a build on the processors this process may use).
void build_previews(benchmark::State& state, engine::Session& s) {
  namespace previews = engine::cmd::previews;
  const auto workers = state.range(0) > 0 ? static_cast<std::uint64_t>(state.range(0))
                                          : previews::worker_count(base::processors(), s.catalog.photos().size(), false);
  std::uint64_t failed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s.media.preview_cache()->clear();
    std::vector<std::vector<engine::media::RenderJob>> lists;
    for (const auto& [id, p] : s.catalog.photos()) lists.push_back(previews::jobs_for(s, id, {}));
    previews::PreviewBuild build;
    build.total = lists.size();
    auto guard = s.activity.start("previews", "bench", engine::activity::CancelMode::none());
    state.ResumeTiming();
    previews::run_all(std::move(lists), build, std::move(guard), workers);
    failed = build.failed.load();
  }
  if (failed == s.catalog.photos().size()) state.SkipWithError("every render failed");
  state.SetLabel(std::to_string(workers) + " worker(s), " + std::to_string(s.catalog.photos().size()) + " photos" +
                 (failed != 0 ? ", " + std::to_string(failed) + " failed" : ""));
}

void BM_BuildPreviewsOfHundredDemoPhotos(benchmark::State& state) { build_previews(state, hundred_demo_photos()); }
BENCHMARK(BM_BuildPreviewsOfHundredDemoPhotos)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The files of hundred_corpus_jpegs(), in the same order.
std::vector<std::filesystem::path>& hundred_corpus_paths() {
  static std::vector<std::filesystem::path> paths;
  return paths;
}

// A session of up to 100 corpus JPEGs, in path order.
engine::Session& hundred_corpus_jpegs() {
  static engine::Session s = [] {
    namespace fs = std::filesystem;
    engine::Session d;
    d.with_fs();
    std::vector<fs::path> paths;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(base::testing::corpus_dir() / "jpeg", ec), end; !ec && it != end;
         it.increment(ec)) {
      const auto ext = it->path().extension().string();
      if (it->is_regular_file() && (ext == ".jpg" || ext == ".JPG" || ext == ".jpeg")) paths.push_back(it->path());
    }
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) {
      if (d.catalog.photos().size() >= 100) break;
      std::ifstream in(path, std::ios::binary);
      const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto markers = codecs::jpeg::parse_markers(bytes);
      if (!markers || markers->width < 256 || markers->height < 256) continue;
      auto p = catalog::testing::photo(d.catalog.alloc_photo_id().value, path.string());
      p.width = markers->width;
      p.height = markers->height;
      p.file_size = bytes.size();
      catalog::testing::must(d.catalog, catalog::ops::AddPhoto{p});
      hundred_corpus_paths().push_back(path);
    }
    return d;
  }();
  return s;
}

void BM_BuildPreviewsOfHundredCorpusJpegs(benchmark::State& state) {
  auto& s = hundred_corpus_jpegs();
  if (s.catalog.photos().empty()) {
    state.SkipWithError("no corpus JPEGs (OMBREVALIS_CORPUS_DIR)");
    return;
  }
  build_previews(state, s);
}
BENCHMARK(BM_BuildPreviewsOfHundredCorpusJpegs)->Arg(0)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The peer of the corpus build: `vipsthumbnail` making the same two sizes
// (2048 and 512 pixels, the loupe and grid sizes) of the same files, each
// from the original, written in vips's own uncompressed format (the build
// keeps 8-bit pictures in memory and encodes nothing). state.range(0)
// processes side by side, each on one thread and its share of the files
// (0: one per processor this process may use). Run the bench under `taskset` for one core or all.
void BM_VipsthumbnailHundredCorpusJpegs(benchmark::State& state) {
  namespace fs = std::filesystem;
  auto& s = hundred_corpus_jpegs();
  if (s.catalog.photos().empty()) {
    state.SkipWithError("no corpus JPEGs (OMBREVALIS_CORPUS_DIR)");
    return;
  }
  if (std::system("command -v vipsthumbnail >/dev/null 2>&1") != 0) {
    state.SkipWithError("vipsthumbnail is not installed: no peer");
    return;
  }
  const auto processes = state.range(0) > 0 ? static_cast<std::uint64_t>(state.range(0)) : base::processors();
  const base::testing::TempDir dir;
  const fs::path list = dir.path() / "files.txt";
  {
    std::ofstream out(list);
    for (const auto& path : hundred_corpus_paths()) out << path.string() << '\0';
  }
  const fs::path out = dir.path() / "out";
  // Each process takes its share of the files in one run per size, so vips starts once per share
  // rather than once per file (its start-up alone is a tenth of a second).
  const auto photos = s.catalog.photos().size();
  const auto share = (photos + processes - 1) / processes;
  const std::string command = "xargs -0 -n " + std::to_string(share) + " -P " + std::to_string(processes) +
                              " sh -c 'VIPS_CONCURRENCY=1 vipsthumbnail -s 2048 -o \"" + out.string() +
                              "/%s_l.v\" \"$@\" 2>/dev/null; VIPS_CONCURRENCY=1 vipsthumbnail -s 512 -o \"" + out.string() +
                              "/%s_t.v\" \"$@\" 2>/dev/null; true' _ < \"" + list.string() + "\"";
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(out, ec);
    fs::create_directories(out);
    state.ResumeTiming();
    if (std::system(command.c_str()) != 0) state.SkipWithError("vipsthumbnail failed");
  }
  // Files vips cannot read make no picture; files of the same name in different folders share one.
  std::uint64_t made = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(out, ec)) made += e.path().stem().string().ends_with("_l") ? 1 : 0;
  state.SetLabel(std::to_string(processes) + " process(es), " + std::to_string(photos) + " photos, " +
                 std::to_string(made) + " loupe pictures kept");
}
BENCHMARK(BM_VipsthumbnailHundredCorpusJpegs)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
