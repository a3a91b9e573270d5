#include "merge/hdr.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

#include "base/panic.hpp"
#include "base/parallel.hpp"
#include "merge/features.hpp"
#include "merge/linalg.hpp"
#include "raster/blur.hpp"

namespace merge::hdr {

namespace {

constexpr double kLn2 = 0.6931471805599453;

bool hdr_total_less(double a, double b) {
  // The IEEE total order through the bits.
  auto key = [](double v) {
    const auto bits = std::bit_cast<std::int64_t>(v);
    return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
  };
  return key(a) < key(b);
}

// kLeastShadow: the lowest shadow floor of a frame not from a raw (of its
// full scale).
constexpr float kLeastShadow = 0.01f;

bool valid_at(const Mask& m, std::size_t i) { return !m || (*m)[i]; }

// shadow_floor: below it a pixel is in the frame's shadows, too near
// black to measure by: 1 % of its clip level for a raw or a picture of
// samples finer than 8 bits, 4 % for an 8-bit one. A dark 8-bit frame
// clips nowhere: its clip level, the brightest it shows, is no measure of
// its code values, whose steps are large near black whatever it shows.
float shadow_floor(const frame::Frame& f) {
  return f.from_raw || f.fine ? 0.01f * f.clip_level : std::max(0.04f * f.clip_level, kLeastShadow);
}

// ratio_samples: ln(G_b ÷ G_a) of every stride-th pixel that both frames
// show neither clipped nor in their shadows (and that their masks keep).
std::vector<float> ratio_samples(const frame::Frame& a, const frame::Frame& b, const Mask& mask_a, const Mask& mask_b,
                                 std::size_t stride) {
  const std::size_t count = a.image.pixels.size();
  const std::size_t candidates = (count + stride - 1) / stride;
  const float high_a = 0.8f * a.clip_level;
  const float high_b = 0.8f * b.clip_level;
  const float low_a = shadow_floor(a);
  const float low_b = shadow_floor(b);
  constexpr std::size_t kChunk = 16384;
  const std::size_t chunks = (candidates + kChunk - 1) / kChunk;
  std::vector<std::vector<float>> parts(chunks);
  base::parallel_for_each(chunks, [&](std::size_t c) {
    const std::size_t end = std::min(candidates, (c + 1) * kChunk);
    for (std::size_t k = c * kChunk; k < end; ++k) {
      const std::size_t i = k * stride;
      if (!valid_at(mask_a, i) || !valid_at(mask_b, i)) continue;
      const raster::Rgb& pa = a.image.pixels[i];
      const raster::Rgb& pb = b.image.pixels[i];
      if (!(align::channel_max(pa) < high_a) || !(align::channel_max(pb) < high_b)) continue;
      if (!(pa[1] > low_a) || !(pb[1] > low_b)) continue;
      parts[c].push_back(std::log(pb[1] / pa[1]));
    }
  });
  std::vector<float> samples;
  for (auto& p : parts) samples.insert(samples.end(), p.begin(), p.end());
  return samples;
}

constexpr std::size_t kLeastSamples = 500;

// kFarStops: how far (in stops) a measured ratio may lie from the EXIF
// values' before the frames are taken not to show one scene, or the
// measurement not to be trusted.
constexpr double kFarStops = 1.0;

// median_sample: the sample at floor(count / 2) of the ascending order
// (placed there, not the whole list sorted).
float median_sample(std::vector<float>& samples) {
  const auto mid = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), mid, samples.end(), features::total_less_f);
  return *mid;
}

// Densest: the log ratio most of a pair's samples gather at, and how many
// of them lie in the window it was found in.
struct Densest {
  float value = 0.0f;
  std::size_t support = 0;
};

// densest: the median of the samples inside the window 0.2 wide (in
// natural log ratio) that holds the most of them, found on a histogram of
// 0.01 wide bins. The scene's pixels gather at one ratio while what moved
// between the frames (a person walking through) scatters, so the ratio
// stands even where the moving thing fills most of the pixels both frames
// show well exposed.
Densest densest(std::vector<float>& samples) {
  constexpr float kBin = 0.01f;
  constexpr std::size_t kWindowBins = 20;
  float lo = std::numeric_limits<float>::infinity();
  float hi = -lo;
  for (const float s : samples) {
    if (!std::isfinite(s)) continue;
    lo = std::min(lo, s);
    hi = std::max(hi, s);
  }
  if (!(lo <= hi)) return {median_sample(samples), 0};
  constexpr std::size_t kMostBins = std::size_t{1} << 16;
  const float span = hi - lo;
  const float bin = std::max(kBin, span / static_cast<float>(kMostBins - 1));
  const std::size_t bins = std::min(kMostBins, static_cast<std::size_t>(span / bin) + 1);
  auto bin_of = [&](float s) { return std::min(bins - 1, static_cast<std::size_t>((s - lo) / bin)); };
  std::vector<std::size_t> count(bins, 0);
  for (const float s : samples) {
    if (std::isfinite(s)) ++count[bin_of(s)];
  }
  const std::size_t window = std::min(bins, kWindowBins);
  std::size_t sum = 0;
  for (std::size_t b = 0; b < window; ++b) sum += count[b];
  std::size_t best = sum;
  std::size_t first = 0;
  for (std::size_t b = window; b < bins; ++b) {
    sum += count[b];
    sum -= count[b - window];
    if (sum > best) {
      best = sum;
      first = b - window + 1;
    }
  }
  std::vector<float> inside;
  inside.reserve(best);
  for (const float s : samples) {
    if (!std::isfinite(s)) continue;
    const std::size_t b = bin_of(s);
    if (b >= first && b < first + window) inside.push_back(s);
  }
  return {median_sample(inside), inside.size()};
}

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

std::size_t link_root(std::vector<std::size_t>& parent, std::size_t k) {
  while (parent[k] != k) k = parent[k] = parent[parent[k]];
  return k;
}

// fit_links fits the log exposures of each set of linked frames to their
// links by weighted least squares (w × (L_j − L_i − r)²).
LinkedLogs fit_links(std::size_t n, const std::vector<Link>& links) {
  std::vector<std::size_t> parent(n);
  std::iota(parent.begin(), parent.end(), std::size_t{0});
  for (const Link& l : links) {
    const std::size_t a = link_root(parent, l.i);
    const std::size_t b = link_root(parent, l.j);
    if (a != b) parent[std::max(a, b)] = std::min(a, b);
  }
  LinkedLogs out;
  out.logs.assign(n, 0.0);
  out.set.assign(n, 0);
  std::vector<std::size_t> number(n, n);
  std::vector<std::vector<std::size_t>> members;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t r = link_root(parent, k);
    if (number[r] == n) {
      number[r] = members.size();
      members.emplace_back();
    }
    out.set[k] = number[r];
    members[number[r]].push_back(k);
  }
  out.sets = members.size();
  for (const auto& m : members) {
    if (m.size() < 2) continue;
    // Unknowns: the set's frames after its first, which stays at 0.
    const std::size_t u = m.size() - 1;
    std::vector<std::size_t> slot(n, u);
    for (std::size_t k = 1; k < m.size(); ++k) slot[m[k]] = k - 1;
    std::vector<double> normal(u * u, 0.0);
    std::vector<double> rhs(u, 0.0);
    for (const Link& l : links) {
      if (out.set[l.i] != out.set[m[0]]) continue;
      const std::size_t si = slot[l.i];
      const std::size_t sj = slot[l.j];
      if (si < u) {
        normal[si * u + si] += l.weight;
        rhs[si] -= l.weight * l.log_ratio;
      }
      if (sj < u) {
        normal[sj * u + sj] += l.weight;
        rhs[sj] += l.weight * l.log_ratio;
      }
      if (si < u && sj < u) {
        normal[si * u + sj] -= l.weight;
        normal[sj * u + si] -= l.weight;
      }
    }
    auto solved = linalg::solve(std::move(normal), std::move(rhs), u);
    if (!solved) continue;
    // + 0.0 makes a −0 of an exact fit +0, so that equal exposures keep their order.
    for (std::size_t k = 1; k < m.size(); ++k) out.logs[m[k]] = (*solved)[k - 1] + 0.0;
  }
  return out;
}

// kResidualScale: the residual (natural log) at which a link's weight in
// the robust fit is halved.
constexpr double kResidualScale = 0.07;

// robust_fit: fit_links again and again, each link weighed down by how far
// it lies from the chain the others make (a Cauchy weight): a pair whose
// shared pixels are mostly a thing that moved between its frames does not
// move the exposures.
LinkedLogs robust_fit(std::size_t n, const std::vector<Link>& links) {
  LinkedLogs fit = fit_links(n, links);
  std::vector<Link> weighed = links;
  for (int round = 0; round < 8; ++round) {
    for (std::size_t k = 0; k < links.size(); ++k) {
      const Link& l = links[k];
      const double e = (l.log_ratio - (fit.logs[l.j] - fit.logs[l.i])) / kResidualScale;
      weighed[k].weight = l.weight / (1.0 + e * e);
    }
    fit = fit_links(n, weighed);
  }
  return fit;
}

// A frame's pixel i seen through its alignment (reference pixels → frame
// pixels); none outside the frame. Where a pixel it is read from is
// clipped it reads as clipped: what lies between a clipped pixel and
// another follows no exposure.
std::optional<raster::Rgb> seen_at(const frame::Frame& f, const geom::homography::Homography& h, std::size_t i) {
  if (h == geom::homography::Homography::identity()) return f.image.pixels[i];
  const std::uint64_t w = f.image.width;
  const geom::Point p = h.apply(static_cast<double>(i % w) + 0.5, static_cast<double>(i / w) + 0.5);
  const auto u = static_cast<float>(p.x);
  const auto v = static_cast<float>(p.y);
  if (!(u >= 0.0f && v >= 0.0f && u <= static_cast<float>(w) && v <= static_cast<float>(f.image.height))) {
    return std::nullopt;
  }
  // The four pixels read (as sample_bilinear reads them), each checked.
  const float fx = u - 0.5f;
  const float fy = v - 0.5f;
  const float flx = std::floor(fx);
  const float fly = std::floor(fy);
  const auto x0 = static_cast<std::int64_t>(flx);
  const auto y0 = static_cast<std::int64_t>(fly);
  const raster::Rgb* taps[4] = {&f.image.get_clamped(x0, y0), &f.image.get_clamped(x0 + 1, y0),
                                &f.image.get_clamped(x0, y0 + 1), &f.image.get_clamped(x0 + 1, y0 + 1)};
  for (const raster::Rgb* q : taps) {
    if (!(align::channel_max(*q) < f.clip_level)) return raster::Rgb{f.clip_level, f.clip_level, f.clip_level};
  }
  const float tx = fx - flx;
  const float ty = fy - fly;
  raster::Rgb out;
  for (std::size_t c = 0; c < 3; ++c) {
    const float top = ((*taps[1])[c] - (*taps[0])[c]) * tx + (*taps[0])[c];
    const float bottom = ((*taps[3])[c] - (*taps[2])[c]) * tx + (*taps[2])[c];
    out[c] = (bottom - top) * ty + top;
  }
  return out;
}

// The pixel pairs compare_frames weighs: the log brightness of the darker
// frame and the log ratio of the brighter one to it.
struct Pair {
  float level = 0.0f;
  float ratio = 0.0f;
};

