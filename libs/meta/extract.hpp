// Metadata extraction: the one entry from a file's bytes to its metadata
// record. EXIF comes first for camera data, IPTC fills what EXIF left out,
// XMP wins for the user fields and fills whatever is still absent.
#pragma once

#include <cstdint>
#include <span>

#include "meta/container.hpp"
#include "meta/metadata.hpp"

namespace meta {

// extract never fails; a file without usable metadata gives the empty
// record.
Metadata extract(std::span<const std::uint8_t> file);
// extract of the blocks a file holds (a file read by its parts:
// meta::parts::Parts::embedded).
Metadata extract(const container::Embedded& blocks);

}  // namespace meta
