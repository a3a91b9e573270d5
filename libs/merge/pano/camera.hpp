// The cameras of a panorama: one shared centre, a rotation and a focal
// length per frame. Pairwise matching of the frames, the largest connected
// set, first cameras chained through the pairs' homographies, bundle
// adjustment by Levenberg–Marquardt under a Huber loss, and straightening of
// the horizon.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "geom/geom.hpp"
#include "geom/homography.hpp"
#include "merge/features.hpp"
#include "merge/linalg.hpp"
#include "raster/image.hpp"

namespace merge::pano::camera {

struct Camera {
  double focal = 1.0;
  linalg::M3 rotation{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};  // world direction → camera direction
  std::array<double, 2> center{0.0, 0.0};
  bool operator==(const Camera&) const = default;
};

using Cameras = std::vector<std::optional<Camera>>;

struct PairMatch {
  std::vector<std::pair<geom::Point, geom::Point>> inliers;  // frame i, frame j pixels
  std::vector<std::uint8_t> levels;
  std::size_t i = 0;
  std::size_t j = 0;
  geom::homography::Homography homography;  // frame-i pixels → frame-j pixels
};

struct Obs {
  geom::Point a;
  geom::Point b;
  std::size_t i = 0;
  std::size_t j = 0;
};

// pair_test matches two frames' features; none when they do not overlap
// convincingly.
std::optional<PairMatch> pair_test(const features::Features& fi, const features::Features& fj, double si, double sj,
                                   std::size_t i, std::size_t j);
// second_look: the pair test with its homography fitted from several seeds
// (the pair's own first), the fit with the most inliers kept.
std::optional<PairMatch> second_look(const features::Features& fi, const features::Features& fj, double si,
                                     double sj, std::size_t i, std::size_t j);
// accepted: k inliers of m matches are enough.
bool accepted(std::size_t k, std::size_t m);
// match_pairs: every pair of frames tested; then each pair that would join
// a frame left out of the largest connected set to it gets a second look,
// until no more frames join.
std::vector<PairMatch> match_pairs(const std::vector<features::Features>& features, const std::vector<double>& scales);
// coarse_look: the pairs that would join a frame left out of the largest
// connected set to it, looked at again (as a second look) on the features
// of smaller work images, added to `pairs` until no more frames join: the
// faint detail of a smooth scene matches at a coarser size.
void coarse_look(std::vector<PairMatch>& pairs, const std::vector<features::Features>& features,
                 const std::vector<double>& scales);
// refine_matches moves every inlier's frame-j point to where the patch
// around its frame-i point, carried over by the pair's homography, fits
// best (least squares over a 17 × 17 patch of the work images, with a gain
// and an offset). The detector places a corner where its own blurred
// response peaks, which shifts with the view; the fit measures the
// correspondence itself. A pair keeps only its fitted correspondences when
// at least 12 and at least half of them were fitted; otherwise the ones
// that could not be fitted (an edge, a flat patch, two patches unlike each
// other) stay at the detector's places.
void refine_matches(std::vector<PairMatch>& pairs, const std::vector<raster::Image<float>>& work,
                    const std::vector<double>& scales);
std::vector<std::size_t> largest_component(std::size_t n, const std::vector<PairMatch>& pairs);

// centred is a pair homography in coordinates centred on both frames.
geom::homography::Homography centred(const geom::homography::Homography& h, double wi, double hi, double wj,
                                     double hj);

struct Focals {
  bool ok_i = false;
  double f_i = 0.0;
  bool ok_j = false;
  double f_j = 0.0;
};
Focals focals_from_homography(const std::array<double, 9>& hc);

// reference_frame: the component member with the most inliers, the lower
// index on ties.
std::size_t reference_frame(const std::vector<std::size_t>& component, const std::vector<PairMatch>& pairs);
Cameras initial_cameras(const std::vector<std::size_t>& component,
                        const std::vector<std::pair<std::uint64_t, std::uint64_t>>& sizes, std::size_t n,
                        const std::vector<PairMatch>& pairs, double focal);

std::array<double, 4> residual(const Camera& ci, const Camera& cj, geom::Point a, geom::Point b);
double huber(double r);
std::vector<Obs> observations(const Cameras& cameras, const std::vector<PairMatch>& pairs, std::size_t max_per_pair);

struct Adjusted {
  Cameras cameras;
  double rms_before = 0.0;
  double rms_after = 0.0;
  std::size_t iterations = 0;
};
Adjusted bundle_adjust(const Cameras& cameras, const std::vector<PairMatch>& pairs, std::size_t reference,
                       std::size_t max_per_pair);
void straighten(Cameras& cameras);

}  // namespace merge::pano::camera
