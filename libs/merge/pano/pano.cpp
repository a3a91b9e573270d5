#include "merge/pano/pano.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>

#include "base/panic.hpp"
#include "base/parallel.hpp"
#include "merge/align.hpp"
#include "merge/features.hpp"
#include "merge/linalg.hpp"
#include "merge/pano/blend.hpp"
#include "merge/pano/finish.hpp"
#include "raster/blur.hpp"
#include "raster/resample.hpp"

namespace merge::pano {

using project::Projection;

namespace {
constexpr double big = std::numeric_limits<double>::max();
constexpr double degrees = 57.29577951308232;

void widen(double v, double& lo, double& hi) {
  if (std::isnan(v)) return;
  lo = std::min(lo, v);
  hi = std::max(hi, v);
}

std::size_t looked(const std::vector<frame::Frame>& frames, const camera::Cameras& cams) {
  return std::min(frames.size(), cams.size());
}

// sample: the image's bilinear sample at (x, y) as sample_bilinear gives
// it, its four pixels read straight where they all lie inside.
raster::Rgb sample(const raster::Image<raster::Rgb>& im, float x, float y) {
  const float w = static_cast<float>(im.width), h = static_cast<float>(im.height);
  if (!(x >= 0.5f && x < w - 0.5f && y >= 0.5f && y < h - 0.5f)) return im.sample_bilinear(x, y);
  const float fx = x - 0.5f, fy = y - 0.5f;
  const float flx = std::floor(fx), fly = std::floor(fy);
  const float tx = fx - flx, ty = fy - fly;
  const raster::Rgb* r0 = im.pixels.data() + static_cast<std::uint64_t>(fly) * im.width + static_cast<std::uint64_t>(flx);
  const raster::Rgb* r1 = r0 + im.width;
  raster::Rgb out;
  for (std::size_t c = 0; c < 3; ++c) {
    const float top = (r0[1][c] - r0[0][c]) * tx + r0[0][c];
    const float bottom = (r1[1][c] - r1[0][c]) * tx + r1[0][c];
    out[c] = (bottom - top) * ty + top;
  }
  return out;
}
}  // namespace

MergeError too_wide(double horizontal_degrees) {
  char text[64];
  std::snprintf(text, sizeof text, "%.0f", horizontal_degrees);
  return MergeError::incompatible(std::string("the field of view (") + text +
                                  "°) is too wide for a perspective projection");
}

std::array<double, 2> fov(const std::vector<frame::Frame>& frames, const camera::Cameras& cams) {
  double lo_x = big, hi_x = -big, lo_y = big, hi_y = -big;
  for (std::size_t k = 0; k < looked(frames, cams); ++k) {
    if (!cams[k]) continue;
    for (const auto p : project::border_points(static_cast<double>(frames[k].image.width),
                                               static_cast<double>(frames[k].image.height), 16)) {
      const auto d = project::pixel_to_ray(*cams[k], p);
      const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
      if (r < 1e-12) continue;
      widen(std::atan2(d[0], d[2]), lo_x, hi_x);
      widen(std::asin(std::clamp(d[1] / r, -1.0, 1.0)), lo_y, hi_y);
    }
  }
  return {(hi_x - lo_x) * degrees, (hi_y - lo_y) * degrees};
}

std::optional<std::array<double, 4>> bounds(const std::vector<frame::Frame>& frames, const camera::Cameras& cams,
                                            Projection projection, double scale) {
  double lo_x = big, hi_x = -big, lo_y = big, hi_y = -big;
  for (std::size_t k = 0; k < looked(frames, cams); ++k) {
    if (!cams[k]) continue;
    for (const auto p : project::border_points(static_cast<double>(frames[k].image.width),
                                               static_cast<double>(frames[k].image.height), 24)) {
      const auto q = project::ray_to_plane(projection, project::pixel_to_ray(*cams[k], p), scale);
      if (!q) return std::nullopt;
      widen(q->x, lo_x, hi_x);
      widen(q->y, lo_y, hi_y);
    }
  }
  if (!(lo_x < hi_x && lo_y < hi_y)) return std::nullopt;
  return std::array<double, 4>{lo_x, lo_y, hi_x, hi_y};
}

double median(std::vector<double> values) {
  if (values.empty()) return 1.0;
  std::stable_sort(values.begin(), values.end(), linalg::total_less);
  return values[values.size() / 2];
}

Projection choose_projection(const std::vector<frame::Frame>& frames, const camera::Cameras& cams) {
  const auto [h, v] = fov(frames, cams);
  double s = 0.0;
  for (std::size_t k = 0; k < looked(frames, cams); ++k)
    if (cams[k]) s += static_cast<double>(frames[k].image.width) * static_cast<double>(frames[k].image.height);
  s *= 2.5;
  std::vector<double> focals;
  for (const auto& c : cams)
    if (c) focals.push_back(c->focal);
  const double f = median(std::move(focals));
  if (h < 110 && v < 110) {
    const auto b = bounds(frames, cams, Projection::Perspective, f);
    if (b && s > ((*b)[2] - (*b)[0]) * ((*b)[3] - (*b)[1])) return Projection::Perspective;
  }
  return v < 90 ? Projection::Cylindrical : Projection::Spherical;
}

double initial_focal(const std::vector<std::size_t>& component,
                     const std::vector<std::pair<std::uint64_t, std::uint64_t>>& sizes,
                     const std::vector<camera::PairMatch>& pairs, std::optional<double> focal_35mm) {
  auto in = [&](std::size_t k) { return std::binary_search(component.begin(), component.end(), k); };
  std::vector<double> estimates;
  for (const auto& p : pairs) {
    if (!in(p.i) || !in(p.j)) continue;
    const auto hc = camera::centred(p.homography, static_cast<double>(sizes[p.i].first),
                                    static_cast<double>(sizes[p.i].second), static_cast<double>(sizes[p.j].first),
                                    static_cast<double>(sizes[p.j].second));
    const auto f = camera::focals_from_homography(hc.m);
    if (f.ok_i && f.ok_j) estimates.push_back(std::sqrt(f.f_i * f.f_j));
  }
  const auto first = component.front();
  const double s = static_cast<double>(std::max(sizes[first].first, sizes[first].second));
  double f = 1.07 * s;
  if (!estimates.empty()) {
    const double m = median(std::move(estimates));
    if (0.1 * s < m && m < 20 * s) f = m;
  }
  if (focal_35mm && *focal_35mm > 1.0) f = *focal_35mm / 36.0 * s;
  return f;
}

Found find_features(const std::vector<frame::Frame>& frames) {
  const std::size_t n = frames.size();
  Found found;
  found.features.resize(n);
  found.scales.assign(n, 1.0);
  found.work.resize(n);
  base::parallel_for_each(n, [&](std::size_t k) {
    const float l = align::median_luma(frames[k].image, frames[k].clip_level);
    const float gain = 0.18f / std::max(l, 0.000001f);
    auto w = align::work_image(frames[k].image, 1000, gain);
    found.scales[k] = w.scale;
    found.features[k] = features::detect(w.image, 1200);
    found.work[k] = std::move(w.image);
  });
  return found;
}

std::size_t strong_features(const features::Features& f) {
  return static_cast<std::size_t>(std::ranges::count_if(
      f.keypoints, [](const features::Keypoint& k) { return k.response >= kStrongResponse; }));
}

namespace {

// kLiftSigma: the reach (work pixels) over which local contrast is brought
// up; kLiftFloor, the least local deviation divided by, so that a plain
// area's noise is not raised to detail.
constexpr float kLiftSigma = 12.0f;
constexpr float kLiftFloor = 0.002f;

}  // namespace

raster::Image<float> local_contrast(const raster::Image<float>& work) {
  const raster::Image<float> mean = raster::blur::gaussian(work, kLiftSigma);
  raster::Image<float> square = work.map([](float v) { return v * v; });
  square = raster::blur::gaussian(square, kLiftSigma);
  auto out = raster::Image<float>::uninitialized(work.width, work.height);
  for (std::size_t i = 0; i < work.pixels.size(); ++i) {
    const float m = mean.pixels[i];
    const float deviation = std::sqrt(std::max(square.pixels[i] - m * m, 0.0f));
    // Centred on mid-grey, a deviation to a tenth of the range.
    out.pixels[i] = std::clamp(0.5f + 0.1f * (work.pixels[i] - m) / std::max(deviation, kLiftFloor), 0.0f, 1.0f);
  }
  return out;
}

std::expected<Registration, MergeError> register_frames(const std::vector<frame::Frame>& frames,
                                                        const Progress& progress) {
  return register_found(frames, find_features(frames), progress);
}


std::expected<Registration, MergeError> register_found(const std::vector<frame::Frame>& frames, Found found,
                                                       const Progress& progress) {
  const std::size_t n = frames.size();
  if (found.features.size() != n || found.scales.size() != n || found.work.size() != n)
    base::panic("register_found: one Found entry per frame");
  // The frames by their pictures: every pair then draws its fit with the
  // same seed, and every tie falls the same way, whatever the selection's
  // order (photos with the same picture keep the selection's).
  std::vector<std::uint64_t> keys(n);
  base::parallel_for_each(n, [&](std::size_t k) { keys[k] = frame::picture_key(found.work[k]); });
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<features::Features> feats(n);
  std::vector<double> scales(n);
  std::vector<raster::Image<float>> work(n);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sizes(n);
  for (std::size_t k = 0; k < n; ++k) {
    feats[k] = std::move(found.features[order[k]]);
    scales[k] = found.scales[order[k]];
    work[k] = std::move(found.work[order[k]]);
    sizes[k] = {frames[order[k]].image.width, frames[order[k]].image.height};
  }
  found = {};
  // A frame of too little detail to place is one whose features stand
  // barely above the detector's floor.
  std::vector<bool> plain(n);
  for (std::size_t k = 0; k < n; ++k) plain[k] = strong_features(feats[k]) < kFewFeatures;
  // A frame of detail elsewhere whose side is plain (a hazy distance, a
  // sky) may share only that side with the others.
  std::vector<bool> plain_side(n, false);
  for (std::size_t k = 0; k < n; ++k) {
    if (plain[k]) continue;
    const auto w = static_cast<float>(work[k].width);
    const auto h = static_cast<float>(work[k].height);
    std::array<std::size_t, 4> side{0, 0, 0, 0};  // left, right, top, bottom thirds
    for (const features::Keypoint& p : feats[k].keypoints) {
      if (p.response < kStrongResponse) continue;
      side[0] += p.x < w / 3 ? 1 : 0;
      side[1] += p.x >= 2 * w / 3 ? 1 : 0;
      side[2] += p.y < h / 3 ? 1 : 0;
      side[3] += p.y >= 2 * h / 3 ? 1 : 0;
    }
    plain_side[k] = std::ranges::any_of(side, [](std::size_t c) { return c < kFewFeatures / 4; });
  }
  if (!progress(0.2f, "Matching")) return std::unexpected(MergeError::cancelled());
  auto pairs = camera::match_pairs(feats, scales);
  feats.clear();
  // A frame left out is looked for again on smaller work images: the faint
  // detail of a smooth scene matches there.
  for (const std::uint64_t side : {std::uint64_t{500}, std::uint64_t{250}}) {
    if (camera::largest_component(n, pairs).size() == n) break;
    std::vector<features::Features> coarse(n);
    std::vector<double> coarse_scales(n);
    base::parallel_for_each(n, [&](std::size_t k) {
      auto smaller = raster::resample::fit(work[k], side, side, raster::resample::Kernel::Box);
      if (!smaller || smaller->width == 0) return;
      coarse_scales[k] = scales[k] * static_cast<double>(smaller->width) / static_cast<double>(work[k].width);
      coarse[k] = features::detect(*smaller, 1200);
    });
    camera::coarse_look(pairs, coarse, coarse_scales);
  }
  // A frame still left out may share with the others only a part of low
  // contrast (a hazy distance): it is looked for again on work images
  // whose local contrast is brought up, where that faint detail stands as
  // strongly as any.
  if (camera::largest_component(n, pairs).size() < n) {
    std::vector<features::Features> lifted(n);
    base::parallel_for_each(n, [&](std::size_t k) { lifted[k] = features::detect(local_contrast(work[k]), 1200); });
    camera::coarse_look(pairs, lifted, scales);
  }
  camera::refine_matches(pairs, work, scales);
  work.clear();
  const auto component = camera::largest_component(n, pairs);
  std::vector<std::size_t> featureless;
  std::vector<std::size_t> plain_shared;
  for (std::size_t k = 0; k < n; ++k) {
    if (std::binary_search(component.begin(), component.end(), k)) continue;
    if (plain[k]) featureless.push_back(order[k]);
    if (plain_side[k]) plain_shared.push_back(order[k]);
  }
  std::sort(featureless.begin(), featureless.end());
  std::sort(plain_shared.begin(), plain_shared.end());
  if (component.size() < 2) {
    // Said for what it is: photos with too little detail, or views of
    // nothing in common.
    if (featureless.size() + 1 >= n)
      return std::unexpected(MergeError::incompatible("the photos have too few features to be stitched"));
    return std::unexpected(MergeError::incompatible("the photos don't overlap enough to be stitched"));
  }
  if (!progress(0.3f, "Aligning")) return std::unexpected(MergeError::cancelled());
  const double f = initial_focal(component, sizes, pairs, frames[order[component.front()]].metadata.focal_35mm);
  auto cams = camera::initial_cameras(component, sizes, n, pairs, f);
  std::size_t reference = component.front();
  for (const auto k : component)
    if (cams[k]) {
      reference = k;
      break;
    }
  if (!progress(0.35f, "Aligning")) return std::unexpected(MergeError::cancelled());
  auto adjusted = camera::bundle_adjust(cams, pairs, reference, 60);
  camera::straighten(adjusted.cameras);
  camera::Cameras cameras(n);
  for (std::size_t k = 0; k < n; ++k) cameras[order[k]] = std::move(adjusted.cameras[k]);
  return Registration{std::move(cameras), adjusted.rms_before, adjusted.rms_after, std::move(featureless),
                      std::move(plain_shared)};
}

std::uint32_t depth(std::uint64_t w, std::uint64_t h) {
  const double l = std::floor(std::log2(static_cast<double>(std::min(w, h))) - 3.0);
  return static_cast<std::uint32_t>(std::clamp(l, 1.0, 7.0));
}

Geometry geometry(const std::array<double, 4>& b, double f_med, double max_megapixels) {
  const double w = b[2] - b[0], h = b[3] - b[1];
  const double area = w * h;
  const double p = std::min(std::max(max_megapixels, 0.1) * 1e6, 4e8);
  Geometry g;
  g.scale = std::min(1.0, std::sqrt(p / area));
  g.focal = f_med * g.scale;
  g.ox = b[0] * g.scale;
  g.oy = b[1] * g.scale;
  auto to_u = [](double v) { return v > 0 ? static_cast<std::uint64_t>(v) : std::uint64_t{0}; };
  g.width = to_u(std::ceil(w * g.scale) + 1);
  g.height = to_u(std::ceil(h * g.scale) + 1);
  g.levels = depth(g.width, g.height);
  g.unit = std::uint64_t{1} << g.levels;
  g.canvas_width = (g.width + g.unit - 1) / g.unit * g.unit;
  g.canvas_height = (g.height + g.unit - 1) / g.unit * g.unit;
  return g;
}

std::optional<Tile> render_tile(const frame::Frame& frame, const std::optional<camera::Camera>& cam,
                                Projection projection, const Geometry& g) {
  if (!cam) return std::nullopt;
  const double wf = static_cast<double>(frame.image.width), hf = static_cast<double>(frame.image.height);
  double lo_x = big, hi_x = -big, lo_y = big, hi_y = -big;
  for (const auto p : project::border_points(wf, hf, 32)) {
    const auto q = project::ray_to_plane(projection, project::pixel_to_ray(*cam, p), g.focal);
    if (!q) return std::nullopt;
    widen(q->x - g.ox, lo_x, hi_x);
    widen(q->y - g.oy, lo_y, hi_y);
  }
  const double m = 2.0 * static_cast<double>(g.unit);
  const std::uint64_t d = g.unit;
  auto trunc = [](double v) { return static_cast<std::uint64_t>(std::max(v, 0.0)); };
  const std::uint64_t ax = trunc(lo_x - m), ay = trunc(lo_y - m);
  const std::uint64_t x0 = ax - ax % d, y0 = ay - ay % d;
  const std::uint64_t bx = std::min(g.canvas_width, trunc(hi_x + m));
  const std::uint64_t by = std::min(g.canvas_height, trunc(hi_y + m));
  const std::uint64_t x1 = std::min(g.canvas_width, (bx + d - 1) / d * d);
  const std::uint64_t y1 = std::min(g.canvas_height, (by + d - 1) / d * d);
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  Tile t;
  t.x0 = x0;
  t.y0 = y0;
  t.width = x1 - x0;
  t.height = y1 - y0;
  t.pixels.assign(t.width * t.height, raster::Rgb{0, 0, 0});
  t.weight.assign(t.width * t.height, 0.0f);
  std::vector<double> xs(t.width), ys(t.height);
  for (std::uint64_t u = 0; u < t.width; ++u) xs[u] = static_cast<double>(x0 + u) + 0.5 + g.ox;
  for (std::uint64_t v = 0; v < t.height; ++v) ys[v] = static_cast<double>(y0 + v) + 0.5 + g.oy;
  const project::PlaneGrid grid(projection, xs, ys, g.focal);
  // ray_to_pixel of every pixel's ray, worked out in place.
  const auto& r = cam->rotation;
  const double f = cam->focal, cx = cam->center[0], cy = cam->center[1];
  base::parallel_for(t.height, 4, [&](std::size_t va, std::size_t vb) {
    for (std::size_t v = va; v < vb; ++v) {
      for (std::uint64_t u = 0; u < t.width; ++u) {
        const auto d = grid.ray(u, v);
        const double z = (r[2][0] * d[0] + r[2][1] * d[1]) + r[2][2] * d[2];
        if (!(z > 1e-9)) continue;
        const double x = cx + (f * ((r[0][0] * d[0] + r[0][1] * d[1]) + r[0][2] * d[2])) / z;
        const double y = cy + (f * ((r[1][0] * d[0] + r[1][1] * d[1]) + r[1][2] * d[2])) / z;
        if (!(x >= 0 && x <= wf && y >= 0 && y <= hf)) continue;
        const double w = std::max((1 - std::abs(2 * x / wf - 1)) * (1 - std::abs(2 * y / hf - 1)), 0.000001);
        t.weight[v * t.width + u] = static_cast<float>(w);
        t.pixels[v * t.width + u] = sample(frame.image, static_cast<float>(x), static_cast<float>(y));
      }
    }
  });
  return t;
}

void compensate_gains(const std::vector<std::optional<Tile>>& tiles, std::vector<double>& gains,
                      const std::vector<frame::Frame>& frames) {
  const std::size_t n = tiles.size();
  std::vector<double> cnt(n * n, 0.0), mean(n * n, 0.0);
  // Each ordered pair is summed by one task, in its own order.
  base::parallel_for_each(n * n, [&](std::size_t ij) {
    const std::size_t i = ij / n, j = ij % n;
    if (i == j || !tiles[i] || !tiles[j]) return;
    const Tile& a = *tiles[i];
    const Tile& b = *tiles[j];
    const std::uint64_t X0 = std::max(a.x0, b.x0), X1 = std::min(a.x0 + a.width, b.x0 + b.width);
    const std::uint64_t Y0 = std::max(a.y0, b.y0), Y1 = std::min(a.y0 + a.height, b.y0 + b.height);
    if (X1 <= X0 || Y1 <= Y0) return;
    const float ci = 0.95f * frames[i].clip_level, cj = 0.95f * frames[j].clip_level;
    double sum = 0.0;
    std::size_t count = 0;
    for (std::uint64_t y = Y0; y < Y1; y += 2) {
      for (std::uint64_t x = X0; x < X1; x += 2) {
        const std::uint64_t ka = (y - a.y0) * a.width + (x - a.x0), kb = (y - b.y0) * b.width + (x - b.x0);
        if (!(a.weight[ka] > 0 && b.weight[kb] > 0)) continue;
        const auto& pa = a.pixels[ka];
        const auto& pb = b.pixels[kb];
        if (pa[0] >= ci || pa[1] >= ci || pa[2] >= ci || pb[0] >= cj || pb[1] >= cj || pb[2] >= cj) continue;
        sum += 0.25 * static_cast<double>(pa[0]) + 0.6 * static_cast<double>(pa[1]) + 0.15 * static_cast<double>(pa[2]);
        ++count;
      }
    }
    if (count > 50) {
      cnt[i * n + j] = static_cast<double>(count);
      mean[i * n + j] = sum / static_cast<double>(count);
    }
  });
  double total = 0.0, weighted = 0.0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      total += cnt[i * n + j];
      weighted += cnt[i * n + j] * mean[i * n + j] * gains[i];
    }
  if (!(total > 0)) return;
  const double G = weighted / total;
  if (!(G > 0)) return;
  const std::vector<double> g0 = gains;
  const double sigma2 = 0.1 * 0.1;
  std::vector<double> A(n * n, 0.0), b(n, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    if (!tiles[k]) {
      A[k * n + k] = 1;
      b[k] = g0[k];
      continue;
    }
    for (std::size_t l = 0; l < n; ++l) {
      if (l == k || !(cnt[k * n + l] > 0 && cnt[l * n + k] > 0)) continue;
      const double w = 2 * cnt[k * n + l];
      const double dkl = mean[k * n + l] / G, dlk = mean[l * n + k] / G;
      A[k * n + k] += dkl * (w * dkl) / sigma2;
      A[k * n + l] -= dlk * (w * dkl) / sigma2;
      A[k * n + k] += w / (g0[k] * g0[k]);
      b[k] += w / g0[k];
    }
    if (A[k * n + k] == 0.0) {
      A[k * n + k] = 1;
      b[k] = g0[k];
    }
  }
  const auto x = linalg::solve(std::move(A), std::move(b), n);
  if (!x) return;
  for (const double v : *x)
    if (!(std::isfinite(v) && v > 0)) return;
  gains = *x;
}

