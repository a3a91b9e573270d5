#include "merge/pano/blend.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "base/parallel.hpp"

namespace merge::pano::blend {

namespace {
constexpr float k0 = 0.0625f, k1 = 0.25f, k2 = 0.375f;

std::int64_t clampi(std::int64_t v, std::int64_t hi) { return std::clamp<std::int64_t>(v, 0, hi); }

// by_channels: f(channels), the common counts as compile-time constants (so
// that their loops unroll), any other as it is.
template <class F>
void by_channels(std::uint64_t c, F&& f) {
  switch (c) {
    case 1:
      return f(std::integral_constant<std::uint64_t, 1>{});
    case 3:
      return f(std::integral_constant<std::uint64_t, 3>{});
    case 4:
      return f(std::integral_constant<std::uint64_t, 4>{});
    default:
      return f(c);
  }
}
}  // namespace

Buf down(const Buf& b) {
  Buf out;
  by_channels(b.channels, [&](auto channels) {
    const std::uint64_t c = channels;
    const std::uint64_t w = b.width, h = b.height;
    const std::uint64_t w2 = w - w / 2, h2 = h - h / 2;
    Buf mid = Buf::blank(w2, h, c);
    // Columns whose five taps all lie inside the row: from 1 to `inner`.
    const std::uint64_t inner = w >= 3 ? (w - 3) / 2 : 0;
    base::parallel_for(h, 8, [&](std::size_t y0, std::size_t y1) {
      for (std::size_t y = y0; y < y1; ++y) {
        const float* src = b.data.data() + y * w * c;
        float* dst = mid.data.data() + y * w2 * c;
        auto edge = [&](std::uint64_t x) {
          const auto cx = static_cast<std::int64_t>(2 * x);
          const auto W = static_cast<std::int64_t>(w) - 1;
          for (std::uint64_t ch = 0; ch < c; ++ch) {
            auto s = [&](std::int64_t xx) { return src[static_cast<std::uint64_t>(clampi(xx, W)) * c + ch]; };
            dst[x * c + ch] = k0 * s(cx - 2) + k1 * s(cx - 1) + k2 * s(cx) + k1 * s(cx + 1) + k0 * s(cx + 2);
          }
        };
        edge(0);
        for (std::uint64_t x = 1; x <= inner && x < w2; ++x) {
          const float* p = src + (2 * x - 2) * c;
          for (std::uint64_t ch = 0; ch < c; ++ch)
            dst[x * c + ch] = k0 * p[ch] + k1 * p[c + ch] + k2 * p[2 * c + ch] + k1 * p[3 * c + ch] + k0 * p[4 * c + ch];
        }
        for (std::uint64_t x = std::max<std::uint64_t>(inner + 1, 1); x < w2; ++x) edge(x);
      }
    });
    out = Buf::blank(w2, h2, c);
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
  });
  return out;
}

namespace {

// expand_rows calls out(x, y, ch, value) for every value of `b` enlarged to
// width × height, in parallel over the output rows; each row is written by
// one task only.
template <class Out>
void expand_rows(const Buf& b, std::uint64_t width, std::uint64_t height, const Out& out) {
  const auto W = static_cast<std::int64_t>(b.width) - 1;
  const auto H = static_cast<std::int64_t>(b.height) - 1;
  // The columns' taps and weights are the same on every row.
  std::vector<std::uint64_t> c0(width), c1(width);
  std::vector<float> fxs(width);
  for (std::uint64_t x = 0; x < width; ++x) {
    const float sx = (static_cast<float>(x) + 0.5f) * 0.5f - 0.5f;
    const float fx0 = std::floor(sx);
    fxs[x] = sx - fx0;
    const auto x0 = static_cast<std::int64_t>(fx0);
    c0[x] = static_cast<std::uint64_t>(clampi(x0, W));
    c1[x] = static_cast<std::uint64_t>(clampi(x0 + 1, W));
  }
  by_channels(b.channels, [&](auto channels) {
    const std::uint64_t c = channels;
    base::parallel_for(height, 8, [&](std::size_t ya, std::size_t yb) {
      for (std::size_t y = ya; y < yb; ++y) {
        const float sy = (static_cast<float>(y) + 0.5f) * 0.5f - 0.5f;
        const float fy0 = std::floor(sy);
        const float fy = sy - fy0;
        const auto y0 = static_cast<std::int64_t>(fy0);
        const float* r0 = b.data.data() + static_cast<std::uint64_t>(clampi(y0, H)) * b.width * c;
        const float* r1 = b.data.data() + static_cast<std::uint64_t>(clampi(y0 + 1, H)) * b.width * c;
        for (std::uint64_t x = 0; x < width; ++x) {
          const float fx = fxs[x];
          const float* tl = r0 + c0[x] * c;
          const float* tr = r0 + c1[x] * c;
          const float* bl = r1 + c0[x] * c;
          const float* br = r1 + c1[x] * c;
          for (std::uint64_t ch = 0; ch < c; ++ch) {
            const float top = tl[ch] + (tr[ch] - tl[ch]) * fx;
            const float bottom = bl[ch] + (br[ch] - bl[ch]) * fx;
            out(x, y, ch, top + (bottom - top) * fy);
          }
        }
      }
    });
  });
}

}  // namespace

Buf up(const Buf& b, std::uint64_t width, std::uint64_t height) {
  Buf out = Buf::blank(width, height, b.channels);
  const std::uint64_t c = b.channels;
  expand_rows(b, width, height,
              [&](std::uint64_t x, std::uint64_t y, std::uint64_t ch, float v) { out.data[(y * width + x) * c + ch] = v; });
  return out;
}

void push_pull(Buf& b, std::span<const float> mask) {
  const bool all = std::all_of(mask.begin(), mask.end(), [](float m) { return m > 0.0f; });
  const bool none = std::none_of(mask.begin(), mask.end(), [](float m) { return m > 0.0f; });
  if (all || none) return;
  const std::uint64_t c = b.channels;
  const std::uint64_t w = b.width;
  Buf p = Buf::blank(b.width, b.height, c + 1);
  base::parallel_for(b.height, 8, [&](std::size_t ya, std::size_t yb) {
    for (std::uint64_t k = ya * w; k < yb * w; ++k) {
      const float a = std::clamp(mask[k], 0.0f, 1.0f);
      for (std::uint64_t ch = 0; ch < c; ++ch) p.data[k * (c + 1) + ch] = b.data[k * c + ch] * a;
      p.data[k * (c + 1) + c] = a;
    }
  });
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
    // The coarser answer enlarged, then mixed with this level's own
    // colour by its alpha, value by value.
    Buf u = Buf::blank(l.width, l.height, c);
    expand_rows(v, l.width, l.height, [&](std::uint64_t x, std::uint64_t y, std::uint64_t ch, float e) {
      const std::uint64_t k = y * l.width + x;
      const float a = l.data[k * (c + 1) + c];
      const float h = std::min(a, 1.0f);
      const float own = h > 1e-12f ? l.data[k * (c + 1) + ch] / a : 0.0f;
      u.data[k * c + ch] = e * (1.0f - h) + own * h;
    });
    v = std::move(u);
  }
  base::parallel_for(b.height, 8, [&](std::size_t ya, std::size_t yb) {
    for (std::uint64_t k = ya * w; k < yb * w; ++k) {
      if (mask[k] > 0.0f) continue;
      for (std::uint64_t ch = 0; ch < c; ++ch) b.data[k * c + ch] = v.data[k * c + ch];
    }
  });
}

