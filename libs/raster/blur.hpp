// raster::blur: Gaussian blur by three box filters in each direction.
//
// Each box pass is a running sum, so the cost per pixel does not depend on
// sigma. The horizontal passes run row by row; the vertical passes run in
// bands of 32 rows, each band starting its column sums afresh from the
// source, so results do not depend on the thread count. The GPU blur takes
// its box radii from radii_for, so both blurs of one sigma use the same boxes.
//
// gaussian_strips makes the same blur of a picture read row by row and hands
// it on row by row, holding only a strip of rows at a time (with the rows
// above and below it that its passes read), so that a large picture is
// blurred without two more pictures of its size beside it: every value is
// the one gaussian gives, bit for bit. gaussian itself goes by strips for a
// large picture.
//
// gaussian, gaussian_strips and box_v exist for Image<float> and Image<Rgb>.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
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

// StripRows: where gaussian_strips reads its rows and what it does with
// the blurred ones.
template <class T>
struct StripRows {
  // read fills `row` with the picture's row y. Each row is read once, the
  // strips' rows top to bottom (the rows of one strip on the pool, in any
  // order).
  std::function<void(std::uint64_t y, std::span<T> row)> read;
  // take is given row y as read and blurred. Each row is taken once, a
  // strip at a time top to bottom (its rows on the pool), once every row
  // the strip depends on has been read and before any row after those is:
  // take may change what `read` would give for row y and the rows above it.
  std::function<void(std::uint64_t y, std::span<const T> source, std::span<const T> blurred)> take;
};

// gaussian_strips blurs a width x height picture read through `rows.read`
// as gaussian does, handing each row to `rows.take` (unblurred where
// gaussian would return a copy).
template <class T>
void gaussian_strips(std::uint64_t width, std::uint64_t height, float sigma, const StripRows<T>& rows);

// strip_bytes: what gaussian_strips holds at once for such a picture.
std::uint64_t strip_bytes(std::uint64_t width, std::uint64_t height, float sigma, std::uint64_t pixel_bytes);

// box_v writes one vertical box pass of `radius` (at least 1) from `source`
// into `destination`, which has the same size; edges repeat the border row.
template <class T>
void box_v(const Image<T>& source, Image<T>& destination, std::uint32_t radius);

// box_h runs one horizontal box pass of `radius` over `row` in place; edges
// repeat the border sample, so every output averages 2 * radius + 1 samples.
template <class T>
void box_h(std::span<T> row, std::uint32_t radius);

}  // namespace raster::blur
