#include "denoise/cpu.hpp"

#include <algorithm>
#include <cfloat>
#include <immintrin.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "base/blas.hpp"

namespace denoise::cpu {
namespace {

using net::NetError;
using net::Op;
using Error = denoise_core::run::Error;

NetError bad(const char* text) { return NetError::invalid(text); }

// banded: a convolution that reads its input through the band's padded
// copy (3 × 3, or fed by two values).
bool banded(const Op& op) { return op.k != 1 || op.joined.has_value(); }
// gathered: a banded convolution of few input planes, whose products per
// kernel position would be too thin: its shifted rows are gathered into
// one matrix instead.
bool gathered(const Op& op) { return banded(op) && op.k > 1 && op.cin < 16; }

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? UINT64_MAX : out;
}

// zeros: n zero floats, or the out-of-memory error instead of ending the
// process.
std::expected<std::vector<float>, NetError> zeros(std::uint64_t n) {
  std::vector<float> v;
  try {
    v.assign(n, 0.0f);
  } catch (const std::bad_alloc&) {
    return std::unexpected(bad("not enough memory for a denoise tile"));
  } catch (const std::length_error&) {
    return std::unexpected(bad("not enough memory for a denoise tile"));
  }
  return v;
}

// unset: n floats left unset, or the out-of-memory error.
std::expected<Floats, NetError> unset(std::uint64_t n) {
  Floats v;
  try {
    v.resize(n);
  } catch (const std::bad_alloc&) {
    return std::unexpected(bad("not enough memory for a denoise tile"));
  } catch (const std::length_error&) {
    return std::unexpected(bad("not enough memory for a denoise tile"));
  }
  return v;
}


// The sources of one layer: framed planes of `input` followed by those of
// `joined`.
struct Source {
  const float* data = nullptr;
  std::uint64_t channels = 0;
};

// finish: bias, slope and the finite check over `n` freshly made values of
// one output channel, in place; false when one is not finite. The eight-lane
// form makes the same operations in the same order on each value.
bool finish_plain(const float* from, float* v, std::uint64_t n, float bias, float slope) {
  bool finite = true;
  for (std::uint64_t j = 0; j < n; ++j) {
    const float x = from[j] + bias;
    const float y = x < 0.0f ? slope * x : x;
    finite &= std::abs(y) <= FLT_MAX;
    v[j] = y;
  }
  return finite;
}

const bool kHasAvx2 = __builtin_cpu_supports("avx2");

__attribute__((target("avx2"))) bool finish_avx2(const float* from, float* v, std::uint64_t n, float bias,
                                                 float slope) {
  const __m256 b = _mm256_set1_ps(bias), a = _mm256_set1_ps(slope), zero = _mm256_setzero_ps();
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF)), most = _mm256_set1_ps(FLT_MAX);
  __m256 ok = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
  std::uint64_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256 x = _mm256_add_ps(_mm256_loadu_ps(from + j), b);
    const __m256 y = _mm256_blendv_ps(x, _mm256_mul_ps(a, x), _mm256_cmp_ps(x, zero, _CMP_LT_OQ));
    ok = _mm256_and_ps(ok, _mm256_cmp_ps(_mm256_and_ps(y, magnitude), most, _CMP_LE_OQ));
    _mm256_storeu_ps(v + j, y);
  }
  const bool finite = _mm256_movemask_ps(ok) == 0xFF;
  return finish_plain(from + j, v + j, n - j, bias, slope) && finite;
}

// finish: `from` with bias and slope into `v` (which may be `from`).
bool finish(const float* from, float* v, std::uint64_t n, float bias, const std::optional<float>& slope) {
  // Without a slope, 1 · x is x.
  const float a = slope ? *slope : 1.0f;
  return kHasAvx2 ? finish_avx2(from, v, n, bias, a) : finish_plain(from, v, n, bias, a);
}

// interleave: out[2i] = a[i] and out[2i + 1] = b[i] for i < n.
__attribute__((target("avx2"))) void interleave_avx2(const float* a, const float* b, float* out, std::uint64_t n) {
  std::uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(a + i), y = _mm256_loadu_ps(b + i);
    const __m256 lo = _mm256_unpacklo_ps(x, y), hi = _mm256_unpackhi_ps(x, y);
    _mm256_storeu_ps(out + 2 * i, _mm256_permute2f128_ps(lo, hi, 0x20));
    _mm256_storeu_ps(out + 2 * i + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
  }
  for (; i < n; ++i) {
    out[2 * i] = a[i];
    out[2 * i + 1] = b[i];
  }
}

void interleave(const float* a, const float* b, float* out, std::uint64_t n) {
  if (kHasAvx2) return interleave_avx2(a, b, out, n);
  for (std::uint64_t i = 0; i < n; ++i) {
    out[2 * i] = a[i];
    out[2 * i + 1] = b[i];
  }
}

