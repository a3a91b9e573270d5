#include "raw/highlight.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include <immintrin.h>

#include "base/parallel.hpp"

namespace raw::highlight {

namespace {

// pulled_mean: the mean of the up to 2 × 2 finer samples under coarse sample
// (x, y) of a W × H grid read by `at(xx, yy)`, summed in row order.
template <std::size_t N, class At>
std::array<float, N> pulled_mean(const At& at, std::size_t W, std::size_t H, std::size_t x, std::size_t y) {
  std::array<float, N> sum{};
  float n = 0.0f;
  for (std::size_t yy = 2 * y; yy < std::min(2 * y + 2, H); ++yy)
    for (std::size_t xx = 2 * x; xx < std::min(2 * x + 2, W); ++xx) {
      const auto& v = at(xx, yy);
      for (std::size_t k = 0; k < N; ++k) sum[k] += v[k];
      n += 1.0f;
    }
  for (std::size_t k = 0; k < N; ++k) sum[k] /= n;
  return sum;
}

constexpr float kEdgeLo = 1.1095694f;  // 2^0.15
constexpr float kEdgeHi = 1.319508f;   // 2^0.4
// The divisors of the source and rim weights, computed in single precision.
constexpr float kSourceSpan = 0.6f - 0.25f;
constexpr float kRimSpan = 1.0f - 0.85f;
static_assert(kSourceSpan == 0.35000002f && kRimSpan == 0.14999998f);

// parallel_rows runs body(row) for rows 0..n-1 on the pool.
template <class F>
void parallel_rows(std::size_t n, F&& body) {
  base::parallel_for(n, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) body(r);
  });
}

// The clip test of one pixel: channel c at or above frac, or (Masked) its
// mask bit set.
template <bool Masked>
struct ClipTest {
  float frac;
  std::span<const std::uint8_t> mask;
  static constexpr bool masked = Masked;

  Flags operator()(std::size_t index, const Rgb& p) const {
    Flags f{p[0] >= frac, p[1] >= frac, p[2] >= frac};
    if constexpr (Masked) {
      const std::uint8_t m = index < mask.size() ? mask[index] : 0;
      for (std::size_t c = 0; c < 3; ++c) f[c] = f[c] || ((m >> c) & 1u) != 0;
    }
    return f;
  }
  bool any(std::size_t index, const Rgb& p) const {
    if constexpr (!Masked) return (p[0] >= frac) | (p[1] >= frac) | (p[2] >= frac);
    const Flags f = (*this)(index, p);
    return f[0] || f[1] || f[2];
  }
};

Rgb balanced(const Rgb& p, const std::array<float, 3>& wb) { return {wb[0] * p[0], wb[1] * p[1], wb[2] * p[2]}; }

float max3(const Rgb& v) { return std::max({v[0], v[1], v[2]}); }

// What the per-pixel pass needs besides the pyramids.
struct Blend {
  std::array<float, 3> wb;
  Rgb n;      // neutral
  Rgb nhat;   // its chromaticity
  float S;    // n_r + n_g + n_b
  float T;    // ceiling
  float frac;
};

Rgb lerp3(const Rgb& a, const Rgb& b, float t) {
  return {a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1]), a[2] + t * (b[2] - a[2])};
}

