#include "gpu/kernels.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <mutex>

#include "gpu/finish_kernel.hpp"
#include "gpu/vulkan.hpp"

namespace gpu::kernels {
namespace {

// Shared by every kernel: the element index of this invocation.
constexpr std::string_view kHelpers = R"(
uint lin_index() { return gl_GlobalInvocationID.x + gl_GlobalInvocationID.y * gl_NumWorkGroups.x * 64u; }
// A total order on floats (as the CPU sorts): -NaN < -inf < ... < -0 < +0 < ... < +inf < NaN.
int order_key(float v) { int b = floatBitsToInt(v); return b >= 0 ? b : b ^ 0x7fffffff; }
)";

// Log luminance of Rec.2020 RGB relative to mid grey.
constexpr std::string_view kLogLum = R"(
void main() {
  uint i = lin_index();
  if (i >= P[0]) return;
  float y = 0.2627 * a[3u * i] + 0.678 * a[3u * i + 1u] + 0.0593 * a[3u * i + 2u];
  dst[i] = log2((y > 1e-7 ? y : 1e-7) / 0.18);
}
)";

// Dark channel: the smallest of R, G, B, NaN channels ignored.
constexpr std::string_view kDark = R"(
void main() {
  uint i = lin_index();
  if (i >= P[0]) return;
  float m = a[3u * i];
  for (uint k = 1u; k < 3u; ++k) {
    float c = a[3u * i + k];
    if (isnan(m)) m = c; else if (!isnan(c)) m = min(m, c);
  }
  dst[i] = m;
}
)";

// White balance: an optional matrix (word 1 set, words 2-10 row-major),
// then negative values to 0.
constexpr std::string_view kWb = R"(
void main() {
  uint i = lin_index();
  if (i >= P[0]) return;
  precise vec3 c = vec3(a[3u * i], a[3u * i + 1u], a[3u * i + 2u]);
  precise vec3 o = c;
  if (P[1] != 0u) {
    o.x = (pf(2u) * c.x + pf(3u) * c.y) + pf(4u) * c.z;
    o.y = (pf(5u) * c.x + pf(6u) * c.y) + pf(7u) * c.z;
    o.z = (pf(8u) * c.x + pf(9u) * c.y) + pf(10u) * c.z;
  }
  for (uint k = 0u; k < 3u; ++k) a[3u * i + k] = o[k] > 0.0 ? o[k] : 0.0;
}
)";

// Luminance noise reduction: RGB × 2^((f − l) × k), k = word 1.
constexpr std::string_view kNrLum = R"(
void main() {
  uint i = lin_index();
  if (i >= P[0]) return;
  precise float g = exp2((c[i] - b[i]) * pf(1u));
  for (uint k = 0u; k < 3u; ++k) a[3u * i + k] = a[3u * i + k] * g;
}
)";

// Chromaticity: RGB over its luminance (at least 1e-6).
constexpr std::string_view kChroma = R"(
void main() {
  uint i = lin_index();
  if (i >= P[0]) return;
  precise float y = (0.2627 * a[3u * i] + 0.678 * a[3u * i + 1u]) + 0.0593 * a[3u * i + 2u];
  y = max(y, 1e-6);
  for (uint k = 0u; k < 3u; ++k) dst[3u * i + k] = a[3u * i + k] / y;
}
)";

// Colour noise reduction: the chromaticity moved toward its blurred form
// by t (word 1), times the pixel's luminance, at least 0.
constexpr std::string_view kNrCol = R"(
void main() {
  uint i = lin_index();
  if (i >= P[0]) return;
  precise float y = (0.2627 * a[3u * i] + 0.678 * a[3u * i + 1u]) + 0.0593 * a[3u * i + 2u];
  for (uint k = 0u; k < 3u; ++k) {
    precise float ch = b[3u * i + k];
    precise float v = y * (ch + pf(1u) * (c[3u * i + k] - ch));
    a[3u * i + k] = v > 0.0 ? v : 0.0;
  }
}
)";

