// The panorama stitcher on five 1600 × 1200 views (f = 1400 px, 22° apart)
// rendered from a painted sphere: registration alone, blending of the
// warped tiles and the whole stitch, with the peak resident memory of the
// process reported beside the stitch. The stitch runs alternately beside
// its peers where they are installed (scripts/peers.sh): OpenCV's stitcher
// on the views as 8-bit images (timed inside Python once the images are
// read), and Hugin's pipeline (pto_gen with the lens's field of view,
// cpfind, cpclean, autooptimiser, pano_modify, nona, enblend; its time
// includes its files). The two sides alternate in pairs, each first in
// turn; "ratio" is the median of the pairs' ratios of our time over the
// peer's and "cpu_ratio" the same of processor time (the peer's whole
// process there, Python's start and reading included). A row whose peer is
// absent is skipped.
//
// Measured on a machine shared by other builds (load average 17–30 on 15
// cores), against OpenCV 4.6's stitcher in 5 pairs: ours 0.61 s, OpenCV
// 0.88 s (ratio 0.69, 0.54–1.06; processor time 1.51×). OpenCV by default
// registers at 0.6 megapixels and finds seams at 0.1; ours matches every
// pair on 1000-pixel work images and renders and blends at full size.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "merge/pano/blend.hpp"
#include "merge/pano/pano.hpp"
#include "merge/testing.hpp"
#include "peers.hpp"
#include "raster/blur.hpp"

