#include "faces/net/kernels/kernels.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/blas.hpp"
#include "base/simd.hpp"
#include "faces/net/ops.hpp"

namespace faces::net::kernels {

namespace {

#define TRY(var, expr)                                             \
  auto var = (expr);                                               \
  if (!var) return std::unexpected(std::move(var).error())

std::size_t product(const std::vector<std::size_t>& d, std::size_t from, std::size_t to) {
  std::size_t n = 1;
  for (std::size_t i = from; i < to && i < d.size(); ++i) n *= d[i];
  return n;
}

std::vector<std::size_t> weight_dims(const graph::Weight& w) {
  return {w.dims.begin(), w.dims.end()};
}

#if defined(__x86_64__)
// gemm_columns: columns [n0, n0 + 8 · V) of gemm_row, their sums in V
// registers of eight.
template <std::size_t V>
__attribute__((target("avx2"))) inline void gemm_columns(const float* a, std::size_t step, const float* b,
                                                         std::size_t K, std::size_t N, std::size_t n0, float* out) {
  __m256 acc[V];
  for (auto& v : acc) v = _mm256_setzero_ps();
  for (std::size_t k = 0; k < K; ++k) {
    const __m256 x = _mm256_set1_ps(a[k * step]);
    const float* row = b + k * N + n0;
#pragma GCC unroll 16
    for (std::size_t j = 0; j < V; ++j) acc[j] = _mm256_add_ps(acc[j], _mm256_mul_ps(x, _mm256_loadu_ps(row + 8 * j)));
  }
  for (std::size_t j = 0; j < V; ++j) _mm256_storeu_ps(out + n0 + 8 * j, acc[j]);
}

// gemm_row_avx2: as gemm_row, 128 columns at a time where there are as
// many (B read in one pass: half the time of two passes of 64 over a
// 50176 × 128 matrix), then 64, then 8; returns where it stopped.
__attribute__((target("avx2"))) std::size_t gemm_row_avx2(const float* a, std::size_t step, const float* b,
                                                          std::size_t K, std::size_t N, float* out) {
  std::size_t n0 = 0;
  for (; n0 + 128 <= N; n0 += 128) gemm_columns<16>(a, step, b, K, N, n0, out);
  for (; n0 + 64 <= N; n0 += 64) gemm_columns<8>(a, step, b, K, N, n0, out);
  for (; n0 + 8 <= N; n0 += 8) gemm_columns<1>(a, step, b, K, N, n0, out);
  return n0;
}
#endif

// gemm_row: out[n] = the sum over k in order of a[k · step] · b[k · N + n],
// each product rounded, then added, from 0.
void gemm_row(const float* a, std::size_t step, const float* b, std::size_t K, std::size_t N, float* out) {
  std::size_t n0 = 0;
#if defined(__x86_64__)
  if (base::simd::form() != base::simd::Form::Scalar) n0 = gemm_row_avx2(a, step, b, K, N, out);
#endif
  std::fill(out + n0, out + N, 0.0f);
  for (std::size_t k = 0; k < K; ++k) {
    const float x = a[k * step];
    for (std::size_t n = n0; n < N; ++n) out[n] = out[n] + x * b[k * N + n];
  }
}

// bn_scale_shift: one channel's batch normalisation as v · q + r.
std::pair<float, float> bn_scale_shift(float scale, float bias, float mean, float var, float eps) {
  const float q = scale / std::sqrt(var + eps);
  return {q, bias - mean * q};
}

}  // namespace

std::size_t broadcast_offset(std::size_t i, const std::vector<std::size_t>& out, const std::vector<std::size_t>& c) {
  std::size_t s = 1, o = 0;
  for (std::size_t k = out.size(); k-- > 0;) {
    const std::size_t d = out[k];
    const std::size_t coord = d ? i % d : 0;
    i = d ? i / d : 0;
    const std::size_t back = out.size() - 1 - k;
    if (back < c.size()) {
      const std::size_t e = c[c.size() - 1 - back];
      if (e != 1) o += s * coord;
      s *= e;
    }
  }
  return o;
}

NetResult<Tensor> batch_norm(const graph::Node& node, const Tensor& x, const graph::Graph& g) {
  if (x.shape.size() < 2) return shape_err("BatchNormalization rank");
  const std::size_t C = x.shape[1];
  TRY(scale, shape::floats(node, g, 1));
  TRY(bias, shape::floats(node, g, 2));
  TRY(mean, shape::floats(node, g, 3));
  TRY(var, shape::floats(node, g, 4));
  const float eps = shape::float_(node, "epsilon", 1e-5f);
  const std::size_t P = product(x.shape, 2, x.shape.size());
  TRY(out, P ? Tensor::overwritten(x.shape) : Tensor::zeros(x.shape));
  const std::size_t planes = P ? x.data.size() / P : 0;
  for (std::size_t j = 0; j < planes; ++j) {
    const std::size_t c = j % C;
    if (c >= (*scale)->size()) return shape_err("short BN scale");
    if (c >= (*var)->size()) return shape_err("short BN variance");
    if (c >= (*bias)->size()) return shape_err("short BN bias");
    if (c >= (*mean)->size()) return shape_err("short BN mean");
    const auto [q, r] = bn_scale_shift((**scale)[c], (**bias)[c], (**mean)[c], (**var)[c], eps);
    const float* __restrict in = x.data.data() + j * P;
    float* __restrict o = out->data.data() + j * P;
    for (std::size_t k = 0; k < P; ++k) o[k] = in[k] * q + r;
  }
  return out;
}

NetResult<Finish> batch_norm_finish(const graph::Node& node, const graph::Graph& g, std::size_t channels) {
  TRY(scale, shape::floats(node, g, 1));
  TRY(bias, shape::floats(node, g, 2));
  TRY(mean, shape::floats(node, g, 3));
  TRY(var, shape::floats(node, g, 4));
  if ((*scale)->size() < channels) return shape_err("short BN scale");
  if ((*var)->size() < channels) return shape_err("short BN variance");
  if ((*bias)->size() < channels) return shape_err("short BN bias");
  if ((*mean)->size() < channels) return shape_err("short BN mean");
  const float eps = shape::float_(node, "epsilon", 1e-5f);
  Finish f;
  f.scale.resize(channels);
  f.shift.resize(channels);
  for (std::size_t c = 0; c < channels; ++c)
    std::tie(f.scale[c], f.shift[c]) = bn_scale_shift((**scale)[c], (**bias)[c], (**mean)[c], (**var)[c], eps);
  return f;
}

std::optional<std::vector<float>> channel_slopes(const graph::Node& node, const graph::Graph& g, std::size_t channels) {
  const auto sw = shape::weight(node, g, 1);
  const auto sp = shape::floats(node, g, 1);
  if (!sw || !sp) return std::nullopt;
  const std::vector<float>& slope = **sp;
  const std::size_t C = channels;
  if (slope.size() == 1) return std::vector<float>(C, slope[0]);
  auto sdims = weight_dims(**sw);
  if (sdims.size() > 4) return std::nullopt;
  sdims.insert(sdims.begin(), 4 - sdims.size(), 1);
  if (sdims[0] != 1 || sdims[1] != C || sdims[2] != 1 || sdims[3] != 1 || slope.size() != C) return std::nullopt;
  return slope;
}

NetResult<Tensor> global_average(const Tensor& x) {
  if (x.shape.size() != 4 || x.shape[0] != 1)
    return unsupported("a tensor of shape " + dims_text(x.shape) + " (only [1, channels, height, width])");
  const std::size_t C = x.shape[1], P = x.shape[2] * x.shape[3];
  TRY(out, Tensor::zeros({1, C, 1, 1}));
  for (std::size_t c = 0; c < C; ++c) {
    float sum = -0.0f;
    for (std::size_t k = 0; k < P; ++k) sum += x.data[c * P + k];
    out->data[c] = sum / static_cast<float>(P);
  }
  return out;
}

NetResult<Tensor> gemm(const graph::Node& node, const Tensor& a, const graph::Graph& g) {
  TRY(bw, shape::weight(node, g, 1));
  TRY(b, shape::floats(node, g, 1));
  const auto bdims = weight_dims(**bw);
  if (a.shape.size() != 2) return shape_err("Gemm A is not a matrix");
  if (bdims.size() != 2) return shape_err("Gemm B is not a matrix");
  if (a.data.size() != a.shape[0] * a.shape[1] || (*b)->size() != bdims[0] * bdims[1])
    return shape_err("invalid matrix buffers");
  const bool ta = node.integer("transA").value_or(0) != 0;
  const bool tb = node.integer("transB").value_or(0) != 0;
  const std::size_t M = ta ? a.shape[1] : a.shape[0], K = ta ? a.shape[0] : a.shape[1];
  const std::size_t K2 = tb ? bdims[1] : bdims[0], N = tb ? bdims[0] : bdims[1];
  if (K != K2) return shape_err("incompatible matrices");
  // Element (r, k) of op(A) and (k, n) of op(B) as strides over the stored rows.
  const std::size_t as_r = ta ? 1 : a.shape[1], as_k = ta ? a.shape[1] : 1;
  const std::size_t bs_k = tb ? 1 : bdims[1], bs_n = tb ? bdims[1] : 1;
  const float alpha = shape::float_(node, "alpha", 1.0f);
  TRY(y, Tensor::zeros({M, N}));
  const float* A = a.data.data();
  const float* B = (*b)->data();
  if (!tb) {
    // B row by row, its columns side by side: the same sums.
    for (std::size_t r = 0; r < M; ++r) {
      float* out = y->data.data() + r * N;
      gemm_row(A + r * as_r, as_k, B, K, N, out);
      for (std::size_t n = 0; n < N; ++n) out[n] = alpha * out[n];
    }
  } else {
    for (std::size_t r = 0; r < M; ++r)
      for (std::size_t n = 0; n < N; ++n) {
        float s = 0.0f;
        for (std::size_t k = 0; k < K; ++k) s += A[r * as_r + k * as_k] * B[k * bs_k + n * bs_n];
        y->data[r * N + n] = alpha * s;
      }
  }
  if (node.inputs.size() > 2 && !node.inputs[2].empty()) {
    TRY(cw, shape::weight(node, g, 2));
    TRY(c, shape::floats(node, g, 2));
    const auto cdims = weight_dims(**cw);
    const float beta = shape::float_(node, "beta", 1.0f);
    for (std::size_t i = 0; i < y->data.size(); ++i) {
      const std::size_t k = broadcast_offset(i, y->shape, cdims);
      if (k >= (*c)->size()) return shape_err("short matrix bias");
      y->data[i] = (**c)[k] * beta + y->data[i];
    }
  }
  return y;
}

NetResult<Tensor> prelu(const graph::Node& node, const Tensor& x, const graph::Graph& g) {
  TRY(sw, shape::weight(node, g, 1));
  TRY(sp, shape::floats(node, g, 1));
  const std::vector<float>& slope = **sp;
  TRY(out, Tensor::overwritten(x.shape));
  const std::size_t rank = x.shape.size();
  const std::size_t C = rank >= 2 ? x.shape[1] : 1;
  auto sdims = weight_dims(**sw);
  if (sdims.size() < rank) sdims.insert(sdims.begin(), rank - sdims.size(), 1);
  bool channel = sdims.size() == rank && rank >= 2;
  for (std::size_t i = 0; channel && i < sdims.size(); ++i)
    if (i != 1 && sdims[i] != 1) channel = false;
  auto f = [](float v, float s) { return v < 0 ? s * v : v; };
  if (slope.size() == 1) {
    for (std::size_t i = 0; i < x.data.size(); ++i) out->data[i] = f(x.data[i], slope[0]);
  } else if (channel && slope.size() == C) {
    const std::size_t P = rank >= 3 ? product(x.shape, 2, rank) : 1;
    for (std::size_t j = 0; j * P < x.data.size(); ++j) {
      const std::size_t c = j % C;
      if (c >= slope.size()) return shape_err("short PRelu slope");
      // Four values at a time, each lane's choice made by a mask rather
      // than a branch (signs come in no order).
      using f4 = float __attribute__((vector_size(16)));
      using i4 = std::int32_t __attribute__((vector_size(16)));
      const float s = slope[c];
      const float* in = x.data.data() + j * P;
      float* o = out->data.data() + j * P;
      std::size_t k = 0;
      for (; k + 4 <= P; k += 4) {
        f4 v;
        std::memcpy(&v, in + k, sizeof v);
        const i4 negative = v < 0;
        const f4 scaled = s * v;
        const i4 r = (std::bit_cast<i4>(scaled) & negative) | (std::bit_cast<i4>(v) & ~negative);
        std::memcpy(o + k, &r, sizeof r);
      }
      for (; k < P; ++k) o[k] = f(in[k], s);
    }
  } else {
    const auto raw = weight_dims(**sw);
    for (std::size_t i = 0; i < x.data.size(); ++i) {
      const std::size_t k = rank == 0 ? 0 : broadcast_offset(i, x.shape, raw);
      if (k >= slope.size()) return shape_err("bad PRelu broadcast");
      out->data[i] = f(x.data[i], slope[k]);
    }
  }
  return out;
}

NetResult<Tensor> binary(std::string_view op, const Tensor& a, const Tensor& b) {
  TRY(dims, shape::broadcast(a.shape, b.shape));
  // Every value is written below (equal shapes, one value against a tensor,
  // or broadcast): the output need not be cleared first.
  TRY(out, a.shape == b.shape || (b.data.size() == 1 && *dims == a.shape) ? Tensor::overwritten(*dims)
                                                                           : Tensor::zeros(*dims));
  const int kind = op == "Add" ? 0 : op == "Sub" ? 1 : 2;
  auto f = [kind](float x, float y) { return kind == 0 ? x + y : kind == 1 ? x - y : x * y; };
  auto& o = out->data;
  if (a.shape == b.shape) {
    const std::size_t n = std::min({a.data.size(), b.data.size(), o.size()});
    for (std::size_t i = 0; i < n; ++i) o[i] = f(a.data[i], b.data[i]);
  } else if (b.data.size() == 1 && *dims == a.shape) {
    for (std::size_t i = 0; i < o.size() && i < a.data.size(); ++i) o[i] = f(a.data[i], b.data[0]);
  } else {
    for (std::size_t i = 0; i < o.size(); ++i) {
      const std::size_t ia = broadcast_offset(i, *dims, a.shape), ib = broadcast_offset(i, *dims, b.shape);
      if (ia >= a.data.size()) return shape_err("bad broadcast A");
      if (ib >= b.data.size()) return shape_err("bad broadcast B");
      o[i] = f(a.data[ia], b.data[ib]);
    }
  }
  return out;
}

NetResult<Tensor> flatten(const graph::Node& node, const Tensor& x) {
  TRY(ax, shape::axis(node, x.shape.size()));
  const std::vector<std::size_t> head(x.shape.begin(), x.shape.begin() + static_cast<std::ptrdiff_t>(*ax));
  const std::vector<std::size_t> tail(x.shape.begin() + static_cast<std::ptrdiff_t>(*ax), x.shape.end());
  TRY(outer, shape::elements(head));
  TRY(inner, shape::elements(tail));
  return Tensor::make({*outer, *inner}, x.data);
}

}  // namespace faces::net::kernels

