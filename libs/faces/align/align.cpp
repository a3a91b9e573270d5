#include "faces/align/align.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "faces/pixel.hpp"

namespace faces::align {

namespace {

// level: the nearest level of a mean, halves away from zero (sums are
// never negative; v − whole is exact).
// With `inverse` set, count is a power of two and sum · (1 / count) is
// exactly sum / count.
[[gnu::always_inline]] inline std::uint8_t level(float sum, float count, float inverse = 0) {
  const float v = std::clamp(inverse != 0 ? sum * inverse : sum / count, 0.0f, 255.0f);
  auto whole = static_cast<int>(v);
  if (v - static_cast<float>(whole) >= 0.5f) ++whole;
  return static_cast<std::uint8_t>(whole);
}


using i4 = std::int32_t __attribute__((vector_size(16)));

// levels: level() of the three lanes at once, by the same operations.
[[gnu::always_inline]] inline void levels(f4 sum, float count, float inverse, std::uint8_t* o) {
  f4 v = inverse != 0 ? sum * inverse : sum / count;
  v = v < 0.0f ? f4{} : v;
  v = v > 255.0f ? f4{} + 255.0f : v;
  i4 whole = __builtin_convertvector(v, i4);
  whole -= (v - __builtin_convertvector(whole, f4)) >= 0.5f;  // true is −1
  o[0] = static_cast<std::uint8_t>(whole[0]);
  o[1] = static_cast<std::uint8_t>(whole[1]);
  o[2] = static_cast<std::uint8_t>(whole[2]);
}

// Positions of the samples of the fast road: for column sample j of output
// column x, ax[j · width + x] = ia · X' and bx[j · width + x] = ib · X';
// for row sample i of the current row, cy[i] = ib · Y' and dy[i] = ia · Y'.
// A sample then lies at (ax + cy, dy − bx).
struct Samples {
  const float* ax;
  const float* bx;
  const float* cy;
  const float* dy;
};

// warp_pixel: one output pixel of the fast road, its three channels weighted
// at once.
template <int M>
[[gnu::always_inline]] inline void warp_pixel(const std::uint8_t* p, std::size_t stride, const Samples& s,
                                              std::size_t width, std::size_t x, float count, float inverse,
                                              std::uint8_t* o) {
  f4 sum = {0, 0, 0, 0};
  for (int i = 0; i < M; ++i) {
    for (int j = 0; j < M; ++j) {
      const std::size_t k = static_cast<std::size_t>(j) * width + x;
      const float u = s.ax[k] + s.cy[i];
      const float v = s.dy[i] - s.bx[k];
      // Both are positive and below the picture's size: truncation is
      // the floor.
      const std::int32_t x0 = static_cast<std::int32_t>(u), y0 = static_cast<std::int32_t>(v);
      const float fx = u - static_cast<float>(x0), fy = v - static_cast<float>(y0);
      const std::uint8_t* q = p + static_cast<std::size_t>(y0) * stride + 3 * static_cast<std::size_t>(x0);
      const float gx = 1 - fx, gy = 1 - fy;
      sum += (gx * pixel(q) + fx * pixel(q + 3)) * gy + (gx * pixel(q + stride) + fx * pixel(q + stride + 3)) * fy;
    }
  }
  levels(sum, count, inverse, o);
}

#if defined(__x86_64__)
const bool kHasAvx2 = __builtin_cpu_supports("avx2");

// quad: four 64-bit values as one register.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline __m256i quad(const std::uint64_t* q) {
  return _mm256_set_epi64x(static_cast<long long>(q[3]), static_cast<long long>(q[2]), static_cast<long long>(q[1]),
                           static_cast<long long>(q[0]));
}

// lows: the low halves of eight 64-bit values (lanes 0–3 in a, 4–7 in b),
// in lane order.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline __m256i lows(__m256i a, __m256i b) {
  const __m256 mixed = _mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), _MM_SHUFFLE(2, 0, 2, 0));
  return _mm256_permute4x64_epi64(_mm256_castps_si256(mixed), _MM_SHUFFLE(3, 1, 2, 0));
}