namespace {

using merge::pano::camera::Camera;
constexpr double pi = std::numbers::pi;
constexpr double px_per_degree = 1400 * pi / 180;

const raster::Image<raster::Rgb>& sphere() {
  static const auto paint = raster::blur::gaussian(
      merge::testing::scene(static_cast<std::uint64_t>(180 * px_per_degree), static_cast<std::uint64_t>(70 * px_per_degree), 3),
      3.0f);
  return paint;
}

std::vector<merge::frame::Frame> frames() {
  std::vector<merge::frame::Frame> out;
  for (int k = 0; k < 5; ++k) {
    const double a = -22.0 * k * pi / 180, c = std::cos(a), s = std::sin(a);
    const Camera cam{1400, {{{c, 0, s}, {0, 1, 0}, {-s, 0, c}}}, {800, 600}};
    merge::frame::Frame f;
    f.clip_level = 100.0f;
    f.image = raster::Image<raster::Rgb>::from_fn(1600, 1200, [&](std::uint64_t x, std::uint64_t y) {
      const auto d = merge::pano::project::pixel_to_ray(cam, {x + 0.5, y + 0.5});
      const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
      const double lon = std::atan2(d[0], d[2]) * 180 / pi, lat = std::asin(d[1] / r) * 180 / pi;
      return sphere().sample_bilinear(static_cast<float>((lon + 45) * px_per_degree),
                                      static_cast<float>((lat + 35) * px_per_degree));
    });
    out.push_back(std::move(f));
  }
  return out;
}

const std::vector<merge::frame::Frame>& views() {
  static const auto v = frames();
  return v;
}

std::vector<merge::frame::Frame> copies() {
  std::vector<merge::frame::Frame> out;
  for (const auto& f : views()) {
    merge::frame::Frame c;
    c.clip_level = f.clip_level;
    c.image = f.image;
    out.push_back(std::move(c));
  }
  return out;
}

bool yes(float, std::string_view) { return true; }

void BM_Register5x1600x1200(benchmark::State& state) {
  const auto& v = views();
  for (auto _ : state) {
    auto r = merge::pano::register_frames(v, yes);
    if (!r) state.SkipWithError(r.error().message().c_str());
    else state.counters["rmsPx"] = r->rms_after;
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Register5x1600x1200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Stitch5x1600x1200(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto f = copies();
    state.ResumeTiming();
    auto r = merge::pano::stitch(std::move(f), merge::pano::PanoOptions{}, yes);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  state.counters["peakRssMiB"] = static_cast<double>(u.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_Stitch5x1600x1200)->Unit(benchmark::kMillisecond)->UseRealTime();

// The views written once for the peers, as 8-bit PPM files.
std::vector<std::string> view_files() {
  const auto dir = std::filesystem::temp_directory_path() / "ov-pano-bench-peers";
  std::filesystem::create_directories(dir);
  std::vector<std::string> out;
  for (std::size_t k = 0; k < views().size(); ++k) {
    const auto path = dir / ("view" + std::to_string(k) + ".ppm");
    if (!std::filesystem::exists(path)) bench::write_ppm(path, views()[k].image, 8);
    out.push_back(path.string());
  }
  return out;
}

double our_stitch() {
  auto f = copies();
  return bench::seconds([&] { benchmark::DoNotOptimize(merge::pano::stitch(std::move(f), merge::pano::PanoOptions{}, yes)); });
}

void BM_StitchAgainstOpenCv5x1600x1200(benchmark::State& state) {
  if (bench::opencv_python().empty()) {
    state.SkipWithError("OpenCV for Python (python3-opencv) is not installed (bash scripts/peers.sh installs it)");
    return;
  }
  const auto script = std::filesystem::temp_directory_path() / "ov-pano-bench-peers/opencv_peer.py";
  const auto files = view_files();
  std::ofstream(script) << bench::kOpenCvPeer;
  std::string cmd = bench::opencv_python() + " '" + script.string() + "' stitch";
  for (const auto& f : files) cmd += " '" + f + "'";
  bench::alternate(state, our_stitch, [&] {
    const std::string out = bench::output_of(cmd + " 2>/dev/null");
    return out.empty() ? -1.0 : std::atof(out.c_str());
  });
}
BENCHMARK(BM_StitchAgainstOpenCv5x1600x1200)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_StitchAgainstHugin5x1600x1200(benchmark::State& state) {
  for (const char* tool : {"pto_gen", "cpfind", "cpclean", "autooptimiser", "pano_modify", "nona", "enblend"}) {
    if (!bench::has_program(tool)) {
      state.SkipWithError((std::string(tool) + " (hugin-tools, enblend) is not installed (bash scripts/peers.sh installs it)").c_str());
      return;
    }
  }
  const auto files = view_files();
  const std::string dir = (std::filesystem::temp_directory_path() / "ov-pano-bench-peers").string();
  // The views' horizontal field of view: 1600 px at f = 1400 px.
  const double hfov = 2 * std::atan(800.0 / 1400.0) * 180 / pi;
  std::string cmd = "cd '" + dir + "' && rm -f p.pto tile*.tif pano.tif && pto_gen -p 0 -f " + std::to_string(hfov) +
                    " -o p.pto";
  for (const auto& f : files) cmd += " '" + f + "'";
  cmd += " && cpfind --multirow -o p.pto p.pto && cpclean -o p.pto p.pto && autooptimiser -a -m -l -s -o p.pto p.pto"
         " && pano_modify --canvas=AUTO --crop=AUTO -o p.pto p.pto && nona -m TIFF_m -o tile p.pto"
         " && enblend -o pano.tif tile*.tif";
  cmd = "(" + cmd + ") >/dev/null 2>&1";
  // One round: on a loaded machine enblend alone takes many minutes here.
  bench::alternate(state, our_stitch, [&] { return bench::timed_command(cmd); }, 1);
}
BENCHMARK(BM_StitchAgainstHugin5x1600x1200)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_Blend5Tiles1024x1024(benchmark::State& state) {
  using merge::pano::blend::Buf;
  for (auto _ : state) {
    merge::pano::blend::Blender b(4096, 1024, 7);
    for (int k = 0; k < 5; ++k) {
      auto img = Buf::make(1024, 1024, 3);
      auto w = Buf::make(1024, 1024, 1);
      for (std::size_t i = 0; i < w.data.size(); ++i) w.data[i] = 1.0f;
      for (std::size_t i = 0; i < img.data.size(); ++i) img.data[i] = static_cast<float>(i % 97) / 97.0f;
      b.add(static_cast<std::uint64_t>(k) * 768, 0, std::move(img), std::move(w));
    }
    benchmark::DoNotOptimize(std::move(b).finish());
  }
}
BENCHMARK(BM_Blend5Tiles1024x1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