// finish_interleave: finish (bias, slope, finite check) of a[i] and b[i]
// written to out[2i] and out[2i + 1], in one pass; false when a value is
// not finite.
bool finish_interleave_plain(const float* a, const float* b, float* out, std::uint64_t n, float bias, float slope) {
  bool finite = true;
  for (std::uint64_t i = 0; i < n; ++i) {
    const float x = a[i] + bias, y = b[i] + bias;
    const float u = x < 0.0f ? slope * x : x, v = y < 0.0f ? slope * y : y;
    finite &= std::abs(u) <= FLT_MAX && std::abs(v) <= FLT_MAX;
    out[2 * i] = u;
    out[2 * i + 1] = v;
  }
  return finite;
}

__attribute__((target("avx2"))) bool finish_interleave_avx2(const float* a, const float* b, float* out, std::uint64_t n,
                                                            float bias, float slope) {
  const __m256 bv = _mm256_set1_ps(bias), sv = _mm256_set1_ps(slope), zero = _mm256_setzero_ps();
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF)), most = _mm256_set1_ps(FLT_MAX);
  __m256 ok = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
  std::uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_add_ps(_mm256_loadu_ps(a + i), bv), y = _mm256_add_ps(_mm256_loadu_ps(b + i), bv);
    const __m256 u = _mm256_blendv_ps(x, _mm256_mul_ps(sv, x), _mm256_cmp_ps(x, zero, _CMP_LT_OQ));
    const __m256 v = _mm256_blendv_ps(y, _mm256_mul_ps(sv, y), _mm256_cmp_ps(y, zero, _CMP_LT_OQ));
    ok = _mm256_and_ps(ok, _mm256_cmp_ps(_mm256_and_ps(u, magnitude), most, _CMP_LE_OQ));
    ok = _mm256_and_ps(ok, _mm256_cmp_ps(_mm256_and_ps(v, magnitude), most, _CMP_LE_OQ));
    const __m256 lo = _mm256_unpacklo_ps(u, v), hi = _mm256_unpackhi_ps(u, v);
    _mm256_storeu_ps(out + 2 * i, _mm256_permute2f128_ps(lo, hi, 0x20));
    _mm256_storeu_ps(out + 2 * i + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
  }
  const bool finite = _mm256_movemask_ps(ok) == 0xFF;
  return finish_interleave_plain(a + i, b + i, out + 2 * i, n - i, bias, slope) && finite;
}

bool finish_interleave(const float* a, const float* b, float* out, std::uint64_t n, float bias,
                       const std::optional<float>& slope) {
  const float s = slope ? *slope : 1.0f;
  return kHasAvx2 ? finish_interleave_avx2(a, b, out, n, bias, s) : finish_interleave_plain(a, b, out, n, bias, s);
}

// pool_row: one output row of 2 × 2 max pooling from input rows r0 and r1,
// folded in the order (r0, 2x), (r0, 2x + 1), (r1, 2x), (r1, 2x + 1); a NaN
// operand loses.
float nan_max(float a, float b) { return std::isnan(a) ? b : (std::isnan(b) ? a : std::max(a, b)); }

void pool_row_plain(const float* r0, const float* r1, float* out, std::uint64_t h) {
  for (std::uint64_t x = 0; x < h; ++x) {
    float v = r0[2 * x];
    v = nan_max(v, r0[2 * x + 1]);
    v = nan_max(v, r1[2 * x]);
    out[x] = nan_max(v, r1[2 * x + 1]);
  }
}

// Eight outputs at a time for rows without NaN (every value the executor
// pools has passed its finite check): max(b, v) is std::max(v, b), v kept
// on a tie, as in the plain form.
__attribute__((target("avx2"), always_inline)) inline void split(const float* p, __m256& even, __m256& odd) {
  const __m256 a = _mm256_loadu_ps(p), b = _mm256_loadu_ps(p + 8);
  even = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0x88)), 0xD8));
  odd = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0xDD)), 0xD8));
}

__attribute__((target("avx2"))) void pool_row_avx2(const float* r0, const float* r1, float* out, std::uint64_t h) {
  std::uint64_t x = 0;
  for (; x + 8 <= h; x += 8) {
    __m256 a, b, c, d;
    split(r0 + 2 * x, a, b);
    split(r1 + 2 * x, c, d);
    __m256 v = _mm256_max_ps(b, a);
    v = _mm256_max_ps(c, v);
    _mm256_storeu_ps(out + x, _mm256_max_ps(d, v));
  }
  pool_row_plain(r0 + 2 * x, r1 + 2 * x, out + x, h - x);
}

// Framed planes: in a workspace each plane of side N takes (N + 2) × (N + 2)
// floats, its pixels inside a frame of zeros one pixel wide, so that a 3 × 3
// convolution reads its shifted rows straight from the planes and writes
// its product straight into its output's.
std::uint64_t framed_plane(std::uint64_t N) { return sat_mul(sat_add(N, 2), sat_add(N, 2)); }
std::uint64_t framed_count(std::uint64_t channels, std::uint64_t N) { return sat_mul(channels, framed_plane(N)); }

