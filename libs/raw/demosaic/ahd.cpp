#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#define OV_AHD_AVX2 1
#endif

#include "base/parallel.hpp"
#include "raw/demosaic/demosaic.hpp"

namespace raw::demosaic::ahd {

namespace {


// to_lab_one_by_one converts n camera colours (three planes) to Lab (three planes)
// through XYZ with a D65 white. Its cube root of a positive float is two
// Halley steps in double from a bit-level first guess, rounded once to
// float: over the whole range of floats above Lab's linear segment it
// equals the correctly rounded cube root (the library's cbrtf is off by one
// unit in a tenth of the cases) and is several times faster. The first
// guesses are made one by one, the Halley steps two at a time in vector
// registers (the same operations in the same order), so that the divisions
// of neighbouring values overlap.
void to_lab_one_by_one(const float* R, const float* G, const float* B, float* L, float* A, float* Bb, std::size_t n) {
  constexpr std::size_t kChunk = 64;
  alignas(16) double x[3 * kChunk];
  alignas(16) double y[3 * kChunk];
  float t[3 * kChunk];  // X of the chunk, then Y, then Z
  float f[3 * kChunk];
  for (std::size_t first = 0; first < n; first += kChunk) {
    const std::size_t m = std::min(kChunk, n - first);
    for (std::size_t i = 0; i < m; ++i) {
      const float r = R[first + i], g = G[first + i], b = B[first + i];
      t[i] = (0.4124f * r + 0.3576f * g + 0.1805f * b) / 0.95047f;
      t[kChunk + i] = 0.2126f * r + 0.7152f * g + 0.0722f * b;
      t[2 * kChunk + i] = (0.0193f * r + 0.1192f * g + 0.9505f * b) / 1.08883f;
    }
    for (std::size_t c = 0; c < 3; ++c) {
      for (std::size_t i = 0; i < m; ++i) {
        const std::size_t j = c * kChunk + i;
        x[j] = static_cast<double>(t[j]);
        y[j] = std::bit_cast<double>(std::bit_cast<std::uint64_t>(x[j]) / 3 + 0x2A9F7893782DA1CEull);
      }
    }
    for (std::size_t c = 0; c < 3; ++c) {
      std::size_t j = c * kChunk;
      const std::size_t end = j + m;
#if defined(__SSE2__)
      const __m128d two = _mm_set1_pd(2.0);
      for (; j + 2 <= end; j += 2) {
        const __m128d xv = _mm_load_pd(x + j);
        __m128d yv = _mm_load_pd(y + j);
        for (int k = 0; k < 2; ++k) {
          const __m128d y3 = _mm_mul_pd(_mm_mul_pd(yv, yv), yv);
          yv = _mm_div_pd(_mm_mul_pd(yv, _mm_add_pd(y3, _mm_mul_pd(two, xv))), _mm_add_pd(_mm_mul_pd(two, y3), xv));
        }
        _mm_store_pd(y + j, yv);
      }
#endif
      for (; j < end; ++j) {
        for (int k = 0; k < 2; ++k) {
          const double y3 = y[j] * y[j] * y[j];
          y[j] = y[j] * (y3 + 2.0 * x[j]) / (2.0 * y3 + x[j]);
        }
      }
      for (std::size_t i = 0; i < m; ++i) {
        const std::size_t jj = c * kChunk + i;
        const float v = t[jj];
        if (!(v > 0.008856f)) {
          f[jj] = 7.787f * v + 0.13793103f;
        } else {
          f[jj] = std::isfinite(v) ? static_cast<float>(y[jj]) : std::cbrt(v);
        }
      }
    }
    for (std::size_t i = 0; i < m; ++i) {
      const float fx = f[i], fy = f[kChunk + i], fz = f[2 * kChunk + i];
      L[first + i] = 116.0f * fy - 16.0f;
      A[first + i] = 500.0f * (fx - fy);
      Bb[first + i] = 200.0f * (fy - fz);
    }
  }
}

#if OV_AHD_AVX2
// to_lab8 is to_lab for eight values at a time on processors with AVX2: the
// same operations in the same order, lane by lane. The first guess's
// division of the double's bits by 3 is made from the two 32-bit halves:
// with hi = 3 q1 + r1 and lo = 3 q2 + r2, bits / 3 = q1 2^32 +
// r1 1431655765 + q2, plus one where r1 + r2 >= 3.
const bool kAhdAvx2 = __builtin_cpu_supports("avx2");

__attribute__((target("avx2"))) inline __m256i thirds(__m256i u) {
  const __m256i magic = _mm256_set1_epi64x(0xAAAAAAABll);
  const __m256i hi = _mm256_srli_epi64(u, 32);
  const __m256i lo = _mm256_and_si256(u, _mm256_set1_epi64x(0xFFFFFFFFll));
  const __m256i q1 = _mm256_srli_epi64(_mm256_mul_epu32(hi, magic), 33);
  const __m256i q2 = _mm256_srli_epi64(_mm256_mul_epu32(lo, magic), 33);
  const __m256i r1 = _mm256_sub_epi64(hi, _mm256_add_epi64(q1, _mm256_slli_epi64(q1, 1)));
  const __m256i r2 = _mm256_sub_epi64(lo, _mm256_add_epi64(q2, _mm256_slli_epi64(q2, 1)));
  const __m256i carry = _mm256_cmpgt_epi64(_mm256_add_epi64(r1, r2), _mm256_set1_epi64x(2));
  const __m256i q = _mm256_add_epi64(_mm256_add_epi64(_mm256_slli_epi64(q1, 32), q2),
                                     _mm256_mul_epu32(r1, _mm256_set1_epi64x(1431655765ll)));
  return _mm256_sub_epi64(q, carry);
}

// cube_root4 is the Halley road of to_lab for four doubles.
__attribute__((target("avx2"))) inline __m128 cube_root4(__m128 v) {
  const __m256d x = _mm256_cvtps_pd(v);
  __m256d y = _mm256_castsi256_pd(
      _mm256_add_epi64(thirds(_mm256_castpd_si256(x)), _mm256_set1_epi64x(0x2A9F7893782DA1CEll)));
  const __m256d two = _mm256_set1_pd(2.0);
  for (int k = 0; k < 2; ++k) {
    const __m256d y3 = _mm256_mul_pd(_mm256_mul_pd(y, y), y);
    y = _mm256_div_pd(_mm256_mul_pd(y, _mm256_add_pd(y3, _mm256_mul_pd(two, x))), _mm256_add_pd(_mm256_mul_pd(two, y3), x));
  }
  return _mm256_cvtpd_ps(y);
}

__attribute__((target("avx2"))) inline __m256 lab_f8(__m256 v) {
  const __m256 root = _mm256_set_m128(cube_root4(_mm256_extractf128_ps(v, 1)), cube_root4(_mm256_castps256_ps128(v)));
  const __m256 inf = _mm256_set1_ps(INFINITY);
  const __m256 cubic = _mm256_blendv_ps(root, inf, _mm256_cmp_ps(v, inf, _CMP_EQ_OQ));
  const __m256 linear = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(7.787f), v), _mm256_set1_ps(0.13793103f));
  return _mm256_blendv_ps(linear, cubic, _mm256_cmp_ps(v, _mm256_set1_ps(0.008856f), _CMP_GT_OQ));
}

