/*
 * Turns a prepared linear picture into finished pixels through a numbered chain of per-pixel
 * steps: exposure, masks, local tone, tone map, output conversion, encoding and a writer for the
 * wanted format. The public finish functions check the inputs, then run picks a reduced kernel, an
 * exposure-only road or the full chain. These roads, including the four- and eight-pixel versions,
 * are meant to give the same values, so a change to a shared step has to be made in each copy with
 * the same order of operations. Rows share read-only data and write only their own pixels.
 */
#include "pipeline/finish.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <type_traits>

#include <emmintrin.h>
#include <immintrin.h>

#include "base/panic.hpp"
#include "base/rgb_lanes.hpp"
#include "pipeline/internal/finish_ops.hpp"
#include "pipeline/internal/kernel.hpp"

namespace pipeline::finish {

namespace {

using internal::clamp01;
using internal::pos;
using internal::smoothstep;

constexpr float kInv24 = 1.0f / 2.4f;

// Rec. 2020 luminance weights, which sum to 1, so a grey keeps its value. The vector kernels
// repeat them with the same order of additions.
float lum(const Rgb& c) { return 0.2627f * c[0] + 0.678f * c[1] + 0.0593f * c[2]; }

using internal::clampf;

Rgb mul(const color::Mat3F& m, const Rgb& c) { return internal::mul3(m, c); }

// An 8- or 16-bit code from a value in 0 … 1: NaN gives 0.
template <class T>
[[gnu::always_inline]] inline T quantise(float x, float top) {
  // Adding 0.5 before the truncating cast rounds to nearest: 0.5 with top 255 gives 128. At 1 the
  // sum is 255.5, which the clamp brings back to 255.
  const float v = clampf(clamp01(x) * top + 0.5f, 0.0f, top);
  // The comparison is false for NaN, so the cast, undefined for NaN, sees 0 instead.
  return static_cast<T>(v > 0.0f ? v : 0.0f);
}

float out_encode(const output::OutputTrc& trc, float l) {
  // Kind 1 is a pure power curve; other kinds reaching this point get the BT.709 curve, linear
  // below 0.018, where 0.01 gives 0.045.
  if (trc.kind == 1) return std::pow(l, 1.0f / trc.gamma);
  return l < 0.018f ? 4.5f * l : 1.099f * std::pow(l, 0.45f) - 0.099f;
}

// The encoded value the integer writers quantise.
[[gnu::always_inline]] inline float for_integer(float e, const output::OutputTrc& trc) {
  // The kernel has already encoded with the sRGB curve, so kind 0 passes through. Other kinds are
  // decoded to linear light and encoded again, which is why the vector kernels accept kind 0
  // alone.
  if (trc.kind == 0) return e;
  const float l = clamp01(srgb_decode(clamp01(e)));
  return out_encode(trc, l);
}

// plain: the parameters leave every step but the tone map, the output
// conversion and the encoding without effect (no masks, local tone,
// dehaze, calibration, colour operations, vignette, proof, curves, grain or
// look table), so the kernel may leave those steps out.
bool plain(const Prepared& pr, const FinishParams& p, std::size_t nmasks) {
  // Clarity, texture and sharpening also count as off when their plane is null, because the full
  // kernel skips them then. A new step in the full kernel needs its own condition here, or the
  // plain road would silently drop it.
  return nmasks == 0 && p.dehaze == 0.0f && p.highlights == 0.0f && p.shadows == 0.0f &&
         (p.clarity == 0.0f || !pr.clar) && ((p.texture == 0.0f && p.sharpen == 0.0f) || !pr.tex) && !p.calib &&
         p.shadow_tint == 0.0f && p.ops.identity() && p.vig_style == 255 && !p.proof && !p.curves && !p.grain &&
         !p.creative_lut;
}

// exposure_terms: the masks of these terms change only the exposure.
bool exposure_terms(std::span<const Terms> terms) {
  for (const Terms& t : terms) {
    // Term 0 is the exposure, so the scan starts at 1. The negated comparison makes a NaN term
    // count as an effect.
    for (std::size_t k = 1; k < MASK_TERMS; ++k) {
      if (!(t[k] == 0.0f)) return false;
    }
  }
  return true;
}

// exposure_only: the parameters are plain but for masks that change the
// exposure alone (every other term 0). The full kernel then does nothing
// beyond the plain steps but scale each fetched colour by 2 to the power of
// its mask sum, so the kernel may take the plain road with that factor.
bool exposure_only(const Prepared& pr, const FinishParams& p, const std::vector<Terms>& terms, std::size_t nmasks) {
  // plain is asked with 0 masks on purpose, to test the other parameters apart from the masks.
  return nmasks > 0 && plain(pr, p, 0) && exposure_terms(std::span(terms).first(nmasks));
}

void check_plane(const char* what, std::uint64_t w, std::uint64_t h, std::uint64_t pw, std::uint64_t ph,
                 std::size_t n) {
  // The pixel count is compared as well as the two sides, since the kernels index the vector
  // directly without bounds checks.
  if (pw != w || ph != h || n != w * h) {
    base::panic(std::string("finish: ") + what + " size " + std::to_string(pw) + " x " + std::to_string(ph) +
                " differs from the image's " + std::to_string(w) + " x " + std::to_string(h));
  }
}

void check_inputs(const Prepared& pr, const FinishParams& p, const std::vector<Terms>& terms) {
  if (!pr.img) base::panic("finish: the image is missing");
  const std::uint64_t w = pr.img->width, h = pr.img->height;
  // The image's sides are compared with themselves, so what this checks is that the vector holds w
  // · h pixels.
  check_plane("image", w, h, w, h, pr.img->pixels.size());
  // The planes may be left out where the kernel does not read them.
  const std::size_t nmasks = std::min(pr.masks.size(), terms.size());
  // Giving either plane demands the other too. With both null the call passes only if the
  // parameters and the paired terms do not read them.
  if (pr.log_l || pr.base || p.reads_planes_with(std::span(terms).first(nmasks))) {
    if (!pr.log_l || !pr.base) base::panic("finish: the log luminance or tone base is missing");
    check_plane("log luminance", w, h, pr.log_l->width, pr.log_l->height, pr.log_l->pixels.size());
    check_plane("tone base", w, h, pr.base->width, pr.base->height, pr.base->pixels.size());
  }
  if (pr.clar) check_plane("clarity plane", w, h, pr.clar->width, pr.clar->height, pr.clar->pixels.size());
  if (pr.tex) check_plane("texture plane", w, h, pr.tex->width, pr.tex->height, pr.tex->pixels.size());
  if (pr.dark) check_plane("dark channel", w, h, pr.dark->width, pr.dark->height, pr.dark->pixels.size());
  if (pr.chroma_blur) {
    check_plane("chroma blur", w, h, pr.chroma_blur->width, pr.chroma_blur->height, pr.chroma_blur->pixels.size());
  }
  // Covers masks beyond the number of terms as well, although the kernel stops at the shorter
  // list.
  for (const auto& m : pr.masks) {
    if (!m.alpha) base::panic("finish: a mask has no alpha plane");
    check_plane("mask alpha", w, h, m.alpha->width, m.alpha->height, m.alpha->pixels.size());
  }
  // Both the scalar lookup and the vector kernels rely on this length; the latter read up to index
  // 4095 without a check.
  if (p.tone.table.size() != tone::TONE_N) base::panic("finish: the tone table does not hold 4096 entries");
  if (p.curves) {
    for (const auto& c : *p.curves) {
      // Interpolation needs two neighbours, and curve_at computes n - 2 in an unsigned type.
      if (c.size() < 2) base::panic("finish: a curve table holds fewer than 2 entries");
    }
  }
  if (!(p.peak >= 0.0f)) base::panic("finish: the peak is negative or not a number");
}

float curve_at(const std::vector<float>& table, float e, bool hdr) {
  const std::size_t n = table.size();
  float f;
  if (hdr) {
    // Above 1 the curve goes on with slope 1 from its last entry: with a last entry of 0.9, e =
    // 1.5 gives 1.4.
    if (e > 1.0f) return (e - 1.0f) + table[n - 1];
    f = pos(e) * static_cast<float>(n - 1);
  } else {
    f = clamp01(e) * static_cast<float>(n - 1);
  }
  // The bound n - 2 keeps j + 1 inside the table. With 5 entries, e = 1 gives f = 4, j = 3 and a
  // fraction of 1, which lands on the last entry.
  const std::size_t j = internal::index_of(f, n - 2);
  return table[j] + (table[j + 1] - table[j]) * (f - static_cast<float>(j));
}

// Saturates instead of casting out of range, which would be undefined. The upper literal rounds to
// 2 to the power of 31 as a float, so every value that gets past both tests fits.
std::int32_t floor_i32(float v) {
  if (std::isnan(v)) return 0;
  const float f = std::floor(v);
  if (f <= -2147483648.0f) return INT32_MIN;
  if (f >= 2147483647.0f) return INT32_MAX;
  return static_cast<std::int32_t>(f);
}

// tone_map: the tone curve on luminance with the colour scaled along, the
// chroma curve, and the roll-off of highlights above the peak.
inline Rgb tone_map(const Rgb& c, const float* tone_table, const float* chroma_curve, bool chroma_flat, float peak) {
  const float yl = lum(c);
  const float o = internal::tone_lookup(tone_table, yl);
  // One factor o / yl for all channels keeps their ratios: yl = 0.2 and o = 0.3 scale each by 1.5.
  // Luminance at or near 0 gives black, which avoids dividing by it. Multiplying before dividing
  // matches the vector kernels bit for bit.
  Rgb d = yl > 1e-9f ? Rgb{c[0] * o / yl, c[1] * o / yl, c[2] * o / yl} : Rgb{0.0f, 0.0f, 0.0f};
  // An infinite or NaN o would turn the differences below into NaN.
  if (!chroma_flat && std::isfinite(o)) {
    const float k = internal::chroma_scale(chroma_curve, o);
    if (k != 1.0f) {
      // Scales the distance from the grey of value o, so k = 0 gives that grey and 0.5 halves the
      // colourfulness.
      for (float& v : d) v = o + (v - o) * k;
    }
  }
  const float mx = std::max({d[0], d[1], d[2]});
  if (mx > peak) {
    // Mixes towards o just far enough to bring the largest channel to the peak: mx = 1.2, o = 0.8
    // and peak = 1 give t = 0.5 and 0.8 + 0.2 = 1. When o itself is above the peak, t stops at 1
    // and the colour becomes the grey o.
    const float t = clampf((mx - peak) / std::max(mx - o, 1e-6f), 0.0f, 1.0f);
    for (float& v : d) v = v + (o - v) * t;
  }
  return d;
}

// Without a proof the colour goes straight to the output gamut. With one it first passes through
// the proof, by table or by matrices, and is then mapped into the output gamut as well.
inline std::pair<Rgb, Warning> convert(const Rgb& d, const FinishParams& p) {
  if (!p.proof) {
    const auto m = internal::gamut_map(mul(p.out_m, d), p.out_y, p.peak);
    return {{m[0], m[1], m[2]}, Warning::None};
  }
  const output::ProofParams& pp = *p.proof;
  Warning w = Warning::None;
  Rgb r0;
  if (pp.table) {
    const auto s = pp.table->sample(d);
    // The table's fourth value plays the part that gamut_warning plays on the matrix road.
    if (pp.dest_warning && s[3] > 0.02f) w = Warning::Dest;
    r0 = mul(p.out_m, {s[0], s[1], s[2]});
  } else {
    const Rgb pr = mul(pp.to_proof, d);
    // The mapping happens in the proof space, before from_proof, so the clipping shown is that of
    // the destination.
    const auto q = internal::gamut_map(pr, pp.proof_luma, p.peak);
    if (pp.dest_warning && gamut_warning(pr, q[3])) w = Warning::Dest;
    r0 = mul(pp.from_proof, {q[0], q[1], q[2]});
  }
  const auto m = internal::gamut_map(r0, p.out_y, p.peak);
  // A destination warning takes precedence; the display is tested only when none was raised.
  if (w == Warning::None && pp.display_warning && gamut_warning(r0, m[3])) w = Warning::Display;
  return {{m[0], m[1], m[2]}, w};
}


// Four plain pixels at once into 8-bit sRGB codes (an output curve of kind
// 0, the table encoding): the same operations in the same order as the
// plain kernel, lane by lane, so the bytes are the same. The tone lookup
// (log2f) and the table reads stay per lane; so do the rare colours the
// highlight roll-off, the gamut map or the HDR encoding change.
struct Plain4 {
  // The pointers are borrowed from the finish parameters and the shared sRGB table, so the struct
  // must not outlive the run it is built for.
  const float* tone_table;
  const float* chroma_curve;
  // True when every entry of the chroma curve is exactly 1, so the curve can be skipped.
  bool chroma_flat;
  const float* srgb;
  float gain;
  float peak;
  bool hdr;
  color::Mat3F out_m;
  std::array<float, 3> out_y;
};

// Picks bitwise, so each lane of the mask has to be all ones or all zeros, as the compare
// instructions give it.
[[gnu::always_inline]] inline __m128 select(__m128 mask, __m128 a, __m128 b) {
  return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}

// clamp01 with NaN giving 0, as internal::clamp01.
[[gnu::always_inline]] inline __m128 clamp01_4(__m128 v) {
  const __m128 one = _mm_set1_ps(1.0f);
  // NaN fails this comparison and becomes 1, then fails the one below, whose zero mask clears it.
  // The second test must therefore look at v and not at below.
  const __m128 below = select(_mm_cmplt_ps(v, one), v, one);
  return _mm_and_ps(_mm_cmpgt_ps(v, _mm_setzero_ps()), below);
}

// `local`, when given, holds the four pixels' local exposure factors, applied
// after the gain as the full kernel's step 6 applies them.
// The per-lane slow roads the four- and eight-pixel kernels share, L lanes.
// chroma_lanes: the chroma curve and the highlight roll-off of each lane
// towards its tone-mapped luminance `ov`.
template <int L>
void chroma_lanes(const Plain4& k, const float* ov, float (&d)[3][L]) {
  // Repeats the second half of tone_map on a channel-by-lane layout; the two have to keep the same
  // expressions, or the fast and the scalar pixels of one row would differ.
  for (int l = 0; l < L; ++l) {
    const float ol = ov[l];
    if (!k.chroma_flat && std::isfinite(ol)) {
      const float s = internal::chroma_scale(k.chroma_curve, ol);
      if (s != 1.0f) {
        for (auto& v : d) v[l] = ol + (v[l] - ol) * s;
      }
    }
    const float mx = std::max({d[0][l], d[1][l], d[2][l]});
    if (mx > k.peak) {
      const float t = clampf((mx - k.peak) / std::max(mx - ol, 1e-6f), 0.0f, 1.0f);
      for (auto& v : d) v[l] = v[l] + (ol - v[l]) * t;
    }
  }
}

// gamut_lanes: the lanes marked in `outside` mapped into the output gamut.
template <int L>
void gamut_lanes(const Plain4& k, int outside, float (&r)[3][L]) {
  for (int l = 0; l < L; ++l) {
    // Bit l of the mask stands for lane l, as movemask delivers it; unmarked lanes keep their
    // values.
    if ((outside & (1 << l)) == 0) continue;
    const auto g = internal::gamut_map({r[0][l], r[1][l], r[2][l]}, k.out_y, k.peak);
    for (int c = 0; c < 3; ++c) r[c][l] = g[static_cast<std::size_t>(c)];
  }
}

// hdr_lanes: the exact sRGB curve for the lanes above 1 (marked in `big`).
template <int L>
void hdr_lanes(int big, const float* linear, float* encoded) {
  for (int l = 0; l < L; ++l) {
    // The table ends at linear 1, so larger values go through the curve itself: linear 2 encodes
    // to about 1.353.
    if ((big & (1 << l)) != 0) encoded[l] = 1.055f * std::pow(linear[l], 1.0f / 2.4f) - 0.055f;
  }
}

// The codes are already within 0 … 255, so narrowing them loses nothing; alpha is opaque.
template <int L>
void pack_lanes(const std::int32_t (&codes)[3][L], raster::Rgba8* dst) {
  for (int l = 0; l < L; ++l) {
    dst[l] = {static_cast<std::uint8_t>(codes[0][l]), static_cast<std::uint8_t>(codes[1][l]),
              static_cast<std::uint8_t>(codes[2][l]), 255};
  }
}

void plain4_rgba8(const Plain4& k, const Rgb* src, const float* local, raster::Rgba8* dst) {
  // The source interleaves three floats per pixel, so it is first turned into one array per
  // channel.
  alignas(16) float ch[3][4];
  for (int l = 0; l < 4; ++l) {
    for (int c = 0; c < 3; ++c) ch[c][l] = src[l][static_cast<std::size_t>(c)];
  }
  __m128 c0 = _mm_load_ps(ch[0]), c1 = _mm_load_ps(ch[1]), c2 = _mm_load_ps(ch[2]);
  // Skipped at 1 as in the scalar road, which leaves the fetched value untouched there too.
  if (k.gain != 1.0f) {
    const __m128 g = _mm_set1_ps(k.gain);
    c0 = _mm_mul_ps(c0, g);
    c1 = _mm_mul_ps(c1, g);
    c2 = _mm_mul_ps(c2, g);
  }
  if (local != nullptr) {
    // This load needs a 16-byte aligned address, so the caller's array of factors must be aligned.
    const __m128 g = _mm_load_ps(local);
    c0 = _mm_mul_ps(c0, g);
    c1 = _mm_mul_ps(c1, g);
    c2 = _mm_mul_ps(c2, g);
  }
  // 11. Tone map.
  const __m128 yl = _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(0.2627f), c0), _mm_mul_ps(_mm_set1_ps(0.678f), c1)),
                               _mm_mul_ps(_mm_set1_ps(0.0593f), c2));
  // internal::tone_lookup, lane by lane only for log2f and the table.
  const __m128 zero = _mm_setzero_ps();
  // False for zero, negative and NaN luminance; such lanes end with o = 0.
  const __m128 lit = _mm_cmpgt_ps(yl, zero);
  alignas(16) float q[4], ev[4];
  _mm_store_ps(q, _mm_div_ps(yl, _mm_set1_ps(0.18f)));
  const int lit_bits = _mm_movemask_ps(lit);
  // Lanes without light get 0 as a harmless stand-by, because their result is masked away further
  // down.
  for (int l = 0; l < 4; ++l) ev[l] = (lit_bits & (1 << l)) != 0 ? std::log2(q[l]) : 0.0f;
  const __m128 e = _mm_load_ps(ev);
  // The table spans 24 stops, from 14 below the grey of 0.18 to 10 above. At 0.18 itself e = 0, t
  // = 14 / 24 and f = 2388.75, so entries 2388 and 2389 mix at 0.75.
  const __m128 t = _mm_div_ps(_mm_add_ps(e, _mm_set1_ps(14.0f)), _mm_set1_ps(24.0f));
  const __m128 one = _mm_set1_ps(1.0f);
  // The comparison order matters for NaN: both tests fail and t passes through, to be caught by
  // the index mask below.
  const __m128 f = _mm_mul_ps(select(_mm_cmplt_ps(t, zero), zero, select(_mm_cmplt_ps(one, t), one, t)),
                              _mm_set1_ps(4095.0f));
  const __m128i top = _mm_set1_epi32(4094);
  const __m128 below_top = _mm_cmplt_ps(f, _mm_set1_ps(4094.0f));
  const __m128i truncated = _mm_cvttps_epi32(f);
  // From 4094 upwards the index stays at 4094, so the neighbour j + 1 never exceeds 4095, the last
  // entry.
  __m128i j = _mm_or_si128(_mm_and_si128(_mm_castps_si128(below_top), truncated),
                           _mm_andnot_si128(_mm_castps_si128(below_top), top));
  // Forces index 0 where f is 0 or NaN.
  j = _mm_and_si128(_mm_castps_si128(_mm_cmpgt_ps(f, zero)), j);
  alignas(16) std::int32_t jv[4];
  alignas(16) float lo4[4], hi4[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(jv), j);
  for (int l = 0; l < 4; ++l) {
    lo4[l] = k.tone_table[jv[l]];
    hi4[l] = k.tone_table[jv[l] + 1];
  }
  const __m128 lo = _mm_load_ps(lo4);
  __m128 o = _mm_add_ps(lo, _mm_mul_ps(_mm_sub_ps(_mm_load_ps(hi4), lo), _mm_sub_ps(f, _mm_cvtepi32_ps(j))));
  // Under the table's lower end the curve runs in a straight line to 0. The divisor is 0.18 ·
  // 2^-14, the luminance of the first entry, so both parts meet there.
  o = select(_mm_cmplt_ps(e, _mm_set1_ps(-14.0f)), _mm_div_ps(_mm_mul_ps(o, yl), _mm_set1_ps(1.0986328e-5f)), o);
  o = _mm_and_ps(lit, o);
  alignas(16) float ov[4];
  _mm_store_ps(ov, o);
  const __m128 some = _mm_cmpgt_ps(yl, _mm_set1_ps(1e-9f));
  alignas(16) float d[3][4];
  // The mask clears the infinities or NaN that dividing by a zero yl leaves in dark lanes,
  // matching the black that tone_map returns.
  _mm_store_ps(d[0], _mm_and_ps(some, _mm_div_ps(_mm_mul_ps(c0, o), yl)));
  _mm_store_ps(d[1], _mm_and_ps(some, _mm_div_ps(_mm_mul_ps(c1, o), yl)));
  _mm_store_ps(d[2], _mm_and_ps(some, _mm_div_ps(_mm_mul_ps(c2, o), yl)));
  // Works on the stored arrays, so the channels are loaded again afterwards.
  chroma_lanes<4>(k, ov, d);
  // 15. Output conversion.
  const __m128 d0 = _mm_load_ps(d[0]), d1 = _mm_load_ps(d[1]), d2 = _mm_load_ps(d[2]);
  const auto& m = k.out_m;
  auto row_of = [&](std::size_t r) {
    return _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(m[r][0]), d0), _mm_mul_ps(_mm_set1_ps(m[r][1]), d1)),
                      _mm_mul_ps(_mm_set1_ps(m[r][2]), d2));
  };
  alignas(16) float r[3][4];
  _mm_store_ps(r[0], row_of(0));
  _mm_store_ps(r[1], row_of(1));
  _mm_store_ps(r[2], row_of(2));
  const __m128 pk = _mm_set1_ps(k.peak);
  int outside = 0;
  for (const auto& v : r) {
    const __m128 x = _mm_load_ps(v);
    // Collects one bit per lane over all three channels. Lanes within 0 … peak skip the gamut map,
    // which relies on that map leaving such colours unchanged.
    outside |= _mm_movemask_ps(_mm_or_ps(_mm_cmplt_ps(x, zero), _mm_cmpgt_ps(x, pk)));
  }
  if (outside != 0) gamut_lanes<4>(k, outside, r);
  // 16. Encoding through the table, and 21. the 8-bit codes.
  alignas(16) std::int32_t codes[3][4];
  for (int c = 0; c < 3; ++c) {
    const __m128 v = _mm_load_ps(r[c]);
    // The table has 4096 intervals, so 0.5 falls on entry 2048.
    const __m128 f = _mm_mul_ps(clamp01_4(v), _mm_set1_ps(4096.0f));
    alignas(16) std::int32_t idx[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(idx), _mm_cvttps_epi32(f));
    alignas(16) float lo[4], hi[4], fk[4];
    for (int l = 0; l < 4; ++l) {
      // At v = 1 the index would be 4096; holding it at 4095 gives a fraction of 1 and reads entry
      // 4096 as the upper neighbour.
      const std::int32_t j = std::min(idx[l], 4095);
      lo[l] = k.srgb[j];
      hi[l] = k.srgb[j + 1];
      fk[l] = static_cast<float>(j);
    }
    const __m128 a = _mm_load_ps(lo);
    __m128 e = _mm_add_ps(a, _mm_mul_ps(_mm_sub_ps(_mm_load_ps(hi), a), _mm_sub_ps(f, _mm_load_ps(fk))));
    if (k.hdr) {
      // Looks at the linear value v, not at the table result, which cannot exceed the last entry.
      const int big = _mm_movemask_ps(_mm_cmpgt_ps(v, _mm_set1_ps(1.0f)));
      if (big != 0) {
        alignas(16) float ev[4];
        _mm_store_ps(ev, e);
        hdr_lanes<4>(big, r[c], ev);
        e = _mm_load_ps(ev);
      }
    }
    // Same rounding as quantise: scale, add 0.5, clamp, truncate. The order has to stay the same
    // for equal bytes.
    const __m128 q = _mm_add_ps(_mm_mul_ps(clamp01_4(e), _mm_set1_ps(255.0f)), _mm_set1_ps(0.5f));
    const __m128 qc = _mm_min_ps(_mm_max_ps(q, zero), _mm_set1_ps(255.0f));
    _mm_store_si128(reinterpret_cast<__m128i*>(codes[c]), _mm_cvttps_epi32(qc));
  }
  pack_lanes<4>(codes, dst);
}

