// Sony ARW (and the SR2 and rebadged files that share its structure): the
// decoder, its strip layouts (uncompressed, packed 12-bit, curve-compressed),
// its lossless and YCbCr tiles, the scrambled SR2 private data and maker-note
// white balance, and the lens distortion table. ARW6 strips are in
// raw/vendor/arw6.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "raw/kelvin_presets.hpp"
#include "raw/opcodes.hpp"
#include "raw/raw.hpp"
#include "tiff/image.hpp"
#include "tiff/makernote.hpp"
#include "tiff/tiff.hpp"

namespace raw::vendor::sr2 {

using Bytes = std::span<const std::uint8_t>;

// SubIfd is the descrambled SR2 sub-IFD: a copy of its bytes, the file offset
// its value offsets count from, and the file's byte order.
struct SubIfd {
  std::vector<std::uint8_t> bytes;
  std::uint64_t base = 0;
  tiff::ByteOrder order = tiff::ByteOrder::Little;

  // load finds the private IFD through IFD0's DNGPrivateData and descrambles
  // its sub-IFD; none when any piece is missing or out of bounds.
  static std::optional<SubIfd> load(Bytes file, const tiff::Ifd& ifd0, tiff::ByteOrder order);
  // decrypt_keyed descrambles bytes that sat at file offset `base`.
  static SubIfd decrypt_keyed(Bytes scrambled, std::uint64_t base, tiff::ByteOrder order, std::uint32_t key);

  // shorts reads a SHORT or SSHORT tag as doubles; none when absent, of
  // another type or out of bounds.
  std::optional<std::vector<double>> shorts(std::uint16_t tag) const;
};

}  // namespace raw::vendor::sr2

namespace raw::vendor::arw {

using Bytes = std::span<const std::uint8_t>;
using Curve = std::array<std::uint16_t, 2048>;

[[nodiscard]] std::expected<RawImage, RawError> decode(Bytes bytes, bool info_only);

// raw_ifd is the CFA-like IFD with the largest area (the later one on ties).
const tiff::Ifd* raw_ifd(const tiff::Tiff& tiff);
// is_quad_tiled: compression-7 tiles holding lossless JPEG frames of 2x2
// mosaic blocks.
bool is_quad_tiled(Bytes bytes, const tiff::image::ImageInfo& info);
// dng_default_crop reads DefaultCropOrigin and DefaultCropSize.
std::optional<Rect> dng_default_crop(const tiff::Ifd& raw, std::size_t width, std::size_t height);
// default_crop: the DNG crop, else the maker note's full image size, else
// the whole image.
Rect default_crop(const tiff::Ifd& raw, const tiff::Ifd* maker_note,
                  std::optional<std::pair<std::uint64_t, std::uint64_t>> exif_size, std::size_t width,
                  std::size_t height, bool packed);

// Strip layouts.
Curve code_curve(std::span<const std::uint64_t> points);
// (It ends early, "cancelled" or past its processor time, saying so.)
std::expected<void, RawError> decode_curve_strip(Bytes strip, std::size_t width, std::size_t height,
                                                 const Curve& curve, std::span<std::uint16_t> out);
void unpack_packed12_strip(Bytes strip, std::size_t width, std::size_t height, std::span<std::uint16_t> out);
tiff::ByteOrder word16_order(Bytes strip, std::uint32_t bits, tiff::ByteOrder file_order);

// Tiles.
[[nodiscard]] std::expected<raw::Samples<std::uint16_t>, RawError> read_quad_tiles(Bytes bytes,
                                                                                  const tiff::image::ImageInfo& info);
[[nodiscard]] std::expected<raw::Samples<std::uint16_t>, RawError> read_ycbcr_tiles(
    Bytes bytes, const tiff::image::ImageInfo& info, const tiff::Ifd& raw, bool info_only);

// SR2 and maker-note values.
std::optional<float> sr2_black_levels(const sr2::SubIfd& sub);
std::optional<kelvin_presets::KelvinPresets> sr2_kelvin_presets(const sr2::SubIfd& sub);
// tag2010_wb reads the substituted levels of the maker note's 0x2010 block at
// the offset of the model's group.
std::optional<std::array<float, 3>> tag2010_wb(const tiff::makernote::MakerNote& note, std::string_view model);
// rggb_levels / grbg_levels turn four levels into multipliers (r, 1, b).
std::optional<std::array<float, 3>> rggb_levels(std::span<const double> levels);
std::optional<std::array<float, 3>> grbg_levels(std::span<const double> levels);
// sr2_crop reads left, top, right, bottom.
std::optional<Rect> sr2_crop(std::span<const double> values, std::size_t width, std::size_t height);
// unscramble is the inverse of the maker-note byte substitution.
std::uint8_t unscramble(std::uint8_t b);

}  // namespace raw::vendor::arw

namespace raw::vendor::arw_lens {

// distortion fits the raw IFD's radial scale table (ILCE-7RM4A only) with
// one DNG WarpRectilinear opcode for the given crop of the image.
std::optional<opcodes::Opcode> distortion(std::string_view model, const tiff::Ifd& raw, const Rect& image,
                                          const Rect& crop);
// solve4 solves a 4x4 system by Gaussian elimination with partial pivoting.
std::optional<std::array<double, 4>> solve4(std::array<std::array<double, 4>, 4>& a, std::array<double, 4>& b);

}  // namespace raw::vendor::arw_lens
