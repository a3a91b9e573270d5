// codecs::psd: the program's own reader of Photoshop documents (classic and
// large format). Only the merged image after the layers is read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codecs/decoded.hpp"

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

}  // namespace codecs::psd
