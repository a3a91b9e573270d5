// Fuzz targets of the image codecs: one per reader, each driving the
// reader's header check, its decoder at full and at reduced size, and the
// parts of it that outside bytes reach directly (the JPEG marker walk, the
// PSD resource blocks, ICC profiles as image, display and proof profiles).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace codecs::fuzz {

enum class Kind { Jpeg, Png, Tiff, WebP, GifBmp, Psd, Icc, Heif, Jxl, Avif };

// kind_named: the kind of a target name ("jpeg", "png", "imagetiff",
// "webp", "gifbmp", "psd", "icc", "heif", "jxl", "avif").
Kind kind_named(std::string_view name);

int run_one(Kind kind, const std::uint8_t* data, std::size_t size);

}  // namespace codecs::fuzz
