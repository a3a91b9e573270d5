// ColorImage: an RGBA8 image with premultiplied, sRGB-encoded pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "gui/types.hpp"

namespace gui {

struct ColorImage {
  std::size_t width = 0, height = 0;
  std::vector<Color32> pixels;  // rows top-down, width × height

  ColorImage() = default;
  ColorImage(std::size_t w, std::size_t h, Color32 fill = {}) : width(w), height(h), pixels(w * h, fill) {}
  // from_rgba_premultiplied copies width × height × 4 bytes.
  static ColorImage from_rgba_premultiplied(std::size_t w, std::size_t h, const std::uint8_t* bytes);
  // from_rgba_unmultiplied premultiplies straight-alpha bytes.
  static ColorImage from_rgba_unmultiplied(std::size_t w, std::size_t h, const std::uint8_t* bytes);
  Color32& at(std::size_t x, std::size_t y) { return pixels[y * width + x]; }
  const Color32& at(std::size_t x, std::size_t y) const { return pixels[y * width + x]; }
  const std::uint8_t* bytes() const { return reinterpret_cast<const std::uint8_t*>(pixels.data()); }
  bool operator==(const ColorImage&) const = default;
};

static_assert(sizeof(Color32) == 4);

}  // namespace gui
