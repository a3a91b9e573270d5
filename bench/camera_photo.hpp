// A camera's 24-megapixel photograph for the benchmarks: the corpus's
// Canon EOS 1300D JPEG (jpeg/exifr/canon-dslr.jpg, 5184 × 3456, real
// detail) decoded, scaled up to 6000 × 4000 bilinearly with a little grain
// (±12 levels, as a sensor's noise), and the APP segments of its file (its
// EXIF block with the thumbnail, its XMP packet), for files written as the
// camera wrote it. Empty when the corpus is not there.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "base/parallel.hpp"
#include "base/testing.hpp"
#include "codecs/jpeg.hpp"

namespace bench {

struct CameraPhoto {
  static constexpr std::size_t kWidth = 6000, kHeight = 4000;
  std::vector<std::uint8_t> rgb;  // kWidth × kHeight × 3, or empty
  // The source file's APP1..APP15 segments, each whole (marker, length and
  // payload), in the file's order.
  std::vector<std::uint8_t> app_segments;
};

inline std::vector<std::uint8_t> camera_source_file() {
  std::ifstream in(base::testing::corpus_dir() / "jpeg/exifr/canon-dslr.jpg", std::ios::binary);
  if (!in) return {};
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// app_segments_of: the APP1..APP15 segments of a JPEG before its first
// other segment.
inline std::vector<std::uint8_t> app_segments_of(const std::vector<std::uint8_t>& file) {
  std::vector<std::uint8_t> out;
  std::size_t at = 2;
  while (at + 4 <= file.size() && file[at] == 0xFF && file[at + 1] >= 0xE0 && file[at + 1] <= 0xEF) {
    const std::size_t length = std::size_t{file[at + 2]} << 8 | file[at + 3];
    if (at + 2 + length > file.size()) break;
    if (file[at + 1] != 0xE0) out.insert(out.end(), file.begin() + at, file.begin() + at + 2 + length);
    at += 2 + length;
  }
  return out;
}

// with_camera_segments: a JPEG file (as cjpeg writes it: SOI, a JFIF APP0,
// then the rest) with its APP0 replaced by the camera's segments.
inline std::vector<std::uint8_t> with_camera_segments(const std::vector<std::uint8_t>& jpeg,
                                                      const std::vector<std::uint8_t>& segments) {
  std::size_t rest = 2;
  if (jpeg.size() > 6 && jpeg[2] == 0xFF && jpeg[3] == 0xE0) rest = 4 + (std::size_t{jpeg[4]} << 8 | jpeg[5]);
  std::vector<std::uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), segments.begin(), segments.end());
  out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(rest), jpeg.end());
  return out;
}

inline const CameraPhoto& camera_photo() {
  static const CameraPhoto photo = [] {
    CameraPhoto p;
    const auto file = camera_source_file();
    if (file.empty()) return p;
    auto decoded = codecs::jpeg::decode_fast(file, 3);
    if (!decoded) return p;
    const auto& src = std::get<raster::Pixels<std::uint8_t>>(decoded->samples);
    const std::size_t sw = decoded->width, sh = decoded->height;
    p.rgb.resize(CameraPhoto::kWidth * CameraPhoto::kHeight * 3);
    base::parallel_for(CameraPhoto::kHeight, 16, [&](std::size_t y0, std::size_t y1) {
      for (std::size_t y = y0; y < y1; ++y) {
        // Sample centres mapped onto the source's, 8 fractional bits.
        const std::int64_t fy = std::max<std::int64_t>(
            0, static_cast<std::int64_t>(((2 * y + 1) * sh * 256) / (2 * CameraPhoto::kHeight)) - 128);
        const std::size_t sy = std::min<std::size_t>(sh - 1, static_cast<std::size_t>(fy >> 8));
        const std::size_t sy1 = std::min(sh - 1, sy + 1);
        const auto wy = static_cast<std::uint32_t>(fy & 255);
        std::uint32_t grain = static_cast<std::uint32_t>(y) * 2654435761u + 12345u;
        for (std::size_t x = 0; x < CameraPhoto::kWidth; ++x) {
          const std::int64_t fx = std::max<std::int64_t>(
              0, static_cast<std::int64_t>(((2 * x + 1) * sw * 256) / (2 * CameraPhoto::kWidth)) - 128);
          const std::size_t sx = std::min<std::size_t>(sw - 1, static_cast<std::size_t>(fx >> 8));
          const std::size_t sx1 = std::min(sw - 1, sx + 1);
          const auto wx = static_cast<std::uint32_t>(fx & 255);
          for (std::size_t c = 0; c < 3; ++c) {
            const std::uint32_t a = src[(sy * sw + sx) * 3 + c], b = src[(sy * sw + sx1) * 3 + c];
            const std::uint32_t d = src[(sy1 * sw + sx) * 3 + c], e = src[(sy1 * sw + sx1) * 3 + c];
            const std::uint32_t top = a * (256 - wx) + b * wx, bottom = d * (256 - wx) + e * wx;
            const std::uint32_t v = (top * (256 - wy) + bottom * wy + 32768) >> 16;
            grain = grain * 1664525u + 1013904223u;
            const int noisy = static_cast<int>(v) + static_cast<int>((grain >> 16) % 25) - 12;
            p.rgb[(y * CameraPhoto::kWidth + x) * 3 + c] = static_cast<std::uint8_t>(std::clamp(noisy, 0, 255));
          }
        }
      }
    });
    p.app_segments = app_segments_of(file);
    return p;
  }();
  return photo;
}

}  // namespace bench
