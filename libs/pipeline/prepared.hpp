// pipeline::Prepared: what the "prepare" and "masks" stages hand to the
// finish stage: the scene-linear image at output size, its planes and the
// evaluated masks. Every plane has the output size.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "develop/masks.hpp"
#include "raster/image.hpp"

namespace pipeline {

using Plane = raster::Image<float>;
using Rgb = raster::Rgb;

namespace masks {

// Evaluated: one develop-settings mask at output size: its alpha (0 where
// it does not apply; amount and inversion already applied) and the
// adjustments it carries.
struct Evaluated {
  std::uint32_t id = 0;
  std::shared_ptr<const Plane> alpha;
  develop::settings::LocalAdjustments adjust;
};

// chromaticity: rgb / max(Y, 1e-6) with Rec.2020 luminance (a NaN Y
// counts as 1e-6).
Rgb chromaticity(const Rgb& c);

}  // namespace masks

struct Prepared {
  std::vector<masks::Evaluated> masks;
  // Scene-linear Rec.2020 before exposure.
  std::shared_ptr<const raster::Image<Rgb>> img;
  // log2(max(luminance, 1e-7) / 0.18) of img.
  std::shared_ptr<const Plane> log_l;
  // The tone base: smoothed log luminance.
  std::shared_ptr<const Plane> base;
  std::shared_ptr<const Plane> clar;
  std::shared_ptr<const Plane> tex;
  std::shared_ptr<const Plane> dark;
  // Blurred chromaticity (RGB over luminance).
  std::shared_ptr<const raster::Image<Rgb>> chroma_blur;
  // The oriented photo's long side in output pixels.
  double grain_ref = 1.0;
  float airlight = 1.0f;
};

}  // namespace pipeline