raster::Pixels<std::uint16_t> seam_labels(const std::vector<std::optional<Tile>>& tiles, std::uint64_t cw,
                                          std::uint64_t ch) {
  raster::Pixels<float> best(cw * ch);
  raster::Pixels<std::uint16_t> label(cw * ch);
  base::parallel_for(ch, 16, [&](std::size_t ya, std::size_t yb) {
    std::fill(best.begin() + static_cast<std::ptrdiff_t>(ya * cw), best.begin() + static_cast<std::ptrdiff_t>(yb * cw), 0.0f);
    std::fill(label.begin() + static_cast<std::ptrdiff_t>(ya * cw), label.begin() + static_cast<std::ptrdiff_t>(yb * cw),
              std::uint16_t{0xFFFF});
  });
  for (std::size_t k = 0; k < tiles.size(); ++k) {
    if (!tiles[k]) continue;
    const Tile& t = *tiles[k];
    // A tile's rows lie on distinct canvas rows.
    base::parallel_for(t.height, 8, [&](std::size_t va, std::size_t vb) {
      for (std::uint64_t v = va; v < vb; ++v)
        for (std::uint64_t u = 0; u < t.width; ++u) {
          const std::uint64_t c = (t.y0 + v) * cw + t.x0 + u;
          const float w = t.weight[v * t.width + u];
          if (w > best[c]) {
            best[c] = w;
            label[c] = static_cast<std::uint16_t>(k);
          }
        }
    });
  }
  return label;
}

