// JPEG XL raw tiles (DNG 1.7, Compression 52546): opening a tile with the
// JPEG XL decoder under a memory budget, checking it against the tile and
// its IFD, choosing the output colour, and converting the rendered floats
// into the tile's samples.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "raw/raw.hpp"
#include "raw/tiffraw.hpp"

namespace raw::jxl {

using Bytes = std::span<const std::uint8_t>;
using Mat3f = std::array<float, 9>;

struct Xy {
  double x = 0;
  double y = 0;
};
struct Primaries {
  Xy red, green, blue;
};

// ColorEncoding is what the stream's header says about its colour.
struct ColorEncoding {
  enum class Space : std::uint8_t { Rgb, Grey, Other };
  enum class Named : std::uint8_t { Srgb, P3, Bt2100, Custom };
  bool icc = false;  // an ICC profile instead of an enumerated encoding
  Space space = Space::Rgb;
  bool d65 = true;
  bool linear = true;
  Named primaries = Named::Srgb;
  Primaries custom;  // for Custom
};

// Conversion: kind 0 renders linear sRGB as is, kind 1 multiplies linear
// sRGB by `matrix` into the stream's primaries, kind 2 takes the stored
// samples without a colour request.
struct Conversion {
  std::uint8_t kind = 2;
  Mat3f matrix{};
};

// TileGeometry of one chunk.
struct TileGeometry {
  std::size_t width = 0;   // full tile size
  std::size_t height = 0;
  std::size_t columns_inside = 0;  // inside the image
  std::size_t rows_inside = 0;
  std::size_t samples_per_pixel = 1;
  std::uint32_t bits_per_sample = 16;  // the IFD's
};

class OpenedTile;
struct OpenedTileDeleter {
  void operator()(OpenedTile* t) const;
};
using OpenedTilePtr = std::unique_ptr<OpenedTile, OpenedTileDeleter>;

// open parses a tile's header and first frame header and checks them.
[[nodiscard]] std::expected<OpenedTilePtr, RawError> open(Bytes tile, const TileGeometry& geometry, bool is_float);

// scale of an opened tile: 2^b - 1 for a b-bit integer stream, 0 for floats.
float scale(const OpenedTile& tile);
const Conversion& conversion(const OpenedTile& tile);

// decode renders an opened tile and converts it into chunk samples.
[[nodiscard]] std::expected<tiffraw::ChunkPx, RawError> decode(OpenedTilePtr tile, const TileGeometry& geometry,
                                                               bool is_float);

// integer_sample turns a rendered value into an integer sample: value times
// scale, to the nearest integer with halves away from zero (0.5 gives 1,
// 2.5 gives 3), saturated to 0 ... 65535; not a number gives 0.
std::uint16_t integer_sample(float value, float scale);

// decode_tile is open then decode.
[[nodiscard]] std::expected<tiffraw::ChunkPx, RawError> decode_tile(Bytes tile, const TileGeometry& geometry,
                                                                    bool is_float);

// output_for chooses the output conversion.
[[nodiscard]] std::expected<Conversion, RawError> output_for(bool perceptual, const ColorEncoding& encoding,
                                                             std::size_t planes, float intensity_target);

// rgb_to_xyz: linear RGB of the primaries to XYZ under D65.
std::array<double, 9> rgb_to_xyz(const Primaries& p);
std::array<double, 9> inverse(const std::array<double, 9>& m);
std::array<double, 9> mul(const std::array<double, 9>& a, const std::array<double, 9>& b);

// corrupt wraps a decoder message: "JPEG XL tile: {}".
RawError corrupt(const std::string& message);

}  // namespace raw::jxl