__attribute__((target("avx2"))) inline __m256 mix8(__m256 r, __m256 g, __m256 b, float cr, float cg, float cb) {
  return _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(cr), r), _mm256_mul_ps(_mm256_set1_ps(cg), g)),
                       _mm256_mul_ps(_mm256_set1_ps(cb), b));
}

// Returns how many leading values it converted (a multiple of eight).
__attribute__((target("avx2"))) std::size_t to_lab8(const float* R, const float* G, const float* B, float* L, float* A,
                                                    float* Bb, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 r = _mm256_loadu_ps(R + i), g = _mm256_loadu_ps(G + i), b = _mm256_loadu_ps(B + i);
    const __m256 tx = _mm256_div_ps(mix8(r, g, b, 0.4124f, 0.3576f, 0.1805f), _mm256_set1_ps(0.95047f));
    const __m256 ty = mix8(r, g, b, 0.2126f, 0.7152f, 0.0722f);
    const __m256 tz = _mm256_div_ps(mix8(r, g, b, 0.0193f, 0.1192f, 0.9505f), _mm256_set1_ps(1.08883f));
    const __m256 fx = lab_f8(tx), fy = lab_f8(ty), fz = lab_f8(tz);
    _mm256_storeu_ps(L + i, _mm256_sub_ps(_mm256_mul_ps(_mm256_set1_ps(116.0f), fy), _mm256_set1_ps(16.0f)));
    _mm256_storeu_ps(A + i, _mm256_mul_ps(_mm256_set1_ps(500.0f), _mm256_sub_ps(fx, fy)));
    _mm256_storeu_ps(Bb + i, _mm256_mul_ps(_mm256_set1_ps(200.0f), _mm256_sub_ps(fy, fz)));
  }
  return i;
}
#endif

