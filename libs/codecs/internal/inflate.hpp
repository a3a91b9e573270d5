// zlib inflation with an output limit, for compressed metadata chunks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace codecs::internal {

// kMostInflated: the most one byte of deflate data inflates to (a match of
// 258 bytes coded in two bits).
inline constexpr std::uint64_t kMostInflated = 1032;

// inflate_zlib decompresses a zlib stream into a buffer of its size; none
// when it is broken or its output would pass `limit` bytes. inflated_size:
// the size it inflates to, nothing kept.
std::optional<std::size_t> inflated_size(std::span<const std::uint8_t> in, std::size_t limit);
std::optional<std::vector<std::uint8_t>> inflate_zlib(std::span<const std::uint8_t> in, std::size_t limit);

}  // namespace codecs::internal
