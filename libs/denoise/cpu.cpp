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


// The sources of one layer: planes of `input` followed by those of `joined`.
struct Source {
  std::span<const float> data;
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
bool finish(float* v, std::uint64_t n, float bias, const std::optional<float>& slope) {
  return finish(v, v, n, bias, slope);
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

// band_input: the rows y0 − pad … y0 + rows + pad − 1 of one input plane,
// each padded with `pad` zeros on both sides, zero rows outside the plane:
// (rows + 2·pad) × (N + 2·pad) floats.
void band_input(const float* plane, std::uint64_t N, std::uint64_t pad, std::uint64_t y0, std::uint64_t rows,
                float* dst) {
  const std::uint64_t width = N + 2 * pad;
  for (std::uint64_t r = 0; r < rows + 2 * pad; ++r, dst += width) {
    const auto sy = static_cast<std::int64_t>(y0 + r) - static_cast<std::int64_t>(pad);
    if (sy < 0 || sy >= static_cast<std::int64_t>(N)) {
      std::fill_n(dst, width, 0.0f);
      continue;
    }
    std::fill_n(dst, pad, 0.0f);
    std::copy_n(plane + static_cast<std::uint64_t>(sy) * N, N, dst + pad);
    std::fill_n(dst + pad + N, pad, 0.0f);
  }
}

}  // namespace

Band band_of(std::uint64_t N, std::uint64_t k) {
  Band b;
  b.rows = std::clamp<std::uint64_t>((BAND_PIXELS + N - 1) / std::max<std::uint64_t>(N, 1), 1, std::max<std::uint64_t>(N, 1));
  b.width = N + 2 * (k / 2);
  b.height = b.rows + 2 * (k / 2);
  b.columns = (b.rows - 1) * b.width + N;
  return b;
}

namespace {

// A convolution over bands of whole rows: the band's input planes padded
// with zeros (one plane after the other, the joined value's after the
// input's), then one product per kernel position (ky, kx), each reading the
// padded planes shifted by (ky, kx) and adding into the band's product.
// Column t = r·width + x of the product is output pixel (y0 + r, x); the
// columns in between (x ≥ N) read across the padding and are dropped.
std::expected<void, NetError> conv(const Op& op, const std::vector<float>* shifted, const std::vector<Source>& src,
                                   std::uint64_t N, std::span<float> out, Workspace& ws) {
  const std::uint64_t k = op.k, cin = op.cin, cout = op.cout, n2 = N * N;
  if (op.weights.size() != cout * cin * k * k) return std::unexpected(bad("invalid matrix dimensions"));
  std::uint64_t channels = 0;
  for (const Source& s : src) {
    if (s.data.size() < s.channels * n2) return std::unexpected(bad("short source row"));
    channels += s.channels;
  }
  if (channels != cin) return std::unexpected(bad("short im2col buffer"));
  if (cout > op.bias.size() || cout * n2 > out.size()) return std::unexpected(bad("short convolution output"));
  bool finite = true;
  if (!shifted) {
    // A 1 × 1 convolution of one source reads the planes themselves, in
    // chunks of whole rows, the product landing in the output planes.
    const std::uint64_t step = band_of(N, 1).rows * N;
    for (std::uint64_t q0 = 0; q0 < n2; q0 += step) {
      const std::uint64_t P = std::min(step, n2 - q0);
      float* dst = out.data() + q0;
      base::blas::sgemm_strided(op.weights.data(), cin, src.front().data.data() + q0, n2, false, dst, n2, cout, cin, P);
      for (std::uint64_t co = 0; co < cout; ++co) finite &= finish(dst + co * n2, P, op.bias[co], op.leaky);
    }
    if (!finite) return std::unexpected(bad("the model produced non-finite values"));
    return {};
  }
  const Band band = band_of(N, k);
  const std::uint64_t plane = band.height * band.width;
  if (shifted->size() != k * k * cout * cin) return std::unexpected(bad("invalid matrix dimensions"));
  if (ws.im2col.size() < cin * plane) return std::unexpected(bad("short im2col storage"));
  if (ws.product.size() < cout * band.columns) return std::unexpected(bad("short product storage"));
  for (std::uint64_t y0 = 0; y0 < N; y0 += band.rows) {
    const std::uint64_t rows = std::min(band.rows, N - y0);
    std::uint64_t ci = 0;
    for (const Source& s : src) {
      for (std::uint64_t c = 0; c < s.channels; ++c, ++ci) {
        band_input(s.data.data() + c * n2, N, k / 2, y0, rows, ws.im2col.data() + ci * plane);
      }
    }
    const std::uint64_t n = (rows - 1) * band.width + N;
    if (gathered(op)) {
      // Few input planes: their shifted rows gathered after the padded
      // planes, one product over all of them.
      float* columns = ws.im2col.data() + cin * plane;
      for (std::uint64_t c = 0; c < cin; ++c) {
        for (std::uint64_t at = 0; at < k * k; ++at) {
          std::copy_n(ws.im2col.data() + c * plane + (at / k) * band.width + at % k, n,
                      columns + (c * k * k + at) * band.columns);
        }
      }
      base::blas::sgemm_strided(op.weights.data(), cin * k * k, columns, band.columns, false, ws.product.data(), n, cout,
                                cin * k * k, n);
    } else {
      for (std::uint64_t at = 0; at < k * k; ++at) {
        const std::uint64_t ky = at / k, kx = at % k;
        base::blas::sgemm_accumulate(shifted->data() + at * cout * cin, cin, ws.im2col.data() + ky * band.width + kx,
                                     plane, false, ws.product.data(), n, cout, cin, n, at == 0 ? 0.0f : 1.0f);
      }
    }
    for (std::uint64_t co = 0; co < cout; ++co) {
      for (std::uint64_t r = 0; r < rows; ++r) {
        finite &= finish(ws.product.data() + co * n + r * band.width, out.data() + co * n2 + (y0 + r) * N, N,
                         op.bias[co], op.leaky);
      }
    }
  }
  if (!finite) return std::unexpected(bad("the model produced non-finite values"));
  return {};
}

std::expected<void, NetError> up(const Op& op, const std::vector<float>& W, const Source& src, std::uint64_t N,
                                 std::span<float> out, Workspace& ws) {
  const std::uint64_t cin = op.cin, cout = op.cout, n2 = N * N, M = 2 * N;
  if (W.size() != 4 * cout * cin) return std::unexpected(bad("invalid matrix dimensions"));
  if (src.data.size() < cin * n2) return std::unexpected(bad("short up input"));
  if (cout > op.bias.size() || cout * M * M > out.size()) return std::unexpected(bad("short up output"));
  bool finite = true;
  const std::uint64_t step = band_of(N, 1).rows * N;
  for (std::uint64_t q0 = 0; q0 < n2; q0 += step) {
    const std::uint64_t P = std::min(step, n2 - q0);
    if (ws.product.size() < 4 * cout * P) return std::unexpected(bad("short up product storage"));
    // The input planes are the product's right-hand matrix as they stand.
    base::blas::sgemm_strided(W.data(), cin, src.data.data() + q0, n2, false, ws.product.data(), P, 4 * cout, cin, P);
    for (std::uint64_t co = 0; co < cout; ++co) {
      float* plane = out.data() + co * M * M;
      for (std::uint64_t ky = 0; ky < 2; ++ky) {
        // Kernel columns 0 and 1 of one kernel row make one output row.
        const float* left = ws.product.data() + (co * 4 + 2 * ky) * P;
        const float* right = left + P;
        for (std::uint64_t j = 0; j < P;) {
          const std::uint64_t q = q0 + j, y = q / N, x = q % N;
          const std::uint64_t run = std::min(N - x, P - j);
          finite &= finish_interleave(left + j, right + j, plane + (2 * y + ky) * M + 2 * x, run, op.bias[co], op.leaky);
          j += run;
        }
      }
    }
  }
  if (!finite) return std::unexpected(bad("the model produced non-finite values"));
  return {};
}

std::expected<void, NetError> pool(const Source& src, std::uint64_t N, std::span<float> out) {
  const std::uint64_t h = N / 2, n2 = N * N;
  if (src.data.size() < src.channels * n2 || out.size() < src.channels * h * h) {
    return std::unexpected(bad("short pool input"));
  }
  for (std::uint64_t c = 0; c < src.channels; ++c) {
    const float* p = src.data.data() + c * n2;
    for (std::uint64_t y = 0; y < h; ++y) {
      const float* r0 = p + 2 * y * N;
      float* o = out.data() + c * h * h + y * h;
      if (kHasAvx2) {
        pool_row_avx2(r0, r0 + N, o, h);
      } else {
        pool_row_plain(r0, r0 + N, o, h);
      }
    }
  }
  return {};
}

std::expected<void, NetError> shuffle(const Source& src, std::uint64_t N, std::span<float> out) {
  const std::uint64_t M = 2 * N, n2 = N * N, co = src.channels / 4;
  if (src.data.size() < src.channels * n2) return std::unexpected(bad("short shuffle input"));
  if (out.size() < co * M * M) return std::unexpected(bad("short shuffle output"));
  for (std::uint64_t c = 0; c < co; ++c) {
    for (std::uint64_t y = 0; y < N; ++y) {
      for (std::uint64_t dy = 0; dy < 2; ++dy) {
        const float* left = src.data.data() + (4 * c + 2 * dy) * n2 + y * N;
        interleave(left, left + n2, out.data() + c * M * M + (2 * y + dy) * M, N);
      }
    }
  }
  return {};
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
  // 2. Last use (1-based layer numbers).
  std::vector<std::uint64_t> last(ops.size() + 1, 0);
  for (std::uint64_t i = 0; i < ops.size(); ++i) {
    for (const auto v : {std::optional<std::uint64_t>(ops[i].input),
                         ops[i].kind == Op::Kind::Conv ? ops[i].joined : std::nullopt}) {
      if (!v) continue;
      if (*v >= last.size()) return std::unexpected(bad("missing tensor"));
      last[*v] = i + 1;
    }
  }
  // 3. Tensors and buffers.
  Plan plan{network, {}, {}, {}, {}, 0, 0};
  plan.tensors.push_back(Tensor{0, tile, 4});
  plan.buffer_sizes.push_back(4 * tile * tile);
  std::vector<bool> busy{true};
  for (std::uint64_t i = 0; i < ops.size(); ++i) {
    const Op& op = ops[i];
    if (op.input >= plan.tensors.size()) return std::unexpected(bad("missing tensor"));
    const Tensor in = plan.tensors[op.input];
    const std::uint64_t N = in.side, C = in.channels;
    std::uint64_t side = N, channels = C;
    switch (op.kind) {
      case Op::Kind::Conv:
        channels = op.cout;
        if (op.joined) {
          if (*op.joined >= plan.tensors.size()) return std::unexpected(bad("missing tensor"));
          if (plan.tensors[*op.joined].side != N) return std::unexpected(bad("a join has different sizes"));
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
    auto needed = count(channels, side);
    if (!needed) return std::unexpected(needed.error());
    std::optional<std::uint64_t> chosen;
    std::pair<std::uint64_t, std::uint64_t> best{};
    for (std::uint64_t b = 0; b < plan.buffer_sizes.size(); ++b) {
      if (busy[b]) continue;
      const std::uint64_t size = plan.buffer_sizes[b];
      const std::pair<std::uint64_t, std::uint64_t> key{size < *needed ? *needed - size : 0, size};
      if (!chosen || key < best) {
        chosen = b;
        best = key;
      }
    }
    if (!chosen) {
      chosen = plan.buffer_sizes.size();
      plan.buffer_sizes.push_back(0);
      busy.push_back(false);
    }
    plan.buffer_sizes[*chosen] = std::max(plan.buffer_sizes[*chosen], *needed);
    busy[*chosen] = true;
    plan.tensors.push_back(Tensor{*chosen, side, channels});
    for (const auto v : {std::optional<std::uint64_t>(op.input), op.kind == Op::Kind::Conv ? op.joined : std::nullopt}) {
      if (v && last[*v] == i + 1) {
        const std::uint64_t b = plan.tensors[*v].buffer;
        if (b >= busy.size()) return std::unexpected(bad("missing buffer"));
        busy[b] = false;
      }
    }
    // 4. Scratch sizes: a banded convolution's padded input and product
    // (a 1 × 1 convolution of one value writes its product into its output
    // planes), a transposed convolution's product.
    const std::uint64_t P = std::min(sat_mul(N, N), sat_mul(band_of(N, 1).rows, N));
    if (op.kind == Op::Kind::Conv && banded(op)) {
      const Band band = band_of(N, op.k);
      std::uint64_t need = sat_mul(op.cin, sat_mul(band.height, band.width));
      if (gathered(op)) need = sat_add(need, sat_mul(sat_mul(op.cin, sat_mul(op.k, op.k)), band.columns));
      plan.im2col_len = std::max(plan.im2col_len, need);
      plan.product_len = std::max(plan.product_len, sat_mul(op.cout, band.columns));
    } else if (op.kind == Op::Kind::Up) {
      plan.product_len = std::max(plan.product_len, sat_mul(sat_mul(4, op.cout), P));
    }
  }
  // 5. A banded convolution's weights as one cout × cin matrix per kernel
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
  // 6. Memory limit.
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
    const std::uint64_t N = plan_->tensors[op.input].side, n2 = N * N;
    if (op.kind == Op::Kind::Conv && banded(op)) {
      const Band band = band_of(N, op.k);
      for (std::uint64_t y0 = 0; y0 < N; y0 += band.rows) {
        const std::uint64_t n = (std::min(band.rows, N - y0) - 1) * band.width + N;
        if (gathered(op)) {
          out.push_back(Product{op.cout, op.cin * op.k * op.k, n, band.columns, n, false});
          continue;
        }
        for (std::uint64_t at = 0; at < op.k * op.k; ++at) {
          out.push_back(Product{op.cout, op.cin, n, band.height * band.width, n, at > 0});
        }
      }
    } else if (op.kind == Op::Kind::Conv) {
      const std::uint64_t step = band_of(N, 1).rows * N;
      for (std::uint64_t q0 = 0; q0 < n2; q0 += step) out.push_back(Product{op.cout, op.cin, std::min(step, n2 - q0), n2, n2, false});
    } else if (op.kind == Op::Kind::Up) {
      const std::uint64_t step = band_of(N, 1).rows * N;
      for (std::uint64_t q0 = 0; q0 < n2; q0 += step) {
        const std::uint64_t P = std::min(step, n2 - q0);
        out.push_back(Product{4 * op.cout, op.cin, P, n2, P, false});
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
  for (const std::uint64_t s : plan_->buffer_sizes) {
    auto b = zeros(s);
    if (!b) return std::unexpected(b.error());
    ws.buffers.push_back(std::move(*b));
  }
  auto a = zeros(plan_->im2col_len);
  if (!a) return std::unexpected(a.error());
  auto p = zeros(plan_->product_len);
  if (!p) return std::unexpected(p.error());
  ws.im2col = std::move(*a);
  ws.product = std::move(*p);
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
    if (o.buffer >= ws.buffers.size()) return std::unexpected(bad("missing output buffer"));
    std::vector<Source> src;
    std::uint64_t N = 0;
    for (const auto v : {std::optional<std::uint64_t>(op.input), op.kind == Op::Kind::Conv ? op.joined : std::nullopt}) {
      if (!v) continue;
      if (*v >= plan.tensors.size()) return std::unexpected(bad("missing source tensor"));
      const Tensor& t = plan.tensors[*v];
      if (t.buffer == o.buffer) return std::unexpected(bad("aliased buffers"));
      auto n = count(t.channels, t.side);
      if (!n) return std::unexpected(n.error());
      if (t.buffer >= ws.buffers.size() || ws.buffers[t.buffer].size() < *n) {
        return std::unexpected(bad("missing source buffer"));
      }
      if (src.empty()) N = t.side;
      src.push_back(Source{std::span<const float>(ws.buffers[t.buffer].data(), *n), t.channels});
    }
    auto n = count(o.channels, o.side);
    if (!n) return std::unexpected(n.error());
    if (ws.buffers[o.buffer].size() < *n) return std::unexpected(bad("short output buffer"));
    const std::span<float> out(ws.buffers[o.buffer].data(), *n);
    std::expected<void, NetError> done;
    switch (op.kind) {
      case Op::Kind::Conv:
        done = conv(op, plan.conv_weights[i] ? &*plan.conv_weights[i] : nullptr, src, N, out, ws);
        break;
      case Op::Kind::Up:
        if (!plan.up_weights[i]) return std::unexpected(bad("missing up weights"));
        done = up(op, *plan.up_weights[i], src.front(), N, out, ws);
        break;
      case Op::Kind::Pool:
        done = pool(src.front(), N, out);
        break;
      case Op::Kind::Shuffle:
        done = shuffle(src.front(), N, out);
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
    if (ws->buffers.empty() || ws->buffers[0].size() < tile.size()) return std::unexpected(bad("missing input buffer"));
    std::copy(tile.begin(), tile.end(), ws->buffers[0].begin());
    auto ran = execute(*ws, std::getenv("OMBREVALIS_PROFILE") != nullptr);
    if (!ran) return std::unexpected(ran.error());
    const Tensor& t = plan.tensors.back();
    auto n = count(t.channels, t.side);
    if (!n) return std::unexpected(n.error());
    if (t.buffer >= ws->buffers.size() || ws->buffers[t.buffer].size() < *n) {
      return std::unexpected(bad("missing result"));
    }
    try {
      return std::vector<float>(ws->buffers[t.buffer].begin(), ws->buffers[t.buffer].begin() + static_cast<std::ptrdiff_t>(*n));
    } catch (const std::bad_alloc&) {
      return std::unexpected(bad("not enough memory for a denoise tile"));
    }
  }();
  give_back();
  if (!result) return std::unexpected(Error::could_not_run(result.error().text()));
  return std::move(*result);
}

}  // namespace denoise::cpu