namespace faces::net::kernels {

namespace {

constexpr std::size_t kTile = 256;

// kBlasChannels: the input channels from which a 1 × 1 layer multiplies
// through OpenBLAS on AVX2 (fewer through the packed product).
constexpr std::size_t kBlasChannels = 64;

bool mul_ok(std::size_t a, std::size_t b, std::size_t& out) {
  if (a != 0 && b > SIZE_MAX / a) return false;
  out = a * b;
  return true;
}

// within: [at, at + n) lies inside a buffer of `size` values.
bool within(std::size_t at, std::size_t n, std::size_t size) { return at <= size && n <= size - at; }

std::size_t ceil_div(std::size_t a, std::size_t b) { return a / b + (a % b != 0); }


// A tile's positions seen through the kernel taps, for filling the column
// matrix straight into the product's panels sixteen positions at a time:
// position q reads plane value base[q] + offset(r, c) through tap (r, c)
// where rows[r] and cols[c] (one bit per position of each group of
// sixteen) say it lies inside the input; `runs[g]` is 1 when the sixteen
// positions of group g read consecutive values, 2 when they read every
// other value, 0 otherwise. For eight lanes, `splits[h]` tells of the
// eight positions of half h (of group h / 2): 0 when they read one run of
// values `step` apart, the position in the half where a second such run
// starts when they read two (a half across the end of an output row), -1
// otherwise (then, or when `step` is 0, they are gathered).
struct TileMap {
  std::size_t groups = 0;
  std::vector<std::int32_t> base;
  std::vector<std::uint16_t> rows, cols;
  std::vector<std::int32_t> runs;
  std::vector<std::int8_t> splits;
  std::int32_t step = 0;
};

void map_tile(TileMap& t, std::size_t start, std::size_t T, std::size_t OW, std::size_t H, std::size_t W,
              std::size_t sH, std::size_t sW, std::size_t top, std::size_t left, std::size_t kH, std::size_t kW) {
  t.groups = (T + 15) / 16;
  t.base.assign(t.groups * 16, 0);
  t.rows.assign(kH * t.groups, 0);
  t.cols.assign(kW * t.groups, 0);
  t.runs.assign(t.groups, 1);
  // Tap (r, c) lies inside the input for output rows [ylo[r], yhi[r]) and
  // output columns [xlo[c], xhi[c]).
  auto range = [](std::size_t tap, std::size_t pad, std::size_t size, std::size_t stride) {
    const std::size_t lo = tap < pad ? ceil_div(pad - tap, stride) : 0;
    const std::size_t hi = size + pad > tap ? ceil_div(size + pad - tap, stride) : 0;
    return std::pair{lo, hi};
  };
  std::size_t oy = start / OW, ox = start % OW;
  for (std::size_t q0 = 0; q0 < T;) {
    // One output row segment at a time.
    const std::size_t run = std::min(OW - ox, T - q0);
    const std::size_t row = oy * sH * W;
    for (std::size_t q = q0; q < q0 + run; ++q) t.base[q] = static_cast<std::int32_t>(row + (ox + q - q0) * sW);
    auto set = [](std::uint16_t* bits, std::size_t from, std::size_t to) {
      while (from < to) {
        const std::size_t at = from % 16, n = std::min<std::size_t>(16 - at, to - from);
        bits[from / 16] = static_cast<std::uint16_t>(bits[from / 16] | (((1u << n) - 1) << at));
        from += n;
      }
    };
    for (std::size_t r = 0; r < kH; ++r)
      if (const auto [lo, hi] = range(r, top, H, sH); oy >= lo && oy < hi) set(&t.rows[r * t.groups], q0, q0 + run);
    for (std::size_t c = 0; c < kW; ++c) {
      const auto [lo, hi] = range(c, left, W, sW);
      const std::size_t a = std::clamp(lo, ox, ox + run), b = std::clamp(hi, a, ox + run);
      set(&t.cols[c * t.groups], q0 + (a - ox), q0 + (b - ox));
    }
    q0 += run;
    ox = 0;
    ++oy;
  }
  for (std::size_t g = 0; g < t.groups; ++g) {
    const std::size_t end = std::min(T, g * 16 + 16);
    if (end - g * 16 < 2) continue;
    const std::int32_t step = t.base[g * 16 + 1] - t.base[g * 16];
    t.runs[g] = step == 1 || step == 2 ? step : 0;
    for (std::size_t q = g * 16 + 2; q < end && t.runs[g] != 0; ++q)
      if (t.base[q] != t.base[q - 1] + step) t.runs[g] = 0;
  }
  t.step = sW == 1 || sW == 2 ? static_cast<std::int32_t>(sW) : 0;
  t.splits.assign(t.groups * 2, 0);
  for (std::size_t h = 0; h < t.groups * 2; ++h) {
    const std::size_t q0 = h * 8, end = std::min(T, q0 + 8);
    for (std::size_t q = q0 + 1; q < end && t.splits[h] >= 0; ++q) {
      if (t.base[q] == t.base[q - 1] + t.step) continue;
      t.splits[h] = t.splits[h] == 0 ? static_cast<std::int8_t>(q - q0) : std::int8_t{-1};
    }
  }
}

#if defined(__x86_64__)
// kEven[m]: the eight bits of m spread to the even bits of sixteen.
constexpr auto kEven = [] {
  std::array<std::uint16_t, 256> e{};
  for (unsigned m = 0; m < 256; ++m)
    for (unsigned i = 0; i < 8; ++i)
      if (m & (1u << i)) e[m] = static_cast<std::uint16_t>(e[m] | (1u << (2 * i)));
  return e;
}();

// tap_offset: how far the kernel tap at row r, column c reads from the
// output position's own place in the (unpadded) plane of width W.
inline std::int32_t tap_offset(std::size_t r, std::size_t c, std::size_t top, std::size_t left, std::size_t W) {
  return static_cast<std::int32_t>((static_cast<std::int64_t>(r) - static_cast<std::int64_t>(top)) *
                                       static_cast<std::int64_t>(W) +
                                   static_cast<std::int64_t>(c) - static_cast<std::int64_t>(left));
}

// The column matrix of one tile (K rows, channel after channel, tap after
// tap) written into panels of 32 positions: masked loads of sixteen
// consecutive values where the positions read a run, gathers otherwise;
// positions in the padding (and past the tile) receive 0.
__attribute__((target("avx512f"))) void fill_panels(const TileMap& t, const float* planes, std::size_t plane,
                                                    std::size_t Cg, std::size_t kH, std::size_t kW, std::size_t W,
                                                    std::size_t top, std::size_t left, std::size_t K, float* panels) {
  const std::size_t panel = K * base::blas::kPanelColumns;
  const __m512i evens = _mm512_set_epi32(30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
  for (std::size_t j = 0; j < Cg; ++j) {
    const auto src = reinterpret_cast<std::uintptr_t>(planes + j * plane);
    for (std::size_t r = 0; r < kH; ++r)
      for (std::size_t c = 0; c < kW; ++c) {
        const std::size_t k = (j * kH + r) * kW + c;
        const std::int32_t offset = tap_offset(r, c, top, left, W);
        const __m512i shift = _mm512_set1_epi32(offset);
        float* row = panels + k * base::blas::kPanelColumns;
        for (std::size_t g = 0; g < t.groups; ++g) {
          const auto mask = static_cast<__mmask16>(t.rows[r * t.groups + g] & t.cols[c * t.groups + g]);
          float* dst = row + (g / 2) * panel + (g % 2) * 16;
          __m512 v;
          if (mask == 0) {
            v = _mm512_setzero_ps();
          } else if (t.runs[g] != 0) {
            // Lanes outside the mask are not read (the address may lie
            // outside the plane).
            const std::uintptr_t at =
                src + static_cast<std::uintptr_t>(static_cast<std::int64_t>(t.base[g * 16] + offset) * 4);
            const auto* from = reinterpret_cast<const float*>(at);
            if (t.runs[g] == 1) {
              v = _mm512_maskz_loadu_ps(mask, from);
            } else {
              // Thirty-two values, the even ones kept.
              const __m512 a = _mm512_maskz_loadu_ps(kEven[mask & 0xFF], from);
              const __m512 b = _mm512_maskz_loadu_ps(kEven[mask >> 8], from + 16);
              v = _mm512_permutex2var_ps(a, evens, b);
            }
          } else {
            const __m512i at = _mm512_add_epi32(_mm512_loadu_si512(t.base.data() + g * 16), shift);
            v = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), mask, at, reinterpret_cast<const float*>(src), 4);
          }
          _mm512_storeu_ps(dst, v);
        }
      }
  }
}

// lanes_of: the eight low bits of `bits` as the lane mask of a masked load
// (lane l set when bit l is); `spread` puts bit l on lane 2l instead (the
// odd lanes clear).
__attribute__((target("avx2"))) inline __m256i lanes_of(unsigned bits, bool spread) {
  constexpr int kNever = 1 << 30;  // a bit no mask of eight bits has
  const __m256i one = spread ? _mm256_setr_epi32(1, kNever, 2, kNever, 4, kNever, 8, kNever)
                             : _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  return _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int>(bits)), one), one);
}

