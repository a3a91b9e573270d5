/*
 * Saves a merged scene-linear RGB image as an in-memory DNG. One factor for the whole image pulls
 * its peak below white, and the same factor, turned into stops, is added to the baseline exposure
 * so that a developer restores the brightness. The samples and that exposure must therefore come
 * from the same scale, which is why linear_record computes it once and uses it for both.
 * write_linear_dng rejects empty images first, then passes the finished record to the DNG writer.
 */
#include "merge/output.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/parallel.hpp"
#include "color/space.hpp"
#include "raw/dngwrite.hpp"

namespace merge::output {

// A colour that came from a raw file is copied with its own tags. Otherwise the tags are built
// from the RGB to XYZ (D50) matrix, and rgb() is dereferenced unchecked, so a colour without raw
// data must hold that matrix.
raw::ColorData color_data(const frame::FrameColor& color) {
  if (const raw::ColorData* d = color.raw()) {
    raw::ColorData out = *d;
    out.look.gain_table.reset();
    return out;
  }
  const raw::Mat3& m = *color.rgb();
  // Moves the white from D50 to D65, because the colour matrix must be given for the illuminant
  // named below, 21, which is D65 in EXIF.
  const raw::Mat3 a = color::bradford(color::Xy{0.3457, 0.3585}, color::Xy{0.3127, 0.329}).mul(m);
  raw::ColorData out;
  const double det = a.det();
  // The entries of m are tested as well as det, since m itself, not the adapted a, is stored as
  // the forward matrix.
  bool finite = std::isfinite(det);
  for (const auto& row : m.m) {
    for (double v : row) finite = finite && std::isfinite(v);
  }
  out.color_matrix1 = std::fabs(det) < 1e-300 || !std::isfinite(det) ? raw::Mat3::IDENTITY : a.inverse();
  out.calibration_illuminant1 = 21;
  // A singular or non-finite matrix carries no forward matrix: a zero one
  // would render black.
  if (finite && std::fabs(det) >= 1e-300) out.forward_matrix1 = m;
  out.as_shot_neutral = std::array<double, 3>{1.0, 1.0, 1.0};
  out.baseline_exposure = 0.0;
  return out;
}

namespace {

// kPiece: the pixels one task of the passes below takes at a time.
constexpr std::size_t kPiece = 1 << 16;

}  // namespace

// Never brightens: a peak of 3.8 gives 0.25, while 0.5 gives 1. The search starts at 0, so an
// empty or wholly negative image also gives 1.
float headroom_scale(const raster::Image<raster::Rgb>& image) {
  // The largest finite value of each piece, then of the pieces (the same
  // value in any order).
  const std::size_t n = image.pixels.size(), pieces = (n + kPiece - 1) / kPiece;
  std::vector<float> largest(pieces, 0.0f);
  base::parallel_for_each(pieces, [&](std::size_t piece) {
    float c = 0.0f;
    // The minimum shortens the last piece: 100000 pixels make two pieces, the second ending at
    // pixel 99999.
    for (std::size_t i = piece * kPiece; i < std::min(n, (piece + 1) * kPiece); ++i)
      for (float v : image.pixels[i])
        if (std::isfinite(v) && v > c) c = v;
    largest[piece] = c;
  });
  float c = 0.0f;
  for (const float v : largest) c = std::max(c, v);
  return c > 0.95f ? 0.95f / c : 1.0f;
}

raw::RawImage linear_record(const raster::Image<raster::Rgb>& image, const frame::FrameColor& color,
                            std::uint8_t orientation, const meta::Metadata& metadata, SampleFormat format,
                            double baseline_exposure, std::span<const raw::opcodes::Opcode> lens_ops) {
  const float scale = headroom_scale(image);
  raw::RawImage img;
  img.color = color_data(color);
  // Replaces whatever color_data set. A scale of 0.25 adds log2(4) = 2 stops.
  img.color.baseline_exposure = baseline_exposure + std::log2(1.0 / static_cast<double>(scale));
  const std::size_t n = image.pixels.size() * 3;
  if (format == SampleFormat::UInt16) {
    raw::Samples<std::uint16_t> data(n);
    base::parallel_for(image.pixels.size(), kPiece, [&](std::size_t a, std::size_t b) {
      for (std::size_t i = a; i < b; ++i) {
        for (std::size_t c = 0; c < 3; ++c) {
          const float v = image.pixels[i][c];
          std::uint16_t s = 0;
          // Infinities and NaN become black; converting them to an integer would be undefined.
          if (std::isfinite(v)) {
            const float q = std::round(std::max(v * scale, 0.0f) * 65535.0f);
            s = static_cast<std::uint16_t>(std::clamp(q, 0.0f, 65535.0f));
          }
          data[i * 3 + c] = s;
        }
      }
    });
    img.data = std::move(data);
    img.white_level = {65535.0f};
    img.bits_per_sample = 16;
  } else {
    raw::Samples<float> data(n);
    base::parallel_for(image.pixels.size(), kPiece, [&](std::size_t a, std::size_t b) {
      for (std::size_t i = a; i < b; ++i) {
        for (std::size_t c = 0; c < 3; ++c) {
          const float v = image.pixels[i][c];
          data[i * 3 + c] = std::isfinite(v) ? std::max(v * scale, 0.0f) : 0.0f;
        }
      }
    });
    img.data = std::move(data);
    img.white_level = {1.0f};
    // Float16 samples are still held as 32-bit floats here; write_linear_dng asks the writer for
    // halves through half_float.
    img.bits_per_sample = format == SampleFormat::Float16 ? 16 : 32;
  }
  img.metadata = metadata;
  // Must follow the metadata copy, which would otherwise bring back the source's size and
  // orientation.
  img.metadata.width = static_cast<std::uint32_t>(image.width);
  img.metadata.height = static_cast<std::uint32_t>(image.height);
  img.metadata.orientation = orientation;
  img.black_level = raw::BlackLevel::uniform(0.0f);
  // DNG applies list 3 after demosaicing, which fits samples that already have three channels.
  img.opcodes.list3.assign(lens_ops.begin(), lens_ops.end());
  img.width = image.width;
  img.height = image.height;
  img.samples_per_pixel = 3;
  img.active_area = {0, 0, image.width, image.height};
  img.default_crop = {0, 0, image.width, image.height};
  img.format = raw::RawFormat::Dng;
  img.orientation = orientation;
  return img;
}

std::expected<std::vector<std::uint8_t>, MergeError> write_linear_dng(const raster::Image<raster::Rgb>& image,
                                                                      const frame::FrameColor& color,
                                                                      std::uint8_t orientation,
                                                                      const meta::Metadata& metadata,
                                                                      SampleFormat format, double baseline_exposure,
                                                                      std::span<const raw::opcodes::Opcode> lens_ops) {
  if (image.width == 0 || image.height == 0) return std::unexpected(MergeError::write("empty image"));
  const raw::RawImage img = linear_record(image, color, orientation, metadata, format, baseline_exposure, lens_ops);
  raw::dngwrite::DngOptions opt;
  opt.compression = raw::dngwrite::Compression::Deflate;
  opt.tile_size = 256;
  opt.half_float = format == SampleFormat::Float16;
  opt.software = metadata.software;
  opt.description = metadata.caption;
  // Raw developers read the capture date and exposure from EXIF, not XMP.
  opt.exif = true;
  auto bytes = raw::dngwrite::write_dng(img, opt);
  if (!bytes) return std::unexpected(MergeError::write(bytes.error().message()));
  return std::move(*bytes);
}

}  // namespace merge::output