// The estimates of one clipped pixel blended and written back (camera RGB).
Rgb rebuild_pixel(const Rgb& p, const Flags& clipped, const Level<3>& chroma, const Level<4>* rim, std::size_t x,
                  std::size_t y, const Blend& b) {
  const Rgb q = balanced(p, b.wb);
  const float frac = b.frac;

  // 1. Chroma estimate and its confidence.
  const auto cs = sample(chroma, x, y, 2.0f);
  const Rgb k{cs[0], 1.0f - cs[0] - cs[1], cs[1]};
  float w = cs[2];
  w = w < 0.0f ? 0.0f : w > 1.0f ? 1.0f : w;
  if (std::isnan(w)) w = 0.0f;

  // 2. Rim colour.
  Rgb rho{0.0f, 0.0f, 0.0f};
  float P = 0.0f;
  if (rim) {
    const auto rs = sample(*rim, x, y, 4.0f);
    rho = {rs[0], rs[1], rs[2]};
    P = rho[0] + rho[1] + rho[2];
  }
  const bool rim_colour = rim && P > 0.000001f;

  // 3. Trust in the chroma estimate.
  float wt = 0.0f;
  if (w > 0.0f) {
    float D = contradiction(p, q, clipped, k, frac);
    if (D > 0.15f) {
      float A = 0.0f;
      if (rim_colour) {
        Rgb kappa, sigma;
        for (std::size_t c = 0; c < 3; ++c) {
          kappa[c] = std::max(k[c], 0.000001f);
          sigma[c] = std::max(rho[c] / P, 0.000001f);
        }
        A = std::max({std::fabs(std::log2((kappa[1] / kappa[0]) / (sigma[1] / sigma[0]))),
                      std::fabs(std::log2((kappa[2] / kappa[0]) / (sigma[2] / sigma[0]))),
                      std::fabs(std::log2((kappa[2] / kappa[1]) / (sigma[2] / sigma[1])))});
      }
      D = std::min(D, A);
    }
    wt = w * (1.0f - smoothstep((D - 0.15f) * 4.0f));
  }

  // 4. Rim estimate.
  std::optional<Rgb> er;
  float beta = 1.0f;
  if (rim) {
    float emax = 1.0f;
    for (std::size_t c = 0; c < 3; ++c) {
      const float u = std::max(q[c], 1e-12f);
      const float v = std::max(rho[c], 1e-12f);
      float e;
      if (u >= v) {
        e = u / v;
      } else if (clipped[c]) {
        e = 1.0f;
      } else {
        const float s = smoothstep((p[c] / frac - 0.75f) * 4.0f);
        e = s == 0.0f ? v / u : s == 1.0f ? 1.0f : std::pow(v / u, 1.0f - s);
      }
      emax = std::max(emax, e);
    }
    const float J = std::log2(emax);
    if (rim_colour) {
      beta = smoothstep((std::min(J, 64.0f) - 0.03f) / 0.2f);
      if (beta < 1.0f) er = rebuild(p, q, clipped, Rgb{rho[0] / P, rho[1] / P, rho[2] / P}, frac, b.T);
    }
  }

  // 5. Chroma result.
  std::optional<Rgb> e0;
  if (wt > 0.0f) {
    if (auto r = rebuild(p, q, clipped, k, frac, b.T)) e0 = er ? lerp3(*er, *r, beta) : *r;
  }

  // 6. and 7. Neutral result and the blend.
  std::optional<Rgb> result;
  if (wt < 1.0f) {
    if (auto en = rebuild(p, q, clipped, b.nhat, frac, b.T)) {
      const Rgb enp = er ? lerp3(*er, *en, beta) : *en;
      result = e0 ? lerp3(enp, *e0, wt) : enp;
    }
  }
  if (!result) {
    if (e0) {
      result = e0;
    } else {
      const float m = std::max({b.T, q[0], q[1], q[2], 0.0f});
      result = Rgb{b.n[0] * m, b.n[1] * m, b.n[2] * m};
    }
  }
  Rgb r = *result;

  // 8. Extrapolation beyond what the unclipped channels support.
  float boost = 0.0f;
  float low = std::numeric_limits<float>::max();
  for (std::size_t c = 0; c < 3; ++c) {
    if (clipped[c]) {
      boost = std::max(boost, std::log2(std::max(r[c] / std::max(q[c], 1e-9f), 1.0f)));
    } else {
      low = std::min(low, p[c]);
    }
  }
  const float headroom = std::log2(frac / std::max(low, 0.000001f));
  const float X = boost > 0.0f && low < frac ? boost / (std::max(headroom, 0.0f) + boost) : 0.0f;

  // 9. Desaturation of far extrapolations.
  const Rgb t{r[0] / b.n[0], r[1] / b.n[1], r[2] / b.n[2]};
  const float M = max3(t);
  const float mu = std::min({t[0], t[1], t[2]});
  const float d = std::isfinite(M) && M > 0.0f ? 1.0f - std::max(mu, 0.0f) / M - 0.2f : 0.8f;
  const float lo = 0.5f * smoothstep(d / 0.2f);
  const float G = smoothstep((X - lo) / ((lo + 0.5f) - lo));
  if (G > 0.0f) {
    const float lambda = (r[0] + r[1] + r[2]) / b.S;
    const float L = std::max({b.T, q[0], q[1], q[2], 0.0f});
    const float Lp = lambda + (L - lambda) * smoothstep((X - 0.5f) * 2.0f);
    for (std::size_t c = 0; c < 3; ++c) r[c] = r[c] + (b.n[c] * Lp - r[c]) * G;
  }

  // 10. Back to camera RGB.
  return {r[0] / b.wb[0], r[1] / b.wb[1], r[2] / b.wb[2]};
}

// The block map's bits per half-resolution block: kNear (the block or a
// neighbour in its row has a clipped pixel), kClipped (it has one) and
// kRimCandidate (it has an unclipped pixel bright enough for the rim);
// kNearClip (kNear holds for the block or the one above or below it).
constexpr std::uint8_t kNear = 1, kClipped = 2, kRimCandidate = 4, kNearClip = 8;
// In the quarter-resolution map: the chroma pyramid's level-1 sample there
// is read (and so kept).
constexpr std::uint8_t kRead = 16;

const bool kHasAvx2 = __builtin_cpu_supports("avx2");

#define OV_AVX2 __attribute__((target("avx2")))

