// The finishing of each denoised tile (gain rule, clipped highlights) and
// the blending of tiles into the picture.
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>

#include "base/parallel.hpp"
#include "denoise_core/run.hpp"
#include "denoise_core/tiles.hpp"

namespace denoise_core::run {
namespace {

float smooth(float t) { return t * t * (3.0f - 2.0f * t); }

const bool kHasAvx2 = __builtin_cpu_supports("avx2");

float max_of(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

void match_mean(std::span<const float> P, std::span<float> O, std::uint64_t T, std::uint64_t overlap,
                const manifest::Gain::MatchMean& g, bool left, bool right, bool top, bool bottom) {
  const std::uint64_t m = overlap / 2;
  const std::uint64_t lm = left ? m : 0, rm = right ? m : 0, tm = top ? m : 0, bm = bottom ? m : 0;
  const std::uint64_t t2 = T * T, s = 2 * T, s2 = s * s;
  // Seven sums (four input planes, three output planes), each in its own
  // order, side by side.
  const std::uint64_t U = (T - bm > tm ? T - bm - tm : 0) * (T - rm > lm ? T - rm - lm : 0);
  if (U == 0) return;
  double sums[4] = {0, 0, 0, 0};
  double out_sums[3] = {0, 0, 0};
  base::parallel_for_each(7, [&](std::size_t k) {
    double sum = 0;
    if (k < 4) {
      for (std::uint64_t j = tm; j < T - bm; ++j) {
        const float* row = P.data() + k * t2 + j * T;
        for (std::uint64_t i = lm; i < T - rm; ++i) sum += row[i];
      }
      sums[k] = sum;
    } else {
      for (std::uint64_t y = 2 * tm; y < 2 * (T - bm); ++y) {
        const float* row = O.data() + (k - 4) * s2 + y * s;
        for (std::uint64_t x = 2 * lm; x < 2 * (T - rm); ++x) sum += row[x];
      }
      out_sums[k - 4] = sum;
    }
  });
  const double u = static_cast<double>(U);
  const double in[3] = {sums[0] / u, (sums[1] + sums[2]) / (2 * u), sums[3] / u};
  const float lo = (1.0f - g.max_deviation) * g.nominal, hi = (1.0f + g.max_deviation) * g.nominal;
  float inverse[3] = {1.0f, 1.0f, 1.0f};
  bool scaled[3] = {false, false, false};
  for (std::uint64_t c = 0; c < 3; ++c) {
    const double out = out_sums[c] / (4 * u);
    float gain = out > 0 && in[c] >= 0.003 ? static_cast<float>(out / in[c]) : g.nominal;
    gain = std::max(gain, lo);
    gain = std::min(gain, hi);
    if (!std::isfinite(gain) || !(gain > 0.0f)) continue;
    inverse[c] = 1.0f / gain;
    scaled[c] = true;
  }
  base::parallel_for(3 * s, 32, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) {
      if (!scaled[r / s]) continue;
      float* row = O.data() + r * s;
      const float inv = inverse[r / s];
      for (std::uint64_t x = 0; x < s; ++x) row[x] *= inv;
    }
  });
}

}  // namespace

