/*
 * Carries out single operators on tensors: Relu and its sibling activation, direct convolution,
 * max pooling, whole-number upscaling, reshape and transpose. Each operator checks its node and
 * input first and reports a misfit as an error in its NetResult; the ones working on pictures
 * start with `image`. The convolution turns each output row into a list of taps, which
 * accumulate_row adds up, with vector code where every tap reaches and tap_value elsewhere. Vector
 * and plain loops add and compare in the same order, so that the values do not depend on which of
 * them ran.
 */
#include "faces/net/ops.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace faces::net {

namespace {

// Expands to two statements, one of which declares `var` in the surrounding scope, so it cannot be
// the unbraced body of an if or a loop. `var` stays a result object, read through * or ->. A comma
// in `expr` must stand inside parentheses, or the preprocessor splits the argument there.
#define TRY(var, expr)                                             \
  auto var = (expr);                                               \
  if (!var) return std::unexpected(std::move(var).error())

// Callers find a value at (channel · height + row) · width + column, with no term for the batch,
// so a first dimension other than 1 has to be refused here.
NetResult<void> image(const Tensor& x) {
  if (x.shape.size() != 4 || x.shape[0] != 1)
    return unsupported("a tensor of shape " + dims_text(x.shape) + " (only [1, channels, height, width])");
  return {};
}


// Tap: one weight of a direct convolution for one output row: the input
// index that output column 0 would read (column ox reads at + ox · stride)
// and the output columns [lo, hi) whose input lies inside the plane.
struct Tap {
  // Can be negative: with a left padding of 1, the tap of kernel column 0 has `at` = -1 on the
  // first row. `lo` is then 1, so the first index really read is 0.
  std::int64_t at;
  float w;
  std::size_t lo, hi;
};

// tap_value: one output value plus its taps, in the taps' order.
inline float tap_value(float acc, const float* in, const std::vector<Tap>& taps, std::size_t ox, std::size_t stride) {
  // `acc` comes in with what the row already holds, such as the bias. The range test keeps each
  // read inside the input row; the steps are cast to signed because `at` may be below zero.
  for (const Tap& t : taps)
    if (ox >= t.lo && ox < t.hi) acc += t.w * in[t.at + static_cast<std::int64_t>(ox * stride)];
  return acc;
}

#if defined(__x86_64__)
// Decides at run time whether inner_avx2 may be called: that function is compiled for AVX2
// whatever the build targets, and would stop with an illegal instruction on a processor without
// it.
const bool kHasAvx2 = __builtin_cpu_supports("avx2");

// inner_avx2: the columns [lo, hi) of a stride-1 row that every tap
// reaches, eight at a time, summed in the taps' order with separate
// multiplies and adds (the same values as tap_value); returns where it
// stopped.
__attribute__((target("avx2"))) std::size_t inner_avx2(float* row, const float* in, const std::vector<Tap>& taps,
                                                        std::size_t lo, std::size_t hi) {
  std::size_t ox = lo;
  // With lo = 1 and hi = 30, this loop does columns 1 to 16, the next one 17 to 24, and 25 is
  // returned for the caller to go on from. Keeping the row in registers across all taps saves a
  // load and a store for each tap.
  for (; ox + 16 <= hi; ox += 16) {
    __m256 a = _mm256_loadu_ps(row + ox), b = _mm256_loadu_ps(row + ox + 8);
    for (const Tap& t : taps) {
      const __m256 w = _mm256_set1_ps(t.w);
      // Stays inside the plane only because [lo, hi) is within every tap's own range; no tap is
      // tested here. The address has no particular alignment, hence the unaligned loads.
      const float* src = in + t.at + static_cast<std::int64_t>(ox);
      a = _mm256_add_ps(a, _mm256_mul_ps(w, _mm256_loadu_ps(src)));
      b = _mm256_add_ps(b, _mm256_mul_ps(w, _mm256_loadu_ps(src + 8)));
    }
    _mm256_storeu_ps(row + ox, a);
    _mm256_storeu_ps(row + ox + 8, b);
  }
  for (; ox + 8 <= hi; ox += 8) {
    __m256 a = _mm256_loadu_ps(row + ox);
    for (const Tap& t : taps)
      a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_set1_ps(t.w), _mm256_loadu_ps(in + t.at + static_cast<std::int64_t>(ox))));
    _mm256_storeu_ps(row + ox, a);
  }
  return ox;
}

