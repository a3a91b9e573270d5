// Metadata from a parsed TIFF structure (IFD0 with its EXIF and GPS IFDs).
#pragma once

#include "meta/metadata.hpp"
#include "tiff/tiff.hpp"

namespace meta::exif {

// from_tiff builds the metadata of a TIFF structure; missing facts stay empty.
Metadata from_tiff(const tiff::Tiff& tiff);

}  // namespace meta::exif