// Red-eye repair in place; words: pixel count, width, eye count, then 9
// per eye (centre x, y, radius, darken, pet flag, catchlight flag,
// catchlight x, y, radius), positions in output pixels.
constexpr std::string_view kRedeye = R"(
float sstepf(float e0, float e1, float v) { float t = clamp((v - e0) / (e1 - e0), 0.0, 1.0); return t * t * (3.0 - 2.0 * t); }
void main() {
  uint i = lin_index();
  if (i >= P[0]) return;
  float x = float(i % P[1]) + 0.5, y = float(i / P[1]) + 0.5;
  vec3 c = vec3(a[3u * i], a[3u * i + 1u], a[3u * i + 2u]);
  for (uint k = 0u; k < P[2]; ++k) {
    uint e = 3u + 9u * k;
    float d = length(vec2(x - pf(e), y - pf(e + 1u))) / pf(e + 2u);
    float darken = pf(e + 3u);
    if (P[e + 4u] != 0u) {
      float m = 1.0 - sstepf(0.95, 1.2, d);
      if (m > 0.0) {
        float l = 0.2627 * c.x + 0.678 * c.y + 0.0593 * c.z;
        float kk = min(l, 0.04) * (1.0 - 0.85 * darken);
        c = c + (vec3(kk) - c) * m;
      }
    } else {
      float m = 1.0 - sstepf(1.0, 1.35, d);
      if (m > 0.0) {
        float al = m * sstepf(0.25, 0.5, (c.x - max(c.y, c.z)) / max(c.x, 0.000001));
        float n = 0.5 * (c.y + c.z) * (1.0 - 0.9 * darken);
        c = c + (vec3(n) - c) * al;
      }
    }
    if (P[e + 5u] != 0u) {
      float dc = length(vec2(x - pf(e + 6u), y - pf(e + 7u))) / pf(e + 8u);
      float mc = 1.0 - sstepf(0.5, 1.0, dc);
      if (mc > 0.0) c = c + (vec3(0.9) - c) * mc;
    }
  }
  a[3u * i] = c.x;
  a[3u * i + 1u] = c.y;
  a[3u * i + 2u] = c.z;
}
)";

// Every seventh value of a plane, from the first; word 0 the count of
// values taken.
constexpr std::string_view kSubsample = R"(
void main() {
  uint i = lin_index();
  if (i >= P[0]) return;
  dst[i] = a[7u * i];
}
)";

// Guided filter steps: (p, p²); from blurred (mean, correlation) to (A, B)
// with eps = word 1; A·p + B.
constexpr std::string_view kGuidedPre = R"(
void main() {
  uint i = lin_index();
  if (i >= P[0]) return;
  precise float v = a[i];
  dst[2u * i] = v;
  dst[2u * i + 1u] = v * v;
}
)";
constexpr std::string_view kGuidedAb = R"(
void main() {
  uint i = lin_index();
  if (i >= P[0]) return;
  precise float m = a[2u * i];
  precise float v = a[2u * i + 1u] - m * m;
  v = v > 0.0 ? v : 0.0;
  precise float A = v / (v + pf(1u));
  dst[2u * i] = A;
  dst[2u * i + 1u] = m - A * m;
}
)";
constexpr std::string_view kGuidedApply = R"(
void main() {
  uint i = lin_index();
  if (i >= P[0]) return;
  precise float q = b[2u * i] * a[i] + b[2u * i + 1u];
  dst[i] = q;
}
)";

// Cross guided filter steps (guide a, input b): word 1 = 0 pairs (guide,
// input), 1 pairs (guide × input, guide²); from the blurred means and
// correlations to (A, B) with eps = word 1; max(input, clamp(A·guide + B)).
constexpr std::string_view kXguidedPre = R"(
void main() {
  uint i = lin_index();
  if (i >= P[0]) return;
  precise float g = a[i];
  precise float v = b[i];
  if (P[1] == 0u) {
    dst[2u * i] = g;
    dst[2u * i + 1u] = v;
  } else {
    dst[2u * i] = g * v;
    dst[2u * i + 1u] = g * g;
  }
}
)";
constexpr std::string_view kXguidedAb = R"(
void main() {
  uint i = lin_index();
  if (i >= P[0]) return;
  precise float mi = a[2u * i];
  precise float mp = a[2u * i + 1u];
  precise float v = b[2u * i + 1u] - mi * mi;
  v = v > 0.0 ? v : 0.0;
  precise float A = (b[2u * i] - mi * mp) / (v + pf(1u));
  dst[2u * i] = A;
  dst[2u * i + 1u] = mp - A * mi;
}
)";
constexpr std::string_view kXguidedApply = R"(
void main() {
  uint i = lin_index();
  if (i >= P[0]) return;
  precise float q = b[2u * i] * a[i] + b[2u * i + 1u];
  q = q > 0.0 ? (q < 1.0 ? q : 1.0) : 0.0;
  float v = c[i];
  dst[i] = v < q ? q : v;
}
)";