// frame_rows: the top and bottom rows of `planes` framed planes of side N
// set to zero (the layers write the rows between, frame columns included).
void frame_rows(float* out, std::uint64_t planes, std::uint64_t N) {
  const std::uint64_t W = N + 2, F = W * W;
  for (std::uint64_t c = 0; c < planes; ++c) {
    std::fill_n(out + c * F, W, 0.0f);
    std::fill_n(out + c * F + (N + 1) * W, W, 0.0f);
  }
}

// prefetch_rows: framed rows [first, last) of `planes` planes of side N
// (plane stride F) asked into the second-level cache, so that the next
// band's products find them there (they were written layers ago).
void prefetch_rows(const float* data, std::uint64_t planes, std::uint64_t N, std::uint64_t first, std::uint64_t last) {
  const std::uint64_t W = N + 2, F = W * W;
  last = std::min(last, N + 2);
  if (first >= last) return;
  for (std::uint64_t c = 0; c < planes; ++c) {
    const char* p = reinterpret_cast<const char*>(data + c * F + first * W);
    const std::uint64_t bytes = (last - first) * W * sizeof(float);
    for (std::uint64_t at = 0; at < bytes; at += 64) _mm_prefetch(p + at, _MM_HINT_T1);
  }
}


}  // namespace

Band band_of(std::uint64_t N) {
  Band b;
  const std::uint64_t side = std::max<std::uint64_t>(N, 1);
  b.rows = std::clamp<std::uint64_t>((BAND_PIXELS + side - 1) / side, 1, side);
  b.width = N + 2;
  b.height = b.rows + 2;
  b.columns = (b.rows - 1) * b.width + N;
  return b;
}

