// pipeline::optics: the lens and perspective model of one render.
//
// A Warp answers, for every output position, where in the oriented source
// image each colour channel must be read and by how much the value read is
// brightened or darkened. It holds the inverse perspective homography (manual
// transform times upright correction, on centred coordinates), a manual
// radial distortion term, lateral chromatic aberration as a per-channel scale
// about the image centre, manual vignetting, and a lens correction (embedded
// in a raw file or fitted from the lens database) in the displayed
// orientation.
//
// All positions are pixels of the oriented source (pixel (i, j) covers
// [i, i + 1) × [j, j + 1)). The mapping formula is written once over
// geom::real::Real and evaluated with doubles for single points and with
// intervals for guaranteed bounds over blocks of output pixels
// (block_coverage). A warp is a plain value, read-only once built and shared
// by every row worker without locks.
//
// Also here: turning a lens correction into another orientation, the GPU's
// parameter words of a warp, automatic lateral-CA estimation and
// defringing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "develop/settings.hpp"
#include "geom/geom.hpp"
#include "geom/homography.hpp"
#include "raster/image.hpp"

namespace pipeline::optics {

using develop::settings::EmbeddedLens;
using develop::settings::EmbeddedWarpStage;

struct Warp {
  double w = 0.0;
  double h = 0.0;
  // persp: corrected → transformed on centred coordinates; persp_inv is its
  // inverse (both identity when no perspective applies).
  geom::homography::Homography persp;
  geom::homography::Homography persp_inv;
  double k1 = 0.0;
  double vig_stops = 0.0;
  double vig_power = 4.0;
  std::array<double, 3> ca{0.0, 0.0, 0.0};
  std::optional<EmbeddedLens> lens;
  double lens_dist = 0.0;
  double lens_vig = 0.0;

  // only_ca is a warp that carries nothing but a lateral-CA estimate.
  static Warp only_ca(double w, double h, double red, double blue);

  // to_corrected maps a transformed position to the corrected image.
  geom::Point to_corrected(geom::Point p) const;
  // corrected_to_source_real maps a corrected position to the source
  // position of channel 0, 1 or 2 (another channel is a panic).
  geom::Point corrected_to_source_real(int channel, geom::Point p) const;
  // to_source is to_corrected then corrected_to_source_real.
  geom::Point to_source(int channel, geom::Point p) const;
  // frame: for output pixel (x, y) through `map` (output → transformed), the
  // corrected position of the pixel centre and the green source position,
  // when that lies within half a pixel of the image.
  std::optional<std::pair<geom::Point, geom::Point>> frame(const geom::Affine& map, std::uint64_t x,
                                                           std::uint64_t y) const;
  bool covers(const geom::Affine& map, std::uint64_t x, std::uint64_t y) const;
  // gain is the brightness factor at a green source position.
  float gain(geom::Point s) const;
  // gain_varies: the gain can differ from 1.
  bool gain_varies() const;
  // per_channel: red and blue need source positions of their own.
  bool per_channel() const;
  // needs_f64: the lens stage chain would run; the single-precision GPU
  // model cannot evaluate this warp.
  bool needs_f64() const;
  // block_coverage of output columns [x0, x1) and rows [y0, y1): true when
  // every pixel is covered, false when none is, none when undetermined.
  std::optional<bool> block_coverage(const geom::Affine& map, std::uint64_t x0, std::uint64_t x1, std::uint64_t y0,
                                     std::uint64_t y1) const;
  // moves_pixels: the warp changes positions (not only brightness).
  bool moves_pixels() const;

  // Equality compares every number as a float (NaN unequal, 0 == −0).
  bool operator==(const Warp&) const = default;
};

// embedded_stage_real evaluates one WarpRectilinear2 stage for a channel at
// position p of a w × h image.
geom::Point embedded_stage_real(const EmbeddedWarpStage& stage, int channel, geom::Point p, double w, double h);

// reorient_lens turns a lens correction made for a W × H image into the same
// correction for that image turned or mirrored by `o`.
EmbeddedLens reorient_lens(const EmbeddedLens& lens, geom::Orientation o, double W, double H);

// GPU_WORDS is the size of the resampling kernel's parameter block; the warp
// fills words 12 … 64 (write_gpu_words), the frame words 0 … 11.
inline constexpr std::size_t GPU_WORDS = 65;
void write_gpu_words(const Warp& warp, std::array<std::uint32_t, GPU_WORDS>& words);

// to_string is the warp's debug form (every field with its value).
std::string to_string(const Warp& warp);
std::string to_string(const EmbeddedLens& lens);

// ---- lateral chromatic aberration and fringes

// CaEstimate: relative scales of red and blue against green (0 = none).
struct CaEstimate {
  double red = 0.0;
  double blue = 0.0;
  bool operator==(const CaEstimate&) const = default;
};

// estimate_lateral_ca measures how much red and blue are magnified against
// green about the image centre. Results are kept in a process-wide cache of
// 16 entries keyed by a sample of the pixels.
CaEstimate estimate_lateral_ca(const raster::Image<raster::Rgb>& image);

// cached_ca: the cached estimate under a key, if any (diagnostics).
std::optional<CaEstimate> cached_ca(std::uint64_t key);
// ca_cache_key is the 64-bit key of an image in that cache.
std::uint64_t ca_cache_key(const raster::Image<raster::Rgb>& image);

// A lateral-CA measurement: radius, shift along the radius, weight.
struct CaMeasure {
  double r = 0.0;
  double shift = 0.0;
  double weight = 0.0;
};
// fit_ca_scale: the robust weighted fit of shift = k·r through the origin
// (0 with fewer than 12 measurements).
double fit_ca_scale(const std::vector<CaMeasure>& list);

// defringe lowers the chroma of purple and green fringes beside strong
// lightness edges, in place. `scale` is the oriented photo's long side in
// pixels of this image divided by 4000.
void defringe(raster::Image<raster::Rgb>& image, const develop::settings::DevelopSettings& settings, double scale);

// min_filter is the (2r + 1)² minimum (or maximum) filter clipped at the
// border; NaN values are skipped unless a window holds nothing else.
raster::Image<float> min_filter(const raster::Image<float>& plane, std::uint32_t radius, bool maximum);

}  // namespace pipeline::optics