// Eight whole 2 x 2 blocks of the unmasked clip test at once, one per lane:
// each block's chroma source, brightness and bits as the scalar pass makes
// them, the same operations in the same order per block (a pixel that adds
// nothing adds +0, which leaves every sum as it was). `top` and `bottom`
// are the blocks' two pixel rows; the number of clipped pixels.
OV_AVX2 std::size_t sources8(const Rgb* top, const Rgb* bottom, const std::array<float, 3>& wb, float frac,
                             std::array<float, 3>* source, float* brightness, std::uint8_t* bits) {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 fr = _mm256_set1_ps(frac);
  const __m256 quarter = _mm256_set1_ps(0.25f * frac);
  __m256 ysum = zero, wsum = zero, vr = zero, vb = zero;
  __m256 clipped_any = zero, rim_any = zero;
  int clipped = 0;
  for (int k = 0; k < 4; ++k) {
    const Rgb* row = k < 2 ? top : bottom;
    const int dx = k & 1;
    alignas(32) float ch[3][8];
    for (int l = 0; l < 8; ++l)
      for (int c = 0; c < 3; ++c) ch[c][l] = row[2 * l + dx][static_cast<std::size_t>(c)];
    const __m256 p0 = _mm256_load_ps(ch[0]), p1 = _mm256_load_ps(ch[1]), p2 = _mm256_load_ps(ch[2]);
    const __m256 q0 = _mm256_mul_ps(_mm256_set1_ps(wb[0]), p0);
    const __m256 q1 = _mm256_mul_ps(_mm256_set1_ps(wb[1]), p1);
    const __m256 q2 = _mm256_mul_ps(_mm256_set1_ps(wb[2]), p2);
    // std::max(q, 0) keeps q unless q < 0 (NaN included).
    const __m256 Y = _mm256_add_ps(_mm256_add_ps(_mm256_max_ps(zero, q0), _mm256_max_ps(zero, q1)),
                                   _mm256_max_ps(zero, q2));
    ysum = _mm256_add_ps(ysum, Y);
    const __m256 clip = _mm256_or_ps(_mm256_or_ps(_mm256_cmp_ps(p0, fr, _CMP_GE_OQ), _mm256_cmp_ps(p1, fr, _CMP_GE_OQ)),
                                     _mm256_cmp_ps(p2, fr, _CMP_GE_OQ));
    const int clip_bits = _mm256_movemask_ps(clip);
    clipped += __builtin_popcount(static_cast<unsigned>(clip_bits));
    clipped_any = _mm256_or_ps(clipped_any, clip);
    // max3 as std::max of a list: the first, replaced by a later one above it.
    __m256 m = p0;
    m = _mm256_blendv_ps(m, p1, _mm256_cmp_ps(m, p1, _CMP_LT_OQ));
    m = _mm256_blendv_ps(m, p2, _mm256_cmp_ps(m, p2, _CMP_LT_OQ));
    const __m256 r = _mm256_div_ps(m, fr);
    const __m256 rim = _mm256_andnot_ps(clip, _mm256_and_ps(_mm256_cmp_ps(r, _mm256_set1_ps(0.85f), _CMP_GE_OQ),
                                                            _mm256_cmp_ps(r, one, _CMP_LT_OQ)));
    rim_any = _mm256_or_ps(rim_any, rim);
    const __m256 adds = _mm256_andnot_ps(
        clip, _mm256_and_ps(_mm256_cmp_ps(m, quarter, _CMP_GT_OQ), _mm256_cmp_ps(Y, _mm256_set1_ps(0.0001f), _CMP_GT_OQ)));
    if (_mm256_movemask_ps(adds) == 0) continue;
    // smoothstep((m / frac - 0.25) / span).
    const __m256 x = _mm256_div_ps(_mm256_sub_ps(r, _mm256_set1_ps(0.25f)), _mm256_set1_ps(kSourceSpan));
    const __m256 poly =
        _mm256_mul_ps(_mm256_mul_ps(x, x), _mm256_sub_ps(_mm256_set1_ps(3.0f), _mm256_mul_ps(_mm256_set1_ps(2.0f), x)));
    __m256 sm = _mm256_blendv_ps(poly, one, _mm256_cmp_ps(x, one, _CMP_GE_OQ));
    sm = _mm256_and_ps(_mm256_cmp_ps(x, zero, _CMP_GT_OQ), sm);
    sm = _mm256_and_ps(adds, sm);
    wsum = _mm256_add_ps(wsum, sm);
    vr = _mm256_add_ps(vr, _mm256_and_ps(adds, _mm256_mul_ps(sm, _mm256_div_ps(q0, Y))));
    vb = _mm256_add_ps(vb, _mm256_and_ps(adds, _mm256_mul_ps(sm, _mm256_div_ps(q2, Y))));
  }
  const __m256 four = _mm256_set1_ps(4.0f);
  alignas(32) float a[8], b[8], w[8], y[8];
  _mm256_store_ps(a, _mm256_div_ps(vr, four));
  _mm256_store_ps(b, _mm256_div_ps(vb, four));
  _mm256_store_ps(w, _mm256_div_ps(wsum, four));
  const __m256 mean = _mm256_div_ps(ysum, four);
  const __m256 floor = _mm256_set1_ps(0.000001f);
  _mm256_store_ps(y, _mm256_blendv_ps(mean, floor, _mm256_cmp_ps(mean, floor, _CMP_LT_OQ)));
  const int c_bits = _mm256_movemask_ps(clipped_any), r_bits = _mm256_movemask_ps(rim_any);
  for (int l = 0; l < 8; ++l) {
    if (source) source[l] = {a[l], b[l], w[l]};
    brightness[l] = y[l];
    bits[l] = static_cast<std::uint8_t>(((c_bits >> l) & 1 ? kClipped : 0) | ((r_bits >> l) & 1 ? kRimCandidate : 0));
  }
  return static_cast<std::size_t>(clipped);
}

#undef OV_AVX2

// read_rows: for level-1 rows y0..y1 (W1 samples each) of a C x R level
// 0, whether each sample is read when level 0 is sampled (scale 2) at the
// blocks that `close(hy)` (a row of C flags) marks. Sample k is read by
// blocks 2k - 1 to 2k + 2 of each direction, and sample 1 by block 0 too
// (the border clamps the first position).
template <class Row>
std::vector<std::uint8_t> read_rows(std::size_t y0, std::size_t y1, std::size_t W1, std::size_t C, std::size_t R,
                                    const Row& close) {
  std::vector<std::uint8_t> out((y1 - y0) * W1);
  std::vector<std::uint8_t> acc(C);
  auto add = [&](std::size_t hy) {
    const std::uint8_t* row = close(hy);
    for (std::size_t hx = 0; hx < C; ++hx) acc[hx] |= row[hx];
  };
  for (std::size_t y = y0; y < y1; ++y) {
    std::fill(acc.begin(), acc.end(), std::uint8_t{0});
    for (std::size_t hy = 2 * y >= 1 ? 2 * y - 1 : 0; hy < std::min(2 * y + 3, R); ++hy) add(hy);
    if (y == 1) add(0);
    std::uint8_t* o = out.data() + (y - y0) * W1;
    for (std::size_t x = 0; x < W1; ++x) {
      std::uint8_t v = x == 1 ? acc[0] : 0;
      for (std::size_t hx = 2 * x >= 1 ? 2 * x - 1 : 0; hx < std::min(2 * x + 3, C); ++hx) v |= acc[hx];
      o[x] = v;
    }
  }
  return out;
}