// warp_row_avx2: the fast road for eight output pixels at a time, lane l
// holding pixel x + l, each channel in a register of its own; the four
// neighbours of the eight samples are read as four-byte words (offsets
// within 2³¹ bytes; the reads reach one byte past the right neighbour). Every lane computes what warp_pixel computes, by the
// same operations in the same order. Returns how many pixels it did.
template <int M>
__attribute__((target("avx2"))) std::size_t warp_row_avx2(const std::uint8_t* p, std::size_t stride,
                                                           const Samples& s, std::size_t width, float count,
                                                           float inverse, std::uint8_t* o) {
  const __m256 one = _mm256_set1_ps(1.0f), half = _mm256_set1_ps(0.5f), top = _mm256_set1_ps(255.0f);
  const __m256 zero = _mm256_setzero_ps();
  const __m256i low = _mm256_set1_epi32(0xff), three = _mm256_set1_epi32(3);
  const __m256i rows = _mm256_set1_epi32(static_cast<std::int32_t>(stride));
  // Bytes 0–2, 4–6, 8–10 and 12–14 of each half: four pixels' channels.
  const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6, 8,
                                        9, 10, 12, 13, 14, -1, -1, -1, -1);
  std::size_t x = 0;
  for (; x + 8 <= width; x += 8, o += 24) {
    __m256 sum[3] = {zero, zero, zero};
    for (int i = 0; i < M; ++i) {
      const __m256 cy = _mm256_set1_ps(s.cy[i]), dy = _mm256_set1_ps(s.dy[i]);
      for (int j = 0; j < M; ++j) {
        const std::size_t k = static_cast<std::size_t>(j) * width + x;
        const __m256 u = _mm256_add_ps(_mm256_loadu_ps(s.ax + k), cy);
        const __m256 v = _mm256_sub_ps(dy, _mm256_loadu_ps(s.bx + k));
        const __m256i x0 = _mm256_cvttps_epi32(u), y0 = _mm256_cvttps_epi32(v);
        const __m256 fx = _mm256_sub_ps(u, _mm256_cvtepi32_ps(x0)), fy = _mm256_sub_ps(v, _mm256_cvtepi32_ps(y0));
        const __m256 gx = _mm256_sub_ps(one, fx), gy = _mm256_sub_ps(one, fy);
        const __m256i at = _mm256_add_epi32(_mm256_mullo_epi32(y0, rows), _mm256_mullo_epi32(x0, three));
        // Each sample's two neighbours in a row are one eight-byte read
        // (bytes 0–3 and 3–6): sixteen plain reads instead of four gathers,
        // which are slow on some AVX2 processors. The words are the same.
        alignas(32) std::int32_t offset[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(offset), at);
        std::uint64_t up[8], down[8];
        for (int l = 0; l < 8; ++l) {
          std::memcpy(&up[l], p + offset[l], 8);
          std::memcpy(&down[l], p + stride + offset[l], 8);
        }
        const __m256i u0 = quad(up), u1 = quad(up + 4), d0 = quad(down), d1 = quad(down + 4);
        const __m256i w00 = lows(u0, u1), w10 = lows(_mm256_srli_epi64(u0, 24), _mm256_srli_epi64(u1, 24));
        const __m256i w01 = lows(d0, d1), w11 = lows(_mm256_srli_epi64(d0, 24), _mm256_srli_epi64(d1, 24));
        for (int c = 0; c < 3; ++c) {
          const auto channel = [&](__m256i w) __attribute__((target("avx2"))) {
            return _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(w, 8 * c), low));
          };
          const __m256 upper = _mm256_mul_ps(
              _mm256_add_ps(_mm256_mul_ps(gx, channel(w00)), _mm256_mul_ps(fx, channel(w10))), gy);
          const __m256 lower = _mm256_mul_ps(
              _mm256_add_ps(_mm256_mul_ps(gx, channel(w01)), _mm256_mul_ps(fx, channel(w11))), fy);
          sum[c] = _mm256_add_ps(sum[c], _mm256_add_ps(upper, lower));
        }
      }
    }
    __m256i word = _mm256_setzero_si256();
    for (int c = 0; c < 3; ++c) {
      __m256 v = inverse != 0 ? _mm256_mul_ps(sum[c], _mm256_set1_ps(inverse))
                              : _mm256_div_ps(sum[c], _mm256_set1_ps(count));
      v = _mm256_max_ps(_mm256_min_ps(v, top), zero);
      __m256i whole = _mm256_cvttps_epi32(v);
      const __m256 up = _mm256_cmp_ps(_mm256_sub_ps(v, _mm256_cvtepi32_ps(whole)), half, _CMP_GE_OQ);
      whole = _mm256_sub_epi32(whole, _mm256_castps_si256(up));  // true is −1
      word = _mm256_or_si256(word, _mm256_slli_epi32(whole, 8 * c));
    }
    const __m256i packed = _mm256_shuffle_epi8(word, pack);
    // The first half's store reaches four bytes into the second's, which
    // the second then writes.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(packed));
    const __m128i high = _mm256_extracti128_si256(packed, 1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 12), high);
    const std::int32_t last = _mm_extract_epi32(high, 2);
    std::memcpy(o + 20, &last, sizeof last);
  }
  return x;
}
#endif

