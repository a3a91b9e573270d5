// Multi-band blending of overlapping tiles: Laplacian pyramids of each
// tile, weighted by its seam mask reduced to every level's scale, summed on
// the canvas and collapsed; and the pull-push filler of holes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "raster/image.hpp"

namespace merge::pano::blend {

struct Buf {
  raster::Pixels<float> data;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t channels = 0;
  // make: every value 0.
  static Buf make(std::uint64_t width, std::uint64_t height, std::uint64_t channels) {
    return Buf{raster::Pixels<float>(width * height * channels, 0.0f), width, height, channels};
  }
  // blank: the values unset, for a maker that writes every one (its
  // parallel rows then touch the memory first, not one clearing thread).
  static Buf blank(std::uint64_t width, std::uint64_t height, std::uint64_t channels) {
    return Buf{raster::Pixels<float>(width * height * channels), width, height, channels};
  }
  float& at(std::uint64_t x, std::uint64_t y, std::uint64_t ch) { return data[(y * width + x) * channels + ch]; }
  float at(std::uint64_t x, std::uint64_t y, std::uint64_t ch) const { return data[(y * width + x) * channels + ch]; }
};

// down reduces by two with the 5-tap binomial kernel, edges repeated.
Buf down(const Buf& b);
// up enlarges to width × height by bilinear interpolation.
Buf up(const Buf& b, std::uint64_t width, std::uint64_t height);
// push_pull fills the pixels whose mask is not above 0 from the others.
void push_pull(Buf& b, std::span<const float> mask);
// zeroed: make's buffer, its zeros written by parallel rows.
Buf zeroed(std::uint64_t width, std::uint64_t height, std::uint64_t channels);

class Blender {
 public:
  Blender(std::uint64_t width, std::uint64_t height, std::uint32_t levels);
  void add(std::uint64_t x0, std::uint64_t y0, Buf image, Buf weight);
  Buf finish() &&;

 private:
  std::vector<Buf> sums_;
  std::vector<Buf> weights_;
  std::uint32_t levels_;
  std::uint64_t width_, height_;
};

}  // namespace merge::pano::blend
