// Where the overlapping tiles of a denoise run start along one axis.
#pragma once

#include <cstdint>
#include <vector>

namespace denoise_core::tiles {

// starts: the first cells of tiles of side `tile` covering `length` cells
// with at least `overlap` cells shared between neighbours, spread evenly
// (steps differ by at most one), the last ending at the edge; a single 0
// when one tile covers the length; empty beyond 1,000,000 tiles.
std::vector<std::uint64_t> starts(std::uint64_t length, std::uint64_t tile, std::uint64_t overlap);

}  // namespace denoise_core::tiles
