// Panasonic RW2: the decoder, its 16-byte block codings (packed and delta),
// the 16-bit word coding, raw format 8's Huffman-coded strips, the filling of
// dropped-out samples and the lens distortion record.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "raw/opcodes.hpp"
#include "raw/raw.hpp"
#include "raw/vendor/pef.hpp"
#include "tiff/tiff.hpp"

namespace raw::vendor::rw2 {

using Bytes = std::span<const std::uint8_t>;

[[nodiscard]] std::expected<RawImage, RawError> decode(Bytes bytes, bool info_only);

// BlockLayout selects the coding of 16-byte blocks: packed samples of `bits`
// (raw formats 2, 5, 7), deltas of 14 pixels (raw format 4) or deltas with
// a wide first pair (raw format 6, `bits` 12 or 14).
struct BlockLayout {
  enum class Kind { Packed, Delta14, DeltaWide } kind = Kind::Packed;
  std::uint32_t bits = 12;
  std::size_t pixels() const;
};

// decode_blocks fills `out` from the raw data; `reorder` swaps the halves of
// every full 16 KiB section first.
std::expected<void, RawError> decode_blocks(Bytes raw, const BlockLayout& layout, bool reorder,
                                            std::span<std::uint16_t> out);
// decode_words fills `out` with little-endian words shifted to `bits`.
// (Both end early, "cancelled" or past their processor time, saying so.)
std::expected<void, RawError> decode_words(Bytes raw, std::uint32_t bits, std::span<std::uint16_t> out);
// fill_defects replaces zero samples of the active area by the mean of their
// non-zero same-colour neighbours.
void fill_defects(std::span<std::uint16_t> samples, std::size_t width, const Rect& active);

// Raw format 8.
struct Strip {
  Bytes data;  // ceil(bits / 8) bytes
  std::size_t width = 0;
  std::size_t height = 0;
  std::uint64_t bits = 0;
};
struct Format8 {
  std::vector<Strip> strips;
  pef::Huffman table;
};
// u16_array reads a tag as 16-bit values.
std::optional<std::vector<std::uint16_t>> u16_array(const tiff::Ifd& ifd, std::uint16_t tag, tiff::ByteOrder order);
// list reads a counted list of single or pair entries.
[[nodiscard]] std::expected<std::vector<std::uint64_t>, RawError> list(const tiff::Ifd& ifd, std::uint16_t tag,
                                                                      bool pairs, tiff::ByteOrder order);
[[nodiscard]] std::expected<Format8, RawError> format8(const tiff::Ifd& ifd0, tiff::ByteOrder order, Bytes file,
                                                      std::size_t width, std::size_t height);
// code_table builds the lookup table of 17 (length, code) pairs.
[[nodiscard]] std::expected<pef::Huffman, RawError> code_table(
    std::span<const std::pair<std::uint16_t, std::uint16_t>> codes);
// check_strips finds, without decoding into an image, the error of a strip
// too short for its samples.
[[nodiscard]] std::expected<void, RawError> check_strips(std::span<const Strip> strips, const pef::Huffman& table);
[[nodiscard]] std::expected<void, RawError> decode_strips(std::span<const Strip> strips, const pef::Huffman& table,
                                                         std::size_t width, std::span<std::uint16_t> out);

// Lens distortion.
std::optional<opcodes::Opcode> distortion(const tiff::Ifd& ifd0, tiff::ByteOrder order, std::size_t width,
                                          std::size_t height);
std::optional<std::array<double, 4>> solve4(std::array<std::array<double, 4>, 4>& a, std::array<double, 4>& b);

}  // namespace raw::vendor::rw2
