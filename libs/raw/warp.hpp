// DNG opcode list 3 and the rectilinear lens warps: `apply_list3` walks the
// list on a demosaiced camera-RGB image (warps resample it, the other
// sample-by-sample opcodes go through opcodes::apply_list), and the two warp
// drivers compute their output rows in parallel.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "raster/image.hpp"
#include "raw/opcodes.hpp"

namespace raw::opcodes {

// apply_list3 applies OpcodeList3 in list order with the selection rule of
// applied_ops; a warp replaces the image by the warped one of the same size.
void apply_list3(const std::vector<Opcode>& list, raster::Image<raster::Rgb>& image);

// warp_rectilinear resamples the image through a WarpRectilinear model
// (planes of kr0..kr3, kt0, kt1; centre as fractions of the image). Without
// planes, or for an empty image, the image comes back unchanged.
raster::Image<raster::Rgb> warp_rectilinear(const raster::Image<raster::Rgb>& image,
                                            std::span<const std::array<double, 6>> planes, double cx, double cy);

// warp_rectilinear2 is the same for WarpRectilinear2 (planes of kr0..kr14,
// kt0, kt1, minimum and maximum valid radius).
raster::Image<raster::Rgb> warp_rectilinear2(const raster::Image<raster::Rgb>& image,
                                             std::span<const std::array<double, 19>> planes, double cx, double cy,
                                             bool reciprocal);

// wr2_factor is the radial factor of a WarpRectilinear2 plane at radius r
// (clamped to the plane's valid range), inverted with `reciprocal`; none
// when it is not finite.
std::optional<double> wr2_factor(const std::array<double, 19>& plane, bool reciprocal, double r);

}  // namespace raw::opcodes