// run_eight: the lanes of `bits` of a half whose lane l reads value
// at + (l − lane) · step of the plane at `src` (step 1 or 2); the other
// lanes 0 and not read (their addresses may lie outside the plane).
__attribute__((target("avx2"))) inline __m256 run_eight(const float* src, std::int32_t at, std::int32_t lane,
                                                         std::int32_t step, unsigned bits) {
  const auto* from = reinterpret_cast<const float*>(
      reinterpret_cast<std::uintptr_t>(src) +
      static_cast<std::uintptr_t>(static_cast<std::int64_t>(at - lane * step) * 4));
  // Plain loads where every lane reads (the common case away from the
  // edges), masked ones elsewhere.
  const bool all = bits == 0xFF;
  if (step == 1) return all ? _mm256_loadu_ps(from) : _mm256_maskload_ps(from, lanes_of(bits, false));
  // Sixteen values, the even ones kept (with every lane read, the last odd
  // one is not: it may lie past the plane).
  const __m256 a = all ? _mm256_loadu_ps(from) : _mm256_maskload_ps(from, lanes_of(bits & 0xF, true));
  const __m256 b = _mm256_maskload_ps(from + 8, lanes_of(bits >> 4, true));
  const __m256 evens = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
  return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(evens), _MM_SHUFFLE(3, 1, 2, 0)));
}