void protect_clipped(std::span<const float> P, std::span<float> O, std::uint64_t T, float clip) {
  const std::uint64_t t2 = T * T, s = 2 * T, s2 = s * s;
  if (P.size() < 4 * t2 || O.size() < 3 * s2) return;
  const auto cell_max = [&](std::uint64_t k) {
    return max_of(max_of(max_of(P[k], P[t2 + k]), P[2 * t2 + k]), P[3 * t2 + k]);
  };
  std::atomic<bool> any = false;
  base::parallel_for(T, 16, [&](std::size_t jb, std::size_t je) {
    for (std::uint64_t k = jb * T; k < je * T; ++k) {
      if (cell_max(k) >= clip) {
        any = true;
        return;
      }
    }
  });
  if (!any) return;
  const float lo = clip - 0.03f, width = clip - lo;
  // Bands of rows side by side, each with the cell maxima (`map`) and their
  // maxima across three columns (`wide`) of its rows and the row above and
  // below; each cell's 3 × 3 maximum sets how far its four pixels go back
  // to the mosaic's own values.
  base::parallel_for(T, 16, [&](std::size_t jb, std::size_t je) {
    const std::uint64_t r0 = jb > 0 ? jb - 1 : 0, r1 = std::min<std::uint64_t>(je + 1, T);
    std::vector<float> map((r1 - r0) * T), wide((r1 - r0) * T);
    for (std::uint64_t j = r0; j < r1; ++j) {
      for (std::uint64_t i = 0; i < T; ++i) map[(j - r0) * T + i] = cell_max(j * T + i);
    }
    for (std::uint64_t j = r0; j < r1; ++j) {
      const float* m = map.data() + (j - r0) * T;
      for (std::uint64_t i = 0; i < T; ++i) {
        float v = m[i];
        if (i > 0) v = max_of(v, m[i - 1]);
        if (i + 1 < T) v = max_of(v, m[i + 1]);
        wide[(j - r0) * T + i] = v;
      }
    }
    for (std::uint64_t j = jb; j < je; ++j) {
      for (std::uint64_t i = 0; i < T; ++i) {
        const std::uint64_t k = j * T + i, w = (j - r0) * T + i;
        float m = wide[w];
        if (j > 0) m = max_of(m, wide[w - T]);
        if (j + 1 < T) m = max_of(m, wide[w + T]);
        const float t = std::clamp((m - lo) / width, 0.0f, 1.0f);
        if (!(t > 0.0f)) continue;
        const float sm = smooth(t);
        const float r = P[k], g = (P[t2 + k] + P[2 * t2 + k]) * 0.5f, b = P[3 * t2 + k];
        for (std::uint64_t d = 0; d < 4; ++d) {
          const std::uint64_t at = (2 * j + d / 2) * s + 2 * i + d % 2;
          O[at] += (r - O[at]) * sm;
          O[s2 + at] += (g - O[s2 + at]) * sm;
          O[2 * s2 + at] += (b - O[2 * s2 + at]) * sm;
        }
      }
    }
  });
}

void finish_tile(std::span<const float> packed, std::span<float> output, const RunOptions& options, bool left,
                 bool right, bool top, bool bottom) {
  const std::uint64_t T = options.tile;
  if (packed.size() != 4 * T * T || output.size() != 12 * T * T) return;
  if (const auto* g = options.gain.match_mean()) match_mean(packed, output, T, options.overlap, *g, left, right, top, bottom);
  if (options.clip) protect_clipped(packed, output, T, *options.clip);
}

std::vector<float> ramp(std::uint64_t T, std::uint64_t overlap, bool before, bool after) {
  const float R = static_cast<float>(std::max<std::uint64_t>(overlap, 1));
  std::vector<float> out(T);
  for (std::uint64_t i = 0; i < T; ++i) {
    const float a = before ? std::max(smooth(std::min((static_cast<float>(i) + 0.5f) / R, 1.0f)), 0.001f) : 1.0f;
    const float b =
        after ? std::max(smooth(std::min((static_cast<float>(T - 1 - i) + 0.5f) / R, 1.0f)), 0.001f) : 1.0f;
    out[i] = std::min(a, b);
  }
  return out;
}

const std::vector<float>& Grid::ramp(bool before, bool after) const { return ramps[2 * before + after]; }

Grid Grid::make(std::uint64_t pw, std::uint64_t ph, const RunOptions& options) {
  Grid g;
  g.tile = options.tile;
  g.pw = pw;
  g.ph = ph;
  g.cols = tiles::starts(pw, options.tile, options.overlap);
  g.rows = tiles::starts(ph, options.tile, options.overlap);
  for (int k = 0; k < 4; ++k) g.ramps[k] = run::ramp(options.tile, options.overlap, k / 2 != 0, k % 2 != 0);
  return g;
}

