// Photo Merge as a user runs it, against the peers' whole processes on the
// same files: our side is the merge command in a session (merge.hdr or
// merge.panorama with the photos' ids: the files read, aligned or
// registered, merged, written as a DNG beside the first and filed in the
// library), the peer's side one whole process from the same JPEG files to
// its own result file. Ours and the peer alternate in three pairs
// (OMBREVALIS_BENCH_PAIRS), each side first in turn; "ratio" is the median
// of the pairs' ratios of our time over the peer's, "cpu_ratio" the same of
// processor time. A row whose peer is not installed is skipped.
//   - HDR: three painted 12-megapixel JPEGs of a bracket (×¼, ×1, ×4 with
//     their exposure times in EXIF; the outer two moved by a few pixels, as
//     a hand-held bracket is), against OpenCV's Debevec merge as its HDR
//     tutorial runs it (AlignMTB, CalibrateDebevec, MergeDebevec, the
//     radiance map written as a Radiance .hdr file), and against enfuse
//     after Hugin's align_image_stack (a 16-bit TIFF);
//   - stitch: five 1600 × 1200 JPEG views 22° apart (f = 1400 px) of a
//     painted sphere, against OpenCV's stitcher (its panorama written as a
//     TIFF) and Hugin's tools (pto_gen, cpfind, cpclean, autooptimiser,
//     pano_modify, nona, enblend).
// The core-only rows (the merges on frames in memory against the peers'
// work alone) are bench_merge's and bench_merge_pano's.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "catalog/testing.hpp"
#include "engine/session/session.hpp"
#include "json/json.hpp"
#include "merge/pano/project.hpp"
#include "merge/testing.hpp"
#include "peers.hpp"
#include "raster/blur.hpp"

