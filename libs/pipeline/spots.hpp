// pipeline::spots: spot retouching on the scene-linear working image in
// output geometry (heal and remove take texture from a source area and
// adapt it to the surroundings, clone copies, fill completes the hole from
// its surroundings), the automatic choice of a source area, and the window
// a region render must read so that spots and edge-aware brush strokes
// render as in a full render.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "develop/settings.hpp"
#include "pipeline/geometry.hpp"
#include "pipeline/source.hpp"
#include "pipeline/window.hpp"
#include "raster/image.hpp"

namespace pipeline::spots {

// Limits of one spot's work: the largest side of a working or read window
// and the most points of a brushed spot that are used.
inline constexpr std::uint64_t MAX_WINDOW_SIDE = 8192;
inline constexpr std::size_t MAX_POINTS = 200'000;

// radius_px: max(min(size, 2) · scale, 1), a NaN size counting as 0.
double radius_px(double size, double scale);

// apply renders the spots in list order into the image (W × H in output
// geometry); `scale` is the source's long edge in output pixels.
void apply(raster::Image<raster::Rgb>& image, const std::vector<develop::settings::Spot>& spots,
           const geometry::Frame& frame, double scale);

// ring_stats: 24 angles × 3 radii (r_in, the middle, r_out) of bilinear
// samples around (cx, cy); none when a point leaves the image.
std::optional<std::vector<raster::Rgb>> ring_stats(const raster::Image<raster::Rgb>& image, float cx, float cy,
                                                   float r_in, float r_out);
// ranked_sources: the candidate pixel offsets of a spot at (x, y) of
// radius r whose surroundings match, best first.
std::vector<std::pair<float, float>> ranked_sources(const raster::Image<raster::Rgb>& image, float x, float y,
                                                    float r);
// pick_source: the automatic source offset of a spot in normalised source
// coordinates, chosen on a 512-pixel proxy; `avoid` keeps away from an
// offset by more than the radius.
std::optional<geom::Point> pick_source(const raster::Image<raster::Rgb>& source, const SourceInfo& info,
                                       const develop::settings::DevelopSettings& settings,
                                       const develop::settings::Spot& spot,
                                       const std::optional<geom::Point>& avoid);
// window_for_reads_checked: the window a region render of `window` must
// read; none when it would exceed MAX_WINDOW_SIDE on a side.
std::optional<PixelWindow> window_for_reads_checked(const develop::settings::DevelopSettings& settings,
                                                    const geometry::Frame& frame, std::uint64_t out_w,
                                                    std::uint64_t out_h, const PixelWindow& window, double scale);

}  // namespace pipeline::spots
