// Local work held in the develop settings: masks (shape components plus the
// adjustments applied through them), retouch spots and red-eye corrections.
//
// Plain values: copies share nothing, equality is field by field (IEEE for
// floats, lists element by element, optionals both absent or both equal).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "develop/segmask.hpp"
#include "geom/geom.hpp"

namespace develop::settings {

using geom::Point;

// How a component combines with the mask built so far (m) from its own
// value (c): add max(m, c), subtract m × (1 − c), intersect m × c.
enum class MaskOp : std::uint8_t { Add, Subtract, Intersect };

struct BrushStroke {
  std::vector<Point> points;
  // Brush radius as a fraction of the long edge.
  double size = 0.03;
  double feather = 50.0;
  double flow = 100.0;
  double density = 100.0;
  bool erase = false;
  bool auto_mask = false;
  bool operator==(const BrushStroke&) const = default;
};

// The thirteen shape kinds, in their declared order.
namespace shape {
struct Brush {
  std::vector<BrushStroke> strokes;
  bool operator==(const Brush&) const = default;
};
struct Linear {
  Point start;
  Point end;
  bool operator==(const Linear&) const = default;
};
struct Radial {
  Point center;
  double rx = 0.0;
  double ry = 0.0;
  double angle = 0.0;
  double feather = 0.0;
  bool invert = false;
  bool operator==(const Radial&) const = default;
};
struct ColorRange {
  // OkLab samples (L, a, b).
  std::vector<std::array<double, 3>> samples;
  double refine = 0.0;
  bool operator==(const ColorRange&) const = default;
};
struct LuminanceRange {
  double lo = 0.0;
  double hi = 0.0;
  double lo_feather = 0.0;
  double hi_feather = 0.0;
  bool operator==(const LuminanceRange&) const = default;
};
struct DepthRange {
  double lo = 0.0;
  double hi = 0.0;
  double feather = 0.0;
  bool operator==(const DepthRange&) const = default;
};
struct Subject {
  bool operator==(const Subject&) const = default;
};
struct Sky {
  bool operator==(const Sky&) const = default;
};
struct Background {
  bool operator==(const Background&) const = default;
};
struct Object {
  std::vector<Point> hint;
  std::vector<Point> exclude;
  std::optional<segmask::SegMask> seg;
  std::vector<segmask::SegMask> detail;
  double edge = 0.0;
  bool operator==(const Object&) const = default;
};
struct Prompt {
  std::string text;
  std::optional<segmask::SegMask> seg;
  std::vector<segmask::SegMask> detail;
  double edge = 0.0;
  bool operator==(const Prompt&) const = default;
};
struct People {
  std::uint32_t person = 0;
  std::vector<std::string> parts;
  bool operator==(const People&) const = default;
};
struct Landscape {
  // JSON key "class".
  std::string class_name;
  bool operator==(const Landscape&) const = default;
};
}  // namespace shape

// MaskShape: one of the thirteen kinds; the variant index is the kind's
// position in the declared order.
using MaskShapeKind = std::variant<shape::Brush, shape::Linear, shape::Radial, shape::ColorRange,
                                   shape::LuminanceRange, shape::DepthRange, shape::Subject, shape::Sky,
                                   shape::Background, shape::Object, shape::Prompt, shape::People,
                                   shape::Landscape>;

struct MaskShape {
  MaskShapeKind kind;

  MaskShape() = default;
  template <class T>
    requires std::is_constructible_v<MaskShapeKind, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, MaskShape>)
  MaskShape(T&& v) : kind(std::forward<T>(v)) {}

  // kind_name is the JSON "kind" value ("brush", "radial", ...).
  std::string_view kind_name() const;
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&kind);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&kind);
  }
  bool operator==(const MaskShape&) const = default;
};

// The thirteen kind names in declared order.
inline constexpr std::array<std::string_view, 13> kMaskShapeKinds = {
    "brush",  "linear", "radial",     "colorRange", "luminanceRange", "depthRange", "subject",
    "sky",    "background", "object", "prompt",     "people",         "landscape"};

struct MaskComponent {
  // Absent means the component has no name of its own; an empty text is a
  // present (empty) name.
  std::optional<std::string> name;
  MaskOp op = MaskOp::Add;
  bool invert = false;
  MaskShape shape;
  bool operator==(const MaskComponent&) const = default;
};

// The adjustments applied through a mask: all 0 except amount 100.
struct LocalAdjustments {
  double temp = 0.0;
  double tint = 0.0;
  double exposure = 0.0;
  double contrast = 0.0;
  double highlights = 0.0;
  double shadows = 0.0;
  double whites = 0.0;
  double blacks = 0.0;
  double texture = 0.0;
  double clarity = 0.0;
  double dehaze = 0.0;
  double hue = 0.0;
  double saturation = 0.0;
  double sharpness = 0.0;
  double noise = 0.0;
  double moire = 0.0;
  double defringe = 0.0;
  double color_hue = 0.0;
  double color_sat = 0.0;
  double amount = 100.0;
  bool operator==(const LocalAdjustments&) const = default;
};

struct Mask {
  std::uint32_t id = 0;
  std::string name = "Mask 1";
  bool visible = true;
  bool invert = false;
  std::vector<MaskComponent> components;
  LocalAdjustments adjust;
  // Edge refinement 0..100; 0 is off.
  double refine = 0.0;
  bool operator==(const Mask&) const = default;
};

enum class SpotMode : std::uint8_t { Remove, Heal, Clone, Fill };

struct Spot {
  SpotMode mode = SpotMode::Remove;
  std::vector<Point> points;
  double size = 0.02;
  double feather = 50.0;
  double opacity = 100.0;
  // Offset from the target to the source; absent = found automatically.
  std::optional<Point> source_offset;
  bool operator==(const Spot&) const = default;
};

struct RedEye {
  Point center;
  double rx = 0.0;
  double ry = 0.0;
  double pupil_size = 50.0;
  double darken = 50.0;
  bool pet = false;
  // Offset from the pupil centre in pupil radii; absent = no catchlight.
  std::optional<Point> catchlight;
  bool operator==(const RedEye&) const = default;
};

// Diagnostic text form ("Remove", "Heal", "Clone", "Fill").
std::string to_string(SpotMode mode);

}  // namespace develop::settings
