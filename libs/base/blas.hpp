// Single-precision matrix products through OpenBLAS, always computed on the
// calling thread.
//
//   if (!base::blas::sgemm(a, b, c, m, k, n)) ...  // C (m × n) = A (m × k) · B (k × n)
//
// OpenBLAS is loaded on the first product, not with the program: its
// threads are then made by a worker thread (so they inherit its blocked
// signals, and a SIGTERM still reaches the program's own handler), and they
// are told at once to leave every product to the calling thread, so many
// workers can multiply side by side. Link the target `base_blas` to use it.
#pragma once

#include <cstddef>
#include <string>

namespace base::blas {

// available: whether OpenBLAS could be loaded; loads it on the first call.
bool available();

// missing: the text of the refusal when OpenBLAS cannot be loaded.
inline constexpr const char* kMissing = "matrix products need OpenBLAS (libopenblas0), which is not installed";

// sgemm: C = A · B with A (m × k), B (k × n) and C (m × n) row-major and
// contiguous; C's previous content is not read. False (C untouched) when
// OpenBLAS is not available. Each of m, k and n must be at least 1 and at
// most 2^31 − 1 (a caller's bug otherwise).
[[nodiscard]] bool sgemm(const float* a, const float* b, float* c, std::size_t m, std::size_t k, std::size_t n);

// sgemm_strided: C (m × n, row stride ldc) = A · op(B) with A (m × k, row
// stride lda) and B stored k × n (stride ldb) or, with `transpose_b`,
// n × k; C's previous content is not read.
[[nodiscard]] bool sgemm_strided(const float* a, std::size_t lda, const float* b, std::size_t ldb, bool transpose_b,
                                 float* c, std::size_t ldc, std::size_t m, std::size_t k, std::size_t n);

}  // namespace base::blas
