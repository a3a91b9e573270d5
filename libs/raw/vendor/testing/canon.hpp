// Test-only writers of Canon files: the CRX coding (Rice codes with their
// run mode, lossless planes, wavelet bands, QP maps, the sample header),
// the CR3 box structure around it, and CR2 files.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "raw/vendor/crx.hpp"
#include "tiff/writer.hpp"

namespace raw::vendor::testing::crx {

using Bytes = std::span<const std::uint8_t>;
using Params = raw::vendor::crx::Params;

// BitWriter writes bits most significant first.
struct BitWriter {
  std::vector<std::uint8_t> bytes{};
  std::uint64_t bits = 0;
  void put(std::uint32_t value, std::uint32_t n);
  // rice writes a value with parameter k (the 21-bit escape for long prefixes).
  void rice(std::uint32_t v, std::uint32_t k);
  // run writes a run of n samples of the `remaining` left in the row.
  void run(std::uint32_t& index, std::size_t n, std::size_t remaining);
  // done pads the last byte with zero bits.
  std::vector<std::uint8_t> done();
};

// unzigzag is the Rice value of a signed difference.
inline std::uint32_t unzigzag(std::int32_t d) {
  return d >= 0 ? static_cast<std::uint32_t>(d) * 2 : static_cast<std::uint32_t>(-(static_cast<std::int64_t>(d) + 1)) * 2 + 1;
}

std::vector<std::uint8_t> lossless_plane(std::span<const std::int32_t> values, std::size_t width, std::size_t height);
std::vector<std::uint8_t> high_band(std::span<const std::int32_t> values, std::size_t width, std::size_t height);
// qp_map codes a QP map (values 131 ... 168, or any for refusals).
std::vector<std::uint8_t> qp_map(std::span<const std::int32_t> values, std::size_t width, std::size_t height);

// forward_line is the forward lifting that inverse_line undoes (extra
// coefficients at a neighbour's edge are 0, or the edge sample).
std::pair<std::vector<std::int32_t>, std::vector<std::int32_t>> forward_line(std::span<const std::int32_t> x, bool left,
                                                                             bool right);
// forward gives the 3 levels + 1 bands of a plane, in band order.
std::vector<raw::vendor::crx_wavelet::Band> forward(std::span<const std::int32_t> plane, std::size_t width, std::size_t height,
                                       std::size_t levels, bool left, bool right);

struct Options {
  std::uint32_t width = 16, height = 8, tile_width = 16, tile_height = 8;
  std::uint16_t version = 0x100;
  std::uint8_t bits = 14;
  std::uint8_t levels = 0;
  std::uint8_t q = 4;                  // version 0x100 bands
  std::uint32_t adaptive_base = 1;     // version 0x200 bands
  std::int32_t qp = 150;               // the QP map's values (version 0x200)
  std::uint32_t qp_padding = 3;
  std::uint32_t band_padding = 0;      // zero bytes added after each band's code
  std::uint32_t spare_header = 8;      // zero bytes after the last record
};

// Stream is a coded sample and its compression parameters.
struct Stream {
  std::vector<std::uint8_t> sample{};
  raw::vendor::crx::Params params{};
};

// encode codes a mosaic (samples below 2^bits); with step 1 (q 4 or base 0
// or 1) the decoder gives it back exactly. `bands` replaces the coded bands
// of every plane when given (tile by tile, plane by plane, band by band).
Stream encode(std::span<const std::uint16_t> mosaic, const Options& o,
              const std::vector<std::vector<std::uint8_t>>* bands = nullptr);

// Header offsets of the records in a stream of one tile: tile record, then
// per plane the plane record and its band records.
std::size_t plane_record(const Options& o, std::size_t plane);
std::size_t band_record(const Options& o, std::size_t plane, std::size_t band);

}  // namespace raw::vendor::testing::crx

namespace raw::vendor::testing::cr3 {

struct Rect16 {
  std::uint16_t left = 0, top = 0, right = 0, bottom = 0;
};

struct Options {
  crx::Stream stream{};
  std::optional<std::array<std::uint16_t, 2>> declared{};  // CRAW entry size (default: the image's)
  std::uint8_t cfa = 0;
  bool median_flag = false;
  std::optional<Rect16> area_crop{}, area_active{};       // IAD1 (long form when active is given)
  std::optional<std::array<std::uint16_t, 2>> area_size{};  // IAD1 width, height (default: the image's)
  std::optional<tiff::writer::IfdBuilder> cmt3{};           // the maker note
  std::optional<tiff::writer::IfdBuilder> timed_note{};     // a maker note in the timed metadata
  std::optional<tiff::writer::IfdBuilder> cmt1{};           // IFD0 facts (make, model, orientation)
  std::optional<std::array<std::uint16_t, 2>> jpeg_track{};  // a JPEG preview track's size
  std::optional<std::array<std::uint16_t, 2>> second_raw{};  // another raw track (CMP1 of the same stream)
  bool second_raw_first = false;
};

std::vector<std::uint8_t> file(const Options& o);
// cmp1 is a CMP1 payload.
std::vector<std::uint8_t> cmp1(const raw::vendor::crx::Params& p, bool median_flag);

// colour_data makes a tag 0x4001 of a version with white balance, black and
// white levels at that version's places (zeros elsewhere).
std::vector<std::uint16_t> colour_data(std::uint16_t version, std::array<std::uint16_t, 4> wb,
                                       std::array<std::uint16_t, 4> black, std::uint16_t white);

}  // namespace raw::vendor::testing::cr3

namespace raw::vendor::testing::cr2 {

struct Sraw {
  std::vector<std::uint16_t> y{}, cb{}, cr{};  // picture planes: W x H luma, (W / 2) x (H / V) chroma
  std::size_t v = 1;
  std::optional<std::vector<std::uint16_t>> preview{};  // 16-bit RGB in IFD2
  std::size_t preview_width = 0, preview_height = 0;
  std::uint16_t preview_bits = 16;
};

struct Options {
  std::size_t width = 24, height = 6;  // the picture (mosaic) or, for sRAW, W x H
  std::vector<std::uint16_t> samples{};  // the mosaic
  std::size_t components = 2;
  std::uint8_t precision = 14;
  std::optional<std::array<std::uint32_t, 3>> slices{};  // 50752
  std::optional<std::uint32_t> raw_type{};                // 50885
  std::optional<std::uint16_t> cfa{};                     // 50656
  std::size_t ifds = 4;  // 4: the raw IFD is IFD3; 2: IFD1 with the slice tag
  std::uint16_t orientation = 1;
  tiff::ByteOrder order = tiff::ByteOrder::Little;
  // Maker-note entries, written with offsets from the file's start.
  std::vector<std::pair<std::uint16_t, tiff::Value>> maker_note{};
  std::optional<Sraw> sraw{};
  std::optional<std::vector<std::uint8_t>> stream{};  // replaces the coded stream
  std::optional<std::uint32_t> strip_offset{};        // replaces the stream's offset
};

std::vector<std::uint8_t> file(const Options& o);
// slice_order lists a picture's samples in the order of its slices.
std::vector<std::uint16_t> slice_order(std::span<const std::uint16_t> picture, std::size_t width, std::size_t height,
                                       const std::vector<std::size_t>& slices);
// sraw_stream codes the planes as a subsampled lossless JPEG frame of the
// slices' MCU order, with the running prediction.
std::vector<std::uint8_t> sraw_stream(const Sraw& s, std::size_t width, std::size_t height,
                                      const std::vector<std::size_t>& slices);

}  // namespace raw::vendor::testing::cr2
