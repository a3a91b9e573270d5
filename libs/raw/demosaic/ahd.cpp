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

// The buffers of one tile, kept per thread and reused from tile to tile:
// planes of the padded tile, one value per pixel.
struct Workspace {
  std::vector<float> S, G[2], R[2], B[2], L[2], A[2], Bb[2], segment;
  std::vector<std::uint8_t> C, colour_rows;
  std::vector<std::int32_t> hom[2];
  std::vector<std::size_t> cols, phase;
};

Workspace& workspace() {
  thread_local Workspace ws;
  return ws;
}

}  // namespace

// The kernel four pixels at a time, and eight at a time on processors with
// AVX2: the same operations lane by lane, so the same floats.
namespace lanes4 {
namespace {
constexpr std::size_t kWide = 4;
#include "raw/demosaic/ahd_kernel.hpp"
}  // namespace
}  // namespace lanes4

#if OV_AHD_AVX2
#pragma GCC push_options
#pragma GCC target("avx2")
namespace lanes8 {
namespace {
constexpr std::size_t kWide = 8;
#include "raw/demosaic/ahd_kernel.hpp"
}  // namespace
}  // namespace lanes8
#pragma GCC pop_options
#endif

namespace {

void compute_tile(const Mosaic& m, const RowSource* source, std::size_t x0, std::size_t y0, std::size_t tw,
                  std::size_t th, Rgb* dst, std::size_t stride) {
#if OV_AHD_AVX2
  if (kAhdAvx2) return lanes8::compute_tile(m, source, x0, y0, tw, th, dst, stride);
#endif
  lanes4::compute_tile(m, source, x0, y0, tw, th, dst, stride);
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
  // The workers take the tiles in reading order, one at a time, so that the
  // rows of tiles finish from the top and the source's rows can go early
  // (split into ranges, the lower half would finish before the upper one).
  const std::size_t total = tiles_x * tiles_y;
  std::atomic<std::size_t> next{0};
  const std::size_t workers = std::clamp<std::size_t>(base::thread_count(), 1, std::max<std::size_t>(total, 1));
  base::parallel_for(workers, 1, [&](std::size_t, std::size_t) {
    for (std::size_t t; (t = next.fetch_add(1)) < total;) {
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
