// Test scenes of the merge tests: a painted scene of blurred rectangles,
// its moved copies and its exposures, all made at run time.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <optional>
#include <string_view>
#include <vector>

#include "base/testing.hpp"
#include "codecs/codecs.hpp"
#include "codecs/encode.hpp"
#include "geom/homography.hpp"
#include "merge/align.hpp"
#include "meta/exif.hpp"
#include "merge/pano/camera.hpp"
#include "merge/pano/project.hpp"
#include "meta/metadata.hpp"
#include "raster/blur.hpp"
#include "raster/image.hpp"
#include "raster/resample.hpp"
#include "raw/dngwrite.hpp"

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

// Sphere: a painted sphere around the camera, longitudes −45° … 135° and
// latitudes −35° … 35° at 16 px per degree, for panoramas of views whose
// cameras are known.
struct Sphere {
  raster::Image<raster::Rgb> paint = raster::blur::gaussian(scene(2880, 1120, 11), 4.0f);
  Sphere() = default;
  explicit Sphere(raster::Image<raster::Rgb> p) : paint(std::move(p)) {}
  raster::Rgb at(const linalg::V3& d) const {
    constexpr double pi = std::numbers::pi;
    const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    const double lon = std::atan2(d[0], d[2]) * 180 / pi, lat = std::asin(d[1] / r) * 180 / pi;
    return paint.sample_bilinear(static_cast<float>((lon + 45) * 16), static_cast<float>((lat + 35) * 16));
  }
};

// sphere_view: the sphere seen by a camera of w × h pixels and focal length
// f turned by `rotation`, every value times k.
inline raster::Image<raster::Rgb> sphere_view(const Sphere& s, const linalg::M3& rotation, std::uint64_t w,
                                              std::uint64_t h, double f, float k = 1.0f) {
  const pano::camera::Camera c{f, rotation, {static_cast<double>(w) / 2.0, static_cast<double>(h) / 2.0}};
  return raster::Image<raster::Rgb>::from_fn(w, h, [&](std::uint64_t x, std::uint64_t y) {
    const auto p = s.at(pano::project::pixel_to_ray(c, {x + 0.5, y + 0.5}));
    return raster::Rgb{p[0] * k, p[1] * k, p[2] * k};
  });
}

// turned: the rotation of a camera turned by yaw (to the right), pitch and
// roll, in degrees, in that order.
inline linalg::M3 turned(double yaw, double pitch = 0.0, double roll = 0.0) {
  constexpr double pi = std::numbers::pi;
  const double a = -yaw * pi / 180, b = pitch * pi / 180, c = roll * pi / 180;
  const linalg::M3 y{{{std::cos(a), 0, std::sin(a)}, {0, 1, 0}, {-std::sin(a), 0, std::cos(a)}}};
  const linalg::M3 p{{{1, 0, 0}, {0, std::cos(b), -std::sin(b)}, {0, std::sin(b), std::cos(b)}}};
  const linalg::M3 r{{{std::cos(c), -std::sin(c), 0}, {std::sin(c), std::cos(c), 0}, {0, 0, 1}}};
  auto mul = [](const linalg::M3& u, const linalg::M3& v) {
    linalg::M3 m{};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 3; ++k) m[i][j] += u[i][k] * v[k][j];
    return m;
  };
  return mul(mul(y, p), r);
}

