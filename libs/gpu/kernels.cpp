#include "gpu/kernels.hpp"

#include <algorithm>
#include <array>
#include <bit>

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

std::vector<Kernel> catalogue() {
  return {
      {"main", {"img", "log_l", "base_p", "clar", "tex", "dark", "masks", "aux", "u:out_"}, finish()},
      {"log_lum_k", {"a", "dst"}, kLogLum},
      {"dark_k", {"a", "dst"}, kDark},
      {"wb_k", {"a"}, kWb},
      {"nr_lum", {"a", "b", "c"}, kNrLum},
      {"chroma_k", {"a", "dst"}, kChroma},
      {"nr_col", {"a", "b", "c"}, kNrCol},
      {"guided_pre", {"a", "dst"}, kGuidedPre},
      {"guided_ab", {"a", "dst"}, kGuidedAb},
      {"guided_apply", {"a", "b", "dst"}, kGuidedApply},
      {"box_h", {"src", "dst"}, box_h()},
      {"box_v", {"src", "dst"}, box_v()},
      {"resize_h", {"src", "u:table", "dst"}, kResizeH},
      {"resize_v", {"src", "u:table", "dst"}, kResizeV},
      {"median_h", {"src", "dst"}, median_h()},
      {"median_v", {"src", "dst"}, median_v()},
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
