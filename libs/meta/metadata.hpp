// The metadata record: what a file's embedded EXIF, IPTC and XMP say.
//
// This first form holds the camera facts the raw decoders and the DNG writer
// exchange (make, model, software, orientation, size); the full record with
// its merge operations grows here with the metadata readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace meta {

struct Metadata {
  std::optional<std::string> make;
  std::optional<std::string> model;
  std::optional<std::string> software;
  // orientation is the EXIF orientation minus one (0..7).
  std::optional<std::uint8_t> orientation;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;

  bool operator==(const Metadata&) const = default;
};

}  // namespace meta
