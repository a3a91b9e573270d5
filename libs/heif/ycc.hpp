// heif::ycc: decoded HEVC pictures (one, or a grid's tiles placed on its
// canvas) to interleaved 16-bit RGB(A), and the auxiliary alpha image.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "heif/samples.hpp"

namespace heif::ycc {

// Picture: one decoded picture, 16-bit samples of `bit_depth` bits.
struct Picture {
  std::vector<std::uint16_t> luma;
  std::vector<std::uint16_t> cb, cr;
  std::size_t luma_stride = 0;
  std::size_t chroma_stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t chroma_format = 1;  // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
  std::uint8_t bit_depth = 8;
};

// View: a decoded picture's planes where the decoder keeps them, each
// sample one byte at 8 bits and two (native order) above.
struct View {
  const std::uint8_t* plane[3] = {};
  std::size_t stride[3] = {};  // bytes
  std::uint32_t plane_width[3] = {};
  std::uint32_t plane_height[3] = {};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t chroma_format = 1;
  std::uint8_t bit_depth = 8;
};

// Planes: one picture, or the tiles of a grid (rows x columns, row-major,
// all of one size and format) covering width x height.
struct Planes {
  const std::vector<Picture>* pictures = nullptr;
  std::uint32_t rows = 1;
  std::uint32_t columns = 1;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t chroma_format = 1;
  std::uint8_t bit_depth = 8;

  // single: the planes of one picture.
  static Planes single(const std::vector<Picture>& one);
  // mosaic: the planes of a grid; none when the tiles do not fit together
  // or do not cover the output size.
  static std::optional<Planes> mosaic(const std::vector<Picture>& tiles, std::uint32_t rows, std::uint32_t columns,
                                      std::uint32_t width, std::uint32_t height);

  std::uint32_t chroma_width() const;
  std::uint32_t chroma_height() const;
  // luma_row copies luma row y (width samples); false when it cannot.
  bool luma_row(std::uint32_t y, std::span<std::uint16_t> out) const;
  // chroma_row copies chroma row cy of plane p (0 Cb, 1 Cr).
  bool chroma_row(int p, std::uint32_t cy, std::span<std::uint16_t> out) const;
};

// to_rgb16: RGB (or RGBA with alpha 65535) samples, full range, by the CICP
// matrix code point and range; none when a row cannot be read. `turns`
// quarter turns lay the samples out turned as an irot of that angle turns
// them (orient::apply), with no second image.
std::optional<Samples> to_rgb16(const Planes& planes, std::uint16_t matrix, bool full_range,
                                                   bool alpha, bool odd_crop, std::uint8_t turns = 0);
// rgb16_rows is to_rgb16 of rows [first_row, end_row) only, into `out` (the
// whole picture's samples); false when a row cannot be read.
bool rgb16_rows(const Planes& planes, std::uint16_t matrix, bool full_range, bool alpha, bool odd_crop,
                std::uint8_t turns, std::uint32_t first_row, std::uint32_t end_row, std::span<std::uint16_t> out);

// view_rgb16 converts one grid tile straight from the decoder's planes
// into `out` (the whole picture's RGB samples, `width` x `height` before
// `turns` quarter turns), the tile's top-left corner at (x0, y0), its
// samples past the picture's edges left out: the same samples to_rgb16
// gives for the tile's pixels without an odd crop. The tile's sides must
// be even where its chroma is subsampled (a chroma sample then covers
// pixels of its own tile only); false when they are not or a plane is
// short.
bool view_rgb16(const View& tile, std::uint32_t x0, std::uint32_t y0, std::uint32_t width, std::uint32_t height,
                std::uint16_t matrix, bool full_range, std::uint8_t turns, std::span<std::uint16_t> out);

// chroma_at: the chroma samples of plane p for luma row y.
bool chroma_at(const Planes& planes, int p, std::uint32_t y, std::uint32_t width, bool odd_crop,
               std::vector<std::uint16_t>& row, std::vector<std::uint16_t>& row2, std::span<std::uint16_t> out);

// put_alpha writes the alpha planes' luma into the fourth samples.
bool put_alpha(const Planes& alpha, std::span<std::uint16_t> rgba);

}  // namespace heif::ycc