namespace {

// Reach: how a tile's cells along one axis share with its neighbours:
// cells [0, before) were reached by the tile before it, cells [after, n)
// will be by the tile after it (with wide overlaps a cell can lie under
// both); n cells of the tile lie inside the grid.
struct Reach {
  std::uint64_t before = 0, after = 0, n = 0;
};

Reach reach(const std::vector<std::uint64_t>& starts, std::size_t k, std::uint64_t tile, std::uint64_t length) {
  const std::uint64_t at = starts[k];
  Reach r;
  r.n = at < length ? std::min(tile, length - at) : 0;
  if (k > 0 && starts[k - 1] + tile > at) r.before = std::min(r.n, starts[k - 1] + tile - at);
  r.after = k + 1 < starts.size() ? std::min(r.n, starts[k + 1] - at) : r.n;
  return r;
}

// first_under: the first tile along one axis that covers cell `cell`,
// given that tile `k` covers it (tiles before a covering one that also
// cover it are contiguous, as all tiles have one length).
std::size_t first_under(const std::vector<std::uint64_t>& starts, std::size_t k, std::uint64_t tile,
                        std::uint64_t cell) {
  while (k > 0 && starts[k - 1] + tile > cell) --k;
  return k;
}

// blend_run_avx2: picture columns X0 … of one row, eight at a time, as
// blend_run_plain does them; returns the first column left for it. Where
// all eight weights are 1 and the tile is alone over the pixels, the
// product by 1 and the division by 1 are left out (they change no value).
template <bool kFirst, bool kLast>
__attribute__((target("avx2"))) std::int64_t blend_run_avx2(const float* o, std::uint64_t s2, const float* ramp,
                                                            float rw, const float* whole, std::int64_t first,
                                                            std::int64_t X0, std::int64_t X1, float* picture,
                                                            bool& finite) {
  // Lane sources of the three output vectors: a (red) at 0, 3, 6 | 1, 4, 7 | 2, 5 and so on.
  const __m256i ia0 = _mm256_setr_epi32(0, 0, 0, 1, 0, 0, 2, 0), ib0 = _mm256_setr_epi32(0, 0, 0, 0, 1, 0, 0, 2),
                ic0 = _mm256_setr_epi32(0, 0, 0, 0, 0, 1, 0, 0);
  const __m256i ia1 = _mm256_setr_epi32(0, 3, 0, 0, 4, 0, 0, 5), ib1 = _mm256_setr_epi32(0, 0, 3, 0, 0, 4, 0, 0),
                ic1 = _mm256_setr_epi32(2, 0, 0, 3, 0, 0, 4, 0);
  const __m256i ia2 = _mm256_setr_epi32(0, 0, 6, 0, 0, 7, 0, 0), ib2 = _mm256_setr_epi32(5, 0, 0, 6, 0, 0, 7, 0),
                ic2 = _mm256_setr_epi32(0, 5, 0, 0, 6, 0, 0, 7);
  // Each pixel's divisor in its three lanes.
  const __m256i d0 = _mm256_setr_epi32(0, 0, 0, 1, 1, 1, 2, 2), d1 = _mm256_setr_epi32(2, 3, 3, 3, 4, 4, 4, 5),
                d2 = _mm256_setr_epi32(5, 5, 6, 6, 6, 7, 7, 7);
  const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f), rv = _mm256_set1_ps(rw);
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF)), most = _mm256_set1_ps(FLT_MAX);
  __m256 ok = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
  std::int64_t X = X0;
  for (; X + 8 <= X1; X += 8) {
    const auto u = static_cast<std::uint64_t>(X - first);
    const __m256 wv = _mm256_mul_ps(_mm256_loadu_ps(ramp + u), rv);
    const bool unit = kFirst && kLast && _mm256_movemask_ps(_mm256_cmp_ps(wv, one, _CMP_EQ_OQ)) == 0xFF;
    __m256 a = _mm256_loadu_ps(o + u), b = _mm256_loadu_ps(o + s2 + u), c = _mm256_loadu_ps(o + 2 * s2 + u);
    if (!unit) a = _mm256_mul_ps(wv, a), b = _mm256_mul_ps(wv, b), c = _mm256_mul_ps(wv, c);
    __m256 v[3] = {
        _mm256_blend_ps(_mm256_blend_ps(_mm256_permutevar8x32_ps(a, ia0), _mm256_permutevar8x32_ps(b, ib0), 0x92),
                        _mm256_permutevar8x32_ps(c, ic0), 0x24),
        _mm256_blend_ps(_mm256_blend_ps(_mm256_permutevar8x32_ps(a, ia1), _mm256_permutevar8x32_ps(b, ib1), 0x24),
                        _mm256_permutevar8x32_ps(c, ic1), 0x49),
        _mm256_blend_ps(_mm256_blend_ps(_mm256_permutevar8x32_ps(a, ia2), _mm256_permutevar8x32_ps(b, ib2), 0x49),
                        _mm256_permutevar8x32_ps(c, ic2), 0x92)};
    float* q = picture + 3 * X;
    for (int k = 0; k < 3; ++k) v[k] = _mm256_add_ps(kFirst ? zero : _mm256_loadu_ps(q + 8 * k), v[k]);
    if constexpr (kLast) {
      if (!unit) {
        const __m256 dv = kFirst ? wv : _mm256_loadu_ps(whole + u);
        v[0] = _mm256_div_ps(v[0], _mm256_permutevar8x32_ps(dv, d0));
        v[1] = _mm256_div_ps(v[1], _mm256_permutevar8x32_ps(dv, d1));
        v[2] = _mm256_div_ps(v[2], _mm256_permutevar8x32_ps(dv, d2));
      }
      for (int k = 0; k < 3; ++k) ok = _mm256_and_ps(ok, _mm256_cmp_ps(_mm256_and_ps(v[k], magnitude), most, _CMP_LE_OQ));
    }
    for (int k = 0; k < 3; ++k) _mm256_storeu_ps(q + 8 * k, v[k]);
  }
  if (kLast && _mm256_movemask_ps(ok) != 0xFF) finite = false;
  return X;
}

