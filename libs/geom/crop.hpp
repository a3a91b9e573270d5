// The crop of a photo: a normalised rectangle in a straightened copy of the
// oriented image, and the straighten angle; with the operations the crop
// commands, the crop overlay and the render frame use.
//
// All operations take W and H, the oriented image's size in pixels. The
// straightened frame has the same size and centre c = (W/2, H/2); a position
// P of the straightened frame lies at S = R(P − c) + c in the oriented
// image, with R(dx, dy) = (cos θ·dx + sin θ·dy, −sin θ·dx + cos θ·dy) and θ
// the angle in radians. With y down a positive angle turns the crop's content
// clockwise relative to the image. Aspect ratios are always in pixels.
//
// No operation produces a value that is not finite: inputs that would make
// one fall back as each function says, so a crop written to the settings
// always reads back.
#pragma once

#include <optional>
#include <string>

#include "geom/geom.hpp"

namespace geom::crop {

struct CropGeometry {
  Rect rect{0.0, 0.0, 1.0, 1.0};
  // Straighten angle in degrees.
  double angle = 0.0;
  bool operator==(const CropGeometry&) const = default;

  // is_within_image: every corner of the turned crop lies inside the image,
  // within 1e-6 of its size (a NaN fails).
  bool is_within_image(double W, double H) const;
  // output_to_source: the map from positions of an out_w × out_h output to
  // oriented-image pixels (no half-pixel offset built in).
  Affine output_to_source(double W, double H, double out_w, double out_h) const;
  // constrained: the crop itself when inside; otherwise the same crop slid
  // towards the centre in 32 steps, and when even the centred one fails, the
  // centred one scaled to fit. A crop with a non-finite number gives the
  // largest centred crop of the image's ratio at a finite angle.
  CropGeometry constrained(double W, double H) const;
  // with_angle: the crop for a new angle. A shaped crop keeps its rectangle
  // while it still fits; otherwise the largest centred crop of its ratio. A
  // non-finite new angle leaves the crop unchanged.
  CropGeometry with_angle(double new_angle, double W, double H) const;
};

// crop_fit_angle is the largest centred crop of the given ratio (W/H when
// none) that fits the image at `angle` degrees. A non-finite angle counts as
// 0; a degenerate image (W or H not positive and finite) gives the whole
// frame.
CropGeometry crop_fit_angle(double W, double H, double angle, std::optional<double> ratio);

std::string to_string(const CropGeometry& c);

}  // namespace geom::crop