// to_lab converts n camera colours to Lab as to_lab_one_by_one does, eight
// at a time where the processor allows.
void to_lab(const float* R, const float* G, const float* B, float* L, float* A, float* Bb, std::size_t n) {
  std::size_t done = 0;
#if OV_AHD_AVX2
  if (kAhdAvx2) done = to_lab8(R, G, B, L, A, Bb, n);
#endif
  if (done < n) to_lab_one_by_one(R + done, G + done, B + done, L + done, A + done, Bb + done, n - done);
}

// Lanes: the per-pixel arithmetic below is written once for one pixel
// (float, bool) and for four neighbouring pixels at a time (F4, I4, with
// the same operations lane by lane), so that its results do not depend on
// how a row is cut into groups of four.
using F4 = float __attribute__((vector_size(16)));
using I4 = std::int32_t __attribute__((vector_size(16)));

inline float load(const float* p, float) { return *p; }
inline F4 load(const float* p, F4) {
  F4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline float splat(float v, float) { return v; }
inline F4 splat(float v, F4) { return F4{v, v, v, v}; }
inline float pick(bool m, float a, float b) { return m ? a : b; }
inline F4 pick(I4 m, F4 a, F4 b) { return m ? a : b; }
inline bool either(bool a, bool b) { return a || b; }
inline I4 either(I4 a, I4 b) { return a | b; }
inline bool both(bool a, bool b) { return a && b; }
inline I4 both(I4 a, I4 b) { return a & b; }
inline float magnitude(float v) { return std::fabs(v); }
inline F4 magnitude(F4 v) {
  I4 bits;
  std::memcpy(&bits, &v, sizeof v);
  bits &= 0x7FFFFFFF;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// max_of and min_of ignore a NaN operand, as fmax and fmin do.
template <class V>
V max_of(V a, V b) {
  return pick(either(a < b, a != a), b, a);
}
template <class V>
V min_of(V a, V b) {
  return pick(either(b < a, a != a), b, a);
}

template <class V>
V clamp_between(V v, V a, V b) {
  const V lo = min_of(a, b);
  const V hi = max_of(a, b);
  return pick(v < lo, lo, pick(v > hi, hi, v));
}

// The buffers of one tile, kept per thread and reused from tile to tile:
// planes of the padded tile, one value per pixel.
struct Workspace {
  std::vector<float> S, G[2], R[2], B[2], L[2], A[2], Bb[2], segment;
  std::vector<std::uint8_t> C;
  std::vector<std::int32_t> hom[2];
  std::vector<std::size_t> cols, phase;
};

// green_dir is the green of a non-green pixel along one direction from its
// samples at distance 1 (a, b) and 2 (a2, b2).
template <class V>
V green_dir(V s, V a, V b, V a2, V b2) {
  const V v = (a + b) * splat(0.5f, V{}) + (splat(2.0f, V{}) * s - a2 - b2) * splat(0.25f, V{});
  return clamp_between(v, a, b);
}

// Colour masks of the lanes of a group: which lanes hold colour k.
inline bool colour_is(const std::uint8_t* c, std::uint8_t k, float) { return c[0] == k; }
inline I4 colour_is(const std::uint8_t* c, std::uint8_t k, F4) {
  const I4 v{c[0], c[1], c[2], c[3]};
  return v == static_cast<std::int32_t>(k);
}

// rgb_inner computes red and blue of direction d at interior pixel i (all
// eight neighbours inside the padded tile) for one pixel or four.
template <class V>
void rgb_inner(const float* S, const float* g, const std::uint8_t* C, std::size_t i, std::size_t pw, float* R,
               float* B) {
  auto D = [&](std::size_t j) { return load(S + j, V{}) - load(g + j, V{}); };
  const V gd = load(g + i, V{});
  const V s = load(S + i, V{});
  const V zero = splat(0.0f, V{});
  // Green sites: the right neighbour's colour from the row, the lower
  // neighbour's from the column (the column's wins where both are the same).
  const V h = gd + (D(i + 1) + D(i - 1)) * splat(0.5f, V{});
  const V v = gd + (D(i + pw) + D(i - pw)) * splat(0.5f, V{});
  const V g_red = pick(colour_is(C + i + pw, 0, V{}), v, pick(colour_is(C + i + 1, 0, V{}), h, zero));
  const V g_blue = pick(colour_is(C + i + pw, 2, V{}), v, pick(colour_is(C + i + 1, 2, V{}), h, zero));
  // Red and blue sites: the other one from the diagonals.
  const V diag = gd + splat(0.25f, V{}) * (D(i - pw - 1) + D(i - pw + 1) + D(i + pw - 1) + D(i + pw + 1));
  const auto green = colour_is(C + i, 1, V{});
  const auto red = colour_is(C + i, 0, V{});
  const V r = pick(green, g_red, pick(red, s, diag));
  const V b = pick(green, g_blue, pick(red, diag, s));
  if constexpr (std::is_same_v<V, float>) {
    R[i] = r;
    B[i] = b;
  } else {
    std::memcpy(R + i, &r, sizeof r);
    std::memcpy(B + i, &b, sizeof b);
  }
}

// hom_inner computes both homogeneity counts at interior pixel i.
template <class V>
void hom_inner(const Workspace& ws, std::size_t i, std::size_t pw, std::int32_t* h0, std::int32_t* h1) {
  const std::size_t nb[4] = {i - 1, i + 1, i - pw, i + pw};  // left, right, up, down
  V dl[2][4], dc[2][4];
  for (int d = 0; d < 2; ++d) {
    const V l = load(ws.L[d].data() + i, V{}), a = load(ws.A[d].data() + i, V{}), b = load(ws.Bb[d].data() + i, V{});
    for (int k = 0; k < 4; ++k) {
      dl[d][k] = magnitude(l - load(ws.L[d].data() + nb[k], V{}));
      const V da = a - load(ws.A[d].data() + nb[k], V{});
      const V db = b - load(ws.Bb[d].data() + nb[k], V{});
      dc[d][k] = da * da + db * db;
    }
  }
  const V eps_l = min_of(max_of(dl[0][0], dl[0][1]), max_of(dl[1][2], dl[1][3]));
  const V eps_c = min_of(max_of(dc[0][0], dc[0][1]), max_of(dc[1][2], dc[1][3]));
  for (int d = 0; d < 2; ++d) {
    std::int32_t* out = d == 0 ? h0 : h1;
    if constexpr (std::is_same_v<V, float>) {
      std::int32_t count = 0;
      for (int k = 0; k < 4; ++k) count += both(dl[d][k] <= eps_l, dc[d][k] <= eps_c) ? 1 : 0;
      out[i] = count;
    } else {
      I4 count{0, 0, 0, 0};
      for (int k = 0; k < 4; ++k) count -= both(dl[d][k] <= eps_l, dc[d][k] <= eps_c);
      std::memcpy(out + i, &count, sizeof count);
    }
  }
}

// compute_tile writes the tw x th pixels of the tile at (x0, y0) to
// dst[row * stride + column].
void compute_tile(const Mosaic& m, const RowSource* source, std::size_t x0, std::size_t y0, std::size_t tw,
                  std::size_t th, Rgb* dst, std::size_t stride) {
  const std::size_t pw = tw + 2 * kApron;
  const std::size_t ph = th + 2 * kApron;
  const std::size_t n = pw * ph;
  const auto W = static_cast<std::int64_t>(m.width);
  const auto H = static_cast<std::int64_t>(m.height);

  // 1. The padded tile: samples and colours at the reflected positions.
  thread_local Workspace ws;
  auto& S = ws.S;
  auto& C = ws.C;
  auto& cols = ws.cols;
  auto& phase = ws.phase;
  S.resize(n);
  C.resize(n);
  cols.resize(pw);
  phase.resize(pw);
  for (std::size_t px = 0; px < pw; ++px) {
    cols[px] = static_cast<std::size_t>(reflect(static_cast<std::int64_t>(x0 + px) - static_cast<std::int64_t>(kApron), W));
    phase[px] = cols[px] % m.cfa->width;
  }
  // The columns the tile reads, c0 .. c1 - 1, from the mosaic or the source.
  const std::size_t c0 = *std::min_element(cols.begin(), cols.end());
  const std::size_t c1 = *std::max_element(cols.begin(), cols.end()) + 1;
  auto& segment = ws.segment;
  if (source) segment.resize(c1 - c0);
  for (std::size_t py = 0; py < ph; ++py) {
    const auto iy = static_cast<std::size_t>(
        reflect(static_cast<std::int64_t>(y0 + py) - static_cast<std::int64_t>(kApron), H));
    const float* row;
    if (source) {
      source->span(iy, c0, c1, segment.data());
      row = segment.data();
    } else {
      row = m.row(iy) + c0;
    }
    const std::uint8_t* pattern = m.cfa->pattern.data() + (iy % m.cfa->height) * m.cfa->width;
    for (std::size_t px = 0; px < pw; ++px) {
      S[py * pw + px] = row[cols[px] - c0];
      const std::uint8_t v = pattern[phase[px]];
      C[py * pw + px] = v > 2 ? 2 : v;
    }
  }
  // Neighbour positions are clamped to the padded tile near its edges.
  auto at = [&](std::int64_t px, std::int64_t py) {
    px = std::clamp<std::int64_t>(px, 0, static_cast<std::int64_t>(pw) - 1);
    py = std::clamp<std::int64_t>(py, 0, static_cast<std::int64_t>(ph) - 1);
    return static_cast<std::size_t>(py) * pw + static_cast<std::size_t>(px);
  };
  // interior_run calls one(i) or four(i) over columns from..to-1 of row py:
  // groups of four first, then the rest one by one.
  auto run = [](std::size_t from, std::size_t to, auto&& four, auto&& one) {
    std::size_t px = from;
    for (; px + 4 <= to; px += 4) four(px);
    for (; px < to; ++px) one(px);
  };

  // 2. Green along rows (h) and along columns (v).
  auto& G = ws.G;
  G[0].resize(n);
  G[1].resize(n);
  auto green_at = [&](std::size_t px, std::size_t py) {
    const std::size_t i = py * pw + px;
    const float s = S[i];
    if (C[i] == 1) {
      G[0][i] = G[1][i] = s;
      return;
    }
    const auto x = static_cast<std::int64_t>(px);
    const auto y = static_cast<std::int64_t>(py);
    G[0][i] = green_dir(s, S[at(x - 1, y)], S[at(x + 1, y)], S[at(x - 2, y)], S[at(x + 2, y)]);
    G[1][i] = green_dir(s, S[at(x, y - 1)], S[at(x, y + 1)], S[at(x, y - 2)], S[at(x, y + 2)]);
  };
  for (std::size_t py = 0; py < ph; ++py) {
    if (py < 2 || py + 2 >= ph || pw < 5) {
      for (std::size_t px = 0; px < pw; ++px) green_at(px, py);
      continue;
    }
    green_at(0, py);
    green_at(1, py);
    auto inner = [&](std::size_t px, auto lanes) {
      using V = decltype(lanes);
      const std::size_t i = py * pw + px;
      const float* s = S.data();
      const V sv = load(s + i, V{});
      const auto green = colour_is(C.data() + i, 1, V{});
      const V h = green_dir(sv, load(s + i - 1, V{}), load(s + i + 1, V{}), load(s + i - 2, V{}), load(s + i + 2, V{}));
      const V v = green_dir(sv, load(s + i - pw, V{}), load(s + i + pw, V{}), load(s + i - 2 * pw, V{}),
                            load(s + i + 2 * pw, V{}));
      const V g0 = pick(green, sv, h), g1 = pick(green, sv, v);
      if constexpr (std::is_same_v<V, float>) {
        G[0][i] = g0;
        G[1][i] = g1;
      } else {
        std::memcpy(G[0].data() + i, &g0, sizeof g0);
        std::memcpy(G[1].data() + i, &g1, sizeof g1);
      }
    };
    run(2, pw - 2, [&](std::size_t px) { inner(px, F4{}); }, [&](std::size_t px) { inner(px, 0.0f); });
    green_at(pw - 2, py);
    green_at(pw - 1, py);
  }

  // 3. and 4. RGB and Lab per direction.
  for (int d = 0; d < 2; ++d) {
    for (auto* plane : {&ws.R[d], &ws.B[d], &ws.L[d], &ws.A[d], &ws.Bb[d]}) plane->resize(n);
  }
  for (int d = 0; d < 2; ++d) {
    const float* g = G[d].data();
    float* R = ws.R[d].data();
    float* B = ws.B[d].data();
    // The outer ring, whose neighbours are clamped into the tile: left,
    // right, up, down, up-left, up-right, down-left, down-right.
    auto ring = [&](std::size_t px, std::size_t py) {
      const std::size_t i = py * pw + px;
      const auto x = static_cast<std::int64_t>(px);
      const auto y = static_cast<std::int64_t>(py);
      const std::size_t nb[8] = {at(x - 1, y),     at(x + 1, y),     at(x, y - 1),     at(x, y + 1),
                                 at(x - 1, y - 1), at(x + 1, y - 1), at(x - 1, y + 1), at(x + 1, y + 1)};
      auto D = [&](int k) { return S[nb[k]] - g[nb[k]]; };
      Rgb c{};
      const float gd = g[i];
      c[1] = gd;
      if (C[i] == 1) {
        c[C[nb[1]]] = gd + (D(1) + D(0)) * 0.5f;
        c[C[nb[3]]] = gd + (D(3) + D(2)) * 0.5f;
        c[1] = gd;
      } else {
        const std::uint8_t k = C[i];
        c[k] = S[i];
        c[2 - k] = gd + 0.25f * (D(4) + D(5) + D(6) + D(7));
      }
      R[i] = c[0];
      B[i] = c[2];
    };
    for (std::size_t py = 0; py < ph; ++py) {
      if (py == 0 || py + 1 == ph || pw < 3) {
        for (std::size_t px = 0; px < pw; ++px) ring(px, py);
      } else {
        ring(0, py);
        run(
            1, pw - 1, [&](std::size_t px) { rgb_inner<F4>(S.data(), g, C.data(), py * pw + px, pw, R, B); },
            [&](std::size_t px) { rgb_inner<float>(S.data(), g, C.data(), py * pw + px, pw, R, B); });
        ring(pw - 1, py);
      }
      const std::size_t o = py * pw;
      to_lab(R + o, g + o, B + o, ws.L[d].data() + o, ws.A[d].data() + o, ws.Bb[d].data() + o, pw);
    }
  }

  // 5. Homogeneity maps; the outermost ring stays 0.
  auto& hom = ws.hom;
  for (auto& h : hom) h.assign(n, 0);
  for (std::size_t py = 1; py + 1 < ph; ++py) {
    run(
        1, pw - 1, [&](std::size_t px) { hom_inner<F4>(ws, py * pw + px, pw, hom[0].data(), hom[1].data()); },
        [&](std::size_t px) { hom_inner<float>(ws, py * pw + px, pw, hom[0].data(), hom[1].data()); });
  }

  // 6. Selection by the 3 x 3 homogeneity sums.
  for (std::size_t ty = 0; ty < th; ++ty) {
    const std::size_t py = ty + kApron;
    Rgb* out = dst + ty * stride;
    auto select = [&](std::size_t tx, auto lanes) {
      using V = decltype(lanes);
      constexpr std::size_t kLanes = std::is_same_v<V, float> ? 1 : 4;
      using M = std::conditional_t<kLanes == 1, std::int32_t, I4>;
      const std::size_t i = py * pw + tx + kApron;
      auto sum = [&](const std::vector<std::int32_t>& h) {
        M total{};
        for (const std::size_t r : {i - pw, i, i + pw}) {
          for (const std::size_t c : {r - 1, r, r + 1}) {
            M v;
            std::memcpy(&v, h.data() + c, sizeof v);
            total += v;
          }
        }
        return total;
      };
      const M sh = sum(hom[0]), sv = sum(hom[1]);
      const auto hm = sh > sv, vm = sh < sv;
      const float* planes[2][3] = {{ws.R[0].data(), G[0].data(), ws.B[0].data()},
                                   {ws.R[1].data(), G[1].data(), ws.B[1].data()}};
      V c[3];
      for (std::size_t k = 0; k < 3; ++k) {
        const V a = load(planes[0][k] + i, V{}), b = load(planes[1][k] + i, V{});
        const V mean = (a + b) * splat(0.5f, V{});
        if constexpr (kLanes == 1) {
          c[k] = hm ? a : vm ? b : mean;
        } else {
          c[k] = pick(hm, a, pick(vm, b, mean));
        }
      }
      for (std::size_t l = 0; l < kLanes; ++l) {
        if constexpr (kLanes == 1) {
          out[tx] = Rgb{c[0], c[1], c[2]};
        } else {
          out[tx + l] = Rgb{c[0][l], c[1][l], c[2][l]};
        }
      }
    };
    run(0, tw, [&](std::size_t tx) { select(tx, F4{}); }, [&](std::size_t tx) { select(tx, 0.0f); });
  }
}

}  // namespace

TileResult tile(const Mosaic& m, std::size_t x0, std::size_t y0, std::size_t tw, std::size_t th) {
  TileResult r{x0, y0, tw, th, std::vector<Rgb>(tw * th)};
  compute_tile(m, nullptr, x0, y0, tw, th, r.pixels.data(), tw);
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
      compute_tile(m, nullptr, x0, y0, tw, th, out.pixels.data() + y0 * m.width + x0, m.width);
    }
  });
  return out;
}

