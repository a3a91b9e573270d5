#include "merge/align.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "merge/features.hpp"
#include "merge/ransac.hpp"
#include "raster/resample.hpp"

namespace merge::align {

using geom::homography::Homography;

float channel_max(const raster::Rgb& p) {
  float m = std::numeric_limits<float>::quiet_NaN();
  for (float v : p) {
    if (std::isnan(v)) continue;
    if (std::isnan(m) || v > m) m = v;
  }
  return m;
}

WorkImage work_image(const raster::Image<raster::Rgb>& image, std::uint64_t largest, float gain) {
  raster::Image<raster::Rgb> small;
  const raster::Image<raster::Rgb>* src = &image;
  if (largest < std::max(image.width, image.height)) {
    auto r = raster::resample::fit(image, largest, largest, raster::resample::Kernel::Box);
    if (r) {
      small = std::move(*r);
      src = &small;
    }
  }
  WorkImage out;
  out.image = src->map([gain](const raster::Rgb& p) {
    float y = ((0.25f * p[0] + 0.6f * p[1]) + 0.15f * p[2]) * gain;
    // A NaN luminance reads as black, so that it never reaches the detector.
    if (std::isnan(y) || y < 0.0f) y = 0.0f;
    if (y > 1.0f) y = 1.0f;
    return std::pow(y, 0.45454544f);
  });
  out.scale = image.width == 0 ? 1.0 : static_cast<double>(out.image.width) / static_cast<double>(image.width);
  return out;
}

float median_luma(const raster::Image<raster::Rgb>& image, float clip_level) {
  const std::size_t count = image.pixels.size();
  const std::size_t step = std::max<std::size_t>(count / 100000, 1);
  std::vector<float> values;
  values.reserve(count / step + 1);
  const float limit = 0.98f * clip_level;
  for (std::size_t i = 0; i < count; i += step) {
    const raster::Rgb& p = image.pixels[i];
    const float m = channel_max(p);
    if (!(limit > m)) continue;
    const float l = 0.25f * p[0] + 0.6f * p[1] + 0.15f * p[2];
    if (!std::isfinite(l)) continue;
    values.push_back(l);
  }
  if (values.empty()) return clip_level;
  std::sort(values.begin(), values.end(), features::total_less_f);
  return std::max(values[values.size() / 2], 1e-6f);
}

bool plausible(const Homography& h, double w, double ht, double fraction) {
  const std::array<geom::Point, 4> corners{{{0, 0}, {w, 0}, {w, ht}, {0, ht}}};
  std::array<geom::Point, 4> mapped;
  const double limit = fraction * std::sqrt(w * w + ht * ht);
  for (std::size_t i = 0; i < 4; ++i) {
    mapped[i] = h.apply(corners[i].x, corners[i].y);
    if (!std::isfinite(mapped[i].x) || !std::isfinite(mapped[i].y)) return false;
    if (mapped[i].dist(corners[i]) > limit) return false;
  }
  double a = 0.0;
  for (std::size_t k = 0; k < 4; ++k) {
    const geom::Point& p = mapped[k];
    const geom::Point& q = mapped[(k + 1) % 4];
    a += p.x * q.y - p.y * q.x;
  }
  a = std::fabs(a) / 2.0;
  const double ratio = a / (w * ht);
  return ratio >= 0.8 && ratio < 1.25;
}

std::optional<std::size_t> choose(const std::array<std::optional<std::size_t>, 3>& inliers) {
  std::size_t best = 0;
  for (const auto& n : inliers) {
    if (n) best = std::max(best, *n);
  }
  for (std::size_t r = 0; r < inliers.size(); ++r) {
    if (inliers[r] && static_cast<double>(*inliers[r]) >= 0.97 * static_cast<double>(best)) return r;
  }
  return std::nullopt;
}

Alignment align_pair(const features::Features& reference, const features::Features& frame, std::uint64_t width,
                     std::uint64_t height, std::uint64_t seed, double scale) {
  const auto matches = features::match_features(reference, frame, 0.8f);
  std::vector<geom::Point> src;
  std::vector<geom::Point> dst;
  src.reserve(matches.size());
  dst.reserve(matches.size());
  for (const auto& [i, j] : matches) {
    src.push_back({reference.keypoints[i].x, reference.keypoints[i].y});
    dst.push_back({frame.keypoints[j].x, frame.keypoints[j].y});
  }
  const double w = static_cast<double>(width) * scale;
  const double h = static_cast<double>(height) * scale;
  struct Row {
    const char* name;
    ransac::Model kind;
    std::size_t min_inliers;
  };
  static constexpr std::array<Row, 3> kRows{{{"translation", ransac::Model::Translation, 5},
                                             {"similarity", ransac::Model::Similarity, 8},
                                             {"homography", ransac::Model::Homography, 16}}};
  std::array<std::optional<ransac::Fit>, 3> fits;
  std::array<std::optional<std::size_t>, 3> counts;
  for (std::size_t r = 0; r < kRows.size(); ++r) {
    auto fit = ransac::ransac(kRows[r].kind, src, dst, 1.5, kRows[r].min_inliers, seed);
    if (fit && plausible(fit->homography, w, h, 0.12)) {
      counts[r] = fit->inliers.size();
      fits[r] = std::move(fit);
    }
  }
  Alignment out;
  if (const auto chosen = choose(counts)) {
    const std::size_t r = *chosen;
    Homography m = fits[r]->homography;
    m.m[2] /= scale;
    m.m[5] /= scale;
    m.m[6] *= scale;
    m.m[7] *= scale;
    out.model = kRows[r].name;
    out.homography = m;
    out.inliers = fits[r]->inliers.size();
    out.rms = fits[r]->rms / scale;
  }
  return out;
}

Warped warp(const raster::Image<raster::Rgb>& image, const Homography& h) {
  Warped out;
  const std::size_t n = image.pixels.size();
  if (h == Homography::identity()) {
    out.image = image;
    out.mask.assign(n, true);
    return out;
  }
  out.image = raster::Image<raster::Rgb>::filled(image.width, image.height, raster::Rgb{0, 0, 0});
  // One byte per pixel while rows are written in parallel (std::vector<bool>
  // packs bits that neighbouring rows would share).
  std::vector<std::uint8_t> valid(n, 0);
  const float fw = static_cast<float>(image.width);
  const float fh = static_cast<float>(image.height);
  raster::par_rows(out.image.pixels, image.width, [&](std::uint64_t y, std::span<raster::Rgb> row) {
    for (std::size_t x = 0; x < row.size(); ++x) {
      const geom::Point p = h.apply(static_cast<double>(x) + 0.5, static_cast<double>(y) + 0.5);
      const auto u = static_cast<float>(p.x);
      const auto v = static_cast<float>(p.y);
      if (!(u >= 0.0f && v >= 0.0f && u <= fw && v <= fh)) continue;
      row[x] = image.sample_bilinear(u, v);
      valid[y * image.width + x] = 1;
    }
  });
  out.mask.assign(valid.begin(), valid.end());
  return out;
}

}  // namespace merge::align
