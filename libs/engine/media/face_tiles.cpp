/*
 * Cuts a square tile out of a preview picture: cut loads the preview and hands it to cut_from,
 * which checks it, crops the rectangle and resizes it. Whatever does not fit yields no tile.
 */
#include "engine/media/face_tiles.hpp"

#include <algorithm>
#include <cmath>

#include "raster/resample.hpp"

namespace engine::face_tiles {

std::optional<raster::Image<raster::Rgba8>> PreviewCut::cut() const {
  if (!loader) return std::nullopt;
  auto preview = (*loader)(path, edge);
  if (!preview) return std::nullopt;
  return cut_from(*preview);
}

std::optional<raster::Image<raster::Rgba8>> PreviewCut::cut_from(const raster::Image<raster::Rgba8>& preview) const {
  const std::uint64_t w = preview.width, h = preview.height;
  if (w == 0 || h == 0 || std::max(w, h) < min_edge || preview.pixels.size() != w * h) return std::nullopt;
  // Written as a negation so that NaN is refused too.
  if (!(std::isfinite(aspect) && aspect > 0)) return std::nullopt;
  const double shape = static_cast<double>(w) / static_cast<double>(h);
  // The shape may be off by 2%: for aspect 1.5, 1000 x 667 passes and 1000 x 750 does not.
  if (std::abs((shape - aspect) / aspect) > 0.02) return std::nullopt;
  std::array<double, 4> r = rect;
  for (double& v : r) {
    if (!std::isfinite(v)) return std::nullopt;
    v = std::clamp(v, 0.0, 1.0);
  }
  const auto x0 = static_cast<std::uint64_t>(std::round(r[0] * static_cast<double>(w)));
  const auto x1 = static_cast<std::uint64_t>(std::round(r[2] * static_cast<double>(w)));
  const auto y0 = static_cast<std::uint64_t>(std::round(r[1] * static_cast<double>(h)));
  const auto y1 = static_cast<std::uint64_t>(std::round(r[3] * static_cast<double>(h)));
  // Rounding can collapse a thin rectangle; this also keeps the unsigned subtractions below from
  // wrapping.
  if (!(x0 < x1 && y0 < y1)) return std::nullopt;
  // Resizing blends pixels, so it is done on linear light and converted back afterwards.
  const raster::Image<raster::Rgb> linear = raster::to_linear(preview.crop(x0, y0, x1 - x0, y1 - y0));
  const std::uint64_t s = std::clamp<std::uint64_t>(tile, 1, 512);
  auto resized = raster::resample::resize(linear, s, s, raster::resample::Kernel::Mitchell);
  if (!resized) return std::nullopt;
  return raster::to_srgb8(*resized);
}

}  // namespace engine::face_tiles
