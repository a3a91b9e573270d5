// Finishing a panorama: the boundary warp that stretches the covered region
// towards the full rectangle, the edge fill that extrapolates into the
// uncovered border, and the automatic crop to the largest fully covered
// rectangle.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "raster/image.hpp"

namespace merge::pano::finish {

using Image = raster::Image<raster::Rgb>;
using Plane = raster::Image<float>;

std::pair<Image, Plane> boundary_warp(const Image& image, const Plane& coverage, double amount);
std::pair<Image, Plane> stretch(const Image& image, const Plane& coverage, bool columns, double amount);
// edges: smoothed (starts, ends) of every column or row; none when fewer
// than two lines have a covered pixel.
std::optional<std::pair<std::vector<double>, std::vector<double>>> edges(const Plane& coverage, bool columns);
Image fill_edges(const Image& image, const std::vector<float>& coverage);
// auto_crop: (x, y, width, height) of the largest fully covered rectangle.
std::optional<std::array<std::uint64_t, 4>> auto_crop(const Plane& coverage);

}  // namespace merge::pano::finish
