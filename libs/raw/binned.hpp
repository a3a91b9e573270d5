// Binned development: a CFA mosaic straight into a smaller RGB image, each
// output pixel one factor x factor block whose channels are the means of the
// block's samples of each colour, with a mask of the channels that reached
// the clip level. The fast path for previews and proxies; values are camera
// RGB, black-subtracted and scaled to white 1.0, not white-balanced.
//
// The entry points are members of raw::RawImage (can_bin, bin,
// develop_binned, develop_binned_masked); this header completes their types.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "raster/image.hpp"
#include "raw/raw.hpp"

namespace raw::binned {

// Binned is a binned image with its clip mask: one byte per pixel, bit 0
// red, bit 1 green, bit 2 blue set where that colour's largest sample in
// the block reached the clip level.
struct Binned {
  raster::Image<raster::Rgb> image;
  std::vector<std::uint8_t> mask;
};

// BlockLayout is what a factor x factor block starting at one pattern
// offset holds: its samples of each colour (pattern entries above 1 other
// than green count as blue) and the weights 1 / count (1 for none).
struct BlockLayout {
  std::array<std::size_t, 3> counts{};
  std::array<float, 3> weights{};
};

// block_layout lists the layouts of every pattern offset (x0, y0), y0
// outer, x0 inner, for a valid pattern.
std::vector<BlockLayout> block_layout(const Cfa& cfa, std::size_t factor);

}  // namespace raw::binned
