// The HDR merge's judgement of its frames, every road's: each frame alone
// first (whether it shows anything to measure), then the frames against
// one another (which show one scene, rendered alike).
#include "merge/hdr.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "base/parallel.hpp"
#include "merge/internal/hdr.hpp"

namespace merge::hdr {

using namespace internal;

namespace internal {

// judge: the frames that show the reference's scene. A frame aligned to
// it does; any other is compared by its pixels with every frame kept so
// far that it shares well exposed pixels with (a frame that shows another
// scene is never kept, and so never compared with), and kept when those
// that agree outweigh those that disagree, left out when the others do;
// frames that share no such pixels with the ones kept are looked at again
// as more are kept. A frame that neither aligns, though both have
// features to align by, nor agrees by its pixels is left out: unmeasured
// when it shares too few well exposed pixels with every frame kept. The
// frames are compared on their measure copies (`copies`, reduced by
// `factor`), through their alignments. The
// reference is the middle exposure unless fewer than half the frames align
// to it (or, without alignments, match it), when its neighbours in the
// order are tried: a photo of another scene in the middle is never the
// frame the others are judged against.
Judgement judge(const std::vector<frame::Frame>& copies, std::uint32_t factor, const Analysis& an,
                const BracketFeatures* feats, const std::vector<align::Alignment>& to_reference, std::uint64_t width,
                std::uint64_t height) {
  const std::size_t n = copies.size();
  const std::size_t p = n / 2;
  std::vector<std::size_t> position(n);
  for (std::size_t k = 0; k < n; ++k) position[an.order[k]] = k;
  std::vector<std::size_t> candidates{an.order[p]};
  if (p + 1 < n) candidates.push_back(an.order[p + 1]);
  if (p >= 1) candidates.push_back(an.order[p - 1]);
  auto aligned = [](const align::Alignment& a) { return a.model != "identity"; };
  auto aligned_to = [&](std::size_t c) {
    if (c == an.reference) return to_reference;
    std::vector<align::Alignment> out(n);
    base::parallel_for_each(n, [&](std::size_t i) {
      if (i != c) out[i] = align::align_pair(feats->of[c], feats->of[i], width, height, i + 1, feats->scales[i]);
    });
    return out;
  };
  // Unaligned comparisons stay what they are whatever the reference:
  // those the analysis made, and those made here, are kept (without the
  // EXIF's say, added as they are read).
  std::vector<std::optional<Comparison>> unaligned(n * n);
  if (!an.compared.empty()) {
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        const Comparison& c = an.compared[i * n + j];
        if (c.samples + c.against() > 0) unaligned[i * n + j] = c;
      }
    }
  }
  auto walk = [&](std::size_t c, const std::vector<align::Alignment>* al) {
    Judgement j;
    j.reference = c;
    j.kept.assign(n, false);
    j.unmeasured.assign(n, false);
    j.kept[c] = true;
    j.count = 1;
    std::vector<geom::homography::Homography> on(n, geom::homography::Homography::identity());
    if (al) {
      for (std::size_t i = 0; i < n; ++i) {
        if (i != c) on[i] = on_copy((*al)[i].homography, factor);
      }
    }
    auto seen = [&](std::size_t i) -> const geom::homography::Homography& { return on[i]; };
    auto textured = [&](std::size_t i) { return feats && feats->of[i].keypoints.size() >= kMinKeypoints; };
    auto keep = [&](std::size_t f) {
      j.kept[f] = true;
      ++j.count;
    };
    std::vector<std::optional<Comparison>> through(al ? n * n : 0);
    // The comparison of two frames, the darker first (by the order).
    auto compared = [&](std::size_t x, std::size_t y) {
      const std::size_t dark = position[x] < position[y] ? x : y;
      const std::size_t bright = dark == x ? y : x;
      const std::size_t lo = std::min(x, y);
      const std::size_t hi = std::max(x, y);
      // Kept as frame `hi` against frame `lo`.
      std::optional<Comparison>& slot = al ? through[lo * n + hi] : unaligned[lo * n + hi];
      if (!slot) {
        const Comparison c = compare_frames(copies[dark], seen(dark), copies[bright], seen(bright), {});
        slot = dark == lo ? c : c.reversed();
      }
      std::optional<double> stops;
      if (an.exif_keys) stops = (*an.exif_seen)[bright] - (*an.exif_seen)[dark];
      return (dark == lo ? *slot : slot->reversed()).against_exif(stops);
    };
    std::vector<std::size_t> pending;
    for (std::size_t f = 0; f < n; ++f) {
      if (f == c) continue;
      if (al && aligned((*al)[f])) {
        keep(f);
      } else {
        pending.push_back(f);
      }
    }
    // Nearest exposures first.
    std::stable_sort(pending.begin(), pending.end(), [&](std::size_t x, std::size_t y) {
      auto gap = [&](std::size_t f) { return position[f] > position[c] ? position[f] - position[c] : position[c] - position[f]; };
      return gap(x) < gap(y);
    });
    // A frame that aligns to nothing, though both have features to align
    // by, is kept only when nearly all its pixels agree (a tripod's frame
    // whose features clipped); a photo of another scene under the same sky
    // agrees in part.
    auto unmatched = [&](std::size_t f) { return al && textured(c) && textured(f); };
    for (bool changed = true; changed;) {
      changed = false;
      for (std::size_t& f : pending) {
        if (f == n) continue;
        std::size_t agree = 0;
        std::size_t disagree = 0;
        // Of the disagreeing, those that agree once the EXIF is not heeded
        // and the frames stand the other way round: the pixels show one
        // scene and contradict the EXIF order.
        std::size_t misordered = 0;
        for (std::size_t k = 0; k < n; ++k) {
          if (!j.kept[k]) continue;
          const Comparison cmp = compared(f, k);
          const double share = unmatched(f) ? kUnmatchedShare : kMatchShare;
          const Match m = cmp.verdict(share);
          if (m == Match::agree) agree += cmp.samples + cmp.against();
          if (m != Match::disagree) continue;
          disagree += cmp.samples + cmp.against();
          Comparison turned = cmp;
          turned.exif_far = false;
          if (!turned.log_ratio) std::swap(turned.against_if[0], turned.against_if[1]);
          if (turned.verdict(share) != Match::disagree) misordered += cmp.samples + cmp.against();
        }
        if (disagree > agree && an.exif_keys && misordered > 0 && disagree - misordered <= agree) {
          // A frame that disagrees only by the EXIF's say is no other
          // scene: it is kept, and where it stands is the exposures'
          // judgement of its EXIF against the pixels (its own and its
          // neighbours' shadows).
          keep(f);
          f = n;
          changed = true;
        } else if (disagree > agree) {
          f = n;
          changed = true;
        } else if (agree > 0) {
          keep(f);
          f = n;
          changed = true;
        }
      }
    }
    // What shares nothing with the frames kept is kept unless it failed
    // to align where it could have: then nothing measures it.
    for (std::size_t f : pending) {
      if (f == n) continue;
      if (unmatched(f)) {
        j.unmeasured[f] = true;
      } else {
        keep(f);
      }
    }
    if (al) j.alignments = *al;
    j.compared = al ? std::move(through) : unaligned;
    return j;
  };
  auto majority = [n](std::size_t count) { return 2 * count > n; };
  if (feats) {
    // The reference whose alignments the most frames share.
    std::optional<std::pair<std::size_t, std::vector<align::Alignment>>> best;
    std::size_t best_count = 0;
    for (std::size_t c : candidates) {
      auto al = aligned_to(c);
      std::size_t count = 1;
      for (std::size_t i = 0; i < n; ++i) count += i != c && aligned(al[i]) ? 1 : 0;
      if (count > best_count) {
        best_count = count;
        best = std::pair{c, std::move(al)};
      }
      if (majority(count)) break;
    }
    if (best_count >= 2) return walk(best->first, &best->second);
  }
  // Without alignments to go by, the first of the references that most
  // frames match.
  std::optional<Judgement> best;
  for (std::size_t c : candidates) {
    Judgement j = walk(c, nullptr);
    const bool enough = majority(j.count);
    if (!best || j.count > best->count) best = std::move(j);
    if (enough) break;
  }
  if (feats) best->alignments = to_reference;
  return std::move(*best);
}

