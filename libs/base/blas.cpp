#include "base/blas.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <climits>
#include <mutex>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/panic.hpp"
#include "base/parallel.hpp"
#include "base/simd.hpp"

// OpenBLAS is loaded on first use rather than linked: the threaded library
// starts its workers when it is loaded, and workers started before main()
// blocks the termination signals for its signal thread would take a
// SIGTERM and end the process at once. Loaded later, its threads inherit
// the blocked signals of the thread that loads it. Without the library the
// products run as plain loops.
namespace base::blas {

namespace {

// The constants of cblas.h.
constexpr int kRowMajor = 101, kNoTrans = 111, kTrans = 112;

using Sgemm = void (*)(int, int, int, int, int, int, float, const float*, int, const float*, int, float, float*, int);
using SetThreads = void (*)(int);

struct Library {
  Sgemm sgemm = nullptr;
  SetThreads set_threads = nullptr;
};

const Library& library() {
  static const Library lib = [] {
    Library l;
    void* handle = ::dlopen("libopenblas.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!handle) handle = ::dlopen("libopenblas.so", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return l;
    l.sgemm = reinterpret_cast<Sgemm>(::dlsym(handle, "cblas_sgemm"));
    l.set_threads = reinterpret_cast<SetThreads>(::dlsym(handle, "openblas_set_num_threads"));
    if (l.set_threads) l.set_threads(1);
    return l;
  }();
  return lib;
}

int dim(std::size_t v, const char* what) {
  if (v < 1 || v > static_cast<std::size_t>(INT_MAX)) panic(std::string("blas: bad ") + what);
  return static_cast<int>(v);
}

void plain(const float* a, std::size_t lda, const float* b, std::size_t ldb, bool transpose_b, float* c,
           std::size_t ldc, std::size_t m, std::size_t k, std::size_t n, float beta) {
  for (std::size_t i = 0; i < m; ++i) {
    float* row = c + i * ldc;
    if (beta == 0.0f) {
      std::fill_n(row, n, 0.0f);
    } else {
      for (std::size_t j = 0; j < n; ++j) row[j] *= beta;
    }
    for (std::size_t l = 0; l < k; ++l) {
      const float x = a[i * lda + l];
      for (std::size_t j = 0; j < n; ++j) row[j] += x * (transpose_b ? b[j * ldb + l] : b[l * ldb + j]);
    }
  }
}

}  // namespace

void single_threaded() { (void)library(); }

void sgemm(const float* a, const float* b, float* c, std::size_t m, std::size_t k, std::size_t n) {
  sgemm_strided(a, k, b, n, false, c, n, m, k, n);
}

void sgemm_strided(const float* a, std::size_t lda, const float* b, std::size_t ldb, bool transpose_b, float* c,
                   std::size_t ldc, std::size_t m, std::size_t k, std::size_t n) {
  sgemm_accumulate(a, lda, b, ldb, transpose_b, c, ldc, m, k, n, 0.0f);
}

void sgemm_parallel(const float* a, std::size_t lda, const float* b, std::size_t ldb, bool transpose_b, float* c,
                    std::size_t ldc, std::size_t m, std::size_t k, std::size_t n, float beta) {
  // Bands of at least 64 rows and about 2^21 multiply-adds, so a small
  // product stays on one thread.
  const std::size_t work = std::max<std::size_t>(1, k * n);
  const std::size_t band = std::max<std::size_t>(64, (std::size_t{1} << 21) / work);
  if (m <= band) {
    sgemm_accumulate(a, lda, b, ldb, transpose_b, c, ldc, m, k, n, beta);
    return;
  }
  const std::size_t bands = (m + band - 1) / band;
  base::parallel_for(bands, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      const std::size_t row = i * band, rows = std::min(band, m - row);
      sgemm_accumulate(a + row * lda, lda, b, ldb, transpose_b, c + row * ldc, ldc, rows, k, n, beta);
    }
  });
}

