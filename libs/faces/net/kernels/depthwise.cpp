// The depthwise convolution: each output plane in one pass over a padded
// copy of its input plane (split into the column phases of its stride and
// kept in the first- or second-level cache), the finish applied and the
// values checked as they are stored. (Read where it lies, with the border
// columns one by one, stride 1 took 1.1 to 2 times as long.)
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/simd.hpp"
#include "faces/net/kernels/kernels.hpp"

namespace faces::net::kernels {

namespace {

// Values after each column phase (and after the padded line) that the
// last vector of a row may read past its end; they hold 0.
constexpr std::size_t kDwSlack = 32;

// DwPlane: where a padded input plane lies in the scratch. Phase p holds
// the padded columns p, p + s, p + 2s, … (s the stride across), `pitch`
// values a row, PH rows, then kDwSlack values; output (oy, ox) reads tap
// (r, c) at phase c % s, row oy · sH + r, column ox + c / s.
struct DwPlane {
  std::size_t pitch = 0, phase = 0;
};

// DwChannel: one output plane's taps and finish: tap t reads the value
// offsets[t] after an output's own place in `in`.
struct DwChannel {
  const float* in = nullptr;
  float* out = nullptr;
  const std::ptrdiff_t* offsets = nullptr;
  const float* weights = nullptr;
  std::size_t taps = 0;
  float bias = 0, scale = 1, shift = 0, slope = 1;
  bool scaled = false, sloped = false, relu = false;
};

// DwTile: R output rows of N vectors of eight: where the first reads
// (from `in`) and the rows' reads apart, where the first writes (from
// `out`) and the rows' writes apart, and the lanes of each row's last
// vector that are outputs (the others are computed and dropped).
struct DwTile {
  std::ptrdiff_t in, in_step;
  std::size_t out, out_step, lanes;
};

// dw_finished: a sum through the channel's finish; `bad` is set when the
// value before the Relu is not finite.
inline float dw_finished(const DwChannel& ch, float acc, bool& bad) {
  if (ch.scaled) acc = acc * ch.scale + ch.shift;
  if (ch.sloped && acc < 0) acc = acc * ch.slope;
  if (!std::isfinite(acc)) bad = true;
  if (ch.relu) acc = acc > 0.0f ? acc : 0.0f;
  return acc;
}

// dw_tile_plain: a tile's values one by one, as the vector form computes
// each lane.
void dw_tile_plain(const DwChannel& ch, const DwTile& t, std::size_t rows, std::size_t vectors, bool& bad) {
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t q = 0; q < (vectors - 1) * 8 + t.lanes; ++q) {
      float acc = ch.bias;
      const std::ptrdiff_t at = t.in + static_cast<std::ptrdiff_t>(r) * t.in_step + static_cast<std::ptrdiff_t>(q);
      for (std::size_t k = 0; k < ch.taps; ++k) acc = acc + ch.weights[k] * ch.in[at + ch.offsets[k]];
      ch.out[t.out + r * t.out_step + q] = dw_finished(ch, acc, bad);
    }
}

#if defined(__x86_64__)
// dw_tile: R × N vectors' sums side by side (each in the order of the
// taps), so that the adds' latency is hidden. A last vector of fewer lanes
// is stored through a copy (a masked store is slow on some processors).
template <std::size_t R, std::size_t N>
__attribute__((target("avx2"))) void dw_tile(const DwChannel& ch, const DwTile& t, __m256i& bad) {
  __m256 acc[R][N];
#pragma GCC unroll 6
  for (std::size_t r = 0; r < R; ++r)
#pragma GCC unroll 6
    for (std::size_t j = 0; j < N; ++j) acc[r][j] = _mm256_set1_ps(ch.bias);
  for (std::size_t k = 0; k < ch.taps; ++k) {
    const __m256 w = _mm256_set1_ps(ch.weights[k]);
    const std::ptrdiff_t at = ch.offsets[k] + t.in;
#pragma GCC unroll 6
    for (std::size_t r = 0; r < R; ++r)
#pragma GCC unroll 6
      for (std::size_t j = 0; j < N; ++j) {
        const float* from = ch.in + (at + static_cast<std::ptrdiff_t>(r) * t.in_step + static_cast<std::ptrdiff_t>(8 * j));
        acc[r][j] = _mm256_add_ps(acc[r][j], _mm256_mul_ps(w, _mm256_loadu_ps(from)));
      }
  }
  const __m256i exponent = _mm256_set1_epi32(0x7F800000);
  const __m256 zero = _mm256_setzero_ps();
  const __m256i last =
      _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(t.lanes)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
#pragma GCC unroll 6
  for (std::size_t r = 0; r < R; ++r)
#pragma GCC unroll 6
    for (std::size_t j = 0; j < N; ++j) {
      __m256 v = acc[r][j];
      if (ch.scaled) v = _mm256_add_ps(_mm256_mul_ps(v, _mm256_set1_ps(ch.scale)), _mm256_set1_ps(ch.shift));
      if (ch.sloped)
        v = _mm256_blendv_ps(v, _mm256_mul_ps(v, _mm256_set1_ps(ch.slope)), _mm256_cmp_ps(v, zero, _CMP_LT_OQ));
      const bool whole = j + 1 < N || t.lanes == 8;
      __m256i odd = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_castps_si256(v), exponent), exponent);
      if (!whole) odd = _mm256_and_si256(odd, last);
      bad = _mm256_or_si256(bad, odd);
      if (ch.relu) v = _mm256_max_ps(v, zero);
      float* to = ch.out + t.out + r * t.out_step + 8 * j;
      if (whole) {
        _mm256_storeu_ps(to, v);
      } else {
        alignas(32) float lane[8];
        _mm256_store_ps(lane, v);
        std::copy(lane, lane + t.lanes, to);
      }
    }
}

