// Test-only writers of Nikon, Pentax, Samsung and Kodak raw files, with the
// Huffman difference coding the Nikon and Pentax compressed raws share.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tiff/tiff.hpp"
#include "tiff/writer.hpp"

namespace raw::vendor::testing {

// Codes is a Huffman code per difference category: (code left-aligned in 12
// bits, length), length 0 for a category without a code.
using Codes = std::vector<std::pair<std::uint16_t, std::uint8_t>>;

// MsbWriter writes bits most significant first, without byte stuffing.
struct MsbWriter {
  std::vector<std::uint8_t> bytes{};
  std::uint64_t bits = 0;
  void put(std::uint32_t value, std::uint32_t n);
};

// put_difference writes one category code and its value bits; false when the
// category has no code.
bool put_difference(MsbWriter& w, const Codes& codes, std::int32_t diff);

// DiffCoded is a coded stream and the values a decoder must rebuild (the
// inputs where every difference was coded exactly).
struct DiffCoded {
  std::vector<std::uint8_t> bytes{};
  std::vector<std::int32_t> values{};
};

// code_differences codes width x height values with the predictor scheme of
// the Huffman-coded raws (vertical predictors from `seeds`, horizontal ones
// restarting every row). From row `split` on (0: never) every sample is one
// `word`-bit fixed-rate word, the word whose difference is nearest (the
// decoded values follow). None when a category has no code.
std::optional<DiffCoded> code_differences(std::span<const std::int32_t> values, std::size_t width, std::size_t height,
                                          const Codes& codes, std::array<std::int32_t, 4> seeds = {},
                                          std::size_t split = 0, std::uint32_t fixed_bits = 0);

namespace nef {

struct Options {
  std::size_t width = 24, height = 6;
  std::uint16_t bits = 12;
  std::uint16_t compression = 1;
  std::uint16_t samples_per_pixel = 1;
  std::vector<std::uint8_t> strip{};  // the raw data (at file offset 8)
  std::uint32_t rows_per_strip = 0;  // 0: all rows
  std::string model = "NIKON D850";
  std::uint16_t orientation = 1;
  tiff::ByteOrder order = tiff::ByteOrder::Little;
  tiff::ByteOrder note_order = tiff::ByteOrder::Big;
  bool maker_note = true;
  std::vector<std::pair<std::uint16_t, tiff::Value>> note{};  // maker-note entries
  std::optional<std::vector<std::uint8_t>> cfa{};             // 33421 = 2, 2 and 33422
  std::optional<std::vector<std::uint8_t>> lens_block{};      // raw IFD tag 51157
  // A second CFA IFD before the raw one (its width, height), pointing at the
  // same strip.
  std::optional<std::array<std::uint32_t, 2>> other_cfa{};
};

std::vector<std::uint8_t> file(const Options& o);

// linearization builds tag 0x96: version bytes, seeds, curve points and the
// split row (written when the tag is long enough to hold it).
std::vector<std::uint8_t> linearization(std::uint8_t v0, std::uint8_t v1, std::array<std::uint16_t, 4> seeds,
                                        const std::vector<std::uint16_t>& points, std::uint16_t split,
                                        tiff::ByteOrder order);
// lens_block lays out tag 51157 with the distortion record (tag 5) and the
// centre-offset record (tag 8, when given).
std::vector<std::uint8_t> lens_block(const std::vector<std::uint8_t>& distortion,
                                     const std::optional<std::vector<std::uint8_t>>& centre, tiff::ByteOrder order);
// distortion_record: radius 21.6 as (216, 10) unless given, count 4, k3, k2,
// k1 and the scale offset as rationals of denominator 1e6.
std::vector<std::uint8_t> distortion_record(double k1, double k2, double k3, double scale, tiff::ByteOrder order,
                                            std::pair<std::int32_t, std::int32_t> radius = {216, 10});
std::vector<std::uint8_t> centre_record(double dx, double dy, tiff::ByteOrder order);
// packed_msb packs samples most significant bit first, each row padded to
// `row_align` bytes; reverse32 reverses every group of four bytes.
std::vector<std::uint8_t> packed_msb(std::span<const std::uint16_t> s, std::size_t width, std::size_t height,
                                     std::uint32_t bits, std::size_t row_align = 1);
std::vector<std::uint8_t> reverse32(std::vector<std::uint8_t> b);

}  // namespace nef

namespace pef {

struct Options {
  std::size_t width = 24, height = 6;
  std::uint16_t bits = 12;
  std::uint16_t compression = 65535;
  std::vector<std::uint8_t> strip{};
  std::vector<std::uint32_t> strip_counts{};  // more strips over the same data (empty: one)
  tiff::ByteOrder order = tiff::ByteOrder::Big;
  bool maker_note = true;
  bool aoc = true;  // "AOC\0" maker note with absolute offsets, else "PENTAX \0"
  std::vector<std::pair<std::uint16_t, tiff::Value>> note{};
  std::optional<std::vector<std::uint8_t>> cfa{};
  std::optional<std::string> exif_cfa{};
  std::uint16_t orientation = 1;
};

std::vector<std::uint8_t> file(const Options& o);
// huffman_tag lays out tag 0x220 for the codes (d = codes - 12).
std::vector<std::uint8_t> huffman_tag(const Codes& codes, tiff::ByteOrder order);
// default_codes: a canonical code for categories 0-16.
Codes default_codes();

}  // namespace pef

namespace srw {

struct Options {
  std::size_t width = 24, height = 8;
  std::uint16_t compression = 32769;
  std::uint16_t bits = 12;
  std::vector<std::uint8_t> strip{};
  std::vector<std::uint32_t> strip_counts{};  // as stored (empty: the strip's size)
  std::optional<std::vector<std::uint8_t>> cfa = std::vector<std::uint8_t>{0, 1, 1, 2};
  std::uint16_t orientation = 1;
  bool maker_note = true;
  std::vector<std::pair<std::uint16_t, tiff::Value>> note{};
  std::optional<std::array<std::uint32_t, 2>> exif_size{};
  bool strip_at_end = false;                  // the strip after everything else
  std::optional<std::uint32_t> strip_offset{};  // replaces the strip's offset
};

std::vector<std::uint8_t> file(const Options& o);
// pack12 packs rows of 12-bit samples least or most significant bit first.
std::vector<std::uint8_t> pack12(std::span<const std::uint16_t> s, bool lsb_first);
// keyed_values stores values offset by the key list with a sign.
std::vector<std::uint32_t> keyed_values(const std::vector<std::int64_t>& values, const std::vector<std::uint32_t>& keys,
                                        int sign);

}  // namespace srw

namespace kodak {

struct Options {
  std::size_t width = 16, height = 6;
  std::vector<std::uint16_t> codes{};                 // the 12-bit coded samples
  std::optional<std::vector<std::uint16_t>> curve{};  // tag 291 (default: identity)
  std::optional<std::vector<std::uint8_t>> cfa = std::vector<std::uint8_t>{1, 0, 2, 1};
  std::string make = "Kodak";
  std::optional<std::vector<double>> neutral{};  // private IFD tag 2120
  std::uint16_t orientation = 1;
  std::optional<std::uint32_t> strip_offset{};
};

std::vector<std::uint8_t> file(const Options& o);

}  // namespace kodak

}  // namespace raw::vendor::testing