void sgemm_accumulate(const float* a, std::size_t lda, const float* b, std::size_t ldb, bool transpose_b, float* c,
                      std::size_t ldc, std::size_t m, std::size_t k, std::size_t n, float beta) {
  const Library& lib = library();
  const int M = dim(m, "rows"), K = dim(k, "depth"), N = dim(n, "columns");
  const int la = dim(lda, "stride of A"), lb = dim(ldb, "stride of B"), lc = dim(ldc, "stride of C");
  if (lda < k || ldc < n || ldb < (transpose_b ? k : n)) panic("blas: stride shorter than a row");
  if (!lib.sgemm) {
    plain(a, lda, b, ldb, transpose_b, c, ldc, m, k, n, beta);
    return;
  }
  lib.sgemm(kRowMajor, kNoTrans, transpose_b ? kTrans : kNoTrans, M, N, K, 1.0f, a, la, b, lb, beta, c, lc);
}

namespace {

// Rows of a panel kept in the first-level cache: of a whole panel (32
// columns, 32 KiB), or on eight lanes of half a panel (24 KiB), the depth
// measured the fastest on a processor with AVX2 alone.
constexpr std::size_t kDepthBlock = 256;
constexpr std::size_t kDepthBlockHalves = 384;

// Panel p, row kk of a right-hand matrix of depth k.
const float* panel_row(const float* panels, std::size_t k, std::size_t p, std::size_t kk) {
  return panels + (p * k + kk) * kPanelColumns;
}

// A block of kPackedRows rows × `lanes` columns over depth [k0, k0 + kc):
// started from 0 (first) or from C, with `add` added at the end (last).
// blas_finished: one value of row i after its sum, as RowFinish says.
float blas_finished(float v, float add, const RowFinish& f, std::size_t i) {
  v = v + add;
  if (f.scale) v = v * f.scale[i] + f.shift[i];
  if (f.slope && v < 0) v = v * f.slope[i];
  if (f.nonfinite && !std::isfinite(v)) *f.nonfinite = true;
  if (f.relu) v = v > 0 ? v : 0.0f;
  return v;
}

void block_plain(std::size_t kc, const float* a, const float* b, float* c, std::size_t ldc, bool first, bool last,
                 const float* add, const RowFinish& finish, std::size_t lanes, std::size_t rows) {
  for (std::size_t i = 0; i < rows; ++i) {
    float acc[kPanelColumns];
    for (std::size_t l = 0; l < lanes; ++l) acc[l] = first ? 0.0f : c[i * ldc + l];
    for (std::size_t kk = 0; kk < kc; ++kk) {
      const float x = a[kk * kPackedRows + i];
      for (std::size_t l = 0; l < lanes; ++l) acc[l] = std::fma(x, b[kk * kPanelColumns + l], acc[l]);
    }
    for (std::size_t l = 0; l < lanes; ++l) c[i * ldc + l] = last ? blas_finished(acc[l], add[i], finish, i) : acc[l];
  }
}

#if defined(__x86_64__)
// The same block with 8 × 32 accumulators in registers (8 × 16 when
// `Half`, for a panel of at most 16 columns).
// The lanes of `stored` whose values are infinite or NaN are added to
// `bad`; the Relu (only values above 0 kept: +0 for NaN and −0) comes after.
__attribute__((target("avx512f"))) inline __m512 blas_finished_512(__m512 v, std::size_t i, const RowFinish& f,
                                                                    __mmask16 stored, __mmask16& bad) {
  if (f.scale) v = _mm512_add_ps(_mm512_mul_ps(v, _mm512_set1_ps(f.scale[i])), _mm512_set1_ps(f.shift[i]));
  if (f.slope) {
    const __mmask16 negative = _mm512_cmp_ps_mask(v, _mm512_setzero_ps(), _CMP_LT_OQ);
    v = _mm512_mask_mul_ps(v, negative, v, _mm512_set1_ps(f.slope[i]));
  }
  if (f.nonfinite) {
    const __m512i exponent = _mm512_set1_epi32(0x7F800000);
    bad = static_cast<__mmask16>(
        bad | _mm512_mask_cmpeq_epi32_mask(stored, _mm512_and_si512(_mm512_castps_si512(v), exponent), exponent));
  }
  if (f.relu) v = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(v, _mm512_setzero_ps(), _CMP_GT_OQ), v);
  return v;
}