using DwTileFn = void (*)(const DwChannel&, const DwTile&, __m256i&);

// kDwTiles[R − 1][N − 1]: the tile of R rows of N vectors (R · N ≤ 6).
constexpr DwTileFn kDwTiles[6][6] = {
    {dw_tile<1, 1>, dw_tile<1, 2>, dw_tile<1, 3>, dw_tile<1, 4>, dw_tile<1, 5>, dw_tile<1, 6>},
    {dw_tile<2, 1>, dw_tile<2, 2>, dw_tile<2, 3>, nullptr, nullptr, nullptr},
    {dw_tile<3, 1>, dw_tile<3, 2>, nullptr, nullptr, nullptr, nullptr},
    {dw_tile<4, 1>, nullptr, nullptr, nullptr, nullptr, nullptr},
    {dw_tile<5, 1>, nullptr, nullptr, nullptr, nullptr, nullptr},
    {dw_tile<6, 1>, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// dw_split_avx2: the even and odd values of `line` (2 · n of them, and 16
// readable after) into `even` and `odd`, eight at a time (up to seven
// values past n written).
__attribute__((target("avx2"))) void dw_split_avx2(const float* line, std::size_t n, float* even, float* odd) {
  for (std::size_t j = 0; j < n; j += 8) {
    const __m256 a = _mm256_loadu_ps(line + 2 * j), b = _mm256_loadu_ps(line + 2 * j + 8);
    const __m256 e = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 o = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    _mm256_storeu_ps(even + j, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(e), _MM_SHUFFLE(3, 1, 2, 0))));
    _mm256_storeu_ps(odd + j, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(o), _MM_SHUFFLE(3, 1, 2, 0))));
  }
}
#endif

// dw_walk: the tiles of one output plane (OH × OW, the rows `row_in`
// apart in the phases) given to `tile(t, rows, vectors)`: rows of at least
// six vectors in pieces of three to six, narrower rows several at a time.
// Before each row of tiles the next `ahead` bytes of `next` (the next
// input plane, up to `next_end`) are asked into the cache.
template <class F>
void dw_walk(std::size_t OH, std::size_t OW, std::size_t row_in, const char* next, const char* next_end,
             std::size_t ahead, F&& tile) {
  const std::size_t count = (OW + 7) / 8, tail = OW - (count - 1) * 8;
  const std::size_t pieces = (count + 5) / 6;  // tiles a row (1 when it is narrower)
  const std::size_t R = count >= 6 ? 1 : 6 / count;
  for (std::size_t oy = 0; oy < OH; oy += R) {
    for (const char* e = std::min(next + ahead, next_end); next < e; next += 64) __builtin_prefetch(next);
    const std::size_t rows = std::min(R, OH - oy);
    for (std::size_t p = 0, v0 = 0; p < pieces; ++p) {
      const std::size_t n = count / pieces + (p < count % pieces);
      tile(DwTile{static_cast<std::ptrdiff_t>(oy * row_in + v0 * 8), static_cast<std::ptrdiff_t>(row_in),
                  oy * OW + v0 * 8, OW, v0 + n == count ? tail : 8},
           rows, n);
      v0 += n;
    }
  }
}