// found_clipped: is any pixel clipped? The scan stops at the first.
template <class Clip>
bool found_clipped(const Image<Rgb>& image, const Clip& clip) {
  const std::size_t pixels = image.pixels.size();
  std::atomic<bool> found{false};
  base::parallel_for(pixels, 4096, [&](std::size_t begin, std::size_t end) {
    for (std::size_t b = begin; b < end && !found.load(std::memory_order_relaxed); b += 4096) {
      const std::size_t e = std::min(end, b + 4096);
      bool any = false;
      if constexpr (Clip::masked) {
        for (std::size_t i = b; i < e; ++i) any = any || clip.any(i, image.pixels[i]);
      } else {
        // Without a mask the test is three comparisons, without branches.
        const float frac = clip.frac;
        for (std::size_t i = b; i < e; ++i) {
          const Rgb& p = image.pixels[i];
          any |= (p[0] >= frac) | (p[1] >= frac) | (p[2] >= frac);
        }
      }
      if (any) found.store(true, std::memory_order_relaxed);
    }
  });
  return found.load();
}

template <class Clip>
std::size_t run(Image<Rgb>& image, const std::array<float, 3>& wb, const std::array<float, 3>& neutral,
                const Clip& clip) {
  const std::size_t W = image.width;
  const std::size_t H = image.height;

  // 1. Is any pixel clipped? The count itself comes with the sources below.
  if (W == 0 || H == 0 || !found_clipped(image, clip)) return 0;

  // 2. Neutral, its chromaticity, the ceiling.
  const bool usable = std::all_of(neutral.begin(), neutral.end(),
                                  [](float v) { return std::isfinite(v) && v >= 0.0625f && v <= 16.0f; });
  const Rgb n = usable ? Rgb{neutral[0], neutral[1], neutral[2]} : Rgb{1.0f, 1.0f, 1.0f};
  const float S = n[0] + n[1] + n[2];
  const Rgb nhat{n[0] / S, n[1] / S, n[2] / S};
  const float frac = clip.frac;
  const float T = std::max({wb[0], wb[1], wb[2], 0.0f}) * frac;

  // 3. Sources at half resolution, 4. their edge fade and 6. the chroma
  // pyramid's first pull, in bands of half-resolution rows: a band computes
  // its own rows' sources and, for the fade, the brightness and clipped
  // blocks of the rows just outside it. Level 0 is kept only where the
  // later passes read it: at near-clip blocks (the push, the confidence
  // and the blend of clipped pixels read nothing else), so the rest of its
  // pages are never touched. A level 0 that is also the top level is kept
  // whole.
  const std::size_t C = (W + 1) / 2;
  const std::size_t R = (H + 1) / 2;
  // The block map holds per half-resolution block: kNear (the block or a
  // neighbour in its row has a clipped pixel), kClipped (it has one) and
  // kRimCandidate (it has an unclipped pixel bright enough for the rim).
  const bool whole = C < 2 && R < 2;
  Level<3> chroma{Level<3>::Samples(C * R), C, R};
  Level<3> pulled;
  if (!whole) {
    pulled.width = C - C / 2;
    pulled.height = R - R / 2;
    pulled.samples = Level<3>::Samples(pulled.width * pulled.height);
  }
  // With a level above it, level 1 is kept only where it is read: next to
  // near-clip blocks (the push and the confidence read it there, and only
  // there), the band pulling level 2 from its own level-1 rows. To know
  // which of its level-1 samples are read, a band finds the near-clip
  // blocks of one row beyond it, from the clip bits of two.
  const bool sparse1 = !whole && (pulled.width >= 2 || pulled.height >= 2);
  Level<3> level2;
  if (sparse1) {
    level2.width = pulled.width - pulled.width / 2;
    level2.height = pulled.height - pulled.height / 2;
    level2.samples = Level<3>::Samples(level2.width * level2.height);
  }
  raster::Pixels<std::uint8_t> near(C * R);
  std::atomic<std::size_t> total{0};

  // One block's brightness and clip bits, and (with `source`) its chroma
  // source and rim candidate bit; the number of clipped pixels.
  auto block_of = [&](std::size_t i, std::size_t j, std::array<float, 3>* source, float& brightness,
                      std::uint8_t& bits) {
    float vr = 0.0f, vb = 0.0f, wsum = 0.0f, ysum = 0.0f;
    std::size_t N = 0, clipped = 0;
    bits = 0;
    for (std::size_t y = 2 * j; y < std::min(2 * j + 2, H); ++y) {
      for (std::size_t x = 2 * i; x < std::min(2 * i + 2, W); ++x) {
        const std::size_t idx = y * W + x;
        const Rgb& p = image.pixels[idx];
        const Rgb q = balanced(p, wb);
        const float Y = std::max(q[0], 0.0f) + std::max(q[1], 0.0f) + std::max(q[2], 0.0f);
        ysum += Y;
        ++N;
        if (clip.any(idx, p)) {
          bits |= kClipped;
          ++clipped;
          continue;
        }
        if (!source) continue;
        const float m = max3(p);
        const float r = m / frac;
        if (r >= 0.85f && r < 1.0f) bits |= kRimCandidate;
        if (m > 0.25f * frac && Y > 0.0001f) {
          const float s = smoothstep((m / frac - 0.25f) / kSourceSpan);
          wsum += s;
          vr += s * (q[0] / Y);
          vb += s * (q[2] / Y);
        }
      }
    }
    const float fn = static_cast<float>(N);
    if (source) *source = {vr / fn, vb / fn, wsum / fn};
    brightness = std::max(ysum / fn, 0.000001f);
    return clipped;
  };

  constexpr std::size_t kBand = 16;  // a multiple of 4, so that two pulls stay inside a band
  // Rows beyond the band: their near-clip blocks (sparse1) and the clip
  // bits those need.
  const std::size_t ext = sparse1 ? 1 : 0, margin = ext + 1;
  // The block bits of each quarter-resolution block (level 1's grid), with
  // kRead; made by the bands when level 1 is kept where read.
  const std::size_t QC = (W + 3) / 4;
  const std::size_t QR = (H + 3) / 4;
  raster::Pixels<std::uint8_t> holds(QC * QR);
  // quarter_bits: the block bits of the four blocks under quarter block (i, j).
  auto quarter_bits = [&](std::size_t i, std::size_t j) {
    std::uint8_t bits = 0;
    for (std::size_t hy = 2 * j; hy < std::min(2 * j + 2, R); ++hy)
      for (std::size_t hx = 2 * i; hx < std::min(2 * i + 2, C); ++hx) bits |= near[hy * C + hx];
    return bits;
  };
  parallel_rows((R + kBand - 1) / kBand, [&](std::size_t band) {
    const std::size_t h0 = band * kBand, h1 = std::min(h0 + kBand, R);
    // Local rows r0..r1 hold the band and `margin` rows outside it.
    const std::size_t r0 = h0 >= margin ? h0 - margin : 0, r1 = std::min(h1 + margin, R);
    const std::size_t rows = r1 - r0;
    std::vector<std::array<float, 3>> src((h1 - h0) * C);
    std::vector<float> bright(rows * C);
    std::vector<std::uint8_t> bits(rows * C), nearby(rows * C);
    std::size_t clipped_here = 0;
    for (std::size_t j = r0; j < r1; ++j) {
      const bool own = j >= h0 && j < h1;
      std::size_t i = 0;
      if constexpr (!Clip::masked) {
        // Whole blocks eight at a time; a row without a second pixel row
        // below it goes the scalar way.
        if (kHasAvx2 && 2 * j + 1 < H) {
          const Rgb* top = image.pixels.data() + 2 * j * W;
          for (; 2 * (i + 8) <= W; i += 8) {
            const std::size_t l = (j - r0) * C + i;
            const std::size_t n = sources8(top + 2 * i, top + W + 2 * i, wb, frac,
                                           own ? &src[(j - h0) * C + i] : nullptr, &bright[l], &bits[l]);
            if (own) clipped_here += n;
          }
        }
      }
      for (; i < C; ++i) {
        const std::size_t l = (j - r0) * C + i;
        const std::size_t n = block_of(i, j, own ? &src[(j - h0) * C + i] : nullptr, bright[l], bits[l]);
        if (own) clipped_here += n;
      }
      for (std::size_t i = 0; i < C; ++i) {
        const std::size_t l = (j - r0) * C + i;
        const bool left = i > 0 && (bits[l - 1] & kClipped);
        const bool right = i + 1 < C && (bits[l + 1] & kClipped);
        nearby[l] = static_cast<std::uint8_t>(bits[l] | ((left || (bits[l] & kClipped) || right) ? kNear : 0));
      }
      if (own) std::copy_n(nearby.begin() + static_cast<std::ptrdiff_t>((j - r0) * C), C, near.begin() + j * C);
    }
    total.fetch_add(clipped_here, std::memory_order_relaxed);
    auto near_here = [&](std::size_t x, std::size_t y) {
      for (std::size_t yy = y == 0 ? 0 : y - 1; yy <= std::min(y + 1, R - 1); ++yy)
        if (nearby[(yy - r0) * C + x] & kNear) return true;
      return false;
    };
    // The near-clip blocks of rows c0..c1: the band's and `ext` beyond it.
    const std::size_t c0 = h0 >= ext ? h0 - ext : 0, c1 = std::min(h1 + ext, R);
    std::vector<std::uint8_t> close_rows((c1 - c0) * C);
    for (std::size_t j = c0; j < c1; ++j)
      for (std::size_t i = 0; i < C; ++i) close_rows[(j - c0) * C + i] = near_here(i, j) ? 1 : 0;
    for (std::size_t j = h0; j < h1; ++j) {
      for (std::size_t i = 0; i < C; ++i) {
        auto& s = src[(j - h0) * C + i];
        const bool close = close_rows[(j - c0) * C + i] != 0;
        if (close) near[j * C + i] |= kNearClip;
        if (s[2] > 0.0f) {
          if (close) {
            s = {0.0f, 0.0f, 0.0f};
          } else {
            const float t = bright[(j - r0) * C + i];
            float lo = t, hi = t;
            for (std::size_t yy = j == 0 ? 0 : j - 1; yy <= std::min(j + 1, R - 1); ++yy)
              for (std::size_t xx = i == 0 ? 0 : i - 1; xx <= std::min(i + 1, C - 1); ++xx) {
                lo = std::min(lo, bright[(yy - r0) * C + xx]);
                hi = std::max(hi, bright[(yy - r0) * C + xx]);
              }
            const float r = std::max(t / lo, hi / t);
            const float f = 1.0f - smoothstep((r - kEdgeLo) / (kEdgeHi - kEdgeLo));
            for (float& v : s) v *= f;
          }
        }
        if (close || whole) chroma.samples[j * C + i] = s;
      }
    }
    if (whole) return;
    // The first pull, as pull() makes it.
    if (!sparse1) {
      for (std::size_t y = h0 / 2; y < (h1 + 1) / 2; ++y) {
        for (std::size_t x = 0; x < pulled.width; ++x)
          pulled.samples[y * pulled.width + x] =
              pulled_mean<3>([&](std::size_t xx, std::size_t yy) -> const auto& { return src[(yy - h0) * C + xx]; },
                             C, R, x, y);
      }
      return;
    }
    // Level 1's rows of the band, kept where they are read, and the second
    // pull from them.
    const std::size_t W1 = pulled.width, H1 = pulled.height;
    const std::size_t y0 = h0 / 2, y1 = (h1 + 1) / 2;
    std::vector<std::array<float, 3>> first((y1 - y0) * W1);
    const auto read_here =
        read_rows(y0, y1, W1, C, R, [&](std::size_t hy) { return close_rows.data() + (hy - c0) * C; });
    for (std::size_t y = y0; y < y1; ++y) {
      for (std::size_t x = 0; x < W1; ++x) {
        auto& v = first[(y - y0) * W1 + x];
        v = pulled_mean<3>([&](std::size_t xx, std::size_t yy) -> const auto& { return src[(yy - h0) * C + xx]; }, C,
                           R, x, y);
        std::uint8_t bits = quarter_bits(x, y);
        if (read_here[(y - y0) * W1 + x]) {
          pulled.samples[y * W1 + x] = v;
          bits |= kRead;
        }
        holds[y * QC + x] = bits;
      }
    }
    for (std::size_t y = y0 / 2; y < (y1 + 1) / 2; ++y) {
      for (std::size_t x = 0; x < level2.width; ++x)
        level2.samples[y * level2.width + x] = pulled_mean<3>(
            [&](std::size_t xx, std::size_t yy) -> const auto& { return first[(yy - y0) * W1 + xx]; }, W1, H1, x, y);
    }
  });
  const std::size_t count = total.load();

  // 5. The near-clip test on the half-resolution grid.
  auto near_clip = [&](std::size_t x, std::size_t y) { return (near[y * C + x] & kNearClip) != 0; };

  std::vector<Level<3>> chroma_levels;
  chroma_levels.push_back(std::move(chroma));
  if (sparse1) {
    chroma_levels.push_back(std::move(pulled));
    for (auto& l : pyramid(std::move(level2))) chroma_levels.push_back(std::move(l));
  } else if (!whole) {
    for (auto& l : pyramid(std::move(pulled))) chroma_levels.push_back(std::move(l));
  }
  const std::function<bool(std::size_t, std::size_t)> only = near_clip;
  if (!sparse1) {
    parallel_rows(QR, [&](std::size_t j) {
      for (std::size_t i = 0; i < QC; ++i) holds[j * QC + i] = quarter_bits(i, j);
    });
  }
  const std::function<bool(std::size_t, std::size_t)> only1 = [&](std::size_t x, std::size_t y) {
    return (holds[y * QC + x] & kRead) != 0;
  };
  push(chroma_levels, {nhat[0], nhat[2], 0.0f}, &only, sparse1 ? &only1 : nullptr);

  // 7. Confidence of the level-0 chroma samples.
  const auto list = level_list(W, H, chroma_levels.size());
  Level<3>& level0 = chroma_levels[0];
  parallel_rows(R, [&](std::size_t y) {
    for (std::size_t x = 0; x < C; ++x) {
      if (!near_clip(x, y)) continue;
      float w = 0.0f;
      for (const auto& [lvl, scale] : list) {
        w = std::max(w, smoothstep(sample(chroma_levels[lvl], x, y, scale)[2] / 0.05f));
        if (w >= 1.0f) break;
      }
      level0.samples[y * C + x][2] = w;
    }
  });

  // 8. Rim of bright unclipped pixels away from clipping, quarter resolution.
  // Made in bands with its first pull like the chroma sources; level 0 is
  // kept only where the blend reads it: the quarter blocks next to one
  // holding a clipped pixel (or whole when it is the top level).
  const bool rim_whole = QC < 2 && QR < 2;
  auto rim_read = [&](std::size_t x, std::size_t y) {
    for (std::size_t yy = y == 0 ? 0 : y - 1; yy <= std::min(y + 1, QR - 1); ++yy)
      for (std::size_t xx = x == 0 ? 0 : x - 1; xx <= std::min(x + 1, QC - 1); ++xx)
        if (holds[yy * QC + xx] & kClipped) return true;
    return false;
  };
  Level<4> rim0{Level<4>::Samples(QC * QR), QC, QR};
  Level<4> rim1;
  if (!rim_whole) {
    rim1.width = QC - QC / 2;
    rim1.height = QR - QR / 2;
    rim1.samples = Level<4>::Samples(rim1.width * rim1.height);
  }
  constexpr std::size_t kRimBand = 8;  // even, so that pulls stay inside a band
  parallel_rows((QR + kRimBand - 1) / kRimBand, [&](std::size_t band) {
    const std::size_t g0 = band * kRimBand, g1 = std::min(g0 + kRimBand, QR);
    std::vector<std::array<float, 4>> local((g1 - g0) * QC);
    for (std::size_t j = g0; j < g1; ++j) {
      for (std::size_t i = 0; i < QC; ++i) {
        auto& out = local[(j - g0) * QC + i];
        // A quarter block without a candidate pixel adds nothing.
        if (!(holds[j * QC + i] & kRimCandidate)) {
          out = {0.0f, 0.0f, 0.0f, 0.0f};
        } else {
          std::array<float, 4> acc{0.0f, 0.0f, 0.0f, 0.0f};
          std::size_t N = 0;
          for (std::size_t y = 4 * j; y < std::min(4 * j + 4, H); ++y) {
            for (std::size_t x = 4 * i; x < std::min(4 * i + 4, W); ++x) {
              ++N;
              const std::size_t idx = y * W + x;
              const Rgb& p = image.pixels[idx];
              const float r = max3(p) / frac;
              if (!(r >= 0.85f && r < 1.0f) || near_clip(x / 2, y / 2) || clip.any(idx, p)) continue;
              const float a = (r - 0.85f) / kRimSpan;
              const float rho = (a * a) * (a * a);
              const Rgb q = balanced(p, wb);
              for (std::size_t c = 0; c < 3; ++c) acc[c] += rho * q[c];
              acc[3] += rho;
            }
          }
          const float fn = static_cast<float>(std::max<std::size_t>(N, 1));
          out = {acc[0] / fn, acc[1] / fn, acc[2] / fn, acc[3] / fn};
        }
        if (rim_whole || rim_read(i, j)) rim0.samples[j * QC + i] = out;
      }
    }
    if (rim_whole) return;
    for (std::size_t y = g0 / 2; y < (g1 + 1) / 2; ++y) {
      for (std::size_t x = 0; x < rim1.width; ++x)
        rim1.samples[y * rim1.width + x] =
            pulled_mean<4>([&](std::size_t xx, std::size_t yy) -> const auto& { return local[(yy - g0) * QC + xx]; },
                           QC, QR, x, y);
    }
  });
  std::vector<Level<4>> rim_levels;
  rim_levels.push_back(std::move(rim0));
  if (!rim_whole)
    for (auto& l : pyramid(std::move(rim1))) rim_levels.push_back(std::move(l));
  const bool has_rim = rim_levels.back().samples[0][3] > 0.0f;
  const std::function<bool(std::size_t, std::size_t)> rim_only = rim_read;
  if (has_rim) push<4>(rim_levels, {0.0f, 0.0f, 0.0f, 0.0f}, &rim_only);

  // 9. The per-pixel blend of every clipped pixel.
  const Blend blend{wb, n, nhat, S, T, frac};
  const Level<4>* rim = has_rim ? &rim_levels[0] : nullptr;
  parallel_rows(R, [&](std::size_t j) {
    for (std::size_t i = 0; i < C; ++i) {
      if (!(near[j * C + i] & kClipped)) continue;
      for (std::size_t y = 2 * j; y < std::min(2 * j + 2, H); ++y) {
        for (std::size_t x = 2 * i; x < std::min(2 * i + 2, W); ++x) {
          const std::size_t idx = y * W + x;
          Rgb& p = image.pixels[idx];
          const Flags f = clip(idx, p);
          if (!(f[0] || f[1] || f[2])) continue;
          p = rebuild_pixel(p, f, level0, rim, x, y, blend);
        }
      }
    }
  });
  return count;
}

}  // namespace