constexpr std::size_t kMatchCandidates = 200000;
constexpr std::size_t kMatchBands = 8;
constexpr float kMatchSpread = 0.1f;

}  // namespace

Comparison Comparison::reversed() const {
  Comparison r = *this;
  if (curve) r.curve = -*curve + 0.0;
  r.against_if = {against_if[1], against_if[0]};
  if (log_ratio) r.log_ratio = -*log_ratio + 0.0;
  if (densest) r.densest = -*densest + 0.0;
  return r;
}

Comparison Comparison::against_exif(std::optional<double> exif_stops) const {
  Comparison c = *this;
  c.exif_far = exif_stops && log_ratio && !(std::fabs(*log_ratio / kLn2 - *exif_stops) <= kFarStops);
  return c;
}

Match Comparison::verdict(double least_share) const {
  const std::size_t weighed = samples + against();
  if (weighed < kLeastSamples) return Match::unknown;
  if (exif_far) return Match::disagree;
  const double share = static_cast<double>(close) / static_cast<double>(weighed);
  return share >= least_share ? Match::agree : Match::disagree;
}

Comparison compare_frames(const frame::Frame& a, const geom::homography::Homography& ha, const frame::Frame& b,
                          const geom::homography::Homography& hb, std::optional<double> exif_stops) {
  const std::size_t count = std::min(a.image.pixels.size(), b.image.pixels.size());
  const std::size_t stride = std::max<std::size_t>(1, count / kMatchCandidates);
  const std::size_t candidates = (count + stride - 1) / stride;
  const float high_a = 0.8f * a.clip_level;
  const float high_b = 0.8f * b.clip_level;
  const float low_a = shadow_floor(a);
  const float low_b = shadow_floor(b);
  // A pixel one frame shows well exposed and the other beyond its range on
  // the wrong side (the brighter frame in its shadows, the darker one in
  // its highlights) shows another thing there; it counts against them.
  // Which frame is the darker is what their pixels say; a pair that shares
  // too few of them is taken as handed over (`a` the darker).
  const bool dark_contradicts = low_b <= low_a;
  const bool bright_contradicts = high_a >= high_b;
  const bool dark_contradicts_turned = low_a <= low_b;
  const bool bright_contradicts_turned = high_b >= high_a;
  constexpr std::size_t kChunk = 16384;
  const std::size_t chunks = (candidates + kChunk - 1) / kChunk;
  std::vector<std::vector<Pair>> parts(chunks);
  std::vector<std::array<std::size_t, 2>> contradictions(chunks, {0, 0});
  base::parallel_for_each(chunks, [&](std::size_t c) {
    const std::size_t end = std::min(candidates, (c + 1) * kChunk);
    for (std::size_t k = c * kChunk; k < end; ++k) {
      const std::size_t i = k * stride;
      const auto pa = seen_at(a, ha, i);
      const auto pb = seen_at(b, hb, i);
      if (!pa || !pb) continue;
      const float ma = align::channel_max(*pa);
      const float mb = align::channel_max(*pb);
      const bool well_a = ma < high_a && (*pa)[1] > low_a;
      const bool well_b = mb < high_b && (*pb)[1] > low_b;
      if (well_a && well_b) {
        parts[c].push_back({std::log((*pa)[1]), std::log((*pb)[1] / (*pa)[1])});
        continue;
      }
      if ((well_a && dark_contradicts && (*pb)[1] <= low_b && mb < high_b) ||
          (well_b && bright_contradicts && ma >= high_a)) {
        ++contradictions[c][0];
      }
      if ((well_b && dark_contradicts_turned && (*pa)[1] <= low_a && ma < high_a) ||
          (well_a && bright_contradicts_turned && mb >= high_b)) {
        ++contradictions[c][1];
      }
    }
  });
  std::vector<Pair> pairs;
  for (auto& p : parts) pairs.insert(pairs.end(), p.begin(), p.end());
  Comparison out;
  out.samples = pairs.size();
  for (const auto& c : contradictions) {
    out.against_if[0] += c[0];
    out.against_if[1] += c[1];
  }
  if (pairs.size() >= kLeastSamples) {
    std::vector<float> ratios;
    ratios.reserve(pairs.size());
    for (const Pair& p : pairs) ratios.push_back(p.ratio);
    out.log_ratio = static_cast<double>(median_sample(ratios));
    const Densest d = densest(ratios);
    out.densest = static_cast<double>(d.value);
    out.support = d.support;
  }
  out = out.against_exif(exif_stops);
  // Within each band of brightness of the darker frame the ratio of one
  // scene's pixels is nearly one value (a tone curve bends it from band to
  // band); another scene's ratios scatter.
  // The bands are the pairs' ranks by brightness cut in eight: each cut
  // is placed in turn, the pairs below it left in no order.
  auto darker = [](const Pair& x, const Pair& y) {
    if (features::total_less_f(x.level, y.level)) return true;
    if (features::total_less_f(y.level, x.level)) return false;
    return features::total_less_f(x.ratio, y.ratio);
  };
  for (std::size_t g = 1; g < kMatchBands; ++g) {
    const auto from = pairs.begin() + static_cast<std::ptrdiff_t>(pairs.size() * (g - 1) / kMatchBands);
    const auto cut = pairs.begin() + static_cast<std::ptrdiff_t>(pairs.size() * g / kMatchBands);
    std::nth_element(from, cut, pairs.end(), darker);
  }
  std::vector<float> band;
  float lowest = 0.0f;
  float lowest_level = 0.0f;
  for (std::size_t g = 0; g < kMatchBands; ++g) {
    const std::size_t lo = pairs.size() * g / kMatchBands;
    const std::size_t hi = pairs.size() * (g + 1) / kMatchBands;
    band.clear();
    for (std::size_t i = lo; i < hi; ++i) band.push_back(pairs[i].ratio);
    if (band.empty()) continue;
    const float mid = median_sample(band);
    for (float r : band) out.close += std::fabs(r - mid) <= kMatchSpread ? 1 : 0;
    if (g == 0) {
      lowest = mid;
      for (std::size_t i = lo; i < hi; ++i) band[i - lo] = pairs[i].level;
      lowest_level = median_sample(band);
    }
    if (g + 1 == kMatchBands) {
      for (std::size_t i = lo; i < hi; ++i) band[i - lo] = pairs[i].level;
      const float span = median_sample(band) - lowest_level;
      // Over a stop of brightness or more.
      if (pairs.size() >= kLeastSamples && span >= static_cast<float>(kLn2)) {
        out.curve = static_cast<double>((mid - lowest) / span);
      }
    }
  }
  return out;
}

Match frames_match(const frame::Frame& a, const geom::homography::Homography& ha, const frame::Frame& b,
                   const geom::homography::Homography& hb, std::optional<double> exif_stops, double least_share) {
  return compare_frames(a, ha, b, hb, exif_stops).verdict(least_share);
}

namespace {

// kStrangeWeight: the weight, against one of a pair that agrees, of a
// pair whose pixels disagree: it places a frame only where nothing else
// does (a frame moved in the hand), and a frame of another scene hardly
// moves the others.
constexpr double kStrangeWeight = 1e-3;

// kSetAside: how far (stops) the pixels of a frame they measure well may
// lie from what its EXIF exposure says before the EXIF is set aside for
// them (another frame's EXIF exported with it, a flash or filter changed).
constexpr double kSetAside = 0.5;

// kBlackShare: below this share of its clip level a pixel is taken as
// black (the first few code values of an 8-bit frame).
constexpr float kBlackShare = 0.001f;
// kApart: how far (natural log) two frames' pixels must lie apart for the
// pair to say which frame is the brighter; kOrderShare, the share of such
// pixels that must say the other way round to the EXIF.
constexpr float kApart = 0.17f;  // a quarter stop
constexpr double kOrderShare = 0.75;

// kDimShare: the share of the full scale above which a pixel in the
// shadows still measures a ratio: a few code values of an 8-bit frame
// above black, where a code's step is no longer a large part of it. (A
// dark frame not from a raw clips nowhere; its clip level, the brightest
// it shows, is no measure of its code values.)
constexpr float kDimShare = 0.001f;
float dim_floor(const frame::Frame& f) { return kDimShare * (f.from_raw ? f.clip_level : 1.0f); }

// Shadows: what the pixels two frames show neither clipped nor black say
// of them, frames too dark (a night scene with little in the mid-tones) or
// too bright for their ratio to be measured in their mid-tones: how many
// of those a quarter stop apart show `b` the brighter and how many `a`;
// and ln(exposure of b ÷ exposure of a), the median ratio of those a few
// code values above black (none with fewer than 500 of them).
struct Shadows {
  std::size_t b_brighter = 0;
  std::size_t a_brighter = 0;
  std::optional<double> log_ratio;
  std::size_t samples = 0;
};

Shadows shadows(const frame::Frame& a, const geom::homography::Homography& ha, const frame::Frame& b,
                const geom::homography::Homography& hb) {
  const std::size_t count = std::min(a.image.pixels.size(), b.image.pixels.size());
  const std::size_t stride = std::max<std::size_t>(1, count / kMatchCandidates);
  const float high_a = 0.8f * a.clip_level;
  const float high_b = 0.8f * b.clip_level;
  const float low_a = kBlackShare * a.clip_level;
  const float low_b = kBlackShare * b.clip_level;
  const float dim_a = dim_floor(a);
  const float dim_b = dim_floor(b);
  Shadows out;
  std::vector<float> dim;
  for (std::size_t i = 0; i < count; i += stride) {
    const auto pa = seen_at(a, ha, i);
    const auto pb = seen_at(b, hb, i);
    if (!pa || !pb) continue;
    if (!(align::channel_max(*pa) < high_a) || !(align::channel_max(*pb) < high_b)) continue;
    if (!((*pa)[1] > low_a) || !((*pb)[1] > low_b)) continue;
    const float r = std::log((*pb)[1] / (*pa)[1]);
    if ((*pa)[1] > dim_a && (*pb)[1] > dim_b) dim.push_back(r);
    if (!(std::fabs(r) > kApart)) continue;
    ++(r > 0.0f ? out.b_brighter : out.a_brighter);
  }
  out.samples = dim.size();
  if (dim.size() >= kLeastSamples) out.log_ratio = static_cast<double>(median_sample(dim));
  return out;
}

// Check: what the pixels of a pair of frames say of where they stand.
enum class Check : std::uint8_t { holds, contradicted, unknown };

// check_pair: whether the shadows of a pair bear out `stops` (b's exposure
// above a's): most of their pixels a quarter stop apart say they stand the
// other way round, or their median ratio lies more than kSetAside from
// `stops`; unknown when too few pixels say either.
Check check_pair(const Shadows& sh, double stops) {
  const std::size_t against = stops > 0.0 ? sh.a_brighter : sh.b_brighter;
  const std::size_t decided = sh.a_brighter + sh.b_brighter;
  if (decided >= kLeastSamples && static_cast<double>(against) >= kOrderShare * static_cast<double>(decided)) {
    return Check::contradicted;
  }
  if (!sh.log_ratio) return Check::unknown;
  return std::fabs(*sh.log_ratio / kLn2 - stops) <= kSetAside ? Check::holds : Check::contradicted;
}

// kMeasureSide: the longest side of the copies a bracket's exposures are
// measured on, whatever the frames' own size, so that a preview's small
// frames measure what the photos' full frames do.
constexpr std::uint64_t kMeasureSide = 512;

std::uint32_t measure_factor(std::uint64_t width, std::uint64_t height) {
  const std::uint64_t big = std::max(width, height);
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (big + kMeasureSide - 1) / kMeasureSide));
}