template <bool Half>
__attribute__((target("avx512f"))) void block_avx512(std::size_t kc, const float* a, const float* b, float* c,
                                                     std::size_t ldc, bool first, bool last, const float* add,
                                                     const RowFinish& finish, std::size_t lanes, std::size_t rows) {
  const __mmask16 m0 = lanes >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << lanes) - 1);
  const __mmask16 m1 = lanes >= 32 ? 0xFFFF : lanes > 16 ? static_cast<__mmask16>((1u << (lanes - 16)) - 1) : 0;
  __m512 lo[kPackedRows], hi[kPackedRows];
#pragma GCC unroll 8
  for (std::size_t i = 0; i < kPackedRows; ++i) {
    if (first || i >= rows) {
      lo[i] = _mm512_setzero_ps();
      hi[i] = _mm512_setzero_ps();
    } else {
      lo[i] = _mm512_maskz_loadu_ps(m0, c + i * ldc);
      hi[i] = Half ? _mm512_setzero_ps() : _mm512_maskz_loadu_ps(m1, c + i * ldc + 16);
    }
  }
  for (std::size_t kk = 0; kk < kc; ++kk) {
    const __m512 b0 = _mm512_loadu_ps(b + kk * kPanelColumns);
    const __m512 b1 = Half ? b0 : _mm512_loadu_ps(b + kk * kPanelColumns + 16);
#pragma GCC unroll 8
    for (std::size_t i = 0; i < kPackedRows; ++i) {
      const __m512 x = _mm512_set1_ps(a[kk * kPackedRows + i]);
      lo[i] = _mm512_fmadd_ps(x, b0, lo[i]);
      if (!Half) hi[i] = _mm512_fmadd_ps(x, b1, hi[i]);
    }
  }
  __mmask16 bad = 0;
#pragma GCC unroll 8
  for (std::size_t i = 0; i < kPackedRows; ++i) {
    if (i >= rows) break;
    if (last) {
      const __m512 s = _mm512_set1_ps(add[i]);
      lo[i] = blas_finished_512(_mm512_add_ps(lo[i], s), i, finish, m0, bad);
      if (!Half) hi[i] = blas_finished_512(_mm512_add_ps(hi[i], s), i, finish, m1, bad);
    }
    _mm512_mask_storeu_ps(c + i * ldc, m0, lo[i]);
    if (!Half) _mm512_mask_storeu_ps(c + i * ldc + 16, m1, hi[i]);
  }
  if (bad != 0) *finish.nonfinite = true;
}

// Six rows × sixteen columns on eight lanes: twelve accumulators, each
// step two loads of the panel, six broadcasts and twelve fused
// multiply-adds (fifteen of the sixteen vector registers). `a[r]` is the
// first value of row r in the packed block holding it (rows may straddle
// two blocks), `b` the panel's first of the sixteen columns; `lanes`
// (1 to 16) columns and `rows` (1 to R) rows of C are read and written.
// R below six serves the last rows of a product (the same sums, with fewer
// rows computed in vain).
// As blas_finished_512: the stored lanes' infinite or NaN values are added
// to `bad` before the Relu.
__attribute__((target("avx2,fma"))) inline __m256 blas_finished_256(__m256 v, std::size_t i, const RowFinish& f,
                                                                     __m256i stored, __m256i& bad) {
  if (f.scale) v = _mm256_add_ps(_mm256_mul_ps(v, _mm256_set1_ps(f.scale[i])), _mm256_set1_ps(f.shift[i]));
  if (f.slope) {
    const __m256 negative = _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_LT_OQ);
    v = _mm256_blendv_ps(v, _mm256_mul_ps(v, _mm256_set1_ps(f.slope[i])), negative);
  }
  if (f.nonfinite) {
    const __m256i exponent = _mm256_set1_epi32(0x7F800000);
    const __m256i all = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_castps_si256(v), exponent), exponent);
    bad = _mm256_or_si256(bad, _mm256_and_si256(all, stored));
  }
  if (f.relu) v = _mm256_max_ps(v, _mm256_setzero_ps());
  return v;
}

