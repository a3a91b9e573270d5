// pipeline::local_tone: a camera-made local tone map (DNG
// ProfileGainTableMap) applied to the scene-linear image at output size:
// each pixel is multiplied by the gain the table gives for its position in
// the stored source and its weighted brightness.
#pragma once

#include <cstdint>
#include <span>

#include "color/matrix.hpp"
#include "geom/geom.hpp"
#include "pipeline/geometry.hpp"
#include "pipeline/prepared.hpp"
#include "raw/gaintable.hpp"

namespace pipeline::local_tone {

// LocalTone: the table and where it lies on the stored source.
struct LocalTone {
  raw::gaintable::GainTableMap map;
  raw::gaintable::SourcePlacement placement;
};

// Grid: one axis's last index, origin and inverse spacing (0 unless the
// spacing is positive and finite and the axis has more than one point).
struct Axis {
  std::uint32_t last = 0;
  double origin = 0.0;
  double inv = 0.0;
};
struct Grid {
  Axis v;
  Axis h;
  static Grid of(const raw::gaintable::GainTableMap& map);
};

// prophoto_matrix: linear Rec.2020 → linear ProPhoto RGB (Bradford D65 →
// D50).
color::Mat3F prophoto_matrix();

struct RowInputs {
  const geometry::Frame* frame = nullptr;
  // Output pixel → transformed oriented source position.
  geom::Affine affine;
  geom::Orientation orient = geom::Orientation::Normal;
  double ow = 1.0;
  double oh = 1.0;
  const LocalTone* tone = nullptr;
  color::Mat3F prophoto{};
  Grid grid;
};

// gain_at: the interpolated table gain of a pixel at normalised stored
// source position (u, v), before the final guard.
float gain_at(const RowInputs& in, double u, double v, const Rgb& c);
// row: multiplies every pixel of output row y by its gain.
void row(std::uint64_t y, std::span<Rgb> pixels, const RowInputs& in);

}  // namespace pipeline::local_tone

namespace pipeline {
struct SourceInfo;
}

namespace pipeline::local_tone {

// apply runs the kernel over the image when the source carries a usable
// grid, the settings' camera_local_tone is on and the source is a raw; the
// frame is the render's (oriented size, crop, flips, warp).
void apply(raster::Image<Rgb>& image, const SourceInfo& info, const develop::settings::DevelopSettings& settings,
           const geometry::Frame& frame);

}  // namespace pipeline::local_tone