// dw_rows_in: the rows of tiles dw_walk makes at once for OW outputs a row.
inline std::size_t dw_rows_in(std::size_t OW) {
  const std::size_t count = (OW + 7) / 8;
  return count >= 6 ? 1 : 6 / count;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void dw_plane_avx2(const DwChannel& ch, std::size_t OH, std::size_t OW,
                                                   std::size_t row_in, const char* next, const char* next_end,
                                                   std::size_t ahead, bool& flag) {
  __m256i bad = _mm256_setzero_si256();
  dw_walk(OH, OW, row_in, next, next_end, ahead,
          [&](const DwTile& t, std::size_t rows, std::size_t n) { kDwTiles[rows - 1][n - 1](ch, t, bad); });
  if (!_mm256_testz_si256(bad, bad)) flag = true;
}
#endif

// dw_plane: every output of one plane, on eight lanes or one by one.
void dw_plane(const DwChannel& ch, std::size_t OH, std::size_t OW, std::size_t row_in, bool vectors, bool& flag,
              const char* next, const char* next_end, std::size_t ahead) {
#if defined(__x86_64__)
  if (vectors) {
    dw_plane_avx2(ch, OH, OW, row_in, next, next_end, ahead, flag);
    return;
  }
#endif
  (void)vectors;
  dw_walk(OH, OW, row_in, next, next_end, ahead,
          [&](const DwTile& t, std::size_t rows, std::size_t n) { dw_tile_plain(ch, t, rows, n, flag); });
}

// dw_fill_plain: input plane `src` (H × W) padded into its phases at
// `dst`, with `line` (sW · pitch + kDwSlack values) for one padded row.
void dw_fill_plain(const float* src, std::size_t H, std::size_t W, std::size_t top, std::size_t left, std::size_t PH,
                   std::size_t sW, const DwPlane& p, float* dst, float* line) {
  for (std::size_t y = 0; y < PH; ++y) {
    if (y < top || y - top >= H) {
      for (std::size_t ph = 0; ph < sW; ++ph) std::fill_n(dst + ph * p.phase + y * p.pitch, p.pitch, 0.0f);
      continue;
    }
    const float* row = src + (y - top) * W;
    float* d = sW == 1 ? dst + y * p.pitch : line;
    std::fill_n(d, left, 0.0f);
    std::copy(row, row + W, d + left);
    std::fill(d + left + W, d + sW * p.pitch, 0.0f);
    if (sW == 1) continue;
    for (std::size_t ph = 0; ph < sW; ++ph)
      for (std::size_t j = 0; j < p.pitch; ++j) dst[ph * p.phase + y * p.pitch + j] = line[j * sW + ph];
  }
  for (std::size_t ph = 0; ph < sW; ++ph) std::fill_n(dst + ph * p.phase + PH * p.pitch, kDwSlack, 0.0f);
}

#if defined(__x86_64__)
// dw_fill_avx2: dw_fill_plain for strides 1 and 2 across, eight values at
// a time. Rows are written in order: what a row writes past its end (up
// to seven values) the next one writes again, the last one's lands in the
// slack, zeroed at the end.
__attribute__((target("avx2"))) void dw_fill_avx2(const float* src, std::size_t H, std::size_t W, std::size_t top,
                                                  std::size_t left, std::size_t PH, std::size_t sW, const DwPlane& p,
                                                  float* dst, float* line) {
  const __m256 zero = _mm256_setzero_ps();
  const std::size_t whole = W / 8 * 8;
  const __m256i rest =
      _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(W - whole)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  const std::size_t width = sW * p.pitch;  // values of a padded row
  for (std::size_t y = 0; y < PH; ++y) {
    if (y < top || y - top >= H) {
      for (std::size_t ph = 0; ph < sW; ++ph)
        for (std::size_t x = 0; x < p.pitch; x += 8) _mm256_storeu_ps(dst + ph * p.phase + y * p.pitch + x, zero);
      continue;
    }
    const float* row = src + (y - top) * W;
    float* d = sW == 1 ? dst + y * p.pitch : line;
    // Zeros, the row over them (its last values by a masked load, the
    // lanes past it 0), zeros after it.
    for (std::size_t x = 0; x < left; x += 8) _mm256_storeu_ps(d + x, zero);
    for (std::size_t x = 0; x < whole; x += 8) _mm256_storeu_ps(d + left + x, _mm256_loadu_ps(row + x));
    if (whole < W) _mm256_storeu_ps(d + left + whole, _mm256_maskload_ps(row + whole, rest));
    for (std::size_t x = left + (whole < W ? whole + 8 : W); x < width; x += 8) _mm256_storeu_ps(d + x, zero);
    if (sW == 1) continue;
    dw_split_avx2(line, p.pitch, dst + y * p.pitch, dst + p.phase + y * p.pitch);
  }
  for (std::size_t ph = 0; ph < sW; ++ph)
    for (std::size_t x = 0; x < kDwSlack; x += 8) _mm256_storeu_ps(dst + ph * p.phase + PH * p.pitch + x, zero);
}
#endif

// dw_fill: the plane padded into its phases, on eight lanes where they
// serve.
void dw_fill(const float* src, std::size_t H, std::size_t W, std::size_t top, std::size_t left, std::size_t PH,
             std::size_t sW, const DwPlane& p, float* dst, float* line, bool vectors) {
#if defined(__x86_64__)
  if (vectors && sW <= 2) {
    dw_fill_avx2(src, H, W, top, left, PH, sW, p, dst, line);
    return;
  }
#endif
  (void)vectors;
  dw_fill_plain(src, H, W, top, left, PH, sW, p, dst, line);
}

}  // namespace