// measure_copy: the frame's image reduced by `factor`, each block the mean
// of its pixels; a block holding a clipped pixel is clipped, since a mean
// across the edge of a clipped area follows no exposure.
frame::Frame measure_copy(const frame::Frame& f, std::uint32_t factor) {
  frame::Frame c;
  c.clip_level = f.clip_level;
  c.from_raw = f.from_raw;
  c.fine = f.fine;
  c.exposure = f.exposure;
  if (factor <= 1) {
    c.image = f.image;
    return c;
  }
  const raster::Image<raster::Rgb>& img = f.image;
  const std::uint64_t w = (img.width + factor - 1) / factor;
  const std::uint64_t h = (img.height + factor - 1) / factor;
  const float clip = f.clip_level;
  c.image = raster::Image<raster::Rgb>::uninitialized(w, h);
  raster::par_rows(c.image.pixels, w, [&](std::uint64_t by, std::span<raster::Rgb> row) {
    const std::uint64_t y1 = std::min<std::uint64_t>((by + 1) * factor, img.height);
    for (std::uint64_t bx = 0; bx < w; ++bx) {
      const std::uint64_t x1 = std::min<std::uint64_t>((bx + 1) * factor, img.width);
      raster::Rgb sum{0, 0, 0};
      bool clipped = false;
      for (std::uint64_t y = by * factor; y < y1; ++y) {
        for (std::uint64_t x = bx * factor; x < x1; ++x) {
          const raster::Rgb& p = img.pixels[y * img.width + x];
          clipped = clipped || !(align::channel_max(p) < clip);
          for (std::size_t k = 0; k < 3; ++k) sum[k] += p[k];
        }
      }
      const auto count = static_cast<float>((y1 - by * factor) * (x1 - bx * factor));
      if (clipped) {
        row[bx] = {clip, clip, clip};
      } else {
        row[bx] = {sum[0] / count, sum[1] / count, sum[2] / count};
      }
    }
  });
  return c;
}

std::vector<frame::Frame> measure_copies(const std::vector<frame::Frame>& frames, std::uint32_t factor) {
  std::vector<frame::Frame> copies(frames.size());
  for (std::size_t k = 0; k < frames.size(); ++k) copies[k] = measure_copy(frames[k], factor);
  return copies;
}

// on_copy: an alignment (reference pixels → frame pixels) as it reads the
// copies reduced by `factor`.
geom::homography::Homography on_copy(const geom::homography::Homography& h, std::uint32_t factor) {
  if (factor <= 1 || h == geom::homography::Homography::identity()) return h;
  const double f = factor;
  const geom::homography::Homography up{{f, 0, 0, 0, f, 0, 0, 0, 1}};
  const geom::homography::Homography down{{1 / f, 0, 0, 0, 1 / f, 0, 0, 0, 1}};
  return down.mul(h).mul(up);
}

// compare_all: every pair of frames (i < j, kept at i × n + j) compared,
// each read through its alignment; one pair after another, each running
// its pixels in parallel.
// kNearPairs: how many places apart in the exposure order two frames may
// stand and be compared for their exposures once they are known to show
// one scene (frames further apart share few pixels well exposed).
constexpr std::size_t kNearPairs = 3;

// compare_all: `near` set, only the pairs at most kNearPairs apart in that
// order (the others are left uncompared); `known`, pairs compared already.
std::vector<Comparison> compare_all(const std::vector<frame::Frame>& frames,
                                    const std::vector<geom::homography::Homography>& seen,
                                    const std::vector<std::optional<Comparison>>& known = {},
                                    const std::vector<std::size_t>* near = nullptr) {
  const std::size_t n = frames.size();
  std::vector<std::size_t> position(n);
  for (std::size_t k = 0; k < n; ++k) position[near ? (*near)[k] : k] = k;
  std::vector<Comparison> out(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      const std::size_t k = i * n + j;
      const std::size_t apart = position[i] > position[j] ? position[i] - position[j] : position[j] - position[i];
      // (The pairs compared are the same whatever was known: the merge of
      // frames left by others is the one of those frames alone.)
      if (near && apart > kNearPairs) continue;
      out[k] = k < known.size() && known[k] ? *known[k] : compare_frames(frames[i], seen[i], frames[j], seen[j], {});
    }
  }
  return out;
}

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

// measure: the measurement from the comparisons of every pair; the
// largest set is `prefer`'s among equals, else the first.
Measurement measure(std::size_t n, const std::vector<Comparison>& compared, std::optional<std::size_t> prefer) {
  std::vector<Link> links;
  std::vector<bool> agreeing;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      const Comparison& c = compared[i * n + j];
      if (!c.densest) continue;
      const bool agree = c.verdict() == Match::agree;
      const double support = static_cast<double>(std::max<std::size_t>(c.support, 1));
      links.push_back({i, j, *c.densest, (agree ? 1.0 : kStrangeWeight) * support});
      // A pair measures its frames well when most of its pixels gather at
      // the ratio: a frame of another scene under a like light agrees in
      // part, at no one ratio.
      agreeing.push_back(agree && 2 * c.support >= c.samples);
    }
  }
  const LinkedLogs fit = robust_fit(n, links);
  Measurement m;
  m.stops.resize(n);
  for (std::size_t k = 0; k < n; ++k) m.stops[k] = fit.logs[k] / kLn2 + 0.0;
  m.set = fit.set;
  m.size.assign(fit.sets, 0);
  for (std::size_t k = 0; k < n; ++k) ++m.size[fit.set[k]];
  m.largest = prefer ? fit.set[*prefer] : 0;
  for (std::size_t s = 0; s < fit.sets; ++s) {
    if (m.size[s] > m.size[m.largest]) m.largest = s;
  }
  m.agrees.assign(n, false);
  for (std::size_t k = 0; k < links.size(); ++k) {
    if (!agreeing[k]) continue;
    m.agrees[links[k].i] = true;
    m.agrees[links[k].j] = true;
  }
  return m;
}

double median_of(std::vector<double> values) {
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end(), hdr_total_less);
  return *mid;
}

// ExifModel: the EXIF exposures as the pixels measure them, slope × EXIF +
// offset (a camera's tone curve bends the pixels' stops a little).
struct ExifModel {
  double slope = 1.0;
  double offset = 0.0;
  double at(double exif) const { return slope * exif + offset; }
  double exif_for(double stops) const { return (stops - offset) / slope; }
};

// exif_model: fitted to the frames the pixels measure well: of the slopes
// 0.8 … 1.25 (nearest 1 first among equals), the one under which the most
// of them lie within half of kSetAside of the median offset; none with
// fewer than two such frames. Two frames lie on a line of any slope: with
// only two the slope is 1, so that a time wrong by a stop is not taken
// for a tone curve.
std::optional<ExifModel> exif_model(const std::vector<double>& exif, const Measurement& m) {
  std::vector<std::size_t> use;
  for (std::size_t k = 0; k < exif.size(); ++k) {
    if (m.trusted(k)) use.push_back(k);
  }
  if (use.size() < 2) return std::nullopt;
  // Two frames whose EXIF contradicts their pixels cannot tell which of
  // their EXIF is wrong: the frames beside them tell, in their shadows.
  if (use.size() == 2 && std::fabs((m.stops[use[1]] - m.stops[use[0]]) - (exif[use[1]] - exif[use[0]])) > kSetAside) {
    return std::nullopt;
  }
  std::optional<ExifModel> best;
  std::size_t best_count = 0;
  for (const double slope : {1.0, 0.95, 1.05, 0.9, 1.1, 0.85, 1.15, 0.8, 1.2, 1.25}) {
    if (use.size() < 3 && slope != 1.0) break;
    std::vector<double> offsets;
    for (std::size_t k : use) offsets.push_back(m.stops[k] - slope * exif[k]);
    const double offset = median_of(offsets);
    std::size_t count = 0;
    for (double o : offsets) count += std::fabs(o - offset) <= kSetAside / 2 ? 1 : 0;
    if (!best || count > best_count) {
      best = ExifModel{slope, offset};
      best_count = count;
    }
  }
  return best;
}

// contradicted: the frames the pixels measure well that lie more than
// kSetAside from where the model puts their EXIF exposures.
std::vector<std::size_t> contradicted(const std::vector<double>& exif, const Measurement& m, const ExifModel& model) {
  std::vector<std::size_t> out;
  for (std::size_t k = 0; k < exif.size(); ++k) {
    if (m.trusted(k) && std::fabs(m.stops[k] - model.at(exif[k])) > kSetAside) out.push_back(k);
  }
  return out;
}

// exif_agreeing: of the frames `among` (at most 16 of them), those in
// every largest set whose EXIF exposures agree with where they are placed,
// `stops` (each pair's difference within kSetAside of `slope` times its
// EXIF difference); none where no two agree.
std::vector<std::size_t> exif_agreeing(const std::vector<double>& stops, const std::vector<double>& exif, double slope,
                                       const std::vector<bool>& among) {
  std::vector<std::size_t> p;
  for (std::size_t k = 0; k < stops.size(); ++k) {
    if (among[k]) p.push_back(k);
  }
  if (p.size() > 16) p.resize(16);
  const std::size_t m = p.size();
  auto agree = [&](std::size_t a, std::size_t b) {
    return std::fabs((stops[a] - stops[b]) - slope * (exif[a] - exif[b])) <= kSetAside;
  };
  std::size_t best = 0;
  std::uint32_t common = 0;
  for (std::uint32_t mask = 1; mask < (std::uint32_t{1} << m); ++mask) {
    const auto size = static_cast<std::size_t>(std::popcount(mask));
    if (size < 2 || size < best) continue;
    bool fits = true;
    for (std::size_t x = 0; x < m && fits; ++x) {
      for (std::size_t y = x + 1; y < m && fits; ++y) {
        if ((mask >> x & 1) && (mask >> y & 1)) fits = agree(p[x], p[y]);
      }
    }
    if (!fits) continue;
    common = size > best ? mask : common & mask;
    best = size;
  }
  std::vector<std::size_t> out;
  for (std::size_t x = 0; x < m; ++x) {
    if (common >> x & 1) out.push_back(p[x]);
  }
  return out;
}

// measured_keys: the frames' keys from the measurement, a frame outside
// the largest set kept at its own set's fit, shifted so that on average
// its frames stand to their median luminances as the largest set's do.
std::vector<double> measured_keys(const Measurement& m, const std::vector<float>& medians) {
  const std::size_t n = m.stops.size();
  auto offset_of = [&](std::size_t s) {
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (m.set[k] != s) continue;
      sum += m.stops[k] - std::log2(static_cast<double>(medians[k]));
      ++count;
    }
    return sum / static_cast<double>(count);
  };
  const double base = offset_of(m.largest);
  std::vector<double> keys(n, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    const double shift = m.set[k] == m.largest ? 0.0 : base - offset_of(m.set[k]);
    keys[k] = m.stops[k] + shift + 0.0;
  }
  return keys;
}

