// The HDR merge: one bracket of differently exposed frames of a scene into
// one scene-linear image of wider range. The frames are checked, turned
// upright when their orientations differ, ordered by exposure, optionally
// aligned onto the reference frame, their exposure ratios measured from
// their pixels, ghosts optionally found, and the frames averaged with
// weights that fall to nothing as a frame nears its clip level.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "merge/align.hpp"
#include "merge/frame.hpp"
#include "meta/metadata.hpp"
#include "raster/image.hpp"
#include "raw/opcodes.hpp"

namespace merge::hdr {

enum class Deghost : std::uint8_t { none, low, medium, high };

struct HdrOptions {
  bool align = false;
  Deghost deghost = Deghost::none;
};

struct HdrResult {
  raster::Image<raster::Rgb> image;
  raster::Image<float> overlay;  // 0 × 0 without deghosting
  std::size_t reference = 0;
  std::vector<double> ev;
  std::optional<std::vector<double>> ev_exif;
  std::vector<align::Alignment> alignments;
  frame::FrameColor color;
  meta::Metadata meta;
  std::vector<raw::opcodes::Opcode> opcodes;
  double baseline_exposure = 0.0;
  bool raw = false;
  std::uint8_t orientation = 0;
  // left_out: the frames (by index) not merged: those that match none of
  // the others, as a photo of another scene does, and those whose
  // exposure the pixels could not tie to the others' (`unmeasured`, a
  // subset). They are never the reference, and their `ev` is NaN.
  std::vector<std::size_t> left_out;
  std::vector<std::size_t> unmeasured;
  // unusable: those left out that alone show nothing to measure them by,
  // each with its fault (black, white or no usable pixels); no frame is
  // both unusable and unmeasured.
  std::vector<std::pair<std::size_t, FrameFault>> unusable;
  // exif_set_aside: the frames merged at the exposure their pixels
  // measure where it contradicts their EXIF exposure by more than half a
  // stop.
  std::vector<std::size_t> exif_set_aside;
};

// Progress gets a fraction and a stage text; false cancels the merge.
using Progress = std::function<bool(float, std::string_view)>;

using Mask = std::optional<std::vector<bool>>;

// unusable: what a frame alone tells of its exposure: nothing, and why
// (black, white, no usable pixels), when fewer than 100 of its pixels (or
// one in a thousand of a small frame) are neither clipped nor within a few
// code values of black; none when it can be measured.
std::optional<FrameFault> unusable(const frame::Frame& f);

// merge_hdr merges the frames that match each other, each frame judged
// alone first (unusable): one that shows nothing to measure is left out
// and named for what it is before any frame is measured against another.
// Fewer than two frames left is the error naming the frames left out
// (MergeError::unusable); fewer than two that match each other, "HDR
// merge needs photos of one scene".
[[nodiscard]] std::expected<HdrResult, MergeError> merge_hdr(std::vector<frame::Frame> frames,
                                                             const HdrOptions& options, const Progress& progress);

// merge_planned merges full-size frames as `plan`, the merge of the same
// photos loaded smaller (as a preview loads them), decided: the same
// frames left out, the same reference, the same EXIF set aside; each
// exposure measured again on the full frames, the plan's standing where
// they part by more than 0.15 stop. So the merge files what its preview
// showed.
[[nodiscard]] std::expected<HdrResult, MergeError> merge_planned(std::vector<frame::Frame> frames,
                                                                 const HdrOptions& options, const Progress& progress,
                                                                 const HdrResult& plan);

// Brackets: an HDR panorama's frames grouped into its brackets (each
// darkest first, the brackets in the order of their first frames handed
// over), and the frames that alone show nothing to measure (as
// `unusable` judges them), left out of every bracket.
struct Brackets {
  std::vector<std::vector<std::size_t>> groups;
  std::vector<std::pair<std::size_t, FrameFault>> unusable;
};

// brackets: the frames of an HDR panorama, handed over in any order,
// grouped into its brackets by their pictures: the frames of one bracket
// show one view at different exposures, agreeing by their pixels wholly
// once their exposure is matched; frames of other views disagree, or agree
// in part. Brackets of any size and any count per view (a view shot once,
// or whose other frames were left out, a bracket of one frame; or all of
// `size`, when one is given); the EXIF values only a hint (two frames of
// one EXIF level are never one bracket's). None when the pictures do not
// make two brackets or more, one of them of two frames or more.
std::optional<Brackets> brackets(const std::vector<frame::Frame>& frames, std::uint64_t size);

// Match: whether two frames show one scene, by the pixels both show well
// exposed (unknown: too few of them).
enum class Match : std::uint8_t { agree, disagree, unknown };

// kMatchShare: the share of pixel pairs frames_match asks to agree unless
// told otherwise.
inline constexpr double kMatchShare = 0.4;

// Comparison: what the pixels two frames both show say of them.
struct Comparison {
  std::size_t samples = 0;  // pixels both show well exposed
  // Pixels one frame shows well exposed and the other beyond its range on
  // the wrong side, were `a` the darker ([0]) or `b` ([1]).
  std::array<std::size_t, 2> against_if{0, 0};
  std::size_t close = 0;  // samples within 0.1 of the log ratio of their band of brightness
  // ln(exposure of b ÷ exposure of a), the median of 500 samples or more
  std::optional<double> log_ratio;
  // densest: the same, the ratio most of the samples gather at (what moved
  // between the frames scatters), and `support`, how many do.
  std::optional<double> densest;
  std::size_t support = 0;
  // curve: how far the ratio climbs per stop of the darker frame's
  // brightness, from the darkest eighth of the samples to the brightest
  // (over a stop or more): the difference of the frames' tone curves'
  // slopes, 0 for frames of one rendering (a power curve's exponent,
  // linear 1).
  std::optional<double> curve;
  bool exif_far = false;  // the ratio lies more than a stop from the EXIF values'
  // against_exif: the comparison with exif_far for b's EXIF exposure
  // `exif_stops` above a's (none: not far).
  Comparison against_exif(std::optional<double> exif_stops) const;
  // against: the pixels against, `a` the darker unless the ratio says
  // `b`; without a ratio, the fewer of the two ways round (the pixels of
  // a pair sharing too few well exposed say which frame is the darker as
  // much as the order it was handed over in does).
  std::size_t against() const {
    if (log_ratio) return against_if[*log_ratio < 0.0 ? 1 : 0];
    return std::min(against_if[0], against_if[1]);
  }
  // reversed: the comparison as it is with `a` and `b` handed the other way.
  Comparison reversed() const;
  // verdict: agree when at least `least_share` of the pixels weighed are
  // close and the ratio is not far from the EXIF values'.
  Match verdict(double least_share = kMatchShare) const;
};

// Exposure analysis of a bracket, measured on copies of the frames at
// most 512 pixels on their long side (a preview measures what the merge
// does). The keys (stops) are the EXIF values when they differ, unless
// the pixels measure frames well and contradict their EXIF by more than
// half a stop (then the pixels order them); else every frame's exposure
// measured from the pixels pairs of frames show well exposed, at any
// spacing (pairs whose pixels disagree hardly count), else (no two frames
// sharing enough such pixels) the logarithms of the median luminances.
struct Analysis {
  std::optional<std::vector<double>> exif;
  std::vector<float> medians;
  std::vector<double> keys;
  bool exif_keys = false;   // the keys are the EXIF values
  bool ratio_keys = false;  // the keys are measured from pixel pairs
  std::vector<std::size_t> order;  // darkest first
  std::size_t reference = 0;       // frame index
  // compared[i × n + j] (i < j): frame j against frame i, unaligned, as
  // the measured keys were made from (exif_far unset); with EXIF keys only
  // the pairs at most three apart in their order (the others empty).
  std::vector<Comparison> compared;
  // exif_seen: the EXIF values as the frames are judged by, a value set
  // aside replaced by where its frame's pixels put it; exif_set_aside,
  // those frames.
  std::optional<std::vector<double>> exif_seen;
  std::vector<std::size_t> exif_set_aside;
};

Analysis analyse(const std::vector<frame::Frame>& frames);

// log_ratio is ln(exposure of b ÷ exposure of a) from the frames' pixels,
// none with fewer than 500 usable pixel pairs.
std::optional<double> log_ratio(const frame::Frame& a, const frame::Frame& b, const Mask& mask_a,
                                const Mask& mask_b);

// Exposures: per frame its factor, its stop offset and its EXIF offset;
// `unmeasured`, the frames whose exposure the pixels could not tie to the
// others' (they are not to be merged); `exif_set_aside`, the frames whose
// EXIF exposure the pixels contradict.
struct Exposures {
  std::vector<float> factors;
  std::vector<double> stops;
  std::optional<std::vector<double>> exif_offsets;
  std::vector<std::size_t> unmeasured;
  std::vector<std::size_t> exif_set_aside;
  // exif_seen: with EXIF values that differ, each frame's, those set aside
  // replaced by where the pixels put them.
  std::optional<std::vector<double>> exif_seen;
};

// normalise: the ratios of every pair of frames (their measure copies,
// each read through its alignment `seen`) that shares 500 well exposed
// pixels, at whatever spacing, fitted by least squares that weighs down a
// pair lying far from the chain the others make. Where the EXIF values
// differ, a frame those pixels tie to none of the others is placed by the
// pixels of its shadows a few code values above black where they measure
// it, else by its EXIF while no pixels contradict it (else unmeasured);
// a frame the pixels place more than half a stop from where its EXIF puts
// it is named; without EXIF values that differ, a frame tied to none of
// the largest set of linked frames is unmeasured.
// `known`: pairs compared already so (i × n + j, i < j), not compared again.
Exposures normalise(const std::vector<frame::Frame>& copies, const std::vector<geom::homography::Homography>& seen,
                    const Analysis& a, const std::vector<std::optional<Comparison>>& known = {});

// compare_frames compares a frame `a` (the darker, unless their pixels say
// otherwise) with `b`, each read through its alignment (reference pixels →
// frame pixels); `exif_stops` is b's EXIF exposure above a's.
Comparison compare_frames(const frame::Frame& a, const geom::homography::Homography& ha, const frame::Frame& b,
                          const geom::homography::Homography& hb, std::optional<double> exif_stops);

// frames_match compares a darker frame `a` with a brighter `b`, each read
// through its alignment (reference pixels → frame pixels): they agree when
// the pixels both show follow one exposure curve (at least `least_share`
// of them within 0.1 of the log ratio of their band of brightness, a tone
// curve bending it from band to band) and, given `exif_stops` (b's EXIF
// exposure above a's), their ratio is within a stop of it.
Match frames_match(const frame::Frame& a, const geom::homography::Homography& ha, const frame::Frame& b,
                   const geom::homography::Homography& hb, std::optional<double> exif_stops,
                   double least_share = kMatchShare);

// sample_plane samples a one-channel plane bilinearly (pixel centres at
// +0.5, edges clamped); 0 for an empty plane.
float sample_plane(const raster::Image<float>& plane, float x, float y);

struct GhostMaps {
  std::vector<raster::Image<float>> maps;
  std::uint32_t factor = 1;
};

// radius and threshold of a deghost level (none for `none`).
std::optional<std::pair<std::uint32_t, float>> level_params(Deghost level);

GhostMaps deghost_maps(const std::vector<frame::Frame>& frames, const std::vector<Mask>& masks,
                       const std::vector<float>& factors, const std::vector<std::size_t>& order,
                       std::size_t reference, std::uint32_t radius, float threshold);

// shrink averages f × f blocks of the valid pixels; the coverage is the
// fraction of valid pixels of each block.
std::pair<raster::Image<raster::Rgb>, std::vector<float>> shrink(const raster::Image<raster::Rgb>& image,
                                                                const Mask& mask, std::uint32_t f);

// ghost_value is the smooth ramp from 0.7 × T (0) to T (1) of a difference.
float ghost_value(float d, float threshold);

// MergeInputs are what every row of the merge reads.
struct MergeInputs {
  std::uint64_t width = 0;
  const std::vector<frame::Frame>* frames = nullptr;
  const std::vector<Mask>* masks = nullptr;
  std::vector<float> factors;
  std::vector<float> clips;
  std::size_t darkest = 0;
  std::size_t reference = 0;
  const GhostMaps* ghosts = nullptr;  // null without deghosting
};

void merge_row(std::uint64_t y, std::span<raster::Rgb> row, const MergeInputs& in);
void overlay_row(std::uint64_t y, std::span<float> row, std::size_t n, std::size_t reference, const GhostMaps& ghosts);

}  // namespace merge::hdr
