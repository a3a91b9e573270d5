#include "base/blas.hpp"

#include <cblas.h>

#include <climits>
#include <mutex>

#include "base/panic.hpp"

namespace base::blas {

namespace {

int dim(std::size_t v, const char* what) {
  if (v < 1 || v > static_cast<std::size_t>(INT_MAX)) panic(std::string("blas: bad ") + what);
  return static_cast<int>(v);
}

}  // namespace

void single_threaded() {
  static std::once_flag once;
  std::call_once(once, [] { openblas_set_num_threads(1); });
}

void sgemm(const float* a, const float* b, float* c, std::size_t m, std::size_t k, std::size_t n) {
  sgemm_strided(a, k, b, n, false, c, n, m, k, n);
}

void sgemm_strided(const float* a, std::size_t lda, const float* b, std::size_t ldb, bool transpose_b, float* c,
                   std::size_t ldc, std::size_t m, std::size_t k, std::size_t n) {
  single_threaded();
  const int M = dim(m, "rows"), K = dim(k, "depth"), N = dim(n, "columns");
  const int la = dim(lda, "stride of A"), lb = dim(ldb, "stride of B"), lc = dim(ldc, "stride of C");
  if (lda < k || ldc < n || ldb < (transpose_b ? k : n)) panic("blas: stride shorter than a row");
  cblas_sgemm(CblasRowMajor, CblasNoTrans, transpose_b ? CblasTrans : CblasNoTrans, M, N, K, 1.0f, a, la, b, lb,
              0.0f, c, lc);
}

}  // namespace base::blas