// analyse_copies: the analysis of the frames (their EXIF and medians)
// from their measure copies. The keys are the EXIF values when they differ
// and the pixels do not contradict them; where the pixels measure frames
// well and put them more than kSetAside from their EXIF, the pixels order
// the frames and those frames' EXIF is set aside. Without EXIF values that
// differ, the pixels order the frames, every pair at any spacing, which
// clipping cannot turn around (the median of a frame's own unclipped
// pixels falls as more of it clips); a frame linked to no other is placed
// by its median luminance; with no two linked, the medians alone.
Analysis analyse_copies(const std::vector<frame::Frame>& frames, const std::vector<frame::Frame>& copies) {
  const std::size_t n = frames.size();
  Analysis a;
  std::vector<double> exif;
  for (const frame::Frame& f : frames) {
    if (!f.exposure) break;
    exif.push_back(*f.exposure);
  }
  if (exif.size() == n) a.exif = std::move(exif);
  a.medians.resize(n);
  base::parallel_for_each(
      n, [&](std::size_t i) { a.medians[i] = align::median_luma(frames[i].image, frames[i].clip_level); });
  if (a.exif) {
    for (double v : *a.exif) {
      if (std::fabs(v - (*a.exif)[0]) > 0.1) a.exif_keys = true;
    }
  }
  std::optional<Measurement> m;
  if (n >= 2) {
    // With EXIF values that differ, the pairs near each other in their
    // order (a swap of two exposure times is near); without, every pair:
    // nothing else tells which frames are near.
    std::vector<std::size_t> by_exif(n);
    std::iota(by_exif.begin(), by_exif.end(), std::size_t{0});
    if (a.exif_keys) {
      std::stable_sort(by_exif.begin(), by_exif.end(),
                       [&](std::size_t x, std::size_t y) { return hdr_total_less((*a.exif)[x], (*a.exif)[y]); });
    }
    a.compared = compare_all(copies, std::vector(n, geom::homography::Homography::identity()), {},
                             a.exif_keys ? &by_exif : nullptr);
    m = measure(n, a.compared, std::nullopt);
  }
  if (a.exif_keys) {
    a.keys = *a.exif;
    a.exif_seen = *a.exif;
    if (auto model = m ? exif_model(*a.exif, *m) : std::nullopt) {
      a.exif_set_aside = contradicted(*a.exif, *m, *model);
      if (!a.exif_set_aside.empty()) {
        for (std::size_t k = 0; k < n; ++k) a.keys[k] = m->linked(k) ? m->stops[k] : model->at((*a.exif)[k]);
        for (std::size_t k : a.exif_set_aside) (*a.exif_seen)[k] = model->exif_for(m->stops[k]);
      }
    }
  } else if (m && m->size[m->largest] >= 2) {
    a.keys = measured_keys(*m, a.medians);
    a.ratio_keys = true;
  } else {
    a.keys.resize(n);
    for (std::size_t i = 0; i < n; ++i) a.keys[i] = std::log2(static_cast<double>(a.medians[i]));
  }
  a.order.resize(n);
  std::iota(a.order.begin(), a.order.end(), std::size_t{0});
  std::stable_sort(a.order.begin(), a.order.end(),
                   [&](std::size_t x, std::size_t y) { return hdr_total_less(a.keys[x], a.keys[y]); });
  a.reference = a.order[n / 2];
  return a;
}

}  // namespace

Analysis analyse(const std::vector<frame::Frame>& frames) {
  const std::uint32_t f = frames.empty() ? 1 : measure_factor(frames[0].image.width, frames[0].image.height);
  return analyse_copies(frames, measure_copies(frames, f));
}

std::optional<double> log_ratio(const frame::Frame& a, const frame::Frame& b, const Mask& mask_a,
                                const Mask& mask_b) {
  const std::size_t stride = std::max<std::size_t>(1, a.image.pixels.size() / 400000);
  std::vector<float> samples = ratio_samples(a, b, mask_a, mask_b, stride);
  if (samples.size() < kLeastSamples) return std::nullopt;
  return static_cast<double>(median_sample(samples));
}

Exposures normalise(const std::vector<frame::Frame>& copies, const std::vector<geom::homography::Homography>& seen,
                    const Analysis& an, const std::vector<std::optional<Comparison>>& known) {
  const std::size_t n = copies.size();
  const std::size_t ref = an.reference;
  Exposures e;
  const std::vector<Comparison> compared = compare_all(copies, seen, known, &an.order);
  const Measurement m = measure(n, compared, ref);
  std::vector<double> l(n, 0.0);
  if (an.exif_keys) {
    // Exposure times that differ stand for the frames the pixels cannot
    // tie, placed as the frames they measure well say they stand; where
    // they measure a frame well and contradict its EXIF, they are followed.
    const std::vector<double>& exif = *an.exif;
    std::optional<ExifModel> model = exif_model(exif, m);
    if (!model) {
      model.emplace();
      std::vector<double> offsets;
      for (std::size_t k = 0; k < n; ++k) {
        if (m.linked(k)) offsets.push_back(m.stops[k] - exif[k]);
      }
      if (!offsets.empty()) model->offset = median_of(std::move(offsets));
    }
    e.exif_set_aside = contradicted(exif, m, *model);
    e.exif_seen = exif;
    for (std::size_t k : e.exif_set_aside) (*e.exif_seen)[k] = model->exif_for(m.stops[k]);
    std::vector<bool> measured(n);
    for (std::size_t k = 0; k < n; ++k) {
      const double want = model->at(exif[k]);
      measured[k] = m.linked(k) && (m.agrees[k] || std::fabs(m.stops[k] - want) <= kSetAside);
      l[k] = measured[k] ? m.stops[k] : want;
    }
    // The shadows of every pair a frame the mid-tones cannot measure is of.
    std::vector<std::optional<Shadows>> dim(n * n);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        if (!measured[i] || !measured[j]) dim[i * n + j] = shadows(copies[i], seen[i], copies[j], seen[j]);
      }
    }
    // Where the shadows measure such frames against each other or against
    // frames the mid-tones measure, they place them (the frames measured
    // held where they are); a frame they place more than kSetAside from
    // its EXIF has its EXIF set aside. With no frame measured, the EXIF
    // places them all as most of it says.
    {
      std::vector<Link> links;
      std::optional<std::size_t> anchor;
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
          const Comparison& mid = compared[i * n + j];
          if (measured[i] && measured[j]) {
            links.push_back({i, j, (l[j] - l[i]) * kLn2, 1e9});
            anchor = i;
          } else if (mid.densest && mid.verdict() == Match::agree) {
            // Their mid-tones, where they measure the pair, before their
            // shadows.
            links.push_back({i, j, *mid.densest, 1e3 * static_cast<double>(std::max<std::size_t>(mid.support, 1))});
          } else if (const auto& sh = dim[i * n + j]; sh && sh->log_ratio) {
            links.push_back({i, j, *sh->log_ratio, static_cast<double>(sh->samples)});
          }
        }
      }
      if (!anchor) {
        for (std::size_t k = 0; k < n && !anchor; ++k) anchor = measured[k] ? std::optional(k) : std::nullopt;
      }
      const LinkedLogs fit = robust_fit(n, links);
      std::vector<std::size_t> size(fit.sets, 0);
      for (std::size_t k = 0; k < n; ++k) ++size[fit.set[k]];
      std::size_t set = 0;
      if (anchor) {
        set = fit.set[*anchor];
      } else {
        for (std::size_t s2 = 0; s2 < fit.sets; ++s2) set = size[s2] > size[set] ? s2 : set;
      }
      if (size[set] >= 2) {
        std::vector<double> offsets;
        for (std::size_t k = 0; k < n; ++k) {
          if (fit.set[k] == set && (anchor ? measured[k] : true)) offsets.push_back(l[k] - fit.logs[k] / kLn2);
        }
        const double offset = median_of(std::move(offsets));
        std::vector<bool> by_pixels = measured;
        bool placed_any = false;
        for (std::size_t k = 0; k < n; ++k) {
          if (measured[k] || fit.set[k] != set) continue;
          l[k] = fit.logs[k] / kLn2 + offset + 0.0;
          by_pixels[k] = true;
          placed_any = true;
        }
        if (placed_any) {
          // The EXIF is judged again against every frame the pixels place:
          // two frames measured in their mid-tones cannot tell which of
          // their times is wrong, the frames beside them can. The EXIF of
          // the frames in every largest set whose EXIF agrees with their
          // pixels (each pair within kSetAside) stands; the others' is set
          // aside (of two that disagree, both).
          const std::vector<std::size_t> kept = exif_agreeing(l, exif, model->slope, by_pixels);
          std::vector<double> off;
          for (const std::size_t k : kept.empty() ? std::vector<std::size_t>{} : kept) {
            off.push_back(l[k] - model->slope * exif[k]);
          }
          if (off.empty()) {
            for (std::size_t k = 0; k < n; ++k) {
              if (by_pixels[k]) off.push_back(l[k] - model->slope * exif[k]);
            }
          }
          model->offset = median_of(std::move(off));
          // What the shadows measure is coarse beside an EXIF they bear
          // out: the frames they placed stand, with those their mid-tones
          // tie them to, where the EXIF of those among them it bears out
          // puts them.
          for (std::size_t g = 0; g < m.size.size(); ++g) {
            std::vector<double> shift;
            for (const std::size_t k : kept) {
              if (m.set[k] == g && !measured[k]) shift.push_back(model->at(exif[k]) - l[k]);
            }
            if (shift.empty()) continue;
            const double d = median_of(std::move(shift));
            for (std::size_t k = 0; k < n; ++k) {
              if (m.set[k] == g && !measured[k] && by_pixels[k]) l[k] += d;
            }
          }
          e.exif_set_aside.clear();
          e.exif_seen = exif;
          for (std::size_t k = 0; k < n; ++k) {
            if (!by_pixels[k] || std::ranges::find(kept, k) != kept.end()) continue;
            e.exif_set_aside.push_back(k);
            (*e.exif_seen)[k] = model->exif_for(l[k]);
          }
          measured = std::move(by_pixels);
        }
      }
    }
    // A frame the pixels cannot measure stands where its EXIF puts it only
    // while the pixels do not contradict where it stands against a frame
    // (EXIF exported with another frame, a flash or filter changed, in a
    // night scene too dark to measure). Of the pairs they contradict, the
    // frames that stand in the most are doubted, until none is left: the
    // frame whose EXIF is wrong stands in a contradiction with every other.
    std::vector<std::pair<std::size_t, std::size_t>> against;
    std::vector<std::pair<std::size_t, std::size_t>> holding;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        if (measured[i] && measured[j]) continue;
        const Check c = check_pair(*dim[i * n + j], l[j] - l[i]);
        if (c == Check::contradicted) against.emplace_back(i, j);
        if (c == Check::holds) holding.emplace_back(i, j);
      }
    }
    std::vector<bool> doubted(n, false);
    while (!against.empty()) {
      std::vector<std::size_t> count(n, 0);
      for (const auto& [i, j] : against) {
        count[i] += measured[i] ? 0 : 1;
        count[j] += measured[j] ? 0 : 1;
      }
      const std::size_t most = *std::max_element(count.begin(), count.end());
      for (std::size_t k = 0; k < n; ++k) doubted[k] = doubted[k] || count[k] == most;
      std::erase_if(against, [&](const auto& p) { return doubted[p.first] || doubted[p.second]; });
    }
    // EXIF the pixels have contradicted places no frame they cannot tie
    // nor check: a frame stands by its EXIF only where the pixels bear it
    // out against a frame they measure, or one borne out so; with none
    // they measure, against a frame not doubted.
    const bool contradicted_any = !e.exif_set_aside.empty() || std::ranges::find(doubted, true) != doubted.end();
    std::vector<bool> borne_out = measured;
    const bool any_measured = std::ranges::find(measured, true) != measured.end();
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& [i, j] : holding) {
        for (const auto& [x, y] : {std::pair{i, j}, std::pair{j, i}}) {
          if (borne_out[x] || doubted[x] || doubted[y] || !(borne_out[y] || !any_measured)) continue;
          borne_out[x] = true;
          grew = true;
        }
      }
    }
    for (std::size_t k = 0; k < n; ++k) {
      if (!measured[k] && (doubted[k] || (contradicted_any && !borne_out[k]))) e.unmeasured.push_back(k);
    }
  } else {
    // Without exposure times that differ, the pixels alone tell; a frame
    // they tie to none of the largest set of linked frames is unmeasured.
    for (std::size_t k = 0; k < n; ++k) {
      l[k] = m.stops[k];
      if (!m.linked(k)) e.unmeasured.push_back(k);
    }
  }
  e.factors.resize(n);
  e.stops.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    e.stops[i] = l[i] - l[ref] + 0.0;
    e.factors[i] = static_cast<float>(std::exp2(e.stops[i]));
  }
  if (an.exif) {
    std::vector<double> off(n);
    for (std::size_t i = 0; i < n; ++i) off[i] = (*an.exif)[i] - (*an.exif)[ref];
    e.exif_offsets = std::move(off);
  }
  return e;
}

