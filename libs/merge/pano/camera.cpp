/*
 * Estimates a focal length and a rotation for each frame of a panorama from its matched keypoints.
 * Pairs are fitted in work-image pixels, then stored divided by each frame's scale, so matches
 * found at different work sizes can share one list. That list feeds the connected set, which must
 * stay in ascending order, then the chained first cameras, the joint adjustment and the levelling.
 * Cameras is indexed by frame number, and an empty slot is a frame not placed, which the later
 * steps pass over. Parallel loops write only to their own slot or chunk, and the results are
 * gathered serially in index order.
 */
#include "merge/pano/camera.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <span>

#include "base/parallel.hpp"
#include "merge/pano/pano.hpp"
#include "merge/ransac.hpp"

namespace merge::pano::camera {

using geom::homography::Homography;
using linalg::M3;
using linalg::V3;

namespace {

Homography translate(double tx, double ty) { return Homography{{1, 0, tx, 0, 1, ty, 0, 0, 1}}; }
Homography diag(double a, double b, double c) { return Homography{{a, 0, 0, 0, b, 0, 0, 0, c}}; }

M3 mul(const M3& a, const M3& b) {
  M3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
  return r;
}

M3 to_m3(const Homography& h) { return {{{h.m[0], h.m[1], h.m[2]}, {h.m[3], h.m[4], h.m[5]}, {h.m[6], h.m[7], h.m[8]}}}; }

// Expansion along the first row. initial_cameras uses it to strip the free scale from a
// homography.
double det(const M3& m) {
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// Union-find lookup in two passes: the first climbs to the root, the second points each entry on
// the way straight at it, so later lookups are short. With parents 0→1→2→2, root of 0 returns 2
// and leaves 0→2.
std::size_t root(std::vector<std::size_t>& parent, std::size_t k) {
  std::size_t r = k;
  while (parent[r] != r) r = parent[r];
  while (parent[k] != r) {
    const std::size_t next = parent[k];
    parent[k] = r;
    k = next;
  }
  return r;
}

// choose picks between two candidate squares by their denominators.
std::pair<bool, double> choose(double den1, double num1, double den2, double num2) {
  // A quotient counts only if its denominator is clear of zero and its value positive, as a
  // squared focal length must be. When both count, the larger denominator wins, being the less
  // sensitive to noise: 0.2/0.1 = 2 against 2/0.5 = 4 takes 4 and returns its root, 2.
  std::optional<double> p1, p2;
  if (std::abs(den1) > 1e-12) {
    const double v = num1 / den1;
    if (v > 0) p1 = v;
  }
  if (std::abs(den2) > 1e-12) {
    const double v = num2 / den2;
    if (v > 0) p2 = v;
  }
  if (p1 && p2) return {true, std::sqrt(std::abs(den1) <= std::abs(den2) ? *p2 : *p1)};
  if (p1) return {true, std::sqrt(*p1)};
  if (p2) return {true, std::sqrt(*p2)};
  return {false, 0.0};
}

// Right-handed rotation by e radians about x, y or z for axis 0, 1 and anything else.
// bundle_adjust uses it for its small trial turns.
M3 elementary(int axis, double e) {
  const double c = std::cos(e);
  const double s = std::sin(e);
  if (axis == 0) return {{{1, 0, 0}, {0, c, -s}, {0, s, c}}};
  if (axis == 1) return {{{c, 0, s}, {0, 1, 0}, {-s, 0, c}}};
  return {{{c, -s, 0}, {s, c, 0}, {0, 0, 1}}};
}

V3 cross(const V3& a, const V3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const V3& a, const V3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
// A zero vector comes back unchanged instead of turning into NaN; straighten tests for that zero.
V3 normalised(V3 v) {
  const double q = dot(v, v);
  if (q > 0) {
    const double l = std::sqrt(q);
    for (auto& x : v) x /= l;
  }
  return v;
}

}  // namespace

// The bar rises with the number of matches, and the comparison is strict: 12 matches need more
// than 11.6 inliers, so all 12, while 100 matches need 39.
bool accepted(std::size_t k, std::size_t m) { return static_cast<double>(k) > 8.0 + 0.3 * static_cast<double>(m); }

namespace {

using Matches = std::vector<std::pair<std::size_t, std::size_t>>;

// fitted: the pair of these matches, its homography fitted with each seed
// in turn and the fit with the most inliers kept (the first of equals);
// none when no fit has enough inliers.
std::optional<PairMatch> fitted(const Matches& matches, const features::Features& fi, const features::Features& fj,
                                double si, double sj, std::size_t i, std::size_t j,
                                std::span<const std::uint64_t> seeds) {
  const std::size_t m = matches.size();
  // Below 12 matches accepted could not pass even if all were inliers (11 matches need more than
  // 11.3), so no fit is tried.
  if (m < 12) return std::nullopt;
  std::vector<geom::Point> src, dst;
  src.reserve(m);
  dst.reserve(m);
  for (const auto& [a, b] : matches) {
    src.push_back({static_cast<double>(fi.keypoints[a].x), static_cast<double>(fi.keypoints[a].y)});
    dst.push_back({static_cast<double>(fj.keypoints[b].x), static_cast<double>(fj.keypoints[b].y)});
  }
  std::optional<ransac::Fit> fit;
  for (const std::uint64_t seed : seeds) {
    auto f = ransac::ransac(ransac::Model::Homography, src, dst, 3.0, 12, seed);
    if (f && (!fit || f->inliers.size() > fit->inliers.size())) fit = std::move(f);
  }
  if (!fit || !accepted(fit->inliers.size(), m)) return std::nullopt;
  PairMatch p;
  p.i = i;
  p.j = j;
  // Inlier numbers index src, dst and matches alike, as the three were filled in the same order.
  for (const auto q : fit->inliers) {
    p.inliers.push_back({{src[q].x / si, src[q].y / si}, {dst[q].x / sj, dst[q].y / sj}});
    // The greater of the two levels is kept, so the level test in observations passes only when
    // both keypoints pass it.
    p.levels.push_back(std::max(fi.keypoints[matches[q].first].level, fj.keypoints[matches[q].second].level));
  }
  // Read from the right: scale a frame-i pixel to the work image, apply the fit, scale back to
  // frame j. With si = 0.5, sj = 0.25 and an identity fit, (100, 40) goes to (50, 20) and then to
  // (200, 80).
  p.homography = diag(1.0 / sj, 1.0 / sj, 1.0).mul(fit->homography).mul(diag(si, si, 1.0));
  return p;
}

// The seed depends on the frame numbers alone, not on thread timing: pair (2, 5) gets 2005.
std::uint64_t pair_seed(std::size_t i, std::size_t j) { return static_cast<std::uint64_t>(i * 1000 + j); }

// kSecondLooks: the fits a pair that would join a frame left out gets.
constexpr std::uint64_t kSecondLooks = 16;

}  // namespace

std::optional<PairMatch> pair_test(const features::Features& fi, const features::Features& fj, double si, double sj,
                                   std::size_t i, std::size_t j) {
  const std::uint64_t seed = pair_seed(i, j);
  return fitted(features::match_features(fi, fj, 0.8f), fi, fj, si, sj, i, j, std::span(&seed, 1));
}

std::optional<PairMatch> second_look(const features::Features& fi, const features::Features& fj, double si,
                                     double sj, std::size_t i, std::size_t j) {
  // The pair's own seed, then others made from it.
  std::array<std::uint64_t, kSecondLooks> seeds;
  // The product wraps modulo 2^64, which is defined for unsigned values, and the odd multiplier
  // keeps all the seeds of a pair distinct.
  for (std::uint64_t t = 0; t < seeds.size(); ++t) seeds[t] = pair_seed(i, j) + t * 0x9E3779B97F4A7C15ULL;
  return fitted(features::match_features(fi, fj, 0.8f), fi, fj, si, sj, i, j, seeds);
}

void coarse_look(std::vector<PairMatch>& pairs, const std::vector<features::Features>& features,
                 const std::vector<double>& scales) {
  const std::size_t n = features.size();
  // One flag per ordered pair at i * n + j with i < j. Pairs already in the list are flagged
  // first, so none is added twice.
  std::vector<bool> looked(n * n, false);
  for (const PairMatch& p : pairs) looked[p.i * n + p.j] = true;
  for (;;) {
    const auto component = largest_component(n, pairs);
    std::vector<bool> in(n, false);
    for (const auto k : component) in[k] = true;
    std::vector<std::pair<std::size_t, std::size_t>> again;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        // Only a pair with exactly one end in the largest set is tried. Two frames that are both
        // outside wait until one of them has joined.
        if (!looked[i * n + j] && in[i] != in[j]) again.push_back({i, j});
      }
    }
    if (again.empty()) break;
    std::vector<std::optional<PairMatch>> found(again.size());
    base::parallel_for_each(again.size(), [&](std::size_t a) {
      const auto [i, j] = again[a];
      found[a] = second_look(features[i], features[j], scales[i], scales[j], i, j);
    });
    bool joined = false;
    for (std::size_t a = 0; a < again.size(); ++a) {
      // Flagged whether or not the fit succeeded, so a pair is looked at once at most and the
      // outer loop must end. The flags are written here, in the serial loop, because neighbours in
      // a vector<bool> share storage and could not be set from several threads.
      looked[again[a].first * n + again[a].second] = true;
      if (!found[a]) continue;
      pairs.push_back(std::move(*found[a]));
      joined = true;
    }
    if (!joined) break;
  }
  // The new pairs were appended at the end; sorting brings back the (i, j) order that match_pairs
  // delivers.
  std::stable_sort(pairs.begin(), pairs.end(), [](const PairMatch& a, const PairMatch& b) {
    return std::pair{a.i, a.j} < std::pair{b.i, b.j};
  });
}

std::vector<PairMatch> match_pairs(const std::vector<features::Features>& features, const std::vector<double>& scales) {
  const std::size_t n = features.size();
  std::vector<std::pair<std::size_t, std::size_t>> candidates;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) candidates.push_back({i, j});
  // One slot per candidate, so the tasks share nothing they write and the order of the results is
  // that of the candidates.
  std::vector<std::optional<PairMatch>> found(candidates.size());
  base::parallel_for_each(candidates.size(), [&](std::size_t c) {
    const auto [i, j] = candidates[c];
    found[c] = pair_test(features[i], features[j], scales[i], scales[j], i, j);
  });
  std::vector<PairMatch> out;
  for (auto& f : found)
    if (f) out.push_back(std::move(*f));
  // A frame left out of the largest connected set gets a second look
  // against every frame in it: whether a pair's one fit finds enough
  // inliers can hang on its seed, so that the same two photos are joined
  // in one selection and not in another. Every such pair is fitted again
  // from several seeds and joins when its best fit passes the same test.
  std::vector<bool> looked(candidates.size(), false);
  // Each round works out the largest set anew, since a frame that joined opens pairs with those
  // still outside. With frames 0 to 3 and pairs (0,1) and (1,2), the round tries (0,3), (1,3) and
  // (2,3); one success takes frame 3 in and the next round finds nothing to try.
  for (;;) {
    const auto component = largest_component(n, out);
    std::vector<bool> in(n, false);
    for (const auto k : component) in[k] = true;
    std::vector<std::size_t> again;
    for (std::size_t c = 0; c < candidates.size(); ++c) {
      const auto [i, j] = candidates[c];
      if (!found[c] && !looked[c] && in[i] != in[j]) again.push_back(c);
    }
    if (again.empty()) break;
    std::vector<std::optional<PairMatch>> rescued(again.size());
    base::parallel_for_each(again.size(), [&](std::size_t a) {
      const auto [i, j] = candidates[again[a]];
      rescued[a] = second_look(features[i], features[j], scales[i], scales[j], i, j);
    });
    bool joined = false;
    for (std::size_t a = 0; a < again.size(); ++a) {
      looked[again[a]] = true;
      if (!rescued[a]) continue;
      found[again[a]] = std::move(rescued[a]);
      joined = true;
    }
    if (!joined) break;
    out.clear();
    for (const auto& f : found)
      if (f) out.push_back(*f);
  }
  std::stable_sort(out.begin(), out.end(), [](const PairMatch& a, const PairMatch& b) {
    return std::pair{a.i, a.j} < std::pair{b.i, b.j};
  });
  return out;
}