// Where row kk of a block's right-hand side lies: in a panel (kPanelColumns
// values a row), or at its own offset from a base.
struct PanelRows {
  const float* b;
  const float* at(std::size_t kk) const { return b + kk * kPanelColumns; }
};
struct OffsetRows {
  const float* b;
  const std::size_t* offsets;
  const float* at(std::size_t kk) const { return b + offsets[kk]; }
};

template <std::size_t R, class Rows = PanelRows>
__attribute__((target("avx2,fma"))) void six_avx2(std::size_t kc, const float* const* a, Rows b, float* c,
                                                  std::size_t ldc, bool first, bool last, const float* add,
                                                  const RowFinish& finish, std::size_t lanes, std::size_t rows) {
  const __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i m0 = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(lanes)), index);
  const __m256i m1 = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(lanes) - 8), index);
  const bool whole = lanes == 16;
  const float* row[R];
  for (std::size_t i = 0; i < R; ++i) row[i] = a[i];
  __m256 lo[R], hi[R];
#pragma GCC unroll 6
  for (std::size_t i = 0; i < R; ++i) {
    if (first || i >= rows) {
      lo[i] = _mm256_setzero_ps();
      hi[i] = _mm256_setzero_ps();
    } else if (whole) {
      lo[i] = _mm256_loadu_ps(c + i * ldc);
      hi[i] = _mm256_loadu_ps(c + i * ldc + 8);
    } else {
      lo[i] = _mm256_maskload_ps(c + i * ldc, m0);
      hi[i] = _mm256_maskload_ps(c + i * ldc + 8, m1);
    }
  }
  for (std::size_t kk = 0; kk < kc; ++kk) {
    const float* from = b.at(kk);
    const __m256 b0 = _mm256_loadu_ps(from);
    const __m256 b1 = _mm256_loadu_ps(from + 8);
#pragma GCC unroll 6
    for (std::size_t i = 0; i < R; ++i) {
      const __m256 x = _mm256_broadcast_ss(row[i] + kk * kPackedRows);
      lo[i] = _mm256_fmadd_ps(x, b0, lo[i]);
      hi[i] = _mm256_fmadd_ps(x, b1, hi[i]);
    }
  }
  __m256i bad = _mm256_setzero_si256();
#pragma GCC unroll 6
  for (std::size_t i = 0; i < R; ++i) {
    if (i >= rows) break;
    if (last) {
      const __m256 s = _mm256_set1_ps(add[i]);
      lo[i] = blas_finished_256(_mm256_add_ps(lo[i], s), i, finish, m0, bad);
      hi[i] = blas_finished_256(_mm256_add_ps(hi[i], s), i, finish, m1, bad);
    }
    if (whole) {
      _mm256_storeu_ps(c + i * ldc, lo[i]);
      _mm256_storeu_ps(c + i * ldc + 8, hi[i]);
    } else {
      _mm256_maskstore_ps(c + i * ldc, m0, lo[i]);
      _mm256_maskstore_ps(c + i * ldc + 8, m1, hi[i]);
    }
  }
  if (!_mm256_testz_si256(bad, bad)) *finish.nonfinite = true;
}

// rows_from: the rows of C the block from row i computes: six, but the
// last eight rows as two blocks of four and the last seven as four and
// three, since a block of two rows (four sums under way) waits on its
// fused multiply-adds' latency where one of four does not.
inline std::size_t rows_from(std::size_t i, std::size_t m) {
  const std::size_t left = m - i;
  return left == 8 || left == 7 ? 4 : std::min<std::size_t>(6, left);
}

// six_rows: where rows i .. i + 6 of the packed A start at depth k0 (a
// row past m reads row i again: its sums are not stored).
inline void six_rows(const float* packed, std::size_t i, std::size_t m, std::size_t k, std::size_t k0,
                     const float* (&a)[6]) {
  for (std::size_t r = 0; r < 6; ++r) {
    const std::size_t row = i + r < m ? i + r : i;
    a[r] = packed + row / kPackedRows * kPackedRows * k + k0 * kPackedRows + row % kPackedRows;
  }
}

