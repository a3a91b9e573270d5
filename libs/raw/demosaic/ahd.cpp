#include <algorithm>
#include <cmath>

#include "base/parallel.hpp"
#include "raw/demosaic/demosaic.hpp"

namespace raw::demosaic::ahd {

namespace {

constexpr std::size_t kApron = 6;

using Lab = std::array<float, 3>;

float lab_f(float t) { return t > 0.008856f ? std::cbrt(t) : 7.787f * t + 0.13793103f; }

Lab to_lab(const Rgb& c) {
  const float r = c[0], g = c[1], b = c[2];
  const float X = (0.4124f * r + 0.3576f * g + 0.1805f * b) / 0.95047f;
  const float Y = 0.2126f * r + 0.7152f * g + 0.0722f * b;
  const float Z = (0.0193f * r + 0.1192f * g + 0.9505f * b) / 1.08883f;
  const float fx = lab_f(X), fy = lab_f(Y), fz = lab_f(Z);
  return {116.0f * fy - 16.0f, 500.0f * (fx - fy), 200.0f * (fy - fz)};
}

float clamp_between(float v, float a, float b) {
  const float lo = std::fmin(a, b);
  const float hi = std::fmax(a, b);
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

// compute_tile writes the tw x th pixels of the tile at (x0, y0) to
// dst[row * stride + column].
void compute_tile(const Mosaic& m, std::size_t x0, std::size_t y0, std::size_t tw, std::size_t th, Rgb* dst,
                  std::size_t stride) {
  const std::size_t pw = tw + 2 * kApron;
  const std::size_t ph = th + 2 * kApron;
  const std::size_t n = pw * ph;
  const auto W = static_cast<std::int64_t>(m.width);
  const auto H = static_cast<std::int64_t>(m.height);

  std::vector<float> S(n);
  std::vector<std::uint8_t> C(n);
  for (std::size_t py = 0; py < ph; ++py) {
    const auto iy = static_cast<std::size_t>(
        reflect(static_cast<std::int64_t>(y0 + py) - static_cast<std::int64_t>(kApron), H));
    for (std::size_t px = 0; px < pw; ++px) {
      const auto ix = static_cast<std::size_t>(
          reflect(static_cast<std::int64_t>(x0 + px) - static_cast<std::int64_t>(kApron), W));
      S[py * pw + px] = m.get(ix, iy);
      C[py * pw + px] = m.cell(ix, iy);
    }
  }
  // Neighbour positions are clamped to the padded tile.
  auto at = [&](std::int64_t px, std::int64_t py) {
    px = std::clamp<std::int64_t>(px, 0, static_cast<std::int64_t>(pw) - 1);
    py = std::clamp<std::int64_t>(py, 0, static_cast<std::int64_t>(ph) - 1);
    return static_cast<std::size_t>(py) * pw + static_cast<std::size_t>(px);
  };

  // Green along rows (h) and along columns (v).
  std::vector<float> G[2] = {std::vector<float>(n), std::vector<float>(n)};
  for (std::size_t py = 0; py < ph; ++py) {
    for (std::size_t px = 0; px < pw; ++px) {
      const std::size_t i = py * pw + px;
      const float s = S[i];
      if (C[i] == 1) {
        G[0][i] = G[1][i] = s;
        continue;
      }
      const auto x = static_cast<std::int64_t>(px);
      const auto y = static_cast<std::int64_t>(py);
      {
        const float a = S[at(x - 1, y)], b = S[at(x + 1, y)];
        const float v = (a + b) * 0.5f + (2.0f * s - S[at(x - 2, y)] - S[at(x + 2, y)]) * 0.25f;
        G[0][i] = clamp_between(v, a, b);
      }
      {
        const float a = S[at(x, y - 1)], b = S[at(x, y + 1)];
        const float v = (a + b) * 0.5f + (2.0f * s - S[at(x, y - 2)] - S[at(x, y + 2)]) * 0.25f;
        G[1][i] = clamp_between(v, a, b);
      }
    }
  }

  // RGB and Lab per direction.
  std::vector<Rgb> rgb[2] = {std::vector<Rgb>(n), std::vector<Rgb>(n)};
  std::vector<Lab> lab[2] = {std::vector<Lab>(n), std::vector<Lab>(n)};
  for (int d = 0; d < 2; ++d) {
    const std::vector<float>& g = G[d];
    auto D = [&](std::int64_t x, std::int64_t y) {
      const std::size_t j = at(x, y);
      return S[j] - g[j];
    };
    for (std::size_t py = 0; py < ph; ++py) {
      for (std::size_t px = 0; px < pw; ++px) {
        const std::size_t i = py * pw + px;
        const auto x = static_cast<std::int64_t>(px);
        const auto y = static_cast<std::int64_t>(py);
        Rgb c{};
        const float gd = g[i];
        c[1] = gd;
        if (C[i] == 1) {
          c[C[at(x + 1, y)]] = gd + (D(x + 1, y) + D(x - 1, y)) * 0.5f;
          c[C[at(x, y + 1)]] = gd + (D(x, y + 1) + D(x, y - 1)) * 0.5f;
          c[1] = gd;
        } else {
          const std::uint8_t k = C[i];
          c[k] = S[i];
          c[2 - k] = gd + 0.25f * (D(x - 1, y - 1) + D(x + 1, y - 1) + D(x - 1, y + 1) + D(x + 1, y + 1));
        }
        rgb[d][i] = c;
        lab[d][i] = to_lab(c);
      }
    }
  }

  // Homogeneity maps; the outermost ring stays 0.
  std::vector<std::uint8_t> hom[2] = {std::vector<std::uint8_t>(n, 0), std::vector<std::uint8_t>(n, 0)};
  for (std::size_t py = 1; py + 1 < ph; ++py) {
    for (std::size_t px = 1; px + 1 < pw; ++px) {
      const std::size_t i = py * pw + px;
      const std::size_t nb[4] = {i - 1, i + 1, i - pw, i + pw};  // left, right, up, down
      float dl[2][4], dc[2][4];
      for (int d = 0; d < 2; ++d) {
        const Lab& c = lab[d][i];
        for (int k = 0; k < 4; ++k) {
          const Lab& o = lab[d][nb[k]];
          dl[d][k] = std::fabs(c[0] - o[0]);
          const float da = c[1] - o[1];
          const float db = c[2] - o[2];
          dc[d][k] = da * da + db * db;
        }
      }
      const float eps_l = std::fmin(std::fmax(dl[0][0], dl[0][1]), std::fmax(dl[1][2], dl[1][3]));
      const float eps_c = std::fmin(std::fmax(dc[0][0], dc[0][1]), std::fmax(dc[1][2], dc[1][3]));
      for (int d = 0; d < 2; ++d) {
        std::uint8_t count = 0;
        for (int k = 0; k < 4; ++k)
          if (dl[d][k] <= eps_l && dc[d][k] <= eps_c) ++count;
        hom[d][i] = count;
      }
    }
  }

  // Selection by the 3 x 3 homogeneity sums.
  for (std::size_t ty = 0; ty < th; ++ty) {
    const std::size_t py = ty + kApron;
    Rgb* out = dst + ty * stride;
    for (std::size_t tx = 0; tx < tw; ++tx) {
      const std::size_t px = tx + kApron;
      int sh = 0, sv = 0;
      for (std::size_t yy = py - 1; yy <= py + 1; ++yy)
        for (std::size_t xx = px - 1; xx <= px + 1; ++xx) {
          sh += hom[0][yy * pw + xx];
          sv += hom[1][yy * pw + xx];
        }
      const std::size_t i = py * pw + px;
      if (sh > sv) {
        out[tx] = rgb[0][i];
      } else if (sh < sv) {
        out[tx] = rgb[1][i];
      } else {
        const Rgb& a = rgb[0][i];
        const Rgb& b = rgb[1][i];
        out[tx] = Rgb{(a[0] + b[0]) * 0.5f, (a[1] + b[1]) * 0.5f, (a[2] + b[2]) * 0.5f};
      }
    }
  }
}

}  // namespace

TileResult tile(const Mosaic& m, std::size_t x0, std::size_t y0, std::size_t tw, std::size_t th) {
  TileResult r{x0, y0, tw, th, std::vector<Rgb>(tw * th)};
  compute_tile(m, x0, y0, tw, th, r.pixels.data(), tw);
  return r;
}

Image<Rgb> ahd_tiled(const Mosaic& m, std::size_t side) {
  if (side == 0) side = kTile;
  auto out = Image<Rgb>::uninitialized(m.width, m.height);
  const std::size_t tiles_x = (m.width + side - 1) / side;
  const std::size_t tiles_y = (m.height + side - 1) / side;
  // Each tile writes its own disjoint rectangle of the output, so the result
  // is the same in whatever order the tiles run.
  base::parallel_for(tiles_x * tiles_y, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t t = begin; t < end; ++t) {
      const std::size_t x0 = (t % tiles_x) * side;
      const std::size_t y0 = (t / tiles_x) * side;
      const std::size_t tw = std::min(m.width - x0, side);
      const std::size_t th = std::min(m.height - y0, side);
      compute_tile(m, x0, y0, tw, th, out.pixels.data() + y0 * m.width + x0, m.width);
    }
  });
  return out;
}

Image<Rgb> ahd(const Mosaic& m) { return ahd_tiled(m, kTile); }

}  // namespace raw::demosaic::ahd
