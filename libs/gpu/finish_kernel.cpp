// The finish kernel: the per-pixel stage of a GPU render, the twin of the
// CPU finish row loop for the display (RGBA8) writer without soft proof or
// creative LUT. Each step below carries the number of its CPU counterpart.
#include "gpu/finish_kernel.hpp"

#include <charconv>

#include "color/perceptual.hpp"

namespace gpu::kernels {
namespace {

// A float literal that reads back to the same value.
std::string lit(float v) {
  // The shortest form of a float, sign and exponent included, takes well under 64 characters, so
  // the conversion cannot run out of room and its error code needs no test.
  char buf[64];
  // Without a format or precision, to_chars picks the shortest text that parses back to the same
  // float. It also ignores the locale, so the decimal mark is a point, which GLSL requires.
  const auto r = std::to_chars(buf, buf + sizeof(buf), v);
  // to_chars writes no terminating zero; the end of the text is r.ptr.
  std::string s(buf, r.ptr);
  // GLSL reads a bare "1" as an integer, so 1 becomes "1.0". A point or an exponent already makes
  // the text a float: 0.5 stays "0.5" and 0.00001 stays "1e-05". The 'n' in the search set matches
  // "inf" and "nan", which therefore get no suffix.
  if (s.find_first_of(".en") == std::string::npos) s += ".0";
  return s;
}

// Builds one GLSL declaration, for example const vec3 NAME[3] = vec3[3](vec3(..), vec3(..),
// vec3(..)); with a line end. An array of rows is used because a GLSL mat3 is filled column by
// column, so the same nine numbers in a mat3 would give the transposed matrix. mul3 takes exactly
// this array type.
std::string mat(std::string_view name, const color::Mat3F& m) {
  // Rows as three vectors; mul3 sums left to right as the CPU does.
  std::string out = "const vec3 " + std::string(name) + "[3] = vec3[3](";
  // r is the row. Swapping the two indices of m would still compile on both sides but would
  // transpose every matrix and shift all Oklab colours.
  for (std::size_t r = 0; r < 3; ++r) {
    out += "vec3(" + lit(m[r][0]) + ", " + lit(m[r][1]) + ", " + lit(m[r][2]) + ")";
    // GLSL allows no trailing comma in a constructor, so the last row closes the array and ends
    // the statement instead.
    out += r < 2 ? ", " : ");\n";
  }
  return out;
}

// Comparisons are written so that NaN takes a known branch: pos0, clamp01 and index_of turn it
// into 0, while clampf passes it on. In fmax_ and fmin_ the first argument wins when either is
// NaN, so swapping arguments changes results. index_of caps before the cast, since converting an
// out-of-range float to uint is undefined. precise keeps the written order of the sums and stops
// them being fused, as mul3 and lum must match the CPU's rounding. cbrt_ takes the sign out
// because pow is undefined for a negative base.
constexpr std::string_view kHelpers = R"(
const float GREY = 0.18;
const float PI = 3.14159265358979;
const float TAU = 6.28318530717959;
const uint TONE_N = 4096u;
const uint CHROMA_N = 8u;
const uint SRGB_N = 4096u;
const uint CURVE_N = 1024u;
const uint MASK_TERMS = 21u;
const uint MASK_SUMS = 17u;
const uint POINT_WORDS = 10u;
const float SHADOW_TINT_K = 0.3;
const uint GRAIN_H0 = 2376512323u;
const uint GRAIN_H1 = 3625334849u;
const uint GRAIN_H2 = 3407524639u;
const uint GRAIN_H3 = 1540483477u;

// NaN-aware helpers with the CPU's exact semantics.
float pos0(float v) { return v > 0.0 ? v : 0.0; }
float clamp01(float v) { return v > 0.0 ? (v < 1.0 ? v : 1.0) : 0.0; }
float fmax_(float a, float b) { return a < b ? b : a; }   // std::max(a, b)
float fmin_(float a, float b) { return b < a ? b : a; }   // std::min(a, b)
float clampf(float v, float lo, float hi) { return fmin_(fmax_(v, lo), hi); }
float sstep(float e0, float e1, float v) { float t = clamp01((v - e0) / (e1 - e0)); return t * t * (3.0 - 2.0 * t); }
uint index_of(float v, uint hi) {
  if (!(v > 0.0)) return 0u;
  if (!(v < float(hi))) return hi;
  return min(uint(v), hi);
}
float lum(vec3 c) { precise float y = (0.2627 * c.x + 0.678 * c.y) + 0.0593 * c.z; return y; }
vec3 mul3(const vec3 m[3], vec3 c) {
  precise vec3 o;
  o.x = (m[0].x * c.x + m[0].y * c.y) + m[0].z * c.z;
  o.y = (m[1].x * c.x + m[1].y * c.y) + m[1].z * c.z;
  o.z = (m[2].x * c.x + m[2].y * c.y) + m[2].z * c.z;
  return o;
}
vec3 mul3p(uint at, vec3 c) {
  precise vec3 o;
  o.x = (pf(at) * c.x + pf(at + 1u) * c.y) + pf(at + 2u) * c.z;
  o.y = (pf(at + 3u) * c.x + pf(at + 4u) * c.y) + pf(at + 5u) * c.z;
  o.z = (pf(at + 6u) * c.x + pf(at + 7u) * c.y) + pf(at + 8u) * c.z;
  return o;
}
float cbrt_(float x) { return x == 0.0 ? x : sign(x) * pow(abs(x), 1.0 / 3.0); }
vec3 to_oklab(vec3 rgb) {
  vec3 lms = mul3(OK_TO_LMS, rgb);
  return mul3(OK_TO_LAB, vec3(cbrt_(lms.x), cbrt_(lms.y), cbrt_(lms.z)));
}
vec3 from_oklab(float L, float a, float b) {
  vec3 l = mul3(OK_FROM_LAB, vec3(L, a, b));
  return mul3(OK_FROM_LMS, l * l * l);
}
float wrap_angle(float x) {
  float r = mod(x + PI, TAU);  // x − TAU·floor(x / TAU): never negative
  return r - PI;
}
float pos_angle(float x) {
  float w = wrap_angle(x);
  if (w < 0.0) w += TAU;
  if (w >= TAU) w -= TAU;
  return w;
}
)";

// Each table lookup caps its index one short of the last entry, so that j + 1 stays inside the
// table. The tone table spans -14 to +10 EV around 0.18 in 4095 steps: y = 0.18 gives ev 0 and f =
// 2388.75, so entries 2388 and 2389 mix at 0.75. Below -14 EV the first entry is scaled by y over
// 0.18 / 16384, which runs smoothly down to zero. The sRGB table has 4096 steps, not 4095, and so
// needs 4097 entries; a table of SRGB_N values would be read one past its end.
constexpr std::string_view kBody = R"(
// Tone map (table at aux[0]), chroma curve (aux[TONE_N]).
float tone_lookup(float y) {
  if (!(y > 0.0)) return 0.0;
  float ev = log2(y / 0.18);
  float f = clamp((ev + 14.0) / 24.0, 0.0, 1.0) * 4095.0;
  uint j = index_of(f, 4094u);
  float o = aux[j] + (aux[j + 1u] - aux[j]) * (f - float(j));
  if (ev < -14.0) o = o * y / 1.0986328e-5;
  return o;
}
float chroma_scale(float o) {
  float f = clamp(o, 0.0, 1.0) * 7.0;
  uint j = index_of(f, 6u);
  float p = aux[TONE_N + j], q = aux[TONE_N + j + 1u];
  if (p == q) return p;
  return p + (q - p) * (f - float(j));
}
float encode_srgb(float v) {
  uint off = P[F_SRGB_OFF];
  float f = clamp01(v) * 4096.0;
  uint k = index_of(f, 4095u);
  return aux[off + k] + (aux[off + k + 1u] - aux[off + k]) * (f - float(k));
}
float srgb_decode(float v) { return v <= 0.04045 ? v / 12.92 : pow((v + 0.055) / 1.055, 2.4); }
float curve_at(uint k, float e) {
  uint off = P[F_CURVE_OFF] + k * CURVE_N;
  float f = clamp01(e) * float(CURVE_N - 1u);
  uint j = index_of(f, CURVE_N - 2u);
  return aux[off + j] + (aux[off + j + 1u] - aux[off + j]) * (f - float(j));
}

// Colour operations.
float[8] band_weights(float h) {
  float w[8] = float[8](0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0);
  for (uint i = 0u; i < 8u; ++i) {
    float span = pos_angle(pf(F_BANDH + (i + 1u) % 8u) - pf(F_BANDH + i));
    float d = pos_angle(h - pf(F_BANDH + i));
    if (d <= span) {
      float s = 0.5 - 0.5 * cos(PI * d / span);
      w[i] += 1.0 - s;
      w[(i + 1u) % 8u] += s;
      break;
    }
  }
  return w;
}
float vibrance_factor(float vib, float c, float h) {
  float low = 1.0 - clamp(c / 0.22, 0.0, 1.0);
  float skin = 1.0;
  if (vib > 0.0) {
    float q = wrap_angle(h - pf(F_SKIN)) / 0.35;
    skin = 1.0 - 0.6 * exp(-q * q);
  }
  return fmax_(1.0 + vib * low * low * skin * 1.2, 0.0);
}
vec3 grade(float L, float a, float b) {
  if (P[F_GRADING] != 0u) {
    float width = 0.15 + 0.5 * pf(F_BLENDING);
    float m = 0.5 - 0.25 * pf(F_BALANCE);
    float wh = sstep(m - 0.25 * width, m + width, L);
    float ws = 1.0 - sstep(m - width, m + 0.25 * width, L);
    float wm = fmax_(1.0 - ws - wh, 0.0);
    float wt[4] = float[4](ws, wm, wh, 1.0);
    float da = 0.0, db = 0.0, dl = 0.0;
    for (uint i = 0u; i < 4u; ++i) {
      da += wt[i] * pf(F_WHEELS + 3u * i);
      db += wt[i] * pf(F_WHEELS + 3u * i + 1u);
      dl += wt[i] * pf(F_WHEELS + 3u * i + 2u);
    }
    a += da;
    b += db;
    L += dl;
  }
  return from_oklab(L, a, b);
}
float point_weight(uint at, float L, float C, float h) {
  float lum_ = pf(at), chroma = pf(at + 1u), hue = pf(at + 2u);
  float hw = pf(at + 7u), cw = pf(at + 8u), lw = pf(at + 9u);
  float wh = 1.0;
  if (!(chroma < 0.02)) wh = (1.0 - sstep(0.5 * hw, hw, abs(wrap_angle(h - hue)))) * sstep(0.005, 0.025, C);
  if (!(wh > 0.0)) return 0.0;
  float wc = 1.0 - sstep(0.5 * cw, cw, abs(C - chroma));
  float wl = 1.0 - sstep(0.5 * lw, lw, abs(L - lum_));
  return wh * wc * wl;
}
vec3 color_ops(vec3 rgb, float local_sat, float local_hue) {
  bool identity = P[F_OPS_IDENTITY] != 0u;
  if (identity && local_hue == 0.0 && local_sat == 0.0) return rgb;
  vec3 lab = to_oklab(rgb);
  float L = lab.x, a = lab.y, b = lab.z;
  float vib = pf(F_VIBRANCE), sat = pf(F_SATURATION);
  bool mixer = P[F_MIXER] != 0u, bw = P[F_BW] != 0u;
  uint npc = P[F_NPC];
  if (!mixer && npc == 0u && local_hue == 0.0 && !bw) {
    float c0 = sqrt(a * a + b * b);
    float c = c0;
    if (vib != 0.0) {
      float h = vib > 0.0 ? atan(b, a) : 0.0;
      c *= vibrance_factor(vib, c, h);
    }
    if (sat != 0.0 || local_sat != 0.0) c *= fmax_(local_sat + sat + 1.0, 0.0);
    if (a * a + b * b > 0.0) {
      a *= c / c0;
      b *= c / c0;
    }
    return grade(L, a, b);
  }
  float c = length(vec2(a, b));
  float h = atan(b, a);
  if (mixer) {
    float w[8] = band_weights(h);
    float dh = 0.0, ds = 0.0, dl = 0.0;
    for (uint i = 0u; i < 8u; ++i) {
      dh += w[i] * pf(F_MIX_HUE + i);
      ds += w[i] * pf(F_MIX_SAT + i);
      dl += w[i] * pf(F_MIX_LUM + i);
    }
    float cw = fmin_(c / 0.12, 1.0);
    float l0 = L;
    h = h + cw * dh;
    c = c * fmax_(1.0 + ds, 0.0);
    L = l0 + sqrt(fmax_(l0, 0.05)) * cw * dl;
  }
  for (uint k = 0u; k < npc; ++k) {
    uint at = F_PC + k * POINT_WORDS;
    float w = point_weight(at, L, c, h);
    if (!(w > 0.0)) continue;
    float h0 = h, c0 = c, l0 = L;
    float variance = pf(at + 6u);
    h = h0 + w * (variance * wrap_angle(h0 - pf(at + 2u)) + pf(at + 3u));
    c = fmax_((c0 + w * variance * (c0 - pf(at + 1u))) * (1.0 + w * pf(at + 4u)), 0.0);
    L = l0 + w * (variance * (l0 - pf(at)) + pf(at + 5u));
  }
  if (vib != 0.0) c *= vibrance_factor(vib, c, h);
  if (sat != 0.0 || local_sat != 0.0) c *= fmax_(local_sat + sat + 1.0, 0.0);
  h += local_hue;
  if (bw) {
    float w[8] = band_weights(h);
    float m = 0.0;
    for (uint i = 0u; i < 8u; ++i) m += w[i] * pf(F_BW_MIX + i);
    L = fmax_(L + fmin_(c / 0.2, 1.0) * m * 0.25, 0.0);
    c = 0.0;
  }
  return grade(L, c * cos(h), c * sin(h));
}

vec3 calibrate(vec3 c) {
  if (P[F_CALIB] != 0u) {
    vec3 r = mul3p(F_CALIB_M, c);
    c = vec3(pos0(r.x), pos0(r.y), pos0(r.z));
  }
  float st = pf(F_SHADOW_TINT);
  if (st != 0.0) {
    float y0 = lum(c);
    float w = 1.0 - sstep(-5.0, -0.5, log2(fmax_(y0, 1e-7) / 0.18));
    c.y *= fmax_(1.0 - SHADOW_TINT_K * st * w, 0.0);
    float y1 = fmax_(lum(c), 1e-9);
    c *= y0 / y1;
  }
  return c;
}

vec3 gamut_map(vec3 rgb) {
  vec3 ly = vec3(pf(F_OUT_Y), pf(F_OUT_Y + 1u), pf(F_OUT_Y + 2u));
  float peak = 1.0;
  precise float yy = (ly.x * rgb.x + ly.y * rgb.y) + ly.z * rgb.z;
  float yv = clampf(yy, 0.0, peak);
  float ylim = isnan(yv) ? 0.0 : yv;
  float t = 1.0;
  for (uint k = 0u; k < 3u; ++k) {
    float v = rgb[k];
    float f = 1.0;
    if (v < 0.0) f = ylim / fmax_(ylim - v, 1e-9);
    else if (v > peak) f = (peak - ylim) / fmax_(v - ylim, 1e-9);
    if (f < t) t = f;
  }
  if (t < 1.0) return vec3(ylim) + (rgb - vec3(ylim)) * t;
  return rgb;
}

uint ghash(int i, int j, uint seed) {
  uint w = (uint(i) * GRAIN_H0) ^ (uint(j) * GRAIN_H1) ^ (seed * GRAIN_H2);
  w ^= w >> 13u;
  w *= GRAIN_H3;
  w ^= w >> 15u;
  return w;
}
float ghashf(int i, int j, uint seed) { return float(ghash(i, j, seed) & 0xffffu) / 32768.0 - 1.0; }
int floor_i32(float v) {
  if (isnan(v)) return 0;
  float f = floor(v);
  if (f <= -2147483648.0) return -2147483647 - 1;
  if (f >= 2147483647.0) return 2147483647;
  return int(f);
}
float grain_noise(float x, float y, uint seed) {
  int i = floor_i32(x), j = floor_i32(y);
  float fx = x - floor(x), fy = y - floor(y);
  float u = fx * fx * (3.0 - 2.0 * fx);
  float v = fy * fy * (3.0 - 2.0 * fy);
  int i1 = int(uint(i) + 1u), j1 = int(uint(j) + 1u);
  float h00 = ghashf(i, j, seed), h10 = ghashf(i1, j, seed);
  float h01 = ghashf(i, j1, seed), h11 = ghashf(i1, j1, seed);
  float top = h00 + (h10 - h00) * u;
  float bottom = h01 + (h11 - h01) * u;
  return top + (bottom - top) * v;
}

float out_encode(float l) {
  if (P[F_OUT_TRC] == 1u) return pow(l, 1.0 / pf(F_OUT_GAMMA));
  return l < 0.018 ? 4.5 * l : 1.099 * pow(l, 0.45) - 0.099;
}
uint quantise8(float e) {
  float x = e;
  if (P[F_OUT_TRC] != 0u) x = out_encode(clamp01(srgb_decode(clamp01(e))));
  float v = clampf(clamp01(x) * 255.0 + 0.5, 0.0, 255.0);
  return v > 0.0 ? uint(v) : 0u;
}

vec3 refine_saturation(vec3 before, vec3 after, float refine) {
  if (!(refine < 1.0)) return after;
  float y0 = 0.2126 * before.x + 0.7152 * before.y + 0.0722 * before.z;
  float y1 = 0.2126 * after.x + 0.7152 * after.y + 0.0722 * after.z;
  float s0 = (max(max(before.x, before.y), before.z) - min(min(before.x, before.y), before.z)) / fmax_(y0, 1e-4);
  float s1 = (max(max(after.x, after.y), after.z) - min(min(after.x, after.y), after.z)) / fmax_(y1, 1e-4);
  if (!(s0 > 1e-6 && s1 > 1e-6)) return after;
  float k = clampf(pow(s0 / s1, 1.0 - refine), 0.0, 4.0);
  return vec3(y1) + (after - vec3(y1)) * k;
}

void main() {
  uint n = lin_index();
  uint W = P[F_W], H = P[F_H];
  if (W == 0u || n >= P[F_BAND_N]) return;
  uint x = n % W, y = P[F_Y0] + n / W;
  if (y >= H) return;
  uint N = W * H;
  uint i = y * W + x;
  // 1. Fetch.
  vec3 raw = vec3(img[3u * i], img[3u * i + 1u], img[3u * i + 2u]);
  float gain = pf(F_GAIN);
  vec3 c = gain == 1.0 ? raw : raw * gain;
  float l_pre = log_l[i];
  float l0 = l_pre + pf(F_EV);
  // 2. Mask sums.
  float S[17];
  for (uint k = 0u; k < MASK_SUMS; ++k) S[k] = 0.0;
  bool tint = false;
  float tint_x = 0.0, tint_y = 0.0, tint_k = 0.0;
  uint nm = P[F_NMASK], moff = P[F_MASK_OFF];
  for (uint m = 0u; m < nm; ++m) {
    float a = masks[m * N + i];
    if (!(a > 0.0)) continue;
    uint t = moff + m * MASK_TERMS;
    for (uint k = 0u; k < MASK_SUMS; ++k) S[k] += a * aux[t + k];
    if (aux[t + 17u] > 0.0) {
      tint = true;
      tint_x = aux[t + 18u];
      tint_y = aux[t + 19u];
      tint_k = a * aux[t + 20u];
    }
  }
  // 3. Local moire and colour noise.
  float mt = clampf(S[15] + 0.5 * fmax_(S[14], 0.0), -1.0, 1.0);
  if (mt != 0.0 && P[F_HAS_CHROMA] != 0u) {
    float yv = lum(c);
    float lr = fmax_(lum(raw), 1e-6);
    uint cb = nm * N + 3u * i;
    for (uint k = 0u; k < 3u; ++k) {
      float ch0 = raw[k] / lr;
      c[k] = pos0((ch0 + (masks[cb + k] - ch0) * mt) * yv);
    }
  }
  bool has_tex = P[F_HAS_TEX] != 0u;
  // 4. Local defringe.
  float df = clampf(S[16], 0.0, 1.0);
  if (df > 0.0 && has_tex) {
    float yd = fmax_(lum(c), 1e-6);
    float purple = (fmin_(c.x, c.z) - c.y) / yd;
    float green = (c.y - fmax_(c.x, c.z)) / yd;
    float k = df * sstep(0.04, 0.3, abs(l_pre - tex[i])) * fmax_(sstep(0.02, 0.2, purple), sstep(0.02, 0.2, green));
    if (k > 0.0) {
      float yl = lum(c);
      c = c + (vec3(yl) - c) * k;
    }
  }
  // 5. Dehaze.
  float dz = pf(F_DEHAZE) + S[10];
  if (dz != 0.0 && P[F_HAS_DARK] != 0u) {
    float d = clampf(dark[i] / pf(F_AIR_PRE), 0.0, 1.0);
    float air = pf(F_AIR);
    if (dz > 0.0) {
      float t = fmax_(1.0 - 0.95 * fmin_(dz, 1.0) * d, 0.12);
      for (uint k = 0u; k < 3u; ++k) c[k] = pos0((c[k] - air * (1.0 - t)) / t);
    } else if (dz < 0.0) {
      float k = fmin_(-dz, 1.0) * 0.7 * (0.35 + 0.65 * d);
      c = c + (vec3(0.9 * air) - c) * k;
    }
  }
  // 6. Local exposure.
  if (S[0] != 0.0) c *= exp2(S[0]);
  // 7. Local temperature and tint.
  if (S[1] != 0.0 || S[2] != 0.0) {
    float y0 = lum(c);
    vec3 t = vec3(c.x * (1.0 + 0.3 * S[1]), c.y * (1.0 - 0.22 * S[2]), c.z * fmax_(1.0 - 0.3 * S[1], 0.0));
    float y1 = fmax_(lum(t), 1e-9);
    c = vec3(t.x * y0 / y1, t.y * y0 / y1, t.z * y0 / y1);
  }
  // 8. Tone position.
  float l1 = l0;
  if (dz != 0.0 || S[0] != 0.0) l1 = log2(fmax_(lum(c), 1e-7) / 0.18);
  float b = base_p[i] + pf(F_EV) + (l1 - l0);
  // 9. Local tone.
  float delta = 0.0;
  float hh = pf(F_HL) + S[4];
  float ss = pf(F_SH) + S[5];
  if (hh != 0.0 || ss != 0.0) {
    float ws = 1.0 - sstep(-4.8, 0.3, b);
    float wh = sstep(-1.0, 2.8, b);
    delta += 1.7 * ss * ws * sqrt(ws) + 1.7 * hh * wh;
  }
  if (S[6] != 0.0) delta += 0.8 * S[6] * sstep(0.5, 3.0, l1);
  if (S[7] != 0.0) delta += 0.8 * S[7] * (1.0 - sstep(-6.0, -1.5, l1));
  if (S[3] != 0.0) delta += 0.14 * S[3] * clampf(l1, -6.0, 4.0);
  float cl = pf(F_CLAR) + S[9];
  if (cl != 0.0 && P[F_HAS_CLAR] != 0u) {
    float det = clampf(l_pre - clar[i], -2.5, 2.5);
    float q = b / 3.2;
    delta += 0.85 * cl * det * (0.35 + 0.65 * exp(-q * q));
  }
  float tx = pf(F_TEX) + S[8];
  float sp = 0.6 * S[13] + pf(F_SHARPEN);
  if ((tx != 0.0 || sp != 0.0) && has_tex) {
    float det = l_pre - tex[i];
    float tame = 1.0 - 0.6 * sstep(0.4, 1.6, abs(det));
    delta += 1.1 * tx * clampf(det, -1.0, 1.0) * tame;
    if (sp != 0.0) {
      float mk = 1.0;
      float sm = pf(F_SHARPEN_MASK);
      if (sm > 0.0) mk = sstep(0.25 * sm, 0.25 * sm + 0.15, abs(det));
      delta += 1.3 * sp * clampf(det, -0.8, 0.8) * mk;
    }
  }
  if (S[14] != 0.0 && has_tex) {
    float det = l_pre - tex[i];
    delta -= 0.9 * clampf(S[14], -1.0, 1.0) * det * (1.0 - sstep(0.1, 0.5, abs(det)));
  }
  if (delta != 0.0) c *= exp2(delta);
  // 10. Calibration.
  if (P[F_CALIB] != 0u || pf(F_SHADOW_TINT) != 0.0) c = calibrate(c);
  // 11. Tone map, chroma curve, highlight roll-off.
  float yl = lum(c);
  float o = tone_lookup(yl);
  vec3 d = yl > 1e-9 ? vec3(c.x * o / yl, c.y * o / yl, c.z * o / yl) : vec3(0.0);
  if (P[F_CHROMA_FLAT] == 0u && !isinf(o) && !isnan(o)) {
    float k = chroma_scale(o);
    if (k != 1.0) d = vec3(o) + (d - vec3(o)) * k;
  }
  float mx = fmax_(fmax_(d.x, d.y), d.z);
  if (mx > 1.0) {
    float t = clampf((mx - 1.0) / fmax_(mx - o, 1e-6), 0.0, 1.0);
    d = d + (vec3(o) - d) * t;
  }
  // 12. Colour operations.
  if (P[F_OPS_IDENTITY] == 0u || S[11] != 0.0 || S[12] != 0.0) d = color_ops(d, S[11], S[12]);
  // 13. Local colour tint.
  if (tint) {
    vec3 lab = to_oklab(d);
    d = from_oklab(lab.x, lab.y + 0.08 * tint_k * tint_x, lab.z + 0.08 * tint_k * tint_y);
  }
  // 14. Vignette in whole-frame coordinates.
  if (P[F_VIG] != 0u) {
    float v0 = pf(F_VIG_VIEW), v1 = pf(F_VIG_VIEW + 1u), v2 = pf(F_VIG_VIEW + 2u), v3 = pf(F_VIG_VIEW + 3u);
    float u = (v0 + float(x) + 0.5) / v2 * 2.0 - 1.0;
    float v = (v1 + float(y) + 0.5) / v3 * 2.0 - 1.0;
    float aspect = v2 / v3;
    float am = pf(F_VIG_ASPECT_MIX);
    float sx = 1.0 + (aspect - 1.0) * am;
    float sy = 1.0 + (1.0 / aspect - 1.0) * am;
    float m = fmax_(sx, sy);
    float ax = abs(u * fmax_(sx, 1.0) / m);
    float ay = abs(v * fmax_(sy, 1.0) / m);
    float pw = pf(F_VIG_POWER);
    float dist = pow(pow(ax, pw) + pow(ay, pw), 1.0 / pw);
    float start = pf(F_VIG_START);
    float t = sstep(start, start + pf(F_VIG_WIDTH), dist);
    float amount = pf(F_VIG_AMOUNT);
    if (t > 0.0) {
      if (amount < 0.0) {
        float f = 1.0 + amount * t;
        // Kernel style 1: highlight protection.
        if (P[F_VIG_STYLE] == 1u) {
          float lm = clampf(lum(d), 0.0, 1.0);
          f = f + (1.0 - f) * pf(F_VIG_HL) * sstep(0.4, 1.0, lm);
        }
        d *= f;
      } else {
        for (uint k = 0u; k < 3u; ++k) d[k] = d[k] + (1.0 - d[k]) * amount * t * 0.85;
      }
    }
  }
  // 15. Output conversion.
  vec3 r = gamut_map(mul3p(F_OUT_M, d));
  // 16. Encoding.
  vec3 e = vec3(encode_srgb(r.x), encode_srgb(r.y), encode_srgb(r.z));
  // 17. Curves and refine saturation.
  if (P[F_CURVES] != 0u) {
    vec3 before = e;
    vec3 after = vec3(curve_at(0u, e.x), curve_at(1u, e.y), curve_at(2u, e.z));
    float rs = pf(F_REFINE_SAT);
    e = rs < 1.0 ? refine_saturation(before, after, rs) : after;
  }
  // 18. Grain, anchored to the photo (positions in long-side units).
  if (P[F_GRAIN] != 0u) {
    float px = float(x) + 0.5, py = float(y) + 0.5;
    float gx = pf(F_GRAIN_AFF) * px + pf(F_GRAIN_AFF + 2u) * py + pf(F_GRAIN_AFF + 4u);
    float gy = pf(F_GRAIN_AFF + 1u) * px + pf(F_GRAIN_AFF + 3u) * py + pf(F_GRAIN_AFF + 5u);
    float s = pf(F_GRAIN_SC);
    float X = gx * s, Y = gy * s;
    uint seed = P[F_GRAIN_SEED];
    float rough = pf(F_GRAIN_ROUGH);
    float g1 = grain_noise(X, Y, seed);
    float g2 = grain_noise(2.3 * X, 2.3 * Y, seed ^ 0x55u);
    float gv = g1 * (1.0 - 0.5 * rough) + g2 * rough * 0.7;
    float lm = 0.2126 * e.x + 0.7152 * e.y + 0.0722 * e.z;
    float k = pf(F_GRAIN_AMT) * gv * (0.35 + 2.6 * lm * (1.0 - lm));
    e += vec3(k);
  }
  // 21. Write RGBA8, red in the low byte.
  out_[i] = quantise8(e.x) | (quantise8(e.y) << 8u) | (quantise8(e.z) << 16u) | (255u << 24u);
}
)";