// Box passes: the mean of the 2r + 1 pixels along the row (box_h) or the
// column (box_v) around each pixel, positions clamped; words: pixel count,
// width, height, channels (1 to 3, interleaved), radius.
constexpr std::string_view kBoxBody = R"(
void main() {
  uint i = lin_index();
  if (i >= P[0]) return;
  int w = int(P[1]), h = int(P[2]), ch = int(P[3]), r = int(P[4]);
  int x = int(i % P[1]), y = int(i / P[1]);
  float k = 1.0 / float(2 * r + 1);
  for (int c = 0; c < ch; ++c) {
    float sum = 0.0;
    for (int j = -r; j <= r; ++j) {
      int px = x, py = y;
      if (ALONG_ROWS) px = clamp(x + j, 0, w - 1); else py = clamp(y + j, 0, h - 1);
      sum += src[(py * w + px) * ch + c];
    }
    dst[(y * w + x) * ch + c] = sum * k;
  }
}
)";

// Separable resize through an uploaded taps table: resize_h (words: source
// width, height, destination width, channels) and resize_v (words: width,
// source height, destination height, channels); weights summed in tap
// order, as the CPU does.
constexpr std::string_view kResizeH = R"(
void main() {
  uint i = lin_index();
  uint sw = P[0], h = P[1], dw = P[2], ch = P[3];
  if (i >= dw * h) return;
  uint x = i % dw, y = i / dw;
  uint first = table[3u * x], n = table[3u * x + 1u], off = table[3u * x + 2u];
  for (uint c = 0u; c < ch; ++c) {
    precise float acc = 0.0;
    for (uint k = 0u; k < n; ++k) acc = acc + src[(y * sw + first + k) * ch + c] * uintBitsToFloat(table[off + k]);
    dst[(y * dw + x) * ch + c] = acc;
  }
}
)";
constexpr std::string_view kResizeV = R"(
void main() {
  uint i = lin_index();
  uint w = P[0], dh = P[2], ch = P[3];
  if (i >= w * dh) return;
  uint x = i % w, y = i / w;
  uint first = table[3u * y], n = table[3u * y + 1u], off = table[3u * y + 2u];
  for (uint c = 0u; c < ch; ++c) {
    precise float acc = 0.0;
    for (uint k = 0u; k < n; ++k) acc = acc + src[((first + k) * w + x) * ch + c] * uintBitsToFloat(table[off + k]);
    dst[(y * w + x) * ch + c] = acc;
  }
}
)";

// Median of the 2r + 1 values along a row (median_h) or a column
// (median_v) around each pixel, positions clamped to the plane; words:
// count, width, height, channels (unused), radius (at most 24).
constexpr std::string_view kMedianBody = R"(
void main() {
  uint i = lin_index();
  if (i >= P[0]) return;
  int w = int(P[1]), h = int(P[2]);
  int r = min(int(P[4]), 24);
  int x = int(i % P[1]), y = int(i / P[1]);
  float win[49];
  int n = 2 * r + 1;
  for (int k = 0; k < n; ++k) {
    int px = x, py = y;
    if (ALONG_ROWS) px = clamp(x + k - r, 0, w - 1); else py = clamp(y + k - r, 0, h - 1);
    win[k] = src[py * w + px];
  }
  // Selection sort up to the middle.
  for (int k = 0; k <= r; ++k) {
    int best = k;
    for (int j = k + 1; j < n; ++j) if (order_key(win[j]) < order_key(win[best])) best = j;
    float t = win[k]; win[k] = win[best]; win[best] = t;
  }
  dst[i] = win[r];
}
)";


