#include "merge/pano/finish.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/parallel.hpp"
#include "merge/hdr.hpp"
#include "merge/pano/blend.hpp"

namespace merge::pano::finish {

std::pair<Image, Plane> boundary_warp(const Image& image, const Plane& coverage, double amount) {
  if (!(amount > 0.0)) return {image, coverage};
  const double a = std::min(amount, 1.0);
  auto [i1, c1] = stretch(image, coverage, true, a);
  return stretch(i1, c1, false, a);
}

std::optional<std::pair<std::vector<double>, std::vector<double>>> edges(const Plane& cov, bool columns) {
  const std::uint64_t n = columns ? cov.width : cov.height;
  const std::uint64_t len = columns ? cov.height : cov.width;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> start(n, nan), end(n, nan);
  for (std::uint64_t l = 0; l < n; ++l) {
    for (std::uint64_t t = 0; t < len; ++t) {
      const float v = columns ? cov.pixels[t * cov.width + l] : cov.pixels[l * cov.width + t];
      if (v >= 0.5f) {
        if (std::isnan(start[l])) start[l] = static_cast<double>(t);
        end[l] = static_cast<double>(t + 1);
      }
    }
  }
  std::vector<std::uint64_t> valid;
  for (std::uint64_t l = 0; l < n; ++l)
    if (std::isfinite(start[l])) valid.push_back(l);
  if (valid.size() < 2) return std::nullopt;
  for (std::uint64_t l = 0; l < n; ++l) {
    if (std::isfinite(start[l])) continue;
    const auto it = std::lower_bound(valid.begin(), valid.end(), l);
    const bool has_next = it != valid.end();
    const bool has_prev = it != valid.begin();
    if (has_prev && has_next) {
      const auto p = *(it - 1), q = *it;
      const double t = static_cast<double>(l - p) / static_cast<double>(q - p);
      start[l] = start[p] + (start[q] - start[p]) * t;
      end[l] = end[p] + (end[q] - end[p]) * t;
    } else {
      const auto k = has_prev ? *(it - 1) : *it;
      start[l] = start[k];
      end[l] = end[k];
    }
  }
  const auto r = static_cast<std::int64_t>(std::max<std::uint64_t>(1, n / 40));
  auto smooth = [&](const std::vector<double>& v) {
    std::vector<double> out(n);
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(n); ++i) {
      const std::int64_t lo = std::max<std::int64_t>(0, i - r);
      const std::int64_t hi = std::min<std::int64_t>(static_cast<std::int64_t>(n) - 1, i + r);
      double s = 0.0;
      for (std::int64_t k = lo; k <= hi; ++k) s += v[static_cast<std::size_t>(k)];
      out[static_cast<std::size_t>(i)] = s / static_cast<double>(hi - lo + 1);
    }
    return out;
  };
  return std::pair{smooth(start), smooth(end)};
}

std::pair<Image, Plane> stretch(const Image& image, const Plane& cov, bool columns, double a) {
  const auto e = edges(cov, columns);
  if (!e) return {image, cov};
  const std::uint64_t w = image.width, h = image.height;
  Image out{raster::Pixels<raster::Rgb>(w * h, raster::Rgb{0, 0, 0}), w, h};
  Plane oc{raster::Pixels<float>(w * h, 0.0f), w, h};
  base::parallel_for(h, 4, [&](std::size_t ya, std::size_t yb) {
    for (std::size_t y = ya; y < yb; ++y) {
      for (std::uint64_t x = 0; x < w; ++x) {
        const std::uint64_t line = columns ? x : y;
        const double t = (columns ? static_cast<double>(y) : static_cast<double>(x)) + 0.5;
        const double len = static_cast<double>(columns ? h : w);
        const double s = e->first[line] + (e->second[line] - e->first[line]) * (t / len);
        const auto along = static_cast<float>(a * s + (1.0 - a) * t);
        const float across = static_cast<float>((columns ? x : y)) + 0.5f;
        const float sx = columns ? across : along;
        const float sy = columns ? along : across;
        out.pixels[y * w + x] = image.sample_bilinear(sx, sy);
        oc.pixels[y * w + x] = hdr::sample_plane(cov, sx, sy);
      }
    }
  });
  return {std::move(out), std::move(oc)};
}

Image fill_edges(const Image& image, const std::vector<float>& coverage) {
  const std::uint64_t n = image.width * image.height;
  blend::Buf logs = blend::Buf::make(image.width, image.height, 3);
  std::vector<float> mask(n);
  for (std::uint64_t k = 0; k < n; ++k) {
    for (int c = 0; c < 3; ++c) logs.data[k * 3 + c] = std::log(std::max(image.pixels[k][c], 1e-6f));
    mask[k] = coverage[k] >= 0.999f ? 1.0f : 0.0f;
  }
  blend::push_pull(logs, mask);
  Image out = image;
  for (std::uint64_t k = 0; k < n; ++k) {
    const float m = std::clamp(coverage[k], 0.0f, 1.0f);
    if (!(m < 0.999f)) continue;
    for (int c = 0; c < 3; ++c) {
      const float f = std::exp(logs.data[k * 3 + c]);
      const float own = m <= 0.001f ? 0.0f : image.pixels[k][c] / m;
      out.pixels[k][c] = f * (1.0f - m) + own * m;
    }
  }
  return out;
}

std::optional<std::array<std::uint64_t, 4>> auto_crop(const Plane& cov) {
  const std::uint64_t W = cov.width, H = cov.height;
  if (W == 0 || H == 0) return std::nullopt;
  const std::uint64_t f = std::max<std::uint64_t>(1, (std::max(W, H) + 1499) / 1500);
  const std::uint64_t gw = (W + f - 1) / f, gh = (H + f - 1) / f;
  std::vector<std::vector<char>> good(gh);
  base::parallel_for_each(gh, [&](std::size_t by) {
    std::vector<char> row(gw, 1);
    for (std::uint64_t y = by * f; y < std::min(H, (by + 1) * f); ++y)
      for (std::uint64_t x = 0; x < W; ++x)
        if (!(cov.pixels[y * W + x] >= 0.999f)) row[x / f] = 0;
    good[by] = std::move(row);
  });
  std::vector<std::uint64_t> height(gw + 1, 0);
  std::uint64_t best = 0, bl = 0, bw = 0, bh = 0, bt = 0;
  std::vector<std::uint64_t> stack;
  for (std::uint64_t by = 0; by < gh; ++by) {
    for (std::uint64_t bx = 0; bx < gw; ++bx) height[bx] = good[by][bx] ? height[bx] + 1 : 0;
    stack.clear();
    for (std::uint64_t bx = 0; bx <= gw; ++bx) {
      const std::uint64_t cur = bx < gw ? height[bx] : 0;
      while (!stack.empty() && height[stack.back()] > cur) {
        const std::uint64_t c = stack.back();
        stack.pop_back();
        const std::uint64_t hh = height[c];
        const std::uint64_t left = stack.empty() ? 0 : stack.back() + 1;
        const std::uint64_t width = bx - left;
        if (width * hh > best) {
          best = width * hh;
          bl = left;
          bw = width;
          bh = hh;
          bt = by + 1 - hh;
        }
      }
      stack.push_back(bx);
    }
  }
  if (best == 0) return std::nullopt;
  const std::uint64_t x = f * bl, y = f * bt;
  return std::array<std::uint64_t, 4>{x, y, std::min(W - x, f * bw), std::min(H - y, f * bh)};
}

}  // namespace merge::pano::finish
