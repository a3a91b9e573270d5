// The HDR merge's judgement of a frame alone: whether it shows anything
// its exposure can be measured by, before it is measured against another.
#include <algorithm>
#include <cstddef>
#include <limits>

#include "merge/align.hpp"
#include "merge/hdr.hpp"

namespace merge::hdr {

namespace {

// kUsableLeast: the pixels a frame must show measurable, at most, and
// kUsableShare, the share of a small frame's pixels that does: a night
// scene's darkest frame, black but for its lamps, still holds what every
// other frame clips.
constexpr std::size_t kUsableLeast = 100;
constexpr std::size_t kUsableShare = 1000;  // one in a thousand
// kUsableCandidates: the pixels looked at in a large frame (every s-th).
constexpr std::size_t kUsableCandidates = 200000;
// kBlackLevel: the share of the full scale at or below which a pixel is
// black: the first few code values of an 8-bit picture, the noise of a
// raw's black. (A frame not from a raw has the full scale 1, whatever its
// clip level: a black one piles up at its few codes, and its clip level,
// the brightest it shows, lies among them.)
constexpr float kBlackLevel = 0.001f;
// kNearlyAll: the share of a frame's pixels black (or clipped) that makes
// a frame with too few measurable pixels black (or white).
constexpr double kNearlyAll = 0.9;
// kFullScaleClip: the clip level (of a full scale of 1) below which a
// picture not from a raw is taken to clip nowhere.
constexpr float kFullScaleClip = 0.5f;

}  // namespace

std::optional<FrameFault> unusable(const frame::Frame& f) {
  const std::size_t count = f.image.pixels.size();
  if (count == 0) return FrameFault::no_pixels;
  const std::size_t stride = std::max<std::size_t>(1, count / kUsableCandidates);
  const float black = kBlackLevel * (f.from_raw ? std::max(f.clip_level, 1.0f) : 1.0f);
  // A picture not from a raw clips at its full scale: a clip level far
  // below it is only the brightest code a dark frame shows (the lamps of a
  // night scene's darkest frame), which clips nothing.
  const float high = f.from_raw || f.clip_level >= kFullScaleClip ? 0.8f * f.clip_level
                                                                   : std::numeric_limits<float>::infinity();
  std::size_t looked = 0;
  std::size_t usable = 0;
  std::size_t dark = 0;
  std::size_t clipped = 0;
  for (std::size_t i = 0; i < count; i += stride) {
    const raster::Rgb& p = f.image.pixels[i];
    const float m = align::channel_max(p);
    ++looked;
    if (!(m > black)) {
      ++dark;
    } else if (!(m < high)) {
      ++clipped;
    } else if (p[1] > black) {
      ++usable;
    }
  }
  if (usable >= std::min(kUsableLeast, std::max<std::size_t>(1, looked / kUsableShare))) return std::nullopt;
  const double all = static_cast<double>(looked);
  if (static_cast<double>(dark) >= kNearlyAll * all) return FrameFault::black;
  if (static_cast<double>(clipped) >= kNearlyAll * all) return FrameFault::white;
  return FrameFault::no_pixels;
}

}  // namespace merge::hdr
