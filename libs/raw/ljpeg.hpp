// Lossless JPEG (ITU T.81 process 14: SOF3, Huffman coding, predictors 1-7)
// as raw files use it: plain frames, the Hasselblad paired-sample variant
// (selection value 8), chroma-subsampled frames (Canon sRAW, Sony YCbCr),
// and the encoder the DNG writer codes its tiles with.
//
// Every operation is a pure function of its input: callers decode many
// tiles at once on the pool. Sizes are checked against `max_samples` before
// any memory is taken.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "raw/raw.hpp"

namespace raw::ljpeg {

using Bytes = std::span<const std::uint8_t>;

// Huffman is one DC decoding table.
struct Huffman {
  std::array<std::pair<std::uint8_t, std::uint8_t>, 1024> lookup{};  // (length, symbol) by next 10 bits
  // difference: by the next 10 bits, when a code and the extra bits of its
  // category (at most 16) fit in them, difference x 256 + the bits taken;
  // else 0.
  std::array<std::int32_t, 1024> difference{};
  std::vector<std::uint8_t> symbols;
  std::array<std::int32_t, 18> maxcode{};
  std::array<std::int32_t, 17> valptr{};
  std::array<std::int32_t, 17> mincode{};

  // make builds a table from 16 code counts and the symbol bytes.
  [[nodiscard]] static std::expected<Huffman, RawError> make(std::span<const std::uint8_t, 16> counts,
                                                             Bytes symbols);
};

// Header is what the marker segments before the first scan say.
struct Header {
  std::vector<std::uint8_t> component_ids;
  std::vector<std::uint8_t> sampling;
  std::vector<std::size_t> scan_tables;
  std::array<std::optional<Huffman>, 4> tables;
  std::size_t height = 0;
  std::size_t width = 0;
  std::size_t restart_interval = 0;
  std::size_t data_offset = 0;
  std::uint8_t precision = 0;
  std::uint8_t predictor = 1;
  std::uint8_t point_transform = 0;
};

struct FrameInfo {
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t components = 0;
  std::uint8_t precision = 0;
};

// Frame: samples row by row, the components of a pixel side by side.
struct Frame {
  std::vector<std::uint16_t> samples;
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t components = 0;
  std::uint8_t precision = 0;
  std::uint8_t predictor = 0;
  std::uint8_t point_transform = 0;
};

struct SubsampledInfo {
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t v_factor = 1;
};

// FrameSubsampled: Y (width x height), then Cb and Cr with one sample per MCU.
struct FrameSubsampled {
  std::array<std::vector<std::uint16_t>, 3> planes;
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t v_factor = 1;
};

// parse_header reads the marker segments up to the first scan.
[[nodiscard]] std::expected<Header, RawError> parse_header(Bytes stream);

// frame_info reads only the header of a plain (or selection-value-8) stream.
[[nodiscard]] std::expected<FrameInfo, RawError> frame_info(Bytes stream);
// frame_info_subsampled reads only the header of a subsampled stream.
[[nodiscard]] std::expected<SubsampledInfo, RawError> frame_info_subsampled(Bytes stream);

// decode decodes a plain stream (every component sampled 1x1) or a
// Hasselblad selection-value-8 stream.
[[nodiscard]] std::expected<Frame, RawError> decode(Bytes stream, std::size_t max_samples);
// decode_into decodes a plain stream of `rows` rows of `row_samples`
// samples (width x components) straight into `out`, frame row y at
// out + y * stride; the predictions read the rows already written there.
// False, with nothing written, for a stream of another shape or a
// Hasselblad one (decode takes those).
[[nodiscard]] std::expected<bool, RawError> decode_into(Bytes stream, std::size_t row_samples, std::size_t rows,
                                                        std::uint16_t* out, std::size_t stride);
// decode_subsampled decodes a 2x1 or 2x2 subsampled three-component stream;
// running_prediction is set for Canon sRAW, clear for Sony YCbCr tiles.
[[nodiscard]] std::expected<FrameSubsampled, RawError> decode_subsampled(Bytes stream, std::size_t max_samples,
                                                                         bool running_prediction);

// encode codes samples (interleaved by component) as one lossless JPEG
// stream with optimal Huffman tables. Preconditions (the caller's): 1-4
// components, precision 2-16, predictor 1-7, width and height 1-65535,
// restart interval 0-65535 and width x height x components samples.
std::vector<std::uint8_t> encode(std::span<const std::uint16_t> samples, std::size_t width, std::size_t height,
                                 std::size_t components, std::uint8_t precision, std::uint8_t predictor,
                                 std::size_t restart_interval);

// canonical_codes gives (code, length) per symbol 0-16 of a DHT table.
std::array<std::pair<std::uint32_t, std::uint8_t>, 17> canonical_codes(std::span<const std::uint8_t, 16> counts,
                                                                       Bytes symbols);

}  // namespace raw::ljpeg