// rendered_otherwise: the frames, fewer than half of those the pairs tie,
// whose pixels follow another tone curve than the others' (another
// camera's or developer's rendering, a picture style changed between the
// frames): their ratio to the others climbs or falls with brightness where
// the others' keep to one, so that no one exposure merges them. Each
// frame's slope is fitted from the pairs that agree (`compared`, as the
// analysis made them) as its exposure is.
std::vector<std::size_t> rendered_otherwise(std::size_t n, const std::vector<Comparison>& compared) {
  if (n < 3 || compared.size() != n * n) return {};
  std::vector<Link> links;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      // Pairs that agree nearly wholly, unmoved (through a frame moved in
      // the hand, or a person walking by, the slope is no rendering's).
      const Comparison& c = compared[i * n + j];
      if (!c.curve || c.verdict(kRenderingShare) != Match::agree) continue;
      links.push_back({i, j, *c.curve, static_cast<double>(std::max<std::size_t>(c.support, 1))});
    }
  }
  const LinkedLogs fit = robust_fit(n, links);
  std::vector<std::size_t> size(fit.sets, 0);
  for (std::size_t k = 0; k < n; ++k) ++size[fit.set[k]];
  std::size_t largest = 0;
  for (std::size_t s = 0; s < fit.sets; ++s) largest = size[s] > size[largest] ? s : largest;
  if (fit.sets == 0 || size[largest] < 3) return {};
  std::vector<double> slopes;
  for (std::size_t k = 0; k < n; ++k) {
    if (fit.set[k] == largest) slopes.push_back(fit.logs[k]);
  }
  const double usual = median_of(slopes);
  std::vector<std::size_t> odd;
  for (std::size_t k = 0; k < n; ++k) {
    if (fit.set[k] == largest && std::fabs(fit.logs[k] - usual) > kCurveApart) odd.push_back(k);
  }
  if (2 * odd.size() >= size[largest]) return {};
  return odd;
}

}  // namespace internal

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
