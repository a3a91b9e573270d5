// raster::blur: Gaussian blur by three box filters in each direction.
//
// Each box pass is a running sum, so the cost per pixel does not depend on
// sigma. The horizontal passes run row by row; the vertical passes run in
// bands of 32 rows, each band starting its column sums afresh from the
// source, so results do not depend on the thread count. The GPU blur takes
// its box radii from radii_for, so both blurs of one sigma use the same boxes.
//
// gaussian and box_v exist for Image<float> and Image<Rgb>.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "raster/image.hpp"

namespace raster::blur {

// BAND_ROWS is the height of one work item of a vertical pass.
inline constexpr std::uint64_t BAND_ROWS = 32;

// radii_for returns the radii of the three box passes approximating a
// Gaussian of `sigma` pixels on a width x height image, or nullopt when no
// blur is needed (an empty image, sigma NaN or at most 0.3). Sigma is first
// clamped to twice the longer side (at least 1) and to 65536.
std::optional<std::array<std::uint32_t, 3>> radii_for(std::uint64_t width, std::uint64_t height, float sigma);

// gaussian returns the image blurred with standard deviation `sigma` pixels
// in both directions; without radii it returns a copy.
template <class T>
Image<T> gaussian(const Image<T>& image, float sigma);

// box_v writes one vertical box pass of `radius` (at least 1) from `source`
// into `destination`, which has the same size; edges repeat the border row.
template <class T>
void box_v(const Image<T>& source, Image<T>& destination, std::uint32_t radius);

// box_h runs one horizontal box pass of `radius` over `row` in place; edges
// repeat the border sample, so every output averages 2 * radius + 1 samples.
template <class T>
void box_h(std::span<T> row, std::uint32_t radius);

}  // namespace raster::blur
