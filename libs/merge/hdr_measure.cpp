// Measuring the HDR merge's exposures: the pixel pairs two frames both show
// well exposed, their comparison, the robust fit of the pairs' ratios, and
// the measure copies the exposures are measured on.
#include "merge/hdr.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "base/parallel.hpp"
#include "merge/linalg.hpp"
#include "merge/internal/hdr.hpp"

namespace merge::hdr {

using namespace internal;

namespace {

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

// The pixel pairs compare_frames weighs: the log brightness of the darker
// frame and the log ratio of the brighter one to it.
struct Pair {
  float level = 0.0f;
  float ratio = 0.0f;
};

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

std::size_t link_root(std::vector<std::size_t>& parent, std::size_t k) {
  while (parent[k] != k) k = parent[k] = parent[parent[k]];
  return k;
}

}  // namespace

namespace internal {

// median_sample: the sample at floor(count / 2) of the ascending order
// (placed there, not the whole list sorted).
float median_sample(std::vector<float>& samples) {
  const auto mid = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), mid, samples.end(), features::total_less_f);
  return *mid;
}

double median_of(std::vector<double> values) {
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end(), hdr_total_less);
  return *mid;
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

// compare_all: `near` set, only the pairs at most kNearPairs apart in that
// order (the others are left uncompared); `known`, pairs compared already.
std::vector<Comparison> compare_all(const std::vector<frame::Frame>& frames,
                                    const std::vector<geom::homography::Homography>& seen,
                                    const std::vector<std::optional<Comparison>>& known,
                                    const std::vector<std::size_t>* near) {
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

}  // namespace internal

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

std::optional<double> log_ratio(const frame::Frame& a, const frame::Frame& b, const Mask& mask_a,
                                const Mask& mask_b) {
  const std::size_t stride = std::max<std::size_t>(1, a.image.pixels.size() / 400000);
  std::vector<float> samples = ratio_samples(a, b, mask_a, mask_b, stride);
  if (samples.size() < kLeastSamples) return std::nullopt;
  return static_cast<double>(median_sample(samples));
}

}  // namespace merge::hdr
