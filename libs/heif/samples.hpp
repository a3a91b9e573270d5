// heif::Samples: the interleaved 16-bit samples of a converted picture. A
// pixel list of the program's images: a new list of n samples is not
// zero-filled (the conversion writes each sample once), and the list
// moves into the decoders' hand-off without a copy.
#pragma once

#include <cstdint>

#include "raster/image.hpp"

namespace heif {

using Samples = raster::Pixels<std::uint16_t>;

}  // namespace heif
