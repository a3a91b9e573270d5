// Pentax PEF: the 12-bit Huffman lookup table its compressed raws use
// (shared with Panasonic's raw format 8).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>

#include "raw/raw.hpp"

namespace raw::vendor::pef {

// Huffman: for every 12-bit prefix of a stream, the category its code
// stands for and the code's length (0: no code starts so).
struct Huffman {
  struct Cell {
    std::uint8_t category = 0;
    std::uint8_t length = 0;
  };
  std::array<Cell, 4096> cells{};

  // create fills the table from (code left-aligned in 12 bits, length)
  // entries indexed by category; a cell a lower category filled is kept.
  [[nodiscard]] static std::expected<Huffman, RawError> create(
      std::span<const std::pair<std::uint16_t, std::uint8_t>> entries);
};

}  // namespace raw::vendor::pef
