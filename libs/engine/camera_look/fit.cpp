// Camera-look fits: the CR3 preview framing, the tone curve and the colour
// matrix.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "engine/camera_look/camera_preview.hpp"
#include "pipeline/timing.hpp"
#include "raster/resample.hpp"

namespace engine::camera_preview {
namespace {

// One edge pixel of the shrunken P, with its gradient, that gradient's length and the pixel's
// centre. Samples marked held_out take no part in the search; they only confirm its result.
struct EdgeSample {
  std::array<float, 2> gradient{};
  std::array<float, 2> position{};
  float magnitude = 0;
  bool held_out = false;
};

float luma_at(const raster::Image<raster::Rgb>& image, std::uint64_t x, std::uint64_t y) {
  return luma(image.pixels[y * image.width + x]);
}

// Weighted mean cosine between the samples' gradients and those found where f maps them, over one
// of the two sample sets: 1 means the edges agree in direction, and opposed edges count against.
std::optional<double> score(const Cr3Framing& f, const std::vector<EdgeSample>& samples, bool held_out,
                            const raster::Image<raster::Rgb>& gradient) {
  const float W = static_cast<float>(gradient.width), H = static_cast<float>(gradient.height);
  std::size_t e = 0, i = 0;
  double sum = 0, total = 0;
  for (const EdgeSample& s : samples) {
    if (s.held_out != held_out) continue;
    ++e;
    const auto q = f.map(s.position[0], s.position[1], W, H);
    // The outermost ring of the gradient image is never filled, so interpolation stays between
    // inner pixel centres. The negated form also drops NaN positions.
    if (!(q[0] >= 1.5f && q[0] <= W - 1.5f && q[1] >= 1.5f && q[1] <= H - 1.5f)) continue;
    const Rgb h = gradient.sample_bilinear(q[0], q[1]);
    const float hm = std::hypot(h[0], h[1]);
    if (!(hm > 0.01f) || !std::isfinite(hm)) continue;
    ++i;
    // The cap keeps a few hard edges from deciding the score. A gradient (0.3, 0.4) has magnitude
    // 0.5, weighs 0.25 and adds the full 0.25 where the other gradient points the same way.
    const float w = std::min(s.magnitude, 0.25f);
    sum += static_cast<double>(w * (s.gradient[0] * h[0] + s.gradient[1] * h[1]) / (hm * s.magnitude));
    total += static_cast<double>(w);
  }
  // A framing must not win by pushing awkward samples out of the picture, so 64 samples and four
  // fifths of the set have to count: of 100, 80 pass and 79 do not.
  if (i < 64 || 5 * i < 4 * e || !(total > 0)) return std::nullopt;
  return sum / total;
}

}  // namespace

// Scales about the image centre, then shifts. Offsets are fractions of the size, so a framing
// found on a small proxy holds at full size. With W = 96, scale 1.02 and no offset, px = 96 goes
// to 48 + 1.02 * 48 = 96.96.
std::array<float, 2> Cr3Framing::map(float px, float py, float W, float H) const {
  return {(0.5f + offset[0]) * W + scale * (px - W / 2), (0.5f + offset[1]) * H + scale * (py - H / 2)};
}

std::string to_string(const Cr3Framing& f) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "Cr3Framing { scale: %g, offset: [%g, %g] }", static_cast<double>(f.scale),
                static_cast<double>(f.offset[0]), static_cast<double>(f.offset[1]));
  return buf;
}

