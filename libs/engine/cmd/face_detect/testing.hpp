// For the face tests: photos painted for the test detector
// (faces::testing::red_dot_detector), which finds a face at each red pixel.
// Not part of the program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

#include "base/testing.hpp"
#include "codecs/encode.hpp"

namespace engine::cmd::face_detect::testing {

// paint: a 64 × 64 black PNG with a red pixel at each point.
inline void paint(const std::filesystem::path& path, const std::vector<std::pair<int, int>>& points) {
  std::vector<std::uint8_t> px(64 * 64 * 3, 0);
  for (auto [x, y] : points) px[static_cast<std::size_t>((y * 64 + x) * 3)] = 255;
  codecs::encode::EncodeImage image{std::span<const std::uint8_t>(px), 64, 64, 3};
  const auto png = codecs::encode::encode_png(image, {});
  base::testing::write_file(path, *png);
}

}  // namespace engine::cmd::face_detect::testing