// inner_sse: as inner_avx2, four at a time.
std::size_t inner_sse(float* row, const float* in, const std::vector<Tap>& taps, std::size_t lo, std::size_t hi) {
  std::size_t ox = lo;
  // SSE is part of every x86-64 processor, so this form needs no test at run time.
  for (; ox + 4 <= hi; ox += 4) {
    __m128 a = _mm_loadu_ps(row + ox);
    for (const Tap& t : taps)
      a = _mm_add_ps(a, _mm_mul_ps(_mm_set1_ps(t.w), _mm_loadu_ps(in + t.at + static_cast<std::int64_t>(ox))));
    _mm_storeu_ps(row + ox, a);
  }
  return ox;
}
#endif

// accumulate_row: adds the taps to one output row of OW values; the columns
// [inner_lo, inner_hi) are reached by every tap.
void accumulate_row(float* row, const float* in, const std::vector<Tap>& taps, std::size_t OW, std::size_t stride,
                    std::size_t inner_lo, std::size_t inner_hi) {
  std::size_t ox = 0;
  // Columns at the left edge, where some taps fall into the padding, so each tap is tested.
  for (; ox < inner_lo; ++ox) row[ox] = tap_value(row[ox], in, taps, ox, stride);
  if (stride == 1) {
#if defined(__x86_64__)
    ox = kHasAvx2 ? inner_avx2(row, in, taps, ox, inner_hi) : inner_sse(row, in, taps, ox, inner_hi);
#endif
  }
  // Goes on from wherever `ox` stands: after the vector part, or from inner_lo for a larger stride
  // or another processor. tap_value tests each tap, so inner columns and right-edge ones are both
  // handled.
  for (; ox < OW; ++ox) row[ox] = tap_value(row[ox], in, taps, ox, stride);
}
}  // namespace

void map_in_place(Tensor& x, Activation f) {
  float* v = x.data.data();
  const std::size_t n = x.data.size();
  if (f == Activation::Relu) {
    std::size_t i = 0;
#if defined(__x86_64__)
    // The mask of "above zero" keeps the value, anything else becomes +0.
    const __m128 zero = _mm_setzero_ps();
    for (; i + 4 <= n; i += 4) {
      const __m128 a = _mm_loadu_ps(v + i);
      _mm_storeu_ps(v + i, _mm_and_ps(_mm_cmpgt_ps(a, zero), a));
    }
#endif
    // A NaN is not above zero and becomes 0, and -0 becomes +0, just as with the mask above.
    for (; i < n; ++i) v[i] = v[i] > 0.0f ? v[i] : 0.0f;
  } else {
    // For a very negative value the exponential overflows to infinity and the quotient is 0, so
    // the result stays finite: -100 gives 1 / (inf + 1) = 0. A value of 0 gives 0.5.
    for (std::size_t i = 0; i < n; ++i) v[i] = 1.0f / (std::exp(-v[i]) + 1.0f);
  }
}

// Activates the values and tells whether they were all finite beforehand. The answer has to come
// from the old values, since Relu turns NaN and minus infinity into 0. The tensor is overwritten
// even when the answer is false.
bool map_in_place_finite(Tensor& x, Activation f) {
  if (f != Activation::Relu) {
    const bool finite = all_finite(x.data);
    map_in_place(x, f);
    return finite;
  }
  float* v = x.data.data();
  const std::size_t n = x.data.size();
  std::size_t i = 0;
  bool finite = true;
#if defined(__x86_64__)
  const __m128 zero = _mm_setzero_ps();
  // The exponent bits of a float; all of them are set in infinities and NaNs and in no finite
  // value.
  const __m128i exponent = _mm_set1_epi32(0x7F800000);
  __m128i bad = _mm_setzero_si128();
  for (; i + 4 <= n; i += 4) {
    const __m128 a = _mm_loadu_ps(v + i);
    const __m128i bits = _mm_castps_si128(a);
    // Failures are gathered instead of tested one by one, so the loop has no branch; a lane once
    // marked stays marked.
    bad = _mm_or_si128(bad, _mm_cmpeq_epi32(_mm_and_si128(bits, exponent), exponent));
    _mm_storeu_ps(v + i, _mm_and_ps(_mm_cmpgt_ps(a, zero), a));
  }
  finite = _mm_movemask_epi8(bad) == 0;
#endif
  for (; i < n; ++i) {
    // Must come before the next line, which replaces the value being tested.
    finite = finite && std::isfinite(v[i]);
    v[i] = v[i] > 0.0f ? v[i] : 0.0f;
  }
  return finite;
}