// warp_inside: the warp when every sample and its neighbours lie inside
// the picture. The products of the inverse transform with each column's
// and each row's sample offsets are made once; every sample then costs two
// additions for its position. Each value is computed by the same
// operations in the same order as the general road's, so the two give the
// same bytes.
template <int M>
void warp_inside(const std::uint8_t* p, std::size_t bytes, std::size_t stride, const Similarity& t, float ia,
                 float ib, const std::vector<float>& offsets, std::size_t width, std::size_t height, float inverse,
                 Bytes& out) {
  constexpr float count = static_cast<float>(M * M);
  std::vector<float> ax(width * M), bx(width * M);
  for (std::size_t x = 0; x < width; ++x) {
    for (int j = 0; j < M; ++j) {
      const float Xp = static_cast<float>(static_cast<std::int32_t>(x)) + offsets[static_cast<std::size_t>(j)] - t.tx;
      ax[static_cast<std::size_t>(j) * width + x] = ia * Xp;
      bx[static_cast<std::size_t>(j) * width + x] = ib * Xp;
    }
  }
#if defined(__x86_64__)
  const bool gather = kHasAvx2 && bytes + stride + 8 < (std::size_t{1} << 31);
#else
  (void)bytes;
#endif
  for (std::size_t y = 0; y < height; ++y) {
    float cy[M], dy[M];
    for (int i = 0; i < M; ++i) {
      const float Yp = static_cast<float>(static_cast<std::int32_t>(y)) + offsets[static_cast<std::size_t>(i)] - t.ty;
      cy[i] = ib * Yp;
      dy[i] = ia * Yp;
    }
    const Samples s{ax.data(), bx.data(), cy, dy};
    std::uint8_t* o = &out[3 * y * width];
    std::size_t x = 0;
#if defined(__x86_64__)
    if (gather) x = warp_row_avx2<M>(p, stride, s, width, count, inverse, o);
#endif
    for (; x < width; ++x) warp_pixel<M>(p, stride, s, width, x, count, inverse, o + 3 * x);
  }
}

}  // namespace

std::optional<Similarity> fit_similarity(std::span<const Point> src, std::span<const Point> dst) {
  if (src.size() != dst.size() || src.size() < 2) return std::nullopt;
  const auto n = static_cast<float>(src.size());
  float mx = 0, my = 0, ux = 0, uy = 0;
  for (std::size_t i = 0; i < src.size(); ++i) {
    mx += src[i].x;
    my += src[i].y;
    ux += dst[i].x;
    uy += dst[i].y;
  }
  mx /= n;
  my /= n;
  ux /= n;
  uy /= n;
  float A = 0, B = 0, S = 0;
  for (std::size_t i = 0; i < src.size(); ++i) {
    const float px = src[i].x - mx, py = src[i].y - my;
    const float qx = dst[i].x - ux, qy = dst[i].y - uy;
    A += px * qx + py * qy;
    B += px * qy - py * qx;
    S += px * px + py * py;
  }
  if (!std::isfinite(S) || !(S > 1e-9f)) return std::nullopt;
  Similarity t;
  t.a = A / S;
  t.b = B / S;
  t.tx = ux - (t.a * mx - t.b * my);
  t.ty = uy - (t.b * mx + t.a * my);
  if (!std::isfinite(t.a) || !std::isfinite(t.b) || !std::isfinite(t.tx) || !std::isfinite(t.ty)) return std::nullopt;
  return t;
}

