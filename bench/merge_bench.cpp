// The merge core's hot paths: feature detection on a 1200 × 800 work image,
// matching 1500 × 1500 descriptors, a homography RANSAC on 1,000 matches
// with 30 % outliers, the HDR merge of three 12-megapixel frames with and
// without alignment, and the linear DNG of a 12-megapixel result, with
// `vips tiffsave` (deflate, float predictor, 256-pixel tiles) of the same
// image timed alongside as its peer when vips is installed. The HDR merge
// runs alternately beside its peers where they are installed
// (scripts/peers.sh): enfuse fusing the same bracket from 16-bit files (its
// time includes reading them and writing its result), and OpenCV's
// Debevec merge and Mertens fusion of the bracket as 8-bit images (timed
// inside Python once the images are read); "ratio" is our time over the
// peer's. A row whose peer is absent is skipped.
//
// Measured once on a machine shared by other builds (load average 33 on 15
// cores), each row three alternated rounds, medians:
// - against enfuse 4.2: ours 0.34 s, enfuse 8.18 s (ratio 0.041);
// - against OpenCV 4.6's Debevec merge: ours 0.46 s, OpenCV 2.14 s (0.21);
// - against OpenCV 4.6's Mertens fusion: ours 0.29 s, OpenCV 5.78 s (0.050).
// enfuse and Mertens fuse exposures (no radiance map); Debevec is the
// like-for-like merge, on 8-bit frames.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "merge/align.hpp"
#include "merge/features.hpp"
#include "merge/hdr.hpp"
#include "merge/output.hpp"
#include "merge/ransac.hpp"
#include "merge/testing.hpp"
#include "peers.hpp"

