// codecs::icc: reading ICC profiles into a compact summary, converting
// device samples through a profile into linear Rec.2020, and writing the
// program's own matrix/curve profiles for exported files.
//
// A plain matrix/curve profile is reduced to three curves and a matrix and
// never needs the colour-management library again; table-based, CMYK and
// Lab-connection profiles are converted through it (lcms2).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "codecs/error.hpp"
#include "codecs/space.hpp"
#include "raster/image.hpp"

namespace codecs::icc {

// kMaxProfileBytes: profiles of this many bytes or more are not read.
inline constexpr std::size_t kMaxProfileBytes = 10'485'760;

enum class DataSpace : std::uint8_t { Rgb, Gray, Cmyk, Other };

struct MatrixKind {
  std::array<space::Trc, 3> trc;
  color::Mat3 matrix;  // RGB to XYZ D50; columns are the colorant tags
  bool operator==(const MatrixKind&) const = default;
};
struct GrayKind {
  space::Trc trc;
  bool operator==(const GrayKind&) const = default;
};
struct OtherKind {
  bool operator==(const OtherKind&) const = default;
};
using IccKind = std::variant<MatrixKind, GrayKind, OtherKind>;

struct IccInfo {
  std::optional<std::string> description;
  IccKind kind;
  DataSpace data_space = DataSpace::Other;
  std::optional<space::NamedSpace> named;  // only for MatrixKind
};

// parse summarises a profile; absent when the library cannot read it.
std::optional<IccInfo> parse(Bytes bytes);

// cms_to_linear_rec2020 converts interleaved device samples (0..1; channels
// 1 grey, 3 RGB, 4 CMYK matching the profile's data space) to linear
// Rec.2020, one triple per whole pixel, relative colorimetric. Absent when
// anything does not fit or fails; never a partial result.
std::optional<raster::Pixels<raster::Rgb>> cms_to_linear_rec2020(Bytes icc, std::span<const float> samples,
                                                                  std::size_t channels);

// cms_to_linear_rec2020_by is cms_to_linear_rec2020 over `pixels` device
// pixels that device(first, n, out) writes a chunk at a time (n pixels of
// `channels` samples from pixel `first`): the device samples of the whole
// picture are never held.
using DeviceRows = std::function<void(std::size_t first, std::size_t n, float* out)>;
std::optional<raster::Pixels<raster::Rgb>> cms_to_linear_rec2020_by(Bytes icc, std::size_t channels,
                                                                     std::size_t pixels, const DeviceRows& device);

// write_matrix_trc writes a version 4.4 display profile of the space with
// `curve` on all three channels; empty when the curve cannot be written (a
// parametric curve of 2, 6 or more than 7 parameters). The bytes are the
// same on every call.
std::vector<std::uint8_t> write_matrix_trc(const color::RgbSpace& space, const space::Trc& curve);

// write_named writes the profile of a named space with its own curve.
std::vector<std::uint8_t> write_named(space::NamedSpace space);

}  // namespace codecs::icc
