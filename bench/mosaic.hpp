// The benchmarks' synthetic raw image: a 6000 x 4000 RGGB mosaic of smooth
// colour gradients, edges and noise with a bright clipped disc, 14 bits, and
// a camera colour matrix so it can be written as a DNG and developed.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/parallel.hpp"
#include "raw/develop.hpp"

namespace bench_mosaic {

inline constexpr std::size_t kW = 6000;
inline constexpr std::size_t kH = 4000;

inline raw::RawImage mosaic() {
  raw::RawImage img;
  img.width = kW;
  img.height = kH;
  img.bits_per_sample = 14;
  raw::Samples<std::uint16_t> s(kW * kH);  // every sample is written below
  const raw::Cfa cfa = raw::Cfa::bayer_static("RGGB");
  base::parallel_for(kH, 16, [&](std::size_t begin, std::size_t end) {
    for (std::size_t y = begin; y < end; ++y) {
      std::uint32_t noise = 12345u + static_cast<std::uint32_t>(y) * 2654435761u;
      for (std::size_t x = 0; x < kW; ++x) {
        noise = noise * 1664525u + 1013904223u;
        const double fx = static_cast<double>(x) / kW, fy = static_cast<double>(y) / kH;
        const double dx = fx - 0.6, dy = fy - 0.4;
        double v = 0.15 + 0.5 * fx * fy + ((x / 97 + y / 61) % 2 ? 0.1 : 0.0);
        v += 1.2 * std::exp(-(dx * dx + dy * dy) * 60.0);
        const double gain[3] = {0.8, 1.0, 0.6};
        v *= gain[cfa.color_at(x, y)];
        const double dn = 512 + std::min(v, 1.0) * (16383 - 512) + static_cast<double>(noise >> 27);
        s[y * kW + x] = static_cast<std::uint16_t>(std::min(dn, 16383.0));
      }
    }
  });
  img.data = std::move(s);
  img.cfa = cfa;
  img.black_level = raw::BlackLevel::uniform(512);
  img.white_level = {16383};
  img.active_area = {0, 0, kW, kH};
  img.default_crop = img.active_area;
  img.metadata.make = "Maker";
  img.metadata.model = "Model";
  raw::Mat3 cm;
  cm.m = {{{0.6446, -0.0366, -0.0864}, {-0.4436, 1.2204, 0.2513}, {-0.0952, 0.2496, 0.6348}}};
  img.color.color_matrix1 = cm;
  img.color.calibration_illuminant1 = 21;
  img.color.as_shot_neutral = std::array<double, 3>{0.5, 1.0, 0.7};
  return img;
}

}  // namespace bench_mosaic