namespace {

namespace mt = merge::testing;

const raster::Image<float>& work_1200() {
  static const raster::Image<float> img = merge::align::work_image(mt::scene(1200, 800), 1200, 1.0f).image;
  return img;
}

void BM_Detect1500On1200x800(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(merge::features::detect(work_1200(), 1500));
}
BENCHMARK(BM_Detect1500On1200x800)->Unit(benchmark::kMillisecond)->UseRealTime();

merge::features::Features random_features(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 g(seed);
  std::normal_distribution<float> d;
  merge::features::Features f;
  f.keypoints.resize(n);
  f.descriptors.resize(n);
  for (auto& desc : f.descriptors) {
    for (float& v : desc) v = d(g);
  }
  return f;
}

void BM_Match1500x1500(benchmark::State& state) {
  const auto a = random_features(1500, 1);
  auto b = random_features(1500, 2);
  for (std::size_t i = 0; i < 1000; ++i) b.descriptors[i] = a.descriptors[(i * 7) % 1500];
  for (auto _ : state) benchmark::DoNotOptimize(merge::features::match_features(a, b, 0.8f));
}
BENCHMARK(BM_Match1500x1500)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RansacHomography1000(benchmark::State& state) {
  std::mt19937_64 g(3);
  std::uniform_real_distribution<double> d(0, 1200);
  const geom::homography::Homography h{{1.01, 0.02, 4, -0.01, 0.99, -6, 1e-5, 2e-5, 1}};
  std::vector<geom::Point> src;
  std::vector<geom::Point> dst;
  for (int i = 0; i < 1000; ++i) {
    src.push_back({d(g), d(g)});
    dst.push_back(i % 10 < 3 ? geom::Point{d(g), d(g)} : h.apply(src.back().x, src.back().y));
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(merge::ransac::ransac(merge::ransac::Model::Homography, src, dst, 1.5, 16, 1));
  }
}
BENCHMARK(BM_RansacHomography1000)->Unit(benchmark::kMillisecond)->UseRealTime();

const raster::Image<raster::Rgb>& scene_12mp() {
  static const raster::Image<raster::Rgb> img = mt::scene(4240, 2832);
  return img;
}

std::vector<merge::frame::Frame> bracket_12mp(bool moved) {
  std::vector<merge::frame::Frame> out;
  const float gains[] = {0.25f, 1.0f, 4.0f};
  for (int k = 0; k < 3; ++k) {
    merge::frame::Frame f;
    f.image = mt::scaled(scene_12mp(), gains[k], 1.0f);
    if (moved && k != 1) f.image = mt::moved(f.image, mt::shift(3.5 * (k - 1), -2.25));
    f.clip_level = k == 2 ? 0.995f : 1.0f;
    out.push_back(std::move(f));
  }
  return out;
}

void BM_MergeHdr3x12Mp(benchmark::State& state) {
  merge::hdr::HdrOptions o;
  o.align = state.range(0) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto frames = bracket_12mp(o.align);
    state.ResumeTiming();
    auto r = merge::hdr::merge_hdr(std::move(frames), o, {});
    if (!r) state.SkipWithError("merge failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_MergeHdr3x12Mp)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The bracket written once for the peers, as PPM files of `bits`.
std::vector<std::string> bracket_files(int bits) {
  const auto dir = std::filesystem::temp_directory_path() / "ov-merge-bench-peers";
  std::filesystem::create_directories(dir);
  std::vector<std::string> out;
  auto frames = bracket_12mp(false);
  for (std::size_t k = 0; k < frames.size(); ++k) {
    const auto path = dir / ("bracket" + std::to_string(k) + "-" + std::to_string(bits) + ".ppm");
    if (!std::filesystem::exists(path)) bench::write_ppm(path, frames[k].image, bits);
    out.push_back(path.string());
  }
  return out;
}

double our_hdr() {
  auto frames = bracket_12mp(false);
  return bench::seconds([&] { benchmark::DoNotOptimize(merge::hdr::merge_hdr(std::move(frames), {}, {})); });
}

void BM_HdrAgainstEnfuse3x12Mp(benchmark::State& state) {
  if (!bench::has_program("enfuse")) {
    state.SkipWithError("enfuse is not installed (bash scripts/peers.sh installs it)");
    return;
  }
  std::string cmd = "enfuse -o '" + (std::filesystem::temp_directory_path() / "ov-merge-bench-peers/enfuse.tif").string() + "'";
  for (const auto& f : bracket_files(16)) cmd += " '" + f + "'";
  cmd += " >/dev/null 2>&1";
  bench::alternate(state, our_hdr, [&] { return bench::timed_command(cmd); });
}
BENCHMARK(BM_HdrAgainstEnfuse3x12Mp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void opencv_hdr(benchmark::State& state, const char* mode) {
  if (bench::opencv_python().empty()) {
    state.SkipWithError("OpenCV for Python (python3-opencv) is not installed (bash scripts/peers.sh installs it)");
    return;
  }
  const auto script = std::filesystem::temp_directory_path() / "ov-merge-bench-peers/opencv_peer.py";
  std::ofstream(script) << bench::kOpenCvPeer;
  std::string cmd = bench::opencv_python() + " '" + script.string() + "' " + mode;
  for (const auto& f : bracket_files(8)) cmd += " '" + f + "'";
  bench::alternate(state, our_hdr, [&] {
    const std::string out = bench::output_of(cmd + " 2>/dev/null");
    return out.empty() ? -1.0 : std::atof(out.c_str());
  });
}

void BM_HdrAgainstOpenCvDebevec3x12Mp(benchmark::State& state) { opencv_hdr(state, "debevec"); }
BENCHMARK(BM_HdrAgainstOpenCvDebevec3x12Mp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_HdrAgainstOpenCvMertens3x12Mp(benchmark::State& state) { opencv_hdr(state, "mertens"); }
BENCHMARK(BM_HdrAgainstOpenCvMertens3x12Mp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_WriteLinearDngFloat16_12Mp(benchmark::State& state) {
  const auto img = mt::scaled(scene_12mp(), 3.0f, 1e9f);
  for (auto _ : state) {
    auto bytes = merge::output::write_linear_dng(img, merge::frame::FrameColor{}, 0, {},
                                                 merge::output::SampleFormat::Float16, 0.0, {});
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_WriteLinearDngFloat16_12Mp)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: vips writing the same pixels as a deflated, float-predicted,
// tiled 16-bit float TIFF (the time includes reading a raw float file).
void BM_PeerVipsTiffsave12Mp(benchmark::State& state) {
  if (std::system("command -v vips >/dev/null 2>&1") != 0) {
    state.SkipWithError("vips is not installed");
    return;
  }
  const auto dir = std::filesystem::temp_directory_path() / "ov-merge-bench";
  std::filesystem::create_directories(dir);
  const auto raw_path = dir / "scene.raw";
  {
    const auto img = mt::scaled(scene_12mp(), 3.0f, 1e9f);
    std::ofstream out(raw_path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(img.pixels.data()),
              static_cast<std::streamsize>(img.pixels.size() * sizeof(raster::Rgb)));
  }
  const std::string cmd = "vips rawload '" + raw_path.string() + "' '" + (dir / "peer.tif").string() +
                          "[compression=deflate,predictor=float,tile,tile-width=256,tile-height=256]' " +
                          std::to_string(scene_12mp().width) + " " + std::to_string(scene_12mp().height) +
                          " 3 --format float --interpretation scrgb >/dev/null 2>&1";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("vips failed");
      break;
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PeerVipsTiffsave12Mp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
