// The panorama stitcher on five 1600 × 1200 views (f = 1400 px, 22° apart)
// rendered from a painted sphere: registration alone, blending of the
// warped tiles and the whole stitch, with the peak resident memory of the
// process reported beside the stitch. OpenCV's stitcher and the Hugin tools
// are the peers to run side by side where they are installed
// (python3-opencv, hugin-tools, enblend); this benchmark times only the
// library and says when the peers are missing.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>

#include "merge/pano/blend.hpp"
#include "merge/pano/pano.hpp"
#include "merge/testing.hpp"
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

void note_peers() {
  static const bool once = [] {
    const bool cv = std::system("python3 -c 'import cv2' >/dev/null 2>&1") == 0;
    const bool hugin = std::system("command -v cpfind >/dev/null 2>&1 && command -v enblend >/dev/null 2>&1") == 0;
    if (!cv) std::fprintf(stderr, "peer OpenCV stitcher: python3-opencv is not installed, not run\n");
    if (!hugin) std::fprintf(stderr, "peer Hugin pipeline: hugin-tools/enblend are not installed, not run\n");
    return true;
  }();
  (void)once;
}

void BM_Register5x1600x1200(benchmark::State& state) {
  note_peers();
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