// fill_panels on eight lanes: each group of sixteen positions as two
// halves, read as one or two runs (masked loads of consecutive values or
// of every other value) or gathered, with the same zeros.
__attribute__((target("avx2"))) void fill_panels_avx2(const TileMap& t, const float* planes, std::size_t plane,
                                                      std::size_t Cg, std::size_t kH, std::size_t kW, std::size_t W,
                                                      std::size_t top, std::size_t left, std::size_t K,
                                                      float* panels) {
  const std::size_t panel = K * base::blas::kPanelColumns;
  for (std::size_t j = 0; j < Cg; ++j) {
    const float* src = planes + j * plane;
    for (std::size_t r = 0; r < kH; ++r)
      for (std::size_t c = 0; c < kW; ++c) {
        const std::size_t k = (j * kH + r) * kW + c;
        const std::int32_t offset = tap_offset(r, c, top, left, W);
        const __m256i shift = _mm256_set1_epi32(offset);
        float* row = panels + k * base::blas::kPanelColumns;
        for (std::size_t g = 0; g < t.groups; ++g) {
          const unsigned mask = t.rows[r * t.groups + g] & t.cols[c * t.groups + g];
          float* dst = row + (g / 2) * panel + (g % 2) * 16;
          if (mask == 0) {
            _mm256_storeu_ps(dst, _mm256_setzero_ps());
            _mm256_storeu_ps(dst + 8, _mm256_setzero_ps());
            continue;
          }
          for (std::size_t h = 0; h < 2; ++h) {
            const unsigned bits = (mask >> (8 * h)) & 0xFF;
            const std::size_t q = g * 16 + 8 * h;
            const std::int32_t split = t.splits[2 * g + h];
            __m256 v;
            if (bits == 0) {
              v = _mm256_setzero_ps();
            } else if (t.step != 0 && split == 0) {
              v = run_eight(src, t.base[q] + offset, 0, t.step, bits);
            } else if (t.step != 0 && split > 0) {
              // The end of one output row and the start of the next.
              const unsigned before = bits & ((1u << split) - 1), after = bits & ~((1u << split) - 1);
              v = _mm256_setzero_ps();
              if (before != 0) v = run_eight(src, t.base[q] + offset, 0, t.step, before);
              if (after != 0)
                v = _mm256_or_ps(v, run_eight(src, t.base[q + static_cast<std::size_t>(split)] + offset, split, t.step,
                                              after));
            } else {
              const __m256i at = _mm256_add_epi32(
                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.base.data() + g * 16 + 8 * h)), shift);
              v = _mm256_mask_i32gather_ps(_mm256_setzero_ps(), src, at, _mm256_castsi256_ps(lanes_of(bits, false)),
                                           4);
            }
            _mm256_storeu_ps(dst + 8 * h, v);
          }
        }
      }
  }
}
#endif

// finish_fits: every step of `f` holds one value for each of M channels.
bool finish_fits(const Finish& f, std::size_t M) {
  return (f.scale.empty() || (f.scale.size() == M && f.shift.size() == M)) && (f.slope.empty() || f.slope.size() == M);
}

// finish_planes: `f` applied to every value of a [1, M, …] output, plane
// by plane, and (with `finite`) the values checked before the Relu.
NetResult<Tensor> finish_planes(NetResult<Tensor> y, const Finish& f, bool* finite) {
  if (!y) return y;
  if (f.scale.empty() && f.slope.empty() && !f.relu) {
    if (finite) *finite = all_finite(y->data);
    return y;
  }
  const std::size_t M = y->shape.size() >= 2 ? y->shape[1] : 0;
  if (M == 0 || y->data.size() % M != 0 || !finish_fits(f, M))
    return shape_err("a folded finish does not match the convolution's channels");
  const std::size_t P = y->data.size() / M;
  bool bad = false;
  for (std::size_t m = 0; m < M; ++m) {
    float* v = y->data.data() + m * P;
    if (!f.scale.empty()) {
      const float q = f.scale[m], r = f.shift[m];
      for (std::size_t k = 0; k < P; ++k) v[k] = v[k] * q + r;
    }
    if (!f.slope.empty()) {
      const float s = f.slope[m];
      for (std::size_t k = 0; k < P; ++k) v[k] = v[k] < 0 ? v[k] * s : v[k];
    }
    if (finite && !all_finite({v, P})) bad = true;
    if (f.relu)
      for (std::size_t k = 0; k < P; ++k) v[k] = v[k] > 0.0f ? v[k] : 0.0f;
  }
  if (finite) *finite = !bad;
  return y;
}

