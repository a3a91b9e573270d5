#include <algorithm>
#include <bit>
#include <cmath>

#include "base/parallel.hpp"
#include "raw/demosaic/demosaic.hpp"

namespace raw::demosaic::ahd {

namespace {


using Lab = std::array<float, 3>;

// cube_root of a positive float: two Halley steps in double from a
// bit-level first guess, rounded once to float. Over the whole range Lab
// uses it equals the correctly rounded cube root (the library's cbrtf is
// off by one unit in a tenth of the cases) and is several times faster.
float cube_root(float t) {
  if (!std::isfinite(t)) return std::cbrt(t);
  const double x = static_cast<double>(t);
  const auto bits = std::bit_cast<std::uint64_t>(x);
  double y = std::bit_cast<double>(bits / 3 + 0x2A9F7893782DA1CEull);
  for (int i = 0; i < 2; ++i) {
    const double y3 = y * y * y;
    y = y * (y3 + 2.0 * x) / (2.0 * y3 + x);
  }
  return static_cast<float>(y);
}

float lab_f(float t) { return t > 0.008856f ? cube_root(t) : 7.787f * t + 0.13793103f; }

Lab to_lab(const Rgb& c) {
  const float r = c[0], g = c[1], b = c[2];
  const float X = (0.4124f * r + 0.3576f * g + 0.1805f * b) / 0.95047f;
  const float Y = 0.2126f * r + 0.7152f * g + 0.0722f * b;
  const float Z = (0.0193f * r + 0.1192f * g + 0.9505f * b) / 1.08883f;
  const float fx = lab_f(X), fy = lab_f(Y), fz = lab_f(Z);
  return {116.0f * fy - 16.0f, 500.0f * (fx - fy), 200.0f * (fy - fz)};
}

// max_of and min_of ignore a NaN operand, as fmax and fmin do.
float max_of(float a, float b) { return (a < b || std::isnan(a)) ? b : a; }
float min_of(float a, float b) { return (b < a || std::isnan(a)) ? b : a; }

float clamp_between(float v, float a, float b) {
  const float lo = min_of(a, b);
  const float hi = max_of(a, b);
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

// The buffers of one tile, kept per thread and reused from tile to tile.
struct Workspace {
  std::vector<float> S, G[2];
  std::vector<std::uint8_t> C, hom[2];
  std::vector<std::size_t> cols, phase;
  std::vector<Rgb> rgb[2];
  std::vector<Lab> lab[2];
};

// compute_tile writes the tw x th pixels of the tile at (x0, y0) to
// dst[row * stride + column].
void compute_tile(const Mosaic& m, std::size_t x0, std::size_t y0, std::size_t tw, std::size_t th, Rgb* dst,
                  std::size_t stride) {
  const std::size_t pw = tw + 2 * kApron;
  const std::size_t ph = th + 2 * kApron;
  const std::size_t n = pw * ph;
  const auto W = static_cast<std::int64_t>(m.width);
  const auto H = static_cast<std::int64_t>(m.height);
  const auto spw = static_cast<std::ptrdiff_t>(pw);

  // 1. The padded tile: samples and colours at the reflected positions.
  thread_local Workspace ws;
  auto& S = ws.S;
  auto& C = ws.C;
  auto& cols = ws.cols;
  S.resize(n);
  C.resize(n);
  cols.resize(pw);
  auto& phase = ws.phase;
  phase.resize(pw);
  for (std::size_t px = 0; px < pw; ++px) {
    cols[px] = static_cast<std::size_t>(reflect(static_cast<std::int64_t>(x0 + px) - static_cast<std::int64_t>(kApron), W));
    phase[px] = cols[px] % m.cfa->width;
  }
  for (std::size_t py = 0; py < ph; ++py) {
    const auto iy = static_cast<std::size_t>(
        reflect(static_cast<std::int64_t>(y0 + py) - static_cast<std::int64_t>(kApron), H));
    const float* row = m.row(iy);
    const std::uint8_t* pattern = m.cfa->pattern.data() + (iy % m.cfa->height) * m.cfa->width;
    for (std::size_t px = 0; px < pw; ++px) {
      S[py * pw + px] = row[cols[px]];
      const std::uint8_t v = pattern[phase[px]];
      C[py * pw + px] = v > 2 ? 2 : v;
    }
  }
  // Neighbour positions are clamped to the padded tile; `inside(px, py, r)`
  // tells when the clamp cannot act within reach r.
  auto at = [&](std::int64_t px, std::int64_t py) {
    px = std::clamp<std::int64_t>(px, 0, static_cast<std::int64_t>(pw) - 1);
    py = std::clamp<std::int64_t>(py, 0, static_cast<std::int64_t>(ph) - 1);
    return static_cast<std::size_t>(py) * pw + static_cast<std::size_t>(px);
  };
  auto inside = [&](std::size_t px, std::size_t py, std::size_t r) {
    return px >= r && py >= r && px + r < pw && py + r < ph;
  };

  // 2. Green along rows (h) and along columns (v).
  auto& G = ws.G;
  G[0].resize(n);
  G[1].resize(n);
  for (std::size_t py = 0; py < ph; ++py) {
    for (std::size_t px = 0; px < pw; ++px) {
      const std::size_t i = py * pw + px;
      const float s = S[i];
      if (C[i] == 1) {
        G[0][i] = G[1][i] = s;
        continue;
      }
      std::size_t l1, r1, l2, r2, u1, d1, u2, d2;
      if (inside(px, py, 2)) {
        l1 = i - 1, r1 = i + 1, l2 = i - 2, r2 = i + 2;
        u1 = i - pw, d1 = i + pw, u2 = i - 2 * pw, d2 = i + 2 * pw;
      } else {
        const auto x = static_cast<std::int64_t>(px);
        const auto y = static_cast<std::int64_t>(py);
        l1 = at(x - 1, y), r1 = at(x + 1, y), l2 = at(x - 2, y), r2 = at(x + 2, y);
        u1 = at(x, y - 1), d1 = at(x, y + 1), u2 = at(x, y - 2), d2 = at(x, y + 2);
      }
      {
        const float a = S[l1], b = S[r1];
        const float v = (a + b) * 0.5f + (2.0f * s - S[l2] - S[r2]) * 0.25f;
        G[0][i] = clamp_between(v, a, b);
      }
      {
        const float a = S[u1], b = S[d1];
        const float v = (a + b) * 0.5f + (2.0f * s - S[u2] - S[d2]) * 0.25f;
        G[1][i] = clamp_between(v, a, b);
      }
    }
  }

  // 3. and 4. RGB and Lab per direction.
  auto& rgb = ws.rgb;
  auto& lab = ws.lab;
  for (int d = 0; d < 2; ++d) {
    rgb[d].resize(n);
    lab[d].resize(n);
  }
  for (int d = 0; d < 2; ++d) {
    const float* g = G[d].data();
    for (std::size_t py = 0; py < ph; ++py) {
      for (std::size_t px = 0; px < pw; ++px) {
        const std::size_t i = py * pw + px;
        // Linear offsets of the eight neighbours, clamped near the edges:
        // left, right, up, down, up-left, up-right, down-left, down-right.
        std::ptrdiff_t o[8];
        if (inside(px, py, 1)) {
          const std::ptrdiff_t base[8] = {-1, 1, -spw, spw, -spw - 1, -spw + 1, spw - 1, spw + 1};
          std::copy(base, base + 8, o);
        } else {
          const auto x = static_cast<std::int64_t>(px);
          const auto y = static_cast<std::int64_t>(py);
          const std::size_t nb[8] = {at(x - 1, y),     at(x + 1, y),     at(x, y - 1),     at(x, y + 1),
                                     at(x - 1, y - 1), at(x + 1, y - 1), at(x - 1, y + 1), at(x + 1, y + 1)};
          for (int k = 0; k < 8; ++k) o[k] = static_cast<std::ptrdiff_t>(nb[k]) - static_cast<std::ptrdiff_t>(i);
        }
        auto D = [&](int k) {
          const std::size_t j = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(i) + o[k]);
          return S[j] - g[j];
        };
        Rgb c{};
        const float gd = g[i];
        c[1] = gd;
        if (C[i] == 1) {
          c[C[static_cast<std::size_t>(static_cast<std::ptrdiff_t>(i) + o[1])]] = gd + (D(1) + D(0)) * 0.5f;
          c[C[static_cast<std::size_t>(static_cast<std::ptrdiff_t>(i) + o[3])]] = gd + (D(3) + D(2)) * 0.5f;
          c[1] = gd;
        } else {
          const std::uint8_t k = C[i];
          c[k] = S[i];
          c[2 - k] = gd + 0.25f * (D(4) + D(5) + D(6) + D(7));
        }
        rgb[d][i] = c;
        lab[d][i] = to_lab(c);
      }
    }
  }

  // 5. Homogeneity maps; the outermost ring stays 0.
  auto& hom = ws.hom;
  for (auto& h : hom) h.assign(n, 0);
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
      const float eps_l = min_of(max_of(dl[0][0], dl[0][1]), max_of(dl[1][2], dl[1][3]));
      const float eps_c = min_of(max_of(dc[0][0], dc[0][1]), max_of(dc[1][2], dc[1][3]));
      for (int d = 0; d < 2; ++d) {
        std::uint8_t count = 0;
        for (int k = 0; k < 4; ++k)
          if (dl[d][k] <= eps_l && dc[d][k] <= eps_c) ++count;
        hom[d][i] = count;
      }
    }
  }

  // 6. Selection by the 3 x 3 homogeneity sums.
  for (std::size_t ty = 0; ty < th; ++ty) {
    const std::size_t py = ty + kApron;
    Rgb* out = dst + ty * stride;
    for (std::size_t tx = 0; tx < tw; ++tx) {
      const std::size_t i = py * pw + tx + kApron;
      int sh = 0, sv = 0;
      for (const std::size_t r : {i - pw, i, i + pw}) {
        sh += hom[0][r - 1] + hom[0][r] + hom[0][r + 1];
        sv += hom[1][r - 1] + hom[1][r] + hom[1][r + 1];
      }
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

void rows(const Mosaic& m, Image<Rgb>& out, std::size_t y0, std::size_t y1, std::size_t side) {
  if (side == 0) side = kTile;
  for (std::size_t x0 = 0; x0 < m.width; x0 += side) {
    const std::size_t tw = std::min(m.width - x0, side);
    compute_tile(m, x0, y0, tw, y1 - y0, out.pixels.data() + y0 * m.width + x0, m.width);
  }
}

Image<Rgb> ahd(const Mosaic& m) { return ahd_tiled(m, kTile); }

}  // namespace raw::demosaic::ahd