// Finds the framing that takes positions in P to positions in R by matching edge directions, which
// depend less on tone than brightness does. nullopt also covers the case where identity already
// fits well.
std::optional<Cr3Framing> estimate_cr3_framing(const raster::Image<raster::Rgb>& R,
                                               const raster::Image<raster::Rgb>& P) {
  using raster::resample::Kernel;
  auto rf = raster::resample::fit(R, 96, 96, Kernel::Box);
  if (!rf) return std::nullopt;
  const std::uint64_t W = rf->width, H = rf->height;
  if (W < 16 || H < 16) return std::nullopt;
  // map uses one W and H for both images, so a P of another shape is refused.
  auto pf = raster::resample::fit(P, W, H, Kernel::Box);
  if (!pf || pf->width != W || pf->height != H) return std::nullopt;

  raster::Image<raster::Rgb> G = raster::Image<raster::Rgb>::filled(W, H, Rgb{0, 0, 0});
  for (std::uint64_t y = 1; y + 1 < H; ++y)
    for (std::uint64_t x = 1; x + 1 < W; ++x)
      G.pixels[y * W + x] = {luma_at(*rf, x + 1, y) - luma_at(*rf, x - 1, y),
                             luma_at(*rf, x, y + 1) - luma_at(*rf, x, y - 1), 0.0f};
  std::vector<EdgeSample> samples;
  for (std::uint64_t y = 1; y + 1 < H; ++y)
    for (std::uint64_t x = 1; x + 1 < W; ++x) {
      const float gx = luma_at(*pf, x + 1, y) - luma_at(*pf, x - 1, y);
      const float gy = luma_at(*pf, x, y + 1) - luma_at(*pf, x, y - 1);
      const float mag = std::hypot(gx, gy);
      const float l = luma_at(*pf, x, y);
      if (!(mag > 0.03f) || !std::isfinite(mag) || !(l >= 0.02f && l < 0.9f)) continue;
      // The last field holds out pixels where x + y is a multiple of 3, a third of them in
      // diagonal stripes: x = 1, y = 2 gives 22 + 17 = 39.
      samples.push_back({{gx, gy},
                         {static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f},
                         mag,
                         (11 * y + 17 * x) % 3 == 0});
    }
  // Three times 64, so that the held-out third can still reach the minimum in score.
  if (samples.size() < 192) return std::nullopt;

  const Cr3Framing identity{};
  const auto base = score(identity, samples, false, G);
  if (!base) return std::nullopt;
  Cr3Framing best = identity;
  double best_score = *base;
  const float fw = static_cast<float>(W), fh = static_cast<float>(H);
  // Coarse pass: scale 0.90 to 1.10 and shifts of up to 2 proxy pixels in half-pixel steps. The
  // strict comparison lets identity survive a tie.
  for (int k = -10; k <= 10; ++k)
    for (int i = -4; i <= 4; ++i)
      for (int j = -4; j <= 4; ++j) {
        const Cr3Framing c{1.0f + 0.01f * static_cast<float>(k),
                           {0.5f * static_cast<float>(i) / fw, 0.5f * static_cast<float>(j) / fh}};
        if (auto s = score(c, samples, false, G); s && *s > best_score) best = c, best_score = *s;
      }
  // The fine grid needs a fixed centre, because best keeps moving while the loops below run.
  const Cr3Framing coarse = best;
  for (int k = -5; k <= 5; ++k) {
    const float sc = coarse.scale + 0.002f * static_cast<float>(k);
    if (!(sc >= 0.9f && sc <= 1.1f)) continue;
    for (int i = -4; i <= 4; ++i) {
      const float ox = coarse.offset[0] + 0.125f * static_cast<float>(i) / fw;
      if (!(std::abs(ox) <= 2.0f / fw)) continue;
      for (int j = -4; j <= 4; ++j) {
        const float oy = coarse.offset[1] + 0.125f * static_cast<float>(j) / fh;
        if (!(std::abs(oy) <= 2.0f / fh)) continue;
        const Cr3Framing c{sc, {ox, oy}};
        if (auto s = score(c, samples, false, G); s && *s > best_score) best = c, best_score = *s;
      }
    }
  }
  const auto id_check = score(identity, samples, true, G);
  const auto best_check = score(best, samples, true, G);
  if (!id_check || !best_check) return std::nullopt;
  // Both sample sets must reach 0.9 and beat identity by 0.04. From 0.88 a score of 0.93 passes;
  // from 0.91 a 0.94 does not. As a mean cosine cannot exceed 1, an identity score clearly above
  // 0.96 is never replaced.
  if (!(best_score >= 0.9 && *best_check >= 0.9 && *id_check + 0.04 <= *best_check && *base + 0.04 <= best_score))
    return std::nullopt;
  if (pipeline::profiling())
    std::fprintf(stderr, "[profile] CR3 JPEG framing %s, held-out edge agreement %.4f -> %.4f\n",
                 to_string(best).c_str(), *id_check, *best_check);
  return best;
}

