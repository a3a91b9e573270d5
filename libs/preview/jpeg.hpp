// The preview cache's JPEG codec: baseline JPEG, quality 90, chroma 4:2:0,
// alpha dropped; decoding back to 8-bit RGBA with alpha 255.
//
// Both go through libjpeg-turbo for now; the call sites only see these two
// functions, so the program's own encoder can take over behind them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// decode: the image, or none when the bytes are not a complete JPEG the
// decoder reads without complaint.
std::optional<Rgba8Image> decode(std::string_view bytes);

}  // namespace preview::jpeg