#if defined(__x86_64__)
// copy_finished: n values of a product row into the output, checked
// (into `bad`) and, with `relu`, +0 for anything not above 0.
__attribute__((target("avx2"))) void copy_finished(const float* from, float* to, std::size_t n, bool relu,
                                                   bool& bad) {
  const __m256i exponent = _mm256_set1_epi32(0x7F800000);
  __m256i odd = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 v = _mm256_loadu_ps(from + i);
    odd = _mm256_or_si256(odd, _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_castps_si256(v), exponent), exponent));
    if (relu) v = _mm256_max_ps(v, _mm256_setzero_ps());
    _mm256_storeu_ps(to + i, v);
  }
  if (!_mm256_testz_si256(odd, odd)) bad = true;
  for (; i < n; ++i) {
    if (!std::isfinite(from[i])) bad = true;
    to[i] = relu ? (from[i] > 0.0f ? from[i] : 0.0f) : from[i];
  }
}

// finish_row_avx2: n values of output channel m in place: its bias added,
// then the finish, checked (into `bad`) before the Relu.
__attribute__((target("avx2"))) void finish_row_avx2(float* v, std::size_t n, float add, const Finish& f,
                                                     std::size_t m, bool& bad) {
  const __m256i exponent = _mm256_set1_epi32(0x7F800000);
  const __m256 zero = _mm256_setzero_ps(), b = _mm256_set1_ps(add);
  const bool scaled = !f.scale.empty(), sloped = !f.slope.empty();
  const __m256 q = _mm256_set1_ps(scaled ? f.scale[m] : 1.0f), r = _mm256_set1_ps(scaled ? f.shift[m] : 0.0f);
  const __m256 s = _mm256_set1_ps(sloped ? f.slope[m] : 1.0f);
  __m256i odd = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 x = _mm256_add_ps(_mm256_loadu_ps(v + i), b);
    if (scaled) x = _mm256_add_ps(_mm256_mul_ps(x, q), r);
    if (sloped) x = _mm256_blendv_ps(x, _mm256_mul_ps(x, s), _mm256_cmp_ps(x, zero, _CMP_LT_OQ));
    odd = _mm256_or_si256(odd, _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_castps_si256(x), exponent), exponent));
    if (f.relu) x = _mm256_max_ps(x, zero);
    _mm256_storeu_ps(v + i, x);
  }
  if (!_mm256_testz_si256(odd, odd)) bad = true;
  for (; i < n; ++i) {
    float x = v[i] + add;
    if (scaled) x = x * f.scale[m] + f.shift[m];
    if (sloped && x < 0) x = x * f.slope[m];
    if (!std::isfinite(x)) bad = true;
    v[i] = f.relu ? (x > 0.0f ? x : 0.0f) : x;
  }
}
#endif

}  // namespace

NetResult<std::span<float>> storage(std::vector<float>& buffer, std::size_t n) {
  if (n > kMaxScratch) return shape_err("convolution scratch exceeds the limit");
  if (buffer.size() < n) {
    try {
      buffer.reserve(n);
      buffer.resize(n, 0.0f);
    } catch (const std::bad_alloc&) {
      return shape_err("not enough memory for convolution scratch");
    }
  }
  return std::span<float>(buffer.data(), n);
}

NetResult<void> multiply(const float* a, std::size_t a_len, const float* b, std::size_t b_len, float* c,
                         std::size_t c_len, std::size_t m, std::size_t k, std::size_t n) {
  std::size_t mk = 0, kn = 0, mn = 0;
  if (m == 0 || k == 0 || n == 0 || !mul_ok(m, k, mk) || !mul_ok(k, n, kn) || !mul_ok(m, n, mn) || mk != a_len ||
      kn != b_len || mn != c_len || m > INT32_MAX || k > INT32_MAX || n > INT32_MAX)
    return shape_err("invalid GEMM dimensions");
  base::blas::sgemm(a, b, c, m, k, n);
  return {};
}

NetResult<void> shifted_plane(std::span<const float> plane, std::size_t width, std::size_t r, std::size_t c,
                              std::size_t top, std::size_t left, std::size_t start, std::span<float> dst,
                              std::size_t count) {
  if (count > dst.size()) return shape_err("short shifted destination");
  if (width == 0 || count == 0) return {};
  const auto W = static_cast<std::int64_t>(width);
  if (r > INT32_MAX || c > INT32_MAX || top > INT32_MAX || left > INT32_MAX || width > INT32_MAX)
    return shape_err("shifted source overflow");
  const std::int64_t shift = (static_cast<std::int64_t>(r) - static_cast<std::int64_t>(top)) * W +
                             (static_cast<std::int64_t>(c) - static_cast<std::int64_t>(left));
  if (start > static_cast<std::size_t>(INT64_MAX) || count > static_cast<std::size_t>(INT64_MAX) - start)
    return shape_err("shifted destination overflow");
  if (plane.size() > static_cast<std::size_t>(INT64_MAX)) return shape_err("shifted length overflow");
  const auto p0 = static_cast<std::int64_t>(start), p1 = p0 + static_cast<std::int64_t>(count);
  const auto len = static_cast<std::int64_t>(plane.size());
  // Positions whose source lies inside the plane: one contiguous copy; the
  // positions before and after it are 0.
  const std::int64_t lo = std::max(p0, -shift), hi = std::min(p1, len - shift);
  if (lo < hi) {
    if (lo + shift < 0 || hi + shift > len) return shape_err("short shifted source");
    std::fill(dst.begin(), dst.begin() + (lo - p0), 0.0f);
    std::copy(plane.begin() + (lo + shift), plane.begin() + (hi + shift), dst.begin() + (lo - p0));
    std::fill(dst.begin() + (hi - p0), dst.begin() + static_cast<std::ptrdiff_t>(count), 0.0f);
  } else {
    std::fill(dst.begin(), dst.begin() + static_cast<std::ptrdiff_t>(count), 0.0f);
  }
  // Columns that wrapped across a row boundary are padding again.
  const std::int64_t cl = std::min<std::int64_t>(W, std::max<std::int64_t>(0, static_cast<std::int64_t>(left) -
                                                                                    static_cast<std::int64_t>(c)));
  const std::int64_t cr = std::min<std::int64_t>(
      W, std::max<std::int64_t>(0, W + static_cast<std::int64_t>(left) - static_cast<std::int64_t>(c)));
  for (std::int64_t row = p0 / W; row * W < p1; ++row) {
    const std::int64_t b = row * W;
    for (const auto& [x0, x1] : {std::pair{b, b + cl}, std::pair{b + cr, b + W}}) {
      const std::int64_t a = std::max(x0, p0), e = std::min(x1, p1);
      if (a >= e) continue;
      if (a - p0 < 0 || e - p0 > static_cast<std::int64_t>(count)) return shape_err("short border stripe");
      std::fill(dst.begin() + (a - p0), dst.begin() + (e - p0), 0.0f);
    }
  }
  return {};
}

