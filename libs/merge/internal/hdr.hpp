// The HDR merge's parts, as its files share them: what measuring the
// frames' exposures (hdr_measure.cpp), judging their EXIF against their
// pixels (hdr_exif.cpp), judging the frames (hdr_judge.cpp), deghosting
// (hdr_deghost.cpp), blending (hdr_blend.cpp) and grouping an HDR
// panorama's brackets (hdr_brackets.cpp) hand one another; the driver is
// hdr.cpp. Not for other libraries.
#pragma once

#include <bit>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "geom/homography.hpp"
#include "merge/align.hpp"
#include "merge/features.hpp"
#include "merge/frame.hpp"
#include "merge/hdr.hpp"

namespace merge::hdr::internal {

// kLn2: the natural logarithm of 2.
inline constexpr double kLn2 = 0.6931471805599453;
// kLeastShadow: the lowest shadow floor of a frame not from a raw (of its
// full scale).
inline constexpr float kLeastShadow = 0.01f;
// kLeastSamples: the pixel pairs a ratio is measured from at least.
inline constexpr std::size_t kLeastSamples = 500;
// kFarStops: how far (in stops) a measured ratio may lie from the EXIF
// values' before the frames are taken not to show one scene, or the
// measurement not to be trusted.
inline constexpr double kFarStops = 1.0;
// kResidualScale: the residual (natural log) at which a link's weight in
// the robust fit is halved.
inline constexpr double kResidualScale = 0.07;
// kMatchCandidates: the pixels two frames are compared by (every s-th);
// kMatchBands, the bands of brightness their ratios are judged in;
// kMatchSpread, how far (natural log) a ratio may lie from its band's.
inline constexpr std::size_t kMatchCandidates = 200000;
inline constexpr std::size_t kMatchBands = 8;
inline constexpr float kMatchSpread = 0.1f;
// kStrangeWeight: the weight, against one of a pair that agrees, of a
// pair whose pixels disagree: it places a frame only where nothing else
// does (a frame moved in the hand), and a frame of another scene hardly
// moves the others.
inline constexpr double kStrangeWeight = 1e-3;
// kSetAside: how far (stops) the pixels of a frame they measure well may
// lie from what its EXIF exposure says before the EXIF is set aside for
// them (another frame's EXIF exported with it, a flash or filter changed).
inline constexpr double kSetAside = 0.5;
// kBlackShare: below this share of its clip level a pixel is taken as
// black (the first few code values of an 8-bit frame).
inline constexpr float kBlackShare = 0.001f;
// kApart: how far (natural log) two frames' pixels must lie apart for the
// pair to say which frame is the brighter; kOrderShare, the share of such
// pixels that must say the other way round to the EXIF.
inline constexpr float kApart = 0.17f;  // a quarter stop
inline constexpr double kOrderShare = 0.75;
// kDimShare: the share of the full scale above which a pixel in the
// shadows still measures a ratio: a few code values of an 8-bit frame
// above black, where a code's step is no longer a large part of it. (A
// dark frame not from a raw clips nowhere; its clip level, the brightest
// it shows, is no measure of its code values.)
inline constexpr float kDimShare = 0.001f;
// kMeasureSide: the longest side of the copies a bracket's exposures are
// measured on, whatever the frames' own size, so that a preview's small
// frames measure what the photos' full frames do.
inline constexpr std::uint64_t kMeasureSide = 512;
// kNearPairs: how many places apart in the exposure order two frames may
// stand and be compared for their exposures once they are known to show
// one scene (frames further apart share few pixels well exposed).
inline constexpr std::size_t kNearPairs = 3;
// kMinKeypoints: the keypoints two frames both need before an alignment
// that finds nothing means that they show different things.
inline constexpr std::size_t kMinKeypoints = 100;
// The share of pixel pairs that must agree: of any frame, and of one that
// aligns to nothing though both frames have features to align by.
inline constexpr double kUnmatchedShare = 0.9;
// kCurveApart: how far (in the climb of their ratio per stop) a frame's
// rendering may lie from the others' before it is taken for another's.
inline constexpr double kCurveApart = 0.1;
// kRenderingShare: the share of a pair's pixels that must agree for its
// slope to tell the frames' renderings.
inline constexpr double kRenderingShare = 0.95;
// kPlanDrift: how far (stops) an exposure measured on the full frames may
// lie from the plan's before the plan's stands.
inline constexpr double kPlanDrift = 0.15;
// kThumbSide: the longest side of the copies frames are grouped by.
inline constexpr std::uint64_t kThumbSide = 160;
// kWhollyShare: the share of their pixels, read down to a few code values
// above black, two brackets of one view agree by.
inline constexpr double kWhollyShare = 0.8;

// hdr_total_less: the IEEE total order of two values, through their bits.
inline bool hdr_total_less(double a, double b) {
  auto key = [](double v) {
    const auto bits = std::bit_cast<std::int64_t>(v);
    return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
  };
  return key(a) < key(b);
}

inline bool valid_at(const Mask& m, std::size_t i) { return !m || (*m)[i]; }

// shadow_floor: below it a pixel is in the frame's shadows, too near
// black to measure by: 1 % of its clip level for a raw or a picture of
// samples finer than 8 bits, 4 % for an 8-bit one. A dark 8-bit frame
// clips nowhere: its clip level, the brightest it shows, is no measure of
// its code values, whose steps are large near black whatever it shows.
inline float shadow_floor(const frame::Frame& f) {
  return f.from_raw || f.fine ? 0.01f * f.clip_level : std::max(0.04f * f.clip_level, kLeastShadow);
}

// ---- measuring (hdr_measure.cpp)

// median_sample: the sample at floor(count / 2) of the ascending order
// (placed there, not the whole list sorted).
float median_sample(std::vector<float>& samples);
double median_of(std::vector<double> values);

// Link: ln(exposure j ÷ exposure i) measured between two frames, and the
// weight it has in the fit.
struct Link {
  std::size_t i = 0;
  std::size_t j = 0;
  double log_ratio = 0.0;
  double weight = 0.0;
};

// LinkedLogs: every frame's log exposure, fitted within its set of linked
// frames (the set's lowest frame at 0), and its set's number.
struct LinkedLogs {
  std::vector<double> logs;
  std::vector<std::size_t> set;
  std::size_t sets = 0;
};

// fit_links fits the log exposures of each set of linked frames to their
// links by weighted least squares (w × (L_j − L_i − r)²).
LinkedLogs fit_links(std::size_t n, const std::vector<Link>& links);
// robust_fit: fit_links again and again, each link weighed down by how far
// it lies from the chain the others make (a Cauchy weight): a pair whose
// shared pixels are mostly a thing that moved between its frames does not
// move the exposures.
LinkedLogs robust_fit(std::size_t n, const std::vector<Link>& links);

// seen_at: a frame's pixel i seen through its alignment (reference pixels
// → frame pixels); none outside the frame; clipped where a pixel it is
// read from is clipped.
std::optional<raster::Rgb> seen_at(const frame::Frame& f, const geom::homography::Homography& h, std::size_t i);

// measure_factor: the reduction of a frame's measure copy.
std::uint32_t measure_factor(std::uint64_t width, std::uint64_t height);
// measure_copy: the frame's image reduced by `factor`, each block the mean
// of its pixels; a block holding a clipped pixel is clipped.
frame::Frame measure_copy(const frame::Frame& f, std::uint32_t factor);
std::vector<frame::Frame> measure_copies(const std::vector<frame::Frame>& frames, std::uint32_t factor);
// on_copy: an alignment (reference pixels → frame pixels) as it reads the
// copies reduced by `factor`; on_copies, every frame's (the identity for
// the reference and the frames not aligned).
geom::homography::Homography on_copy(const geom::homography::Homography& h, std::uint32_t factor);
std::vector<geom::homography::Homography> on_copies(const std::vector<align::Alignment>& alignments, std::size_t ref,
                                                   std::uint32_t factor);

// compare_all: every pair of frames (i < j, kept at i × n + j) compared,
// each read through its alignment; `near` set, only the pairs at most
// kNearPairs apart in that order; `known`, pairs compared already.
std::vector<Comparison> compare_all(const std::vector<frame::Frame>& frames,
                                    const std::vector<geom::homography::Homography>& seen,
                                    const std::vector<std::optional<Comparison>>& known = {},
                                    const std::vector<std::size_t>* near = nullptr);

// Measurement: every frame's exposure (stops) as the pairs of frames that
// share 500 well exposed pixels, at whatever spacing, tie it, fitted
// robustly within each set of linked frames (its first frame at 0); which
// set is the largest; and which frames a pair measures well, agreeing by
// its pixels with most of them at one ratio (a frame of another scene
// agrees with none so).
struct Measurement {
  std::vector<double> stops;
  std::vector<std::size_t> set;
  std::vector<std::size_t> size;
  std::size_t largest = 0;
  std::vector<bool> agrees;
  bool linked(std::size_t k) const { return size[largest] >= 2 && set[k] == largest; }
  bool trusted(std::size_t k) const { return linked(k) && agrees[k]; }
};
Measurement measure(std::size_t n, const std::vector<Comparison>& compared, std::optional<std::size_t> prefer);

// ---- judging EXIF against pixels (hdr_exif.cpp)

// analyse_copies: the analysis of the frames (their EXIF and medians)
// from their measure copies.
Analysis analyse_copies(const std::vector<frame::Frame>& frames, const std::vector<frame::Frame>& copies);

// ---- judging the frames (hdr_judge.cpp)

// Judgement: which frames of a bracket match each other; of those left
// out, the ones nothing could be measured against (`unmeasured`).
struct Judgement {
  std::vector<bool> kept;
  std::vector<bool> unmeasured;
  // the frames left out as they showed nothing to measure, with why
  std::vector<std::pair<std::size_t, FrameFault>> unusable;
  // compared[i × n + j] (i < j): the pairs compared, through the
  // alignments to the reference (without the EXIF's say).
  std::vector<std::optional<Comparison>> compared;
  std::size_t count = 0;
  // the frame the others were judged against, and their alignments to it
  std::size_t reference = 0;
  std::vector<align::Alignment> alignments;
};

// Features of every frame of a bracket, for its alignment.
struct BracketFeatures {
  std::vector<features::Features> of;
  std::vector<double> scales;
};

// judge: the frames that show the reference's scene (hdr_judge.cpp).
Judgement judge(const std::vector<frame::Frame>& copies, std::uint32_t factor, const Analysis& an,
                const BracketFeatures* feats, const std::vector<align::Alignment>& to_reference, std::uint64_t width,
                std::uint64_t height);
// rendered_otherwise: the frames rendered through another tone curve than
// the others' (hdr_judge.cpp).
std::vector<std::size_t> rendered_otherwise(std::size_t n, const std::vector<Comparison>& compared);

// ---- blending (hdr_blend.cpp)

// Step: a stage's progress; false cancels.
using Step = std::function<bool(float, std::string_view)>;

// blend: the frames resampled onto the reference where they align, their
// ghosts found and the frames merged at their exposures.
std::expected<HdrResult, MergeError> blend(std::vector<frame::Frame> frames, std::vector<align::Alignment> alignments,
                                           const Exposures& ex, std::size_t ref, const HdrOptions& options,
                                           const Step& step);

}  // namespace merge::hdr::internal