// Works on a copy and leaves `x` as it was. Running out of memory for that copy is turned into an
// error result instead of an exception.
NetResult<Tensor> map(const Tensor& x, Activation f) {
  try {
    Tensor out{x.shape, x.data};
    map_in_place(out, f);
    return out;
  } catch (const std::bad_alloc&) {
    return shape_err("not enough memory for a model tensor");
  }
}

// Convolves by summing taps straight from the input, without packing or padding it. The weights
// have the dimensions [M, Cg, kH, kW]: M filters, each reading the Cg channels of its group. The
// output starts as the bias, or as zeros, and every row adds its taps to that.
NetResult<Tensor> conv_direct(const graph::Node& node, const Tensor& input, const graph::Graph& g) {
  if (auto r = image(input); !r) return std::unexpected(r.error());
  const std::size_t C = input.shape[1], H = input.shape[2], W = input.shape[3];
  if (node.inputs.size() < 2 || g.weights.empty() || !g.weights.contains(node.inputs[1]))
    return shape_err("a Conv lost its weights");
  const graph::Weight& wt = g.weights.find(node.inputs[1])->second;
  const auto* wv = std::get_if<std::vector<float>>(&wt.data);
  if (!wv) return unsupported("non-float Conv weights");
  if (wt.dims.size() != 4) return unsupported("a Conv that is not 2-D");
  const std::uint64_t M = wt.dims[0], Cg = wt.dims[1], kH = wt.dims[2], kW = wt.dims[3];
  const std::int64_t group = node.integer("group").value_or(1);
  if (group <= 0) return shape_err("a bad Conv group");
  const auto G = static_cast<std::uint64_t>(group);
  // The division comes first so that G · Cg cannot wrap round and match C by accident.
  if (Cg > std::numeric_limits<std::uint64_t>::max() / G || G * Cg != C || M % G != 0 || kH < 1 || kW < 1)
    return shape_err("the Conv weights do not match its input");
  const std::vector<float>* bias = nullptr;
  if (node.inputs.size() > 2 && !node.inputs[2].empty()) {
    if (const auto it = g.weights.find(node.inputs[2]); it != g.weights.end()) {
      bias = std::get_if<std::vector<float>>(&it->second.data);
      if (!bias || bias->size() != M) return shape_err("the Conv bias does not match");
    }
  }
  TRY(st, pair(node, "strides", 1));
  TRY(pd, pads(node));
  const auto sH = static_cast<std::uint64_t>(st->first), sW = static_cast<std::uint64_t>(st->second);
  const auto pt = static_cast<std::uint64_t>(pd->top), pl = static_cast<std::uint64_t>(pd->left);
  const auto pb = static_cast<std::uint64_t>(pd->bottom), pr = static_cast<std::uint64_t>(pd->right);
  // Each subtraction is reached only when the test before it has shown that it cannot wrap, so PH
  // and PW below are true sums.
  if (pt > UINT64_MAX - H || pb > UINT64_MAX - H - pt || pl > UINT64_MAX - W || pr > UINT64_MAX - W - pl)
    return shape_err("Conv padding overflow");
  const std::uint64_t PH = H + pt + pb, PW = W + pl + pr;
  // The values are unsigned, so PH - kH would wrap to a huge output height without this test.
  if (PH < kH || PW < kW) return shape_err("the Conv kernel is larger than its input");
  // A height of 4 with padding 1 on both sides, a kernel of 3 and stride 1 gives (6 - 3) / 1 + 1 =
  // 4.
  const std::size_t OH = (PH - kH) / sH + 1, OW = (PW - kW) / sW + 1;
  TRY(out, bias ? Tensor::channels({1, static_cast<std::size_t>(M), OH, OW}, *bias)
                : Tensor::zeros({1, static_cast<std::size_t>(M), OH, OW}));
  // M is a multiple of G, so this is at least 1 whenever the loop over m runs, and m / per_group
  // is defined. With M = 4 and G = 2, filters 0 and 1 read group 0 and filters 2 and 3 group 1.
  const std::uint64_t per_group = M / G;
  const float* in = input.data.data();
  const std::uint64_t taps_per_channel = kH * kW;
  std::vector<Tap> taps;
  for (std::uint64_t m = 0; m < M; ++m) {
    float* o = out->data.data() + m * OH * OW;
    const std::uint64_t grp = m / per_group;
    // Checked once for each filter, before any of its rows, so that the loops below can index
    // weights and channels directly. The length test matters because the stored values need not
    // agree with the dimensions.
    for (std::uint64_t c = 0; c < Cg; ++c) {
      if (grp * Cg + c >= C) return shape_err("a Conv input channel is missing");
      if ((m * Cg + c + 1) * taps_per_channel > wv->size()) return shape_err("the Conv weights are too short");
    }
    for (std::size_t oy = 0; oy < OH; ++oy) {
      // The row's taps in the order channel, kernel row, kernel column, each
      // with the output columns whose input lies inside the plane.
      taps.clear();
      // Starts as the whole row and shrinks to the part shared by the ranges of all the taps
      // added.
      std::size_t inner_lo = 0, inner_hi = OW;
      for (std::uint64_t c = 0; c < Cg; ++c) {
        const std::uint64_t ch = grp * Cg + c, k0 = (m * Cg + c) * taps_per_channel;
        for (std::uint64_t t = 0; t < taps_per_channel; ++t) {
          const float w = (*wv)[k0 + t];
          // Leaving out a zero weight also keeps its range from narrowing the inner part.
          if (w == 0.0f) continue;
          const std::uint64_t ky = t / kW, kx = t % kW;
          const std::int64_t iy = static_cast<std::int64_t>(oy * sH + ky) - static_cast<std::int64_t>(pt);
          // Rows in the padding count as zeros and add nothing.
          if (iy < 0 || iy >= static_cast<std::int64_t>(H)) continue;
          // This tap lies to the right of the plane for every column. Letting it through would
          // make W - 1 + pl - kx wrap below.
          if (W + pl <= kx) continue;
          // The first column with ox · sW + kx ≥ pl, rounded up: pl = 1, kx = 0 and sW = 2 give (1
          // + 1) / 2 = 1.
          const std::size_t lo = pl > kx ? static_cast<std::size_t>((pl - kx + sW - 1) / sW) : 0;
          // One past the last column that still reads inside the row: with W = 4, pl = 1, kx = 2
          // and sW = 1 it is 3 / 1 + 1 - 1 = 3 after the limits are put in as (4 - 1 + 1 - 2) / 1
          // + 1, since column 3 would read index 4.
          const std::size_t hi = std::min<std::uint64_t>(OW, (W - 1 + pl - kx) / sW + 1);
          if (lo >= hi) continue;
          const auto at = static_cast<std::int64_t>(ch * H * W + static_cast<std::uint64_t>(iy) * W) +
                          static_cast<std::int64_t>(kx) - static_cast<std::int64_t>(pl);
          taps.push_back(Tap{at, w, lo, hi});
          inner_lo = std::max(inner_lo, lo);
          inner_hi = std::min(inner_hi, hi);
        }
      }
      // The whole row lies in the padding or has zero weights only, so it keeps its starting
      // value.
      if (taps.empty()) continue;
      // The taps may share no column at all. With W = 1, padding 2 on both sides and kW = 3, the
      // ranges are [2, 3), [1, 2) and [0, 1), which leaves inner_lo = 2 and inner_hi = 1; the
      // inner part is then made empty.
      if (inner_lo > inner_hi) inner_hi = inner_lo;
      accumulate_row(o + oy * OW, in, taps, OW, static_cast<std::size_t>(sW), inner_lo, inner_hi);
    }
  }
  return out;
}