Image<Rgb> from_source(const RowSource& source) {
  const Mosaic m{{}, source.cfa, source.width, source.height};
  auto out = Image<Rgb>::uninitialized(m.width, m.height);
  const std::size_t side = kTile;
  const std::size_t tiles_x = (m.width + side - 1) / side;
  const std::size_t tiles_y = (m.height + side - 1) / side;
  // Finished tiles by row of tiles; once every row of tiles up to k is
  // done, no tile still to run reads above row (k + 1) side - kApron (the
  // reflection at the bottom edge stays within the last row of tiles).
  std::vector<std::atomic<std::size_t>> finished(source.done_below ? tiles_y : 0);
  std::mutex mutex;
  std::size_t complete = 0;  // rows of tiles finished from the top
  base::parallel_for(tiles_x * tiles_y, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t t = begin; t < end; ++t) {
      const std::size_t x0 = (t % tiles_x) * side;
      const std::size_t y0 = (t / tiles_x) * side;
      const std::size_t tw = std::min(m.width - x0, side);
      const std::size_t th = std::min(m.height - y0, side);
      compute_tile(m, &source, x0, y0, tw, th, out.pixels.data() + y0 * m.width + x0, m.width);
      if (source.done_below && finished[t / tiles_x].fetch_add(1) + 1 == tiles_x) {
        std::lock_guard lock(mutex);
        const std::size_t before = complete;
        while (complete < tiles_y && finished[complete].load() == tiles_x) ++complete;
        if (complete != before)
          source.done_below(complete == tiles_y ? m.height : std::max(complete * side, kApron) - kApron);
      }
    }
  });
  return out;
}

Image<Rgb> ahd(const Mosaic& m) { return ahd_tiled(m, kTile); }

}  // namespace raw::demosaic::ahd
