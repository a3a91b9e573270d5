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

// single_threaded: switches OpenBLAS to the calling thread (done by the
// first product; callers may do it earlier).
void single_threaded();

}  // namespace base::blas
