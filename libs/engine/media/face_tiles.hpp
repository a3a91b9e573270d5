// engine::face_tiles: face tiles cut from a raw's embedded preview instead
// of developing the raw (unedited, unrotated raws only; the face job
// decides).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/media/media.hpp"

namespace engine::face_tiles {

struct PreviewCut {
  std::string path;
  media::SharedPreviewLoader loader;
  std::uint64_t edge = 0;
  std::uint64_t min_edge = 0;
  std::array<double, 4> rect{};  // left, top, right, bottom, normalised
  double aspect = 1.0;           // the photo's width / height
  std::uint64_t tile = 0;

  // cut: the tile from the preview the loader gives, or none.
  std::optional<raster::Image<raster::Rgba8>> cut() const;
  // cut_from: the tile from a preview, or none when the preview does not
  // fit the photo (size, shape within 2 %, an empty square).
  std::optional<raster::Image<raster::Rgba8>> cut_from(const raster::Image<raster::Rgba8>& preview) const;
};

}  // namespace engine::face_tiles
