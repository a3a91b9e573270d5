// Corner features of a single-channel work image: a pyramid of up to four
// levels, the Noble form of the Harris measure, strict local maxima with
// sub-pixel refinement, an orientation from a smoothed gradient and a
// 64-value descriptor on a rotated 8×8 grid; then ranking and adaptive
// non-maximal suppression. Matching pairs descriptors of two images by a
// ratio test with mutual nearest neighbours.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "raster/image.hpp"

namespace merge::features {

struct Keypoint {
  float x = 0.0f;  // base-image pixels, centre of pixel i at i + 0.5
  float y = 0.0f;
  float angle = 0.0f;
  float response = 0.0f;
  std::uint8_t level = 0;
  bool operator==(const Keypoint&) const = default;
};

using Descriptor = std::array<float, 64>;

struct Features {
  std::vector<Keypoint> keypoints;
  std::vector<Descriptor> descriptors;
};

// Candidate: a corner of one level, in level coordinates.
struct Candidate {
  float x = 0.0f;
  float y = 0.0f;
  float response = 0.0f;
};

// detect finds at most max_features keypoints with their descriptors.
Features detect(const raster::Image<float>& image, std::size_t max_features);

// gradients are the central differences of an image, edges clamped.
std::pair<raster::Image<float>, raster::Image<float>> gradients(const raster::Image<float>& image);

// harris returns one pyramid level's candidates in row-major order.
std::vector<Candidate> harris(const raster::Image<float>& level);

// corners are the strict local maxima above `threshold` of a response map
// inside the 22-pixel margin, refined to sub-pixel positions, row by row;
// of two equal neighbours the one earlier in row-major order is kept.
std::vector<Candidate> corners(const raster::Image<float>& response, float threshold);

// grid_point is where descriptor element (row i, column j) of a corner at
// (cx, cy) with orientation theta is sampled, in level pixels.
std::pair<float, float> grid_point(float cx, float cy, float theta, int i, int j);

// to_base is a level position in base-image pixels.
inline std::pair<float, float> to_base(float x, float y, std::uint8_t level) {
  const auto m = static_cast<float>(1u << level);
  return {x * m, y * m};
}

// anms picks n of the ranked keypoints by adaptive non-maximal suppression;
// the result are positions into `ranked` in their output order.
std::vector<std::size_t> anms(const std::vector<Keypoint>& ranked, std::size_t n);

// Nearest: a query's nearest candidate and the two smallest distances.
struct Nearest {
  std::optional<std::size_t> index;
  float best = std::numeric_limits<float>::infinity();
  float second = std::numeric_limits<float>::infinity();
};

Nearest nearest(const Descriptor& query, const std::vector<Descriptor>& candidates);

// match_features pairs descriptors of a and b, (i, j) ascending in i.
std::vector<std::pair<std::size_t, std::size_t>> match_features(const Features& a, const Features& b, float ratio);

// total_less_f orders floats by the IEEE total order.
bool total_less_f(float a, float b);

}  // namespace merge::features
