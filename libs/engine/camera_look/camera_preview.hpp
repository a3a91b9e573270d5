// engine::camera_preview: fitting a raw's default rendering to the JPEG the
// camera embedded in the file. This header holds the comparison material:
// small aligned proxies of the raw and of its preview with the raw's clip
// mask, the colour pairs the fits learn from, the rank correlation that
// tells whether both show the same picture, and how a working-space colour
// looks through a tone map.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/tone.hpp"
#include "raster/image.hpp"
#include "raw/color.hpp"
#include "raw/profile.hpp"
#include "raw/raw.hpp"

namespace engine::camera_preview {

using Rgb = std::array<float, 3>;
using Rgb64 = std::array<double, 3>;

// Proxies: the raw (working RGB after the camera transform; NaN where no
// raw data lies under a pixel) and its embedded preview (working RGB) at
// the same small size, and one clipped flag per pixel.
struct Proxies {
  raster::Image<raster::Rgb> raw;
  raster::Image<raster::Rgb> preview;
  std::vector<bool> clipped;
};

// proxies: none when no camera look can be fitted from this file (no
// decodable preview, framings that do not match, a raw that cannot be
// developed small).
std::optional<Proxies> proxies(const raw::RawImage& raw, std::span<const std::uint8_t> bytes,
                               const raw::color::CameraTransform& transform, std::uint64_t size);

// displayed: a working-RGB colour shown through a tone map: scaled to the
// map's output luminance, its distance from grey times the chroma curve.
Rgb64 displayed(const Rgb64& colour, const pipeline::tone::ToneMap& map);

// clip_mask: (1, 1, 1) for a camera-RGB pixel with a channel at or above
// 0.99, else (0, 0, 0).
Rgb clip_mask(const Rgb& pixel);

// without_clipped: a copy of the proxy with the clipped pixels NaN; none
// when the mask does not fit the image or marks nothing.
std::optional<raster::Image<raster::Rgb>> without_clipped(const raster::Image<raster::Rgb>& image,
                                                         const std::vector<bool>& mask);

struct SamplePair {
  Rgb64 raw{};
  Rgb64 preview{};
};

// SamplePairs: `mid` (mid-tone pairs, used for fitting and holdout) and
// `wide` (every usable pair, `mid` among them), in pixel order.
struct SamplePairs {
  std::vector<SamplePair> mid;
  std::vector<SamplePair> wide;
};

// collect_pairs: the usable pairs of two proxies of one size; none with
// fewer than 256 mid pairs or fewer than a twentieth of them coloured.
std::optional<SamplePairs> collect_pairs(const raster::Image<raster::Rgb>& raw,
                                         const raster::Image<raster::Rgb>& preview, bool away_from_edges,
                                         float chroma_min, float edge_ratio);

// rank_correlation: Spearman's rank correlation of the two sides' lumas,
// ties ranked by position; rank_correlation_ties gives ties their average
// rank. Both are 0 when undefined.
double rank_correlation(std::span<const SamplePair> pairs);
double rank_correlation_ties(std::span<const SamplePair> pairs);

// Cr3Framing: how a CR3's raw is framed against its preview: a scale
// about the centre and a shift of the centre in fractions of the size.
struct Cr3Framing {
  float scale = 1.0f;
  std::array<float, 2> offset{0.0f, 0.0f};
  // map: a position (pixel units) of a W × H image to its source position.
  std::array<float, 2> map(float x, float y, float W, float H) const;
  bool operator==(const Cr3Framing&) const = default;
};
std::string to_string(const Cr3Framing& f);
// estimate_cr3_framing: the framing that lines the raw's gradients up with
// the preview's edges, accepted only when clearly better than none on
// held-out edges.
std::optional<Cr3Framing> estimate_cr3_framing(const raster::Image<raster::Rgb>& raw,
                                               const raster::Image<raster::Rgb>& preview);
// align_cr3_framing: the image resampled through the framing (NaN outside).
raster::Image<raster::Rgb> align_cr3_framing(const Cr3Framing& framing, const raster::Image<raster::Rgb>& image);

// ToneFit: how a 32-knot camera tone curve is fitted from (scene luma,
// display luma) pairs: matching the two distributions, or following the
// median output of each band of inputs.
struct ToneFit {
  enum class Method : std::uint8_t { Quantiles = 0, ConditionalMedian = 1 };
  Method method = Method::Quantiles;
  static constexpr ToneFit quantiles() { return {Method::Quantiles}; }
  static constexpr ToneFit conditional_median() { return {Method::ConditionalMedian}; }
  // fit: none for fewer than 128 pairs, a non-positive or non-finite input,
  // a non-finite output, a top knot below 1.5 times the bottom one, or
  // knots the camera tone refuses.
  std::optional<pipeline::tone::CameraTone> fit(std::vector<std::pair<double, double>> pairs) const;
};
std::optional<pipeline::tone::CameraTone> fit_tone_conditional(std::vector<std::pair<double, double>> pairs);

// fit_matrix: the damped least-squares 3 × 3 matrix that takes the
// training pairs' luma-normalised raw colours to their preview colours;
// none when badly determined or implausible.
std::optional<color::Mat3> fit_matrix(std::span<const SamplePair> pairs);

// HueSat: a hue/saturation/value table (ProPhoto RGB, D50) ready for
// working-space colours; apply keeps the colour's luminance and fades the
// table out where it would darken below a quarter of it.
struct HueSat {
  const raw::profile::HsvTable* table = nullptr;  // owned elsewhere, outlives this
  color::Mat3F into{};
  color::Mat3F back{};
  static std::optional<HueSat> make(const raw::profile::HsvTable& table);
  Rgb apply(const Rgb& colour) const;
};
// fit_hue_sat: a 72 × 5 × 5 table (value scale 1) of the training pairs'
// hue shifts and saturation ratios after `matrix`; none with fewer than 64
// usable pairs.
std::optional<raw::profile::HsvTable> fit_hue_sat(std::span<const SamplePair> pairs, const color::Mat3& matrix);

// CameraLook: what the fit makes of one raw: an optional hue/saturation
// table, a matrix applied after the raw's camera transform, and the camera
// tone curve (with its chroma curve).
struct CameraLook {
  std::optional<raw::profile::HsvTable> hue_sat;
  color::Mat3 matrix;
  pipeline::tone::CameraTone tone;
};

// ProfileSeed: a camera colour profile expressed after the raw's camera
// transform (profile matrix × inverse transform matrix), with its table.
struct ProfileSeed {
  color::Mat3 matrix;
  std::optional<raw::profile::HsvTable> table;
};

// ColourModel: a matrix, then optionally a hue/saturation table.
struct ColourModel {
  color::Mat3 matrix;
  std::optional<HueSat> hue_sat;
  Rgb64 apply(const Rgb64& colour) const;
  static ColourModel identity();
};

// FitAttempt: one way of fitting a look.
struct FitAttempt {
  bool conditional_median = false;
  bool from_profile = false;
  bool away_from_edges = false;
  bool operator==(const FitAttempt&) const = default;
};

// fit_tone_with_shadows: the tone of the training pairs through `model`,
// refitted on every usable proxy pixel when the preview's dark pixels
// support it and predict held-out dark pixels better.
std::optional<pipeline::tone::CameraTone> fit_tone_with_shadows(std::span<const SamplePair> pairs,
                                                                const raster::Image<raster::Rgb>& raw,
                                                                const raster::Image<raster::Rgb>& preview,
                                                                bool away_from_edges, ToneFit method,
                                                                const ColourModel& model);
// baseline_error: the held-out pairs' squared error of the raw colours
// shown through `map` without any colour model.
double baseline_error(std::span<const SamplePair> pairs, const pipeline::tone::ToneMap& map);
// fit_chroma: the look's tone with a fitted chroma curve, when it lowers
// the held-out error.
std::optional<pipeline::tone::CameraTone> fit_chroma(std::span<const SamplePair> pairs, const CameraLook& look);
// fit_attempt: one attempt's look, accepted only when clearly better than
// the default rendering on held-out pairs.
std::optional<CameraLook> fit_attempt(const raster::Image<raster::Rgb>& raw, const raster::Image<raster::Rgb>& preview,
                                      const std::optional<ProfileSeed>& seed, const FitAttempt& attempt);
// search_ordered: the attempts in order of preference; the first look.
std::optional<std::pair<CameraLook, FitAttempt>> search_ordered(const raster::Image<raster::Rgb>& raw,
                                                                const raster::Image<raster::Rgb>& preview,
                                                                const std::optional<ProfileSeed>& seed);
// fit_tone_only: a look with the seed's colours (or none) and a fitted
// tone, for a black-and-white preview.
std::optional<CameraLook> fit_tone_only(const raster::Image<raster::Rgb>& raw,
                                        const raster::Image<raster::Rgb>& preview,
                                        const std::optional<ProfileSeed>& seed);

// sony_dro_off_tone: the built-in tone of Sony cameras with the Dynamic
// Range Optimizer off (none when the built-in document cannot be read).
const pipeline::tone::CameraTone* sony_dro_off_tone();
// with_dro_off_tone: the look with its tone lowered to the DRO-off curve
// wherever it is brighter; unchanged when that would brighten anything.
CameraLook with_dro_off_tone(CameraLook look);

// StartingColour: a raw's as-shot white, its camera transform and, when
// one was fitted, its camera look.
struct StartingColour {
  color::Xy white{};
  raw::color::CameraTransform transform;
  std::optional<CameraLook> look;
};
// starting_colour_with: the starting colour of a raw. Raws with colour
// matrices of their own get no look; for others the look is fitted to the
// embedded preview, and without one the spectral camera table may fill
// the raw's colour data (in place). `fit_bytes` and `fallback_bytes` are
// the same file's bytes.
StartingColour starting_colour_with(raw::RawImage& raw, std::span<const std::uint8_t> fit_bytes,
                                    std::span<const std::uint8_t> fallback_bytes);

// starting_colour_tags: the starting colour as DNG colour data (colour and
// forward matrix for D65, as-shot neutral, baseline exposure, the look's
// table and tone curve); none for a raw with colour matrices of its own
// or a degenerate transform.
std::optional<raw::ColorData> starting_colour_tags(raw::RawImage& raw, std::span<const std::uint8_t> bytes);
// dng_tone_curve: (0, 0) and 257 points of the tone from 2^-12 to 1, as a
// ProfileToneCurve value list.
std::vector<double> dng_tone_curve(const pipeline::tone::CameraTone& tone);

// luma: Rec.2020 luminance.
inline float luma(const Rgb& c) { return 0.2627f * c[0] + 0.678f * c[1] + 0.0593f * c[2]; }
inline double luma(const Rgb64& c) { return 0.2627 * c[0] + 0.678 * c[1] + 0.0593 * c[2]; }

}  // namespace engine::camera_preview