namespace {

namespace fs = std::filesystem;
namespace mt = merge::testing;
constexpr double pi = std::numbers::pi;

// The folder of the files (ours, the peers' and their results), removed
// with the program's statics at exit; OMBREVALIS_BENCH_MERGE_FILES names
// one to write them into and keep (bench/merge_window_peers.py times the
// window and the peers on them).
struct Folder {
  fs::path dir;
  bool kept = false;
  Folder() {
    if (const char* given = std::getenv("OMBREVALIS_BENCH_MERGE_FILES"); given && *given) {
      dir = given;
      kept = true;
    } else {
      const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
      dir = base / ("ov-merge-command-bench-" + std::to_string(::getpid()));
    }
    fs::create_directories(dir);
  }
  ~Folder() {
    std::error_code ec;
    if (!kept) fs::remove_all(dir, ec);
  }
};

const fs::path& folder() {
  static const Folder f;
  return f.dir;
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// The sizes of the bracket's frames and of the panorama's views.
struct Size {
  std::uint32_t width, height;
};
constexpr Size kBracketSize{4240, 2832}, kViewSize{1600, 1200};

// The bracket's files, written once.
const std::vector<std::string>& bracket() {
  static const std::vector<std::string> files = [] {
    std::vector<std::string> out;
    const auto scene = mt::scene(kBracketSize.width, kBracketSize.height);
    const float gains[] = {0.25f, 1.0f, 4.0f};
    const double shifts[][2] = {{3.5, -2.25}, {0, 0}, {-2.75, 1.5}};
    for (int k = 0; k < 3; ++k) {
      auto img = mt::scaled(scene, gains[k], 1.0f);
      if (k != 1) img = mt::moved(img, mt::shift(shifts[k][0], shifts[k][1]));
      meta::Metadata m;
      m.make = "Maker";
      m.model = "Model";
      m.exposure_time = 1.0 / 100.0 * gains[k];
      m.f_number = 8.0;
      m.iso = 100;
      const fs::path path = folder() / ("HDR_" + std::to_string(k + 1) + ".jpg");
      write_bytes(path, mt::jpeg8(img, m));
      out.push_back(path.string());
    }
    return out;
  }();
  return files;
}

// The panorama's views, written once.
const std::vector<std::string>& views() {
  static const std::vector<std::string> files = [] {
    constexpr double f = 1400, per_degree = f * pi / 180;
    const auto sphere = raster::blur::gaussian(
        mt::scene(static_cast<std::uint64_t>(180 * per_degree), static_cast<std::uint64_t>(70 * per_degree), 3), 3.0f);
    std::vector<std::string> out;
    for (int k = 0; k < 5; ++k) {
      const double a = -22.0 * k * pi / 180, c = std::cos(a), s = std::sin(a);
      const merge::pano::camera::Camera cam{f, {{{c, 0, s}, {0, 1, 0}, {-s, 0, c}}}, {800, 600}};
      const auto img = raster::Image<raster::Rgb>::from_fn(kViewSize.width, kViewSize.height, [&](std::uint64_t x, std::uint64_t y) {
        const auto d = merge::pano::project::pixel_to_ray(cam, {x + 0.5, y + 0.5});
        const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        const double lon = std::atan2(d[0], d[2]) * 180 / pi, lat = std::asin(d[1] / r) * 180 / pi;
        return sphere.sample_bilinear(static_cast<float>((lon + 45) * per_degree),
                                      static_cast<float>((lat + 35) * per_degree));
      });
      const fs::path path = folder() / ("PANO_" + std::to_string(k + 1) + ".jpg");
      write_bytes(path, mt::jpeg8(img, {}));
      out.push_back(path.string());
    }
    return out;
  }();
  return files;
}

// our_command: the seconds of one merge command on the files, in a session
// of their photos; the filed DNG is removed afterwards (untimed), -1 when
// the command failed (its error in `failure`). The photos are filed at
// their files' size (`size`), as an import files them: the merge reserves
// its memory by the sizes the library holds.
double our_command(const std::string& command, const std::vector<std::string>& files, Size size,
                   std::string& failure) {
  engine::Session s;
  s.with_fs();
  json::Array ids;
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto p = catalog::testing::photo(i + 1, files[i]);
    p.width = size.width;
    p.height = size.height;
    catalog::testing::must(s.catalog, catalog::ops::AddPhoto{p});
    ids.emplace_back(i + 1);
  }
  const json::Value params(json::Object{{"ids", json::Value(std::move(ids))}});
  std::optional<json::Value> answer;
  const double t = bench::seconds([&] {
    if (auto r = s.execute(command, params))
      answer = std::move(*r);
    else
      failure = r.error().message();
  });
  if (!answer) return -1.0;
  if (const auto* path = answer->find("path"); path && path->if_string()) {
    std::error_code ec;
    fs::remove(*path->if_string(), ec);
  }
  return t;
}

// row: ours against the peer's command, which must succeed.
void row(benchmark::State& state, const std::string& command, const std::vector<std::string>& files, Size size,
         const std::string& peer) {
  bench::alternate(
      state,
      [&] {
        std::string failure;
        const double t = our_command(command, files, size, failure);
        if (t < 0) state.SkipWithError(("our merge failed: " + failure).c_str());
        return t;
      },
      [&] { return bench::timed_command("(" + peer + ") >/dev/null 2>&1"); });
}

std::string quoted(const std::vector<std::string>& files) {
  std::string out;
  for (const auto& f : files) out += " '" + f + "'";
  return out;
}

constexpr std::string_view kOpenCvWhole = R"PY(
import sys
import cv2, numpy as np
mode, out, paths = sys.argv[1], sys.argv[2], sys.argv[3:]
imgs = [cv2.imread(p) for p in paths]
if mode == "debevec":
  cv2.createAlignMTB().process(imgs, imgs)
  times = np.array([0.0025, 0.01, 0.04][: len(imgs)], dtype=np.float32)
  response = cv2.createCalibrateDebevec().process(imgs, times)
  hdr = cv2.createMergeDebevec().process(imgs, times, response)
  sys.exit(0 if cv2.imwrite(out, hdr) else 1)
status, pano = cv2.Stitcher_create(cv2.Stitcher_PANORAMA).stitch(imgs)
sys.exit(0 if status == 0 and cv2.imwrite(out, pano) else 1)
)PY";

