// The finishing of each denoised tile (gain rule, clipped highlights) and
// the blending of tiles into the picture.
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>

#include "base/parallel.hpp"
#include "denoise_core/run.hpp"

namespace denoise_core::run {
namespace {

float smooth(float t) { return t * t * (3.0f - 2.0f * t); }

const bool kHasAvx2 = __builtin_cpu_supports("avx2");

// blend_row_avx2: picture columns X0 … of one row, eight at a time, as the
// plain loop of blend_tile does them (weight cr[u / 2] · r, then each
// component plus weight times the plane's value at u = X − first); the
// planes' values are laid out as the picture's RGB triples. Returns the
// first column left for the plain loop.
__attribute__((target("avx2"))) std::int64_t blend_row_avx2(const float* o, std::uint64_t s2, const float* cr,
                                                            std::uint64_t cells, float r,
                                                            std::int64_t first, std::int64_t X0, std::int64_t X1,
                                                            float* picture) {
  const __m256 rv = _mm256_set1_ps(r);
  const __m256i pairs = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
  // Lane sources of the three output vectors: a (red) at 0, 3, 6 | 1, 4, 7 | 2, 5 and so on.
  const __m256i ia0 = _mm256_setr_epi32(0, 0, 0, 1, 0, 0, 2, 0), ib0 = _mm256_setr_epi32(0, 0, 0, 0, 1, 0, 0, 2),
                ic0 = _mm256_setr_epi32(0, 0, 0, 0, 0, 1, 0, 0);
  const __m256i ia1 = _mm256_setr_epi32(0, 3, 0, 0, 4, 0, 0, 5), ib1 = _mm256_setr_epi32(0, 0, 3, 0, 0, 4, 0, 0),
                ic1 = _mm256_setr_epi32(2, 0, 0, 3, 0, 0, 4, 0);
  const __m256i ia2 = _mm256_setr_epi32(0, 0, 6, 0, 0, 7, 0, 0), ib2 = _mm256_setr_epi32(5, 0, 0, 6, 0, 0, 7, 0),
                ic2 = _mm256_setr_epi32(0, 5, 0, 0, 6, 0, 0, 7);
  std::int64_t X = X0;
  for (; X + 8 <= X1; X += 8) {
    const auto u = static_cast<std::uint64_t>(X - first);
    // Weights of columns u … u + 7: cells u / 2 …, two columns each; u is
    // even or odd, so take the cells from u / 2 and shift by one column when odd.
    __m256 w;
    if (u % 2 == 0) {
      w = _mm256_permutevar8x32_ps(_mm256_castps128_ps256(_mm_loadu_ps(cr + u / 2)), pairs);
    } else {
      if (u / 2 + 8 > cells) break;  // the eight cells read must exist
      const __m256i odd = _mm256_setr_epi32(0, 1, 1, 2, 2, 3, 3, 4);
      w = _mm256_permutevar8x32_ps(_mm256_loadu_ps(cr + u / 2), odd);
    }
    w = _mm256_mul_ps(w, rv);
    const __m256 a = _mm256_mul_ps(w, _mm256_loadu_ps(o + u));
    const __m256 b = _mm256_mul_ps(w, _mm256_loadu_ps(o + s2 + u));
    const __m256 c = _mm256_mul_ps(w, _mm256_loadu_ps(o + 2 * s2 + u));
    const __m256 v0 = _mm256_blend_ps(_mm256_blend_ps(_mm256_permutevar8x32_ps(a, ia0), _mm256_permutevar8x32_ps(b, ib0), 0x92),
                                      _mm256_permutevar8x32_ps(c, ic0), 0x24);
    const __m256 v1 = _mm256_blend_ps(_mm256_blend_ps(_mm256_permutevar8x32_ps(a, ia1), _mm256_permutevar8x32_ps(b, ib1), 0x24),
                                      _mm256_permutevar8x32_ps(c, ic1), 0x49);
    const __m256 v2 = _mm256_blend_ps(_mm256_blend_ps(_mm256_permutevar8x32_ps(a, ia2), _mm256_permutevar8x32_ps(b, ib2), 0x49),
                                      _mm256_permutevar8x32_ps(c, ic2), 0x92);
    float* q = picture + 3 * X;
    _mm256_storeu_ps(q, _mm256_add_ps(_mm256_loadu_ps(q), v0));
    _mm256_storeu_ps(q + 8, _mm256_add_ps(_mm256_loadu_ps(q + 8), v1));
    _mm256_storeu_ps(q + 16, _mm256_add_ps(_mm256_loadu_ps(q + 16), v2));
  }
  return X;
}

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

void blend_tile(std::span<const float> O, std::span<raster::Rgb> picture, std::span<float> weights,
                std::uint64_t width, std::uint64_t height, std::uint64_t pw, std::uint64_t ph, std::uint32_t rx,
                std::uint32_t ry, const Tile& t, const RunOptions& options) {
  const std::uint64_t T = options.tile, s = 2 * T, s2 = s * s;
  if (O.size() != 3 * s2) return;
  const auto cr = ramp(T, options.overlap, t.left, t.right);
  const auto rr = ramp(T, options.overlap, t.top, t.bottom);
  // The tile's cells inside the grid, and the picture columns they cover:
  // X = 2·(t.x + i) + dx − rx for cell column i, column u = 2i + dx of the
  // tile's output.
  const std::uint64_t rows = t.y < ph ? std::min(T, ph - t.y) : 0;
  const std::uint64_t cells = t.x < pw ? std::min(T, pw - t.x) : 0;
  const auto first = static_cast<std::int64_t>(2 * t.x) - rx;
  const std::int64_t X0 = std::max<std::int64_t>(first, 0);
  const std::int64_t X1 = std::min<std::int64_t>(first + static_cast<std::int64_t>(2 * cells), static_cast<std::int64_t>(width));
  // Tile rows write disjoint cells and pixels: they run side by side, and
  // every pixel still takes its tiles in tile order.
  base::parallel_for(rows, 16, [&](std::size_t jb, std::size_t je) {
    for (std::uint64_t j = jb; j < je; ++j) {
      const float r = rr[j];
      float* cell = weights.data() + (t.y + j) * pw + t.x;
      for (std::uint64_t i = 0; i < cells; ++i) cell[i] += cr[i] * r;
      for (std::uint64_t dy = 0; dy < 2; ++dy) {
        const std::int64_t Y = static_cast<std::int64_t>(2 * (t.y + j) + dy) - ry;
        if (Y < 0 || static_cast<std::uint64_t>(Y) >= height) continue;
        raster::Rgb* p = picture.data() + static_cast<std::uint64_t>(Y) * width;
        const float* o = O.data() + (2 * j + dy) * s;
        std::int64_t X = X0;
        if (kHasAvx2 && X1 > X0) {
          X = blend_row_avx2(o, s2, cr.data(), cr.size(), r, first, X0, X1, p[0].data());
        }
        for (; X < X1; ++X) {
          const auto u = static_cast<std::uint64_t>(X - first);
          const float w = cr[u / 2] * r;
          p[X][0] += w * o[u];
          p[X][1] += w * o[s2 + u];
          p[X][2] += w * o[2 * s2 + u];
        }
      }
    }
  });
}

namespace {

// divide_row: n floats divided by their divisors in place; false when a
// result is not finite.
bool divide_plain(float* v, const float* d, std::uint64_t n) {
  bool finite = true;
  for (std::uint64_t k = 0; k < n; ++k) {
    v[k] /= d[k];
    finite &= std::abs(v[k]) <= FLT_MAX;
  }
  return finite;
}

__attribute__((target("avx2"))) bool divide_avx2(float* v, const float* d, std::uint64_t n) {
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF)), most = _mm256_set1_ps(FLT_MAX);
  __m256 ok = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
  std::uint64_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m256 q = _mm256_div_ps(_mm256_loadu_ps(v + k), _mm256_loadu_ps(d + k));
    ok = _mm256_and_ps(ok, _mm256_cmp_ps(_mm256_and_ps(q, magnitude), most, _CMP_LE_OQ));
    _mm256_storeu_ps(v + k, q);
  }
  const bool finite = _mm256_movemask_ps(ok) == 0xFF;
  return divide_plain(v + k, d + k, n - k) && finite;
}

}  // namespace

