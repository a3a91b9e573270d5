// The benchmarks' scene-linear source: a 6000 x 4000 RGB image of smooth
// ridges and gradients with a little noise, made once per process.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <span>

#include "raster/image.hpp"

namespace bench_linear {

inline std::shared_ptr<const raster::Image<raster::Rgb>> source() {
  using raster::Image;
  using raster::Rgb;
  static const auto img = [] {
    constexpr std::uint64_t w = 6000, h = 4000;
    auto out = Image<Rgb>::uninitialized(w, h);
    raster::par_rows(out.pixels, w, [&](std::uint64_t y, std::span<Rgb> row) {
      std::uint32_t state = static_cast<std::uint32_t>(y) * 2654435761u + 1;
      for (std::uint64_t x = 0; x < row.size(); ++x) {
        state = state * 1664525u + 1013904223u;
        const float noise = 0.01f * (static_cast<float>(state >> 8) / 16777216.0f - 0.5f);
        const float u = float(x) / w, v = float(y) / h;
        const float ridge = 0.5f + 0.5f * std::sin(13.0f * u + 4.0f * std::sin(7.0f * v));
        row[x] = Rgb{0.03f + 0.6f * u * ridge + noise, 0.05f + 0.35f * v + noise, 0.08f + 0.25f * (1.0f - v) * ridge + noise};
      }
    });
    return std::make_shared<const Image<Rgb>>(std::move(out));
  }();
  return img;
}

}  // namespace bench_linear
