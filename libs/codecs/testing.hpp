// Helpers of the codec tests: byte lists, corpus reads, small TIFF and JPEG
// files made on the spot.
#pragma once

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
  std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> segments;  // (marker, body) after SOI
};

// jpeg encodes interleaved 8-bit samples of 1 (grey), 3 (RGB) or 4 (CMYK,
// 0 = no ink; stored inverted when `adobe`) components.
std::vector<std::uint8_t> jpeg(const std::vector<std::uint8_t>& samples, unsigned width, unsigned height,
                               int components, const JpegOptions& options = {});

// segment: a marker segment FF m, length, body.
std::vector<std::uint8_t> segment(std::uint8_t marker, const std::vector<std::uint8_t>& body);

// exif_block: a little-endian TIFF block with Orientation in IFD0 and,
// when asked, an EXIF IFD marking Adobe RGB.
std::vector<std::uint8_t> exif_block(std::optional<std::uint16_t> orientation, bool adobe_rgb = false);

// png_chunk: length, type, data and CRC.
std::vector<std::uint8_t> png_chunk(std::string_view type, const std::vector<std::uint8_t>& data);
// png_ihdr: the IHDR chunk's data.
std::vector<std::uint8_t> png_ihdr(std::uint32_t width, std::uint32_t height, std::uint8_t depth, std::uint8_t type,
                                   std::uint8_t interlace = 0);
// png_idat: an IDAT chunk of unfiltered rows (each row given without its
// filter byte).
std::vector<std::uint8_t> png_idat(const std::vector<std::vector<std::uint8_t>>& rows);
// png_signature: the eight signature bytes.
std::vector<std::uint8_t> png_signature();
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

}  // namespace codecs::testing
