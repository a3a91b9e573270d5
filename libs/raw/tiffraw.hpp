// Raw samples in TIFF strips and tiles: the image data of one IFD, in every
// coding raw files use (uncompressed with several packings, deflate with
// integer or floating-point predictors, lossless JPEG, lossy JPEG, JPEG XL,
// 16/24/32-bit floats), decoded chunk by chunk on the pool into one buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "raw/raw.hpp"
#include "tiff/image.hpp"

namespace raw::tiffraw {

using Bytes = std::span<const std::uint8_t>;

// Packing of integer samples that are neither 8 nor 16 bits wide.
enum class Packing : std::uint8_t { MsbFirst = 0, LsbFirst = 1, Word16 = 2, Word32Msb = 3 };

// ChunkPx: the decoded samples of one chunk, row-major.
using ChunkPx = std::variant<std::vector<std::uint16_t>, std::vector<float>>;

// check_image checks that a layout can be decoded; returns its sample count.
[[nodiscard]] std::expected<std::uint64_t, RawError> check_image(Bytes file, const tiff::image::ImageInfo& info);

// Placed: told, on the thread that decoded them, that the samples of image
// rows [r0, r1) and columns [c0, c1) are in the buffer `data` and final (a
// chunk, or a band of one, clipped to the image); every sample is told of
// once when the decode succeeds.
using Placed =
    std::function<void(const RawData& data, std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1)>;

// read_image decodes every chunk of the layout into one sample buffer.
[[nodiscard]] std::expected<RawData, RawError> read_image(Bytes file, const tiff::image::ImageInfo& info,
                                                          bool big_endian, Packing packing,
                                                          const Placed* placed = nullptr);

// read_peak: the most read_image holds at once for the layout: its sample
// buffer and, on each thread it decodes on, a chunk's own buffers (the
// codec's state and output, a cropped copy). read_image reserves it for
// the decode running on its thread before it allocates the samples.
std::uint64_t read_peak(Bytes file, const tiff::image::ImageInfo& info);

// read_image_in is read_image, or with info_only a check of the layout and
// of the first chunk's codec header that decodes nothing.
[[nodiscard]] std::expected<RawData, RawError> read_image_in(bool info_only, Bytes file,
                                                             const tiff::image::ImageInfo& info, bool big_endian,
                                                             Packing packing, const Placed* placed = nullptr);

// Stored: how much of a layout's data the file holds.
struct Stored {
  std::uint64_t held = 0;
  std::uint64_t needed = 0;
  bool operator==(const Stored&) const = default;
};
// stored_bytes: the bytes the layout's chunks need, and of those the bytes
// the file holds (each chunk up to its byte count and the end of the file).
// An uncompressed chunk needs its rows of MSB-first packed samples; a
// compressed one the bytes it declares.
[[nodiscard]] Stored stored_bytes(Bytes file, const tiff::image::ImageInfo& info);
// cut_short: for an uncompressed layout read with `packing` (Word16: 16
// bits a sample), the stored bytes when the file ends inside them.
[[nodiscard]] std::optional<StoredData> cut_short(Bytes file, const tiff::image::ImageInfo& info, Packing packing);

// unpack_chunk unpacks uncompressed (or inflated) chunk bytes and undoes the
// predictor.
[[nodiscard]] std::expected<ChunkPx, RawError> unpack_chunk(Bytes chunk, bool big_endian, Packing packing,
                                                            std::size_t width, std::size_t height,
                                                            std::size_t samples, std::uint32_t bits,
                                                            bool is_float, std::uint16_t predictor);

}  // namespace raw::tiffraw
