// The last step of the decoders whose coded pictures arrive as 16-bit
// samples with CICP colour signalling (HEIF and AVIF): pictures signalled
// PQ or HLG in named primaries become scene-linear light (1.0 = 203 cd/m^2)
// so that HDR files keep their highlights above 1; every other picture goes
// to codecs::convert::finish with its profile or its signalled space.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "codecs/decoded.hpp"
#include "codecs/limits.hpp"

namespace codecs::internal {

// Signal: a decoded picture, orientation applied.
struct Signal {
  raster::Pixels<std::uint16_t> samples;  // per pixel grey or RGB, then alpha; 0..65535
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool gray = false;
  bool alpha = false;
  std::uint8_t bit_depth = 8;  // of the coded picture
  std::uint16_t primaries = 2;
  std::uint16_t transfer = 2;
  std::optional<std::vector<std::uint8_t>> icc;
  std::optional<std::vector<std::uint8_t>> exif;
  std::optional<std::vector<std::uint8_t>> xmp;
};

// finish_signal builds the Decoded of a picture (orientation 1: the
// picture's own rotation and mirror are applied already); the source size
// is the displayed size of the file's image (a thumbnail may stand in).
// `hold` is the decode's reservation (signal_reserve).
[[nodiscard]] std::expected<Decoded, Error> finish_signal(sniff::Format format, Signal signal,
                                                          std::uint32_t source_width, std::uint32_t source_height,
                                                          const DecodeOptions& options, limits::SharedHold hold);

// signal_reserve: the reservation of a decode whose own stages hold
// `decoder` bytes at once and whose width x height picture, with these
// signals, then goes through finish_signal: PQ and HLG samples beside their
// linear floats, then finish (convert::reserve).
[[nodiscard]] std::expected<limits::SharedHold, Error> signal_reserve(
    std::uint64_t width, std::uint64_t height, bool gray, bool alpha, std::uint16_t primaries, std::uint16_t transfer,
    const std::optional<std::vector<std::uint8_t>>& icc, std::uint64_t decoder, const DecodeOptions& options,
    std::uint64_t source_width, std::uint64_t source_height);

}  // namespace codecs::internal