NetResult<Tensor> max_pool(const graph::Node& node, const Tensor& x) {
  if (auto r = image(x); !r) return std::unexpected(r.error());
  TRY(k, pair(node, "kernel_shape", 1));
  TRY(s, pair(node, "strides", 1));
  TRY(p, pads(node));
  if (*p != Pads{}) return unsupported("a padded MaxPool");
  const std::size_t C = x.shape[1], H = x.shape[2], W = x.shape[3];
  const auto kH = static_cast<std::size_t>(k->first), kW = static_cast<std::size_t>(k->second);
  const auto sH = static_cast<std::size_t>(s->first), sW = static_cast<std::size_t>(s->second);
  if (H < kH || W < kW) return shape_err("the MaxPool window is larger than its input");
  // The division rounds down, so a window that does not fit completely is dropped: 5 rows with a
  // kernel and stride of 2 give 2 output rows, and the fifth is not read.
  const std::size_t OH = (H - kH) / sH + 1, OW = (W - kW) / sW + 1;
  TRY(out, Tensor::overwritten({1, C, OH, OW}));
  // Row by row: every output value of the row takes the window's values in
  // the order (window row, window column), the larger one replacing.
  for (std::size_t c = 0; c < C; ++c)
    for (std::size_t oy = 0; oy < OH; ++oy) {
      float* o = out->data.data() + (c * OH + oy) * OW;
      // Any finite value is larger, so the first one seen replaces it. It also gives every output
      // a defined value before it is compared.
      std::fill(o, o + OW, -std::numeric_limits<float>::infinity());
      for (std::size_t dy = 0; dy < kH; ++dy) {
        const float* row = x.data.data() + (c * H + oy * sH + dy) * W;
#if defined(__x86_64__)
        if (kW == 2 && sW == 2) {
          // Four outputs at a time: the even then the odd columns of eight
          // inputs (max keeps the old value unless the new one is larger).
          std::size_t ox = 0;
          for (; ox + 4 <= OW && 2 * ox + 8 <= W; ox += 4) {
            const __m128 a = _mm_loadu_ps(row + 2 * ox), b = _mm_loadu_ps(row + 2 * ox + 4);
            __m128 m = _mm_loadu_ps(o + ox);
            // The order of the operands matters: _mm_max_ps returns the second one if either is
            // NaN or both are zeros. With the old maximum second, this equals the plain `new > old
            // ? new : old`.
            m = _mm_max_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)), m);
            m = _mm_max_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)), m);
            _mm_storeu_ps(o + ox, m);
          }
          for (; ox < OW; ++ox)
            for (std::size_t dx = 0; dx < 2; ++dx) o[ox] = row[2 * ox + dx] > o[ox] ? row[2 * ox + dx] : o[ox];
          // Goes to the next window row, as both window columns have been taken.
          continue;
        }