// Eight plain pixels at once, as plain4_rgba8 makes four (without local
// exposure factors): the same operations in the same order, lane by lane,
// on processors with AVX2; the table reads are gathers.
const bool kHasAvx2 = __builtin_cpu_supports("avx2");

// Allows AVX2 instructions in the marked functions alone, so the rest of the file can be built for
// older processors. A marked function may be called only after kHasAvx2 has been tested.
#define OV_AVX2 __attribute__((target("avx2")))

OV_AVX2 inline __m256 select8(__m256 mask, __m256 a, __m256 b) {
  return _mm256_or_ps(_mm256_and_ps(mask, a), _mm256_andnot_ps(mask, b));
}

OV_AVX2 inline __m256 clamp01_8(__m256 v) {
  const __m256 one = _mm256_set1_ps(1.0f);
  // The ordered comparisons are false for NaN, which therefore ends as 0, as in clamp01_4.
  const __m256 below = select8(_mm256_cmp_ps(v, one, _CMP_LT_OQ), v, one);
  return _mm256_and_ps(_mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GT_OQ), below);
}

OV_AVX2 void plain8_rgba8(const Plain4& k, const Rgb* src, raster::Rgba8* dst) {
  // The 24 floats of eight pixels split into their channels.
  __m256 c0, c1, c2;
  // Reads 24 consecutive floats from the first pixel on, so src must point at eight whole pixels
  // stored without gaps.
  base::split_rgb8(src[0].data(), c0, c1, c2);
  if (k.gain != 1.0f) {
    const __m256 g = _mm256_set1_ps(k.gain);
    c0 = _mm256_mul_ps(c0, g);
    c1 = _mm256_mul_ps(c1, g);
    c2 = _mm256_mul_ps(c2, g);
  }
  // 11. Tone map.
  const __m256 yl =
      _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(0.2627f), c0), _mm256_mul_ps(_mm256_set1_ps(0.678f), c1)),
                    _mm256_mul_ps(_mm256_set1_ps(0.0593f), c2));
  const __m256 zero = _mm256_setzero_ps();
  const __m256 lit = _mm256_cmp_ps(yl, zero, _CMP_GT_OQ);
  alignas(32) float q[8], ev[8];
  _mm256_store_ps(q, _mm256_div_ps(yl, _mm256_set1_ps(0.18f)));
  const int lit_bits = _mm256_movemask_ps(lit);
  // The logarithm stays scalar so that each lane gets the value the other kernels get.
  for (int l = 0; l < 8; ++l) ev[l] = (lit_bits & (1 << l)) != 0 ? std::log2(q[l]) : 0.0f;
  const __m256 e = _mm256_load_ps(ev);
  const __m256 t = _mm256_div_ps(_mm256_add_ps(e, _mm256_set1_ps(14.0f)), _mm256_set1_ps(24.0f));
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 f =
      _mm256_mul_ps(select8(_mm256_cmp_ps(t, zero, _CMP_LT_OQ), zero, select8(_mm256_cmp_ps(one, t, _CMP_LT_OQ), one, t)),
                    _mm256_set1_ps(4095.0f));
  const __m256i top = _mm256_set1_epi32(4094);
  const __m256 below_top = _mm256_cmp_ps(f, _mm256_set1_ps(4094.0f), _CMP_LT_OQ);
  const __m256i truncated = _mm256_cvttps_epi32(f);
  __m256i j = _mm256_or_si256(_mm256_and_si256(_mm256_castps_si256(below_top), truncated),
                              _mm256_andnot_si256(_mm256_castps_si256(below_top), top));
  // As with four lanes, zero and NaN positions go to entry 0, which keeps the gathers inside the
  // table.
  j = _mm256_and_si256(_mm256_castps_si256(_mm256_cmp_ps(f, zero, _CMP_GT_OQ)), j);
  // The scale of 4 is the size of a float in bytes. The second gather starts one entry later to
  // fetch the upper neighbours; with j at most 4094 it stays in range.
  const __m256 lo = _mm256_i32gather_ps(k.tone_table, j, 4);
  const __m256 hi = _mm256_i32gather_ps(k.tone_table + 1, j, 4);
  __m256 o = _mm256_add_ps(lo, _mm256_mul_ps(_mm256_sub_ps(hi, lo), _mm256_sub_ps(f, _mm256_cvtepi32_ps(j))));
  o = select8(_mm256_cmp_ps(e, _mm256_set1_ps(-14.0f), _CMP_LT_OQ),
              _mm256_div_ps(_mm256_mul_ps(o, yl), _mm256_set1_ps(1.0986328e-5f)), o);
  o = _mm256_and_ps(lit, o);
  alignas(32) float ov[8];
  _mm256_store_ps(ov, o);
  const __m256 some = _mm256_cmp_ps(yl, _mm256_set1_ps(1e-9f), _CMP_GT_OQ);
  __m256 d0 = _mm256_and_ps(some, _mm256_div_ps(_mm256_mul_ps(c0, o), yl));
  __m256 d1 = _mm256_and_ps(some, _mm256_div_ps(_mm256_mul_ps(c1, o), yl));
  __m256 d2 = _mm256_and_ps(some, _mm256_div_ps(_mm256_mul_ps(c2, o), yl));
  // The chroma curve and the roll-off go lane by lane, and only when some
  // lane needs them (max3 as std::max of a list).
  bool lanes = !k.chroma_flat;
  if (!lanes) {
    __m256 mx = d0;
    // Takes d1 only where mx < d1, the comparison std::max makes, so a NaN is treated as in the
    // scalar code.
    mx = _mm256_blendv_ps(mx, d1, _mm256_cmp_ps(mx, d1, _CMP_LT_OQ));
    mx = _mm256_blendv_ps(mx, d2, _mm256_cmp_ps(mx, d2, _CMP_LT_OQ));
    lanes = _mm256_movemask_ps(_mm256_cmp_ps(mx, _mm256_set1_ps(k.peak), _CMP_GT_OQ)) != 0;
  }
  // Storing, looping and loading again is the costly part, so a flat chroma curve with all lanes
  // under the peak goes past it.
  if (lanes) {
    alignas(32) float d[3][8];
    _mm256_store_ps(d[0], d0);
    _mm256_store_ps(d[1], d1);
    _mm256_store_ps(d[2], d2);
    chroma_lanes<8>(k, ov, d);
    d0 = _mm256_load_ps(d[0]);
    d1 = _mm256_load_ps(d[1]);
    d2 = _mm256_load_ps(d[2]);
  }
  // 15. Output conversion.
  const auto& m = k.out_m;
  // The lambda carries the target attribute itself, since it does not inherit it from the
  // enclosing function.
  auto row_of = [&](std::size_t r) OV_AVX2 {
    return _mm256_add_ps(
        _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(m[r][0]), d0), _mm256_mul_ps(_mm256_set1_ps(m[r][1]), d1)),
        _mm256_mul_ps(_mm256_set1_ps(m[r][2]), d2));
  };
  alignas(32) float r[3][8];
  _mm256_store_ps(r[0], row_of(0));
  _mm256_store_ps(r[1], row_of(1));
  _mm256_store_ps(r[2], row_of(2));
  const __m256 pk = _mm256_set1_ps(k.peak);
  int outside = 0;
  for (const auto& v : r) {
    const __m256 x = _mm256_load_ps(v);
    outside |= _mm256_movemask_ps(
        _mm256_or_ps(_mm256_cmp_ps(x, zero, _CMP_LT_OQ), _mm256_cmp_ps(x, pk, _CMP_GT_OQ)));
  }
  if (outside != 0) gamut_lanes<8>(k, outside, r);
  // 16. Encoding through the table, and 21. the 8-bit codes.
  alignas(32) std::int32_t codes[3][8];
  const __m256i last = _mm256_set1_epi32(4095);
  for (int c = 0; c < 3; ++c) {
    const __m256 v = _mm256_load_ps(r[c]);
    const __m256 fv = _mm256_mul_ps(clamp01_8(v), _mm256_set1_ps(4096.0f));
    // Holds the index at 4095, so jj + 1 reaches at most entry 4096, the table's last.
    const __m256i jj = _mm256_min_epi32(_mm256_cvttps_epi32(fv), last);
    const __m256 a = _mm256_i32gather_ps(k.srgb, jj, 4);
    const __m256 b = _mm256_i32gather_ps(k.srgb + 1, jj, 4);
    __m256 en = _mm256_add_ps(a, _mm256_mul_ps(_mm256_sub_ps(b, a), _mm256_sub_ps(fv, _mm256_cvtepi32_ps(jj))));
    if (k.hdr) {
      // Tests the values from before encoding; hdr_lanes then takes the linear input from r and
      // overwrites only the marked lanes.
      const int big = _mm256_movemask_ps(_mm256_cmp_ps(v, one, _CMP_GT_OQ));
      if (big != 0) {
        alignas(32) float evs[8];
        _mm256_store_ps(evs, en);
        hdr_lanes<8>(big, r[c], evs);
        en = _mm256_load_ps(evs);
      }
    }
    const __m256 qv = _mm256_add_ps(_mm256_mul_ps(clamp01_8(en), _mm256_set1_ps(255.0f)), _mm256_set1_ps(0.5f));
    const __m256 qc = _mm256_min_ps(_mm256_max_ps(qv, zero), _mm256_set1_ps(255.0f));
    _mm256_store_si256(reinterpret_cast<__m256i*>(codes[c]), _mm256_cvttps_epi32(qc));
  }
  pack_lanes<8>(codes, dst);
}

