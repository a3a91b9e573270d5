// The Bayer layout of a raw mosaic and the packing of one tile of 2 × 2
// cells (red at the cell's top left) into the four planes a denoise network
// takes: red, the green beside red, the green below red, blue.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace denoise_core::bayer {

// Layout: the red sample's column and row in the 2 × 2 cell at the
// mosaic's origin: RGGB (0, 0), GRBG (1, 0), GBRG (0, 1), BGGR (1, 1).
struct Layout {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  bool operator==(const Layout&) const = default;
  // from_cell: the layout of a cell of colour codes (0 red, 1 green, 2
  // blue; top left in the lowest byte, then top right, bottom left, bottom
  // right), when it holds two greens with red and blue on a diagonal.
  static std::optional<Layout> from_cell(std::uint32_t cell);
};

// reflect: coordinate k mirrored into 0 … n − 1 about the edge samples
// (−1 gives 1, n gives n − 2), keeping its parity; 0 when n is 1.
std::uint64_t reflect(std::int64_t k, std::uint64_t n);

// pack_tile fills `out` (4·T² values) with the tile whose first cell is
// (x, y), mirroring past the edges; false when the arguments do not fit.
bool pack_tile(std::span<const float> mosaic, std::uint64_t width, std::uint64_t height, std::uint32_t red_x,
               std::uint32_t red_y, std::uint64_t x, std::uint64_t y, std::uint64_t tile, std::span<float> out);

}  // namespace denoise_core::bayer