float sample_plane(const raster::Image<float>& plane, float x, float y) {
  if (plane.width == 0 || plane.height == 0) return 0.0f;
  const float u = x - 0.5f;
  const float v = y - 0.5f;
  const float fu = std::floor(u);
  const float fv = std::floor(v);
  auto to_index = [](float f) -> std::int64_t {
    if (std::isnan(f)) return 0;
    if (f >= 9.2e18f) return std::numeric_limits<std::int64_t>::max() - 1;
    if (f <= -9.2e18f) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(f);
  };
  const std::int64_t x0 = to_index(fu);
  const std::int64_t y0 = to_index(fv);
  const float fx = u - fu;
  const float fy = v - fv;
  const float p00 = plane.get_clamped(x0, y0);
  const float p10 = plane.get_clamped(x0 + 1, y0);
  const float p01 = plane.get_clamped(x0, y0 + 1);
  const float p11 = plane.get_clamped(x0 + 1, y0 + 1);
  const float top = p00 + (p10 - p00) * fx;
  const float bottom = p01 + (p11 - p01) * fx;
  return top + (bottom - top) * fy;
}

std::optional<std::pair<std::uint32_t, float>> level_params(Deghost level) {
  switch (level) {
    case Deghost::none:
      return std::nullopt;
    case Deghost::low:
      return std::pair{2u, 1.0f};
    case Deghost::medium:
      return std::pair{3u, 0.6f};
    case Deghost::high:
      return std::pair{5u, 0.35f};
  }
  return std::nullopt;
}

std::pair<raster::Image<raster::Rgb>, std::vector<float>> shrink(const raster::Image<raster::Rgb>& image,
                                                                const Mask& mask, std::uint32_t f) {
  const std::uint64_t w = (image.width + f - 1) / f;
  const std::uint64_t h = (image.height + f - 1) / f;
  auto out = raster::Image<raster::Rgb>::uninitialized(w, h);
  std::vector<float> coverage(w * h, 0.0f);
  raster::par_rows(out.pixels, w, [&](std::uint64_t by, std::span<raster::Rgb> row) {
    const std::uint64_t y1 = std::min<std::uint64_t>((by + 1) * f, image.height);
    for (std::uint64_t bx = 0; bx < w; ++bx) {
      const std::uint64_t x1 = std::min<std::uint64_t>((bx + 1) * f, image.width);
      raster::Rgb sum{0, 0, 0};
      std::uint64_t k = 0;
      std::uint64_t m = 0;
      for (std::uint64_t y = by * f; y < y1; ++y) {
        for (std::uint64_t x = bx * f; x < x1; ++x) {
          ++m;
          const std::size_t i = y * image.width + x;
          if (!valid_at(mask, i)) continue;
          ++k;
          for (std::size_t c = 0; c < 3; ++c) sum[c] += image.pixels[i][c];
        }
      }
      raster::Rgb p{0, 0, 0};
      if (k > 0) {
        for (std::size_t c = 0; c < 3; ++c) p[c] = sum[c] / static_cast<float>(k);
      }
      row[bx] = p;
      coverage[by * w + bx] = k == 0 ? 0.0f : static_cast<float>(k) / static_cast<float>(m);
    }
  });
  return {std::move(out), std::move(coverage)};
}

float ghost_value(float d, float threshold) {
  const float lo = 0.7f * threshold;
  float s = (d - lo) / (threshold - lo);
  s = std::clamp(s, 0.0f, 1.0f);
  return s * s * (3.0f - 2.0f * s);
}

GhostMaps deghost_maps(const std::vector<frame::Frame>& frames, const std::vector<Mask>& masks,
                       const std::vector<float>& factors, const std::vector<std::size_t>& order,
                       std::size_t reference, std::uint32_t radius, float threshold) {
  const std::size_t n = frames.size();
  GhostMaps out;
  const std::uint64_t big = std::max(frames[0].image.width, frames[0].image.height);
  std::uint64_t f = (big + 1023) / 1024;
  if (f == 0) f = 1;
  out.factor = static_cast<std::uint32_t>(f);
  std::vector<std::pair<raster::Image<raster::Rgb>, std::vector<float>>> copies(n);
  base::parallel_for_each(n, [&](std::size_t j) { copies[j] = shrink(frames[j].image, masks[j], out.factor); });
  const std::uint64_t w = copies[0].first.width;
  const std::uint64_t h = copies[0].first.height;
  const std::size_t count = w * h;
  auto well_exposed = [&](std::size_t j, std::size_t i) {
    if (!(copies[j].second[i] > 0.99f)) return false;
    const float c = align::channel_max(copies[j].first.pixels[i]);
    const float l = frames[j].clip_level;
    return c < 0.8f * l && c > (frames[j].from_raw ? 0.01f : 0.04f) * l;
  };
  std::size_t p = 0;
  while (order[p] != reference) ++p;
  std::vector<raster::Rgb> estimate(count);
  base::parallel_for(count, 4096, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      std::size_t src = reference;
      if (!well_exposed(reference, i)) {
        const float c = align::channel_max(copies[reference].first.pixels[i]);
        if (c >= 0.8f * frames[reference].clip_level) {
          src = order[0];
          for (std::size_t k = p; k-- > 0;) {
            if (well_exposed(order[k], i)) {
              src = order[k];
              break;
            }
          }
        } else {
          for (std::size_t k = p + 1; k < n; ++k) {
            if (well_exposed(order[k], i)) {
              src = order[k];
              break;
            }
          }
        }
      }
      const raster::Rgb& v = copies[src].first.pixels[i];
      const float k = factors[src];
      estimate[i] = {v[0] / k, v[1] / k, v[2] / k};
    }
  });
  out.maps.resize(n);
  base::parallel_for_each(n, [&](std::size_t j) {
    if (j == reference) {
      out.maps[j] = raster::Image<float>::filled(w, h, 0.0f);
      return;
    }
    const float lj = frames[j].clip_level;
    const float eps = (frames[j].from_raw ? 0.01f : 0.03f) * lj;
    const float kj = factors[j];
    auto raw_map = raster::Image<float>::uninitialized(w, h);
    for (std::size_t i = 0; i < count; ++i) {
      if (copies[j].second[i] < 0.5f) {
        raw_map.pixels[i] = 0.0f;
        continue;
      }
      float d = 0.0f;
      for (std::size_t c = 0; c < 3; ++c) {
        const float fv = std::min(copies[j].first.pixels[i][c], lj);
        const float pv = std::min(kj * estimate[i][c], lj);
        const float dch = std::fabs(std::log((fv + eps) / (pv + eps)));
        if (!std::isnan(dch) && dch > d) d = dch;
      }
      raw_map.pixels[i] = ghost_value(d, threshold);
    }
    const auto r = static_cast<std::int64_t>(radius);
    auto rows = raster::Image<float>::uninitialized(w, h);
    for (std::uint64_t y = 0; y < h; ++y) {
      for (std::int64_t x = 0; x < static_cast<std::int64_t>(w); ++x) {
        float m = 0.0f;
        const std::int64_t hi = std::min<std::int64_t>(x + r, static_cast<std::int64_t>(w) - 1);
        for (std::int64_t k = std::max<std::int64_t>(x - r, 0); k <= hi; ++k) {
          const float v = raw_map.pixels[y * w + static_cast<std::uint64_t>(k)];
          if (v > m) m = v;
        }
        rows.pixels[y * w + static_cast<std::uint64_t>(x)] = m;
      }
    }
    auto dilated = raster::Image<float>::uninitialized(w, h);
    for (std::int64_t y = 0; y < static_cast<std::int64_t>(h); ++y) {
      const std::int64_t hi = std::min<std::int64_t>(y + r, static_cast<std::int64_t>(h) - 1);
      for (std::uint64_t x = 0; x < w; ++x) {
        float m = 0.0f;
        for (std::int64_t k = std::max<std::int64_t>(y - r, 0); k <= hi; ++k) {
          const float v = rows.pixels[static_cast<std::uint64_t>(k) * w + x];
          if (v > m) m = v;
        }
        dilated.pixels[static_cast<std::uint64_t>(y) * w + x] = m;
      }
    }
    raster::Image<float> blurred = raster::blur::gaussian(dilated, static_cast<float>(radius));
    for (float& v : blurred.pixels) v = std::clamp(v, 0.0f, 1.0f);
    out.maps[j] = std::move(blurred);
  });
  return out;
}

void merge_row(std::uint64_t y, std::span<raster::Rgb> row, const MergeInputs& in) {
  const auto& frames = *in.frames;
  const auto& masks = *in.masks;
  const std::size_t n = frames.size();
  const float fy = static_cast<float>(y) + 0.5f;
  const float ff = in.ghosts ? static_cast<float>(in.ghosts->factor) : 1.0f;
  for (std::size_t x = 0; x < row.size(); ++x) {
    const std::size_t p = y * in.width + x;
    double sr = 0.0;
    double sg = 0.0;
    double sb = 0.0;
    double sw = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      if (masks[k] && !(*masks[k])[p]) continue;
      const raster::Rgb& v = frames[k].image.pixels[p];
      const float m = align::channel_max(v);
      const float c = in.clips[k];
      const float knee = 0.8f * c;
      const float cut = 0.96f * c;
      float t = (m - knee) / (cut - knee);
      if (t < 0.0f) t = 0.0f;
      if (t > 1.0f) t = 1.0f;
      float w = (1.0f - t * t * (3.0f - 2.0f * t)) * in.factors[k];
      if (k == in.darkest) w += 1e-6f;
      if (k == in.reference) {
        w += 1e-9f;
      } else if (in.ghosts) {
        const float q = sample_plane(in.ghosts->maps[k], (static_cast<float>(x) + 0.5f) / ff, fy / ff);
        w *= (1.0f - q);
      }
      if (w <= 0.0f) continue;
      const float inv = 1.0f / in.factors[k];
      sr += static_cast<double>(v[0] * w * inv);
      sg += static_cast<double>(v[1] * w * inv);
      sb += static_cast<double>(v[2] * w * inv);
      sw += static_cast<double>(w);
    }
    if (sw > 0.0) {
      row[x] = {static_cast<float>(sr / sw), static_cast<float>(sg / sw), static_cast<float>(sb / sw)};
    } else {
      row[x] = frames[in.reference].image.pixels[p];
    }
  }
}