bool normalise(std::span<raster::Rgb> picture, std::span<const float> weights, std::uint64_t width, std::uint64_t pw,
               std::uint32_t rx, std::uint32_t ry) {
  static_assert(sizeof(raster::Rgb) == 3 * sizeof(float));
  if (width == 0) return true;
  const std::uint64_t height = picture.size() / width;
  std::atomic<bool> finite = true;
  base::parallel_for(height, 8, [&](std::size_t b, std::size_t e) {
    // Each pixel's three components over its cell's weight; a cell no
    // tile reached keeps its pixels (divided by 1).
    std::vector<float> divisors(3 * width);
    bool ok = true;
    for (std::uint64_t Y = b; Y < e; ++Y) {
      for (std::uint64_t X = 0; X < width; ++X) {
        const std::uint64_t k = ((Y + ry) / 2) * pw + (X + rx) / 2;
        const float w = k < weights.size() && weights[k] > 0.0f ? weights[k] : 1.0f;
        divisors[3 * X] = divisors[3 * X + 1] = divisors[3 * X + 2] = w;
      }
      float* row = picture[Y * width].data();
      ok &= kHasAvx2 ? divide_avx2(row, divisors.data(), 3 * width) : divide_plain(row, divisors.data(), 3 * width);
    }
    if (!ok) finite = false;
  });
  return finite;
}

}  // namespace denoise_core::run