std::optional<Bytes> align_to_template(const Picture& picture, std::span<const Point> landmarks, std::size_t width,
                                       std::size_t height) {
  std::array<Point, 5> target{};
  const float sx = static_cast<float>(width) / 112.0f, sy = static_cast<float>(height) / 112.0f;
  for (std::size_t i = 0; i < 5; ++i) target[i] = {kTemplate[i].x * sx, kTemplate[i].y * sy};
  const auto t = fit_similarity(landmarks, target);
  if (!t) return std::nullopt;
  const float s = std::sqrt(t->a * t->a + t->b * t->b);
  if (!std::isfinite(s) || s < 0.01f || s > 100.0f) return std::nullopt;
  return warp(picture, *t, width, height);
}

int supersampling(const Similarity& t) {
  const float s = std::sqrt(t.a * t.a + t.b * t.b);
  const float inv = 1.0f / s;
  if (!std::isfinite(inv)) return 1;
  return static_cast<int>(std::clamp(std::ceil(inv), 1.0f, 4.0f));
}

std::optional<Bytes> warp(const Picture& pic, const Similarity& t, std::size_t width, std::size_t height) {
  if (pic.width == 0 || pic.height == 0) return std::nullopt;
  const std::size_t limit = std::numeric_limits<std::size_t>::max();
  if (pic.width > limit / 3 / pic.height || 3 * pic.width * pic.height != pic.pixels.size()) return std::nullopt;
  if (width == 0 || height == 0 || width > 4096 || height > 4096) return std::nullopt;
  if (!std::isfinite(t.a) || !std::isfinite(t.b) || !std::isfinite(t.tx) || !std::isfinite(t.ty)) return std::nullopt;
  const int m = supersampling(t);
  const float d = t.a * t.a + t.b * t.b;
  if (!std::isfinite(d) || !(d > 1e-12f)) return std::nullopt;
  const auto W = static_cast<std::int64_t>(pic.width), H = static_cast<std::int64_t>(pic.height);
  const std::uint8_t* p = pic.pixels.data();
  const std::size_t stride = pic.width * 3;
  // Positions far outside the picture are held within a range whose
  // neighbours all clamp to the same edge pixels.
  const float big = 1e9f;
  const float fm = static_cast<float>(m), count = fm * fm;
  const float inverse = m == 3 ? 0.0f : 1.0f / count;  // 1, 1/4 and 1/16 are exact
  // floor of a value within ±1e9.
  const auto floor_of = [](float v) {
    auto i = static_cast<std::int64_t>(v);
    if (static_cast<float>(i) > v) --i;
    return i;
  };
  // The inverse transform, its coefficients divided by d once.
  const float ia = t.a / d, ib = t.b / d;
  std::vector<float> offsets(static_cast<std::size_t>(m));
  for (int k = 0; k < m; ++k) offsets[static_cast<std::size_t>(k)] = (static_cast<float>(k) + 0.5f) / fm - 0.5f;
  Bytes out(width * height * 3);
  // When every sample of the output lands inside the picture with its right
  // and lower neighbours (and one pixel more on the right, which the
  // eight-byte reads of warp_inside touch), no position needs clamping (the map is affine, so
  // the outermost samples are at the output's corners): the same sums,
  // without the edge handling.
  const auto inside = [&] {
    for (const float y : {offsets.front(), static_cast<float>(height - 1) + offsets.back()}) {
      for (const float x : {offsets.front(), static_cast<float>(width - 1) + offsets.back()}) {
        const float Xp = x - t.tx, Yp = y - t.ty;
        const float u = ia * Xp + ib * Yp, v = ia * Yp - ib * Xp;
        // A margin for rounding between the corners and the samples.
        if (!(u >= 0.01f && v >= 0.01f && u < static_cast<float>(W - 2) - 0.01f && v < static_cast<float>(H - 1) - 0.01f))
          return false;
      }
    }
    return true;
  };
  if (W >= 3 && H >= 2 && W < (std::int64_t{1} << 31) && H < (std::int64_t{1} << 31) && inside()) {
    switch (m) {
      case 1: warp_inside<1>(p, pic.pixels.size(), stride, t, ia, ib, offsets, width, height, inverse, out); break;
      case 2: warp_inside<2>(p, pic.pixels.size(), stride, t, ia, ib, offsets, width, height, inverse, out); break;
      case 3: warp_inside<3>(p, pic.pixels.size(), stride, t, ia, ib, offsets, width, height, 0.0f, out); break;
      default: warp_inside<4>(p, pic.pixels.size(), stride, t, ia, ib, offsets, width, height, inverse, out); break;
    }
    return out;
  }
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      float sum0 = 0, sum1 = 0, sum2 = 0;
      for (int i = 0; i < m; ++i) {
        const float Yp = static_cast<float>(y) + offsets[static_cast<std::size_t>(i)] - t.ty;
        for (int j = 0; j < m; ++j) {
          const float Xp = static_cast<float>(x) + offsets[static_cast<std::size_t>(j)] - t.tx;
          const float u = std::clamp(ia * Xp + ib * Yp, -big, big);
          const float v = std::clamp(ia * Yp - ib * Xp, -big, big);
          const std::int64_t x0 = floor_of(u), y0 = floor_of(v);
          const float fx = u - static_cast<float>(x0), fy = v - static_cast<float>(y0);
          const std::int64_t xa = std::clamp<std::int64_t>(x0, 0, W - 1), xb = std::clamp<std::int64_t>(x0 + 1, 0, W - 1);
          const std::int64_t ya = std::clamp<std::int64_t>(y0, 0, H - 1), yb = std::clamp<std::int64_t>(y0 + 1, 0, H - 1);
          const std::uint8_t* r0 = p + static_cast<std::size_t>(ya) * stride;
          const std::uint8_t* r1 = p + static_cast<std::size_t>(yb) * stride;
          const std::uint8_t *p00 = r0 + 3 * xa, *p10 = r0 + 3 * xb, *p01 = r1 + 3 * xa, *p11 = r1 + 3 * xb;
          const float gx = 1 - fx, gy = 1 - fy;
          sum0 += (gx * p00[0] + fx * p10[0]) * gy + (gx * p01[0] + fx * p11[0]) * fy;
          sum1 += (gx * p00[1] + fx * p10[1]) * gy + (gx * p01[1] + fx * p11[1]) * fy;
          sum2 += (gx * p00[2] + fx * p10[2]) * gy + (gx * p01[2] + fx * p11[2]) * fy;
        }
      }
      std::uint8_t* o = &out[3 * (y * width + x)];
      o[0] = level(sum0, count);
      o[1] = level(sum1, count);
      o[2] = level(sum2, count);
    }
  }
  return out;
}

std::optional<Bytes> crop_box(const Picture& picture, std::size_t width, std::size_t height, float x0, float y0,
                              float x1, float y1, float enlargement) {
  for (const float v : {x0, y0, x1, y1, enlargement})
    if (!std::isfinite(v)) return std::nullopt;
  const float side = enlargement * std::max(std::fabs(x1 - x0), std::fabs(y1 - y0));
  if (!std::isfinite(side) || !(side >= 2.0f)) return std::nullopt;
  const float r = static_cast<float>(std::min(width, height)) / side;
  const Similarity t{r, 0.0f, static_cast<float>(width) / 2 - r * (x0 + x1) / 2,
                     static_cast<float>(height) / 2 - r * (y0 + y1) / 2};
  return warp(picture, t, width, height);
}

}  // namespace faces::align