// blend_run_plain: picture columns [X0, X1) of one row: the weight (the
// column's ramp times the row's, rw) times each plane's value at column
// u = X − first, added to what the pixel holds (to nothing for the first
// tile to reach it: 0 + the weighted value), then divided by the cell's
// whole weight when this is the last tile to reach it (the weight itself
// when it is the only one).
template <bool kFirst, bool kLast>
void blend_run_plain(const float* o, std::uint64_t s2, const float* ramp, float rw, const float* whole,
                     std::int64_t first, std::int64_t X0, std::int64_t X1, raster::Rgb* p, bool& finite) {
  for (std::int64_t X = X0; X < X1; ++X) {
    const auto u = static_cast<std::uint64_t>(X - first);
    const float w = ramp[u] * rw;
    for (std::uint64_t ch = 0; ch < 3; ++ch) {
      float v = (kFirst ? 0.0f : p[X][ch]) + w * o[ch * s2 + u];
      if constexpr (kLast) {
        v /= kFirst ? w : whole[u];
        finite &= std::abs(v) <= FLT_MAX;
      }
      p[X][ch] = v;
    }
  }
}

template <bool kFirst, bool kLast>
void blend_run(const float* o, std::uint64_t s2, const float* ramp, float rw, const float* whole, std::int64_t first,
               std::int64_t X0, std::int64_t X1, raster::Rgb* p, bool& finite) {
  std::int64_t X = X0;
  if (kHasAvx2 && X1 > X0) X = blend_run_avx2<kFirst, kLast>(o, s2, ramp, rw, whole, first, X0, X1, p[0].data(), finite);
  blend_run_plain<kFirst, kLast>(o, s2, ramp, rw, whole, first, X, X1, p, finite);
}

}  // namespace

namespace {

// TileBlend: one tile's blending, set up once: its place in the grid, its
// ramps, how it shares cells with its neighbours and, for the cells it is
// the last to reach, the first tile column over each.
struct TileBlend {
  const float* O = nullptr;
  std::size_t r = 0, c = 0;
  std::uint64_t tx = 0, ty = 0;
  const std::vector<float>* cr = nullptr;
  const std::vector<float>* rr = nullptr;
  Reach across, down;
  std::vector<float> ramp2;  // the column ramp per output column u (cell u / 2)
  // For the first `shared` cells (reached by the tiles before): the
  // column ramps of the tiles over each, earliest first, `depth` per cell
  // (0 where fewer tiles lie over it), and the first tile row over it.
  std::uint64_t shared = 0, depth = 0;
  std::vector<float> under;
  // Cell column i covers picture columns X = 2·(tx + i) + dx − rx, column
  // u = 2i + dx of the tile's output; [X0, X1) of them lie in the picture.
  std::int64_t first = 0, X0 = 0, X1 = 0;

  TileBlend(const float* output, const Grid& g, std::size_t tile_r, std::size_t tile_c, std::uint64_t width,
            std::uint32_t rx)
      : O(output), r(tile_r), c(tile_c), tx(g.cols[tile_c]), ty(g.rows[tile_r]) {
    const std::uint64_t T = g.tile;
    cr = &g.ramp(c > 0, c + 1 < g.cols.size());
    rr = &g.ramp(r > 0, r + 1 < g.rows.size());
    across = reach(g.cols, c, T, g.pw);
    down = reach(g.rows, r, T, g.ph);
    ramp2.resize(2 * across.n);
    for (std::uint64_t u = 0; u < 2 * across.n; ++u) ramp2[u] = (*cr)[u / 2];
    shared = std::min(across.before, across.after);
    if (shared > 0) depth = c - first_under(g.cols, c, T, tx) + 1;
    under.assign(depth * shared, 0.0f);
    for (std::uint64_t i = 0; i < shared; ++i) {
      for (std::size_t ck = first_under(g.cols, c, T, tx + i), m = 0; ck <= c; ++ck, ++m) {
        under[m * shared + i] = g.ramp(ck > 0, ck + 1 < g.cols.size())[tx + i - g.cols[ck]];
      }
    }
    first = static_cast<std::int64_t>(2 * tx) - rx;
    X0 = std::max<std::int64_t>(first, 0);
    X1 = std::min<std::int64_t>(first + static_cast<std::int64_t>(2 * across.n), static_cast<std::int64_t>(width));
  }

