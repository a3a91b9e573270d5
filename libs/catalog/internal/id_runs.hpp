// Runs of a map keyed by ids, to walk a large map on the pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

namespace catalog::internal {

// id_bounds: `map` cut at about `parts` ids spread evenly over its first to
// last id (ids are handed out in turn, so the runs hold about as many
// entries each); the runs between consecutive bounds cover the map in id
// order, and none is empty.
template <class Map>
std::vector<typename Map::const_iterator> id_bounds(const Map& map, std::size_t parts) {
  using Key = typename Map::key_type;
  std::vector<typename Map::const_iterator> out = {map.begin()};
  if (map.empty()) return out;
  const std::uint64_t first = map.begin()->first.value, last = std::prev(map.end())->first.value;
  const auto span = static_cast<unsigned __int128>(last - first) + 1;
  for (std::size_t k = 1; k < parts; ++k) {
    const auto it = map.lower_bound(Key{first + static_cast<std::uint64_t>(span * k / parts)});
    if (it != out.back()) out.push_back(it);
  }
  out.push_back(map.end());
  return out;
}

}  // namespace catalog::internal
