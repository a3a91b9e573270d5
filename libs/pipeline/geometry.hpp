// pipeline::geometry: the coordinate frame of one render.
//
// A Frame says how a pixel of the requested output is found in the decoded
// source. Forward, the spaces are: source (as stored, src_w × src_h) →
// oriented (turned or mirrored by the orientation, ow × oh) → corrected
// (after the lens warp, same size) → transformed (after the perspective
// homography on centred coordinates) → output (the crop rectangle, turned by
// the straighten angle about the image centre, stretched onto out_w × out_h,
// then mirrored by the flips). Normalised coordinates divide transformed
// positions by (ow, oh). Sampling runs the chain backwards. Pixel (i, j)
// covers [i, i + 1) × [j, j + 1); positions are evaluated at pixel centres.
//
// Frame::sample is the first stage of every CPU render: it turns the
// scene-linear source into an image of exactly the output size; rows are
// filled in parallel, each by one task, so no locks are taken.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "develop/settings.hpp"
#include "geom/crop.hpp"
#include "geom/geom.hpp"
#include "pipeline/error.hpp"
#include "pipeline/optics.hpp"
#include "raster/image.hpp"

namespace pipeline::geometry {

// ViewWindow: a render of only a window of the full output frame.
struct ViewWindow {
  double x = 0.0;
  double y = 0.0;
  double full_w = 0.0;
  double full_h = 0.0;
  bool operator==(const ViewWindow&) const = default;
};

enum class SampleMode : std::uint8_t { Identity, Bilinear, Warped };

struct SamplePlan {
  bool reduce = false;
  std::uint64_t work_w = 0;
  std::uint64_t work_h = 0;
  SampleMode mode = SampleMode::Identity;
  // Bilinear: output position → working-image position; Warped: output
  // position → transformed oriented position.
  geom::Affine map;
  std::uint64_t oriented_w = 0;
  std::uint64_t oriented_h = 0;
  std::array<double, 2> scale{1.0, 1.0};
};

// BLANK fills output pixels whose source lies outside the image (linear RGB).
inline constexpr raster::Rgb BLANK{0.55f, 0.55f, 0.55f};

struct Frame {
  std::uint64_t src_w = 0;
  std::uint64_t src_h = 0;
  geom::Orientation orient = geom::Orientation::Normal;
  double ow = 0.0;
  double oh = 0.0;
  geom::crop::CropGeometry crop;
  bool flip_h = false;
  bool flip_v = false;
  std::optional<optics::Warp> warp;
  std::optional<ViewWindow> view;

  // with_lens builds the frame of the settings for a source of src_w × src_h
  // (each at least 1) as stored; `lens` is the source's lens correction in
  // the stored orientation.
  static Frame with_lens(std::uint64_t src_w, std::uint64_t src_h, const develop::settings::DevelopSettings& settings,
                         bool apply_crop, const std::optional<develop::settings::EmbeddedLens>& lens);

  // constrain_to_image shrinks the crop about its centre until its border
  // maps inside the source (needs a warp).
  void constrain_to_image();

  SamplePlan sample_plan(std::uint64_t src_w, std::uint64_t src_h, std::uint64_t out_w, std::uint64_t out_h) const;
  // sample: the source resampled to out_w × out_h (each at least 1). An
  // output or working image beyond the image limit or the work budget is
  // refused.
  [[nodiscard]] std::expected<raster::Image<raster::Rgb>, Error> sample(const raster::Image<raster::Rgb>& source,
                                                                        std::uint64_t out_w,
                                                                        std::uint64_t out_h) const;
  // sample_from: the same as sample, but where the plan leaves the pixels
  // as they are (the identity, no reduction or turn) the source's own
  // pixels are taken instead of copied; `source` is then left empty.
  [[nodiscard]] std::expected<raster::Image<raster::Rgb>, Error> sample_from(raster::Image<raster::Rgb>&& source,
                                                                             std::uint64_t out_w,
                                                                             std::uint64_t out_h) const;
  geom::Affine out_to_norm(double out_w, double out_h) const;
  geom::Affine norm_to_out(double out_w, double out_h) const;
  std::uint64_t output_long(std::uint64_t out_w, std::uint64_t out_h) const;
  // crop_quad_norm: the crop's corners in normalised coordinates: top-left,
  // top-right, bottom-right, bottom-left of the unturned rectangle.
  std::array<geom::Point, 4> crop_quad_norm() const;
  geom::Point corrected_to_transformed(geom::Point uv) const;
  geom::Point transformed_to_corrected(geom::Point uv) const;

  bool operator==(const Frame&) const = default;
};

// to_string is the frame's debug form: "Frame" and its ten fields in order.
std::string to_string(const Frame& f);

}  // namespace pipeline::geometry
