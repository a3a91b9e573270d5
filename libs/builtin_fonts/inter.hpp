// The interface's default face, built into the program: Inter Regular and
// Inter SemiBold, copied from Debian's fonts-inter when the program is
// built. They are the one face that draws whatever is installed; the
// toolkit's text and the watermark's first face both use them. Every
// fallback face is an installed file, read at run time
// (base/font_files.hpp).
#pragma once

#include <cstdint>
#include <span>

namespace builtin_fonts {

// inter_regular: the bytes of Inter-Regular.otf.
std::span<const std::uint8_t> inter_regular();

// inter_semibold: the bytes of Inter-SemiBold.otf.
std::span<const std::uint8_t> inter_semibold();

}  // namespace builtin_fonts