// corpus_photo: a photo of the corpus (its path under the corpus's jpeg
// folder) decoded to linear light and fitted in size × size; none without
// the corpus.
inline std::optional<raster::Image<raster::Rgb>> corpus_photo(std::string_view name, std::uint32_t size) {
  const auto path = base::testing::corpus_dir() / "jpeg" / name;
  if (!std::filesystem::exists(path)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  codecs::DecodeOptions o;
  o.max_size = std::pair{size, size};
  auto d = codecs::decode(bytes, o);
  if (!d) return std::nullopt;
  auto fit = raster::resample::fit(d->pixels, size, size, raster::resample::Kernel::Box);
  if (!fit) return std::nullopt;
  return std::move(*fit);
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

// srgb16 is a linear image's 16-bit sRGB samples, RGB by RGB.
inline std::vector<std::uint16_t> srgb16(const raster::Image<raster::Rgb>& img) {
  std::vector<std::uint16_t> samples;
  samples.reserve(img.pixels.size() * 3);
  for (const raster::Rgb& p : img.pixels) {
    for (float v : p) samples.push_back(static_cast<std::uint16_t>(std::lround(srgb_encode(v) * 65535.0)));
  }
  return samples;
}

// sixteen_bit writes a linear image as a 16-bit sRGB TIFF or PNG carrying
// `metadata` as EXIF, so that decoding it gives the linear values back.
inline std::vector<std::uint8_t> sixteen_bit(const raster::Image<raster::Rgb>& img, const meta::Metadata& metadata,
                                             bool tiff) {
  const std::vector<std::uint16_t> samples = srgb16(img);
  codecs::encode::EncodeImage e;
  e.samples = std::span<const std::uint16_t>(samples);
  e.width = static_cast<std::uint32_t>(img.width);
  e.height = static_cast<std::uint32_t>(img.height);
  e.channels = 3;
  const std::vector<std::uint8_t> exif = meta::exif::write_exif(metadata);
  codecs::encode::EncodeMeta m;
  if (!exif.empty()) m.exif = std::span<const std::uint8_t>(exif);
  auto bytes = tiff ? codecs::encode::encode_tiff(e, codecs::encode::TiffCompression::None, m)
                    : codecs::encode::encode_png(e, m);
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}
inline std::vector<std::uint8_t> tiff16(const raster::Image<raster::Rgb>& img, const meta::Metadata& metadata) {
  return sixteen_bit(img, metadata, true);
}
// png16: without metadata, as another developer exports one.
inline std::vector<std::uint8_t> png16(const raster::Image<raster::Rgb>& img) { return sixteen_bit(img, {}, false); }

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

// mosaic_dng: a linear image (values clipped at 1) as an RGGB mosaic of
// 14 bits in an uncompressed DNG carrying `m` (a camera of make "Test"
// unless it names one) and the opcode list 3 `list3`.
inline std::vector<std::uint8_t> mosaic_dng(const raster::Image<raster::Rgb>& lit, const meta::Metadata& m,
                                            std::vector<raw::opcodes::Opcode> list3 = {}) {
  const std::uint64_t w = lit.width, h = lit.height;
  raw::RawImage img;
  raw::Samples<std::uint16_t> data(w * h);
  const raw::Cfa cfa = raw::Cfa::bayer_static("RGGB");
  for (std::uint64_t y = 0; y < h; ++y) {
    for (std::uint64_t x = 0; x < w; ++x) {
      const float v = std::clamp(lit.pixels[y * w + x][cfa.color_at(x, y)], 0.0f, 1.0f);
      data[y * w + x] = static_cast<std::uint16_t>(std::lround(v * 16383.0f));
    }
  }
  img.data = std::move(data);
  img.width = w;
  img.height = h;
  img.bits_per_sample = 14;
  img.cfa = cfa;
  img.black_level = raw::BlackLevel::uniform(0);
  img.white_level = {16383.0f};
  img.active_area = {0, 0, w, h};
  img.default_crop = {0, 0, w, h};
  img.color.color_matrix1 = raw::Mat3::IDENTITY;
  img.color.calibration_illuminant1 = 21;
  img.metadata = m;
  if (!img.metadata.make) img.metadata.make = "Test";
  if (!img.metadata.model) img.metadata.model = "Bayer";
  img.opcodes.list3 = std::move(list3);
  raw::dngwrite::DngOptions opt;
  opt.compression = raw::dngwrite::Compression::Uncompressed;
  opt.exif = true;
  auto bytes = raw::dngwrite::write_dng(img, opt);
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

// bayer_dng writes the scene of w × h pixels, every value times `gain` and
// clipped at white, as an RGGB mosaic of 14 bits in an uncompressed DNG
// taken at `seconds` (EXIF too); with `gain_map` its opcode list 3 holds
// a GainMap of gain 1, which keeps the mosaic from being binned.
inline std::vector<std::uint8_t> bayer_dng(std::uint64_t w, std::uint64_t h, float gain, double seconds,
                                           bool gain_map = false) {
  meta::Metadata m;
  m.exposure_time = seconds;
  m.iso = 100;
  m.f_number = 8.0;
  std::vector<raw::opcodes::Opcode> list3;
  if (gain_map) {
    raw::opcodes::GainMap g;
    g.area = {0, 0, static_cast<std::uint32_t>(h), static_cast<std::uint32_t>(w), 0, 1, 1, 1};
    g.gains = {1.0f};
    list3 = {g};
  }
  return mosaic_dng(scaled(scene(w, h), gain, 1.0f), m, std::move(list3));
}

}  // namespace merge::testing
