// Development of a decoded raw into linear camera RGB: normalisation,
// demosaicing by quality, opcode list 3 and the default crop. Including this
// header makes the development members of raw::RawImage (declared in
// raw/raw.hpp) callable with their complete types.
#pragma once

#include "raster/image.hpp"
#include "raw/demosaic/demosaic.hpp"
#include "raw/raw.hpp"
#include "raw/warp.hpp"