namespace {

// Bilinear sample of a work image at (x, y), pixel centres at i + 0.5.
double sample(const raster::Image<float>& im, double x, double y) {
  // There is no range check: the pixel at the floor and its right and lower neighbours must exist,
  // and a negative coordinate must not reach the unsigned cast. x = 3.75 gives fx = 3.25, so
  // columns 3 and 4 are mixed 0.75 to 0.25.
  const double fx = x - 0.5, fy = y - 0.5;
  const double x0 = std::floor(fx), y0 = std::floor(fy);
  const auto ix = static_cast<std::uint64_t>(x0), iy = static_cast<std::uint64_t>(y0);
  const double tx = fx - x0, ty = fy - y0;
  const float* r0 = im.pixels.data() + iy * im.width + ix;
  const float* r1 = r0 + im.width;
  const double top = r0[0] + (r0[1] - r0[0]) * tx, bottom = r1[0] + (r1[1] - r1[0]) * tx;
  return top + (bottom - top) * ty;
}

geom::Point apply_h(const std::array<double, 9>& m, double x, double y) {
  const double w = m[6] * x + m[7] * y + m[8];
  return {(m[0] * x + m[1] * y + m[2]) / w, (m[3] * x + m[4] * y + m[5]) / w};
}

constexpr int kRadius = 8;

// refine_point: the frame-j work position of the scene point seen at `a` in
// frame i, starting from `b`; none when the fit does not settle.
std::optional<geom::Point> refine_point(const raster::Image<float>& wi, const raster::Image<float>& wj,
                                        const std::array<double, 9>& h, geom::Point a, geom::Point b) {
  const double reach = kRadius * 1.5 + 3.0;
  auto inside = [&](const raster::Image<float>& im, geom::Point p) {
    return p.x > reach && p.y > reach && p.x < static_cast<double>(im.width) - reach &&
           p.y < static_cast<double>(im.height) - reach;
  };
  if (!inside(wi, a) || !inside(wj, b)) return std::nullopt;
  // The homography's local linear part at a.
  const auto px = apply_h(h, a.x + 1, a.y), mx = apply_h(h, a.x - 1, a.y);
  const auto py = apply_h(h, a.x, a.y + 1), my = apply_h(h, a.x, a.y - 1);
  // Central differences over two pixels, hence the halving. They carry a patch offset (u, v) of
  // frame i into frame j, so a turn or zoom between the views is not counted as misfit. The test
  // below is written as a negated comparison so that NaN, from a point mapped to infinity, is
  // refused too.
  const double j00 = (px.x - mx.x) / 2, j10 = (px.y - mx.y) / 2, j01 = (py.x - my.x) / 2, j11 = (py.y - my.y) / 2;
  for (const double j : {j00, j01, j10, j11})
    if (!(std::abs(j) < 1.5)) return std::nullopt;
  constexpr int side = 2 * kRadius + 1;
  std::array<double, side * side> tmpl{};
  double mean = 0;
  std::size_t at = 0;
  for (int v = -kRadius; v <= kRadius; ++v)
    for (int u = -kRadius; u <= kRadius; ++u) mean += tmpl[at++] = sample(wi, a.x + u, a.y + v);
  mean /= side * side;
  double spread = 0;
  for (const double t : tmpl) spread += (t - mean) * (t - mean);
  // A flat template has nothing to align, and the final test measures the misfit against this
  // spread.
  if (spread < 1e-6) return std::nullopt;
  geom::Point q = b;
  // Gauss–Newton over four unknowns: the shift in x and y, and a gain and offset that absorb an
  // exposure difference between the frames.
  double gain = 1.0, offset = 0.0;
  for (int it = 0; it < 15; ++it) {
    // Checked at the start of each pass: a fit that wanders more than 2 pixels from the detector's
    // place on either axis has probably locked on to something else.
    if (!inside(wj, q) || std::abs(q.x - b.x) > 2.0 || std::abs(q.y - b.y) > 2.0) return std::nullopt;
    std::array<double, 16> n{};
    std::array<double, 4> g{};
    // Summed with the q, gain and offset that the pass begins with, so the test for likeness after
    // the step judges the patch as it was before that last step.
    double misfit = 0;
    std::size_t k = 0;
    for (int v = -kRadius; v <= kRadius; ++v)
      for (int u = -kRadius; u <= kRadius; ++u, ++k) {
        const double x = q.x + j00 * u + j01 * v, y = q.y + j10 * u + j11 * v;
        const double val = sample(wj, x, y);
        // The two samples lie one pixel apart, so their difference is the slope already and needs
        // no division.
        const double gx = sample(wj, x + 0.5, y) - sample(wj, x - 0.5, y);
        const double gy = sample(wj, x, y + 0.5) - sample(wj, x, y - 0.5);
        const double e = gain * val + offset - tmpl[k];
        misfit += e * e;
        // Derivatives of e by shift x, shift y, gain and offset, in the order in which the step is
        // applied. n gathers their products, and g the negated right-hand side, so the solution is
        // added, not subtracted.
        const std::array<double, 4> d{gain * gx, gain * gy, val, 1.0};
        for (std::size_t r = 0; r < 4; ++r) {
          g[r] -= d[r] * e;
          for (std::size_t c = 0; c < 4; ++c) n[r * 4 + c] += d[r] * d[c];
        }
      }
    // A patch without texture across two directions (an edge, a flat
    // area) cannot be placed.
    const double txx = n[0], tyy = n[5], txy = n[1];
    const double half = (txx + tyy) / 2, root = std::sqrt(std::max(half * half - (txx * tyy - txy * txy), 0.0));
    if (!(half > 0) || half - root < 0.1 * (half + root)) return std::nullopt;
    const auto step =
        linalg::solve(std::vector<double>(n.begin(), n.end()), std::vector<double>(g.begin(), g.end()), 4);
    if (!step) return std::nullopt;
    q.x += (*step)[0];
    q.y += (*step)[1];
    gain += (*step)[2];
    offset += (*step)[3];
    // Leaving this range, or a NaN, means the patches agree only by an implausible change of
    // contrast.
    if (!(gain > 0.5 && gain < 2.0)) return std::nullopt;
    // Settled, and the two patches alike (95 % of the template's variance
    // explained).
    if (std::abs((*step)[0]) < 1e-3 && std::abs((*step)[1]) < 1e-3)
      return misfit <= 0.05 * spread ? std::optional<geom::Point>(q) : std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

void refine_matches(std::vector<PairMatch>& pairs, const std::vector<raster::Image<float>>& work,
                    const std::vector<double>& scales) {
  base::parallel_for_each(pairs.size(), [&](std::size_t k) {
    PairMatch& p = pairs[k];
    // A pair that names a frame without a work image or scale is left as it was.
    if (p.i >= work.size() || p.j >= work.size() || p.i >= scales.size() || p.j >= scales.size()) return;
    const double si = scales[p.i], sj = scales[p.j];
    // The pair's homography between the two work images.
    const auto h = diag(sj, sj, 1.0).mul(p.homography).mul(diag(1.0 / si, 1.0 / si, 1.0)).m;
    // The copy keeps the frame numbers and the homography, which is not fitted again here. It
    // replaces the pair only if enough points settle: of 30 inliers 15 suffice and 14 do not; of
    // 20, 10 are half but fall short of 12.
    PairMatch fitted = p;
    fitted.inliers.clear();
    fitted.levels.clear();
    for (std::size_t q = 0; q < p.inliers.size(); ++q) {
      auto& [a, b] = p.inliers[q];
      const auto r = refine_point(work[p.i], work[p.j], h, {a.x * si, a.y * si}, {b.x * sj, b.y * sj});
      if (!r) continue;
      // b refers into p, so the point moves in the pair itself, and the push after it copies the
      // new place. The order of these two lines matters.
      b = {r->x / sj, r->y / sj};
      fitted.inliers.push_back(p.inliers[q]);
      fitted.levels.push_back(p.levels[q]);
    }
    // The detector's own places are biased by the view: when most
    // correspondences were fitted, only those are kept.
    if (fitted.inliers.size() >= 12 && 2 * fitted.inliers.size() >= p.inliers.size()) p = std::move(fitted);
  });
}

// Joins the two ends of each pair by union-find and returns the biggest group. Its members come
// out ascending, because they are gathered by rising index; the binary search in initial_cameras
// relies on that.
std::vector<std::size_t> largest_component(std::size_t n, const std::vector<PairMatch>& pairs) {
  std::vector<std::size_t> parent(n);
  std::iota(parent.begin(), parent.end(), std::size_t{0});
  for (const auto& p : pairs) {
    const std::size_t ri = root(parent, p.i);
    const std::size_t rj = root(parent, p.j);
    if (ri != rj) parent[ri] = rj;
  }
  std::vector<std::vector<std::size_t>> groups(n);
  for (std::size_t k = 0; k < n; ++k) groups[root(parent, k)].push_back(k);
  std::size_t best = n;
  for (std::size_t r = 0; r < n; ++r) {
    if (groups[r].empty()) continue;
    // >= lets the group with the higher root win a tie: four frames with pairs (0,1) and (2,3)
    // give {2, 3}. With no pairs at all the last frame is returned alone, and with n = 0 the
    // result is empty.
    if (best == n || groups[r].size() >= groups[best].size()) best = r;
  }
  return best == n ? std::vector<std::size_t>{} : groups[best];
}

// From the right: centred coordinates of frame i to pixels, through h, then pixels of frame j to
// centred ones.
Homography centred(const Homography& h, double wi, double hi, double wj, double hj) {
  return translate(-wj / 2, -hj / 2).mul(h).mul(translate(wi / 2, hi / 2));
}

// Assumes a camera that only turned, with square pixels and the optical centre at the origin,
// hence the centred input. Then Kj⁻¹·H·Ki is a rotation up to scale. Its first two rows, being
// orthogonal and equally long, give two quotients for f_i squared; its first two columns give two
// for f_j squared. An identity homography makes all four denominators 0, so neither focal is
// found.
Focals focals_from_homography(const std::array<double, 9>& h) {
  Focals f;
  const double d1 = h[0] * h[3] + h[1] * h[4];
  const double d2 = h[0] * h[0] + h[1] * h[1] - h[3] * h[3] - h[4] * h[4];
  std::tie(f.ok_i, f.f_i) = choose(d1, -h[2] * h[5], d2, h[5] * h[5] - h[2] * h[2]);
  const double e1 = h[6] * h[7];
  const double e2 = h[6] * h[6] - h[7] * h[7];
  std::tie(f.ok_j, f.f_j) =
      choose(e1, -(h[0] * h[1] + h[3] * h[4]), e2, h[1] * h[1] + h[4] * h[4] - h[0] * h[0] - h[3] * h[3]);
  return f;
}

// The component must not be empty, as its front is read at once.
std::size_t reference_frame(const std::vector<std::size_t>& component, const std::vector<PairMatch>& pairs) {
  std::size_t best = component.front();
  std::size_t best_total = 0;
  bool first = true;
  for (const auto k : component) {
    std::size_t total = 0;
    for (const auto& p : pairs)
      if (p.i == k || p.j == k) total += p.inliers.size();
    if (first || total > best_total) {
      best = k;
      best_total = total;
      first = false;
    }
  }
  return best;
}

Cameras initial_cameras(const std::vector<std::size_t>& component,
                        const std::vector<std::pair<std::uint64_t, std::uint64_t>>& sizes, std::size_t n,
                        const std::vector<PairMatch>& pairs, double f) {
  Cameras cams(n);
  if (component.empty()) return cams;
  auto centre = [&](std::size_t k) {
    return std::array<double, 2>{static_cast<double>(sizes[k].first) / 2, static_cast<double>(sizes[k].second) / 2};
  };
  const std::size_t r = reference_frame(component, pairs);
  // The reference frame's axes become the world axes.
  cams[r] = Camera{f, {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, centre(r)};
  auto in = [&](std::size_t k) { return std::binary_search(component.begin(), component.end(), k); };
  std::vector<const PairMatch*> edges;
  for (const auto& p : pairs)
    if (in(p.i) && in(p.j)) edges.push_back(&p);
  std::stable_sort(edges.begin(), edges.end(),
                   [](const PairMatch* a, const PairMatch* b) { return a->inliers.size() > b->inliers.size(); });
  // Sweeps the pairs, strongest first, until a whole sweep places nothing. With (0,1) of 90
  // inliers, (2,3) of 85 and (1,2) of 80, frame 1 is the reference: the first sweep places 0,
  // passes over (2,3) as neither end is known, and places 2; the second places 3.
  for (bool placed = true; placed;) {
    placed = false;
    for (const auto* e : edges) {
      std::size_t from, to;
      Homography g;
      if (cams[e->i] && !cams[e->j]) {
        from = e->i;
        to = e->j;
        g = e->homography;
      } else if (!cams[e->i] && cams[e->j]) {
        // The known camera is at the pair's far end, so the homography is needed backwards.
        // Without an inverse the frame may still be reached through another pair.
        const auto inv = e->homography.inverse();
        if (!inv) continue;
        from = e->j;
        to = e->i;
        g = *inv;
      } else {
        continue;
      }
      const auto gc = centred(g, static_cast<double>(sizes[from].first), static_cast<double>(sizes[from].second),
                              static_cast<double>(sizes[to].first), static_cast<double>(sizes[to].second));
      // With one focal for both frames, K⁻¹·H·K is close to the relative rotation times an unknown
      // factor.
      M3 m = to_m3(diag(1 / f, 1 / f, 1).mul(gc).mul(diag(f, f, 1)));
      const double d = det(m);
      if (!std::isfinite(d) || std::abs(d) < 1e-12) continue;
      // The cube root of the determinant is that factor, sign included: for −2R the determinant is
      // −8 and c is −2, which leaves R. Dropping the sign would leave a reflection.
      const double c = std::copysign(std::cbrt(std::abs(d)), d);
      for (auto& row : m)
        for (auto& v : row) v /= c;
      const M3 q = linalg::orthonormalize(m);
      // q turns the known camera's directions into the new one's, so it goes on the left of the
      // known world-to-camera rotation.
      cams[to] = Camera{f, mul(q, cams[from]->rotation), centre(to)};
      placed = true;
    }
  }
  return cams;
}

std::array<double, 4> residual(const Camera& ci, const Camera& cj, geom::Point a, geom::Point b) {
  // Errors in pixels both ways: b seen in frame i against a, then a seen in frame j against b. A
  // direction that falls behind the other camera cannot be projected, and its two entries stay at
  // 1000, a large but finite penalty.
  std::array<double, 4> r{1000, 1000, 1000, 1000};
  const V3 d{(b.x - cj.center[0]) / cj.focal, (b.y - cj.center[1]) / cj.focal, 1.0};
  // The transpose is the inverse of a rotation, so this goes from camera j to the world and on to
  // camera i.
  const V3 v = linalg::apply3(ci.rotation, linalg::apply3(linalg::transpose3(cj.rotation), d));
  if (v[2] > 1e-9) {
    r[0] = ci.center[0] + ci.focal * v[0] / v[2] - a.x;
    r[1] = ci.center[1] + ci.focal * v[1] / v[2] - a.y;
  }
  const V3 e{(a.x - ci.center[0]) / ci.focal, (a.y - ci.center[1]) / ci.focal, 1.0};
  const V3 u = linalg::apply3(cj.rotation, linalg::apply3(linalg::transpose3(ci.rotation), e));
  if (u[2] > 1e-9) {
    r[2] = cj.center[0] + cj.focal * u[0] / u[2] - b.x;
    r[3] = cj.center[1] + cj.focal * u[1] / u[2] - b.y;
  }
  return r;
}

// Quadratic up to 2 pixels and linear beyond, with both branches giving 2 at the joint. An error
// of 10 costs 18 instead of 50, so a wrong match pulls less.
double huber(double r) { return std::abs(r) <= 2.0 ? r * r / 2.0 : 2.0 * (std::abs(r) - 1.0); }

namespace {
// The slope of huber divided by r, which turns the loss into weighted least squares: an error of
// 10 gets weight 0.2.
double huber_weight(double r) { return std::abs(r) <= 2.0 ? 1.0 : 2.0 / std::abs(r); }

struct Measure {
  double cost = 0.0;
  double rms = 0.0;
};

Measure measure(const Cameras& cams, const std::vector<Obs>& obs) {
  Measure m;
  double sq = 0.0;
  for (const auto& o : obs) {
    if (!cams[o.i] || !cams[o.j]) continue;
    const auto r = residual(*cams[o.i], *cams[o.j], o.a, o.b);
    for (const double v : r) {
      m.cost += huber(v);
      sq += v * v;
    }
  }
  // Four errors per observation; the max avoids 0/0 on an empty list. Unlike the cost, the rms is
  // not softened for large errors.
  m.rms = std::sqrt(sq / (4.0 * static_cast<double>(std::max<std::size_t>(obs.size(), 1))));
  return m;
}
}  // namespace

std::vector<Obs> observations(const Cameras& cams, const std::vector<PairMatch>& pairs, std::size_t max_per_pair) {
  // Zero would divide by zero in the stride below.
  max_per_pair = std::max<std::size_t>(max_per_pair, 1);
  std::vector<Obs> out;
  for (const auto& p : pairs) {
    if (p.i >= cams.size() || p.j >= cams.size() || !cams[p.i] || !cams[p.j]) continue;
    std::vector<std::size_t> cand;
    for (std::size_t k = 0; k < p.inliers.size(); ++k)
      if (p.levels[k] <= 1) cand.push_back(k);
    // Low-level points are preferred, but with 15 or fewer of them all the pair's inliers are
    // used.
    if (cand.size() <= 15) {
      cand.resize(p.inliers.size());
      std::iota(cand.begin(), cand.end(), std::size_t{0});
    }
    // A stride spreads the choice over the whole list. It is rounded down, so max_per_pair sets
    // the density and not an exact count: 250 candidates at 100 give stride 2 and 125
    // observations.
    const std::size_t step = std::max<std::size_t>(cand.size() / max_per_pair, 1);
    for (std::size_t q = 0; q < cand.size(); q += step)
      out.push_back({p.inliers[cand[q]].first, p.inliers[cand[q]].second, p.i, p.j});
  }
  return out;
}

Adjusted bundle_adjust(const Cameras& initial, const std::vector<PairMatch>& pairs, std::size_t reference,
                       std::size_t max_per_pair) {
  Cameras cams = initial;
  const auto obs = observations(cams, pairs, max_per_pair);
  // Each placed camera owns four consecutive unknowns, three for rotation and then the focal. With
  // frames 0 and 2 of three placed, the blocks start at 0 and 4 and n is 8.
  std::vector<std::optional<std::size_t>> block(cams.size());
  std::size_t count = 0;
  for (std::size_t k = 0; k < cams.size(); ++k)
    if (cams[k]) block[k] = 4 * count++;
  const std::size_t n = 4 * count;
  Adjusted out;
  double lambda = 0.001;
  const auto start = measure(cams, obs);
  double cost = start.cost;
  out.rms_before = start.rms;
  // Observations are summed in fixed chunks, and the chunks in order, so
  // the sums do not depend on the thread count.
  constexpr std::size_t chunk = 64;
  const std::size_t chunks = (obs.size() + chunk - 1) / chunk;
  bool running = n > 0;
  while (running) {
    std::vector<std::vector<double>> pa(chunks), pg(chunks);
    base::parallel_for_each(chunks, [&](std::size_t c) {
      std::vector<double> a(n * n, 0.0), g(n, 0.0);
      for (std::size_t k = c * chunk; k < std::min(obs.size(), (c + 1) * chunk); ++k) {
        const auto& o = obs[k];
        if (!cams[o.i] || !cams[o.j]) continue;
        const Camera& ci = *cams[o.i];
        const Camera& cj = *cams[o.j];
        const auto r = residual(ci, cj, o.a, o.b);
        std::array<std::pair<std::size_t, std::array<double, 4>>, 8> cols;
        std::size_t nc = 0;
        for (int side = 0; side < 2; ++side) {
          const std::size_t f = side == 0 ? o.i : o.j;
          const Camera& me = side == 0 ? ci : cj;
          auto res = [&](const Camera& changed) {
            return side == 0 ? residual(changed, cj, o.a, o.b) : residual(ci, changed, o.a, o.b);
          };
          // The reference gets no rotation columns: turning all cameras together changes no
          // residual, so one must stay fixed. Its focal is still adjusted.
          if (f != reference) {
            for (int axis = 0; axis < 3; ++axis) {
              Camera moved = me;
              // The trial turn multiplies on the left, just as the solved step is applied further
              // down; the two must agree or the derivatives describe another motion.
              moved.rotation = mul(elementary(axis, 1e-6), me.rotation);
              const auto rp = res(moved);
              std::array<double, 4> col{};
              for (int q = 0; q < 4; ++q) col[q] = (rp[q] - r[q]) / 1e-6;
              cols[nc++] = {*block[f] + static_cast<std::size_t>(axis), col};
            }
          }
          Camera moved = me;
          // The step follows the focal's size, so the difference stays well above rounding.
          const double h = 0.0001 * me.focal;
          moved.focal = me.focal + h;
          const auto rp = res(moved);
          std::array<double, 4> col{};
          for (int q = 0; q < 4; ++q) col[q] = (rp[q] - r[q]) / h;
          cols[nc++] = {*block[f] + 3, col};
        }
        for (int q = 0; q < 4; ++q) {
          // The weight enters once in g and once in a, which gives JᵀWr and JᵀWJ.
          const double w = huber_weight(r[q]);
          for (std::size_t p = 0; p < nc; ++p) {
            const double t = cols[p].second[q] * w;
            g[cols[p].first] += r[q] * t;
            for (std::size_t s = 0; s < nc; ++s) a[cols[p].first * n + cols[s].first] += cols[s].second[q] * t;
          }
        }
      }
      pa[c] = std::move(a);
      pg[c] = std::move(g);
    });
    std::vector<double> a(n * n, 0.0), g(n, 0.0);
    for (std::size_t c = 0; c < chunks; ++c) {
      for (std::size_t k = 0; k < n * n; ++k) a[k] += pa[c][k];
      for (std::size_t k = 0; k < n; ++k) g[k] += pg[c][k];
    }
    ++out.iterations;
    bool accepted_step = false;
    // A rejected step leaves the cameras alone, so the same sums serve again with ten times the
    // damping, which shortens the step.
    for (int attempt = 0; attempt < 10; ++attempt) {
      auto ad = a;
      for (std::size_t k = 0; k < n; ++k) {
        const double d = ad[k * n + k];
        // Damping in proportion to the diagonal suits unknowns as different as radians and pixels.
        // The small floors keep the empty rows of the reference's rotation from making the matrix
        // singular.
        ad[k * n + k] = d + lambda * std::max(d, 1e-9) + 1e-12;
      }
      std::vector<double> rhs(n);
      for (std::size_t k = 0; k < n; ++k) rhs[k] = -g[k];
      const auto delta = linalg::solve(std::move(ad), std::move(rhs), n);
      if (!delta) {
        lambda *= 10;
        continue;
      }
      Cameras cand = cams;
      for (std::size_t k = 0; k < cand.size(); ++k) {
        if (!cand[k]) continue;
        const std::size_t b = *block[k];
        if (k != reference) {
          const V3 w{(*delta)[b], (*delta)[b + 1], (*delta)[b + 2]};
          const double th = std::sqrt(dot(w, w));
          M3 dr;
          // Below this angle the axis w / th is ill-defined, so the first-order rotation is used;
          // otherwise Rodrigues' formula.
          if (th < 1e-12) {
            dr = {{{1, -w[2], w[1]}, {w[2], 1, -w[0]}, {-w[1], w[0], 1}}};
          } else {
            const V3 u{w[0] / th, w[1] / th, w[2] / th};
            const double c = std::cos(th), s = std::sin(th);
            const M3 kx{{{0, -u[2], u[1]}, {u[2], 0, -u[0]}, {-u[1], u[0], 0}}};
            for (int x = 0; x < 3; ++x)
              for (int y = 0; y < 3; ++y) dr[x][y] = (x == y ? c : 0.0) + (1 - c) * u[x] * u[y] + s * kx[x][y];
          }
          // Orthonormalised after each step, or rounding would slowly turn the product into
          // something other than a rotation.
          cand[k]->rotation = linalg::orthonormalize(mul(dr, cand[k]->rotation));
        }
        // Projection divides by the focal, so it is held at 1 or more.
        cand[k]->focal = std::max(cand[k]->focal + (*delta)[b + 3], 1.0);
      }
      const double c = measure(cand, obs).cost;
      // Only a strict fall is accepted; a NaN cost fails the comparison and counts as a rejection.
      if (c < cost) {
        cams = std::move(cand);
        accepted_step = true;
        // A relative gain this small ends the loop with the step kept. Otherwise the damping is
        // eased for the next round, up to 100 rounds.
        if ((cost - c) / std::max(cost, 1e-300) <= 1e-9) {
          running = false;
        } else {
          lambda = std::max(0.3 * lambda, 1e-9);
          cost = c;
          if (out.iterations >= 100) running = false;
        }
        break;
      }
      lambda *= 10;
    }
    if (!accepted_step) running = false;
  }
  out.rms_after = measure(cams, obs).rms;
  out.cameras = std::move(cams);
  return out;
}

void straighten(Cameras& cams) {
  std::vector<double> c(9, 0.0);
  M3 s{};
  bool any = false;
  for (const auto& cam : cams) {
    if (!cam) continue;
    any = true;
    // Row 0 of a world-to-camera rotation is the camera's x axis in world coordinates. For a
    // camera panned level these axes all lie in the horizontal plane, so the direction they share
    // least is the vertical.
    const auto& x = cam->rotation[0];
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) {
        c[a * 3 + b] += x[a] * x[b];
        s[a][b] += cam->rotation[a][b];
      }
  }
  if (!any) return;
  const auto [values, vectors] = linalg::sym_eigen(c, 3);
  // Unit rows make the eigenvalues add up to the number of cameras. A tiny second one means the x
  // axes are nearly parallel, as with a single frame, and fix no plane; the vertical then comes
  // from the mean y axis with its part along the mean x axis removed.
  const double threshold = 0.001 * std::max(values[0] + values[1] + values[2], 1e-12);
  V3 u;
  if (values[1] >= threshold) {
    u = {vectors[0][0], vectors[0][1], vectors[0][2]};
  } else {
    const V3 xb = normalised(s[0]);
    const V3 yb = normalised(s[1]);
    const double k = dot(xb, yb);
    u = normalised({yb[0] - k * xb[0], yb[1] - k * xb[1], yb[2] - k * xb[2]});
  }
  if (dot(u, u) == 0.0) return;
  // An eigenvector's sign is arbitrary, so it is turned to agree with the frames' own y axes;
  // otherwise the panorama could end upside down.
  if (dot(u, s[1]) < 0) u = {-u[0], -u[1], -u[2]};
  const V3 zb = normalised(s[2]);
  const double k = dot(zb, u);
  // The mean viewing direction flattened on to the horizontal plane. If nothing is left of it, the
  // cameras stay as they are.
  V3 fw{zb[0] - k * u[0], zb[1] - k * u[1], zb[2] - k * u[2]};
  if (dot(fw, fw) == 0.0) return;
  fw = normalised(fw);
  const V3 rt = cross(u, fw);
  // The columns are the new axes in old world coordinates. Multiplying each rotation by the same
  // matrix on the right cancels in every relative rotation, so the residuals do not change.
  const M3 gt{{{rt[0], u[0], fw[0]}, {rt[1], u[1], fw[1]}, {rt[2], u[2], fw[2]}}};
  for (auto& cam : cams)
    if (cam) cam->rotation = mul(cam->rotation, gt);
}

}  // namespace merge::pano::camera