Buf zeroed(std::uint64_t width, std::uint64_t height, std::uint64_t channels) {
  Buf out = Buf::blank(width, height, channels);
  const std::uint64_t row = width * channels;
  base::parallel_for(height, 16, [&](std::size_t ya, std::size_t yb) {
    std::fill(out.data.begin() + static_cast<std::ptrdiff_t>(ya * row), out.data.begin() + static_cast<std::ptrdiff_t>(yb * row),
              0.0f);
  });
  return out;
}

Blender::Blender(std::uint64_t width, std::uint64_t height, std::uint32_t levels)
    : levels_(levels), width_(width), height_(height) {
  for (std::uint32_t i = 0; i <= levels; ++i) {
    sums_.push_back(zeroed(width >> i, height >> i, 3));
    weights_.push_back(zeroed(width >> i, height >> i, 1));
  }
}

void Blender::add(std::uint64_t x0, std::uint64_t y0, Buf g, Buf m) {
  for (std::uint32_t i = 0; i <= levels_; ++i) {
    const std::uint64_t tx = x0 >> i, ty = y0 >> i;
    Buf band, g2, m2;
    if (i < levels_) {
      g2 = down(g);
      m2 = down(m);
      // The band: this level minus the next one enlarged, value by value.
      band = Buf::blank(g.width, g.height, g.channels);
      const std::uint64_t gw = g.width, gc = g.channels;
      expand_rows(g2, g.width, g.height, [&](std::uint64_t x, std::uint64_t y, std::uint64_t ch, float e) {
        const std::uint64_t k = (y * gw + x) * gc + ch;
        band.data[k] = g.data[k] - e;
      });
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
    const std::uint64_t cw = copy.width;
    base::parallel_for(copy.height, 8, [&](std::size_t ya, std::size_t yb) {
      for (std::uint64_t k = ya * cw; k < yb * cw; ++k) {
        const float w = wt.data[k];
        for (int ch = 0; ch < 3; ++ch) copy.data[k * 3 + ch] = w > 1e-8f ? copy.data[k * 3 + ch] / w : 0.0f;
      }
    });
    if (!result.data.empty() || i != static_cast<std::int64_t>(levels_)) {
      // The coarser result enlarged and added, value by value.
      expand_rows(result, copy.width, copy.height, [&](std::uint64_t x, std::uint64_t y, std::uint64_t ch, float e) {
        copy.data[(y * cw + x) * 3 + ch] += e;
      });
    }
    result = std::move(copy);
  }
  (void)width_;
  (void)height_;
  return result;
}

}  // namespace merge::pano::blend
