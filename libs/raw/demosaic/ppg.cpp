#include <cmath>

#include "raw/demosaic/demosaic.hpp"

namespace raw::demosaic::ppg {

namespace {

float clamp_between(float v, float a, float b) {
  const float lo = std::fmin(a, b);
  const float hi = std::fmax(a, b);
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

}  // namespace

std::vector<float> green_plane(const Mosaic& m) {
  std::vector<float> g(m.width * m.height);
  const auto w = static_cast<std::int64_t>(m.width);
  base::parallel_for(m.height, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t yu = begin; yu < end; ++yu) {
      const auto y = static_cast<std::int64_t>(yu);
      for (std::int64_t x = 0; x < w; ++x) {
        const float c = m.get(static_cast<std::size_t>(x), yu);
        float& out = g[yu * m.width + static_cast<std::size_t>(x)];
        if (m.cell(static_cast<std::size_t>(x), yu) == 1) {
          out = c;
          continue;
        }
        const float n1 = m.at(x, y - 1), n2 = m.at(x, y - 2);
        const float s1 = m.at(x, y + 1), s2 = m.at(x, y + 2);
        const float w1 = m.at(x - 1, y), w2 = m.at(x - 2, y);
        const float e1 = m.at(x + 1, y), e2 = m.at(x + 2, y);
        const float vert = std::fabs(n1 - s1);
        const float horiz = std::fabs(w1 - e1);
        const float grads[4] = {2.0f * std::fabs(n2 - c) + vert, 2.0f * std::fabs(s2 - c) + vert,
                                2.0f * std::fabs(w2 - c) + horiz, 2.0f * std::fabs(e2 - c) + horiz};
        int best = 0;
        for (int i = 1; i < 4; ++i)
          if (grads[i] < grads[best]) best = i;
        // near, opposite and far sample of each direction.
        const float dirs[4][3] = {{n1, s1, n2}, {s1, n1, s2}, {w1, e1, w2}, {e1, w1, e2}};
        const float near = dirs[best][0];
        const float opposite = dirs[best][1];
        const float far = dirs[best][2];
        const float v = (3.0f * near + opposite + c - far) * 0.25f;
        out = clamp_between(v, near, opposite);
      }
    }
  });
  return g;
}

Image<Rgb> ppg(const Mosaic& m) {
  const std::vector<float> g = green_plane(m);
  const auto w = static_cast<std::int64_t>(m.width);
  const auto h = static_cast<std::int64_t>(m.height);
  auto G = [&](std::int64_t x, std::int64_t y) {
    return g[static_cast<std::size_t>(reflect(y, h)) * m.width + static_cast<std::size_t>(reflect(x, w))];
  };
  auto D = [&](std::int64_t x, std::int64_t y) { return m.at(x, y) - G(x, y); };
  auto out = Image<Rgb>::uninitialized(m.width, m.height);
  raster::par_rows(out.pixels, out.width, [&](std::uint64_t yu, std::span<Rgb> row) {
    const auto y = static_cast<std::int64_t>(yu);
    for (std::int64_t x = 0; x < w; ++x) {
      const std::uint8_t k = m.cell(static_cast<std::size_t>(x), yu);
      const float gc = g[yu * m.width + static_cast<std::size_t>(x)];
      Rgb px{};
      px[1] = gc;
      if (k == 1) {
        px[m.color(x + 1, y)] = gc + (D(x + 1, y) + D(x - 1, y)) * 0.5f;
        px[m.color(x, y + 1)] = gc + (D(x, y - 1) + D(x, y + 1)) * 0.5f;
        px[1] = gc;
      } else {
        px[k] = m.get(static_cast<std::size_t>(x), yu);
        const float d1 = std::fabs(G(x - 1, y + 1) - gc) + std::fabs(G(x + 1, y - 1) - gc) +
                         std::fabs(m.at(x + 1, y - 1) - m.at(x - 1, y + 1));
        const float d2 = std::fabs(G(x + 1, y + 1) - gc) + std::fabs(G(x - 1, y - 1) - gc) +
                         std::fabs(m.at(x - 1, y - 1) - m.at(x + 1, y + 1));
        float other;
        if (d1 < d2) {
          other = gc + (D(x + 1, y - 1) + D(x - 1, y + 1)) * 0.5f;
        } else if (d1 > d2) {
          other = gc + (D(x - 1, y - 1) + D(x + 1, y + 1)) * 0.5f;
        } else {
          other = gc + (D(x - 1, y - 1) + D(x + 1, y - 1) + D(x - 1, y + 1) + D(x + 1, y + 1)) * 0.25f;
        }
        px[2 - k] = other;
      }
      row[static_cast<std::size_t>(x)] = px;
    }
  });
  return out;
}

}  // namespace raw::demosaic::ppg