float smoothstep(float x) {
  if (!(x > 0.0f)) return 0.0f;  // also NaN
  if (x >= 1.0f) return 1.0f;
  return x * x * (3.0f - 2.0f * x);
}

template <std::size_t N>
Level<N> pull(const Level<N>& finer) {
  Level<N> out;
  out.width = finer.width - finer.width / 2;
  out.height = finer.height - finer.height / 2;
  out.samples = typename Level<N>::Samples(out.width * out.height);
  parallel_rows(out.height, [&](std::size_t y) {
    for (std::size_t x = 0; x < out.width; ++x)
      out.samples[y * out.width + x] = pulled_mean<N>(
          [&](std::size_t xx, std::size_t yy) -> const auto& { return finer.at(xx, yy); }, finer.width, finer.height,
          x, y);
  });
  return out;
}

template <std::size_t N>
std::vector<Level<N>> pyramid(Level<N> level0) {
  std::vector<Level<N>> levels;
  levels.push_back(std::move(level0));
  while (levels.back().width >= 2 || levels.back().height >= 2) {
    Level<N> next = pull(levels.back());
    levels.push_back(std::move(next));
  }
  return levels;
}

template <std::size_t N>
std::array<float, N> sample(const Level<N>& level, std::size_t x, std::size_t y, float scale) {
  std::array<float, N> out{};
  if (level.width == 0 || level.height == 0) return out;
  float u = (static_cast<float>(x) + 0.5f) / scale - 0.5f;
  float v = (static_cast<float>(y) + 0.5f) / scale - 0.5f;
  if (!(u > 0.0f)) u = 0.0f;
  if (!(v > 0.0f)) v = 0.0f;
  u = std::min(u, static_cast<float>(level.width - 1));
  v = std::min(v, static_cast<float>(level.height - 1));
  const auto x0 = static_cast<std::size_t>(u);
  const auto y0 = static_cast<std::size_t>(v);
  const std::size_t x1 = std::min(x0 + 1, level.width - 1);
  const std::size_t y1 = std::min(y0 + 1, level.height - 1);
  const float fx = u - static_cast<float>(x0);
  const float fy = v - static_cast<float>(y0);
  auto S = [&](std::size_t xx, std::size_t yy) {
    const std::size_t i = yy * level.width + xx;
    return i < level.samples.size() ? level.samples[i] : std::array<float, N>{};
  };
  const auto s00 = S(x0, y0), s10 = S(x1, y0), s01 = S(x0, y1), s11 = S(x1, y1);
  for (std::size_t k = 0; k < N; ++k) {
    const float top = s00[k] + (s10[k] - s00[k]) * fx;
    const float bottom = s01[k] + (s11[k] - s01[k]) * fx;
    out[k] = top + (bottom - top) * fy;
  }
  return out;
}

