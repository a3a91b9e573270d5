// pipeline::render: one render of a photo's develop settings from its
// scene-linear source: the request, the plan (settings as rendered,
// geometry frame, output size, region window, whole-frame values of region
// renders, red-eye records, cache keys), the fixed stage sequence ("sample"
// → "wb/spots/nr" → "prepare" → "finish" → "histogram" → overlays) with
// the per-view stage cache, and the small services built from the same
// steps (the HDR histogram, the scene-linear steps of GPU renders, the
// colour sample of colour-range masks).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "develop/settings.hpp"
#include "pipeline/geometry.hpp"
#include "pipeline/output.hpp"
#include "pipeline/redeye.hpp"
#include "pipeline/source.hpp"
#include "pipeline/stage_cache.hpp"
#include "pipeline/visualize.hpp"
#include "pipeline/window.hpp"
#include "raster/histogram.hpp"
#include "raster/image.hpp"

namespace pipeline {
namespace finish {
class RowSink;
}

struct RenderRequest {
  std::optional<PixelWindow> region;
  std::optional<output::DisplaySpace> display;
  std::optional<output::Proof> proof;
  visualize::Overlay overlay;
  // The box the output must fit; 0 counts as 1.
  std::uint64_t width = 1;
  std::uint64_t height = 1;
  bool full_quality = true;
  bool crop = true;
  // 0 display (RGBA8), 1 16-bit export, 2 float export, 3 HDR float.
  std::uint8_t output = 0;
  output::OutputSpace space = output::OutputSpace::Srgb;
  // rows: when set, an 8-bit render of the whole frame (no region, overlay,
  // display space or proof) hands its finished rows to this sink in strips
  // and returns an empty picture without a histogram.
  std::shared_ptr<finish::RowSink> rows;
};

// PlanWindow: where the requested region lies inside a larger rendered
// area (offset), and its size.
struct PlanWindow {
  std::uint64_t x = 0;
  std::uint64_t y = 0;
  std::uint64_t w = 0;
  std::uint64_t h = 0;
  bool operator==(const PlanWindow&) const = default;
};

struct Plan {
  geometry::Frame frame;
  std::optional<PlanWindow> window;
  // The settings as rendered (profile recipe, solved upright transform and
  // overlay adjustment applied); borrowed when nothing changed them.
  develop::settings::SettingsView settings;
  std::vector<redeye::EyeK> eyes;
  std::optional<float> airlight;
  std::uint64_t out_w = 1;
  std::uint64_t out_h = 1;
  double scale = 1.0;
  std::uint64_t source_long = 1;
  std::uint64_t sample_key = 0;
  std::uint64_t nr_key = 0;
  std::uint64_t lin_key = 0;
  std::shared_ptr<const masks::Mattes> mattes;
};

struct Rendered {
  raster::histogram::Histogram histogram;
  std::optional<output::DeepImage> deep;
  raster::Image<raster::Rgba8> image;
};

// settings_for: the settings themselves for HDR output (kind 3), else
// their SDR rendition.
develop::settings::SettingsView settings_for(const develop::settings::DevelopSettings& settings,
                                             const RenderRequest& request);
// native_output_size: the cropped, oriented frame's size in source pixels.
std::pair<double, double> native_output_size(std::uint64_t src_w, std::uint64_t src_h,
                                             const develop::settings::DevelopSettings& settings);
// fit_output: the output size of a crop of cw × ch oriented pixels in a
// requested box (kept when it has the crop's aspect within half a pixel).
std::pair<std::uint64_t, std::uint64_t> fit_output(double cw, double ch, std::uint64_t w, std::uint64_t h);

// render_bytes: the most a render of `settings` holds at once beside its
// source picture (src_w x src_h), for the output `request` asks (its box
// fitted to the frame): its working image (none where a taking render
// takes the source's pixels unchanged), the noise reduction, the planes
// and masks its finish reads, and its output (the rows in strips, the
// display picture, or the deep picture with its 8-bit twin).
std::uint64_t render_bytes(const develop::settings::DevelopSettings& settings, const RenderRequest& request,
                           std::uint64_t src_w, std::uint64_t src_h, bool taking);

Plan plan(const raster::Image<raster::Rgb>& source, const SourceInfo& info,
          const develop::settings::DevelopSettings& settings, const RenderRequest& request);

Rendered render(const raster::Image<raster::Rgb>& source, const SourceInfo& info,
                const develop::settings::DevelopSettings& settings, const RenderRequest& request);
// render_taking: the same render as `render`, which may take the source's
// pixels as its working image (when the frame leaves them unchanged); the
// source is left empty or as it was.
Rendered render_taking(raster::Image<raster::Rgb>&& source, const SourceInfo& info,
                       const develop::settings::DevelopSettings& settings, const RenderRequest& request);
Rendered render_cached(const std::shared_ptr<const raster::Image<raster::Rgb>>& source, const SourceInfo& info,
                       const develop::settings::DevelopSettings& settings, const RenderRequest& request,
                       StageCache& cache);

// hdr_histogram: the histogram of a small HDR render for full-quality
// whole-frame display renders of HDR settings without a proof; else none.
std::optional<raster::histogram::Histogram> hdr_histogram(const raster::Image<raster::Rgb>& source,
                                                          const SourceInfo& info,
                                                          const develop::settings::DevelopSettings& settings,
                                                          const RenderRequest& request);

// lin_needs_cpu: whether the scene-linear steps need the CPU (defringe,
// spots, local tone); lin_cpu runs them (without noise reduction).
bool lin_needs_cpu(const develop::settings::DevelopSettings& settings, const SourceInfo& info);
void lin_cpu(raster::Image<raster::Rgb>& image, const SourceInfo& info, const Plan& plan);

// color_range_sample: the mean OkLab (L, a, b) of the 3 × 3 pixels around a
// normalised source point in the scene-linear image; none outside the
// output frame.
std::optional<std::array<double, 3>> color_range_sample(const raster::Image<raster::Rgb>& source,
                                                        const SourceInfo& info,
                                                        const develop::settings::DevelopSettings& settings,
                                                        const RenderRequest& request, double x, double y);

}  // namespace pipeline
