// The crop of a photo: a normalised rectangle and a straighten angle.
#pragma once

#include <string>

#include "geom/geom.hpp"

namespace geom::crop {

struct CropGeometry {
  Rect rect{0.0, 0.0, 1.0, 1.0};
  // Straighten angle in degrees.
  double angle = 0.0;
  bool operator==(const CropGeometry&) const = default;
};

std::string to_string(const CropGeometry& c);

}  // namespace geom::crop
