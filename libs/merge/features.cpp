#include "merge/features.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

#include "base/parallel.hpp"
#include "raster/blur.hpp"
#include "raster/resample.hpp"

namespace merge::features {

namespace {

constexpr std::int64_t kMargin = 22;

std::int32_t total_key_f(float v) {
  const auto bits = std::bit_cast<std::int32_t>(v);
  return bits < 0 ? bits ^ std::numeric_limits<std::int32_t>::max() : bits;
}

struct LevelResult {
  std::vector<Keypoint> keypoints;
  std::vector<Descriptor> descriptors;
};

LevelResult describe_level(const raster::Image<float>& level, std::uint8_t index) {
  LevelResult out;
  const std::vector<Candidate> cands = harris(level);
  if (cands.empty()) return out;
  const raster::Image<float> o = raster::blur::gaussian(level, 4.5f);
  const auto [gox, goy] = gradients(o);
  const raster::Image<float> d = raster::blur::gaussian(level, 2.5f);
  const float w = static_cast<float>(level.width);
  const float h = static_cast<float>(level.height);
  for (const Candidate& c : cands) {
    const std::uint64_t xi = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::floor(c.x)), level.width - 1);
    const std::uint64_t yi = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::floor(c.y)), level.height - 1);
    const float theta = std::atan2(goy.get(xi, yi), gox.get(xi, yi));
    const float ct = std::cos(theta);
    const float st = std::sin(theta);
    Descriptor desc{};
    bool inside = true;
    for (int i = 0; i < 8 && inside; ++i) {
      for (int j = 0; j < 8; ++j) {
        const float u = (static_cast<float>(j) - 3.5f) * 5.0f;
        const float v = (static_cast<float>(i) - 3.5f) * 5.0f;
        const float px = c.x + u * ct - v * st;
        const float py = c.y + u * st + v * ct;  // as grid_point
        if (px < 0.5f || px > w - 0.5f || py < 0.5f || py > h - 0.5f) {
          inside = false;
          break;
        }
        const float sx = px - 0.5f;
        const float sy = py - 0.5f;
        const float fx0 = std::floor(sx);
        const float fy0 = std::floor(sy);
        const float fx = sx - fx0;
        const float fy = sy - fy0;
        const auto x0 = static_cast<std::int64_t>(fx0);
        const auto y0 = static_cast<std::int64_t>(fy0);
        const float p00 = d.get_clamped(x0, y0);
        const float p10 = d.get_clamped(x0 + 1, y0);
        const float p01 = d.get_clamped(x0, y0 + 1);
        const float p11 = d.get_clamped(x0 + 1, y0 + 1);
        const float top = p00 + (p10 - p00) * fx;
        const float bottom = p01 + (p11 - p01) * fx;
        desc[static_cast<std::size_t>(i * 8 + j)] = top + (bottom - top) * fy;
      }
    }
    if (!inside) continue;
    float sum = 0.0f;
    for (float v : desc) sum += v;
    const float m = sum * (1.0f / 64.0f);
    float ss = 0.0f;
    for (float v : desc) ss += (v - m) * (v - m);
    const float s = ss * (1.0f / 64.0f);
    if (!(s >= 1e-10f)) continue;
    const float inv = 1.0f / std::sqrt(s);
    for (float& v : desc) v = (v - m) * inv;
    const auto [bx, by] = to_base(c.x, c.y, index);
    out.keypoints.push_back(Keypoint{bx, by, theta, c.response, index});
    out.descriptors.push_back(desc);
  }
  return out;
}

}  // namespace

bool total_less_f(float a, float b) { return total_key_f(a) < total_key_f(b); }

std::pair<float, float> grid_point(float cx, float cy, float theta, int i, int j) {
  const float ct = std::cos(theta);
  const float st = std::sin(theta);
  const float u = (static_cast<float>(j) - 3.5f) * 5.0f;
  const float v = (static_cast<float>(i) - 3.5f) * 5.0f;
  return {cx + u * ct - v * st, cy + u * st + v * ct};
}

