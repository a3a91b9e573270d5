// codecs::tiff_codec: ordinary TIFF files through libtiff over the bytes in
// memory. Only the first image is read; its samples of every width and
// sign are mapped onto 8-bit, 16-bit or float samples, palettes and
// sub-byte samples are expanded, planar data is interleaved, and the ICC
// profile, XMP packet and orientation go with them to
// codecs::convert::finish.
#pragma once

#include <cstdint>
#include <optional>

#include "codecs/convert.hpp"
#include "codecs/decoded.hpp"

namespace codecs::tiff_codec {

[[nodiscard]] std::expected<Dims, Error> header(Bytes data);
[[nodiscard]] std::expected<Decoded, Error> decode(Bytes data, const DecodeOptions& options);

// unpack expands rows of 1, 2 or 4-bit samples (each row starting on a byte)
// to one byte per sample, scaled to 0..255 when `scale` is set.
[[nodiscard]] std::expected<raster::Pixels<std::uint8_t>, Error> unpack(Bytes packed, std::uint64_t width,
                                                                        std::uint64_t height, std::uint64_t spp,
                                                                        std::uint32_t bits, bool scale);
// interleave turns planes (all of sample 0, then of sample 1, ...) into
// pixels; a list too short is returned unchanged.
convert::Raw interleave(convert::Raw samples, std::uint64_t pixels, std::uint64_t spp);
// select_channels keeps the first `keep` of `spp` samples of each pixel; a
// list too short is returned unchanged.
convert::Raw select_channels(convert::Raw samples, std::uint64_t pixels, std::uint64_t spp, std::uint64_t keep);

}  // namespace codecs::tiff_codec
