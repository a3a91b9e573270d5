/*
 * Builds an RGB image from a Bayer mosaic in two passes: green_rows fills in a green value for
 * every pixel, then pixel_rows adds red and blue by averaging colour differences (sample minus
 * green) of neighbours. The second pass reads green one row above and below its own, so those rows
 * must be finished first. ppg runs the passes one after the other over the whole image, while rows
 * does both for one band with a small green buffer of its own.
 */
#include <algorithm>
#include <cmath>

#include "base/parallel.hpp"
#include "raw/demosaic/demosaic.hpp"

namespace raw::demosaic::ppg {

namespace {

// The bounds may come in either order. A NaN bound gives way to the other one, and a NaN v fails
// both comparisons and is returned as it is.
float clamp_between(float v, float a, float b) {
  const float lo = std::fmin(a, b);
  const float hi = std::fmax(a, b);
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

// The green estimate at a non-green pixel; S(dx, dy) reads a sample
// relative to it.
template <class Sample>
float green_at(float c, Sample&& S) {
  const float n1 = S(0, -1), n2 = S(0, -2);
  const float s1 = S(0, 1), s2 = S(0, 2);
  const float w1 = S(-1, 0), w2 = S(-2, 0);
  const float e1 = S(1, 0), e2 = S(2, 0);
  const float vert = std::fabs(n1 - s1);
  const float horiz = std::fabs(w1 - e1);
  const float grads[4] = {2.0f * std::fabs(n2 - c) + vert, 2.0f * std::fabs(s2 - c) + vert,
                          2.0f * std::fabs(w2 - c) + horiz, 2.0f * std::fabs(e2 - c) + horiz};
  // The strict comparison keeps the earlier direction on a tie, so the order north, south, west,
  // east is part of the result.
  int best = 0;
  for (int i = 1; i < 4; ++i)
    if (grads[i] < grads[best]) best = i;
  // Near, opposite and far sample of each direction: north, south, west, east.
  const float dirs[4][3] = {{n1, s1, n2}, {s1, n1, s2}, {w1, e1, w2}, {e1, w1, e2}};
  const float near = dirs[best][0];
  const float opposite = dirs[best][1];
  const float far = dirs[best][2];
  // A quarter of c - far corrects the 3:1 mean of near and opposite. With near 0.6, opposite 0.4,
  // c 1.0 and far 0.5 the sum gives 0.675, which the clamp brings down to 0.6.
  return clamp_between((3.0f * near + opposite + c - far) * 0.25f, near, opposite);
}

// The colour pixel; S, G and colour read relative to it.
template <class Sample, class Green, class Colour>
Rgb pixel_at(std::uint8_t k, float own, float gc, Sample&& S, Green&& G, Colour&& colour) {
  auto D = [&](int dx, int dy) { return S(dx, dy) - G(dx, dy); };
  Rgb px{};
  // At a green site the row neighbours share one missing colour and the column neighbours the
  // other; colour tells which channel each pair fills.
  if (k == 1) {
    px[colour(1, 0)] = gc + (D(1, 0) + D(-1, 0)) * 0.5f;
    px[colour(0, 1)] = gc + (D(0, -1) + D(0, 1)) * 0.5f;
    px[1] = gc;
    return px;
  }
  px[k] = own;
  px[1] = gc;
  // d1 measures the change along the rising diagonal, d2 along the falling one; the smoother
  // diagonal supplies the missing colour.
  const float d1 = std::fabs(G(-1, 1) - gc) + std::fabs(G(1, -1) - gc) + std::fabs(S(1, -1) - S(-1, 1));
  const float d2 = std::fabs(G(1, 1) - gc) + std::fabs(G(-1, -1) - gc) + std::fabs(S(-1, -1) - S(1, 1));
  float other;
  if (d1 < d2) {
    other = gc + (D(1, -1) + D(-1, 1)) * 0.5f;
  } else if (d1 > d2) {
    other = gc + (D(-1, -1) + D(1, 1)) * 0.5f;
  } else {
    // Reached on a tie, and also when d1 or d2 is NaN.
    other = gc + (D(-1, -1) + D(1, -1) + D(-1, 1) + D(1, 1)) * 0.25f;
  }
  // k is 0 or 2 here, so 2 - k is the opposite colour.
  px[2 - k] = other;
  return px;
}

}  // namespace

namespace {

// green_rows writes the green values of rows y0 .. y1 - 1 to g (row y0 first).
void green_rows(const Mosaic& m, float* g, std::size_t y0, std::size_t y1) {
  const auto w = static_cast<std::int64_t>(m.width);
  const auto h = static_cast<std::int64_t>(m.height);
  for (std::size_t yu = y0; yu < y1; ++yu) {
    const auto y = static_cast<std::int64_t>(yu);
    // green_at reaches two samples out. The signed bounds keep h - 2 from wrapping in small
    // images; with h = 6 only rows 2 and 3 qualify.
    const bool interior_row = y >= 2 && y < h - 2;
    const float* row = m.row(yu);
    float* grow = g + (yu - y0) * m.width;
    for (std::int64_t x = 0; x < w; ++x) {
      const auto xu = static_cast<std::size_t>(x);
      const float c = row[xu];
      float& out = grow[xu];
      if (m.cell(xu, yu) == 1) {
        out = c;
      } else if (interior_row && x >= 2 && x < w - 2) {
        const float* at = row + xu;
        out = green_at(c, [&](int dx, int dy) { return at[static_cast<std::ptrdiff_t>(dy) * w + dx]; });
      } else {
        // Mirroring keeps a coordinate's parity (6 becomes 4 at width 6), so a reflected neighbour
        // still has the Bayer colour expected there.
        out = green_at(c, [&](int dx, int dy) { return m.at(x + dx, y + dy); });
      }
    }
  }
}

// pixel_rows computes the output rows y0 .. y1 - 1 from the green rows
// g_first .. of g.
void pixel_rows(const Mosaic& m, const float* g, std::size_t g_first, Image<Rgb>& out, std::size_t y0,
                std::size_t y1) {
  const auto w = static_cast<std::int64_t>(m.width);
  const auto h = static_cast<std::int64_t>(m.height);
  for (std::size_t yu = y0; yu < y1; ++yu) {
    Rgb* row = out.pixels.data() + yu * m.width;
    const auto y = static_cast<std::int64_t>(yu);
    const bool interior_row = y >= 1 && y < h - 1;
    const float* srow = m.row(yu);
    const float* grow = g + (yu - g_first) * m.width;
    for (std::int64_t x = 0; x < w; ++x) {
      const auto xu = static_cast<std::size_t>(x);
      const std::uint8_t k = m.cell(xu, yu);
      if (interior_row && x >= 1 && x < w - 1) {
        const float* s = srow + xu;
        const float* gp = grow + xu;
        row[xu] = pixel_at(
            k, *s, *gp, [&](int dx, int dy) { return s[static_cast<std::ptrdiff_t>(dy) * w + dx]; },
            [&](int dx, int dy) { return gp[static_cast<std::ptrdiff_t>(dy) * w + dx]; },
            [&](int dx, int dy) {
              return m.cell(static_cast<std::size_t>(x + dx), static_cast<std::size_t>(y + dy));
            });
      } else {
        row[xu] = pixel_at(
            k, srow[xu], grow[xu], [&](int dx, int dy) { return m.at(x + dx, y + dy); },
            [&](int dx, int dy) {
              // Reflect first, then subtract g_first: g is indexed from its own first row, and the
              // mirrored row has to lie within it.
              return g[(static_cast<std::size_t>(reflect(y + dy, h)) - g_first) * m.width +
                       static_cast<std::size_t>(reflect(x + dx, w))];
            },
            [&](int dx, int dy) { return m.color(x + dx, y + dy); });
      }
    }
  }
}

// Wide rows give a smaller grain, never below 1; the inner max avoids dividing by zero at width 0.
std::size_t row_grain(std::size_t width) {
  return std::max<std::size_t>(1, raster::kRowGrain / std::max<std::size_t>(width, 1));
}

}  // namespace

std::vector<float> green_plane(const Mosaic& m) {
  std::vector<float> g(m.width * m.height);
  base::parallel_for(m.height, row_grain(m.width), [&](std::size_t begin, std::size_t end) {
    green_rows(m, g.data() + begin * m.width, begin, end);
  });
  return g;
}

// Rows 64 to 127 of a taller image need green rows 63 to 128, hence samples from rows 61 to 130:
// the three-row apron m must hold.
void rows(const Mosaic& m, Image<Rgb>& out, std::size_t y0, std::size_t y1) {
  // The band's green rows and the one above and below it.
  const std::size_t g0 = y0 == 0 ? 0 : y0 - 1;
  const std::size_t g1 = std::min(m.height, y1 + 1);
  // Kept per thread to reuse its memory between bands; stale values do no harm because green_rows
  // overwrites all of the resized range.
  thread_local std::vector<float> g;
  g.resize((g1 - g0) * m.width);
  green_rows(m, g.data(), g0, g1);
  pixel_rows(m, g.data(), g0, out, y0, y1);
}

Image<Rgb> ppg(const Mosaic& m) {
  // Every green value is written by the first loop, so the plane is not
  // cleared beforehand.
  raster::Pixels<float> g(m.width * m.height);
  base::parallel_for(m.height, row_grain(m.width), [&](std::size_t begin, std::size_t end) {
    green_rows(m, g.data() + begin * m.width, begin, end);
  });
  // May start uninitialized because pixel_rows assigns every pixel whole.
  auto out = Image<Rgb>::uninitialized(m.width, m.height);
  base::parallel_for(m.height, row_grain(m.width), [&](std::size_t begin, std::size_t end) {
    pixel_rows(m, g.data(), 0, out, begin, end);
  });
  return out;
}

}  // namespace raw::demosaic::ppg
