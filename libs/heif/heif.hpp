// heif: the program's HEIF front end. It validates a file, chooses the item
// to decode (the primary image, or a thumbnail when the caller needs only a
// small picture), decodes grid tiles in parallel with libde265, chooses the
// colour signalling of the coded pictures, converts YCbCr to 16-bit RGB,
// adds an auxiliary alpha image, applies the clean aperture, rotation and
// mirror, and collects the ICC profile, EXIF and XMP.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "heif/bmff.hpp"
#include "heif/ycc.hpp"

namespace heif {

struct Options {
  std::uint64_t max_pixels = std::uint64_t{1} << 30;
  bool transform = true;
};

struct Info {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct Decoded {
  Samples pixels;  // RGB or RGBA, full range
  std::optional<std::vector<std::uint8_t>> icc;
  std::optional<std::vector<std::uint8_t>> exif;
  std::optional<std::string> xmp;
  std::uint16_t primaries = 2;
  std::uint16_t transfer = 2;
  std::uint16_t matrix = 2;
  bool full_range = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool has_alpha = false;
  std::uint8_t bit_depth = 8;
};

// Coded: the decoded pictures of one item.
struct Coded {
  std::vector<ycc::Picture> frames;  // one per tile, in tile order
  std::vector<std::uint32_t> tiles;  // the tiles' items
  Properties tile_props;
  std::optional<Grid> grid;
  std::uint8_t chroma_format = 1;

  // decode decodes every tile (prepare, then decode_tiles of all).
  [[nodiscard]] static std::expected<Coded, Error> decode(const Container& c, std::uint32_t id,
                                                          const Properties& props, std::uint64_t max_pixels);
  // prepare reads the item's tiles and their properties; no frame is decoded.
  [[nodiscard]] static std::expected<Coded, Error> prepare(const Container& c, std::uint32_t id,
                                                           const Properties& props);
  // decode_tiles decodes the frames of tiles [begin, end) on the pool.
  [[nodiscard]] std::expected<void, Error> decode_tiles(const Container& c, std::size_t begin, std::size_t end,
                                                        std::uint64_t max_pixels);
  [[nodiscard]] std::expected<ycc::Planes, Error> planes() const;
};

// split_nal_units cuts item data into NAL units with length prefixes of
// `length_size` bytes.
[[nodiscard]] std::expected<std::vector<std::vector<std::uint8_t>>, Error> split_nal_units(
    Bytes data, std::uint8_t length_size);

// with_picture decodes one still HEVC picture with libde265 and hands its
// planes, where the decoder keeps them, to `use` before letting them go.
using PictureUse = std::function<std::expected<void, Error>(const ycc::View&)>;
[[nodiscard]] std::expected<void, Error> with_picture(const std::vector<std::vector<std::uint8_t>>& sets,
                                                      const std::vector<std::vector<std::uint8_t>>& units,
                                                      const PictureUse& use);

// decode_picture decodes one still HEVC picture with libde265.
[[nodiscard]] std::expected<ycc::Picture, Error> decode_picture(const std::vector<std::vector<std::uint8_t>>& sets,
                                                                const std::vector<std::vector<std::uint8_t>>& units);

[[nodiscard]] std::expected<Info, Error> probe(Bytes file);
[[nodiscard]] std::expected<Info, Error> probe_unguarded(Bytes file);
[[nodiscard]] std::expected<Decoded, Error> decode(Bytes file, const Options& options);
// decode_thumbnail: the smallest thumbnail at least `target` on its longer
// side; none when there is none.
[[nodiscard]] std::expected<std::optional<Decoded>, Error> decode_thumbnail(Bytes file, std::uint32_t target,
                                                                            const Options& options);
[[nodiscard]] std::expected<Decoded, Error> decode_item(const Container& c, std::uint32_t id,
                                                        std::uint64_t max_pixels, bool transform, bool with_alpha);

// Footprint: what decoding an item holds at once, worked out from the
// container before any picture is decoded: the coded pictures in flight
// (a grid's tiles a few at a time, or every tile where the banded
// conversion needs them all, or one whole picture as the decoder keeps it
// beside its 16-bit planes), the 16-bit RGB samples, an alpha image and a
// transformed copy; with the size and the signalling of the result.
struct Footprint {
  std::uint32_t width = 0;  // displayed
  std::uint32_t height = 0;
  bool alpha = false;
  std::uint16_t primaries = 2;
  std::uint16_t transfer = 2;
  std::uint64_t bytes = 0;
};
// footprint: the primary image's, or with a target the thumbnail that
// decode_thumbnail would take (none when it would take none).
[[nodiscard]] std::expected<std::optional<Footprint>, Error> footprint(Bytes file,
                                                                       std::optional<std::uint32_t> thumbnail_target);

// colour: (primaries, transfer, matrix, full range) of an item.
std::tuple<std::uint16_t, std::uint16_t, std::uint16_t, bool> colour(const Properties& item, const Properties& tile);

// metadata: the EXIF block and XMP text of the primary item.
std::pair<std::optional<std::vector<std::uint8_t>>, std::optional<std::string>> metadata(const Container& c);

}  // namespace heif