// pack_eight: rows i0 .. i0 + 8 of A (all present), columns [0, k8) with
// k8 a multiple of 8, transposed eight by eight.
__attribute__((target("avx"))) void pack_eight(const float* a, std::size_t lda, std::size_t k8, float* out) {
  for (std::size_t kk = 0; kk < k8; kk += 8) {
    __m256 r[8];
    for (std::size_t i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(a + i * lda + kk);
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
    float* o = out + kk * kPackedRows;
    _mm256_storeu_ps(o + 0, _mm256_permute2f128_ps(u0, u4, 0x20));
    _mm256_storeu_ps(o + 8, _mm256_permute2f128_ps(u1, u5, 0x20));
    _mm256_storeu_ps(o + 16, _mm256_permute2f128_ps(u2, u6, 0x20));
    _mm256_storeu_ps(o + 24, _mm256_permute2f128_ps(u3, u7, 0x20));
    _mm256_storeu_ps(o + 32, _mm256_permute2f128_ps(u0, u4, 0x31));
    _mm256_storeu_ps(o + 40, _mm256_permute2f128_ps(u1, u5, 0x31));
    _mm256_storeu_ps(o + 48, _mm256_permute2f128_ps(u2, u6, 0x31));
    _mm256_storeu_ps(o + 56, _mm256_permute2f128_ps(u3, u7, 0x31));
  }
}
#endif

}  // namespace

bool packed_fast() { return simd::form() != simd::Form::Scalar; }

std::size_t packed_size(std::size_t m, std::size_t k) { return (m + kPackedRows - 1) / kPackedRows * kPackedRows * k; }

void pack_rows(const float* a, std::size_t lda, std::size_t m, std::size_t k, float* packed) {
  const bool vector = packed_fast();
  for (std::size_t i0 = 0; i0 < m; i0 += kPackedRows) {
    float* out = packed + i0 * k;
    std::size_t kk = 0;
#if defined(__x86_64__)
    if (vector && i0 + kPackedRows <= m) {
      kk = k / 8 * 8;
      pack_eight(a + i0 * lda, lda, kk, out);
    }
#endif
    for (; kk < k; ++kk)
      for (std::size_t i = 0; i < kPackedRows; ++i) out[kk * kPackedRows + i] = i0 + i < m ? a[(i0 + i) * lda + kk] : 0.0f;
  }
  (void)vector;
}

void sgemm_packed(const float* packed, std::size_t m, std::size_t k, const float* panels, std::size_t n, float* c,
                  std::size_t ldc, const float* add, const RowFinish& finish) {
  if (m < 1 || k < 1 || n < 1) panic("blas: bad packed product");
  if ((finish.scale == nullptr) != (finish.shift == nullptr)) panic("blas: a scale without its shift");
  if (ldc < n) panic("blas: stride shorter than a row");
  const simd::Form form = simd::form();
  const std::size_t count = (n + kPanelColumns - 1) / kPanelColumns;
  // Depth blocks outermost, so that one panel's block stays in the first-
  // level cache while every row block passes over it (on eight lanes, one
  // half of the panel at a time). The blocks are of one depth (at most
  // kDepthBlock or kDepthBlockHalves), so that none is short: each block's
  // sums start from the last block's stored ones, so the splitting leaves
  // every sum as it is.
  const std::size_t most = form == simd::Form::Avx2 ? kDepthBlockHalves : kDepthBlock;
  const std::size_t blocks = (k + most - 1) / most, depth = (k + blocks - 1) / blocks;
  for (std::size_t k0 = 0; k0 < k; k0 += depth) {
    const std::size_t kc = std::min(depth, k - k0);
    const bool first = k0 == 0, last = k0 + kc == k;
    for (std::size_t p = 0; p < count; ++p) {
      const std::size_t lanes = std::min(kPanelColumns, n - p * kPanelColumns);
      const float* b = panel_row(panels, k, p, k0);
#if defined(__x86_64__)
      if (form == simd::Form::Avx2) {
        for (std::size_t h = 0; h * 16 < lanes; ++h)
          for (std::size_t i = 0, rows = 0; i < m; i += rows) {
            const float* a[6];
            six_rows(packed, i, m, k, k0, a);
            rows = rows_from(i, m);
            (rows <= 2 ? six_avx2<2> : rows <= 4 ? six_avx2<4> : six_avx2<6>)(
                kc, a, PanelRows{b + h * 16}, c + i * ldc + p * kPanelColumns + h * 16, ldc, first, last, add + i,
                finish.from(i), std::min<std::size_t>(16, lanes - h * 16), rows);
          }
        continue;
      }
#endif
      for (std::size_t i = 0; i < m; i += kPackedRows) {
        const std::size_t rows = std::min(kPackedRows, m - i);
        const float* a = packed + i * k + k0 * kPackedRows;
        float* out = c + i * ldc + p * kPanelColumns;
#if defined(__x86_64__)
        if (form == simd::Form::Avx512) {
          if (lanes <= 16)
            block_avx512<true>(kc, a, b, out, ldc, first, last, add + i, finish.from(i), lanes, rows);
          else
            block_avx512<false>(kc, a, b, out, ldc, first, last, add + i, finish.from(i), lanes, rows);
          continue;
        }
#endif
        block_plain(kc, a, b, out, ldc, first, last, add + i, finish.from(i), lanes, rows);
      }
    }
  }
}

