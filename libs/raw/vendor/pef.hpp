// Pentax PEF: the decoder, the 12-bit Huffman lookup table and difference
// reader its compressed raws use (shared with Nikon's compressed NEF and
// Panasonic's raw format 8), and the detection of dark borders.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "raw/raw.hpp"

namespace raw::vendor::pef {

using Bytes = std::span<const std::uint8_t>;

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

// DiffReader reads Huffman-coded differences most significant bit first;
// bytes past the end read as 0 (callers compare consumed() with the input).
struct DiffReader {
  Bytes data;
  std::size_t position = 0;  // bytes taken into the buffer
  std::uint64_t buffer = 0;  // buffered bits at the top
  std::uint32_t held = 0;

  explicit DiffReader(Bytes bytes) : data(bytes) {}
  std::uint64_t consumed() const { return 8 * static_cast<std::uint64_t>(position) - held; }
  // next decodes one difference; none for an invalid code.
  std::optional<std::int32_t> next(const Huffman& table);
  // take reads n (at most 32) raw bits.
  std::uint32_t take(std::uint32_t n);

 private:
  void refill(std::uint32_t need);
};

// Predictors is the predictor scheme of the Huffman-coded raws: vertical
// predictors per row parity and column 0 or 1, horizontal ones per column
// parity, reset at every row.
struct Predictors {
  std::array<std::array<std::int32_t, 2>, 2> vertical{};
  std::array<std::int32_t, 2> horizontal{};

  void start_row() { horizontal = {0, 0}; }
  // apply adds a difference at (row, column); none when it overflows.
  std::optional<std::int32_t> apply(std::size_t row, std::size_t column, std::int32_t diff);
};

[[nodiscard]] std::expected<RawImage, RawError> decode(Bytes bytes, bool info_only);
// table reads maker-note tag 0x220.
[[nodiscard]] std::expected<Huffman, RawError> table(Bytes tag, bool big_endian);
// decode_huffman decodes a compressed stream into width x height samples.
[[nodiscard]] std::expected<raw::Samples<std::uint16_t>, RawError> decode_huffman(Bytes stream, const Huffman& table,
                                                                                std::size_t width, std::size_t height,
                                                                                std::uint32_t bits);
// dark_trimmed finds the active area inside dark (and saturated) borders.
Rect dark_trimmed(std::span<const std::uint16_t> samples, std::size_t width, std::size_t height,
                  std::optional<float> black, float white);

}  // namespace raw::vendor::pef