void overlay_row(std::uint64_t y, std::span<float> row, std::size_t n, std::size_t reference, const GhostMaps& ghosts) {
  const float ff = static_cast<float>(ghosts.factor);
  const float fy = (static_cast<float>(y) + 0.5f) / ff;
  for (std::size_t x = 0; x < row.size(); ++x) {
    float a = 0.0f;
    for (std::size_t j = 0; j < n; ++j) {
      if (j == reference) continue;
      const float q = sample_plane(ghosts.maps[j], (static_cast<float>(x) + 0.5f) / ff, fy);
      if (q > a) a = q;
    }
    row[x] = a;
  }
}

namespace {

// kMinKeypoints: the keypoints two frames both need before an alignment
// that finds nothing means that they show different things.
constexpr std::size_t kMinKeypoints = 100;
// The share of pixel pairs that must agree: of any frame, and of one that
// aligns to nothing though both frames have features to align by.
constexpr double kUnmatchedShare = 0.9;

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

// kCurveApart: how far (in the climb of their ratio per stop) a frame's
// rendering may lie from the others' before it is taken for another's.
constexpr double kCurveApart = 0.1;
// kRenderingShare: the share of a pair's pixels that must agree for its
// slope to tell the frames' renderings.
constexpr double kRenderingShare = 0.95;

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

// Inner: the merge of the frames a judgement keeps, as if they had been
// handed over alone.
using Inner = std::function<std::expected<HdrResult, MergeError>(std::vector<frame::Frame>, const Progress&)>;

// merge_kept: the merge of the frames the judgement keeps (by `inner`),
// the others named in `left_out` (and in `unmeasured` where nothing could
// be measured against them); the result indexes every frame.
std::expected<HdrResult, MergeError> merge_kept(std::vector<frame::Frame> frames, const Judgement& j,
                                                const HdrOptions& options, const Progress& progress,
                                                const Inner& inner, std::optional<float> held_at = std::nullopt) {
  const std::size_t n = frames.size();
  std::optional<std::vector<double>> exif(std::vector<double>{});
  for (const frame::Frame& f : frames) {
    if (f.exposure) exif->push_back(*f.exposure);
  }
  if (exif->size() != n) exif.reset();
  std::vector<std::size_t> index;
  std::vector<frame::Frame> kept;
  for (std::size_t i = 0; i < n; ++i) {
    if (!j.kept[i]) continue;
    index.push_back(i);
    kept.push_back(std::move(frames[i]));
  }
  frames.clear();
  std::vector<std::size_t> unmeasured;
  for (std::size_t i = 0; i < n; ++i) {
    if (!j.kept[i] && j.unmeasured[i]) unmeasured.push_back(i);
  }
  auto mapped = [&index](const std::vector<std::size_t>& inner_frames, std::vector<std::size_t> out) {
    for (std::size_t k : inner_frames) out.push_back(index[k]);
    std::sort(out.begin(), out.end());
    return out;
  };
  // The merge of the matching frames reports its stages again: the bar
  // holds where the judging left it (after the features, or `held_at`)
  // until they pass it.
  float reached = held_at ? *held_at : options.align ? 0.25f : 0.02f;
  const Progress held = [&progress, &reached](float f, std::string_view text) {
    reached = std::max(reached, f);
    return !progress || progress(reached, text);
  };
  auto r = inner(std::move(kept), held);
  if (!r && !r.error().frames().empty()) {
    // The frames the merge of the others names, and those left out here.
    std::vector<std::pair<std::size_t, FrameFault>> more = j.unusable;
    for (std::size_t k : unmeasured) more.emplace_back(k, FrameFault::unmeasured);
    return std::unexpected(r.error().renamed(index, more));
  }
  if (!r) return r;
  HdrResult out = std::move(*r);
  const std::size_t reference = index[out.reference];
  std::vector<double> ev(n, std::numeric_limits<double>::quiet_NaN());
  std::vector<align::Alignment> alignments(n);
  if (!j.alignments.empty()) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!j.kept[i] && i != j.reference) alignments[i] = j.alignments[i];
    }
  }
  for (std::size_t k = 0; k < index.size(); ++k) {
    ev[index[k]] = out.ev[k];
    alignments[index[k]] = std::move(out.alignments[k]);
  }
  out.ev = std::move(ev);
  out.alignments = std::move(alignments);
  if (exif) {
    std::vector<double> off(n);
    for (std::size_t i = 0; i < n; ++i) off[i] = (*exif)[i] - (*exif)[reference];
    out.ev_exif = std::move(off);
  } else {
    out.ev_exif.reset();
  }
  out.reference = reference;
  std::vector<std::size_t> left;
  for (std::size_t i = 0; i < n; ++i) {
    if (!j.kept[i]) left.push_back(i);
  }
  out.left_out = mapped(out.left_out, std::move(left));
  out.unmeasured = mapped(out.unmeasured, std::move(unmeasured));
  for (auto& [k, fault] : out.unusable) k = index[k];
  out.unusable.insert(out.unusable.end(), j.unusable.begin(), j.unusable.end());
  std::ranges::sort(out.unusable);
  out.exif_set_aside = mapped(out.exif_set_aside, {});
  return out;
}

using Step = std::function<bool(float, std::string_view)>;

// checked: the count and size checks, the frames turned upright when their
// orientations differ.
std::optional<MergeError> checked(std::vector<frame::Frame>& frames) {
  const std::size_t n = frames.size();
  if (n < 2) return MergeError::too_few(n, 2);
  // A preview's frames are reduced to fit one size: their photos' own sizes
  // decide, so that the preview refuses what the merge will.
  auto same_size = [&frames] {
    for (const frame::Frame& f : frames) {
      if (f.image.width != frames[0].image.width || f.image.height != frames[0].image.height) return false;
      if (f.full_size() != frames[0].full_size()) return false;
    }
    return true;
  };
  const MergeError size_error = MergeError::incompatible("HDR merge needs photos of the same size");
  if (!same_size()) return size_error;
  bool differ = false;
  for (const frame::Frame& f : frames) differ = differ || f.orientation != frames[0].orientation;
  if (differ) {
    for (frame::Frame& f : frames) f.orient();
    if (!same_size()) return size_error;
  }
  return std::nullopt;
}

// aligned_to: every frame's features (detected at the brightness it would
// have at the reference's exposure, `stops` below it, the reference's
// median brought to 0.18) and its alignment to the reference.
std::vector<align::Alignment> aligned_to(const std::vector<frame::Frame>& frames, std::size_t ref,
                                         const std::vector<float>& gains, float median_ref, const Step& step,
                                         std::optional<BracketFeatures>& feats, bool& cancelled) {
  const std::size_t n = frames.size();
  const std::uint64_t width = frames[0].image.width;
  const std::uint64_t height = frames[0].image.height;
  std::vector<align::Alignment> alignments(n);
  cancelled = !step(0.05f, "Aligning");
  if (cancelled) return alignments;
  const float g_ref = 0.18f / std::max(median_ref, 1e-6f);
  feats.emplace();
  feats->of.resize(n);
  feats->scales.assign(n, 1.0);
  base::parallel_for_each(n, [&](std::size_t i) {
    const float gain = g_ref * gains[i];
    align::WorkImage wi = align::work_image(frames[i].image, 1200, gain);
    feats->scales[i] = wi.scale;
    feats->of[i] = features::detect(wi.image, 1500);
    align::drop_near_clipping(feats->of[i], wi.image, align::clipped_work_level(frames[i].clip_level, gain));
  });
  cancelled = !step(0.25f, "Aligning");
  if (cancelled) return alignments;
  base::parallel_for_each(n, [&](std::size_t i) {
    if (i == ref) return;
    alignments[i] = align::align_pair(feats->of[ref], feats->of[i], width, height, i + 1, feats->scales[i]);
  });
  return alignments;
}

// blend: the frames resampled onto the reference where they align, their
// ghosts found and the frames merged at their exposures.
std::expected<HdrResult, MergeError> blend(std::vector<frame::Frame> frames, std::vector<align::Alignment> alignments,
                                           const Exposures& ex, std::size_t ref, const HdrOptions& options,
                                           const Step& step) {
  const std::size_t n = frames.size();
  const std::uint64_t width = frames[0].image.width;
  const std::uint64_t height = frames[0].image.height;
  std::vector<Mask> masks(n);
  if (options.align) {
    if (!step(0.35f, "Resampling")) return std::unexpected(MergeError::cancelled());
    // Each frame is resampled over its own pixels, one frame at a time
    // (each runs its rows in parallel): no copy of a frame beside it.
    for (std::size_t i = 0; i < n; ++i) {
      if (i == ref || alignments[i].model == "identity") continue;
      masks[i] = align::warp_in_place(frames[i].image, alignments[i].homography);
    }
  }

  if (!step(0.45f, "Normalising exposures")) return std::unexpected(MergeError::cancelled());
  // The order the exposures make (EXIF the pixels set aside can have
  // ordered the analysis otherwise).
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return hdr_total_less(ex.stops[x], ex.stops[y]); });

  if (!step(0.55f, "Deghosting")) return std::unexpected(MergeError::cancelled());
  std::optional<GhostMaps> ghosts;
  if (auto params = level_params(options.deghost)) {
    ghosts = deghost_maps(frames, masks, ex.factors, order, ref, params->first, params->second);
  }

  if (!step(0.7f, "Merging")) return std::unexpected(MergeError::cancelled());
  MergeInputs in;
  in.width = width;
  in.frames = &frames;
  in.masks = &masks;
  in.factors = ex.factors;
  for (const frame::Frame& f : frames) in.clips.push_back(f.clip_level);
  in.darkest = order[0];
  in.reference = ref;
  in.ghosts = ghosts ? &*ghosts : nullptr;
  HdrResult result;
  // The merge is written over the reference frame's pixels: each output
  // pixel is made from the frames' pixels at its own place only, all read
  // before it is written, so no image beside the frames is needed.
  raster::par_rows(frames[ref].image.pixels, width,
                   [&](std::uint64_t y, std::span<raster::Rgb> row) { merge_row(y, row, in); });
  for (std::size_t k = 0; k < n; ++k) {
    if (k != ref) frames[k].image = {};
  }
  masks.clear();

  if (!step(0.92f, "Merging")) return std::unexpected(MergeError::cancelled());
  if (ghosts) {
    result.overlay = raster::Image<float>::filled(width, height, 0.0f);
    raster::par_rows(result.overlay.pixels, width,
                     [&](std::uint64_t y, std::span<float> row) { overlay_row(y, row, n, ref, *ghosts); });
  }
  result.image = std::move(frames[ref].image);
  result.reference = ref;
  result.ev = ex.stops;
  result.ev_exif = ex.exif_offsets;
  result.exif_set_aside = ex.exif_set_aside;
  result.alignments = std::move(alignments);
  const frame::Frame& r = frames[ref];
  result.color = r.frame_color.clone();
  result.meta = r.metadata;
  result.opcodes = r.lens_ops;
  result.baseline_exposure = r.baseline_exposure;
  result.raw = r.from_raw;
  result.orientation = r.orientation;
  return result;
}

