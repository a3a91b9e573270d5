#include "raw/vendor/pef.hpp"

#include <string>

namespace raw::vendor::pef {

std::expected<Huffman, RawError> Huffman::create(std::span<const std::pair<std::uint16_t, std::uint8_t>> entries) {
  Huffman h;
  std::array<bool, 4096> filled{};
  for (std::size_t category = 0; category < entries.size(); ++category) {
    const auto [code, length] = entries[category];
    if (length == 0) continue;
    if (category >= 17 || length > 12)
      return std::unexpected(RawError::unsupported("PEF Huffman code of length " + std::to_string(length)));
    const std::size_t first = code & 0xFFF & ~((std::size_t{1} << (12 - length)) - 1);
    for (std::size_t i = first; i < first + (std::size_t{1} << (12 - length)); ++i) {
      if (filled[i]) continue;
      filled[i] = true;
      h.cells[i] = Cell{static_cast<std::uint8_t>(category), length};
    }
  }
  return h;
}

}  // namespace raw::vendor::pef
