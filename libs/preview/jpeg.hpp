// The preview cache's JPEG codec: baseline JPEG, quality 90, chroma 4:2:0,
// alpha dropped; decoding back to 8-bit sRGB RGBA with alpha 255.
//
// Decoding goes through the image codecs (codecs::decode_jpeg_with_fallback):
// corrupt data the decoder steps over is no failure, CMYK and YCCK files
// are converted, embedded profiles are honoured, and a size box decodes at
// a reduced DCT scale. Encoding goes through libjpeg-turbo for now; the
// call sites only see these functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "raster/image.hpp"

namespace preview::jpeg {

using Rgba8Image = raster::Image<raster::Rgba8>;

// kMaxSide: the largest width or height that is encoded.
inline constexpr std::uint64_t kMaxSide = 65'535;
// kMaxPixels: decoding refuses larger images before allocating.
inline constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 28;

// encode: the JPEG bytes, or none for an empty image, a side above
// kMaxSide or an encoder failure.
std::optional<std::string> encode(const Rgba8Image& image);

// decode: the image in sRGB, or none when the bytes are not a JPEG the
// decoder can read. With `box` (width, height) the image is reduced to fit
// inside it, decoding at 1/2, 1/4 or 1/8 scale where that is enough. The
// EXIF orientation is not applied.
std::optional<Rgba8Image> decode(std::string_view bytes,
                                 std::optional<std::pair<std::uint32_t, std::uint32_t>> box = std::nullopt);

// complete: the bytes are a whole JPEG, ending with its end-of-image marker
// (the cache drops files cut short).
bool complete(std::string_view bytes);

}  // namespace preview::jpeg