// Resamples the image so that output pixel (x, y) shows what lies at its mapped position. Pixels
// mapped outside stay NaN, so whoever reads the result has to skip non-finite values.
raster::Image<raster::Rgb> align_cr3_framing(const Cr3Framing& f, const raster::Image<raster::Rgb>& image) {
  const float W = static_cast<float>(image.width), H = static_cast<float>(image.height);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  raster::Image<raster::Rgb> out = raster::Image<raster::Rgb>::filled(image.width, image.height, Rgb{nan, nan, nan});
  for (std::uint64_t y = 0; y < image.height; ++y)
    for (std::uint64_t x = 0; x < image.width; ++x) {
      const auto q = f.map(static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f, W, H);
      if (q[0] >= 0.5f && q[0] <= W - 0.5f && q[1] >= 0.5f && q[1] <= H - 0.5f)
        out.pixels[y * image.width + x] = image.sample_bilinear(q[0], q[1]);
    }
  return out;
}

namespace {

// Expects at least 32 knots. They are narrowed to float first, so make judges the values that will
// be used.
std::optional<pipeline::tone::CameraTone> make_tone(const std::vector<std::pair<double, double>>& knots64) {
  pipeline::tone::CameraTone::Knots knots{};
  for (std::size_t m = 0; m < 32; ++m)
    knots[m] = {static_cast<float>(knots64[m].first), static_cast<float>(knots64[m].second)};
  return pipeline::tone::CameraTone::make(knots);
}

}  // namespace

// Needs 128 pairs, which gives each of the 32 groups at least 4. A single non-finite value or an x
// of zero or less refuses the whole set.
std::optional<pipeline::tone::CameraTone> ToneFit::fit(std::vector<std::pair<double, double>> pairs) const {
  const std::size_t n = pairs.size();
  if (n < 128) return std::nullopt;
  for (const auto& [x, y] : pairs)
    if (!std::isfinite(x) || !(x > 0) || !std::isfinite(y)) return std::nullopt;
  auto b = [n](std::size_t k) { return k * n / 32; };
  if (method == Method::Quantiles) {
    // Sorting x and y apart matches them by rank, not by pair, so the knots cannot fall and no
    // pooling is needed. With n = 128 the first group is 0 to 3 and its knot takes index 2.
    std::vector<double> xs(n), ys(n);
    for (std::size_t i = 0; i < n; ++i) xs[i] = pairs[i].first, ys[i] = pairs[i].second;
    std::sort(xs.begin(), xs.end());
    std::sort(ys.begin(), ys.end());
    std::vector<std::pair<double, double>> knots(32);
    for (std::size_t m = 0; m < 32; ++m) {
      const std::size_t lo = b(m), hi = b(m + 1), i = lo + (hi - lo) / 2;
      knots[m] = {xs[i], ys[i]};
    }
    // A curve over too narrow a span of x says little, so the last knot must lie at 1.5 times the
    // first or beyond.
    if (static_cast<float>(knots[31].first) < 1.5f * static_cast<float>(knots[0].first)) return std::nullopt;
    return make_tone(knots);
  }
  return fit_tone_conditional(std::move(pairs));
}