std::pair<raster::Image<float>, raster::Image<float>> gradients(const raster::Image<float>& image) {
  const auto w = static_cast<std::int64_t>(image.width);
  const auto h = static_cast<std::int64_t>(image.height);
  auto gx = raster::Image<float>::from_fn(image.width, image.height, [&](std::uint64_t x, std::uint64_t y) {
    const auto ix = static_cast<std::int64_t>(x);
    const auto iy = static_cast<std::int64_t>(y);
    return (image.get_clamped(std::min(ix + 1, w - 1), iy) - image.get_clamped(std::max<std::int64_t>(ix - 1, 0), iy)) *
           0.5f;
  });
  auto gy = raster::Image<float>::from_fn(image.width, image.height, [&](std::uint64_t x, std::uint64_t y) {
    const auto ix = static_cast<std::int64_t>(x);
    const auto iy = static_cast<std::int64_t>(y);
    return (image.get_clamped(ix, std::min(iy + 1, h - 1)) - image.get_clamped(ix, std::max<std::int64_t>(iy - 1, 0))) *
           0.5f;
  });
  return {std::move(gx), std::move(gy)};
}

std::vector<Candidate> harris(const raster::Image<float>& level) {
  if (level.width < 24 || level.height < 24) return {};
  const raster::Image<float> b = raster::blur::gaussian(level, 1.0f);
  const auto [gx, gy] = gradients(b);
  const raster::Image<float> sxx = raster::blur::gaussian(gx.zip_map(gx, [](float a, float c) { return a * c; }), 1.5f);
  const raster::Image<float> syy = raster::blur::gaussian(gy.zip_map(gy, [](float a, float c) { return a * c; }), 1.5f);
  const raster::Image<float> sxy = raster::blur::gaussian(gx.zip_map(gy, [](float a, float c) { return a * c; }), 1.5f);
  raster::Image<float> r = raster::Image<float>::uninitialized(level.width, level.height);
  for (std::size_t i = 0; i < r.pixels.size(); ++i) {
    const float tr = sxx.pixels[i] + syy.pixels[i];
    r.pixels[i] = tr > 1e-12f ? (sxx.pixels[i] * syy.pixels[i] - sxy.pixels[i] * sxy.pixels[i]) / tr : 0.0f;
  }
  std::vector<float> samples;
  samples.reserve(r.pixels.size() / 7 + 1);
  for (std::size_t i = 0; i < r.pixels.size(); i += 7) samples.push_back(r.pixels[i]);
  std::sort(samples.begin(), samples.end(), [](float a, float c) { return total_less_f(c, a); });
  const float threshold = std::max(0.01f * samples[samples.size() / 200], 1e-7f);

  return corners(r, threshold);
}

std::vector<Candidate> corners(const raster::Image<float>& r, float threshold) {
  const auto w = static_cast<std::int64_t>(r.width);
  const auto h = static_cast<std::int64_t>(r.height);
  std::vector<Candidate> out;
  if (w - kMargin <= kMargin || h - kMargin <= kMargin) return out;
  const auto rows = static_cast<std::size_t>(h - 2 * kMargin);
  std::vector<std::vector<Candidate>> per_row(rows);
  auto R = [&](std::int64_t x, std::int64_t y) { return r.pixels[static_cast<std::size_t>(y * w + x)]; };
  base::parallel_for(rows, 8, [&](std::size_t begin, std::size_t end) {
    for (std::size_t ri = begin; ri < end; ++ri) {
      const std::int64_t y = static_cast<std::int64_t>(ri) + kMargin;
      for (std::int64_t x = kMargin; x < w - kMargin; ++x) {
        const float g = R(x, y);
        if (!(g > threshold)) continue;
        if (!(g > R(x - 1, y - 1) && g > R(x, y - 1) && g > R(x + 1, y - 1) && g > R(x - 1, y))) continue;
        if (!(g >= R(x + 1, y) && g >= R(x - 1, y + 1) && g >= R(x, y + 1) && g >= R(x + 1, y + 1))) continue;
        auto offset = [g](float l, float rr) {
          const float a = l - 2.0f * g + rr;
          if (std::fabs(a) > 1e-12f) return std::clamp((l - rr) * 0.5f / a, -0.5f, 0.5f);
          return 0.0f;
        };
        const float dx = offset(R(x - 1, y), R(x + 1, y));
        const float dy = offset(R(x, y - 1), R(x, y + 1));
        per_row[ri].push_back(Candidate{static_cast<float>(x) + 0.5f + dx, static_cast<float>(y) + 0.5f + dy, g});
      }
    }
  });
  for (auto& row : per_row) out.insert(out.end(), row.begin(), row.end());
  return out;
}

