// Test-only writers of camera raw files: each coding's inverse, written from
// the format descriptions, so tests, benchmarks and fuzz seeds can make
// small files of every layout the decoders read and check that a decoder
// gives back exactly the samples the writer was given.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tiff/tiff.hpp"
#include "tiff/writer.hpp"

namespace raw::vendor::testing {

using Bytes = std::span<const std::uint8_t>;
using Samples = std::vector<std::uint16_t>;

// write_tiff writes the builders as the main IFD chain of a TIFF stream with
// `magic` in its header (42 for plain TIFF, a camera maker's number
// otherwise); `prefix` is placed right after the 8-byte header, so data the
// caller points to by hand sits at file offset 8 + its position there.
std::vector<std::uint8_t> write_tiff(tiff::ByteOrder order, std::uint16_t magic,
                                     const std::vector<tiff::writer::IfdBuilder>& ifds,
                                     const std::vector<std::uint8_t>& prefix = {});

// Node is an IFD for ifd_blob: entries and child IFDs under pointer tags.
struct Node {
  std::vector<std::pair<std::uint16_t, tiff::Value>> entries;
  std::vector<std::pair<std::uint16_t, Node>> children;
};

// ifd_blob lays out the header bytes, the IFD right after them, its values,
// then its children; every offset is `base` plus the position in the blob
// (base 0 for maker notes whose offsets count from their first byte, the
// blob's file offset for those that count from the file's start).
std::vector<std::uint8_t> ifd_blob(const std::vector<std::uint8_t>& header, tiff::ByteOrder order, const Node& node,
                                   std::uint64_t base);

// inline_ifd lays out an IFD whose values all fit in their entries (so the
// bytes can sit anywhere).
std::vector<std::uint8_t> inline_ifd(tiff::ByteOrder order,
                                     const std::vector<std::pair<std::uint16_t, tiff::Value>>& entries);

// pattern makes smooth-with-noise test samples below 2^bits.
Samples pattern(std::size_t width, std::size_t height, std::uint32_t bits, std::uint32_t seed);

// pack12_msb packs 12-bit values most significant bit first (a row's tail
// padded with zero bits to a whole byte).
std::vector<std::uint8_t> pack12_msb(std::span<const std::uint16_t> values);

namespace orf {

enum class Layout { Words16, Words16High, Ten, Words32, Interlaced };

struct Options {
  std::size_t width = 20;
  std::size_t height = 5;
  Layout layout = Layout::Ten;
  std::optional<std::string> exif_cfa;   // "RGGB" etc.: the EXIF CFAPattern
  bool maker_note = true;
  bool processing_ifd = true;
  bool processing_inline = false;        // the 0x2040 sub-IFD inside its value
  std::optional<std::array<std::uint32_t, 4>> crop;  // 0x0612-0x0615
  std::optional<std::array<std::uint16_t, 4>> black2;  // 0x0600
  std::optional<std::array<std::uint16_t, 2>> wb_rb;   // 0x0100
  std::optional<std::array<std::uint16_t, 4>> black;   // 0x1012
  std::optional<std::uint16_t> valid_bits;             // 0x102C
  std::optional<std::array<double, 2>> balance;        // 0x1017, 0x1018
  std::optional<std::vector<std::uint8_t>> preview;    // the 0x2020 preview
  std::uint16_t orientation = 1;
  std::uint16_t compression = 1;
  tiff::ByteOrder order = tiff::ByteOrder::Little;
};

// file writes an ORF holding `samples` (12-bit values for the packed
// layouts, any 16-bit values for Words16, 12-bit values stored << 4 for
// Words16High).
std::vector<std::uint8_t> file(const Options& o, std::span<const std::uint16_t> samples);

}  // namespace orf

namespace arw {

// The SR2 private data: SHORT tags of the scrambled sub-IFD and its key.
struct Sr2 {
  std::uint32_t key = 0x12345678;
  std::vector<std::pair<std::uint16_t, std::vector<std::uint16_t>>> shorts;
  std::vector<std::pair<std::uint16_t, std::vector<std::int16_t>>> sshorts;
};

struct Options {
  std::size_t width = 32;
  std::size_t height = 4;
  std::uint16_t compression = 1;
  std::uint16_t photometric = 32803;
  std::uint16_t bits = 14;  // BitsPerSample
  std::uint16_t samples_per_pixel = 1;
  // The raw data: strips (one unless given more) or tiles of tile_w x tile_h.
  std::vector<std::vector<std::uint8_t>> chunks;
  std::size_t tile_w = 0, tile_h = 0;
  tiff::ByteOrder order = tiff::ByteOrder::Little;
  std::string make = "SONY";
  std::string model = "ILCE-7M3";
  std::uint16_t orientation = 1;
  // Raw IFD tags.
  std::optional<std::vector<std::uint8_t>> cfa;  // 0x828E with 0x828D = 2, 2
  std::optional<std::vector<std::uint16_t>> black;  // 0x7310
  std::optional<std::uint32_t> white;               // 0xC61D
  std::optional<std::vector<std::uint16_t>> wb;     // 0x7313
  std::optional<std::vector<std::uint32_t>> crop_origin, crop_size;  // 0x74C7, 0x74C8
  std::optional<std::vector<std::uint32_t>> dng_origin, dng_size;    // 0xC61F, 0xC620
  std::optional<std::vector<std::uint16_t>> curve_points;            // 0x7010
  std::optional<std::vector<std::int16_t>> lens;                     // 0x7037
  std::optional<std::vector<double>> ycbcr_coefficients;             // 529
  std::optional<std::vector<std::uint32_t>> reference_levels;        // 532
  // EXIF and maker note.
  std::optional<std::array<std::uint32_t, 2>> exif_size;  // PixelX/YDimension
  std::optional<std::uint32_t> model_id;                  // 0xB001
  std::optional<std::vector<std::uint8_t>> block2010;     // 0x2010, already substituted
  std::optional<std::array<std::uint16_t, 2>> full_size;  // 0xB02B (height, width)
  std::optional<Sr2> sr2;
};

// file writes an ARW: IFD0 (make, model, orientation, EXIF, SR2 pointer)
// with the raw IFD as its SubIFD.
std::vector<std::uint8_t> file(const Options& o);

// Strip codings. curve_strip codes 11-bit values whose 16-sample blocks are
// on the grid of their shift (none when a block is not).
std::optional<std::vector<std::uint8_t>> curve_strip(std::span<const std::uint16_t> coded, std::size_t width,
                                                     std::size_t height);
std::vector<std::uint8_t> packed12_strip(std::span<const std::uint16_t> values);
// words16 stores one 16-bit word per sample.
std::vector<std::uint8_t> words16(std::span<const std::uint16_t> values, tiff::ByteOrder order);
// curve_values makes 11-bit values that curve_strip can code, every shift
// and a flat block among them.
Samples curve_values(std::size_t width, std::size_t height, std::uint32_t seed);
// scramble2010 applies the maker note's byte substitution.
std::uint8_t scramble2010(std::uint8_t d);
// quad_tiles codes a mosaic as lossless JPEG tiles of 2x2 blocks.
std::vector<std::vector<std::uint8_t>> quad_tiles(std::span<const std::uint16_t> mosaic, std::size_t width,
                                                  std::size_t height, std::size_t tile_w, std::size_t tile_h,
                                                  std::uint8_t precision);
// ycbcr_stream codes Y (fw x fh), Cb and Cr ((fw / 2) x (fh / vf)) as one
// subsampled lossless JPEG frame.
std::vector<std::uint8_t> ycbcr_stream(std::span<const std::uint16_t> y, std::span<const std::uint16_t> cb,
                                       std::span<const std::uint16_t> cr, std::size_t fw, std::size_t fh,
                                       std::size_t vf, std::uint8_t precision);

}  // namespace arw

namespace arw6 {

struct Tile {
  std::size_t x = 0, y = 0, width = 0, height = 0;
  std::uint32_t shift = 0;  // the first half holds shift + 2 plane rows
};

// mosaic makes a 12-bit mosaic that the coding carries exactly (each 2x2
// cell's top-left and bottom-right differ from the mean of its other two
// sites by an even number).
Samples mosaic(std::size_t width, std::size_t height, std::uint32_t seed);
// strip codes the mosaic (losslessly, every quantiser index 0 but the
// residual's, which the mosaic must carry) as a tile table and its tiles.
std::optional<std::vector<std::uint8_t>> strip(std::span<const std::uint16_t> mosaic, std::size_t width,
                                               std::size_t height, const std::vector<Tile>& tiles);
// encode_line codes one line of coefficients in the line code (appending to
// a bit string of 0/1 values).
void encode_line(std::span<const std::int32_t> line, std::vector<std::uint8_t>& bits);
// forward_1d is the forward 5/3 lifting of one line (low band, high band).
std::pair<std::vector<std::int32_t>, std::vector<std::int32_t>> forward_1d(std::span<const std::int32_t> x,
                                                                           std::uint32_t phase);

}  // namespace arw6

namespace raf {

struct Options {
  std::size_t width = 24;
  std::size_t height = 12;
  std::uint32_t bits = 14;
  std::string model = "X-T3";
  std::uint32_t mode = 0;  // header offset 108
  std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> records;
  bool jpeg = true;
  std::uint16_t orientation = 1;  // of the preview's EXIF
  std::vector<std::uint8_t> strip;
  std::optional<std::uint32_t> stride_words;  // 0xF005
  std::optional<std::uint32_t> packing;       // 0xF006
  std::optional<std::vector<double>> black, wb, distortion, vignetting;  // 0xF00A, 0xF00E, 0xF00B, 0xF010
};

std::vector<std::uint8_t> file(const Options& o);

// Records of the CFA header.
std::vector<std::uint8_t> be16_pair(std::uint16_t a, std::uint16_t b);
// xtrans_record is the 0x131 record of the canonical X-Trans pattern.
std::vector<std::uint8_t> xtrans_record();

// Plain packings (rows `stride` bytes apart; 0 packs them back to back).
std::vector<std::uint8_t> pack_lsb12(std::span<const std::uint16_t> s, std::size_t width, std::size_t height,
                                     std::size_t stride = 0);
std::vector<std::uint8_t> pack_reversed(std::span<const std::uint16_t> s, std::size_t width, std::size_t height,
                                        std::uint32_t bits, std::size_t stride = 0);

// Compressed is a coded block and the mosaic a decoder must give back (the
// input itself when every quantiser step is 0).
struct Compressed {
  std::vector<std::uint8_t> block;
  Samples decoded;
};
// compress codes a mosaic: `steps` holds one quantiser step per line group
// (flag 0), none at all for the lossless flag 1.
std::optional<Compressed> compress(std::span<const std::uint16_t> mosaic, std::size_t width, std::size_t height,
                                   std::uint32_t bits, bool xtrans, const std::vector<std::uint8_t>& steps);

}  // namespace raf

namespace rw2 {

struct Options {
  std::size_t width = 28;
  std::size_t height = 4;
  std::optional<std::uint16_t> raw_format = 2;  // 0x2D
  std::optional<std::uint16_t> compression;     // 0x0B
  std::optional<std::uint32_t> bits = 12;       // 0x0A
  std::vector<std::uint8_t> data;               // the raw data, at the end of the file
  bool offset_in_0x118 = true;                  // else in StripOffsets
  std::optional<std::array<std::uint32_t, 4>> borders;  // top, left, bottom, right
  std::optional<std::array<std::uint32_t, 4>> crop;     // top, left, bottom, right
  std::optional<std::uint16_t> cfa;                     // 0x09
  std::optional<std::array<std::uint16_t, 3>> black;    // 0x1C-0x1E
  std::optional<std::array<std::uint16_t, 3>> wb;       // 0x24-0x26
  std::optional<std::array<std::uint16_t, 3>> saturation;  // 0x0E-0x10
  std::optional<std::uint32_t> iso17, iso37;
  std::uint16_t orientation = 1;
  std::optional<std::vector<std::uint8_t>> distortion;  // 0x119
  // Raw format 8 tags, as written (SHORT lists).
  std::vector<std::pair<std::uint16_t, std::vector<std::uint16_t>>> extra;
};

std::vector<std::uint8_t> file(const Options& o);

// Block codings. The encoders give none for samples their coding cannot
// carry exactly.
std::vector<std::uint8_t> packed_blocks(std::span<const std::uint16_t> s, std::uint32_t bits, bool reorder);
std::optional<std::vector<std::uint8_t>> delta14_blocks(std::span<const std::uint16_t> s, bool reorder);
std::optional<std::vector<std::uint8_t>> delta_wide_blocks(std::span<const std::uint16_t> s, std::uint32_t bits);
std::vector<std::uint8_t> words(std::span<const std::uint16_t> s, std::uint32_t bits);
// walk makes samples each parity of which moves by small steps (what the
// delta codings carry), starting above `floor`.
Samples walk(std::size_t count, std::uint32_t floor, std::uint32_t seed);

// Raw format 8: the strips of `widths` columns and the tags that describe
// them (strip offsets count from `data_at`, the file offset the data will
// have).
struct Format8 {
  std::vector<std::uint8_t> data;
  std::vector<std::pair<std::uint16_t, std::vector<std::uint16_t>>> tags;
};
Format8 format8(std::span<const std::uint16_t> s, std::size_t width, std::size_t height,
                const std::vector<std::size_t>& widths, std::uint32_t data_at);
// The code lengths and codes of format8's table, by category.
std::vector<std::pair<std::uint16_t, std::uint16_t>> format8_codes();

// distortion_record lays out the 0x119 words (a, b, c, s as stored words).
std::vector<std::uint8_t> distortion_record(std::int16_t a, std::int16_t b, std::int16_t c, std::int16_t s,
                                            std::uint16_t n, std::uint16_t flags = 1);

}  // namespace rw2

}  // namespace raw::vendor::testing
