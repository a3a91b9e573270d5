// Samsung SRW: the decoder of the uncompressed storages (16-bit words and
// packed 12-bit samples in either bit order), the maker note's keyed level
// tags, the black level of the masked margins and the EXIF picture crop.
// Samsung's compressed storages are refused with their compression named.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "raw/raw.hpp"
#include "tiff/tiff.hpp"

namespace raw::vendor::srw {

using Bytes = std::span<const std::uint8_t>;

[[nodiscard]] std::expected<RawImage, RawError> decode(Bytes bytes, bool info_only);
// keyed restores a maker-note tag's values with the key list (tag 0xA020).
std::optional<std::vector<std::int64_t>> keyed(const tiff::Ifd& note, std::uint16_t tag, int sign);
// masked_black measures the black level in the longest dark margin.
BlackLevel masked_black(std::span<const std::uint16_t> samples, std::size_t width, std::size_t height,
                        const Rect& active, float white);
// picture_crop centres the EXIF picture size in the active area.
Rect picture_crop(const tiff::Tiff& tiff, std::size_t active_width, std::size_t active_height);
// lsb_is_smoother tells whether packed 12-bit rows read least significant
// bit first give the smoother image.
bool lsb_is_smoother(Bytes strip, std::size_t width, std::size_t height);

}  // namespace raw::vendor::srw