std::vector<std::size_t> anms(const std::vector<Keypoint>& ranked, std::size_t n) {
  const std::size_t count = ranked.size();
  std::vector<double> radius(count, std::numeric_limits<double>::infinity());
  base::parallel_for(count, 64, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      double best = std::numeric_limits<double>::infinity();
      const float limit = ranked[i].response;
      for (std::size_t k = 0; k < i; ++k) {
        if (!(limit < 0.9f * ranked[k].response)) continue;
        const double dx = static_cast<double>(ranked[i].x) - static_cast<double>(ranked[k].x);
        const double dy = static_cast<double>(ranked[i].y) - static_cast<double>(ranked[k].y);
        best = std::min(best, dx * dx + dy * dy);
      }
      radius[i] = best;
    }
  });
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return radius[a] > radius[b]; });
  if (order.size() > n) order.resize(n);
  return order;
}

Features detect(const raster::Image<float>& image, std::size_t max_features) {
  Features out;
  if (max_features == 0) return out;
  std::vector<raster::Image<float>> levels;
  levels.push_back(image);
  while (levels.size() < 4 && std::min(levels.back().width, levels.back().height) >= 96) {
    levels.push_back(raster::resample::half(levels.back()));
  }
  std::vector<LevelResult> results(levels.size());
  base::parallel_for_each(levels.size(),
                          [&](std::size_t i) { results[i] = describe_level(levels[i], static_cast<std::uint8_t>(i)); });
  std::vector<Keypoint> kps;
  std::vector<Descriptor> descs;
  for (auto& r : results) {
    kps.insert(kps.end(), r.keypoints.begin(), r.keypoints.end());
    descs.insert(descs.end(), r.descriptors.begin(), r.descriptors.end());
  }
  std::vector<std::size_t> order(kps.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return total_less_f(kps[b].response, kps[a].response); });
  const std::size_t cap = std::max<std::size_t>(8 * max_features, 64);
  if (order.size() > cap) order.resize(cap);
  std::vector<Keypoint> ranked;
  ranked.reserve(order.size());
  for (std::size_t i : order) ranked.push_back(kps[i]);
  std::vector<std::size_t> chosen;
  if (ranked.size() <= max_features) {
    chosen.resize(ranked.size());
    std::iota(chosen.begin(), chosen.end(), std::size_t{0});
  } else {
    chosen = anms(ranked, max_features);
  }
  out.keypoints.reserve(chosen.size());
  out.descriptors.reserve(chosen.size());
  for (std::size_t c : chosen) {
    out.keypoints.push_back(ranked[c]);
    out.descriptors.push_back(descs[order[c]]);
  }
  return out;
}

Nearest nearest(const Descriptor& query, const std::vector<Descriptor>& candidates) {
  Nearest r;
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    const Descriptor& c = candidates[k];
    float d = 0.0f;
    for (std::size_t e = 0; e < 64; ++e) {
      const float t = query[e] - c[e];
      d += t * t;
    }
    if (d < r.best) {
      r.second = r.best;
      r.best = d;
      r.index = k;
    } else if (d < r.second) {
      r.second = d;
    }
  }
  return r;
}

std::vector<std::pair<std::size_t, std::size_t>> match_features(const Features& a, const Features& b, float ratio) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  if (a.keypoints.empty() || b.keypoints.empty()) return out;
  std::vector<Nearest> forward(a.descriptors.size());
  std::vector<Nearest> backward(b.descriptors.size());
  base::parallel_for(forward.size(), 16, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) forward[i] = nearest(a.descriptors[i], b.descriptors);
  });
  base::parallel_for(backward.size(), 16, [&](std::size_t begin, std::size_t end) {
    for (std::size_t j = begin; j < end; ++j) backward[j] = nearest(b.descriptors[j], a.descriptors);
  });
  const float r2 = ratio * ratio;
  for (std::size_t i = 0; i < forward.size(); ++i) {
    const Nearest& f = forward[i];
    if (!f.index) continue;
    if (!(f.best < r2 * f.second)) continue;
    if (backward[*f.index].index != i) continue;
    out.emplace_back(i, *f.index);
  }
  return out;
}

}  // namespace merge::features
