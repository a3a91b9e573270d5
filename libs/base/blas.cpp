#include "base/blas.hpp"

#include <dlfcn.h>

#include <climits>
#include <mutex>

#include "base/panic.hpp"

namespace base::blas {

namespace {

// The CBLAS entry points used here (values of its enumerations).
constexpr int kRowMajor = 101, kNoTrans = 111, kTrans = 112;
using Sgemm = void (*)(int, int, int, int, int, int, float, const float*, int, const float*, int, float, float*,
                       int);
using SetThreads = void (*)(int);

struct Library {
  Sgemm sgemm = nullptr;
};

const Library& library() {
  static const Library lib = [] {
    Library l;
    void* h = ::dlopen("libopenblas.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!h) return l;
    const auto set_threads = reinterpret_cast<SetThreads>(::dlsym(h, "openblas_set_num_threads"));
    l.sgemm = reinterpret_cast<Sgemm>(::dlsym(h, "cblas_sgemm"));
    if (set_threads) set_threads(1);
    else l.sgemm = nullptr;  // an OpenBLAS whose threads cannot be switched off is not used
    return l;
  }();
  return lib;
}

int dim(std::size_t v, const char* what) {
  if (v < 1 || v > static_cast<std::size_t>(INT_MAX)) panic(std::string("blas: bad ") + what);
  return static_cast<int>(v);
}

}  // namespace

bool available() { return library().sgemm != nullptr; }

bool sgemm(const float* a, const float* b, float* c, std::size_t m, std::size_t k, std::size_t n) {
  return sgemm_strided(a, k, b, n, false, c, n, m, k, n);
}

bool sgemm_strided(const float* a, std::size_t lda, const float* b, std::size_t ldb, bool transpose_b, float* c,
                   std::size_t ldc, std::size_t m, std::size_t k, std::size_t n) {
  const int M = dim(m, "rows"), K = dim(k, "depth"), N = dim(n, "columns");
  const int la = dim(lda, "stride of A"), lb = dim(ldb, "stride of B"), lc = dim(ldc, "stride of C");
  if (lda < k || ldc < n || ldb < (transpose_b ? k : n)) panic("blas: stride shorter than a row");
  const Library& lib = library();
  if (!lib.sgemm) return false;
  lib.sgemm(kRowMajor, kNoTrans, transpose_b ? kTrans : kNoTrans, M, N, K, 1.0f, a, la, b, lb, 0.0f, c, lc);
  return true;
}

}  // namespace base::blas