// on_copies: the alignments as they read the measure copies (reduced by
// `factor`): the identity for the reference and the frames not aligned.
std::vector<geom::homography::Homography> on_copies(const std::vector<align::Alignment>& alignments, std::size_t ref,
                                                   std::uint32_t factor) {
  std::vector<geom::homography::Homography> seen(alignments.size(), geom::homography::Homography::identity());
  for (std::size_t i = 0; i < alignments.size(); ++i) {
    if (i != ref && alignments[i].model != "identity") seen[i] = on_copy(alignments[i].homography, factor);
  }
  return seen;
}

// merge_bracket: the merge of a bracket, its frames judged unless
// `judged`; `reordered` once the frames' EXIF has been set where their
// pixels put it (see below).
std::expected<HdrResult, MergeError> merge_bracket(std::vector<frame::Frame> frames, const HdrOptions& options,
                                                   const Progress& progress, bool judged, bool reordered = false) {
  if (auto refused = checked(frames)) return std::unexpected(std::move(*refused));
  const std::size_t n = frames.size();
  const std::uint64_t width = frames[0].image.width;
  const std::uint64_t height = frames[0].image.height;
  const Step step = [&progress](float fraction, std::string_view text) {
    return !progress || progress(fraction, text);
  };
  const Inner again = [&options](std::vector<frame::Frame> kept, const Progress& p) {
    return merge_bracket(std::move(kept), options, p, true);
  };

  if (!step(0.02f, "Analysing exposures")) return std::unexpected(MergeError::cancelled());
  // Every exposure is measured on copies of one size, whatever the
  // frames' own: a preview's frames decide what the photos' do.
  const std::uint32_t factor = measure_factor(width, height);
  std::vector<frame::Frame> copies = measure_copies(frames, factor);
  if (!judged) {
    // Each frame alone first: one that shows nothing to measure (a lens
    // cap, a flash that did not fire, one blown out) is left out and named
    // for what it is, and the others are judged among themselves.
    Judgement j;
    j.kept.assign(n, true);
    j.unmeasured.assign(n, false);
    for (std::size_t k = 0; k < n; ++k) {
      if (const auto fault = unusable(copies[k])) {
        j.kept[k] = false;
        j.unusable.emplace_back(k, *fault);
      }
    }
    if (!j.unusable.empty()) {
      std::vector<std::size_t> out;
      std::vector<FrameFault> faults;
      for (const auto& [k, fault] : j.unusable) {
        out.push_back(k);
        faults.push_back(fault);
      }
      j.count = n - out.size();
      if (j.count < 2) return std::unexpected(MergeError::unusable(std::move(out), std::move(faults)));
      const Inner judging = [&options](std::vector<frame::Frame> kept, const Progress& p) {
        return merge_bracket(std::move(kept), options, p, false);
      };
      copies.clear();
      return merge_kept(std::move(frames), j, options, progress, judging, 0.02f);
    }
  }
  const Analysis an = analyse_copies(frames, copies);
  if (!judged) {
    // A frame rendered otherwise than the others does not show the
    // others' scene as they do: it is left out and named.
    if (const auto odd = rendered_otherwise(n, an.compared); !odd.empty()) {
      Judgement j;
      j.kept.assign(n, true);
      j.unmeasured.assign(n, false);
      for (const std::size_t k : odd) j.kept[k] = false;
      j.count = n - odd.size();
      const Inner judging = [&options](std::vector<frame::Frame> kept, const Progress& p) {
        return merge_bracket(std::move(kept), options, p, false);
      };
      copies.clear();
      return merge_kept(std::move(frames), j, options, progress, judging, 0.02f);
    }
  }
  const std::size_t ref = an.reference;
  std::vector<align::Alignment> alignments(n);
  std::optional<BracketFeatures> feats;
  if (options.align) {
    const float m_ref = an.medians[ref];
    std::vector<float> gains(n, 1.0f);
    for (std::size_t i = 0; i < n; ++i) {
      if (i == ref) continue;
      gains[i] = an.exif_keys || an.ratio_keys ? static_cast<float>(std::exp2(an.keys[ref] - an.keys[i]))
                                               : m_ref / std::max(an.medians[i], 1e-6f);
    }
    bool cancelled = false;
    alignments = aligned_to(frames, ref, gains, m_ref, step, feats, cancelled);
    if (cancelled) return std::unexpected(MergeError::cancelled());
  }
  // Pairs compared already, read the way the exposures are measured.
  std::vector<std::optional<Comparison>> known;
  if (!judged) {
    Judgement j = judge(copies, factor, an, feats ? &*feats : nullptr, alignments, width, height);
    if (j.count < 2) {
      std::vector<std::size_t> unmeasured;
      for (std::size_t k = 0; k < n; ++k) {
        if (j.unmeasured[k]) unmeasured.push_back(k);
      }
      if (!unmeasured.empty()) return std::unexpected(MergeError::unmeasured(std::move(unmeasured)));
      return std::unexpected(MergeError::incompatible("HDR merge needs photos of one scene"));
    }
    if (j.count < n) return merge_kept(std::move(frames), j, options, progress, again);
    if (j.reference == ref) known = std::move(j.compared);
  }
  feats.reset();
  const bool unaligned = std::ranges::all_of(alignments, [](const align::Alignment& a) { return a.model == "identity"; });
  if (known.empty() && unaligned && an.compared.size() == n * n) {
    known.assign(an.compared.begin(), an.compared.end());
  }
  // The exposures are measured before the frames are resampled, so that a
  // frame the pixels cannot tie to the others is left out of a merge of
  // the rest as they are.
  const Exposures ex = normalise(copies, on_copies(alignments, ref, factor), an, known);
  copies.clear();
  if (!ex.unmeasured.empty()) {
    // Exposures the pixels cannot tie together are not guessed at.
    if (n - ex.unmeasured.size() < 2) return std::unexpected(MergeError::unmeasured(ex.unmeasured));
    Judgement j;
    j.kept.assign(n, true);
    j.unmeasured.assign(n, false);
    for (std::size_t k : ex.unmeasured) {
      j.kept[k] = false;
      j.unmeasured[k] = true;
    }
    j.count = n - ex.unmeasured.size();
    j.reference = ref;
    if (options.align) j.alignments = alignments;
    return merge_kept(std::move(frames), j, options, progress, again);
  }
  if (!ex.exif_set_aside.empty() && !reordered) {
    // EXIF the pixels set aside only once the frames were aligned ordered
    // them: when that put another frame than the middle exposure first,
    // the bracket is merged again with those frames' EXIF where their
    // pixels put it.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return hdr_total_less(ex.stops[x], ex.stops[y]); });
    if (order[n / 2] != ref) {
      std::vector<double> exif;
      for (std::size_t k = 0; k < n; ++k) {
        exif.push_back(*frames[k].exposure);
        frames[k].exposure = (*ex.exif_seen)[k];
      }
      float reached = options.align ? 0.25f : 0.02f;
      const Progress held = [&progress, &reached](float f, std::string_view text) {
        reached = std::max(reached, f);
        return !progress || progress(reached, text);
      };
      auto r = merge_bracket(std::move(frames), options, held, judged, true);
      if (!r) return r;
      for (std::size_t k : ex.exif_set_aside) {
        if (std::ranges::find(r->left_out, k) == r->left_out.end()) r->exif_set_aside.push_back(k);
      }
      std::sort(r->exif_set_aside.begin(), r->exif_set_aside.end());
      r->exif_set_aside.erase(std::unique(r->exif_set_aside.begin(), r->exif_set_aside.end()), r->exif_set_aside.end());
      std::vector<double> off(n);
      for (std::size_t k = 0; k < n; ++k) off[k] = exif[k] - exif[r->reference];
      r->ev_exif = std::move(off);
      return r;
    }
  }
  return blend(std::move(frames), std::move(alignments), ex, ref, options, step);
}

// kPlanDrift: how far (stops) an exposure measured on the full frames may
// lie from the plan's before the plan's stands.
constexpr double kPlanDrift = 0.15;

// merge_as_planned: every frame of the plan kept: aligned to its
// reference, each exposure measured again on the full frames along the
// plan's pairs, where it stays near the plan's.
std::expected<HdrResult, MergeError> merge_as_planned(std::vector<frame::Frame> frames, const HdrOptions& options,
                                                      const Progress& progress, const std::vector<double>& planned,
                                                      std::size_t ref, const std::vector<std::size_t>& set_aside) {
  const std::size_t n = frames.size();
  if (n < 2) return std::unexpected(MergeError::too_few(n, 2));
  const Step step = [&progress](float fraction, std::string_view text) {
    return !progress || progress(fraction, text);
  };
  if (!step(0.02f, "Analysing exposures")) return std::unexpected(MergeError::cancelled());
  const std::uint64_t width = frames[0].image.width;
  const std::uint64_t height = frames[0].image.height;
  const std::uint32_t factor = measure_factor(width, height);
  std::vector<frame::Frame> copies = measure_copies(frames, factor);
  std::vector<align::Alignment> alignments(n);
  if (options.align) {
    std::vector<float> gains(n, 1.0f);
    for (std::size_t i = 0; i < n; ++i) gains[i] = static_cast<float>(std::exp2(-planned[i]));
    std::optional<BracketFeatures> feats;
    bool cancelled = false;
    alignments = aligned_to(frames, ref, gains, align::median_luma(frames[ref].image, frames[ref].clip_level), step,
                            feats, cancelled);
    if (cancelled) return std::unexpected(MergeError::cancelled());
  }
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return hdr_total_less(planned[x], planned[y]); });
  const Measurement m = measure(n, compare_all(copies, on_copies(alignments, ref, factor), {}, &order), ref);
  copies.clear();
  Exposures ex;
  ex.stops.resize(n);
  ex.factors.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double measured = m.stops[i] - m.stops[ref];
    const bool near = m.linked(i) && m.linked(ref) && std::fabs(measured - planned[i]) <= kPlanDrift;
    ex.stops[i] = i == ref ? 0.0 : near ? measured + 0.0 : planned[i];
    ex.factors[i] = static_cast<float>(std::exp2(ex.stops[i]));
  }
  std::vector<double> exif;
  for (const frame::Frame& f : frames) {
    if (f.exposure) exif.push_back(*f.exposure);
  }
  if (exif.size() == n) {
    std::vector<double> off(n);
    for (std::size_t i = 0; i < n; ++i) off[i] = exif[i] - exif[ref];
    ex.exif_offsets = std::move(off);
  }
  ex.exif_set_aside = set_aside;
  return blend(std::move(frames), std::move(alignments), ex, ref, options, step);
}

}  // namespace

std::expected<HdrResult, MergeError> merge_hdr(std::vector<frame::Frame> frames, const HdrOptions& options,
                                               const Progress& progress) {
  return merge_bracket(std::move(frames), options, progress, false);
}