// Bilinear sample of the RGB image `src` (w × h) at pixel position (x, y),
// centres at +0.5, borders repeated: the twin of the CPU image's sample.
constexpr std::string_view kBilinear = R"(
vec3 fetch(int x, int y, int w, int h) {
  uint i = uint(clamp(y, 0, h - 1)) * uint(w) + uint(clamp(x, 0, w - 1));
  return vec3(src[3u * i], src[3u * i + 1u], src[3u * i + 2u]);
}
vec3 bilinear(float x, float y, uint W, uint H) {
  float w = float(W), h = float(H);
  float fx = (isnan(x) ? x : clamp(x, -1.0, w + 1.0)) - 0.5;
  float fy = (isnan(y) ? y : clamp(y, -1.0, h + 1.0)) - 0.5;
  float flx = floor(fx), fly = floor(fy);
  int ix = isnan(flx) ? 0 : int(flx), iy = isnan(fly) ? 0 : int(fly);
  float tx = fx - flx, ty = fy - fly;
  vec3 p00 = fetch(ix, iy, int(W), int(H)), p10 = fetch(ix + 1, iy, int(W), int(H));
  vec3 p01 = fetch(ix, iy + 1, int(W), int(H)), p11 = fetch(ix + 1, iy + 1, int(W), int(H));
  precise vec3 top = (p10 - p00) * tx + p00;
  precise vec3 bottom = (p11 - p01) * tx + p01;
  precise vec3 v = (bottom - top) * ty + top;
  return v;
}
void put(uint i, vec3 v) { dst[3u * i] = v.x; dst[3u * i + 1u] = v.y; dst[3u * i + 2u] = v.z; }
)";

// Orientation: output pixel (x, y) copies source pixel (m0 x + m1 y + m2,
// m3 x + m4 y + m5); words: source width, height, output width, height, m0…m5.
constexpr std::string_view kOrient = R"(
void main() {
  uint i = lin_index();
  uint ow = P[2], oh = P[3];
  if (i >= ow * oh) return;
  int x = int(i % ow), y = int(i / ow);
  int sx = int(P[4]) * x + int(P[5]) * y + int(P[6]);
  int sy = int(P[7]) * x + int(P[8]) * y + int(P[9]);
  put(i, fetch(sx, sy, int(P[0]), int(P[1])));
}
)";

// Affine resample: the bilinear sample at (a0 px + a2 py + a4, a1 px + a3 py
// + a5), (px, py) the output pixel centre; words: base width, height, output
// width, height, a0…a5.
constexpr std::string_view kSampleAffine = R"(
void main() {
  uint i = lin_index();
  uint ow = P[2], oh = P[3];
  if (i >= ow * oh) return;
  float px = float(i % ow) + 0.5, py = float(i / ow) + 0.5;
  float sx = pf(4u) * px + pf(6u) * py + pf(8u);
  float sy = pf(5u) * px + pf(7u) * py + pf(9u);
  put(i, bilinear(sx, sy, P[0], P[1]));
}
)";

