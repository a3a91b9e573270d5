#include "raw/develop.hpp"

namespace raw {

std::expected<DevelopedRgb, RawError> RawImage::develop(std::uint8_t quality) const {
  auto n = normalized();
  if (!n) return std::unexpected(n.error());
  DevelopedRgb rgb = demosaic::demosaic(*n, quality);
  n = Normalized{};  // the mosaic is no longer needed
  return finish_demosaiced(std::move(rgb));
}

Rect RawImage::develop_crop(std::size_t w, std::size_t h) const {
  const Rect r = default_crop.clipped(w, h);
  if (r.width == 0 || r.height == 0) return Rect{0, 0, w, h};
  return r;
}

DevelopedRgb RawImage::finish_demosaiced(DevelopedRgb image) const {
  opcodes::apply_list3(opcodes.list3, image);
  const Rect c = develop_crop(image.width, image.height);
  if (c.x == 0 && c.y == 0 && c.width == image.width && c.height == image.height) return image;
  return std::move(image).into_crop(c.x, c.y, c.width, c.height);
}

}  // namespace raw
