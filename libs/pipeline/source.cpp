/*
 * Builds the geometry frame for a source image and adds a colour-fringe correction measured from
 * the pixels to its warp.
 */
#include "pipeline/source.hpp"

namespace pipeline {

geometry::Frame frame_for(const raster::Image<raster::Rgb>& source, const SourceInfo& info,
                          const develop::settings::DevelopSettings& settings, bool apply_crop) {
  geometry::Frame f =
      geometry::Frame::with_lens(source.width, source.height, settings, apply_crop, info.lens);
  if (settings.optics.remove_ca && settings.section_enabled("optics")) {
    const optics::CaEstimate ca = optics::estimate_lateral_ca(source);
    if (ca.red != 0.0 || ca.blue != 0.0) {
      if (!f.warp) f.warp = optics::Warp::only_ca(f.ow, f.oh, 0.0, 0.0);
      // Added rather than assigned, so a correction already in the warp is kept.
      f.warp->ca[0] += ca.red;
      f.warp->ca[2] += ca.blue;
    }
  }
  return f;
}

}  // namespace pipeline