template <std::size_t N>
void push(std::vector<Level<N>>& levels, const std::array<float, N>& fallback,
          const std::function<bool(std::size_t, std::size_t)>* only,
          const std::function<bool(std::size_t, std::size_t)>* only1) {
  if (levels.empty()) return;
  for (auto& s : levels.back().samples) {
    const float w = s[N - 1];
    if (w > 0.0f) {
      for (std::size_t k = 0; k + 1 < N; ++k) s[k] /= w;
    } else {
      s = fallback;
    }
  }
  for (std::size_t l = levels.size() - 1; l-- > 0;) {
    Level<N>& level = levels[l];
    const Level<N>& coarser = levels[l + 1];
    const std::function<bool(std::size_t, std::size_t)>* filter = l == 0 ? only : l == 1 ? only1 : nullptr;
    parallel_rows(level.height, [&](std::size_t y) {
      for (std::size_t x = 0; x < level.width; ++x) {
        if (filter && !(*filter)(x, y)) continue;
        auto& s = level.samples[y * level.width + x];
        const auto c = sample(coarser, x, y, 2.0f);
        const float w = s[N - 1];
        for (std::size_t k = 0; k + 1 < N; ++k) s[k] = (s[k] + 0.01f * c[k]) / (w + 0.01f);
      }
    });
  }
}

