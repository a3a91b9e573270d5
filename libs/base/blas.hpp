// Single-precision matrix products through OpenBLAS, always computed on the
// calling thread: the library's own threads are switched off once for the
// whole process, so many workers can multiply side by side. OpenBLAS is
// opened on first use (plain loops without it), so that its threads never
// start before the program blocks its termination signals.
//
//   base::blas::sgemm(a, b, c, m, k, n);  // C (m × n) = A (m × k) · B (k × n)
//
// Link the target `base_blas` to use it.
#pragma once

#include <cstddef>

namespace base::blas {

// sgemm: C = A · B with A (m × k), B (k × n) and C (m × n) row-major and
// contiguous; C's previous content is not read. Each of m, k and n must be
// at least 1 and at most 2^31 − 1 (a caller's bug otherwise).
void sgemm(const float* a, const float* b, float* c, std::size_t m, std::size_t k, std::size_t n);

// sgemm_strided: C (m × n, row stride ldc) = A · op(B) with A (m × k, row
// stride lda) and B stored k × n (stride ldb) or, with `transpose_b`,
// n × k; C's previous content is not read.
void sgemm_strided(const float* a, std::size_t lda, const float* b, std::size_t ldb, bool transpose_b, float* c,
                   std::size_t ldc, std::size_t m, std::size_t k, std::size_t n);

// sgemm_accumulate: as sgemm_strided, but C = A · op(B) + beta · C (beta 0:
// C's previous content is not read).
void sgemm_accumulate(const float* a, std::size_t lda, const float* b, std::size_t ldb, bool transpose_b, float* c,
                      std::size_t ldc, std::size_t m, std::size_t k, std::size_t n, float beta);

// sgemm_parallel: sgemm_accumulate split into bands of C's rows run side by
// side on the calling thread's pool (base/parallel.hpp): the way one large
// product uses every core, since OpenBLAS itself runs on the calling thread
// only. Each band gives the same result as the whole product would.
void sgemm_parallel(const float* a, std::size_t lda, const float* b, std::size_t ldb, bool transpose_b, float* c,
                    std::size_t ldc, std::size_t m, std::size_t k, std::size_t n, float beta);

// Packed products, for a left matrix multiplied by many right-hand blocks
// (a convolution's weights by its column tiles): A is packed once with
// pack_rows, and the caller writes each B straight into panels of
// kPanelColumns columns: panel p holds B's columns p·32 .. p·32 + 31, row
// after row (k × 32 values; columns past n are ignored). Every value of C
// is the sum over k in order of fused multiply-adds started from 0, then
// `add[i]` for its row, so results do not depend on the machine or on how
// the product is blocked. Vectorised on AVX-512 and on AVX2 with FMA
// (packed_fast(): the form of base/simd.hpp), plain loops otherwise.
inline constexpr std::size_t kPanelColumns = 32;
inline constexpr std::size_t kPackedRows = 8;

bool packed_fast();

// packed_size: the floats pack_rows writes for an m × k matrix (m rounded
// up to kPackedRows, the extra rows 0).
std::size_t packed_size(std::size_t m, std::size_t k);

// pack_rows: A (m × k, row stride lda) into `packed` (packed_size values).
void pack_rows(const float* a, std::size_t lda, std::size_t m, std::size_t k, float* packed);

// RowFinish: what the packed product does to each value of row i after
// adding add[i], while the value is still in registers: with `scale` (and
// `shift`, both given or neither), v · scale[i] + shift[i], rounded after
// the product and after the sum; then, with `slope`, v · slope[i] where
// v < 0 (NaN and −0 kept as they are); then, with `relu`, +0 for anything
// not above 0 (NaN and −0 included). Null pointers skip a step. With
// `nonfinite`, *nonfinite is set to true when a value stored is infinite
// or NaN before the `relu` step (it is left as it was otherwise), so that
// the caller need not pass over C again to know.
struct RowFinish {
  const float* scale = nullptr;
  const float* shift = nullptr;
  const float* slope = nullptr;
  bool relu = false;
  bool* nonfinite = nullptr;
  // from: the same steps for the rows from row i on.
  RowFinish from(std::size_t i) const {
    return {scale ? scale + i : nullptr, shift ? shift + i : nullptr, slope ? slope + i : nullptr, relu, nonfinite};
  }
};

// sgemm_packed: C (m × n, row stride ldc) = A · B + add (one value a row),
// then `finish`, with A from pack_rows and B in panels of ceil(n / 32) × k ×
// 32 values; C's previous content is not read.
void sgemm_packed(const float* packed, std::size_t m, std::size_t k, const float* panels, std::size_t n, float* c,
                  std::size_t ldc, const float* add, const RowFinish& finish = {});

// sgemm_packed_rows: as sgemm_packed, but row kk of B is the n values from
// base + offsets[kk] (a stride-1 convolution's taps read straight from its
// padded input, without a column matrix); the 15 values after each row's
// n must be readable too (they may be read, and do not count). The same
// ordered sums, bit for bit. Vectorised on AVX2 with FMA, plain loops in
// every other form.
void sgemm_packed_rows(const float* packed, std::size_t m, std::size_t k, const float* base,
                       const std::size_t* offsets, std::size_t n, float* c, std::size_t ldc, const float* add,
                       const RowFinish& finish = {});

// single_threaded: switches OpenBLAS to the calling thread (done by the
// first product; callers may do it earlier).
void single_threaded();

}  // namespace base::blas
