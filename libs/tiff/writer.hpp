// TIFF and BigTIFF writer: builds a whole stream in memory from a tree of
// IFD builders in one forward pass.
//
// Everything an IFD points to (image chunks, sub-IFDs, children, large
// values) is written before the IFD itself, so every offset is known when
// the IFD is written; only the main chain's next links are patched. Chunks,
// out-of-line values and IFDs start at even positions.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "tiff/tiff.hpp"

namespace tiff::writer {

struct StripData {
  std::uint32_t rows_per_strip = 0;
  std::vector<std::vector<std::uint8_t>> strips;
};
struct TileData {
  std::uint32_t tile_width = 0;
  std::uint32_t tile_length = 0;
  std::vector<std::vector<std::uint8_t>> tiles;
};
// ImageData is an IFD's pixel data, already coded chunk by chunk.
using ImageData = std::variant<StripData, TileData>;

// IfdBuilder is one IFD being built.
struct IfdBuilder {
  std::map<std::uint16_t, Value> entries;
  std::map<std::uint16_t, IfdBuilder> children;  // child IFDs under pointer tags
  std::vector<IfdBuilder> sub_ifds;              // written under tag 330
  std::optional<ImageData> image;

  // set stores a value under a tag, replacing any value already there.
  IfdBuilder& set(std::uint16_t tag, Value value);
  // set_child stores a child IFD under a pointer tag.
  IfdBuilder& set_child(std::uint16_t tag, IfdBuilder child);
  // set_image replaces the image data.
  IfdBuilder& set_image(ImageData data);
};

struct IfdPosition {
  std::uint64_t ifd = 0;
  std::uint64_t next_link = 0;
};

// TiffWriter holds the output options.
struct TiffWriter {
  ByteOrder order = ByteOrder::Little;
  bool bigtiff = false;

  // write lays out the builders as the main chain IFD0, IFD1, ...
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, TiffError> write(
      const std::vector<IfdBuilder>& ifds) const;

  // write_ifd appends one builder and everything under it to `out`.
  [[nodiscard]] static std::expected<IfdPosition, TiffError> write_ifd(ByteOrder order, bool bigtiff,
                                                                       std::vector<std::uint8_t>& out,
                                                                       const IfdBuilder& builder,
                                                                       std::uint32_t level);
};

// encode gives a value's stored bytes as the reader expects them.
std::vector<std::uint8_t> encode(ByteOrder order, const Value& value);

// rational converts a non-negative decimal to a TIFF RATIONAL whose
// denominator is a power of ten from 1 to 1,000,000.
std::pair<std::uint32_t, std::uint32_t> rational(double x);
// srational is the same for SRATIONAL.
std::pair<std::int32_t, std::int32_t> srational(double x);

}  // namespace tiff::writer