namespace {

// together: the sources' planes follow each other at one stride in the
// workspace (one value, or a joined pair laid out so by the plan), so that
// a product reads them all as one matrix.
bool together(const std::vector<Source>& src, std::uint64_t N) {
  return src.size() == 1 || (src.size() == 2 && src[1].data == src[0].data + src[0].channels * framed_plane(N));
}

// A convolution over bands of whole rows: one product per kernel position
// (ky, kx), each reading the framed planes shifted by (ky, kx) and adding
// into the band's rows of the output planes. Column t = r·(N + 2) + x of
// the product is output pixel (y0 + r, x); the two columns between rows
// land on the frame and are zeroed again. A joined pair not laid out
// together is read from a copy of the band's rows; few input planes have
// their shifted rows gathered into one matrix instead (one product).
std::expected<void, NetError> conv(const Op& op, const std::vector<float>* shifted, const std::vector<Source>& src,
                                   std::uint64_t N, float* out, Workspace& ws, std::uint64_t scratch) {
  const std::uint64_t k = op.k, kk = k * k, cin = op.cin, cout = op.cout, W = N + 2, F = W * W;
  if (op.weights.size() != cout * cin * kk) return std::unexpected(bad("invalid matrix dimensions"));
  if (shifted && shifted->size() != kk * cout * cin) return std::unexpected(bad("invalid matrix dimensions"));
  std::uint64_t channels = 0;
  for (const Source& s : src) channels += s.channels;
  if (channels != cin) return std::unexpected(bad("short im2col buffer"));
  if (cout > op.bias.size()) return std::unexpected(bad("short convolution output"));
  const Band band = band_of(N);
  const std::uint64_t bands = (N + band.rows - 1) / band.rows, plane = band.height * band.width;
  const bool gather = gathered(op), direct = together(src, N);
  // Gathered rows are followed by the band's product, which is finished
  // into the output planes (a small product is quicker into a matrix of
  // its own).
  const std::uint64_t need = gather ? (cin * kk + cout) * band.columns : (direct ? 0 : cin * plane);
  if (need > scratch || ws.im2col.size() < scratch) return std::unexpected(bad("short im2col storage"));
  const float* weights = shifted ? shifted->data() : op.weights.data();
  frame_rows(out, cout, N);
  // A tile's bands run one after another on the thread that took the tile.
  float* own = ws.im2col.data();
  bool ok = true;
  for (std::uint64_t j = 0; j < bands; ++j) {
    const std::uint64_t y0 = j * band.rows, rows = std::min(band.rows, N - y0), n = (rows - 1) * W + N;
    float* dst = out + (y0 + 1) * W + 1;
    if (gather) {
      std::uint64_t ci = 0;
      for (const Source& from : src) {
        for (std::uint64_t c = 0; c < from.channels; ++c, ++ci) {
          const float* p = from.data + c * F + y0 * W;
          for (std::uint64_t at = 0; at < kk; ++at) {
            std::copy_n(p + at / k * W + at % k, n, own + (ci * kk + at) * band.columns);
          }
        }
      }
      base::blas::sgemm_strided(op.weights.data(), cin * kk, own, band.columns, false, own + cin * kk * band.columns,
                                n, cout, cin * kk, n);
    } else {
      const float* rows_from = src.front().data + y0 * W;
      std::uint64_t stride = F;
      if (direct && j + 1 < bands) {
        // The next band's new input rows and its output rows.
        prefetch_rows(src.front().data, cin, N, y0 + rows + (k == 1 ? 1 : 2), y0 + 2 * band.rows + 2);
        prefetch_rows(out, cout, N, y0 + rows + 1, y0 + rows + band.rows + 1);
      }
      if (!direct) {
        std::uint64_t ci = 0;
        for (const Source& from : src) {
          for (std::uint64_t c = 0; c < from.channels; ++c, ++ci) {
            std::copy_n(from.data + c * F + y0 * W, (rows + 2) * W, own + ci * plane);
          }
        }
        rows_from = own;
        stride = plane;
      }
      if (k == 1) {
        // A 1 × 1 convolution, one product per row: a product's columns
        // are then its row's pixels alone, none of them across a frame.
        for (std::uint64_t r = 0; r < rows; ++r) {
          base::blas::sgemm_strided(weights, cin, rows_from + (r + 1) * W + 1, stride, false, dst + r * W, F, cout,
                                    cin, N);
        }
      } else {
        for (std::uint64_t at = 0; at < kk; ++at) {
          base::blas::sgemm_accumulate(weights + at * cout * cin, cin, rows_from + at / k * W + at % k, stride, false,
                                       dst, F, cout, cin, n, at == 0 ? 0.0f : 1.0f);
        }
      }
    }
    for (std::uint64_t co = 0; co < cout; ++co) {
      for (std::uint64_t r = 0; r < rows; ++r) {
        float* row = dst + co * F + r * W;
        const float* made = gather ? own + cin * kk * band.columns + co * n + r * W : row;
        ok = finish(made, row, N, op.bias[co], op.leaky) && ok;
        row[-1] = 0.0f;
        row[N] = 0.0f;
      }
    }
  }
  if (!ok) return std::unexpected(bad("the model produced non-finite values"));
  return {};
}

// A transposed 2 × 2 convolution: one product per band of input rows, the
// framed planes being its right-hand matrix as they stand; kernel columns 0
// and 1 of one kernel row make one output row.
std::expected<void, NetError> up(const Op& op, const std::vector<float>& weights, const Source& src, std::uint64_t N,
                                 float* out, Workspace& ws, std::uint64_t scratch) {
  const std::uint64_t cin = op.cin, cout = op.cout, W = N + 2, F = W * W, M = 2 * N, WM = M + 2, FM = WM * WM;
  if (weights.size() != 4 * cout * cin) return std::unexpected(bad("invalid matrix dimensions"));
  if (src.channels < cin) return std::unexpected(bad("short up input"));
  if (cout > op.bias.size()) return std::unexpected(bad("short up output"));
  const Band band = band_of(N);
  const std::uint64_t bands = (N + band.rows - 1) / band.rows;
  if (4 * cout * band.columns > scratch || ws.product.size() < scratch) {
    return std::unexpected(bad("short up product storage"));
  }
  frame_rows(out, cout, M);
  float* product = ws.product.data();
  bool ok = true;
  for (std::uint64_t j = 0; j < bands; ++j) {
    const std::uint64_t y0 = j * band.rows, rows = std::min(band.rows, N - y0), n = (rows - 1) * W + N;
    if (j + 1 < bands) prefetch_rows(src.data, cin, N, y0 + rows + 1, y0 + rows + band.rows + 1);
    base::blas::sgemm_strided(weights.data(), cin, src.data + (y0 + 1) * W + 1, F, false, product, n, 4 * cout, cin, n);
    for (std::uint64_t co = 0; co < cout; ++co) {
      for (std::uint64_t ky = 0; ky < 2; ++ky) {
        const float* left = product + (co * 4 + 2 * ky) * n;
        const float* right = left + n;
        for (std::uint64_t r = 0; r < rows; ++r) {
          float* row = out + co * FM + (2 * (y0 + r) + ky + 1) * WM + 1;
          ok = finish_interleave(left + r * W, right + r * W, row, N, op.bias[co], op.leaky) && ok;
          row[-1] = 0.0f;
          row[M] = 0.0f;
        }
      }
    }
  }
  if (!ok) return std::unexpected(bad("the model produced non-finite values"));
  return {};
}

void pool(const Source& src, std::uint64_t N, float* out) {
  const std::uint64_t h = N / 2, W = N + 2, F = W * W, Wh = h + 2, Fh = Wh * Wh;
  frame_rows(out, src.channels, h);
  for (std::uint64_t q = 0; q < src.channels * h; ++q) {
    const std::uint64_t c = q / h, y = q % h;
    const float* r0 = src.data + c * F + (2 * y + 1) * W + 1;
    float* o = out + c * Fh + (y + 1) * Wh + 1;
    if (kHasAvx2) {
      pool_row_avx2(r0, r0 + W, o, h);
    } else {
      pool_row_plain(r0, r0 + W, o, h);
    }
    o[-1] = 0.0f;
    o[h] = 0.0f;
  }
}

void shuffle(const Source& src, std::uint64_t N, float* out) {
  const std::uint64_t co = src.channels / 4, W = N + 2, F = W * W, M = 2 * N, WM = M + 2, FM = WM * WM;
  frame_rows(out, co, M);
  for (std::uint64_t q = 0; q < co * N; ++q) {
    const std::uint64_t c = q / N, y = q % N;
    for (std::uint64_t dy = 0; dy < 2; ++dy) {
      const float* left = src.data + (4 * c + 2 * dy) * F + (y + 1) * W + 1;
      float* row = out + c * FM + (2 * y + dy + 1) * WM + 1;
      interleave(left, left + F, row, N);
      row[-1] = 0.0f;
      row[M] = 0.0f;
    }
  }
}

// inputs: the values layer `op` reads, each once.
std::vector<std::uint64_t> inputs(const Op& op) {
  std::vector<std::uint64_t> v{op.input};
  if (op.kind == Op::Kind::Conv && op.joined && *op.joined != op.input) v.push_back(*op.joined);
  return v;
}

}  // namespace