// Mask shapes into the component plane `c` (kinds 0 linear, 1 radial, 2
// luminance range, 3 colour range, 4 brush strokes), then combined into plane m of `alpha`
// and finalised: the twins of the CPU mask evaluation.
constexpr std::string_view kShape = R"(
const float AUTO_TOL_EV = 0.5;
const float AUTO_TOL_CHROMA = 0.25;
// The chromaticity of pixel j of the linear image: RGB over its luminance.
vec3 chroma_of(uint j) {
  vec3 c = vec3(img[3u * j], img[3u * j + 1u], img[3u * j + 2u]);
  float y = 0.2627 * c.x + 0.678 * c.y + 0.0593 * c.z;
  return c / (y > 1e-6 ? y : 1e-6);
}
void main() {
  uint i = lin_index();
  uint w = P[0], h = P[1];
  if (i >= w * h) return;
  float px = float(i % w) + 0.5, py = float(i / w) + 0.5;
  float x = pf(4u) * px + pf(6u) * py + pf(8u);
  float y = pf(5u) * px + pf(7u) * py + pf(9u);
  uint kind = P[2];
  float a = 0.0;
  if (kind == 0u) {
    float t = ((x - pf(10u)) * pf(12u) + (y - pf(11u)) * pf(13u)) / pf(14u);
    a = 1.0 - sstep(0.0, 1.0, t);
  } else if (kind == 1u) {
    float dx = x - pf(10u), dy = y - pf(11u);
    float co = pf(12u), si = pf(13u);
    float xp = dx * co - dy * si, yp = dx * si + dy * co;
    float rx = pf(14u), ry = pf(15u);
    float r = sqrt((xp / rx) * (xp / rx) + (yp / ry) * (yp / ry));
    float inner = 1.0 - fmax_(pf(16u), 0.01);
    a = 1.0 - sstep(inner, 1.0, r);
    if (P[17] != 0u) a = 1.0 - a;
  } else if (kind == 2u) {
    float lo = pf(10u), hi = pf(11u), lf = pf(12u), hf = pf(13u);
    float yv = clamp((log_l[i] + pf(14u) + 8.0) / 12.0, 0.0, 1.0);
    a = sstep(lo - lf, lo, yv) * (1.0 - sstep(hi, hi + hf, yv));
  } else if (kind == 4u) {
    // Brush strokes in order: 12 words each in aux, then their dabs.
    float P_ = 0.0;
    for (uint k = 0u; k < P[10]; ++k) {
      uint s = 12u * k;
      if (px < aux[s + 7u] || py < aux[s + 8u] || px > aux[s + 9u] || py > aux[s + 10u]) continue;
      uint at = uint(aux[s]), n = uint(aux[s + 1u]);
      float R = aux[s + 2u], hard = aux[s + 3u], flow = aux[s + 4u], density = aux[s + 5u];
      bool self_masked = aux[s + 11u] != 0.0;
      vec3 ch = self_masked ? chroma_of(i) : vec3(0.0);
      float S = 0.0;
      for (uint j = 0u; j < n; ++j) {
        float dx_ = aux[at + 2u * j], dy_ = aux[at + 2u * j + 1u];
        float dist = length(vec2(px - dx_, py - dy_));
        if (dist > R) continue;
        float fall = dist <= hard ? 1.0 : 1.0 - sstep(hard, R, dist);
        if (self_masked) {
          // Similarity to the pixel under the dab centre.
          uint rx = min(w - 1u, dx_ > 0.0 ? uint(dx_) : 0u), ry = min(h - 1u, dy_ > 0.0 ? uint(dy_) : 0u);
          uint r = ry * w + rx;
          vec3 d3 = ch - chroma_of(r);
          float dc = sqrt(d3.x * d3.x + d3.y * d3.y + d3.z * d3.z) / AUTO_TOL_CHROMA;
          float dl = (log_l[i] - log_l[r]) / AUTO_TOL_EV;
          fall *= 1.0 - sstep(0.5, 1.0, sqrt(dc * dc + dl * dl));
        }
        S = fmin_(density, S + fall * flow * (1.0 - S));
      }
      P_ = aux[s + 6u] != 0.0 ? P_ * (1.0 - S) : fmax_(P_, S);
    }
    a = P_;
  } else if (kind == 3u) {
    float tol = pf(10u), g = pf(11u);
    uint n = P[12];
    vec3 cp;
    for (uint k = 0u; k < 3u; ++k) { float v = img[3u * i + k]; cp[k] = v * g / (v * g + 1.0); }
    vec3 lab = to_oklab(cp);
    float best = 3.402823466e38;
    for (uint s = 0u; s < n; ++s) {
      float dl = lab.x - aux[3u * s], da = lab.y - aux[3u * s + 1u], db = lab.z - aux[3u * s + 2u];
      best = fmin_(best, sqrt(da * da + db * db + 0.25 * dl * dl));
    }
    a = 1.0 - sstep(0.5 * tol, tol, best);
  }
  if (P[3] != 0u) a = 1.0 - a;
  c[i] = a;
}
)";

