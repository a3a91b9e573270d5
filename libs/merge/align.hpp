// Bringing one frame of a merge into register with a reference: a robust
// exposure measure, the luminance work image features are found on, the
// choice among translation, similarity and homography, and the warp onto
// the reference grid with its validity mask.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "geom/homography.hpp"
#include "merge/features.hpp"
#include "raster/image.hpp"

namespace merge::align {

struct Alignment {
  std::string model = "identity";  // "identity", "translation", "similarity", "homography"
  geom::homography::Homography homography;  // reference pixels → frame pixels
  std::size_t inliers = 0;
  double rms = 0.0;
};

struct WorkImage {
  raster::Image<float> image;
  double scale = 1.0;  // work width ÷ input width
};

WorkImage work_image(const raster::Image<raster::Rgb>& image, std::uint64_t largest, float gain);

// drop_near_clipping removes the keypoints that lie near a clipped pixel
// of their work image (one at `clipped` or above, within 6 pixels of their
// pyramid level): the corners a clipped area's edge makes follow the
// frame's exposure, not the scene, and move between the frames of a
// bracket, so that fits to them lean off the true alignment.
void drop_near_clipping(features::Features& features, const raster::Image<float>& work, float clipped);

// clipped_work_level: the work value from which a frame's work pixel is
// clipped, for a frame of that clip level brought to the work image with
// that gain; infinite where the work image saturates (at 1) below it.
float clipped_work_level(float clip_level, float gain);

float median_luma(const raster::Image<raster::Rgb>& image, float clip_level);

Alignment align_pair(const features::Features& reference, const features::Features& frame, std::uint64_t width,
                     std::uint64_t height, std::uint64_t seed, double scale);

// choose picks among the plausible fits' inlier counts (translation,
// similarity, homography; none where a fit failed or was implausible) the
// first within 0.97 of the largest.
std::optional<std::size_t> choose(const std::array<std::optional<std::size_t>, 3>& inliers);

bool plausible(const geom::homography::Homography& h, double width, double height, double fraction);

struct Warped {
  raster::Image<raster::Rgb> image;
  std::vector<bool> mask;
};

// warp resamples the image onto the grid whose pixel coordinates the
// homography maps into the image.
Warped warp(const raster::Image<raster::Rgb>& image, const geom::homography::Homography& h);

// warp_in_place resamples the image as warp does (the same pixels and
// mask) over its own pixels, band by band: the source rows a later band
// still reads are kept aside until it has read them, so beside the image
// it holds only a band and those rows (the whole image only when the
// homography turns it far). Returns the mask.
std::vector<bool> warp_in_place(raster::Image<raster::Rgb>& image, const geom::homography::Homography& h);

// channel_max is the largest channel, NaN channels passed over (NaN when
// all are NaN).
float channel_max(const raster::Rgb& p);

}  // namespace merge::align