std::string opencv(const char* mode, const std::string& out, const std::vector<std::string>& files) {
  const fs::path script = folder() / "opencv_whole.py";
  std::ofstream(script) << kOpenCvWhole;
  return bench::opencv_python() + " '" + script.string() + "' " + mode + " '" + (folder() / out).string() + "'" +
         quoted(files);
}

// BM_HdrBracketFiles: only writes the HDR bracket's files (into the folder
// OMBREVALIS_BENCH_MERGE_FILES names, for bench/merge_window_peers.py).
void BM_HdrBracketFiles(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bracket().size());
  state.SetLabel(folder().string());
}
BENCHMARK(BM_HdrBracketFiles)->Iterations(1);

void BM_HdrCommandAgainstOpenCvDebevec3x12Mp(benchmark::State& state) {
  if (bench::opencv_python().empty()) return state.SkipWithError("OpenCV for Python (python3-opencv) is not installed (bash scripts/peers.sh installs it)");
  row(state, "merge.hdr", bracket(), kBracketSize, opencv("debevec", "debevec.hdr", bracket()));
}
BENCHMARK(BM_HdrCommandAgainstOpenCvDebevec3x12Mp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_HdrCommandAgainstEnfuse3x12Mp(benchmark::State& state) {
  for (const char* tool : {"align_image_stack", "enfuse"}) {
    if (!bench::has_program(tool))
      return state.SkipWithError((std::string(tool) + " (hugin-tools, enfuse) is not installed (bash scripts/peers.sh installs it)").c_str());
  }
  const std::string dir = folder().string();
  row(state, "merge.hdr", bracket(), kBracketSize,
      "cd '" + dir + "' && rm -f aligned_*.tif enfuse.tif && align_image_stack -a aligned_" + quoted(bracket()) +
          " && enfuse -d 16 -o enfuse.tif aligned_*.tif");
}
BENCHMARK(BM_HdrCommandAgainstEnfuse3x12Mp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_StitchCommandAgainstOpenCv5x1600x1200(benchmark::State& state) {
  if (bench::opencv_python().empty()) return state.SkipWithError("OpenCV for Python (python3-opencv) is not installed (bash scripts/peers.sh installs it)");
  row(state, "merge.panorama", views(), kViewSize, opencv("stitch", "stitched.tif", views()));
}
BENCHMARK(BM_StitchCommandAgainstOpenCv5x1600x1200)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_StitchCommandAgainstHugin5x1600x1200(benchmark::State& state) {
  for (const char* tool : {"pto_gen", "cpfind", "cpclean", "autooptimiser", "pano_modify", "nona", "enblend"}) {
    if (!bench::has_program(tool))
      return state.SkipWithError((std::string(tool) + " (hugin-tools, enblend) is not installed (bash scripts/peers.sh installs it)").c_str());
  }
  // The views' horizontal field of view: 1600 px at f = 1400 px.
  const double hfov = 2 * std::atan(800.0 / 1400.0) * 180 / pi;
  const std::string dir = folder().string();
  row(state, "merge.panorama", views(), kViewSize,
      "cd '" + dir + "' && rm -f p.pto tile*.tif pano.tif && pto_gen -p 0 -f " + std::to_string(hfov) + " -o p.pto" +
          quoted(views()) +
          " && cpfind --multirow -o p.pto p.pto && cpclean -o p.pto p.pto && autooptimiser -a -m -l -s -o p.pto p.pto"
          " && pano_modify --canvas=AUTO --crop=AUTO -o p.pto p.pto && nona -m TIFF_m -o tile p.pto"
          " && enblend -o pano.tif tile*.tif");
}
BENCHMARK(BM_StitchCommandAgainstHugin5x1600x1200)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
