#include "merge/pano/blend.hpp"

#include <algorithm>
#include <cmath>

#include "base/parallel.hpp"

namespace merge::pano::blend {

namespace {
constexpr float k0 = 0.0625f, k1 = 0.25f, k2 = 0.375f;

std::int64_t clampi(std::int64_t v, std::int64_t hi) { return std::clamp<std::int64_t>(v, 0, hi); }
}  // namespace

Buf down(const Buf& b) {
  const std::uint64_t w = b.width, h = b.height, c = b.channels;
  const std::uint64_t w2 = w - w / 2, h2 = h - h / 2;
  Buf mid = Buf::make(w2, h, c);
  base::parallel_for(h, 8, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      for (std::uint64_t x = 0; x < w2; ++x) {
        const auto cx = static_cast<std::int64_t>(2 * x);
        const auto W = static_cast<std::int64_t>(w) - 1;
        for (std::uint64_t ch = 0; ch < c; ++ch) {
          auto s = [&](std::int64_t xx) { return b.at(static_cast<std::uint64_t>(clampi(xx, W)), y, ch); };
          mid.at(x, y, ch) = k0 * s(cx - 2) + k1 * s(cx - 1) + k2 * s(cx) + k1 * s(cx + 1) + k0 * s(cx + 2);
        }
      }
    }
  });
  Buf out = Buf::make(w2, h2, c);
  base::parallel_for(h2, 8, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const auto cy = static_cast<std::int64_t>(2 * y);
      const auto H = static_cast<std::int64_t>(h) - 1;
      const float* r[5];
      for (int t = 0; t < 5; ++t) r[t] = &mid.data[static_cast<std::uint64_t>(clampi(cy + t - 2, H)) * w2 * c];
      float* o = &out.data[y * w2 * c];
      for (std::uint64_t k = 0; k < w2 * c; ++k) o[k] = k0 * r[0][k] + k1 * r[1][k] + k2 * r[2][k] + k1 * r[3][k] + k0 * r[4][k];
    }
  });
  return out;
}

Buf up(const Buf& b, std::uint64_t width, std::uint64_t height) {
  Buf out = Buf::make(width, height, b.channels);
  const auto W = static_cast<std::int64_t>(b.width) - 1;
  const auto H = static_cast<std::int64_t>(b.height) - 1;
  base::parallel_for(height, 8, [&](std::size_t ya, std::size_t yb) {
    for (std::size_t y = ya; y < yb; ++y) {
      const float sy = (static_cast<float>(y) + 0.5f) * 0.5f - 0.5f;
      const float fy0 = std::floor(sy);
      const float fy = sy - fy0;
      const auto y0 = static_cast<std::int64_t>(fy0);
      const auto r0 = static_cast<std::uint64_t>(clampi(y0, H)), r1 = static_cast<std::uint64_t>(clampi(y0 + 1, H));
      for (std::uint64_t x = 0; x < width; ++x) {
        const float sx = (static_cast<float>(x) + 0.5f) * 0.5f - 0.5f;
        const float fx0 = std::floor(sx);
        const float fx = sx - fx0;
        const auto x0 = static_cast<std::int64_t>(fx0);
        const auto c0 = static_cast<std::uint64_t>(clampi(x0, W)), c1 = static_cast<std::uint64_t>(clampi(x0 + 1, W));
        for (std::uint64_t ch = 0; ch < b.channels; ++ch) {
          const float tl = b.at(c0, r0, ch), tr = b.at(c1, r0, ch), bl = b.at(c0, r1, ch), br = b.at(c1, r1, ch);
          const float top = tl + (tr - tl) * fx;
          const float bottom = bl + (br - bl) * fx;
          out.at(x, y, ch) = top + (bottom - top) * fy;
        }
      }
    }
  });
  return out;
}