std::vector<std::size_t> folded(const std::vector<frame::Frame>& frames, const camera::Cameras& cameras) {
  std::vector<std::size_t> out;
  for (std::size_t j = 0; j < looked(frames, cameras); ++j) {
    if (!cameras[j]) continue;
    for (std::size_t i = 0; i < j; ++i) {
      if (!cameras[i]) continue;
      const double width = std::min(2.0 * std::atan(static_cast<double>(frames[i].image.width) / 2.0 / cameras[i]->focal),
                                    2.0 * std::atan(static_cast<double>(frames[j].image.width) / 2.0 / cameras[j]->focal));
      // The angle between the two cameras' turns.
      double trace = 0.0;
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) trace += cameras[i]->rotation[a][b] * cameras[j]->rotation[a][b];
      const double apart = std::acos(std::clamp((trace - 1.0) / 2.0, -1.0, 1.0));
      if (apart < kFoldedShare * width) {
        out.push_back(j);
        break;
      }
    }
  }
  return out;
}

camera::Cameras scaled_to(const camera::Cameras& cameras, const std::vector<frame::Frame>& placed,
                          const std::vector<frame::Frame>& frames) {
  camera::Cameras out = cameras;
  for (std::size_t k = 0; k < out.size() && k < placed.size() && k < frames.size(); ++k) {
    if (!out[k] || placed[k].image.width == 0) continue;
    const double s = static_cast<double>(frames[k].image.width) / static_cast<double>(placed[k].image.width);
    out[k]->focal *= s;
    out[k]->center = {static_cast<double>(frames[k].image.width) / 2.0,
                      static_cast<double>(frames[k].image.height) / 2.0};
  }
  return out;
}

