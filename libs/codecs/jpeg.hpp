// codecs::jpeg: JPEG files (JFIF, EXIF and Adobe variants).
//
// parse_markers walks the segments in front of the first scan and collects
// the frame header and the metadata without decoding pixels; header checks
// a file for the header entry point (its frame and its end-of-image
// marker); decode_with_fallback decodes through libjpeg-turbo (lossless
// frames through the program's own lossless decoder), at a reduced DCT
// scale when the caller's box allows, in bands on the pool when the file's
// restart intervals allow it, and finishes through codecs::convert::finish.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codecs/convert.hpp"
#include "codecs/decoded.hpp"

namespace codecs::jpeg {

struct Markers {
  std::optional<std::vector<std::uint8_t>> exif;  // from the TIFF header on
  std::optional<std::string> xmp;
  std::optional<std::vector<std::uint8_t>> icc;  // reassembled from its chunks
  std::optional<std::vector<std::uint8_t>> iso_gain_map;
  std::uint64_t mpf_offset = 0;
  std::optional<std::vector<std::uint8_t>> mpf;
  std::uint64_t exif_offset = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::uint8_t> adobe_transform;
  std::uint8_t components = 0;  // 0: no frame header taken
  std::uint8_t precision = 0;
  std::uint8_t sof_marker = 0;
  std::uint8_t scan_components = 0;  // 0: no start of scan reached
  // sampled_units: the sum of the components' horizontal times vertical
  // sampling factors; max_units: the largest horizontal times the largest
  // vertical one (0: no frame header taken).
  std::uint32_t sampled_units = 0;
  std::uint32_t max_units = 0;
  // scan_at: where the first start-of-scan marker lies (0: none reached).
  std::uint64_t scan_at = 0;
};

// parse_markers: absent without a start-of-image marker or at a segment
// length below 2.
std::optional<Markers> parse_markers(Bytes data);

// header validates the frame (2^30 pixels at most, sequential, progressive
// or lossless Huffman coding, 1, 3 or 4 components) and that the data runs
// to an end-of-image marker.
[[nodiscard]] std::expected<Dims, Error> header(Bytes data);

// scan_holds: the file of `file_size` bytes holds, from its first scan on,
// the least coded data its frame takes (a bit for each 8 x 8 block of one
// component): the import's probe refuses a frame of millions of pixels
// over a few bytes of scan, which the decoders (as djpeg) still decode,
// painting the missing blocks grey. Nothing is said of a file whose scan
// was not reached.
[[nodiscard]] std::expected<void, Error> scan_holds(const Markers& m, std::uint64_t file_size);

// decode_with_fallback decodes a JPEG; `hint` is the colour space of a file
// that carries neither EXIF nor ICC (embedded raw previews).
[[nodiscard]] std::expected<Decoded, Error> decode_with_fallback(Bytes data, const DecodeOptions& options,
                                                                 std::optional<space::NamedSpace> hint);

// decode_fast decodes 8-bit frames to grey (1 component) or RGB.
[[nodiscard]] std::expected<convert::Buf, Error> decode_fast(Bytes data, std::uint8_t components);

// decode_banded decodes a single-scan baseline 8-bit grey or YCbCr frame
// whose restart intervals are whole MCU rows in bands on the pool, at the
// scale n/8 (1, 2, 4 or 8), with the rows a whole decode gives; none for
// any other frame or when a band does not decode cleanly (the whole decode
// then goes its own way with damaged data). decode_fast and decode_general
// take this road first for frames of a megapixel or more when the pool has
// more than one thread.
std::optional<convert::Buf> decode_banded(Bytes data, unsigned scale);

// Reduction: the size the caller needs at least.
struct Reduction {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// decode_general decodes every frame the routing sends it (CMYK and YCCK,
// non-interleaved scans, reduced sizes, lossless frames).
[[nodiscard]] std::expected<convert::Buf, Error> decode_general(Bytes data, std::uint32_t width,
                                                                std::uint32_t height,
                                                                std::optional<Reduction> reduction);

// dct_scale: the numerator n of the scale n/8 (1, 2, 4 or 8) that decoding
// a width x height frame for at least the requested size uses.
unsigned dct_scale(std::uint32_t width, std::uint32_t height, Reduction requested);

}  // namespace codecs::jpeg
