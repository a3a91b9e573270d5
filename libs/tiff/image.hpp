// Image layout of a TIFF IFD: size, sample format, coding and the list of
// strips or tiles with their byte ranges and places in the image.
//
// Every decoder that reads pixels out of a TIFF-based file goes through
// `ImageInfo::from_ifd` and `ImageInfo::chunks`; none reads StripOffsets or
// TileOffsets itself.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

#include "tiff/tiff.hpp"

namespace tiff::image {

struct Strips {
  std::uint32_t rows_per_strip = 1;
};
struct Tiles {
  std::uint32_t tile_width = 1;
  std::uint32_t tile_length = 1;
};
using Layout = std::variant<Strips, Tiles>;

// Chunk is one strip or tile. A tile keeps its full size where it overhangs
// the image; a strip's height is cut to the rows left in the image.
struct Chunk {
  std::uint64_t index = 0;
  std::uint64_t offset = 0;
  std::uint64_t byte_count = 0;
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t plane = 0;
  bool operator==(const Chunk&) const = default;
};

struct ImageInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint16_t> bits_per_sample;
  std::uint16_t samples_per_pixel = 1;
  std::uint16_t sample_format = 1;
  std::uint16_t compression = 1;
  std::uint16_t photometric = 1;
  std::uint16_t planar_configuration = 1;
  std::uint16_t predictor = 1;
  std::uint32_t new_subfile_type = 0;
  Layout layout;
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint64_t> byte_counts;

  // from_ifd reads and validates the layout tags of an IFD.
  [[nodiscard]] static std::expected<ImageInfo, TiffError> from_ifd(const Ifd& ifd);

  bool tiled() const { return std::holds_alternative<Tiles>(layout); }
  // chunks lists the strips or tiles in offsets order; missing byte counts
  // are estimated from the next larger offset (or the end of the buffer).
  std::vector<Chunk> chunks(std::uint64_t file_len) const;
};

// chunk_bytes cuts a chunk's bytes out of the file buffer (shortened at the
// end of the buffer); none when the chunk starts at or past the end.
std::optional<Bytes> chunk_bytes(Bytes file, const Chunk& chunk);

}  // namespace tiff::image