#undef OV_AVX2

// The per-pixel kernel. Writer turns the encoded colour into the pixel.
// Plain: the kernel of parameters for which plain() holds; it computes
// the very same values as the full one for them.
template <bool Plain, class Pixel, class Writer>
void run_kernel(const Prepared& pr, const FinishParams& p, const std::vector<Terms>& terms, bool exact,
                bool exposure, Writer&& writer, std::span<Pixel> out, std::uint64_t first_row) {
  const std::uint64_t W = pr.img->width;
  // A peak above 1 lets the encoded values leave 0 … 1, which the curve, vignette, grain and LUT
  // steps take into account.
  const bool hdr = p.peak > 1.0f;
  // A mask counts only together with its terms; surplus entries in either list are ignored.
  const std::size_t nmasks = std::min(pr.masks.size(), terms.size());
  const float* const tone_table = p.tone.table.data();
  const float* const chroma_curve = p.tone.chroma_curve.data();
  const bool chroma_flat = std::all_of(p.tone.chroma_curve.begin(), p.tone.chroma_curve.end(),
                                       [](float v) { return v == 1.0f; });
  const float* const srgb = srgb_lut().data();
  const bool ops_identity = p.ops.identity();
  const Rgb* const img = pr.img->pixels.data();
  const float gain = p.gain;
  const float peak = p.peak;
  // Four pixels at a time where the writer is the 8-bit sRGB one.
  constexpr bool kBytes = std::is_same_v<Pixel, raster::Rgba8>;
  // The vector kernels read the sRGB table and write its codes directly, so they need the table
  // encoding and an output curve of kind 0.
  const bool four_bytes = kBytes && !exact && p.out_trc.kind == 0;
  const bool by_four = Plain && four_bytes;
  const Plain4 four{tone_table, chroma_curve, chroma_flat, srgb, gain, peak, hdr, p.out_m, p.out_y};
  // The masks' alpha planes and exposure terms, for the exposure road.
  std::vector<const float*> alphas;
  std::vector<float> t0;
  // These lists stay empty on the other roads, which read the masks directly.
  if (exposure) {
    for (std::size_t m = 0; m < nmasks; ++m) {
      alphas.push_back(pr.masks[m].alpha->pixels.data());
      t0.push_back(terms[m][0]);
    }
  }
  // The plain steps from a fetched colour to the written pixel.
  auto plain_pixel = [&](const Rgb& c) __attribute__((always_inline)) -> Pixel {
    // 11. Tone map, chroma curve, highlight roll-off.
    Rgb d = tone_map(c, tone_table, chroma_curve, chroma_flat, peak);
    // 15. Output conversion.
    const auto r = internal::gamut_map(mul(p.out_m, d), p.out_y, peak);
    // 16. Encoding.
    const Rgb e{internal::encode_srgb_with(srgb, r[0], exact, hdr), internal::encode_srgb_with(srgb, r[1], exact, hdr),
                internal::encode_srgb_with(srgb, r[2], exact, hdr)};
    // 21. Write.
    return writer(e);
  };
  // Whatever the lambda changes is its own row or a local variable, so the order in which rows are
  // worked on does not affect the result.
  raster::par_rows(out, W, [&](std::uint64_t out_row, std::span<Pixel> row) {
    // y counts in the whole picture even when out holds a band of rows, so vignette and grain in a
    // band match those of a full render.
    const std::uint64_t y = first_row + out_row;
    std::uint64_t x = 0;
    if constexpr (Plain && kBytes) {
      if (by_four) {
        // The widest kernel goes first and the narrower ones take the rest: 23 pixels are done as
        // 16, then 4, then 3 in the scalar loop.
        if (kHasAvx2)
          for (; x + 8 <= row.size(); x += 8) plain8_rgba8(four, img + y * W + x, row.data() + x);
        for (; x + 4 <= row.size(); x += 4) plain4_rgba8(four, img + y * W + x, nullptr, row.data() + x);
      }
    }
    // Neighbours often share their exposure sum (a brush's solid core), so
    // the exposure road keeps the last factor for it.
    [[maybe_unused]] float last_sum = 0.0f, last_factor = 1.0f;
    // Most calls pass through once. On the exposure road the loop alternates: groups of pixels go
    // fast until an infinite alpha appears, one group takes the full chain, then the fast road
    // resumes.
    for (;;) {
      std::uint64_t stop = row.size();
      if constexpr (!Plain) {
        if (exposure) {
          // Four pixels at a time (fewer at the row's end): each one's
          // exposure sum as step 2 adds it up, then the plain road. An
          // infinite alpha would make the sums of the other terms NaN, so
          // a group with one takes the full road below.
          while (x < row.size()) {
            const std::uint64_t n = std::min<std::uint64_t>(4, row.size() - x);
            alignas(16) float g[4];
            float sums[4];
            bool odd = false;
            for (std::uint64_t l = 0; l < n; ++l) {
              const std::size_t i = y * W + x + l;
              float s = 0.0f;
              for (std::size_t m = 0; m < alphas.size(); ++m) {
                const float a = alphas[m][i];
                // Also skips a NaN alpha, as step 2 of the full chain does.
                if (!(a > 0.0f)) continue;
                odd = odd || a == INFINITY;
                s += a * t0[m];
              }
              sums[l] = s;
              // Sums can cancel: alpha 1 with +1 and alpha 0.5 with -2 give 0, and the colour is
              // then left as it is.
              if (s == 0.0f) {
                g[l] = 1.0f;
              } else {
                // Compares bits rather than values, so a repeated NaN sum matches the stored one.
                if (std::bit_cast<std::uint32_t>(s) != std::bit_cast<std::uint32_t>(last_sum)) {
                  last_sum = s;
                  last_factor = std::exp2(s);
                }
                g[l] = last_factor;
              }
            }
            if (odd) {
              // For exposure-only masks check_inputs accepts null planes, but the full chain about
              // to run reads both of them.
              if (!pr.log_l || !pr.base) base::panic("finish: an infinite mask alpha without the planes");
              break;
            }
            // The inner constexpr test keeps the call out of instantiations with other pixel
            // types, whose rows would not fit its signature. A short group at the row's end goes
            // pixel by pixel.
            if (kBytes && four_bytes && n == 4) {
              if constexpr (kBytes) plain4_rgba8(four, img + y * W + x, g, row.data() + x);
            } else {
              for (std::uint64_t l = 0; l < n; ++l) {
                const Rgb& raw = img[y * W + x + l];
                Rgb c = gain == 1.0f ? raw : Rgb{raw[0] * gain, raw[1] * gain, raw[2] * gain};
                // Mirrors step 6, which does not multiply at all when the sum is 0.
                if (sums[l] != 0.0f) {
                  for (float& v : c) v *= g[l];
                }
                row[x + l] = plain_pixel(c);
              }
            }
            x += n;
          }
          // Limits the full chain to the group that held the infinite alpha; x has not moved since
          // the break.
          stop = std::min<std::uint64_t>(x + 4, row.size());
        }
      }
      for (; x < stop; ++x) {
        const std::size_t i = y * W + x;
        // 1. Fetch.
        const Rgb raw = img[i];
        Rgb c = gain == 1.0f ? raw : Rgb{raw[0] * gain, raw[1] * gain, raw[2] * gain};
        if constexpr (Plain) {
          row[x] = plain_pixel(c);
          // Nothing below runs for the plain kernel, which is why its planes may be null.
          continue;
        }
        // The stored log luminance is that of the picture before gain; adding p.ev gives the value
        // l0 that the tone steps start from.
        const float l_pre = pr.log_l->pixels[i];
        const float l0 = l_pre + p.ev;
        // 2. Mask sums.
        float S[MASK_SUMS] = {};
        bool tint = false;
        float tint_x = 0.0f, tint_y = 0.0f, tint_k = 0.0f;
        for (std::size_t m = 0; m < nmasks; ++m) {
          const float a = pr.masks[m].alpha->pixels[i];
          if (!(a > 0.0f)) continue;
          const Terms& T = terms[m];
          // Overlapping masks add up in proportion to their alpha: an exposure of 2 under alpha
          // 0.5 contributes one stop.
          for (std::size_t k = 0; k < MASK_SUMS; ++k) S[k] += a * T[k];
          // Tints do not add up: the last mask in the list that covers the pixel and has a tint
          // replaces the earlier ones.
          if (T[17] > 0.0f) {
            tint = true;
            tint_x = T[18];
            tint_y = T[19];
            tint_k = a * T[20];
          }
        }
        // 3. Local moiré and colour noise.
        const float mt = clampf(S[15] + 0.5f * std::max(S[14], 0.0f), -1.0f, 1.0f);
        if (mt != 0.0f && pr.chroma_blur) {
          const float yv = lum(c);
          // The channel ratios come from the raw colour, before the gain, and the floor avoids
          // dividing by 0.
          const float lr = std::max(lum(raw), 1e-6f);
          const Rgb& cb = pr.chroma_blur->pixels[i];
          for (std::size_t k = 0; k < 3; ++k) {
            const float ch0 = raw[k] / lr;
            // Moves the ratio towards the blurred one and multiplies by the present luminance.
            // With mt = 1 the blurred ratio replaces the pixel's own; a negative mt pushes away
            // from it.
            c[k] = pos((ch0 + (cb[k] - ch0) * mt) * yv);
          }
        }
        // 4. Local defringe.
        const float df = clampf(S[16], 0.0f, 1.0f);
        if (df > 0.0f && pr.tex) {
          const float yd = std::max(lum(c), 1e-6f);
          // Positive when red and blue both exceed green. (0.5, 0.3, 0.6) has luminance 0.37 and
          // gives 0.54, past the 0.2 where the effect is full.
          const float purple = (std::min(c[0], c[2]) - c[1]) / yd;
          const float green = (c[1] - std::max(c[0], c[2])) / yd;
          // Acts near edges only: the pixel's log luminance must differ from the texture plane by
          // more than 0.04, with full effect from 0.3.
          const float k = df * smoothstep(0.04f, 0.3f, std::abs(l_pre - pr.tex->pixels[i])) *
                          std::max(smoothstep(0.02f, 0.2f, purple), smoothstep(0.02f, 0.2f, green));
          if (k > 0.0f) {
            const float yl = lum(c);
            // Fades the colour towards a grey of its own luminance, so brightness stays.
            for (float& v : c) v = v + (yl - v) * k;
          }
        }
        // 5. Dehaze.
        const float dz = p.dehaze + S[10];
        if (dz != 0.0f && pr.dark) {
          const float d = clampf(pr.dark->pixels[i] / p.air_pre, 0.0f, 1.0f);
          if (dz > 0.0f) {
            // The floor of 0.12 limits the division below: with dz = 1 and d = 1 the formula gives
            // 0.05, which would amplify twentyfold instead of about eightfold.
            const float t = std::max(1.0f - 0.95f * std::min(dz, 1.0f) * d, 0.12f);
            // Solves v = clear · t + air · (1 - t) for the clear colour; pos stops the subtraction
            // from leaving negative light.
            for (float& v : c) v = pos((v - p.air * (1.0f - t)) / t);
          } else if (dz < 0.0f) {
            // A negative amount adds haze, mixing towards 0.9 of the air light by at most 0.7;
            // where d is 0 the strongest mix is 0.245.
            const float k = std::min(-dz, 1.0f) * 0.7f * (0.35f + 0.65f * d);
            for (float& v : c) v = v + (0.9f * p.air - v) * k;
          }
        }
        // 6. Local exposure.
        if (S[0] != 0.0f) {
          // The sum is in stops, so 1 doubles the light and -1 halves it.
          const float g = std::exp2(S[0]);
          for (float& v : c) v *= g;
        }
        // 7. Local temperature and tint.
        if (S[1] != 0.0f || S[2] != 0.0f) {
          const float y0 = lum(c);
          // At S[1] = 1 red goes up by 30 % and blue down by 30 %; at S[2] = 1 green drops by 22
          // %.
          const Rgb t{c[0] * (1.0f + 0.3f * S[1]), c[1] * (1.0f - 0.22f * S[2]), c[2] * std::max(1.0f - 0.3f * S[1], 0.0f)};
          const float y1 = std::max(lum(t), 1e-9f);
          // Rescales to the luminance from before, so these sliders shift colour without changing
          // brightness.
          c = {t[0] * y0 / y1, t[1] * y0 / y1, t[2] * y0 / y1};
        }
        // 8. Tone position.
        float l1 = l0;
        // Measured again only after dehazing or local exposure, the steps meant to change
        // luminance; otherwise l0 still serves and the logarithm is saved.
        if (dz != 0.0f || S[0] != 0.0f) l1 = std::log2(std::max(lum(c), 1e-7f) / 0.18f);
        // The tone base follows the same shift, so the weights below see the brightness after
        // exposure.
        const float b = pr.base->pixels[i] + p.ev + (l1 - l0);
        // 9. Local tone.
        float delta = 0.0f;
        const float hh = p.highlights + S[4];
        const float ss = p.shadows + S[5];
        if (hh != 0.0f || ss != 0.0f) {
          // Shadows weigh in fully below -4.8 stops and not at all above 0.3, highlights from -1
          // up to 2.8. The square root makes the shadow weight fall as its power 1.5.
          const float ws = 1.0f - smoothstep(-4.8f, 0.3f, b);
          const float wh = smoothstep(-1.0f, 2.8f, b);
          delta += 1.7f * ss * ws * std::sqrt(ws) + 1.7f * hh * wh;
        }
        // Whites act from 0.5 stops above mid-grey and blacks below -1.5; each reaches at most 0.8
        // stops for an amount of 1.
        if (S[6] != 0.0f) delta += 0.8f * S[6] * smoothstep(0.5f, 3.0f, l1);
        if (S[7] != 0.0f) delta += 0.8f * S[7] * (1.0f - smoothstep(-6.0f, -1.5f, l1));
        // Contrast pivots on mid-grey, where l1 = 0: with S[3] = 1, a pixel at -4 darkens by 0.56
        // stops. The clamp stops the effect from growing in extreme tones.
        if (S[3] != 0.0f) delta += 0.14f * S[3] * clampf(l1, -6.0f, 4.0f);
        const float cl = p.clarity + S[9];
        if (cl != 0.0f && pr.clar) {
          const float det = clampf(l_pre - pr.clar->pixels[i], -2.5f, 2.5f);
          const float q = b / 3.2f;
          // The weight is 1 at a base of mid-grey and falls towards 0.35 in deep shadows and
          // bright highlights.
          delta += 0.85f * cl * det * (0.35f + 0.65f * std::exp(-q * q));
        }
        const float tx = p.texture + S[8];
        const float sp = 0.6f * S[13] + p.sharpen;
        if ((tx != 0.0f || sp != 0.0f) && pr.tex) {
          const float det = l_pre - pr.tex->pixels[i];
          // Detail above 1.6 stops gets 0.4 of the texture effect, so hard edges are raised less
          // than fine structure.
          const float tame = 1.0f - 0.6f * smoothstep(0.4f, 1.6f, std::abs(det));
          delta += 1.1f * tx * clampf(det, -1.0f, 1.0f) * tame;
          if (sp != 0.0f) {
            float mk = 1.0f;
            const float sm = p.sharpen_mask;
            // The mask raises the detail needed: at sm = 1 sharpening begins at 0.25 and is
            // complete at 0.4.
            if (sm > 0.0f) mk = smoothstep(0.25f * sm, 0.25f * sm + 0.15f, std::abs(det));
            delta += 1.3f * sp * clampf(det, -0.8f, 0.8f) * mk;
          }
        }
        if (S[14] != 0.0f && pr.tex) {
          const float det = l_pre - pr.tex->pixels[i];
          // Takes back up to 0.9 of small detail and leaves differences above 0.5 alone, which
          // spares edges; a negative amount strengthens the small detail.
          delta -= 0.9f * clampf(S[14], -1.0f, 1.0f) * det * (1.0f - smoothstep(0.1f, 0.5f, std::abs(det)));
        }
        if (delta != 0.0f) {
          // The local tone steps add up in stops and are applied once as a common factor, so the
          // channel ratios survive.
          const float g = std::exp2(delta);
          for (float& v : c) v *= g;
        }
        // 10. Calibration.
        if (p.calib || p.shadow_tint != 0.0f) {
          // A shadow tint can be set without a calibration matrix; the empty optional then says
          // so.
          c = colorops::calibrate(p.calib ? std::optional<color::Mat3F>(p.calib_m) : std::nullopt, p.shadow_tint, c);
        }
        // 11. Tone map, chroma curve, highlight roll-off.
        Rgb d = tone_map(c, tone_table, chroma_curve, chroma_flat, p.peak);
        // 12. Colour operations.
        if (!ops_identity || S[11] != 0.0f || S[12] != 0.0f) d = p.ops.apply(d, S[11], S[12]);
        // 13. Local colour tint.
        if (tint) {
          // Shifts the two colour axes of Oklab along the hue's unit vector, by 0.08 at full
          // strength, and leaves lightness unchanged.
          const Rgb lab = colorops::to_oklab(d);
          d = colorops::from_oklab(lab[0], lab[1] + 0.08f * tint_k * tint_x, lab[2] + 0.08f * tint_k * tint_y);
        }
        // 14. Vignette in whole-frame coordinates.
        if (p.vig_style != 255) {
          const auto& vv = p.vig_view;
          // The first two entries of the view offset the pixel and the other two are the whole
          // frame's size, so u and v run from -1 to 1 over the frame and not over the part
          // rendered.
          const float u = (vv[0] + static_cast<float>(x) + 0.5f) / vv[2] * 2.0f - 1.0f;
          const float v = (vv[1] + static_cast<float>(y) + 0.5f) / vv[3] * 2.0f - 1.0f;
          const float aspect = vv[2] / vv[3];
          // A mix of 0 lets the shape follow the frame and 1 makes it as wide as tall in pixels:
          // at aspect 1.5, sx = 1.5 and sy = 0.667, so u stays and v shrinks by 1.5.
          const float sx = 1.0f + (aspect - 1.0f) * p.vig_aspect_mix;
          const float sy = 1.0f + (1.0f / aspect - 1.0f) * p.vig_aspect_mix;
          const float m = std::max(sx, sy);
          const float ax = std::abs(u * std::max(sx, 1.0f) / m);
          const float ay = std::abs(v * std::max(sy, 1.0f) / m);
          // The distance of a superellipse: a power of 2 gives an ellipse and higher powers a
          // squarer outline.
          const float dist = std::pow(std::pow(ax, p.vig_power) + std::pow(ay, p.vig_power), 1.0f / p.vig_power);
          const float t = smoothstep(p.vig_start, p.vig_start + p.vig_width, dist);
          if (t > 0.0f) {
            if (p.vig_amount < 0.0f) {
              float f = 1.0f + p.vig_amount * t;
              if (p.vig_style == 0) {
                const float lm = clampf(lum(d), 0.0f, 1.0f);
                // Style 0 hands back part of the darkening in bright pixels; with vig_hl = 1 and
                // luminance 1 the factor returns to 1.
                f = f + (1.0f - f) * p.vig_hl * smoothstep(0.4f, 1.0f, lm);
              }
              for (float& e : d) e *= f;
            } else {
              for (float& e : d) {
                // Lightening closes 0.85 of the gap to 1 at most. In HDR a channel above 1 has no
                // room and must not be pulled down.
                const float room = hdr ? std::max(1.0f - e, 0.0f) : 1.0f - e;
                e = e + room * p.vig_amount * t * 0.85f;
              }
            }
          }
        }
        // 15. Output conversion.
        const auto [r, warning] = convert(d, p);
        // 16. Encoding.
        Rgb e{internal::encode_srgb_with(srgb, r[0], exact, hdr), internal::encode_srgb_with(srgb, r[1], exact, hdr),
              internal::encode_srgb_with(srgb, r[2], exact, hdr)};
        // 17. Curves and refine saturation.
        if (p.curves) {
          // The values from before the curves are kept because refine_saturation measures how much
          // the curves changed the saturation.
          const Rgb before = e;
          Rgb after;
          for (std::size_t k = 0; k < 3; ++k) after[k] = curve_at((*p.curves)[k], e[k], hdr);
          e = p.refine_sat < 1.0f ? refine_saturation(before, after, p.refine_sat) : after;
        }
        // 18. Grain, anchored to the photo.
        if (p.grain) {
          // The affine map takes the pixel's centre to a position in the photo, so the same spot
          // gets the same grain in a crop or at another zoom.
          const geom::Point g = p.grain_aff.apply(static_cast<double>(x) + 0.5, static_cast<double>(y) + 0.5);
          const double big = std::max(p.grain_norm[0], p.grain_norm[1]);
          // Dividing by the larger norm keeps the grain cells square: norms of 3000 and 2000 give
          // factors 1 and 0.667.
          const float gx = static_cast<float>(g.x * p.grain_norm[0] / big);
          const float gy = static_cast<float>(g.y * p.grain_norm[1] / big);
          const float s = static_cast<float>(p.grain_ref) / p.grain_sc;
          const float X = gx * s, Y = gy * s;
          const float g1 = grain_noise(X, Y, p.grain_seed);
          // A second, finer layer at 2.3 times the frequency; the altered seed keeps it from
          // repeating the first.
          const float g2 = grain_noise(2.3f * X, 2.3f * Y, p.grain_seed ^ 0x55u);
          const float gv = g1 * (1.0f - 0.5f * p.grain_rough) + g2 * p.grain_rough * 0.7f;
          float lm = 0.2126f * e[0] + 0.7152f * e[1] + 0.0722f * e[2];
          if (hdr) lm = clampf(lm, 0.0f, 1.0f);
          // Grain is strongest in mid-tones: a luma of 0.5 weighs 1, black and white weigh 0.35.
          const float k = p.grain_amt * gv * (0.35f + 2.6f * lm * (1.0f - lm));
          for (float& v : e) v += k;
        }
        // 19. Creative LUT.
        if (p.creative_lut) {
          const Rgb in{clamp01(e[0]), clamp01(e[1]), clamp01(e[2])};
          const Rgb lo = p.creative_lut->apply(in);
          for (std::size_t k = 0; k < 3; ++k) {
            // The LUT covers 0 … 1 only, so HDR adds the change it makes to the clamped colour.
            // With e = 1.4, in = 1 and lo = 0.9 the result is 1.3 at full amount, keeping the
            // headroom; otherwise it is a plain mix.
            e[k] = hdr ? e[k] + p.lut_amount * (lo[k] - in[k]) : e[k] + p.lut_amount * (lo[k] - e[k]);
          }
        }
        // 20. Gamut warning.
        if (warning == Warning::Dest) e = DEST_WARNING;
        // The warning colours replace the pixel after curves, grain and LUT, so none of those
        // alters them.
        if (warning == Warning::Display) e = DISPLAY_WARNING;
        // 21. Write.
        row[x] = writer(e);
      }
      if (x >= row.size()) break;
    }
  });
}

