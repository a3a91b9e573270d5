// Region: one marked area of a photo (a face with the person's name, a pet,
// a focus area, a bar code or another kind), as the XMP region schema and
// the catalog's metadata record hold it.
//
// Header-only, so that the catalog can keep regions without linking the
// metadata readers. Equality compares the rectangle under IEEE rules, the
// kind (for Other its text too), and name and description (both absent or
// both equal). The JSON form is written and read with the catalog's records:
// {"rect":{"x0":…,"y0":…,"x1":…,"y1":…},"kind":"Face","name":…,"description":…}
// with the kind "Face", "Pet", "Focus", "BarCode" or {"Other":"text"}.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "geom/geom.hpp"

namespace meta {

// The kinds of a region; Other keeps the source's own word.
struct RegionFace {
  bool operator==(const RegionFace&) const = default;
};
struct RegionPet {
  bool operator==(const RegionPet&) const = default;
};
struct RegionFocus {
  bool operator==(const RegionFocus&) const = default;
};
struct RegionBarCode {
  bool operator==(const RegionBarCode&) const = default;
};
struct RegionOther {
  std::string text;
  bool operator==(const RegionOther&) const = default;
};

struct RegionKind {
  std::variant<RegionFace, RegionPet, RegionFocus, RegionBarCode, RegionOther> value;

  static RegionKind face() { return {RegionFace{}}; }
  static RegionKind pet() { return {RegionPet{}}; }
  static RegionKind focus() { return {RegionFocus{}}; }
  static RegionKind bar_code() { return {RegionBarCode{}}; }
  static RegionKind other(std::string text) { return {RegionOther{std::move(text)}}; }

  bool is_face() const { return std::holds_alternative<RegionFace>(value); }
  bool operator==(const RegionKind&) const = default;
};

struct Region {
  geom::Rect rect;
  RegionKind kind;
  std::optional<std::string> name;
  std::optional<std::string> description;
  bool operator==(const Region&) const = default;
};

}  // namespace meta
