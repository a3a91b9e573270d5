// Helpers of the write-safety tests: photo files of given permission bits.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "codecs/encode.hpp"
#include "raster/image.hpp"

namespace engine::testing {

// write_jpeg_with_bits: a small JPEG at `path`, its pixels told apart by the
// file's name, with the permission bits `mode`; false when it could not be
// made.
inline bool write_jpeg_with_bits(const std::filesystem::path& path, mode_t mode) {
  const auto blue = static_cast<std::uint8_t>(std::hash<std::string>{}(path.filename().string()));
  auto img = raster::Image<raster::Rgba8>::from_fn(64, 48, [blue](std::uint64_t x, std::uint64_t y) {
    return raster::Rgba8{static_cast<std::uint8_t>(x * 4), static_cast<std::uint8_t>(y * 5), blue, 255};
  });
  auto bytes = codecs::encode::encode_jpeg(codecs::encode::EncodeImage::rgba8(img), 90, 0, {});
  if (!bytes) return false;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  return ::chmod(path.c_str(), mode) == 0;
}

}  // namespace engine::testing