template Level<3> pull(const Level<3>&);
template Level<4> pull(const Level<4>&);
template std::vector<Level<3>> pyramid(Level<3>);
template std::vector<Level<4>> pyramid(Level<4>);
template std::array<float, 3> sample(const Level<3>&, std::size_t, std::size_t, float);
template std::array<float, 4> sample(const Level<4>&, std::size_t, std::size_t, float);
template void push(std::vector<Level<3>>&, const std::array<float, 3>&,
                   const std::function<bool(std::size_t, std::size_t)>*,
                   const std::function<bool(std::size_t, std::size_t)>*);
template void push(std::vector<Level<4>>&, const std::array<float, 4>&,
                   const std::function<bool(std::size_t, std::size_t)>*,
                   const std::function<bool(std::size_t, std::size_t)>*);

std::vector<std::pair<std::size_t, float>> level_list(std::size_t width, std::size_t height, std::size_t levels) {
  const float target = static_cast<float>(std::max(width, height)) * 0.25f * 0.5f;
  std::size_t c = 0;
  while (c < levels && !(std::ldexp(1.0f, static_cast<int>(std::min<std::size_t>(c, 62))) >= target)) ++c;
  if (c >= levels) c = levels == 0 ? 0 : levels - 1;
  std::vector<std::pair<std::size_t, float>> out;
  for (std::size_t k = 1; k <= c; ++k)
    out.emplace_back(k, std::ldexp(1.0f, static_cast<int>(std::min<std::size_t>(k, 62))));
  return out;
}

