// Dragging the nine handles of the crop overlay, freely or with a locked
// aspect ratio.
//
// drag_crop is a pure function of the crop at the start of the gesture and
// the pointer's start and current positions, so a caller that passes the
// same start for every pointer move gets a result that does not depend on
// the moves in between. Every search has a fixed number of steps: a drag
// costs a bounded amount of work per pointer event.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "geom/crop.hpp"

namespace geom::crop_drag {

// CropHandle: codes 0 … 3 are the corners, 4 … 7 the edges, 8 moves the
// whole rectangle.
enum class CropHandle : std::uint8_t {
  TopLeft = 0,
  TopRight = 1,
  BottomRight = 2,
  BottomLeft = 3,
  Top = 4,
  Right = 5,
  Bottom = 6,
  Left = 7,
  Move = 8,
};

// handle_from_name matches "topLeft", "topRight", "bottomRight",
// "bottomLeft", "top", "right", "bottom", "left" or "move" exactly.
std::optional<CropHandle> handle_from_name(std::string_view name);
std::string_view handle_name(CropHandle h);

// bisect_range: 1 when fits(1); otherwise the lower end after 48 halvings of
// [0, 1] (the midpoint becomes the lower end when it fits).
double bisect_range(const std::function<bool(double)>& fits);

// drag_crop: the crop after dragging `handle` from `from` to `to` (both
// normalised to the frame) on a W × H image, optionally keeping `ratio`
// (width ÷ height in pixels). Invalid input returns `start` unchanged.
crop::CropGeometry drag_crop(const crop::CropGeometry& start, CropHandle handle, Point from, Point to, double W,
                             double H, std::optional<double> ratio);

}  // namespace geom::crop_drag
