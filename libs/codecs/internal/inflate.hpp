// zlib inflation with an output limit, for compressed metadata chunks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace codecs::internal {

// inflate_zlib decompresses a zlib stream; none when it is broken or its
// output would pass `limit` bytes.
std::optional<std::vector<std::uint8_t>> inflate_zlib(std::span<const std::uint8_t> in, std::size_t limit);

}  // namespace codecs::internal
