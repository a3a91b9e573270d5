#include "base/blas.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <string>

#include "base/panic.hpp"
#include "base/parallel.hpp"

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

}  // namespace base::blas
