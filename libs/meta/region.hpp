// The spatial records of photo metadata: image regions (faces, pets, focus
// areas, bar codes and others) in normalised coordinates, and a position in
// degrees with an optional altitude. The catalog keeps the same regions in
// its descriptive metadata.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "geom/geom.hpp"

namespace meta {

namespace region {
struct Face {
  bool operator==(const Face&) const = default;
};
struct Pet {
  bool operator==(const Pet&) const = default;
};
struct Focus {
  bool operator==(const Focus&) const = default;
};
struct BarCode {
  bool operator==(const BarCode&) const = default;
};
// Other keeps the region-type word of a source that names none of the four
// others (empty when the source gave none).
struct Other {
  std::string text;
  bool operator==(const Other&) const = default;
};
}  // namespace region

// RegionKind is what a region marks, in this order: Face, Pet, Focus,
// BarCode, Other.
using RegionKind = std::variant<region::Face, region::Pet, region::Focus, region::BarCode, region::Other>;

// kind_name is "Face", "Pet", "Focus", "BarCode" or "Other".
std::string_view kind_name(const RegionKind& kind);

// Region is a rectangle of the image in normalised coordinates 0..1,
// (x0, y0) the upper-left and (x1, y1) the lower-right corner.
struct Region {
  geom::Rect rect;
  RegionKind kind = region::Face{};
  std::optional<std::string> name;
  std::optional<std::string> description;

  bool operator==(const Region&) const = default;
};

// Gps is a position: latitude north positive, longitude east positive, in
// decimal degrees; altitude in metres above sea level.
struct Gps {
  double lat = 0.0;
  double lon = 0.0;
  std::optional<double> alt;

  bool operator==(const Gps&) const = default;
};

}  // namespace meta
