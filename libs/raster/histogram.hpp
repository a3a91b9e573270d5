// raster::histogram: tonal histograms of rendered images.
//
// of_srgb8 counts the display pixels of an RGBA8 render; of_hdr counts a
// small linear float render, its bins 128..255 spanning the range above
// standard white in stops. Both sample about a million pixels at most. The
// histogram holds counts only; drawing belongs to the user interface.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "raster/image.hpp"

namespace json {
template <class T>
struct tag;
template <class T>
class Record;
}  // namespace json

namespace raster::histogram {

// HdrBins says how the upper half of an HDR histogram's bins is laid out.
struct HdrBins {
  std::uint64_t from = 128;  // first bin above 1.0
  float stops = 0.0f;        // stops above 1.0 spanned by bins from .. 255, as given
  bool operator==(const HdrBins&) const = default;
};

using Bins = std::array<std::uint32_t, 256>;

struct Histogram {
  Bins r{};
  Bins g{};
  Bins b{};
  Bins luma{};
  std::uint32_t total = 0;
  std::optional<HdrBins> hdr;

  bool operator==(const Histogram&) const = default;

  // empty is all-zero bins with the given HDR layout.
  static Histogram empty(std::optional<HdrBins> hdr);

  // of_srgb8 counts an sRGB-encoded RGBA8 image (alpha ignored), sampling a
  // square grid with step ceil(sqrt(pixels / 1e6)).
  static Histogram of_srgb8(const Image<Rgba8>& image);

  // of_hdr counts linear RGB pixels (1.0 = standard white) with `stops` of
  // headroom, sampling every max(pixels / 1e6, 1)-th pixel.
  static Histogram of_hdr(std::span<const Rgb> pixels, float stops);

  // clipping returns the shadow and highlight fractions: the largest of the
  // red, green and blue counts in bin 0 (bin 255) over the total.
  std::pair<float, float> clipping() const;
};

// JSON form (json/record.hpp): {"r":[256 counts],"g":[..],"b":[..],
// "luma":[..],"total":n} and, only when present, "hdr":{"from":128,"stops":s}.
const json::Record<HdrBins>& json_describe(json::tag<HdrBins>);
const json::Record<Histogram>& json_describe(json::tag<Histogram>);

// hdr_bin is the bin of one linear value in an HDR histogram whose upper
// half spans `stops` stops (already limited to at least 0.001).
std::size_t hdr_bin(float v, float stops);

}  // namespace raster::histogram
