// The program's icon: a 512 × 512 PNG built into the program, shown by the
// window system for its window.
#pragma once

#include <cstdint>
#include <span>

#include "gui/image.hpp"

namespace ombrevalis::icon {

// png: the icon's PNG file.
std::span<const std::uint8_t> png();
// image: the icon decoded (8-bit sRGB with straight alpha, which is what
// the window system takes); an empty image when it cannot be decoded.
gui::ColorImage image();

}  // namespace ombrevalis::icon