void push_pull(Buf& b, const std::vector<float>& mask) {
  const bool all = std::all_of(mask.begin(), mask.end(), [](float m) { return m > 0.0f; });
  const bool none = std::none_of(mask.begin(), mask.end(), [](float m) { return m > 0.0f; });
  if (all || none) return;
  const std::uint64_t c = b.channels;
  Buf p = Buf::make(b.width, b.height, c + 1);
  for (std::uint64_t k = 0; k < b.width * b.height; ++k) {
    const float a = std::clamp(mask[k], 0.0f, 1.0f);
    for (std::uint64_t ch = 0; ch < c; ++ch) p.data[k * (c + 1) + ch] = b.data[k * c + ch] * a;
    p.data[k * (c + 1) + c] = a;
  }
  std::vector<Buf> levels;
  Buf cur = std::move(p);
  while (cur.width > 1 || cur.height > 1) {
    Buf next = down(cur);
    levels.push_back(std::move(cur));
    cur = std::move(next);
  }
  Buf v = Buf::make(1, 1, c);
  {
    const float a = cur.data[c];
    for (std::uint64_t ch = 0; ch < c; ++ch) v.data[ch] = a > 1e-12f ? cur.data[ch] / a : 0.0f;
  }
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
    const Buf& l = *it;
    Buf u = up(v, l.width, l.height);
    for (std::uint64_t k = 0; k < l.width * l.height; ++k) {
      const float a = l.data[k * (c + 1) + c];
      const float h = std::min(a, 1.0f);
      for (std::uint64_t ch = 0; ch < c; ++ch) {
        const float own = h > 1e-12f ? l.data[k * (c + 1) + ch] / a : 0.0f;
        u.data[k * c + ch] = u.data[k * c + ch] * (1.0f - h) + own * h;
      }
    }
    v = std::move(u);
  }
  for (std::uint64_t k = 0; k < b.width * b.height; ++k) {
    if (mask[k] > 0.0f) continue;
    for (std::uint64_t ch = 0; ch < c; ++ch) b.data[k * c + ch] = v.data[k * c + ch];
  }
}

Blender::Blender(std::uint64_t width, std::uint64_t height, std::uint32_t levels)
    : levels_(levels), width_(width), height_(height) {
  for (std::uint32_t i = 0; i <= levels; ++i) {
    sums_.push_back(Buf::make(width >> i, height >> i, 3));
    weights_.push_back(Buf::make(width >> i, height >> i, 1));
  }
}

void Blender::add(std::uint64_t x0, std::uint64_t y0, Buf g, Buf m) {
  for (std::uint32_t i = 0; i <= levels_; ++i) {
    const std::uint64_t tx = x0 >> i, ty = y0 >> i;
    Buf band, g2, m2;
    if (i < levels_) {
      g2 = down(g);
      m2 = down(m);
      band = up(g2, g.width, g.height);
      for (std::size_t k = 0; k < band.data.size(); ++k) band.data[k] = g.data[k] - band.data[k];
    } else {
      band = std::move(g);
    }
    Buf& sum = sums_[i];
    Buf& wt = weights_[i];
    const std::uint64_t rows_end = std::min(sum.height, ty + band.height);
    if (ty < rows_end) {
      base::parallel_for(rows_end - ty, 8, [&](std::size_t a, std::size_t b) {
        for (std::size_t rr = a; rr < b; ++rr) {
          const std::uint64_t r = ty + rr;
          for (std::uint64_t u = 0; u < band.width; ++u) {
            const std::uint64_t X = tx + u;
            if (X >= sum.width) break;
            const float w = m.at(u, rr, 0);
            if (!(w > 0.0f)) continue;
            for (int ch = 0; ch < 3; ++ch) sum.at(X, r, ch) += band.at(u, rr, ch) * w;
            wt.at(X, r, 0) += w;
          }
        }
      });
    }
    if (i < levels_) {
      g = std::move(g2);
      m = std::move(m2);
    }
  }
}

Buf Blender::finish() && {
  Buf result;
  for (std::int64_t i = levels_; i >= 0; --i) {
    Buf copy = std::move(sums_[static_cast<std::size_t>(i)]);
    const Buf& wt = weights_[static_cast<std::size_t>(i)];
    for (std::uint64_t k = 0; k < copy.width * copy.height; ++k) {
      const float w = wt.data[k];
      for (int ch = 0; ch < 3; ++ch) copy.data[k * 3 + ch] = w > 1e-8f ? copy.data[k * 3 + ch] / w : 0.0f;
    }
    if (!result.data.empty() || i != static_cast<std::int64_t>(levels_)) {
      const Buf e = up(result, copy.width, copy.height);
      for (std::size_t k = 0; k < copy.data.size(); ++k) copy.data[k] += e.data[k];
    }
    result = std::move(copy);
  }
  (void)width_;
  (void)height_;
  return result;
}

}  // namespace merge::pano::blend
