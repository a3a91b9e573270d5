// pipeline::PixelWindow: a rectangle of output pixels (region renders).
#pragma once

#include <algorithm>
#include <cstdint>

namespace pipeline {

struct PixelWindow {
  std::uint64_t left = 0;
  std::uint64_t top = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;

  // clamped: the window moved and cut into a width × height output, at
  // least one pixel wide and high.
  PixelWindow clamped(std::uint64_t w, std::uint64_t h) const {
    PixelWindow r;
    r.left = std::min(left, w > 0 ? w - 1 : 0);
    r.top = std::min(top, h > 0 ? h - 1 : 0);
    r.width = width == 0 ? 1 : std::min(width, std::max<std::uint64_t>(w, 1) - r.left);
    r.height = height == 0 ? 1 : std::min(height, std::max<std::uint64_t>(h, 1) - r.top);
    return r;
  }
  bool operator==(const PixelWindow&) const = default;
};

}  // namespace pipeline
