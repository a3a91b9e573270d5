// Demosaicing: a normalised mosaic becomes a three-channel camera-RGB
// image of the same size. `demosaic` chooses the algorithm by the pattern
// and a quality number; the algorithms are bilinear (any pattern), PPG and
// AHD (Bayer) and the two-pass X-Trans algorithm (every other pattern).
//
// All of them share the Mosaic view and its border rule: a coordinate
// outside the image is reflected back without repeating the edge sample
// (-1 -> 1, n -> n - 2). Nothing is clipped; rows (AHD: tiles) run in
// parallel and results never depend on the thread count.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "raster/image.hpp"
#include "raw/raw.hpp"

namespace raw::demosaic {

using raster::Image;
using raster::Rgb;

// reflect brings a coordinate into 0..n-1 by mirroring at the edges (period
// 2n - 2); every coordinate becomes 0 when n is 1.
inline std::int64_t reflect(std::int64_t c, std::int64_t n) {
  if (c >= 0 && c < n) return c;
  if (n <= 1) return 0;
  const std::int64_t p = 2 * n - 2;
  std::int64_t e = c % p;
  if (e < 0) e += p;
  return e < n ? e : p - e;
}

// Mosaic is the read-only view every algorithm takes: one sample per pixel,
// the pattern as seen from the top-left pixel, width and height. A view of
// a band of rows holds rows first_row, first_row + 1, ... of the image
// (coordinates stay those of the whole image); the algorithms read only
// rows near the ones they compute.
struct Mosaic {
  std::span<const float> samples;
  const Cfa* cfa = nullptr;
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t first_row = 0;

  // row is the first sample of in-image row y (a row the view holds).
  const float* row(std::size_t y) const { return samples.data() + (y - first_row) * width; }

