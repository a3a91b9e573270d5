// The crop tool's composition guides as polylines in the unit square of
// the crop ((0, 0) its top-left corner), computed with the crop's shown
// proportions so that 45° lines and squares stay true on screen.
//
//   for (const auto& line : paths(CropOverlay::thirds, 0, w, h)) draw(line);
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "ui/state/enums.hpp"

namespace ui::panels::crop_overlay {

using Polyline = std::vector<std::array<float, 2>>;

// paths: the guide `kind` for a crop shown w × h points (each at least
// 0.001); bit 0 of `orient` mirrors the triangle and the spiral left to
// right, bit 1 top to bottom.
std::vector<Polyline> paths(state::CropOverlay kind, std::uint8_t orient, float w, float h);

}  // namespace ui::panels::crop_overlay