std::optional<Rgb> rebuild(const Rgb& p, const Rgb& q, const Flags& clipped, const Rgb& k, float frac, float ceiling) {
  float sum = 0.0f;
  int count = 0;
  float g = 0.0f;
  for (std::size_t c = 0; c < 3; ++c) {
    if (clipped[c] || !(k[c] > 0.001f)) continue;
    const float t = q[c] / k[c];
    const float s = smoothstep((p[c] / frac - 0.75f) * 4.0f);
    sum += t;
    ++count;
    g = std::max(g, s * t);
  }
  if (count == 0) return std::nullopt;
  float o = 0.0f;
  for (std::size_t c = 0; c < 3; ++c)
    if (clipped[c]) o = std::max(o, q[c] / std::max(k[c], 0.001f));
  const float U = ceiling / std::max(std::max({k[0], k[1], k[2]}), 0.001f);
  float Y = std::min(U, std::max(g, o));
  Y = std::max(Y, sum / static_cast<float>(count));
  Rgb r = q;
  for (std::size_t c = 0; c < 3; ++c) {
    if (!clipped[c]) continue;
    const float prod = k[c] * Y;
    r[c] = std::isnan(prod) ? q[c] : std::max(q[c], prod);
  }
  return r;
}

float contradiction(const Rgb& p, const Rgb& q, const Flags& clipped, const Rgb& k, float frac) {
  Rgb t;
  float top = 0.0f;
  for (std::size_t c = 0; c < 3; ++c) {
    t[c] = q[c] / std::max(k[c], 0.001f);
    top = std::max(top, t[c]);
  }
  float B = std::numeric_limits<float>::infinity();
  for (std::size_t c = 0; c < 3; ++c) {
    const float s = clipped[c] ? 1.0f : smoothstep((p[c] / frac - 0.75f) * 4.0f);
    if (k[c] > 0.001f && s < 1.0f) B = std::min(B, t[c] / (1.0f - s));
  }
  if (!(top > 0.0f) || !(B > 0.0f) || !std::isfinite(B)) return 0.0f;
  return std::max(std::log2(top / B), 0.0f);
}

bool any_clipped(const Image<Rgb>& image, float frac, std::span<const std::uint8_t> mask) {
  if (image.width == 0 || image.height == 0) return false;
  if (mask.size() == image.pixels.size()) return found_clipped(image, ClipTest<true>{frac, mask});
  return found_clipped(image, ClipTest<false>{frac, {}});
}

std::uint64_t peak_bytes(std::size_t width, std::size_t height) {
  return std::uint64_t{width} * height * 6 + (std::uint64_t{1} << 20);
}

std::size_t reconstruct_with(Image<Rgb>& image, const std::array<float, 3>& wb, const std::array<float, 3>& neutral,
                             float frac) {
  return run(image, wb, neutral, ClipTest<false>{frac, {}});
}

std::size_t reconstruct_masked(Image<Rgb>& image, const std::array<float, 3>& wb,
                               const std::array<float, 3>& neutral, std::span<const std::uint8_t> mask, float frac) {
  if (mask.size() != image.pixels.size()) return reconstruct_with(image, wb, neutral, frac);
  return run(image, wb, neutral, ClipTest<true>{frac, mask});
}

}  // namespace raw::highlight
