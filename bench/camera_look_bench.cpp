// The camera-look fit of a raw: the small development of a 24-megapixel
// mosaic that the proxies are made from (CFA blocks binned to a long side
// of at most 384), the ordered fit search on 96-pixel proxies of a
// preview rendered from the raw with a known matrix and tone curve, and
// the whole fit of a 24-megapixel raw file with its full-size camera JPEG.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "base/parallel.hpp"
#include "codecs/encode.hpp"
#include "color/space.hpp"
#include "engine/camera_look/camera_preview.hpp"
#include "mosaic.hpp"
#include "raw/binned.hpp"
#include "raw/color.hpp"
#include "raw/develop.hpp"
#include "raw/probe.hpp"
#include "raw/vendor/testing/files.hpp"

namespace {

namespace cpv = engine::camera_preview;
using Image = raster::Image<raster::Rgb>;

void BM_ProxyDevelopmentOf24Mp(benchmark::State& state) {
  static const raw::RawImage raw = bench_mosaic::mosaic();
  const std::uint64_t m = std::max(raw.width, raw.height);
  std::uint64_t h = (m + 383) / 384;
  if (h < 3) h = 2;
  const std::size_t factor = static_cast<std::size_t>(2 * ((h + 1) / 2));
  for (auto _ : state) {
    auto r = raw.develop_binned(factor, 0.99f);
    if (!r || !*r) state.SkipWithError("no binned development");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ProxyDevelopmentOf24Mp)->Unit(benchmark::kMillisecond);

void BM_FitSearchOnProxies(benchmark::State& state) {
  Image R = Image::filled(96, 64, {0, 0, 0});
  for (std::uint64_t y = 0; y < 64; ++y)
    for (std::uint64_t x = 0; x < 96; ++x) {
      const double t = 0.07 * static_cast<double>(x) + 0.11 * static_cast<double>(y);
      const float base = static_cast<float>(0.03 + 0.4 * static_cast<double>(x + y) / 160.0);
      R.pixels[y * 96 + x] = {base * static_cast<float>(1.0 + 0.5 * std::sin(t)),
                              base * static_cast<float>(1.0 + 0.5 * std::sin(t + 2.1)),
                              base * static_cast<float>(1.0 + 0.5 * std::sin(t + 4.2))};
    }
  pipeline::tone::CameraTone::Knots k{};
  for (int i = 0; i < 32; ++i) {
    const float x = std::exp2(static_cast<float>(i) * 12.0f / 31.0f - 12.0f) * 4.0f;
    k[static_cast<std::size_t>(i)] = {x, 0.95f * x / (x + 0.25f)};
  }
  const auto tm = pipeline::tone::ToneMap::camera(*pipeline::tone::CameraTone::make(k), 0, 0, 0);
  color::Mat3 M;
  const double m[3][3] = {{1.15, -0.1, -0.05}, {-0.05, 1.1, -0.05}, {0.0, -0.1, 1.1}};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) M[r][c] = m[r][c];
  Image P = R;
  for (auto& p : P.pixels) {
    const auto c = M.apply({p[0], p[1], p[2]});
    const auto d = cpv::displayed({c[0], c[1], c[2]}, tm);
    p = {static_cast<float>(d[0]), static_cast<float>(d[1]), static_cast<float>(d[2])};
  }
  for (auto _ : state) {
    auto look = cpv::search_ordered(R, P, std::nullopt);
    if (!look) state.SkipWithError("no look");
    benchmark::DoNotOptimize(look);
  }
}
BENCHMARK(BM_FitSearchOnProxies)->Unit(benchmark::kMillisecond);

// A camera tone curve: a soft shoulder below 1.
pipeline::tone::CameraTone bench_camera_tone() {
  pipeline::tone::CameraTone::Knots k{};
  for (int i = 0; i < 32; ++i) {
    const float x = std::exp2(static_cast<float>(i) * 12.0f / 31.0f - 12.0f) * 4.0f;
    k[static_cast<std::size_t>(i)] = {x, 0.95f * x / (x + 0.25f)};
  }
  return *pipeline::tone::CameraTone::make(k);
}

// An Olympus raw of the benchmark mosaic (no colour matrices of its own,
// so its look is fitted) with a full-size 6000 x 4000 camera JPEG rendered
// from the raw through a known matrix and tone curve.
struct RawFile {
  std::vector<std::uint8_t> bytes;
  raw::RawImage raw;
};

const RawFile* raw_file_with_preview() {
  static const std::optional<RawFile> file = []() -> std::optional<RawFile> {
    namespace orf = raw::vendor::testing::orf;
    const raw::RawImage m = bench_mosaic::mosaic();
    const auto& samples = std::get<raw::Samples<std::uint16_t>>(m.data);
    orf::Options o;
    o.width = m.width;
    o.height = m.height;
    o.layout = orf::Layout::Words16;
    o.exif_cfa = "RGGB";
    auto plain = raw::decode(orf::file(o, samples));
    if (!plain) return std::nullopt;
    const auto t = raw::color::camera_transform(*plain, raw::color::as_shot_white_xy(*plain));
    auto developed = plain->develop(0);
    if (!developed) return std::nullopt;
    const auto tm = pipeline::tone::ToneMap::camera(bench_camera_tone(), 0, 0, 0);
    color::Mat3 M;
    const double k[3][3] = {{1.15, -0.1, -0.05}, {-0.05, 1.1, -0.05}, {0.0, -0.1, 1.1}};
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) M[r][c] = k[r][c];
    const color::Mat3 to_srgb = color::RgbSpace::REC2020.to_space(color::RgbSpace::SRGB);
    const color::Mat3 A = M.mul(t.matrix);
    const float g = std::exp2(static_cast<float>(t.baseline_exposure));
    developed->map_in_place([&](const raster::Rgb& p) -> raster::Rgb {
      const auto w = A.apply({g * t.wb[0] * p[0], g * t.wb[1] * p[1], g * t.wb[2] * p[2]});
      const auto d = cpv::displayed({w[0], w[1], w[2]}, tm);
      const auto s = to_srgb.apply({d[0], d[1], d[2]});
      return {static_cast<float>(s[0]), static_cast<float>(s[1]), static_cast<float>(s[2])};
    });
    const auto rgba = raster::to_srgb8(*developed);
    auto jpeg = codecs::encode::encode_jpeg(codecs::encode::EncodeImage::rgba8(rgba), 92, 2, {});
    if (!jpeg) return std::nullopt;
    o.preview = std::move(*jpeg);
    RawFile f;
    f.bytes = orf::file(o, samples);
    auto decoded = raw::decode(f.bytes);
    if (!decoded) return std::nullopt;
    f.raw = std::move(*decoded);
    return f;
  }();
  return file ? &*file : nullptr;
}

// The whole fit: finding and decoding the preview at a reduced scale, the
// binned development, the proxies, the fit search and the refit without
// clipped pixels.
void BM_WholeFitOf24MpRawWithPreview(benchmark::State& state) {
  const RawFile* f = raw_file_with_preview();
  if (!f) {
    state.SkipWithError("no raw file with a preview");
    return;
  }
  raw::RawImage raw = f->raw;
  base::ThreadLimit limit(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto start = cpv::starting_colour_with(raw, f->bytes, f->bytes);
    if (!start.look) state.SkipWithError("no look fitted");
    benchmark::DoNotOptimize(start);
  }
}
BENCHMARK(BM_WholeFitOf24MpRawWithPreview)
    ->ArgName("threads")
    ->Apply([](benchmark::internal::Benchmark* b) {
      b->Arg(1);
      b->Arg(static_cast<std::int64_t>(std::max(1u, std::thread::hardware_concurrency())));
    })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