// Lens and perspective resample through the 65-word warp block; pixels
// whose coverage bit is 0 get the blank grey.
constexpr std::string_view kSampleWarp = R"(
vec2 embedded(vec2 p, uint ch, float W, float H) {
  vec2 E = vec2(pf(48u) * W, pf(49u) * H);
  float M = max(pf(50u) * max(W, H), 1e-9);
  uint o = 30u + 6u * min(ch, 2u);
  vec2 d = (p - E) / M;
  float r2 = d.x * d.x + d.y * d.y;
  float f = ((r2 * pf(o + 3u) + pf(o + 2u)) * r2 + pf(o + 1u)) * r2 + pf(o);
  float t0 = pf(o + 4u), t1 = pf(o + 5u);
  float sx = d.x * f + (d.x * (2.0 * t0) * d.y + (r2 + d.x * d.x * 2.0) * t1);
  float sy = d.y * f + (d.x * (2.0 * t1) * d.y + (r2 + d.y * d.y * 2.0) * t0);
  return vec2(sx, sy) * M + E;
}
vec2 to_source(vec2 c, uint ch, float W, float H) {
  vec2 C = vec2(W / 2.0, H / 2.0);
  float hd = max(length(vec2(W, H)) / 2.0, 1e-9);
  vec2 q = c;
  float k1 = pf(24u);
  if (k1 != 0.0) {
    vec2 d = q - C;
    float r2 = (d.x * d.x + d.y * d.y) / (hd * hd);
    q = d * (r2 * k1 + 1.0) + C;
  }
  if (pf(28u) != 0.0 && P[29] != 0u) q = q + (embedded(q, ch, W, H) - q) * pf(28u);
  float k = pf(25u + ch);
  if (k != 0.0) q = (q - C) * (1.0 + k) + C;
  return q;
}
void main() {
  uint i = lin_index();
  uint ow = P[2], oh = P[3];
  if (i >= ow * oh) return;
  uint x = i % ow, y = i / ow;
  if ((coverage[y * ((ow + 31u) / 32u) + x / 32u] & (1u << (x % 32u))) == 0u) {
    put(i, vec3(0.55, 0.55, 0.55));
    return;
  }
  float px = float(x) + 0.5, py = float(y) + 0.5;
  float W = pf(12u), H = pf(13u);
  vec2 t = vec2(pf(4u) * px + pf(6u) * py + pf(8u), pf(5u) * px + pf(7u) * py + pf(9u));
  vec2 c = t;
  if (P[14] != 0u) {
    vec2 C = vec2(W / 2.0, H / 2.0);
    float L = max(W, H) / 2.0;
    vec2 q = (t - C) / L;
    float g = q.x * pf(21u) + q.y * pf(22u) + pf(23u);
    if (abs(g) < 1e-30) g = 1e-30;
    c = vec2((q.x * pf(15u) + q.y * pf(16u) + pf(17u)) / g, (q.x * pf(18u) + q.y * pf(19u) + pf(20u)) / g) * L + C;
  }
  vec2 s = to_source(c, 1u, W, H);
  float sx = pf(10u), sy = pf(11u);
  vec3 v = bilinear(s.x * sx, s.y * sy, P[0], P[1]);
  if (P[63] != 0u) {
    vec2 r = to_source(c, 0u, W, H), b = to_source(c, 2u, W, H);
    v.x = bilinear(r.x * sx, r.y * sy, P[0], P[1]).x;
    v.z = bilinear(b.x * sx, b.y * sy, P[0], P[1]).z;
  }
  if (P[64] != 0u) {
    float g = 1.0;
    if (pf(51u) != 0.0) {
      float hd = max(length(vec2(W, H)) / 2.0, 1e-9);
      float r = min(length(s - vec2(W / 2.0, H / 2.0)) / hd, 1.5);
      g = exp2(pf(51u) * pow(r, pf(52u)));
    }
    if (pf(53u) != 0.0 && P[54] != 0u) {
      float M = max(max(W, H) * pf(62u), 1e-9);
      vec2 d = s - vec2(pf(60u) * W, pf(61u) * H);
      float r2 = (d.x * d.x + d.y * d.y) / (M * M);
      float G = 1.0 + r2 * (pf(55u) + r2 * (pf(56u) + r2 * (pf(57u) + r2 * (pf(58u) + r2 * pf(59u)))));
      g *= 1.0 + pf(53u) * (G - 1.0);
    }
    v *= g;
  }
  put(i, v);
}
)";

const std::string& with_bilinear(std::string_view body) {
  static std::map<std::string_view, std::string> made;
  static std::mutex m;
  std::lock_guard lock(m);
  auto it = made.find(body);
  if (it == made.end()) it = made.emplace(body, std::string(kBilinear) + std::string(body)).first;
  return it->second;
}

const std::string& box_h() {
  static const std::string s = "#define ALONG_ROWS true\n" + std::string(kBoxBody);
  return s;
}
const std::string& box_v() {
  static const std::string s = "#define ALONG_ROWS false\n" + std::string(kBoxBody);
  return s;
}