  // rows: the tile's cell rows [jb, je) into the picture; `whole` holds
  // 2T floats. False when a finished pixel is not finite.
  // alone: the cells no other tile reaches, [across.before, across.after)
  // of rows [down.before, down.after): each pixel there is this tile's
  // value alone (its weight times the value, divided by that weight), so
  // they are the same whenever they are written. False when one is not
  // finite.
  bool alone(const Grid& g, raster::Rgb* picture, std::uint64_t width, std::uint64_t height,
             std::uint32_t ry) const {
    const std::uint64_t T = g.tile, s = 2 * T, s2 = s * s;
    if (across.before >= across.after || down.before >= down.after) return true;
    const std::int64_t xa = std::max(X0, first + static_cast<std::int64_t>(2 * across.before));
    const std::int64_t xb = std::min(X1, first + static_cast<std::int64_t>(2 * across.after));
    if (xa >= xb) return true;
    // Bands of rows side by side (threads the tiles leave idle help).
    std::atomic<bool> finite = true;
    base::parallel_for(down.after - down.before, 8, [&](std::size_t b, std::size_t e) {
      bool ok = true;
      for (std::uint64_t j = down.before + b; j < down.before + e; ++j) {
        const float rw = (*rr)[j];
        for (std::uint64_t dy = 0; dy < 2; ++dy) {
          const std::int64_t Y = static_cast<std::int64_t>(2 * (ty + j) + dy) - ry;
          if (Y < 0 || static_cast<std::uint64_t>(Y) >= height) continue;
          blend_run<true, true>(O + (2 * j + dy) * s, s2, ramp2.data(), rw, nullptr, first, xa, xb,
                                picture + static_cast<std::uint64_t>(Y) * width, ok);
        }
      }
      if (!ok) finite = false;
    });
    return finite;
  }

  // rows: the tile's cell rows [jb, je) into the picture, but for the
  // cells it alone reaches when `skip_alone` (alone() wrote them); `whole`
  // holds 2T floats. False when a finished pixel is not finite.
  bool rows(std::uint64_t jb, std::uint64_t je, const Grid& g, raster::Rgb* picture, std::uint64_t width,
            std::uint64_t height, std::uint32_t ry, float* whole, float* sums, bool skip_alone) const {
    const std::uint64_t T = g.tile, s = 2 * T, s2 = s * s, cells = across.n;
    const std::size_t nr = g.rows.size();
    bool ok = true;
    for (std::uint64_t j = jb; j < je; ++j) {
      const float rw = (*rr)[j];
      // Cells [0, a) were reached before; cells [b, cells) are reached later.
      const std::uint64_t a = j >= down.before ? across.before : cells;
      const std::uint64_t b = j < down.after ? across.after : 0;
      // The whole weight of the cells this tile is the last to reach that
      // earlier tiles reached too (cells [0, min(a, b))): the products of
      // the tiles' ramps over the cell added in tile order, as the weights
      // would add up tile by tile (a missing tile adds 0, which changes no
      // sum of positive weights). A cell under this tile alone has its
      // blend weight as its whole weight.
      const std::uint64_t n = std::min(a, b);
      if (n > 0) {
        const std::uint64_t cy = ty + j;
        std::fill_n(sums, n, 0.0f);
        for (std::size_t rk = first_under(g.rows, r, T, cy); rk <= r; ++rk) {
          const float down_w = g.ramp(rk > 0, rk + 1 < nr)[cy - g.rows[rk]];
          if (n <= shared) {
            for (std::uint64_t m = 0; m < depth; ++m) {
              const float* col = under.data() + m * shared;
              for (std::uint64_t i = 0; i < n; ++i) sums[i] += col[i] * down_w;
            }
          } else {
            // A row reached by the tile row before: the cells beyond the
            // shared ones lie under this tile column alone.
            for (std::uint64_t m = 0; m < depth; ++m) {
              const float* col = under.data() + m * shared;
              for (std::uint64_t i = 0; i < shared; ++i) sums[i] += col[i] * down_w;
            }
            for (std::uint64_t i = shared; i < n; ++i) sums[i] += (*cr)[i] * down_w;
          }
        }
        for (std::uint64_t i = 0; i < n; ++i) whole[2 * i] = whole[2 * i + 1] = sums[i];
      }
      // The row's runs of cells of one kind: before a, from a, before b, from b.
      const std::uint64_t lo = std::min(a, b), hi = std::max(a, b);
      const std::uint64_t bounds[4] = {0, lo, hi, cells};
      for (std::uint64_t dy = 0; dy < 2; ++dy) {
        const std::int64_t Y = static_cast<std::int64_t>(2 * (ty + j) + dy) - ry;
        if (Y < 0 || static_cast<std::uint64_t>(Y) >= height) continue;
        raster::Rgb* p = picture + static_cast<std::uint64_t>(Y) * width;
        const float* o = O + (2 * j + dy) * s;
        for (int k = 0; k < 3; ++k) {
          const std::uint64_t i0 = bounds[k], i1 = bounds[k + 1];
          if (i0 == i1) continue;
          const std::int64_t xa = std::max(X0, first + static_cast<std::int64_t>(2 * i0));
          const std::int64_t xb = std::min(X1, first + static_cast<std::int64_t>(2 * i1));
          if (xa >= xb) continue;
          const bool is_first = i0 >= a, is_last = i0 < b;
          if (skip_alone && is_first && is_last) continue;
          const float* w = ramp2.data();
          if (is_first && is_last) blend_run<true, true>(o, s2, w, rw, whole, first, xa, xb, p, ok);
          else if (is_first) blend_run<true, false>(o, s2, w, rw, whole, first, xa, xb, p, ok);
          else if (is_last) blend_run<false, true>(o, s2, w, rw, whole, first, xa, xb, p, ok);
          else blend_run<false, false>(o, s2, w, rw, whole, first, xa, xb, p, ok);
        }
      }
    }
    return ok;
  }
};

}  // namespace

