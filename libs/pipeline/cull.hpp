// pipeline::cull: image measures for assisted culling of bursts: a small
// sRGB-encoded luminance image, the clipped fraction, a sharpness score and
// a 64-value signature whose dot products compare photos.
#pragma once

#include <array>

#include "raster/image.hpp"

namespace pipeline::cull {

using Signature = std::array<float, 64>;

// luma: block means of Rec.2020 luminance, sRGB-encoded, at most 512 on the
// long side and at least 8 on each side.
raster::Image<float> luma(const raster::Image<raster::Rgb>& image);
// clipped: the fraction of pixels with a channel ≥ 0.985 or all ≤ 0.002.
double clipped(const raster::Image<raster::Rgb>& image);
// sharpness: 0 … 100 from the 90th percentile of blocks of squared
// Laplacian.
double sharpness(const raster::Image<raster::Rgb>& image);
Signature signature(const raster::Image<raster::Rgb>& image);
// similarity: the dot product of two signatures, in −1 … 1.
double similarity(const Signature& a, const Signature& b);

}  // namespace pipeline::cull