std::expected<std::uint64_t, NetError> count(std::uint64_t channels, std::uint64_t side) {
  const std::uint64_t n = sat_mul(channels, sat_mul(side, side));
  if (n == 0 || n > MAX_ELEMENTS) return std::unexpected(bad("a tensor has no size or is too large"));
  return n;
}

std::expected<void, NetError> multiply(std::span<const float> lhs, std::span<const float> rhs, std::span<float> dst,
                                       std::uint64_t m, std::uint64_t k, std::uint64_t n) {
  if (m == 0 || k == 0 || n == 0 || m > INT32_MAX || k > INT32_MAX || n > INT32_MAX || lhs.size() != m * k ||
      rhs.size() != k * n || dst.size() != m * n) {
    return std::unexpected(bad("invalid matrix dimensions"));
  }
  base::blas::sgemm(lhs.data(), rhs.data(), dst.data(), m, k, n);
  return {};
}

std::expected<void, NetError> multiply_plain(std::span<const float> lhs, std::span<const float> rhs,
                                             std::span<float> dst, std::uint64_t m, std::uint64_t k, std::uint64_t n) {
  if (m == 0 || k == 0 || n == 0 || lhs.size() != m * k || rhs.size() != k * n || dst.size() != m * n) {
    return std::unexpected(bad("invalid matrix dimensions"));
  }
  for (std::uint64_t i = 0; i < m; ++i) {
    float* d = dst.data() + i * n;
    std::fill_n(d, n, 0.0f);
    for (std::uint64_t l = 0; l < k; ++l) {
      const float a = lhs[i * k + l];
      const float* r = rhs.data() + l * n;
      for (std::uint64_t j = 0; j < n; ++j) d[j] += a * r[j];
    }
  }
  return {};
}

