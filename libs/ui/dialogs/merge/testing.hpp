// Test helpers: photos painted for the merges, one frame of a bracket.
#pragma once

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>

#include "base/testing.hpp"
#include "codecs/encode.hpp"
#include "raster/image.hpp"

namespace ui::dialogs::merge::painted {

// frame: a 96 × 64 PNG at `path` whose light is `gain` times a
// pattern's, so that frames of several gains make a bracket the HDR merge
// aligns and merges.
inline void frame(const std::filesystem::path& path, float gain) {
  const auto img = raster::Image<raster::Rgba8>::from_fn(96, 64, [gain](std::uint64_t x, std::uint64_t y) {
    const double v = 0.05 + 0.4 * static_cast<double>((x / 12 + y / 8) % 2) + 0.2 * std::sin(static_cast<double>(x) * 0.2);
    const double c = std::clamp(v * gain, 0.0, 1.0);
    const auto e = static_cast<std::uint8_t>(std::lround(std::pow(c, 1.0 / 2.2) * 255.0));
    return raster::Rgba8{e, e, e, 255};
  });
  const auto bytes = codecs::encode::encode_png(codecs::encode::EncodeImage::rgba8(img), {}).value();
  base::testing::write_file(path, std::string(bytes.begin(), bytes.end()));
}

}  // namespace ui::dialogs::merge::painted
