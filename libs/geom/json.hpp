// JSON forms of the geometry types: descriptors for the program's JSON layer.
//
// Point {"x","y"}, Rect {"x0","y0","x1","y1"}, CropGeometry {"rect","angle"}
// (objects in any key order, or arrays of the fields in order), Orientation by
// name ("Rotate90", also {"Rotate90":null}), Homography as an array of its
// nine numbers. Use json::to_text / json::from_value etc. on them.
#pragma once

#include "geom/crop.hpp"
#include "geom/geom.hpp"
#include "geom/homography.hpp"
#include "json/json.hpp"

namespace geom {

const json::Record<Point>& json_describe(json::tag<Point>);
const json::Record<Rect>& json_describe(json::tag<Rect>);
const json::Enum<Orientation>& json_describe(json::tag<Orientation>);

}  // namespace geom

namespace geom::crop {

const json::Record<CropGeometry>& json_describe(json::tag<CropGeometry>);

}  // namespace geom::crop

namespace geom::homography {

[[nodiscard]] json::Status json_read(json::Reader& in, Homography& h);
void json_write(json::Writer& out, const Homography& h);

}  // namespace geom::homography