std::expected<NetRunner, NetError> NetRunner::make(const net::Net& network, std::uint64_t tile) {
  const auto& shapes = network.shapes();
  const auto& ops = network.ops();
  // 1. The contract: 4 planes in, 3 planes at twice the side out.
  if (tile < 1 || tile > MAX_TILE || !network.fits_tile(tile) || network.input_channels() != 4 ||
      shapes.front().channels != 4 || shapes.back().channels != 3) {
    return std::unexpected(bad("the tile or Bayer-to-RGB contract does not fit the network"));
  }
  // 2. Every value's side and planes, and its last use (1-based layer
  // numbers).
  const std::uint64_t values = ops.size() + 1;
  std::vector<std::uint64_t> sides{tile}, planes{4};
  std::vector<std::uint64_t> last(values, 0);
  for (std::uint64_t i = 0; i < ops.size(); ++i) {
    const Op& op = ops[i];
    if (op.input >= sides.size()) return std::unexpected(bad("missing tensor"));
    const std::uint64_t N = sides[op.input], C = planes[op.input];
    std::uint64_t side = N, channels = C;
    switch (op.kind) {
      case Op::Kind::Conv:
        channels = op.cout;
        if (op.joined) {
          if (*op.joined >= sides.size()) return std::unexpected(bad("missing tensor"));
          if (sides[*op.joined] != N) return std::unexpected(bad("a join has different sizes"));
        }
        break;
      case Op::Kind::Up:
        if (N > UINT64_MAX / 2) return std::unexpected(bad("size overflow"));
        side = 2 * N;
        channels = op.cout;
        break;
      case Op::Kind::Pool:
        if (N < 2 || N % 2 != 0) return std::unexpected(bad("pooling does not divide the tile"));
        side = N / 2;
        break;
      case Op::Kind::Shuffle:
        if (N > UINT64_MAX / 2) return std::unexpected(bad("size overflow"));
        side = 2 * N;
        channels = C / 4;
        break;
    }
    if (auto n = count(channels, side); !n) return std::unexpected(n.error());
    sides.push_back(side);
    planes.push_back(channels);
    for (const std::uint64_t v : inputs(op)) last[v] = i + 1;
  }
  std::vector<std::uint64_t> framed(values);
  for (std::uint64_t v = 0; v < values; ++v) framed[v] = framed_count(planes[v], sides[v]);
  // 3. A joined pair of values, each in no other join, whose joined value
  // is made first is laid out together: the joined value's buffer is taken
  // when it is made, with room before it for the other.
  std::vector<std::uint64_t> joins(values, 0);
  for (const Op& op : ops) {
    if (op.kind == Op::Kind::Conv && op.joined) {
      ++joins[op.input];
      ++joins[*op.joined];
    }
  }
  std::vector<std::optional<std::uint64_t>> room_for(values);
  for (const Op& op : ops) {
    if (op.kind != Op::Kind::Conv || !op.joined) continue;
    const std::uint64_t a = op.input, b = *op.joined;
    if (b > 0 && b < a && joins[a] == 1 && joins[b] == 1) room_for[b] = a;
  }
  // 4. Tensors and buffers, a buffer taken again once every value in it
  // has had its last use.
  Plan plan{network, {}, {}, {}, {}, 0, 0};
  plan.tensors.push_back(Tensor{0, tile, 4, 0});
  plan.buffer_sizes.push_back(framed[0]);
  std::vector<std::uint64_t> live{1};
  std::vector<std::optional<Tensor>> kept(values);
  for (std::uint64_t i = 0; i < ops.size(); ++i) {
    const std::uint64_t t = i + 1;
    Tensor placed{0, sides[t], planes[t], 0};
    if (kept[t]) {
      placed = *kept[t];
    } else {
      const std::uint64_t before = room_for[t] ? framed[*room_for[t]] : 0;
      const std::uint64_t needed = sat_add(before, framed[t]);
      std::optional<std::uint64_t> chosen;
      std::pair<std::uint64_t, std::uint64_t> best{};
      for (std::uint64_t b = 0; b < plan.buffer_sizes.size(); ++b) {
        if (live[b] > 0) continue;
        const std::uint64_t size = plan.buffer_sizes[b];
        const std::pair<std::uint64_t, std::uint64_t> key{size < needed ? needed - size : 0, size};
        if (!chosen || key < best) {
          chosen = b;
          best = key;
        }
      }
      if (!chosen) {
        chosen = plan.buffer_sizes.size();
        plan.buffer_sizes.push_back(0);
        live.push_back(0);
      }
      plan.buffer_sizes[*chosen] = std::max(plan.buffer_sizes[*chosen], needed);
      placed.buffer = *chosen;
      placed.offset = before;
      ++live[*chosen];
      if (room_for[t]) {
        const std::uint64_t a = *room_for[t];
        kept[a] = Tensor{*chosen, sides[a], planes[a], 0};
        ++live[*chosen];
      }
    }
    plan.tensors.push_back(placed);
    for (const std::uint64_t v : inputs(ops[i])) {
      if (last[v] != i + 1) continue;
      const std::uint64_t b = plan.tensors[v].buffer;
      if (b >= live.size() || live[b] == 0) return std::unexpected(bad("missing buffer"));
      --live[b];
    }
  }
  // 5. Scratch for a layer's band: its copied or gathered rows (a banded
  // convolution), its product (a transposed convolution).
  std::uint64_t im2col = 0, product = 0;
  for (std::uint64_t i = 0; i < ops.size(); ++i) {
    const Op& op = ops[i];
    const std::uint64_t N = sides[op.input];
    const Band band = band_of(N);
    if (op.kind == Op::Kind::Conv && banded(op)) {
      std::uint64_t need = 0;
      if (gathered(op)) {
        need = sat_mul(sat_add(sat_mul(op.cin, op.k * op.k), op.cout), band.columns);
      } else if (op.joined) {
        const Tensor& a = plan.tensors[op.input];
        const Tensor& b = plan.tensors[*op.joined];
        if (a.buffer != b.buffer || b.offset != a.offset + framed[op.input]) {
          need = sat_mul(op.cin, sat_mul(band.height, band.width));
        }
      }
      im2col = std::max(im2col, need);
    } else if (op.kind == Op::Kind::Up) {
      product = std::max(product, sat_mul(sat_mul(4, op.cout), band.columns));
    }
  }
  plan.im2col_len = im2col;
  plan.product_len = product;
  // 6. A banded convolution's weights as one cout × cin matrix per kernel
  // position, and transposed weights as a (4·cout) × cin matrix.
  for (const Op& op : ops) {
    if (op.kind == Op::Kind::Conv && banded(op)) {
      const std::uint64_t kk = op.k * op.k, per = op.cout * op.cin;
      auto w = zeros(op.weights.size());
      if (!w) return std::unexpected(w.error());
      if (op.weights.size() != kk * per) return std::unexpected(bad("invalid matrix dimensions"));
      for (std::uint64_t l = 0; l < per; ++l) {
        for (std::uint64_t at = 0; at < kk; ++at) (*w)[at * per + l] = op.weights[l * kk + at];
      }
      plan.conv_weights.emplace_back(std::move(*w));
    } else {
      plan.conv_weights.emplace_back();
    }
    if (op.kind != Op::Kind::Up) {
      plan.up_weights.emplace_back();
      continue;
    }
    auto w = zeros(op.weights.size());
    if (!w) return std::unexpected(w.error());
    const std::uint64_t block = 4 * op.cout;
    for (std::uint64_t ci = 0; block > 0 && (ci + 1) * block <= op.weights.size(); ++ci) {
      for (std::uint64_t l = 0; l < block; ++l) {
        const std::uint64_t at = l * op.cin + ci;
        if (at >= w->size()) return std::unexpected(bad("invalid transposed weights"));
        (*w)[at] = op.weights[ci * block + l];
      }
    }
    plan.up_weights.emplace_back(std::move(*w));
  }
  // 7. Memory limit.
  std::uint64_t total = sat_add(plan.im2col_len, plan.product_len);
  for (const std::uint64_t s : plan.buffer_sizes) total = sat_add(total, s);
  if (total > MAX_WORKING_FLOATS) return std::unexpected(bad("the tile needs too much working memory"));
  return NetRunner(std::make_shared<const Plan>(std::move(plan)));
}

