// The DNG writer: a raw image, or a rendered RGB float image, as the bytes
// of a DNG file (DNGVersion 1.4, one IFD holding the raw image, metadata in
// the XMP tag and, when asked for, an EXIF directory). Tiles are coded in parallel on the pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "color/space.hpp"
#include "meta/metadata.hpp"
#include "raw/raw.hpp"
#include "tiff/tiff.hpp"

namespace raw::dngwrite {

enum class Compression : std::uint8_t { Uncompressed = 0, LosslessJpeg = 1, Deflate = 2 };

struct DngOptions {
  std::optional<std::string> xmp;  // none: built from the image's metadata
  // software: the Software tag (none: the writer's own name);
  // description: an ImageDescription tag (none: no tag).
  std::optional<std::string> software;
  std::optional<std::string> description;
  // exif: an EXIF directory (dates, exposure, lens) and a GPS directory
  // (the position) from the image's metadata beside the XMP, for readers
  // that look for them there.
  bool exif = false;
  Compression compression = Compression::LosslessJpeg;
  bool half_float = false;  // float samples under Deflate stored as half floats
  // Integer samples under Deflate go as 16-bit integers with horizontal
  // differencing; deflate_as_float writes them as 32-bit floats of the same
  // values instead, the only Deflate raw data darktable and RawTherapee read.
  bool deflate_as_float = false;
  std::uint32_t tile_size = 256;
  tiff::ByteOrder byte_order = tiff::ByteOrder::Little;
};

// dng_color: the colour data write_dng gives a raw: its own; where it has
// only a second colour matrix, that one (with its forward matrix and
// calibration) in the first slot; where it has none, a colour raw gets the
// built-in camera table's matrices, else the sRGB primaries under D65 —
// what the program develops such a raw with.
ColorData dng_color(const RawImage& image);

// write_dng writes a raw image as a DNG file.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, RawError> write_dng(const RawImage& image,
                                                                           const DngOptions& options);

// write_rendered_dng wraps a rendered linear RGB image (three floats per
// pixel, row-major) in a linear DNG with half-float deflate tiles.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, RawError> write_rendered_dng(
    std::size_t width, std::size_t height, std::span<const float> samples, const color::RgbSpace& space,
    const meta::Metadata& metadata, std::optional<std::string> xmp);

// unique_camera_model builds UniqueCameraModel from make and model.
std::string unique_camera_model(const std::string& make, const std::string& model);

// srat_mat: a matrix as nine signed rationals, row by row.
std::vector<tiff::SRational> srat_mat(const Mat3& m);
// rat_vec: values as unsigned rationals.
std::vector<tiff::URational> rat_vec(std::span<const double> values);

// half_bits converts a float to IEEE half precision (nearest, ties to even).
std::uint16_t half_bits(float value);

}  // namespace raw::dngwrite
