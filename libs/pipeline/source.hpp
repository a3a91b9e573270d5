// pipeline::SourceInfo: the facts that travel with a decoded source image
// into every render, and the geometry frame of a photo for a source.
#pragma once

#include <optional>

#include "develop/settings.hpp"
#include "pipeline/geometry.hpp"
#include "raster/image.hpp"

namespace pipeline {

struct SourceInfo {
  // The lens correction of the source (embedded in a raw file, or fitted
  // from the lens database), in the stored orientation.
  std::optional<develop::settings::EmbeddedLens> lens;
};

// frame_for: the frame of the settings for the source (Frame::with_lens),
// with the automatic lateral-CA estimate added when the optics group asks
// for it and the estimate is not zero (a warp carrying only the estimate is
// attached when the frame has none).
geometry::Frame frame_for(const raster::Image<raster::Rgb>& source, const SourceInfo& info,
                          const develop::settings::DevelopSettings& settings, bool apply_crop);

}  // namespace pipeline
