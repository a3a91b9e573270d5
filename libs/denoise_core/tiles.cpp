/*
 * Spreads tile starts evenly by dividing the free span into the fewest steps that keep the
 * overlap.
 */
#include "denoise_core/tiles.hpp"

namespace denoise_core::tiles {

std::vector<std::uint64_t> starts(std::uint64_t length, std::uint64_t tile, std::uint64_t overlap) {
  if (length <= tile || tile == 0) return {0};
  const std::uint64_t span = length - tile;
  const std::uint64_t step = tile > overlap ? tile - overlap : 1;
  const std::uint64_t n = span / step + (span % step != 0 ? 1 : 0);
  if (n > 999999) return {};
  std::vector<std::uint64_t> out;
  out.reserve(n + 1);
  for (std::uint64_t k = 0; k <= n; ++k) {
    // Adding n / 2 rounds to the nearest cell; span * k can pass 64 bits, hence the 128-bit type.
    const unsigned __int128 v = static_cast<unsigned __int128>(span) * k + n / 2;
    out.push_back(static_cast<std::uint64_t>(v / n));
  }
  return out;
}

}  // namespace denoise_core::tiles
