// codecs::psd: the program's own reader of Photoshop documents (classic and
// large format). Only the merged image after the layers is read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codecs/decoded.hpp"
#include "codecs/encode.hpp"

namespace codecs::psd {

[[nodiscard]] std::expected<Dims, Error> header(Bytes data);
[[nodiscard]] std::expected<Decoded, Error> decode(Bytes data, const DecodeOptions& options);

struct Resources {
  std::optional<std::vector<std::uint8_t>> icc;
  std::optional<std::vector<std::uint8_t>> exif;
  std::optional<std::string> xmp;
};

// resources reads the ICC (1039), EXIF (1058) and XMP (1060) blocks of an
// image-resources section; never fails.
Resources resources(Bytes section);

// unpackbits decodes one PackBits row into `row`; "RLE row overruns its
// width" when the output would pass the row's end.
[[nodiscard]] std::expected<void, Error> unpackbits(Bytes compressed, std::span<std::uint8_t> row);

// ---- writing

// encode writes a flat version 1 document: RGB (3 or 4 channels in) or grey
// (1 or 2), 8-bit run-length or 16-bit raw, alpha not written, with the
// resolution, ICC, EXIF and XMP as image resources.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> encode(const encode::EncodeImage& image,
                                                                     const encode::EncodeMeta& meta);

// resource_section appends one image resource block.
void resource_section(std::vector<std::uint8_t>& out, std::uint16_t id, std::span<const std::uint8_t> data);

// packbits compresses one row.
std::vector<std::uint8_t> packbits(std::span<const std::uint8_t> row);

}  // namespace codecs::psd
