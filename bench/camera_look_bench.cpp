// The camera-look fit of a raw: the small development of a 24-megapixel
// mosaic that the proxies are made from (CFA blocks binned to a long side
// of at most 384), and the ordered fit search on 96-pixel proxies of a
// preview rendered from the raw with a known matrix and tone curve.
#include <benchmark/benchmark.h>

#include <cmath>

#include "engine/camera_preview.hpp"
#include "mosaic.hpp"
#include "raw/binned.hpp"
#include "raw/develop.hpp"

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

}  // namespace
