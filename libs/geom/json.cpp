/*
 * Describes the geometry types to the JSON layer, with one json_describe overload per tag type.
 * Points, rectangles and crops list their fields, orientations their names, and a homography is
 * passed through as its array.
 */
#include "geom/json.hpp"

namespace geom {

const json::Record<Point>& json_describe(json::tag<Point>) {
  // Built on the first call and kept for the whole run, so the returned reference stays valid. The
  // field order counts: it is the order in the written text and in the array form.
  static const auto r = json::Record<Point>("Point").field("x", &Point::x).field("y", &Point::y);
  return r;
}

const json::Record<Rect>& json_describe(json::tag<Rect>) {
  static const auto r = json::Record<Rect>("Rect")
                            .field("x0", &Rect::x0)
                            .field("y0", &Rect::y0)
                            .field("x1", &Rect::x1)
                            .field("y1", &Rect::y1);
  return r;
}

const json::Enum<Orientation>& json_describe(json::tag<Orientation>) {
  static const auto e = [] {
    json::Enum<Orientation> en("Orientation");
    // Names come from orientation_name, so JSON and diagnostic text use the same words.
    for (Orientation o : kAllOrientations) en.value(o, orientation_name(o));
    return en;
  }();
  return e;
}

}  // namespace geom

namespace geom::crop {

const json::Record<CropGeometry>& json_describe(json::tag<CropGeometry>) {
  static const auto r =
      json::Record<CropGeometry>("CropGeometry").field("rect", &CropGeometry::rect).field("angle", &CropGeometry::angle);
  return r;
}

}  // namespace geom::crop

namespace geom::homography {

json::Status json_read(json::Reader& in, Homography& h) { return json::Codec<std::array<double, 9>>::read(in, h.m); }

void json_write(json::Writer& out, const Homography& h) { json::Codec<std::array<double, 9>>::write(out, h.m); }

}  // namespace geom::homography