template <class Pixel, class Writer>
void run(const Prepared& pr, const FinishParams& p, const std::vector<Terms>& terms, bool exact, Writer&& writer,
         std::span<Pixel> out, std::uint64_t first_row = 0) {
  // Must match the mask count inside run_kernel, or the choice made here would not fit what the
  // kernel does.
  const std::size_t nmasks = std::min(pr.masks.size(), terms.size());
  if (plain(pr, p, nmasks)) {
    run_kernel<true>(pr, p, terms, exact, false, std::forward<Writer>(writer), out, first_row);
  } else {
    // The exposure flag belongs to the full kernel, so that a group with an infinite alpha can
    // still fall back to the whole chain.
    run_kernel<false>(pr, p, terms, exact, exposure_only(pr, p, terms, nmasks), std::forward<Writer>(writer), out,
                      first_row);
  }
}

}  // namespace

Terms mask_terms(const develop::settings::LocalAdjustments& a) {
  // The slot numbers are a contract with run_kernel, which reads them by index; slots that are not
  // set stay 0 and have no effect.
  Terms t{};
  // Exposure stays in stops; the sliders after it go from ±100 to ±1, except hue, where 100
  // becomes 0.6.
  t[0] = static_cast<float>(a.exposure);
  t[1] = static_cast<float>(a.temp / 100.0);
  t[2] = static_cast<float>(a.tint / 100.0);
  t[3] = static_cast<float>(a.contrast / 100.0);
  t[4] = static_cast<float>(a.highlights / 100.0);
  t[5] = static_cast<float>(a.shadows / 100.0);
  t[6] = static_cast<float>(a.whites / 100.0);
  t[7] = static_cast<float>(a.blacks / 100.0);
  t[8] = static_cast<float>(a.texture / 100.0);
  t[9] = static_cast<float>(a.clarity / 100.0);
  t[10] = static_cast<float>(a.dehaze / 100.0);
  t[11] = static_cast<float>(a.saturation / 100.0);
  t[12] = static_cast<float>(a.hue / 100.0 * 0.6);
  t[13] = static_cast<float>(a.sharpness / 100.0);
  t[14] = static_cast<float>(a.noise / 100.0);
  t[15] = static_cast<float>(a.moire / 100.0);
  t[16] = static_cast<float>(a.defringe / 100.0);
  // Slot 17 marks that a tint is present, 18 and 19 hold the hue as a unit vector and 20 its
  // strength.
  if (a.color_sat > 0.0) {
    const double h = colorops::oklch_hue_of_srgb_hue(a.color_hue);
    t[17] = 1.0f;
    t[18] = static_cast<float>(std::cos(h));
    t[19] = static_cast<float>(std::sin(h));
    t[20] = static_cast<float>(a.color_sat / 100.0);
  }
  return t;
}