const std::string& median_h() {
  static const std::string s = "#define ALONG_ROWS true\n" + std::string(kMedianBody);
  return s;
}
const std::string& median_v() {
  static const std::string s = "#define ALONG_ROWS false\n" + std::string(kMedianBody);
  return s;
}

const std::string& finish() {
  static const std::string s = finish_source();
  return s;
}
const std::string& shape() {
  static const std::string s = shape_source();
  return s;
}
const std::string& combine() {
  static const std::string s = combine_source();
  return s;
}
const std::string& finalize() {
  static const std::string s = finalize_source();
  return s;
}

std::vector<Kernel> catalogue() {
  return {
      {"main", {"img", "log_l", "base_p", "clar", "tex", "dark", "masks", "aux", "u:out_"}, finish()},
      {"log_lum_k", {"a", "dst"}, kLogLum},
      {"dark_k", {"a", "dst"}, kDark},
      {"wb_k", {"a"}, kWb},
      {"nr_lum", {"a", "b", "c"}, kNrLum},
      {"chroma_k", {"a", "dst"}, kChroma},
      {"nr_col", {"a", "b", "c"}, kNrCol},
      {"redeye_k", {"a"}, kRedeye},
      {"subsample", {"a", "dst"}, kSubsample},
      {"guided_pre", {"a", "dst"}, kGuidedPre},
      {"guided_ab", {"a", "dst"}, kGuidedAb},
      {"guided_apply", {"a", "b", "dst"}, kGuidedApply},
      {"xguided_pre", {"a", "b", "dst"}, kXguidedPre},
      {"xguided_ab", {"a", "b", "dst"}, kXguidedAb},
      {"xguided_apply", {"a", "b", "c", "dst"}, kXguidedApply},
      {"box_h", {"src", "dst"}, box_h()},
      {"box_v", {"src", "dst"}, box_v()},
      {"resize_h", {"src", "u:table", "dst"}, kResizeH},
      {"resize_v", {"src", "u:table", "dst"}, kResizeV},
      {"median_h", {"src", "dst"}, median_h()},
      {"median_v", {"src", "dst"}, median_v()},
      {"shape", {"img", "log_l", "aux", "c", "alpha"}, shape()},
      {"combine", {"img", "log_l", "aux", "c", "alpha"}, combine()},
      {"finalize", {"img", "log_l", "aux", "c", "alpha"}, finalize()},
      {"orient", {"src", "dst"}, with_bilinear(kOrient)},
      {"sample_affine", {"src", "dst"}, with_bilinear(kSampleAffine)},
      {"sample_warp", {"src", "dst", "u:coverage"}, with_bilinear(kSampleWarp)},
  };
}

}  // namespace

std::vector<std::string_view> names() {
  std::vector<std::string_view> out;
  for (const auto& k : catalogue()) out.push_back(k.name);
  return out;
}

std::optional<Kernel> find(std::string_view name) {
  for (auto& k : catalogue()) {
    if (k.name == name) return k;
  }
  return std::nullopt;
}

std::optional<std::string> text(std::string_view name) {
  const auto k = find(name);
  if (!k) return std::nullopt;
  return vk::assemble(k->bindings, std::string(kHelpers) + std::string(k->source));
}

std::vector<std::uint32_t> taps(std::uint64_t src_len, std::uint64_t dst_len, raster::resample::Kernel kernel) {
  const auto all = raster::resample::weights(src_len, dst_len, kernel);
  std::vector<std::uint32_t> out(3 * all.size());
  for (std::size_t j = 0; j < all.size(); ++j) {
    out[3 * j] = static_cast<std::uint32_t>(all[j].first);
    out[3 * j + 1] = static_cast<std::uint32_t>(all[j].weights.size());
    out[3 * j + 2] = static_cast<std::uint32_t>(out.size());
    for (const float w : all[j].weights) out.push_back(std::bit_cast<std::uint32_t>(w));
  }
  return out;
}

std::pair<std::uint32_t, std::uint32_t> groups(std::uint64_t n) {
  const std::uint64_t g = std::max<std::uint64_t>(1, (n + 63) / 64);
  const std::uint64_t x = std::min<std::uint64_t>(g, 32768);
  return {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>((g + x - 1) / x)};
}

}  // namespace gpu::kernels
