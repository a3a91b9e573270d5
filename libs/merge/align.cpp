#include "merge/align.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "base/parallel.hpp"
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

float clipped_work_level(float clip_level, float gain) {
  const float y = clip_level * gain;
  // Where the work image itself saturates first, it does so at one level
  // of the scene in every frame brought to it: nothing is clipped then.
  if (!(y < 1.0f)) return std::numeric_limits<float>::infinity();
  // A little below the clipped value itself, for a reduced pixel that is
  // mostly clipped.
  return 0.98f * std::pow(std::max(y, 0.0f), 0.45454544f);
}

void drop_near_clipping(features::Features& features, const raster::Image<float>& work, float clipped) {
  const std::uint64_t w = work.width;
  const std::uint64_t h = work.height;
  if (w == 0 || h == 0) return;
  // Counts of clipped pixels above and left of each place.
  std::vector<std::uint32_t> sums((w + 1) * (h + 1), 0);
  for (std::uint64_t y = 0; y < h; ++y) {
    std::uint32_t row = 0;
    for (std::uint64_t x = 0; x < w; ++x) {
      row += work.pixels[y * w + x] >= clipped ? 1u : 0u;
      sums[(y + 1) * (w + 1) + x + 1] = sums[y * (w + 1) + x + 1] + row;
    }
  }
  auto clipped_near = [&](const features::Keypoint& k) {
    const double reach = 6.0 * static_cast<double>(1u << k.level);
    auto at = [](double v, std::uint64_t n) {
      return static_cast<std::uint64_t>(std::clamp(v, 0.0, static_cast<double>(n)));
    };
    const std::uint64_t x0 = at(std::floor(k.x - reach), w), x1 = at(std::ceil(k.x + reach), w);
    const std::uint64_t y0 = at(std::floor(k.y - reach), h), y1 = at(std::ceil(k.y + reach), h);
    const std::uint64_t stride = w + 1;
    return sums[y1 * stride + x1] + sums[y0 * stride + x0] > sums[y0 * stride + x1] + sums[y1 * stride + x0];
  };
  std::size_t kept = 0;
  for (std::size_t i = 0; i < features.keypoints.size(); ++i) {
    if (clipped_near(features.keypoints[i])) continue;
    features.keypoints[kept] = features.keypoints[i];
    features.descriptors[kept] = features.descriptors[i];
    ++kept;
  }
  features.keypoints.resize(kept);
  features.descriptors.resize(kept);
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

namespace {

// kStill, kStillRms: the share of a fit's inliers standing still must
// explain, and how much further (work pixels, root mean square) they may
// lie from where they stand than from the fit, for a frame to be taken
// as not moved.
constexpr double kStill = 0.9;
constexpr double kStillRms = 0.25;
// kFewInliers: below it, a fit explaining fewer than half the matches is
// taken for chance.
constexpr std::size_t kFewInliers = 20;

}  // namespace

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
    // A fit to a few of few matches is chance: of frames stops apart whose
    // features hardly match, it moves a frame that did not move.
    const bool chance = fit && fit->inliers.size() < kFewInliers && 2 * fit->inliers.size() < src.size();
    if (fit && !chance && plausible(fit->homography, w, h, 0.12)) {
      counts[r] = fit->inliers.size();
      fits[r] = std::move(fit);
    }
  }
  Alignment out;
  if (const auto chosen = choose(counts)) {
    const std::size_t r = *chosen;
    // Frames that did not move (a tripod's bracket): where standing still
    // explains nearly all the matches the model chosen does, about as
    // closely, the frame is in register as it is; a fit to the few matches
    // of frames stops apart would move it a fraction of a pixel and blur it
    // for nothing.
    std::size_t still = 0;
    for (std::size_t k = 0; k < src.size(); ++k) still += src[k].dist(dst[k]) <= 1.5 ? 1 : 0;
    double unmoved = 0.0;
    for (const std::size_t k : fits[r]->inliers) unmoved += src[k].dist(dst[k]) * src[k].dist(dst[k]);
    unmoved = std::sqrt(unmoved / static_cast<double>(std::max<std::size_t>(1, fits[r]->inliers.size())));
    if (static_cast<double>(still) >= kStill * static_cast<double>(*counts[r]) && unmoved <= fits[r]->rms + kStillRms) {
      out.model = "translation";
      out.inliers = still;
      out.rms = unmoved / scale;
      return out;
    }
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

namespace {

// lowest_row: the lowest source row a bilinear sample of output row y can
// read. Along a row a homography's y is monotonic where its denominator
// keeps its sign, so the row's ends bound it; a row across the horizon
// (a sign change or a non-finite end) may read from row 0.
std::int64_t lowest_row(const Homography& h, double y, double width) {
  const auto& m = h.m;
  const double d0 = m[6] * 0.5 + m[7] * y + m[8];
  const double d1 = m[6] * (width - 0.5) + m[7] * y + m[8];
  if (!(d0 * d1 > 0.0)) return 0;
  const geom::Point a = h.apply(0.5, y);
  const geom::Point b = h.apply(width - 0.5, y);
  const double v = std::min(a.y, b.y);
  if (!std::isfinite(v)) return 0;
  // Float rounding of the sample position and the bilinear neighbour: a
  // margin of two rows.
  return static_cast<std::int64_t>(std::floor(std::max(v, -4.0))) - 2;
}

}  // namespace

std::vector<bool> warp_in_place(raster::Image<raster::Rgb>& image, const Homography& h) {
  const std::uint64_t W = image.width;
  const std::uint64_t H = image.height;
  const std::size_t n = image.pixels.size();
  if (h == Homography::identity() || n == 0) return std::vector<bool>(n, true);
  // lowest[y]: the lowest source row any output row from y on reads.
  std::vector<std::int64_t> lowest(H + 1, static_cast<std::int64_t>(H));
  for (std::uint64_t y = H; y-- > 0;)
    lowest[y] = std::min(lowest[y + 1], lowest_row(h, static_cast<double>(y) + 0.5, static_cast<double>(W)));
  constexpr std::uint64_t kBand = 32;
  std::vector<raster::Rgb> band(std::min<std::uint64_t>(kBand, H) * W);
  std::vector<std::vector<raster::Rgb>> kept(H);  // source rows already overwritten, still to be read
  std::vector<std::uint8_t> valid(n, 0);
  const float fw = static_cast<float>(W);
  const float fh = static_cast<float>(H);
  const auto wi = static_cast<std::int64_t>(W);
  const auto hi = static_cast<std::int64_t>(H);
  for (std::uint64_t y0 = 0; y0 < H; y0 += kBand) {
    const std::uint64_t y1 = std::min(H, y0 + kBand);
    // Rows below y0 come from the kept rows, the others from the image.
    auto row_of = [&](std::int64_t r) -> const raster::Rgb* {
      const auto cy = static_cast<std::uint64_t>(std::clamp<std::int64_t>(r, 0, hi - 1));
      return cy < y0 ? kept[cy].data() : image.pixels.data() + cy * W;
    };
    base::parallel_for(y1 - y0, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) {
        const std::uint64_t y = y0 + k;
        raster::Rgb* out = band.data() + k * W;
        for (std::uint64_t x = 0; x < W; ++x) {
          out[x] = raster::Rgb{0, 0, 0};
          const geom::Point p = h.apply(static_cast<double>(x) + 0.5, static_cast<double>(y) + 0.5);
          const auto u = static_cast<float>(p.x);
          const auto v = static_cast<float>(p.y);
          if (!(u >= 0.0f && v >= 0.0f && u <= fw && v <= fh)) continue;
          // raster::Image::sample_bilinear, reading through row_of.
          const float fx = std::clamp(u, -1.0f, fw + 1.0f) - 0.5f;
          const float fy = std::clamp(v, -1.0f, fh + 1.0f) - 0.5f;
          const float flx = std::floor(fx);
          const float fly = std::floor(fy);
          const auto ix = static_cast<std::int64_t>(flx);
          const auto iy = static_cast<std::int64_t>(fly);
          const float tx = fx - flx;
          const float ty = fy - fly;
          const raster::Rgb* top = row_of(iy);
          const raster::Rgb* bot = row_of(iy + 1);
          const auto x0 = static_cast<std::size_t>(std::clamp<std::int64_t>(ix, 0, wi - 1));
          const auto x1 = static_cast<std::size_t>(std::clamp<std::int64_t>(ix + 1, 0, wi - 1));
          const raster::Rgb &p00 = top[x0], &p10 = top[x1], &p01 = bot[x0], &p11 = bot[x1];
          for (std::size_t c = 0; c < 3; ++c) {
            const float t = (p10[c] - p00[c]) * tx + p00[c];
            const float b = (p11[c] - p01[c]) * tx + p01[c];
            out[x][c] = (b - t) * ty + t;
          }
          valid[y * W + x] = 1;
        }
      }
    });
    // Keep the band's source rows that later bands read, let go of those
    // no later band reads, then write the band over its rows.
    const std::int64_t still = lowest[y1];
    for (std::uint64_t r = y0; r < y1; ++r) {
      if (static_cast<std::int64_t>(r) >= still && y1 < H)
        kept[r].assign(image.pixels.data() + r * W, image.pixels.data() + (r + 1) * W);
    }
    for (std::uint64_t r = 0; r < y0 && static_cast<std::int64_t>(r) < still; ++r) {
      if (!kept[r].empty()) std::vector<raster::Rgb>().swap(kept[r]);
    }
    std::copy(band.begin(), band.begin() + static_cast<std::ptrdiff_t>((y1 - y0) * W), image.pixels.data() + y0 * W);
  }
  return std::vector<bool>(valid.begin(), valid.end());
}

}  // namespace merge::align
