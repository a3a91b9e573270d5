// CRX, the codec of Canon CR3 raws: the sample's header of tile, plane and
// band records, the adaptive Rice codes with their run mode, lossless
// planes, QP maps, the high-frequency band decoder, the inverse 5/3 wavelet
// and the assembly of the four colour planes into the Bayer mosaic.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "meta/cr3.hpp"
#include "raw/raw.hpp"

namespace raw::vendor::crx {

using Bytes = std::span<const std::uint8_t>;
using Params = meta::cr3::Cr3Compression;

struct Subband {
  std::uint64_t start = 0, end = 0;  // in the sample, padding included
  std::uint64_t padding = 0;
  bool adaptive = false;
  std::uint8_t q_param = 0;
  std::uint32_t adaptive_base = 0;
  std::uint32_t adaptive_param = 0;
  bool partial = false;
};

struct Plane {
  std::vector<Subband> bands;
  bool coding_flag = false;
  std::uint32_t rounding_bits = 0;
};

struct Tile {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> qp;  // QP data range in the sample
  std::vector<Plane> planes;
  std::uint64_t x = 0, y = 0, width = 0, height = 0;
};

struct QpMap {
  std::vector<std::int32_t> values;
  std::size_t width = 0, height = 0;
};

// Bits reads a band's bytes most significant bit first.
struct Bits {
  Bytes data;
  std::uint64_t position = 0;

  explicit Bits(Bytes bytes) : data(bytes) {}
  [[nodiscard]] std::expected<std::uint32_t, RawError> take(std::uint32_t n);
  [[nodiscard]] std::expected<std::uint32_t, RawError> rice(std::uint32_t k);
  // finish: the band's bits are used up, with zero padding bits.
  [[nodiscard]] std::expected<void, RawError> finish() const;
};

// next_k is the Rice parameter after a value with estimate e.
std::uint32_t next_k(std::uint32_t k, std::uint32_t e);
// run decodes a run length of at most `remaining` samples.
[[nodiscard]] std::expected<std::size_t, RawError> run(Bits& bits, std::uint32_t& index, std::size_t remaining);
// zigzag maps 0, 1, 2, 3 ... to 0, -1, 1, -2 ...
inline std::int32_t zigzag(std::uint32_t v) { return static_cast<std::int32_t>((v >> 1) ^ (0u - (v & 1))); }

[[nodiscard]] std::expected<void, RawError> supports(const Params& p);
[[nodiscard]] std::expected<std::vector<Tile>, RawError> layout(Bytes sample, const Params& p);
[[nodiscard]] std::expected<void, RawError> validate_planes(const std::vector<Tile>& tiles, std::uint8_t levels);
[[nodiscard]] std::expected<void, RawError> validate(Bytes sample, const Params& p);
// prepare runs the checks that come before any tile data is read (accepted
// variant, size limits, layout, plane flags) and returns the tiles.
[[nodiscard]] std::expected<std::vector<Tile>, RawError> prepare(Bytes sample, const Params& p);
[[nodiscard]] std::expected<std::vector<std::pair<std::uint64_t, std::uint64_t>>, RawError> header_ranges(
    Bytes sample, const Params& p);

[[nodiscard]] std::expected<std::vector<std::int32_t>, RawError> lossless_plane(Bytes bytes, std::size_t width,
                                                                               std::size_t height);
[[nodiscard]] std::expected<std::optional<QpMap>, RawError> tile_qp(Bytes sample, const Tile& tile);
// step is a band's quantisation step.
[[nodiscard]] std::expected<std::int32_t, RawError> step(const Subband& band);
// dequantise multiplies every coefficient by the step.
[[nodiscard]] std::expected<void, RawError> dequantise(std::span<std::int32_t> values, std::int32_t factor);
// high_band decodes a detail band at one decode width.
[[nodiscard]] std::expected<std::vector<std::int32_t>, RawError> high_band(Bytes bytes, std::size_t width,
                                                                          std::size_t height);

// band_sizes gives the (width, height) of the ten bands of a three-level
// plane of w x h values, in band order.
std::array<std::pair<std::size_t, std::size_t>, 10> band_sizes(std::size_t w, std::size_t h, bool left, bool right);
// plane decodes one colour plane of a tile: (tile width / 2) x (tile height / 2)
// values centred on zero.
[[nodiscard]] std::expected<std::vector<std::int32_t>, RawError> plane(Bytes sample, const Params& p, const Tile& tile,
                                                                      std::size_t index);
// decode decodes the whole sample into the width x height mosaic.
[[nodiscard]] std::expected<raw::Samples<std::uint16_t>, RawError> decode(Bytes sample, const Params& p);

}  // namespace raw::vendor::crx

namespace raw::vendor::crx_wavelet {

struct Band {
  std::vector<std::int32_t> values;
  std::size_t width = 0, height = 0;
};

RawError corrupt();
// zeroed is a zero-filled buffer of n values.
[[nodiscard]] std::expected<std::vector<std::int32_t>, RawError> zeroed(std::size_t n);
[[nodiscard]] std::expected<void, RawError> inverse_line(std::span<const std::int32_t> low,
                                                        std::span<const std::int32_t> high, std::size_t n, bool left,
                                                        bool right, std::span<std::int32_t> out);
[[nodiscard]] std::expected<std::vector<std::int32_t>, RawError> reconstruct(const std::vector<Band>& bands,
                                                                            std::size_t width, std::size_t height,
                                                                            std::size_t levels, bool left, bool right);

}  // namespace raw::vendor::crx_wavelet

namespace raw::vendor::cr3 {

using Bytes = std::span<const std::uint8_t>;

struct Geometry {
  Rect active;
  Rect crop;  // relative to the active area
};
struct Levels {
  std::optional<std::array<float, 3>> white_balance;
  std::optional<std::array<float, 4>> black;
  std::optional<float> white;
};

[[nodiscard]] std::expected<RawImage, RawError> decode(Bytes bytes, bool info_only);
Geometry geometry(const std::optional<meta::cr3::Cr3ImageArea>& area, const tiff::Ifd* note, std::size_t width,
                  std::size_t height);
std::optional<Rect> inclusive_rect(std::uint64_t left, std::uint64_t top, std::uint64_t right, std::uint64_t bottom,
                                   std::size_t width, std::size_t height);
Levels camera_levels(const tiff::Ifd* note, std::uint32_t bits);
BlackLevel black_at_active(const std::array<float, 4>& black, std::uint8_t cfa_layout, const Rect& active);

}  // namespace raw::vendor::cr3
