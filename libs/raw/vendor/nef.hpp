// Nikon NEF and NRW: the decoder, the compressed coding (Huffman-coded
// differences through a linearisation curve, with a fixed-rate section in
// the "lossy after split" variant) and the lens distortion record. The High
// Efficiency coding is refused with a sentence the user can act on.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "raw/opcodes.hpp"
#include "raw/raw.hpp"
#include "raw/vendor/pef.hpp"
#include "tiff/tiff.hpp"

namespace raw::vendor::nef {

using Bytes = std::span<const std::uint8_t>;

[[nodiscard]] std::expected<RawImage, RawError> decode(Bytes bytes, bool info_only);
// raw_ifd is the CFA IFD with the largest area (the later one on ties).
const tiff::Ifd* raw_ifd(const tiff::Tiff& tiff);
// trimmed_width drops the dark columns at the right edge (at most 64).
std::size_t trimmed_width(std::span<const std::uint16_t> samples, std::size_t width, std::size_t rows,
                          std::uint32_t bits);

}  // namespace raw::vendor::nef

namespace raw::vendor::nefc {

using Bytes = std::span<const std::uint8_t>;

struct LinearizationTable {
  std::optional<std::vector<std::uint16_t>> curve;
  std::array<std::int32_t, 4> vpred{};  // row 0 column 0, row 0 column 1, row 1 column 0, row 1 column 1
  std::uint32_t split = 0;
};

struct FixedWord {
  std::uint32_t valid = 0;
  std::int32_t difference = 0;
};

// Code is one row of the fixed-rate word tables: code, its length and the
// difference bits it stands for.
struct Code {
  std::uint32_t code, length, bits;
};
// fixed_codes are the fixed-rate word records for 12- or 14-bit data.
std::span<const Code> fixed_codes(std::uint32_t bits);
// tree gives the canonical code tree as (code, length) by symbol.
std::vector<std::pair<std::uint16_t, std::uint8_t>> tree(bool curve, std::uint32_t bits);

[[nodiscard]] std::expected<LinearizationTable, RawError> parse_table(Bytes tag, bool big_endian, std::uint32_t bits);
std::vector<FixedWord> fixed_word_table(std::uint32_t bits);
[[nodiscard]] std::expected<RawData, RawError> decode_rows(Bytes stream, std::size_t width, std::size_t height,
                                                          std::size_t row_limit, std::uint32_t bits,
                                                          const LinearizationTable& table);

}  // namespace raw::vendor::nefc

namespace raw::vendor::nef_lens {

struct DistortionInfo {
  double k3 = 0, k2 = 0, k1 = 0, scale_offset = 0;
};

// distortion fits the NEF info block's distortion record (three Z bodies)
// with one DNG WarpRectilinear opcode.
std::optional<opcodes::Opcode> distortion(std::string_view model, const tiff::Ifd& raw, const Rect& area,
                                          const Rect& crop);
// nef_info reads the private TIFF structure of tag 51157.
std::optional<std::pair<tiff::Ifd, tiff::ByteOrder>> nef_info(const tiff::Ifd& raw);
std::optional<DistortionInfo> distortion_info(std::span<const std::uint8_t> record, tiff::ByteOrder order);
std::optional<std::array<double, 2>> centre_offset(std::span<const std::uint8_t> record, tiff::ByteOrder order);
// rational reads numerator and denominator at `at`.
std::optional<double> rational(std::span<const std::uint8_t> record, std::size_t at, tiff::ByteOrder order);

}  // namespace raw::vendor::nef_lens
