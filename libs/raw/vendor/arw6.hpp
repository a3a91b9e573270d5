// ARW6, the wavelet coding of Sony raws with compression 32766: the strip's
// tile table, each tile's picture header and stream table, the halves and
// line decoding of every stream, the band assembly into three wavelet
// components and a residual plane, and the mosaic rebuilt from them through
// a fixed expansion curve.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "raw/llvc.hpp"
#include "raw/raw.hpp"

namespace raw::vendor::arw6_curve {

// table is the 4096-entry expansion curve, built once per process.
const std::array<std::uint16_t, 4096>& table();

}  // namespace raw::vendor::arw6_curve

namespace raw::vendor::arw6 {

using Bytes = std::span<const std::uint8_t>;

struct TileEntry {
  std::uint64_t offset = 0;
  std::uint64_t x = 0, y = 0, width = 0, height = 0;
};

// StreamRef places one coded stream in its tile, in 16-byte units.
struct StreamRef {
  std::uint64_t start = 0;
  std::uint64_t size = 0;
  std::uint64_t index_size = 0;
  std::uint64_t data_size = 0;
  std::uint8_t group = 0;
  std::uint8_t index = 0;
  bool operator==(const StreamRef&) const = default;
};

struct TileHeader {
  std::vector<StreamRef> streams;  // 13, in group order
  std::uint64_t width = 0;         // HS
  std::uint64_t vs = 0;            // plane height
};

struct Half {
  std::uint64_t offset = 0;  // from the start of the tile
  std::uint64_t length = 0;
  std::uint32_t q0 = 0, q1 = 0, q2 = 0;
  bool operator==(const Half&) const = default;
};

// HalfRows: the plane rows of one half and the band rows they give at each
// wavelet level.
struct HalfRows {
  std::vector<std::uint64_t> low1, high1, low2, high2, low3, high3;
  std::uint64_t first_row = 0;
  std::uint64_t end_row = 0;
};

struct Phases {
  std::uint32_t p1 = 0, p2 = 0, p3 = 0;
};

using Lines = std::vector<std::vector<std::int32_t>>;

struct TilePlanes {
  llvc::Plane c0, c1, c2, residual;
};

[[nodiscard]] std::expected<TileHeader, RawError> parse_tile_header(Bytes tile, std::uint64_t width,
                                                                    std::uint64_t height);

// first_half_shift measures the first residual half's row count R = s + 2.
[[nodiscard]] std::expected<std::uint32_t, RawError> first_half_shift(Bytes tile, std::uint64_t start,
                                                                      std::uint64_t index_size, std::uint64_t w2);
Phases phases(std::uint32_t s);
// tu_count is the number of transform units (pairs of halves) of a tile.
std::uint64_t tu_count(std::uint64_t vs, std::uint32_t s);
HalfRows half_layout(std::uint64_t k, std::uint32_t s, std::uint64_t vs, const Phases& p);
std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>> split(std::span<const std::uint64_t> rows,
                                                                        std::uint32_t p);
[[nodiscard]] std::expected<std::vector<Half>, RawError> stream_halves(Bytes tile, const StreamRef& stream,
                                                                       std::uint64_t n);
[[nodiscard]] std::expected<std::vector<std::pair<Half, Lines>>, RawError> decode_stream(
    Bytes tile, const StreamRef& stream, std::span<const Half> halves, std::span<const HalfRows> rows,
    std::size_t line_width);

// dequantise undoes the quantiser index q of one coefficient.
std::int32_t dequantise(std::int32_t m, std::uint32_t q);

struct BandRows {
  llvc::Plane* band;
  const std::vector<std::uint64_t>* rows;
  std::uint32_t q;
};
// fill writes a half's lines into up to three bands, one line per listed row.
[[nodiscard]] std::expected<void, RawError> fill(const std::array<BandRows, 3>& targets, const Lines& lines);

[[nodiscard]] std::expected<TilePlanes, RawError> decode_tile_planes(Bytes tile, const TileHeader& header,
                                                                    std::uint32_t s, std::uint64_t n);
// reconstruct turns the four planes into the tile's samples.
[[nodiscard]] std::expected<std::vector<std::uint16_t>, RawError> reconstruct(const TilePlanes& planes);

// decode decodes a whole ARW6 strip into a width x height mosaic (nothing
// with info_only, after every table and tile header check).
[[nodiscard]] std::expected<raw::Samples<std::uint16_t>, RawError> decode(Bytes strip, std::uint64_t width,
                                                                        std::uint64_t height, bool info_only);

}  // namespace raw::vendor::arw6