bool FinishParams::reads_planes_with(std::span<const Terms> terms) const {
  // Asks about the global parameters with 0 masks, then about the terms: masks that change the
  // exposure alone do not need the planes.
  return reads_planes(0) || !exposure_terms(terms);
}

bool FinishParams::reads_planes(std::size_t masks) const {
  // Unlike plain, this has no view of the prepared planes, so a clarity or sharpening amount
  // counts even where its plane is null.
  return !(masks == 0 && dehaze == 0.0f && highlights == 0.0f && shadows == 0.0f && clarity == 0.0f &&
           texture == 0.0f && sharpen == 0.0f && !calib && shadow_tint == 0.0f && ops.identity() && vig_style == 255 &&
           !proof && !curves && !grain && !creative_lut);
}

float srgb_encode(float v) { return internal::srgb_encode_f(v); }

float srgb_decode(float v) { return internal::srgb_decode_f(v); }

const std::array<float, SRGB_N + 1>& srgb_lut() {
  // Built on first use; a static local is initialised once even when several threads arrive
  // together.
  static const std::array<float, SRGB_N + 1> table = [] {
    std::array<float, SRGB_N + 1> t{};
    // The loop includes the last index, since interpolation at 1 needs an upper neighbour.
    for (std::size_t k = 0; k <= SRGB_N; ++k) t[k] = srgb_encode(static_cast<float>(k) / 4096.0f);
    return t;
  }();
  return table;
}

