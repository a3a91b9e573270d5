// Olympus ORF: the decoder of the camera's uncompressed raw layouts (16-bit
// words, 12-bit blocks of ten, 12-bit little-endian 32-bit words and the
// interlaced 12-bit fields), its maker-note levels, crop and white balance,
// and the preview range the maker note points to. The camera's compressed
// coding is refused.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "raw/raw.hpp"
#include "tiff/image.hpp"
#include "tiff/makernote.hpp"
#include "tiff/tiff.hpp"

namespace raw::vendor::orf {

using Bytes = std::span<const std::uint8_t>;

// maker_note reads the Olympus maker note of the EXIF IFD.
std::optional<tiff::makernote::MakerNote> maker_note(Bytes bytes, const tiff::Tiff& tiff);

// sub_ifd reads a maker-note sub-IFD: inside the tag's value when it is a
// byte string, else at the tag's first value counted from the note's base.
std::optional<tiff::Ifd> sub_ifd(Bytes bytes, const tiff::makernote::MakerNote& note, std::uint16_t tag);

// unpack_row_le32_msb rewrites a row of little-endian 32-bit words (the last
// one possibly short) most significant byte first.
std::vector<std::uint8_t> unpack_row_le32_msb(Bytes row);

// Samples is what the layout step gives: the samples (empty when skipped),
// their bit depth and whether the interlaced layout was read.
struct Samples {
  raw::Samples<std::uint16_t> data;
  std::uint32_t bits = 12;
  bool interlaced = false;
};

// read_samples picks the layout from the strip sizes and unpacks it; `skip`
// leaves the packed layouts unread after their checks.
[[nodiscard]] std::expected<Samples, RawError> read_samples(Bytes bytes, const tiff::image::ImageInfo& info,
                                                            tiff::ByteOrder order, bool skip);

}  // namespace raw::vendor::orf
