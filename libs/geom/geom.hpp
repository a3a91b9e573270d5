// Geometry shared by settings, commands, the user interface, the pipeline and
// merges: points, rectangles, affine maps and the eight image orientations.
//
// Image conventions throughout: x grows to the right, y downwards; normalised
// coordinates run from 0 to 1 across an image with (0, 0) its top-left corner.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace geom {

struct Point {
  double x = 0.0;
  double y = 0.0;

  // dist is the Euclidean distance, hypot(a.x - b.x, a.y - b.y).
  double dist(const Point& other) const;
  bool operator==(const Point&) const = default;
};

// Rect holds its left, top, right and bottom edges; it enforces no order.
struct Rect {
  double x0 = 0.0;
  double y0 = 0.0;
  double x1 = 0.0;
  double y1 = 0.0;
  bool operator==(const Rect&) const = default;
};

// Affine maps (x, y) to (c0·x + c2·y + c4, c1·x + c3·y + c5).
struct Affine {
  std::array<double, 6> c{1.0, 0.0, 0.0, 1.0, 0.0, 0.0};

  static Affine identity() { return Affine{}; }
  // rotate_about turns by `radians` about (cx, cy); with y down a positive
  // angle turns clockwise on screen.
  static Affine rotate_about(double radians, double cx, double cy);

  Point apply(double x, double y) const;
  // inverse is absent when the determinant is not finite or below 1e-300 in
  // magnitude, or when any coefficient of the result is not finite.
  std::optional<Affine> inverse() const;
  bool operator==(const Affine&) const = default;
};

// Orientation: the eight image orientations in EXIF order (tag value = code
// + 1). Each is an optional horizontal mirror followed by clockwise quarter
// turns.
enum class Orientation : std::uint8_t {
  Normal = 0,
  FlipH = 1,
  Rotate180 = 2,
  FlipV = 3,
  Transpose = 4,
  Rotate90 = 5,
  Transverse = 6,
  Rotate270 = 7,
};

inline constexpr std::array<Orientation, 8> kAllOrientations = {
    Orientation::Normal,    Orientation::FlipH,    Orientation::Rotate180,  Orientation::FlipV,
    Orientation::Transpose, Orientation::Rotate90, Orientation::Transverse, Orientation::Rotate270};

// orientation_name is the value's name ("Normal", "FlipH", ...).
std::string_view orientation_name(Orientation o);
// orientation_from_name matches a name exactly, with case.
std::optional<Orientation> orientation_from_name(std::string_view name);
// orientation_from_code takes a code 0..7.
std::optional<Orientation> orientation_from_code(int code);
// orientation_from_exif takes the EXIF tag value 1..8.
std::optional<Orientation> orientation_from_exif(int value);
// orientation_mirrors says whether the orientation mirrors before turning.
bool orientation_mirrors(Orientation o);
// orientation_quarter_turns is the number of clockwise quarter turns.
int orientation_quarter_turns(Orientation o);
// orientation_swaps_dims says whether width and height exchange.
bool orientation_swaps_dims(Orientation o);
// map_norm_point maps a normalised point of the stored image to where it
// lies in the oriented (displayed) image.
Point map_norm_point(Orientation o, Point p);
// orientation_then: the one orientation that turns as `first` and then
// `second` do (a file's own orientation, then the user's turn of it).
Orientation orientation_then(Orientation first, Orientation second);
// map_norm_rect maps both corners and spans the result (NaN operands of the
// min/max are ignored).
Rect map_norm_rect(Orientation o, const Rect& r);

// Diagnostic text forms.
std::string to_string(const Point& p);
std::string to_string(const Rect& r);
std::string to_string(Orientation o);

}  // namespace geom
