#include "merge/pano/blend.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <type_traits>
#include <vector>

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

namespace {

// reduce: down() of a w × h image of c channels whose row y the source
// hands over as row(y, scratch), a pointer to its w × c values (scratch:
// room for one row, for a source that makes its rows as they are asked for).
template <class Rows>
Buf reduce(std::uint64_t w, std::uint64_t h, std::uint64_t c_in, const Rows& row) {
  Buf out;
  by_channels(c_in, [&](auto channels) {
    const std::uint64_t c = channels;
    const std::uint64_t w2 = w - w / 2, h2 = h - h / 2;
    Buf mid = Buf::blank(w2, h, c);
    // Columns whose five taps all lie inside the row: from 1 to `inner`.
    const std::uint64_t inner = w >= 3 ? (w - 3) / 2 : 0;
    base::parallel_for(h, 8, [&](std::size_t y0, std::size_t y1) {
      std::vector<float> scratch;
      for (std::size_t y = y0; y < y1; ++y) {
        const float* src = row(y, scratch);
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

}  // namespace

Buf down(const Buf& b) {
  const std::uint64_t row = b.width * b.channels;
  return reduce(b.width, b.height, b.channels,
                [&](std::uint64_t y, std::vector<float>&) { return b.data.data() + y * row; });
}

namespace {

// Expand: the taps of enlarging a w × h image to width × height
// bilinearly, pixel centres matched; the same for every row of columns and
// for every column of rows, worked out once.
struct Expand {
  std::vector<std::uint64_t> c0, c1;
  std::vector<float> fxs;
  std::int64_t last_row;
  Expand(std::uint64_t w, std::uint64_t h, std::uint64_t width)
      : c0(width), c1(width), fxs(width), last_row(static_cast<std::int64_t>(h) - 1) {
    const auto W = static_cast<std::int64_t>(w) - 1;
    for (std::uint64_t x = 0; x < width; ++x) {
      const float sx = (static_cast<float>(x) + 0.5f) * 0.5f - 0.5f;
      const float fx0 = std::floor(sx);
      fxs[x] = sx - fx0;
      const auto x0 = static_cast<std::int64_t>(fx0);
      c0[x] = static_cast<std::uint64_t>(clampi(x0, W));
      c1[x] = static_cast<std::uint64_t>(clampi(x0 + 1, W));
    }
  }
  // Row: output row y's two source rows and its weight.
  struct Row {
    std::uint64_t r0, r1;
    float fy;
  };
  Row row(std::uint64_t y) const {
    const float sy = (static_cast<float>(y) + 0.5f) * 0.5f - 0.5f;
    const float fy0 = std::floor(sy);
    const auto y0 = static_cast<std::int64_t>(fy0);
    return {static_cast<std::uint64_t>(clampi(y0, last_row)), static_cast<std::uint64_t>(clampi(y0 + 1, last_row)),
            sy - fy0};
  }
  // value: channel ch of output pixel x on a row whose source rows begin at
  // s0 and s1 (c values a pixel).
  static float value(const float* s0, const float* s1, std::uint64_t i0, std::uint64_t i1, float fx, float fy) {
    const float top = s0[i0] + (s0[i1] - s0[i0]) * fx;
    const float bottom = s1[i0] + (s1[i1] - s1[i0]) * fx;
    return top + (bottom - top) * fy;
  }
};

// expand_rows calls out(x, y, ch, value) for every value of `b` enlarged to
// width × height, in parallel over the output rows; each row is written by
// one task only.
template <class Out>
void expand_rows(const Buf& b, std::uint64_t width, std::uint64_t height, const Out& out) {
  const Expand ex(b.width, b.height, width);
  by_channels(b.channels, [&](auto channels) {
    const std::uint64_t c = channels;
    base::parallel_for(height, 8, [&](std::size_t ya, std::size_t yb) {
      for (std::size_t y = ya; y < yb; ++y) {
        const auto t = ex.row(y);
        const float* r0 = b.data.data() + t.r0 * b.width * c;
        const float* r1 = b.data.data() + t.r1 * b.width * c;
        for (std::uint64_t x = 0; x < width; ++x) {
          const float fx = ex.fxs[x];
          for (std::uint64_t ch = 0; ch < c; ++ch)
            out(x, y, ch, Expand::value(r0, r1, ex.c0[x] * c + ch, ex.c1[x] * c + ch, fx, t.fy));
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
  // The finest level of the pull (each value times its alpha, then the
  // alpha) is made a row at a time as the first reduction reads it: it is
  // not kept, since the push only writes the holes there, whose alpha is 0.
  auto alpha = [&](std::uint64_t k) { return std::clamp(mask[k], 0.0f, 1.0f); };
  Buf cur = reduce(w, b.height, c + 1, [&](std::uint64_t y, std::vector<float>& scratch) {
    scratch.resize(w * (c + 1));
    for (std::uint64_t x = 0, k = y * w; x < w; ++x, ++k) {
      const float a = alpha(k);
      for (std::uint64_t ch = 0; ch < c; ++ch) scratch[x * (c + 1) + ch] = b.data[k * c + ch] * a;
      scratch[x * (c + 1) + c] = a;
    }
    return static_cast<const float*>(scratch.data());
  });
  std::vector<Buf> levels;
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
  // The finest level: the same mix, written straight into the holes (a
  // pixel whose mask is above 0 keeps its own values).
  const Expand ex(v.width, v.height, w);
  base::parallel_for(b.height, 8, [&](std::size_t ya, std::size_t yb) {
    for (std::uint64_t y = ya; y < yb; ++y) {
      const auto t = ex.row(y);
      const float* r0 = v.data.data() + t.r0 * v.width * c;
      const float* r1 = v.data.data() + t.r1 * v.width * c;
      for (std::uint64_t x = 0, k = y * w; x < w; ++x, ++k) {
        if (mask[k] > 0.0f) continue;
        const float a = alpha(k);
        const float h = std::min(a, 1.0f);
        for (std::uint64_t ch = 0; ch < c; ++ch) {
          const float e = Expand::value(r0, r1, ex.c0[x] * c + ch, ex.c1[x] * c + ch, ex.fxs[x], t.fy);
          const float own = h > 1e-12f ? b.data[k * c + ch] * a / a : 0.0f;
          b.data[k * c + ch] = e * (1.0f - h) + own * h;
        }
      }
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
    const bool banded = i < levels_;
    Buf g2, m2;
    if (banded) {
      g2 = down(g);
      m2 = down(m);
    }
    // The band (this level minus the next one enlarged, value by value) is
    // formed only where the tile's weight adds it to the canvas.
    std::optional<Expand> ex;
    if (banded) ex.emplace(g2.width, g2.height, g.width);
    Buf& sum = sums_[i];
    Buf& wt = weights_[i];
    const std::uint64_t rows_end = std::min(sum.height, ty + g.height);
    const std::uint64_t gw = g.width, gc = g.channels;
    if (ty < rows_end) {
      base::parallel_for(rows_end - ty, 8, [&](std::size_t a, std::size_t b) {
        for (std::size_t rr = a; rr < b; ++rr) {
          const std::uint64_t r = ty + rr;
          const float* own = g.data.data() + rr * gw * gc;
          const float* s0 = nullptr;
          const float* s1 = nullptr;
          float fy = 0.0f;
          if (banded) {
            const auto t = ex->row(rr);
            s0 = g2.data.data() + t.r0 * g2.width * gc;
            s1 = g2.data.data() + t.r1 * g2.width * gc;
            fy = t.fy;
          }
          for (std::uint64_t u = 0; u < gw; ++u) {
            const std::uint64_t X = tx + u;
            if (X >= sum.width) break;
            const float w = m.at(u, rr, 0);
            if (!(w > 0.0f)) continue;
            for (std::uint64_t ch = 0; ch < 3; ++ch) {
              float band = own[u * gc + ch];
              if (banded) band -= Expand::value(s0, s1, ex->c0[u] * gc + ch, ex->c1[u] * gc + ch, ex->fxs[u], fy);
              sum.at(X, r, ch) += band * w;
            }
            wt.at(X, r, 0) += w;
          }
        }
      });
    }
    if (banded) {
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
