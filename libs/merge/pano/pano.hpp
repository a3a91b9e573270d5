// Panorama stitching: registration of overlapping frames into cameras that
// share one centre, the projection and extent of the panorama, one warped
// tile per frame, gain compensation, seam labels, multi-band blending in the
// logarithmic domain and the finishing steps.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "merge/features.hpp"
#include "merge/frame.hpp"
#include "merge/pano/camera.hpp"
#include "merge/pano/project.hpp"
#include "raster/image.hpp"

namespace merge::pano {

using Progress = std::function<bool(float, std::string_view)>;

struct PanoOptions {
  project::Projection projection = project::Projection::Auto;
  double boundary_warp = 0.0;
  bool auto_crop = false;
  bool fill_edges = false;
  double max_megapixels = 40.0;
};

struct Tile {
  std::vector<raster::Rgb> pixels;
  std::vector<float> weight;
  std::uint64_t x0 = 0, y0 = 0, width = 0, height = 0;
};

struct PanoResult {
  raster::Image<raster::Rgb> image;
  raster::Image<float> coverage;
  std::optional<std::array<double, 4>> crop;
  frame::FrameColor color;
  meta::Metadata meta;
  double baseline_exposure = 0.0;
  bool raw = false;
  std::vector<std::size_t> used;
  // featureless: the frames not placed that hold too few features to be
  // (a smooth, plain scene), not merely too little overlap.
  std::vector<std::size_t> featureless;
  // plain_shared: the frames not placed, not featureless, a side of which
  // (a third of the frame) holds too few features: the part they share
  // with the others may be that plain side (a hazy distance).
  std::vector<std::size_t> plain_shared;
  // folded: the frames placed on top of one placed before them (as
  // `folded` finds them).
  std::vector<std::size_t> folded;
  camera::Cameras cameras;
  std::vector<double> gains;
  double rms_before = 0.0;
  double rms_px = 0.0;
  std::array<double, 2> fov{0.0, 0.0};
  double focal = 0.0;
  std::array<double, 2> origin{0.0, 0.0};
  project::Projection projection = project::Projection::Spherical;
};

// The largest number of frames one panorama joins (the seam label is a
// 16-bit frame index with 0xFFFF for none).
inline constexpr std::size_t max_frames = 65534;

// too_wide is the error of a field of view that no perspective can hold.
MergeError too_wide(double horizontal_degrees);

std::array<double, 2> fov(const std::vector<frame::Frame>& frames, const camera::Cameras& cameras);
project::Projection choose_projection(const std::vector<frame::Frame>& frames, const camera::Cameras& cameras);
std::optional<std::array<double, 4>> bounds(const std::vector<frame::Frame>& frames, const camera::Cameras& cameras,
                                            project::Projection projection, double scale);
double median(std::vector<double> values);

// initial_focal: the first focal length of the registered frames.
double initial_focal(const std::vector<std::size_t>& component,
                     const std::vector<std::pair<std::uint64_t, std::uint64_t>>& sizes,
                     const std::vector<camera::PairMatch>& pairs, std::optional<double> focal_35mm);

struct Registration {
  camera::Cameras cameras;
  double rms_before = 0.0;
  double rms_after = 0.0;
  std::vector<std::size_t> featureless;   // as PanoResult's
  std::vector<std::size_t> plain_shared;  // as PanoResult's
};
// Found: each frame's features, the scale of its work image and the work
// image itself, as registration finds them.
struct Found {
  std::vector<features::Features> features;
  std::vector<double> scales;
  std::vector<raster::Image<float>> work;
};
Found find_features(const std::vector<frame::Frame>& frames);

// kStrongResponse: the corner response (on the work image, its median
// brought to 0.18) a feature of real detail reaches; kFewFeatures: a frame
// with fewer such features holds too little detail to place.
inline constexpr float kStrongResponse = 1e-6f;
inline constexpr std::size_t kFewFeatures = 150;
// strong_features: how many of the features reach kStrongResponse.
std::size_t strong_features(const features::Features& f);

// local_contrast: a work image with its local contrast brought to one
// level (each pixel's difference from the mean around it over the
// deviation there), for the faint detail of a hazy part to be found.
raster::Image<float> local_contrast(const raster::Image<float>& work);

// register_frames registers the frames into cameras: register_found with
// the features find_features finds.
std::expected<Registration, MergeError> register_frames(const std::vector<frame::Frame>& frames,
                                                        const Progress& progress);
// register_found registers the frames from their features (one Found
// entry per frame, taken over). The frames are matched and placed in an
// order of their own, that of their pictures, so that the cameras are the
// same, to the bit, wherever a photo stands in the selection.
std::expected<Registration, MergeError> register_found(const std::vector<frame::Frame>& frames, Found found,
                                                       const Progress& progress);

// Geometry: the output size, scale and blend depth of given bounds.
struct Geometry {
  double scale = 1.0;
  double focal = 1.0;
  double ox = 0.0, oy = 0.0;
  std::uint64_t width = 0, height = 0;
  std::uint32_t levels = 1;
  std::uint64_t unit = 2;
  std::uint64_t canvas_width = 0, canvas_height = 0;
};
Geometry geometry(const std::array<double, 4>& bounds, double median_focal, double max_megapixels);
// depth: the pyramid depth for an output of w × h.
std::uint32_t depth(std::uint64_t w, std::uint64_t h);

std::optional<Tile> render_tile(const frame::Frame& frame, const std::optional<camera::Camera>& camera,
                                project::Projection projection, const Geometry& g);
void compensate_gains(const std::vector<std::optional<Tile>>& tiles, std::vector<double>& gains,
                      const std::vector<frame::Frame>& frames);
// seam_labels: the owning tile of every canvas pixel, 0xFFFF for none.
raster::Pixels<std::uint16_t> seam_labels(const std::vector<std::optional<Tile>>& tiles, std::uint64_t canvas_width,
                                          std::uint64_t canvas_height);

// kFoldedShare: how close (a share of a view's width) two views' turns may
// lie before one is taken to lie on top of the other.
inline constexpr double kFoldedShare = 0.1;
// folded: the frames placed within a tenth of a view's width of a frame
// placed before them: the same view shot twice, or views folded onto one
// another where a pattern repeating about their spacing (a brick wall)
// matched them a period off.
std::vector<std::size_t> folded(const std::vector<frame::Frame>& frames, const camera::Cameras& cameras);

// scaled_to: cameras registered on smaller copies of the frames (`placed`)
// brought to the frames' own size: the focal length and the principal
// point scale with the width, the rotation stays.
camera::Cameras scaled_to(const camera::Cameras& cameras, const std::vector<frame::Frame>& placed,
                          const std::vector<frame::Frame>& frames);

// stitch joins the frames into one panorama. With `placing` (one frame per
// frame: the same photos loaded smaller, as a preview loads them) the
// photos are placed on those, so that a full-size stitch places exactly
// the photos, cameras, field of view and projection its preview did; the
// tiles are still rendered from the full frames.
std::expected<PanoResult, MergeError> stitch(std::vector<frame::Frame> frames, const PanoOptions& options,
                                             const Progress& progress, std::vector<frame::Frame> placing = {});

}  // namespace merge::pano