float encode_srgb(float v, bool exact, bool hdr) { return internal::encode_srgb_with(srgb_lut().data(), v, exact, hdr); }

std::array<float, 4> gamut_map_to(const Rgb& rgb, const std::array<float, 3>& luma, float peak) {
  // The negated test rejects NaN as well as negative peaks.
  if (!(peak >= 0.0f)) base::panic("gamut_map_to: the peak is negative or not a number");
  return internal::gamut_map(rgb, luma, peak);
}

bool gamut_warning(const Rgb& v, float t) {
  // t is the fourth value gamut_map returns; from 0.995 up, or when it is NaN, the colour counts
  // as unchanged.
  if (!(t < 0.995f)) return false;
  float mn = INFINITY, mx = -INFINITY;
  for (float c : v) {
    // NaN channels are left out. If all three are NaN the spread is minus infinity and the next
    // test returns false.
    if (std::isnan(c)) continue;
    mn = std::min(mn, c);
    mx = std::max(mx, c);
  }
  const float spread = mx - mn;
  // Near-greys do not warn: (1.5, 1.49, 1.49) has a spread of 0.01, below 2 % of its maximum.
  if (!(spread > 0.001f && spread > 0.02f * std::max(std::abs(mx), 0.001f))) return false;
  // Warns for a negative channel or for channels on both sides of 1. A colour with all channels at
  // 1 or above is merely too bright.
  return mn < -0.001f || (mx > 1.0f && mn < 1.0f);
}