#define DW_TRY(var, expr)                                          \
  auto var = (expr);                                               \
  if (!var) return std::unexpected(std::move(var).error())

NetResult<Tensor> depthwise(const graph::Node& node, const Tensor& x, const graph::Graph& g, Scratch& scratch,
                            const Finish& finish, bool* finite) {
  if (x.shape.size() != 4 || x.shape[0] != 1)
    return unsupported("a tensor of shape " + dims_text(x.shape) + " (only [1, channels, height, width])");
  const std::size_t C = x.shape[1], H = x.shape[2], W = x.shape[3];
  DW_TRY(wt, shape::weight(node, g, 1));
  const auto* wv = std::get_if<std::vector<float>>(&(*wt)->data);
  if (!wv) return unsupported("non-float Conv weights");
  if ((*wt)->dims.size() != 4) return unsupported("a Conv that is not 2-D");
  const std::uint64_t M = (*wt)->dims[0], Cg = (*wt)->dims[1], kH = (*wt)->dims[2], kW = (*wt)->dims[3];
  const std::int64_t group = node.integer("group").value_or(1);
  if (group <= 0) return shape_err("a bad Conv group");
  const auto G = static_cast<std::uint64_t>(group);
  if (Cg != 1 || G != C || M == 0 || M % G != 0 || kH < 1 || kW < 1)
    return shape_err("the Conv weights do not match its input");
  constexpr std::size_t kSide = std::size_t{1} << 24;  // keeps every offset below far from overflowing
  if (kH > kSide || kW > kSide || wv->size() % (kH * kW) != 0 || wv->size() / (kH * kW) != M)
    return shape_err("the Conv weights are too short");
  if (x.data.size() != C * H * W) return shape_err("a Conv input channel is missing");
  const std::vector<float>* bias = nullptr;
  if (node.inputs.size() > 2 && !node.inputs[2].empty()) {
    if (const auto it = g.weights.find(node.inputs[2]); it != g.weights.end()) {
      bias = std::get_if<std::vector<float>>(&it->second.data);
      if (!bias || bias->size() != M) return shape_err("the Conv bias does not match");
    }
  }
  if ((!finish.scale.empty() && (finish.scale.size() != M || finish.shift.size() != M)) ||
      (!finish.slope.empty() && finish.slope.size() != M))
    return shape_err("a folded finish does not match the convolution's channels");
  DW_TRY(st, pair(node, "strides", 1));
  DW_TRY(pd, pads(node));
  const auto sH = static_cast<std::size_t>(st->first), sW = static_cast<std::size_t>(st->second);
  const auto top = static_cast<std::size_t>(pd->top), left = static_cast<std::size_t>(pd->left);
  const auto bottom = static_cast<std::size_t>(pd->bottom), right = static_cast<std::size_t>(pd->right);
  if (H > kSide || W > kSide || top > kSide || left > kSide || bottom > kSide || right > kSide || sH > kSide ||
      sW > kSide)
    return shape_err("Conv padding overflow");
  const std::size_t PH = H + top + bottom, PW = W + left + right;
  if (PH < kH || PW < kW) return shape_err("the Conv kernel is larger than its input");
  const std::size_t OH = (PH - kH) / sH + 1, OW = (PW - kW) / sW + 1;
  DW_TRY(out, Tensor::overwritten({1, static_cast<std::size_t>(M), OH, OW}));
  const std::size_t taps = kH * kW, per_group = M / G;
  const bool vectors = base::simd::form() != base::simd::Form::Scalar;
  DwPlane plane;
  plane.pitch = (PW + sW - 1) / sW;
  if (plane.pitch > kMaxScratch / PH) return shape_err("convolution scratch exceeds the limit");
  plane.phase = PH * plane.pitch + kDwSlack;
  if (sW > kMaxScratch / plane.phase || sW * plane.phase > kMaxScratch - 2 * (sW * plane.pitch + kDwSlack))
    return shape_err("convolution scratch exceeds the limit");
  DW_TRY(buffer, storage(scratch.planes, sW * plane.phase + sW * plane.pitch + kDwSlack));
  float* phases = buffer->data();
  float* line = phases + sW * plane.phase;
  std::vector<std::ptrdiff_t> offsets(taps);
  for (std::size_t r = 0; r < kH; ++r)
    for (std::size_t c = 0; c < kW; ++c)
      offsets[r * kW + c] = static_cast<std::ptrdiff_t>((c % sW) * plane.phase + r * plane.pitch + c / sW);
  bool bad = false;
  std::size_t filled = SIZE_MAX;
  for (std::size_t m = 0; m < M; ++m) {
    const std::size_t ch = m / per_group;
    DwChannel k;
    k.out = out->data.data() + m * OH * OW;
    k.bias = bias ? (*bias)[m] : 0.0f;
    k.scaled = !finish.scale.empty();
    if (k.scaled) k.scale = finish.scale[m], k.shift = finish.shift[m];
    k.sloped = !finish.slope.empty();
    if (k.sloped) k.slope = finish.slope[m];
    k.relu = finish.relu;
    if (ch != filled) {
      dw_fill(x.data.data() + ch * H * W, H, W, top, left, PH, sW, plane, phases, line, vectors);
      filled = ch;
    }
    k.in = phases;
    k.offsets = offsets.data();
    k.weights = wv->data() + m * taps;
    k.taps = taps;
    // The next input plane is brought into the cache while this one is
    // computed.
    const char* next = nullptr;
    std::size_t ahead = 0;
    if (m + 1 < M && (m + 1) / per_group != ch) {
      next = reinterpret_cast<const char*>(x.data.data() + (ch + 1) * H * W);
      const std::size_t rows = dw_rows_in(OW);
      ahead = (H * W * sizeof(float) / ((OH + rows - 1) / rows) + 63) / 64 * 64;
    }
    dw_plane(k, OH, OW, sH * plane.pitch, vectors, bad, next, next + (next ? H * W * sizeof(float) : 0), ahead);
  }
  if (finite) *finite = !bad;
  return out;
}

#undef DW_TRY

}  // namespace faces::net::kernels
