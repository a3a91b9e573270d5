// codecs::display: correcting rendered pictures for the monitor's profile.
//
// A DisplayProfile splits the monitor's ICC profile in two: a matrix from
// the display's own linear RGB (white-balanced so display white is working
// white) to linear Rec.2020, which the render pipeline uses to produce
// pixels in the display's primaries encoded with the sRGB curve; and a
// correction of the transfer curve applied to those 8-bit RGBA pixels
// afterwards: nothing when the display's curves are the sRGB curve, three
// byte tables for other matrix/curve profiles, a colour-managed transform
// for table-based profiles. A profile is built once and shared read-only.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "codecs/error.hpp"
#include "codecs/space.hpp"
#include "raster/image.hpp"

namespace codecs::display {

// Transform is an 8-bit RGBA colour transform of the colour-management
// library, safe to run from several threads at once.
class Transform;

struct Identity {};
struct Curves {
  std::array<std::uint8_t, 768> tables;  // red, green, blue: 256 entries each
};
struct TransformCorrection {
  std::shared_ptr<const Transform> transform;
};
using Correction = std::variant<Identity, Curves, TransformCorrection>;

// The error texts are the messages callers show.
using Result = std::expected<void, std::string>;

class DisplayProfile {
 public:
  // from_icc builds the profile of a monitor's ICC bytes, or says why not.
  [[nodiscard]] static std::expected<DisplayProfile, std::string> from_icc(Bytes bytes);

  const Correction& correction() const { return correction_; }
  const std::string& name() const { return name_; }
  std::uint64_t hash() const { return hash_; }
  const color::Mat3& display_to_working() const { return display_to_working_; }
  bool lut_based() const { return lut_based_; }

  // correct corrects pipeline pixels (display primaries, sRGB curve) for
  // the display in place. On failure the pixels are unchanged.
  [[nodiscard]] Result correct(raster::Image<raster::Rgba8>& pixels) const;
  // from_srgb converts ready-made sRGB pixels into display colours in
  // place; on failure the pixels are unchanged.
  [[nodiscard]] Result from_srgb(raster::Image<raster::Rgba8>& pixels) const;
  // to_srgb converts display pixels back to sRGB into a new image.
  [[nodiscard]] std::expected<raster::Image<raster::Rgba8>, std::string> to_srgb(
      const raster::Image<raster::Rgba8>& pixels) const;

 private:
  Correction correction_;
  std::string name_;
  std::shared_ptr<const Transform> srgb_to_display_;
  std::shared_ptr<const Transform> display_to_srgb_;
  std::uint64_t hash_ = 1;
  color::Mat3 display_to_working_ = color::Mat3::IDENTITY;
  bool lut_based_ = false;
};

// apply runs a transform over RGBA pixels in place, in chunks of 16,384
// pixels on the pool; "display profile transform failed" when a chunk
// fails (the pixels may then be partly converted).
[[nodiscard]] Result apply(const Transform& transform, std::span<raster::Rgba8> pixels);

// curve_tables: for each channel and sRGB code i, the display code that
// gives the same light (bisection, 24 steps).
std::array<std::uint8_t, 768> curve_tables(const std::array<space::Trc, 3>& curves);

// white_balanced scales m's columns so that (1, 1, 1) maps to (1, 1, 1);
// none for a singular matrix or a scale that is not positive and finite.
std::optional<color::Mat3> white_balanced(const color::Mat3& m);

// rec2020_to_xyz_d50: linear Rec.2020 to XYZ relative to D50.
color::Mat3 rec2020_to_xyz_d50();

// hash: SipHash-1-3 under the zero key of the byte count (8 bytes, little
// endian) and the bytes, lowest bit set.
std::uint64_t hash(Bytes bytes);

}  // namespace codecs::display
