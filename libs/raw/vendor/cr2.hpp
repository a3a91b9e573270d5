// Canon CR2: the lossless JPEG mosaic cut into vertical slices, the levels
// and white balance the file and its pixels give, and the sRAW variant (a
// subsampled YCbCr picture converted to RGB with chroma gains fitted to the
// file's own RGB preview).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "raw/raw.hpp"
#include "tiff/makernote.hpp"
#include "tiff/tiff.hpp"

namespace raw::vendor::cr2 {

using Bytes = std::span<const std::uint8_t>;

[[nodiscard]] std::expected<RawImage, RawError> decode(Bytes bytes, bool info_only);
// raw_ifd: the fourth IFD of a chain of more than three, else the last with
// the slice tag 50752.
const tiff::Ifd* raw_ifd(const tiff::Tiff& tiff);
std::optional<Cfa> cfa_from_tag(std::optional<std::uint64_t> code);
// masked_columns is the column range left of the active area judged black.
std::pair<std::size_t, std::size_t> masked_columns(std::span<const std::uint16_t> samples, std::size_t width,
                                                   const Rect& active, float white);
// words reads a maker-note value as 16-bit words.
std::vector<std::uint64_t> words(const tiff::Value& value, tiff::ByteOrder order);
// white_balance reads the colour data, else the white-balance table.
std::optional<std::array<float, 3>> white_balance(const tiff::makernote::MakerNote& note);
// active_area reads the maker note's sensor geometry for a picture.
Rect active_area(const std::optional<tiff::makernote::MakerNote>& note, std::size_t width, std::size_t height);

}  // namespace raw::vendor::cr2

namespace raw::vendor::cr2::sraw {

struct Planes {
  std::vector<std::uint16_t> y, cb, cr;
  std::size_t width = 0, height = 0, v = 1;

  // to_rgb converts with the chroma gains kr (for Cr) and kb (for Cb).
  raw::Samples<std::uint16_t> to_rgb(float kr, float kb) const;
};

struct Preview {
  raw::Samples<std::uint16_t> samples;  // R, G, B
  std::size_t width = 0, height = 0;
};

[[nodiscard]] std::expected<RawImage, RawError> decode(const tiff::Tiff& tiff, const tiff::Ifd& raw, Bytes stream,
                                                      Bytes file, bool info_only);
std::optional<Preview> read_preview(const tiff::Tiff& tiff, Bytes file);
std::optional<std::pair<float, float>> fit_gains(const Planes& planes, const Rect& area, const Preview& preview);

}  // namespace raw::vendor::cr2::sraw