namespace {

// kThumbSide: the longest side of the copies frames are grouped by.
constexpr std::uint64_t kThumbSide = 160;
// kWhollyShare: the share of their pixels, read down to a few code values
// above black, two brackets of one view agree by.
constexpr double kWhollyShare = 0.8;

// exif_levels: each frame's exposure level, frames whose EXIF values lie
// within 0.2 stop of the previous one in ascending order sharing a level,
// when every frame has an EXIF value and they make two levels or more;
// none otherwise.
std::optional<std::vector<std::size_t>> exif_levels(const std::vector<frame::Frame>& frames,
                                                    const std::vector<std::size_t>& among) {
  const std::size_t n = among.size();
  for (const std::size_t k : among) {
    if (!frames[k].exposure) return std::nullopt;
  }
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    return hdr_total_less(*frames[among[x]].exposure, *frames[among[y]].exposure);
  });
  std::vector<std::size_t> level(n, 0);
  std::size_t levels = n > 0 ? 1 : 0;
  for (std::size_t k = 1; k < n; ++k) {
    if (!(*frames[among[order[k]]].exposure - *frames[among[order[k - 1]]].exposure <= 0.2)) ++levels;
    level[order[k]] = levels - 1;
  }
  if (levels < 2) return std::nullopt;
  return level;
}

}  // namespace

std::optional<Brackets> brackets(const std::vector<frame::Frame>& frames, std::uint64_t size) {
  const std::size_t all = frames.size();
  if (all < 4) return std::nullopt;
  std::vector<frame::Frame> every(all);
  for (std::size_t k = 0; k < all; ++k) {
    const raster::Image<raster::Rgb>& img = frames[k].image;
    const std::uint64_t big = std::max(img.width, img.height);
    every[k] = measure_copy(frames[k], static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (big + kThumbSide - 1) / kThumbSide)));
  }
  for (const frame::Frame& t : every) {
    if (t.image.width != every[0].image.width || t.image.height != every[0].image.height) return std::nullopt;
  }
  // Each frame alone first: one that shows nothing (black, white) belongs
  // to no view the pictures can tell; it is left out and named.
  Brackets out;
  std::vector<std::size_t> among;
  for (std::size_t k = 0; k < all; ++k) {
    if (const auto fault = unusable(every[k])) {
      out.unusable.emplace_back(k, *fault);
    } else {
      among.push_back(k);
    }
  }
  const std::size_t n = among.size();
  if (n < 4) return std::nullopt;
  std::vector<frame::Frame> thumbs(n);
  for (std::size_t k = 0; k < n; ++k) thumbs[k] = std::move(every[among[k]]);
  every.clear();
  std::vector<std::uint64_t> key(n);
  for (std::size_t k = 0; k < n; ++k) key[k] = frame::picture_key(thumbs[k].image);
  auto key_less = [&](std::size_t x, std::size_t y) { return key[x] < key[y] || (key[x] == key[y] && x < y); };
  // The EXIF values are a hint: two frames of one exposure level are never
  // one bracket's.
  const std::optional<std::vector<std::size_t>> level = exif_levels(frames, among);
  // Which of two frames is the darker: by their EXIF values, else their
  // pictures' medians; each pair is compared the darker first, so that
  // what it says does not hang on the order the frames were handed over.
  std::vector<double> dark(n);
  for (std::size_t k = 0; k < n; ++k) {
    dark[k] = level ? *frames[among[k]].exposure
                    : std::log2(static_cast<double>(align::median_luma(thumbs[k].image, thumbs[k].clip_level)));
  }
  const geom::homography::Homography still = geom::homography::Homography::identity();
  // compared_as: frames x and y of `copies` compared, the darker first
  // (what they say of each other, not which is which, is read of it).
  auto compared_as = [&](const std::vector<frame::Frame>& copies, std::size_t x, std::size_t y) {
    const bool first = hdr_total_less(dark[x], dark[y]) || (!hdr_total_less(dark[y], dark[x]) && key_less(x, y));
    return compare_frames(copies[first ? x : y], still, copies[first ? y : x], still, {});
  };
  std::vector<Comparison> compared(n * n);
  for (std::size_t x = 0; x < n; ++x) {
    for (std::size_t y = x + 1; y < n; ++y) compared[x * n + y] = compared_as(thumbs, x, y);
  }
  auto verdict = [&](std::size_t x, std::size_t y) {
    return compared[std::min(x, y) * n + std::max(x, y)].verdict();
  };
  // Frames that show one view at different exposures agree by their
  // pixels wholly once their exposure is matched; frames of other views
  // disagree, or agree in part. Brackets grow from the pairs that agree
  // most, never joining frames that disagree, two of one EXIF level, or
  // beyond a size given; of any size and count per view else.
  // The pairs that agree by the larger share first; among equal shares,
  // those of more pixels (two views of a smooth scene agree on a few of
  // theirs as well as one view's frames do), then by their pictures, so
  // that the brackets are the same whatever the order of the selection.
  struct Edge {
    std::size_t x, y;
    double share;
    std::size_t weighed;
    std::pair<std::uint64_t, std::uint64_t> keys;
  };
  std::vector<Edge> edges;
  for (std::size_t x = 0; x < n; ++x) {
    for (std::size_t y = x + 1; y < n; ++y) {
      const Comparison& c = compared[x * n + y];
      if (c.verdict() != Match::agree) continue;
      const std::size_t weighed = c.samples + c.against();
      edges.push_back({x, y, static_cast<double>(c.close) / static_cast<double>(std::max<std::size_t>(1, weighed)),
                       weighed, std::minmax(key[x], key[y])});
    }
  }
  std::stable_sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) {
    if (a.share != b.share) return a.share > b.share;
    if (a.weighed != b.weighed) return a.weighed > b.weighed;
    return a.keys < b.keys;
  });
  std::vector<std::vector<std::size_t>> group(n);
  std::vector<std::size_t> of(n);
  for (std::size_t k = 0; k < n; ++k) {
    group[k] = {k};
    of[k] = k;
  }
  for (const Edge& e : edges) {
    const std::size_t a = of[e.x];
    const std::size_t b = of[e.y];
    if (a == b) continue;
    if (size >= 2 && group[a].size() + group[b].size() > size) continue;
    bool fits = true;
    for (std::size_t x : group[a]) {
      for (std::size_t y : group[b]) {
        fits = fits && verdict(x, y) != Match::disagree && (!level || (*level)[x] != (*level)[y]);
      }
    }
    if (!fits) continue;
    for (std::size_t y : group[b]) {
      of[y] = a;
      group[a].push_back(y);
    }
    group[b].clear();
  }
  // Frames of one view that share too few pixels well exposed to tell (the
  // darkest of a wide bracket, black but for a few code values; the
  // brightest, clipped all but; the two halves of a bracket whose middle
  // frame was left out) are joined when their pixels, read down to a few
  // code values above black, agree wholly, none of them disagreeing (nor
  // two sharing an EXIF level): the two brackets that agree most first.
  // (On the copies the exposures are measured on, larger than the
  // thumbnails, for the few pixels such frames share.)
  std::vector<frame::Frame> finer(n);
  auto finely = [&](std::size_t k) -> const frame::Frame& {
    if (finer[k].image.pixels.empty()) {
      const frame::Frame& f = frames[among[k]];
      finer[k] = measure_copy(f, measure_factor(f.image.width, f.image.height));
      finer[k].fine = true;
    }
    return finer[k];
  };
  std::vector<std::optional<Comparison>> loose(n * n);
  auto loosely = [&](std::size_t x, std::size_t y) -> const Comparison& {
    std::optional<Comparison>& c = loose[std::min(x, y) * n + std::max(x, y)];
    if (!c) {
      finely(x);
      finely(y);
      c = compared_as(finer, std::min(x, y), std::max(x, y));
    }
    return *c;
  };
  for (bool joined = true; joined;) {
    joined = false;
    std::optional<std::pair<std::size_t, std::size_t>> best;
    double best_share = kWhollyShare;
    for (std::size_t a = 0; a < n; ++a) {
      for (std::size_t b = a + 1; b < n; ++b) {
        if (group[a].empty() || group[b].empty()) continue;
        if (size >= 2 && group[a].size() + group[b].size() > size) continue;
        std::size_t close = 0;
        std::size_t weighed = 0;
        bool fits = true;
        for (std::size_t x : group[a]) {
          for (std::size_t y : group[b]) {
            if (!fits) break;
            if (verdict(x, y) == Match::disagree || (level && (*level)[x] == (*level)[y])) {
              fits = false;
              break;
            }
            const Comparison& c = loosely(x, y);
            if (c.verdict() == Match::disagree) fits = false;
            close += c.close;
            weighed += c.samples + c.against();
          }
        }
        if (!fits || weighed < kLeastSamples) continue;
        const double share = static_cast<double>(close) / static_cast<double>(weighed);
        if (share > best_share) {
          best_share = share;
          best = std::pair{a, b};
        }
      }
    }
    if (!best) break;
    for (std::size_t y : group[best->second]) {
      of[y] = best->first;
      group[best->first].push_back(y);
    }
    group[best->second].clear();
    joined = true;
  }
  // Each bracket's frames darkest first, so that a bracket merges alike
  // in whatever order its photos were selected.
  for (auto& g : group) {
    if (g.empty()) continue;
    std::sort(g.begin(), g.end());
    std::stable_sort(g.begin(), g.end(), [&](std::size_t x, std::size_t y) { return hdr_total_less(dark[x], dark[y]); });
    for (std::size_t& k : g) k = among[k];
    out.groups.push_back(std::move(g));
  }
  std::sort(out.groups.begin(), out.groups.end(), [](const auto& a, const auto& b) {
    return *std::min_element(a.begin(), a.end()) < *std::min_element(b.begin(), b.end());
  });
  // A view shot once, or whose other frames were left out, is a bracket
  // of one frame; but some view is bracketed.
  if (out.groups.size() < 2) return std::nullopt;
  bool bracketed = false;
  for (const auto& g : out.groups) {
    if (size >= 2 && g.size() != size) return std::nullopt;
    bracketed = bracketed || g.size() >= 2;
  }
  if (!bracketed) return std::nullopt;
  return out;
}

std::expected<HdrResult, MergeError> merge_planned(std::vector<frame::Frame> frames, const HdrOptions& options,
                                                   const Progress& progress, const HdrResult& plan) {
  if (auto refused = checked(frames)) return std::unexpected(std::move(*refused));
  const std::size_t n = frames.size();
  if (plan.ev.size() != n || plan.reference >= n) base::panic("HDR merge plan of another bracket");
  Judgement j;
  j.kept.assign(n, true);
  j.unmeasured.assign(n, false);
  for (std::size_t k : plan.left_out) j.kept[k] = false;
  for (std::size_t k : plan.unmeasured) j.unmeasured[k] = true;
  j.unusable = plan.unusable;
  j.reference = plan.reference;
  std::vector<std::size_t> index;
  for (std::size_t i = 0; i < n; ++i) {
    if (j.kept[i]) index.push_back(i);
  }
  j.count = index.size();
  std::vector<double> planned;
  std::size_t ref = 0;
  std::vector<std::size_t> set_aside;
  for (std::size_t k = 0; k < index.size(); ++k) {
    planned.push_back(plan.ev[index[k]]);
    if (index[k] == plan.reference) ref = k;
    if (std::ranges::find(plan.exif_set_aside, index[k]) != plan.exif_set_aside.end()) set_aside.push_back(k);
  }
  if (j.count == n) return merge_as_planned(std::move(frames), options, progress, planned, ref, set_aside);
  return merge_kept(std::move(frames), j, options, progress,
                    [&](std::vector<frame::Frame> kept, const Progress& p) {
                      return merge_as_planned(std::move(kept), options, p, planned, ref, set_aside);
                    });
}

}  // namespace merge::hdr
