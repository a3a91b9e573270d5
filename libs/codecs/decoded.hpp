// codecs::Decoded, the record every decoder returns, with the options every
// decoder takes and the header record of a size probe.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "codecs/error.hpp"
#include "codecs/space.hpp"
#include "raster/image.hpp"

namespace base::ledger {
class Hold;
}

namespace codecs {

// kMaxPixels: the pixel limit the program's callers pass (2^30).
inline constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 30;

struct DecodeOptions {
  // max_pixels: the largest accepted width x height.
  std::uint64_t max_pixels = kMaxPixels;
  // max_size: a box (width, height) the picture must fit in; decoders may
  // decode at a reduced scale. Absent means full size.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> max_size;
  // working: the caller turns the pixels into the working space at once
  // (into_working); a decoder that can do it in the same pass as its
  // linearization does, and says so in Decoded::in_working.
  bool working = false;
};

// Dims: what a format's header reader returns; the dispatch adds the format.
struct Dims {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t orientation = 1;
  bool operator==(const Dims&) const = default;
};

struct Header {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t orientation = 1;
  sniff::Format format = sniff::Format::Jpeg;
  bool operator==(const Header&) const = default;
};

struct Decoded {
  // pixels: linear-light RGB in the primaries of `space` (of Rec.2020 with
  // in_working), never clamped.
  raster::Image<raster::Rgb> pixels;
  // alpha: straight opacity 0..1, same size as pixels, when the source has it.
  std::optional<raster::Image<float>> alpha;
  std::optional<std::vector<std::uint8_t>> exif;
  std::optional<std::vector<std::uint8_t>> xmp;
  std::optional<std::vector<std::uint8_t>> icc;  // as stored, used or not
  space::SourceSpace space;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::uint16_t orientation = 1;  // EXIF 1-8; callers turn the pixels
  bool float_samples = false;
  bool has_alpha = false;
  bool gray = false;
  bool cmyk = false;
  sniff::Format format = sniff::Format::Jpeg;
  std::uint8_t bit_depth = 8;
  // in_working: the pixels are in scene-linear Rec.2020 already
  // (DecodeOptions::working), not in the primaries of `space`, which still
  // names the source's space; to_working and into_working keep them.
  bool in_working = false;
  // partial: only part of the picture could be read (the file ends, or its
  // data breaks off, early); the rest holds the decoder's fill.
  bool partial = false;
  // hold: the reservation of the decode (base::ledger::Hold), kept by whoever
  // keeps the record; a caller that turns the pixels into something else
  // keeps it until it is done.
  std::shared_ptr<base::ledger::Hold> hold;

  // to_working returns the pixels in scene-linear Rec.2020, alpha flattened
  // onto white. The record is not changed.
  raster::Image<raster::Rgb> to_working() const;
  // into_working is to_working turning the record's own pixels in place
  // (no second full-size buffer); the record is left without pixels.
  raster::Image<raster::Rgb> into_working() &&;
  // to_srgb8 returns 8-bit sRGB with straight alpha (255 without alpha).
  raster::Image<raster::Rgba8> to_srgb8() const;
};

// to_working is Decoded::to_working, and for a record given up,
// Decoded::into_working.
raster::Image<raster::Rgb> to_working(const Decoded& decoded);
raster::Image<raster::Rgb> to_working(Decoded&& decoded);

}  // namespace codecs
