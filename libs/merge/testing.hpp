// Test scenes of the merge tests: a painted scene of blurred rectangles,
// its moved copies and its exposures, all made at run time.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "codecs/encode.hpp"
#include "geom/homography.hpp"
#include "merge/align.hpp"
#include "meta/exif.hpp"
#include "meta/metadata.hpp"
#include "raster/blur.hpp"
#include "raster/image.hpp"

namespace merge::testing {

// scene paints w × h pixels of overlapping rectangles of many colours on a
// soft gradient, blurred so that resampling it stays faithful.
inline raster::Image<raster::Rgb> scene(std::uint64_t w, std::uint64_t h, std::uint64_t seed = 7) {
  auto img = raster::Image<raster::Rgb>::from_fn(w, h, [&](std::uint64_t x, std::uint64_t y) {
    const float g = 0.05f + 0.1f * static_cast<float>(x) / static_cast<float>(w) +
                    0.05f * static_cast<float>(y) / static_cast<float>(h);
    return raster::Rgb{g, g * 1.1f, g * 0.9f};
  });
  std::uint64_t s = seed * 2654435761u + 1;
  auto next = [&s] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  const std::size_t count = static_cast<std::size_t>(w * h / 900);
  for (std::size_t r = 0; r < count; ++r) {
    const std::uint64_t x0 = next() % w;
    const std::uint64_t y0 = next() % h;
    const std::uint64_t rw = 6 + next() % 30;
    const std::uint64_t rh = 6 + next() % 30;
    const float v = 0.02f + static_cast<float>(next() % 1000) / 1000.0f * 0.7f;
    const raster::Rgb c{v, v * (0.6f + static_cast<float>(next() % 100) / 250.0f), v * 0.8f};
    for (std::uint64_t y = y0; y < std::min(h, y0 + rh); ++y) {
      for (std::uint64_t x = x0; x < std::min(w, x0 + rw); ++x) img.pixels[y * w + x] = c;
    }
  }
  return raster::blur::gaussian(img, 1.2f);
}

// scaled multiplies every channel by k and clips at `clip`.
inline raster::Image<raster::Rgb> scaled(const raster::Image<raster::Rgb>& img, float k, float clip) {
  return img.map([k, clip](const raster::Rgb& p) {
    return raster::Rgb{std::min(p[0] * k, clip), std::min(p[1] * k, clip), std::min(p[2] * k, clip)};
  });
}

// moved is the image seen through h (output pixel p shows img at h(p)).
inline raster::Image<raster::Rgb> moved(const raster::Image<raster::Rgb>& img, const geom::homography::Homography& h) {
  return align::warp(img, h).image;
}

inline geom::homography::Homography shift(double dx, double dy) {
  return geom::homography::Homography{{1, 0, dx, 0, 1, dy, 0, 0, 1}};
}

// rotation turns by `degrees` about (cx, cy).
inline geom::homography::Homography rotation(double degrees, double cx, double cy) {
  const double a = degrees * 3.14159265358979323846 / 180.0;
  const double c = std::cos(a);
  const double s = std::sin(a);
  return geom::homography::Homography{{c, -s, cx - c * cx + s * cy, s, c, cy - s * cx - c * cy, 0, 0, 1}};
}

// srgb_encode is the sRGB transfer curve of a linear value in 0..1.
inline double srgb_encode(double v) {
  v = std::clamp(v, 0.0, 1.0);
  return v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
}

// tiff16 writes a linear image as a 16-bit sRGB TIFF carrying `metadata`
// as EXIF, so that decoding it gives the linear values back.
inline std::vector<std::uint8_t> tiff16(const raster::Image<raster::Rgb>& img, const meta::Metadata& metadata) {
  std::vector<std::uint16_t> samples;
  samples.reserve(img.pixels.size() * 3);
  for (const raster::Rgb& p : img.pixels) {
    for (float v : p) samples.push_back(static_cast<std::uint16_t>(std::lround(srgb_encode(v) * 65535.0)));
  }
  codecs::encode::EncodeImage e;
  e.samples = std::span<const std::uint16_t>(samples);
  e.width = static_cast<std::uint32_t>(img.width);
  e.height = static_cast<std::uint32_t>(img.height);
  e.channels = 3;
  const std::vector<std::uint8_t> exif = meta::exif::write_exif(metadata);
  codecs::encode::EncodeMeta m;
  if (!exif.empty()) m.exif = std::span<const std::uint8_t>(exif);
  auto bytes = codecs::encode::encode_tiff(e, codecs::encode::TiffCompression::None, m);
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

// jpeg8 writes an image as an sRGB JPEG of the best quality carrying
// `metadata` as EXIF.
inline std::vector<std::uint8_t> jpeg8(const raster::Image<raster::Rgb>& img, const meta::Metadata& metadata) {
  const raster::Image<raster::Rgba8> srgb = raster::to_srgb8(img);
  codecs::encode::EncodeImage e = codecs::encode::EncodeImage::rgba8(srgb);
  const std::vector<std::uint8_t> exif = meta::exif::write_exif(metadata);
  codecs::encode::EncodeMeta m;
  if (!exif.empty()) m.exif = std::span<const std::uint8_t>(exif);
  auto bytes = codecs::encode::encode_jpeg(e, 100, 0, m);
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

}  // namespace merge::testing