std::expected<PanoResult, MergeError> stitch(std::vector<frame::Frame> frames, const PanoOptions& options,
                                             const Progress& progress, std::vector<frame::Frame> placing) {
  // The frames are ours from here on and go when the call returns.
  std::vector<frame::Frame> fr = std::move(frames);
  std::vector<frame::Frame> small = std::move(placing);
  const std::size_t n = fr.size();
  if (n < 2) return std::unexpected(MergeError::too_few(n, 2));
  if (n > max_frames) return std::unexpected(MergeError::incompatible("a panorama can join at most 65534 photos"));
  if (!small.empty() && small.size() != n) base::panic("stitch: one placing frame per frame");
  if (!progress(0.01f, "Finding features")) return std::unexpected(MergeError::cancelled());
  const std::vector<frame::Frame>& placed = small.empty() ? fr : small;
  auto reg = register_frames(placed, progress);
  if (!reg) return std::unexpected(reg.error());
  PanoResult out;
  out.cameras = std::move(reg->cameras);
  out.rms_before = reg->rms_before;
  out.rms_px = reg->rms_after;
  out.featureless = std::move(reg->featureless);
  out.plain_shared = std::move(reg->plain_shared);
  for (std::size_t k = 0; k < n; ++k)
    if (out.cameras[k]) out.used.push_back(k);
  out.folded = folded(placed, out.cameras);
  const std::size_t ref = out.used.front();
  out.fov = fov(placed, out.cameras);
  out.projection =
      options.projection == Projection::Auto ? choose_projection(placed, out.cameras) : options.projection;
  if (!small.empty()) {
    // The reprojection errors in the frames' pixels, as the reference
    // frame's scale gives them.
    const double s = small[ref].image.width
                         ? static_cast<double>(fr[ref].image.width) / static_cast<double>(small[ref].image.width)
                         : 1.0;
    out.rms_before *= s;
    out.rms_px *= s;
    out.cameras = scaled_to(out.cameras, small, fr);
    small.clear();
  }
  std::vector<double> focals;
  for (const auto k : out.used) focals.push_back(out.cameras[k]->focal);
  const double f_med = median(std::move(focals));
  const auto b = bounds(fr, out.cameras, out.projection, f_med);
  if (!b) return std::unexpected(too_wide(out.fov[0]));
  if (out.projection == Projection::Perspective) {
    double pixels = 0.0;
    for (const auto k : out.used)
      pixels += static_cast<double>(fr[k].image.width) * static_cast<double>(fr[k].image.height);
    if (((*b)[2] - (*b)[0]) * ((*b)[3] - (*b)[1]) > 12 * pixels) return std::unexpected(too_wide(out.fov[0]));
  }
  const Geometry g = geometry(*b, f_med, options.max_megapixels);
  out.focal = g.focal;
  out.origin = {g.ox, g.oy};
  if (!progress(0.45f, "Projecting")) return std::unexpected(MergeError::cancelled());
  out.gains.assign(n, 1.0);
  for (std::size_t k = 0; k < n; ++k)
    if (fr[ref].exposure && fr[k].exposure) out.gains[k] = std::exp2(*fr[ref].exposure - *fr[k].exposure);
  std::vector<std::optional<Tile>> tiles(n);
  base::parallel_for_each(n, [&](std::size_t k) {
    tiles[k] = render_tile(fr[k], out.cameras[k], out.projection, g);
    // A frame's pixels are no longer needed once its tile exists.
    fr[k].image = raster::Image<raster::Rgb>{};
  });
  if (!progress(0.6f, "Exposure compensation")) return std::unexpected(MergeError::cancelled());
  compensate_gains(tiles, out.gains, fr);
  const auto label = seam_labels(tiles, g.canvas_width, g.canvas_height);
  if (!progress(0.7f, "Blending")) return std::unexpected(MergeError::cancelled());
  blend::Blender blender(g.canvas_width, g.canvas_height, g.levels);
  for (std::size_t k = 0; k < n; ++k) {
    if (tiles[k]) {
      const Tile& t = *tiles[k];
      auto colour = blend::Buf::blank(t.width, t.height, 3);
      auto mask = blend::Buf::blank(t.width, t.height, 1);
      const auto gk = static_cast<float>(out.gains[k]);
      base::parallel_for(t.height, 4, [&](std::size_t va, std::size_t vb) {
        for (std::uint64_t v = va; v < vb; ++v)
          for (std::uint64_t u = 0; u < t.width; ++u) {
            const std::uint64_t i = v * t.width + u;
            const bool covered = t.weight[i] > 0;
            for (int c = 0; c < 3; ++c)
              colour.data[i * 3 + c] = covered ? std::log(std::max(t.pixels[i][c] * gk, 0.000001f)) : 0.0f;
            mask.data[i] = label[(t.y0 + v) * g.canvas_width + t.x0 + u] == k ? 1.0f : 0.0f;
          }
      });
      blend::push_pull(colour, t.weight);
      blender.add(t.x0, t.y0, std::move(colour), std::move(mask));
    }
    const float frac = std::min(1.0f, 0.7f + 0.2f * static_cast<float>(k + 1) / static_cast<float>(n));
    if (!progress(frac, "Blending")) return std::unexpected(MergeError::cancelled());
    tiles[k].reset();
  }
  const auto blended = std::move(blender).finish();
  raster::Image<raster::Rgb> image{raster::Pixels<raster::Rgb>(g.width * g.height), g.width, g.height};
  raster::Image<float> coverage{raster::Pixels<float>(g.width * g.height), g.width, g.height};
  base::parallel_for(g.height, 4, [&](std::size_t ya, std::size_t yb) {
    for (std::uint64_t y = ya; y < yb; ++y)
      for (std::uint64_t x = 0; x < g.width; ++x) {
        const std::uint64_t c = y * g.canvas_width + x;
        raster::Rgb& p = image.pixels[y * g.width + x];
        // Pixels that no frame owns stay black, uncovered.
        const bool owned = label[c] != 0xFFFF;
        for (int ch = 0; ch < 3; ++ch) p[ch] = owned ? std::exp(blended.data[c * 3 + ch]) : 0.0f;
        coverage.pixels[y * g.width + x] = owned ? 1.0f : 0.0f;
      }
  });
  if (!progress(0.92f, "Finishing")) return std::unexpected(MergeError::cancelled());
  // Without a warp the picture goes on as it is, uncopied.
  auto [warped, cov] = options.boundary_warp > 0
                           ? finish::boundary_warp(image, coverage, options.boundary_warp / 100.0)
                           : std::pair{std::move(image), std::move(coverage)};
  if (options.auto_crop) {
    if (const auto r = finish::auto_crop(cov)) {
      const auto W = static_cast<double>(g.width), H = static_cast<double>(g.height);
      out.crop = std::array<double, 4>{static_cast<double>((*r)[0]) / W, static_cast<double>((*r)[1]) / H,
                                       static_cast<double>((*r)[2]) / W, static_cast<double>((*r)[3]) / H};
    }
  }
  if (options.fill_edges) warped = finish::fill_edges(warped, std::vector<float>(cov.pixels.begin(), cov.pixels.end()));
  out.image = std::move(warped);
  out.coverage = std::move(cov);
  out.color = fr[ref].frame_color.clone();
  out.meta = fr[ref].metadata;
  out.baseline_exposure = fr[ref].baseline_exposure;
  out.raw = fr[ref].from_raw;
  return out;
}

}  // namespace merge::pano
