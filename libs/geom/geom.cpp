/*
 * Implements the basic value types: affine maps, the eight orientations and the text forms,
 * including the one for crops. Orientations are handled as an optional mirror and a number of
 * quarter turns, and map_norm_point applies those two parts; composing orientations and mapping
 * rectangles are both built on it. The orientation code doubles as a table index and as the EXIF
 * value less one, so the enum order matters throughout. Name and code lookups return an empty
 * optional for unknown input.
 */
#include "geom/geom.hpp"

#include <charconv>
#include <cmath>

#include "geom/crop.hpp"
#include "geom/homography.hpp"
#include "geom/internal/text.hpp"

namespace geom {

namespace internal {

std::string num(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, res.ptr);
  // Whole numbers get a decimal part, so 3 prints as "3.0"; a form with an exponent is left alone.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace internal

double Point::dist(const Point& o) const { return std::hypot(x - o.x, y - o.y); }

Affine Affine::rotate_about(double radians, double cx, double cy) {
  const double s = std::sin(radians);
  const double c = std::cos(radians);
  // The translation is the centre minus the turned centre, which makes (cx, cy) map to itself.
  return Affine{{c, s, -s, c, cx - c * cx + s * cy, cy - s * cx - c * cy}};
}

Point Affine::apply(double x, double y) const {
  return {c[0] * x + c[2] * y + c[4], c[1] * x + c[3] * y + c[5]};
}

std::optional<Affine> Affine::inverse() const {
  const double d = c[0] * c[3] - c[2] * c[1];
  if (!std::isfinite(d) || std::abs(d) < 1e-300) return std::nullopt;
  const double r = 1.0 / d;
  // The last two entries are the original translation taken back through the inverted linear part,
  // with its sign reversed.
  Affine inv{{c[3] * r, -c[1] * r, -c[2] * r, c[0] * r, (c[2] * c[5] - c[3] * c[4]) * r,
              (c[1] * c[4] - c[0] * c[5]) * r}};
  // A tiny determinant can pass the test above and still overflow a coefficient.
  for (double v : inv.c) {
    if (!std::isfinite(v)) return std::nullopt;
  }
  return inv;
}

namespace {

// Indexed by the Orientation code; keep it in enum order.
constexpr std::array<std::string_view, 8> kNames = {"Normal",    "FlipH",    "Rotate180",  "FlipV",
                                                    "Transpose", "Rotate90", "Transverse", "Rotate270"};

// NaN-ignoring min and max: the other operand wins over a NaN.
double min_ignoring_nan(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}
double max_ignoring_nan(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

}  // namespace

// The mask keeps the index within the eight names for any value cast to the enum.
std::string_view orientation_name(Orientation o) { return kNames[static_cast<std::size_t>(o) & 7]; }

std::optional<Orientation> orientation_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<Orientation>(i);
  }
  return std::nullopt;
}

std::optional<Orientation> orientation_from_code(int code) {
  if (code < 0 || code > 7) return std::nullopt;
  return static_cast<Orientation>(code);
}

// Tag value 0 becomes -1 and 9 becomes 8, both refused by the code check.
std::optional<Orientation> orientation_from_exif(int value) { return orientation_from_code(value - 1); }

bool orientation_mirrors(Orientation o) {
  switch (o) {
    case Orientation::FlipH:
    case Orientation::FlipV:
    case Orientation::Transpose:
    case Orientation::Transverse:
      return true;
    default:
      return false;
  }
}

// These turns follow the mirror, if there is one. Transpose is a mirror and three turns: (x, y)
// goes to (1-x, y), (1-y, 1-x), (x, 1-y) and finally (y, x).
int orientation_quarter_turns(Orientation o) {
  switch (o) {
    case Orientation::Normal:
    case Orientation::FlipH:
      return 0;
    case Orientation::Rotate90:
    case Orientation::Transverse:
      return 1;
    case Orientation::Rotate180:
    case Orientation::FlipV:
      return 2;
    case Orientation::Transpose:
    case Orientation::Rotate270:
      return 3;
  }
  return 0;
}

// Codes from 4 up are the ones with an odd number of quarter turns.
bool orientation_swaps_dims(Orientation o) { return static_cast<int>(o) >= 4; }

Point map_norm_point(Orientation o, Point p) {
  if (orientation_mirrors(o)) p.x = 1.0 - p.x;
  // One clockwise quarter turn per pass. The mirror must come first, since swapping the two steps
  // gives a different orientation.
  for (int i = 0; i < orientation_quarter_turns(o); ++i) p = Point{1.0 - p.y, p.x};
  return p;
}

Orientation orientation_then(Orientation first, Orientation second) {
  // Two corners tell an orientation.
  const Point a = map_norm_point(second, map_norm_point(first, {0.0, 0.0}));
  const Point b = map_norm_point(second, map_norm_point(first, {1.0, 0.0}));
  // Exact comparison works because the corners only hold 0 and 1. Rotate90 then FlipH sends (0, 0)
  // to (0, 0) and (1, 0) to (0, 1), which is Transpose.
  for (Orientation o : kAllOrientations) {
    if (map_norm_point(o, {0.0, 0.0}) == a && map_norm_point(o, {1.0, 0.0}) == b) return o;
  }
  return Orientation::Normal;
}

Rect map_norm_rect(Orientation o, const Rect& r) {
  const Point a = map_norm_point(o, {r.x0, r.y0});
  const Point b = map_norm_point(o, {r.x1, r.y1});
  // Mapping can swap which corner is smaller, so the edges are sorted again: FlipH takes x from
  // 0.1..0.3 to 0.9 and 0.7, returned as 0.7..0.9.
  return Rect{min_ignoring_nan(a.x, b.x), min_ignoring_nan(a.y, b.y), max_ignoring_nan(a.x, b.x),
              max_ignoring_nan(a.y, b.y)};
}

std::string to_string(const Point& p) { return "Point { x: " + internal::num(p.x) + ", y: " + internal::num(p.y) + " }"; }

std::string to_string(const Rect& r) {
  return "Rect { x0: " + internal::num(r.x0) + ", y0: " + internal::num(r.y0) + ", x1: " + internal::num(r.x1) +
         ", y1: " + internal::num(r.y1) + " }";
}

std::string to_string(Orientation o) { return std::string(orientation_name(o)); }

}  // namespace geom

namespace geom::crop {

// A default crop prints as "CropGeometry { rect: Rect { x0: 0.0, y0: 0.0, x1: 1.0, y1: 1.0 },
// angle: 0.0 }".
std::string to_string(const CropGeometry& c) {
  return "CropGeometry { rect: " + geom::to_string(c.rect) + ", angle: " + internal::num(c.angle) + " }";
}

}  // namespace geom::crop