std::pair<Rgb, Warning> convert_output(const Rgb& d, const FinishParams& p) { return convert(d, p); }

Rgb refine_saturation(const Rgb& before, const Rgb& after, float refine) {
  if (!(refine < 1.0f)) return after;
  const float y0 = 0.2126f * before[0] + 0.7152f * before[1] + 0.0722f * before[2];
  const float y1 = 0.2126f * after[0] + 0.7152f * after[1] + 0.0722f * after[2];
  // Saturation here is the channel spread relative to luma, with a floor against dividing by 0 in
  // black.
  const float s0 = (std::max({before[0], before[1], before[2]}) - std::min({before[0], before[1], before[2]})) /
                   std::max(y0, 1e-4f);
  const float s1 =
      (std::max({after[0], after[1], after[2]}) - std::min({after[0], after[1], after[2]})) / std::max(y1, 1e-4f);
  // A grey on either side has no saturation to match, so the curve result stands.
  if (!(s0 > 1e-6f && s1 > 1e-6f)) return after;
  // refine = 0 restores the old saturation in full, and 0.5 goes halfway in ratio: s0 = 0.2 and s1
  // = 0.8 give the root of 0.25, which is 0.5. The limit of 4 bounds the boost.
  const float k = clampf(std::pow(s0 / s1, 1.0f - refine), 0.0f, 4.0f);
  // Scaling around the new luma changes saturation but keeps that luma, because its weights sum to
  // 1.
  return {y1 + (after[0] - y1) * k, y1 + (after[1] - y1) * k, y1 + (after[2] - y1) * k};
}

