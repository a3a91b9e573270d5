// pipeline::SourceInfo: the facts that travel with a decoded source image
// into every render, and the geometry frame of a photo for a source.
#pragma once

#include <memory>
#include <optional>

#include "color/matrix.hpp"
#include "develop/settings.hpp"
#include "pipeline/geometry.hpp"
#include "pipeline/tone.hpp"
#include "raster/image.hpp"
#include "raw/raw.hpp"

namespace pipeline {

namespace local_tone {
struct LocalTone;
}
namespace masks {
struct Mattes;
}

// CameraColor: a raw's colour data and the white it was developed for.
struct CameraColor {
  raw::ColorData data;
  color::Xy developed_white;
};

struct SourceInfo {
  // The lens correction of the source (embedded in a raw file, or fitted
  // from the lens database), in the stored orientation.
  std::optional<develop::settings::EmbeddedLens> lens;
  // The white the image is balanced for (6500 K, 0 for ordinary images and
  // for raws with relative white balance).
  double as_shot_temp = 6500.0;
  double as_shot_tint = 0.0;
  bool raw = false;
  // The raw's white balance is relative to its as-shot white.
  bool relative_wb = false;
  // The raw qualifies for the fitted camera look and is not relative.
  bool fitted_look = false;
  // Scene-referred (a raw or a painted demo photo), as opposed to an
  // ordinary display-referred image file.
  bool scene_referred = false;
  std::shared_ptr<const CameraColor> camera_color;
  std::optional<tone::CameraTone> camera_tone;
  std::shared_ptr<const local_tone::LocalTone> local_tone;
  // The local-tone grid is usable for this source.
  bool local_tone_usable = false;
  std::shared_ptr<const masks::Mattes> mattes;
};

// frame_for: the frame of the settings for the source (Frame::with_lens),
// with the automatic lateral-CA estimate added when the optics group asks
// for it and the estimate is not zero (a warp carrying only the estimate is
// attached when the frame has none).
geometry::Frame frame_for(const raster::Image<raster::Rgb>& source, const SourceInfo& info,
                          const develop::settings::DevelopSettings& settings, bool apply_crop);

}  // namespace pipeline