NetResult<Tensor> conv(const graph::Node& node, const Tensor& x, const graph::Graph& g) {
  Scratch scratch;
  return conv(node, x, g, scratch);
}

std::vector<float> pack_weights(const graph::Node& node, const graph::Graph& g) {
  const auto w = shape::weight(node, g, 1);
  if (!w) return {};
  const auto* wv = std::get_if<std::vector<float>>(&(*w)->data);
  const auto& d = (*w)->dims;
  const std::int64_t group = node.integer("group").value_or(1);
  const auto st = pair(node, "strides", 1);
  const auto pd = pads(node);
  if (!wv || d.size() != 4 || d[0] == 0 || d[1] <= 1 || d[2] == 0 || d[3] == 0 || group < 1 ||
      d[0] % static_cast<std::uint64_t>(group) != 0 || !st || !pd)
    return {};
  // A 1 × 1 layer of many input channels multiplies through OpenBLAS.
  const bool one_by_one = d[2] == 1 && d[3] == 1 && pd->top == 0 && pd->left == 0 && pd->bottom == 0 && pd->right == 0;
  if (one_by_one && d[1] >= kBlasChannels) return {};
  const auto G = static_cast<std::size_t>(group);
  const std::size_t Mg = d[0] / G, K = d[1] * d[2] * d[3];
  if (K > kMaxScratch || wv->size() != d[0] * K) return {};
  const std::size_t each = base::blas::packed_size(Mg, K);
  std::vector<float> out(G * each);
  for (std::size_t grp = 0; grp < G; ++grp)
    base::blas::pack_rows(wv->data() + grp * Mg * K, K, Mg, K, out.data() + grp * each);
  return out;
}