#endif
        for (std::size_t dx = 0; dx < kW; ++dx) {
          const float* in = row + dx;
          if (sW == 1) {
            for (std::size_t ox = 0; ox < OW; ++ox) o[ox] = in[ox] > o[ox] ? in[ox] : o[ox];
          } else {
            for (std::size_t ox = 0; ox < OW; ++ox) o[ox] = in[ox * sW] > o[ox] ? in[ox * sW] : o[ox];
          }
        }
      }
    }
  return out;
}

// Enlarges by repeating values: output (y, x) takes input (y / s2, x / s3). The factors come from
// the constant at input 2, in the order batch, channels, height, width.
NetResult<Tensor> resize(const graph::Node& node, const Tensor& x, const graph::Graph& g) {
  if (auto r = image(x); !r) return std::unexpected(r.error());
  const std::vector<float>* scales = nullptr;
  if (node.inputs.size() >= 3 && !g.weights.empty())
    if (const auto it = g.weights.find(node.inputs[2]); it != g.weights.end())
      scales = std::get_if<std::vector<float>>(&it->second.data);
  if (!scales || scales->size() != 4) return unsupported("a Resize whose scales are not four floats");
  // Also false for NaN, as its comparisons fail. What passes converts to std::size_t exactly.
  auto whole = [](float v) { return v >= 1.0f && v <= 16.0f && std::floor(v) == v; };
  if (!whole((*scales)[3]) || !whole((*scales)[2]))
    return unsupported("a Resize by a scale that is not a whole number from 1 to 16");
  if ((*scales)[0] != 1.0f || (*scales)[1] != 1.0f) return unsupported("a Resize that scales channels");
  const auto s2 = static_cast<std::size_t>((*scales)[2]), s3 = static_cast<std::size_t>((*scales)[3]);
  const std::size_t C = x.shape[1], H = x.shape[2], W = x.shape[3];
  TRY(out, Tensor::overwritten({1, C, H * s2, W * s3}));
  const std::size_t OH = H * s2, OW = W * s3;
  // Each input row is widened once; the other s2 − 1 output rows are copies.
  for (std::size_t c = 0; c < C; ++c)
    for (std::size_t y = 0; y < H; ++y) {
      const float* in = x.data.data() + (c * H + y) * W;
      float* first = out->data.data() + (c * OH + y * s2) * OW;
      if (s3 == 1) {
        std::copy(in, in + W, first);
      } else if (s3 == 2) {
        for (std::size_t xx = 0; xx < W; ++xx) first[2 * xx] = first[2 * xx + 1] = in[xx];
      } else {
        // With s3 = 3, output columns 0 to 2 read input 0 and columns 3 to 5 read input 1.
        for (std::size_t xx = 0; xx < OW; ++xx) first[xx] = in[xx / s3];
      }
      for (std::size_t k = 1; k < s2; ++k) std::copy(first, first + OW, first + k * OW);
    }
  return out;
}