void sgemm_packed_rows(const float* packed, std::size_t m, std::size_t k, const float* base,
                       const std::size_t* offsets, std::size_t n, float* c, std::size_t ldc, const float* add,
                       const RowFinish& finish) {
  if (m < 1 || k < 1 || n < 1) panic("blas: bad packed product");
  if ((finish.scale == nullptr) != (finish.shift == nullptr)) panic("blas: a scale without its shift");
  if (ldc < n) panic("blas: stride shorter than a row");
  const simd::Form form = simd::form();
#if defined(__x86_64__)
  if (form == simd::Form::Avx2) {
    // Depth blocks outermost, as sgemm_packed does.
    const std::size_t blocks = (k + kDepthBlockHalves - 1) / kDepthBlockHalves, depth = (k + blocks - 1) / blocks;
    // Within a depth block, spans of columns whose rows of B fill about
    // 24 KiB: each row block of A passes over the whole span, so that B is
    // read from the first-level cache and C is written a run of the
    // span's columns at a time (a span of sixteen columns where the depth
    // is large). With few rows of depth (a 1 × 1 convolution), this took
    // 0.7 to 0.9 of the time of one block of sixteen columns after another.
    for (std::size_t k0 = 0; k0 < k; k0 += depth) {
      const std::size_t kc = std::min(depth, k - k0);
      const bool first = k0 == 0, last = k0 + kc == k;
      const std::size_t span = std::max<std::size_t>(16, std::size_t{24576} / (kc * 64) * 16);
      for (std::size_t s0 = 0; s0 < n; s0 += span) {
        const std::size_t s1 = std::min(n, s0 + span);
        for (std::size_t i = 0, rows = 0; i < m; i += rows) {
          const float* a[6];
          six_rows(packed, i, m, k, k0, a);
          rows = rows_from(i, m);
          auto* block = rows <= 2 ? six_avx2<2, OffsetRows> : rows <= 4 ? six_avx2<4, OffsetRows> : six_avx2<6, OffsetRows>;
          for (std::size_t q = s0; q < s1; q += 16)
            block(kc, a, OffsetRows{base + q, offsets + k0}, c + i * ldc + q, ldc, first, last, add + i,
                  finish.from(i), std::min<std::size_t>(16, n - q), rows);
        }
      }
    }
    return;
  }
#endif
  (void)form;
  // Elsewhere the same ordered sums, value by value.
  for (std::size_t i = 0; i < m; ++i) {
    const float* row = packed + i / kPackedRows * kPackedRows * k + i % kPackedRows;
    for (std::size_t j = 0; j < n; ++j) {
      float s = 0.0f;
      for (std::size_t kk = 0; kk < k; ++kk) s = std::fma(row[kk * kPackedRows], base[offsets[kk] + j], s);
      c[i * ldc + j] = blas_finished(s, add[i], finish, i);
    }
  }
}

}  // namespace base::blas
