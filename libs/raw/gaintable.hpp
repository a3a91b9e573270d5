// DNG ProfileGainTableMap (tag 52525) and its second form
// ProfileGainTableMap2 (52544): a coarse grid over the image holding, per
// grid point, a table of gains indexed by a weighted brightness of the
// pixel. Read from the tag's bytes (in the file's byte order, retried
// big-endian), written back for the DNG writer, and placed on the developed
// image by SourcePlacement.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tiff/tiff.hpp"

namespace raw::gaintable {

struct GainTableMap {
  std::vector<float> gains;  // (row x points_h + column) x points_n + n
  std::uint32_t points_v = 1;
  std::uint32_t points_h = 1;
  std::uint32_t points_n = 1;
  double spacing_v = 0.0;
  double spacing_h = 0.0;
  double origin_v = 0.0;
  double origin_h = 0.0;
  std::array<float, 5> input_weights{};  // red, green, blue, min, max
  float gamma = 1.0f;

  // parse reads the tag bytes (second_form for tag 52544) in the given
  // byte order; a little-endian attempt that fails is retried big-endian.
  static std::optional<GainTableMap> parse(std::span<const std::uint8_t> bytes, bool big_endian, bool second_form);
  // parse_in is one attempt in one byte order.
  static std::optional<GainTableMap> parse_in(std::span<const std::uint8_t> bytes, bool big_endian,
                                              bool second_form);
  // to_bytes writes the tag value: (false, first form) when gamma is
  // exactly 1, else (true, second form with 32-bit float gains).
  std::pair<bool, std::vector<std::uint8_t>> to_bytes(tiff::ByteOrder order) const;

  bool operator==(const GainTableMap&) const = default;
};

// SourcePlacement maps a position of the displayed image (0..1 each) into
// the map's coordinate frame through the raw's orientation.
struct SourcePlacement {
  std::array<double, 2> offset{0.0, 0.0};  // horizontal, vertical
  std::array<double, 2> scale{1.0, 1.0};
  std::uint8_t orientation = 0;  // EXIF orientation minus one

  std::pair<double, double> active(double x, double y) const;
};

}  // namespace raw::gaintable