// Groups the pairs by x and takes the median x and median y of each group, so outliers have little
// pull. It repeats the input checks of ToneFit::fit because it can be called directly.
std::optional<pipeline::tone::CameraTone> fit_tone_conditional(std::vector<std::pair<double, double>> pairs) {
  const std::size_t n = pairs.size();
  if (n < 128) return std::nullopt;
  for (const auto& [x, y] : pairs)
    if (!std::isfinite(x) || !(x > 0) || !std::isfinite(y)) return std::nullopt;
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& c) { return a.first < c.first; });
  std::vector<std::pair<double, double>> knots(32);
  std::vector<double> xs, ys;
  for (std::size_t m = 0; m < 32; ++m) {
    const std::size_t lo = m * n / 32, hi = (m + 1) * n / 32;
    xs.clear(), ys.clear();
    for (std::size_t i = lo; i < hi; ++i) xs.push_back(pairs[i].first), ys.push_back(pairs[i].second);
    std::sort(xs.begin(), xs.end());
    std::sort(ys.begin(), ys.end());
    knots[m] = {xs[xs.size() / 2], ys[ys.size() / 2]};
  }
  if (static_cast<float>(knots[0].first) * 1.5f > static_cast<float>(knots[31].first)) return std::nullopt;
  // Pool adjacent violators (unit weights, single precision).
  std::vector<std::pair<float, float>> blocks;  // value, weight
  // Group medians may fall as x rises. Each falling step is merged into its weighted mean,
  // repeatedly, until the values rise or stay level: 0.2, 0.5, 0.3 becomes 0.2, 0.4, 0.4.
  for (const auto& k : knots) {
    blocks.emplace_back(static_cast<float>(k.second), 1.0f);
    while (blocks.size() >= 2 && blocks[blocks.size() - 2].first > blocks.back().first) {
      const auto [q, wq] = blocks.back();
      blocks.pop_back();
      const auto [p, wp] = blocks.back();
      blocks.back() = {(p * wp + q * wq) / (wp + wq), wp + wq};
    }
  }
  pipeline::tone::CameraTone::Knots out{};
  // m runs on across blocks. The weights add up to 32, so every knot gets its block's value and
  // keeps its own x.
  std::size_t m = 0;
  for (const auto& [value, weight] : blocks)
    for (int c = 0; c < static_cast<int>(weight + 0.5f) && m < 32; ++c, ++m)
      out[m] = {static_cast<float>(knots[m].first), value};
  return pipeline::tone::CameraTone::make(out);
}

// Least squares for the matrix M that takes raw colours to preview colours, from the sums G of x
// times x transposed and R of y times x transposed.
std::optional<color::Mat3> fit_matrix(std::span<const SamplePair> pairs) {
  color::Mat3 G, R;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) G[r][c] = 0, R[r][c] = 0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // fit_hue_sat skips the same third, so neither fit sees those pairs.
    if (i % 3 == 0) continue;
    const double La = luma(pairs[i].raw), Lb = luma(pairs[i].preview);
    if (!(La > 0 && Lb > 0)) continue;
    Rgb64 x, y;
    // Dividing by luma removes exposure and tone, leaving the colour alone to be fitted.
    for (int c = 0; c < 3; ++c) x[c] = pairs[i].raw[c] / La, y[c] = pairs[i].preview[c] / Lb;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) G[r][c] += x[r] * x[c], R[r][c] += y[r] * x[c];
  }
  const double det = G.det();
  // Catches an empty set, where G is all zero, and a NaN determinant.
  if (!(std::abs(det) >= 1e-300)) return std::nullopt;
  // Diagonal of the inverse from the cofactors.
  const double i00 = (G[1][1] * G[2][2] - G[1][2] * G[2][1]) / det;
  const double i11 = (G[0][0] * G[2][2] - G[0][2] * G[2][0]) / det;
  const double i22 = (G[0][0] * G[1][1] - G[0][1] * G[1][0]) / det;
  const double trace = G[0][0] + G[1][1] + G[2][2];
  // Trace of G times trace of its inverse: 9 for a multiple of the identity, and huge when the
  // samples hardly differ in colour.
  const double cond = (std::abs(i00) + std::abs(i11) + std::abs(i22)) * trace;
  if (cond > 1e6 || !(trace > 0) || !std::isfinite(cond)) return std::nullopt;
  // Adding lambda to both diagonals pulls M towards the identity, not towards zero. Scaling by the
  // trace keeps the pull equally strong for any number of pairs.
  const double lambda = 1e-4 * trace;
  color::Mat3 Gd = G, Rd = R;
  for (int d = 0; d < 3; ++d) Gd[d][d] += lambda, Rd[d][d] += lambda;
  if (!(std::abs(Gd.det()) >= 1e-300)) return std::nullopt;
  const color::Mat3 M = Rd.mul(Gd.inverse());
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      if (!std::isfinite(M[r][c]) || std::abs(M[r][c]) >= 8) return std::nullopt;
  return M;
}

}  // namespace engine::camera_preview
