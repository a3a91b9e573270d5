// codecs::jpeg_par: the program's own baseline JPEG encoder.
//
// 8-bit pixels become float component planes (in parallel), the image is
// cut into horizontal bands of whole MCU rows that are entropy-coded
// independently on the pool, and the bands are joined with restart markers
// (every band is one restart interval), so the result is an ordinary
// single-scan baseline file. Tables are fixed: the Annex K quantisation
// tables of ITU-T T.81 scaled by a quality, and the Annex K Huffman tables.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/default_init.hpp"

namespace codecs::jpeg_par {

// Plane is one level-shifted component: width x height floats, row-major.
struct Plane {
  std::vector<float> data;
  std::size_t width = 1;
  std::size_t height = 1;

  // block: the 8x8 samples whose top-left sample is (8 bx, 8 by); past the
  // right or bottom edge the last column or row repeats.
  std::array<float, 64> block(std::size_t bx, std::size_t by) const;
};

// HuffCodes: (code, length) by symbol; length 0 means no code.
struct HuffCode {
  std::uint16_t code = 0;
  std::uint8_t length = 0;
};
using HuffCodes = std::array<HuffCode, 256>;

// derive_codes builds the code table of 16 counts and the values (T.81
// Annex C).
HuffCodes derive_codes(std::span<const std::uint8_t, 16> counts, std::span<const std::uint8_t> values);

// BitWriter collects Huffman-coded bits, stuffing a zero after every 0xFF.
struct BitWriter {
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  std::uint32_t count = 0;

  // write appends the `length` low bits of `code` (length at most 16).
  void write(std::uint32_t code, std::uint32_t length);
  // flush pads the pending bits with 1s to a whole byte.
  void flush();
};

// quant_table: a base table (natural order) scaled by quality 1..100
// (0 is read as 1, above 100 as 100).
std::array<std::uint16_t, 64> quant_table(const std::array<std::uint16_t, 64>& base, unsigned quality);
// kLumaBase, kChromaBase: ITU-T T.81 Tables K.1 and K.2 in natural order.
extern const std::array<std::uint16_t, 64> kLumaBase;
extern const std::array<std::uint16_t, 64> kChromaBase;
// kZigzag: the natural index of each zigzag position.
extern const std::array<std::uint8_t, 64> kZigzag;

// divisors: 1 / (q[k] s[k / 8] s[k % 8] 8) with the AAN scale factors s.
std::array<float, 64> divisors(const std::array<std::uint16_t, 64>& q);

// fdct_quant: the float AAN forward DCT of a block, quantised (halves away
// from zero, limited to 16 bits), in natural order.
std::array<std::int16_t, 64> fdct_quant(const std::array<float, 64>& block, const std::array<float, 64>& divisors);

// encode_block codes one block and updates the component's DC predictor.
void encode_block(BitWriter& writer, const std::array<std::int16_t, 64>& coefficients, std::int32_t& predictor,
                  const HuffCodes& dc, const HuffCodes& ac);

// dht appends one DHT segment.
void dht(std::vector<std::uint8_t>& out, std::uint8_t class_and_id, std::span<const std::uint8_t, 16> counts,
         std::span<const std::uint8_t> values);

// Segment: an APP marker byte (0xE0..0xEF) and its payload (at most 65533
// bytes).
using Segment = std::pair<std::uint8_t, std::vector<std::uint8_t>>;

// Layout: the band structure an image gets.
struct Layout {
  std::size_t mcu_cols = 0;
  std::size_t mcu_rows = 0;
  std::size_t rows_per_band = 1;
  std::size_t bands = 1;
  std::size_t restart_interval = 0;
};
Layout layout(std::size_t width, std::size_t height, bool subsampled);

// use_wide_vectors turns the eight-lane (AVX2) code on or off (it is on
// where the processor has it; off, the four-lane code runs) and answers
// whether it will run. The bytes are the same either way.
bool use_wide_vectors(bool on);

// StripEncoder is encode taking the picture a strip of rows at a time, top
// first, so that no whole picture need exist: each strip is whole bands
// (a multiple of band_rows(), only the last may be shorter), coded on the
// pool when it is added (or a band at a time in any order, add_band);
// finish joins the bands into the file. The bytes are those encode gives
// for the whole picture.
class StripEncoder {
 public:
  StripEncoder(std::size_t width, std::size_t height, std::size_t channels, unsigned quality, unsigned chroma);
  ~StripEncoder();
  StripEncoder(StripEncoder&&) noexcept;
  StripEncoder& operator=(StripEncoder&&) = delete;

  // band_rows: the pixel rows of one band.
  std::size_t band_rows() const;
  // next_row: the first row the next strip starts at.
  std::size_t next_row() const { return next_row_; }
  // add codes the next `rows` rows (width x channels bytes each, no padding);
  // false, and nothing coded, for a strip that is not whole bands, runs past
  // the picture or is short of pixels.
  [[nodiscard]] bool add(std::span<const std::uint8_t> pixels, std::size_t rows);
  // bands: how many bands the picture has.
  std::size_t bands() const { return layout_.bands; }
  // add_band codes band `band` alone from its rows (band_rows() of them,
  // fewer for the last band), on the calling thread: bands may come in any
  // order and from several threads at once, each once, and not mixed with
  // add. false, and nothing coded, for a band past the last, one coded
  // already or pixels short of its rows.
  [[nodiscard]] bool add_band(std::size_t band, std::span<const std::uint8_t> pixels);
  // complete: whether every band is coded.
  bool complete() const;
  // finish: the file, with the given APP segments, once every row is added.
  std::vector<std::uint8_t> finish(std::span<const Segment> segments) &&;

 private:
  struct Tables;
  // code_band codes band k from `strip`, whose first row is image row y0.
  void code_band(std::size_t k, const std::uint8_t* strip, std::size_t y0);
  std::size_t width_, height_, channels_;
  bool grey_, sub_;
  Layout layout_;
  std::unique_ptr<Tables> tables_;
  // Each band's coded bytes (stuffed), empty until it is coded.
  std::vector<std::vector<std::uint8_t, base::DefaultInit<std::uint8_t>>> bands_;
  std::size_t next_row_ = 0;
};

// encode writes a baseline JPEG of 8-bit pixels (1 grey, 3 RGB or 4 RGBA
// channels, alpha ignored; width and height 1..65535) with chroma 0 for
// 4:4:4 and any other value for 4:2:0, and the given APP segments after
// SOI (a default JFIF APP0 first unless one of them is APP0).
std::vector<std::uint8_t> encode(std::span<const std::uint8_t> pixels, std::size_t width, std::size_t height,
                                 std::size_t channels, unsigned quality, unsigned chroma,
                                 std::span<const Segment> segments);

}  // namespace codecs::jpeg_par