float ghash(std::int32_t i, std::int32_t j, std::uint32_t seed) {
  // The casts to unsigned make negative cells and overflow wrap in a defined way, so the noise is
  // the same on each run.
  std::uint32_t w = (static_cast<std::uint32_t>(i) * GRAIN_H0) ^ (static_cast<std::uint32_t>(j) * GRAIN_H1) ^
                    (seed * GRAIN_H2);
  w ^= w >> 13;
  w *= GRAIN_H3;
  w ^= w >> 15;
  // Uses the low 16 bits and maps 0 … 65535 to -1 … 0.99997.
  return static_cast<float>(w & 0xffffu) / 32768.0f - 1.0f;
}

float grain_noise(float x, float y, std::uint32_t seed) {
  const std::int32_t i = floor_i32(x);
  const std::int32_t j = floor_i32(y);
  const float fx = x - std::floor(x);
  const float fy = y - std::floor(y);
  // The smooth fade has zero slope at both ends, so neighbouring cells join without visible
  // creases; fx = 0.25 gives 0.156.
  const float u = fx * fx * (3.0f - 2.0f * fx);
  const float v = fy * fy * (3.0f - 2.0f * fy);
  // The neighbours wrap in 32-bit arithmetic.
  const auto i1 = static_cast<std::int32_t>(static_cast<std::uint32_t>(i) + 1u);
  const auto j1 = static_cast<std::int32_t>(static_cast<std::uint32_t>(j) + 1u);
  const float h00 = ghash(i, j, seed), h10 = ghash(i1, j, seed);
  const float h01 = ghash(i, j1, seed), h11 = ghash(i1, j1, seed);
  // Blends along x on both rows, then along y, between the hashes of the cell's four corners.
  const float top = h00 + (h10 - h00) * u;
  const float bottom = h01 + (h11 - h01) * u;
  return top + (bottom - top) * v;
}

namespace {
[[gnu::always_inline]] inline raster::Rgba8 rgba8_of(const Rgb& e, const output::OutputTrc& trc) {
  return {quantise<std::uint8_t>(for_integer(e[0], trc), 255.0f), quantise<std::uint8_t>(for_integer(e[1], trc), 255.0f),
          quantise<std::uint8_t>(for_integer(e[2], trc), 255.0f), 255};
}
}  // namespace

raster::Rgba8 pixel_rgba8(const Rgb& e, const output::OutputTrc& trc) { return rgba8_of(e, trc); }

std::array<std::uint16_t, 3> pixel_u16(const Rgb& e, const output::OutputTrc& trc) {
  // The same path as the 8-bit writer with a larger top, so 0.5 becomes 32768.
  return {quantise<std::uint16_t>(for_integer(e[0], trc), 65535.0f),
          quantise<std::uint16_t>(for_integer(e[1], trc), 65535.0f),
          quantise<std::uint16_t>(for_integer(e[2], trc), 65535.0f)};
}

// Undoes the kernel's sRGB encoding, so the floats are linear light within 0 … 1.
Rgb pixel_f32(const Rgb& e) { return {srgb_decode(clamp01(e[0])), srgb_decode(clamp01(e[1])), srgb_decode(clamp01(e[2]))}; }

Rgb pixel_f32_hdr(const Rgb& e, float peak) {
  if (!(peak >= 0.0f)) base::panic("pixel_f32_hdr: the peak is negative or not a number");
  Rgb out;
  for (std::size_t k = 0; k < 3; ++k) {
    const float v = pos(e[k]);
    // The inverse sRGB curve carried on above 1, the counterpart of the HDR encoding: 1.353
    // returns to about 2.
    const float l = v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
    // NaN becomes 0 before the clamp to the peak.
    out[k] = clampf(std::isnan(l) ? 0.0f : l, 0.0f, peak);
  }
  return out;
}

void finish_rgba8_rows(const Prepared& pr, const FinishParams& p, const std::vector<Terms>& terms,
                       std::uint64_t first_row, std::span<raster::Rgba8> out) {
  check_inputs(pr, p, terms);
  const std::uint64_t w = pr.img->width, h = pr.img->height;
  // Testing for width 0 first protects the remainder. The span must hold whole rows that end
  // within the picture: 250 pixels at width 100 are refused.
  if (w == 0 || out.size() % w != 0 || first_row + out.size() / w > h)
    base::panic("finish_rgba8_rows: the rows lie outside the picture");
  srgb_lut();
  run<raster::Rgba8>(pr, p, terms, false, [&](const Rgb& e) { return rgba8_of(e, p.out_trc); }, out, first_row);
}

raster::Image<raster::Rgba8> finish_rgba8(const Prepared& pr, const FinishParams& p, const std::vector<Terms>& terms) {
  check_inputs(pr, p, terms);
  // The buffer may start uninitialised because the kernel writes each of its pixels.
  auto out = raster::Image<raster::Rgba8>::uninitialized(pr.img->width, pr.img->height);
  srgb_lut();
  run<raster::Rgba8>(pr, p, terms, false, [&](const Rgb& e) { return rgba8_of(e, p.out_trc); }, std::span(out.pixels));
  return out;
}

output::DeepImage finish_deep_pixels(const Prepared& pr, const FinishParams& p, const std::vector<Terms>& terms,
                                     DeepFormat format, output::OutputSpace space) {
  check_inputs(pr, p, terms);
  const std::uint64_t w = pr.img->width, h = pr.img->height;
  output::DeepImage deep;
  deep.width = w;
  deep.height = h;
  deep.space = space;
  if (format == DeepFormat::U16) {
    using Px = std::array<std::uint16_t, 3>;
    auto out = raster::Image<Px>::uninitialized(w, h);
    // exact is true for the deep formats, whose finer steps would show the interpolation error of
    // the sRGB table.
    run<Px>(pr, p, terms, true, [&](const Rgb& e) { return pixel_u16(e, p.out_trc); }, std::span(out.pixels));
    // Unpacks the pixel arrays into one interleaved run: pixel 2 fills entries 6, 7 and 8.
    std::vector<std::uint16_t> flat(w * h * 3);
    for (std::size_t i = 0; i < out.pixels.size(); ++i) {
      flat[3 * i] = out.pixels[i][0];
      flat[3 * i + 1] = out.pixels[i][1];
      flat[3 * i + 2] = out.pixels[i][2];
    }
    deep.pixels = std::move(flat);
  } else {
    // Both float formats share the buffer and the unpacking; they differ in the writer, which
    // stops at 1 or at the peak.
    auto out = raster::Image<Rgb>::uninitialized(w, h);
    if (format == DeepFormat::F32) {
      run<Rgb>(pr, p, terms, true, [&](const Rgb& e) { return pixel_f32(e); }, std::span(out.pixels));
    } else {
      run<Rgb>(pr, p, terms, true, [&](const Rgb& e) { return pixel_f32_hdr(e, p.peak); }, std::span(out.pixels));
    }
    std::vector<float> flat(w * h * 3);
    for (std::size_t i = 0; i < out.pixels.size(); ++i) {
      flat[3 * i] = out.pixels[i][0];
      flat[3 * i + 1] = out.pixels[i][1];
      flat[3 * i + 2] = out.pixels[i][2];
    }
    deep.pixels = std::move(flat);
  }
  return deep;
}

}  // namespace pipeline::finish