// combine: words n, 0, plane, operation (0 copy, 1 add as maximum, 2
// subtract, 3 intersect).
constexpr std::string_view kCombine = R"(
void main() {
  uint i = lin_index();
  uint n = P[0];
  if (i >= n) return;
  uint at = P[2] * n + i;
  float cv = c[i], av = alpha[at];
  uint op = P[3];
  if (op == 0u) av = cv;
  else if (op == 1u) { if (!isnan(cv)) av = av < cv ? cv : av; }
  else if (op == 2u) av = av * (1.0 - cv);
  else av = av * cv;
  alpha[at] = av;
}
)";

// finalize: words n, 0, plane, invert flag, amount.
constexpr std::string_view kFinalize = R"(
void main() {
  uint i = lin_index();
  uint n = P[0];
  if (i >= n) return;
  uint at = P[2] * n + i;
  float v = alpha[at];
  if (P[3] != 0u) v = 1.0 - v;
  float k = pf(4u);
  if (abs(k - 1.0) > 1e-6) v *= k;
  alpha[at] = v;
}
)";

// Puts a kernel's text together in the order GLSL demands, each name declared before its use:
// matrices, parameter indices, helpers, then the body with its main. The result is not a whole
// shader. It uses lin_index, P, pf and the storage buffers without declaring them, so those
// declarations have to stand in front of it. The string is built anew on each call.
std::string with_helpers(std::string_view body) {
  // The matrices come from the C++ colour code instead of being typed into the shader, and lit
  // keeps their exact float values, so a change there reaches the kernels with the next built
  // source.
  const auto& m = color::perceptual::mats();
  std::string out;
  // First half of to_oklab: linear RGB to LMS, followed by a cube root for each channel. The names
  // given here must match those used in kHelpers, since nothing but the shader compiler would
  // notice a difference.
  out += mat("OK_TO_LMS", m.to_lms);
  // Last step of from_oklab, applied after the three values are cubed, which undoes the cube root.
  out += mat("OK_FROM_LMS", m.from_lms);
  // Second half of to_oklab, giving lightness in x and the colour axes a and b in y and z. With no
  // mixer, colour points, hue shift or black-and-white, color_ops scales a and b directly by c /
  // c0 and needs no cosine or sine. Otherwise it works on chroma and hue angle and turns them back
  // into a and b at the end.
  out += mat("OK_TO_LAB", m.to_lab);
  // First step of from_oklab. grade ends with it, so color_ops hands back linear RGB on every path
  // and the output conversion can follow directly.
  out += mat("OK_FROM_LAB", m.from_lab);
  // Written from the C++ constant so that the shader and the code using FINISH_BAND_N share one
  // number. The word at this index is the count of pixels in the current band; invocations at or
  // past it return before touching a buffer, which covers a dispatch rounded up to whole
  // workgroups.
  out += "const uint F_BAND_N = " + std::to_string(FINISH_BAND_N) + "u;\n";
  // Also taken from the C++ side. A nonzero word here makes step 11 skip chroma_scale, so the
  // tone-mapped colour keeps its chroma and the curve in aux is not read.
  out += "const uint F_CHROMA_FLAT = " + std::to_string(FINISH_CHROMA_FLAT) + "u;\n";
  // Has to follow the four matrices, because to_oklab and from_oklab name them. Names such as PI,
  // GREY or TONE_N are then taken in every kernel, so a body cannot declare them again at global
  // scope.
  out += kHelpers;
  // The body comes last since it calls the helpers. Each body brings exactly one main, so two of
  // them cannot be joined into one source.
  out += body;
  return out;
}

}  // namespace

