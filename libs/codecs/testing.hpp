// Helpers of the codec tests: byte lists, corpus reads, small TIFF and JPEG
// files made on the spot.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tiff/writer.hpp"

namespace codecs::testing {

std::vector<std::uint8_t> bytes(std::string_view s);
// read: a file's first `max` bytes (all of it by default).
std::vector<std::uint8_t> read(const std::filesystem::path& path, std::size_t max = SIZE_MAX);
// corpus_files: the regular files under corpus/<folder>, sorted; empty when
// the corpus is absent.
std::vector<std::filesystem::path> corpus_files(std::string_view folder);

// tiff_file writes IFD builders as a classic TIFF.
std::vector<std::uint8_t> tiff_file(const std::vector<tiff::writer::IfdBuilder>& ifds, bool little);

struct JpegOptions {
  int quality = 95;
  bool progressive = false;
  bool adobe = false;           // write an Adobe APP14 marker (CMYK stored inverted)
  bool subsample = false;       // 4:2:0 instead of 4:4:4
  int luma_h = 0, luma_v = 0;   // the first component's sampling factors when set (over `subsample`)
  unsigned restart_rows = 0;    // a restart marker every this many MCU rows
  std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> segments{};  // (marker, body) after SOI
};

// jpeg encodes interleaved 8-bit samples of 1 (grey), 3 (RGB) or 4 (CMYK,
// 0 = no ink; stored inverted when `adobe`) components.
std::vector<std::uint8_t> jpeg(const std::vector<std::uint8_t>& samples, unsigned width, unsigned height,
                               int components, const JpegOptions& options = {});

// repeated_scans: a progressive JPEG with its last scan repeated until it
// holds `scans` scans (as a hostile file does, to make its reader read the
// whole picture once a scan).
std::vector<std::uint8_t> repeated_scans(const std::vector<std::uint8_t>& jpeg, std::size_t scans);

// segment: a marker segment FF m, length, body.
std::vector<std::uint8_t> segment(std::uint8_t marker, const std::vector<std::uint8_t>& body);

// exif_block: a little-endian TIFF block with Orientation in IFD0 and,
// when asked, an EXIF IFD marking Adobe RGB.
std::vector<std::uint8_t> exif_block(std::optional<std::uint16_t> orientation, bool adobe_rgb = false);

// png_chunk: length, type, data and CRC.
std::vector<std::uint8_t> png_chunk(std::string_view type, const std::vector<std::uint8_t>& data);
// png_ihdr: the IHDR chunk.
std::vector<std::uint8_t> png_ihdr(std::uint32_t width, std::uint32_t height, std::uint8_t depth, std::uint8_t type,
                                   std::uint8_t interlace = 0);
// png_idat: an IDAT chunk of unfiltered rows (each row given without its
// filter byte).
std::vector<std::uint8_t> png_idat(const std::vector<std::vector<std::uint8_t>>& rows);
// png_signature: the eight signature bytes.
std::vector<std::uint8_t> png_signature();
// png_flat: a whole PNG of width x height holding 0x5A in every byte of
// its samples, of `depth` bits and colour type `type` (an indexed one with
// a palette of every index), Adam7-interlaced when asked; written a row
// at a time, so a large one takes no more than its file.
std::vector<std::uint8_t> png_flat(std::uint32_t width, std::uint32_t height, std::uint8_t depth, std::uint8_t type,
                                   bool interlaced);
// zlib compresses bytes.
std::vector<std::uint8_t> zlib(const std::vector<std::uint8_t>& data);

// ExifRow is one line of exiftool's listing: width, height, EXIF orientation
// ("-" when it has none).
struct ExifRow {
  std::string width, height, orientation;
};
// exiftool_rows lists a corpus folder by file name; empty without exiftool.
std::map<std::string, ExifRow> exiftool_rows(std::string_view folder);

// concat joins byte lists.
std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts);

// JxlSpec: a small JPEG XL file written with libjxl for the decoder tests.
struct JxlSpec {
  std::uint32_t width = 4;
  std::uint32_t height = 4;
  std::uint32_t colour = 3;  // colour channels, 1 or 3
  bool alpha = false;
  std::uint32_t orientation = 1;
  bool xyb = false;            // lossy, XYB-coded
  bool float_samples = false;  // 32-bit floating-point samples (else 16-bit)
  // encoding: "srgb", "linear", "709", "gamma" (1 / 2.2), "dci", "pq", "hlg"
  // (those three with BT.2100 primaries), "p3" (Display P3 primaries,
  // linear) or "icc" (an Adobe RGB profile).
  std::string encoding = "srgb";
  std::vector<float> samples;  // interleaved, colour then alpha; empty: all 0.5
  bool container = false;
  std::optional<std::vector<std::uint8_t>> xml;
  std::optional<std::vector<std::uint8_t>> exif_box;  // the whole box payload
};
std::vector<std::uint8_t> jxl(const JxlSpec& spec);

// AvifSpec: a small AVIF file written losslessly with libavif and libaom
// for the decoder tests: 4:4:4 planes stored as RGB through the identity
// matrix (or one grey plane), so each decoded sample is avif_sample's.
struct AvifSpec {
  std::uint32_t width = 4;
  std::uint32_t height = 2;
  std::uint32_t depth = 8;  // 8, 10 or 12
  bool gray = false;
  bool alpha = false;
  std::uint16_t primaries = 1;
  std::uint16_t transfer = 13;
  std::optional<std::uint8_t> irot;  // angle, 90 degrees counter-clockwise each
  std::optional<std::uint8_t> imir;  // 0 top and bottom exchanged, 1 left and right
  // clap: width, height, and the horizontal and vertical offsets of its
  // centre in half pixels.
  std::optional<std::array<std::int32_t, 4>> clap;
  std::optional<std::vector<std::uint8_t>> icc;
  std::optional<std::vector<std::uint8_t>> exif;  // a TIFF block
  std::optional<std::vector<std::uint8_t>> xmp;
};
std::vector<std::uint8_t> avif(const AvifSpec& spec);
// avif_sample: the coded value of channel c (0..2 colour, 3 alpha; grey is
// 0) at (x, y) of a picture avif() writes.
std::uint16_t avif_sample(const AvifSpec& spec, std::uint32_t x, std::uint32_t y, int c);

// Shown: where each pixel of a picture comes from in the coded picture
// after a crop, a rotation and a mirror (HEIF's and AVIF's transforms),
// worked out on the coordinates alone.
struct Shown {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> from;  // row-major (x, y)

  static Shown coded(std::uint32_t width, std::uint32_t height);
  Shown cropped(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) const;
  Shown turned(int angle) const;  // 90 degrees counter-clockwise each
  Shown mirrored(int mode) const;  // 0 top and bottom exchanged, 1 left and right
  std::pair<std::uint32_t, std::uint32_t> at(std::uint32_t x, std::uint32_t y) const { return from[y * width + x]; }
};

}  // namespace codecs::testing