std::uint64_t NetRunner::working_floats() const {
  std::uint64_t total = sat_add(plan_->im2col_len, plan_->product_len);
  for (const std::uint64_t s : plan_->buffer_sizes) total = sat_add(total, s);
  return total;
}

std::vector<Product> NetRunner::products() const {
  std::vector<Product> out;
  const auto& ops = plan_->net.ops();
  for (std::uint64_t i = 0; i < ops.size(); ++i) {
    const Op& op = ops[i];
    const std::uint64_t N = plan_->tensors[op.input].side, F = framed_plane(N);
    const Band band = band_of(N);
    if (op.kind != Op::Kind::Conv && op.kind != Op::Kind::Up) continue;
    bool direct = true;
    if (op.kind == Op::Kind::Conv && op.joined) {
      const Tensor& a = plan_->tensors[op.input];
      const Tensor& b = plan_->tensors[*op.joined];
      direct = a.buffer == b.buffer && b.offset == a.offset + framed_count(a.channels, a.side);
    }
    for (std::uint64_t y0 = 0; y0 < N; y0 += band.rows) {
      const std::uint64_t n = (std::min(band.rows, N - y0) - 1) * band.width + N;
      if (op.kind == Op::Kind::Up) {
        out.push_back(Product{4 * op.cout, op.cin, n, F, n, false});
      } else if (gathered(op)) {
        out.push_back(Product{op.cout, op.cin * op.k * op.k, n, band.columns, n, false});
      } else if (op.k == 1) {
        for (std::uint64_t r = 0; r < std::min(band.rows, N - y0); ++r) {
          out.push_back(Product{op.cout, op.cin, N, direct ? F : band.height * band.width, F, false});
        }
      } else {
        for (std::uint64_t at = 0; at < op.k * op.k; ++at) {
          out.push_back(Product{op.cout, op.cin, n, direct ? F : band.height * band.width, F, at > 0});
        }
      }
    }
  }
  return out;
}

std::size_t NetRunner::spare_count() const {
  std::lock_guard lock(spare_->mutex);
  return spare_->list.size();
}

std::expected<Workspace, NetError> NetRunner::workspace() const {
  Workspace ws;
  auto memory = unset(working_floats());
  if (!memory) return std::unexpected(memory.error());
  ws.memory = std::move(*memory);
  float* at = ws.memory.data();
  for (const std::uint64_t s : plan_->buffer_sizes) {
    ws.buffers.emplace_back(at, s);
    at += s;
  }
  ws.im2col = std::span<float>(at, plan_->im2col_len);
  ws.product = std::span<float>(at + plan_->im2col_len, plan_->product_len);
  return ws;
}