  // cell is the colour of the in-image pixel (x, y); entries above 2 count
  // as blue.
  std::uint8_t cell(std::size_t x, std::size_t y) const {
    const std::uint8_t v = cfa->pattern[(y % cfa->height) * cfa->width + (x % cfa->width)];
    return v > 2 ? 2 : v;
  }
  // color is the colour at (x, y) after reflection.
  std::uint8_t color(std::int64_t x, std::int64_t y) const {
    return cell(static_cast<std::size_t>(reflect(x, static_cast<std::int64_t>(width))),
                static_cast<std::size_t>(reflect(y, static_cast<std::int64_t>(height))));
  }
  // at is the sample at (x, y) after reflection.
  float at(std::int64_t x, std::int64_t y) const {
    return row(static_cast<std::size_t>(reflect(y, static_cast<std::int64_t>(height))))[static_cast<std::size_t>(
        reflect(x, static_cast<std::int64_t>(width)))];
  }
  // get is the sample of the in-image pixel (x, y).
  float get(std::size_t x, std::size_t y) const { return row(y)[x]; }
};

// RowSource gives the rows of a one-sample mosaic on request, for
// development straight from stored samples: fill(y0, y1, out) writes rows
// y0 .. y1 - 1 (width samples each) to out, span(y, x0, x1, out) the
// samples x0 .. x1 - 1 of row y. Both are called from several threads at
// once. done_below(y), when set, hears that no later request reads a row
// above y (AHD tells it as rows of tiles finish; y grows from call to call,
// the last is the height); the calls never overlap.
struct RowSource {
  std::function<void(std::size_t, std::size_t, float*)> fill;
  std::function<void(std::size_t, std::size_t, std::size_t, float*)> span;
  std::function<void(std::size_t)> done_below;
  const Cfa* cfa = nullptr;
  std::size_t width = 0;
  std::size_t height = 0;
};

// Algorithm is the dispatcher's choice.
enum class Algorithm : std::uint8_t {
  Empty,     // no pixels
  Grey,      // one sample, no pattern: (v, v, v)
  Bilinear,
  Ppg,
  Ahd,
  XTrans,
  Copy,      // linear data: the first three samples of each pixel
};

// algorithm_for is the choice `demosaic` makes: Bayer at quality 0 or
// narrower or lower than 4 pixels -> bilinear, quality 1 -> PPG, 2 and above
// -> AHD; any other pattern -> bilinear at quality 0, else X-Trans.
Algorithm algorithm_for(const Normalized& n, std::uint8_t quality);

// demosaic returns an image of n's size; cannot fail.
Image<Rgb> demosaic(const Normalized& n, std::uint8_t quality);

// demosaic_rows is demosaic for Bilinear, Ppg, Ahd and XTrans (the only
// algorithms it takes; a panic otherwise) with the mosaic given by rows: bands of rows
// are computed in parallel, each asking the source for the rows it reads,
// so no plane of the whole mosaic is ever made. The result equals
// demosaic's on the same samples.
Image<Rgb> demosaic_rows(const RowSource& source, Algorithm algorithm);

namespace bilinear {
// bilinear: each missing colour is the mean of the nearest samples of that
// colour (radius 1, else 2); any pattern and any size.
Image<Rgb> bilinear(const Mosaic& m);
// kApron: the rows above and below a band that its pixels read.
inline constexpr std::size_t kApron = 2;
// Plan: what every band of one pattern shares.
struct Plan;
std::shared_ptr<const Plan> plan(const Cfa& cfa, std::size_t width);
// rows computes the output rows y0 .. y1 - 1 into `out` (the whole image).
void rows(const Mosaic& m, const Plan& plan, Image<Rgb>& out, std::size_t y0, std::size_t y1);
}  // namespace bilinear

namespace ppg {
// green_plane: a green value per pixel, interpolated along the direction of
// the smallest gradient.
std::vector<float> green_plane(const Mosaic& m);
// ppg: patterned pixel grouping for Bayer mosaics of at least 4 x 4.
Image<Rgb> ppg(const Mosaic& m);
// kApron: the rows above and below a band that its pixels read.
inline constexpr std::size_t kApron = 3;
// rows computes the output rows y0 .. y1 - 1 into `out` (the whole image).
void rows(const Mosaic& m, Image<Rgb>& out, std::size_t y0, std::size_t y1);
}  // namespace ppg

namespace ahd {
// kTile is the side of AHD's work tiles.
inline constexpr std::size_t kTile = 128;
// TileResult is one computed tile: origin, size and its RGB pixels.
struct TileResult {
  std::size_t x = 0, y = 0, width = 0, height = 0;
  std::vector<Rgb> pixels;
};
// tile computes the tile of tw x th pixels at (x0, y0).
TileResult tile(const Mosaic& m, std::size_t x0, std::size_t y0, std::size_t tw, std::size_t th);
// ahd: adaptive homogeneity-directed demosaicing in 128 x 128 tiles.
Image<Rgb> ahd(const Mosaic& m);
// ahd_tiled is ahd with another tile side (the result does not depend on it).
Image<Rgb> ahd_tiled(const Mosaic& m, std::size_t tile_side);
// kApron: the pixels around a tile that its pixels read.
inline constexpr std::size_t kApron = 6;
// from_source is ahd on the mosaic a source gives: every tile asks for
// the samples it reads, row by row.
Image<Rgb> from_source(const RowSource& source);
}  // namespace ahd

namespace xtrans {
using Offset = std::pair<std::int8_t, std::int8_t>;  // (dx, dy)
// Offsets: per pattern cell (row-major), green offsets within radius 1 and
// 2 (centre excluded) and red and blue offsets within radius 2 (centre
// included), each list dy ascending, then dx ascending.
struct Offsets {
  std::vector<std::array<std::vector<Offset>, 2>> green;
  std::vector<std::array<std::vector<Offset>, 2>> red_blue;
  std::size_t width = 1;
  std::size_t height = 1;

  static Offsets make(const Cfa& cfa);
  std::size_t cell(std::size_t x, std::size_t y) const { return (y % height) * width + (x % width); }
};
// green: the full-resolution green plane (weighted around the median of
// the nearby green samples).
std::vector<float> green(const Mosaic& m, const Offsets& o);
// directional: red and blue from colour differences against the green
// plane, weighted by distance and green similarity.
Image<Rgb> directional(const Mosaic& m, const Offsets& o, std::span<const float> green);
// kBand: the rows of one work band; kApron: the rows above and below a
// band that its pixels read (two for the green of the rows they read, two
// for that green's own samples).
inline constexpr std::size_t kBand = 64;
inline constexpr std::size_t kApron = 4;
// rows computes the output rows y0 .. y1 - 1 into `out` (the whole image),
// green and colours together: the result of directional on green's plane.
void rows(const Mosaic& m, const Offsets& o, Image<Rgb>& out, std::size_t y0, std::size_t y1);
// xtrans: green and directional, band by band in parallel.
Image<Rgb> xtrans(const Mosaic& m);
}  // namespace xtrans

}  // namespace raw::demosaic