NetResult<Tensor> conv(const graph::Node& node, const Tensor& x, const graph::Graph& g, Scratch& scratch,
                       const Finish& finish, std::span<const float> packed, bool* finite) {
  if (x.shape.size() != 4 || x.shape[0] != 1)
    return unsupported("a tensor of shape " + dims_text(x.shape) + " (only [1, channels, height, width])");
  auto w = shape::weight(node, g, 1);
  if (!w) return std::unexpected(w.error());
  const auto* wv = std::get_if<std::vector<float>>(&(*w)->data);
  if (!wv) return unsupported(node.op + " needs float32 weights");
  const auto& d = (*w)->dims;
  if (d.size() != 4) return shape_err("invalid convolution weights");
  const std::int64_t group = node.integer("group").value_or(1);
  if (group < 1) return shape_err("invalid group");
  if (const auto dil = node.ints("dilations"); (node.attrs.contains("dilations") &&
                                                (!dil || dil->size() != 2 || (*dil)[0] != 1 || (*dil)[1] != 1)) ||
                                               (node.attrs.contains("auto_pad") && node.string("auto_pad") != "NOTSET"))
    return unsupported("Conv dilation or automatic padding");
  const auto G = static_cast<std::uint64_t>(group);
  TRY(st, pair(node, "strides", 1));
  const std::size_t C = x.shape[1], H = x.shape[2], W = x.shape[3];
  if (d[0] == 0 || d[1] == 0 || d[2] == 0 || d[3] == 0 || C % G != 0 || d[0] % G != 0 || C / G != d[1])
    return shape_err("invalid convolution shape");
  if (d[1] == 1) {
    auto y = depthwise(node, x, g, scratch, finish, finite);
    if (!y && y.error().message == "the Conv kernel is larger than its input") return shape_err("invalid convolution shape");
    return y;
  }
  TRY(pd, pads(node));
  const auto sH = static_cast<std::size_t>(st->first), sW = static_cast<std::size_t>(st->second);
  const auto top = static_cast<std::size_t>(pd->top), left = static_cast<std::size_t>(pd->left);
  const auto bottom = static_cast<std::size_t>(pd->bottom), right = static_cast<std::size_t>(pd->right);
  if (top > SIZE_MAX - H || bottom > SIZE_MAX - H - top || left > SIZE_MAX - W || right > SIZE_MAX - W - left)
    return shape_err("padding overflow");
  const std::size_t M = d[0], Cg = d[1], kH = d[2], kW = d[3];
  const std::size_t PH = H + top + bottom, PW = W + left + right;
  if (kH > PH || kW > PW) return shape_err("invalid convolution shape");
  const std::size_t OH = (PH - kH) / sH + 1, OW = (PW - kW) / sW + 1, P = OH * OW;
  const std::vector<float>* bias = nullptr;
  if (node.inputs.size() > 2 && !node.inputs[2].empty()) {
    TRY(b, shape::floats(node, g, 2));
    bias = *b;
  }
  auto bias_of = [&](std::size_t channel) { return bias && channel < bias->size() ? (*bias)[channel] : 0.0f; };
  const bool pointwise = kH == 1 && kW == 1 && sH == 1 && sW == 1 && top == 0 && left == 0 && bottom == 0 &&
                         right == 0;
  const std::size_t Mg = M / G;
  std::size_t taps = 0, K = 0;
  if (!mul_ok(kH, kW, taps) || !mul_ok(Cg, taps, K)) return shape_err("invalid convolution shape");
  const std::size_t plane = H * W;
  const bool avx2 = base::simd::form() == base::simd::Form::Avx2;
#if defined(__x86_64__)
  constexpr bool x86 = true;
#else
  constexpr bool x86 = false;
#endif
  if (!finish_fits(finish, M)) return shape_err("a folded finish does not match the convolution's channels");
  base::blas::RowFinish row_finish;
  if (!finish.scale.empty()) row_finish.scale = finish.scale.data(), row_finish.shift = finish.shift.data();
  if (!finish.slope.empty()) row_finish.slope = finish.slope.data();
  row_finish.relu = finish.relu;
  bool bad = false;
  row_finish.nonfinite = &bad;
  // packed_of: group grp's weights packed for the product: from `packed`
  // when it holds every group's, packed here otherwise.
  const std::size_t each = base::blas::packed_size(Mg, K);
  const bool prepacked = packed.size() == G * each;
  auto packed_of = [&](std::size_t grp) {
    if (prepacked) return packed.data() + grp * each;
    scratch.weights.resize(each);
    base::blas::pack_rows(wv->data() + grp * Mg * K, K, Mg, K, scratch.weights.data());
    return static_cast<const float*>(scratch.weights.data());
  };
  std::vector<float> add;
  auto bias_row = [&](std::size_t grp) {
    add.resize(Mg);
    for (std::size_t m = 0; m < Mg; ++m) add[m] = bias_of(grp * Mg + m);
    return static_cast<const float*>(add.data());
  };

  // A strided 1 × 1 layer reads a copy of the positions it takes, as a
  // pointwise one would (the same sums as through the column matrix).
  const bool strided_1x1 = kH == 1 && kW == 1 && top == 0 && left == 0 && bottom == 0 && right == 0 && !pointwise;
  if ((pointwise || strided_1x1) && x86 && avx2 && Mg <= kMaxScratch / Cg && C <= kMaxScratch / P) {
    const float* source = x.data.data();
    if (strided_1x1) {
      if (x.data.size() < C * plane) return shape_err("short convolution input");
      TRY(taken, storage(scratch.columns, C * P));
      for (std::size_t j = 0; j < C; ++j)
        for (std::size_t oy = 0; oy < OH; ++oy) {
          const float* row = x.data.data() + j * plane + oy * sH * W;
          float* to = taken->data() + j * P + oy * OW;
          for (std::size_t ox = 0; ox < OW; ++ox) to[ox] = row[ox * sW];
        }
      source = taken->data();
    }
    // Below 64 input channels the packed product reads the input's channel
    // rows where they lie (the last columns, fewer than sixteen, whose loads
    // would reach past the input, from a copy) and finishes each value in
    // its registers; from 64 on, OpenBLAS's product, then one pass that
    // adds the bias, finishes and checks each value, took 0.7 to 0.85 of
    // that time (and more below 64).
    const bool through_blas = Cg >= kBlasChannels;
    TRY(out, Tensor::overwritten({1, M, OH, OW}));
    float* o = out->data.data();
    std::vector<std::size_t> offsets(Cg), near(Cg);
    for (std::size_t j = 0; j < Cg; ++j) offsets[j] = j * P, near[j] = j * 16;
    const std::size_t whole = P / 16 * 16, rest = P - whole;
    for (std::size_t grp = 0; grp < G; ++grp) {
      if (!within(grp * Mg * Cg, Mg * Cg, wv->size())) return shape_err("short convolution weights");
      if (!strided_1x1 && !within(grp * Cg * P, Cg * P, x.data.size())) return shape_err("short pointwise input");
      if (!within(grp * Mg * P, Mg * P, out->data.size())) return shape_err("short pointwise output");
      const float* a = packed_of(grp);
      const float* b = bias_row(grp);
      const float* in = source + grp * Cg * P;
      float* to = o + grp * Mg * P;
      if (through_blas) {
        if (Mg > INT32_MAX || Cg > INT32_MAX || P > INT32_MAX) return shape_err("invalid GEMM dimensions");
        base::blas::sgemm_strided(wv->data() + grp * Mg * Cg, Cg, in, P, false, to, P, Mg, Cg, P);
        for (std::size_t m = 0; m < Mg; ++m) finish_row_avx2(to + m * P, P, b[m], finish, grp * Mg + m, bad);
        continue;
      }
      if (whole > 0)
        base::blas::sgemm_packed_rows(a, Mg, Cg, in, offsets.data(), whole, to, P, b, row_finish.from(grp * Mg));
      if (rest > 0) {
        TRY(tail, storage(scratch.product, Cg * 16 + 16));
        for (std::size_t j = 0; j < Cg; ++j) {
          std::copy(in + j * P + whole, in + j * P + P, tail->data() + j * 16);
          std::fill(tail->data() + j * 16 + rest, tail->data() + j * 16 + 16, 0.0f);
        }
        std::fill(tail->data() + Cg * 16, tail->data() + Cg * 16 + 16, 0.0f);
        base::blas::sgemm_packed_rows(a, Mg, Cg, tail->data(), near.data(), rest, to + whole, P, b,
                                      row_finish.from(grp * Mg));
      }
    }
    if (finite) *finite = !bad;
    return out;
  }
  // A pointwise output starts as its bias, the products added to it (for a
  // sum in one block of K, exactly the product plus the bias); every other
  // output value is written below (a product, then its bias).
  TRY(out, !pointwise ? Tensor::overwritten({1, M, OH, OW})
           : bias     ? Tensor::channels({1, M, OH, OW}, *bias)
                      : Tensor::zeros({1, M, OH, OW}));
  float* o = out->data.data();

  if (pointwise) {
    for (std::size_t grp = 0; grp < G; ++grp) {
      if (!within(grp * Mg * Cg, Mg * Cg, wv->size())) return shape_err("short convolution weights");
      if (!within(grp * Cg * P, Cg * P, x.data.size())) return shape_err("short pointwise input");
      if (!within(grp * Mg * P, Mg * P, out->data.size())) return shape_err("short pointwise output");
      if (Mg > INT32_MAX || Cg > INT32_MAX || P > INT32_MAX) return shape_err("invalid GEMM dimensions");
      base::blas::sgemm_accumulate(wv->data() + grp * Mg * Cg, Cg, x.data.data() + grp * Cg * P, P, false,
                                   o + grp * Mg * P, P, Mg, Cg, P, 1.0f);
    }
    return finish_planes(std::move(out), finish, finite);
  }

  const bool shifted = sH == 1 && sW == 1 && OW == W;
  // Where the packed product runs on vectors (AVX-512, or AVX2 with FMA)
  // the column matrix is written straight into the product's panels and
  // multiplied by weights packed once per group; plane offsets must then
  // fit 32-bit indices.
  const std::size_t span = std::min(kTile, P), panels_of = (span + 31) / 32 * 32;
  const bool wide = base::simd::form() == base::simd::Form::Avx512;
  const bool fast = base::blas::packed_fast() && K <= kMaxScratch / panels_of &&
                    PH + kH <= (std::size_t{1} << 15) && PW + kW <= (std::size_t{1} << 15);
  const float* packed_w = nullptr;
#if defined(__x86_64__)
  // Stride 1 on eight lanes: the taps read straight from a padded copy of
  // each group's input, without a column matrix. The outputs are computed
  // over rows as wide as the padded input (the positions past each output
  // row are computed in vain and dropped), then gathered into the output.
  // (Measured against the column matrix: 0.85 of its time at 56 × 56 with
  // 64 channels, 0.92 to 0.98 elsewhere; with stride 2, read through phases
  // of the input, it was slower, so strided convolutions keep the matrix.)
  std::size_t padded = 0, padded_all = 0, virtual_n = 0, product_all = 0;
  const bool direct = fast && sH == 1 && sW == 1 && base::simd::form() == base::simd::Form::Avx2 &&
                      mul_ok(PH, PW, padded) && mul_ok(Cg, padded, padded_all) && padded_all < kMaxScratch - 16 &&
                      mul_ok(OH - 1, PW, virtual_n) && (virtual_n += OW, mul_ok(Mg, kTile, product_all)) &&
                      product_all <= kMaxScratch;
  if (direct) {
    // The positions computed in vain are neither checked nor kept: the
    // check and the Relu are made as the kept ones are copied out.
    base::blas::RowFinish in_registers = row_finish;
    in_registers.relu = false;
    in_registers.nonfinite = nullptr;
    std::vector<std::size_t> offsets(K);
    for (std::size_t j = 0; j < Cg; ++j)
      for (std::size_t r = 0; r < kH; ++r)
        for (std::size_t c = 0; c < kW; ++c) offsets[(j * kH + r) * kW + c] = j * padded + r * PW + c;
    for (std::size_t grp = 0; grp < G; ++grp) {
      if (!within(grp * Mg * K, Mg * K, wv->size())) return shape_err("short convolution weights");
      if (!within(grp * Cg * plane, Cg * plane, x.data.size())) return shape_err("short convolution input");
      if (!within(grp * Mg * P, Mg * P, out->data.size())) return shape_err("short convolution output");
      const float* packed_w = packed_of(grp);
      bias_row(grp);
      // The padded input, and 16 values after it that the last columns'
      // loads may reach.
      TRY(pad, storage(scratch.columns, padded_all + 16));
      float* pv = pad->data();
      for (std::size_t j = 0; j < Cg; ++j) {
        const float* src = x.data.data() + (grp * Cg + j) * plane;
        float* dst = pv + j * padded;
        std::fill(dst, dst + top * PW, 0.0f);
        for (std::size_t y = 0; y < H; ++y) {
          float* line = dst + (top + y) * PW;
          std::fill(line, line + left, 0.0f);
          std::copy(src + y * W, src + y * W + W, line + left);
          std::fill(line + left + W, line + PW, 0.0f);
        }
        std::fill(dst + (top + H) * PW, dst + padded, 0.0f);
      }
      std::fill(pv + padded_all, pv + padded_all + 16, 0.0f);
      // kTile positions at a time, so that their sums stay in the second-
      // level cache from one depth block to the next; then the positions
      // inside output rows are copied out, run by run.
      TRY(prod, storage(scratch.product, product_all));
      for (std::size_t q0 = 0; q0 < virtual_n; q0 += kTile) {
        const std::size_t T = std::min(kTile, virtual_n - q0);
        base::blas::sgemm_packed_rows(packed_w, Mg, K, pv + q0, offsets.data(), T, prod->data(), kTile,
                                      add.data(), in_registers.from(grp * Mg));
        for (std::size_t q = q0; q < q0 + T;) {
          const std::size_t oy = q / PW, ox = q % PW, run = std::min(PW - ox, q0 + T - q);
          if (ox < OW) {
            const std::size_t kept = std::min(run, OW - ox);
            for (std::size_t m = 0; m < Mg; ++m) {
              const float* from = prod->data() + m * kTile + (q - q0);
              copy_finished(from, o + (grp * Mg + m) * P + oy * OW + ox, kept, finish.relu, bad);
            }
          }
          q += run;
        }
      }
    }
    if (finite) *finite = !bad;
    return out;
  }
#endif
  TileMap map;
  struct Run {
    std::size_t q, oy, ox0, length;
  };
  std::vector<Run> runs;
  for (std::size_t grp = 0; grp < G; ++grp) {
    if (!within(grp * Mg * K, Mg * K, wv->size())) return shape_err("short convolution weights");
    const float* weights = wv->data() + grp * Mg * K;
    if (fast) {
      packed_w = packed_of(grp);
      bias_row(grp);
    }
    for (std::size_t start = 0; start < P; start += kTile) {
      const std::size_t T = std::min(kTile, P - start);
#if defined(__x86_64__)
      if (fast) {
        const std::size_t width = (T + 31) / 32 * 32;
        TRY(cols, storage(scratch.columns, K * width));
        const std::size_t from = grp * Cg * plane;
        if (!within(from, Cg * plane, x.data.size())) return shape_err("short convolution input");
        map_tile(map, start, T, OW, H, W, sH, sW, top, left, kH, kW);
        (wide ? fill_panels : fill_panels_avx2)(map, x.data.data() + from, plane, Cg, kH, kW, W, top, left, K,
                                                cols->data());
        if (!within((grp * Mg + Mg - 1) * P + start, T, out->data.size()))
          return shape_err("short convolution output");
        base::blas::sgemm_packed(packed_w, Mg, K, cols->data(), T, o + grp * Mg * P + start, P,
                                 add.data(), row_finish.from(grp * Mg));
        continue;
      }
#endif
      std::size_t KT = 0;
      if (!mul_ok(K, T, KT)) return shape_err("convolution scratch exceeds the limit");
      TRY(cols, storage(scratch.columns, KT));
      // The tile's runs (output row segments), the same for every row of
      // the column matrix.
      runs.clear();
      if (!shifted)
        for (std::size_t q = 0; q < T;) {
          const std::size_t p = start + q, oy = p / OW, ox0 = p % OW;
          const std::size_t run = std::min(OW - ox0, T - q);
          runs.push_back(Run{q, oy, ox0, run});
          q += run;
        }
      for (std::size_t j = 0; j < Cg; ++j) {
        const std::size_t ch = grp * Cg + j;
        if (!within(ch * plane, plane, x.data.size())) return shape_err("short convolution input");
        const std::span<const float> src(x.data.data() + ch * plane, plane);
        for (std::size_t r = 0; r < kH; ++r)
          for (std::size_t c = 0; c < kW; ++c) {
            const std::size_t at = ((j * kH + r) * kW + c) * T;
            if (!within(at, T, cols->size())) return shape_err("short im2col row");
            const std::span<float> row = cols->subspan(at, T);
            if (shifted) {
              if (auto s = shifted_plane(src, W, r, c, top, left, start, row, T); !s) return std::unexpected(s.error());
              continue;
            }
            // Run by run: one run per output row segment inside the tile.
            const std::size_t first = c < left ? ceil_div(left - c, sW) : 0;
            const std::size_t last = W + left > c ? ceil_div(W + left - c, sW) : 0;
            for (const Run& rn : runs) {
              const std::size_t q = rn.q, oy = rn.oy, ox0 = rn.ox0, run = rn.length;
              float* dst = row.data() + q;
              const std::size_t iy_plus = oy * sH + r;  // iy + top
              if (iy_plus < top || iy_plus - top >= H) {
                std::fill(dst, dst + run, 0.0f);
              } else {
                const float* line = src.data() + (iy_plus - top) * W;
                const std::size_t lo = std::min(std::max(ox0, first), ox0 + run);
                const std::size_t hi = std::max(lo, std::min(ox0 + run, last));
                if (lo - ox0 > run || hi - ox0 > run) return shape_err("short im2col padding");
                std::fill(dst, dst + (lo - ox0), 0.0f);
                if (hi > lo) {
                  const std::size_t ix0 = lo * sW + c - left, ix1 = (hi - 1) * sW + c - left;
                  if (ix1 >= W || ix0 > ix1) return shape_err("short im2col source row");
                  if (sW == 1) {
                    std::copy(line + ix0, line + ix1 + 1, dst + (lo - ox0));
                  } else if (sW == 2) {
                    std::size_t ox = lo, ix = ix0;
#if defined(__x86_64__)
                    // Four outputs from eight inputs: the even ones.
                    for (; ox + 4 <= hi && ix + 8 <= W; ox += 4, ix += 8) {
                      const __m128 a = _mm_loadu_ps(line + ix), b = _mm_loadu_ps(line + ix + 4);
                      _mm_storeu_ps(dst + (ox - ox0), _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
                    }
#endif
                    for (; ox < hi; ++ox, ix += 2) dst[ox - ox0] = line[ix];
                  } else {
                    for (std::size_t ox = lo, ix = ix0; ox < hi; ++ox, ix += sW) dst[ox - ox0] = line[ix];
                  }
                }
                std::fill(dst + (hi - ox0), dst + run, 0.0f);
              }
            }
          }
      }
      // The product goes straight into the output's rows (stride P).
      if (!within((grp * Mg + Mg - 1) * P + start, T, out->data.size())) return shape_err("short convolution output");
      if (Mg > INT32_MAX || K > INT32_MAX || T > INT32_MAX || P > INT32_MAX) return shape_err("invalid GEMM dimensions");
      base::blas::sgemm_strided(weights, K, cols->data(), T, false, o + grp * Mg * P + start, P, Mg, K, T);
      for (std::size_t m = 0; m < Mg; ++m) {
        const float b = bias_of(grp * Mg + m);
        for (float* v = o + (grp * Mg + m) * P + start, *e = v + T; v < e; ++v) *v += b;
      }
    }
  }
  // The packed product applied the finish in its store.
  if (fast && x86) {
    if (finite) *finite = !bad;
    return out;
  }
  return finish_planes(std::move(out), finish, finite);
}

}  // namespace faces::net::kernels