// One invocation handles one pixel of a band of rows. With W = 100, F_Y0 = 200 and n = 250, it
// takes x = 50, y = 202 and whole-image index 20250. W is tested before the modulo to avoid
// dividing by zero. Mask terms are summed by coverage, but the tint is overwritten, so the last
// tinted mask covering the pixel wins. Local tone edits add up in EV in delta and are applied once
// by exp2, so a delta of 1 doubles the colour. l1 is measured again after dehaze or local
// exposure, because the stored log_l predates them.
std::string finish_source() { return with_helpers(kBody); }
// Words 4 to 9 map the pixel centre into the mask's coordinates; the meaning of words from 10 on
// depends on the kind. The radial feather is held at 0.01 or more so that sstep never divides by a
// zero width. Brush dabs build up as S + fall * flow * (1 - S), capped at the density: with flow
// 0.5 and full fall, S goes 0, 0.5, 0.75. Strokes run in stored order because an erasing stroke
// multiplies what came before by 1 - S, while a painting one takes the maximum.
std::string shape_source() { return with_helpers(kShape); }
// Merges the component plane c into plane P[2] of alpha. Every shape run overwrites c, so this
// must run after its shape and before the next one. Operation 0 ignores the old alpha and so can
// start a mask; the others build on it. Subtracting 0.25 from 0.8 gives 0.8 * 0.75 = 0.6, not
// 0.55. When adding, a NaN component leaves alpha as it was.
std::string combine_source() { return with_helpers(kCombine); }
// Inverts first and scales second: 0.25 inverted at amount 0.5 gives 0.375, while the other order
// would give 0.875. Amounts within 1e-6 of 1 skip the multiplication and leave the value exact. It
// rewrites alpha in place, so it must run once for each plane, after that plane's last combine; a
// second run would invert or scale again.
std::string finalize_source() { return with_helpers(kFinalize); }

}  // namespace gpu::kernels