bool blend_alone(std::span<const float> output, std::span<raster::Rgb> picture, std::uint64_t width,
                 std::uint64_t height, std::uint32_t rx, std::uint32_t ry, const Grid& g, std::size_t tile) {
  const std::uint64_t s = 2 * g.tile, nc = g.cols.size();
  const std::size_t r = tile / nc, c = tile % nc;
  if (output.size() != 3 * s * s || r >= g.rows.size()) return true;
  const TileBlend t(output.data(), g, r, c, width, rx);
  return t.alone(g, picture.data(), width, height, ry);
}

bool blend_tiles(std::span<const std::span<const float>> outputs, std::span<raster::Rgb> picture,
                 std::uint64_t width, std::uint64_t height, std::uint32_t rx, std::uint32_t ry, const Grid& g,
                 std::size_t first_tile, bool alone_done) {
  const std::uint64_t T = g.tile, s = 2 * T, s2 = s * s, nc = g.cols.size();
  std::vector<TileBlend> tiles;
  tiles.reserve(outputs.size());
  std::uint64_t top = UINT64_MAX, bottom = 0;
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    const std::size_t at = first_tile + k, r = at / nc, c = at % nc;
    if (outputs[k].size() != 3 * s2 || r >= g.rows.size()) continue;
    tiles.emplace_back(outputs[k].data(), g, r, c, width, rx);
    top = std::min(top, tiles.back().ty);
    bottom = std::max(bottom, tiles.back().ty + tiles.back().down.n);
  }
  if (tiles.empty() || bottom <= top) return true;
  std::atomic<bool> finite = true;
  // Bands of cell rows side by side, each taking the tiles over it in tile
  // order: bands write disjoint pixels, and every pixel still takes its
  // tiles in tile order.
  base::parallel_for(bottom - top, 8, [&](std::size_t b, std::size_t e) {
    std::vector<float> whole(2 * T), sums(T);
    bool ok = true;
    for (const TileBlend& t : tiles) {
      const std::uint64_t jb = std::max<std::uint64_t>(top + b, t.ty), je = std::min<std::uint64_t>(top + e, t.ty + t.down.n);
      if (jb >= je) continue;
      ok &= t.rows(jb - t.ty, je - t.ty, g, picture.data(), width, height, ry, whole.data(), sums.data(), alone_done);
    }
    if (!ok) finite = false;
  });
  return finite;
}

}  // namespace denoise_core::run
