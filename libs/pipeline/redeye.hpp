// pipeline::redeye: red-eye and pet-eye repair. Each marked eye is refined
// by a pupil search on the stored source picture and turned into a repair
// record in output pixels; the repair runs on the scene-linear image.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "develop/settings.hpp"
#include "pipeline/geometry.hpp"
#include "raster/image.hpp"

namespace pipeline::redeye {

struct Catchlight {
  float x = 0.0f;
  float y = 0.0f;
  float r = 0.5f;
  bool operator==(const Catchlight&) const = default;
};

// EyeK: one repair in output pixels.
struct EyeK {
  float cx = 0.0f;
  float cy = 0.0f;
  float r = 0.5f;
  float darken = 0.0f;
  bool pet = false;
  std::optional<Catchlight> catchlight;
  bool operator==(const EyeK&) const = default;
};

// Pupil: the search result (centre normalised to the oriented photo,
// radius in fractions of its long side).
struct Pupil {
  geom::Point centre;
  double radius = 0.0;
  bool found = false;
};

// detect searches the ellipse of `item` on the stored picture `source`
// (oriented by `orientation` into a W × H photo) for the pupil.
Pupil detect(const raster::Image<raster::Rgb>& source, geom::Orientation orientation,
             const develop::settings::RedEye& item, double W, double H);
// resolve turns the items into repair records; A maps normalised source
// coordinates to output pixels, scale is the source's long side in output
// pixels.
std::vector<EyeK> resolve(const std::vector<develop::settings::RedEye>& items,
                          const raster::Image<raster::Rgb>& source, geom::Orientation orientation,
                          const geometry::Frame& frame, const geom::Affine& A, double scale);
// repair_pixel applies every record to the pixel whose centre is (x, y).
raster::Rgb repair_pixel(raster::Rgb c, float x, float y, const std::vector<EyeK>& eyes);
// apply repairs the image in place, rows in parallel.
void apply(raster::Image<raster::Rgb>& image, const std::vector<EyeK>& eyes);

std::string to_string(const EyeK& eye);
std::string to_string(const std::vector<EyeK>& eyes);

}  // namespace pipeline::redeye