// Works out the new dimensions only; the values keep their order. A wanted 0 copies the input's
// dimension at the same position, and a single -1 is derived from the number of values.
NetResult<Tensor> reshape(const graph::Node& node, const Tensor& x, const graph::Graph& g) {
  const std::vector<std::int64_t>* want = nullptr;
  if (node.inputs.size() >= 2 && !g.weights.empty())
    if (const auto it = g.weights.find(node.inputs[1]); it != g.weights.end())
      want = std::get_if<std::vector<std::int64_t>>(&it->second.data);
  if (!want) return unsupported("a Reshape with a computed shape");
  std::vector<std::size_t> dims;
  std::optional<std::size_t> free;
  for (std::size_t i = 0; i < want->size(); ++i) {
    const std::int64_t v = (*want)[i];
    if (v == -1) {
      if (free) return shape_err("a bad Reshape dimension");
      free = i;
      // The 1 holds the place, so that positions still match and the product below is that of the
      // other dimensions.
      dims.push_back(1);
    } else if (v == 0) {
      if (i >= x.shape.size()) return shape_err("a Reshape copies a missing dimension");
      dims.push_back(x.shape[i]);
    } else if (v > 0) {
      dims.push_back(static_cast<std::size_t>(v));
    } else {
      return shape_err("a bad Reshape dimension");
    }
  }
  // For an input of shape {2, 3, 4} and a wanted {0, -1}, dims is {2, 1}, p is 2 and the free
  // dimension becomes 24 / 2 = 12.
  if (free) {
    std::size_t p = 1;
    bool overflow = false;
    for (const std::size_t d : dims) {
      if (d != 0 && p > std::numeric_limits<std::size_t>::max() / d) overflow = true;
      else p *= d;
    }
    if (!overflow && p != 0) {
      if (x.data.size() % p != 0) return shape_err("the Reshape does not divide evenly");
      dims[*free] = x.data.size() / p;
    }
  }
  return Tensor::make(std::move(dims), x.data);
}

// Output axis i is input axis perm[i]; without a `perm` the axes are reversed. The output is
// written in order while `at` follows the matching input position, so no index is computed from
// scratch.
NetResult<Tensor> transpose(const graph::Node& node, const Tensor& x) {
  const std::size_t rank = x.shape.size();
  std::vector<std::int64_t> perm;
  if (const auto p = node.ints("perm")) perm.assign(p->begin(), p->end());
  else
    for (std::size_t i = rank; i-- > 0;) perm.push_back(static_cast<std::int64_t>(i));
  // Must precede the loop below, which converts to unsigned.
  for (const std::int64_t v : perm)
    if (v < 0) return shape_err("a negative permutation");
  // A valid permutation names every axis exactly once: {0, 0} fails as a repeat, {0, 2} for rank 2
  // as out of range.
  std::vector<bool> seen(rank, false);
  bool ok = perm.size() == rank;
  for (const std::int64_t v : perm) {
    if (!ok) break;
    if (static_cast<std::uint64_t>(v) >= rank || seen[static_cast<std::size_t>(v)]) ok = false;
    else seen[static_cast<std::size_t>(v)] = true;
  }
  if (!ok) return shape_err("the Transpose permutation does not match the tensor");
  std::vector<std::size_t> stride(rank, 1), dims(rank), step(rank);
  // Distance between neighbours along each input axis: a shape of {2, 3, 4} gives {12, 4, 1}.
  for (std::size_t i = rank; i-- > 1;) stride[i - 1] = stride[i] * x.shape[i];
  for (std::size_t i = 0; i < rank; ++i) {
    dims[i] = x.shape[static_cast<std::size_t>(perm[i])];
    step[i] = stride[static_cast<std::size_t>(perm[i])];
  }
  TRY(out, Tensor::zeros(dims));
  std::vector<std::size_t> counter(rank, 0);
  std::size_t at = 0;
  for (std::size_t o = 0; o < out->data.size(); ++o) {
    out->data[o] = x.data[at];
    // Counts like an odometer, last axis first. For shape {2, 3} and perm {1, 0}, dims is {3, 2}
    // and step {1, 3}, so `at` runs through 0, 3, 1, 4, 2, 5.
    for (std::size_t i = rank; i-- > 0;) {
      if (++counter[i] < dims[i]) {
        at += step[i];
        break;
      }
      // The axis is at its end: take back the steps made along it, then carry into the axis before
      // it.
      at -= step[i] * (dims[i] - 1);
      counter[i] = 0;
    }
  }
  return out;
}

}  // namespace faces::net