std::expected<void, NetError> NetRunner::execute(Workspace& ws, bool profile) const {
  const Plan& plan = *plan_;
  const auto& ops = plan.net.ops();
  for (std::uint64_t i = 0; i < ops.size(); ++i) {
    const auto start = std::chrono::steady_clock::now();
    const Op& op = ops[i];
    if (i + 1 >= plan.tensors.size()) return std::unexpected(bad("missing output tensor"));
    const Tensor& o = plan.tensors[i + 1];
    if (auto n = count(o.channels, o.side); !n) return std::unexpected(n.error());
    const std::uint64_t o_end = sat_add(o.offset, framed_count(o.channels, o.side));
    if (o.buffer >= ws.buffers.size() || ws.buffers[o.buffer].size() < o_end) {
      return std::unexpected(bad("short output buffer"));
    }
    std::vector<Source> src;
    std::uint64_t N = 0;
    for (const auto v : {std::optional<std::uint64_t>(op.input), op.kind == Op::Kind::Conv ? op.joined : std::nullopt}) {
      if (!v) continue;
      if (*v >= plan.tensors.size()) return std::unexpected(bad("missing source tensor"));
      const Tensor& t = plan.tensors[*v];
      if (auto n = count(t.channels, t.side); !n) return std::unexpected(n.error());
      const std::uint64_t end = sat_add(t.offset, framed_count(t.channels, t.side));
      if (t.buffer == o.buffer && t.offset < o_end && o.offset < end) return std::unexpected(bad("aliased buffers"));
      if (t.buffer >= ws.buffers.size() || ws.buffers[t.buffer].size() < end) {
        return std::unexpected(bad("missing source buffer"));
      }
      if (src.empty()) N = t.side;
      src.push_back(Source{ws.buffers[t.buffer].data() + t.offset, t.channels});
    }
    float* out = ws.buffers[o.buffer].data() + o.offset;
    std::expected<void, NetError> done;
    switch (op.kind) {
      case Op::Kind::Conv:
        done = conv(op, plan.conv_weights[i] ? &*plan.conv_weights[i] : nullptr, src, N, out, ws,
                    plan.im2col_len);
        break;
      case Op::Kind::Up:
        if (!plan.up_weights[i]) return std::unexpected(bad("missing up weights"));
        done = up(op, *plan.up_weights[i], src.front(), N, out, ws, plan.product_len);
        break;
      case Op::Kind::Pool:
        pool(src.front(), N, out);
        break;
      case Op::Kind::Shuffle:
        shuffle(src.front(), N, out);
        break;
    }
    // Convolutions check their values as they finish them; pooling and
    // depth-to-space only move values already checked.
    if (!done) return done;
    if (profile) {
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      std::fprintf(stderr, "[denoise-cpu] layer %llu: %llux%llux%llu %.2f ms\n", static_cast<unsigned long long>(i),
                   static_cast<unsigned long long>(o.channels), static_cast<unsigned long long>(o.side),
                   static_cast<unsigned long long>(o.side), ms);
    }
  }
  return {};
}

std::expected<std::vector<float>, Error> NetRunner::run(std::span<const float> tile) const {
  const Plan& plan = *plan_;
  if (plan.tensors.empty()) return std::unexpected(Error::could_not_run("missing input shape"));
  const auto expected = count(plan.tensors.front().channels, plan.tensors.front().side);
  if (!expected) return std::unexpected(Error::could_not_run(expected.error().text()));
  if (tile.size() != *expected || !std::all_of(tile.begin(), tile.end(), [](float v) { return std::isfinite(v); })) {
    return std::unexpected(Error::plain("the tile has the wrong size or non-finite values"));
  }
  std::optional<Workspace> ws;
  {
    std::lock_guard lock(spare_->mutex);
    if (!spare_->list.empty()) {
      ws = std::move(spare_->list.back());
      spare_->list.pop_back();
    }
  }
  if (!ws) {
    auto made = workspace();
    if (!made) return std::unexpected(Error::could_not_run(made.error().text()));
    ws = std::move(*made);
  }
  auto give_back = [&] {
    std::lock_guard lock(spare_->mutex);
    if (spare_->list.empty()) spare_->list.push_back(std::move(*ws));
  };
  auto result = [&]() -> std::expected<std::vector<float>, NetError> {
    const Tensor& in = plan.tensors.front();
    const std::uint64_t T = in.side, W = T + 2, F = W * W;
    if (ws->buffers.empty() || ws->buffers[0].size() < framed_count(in.channels, T)) {
      return std::unexpected(bad("missing input buffer"));
    }
    // The tile into its framed planes.
    float* framed_in = ws->buffers[0].data();
    frame_rows(framed_in, in.channels, T);
    for (std::uint64_t c = 0; c < in.channels; ++c) {
      for (std::uint64_t y = 0; y < T; ++y) {
        float* row = framed_in + c * F + (y + 1) * W;
        row[0] = 0.0f;
        std::copy_n(tile.data() + (c * T + y) * T, T, row + 1);
        row[T + 1] = 0.0f;
      }
    }
    auto ran = execute(*ws, std::getenv("OMBREVALIS_PROFILE") != nullptr);
    if (!ran) return std::unexpected(ran.error());
    const Tensor& t = plan.tensors.back();
    auto n = count(t.channels, t.side);
    if (!n) return std::unexpected(n.error());
    if (t.buffer >= ws->buffers.size() ||
        ws->buffers[t.buffer].size() < sat_add(t.offset, framed_count(t.channels, t.side))) {
      return std::unexpected(bad("missing result"));
    }
    // The result's pixels out of their frames, row after row.
    const std::uint64_t M = t.side, WM = M + 2, FM = WM * WM;
    const float* from = ws->buffers[t.buffer].data() + t.offset;
    std::vector<float> planes_out;
    try {
      planes_out.reserve(*n);
      for (std::uint64_t c = 0; c < t.channels; ++c) {
        for (std::uint64_t y = 0; y < M; ++y) {
          const float* row = from + c * FM + (y + 1) * WM + 1;
          planes_out.insert(planes_out.end(), row, row + M);
        }
      }
    } catch (const std::bad_alloc&) {
      return std::unexpected(bad("not enough memory for a denoise tile"));
    }
    return planes_out;
  }();
  give_back();
  if (!result) return std::unexpected(Error::could_not_run(result.error().text()));
  return std::move(*result);
}

}  // namespace denoise::cpu
