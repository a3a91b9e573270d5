// codecs::png_codec: PNG files.
//
// header validates the chunk structure without inflating anything; decode
// decodes the first image through libpng (palettes, sub-byte grey and tRNS
// expanded; 16-bit samples kept), collects iCCP, eXIf and XMP, derives a
// declared colour space from cICP, sRGB, gAMA and cHRM, and finishes
// through codecs::convert::finish.
#pragma once

#include "codecs/decoded.hpp"

namespace codecs::png_codec {

[[nodiscard]] std::expected<Dims, Error> header(Bytes data);
[[nodiscard]] std::expected<Decoded, Error> decode(Bytes data, const DecodeOptions& options);

}  // namespace codecs::png_codec
