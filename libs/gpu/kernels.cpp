#include "gpu/kernels.hpp"

#include <algorithm>
#include <array>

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

const std::string& median_h() {
  static const std::string s = "#define ALONG_ROWS true\n" + std::string(kMedianBody);
  return s;
}
const std::string& median_v() {
  static const std::string s = "#define ALONG_ROWS false\n" + std::string(kMedianBody);
  return s;
}

std::vector<Kernel> catalogue() {
  return {
      {"log_lum_k", {"a", "dst"}, kLogLum},
      {"dark_k", {"a", "dst"}, kDark},
      {"wb_k", {"a"}, kWb},
      {"median_h", {"src", "dst"}, median_h()},
      {"median_v", {"src", "dst"}, median_v()},
  };
}

}  // namespace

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

std::pair<std::uint32_t, std::uint32_t> groups(std::uint64_t n) {
  const std::uint64_t g = std::max<std::uint64_t>(1, (n + 63) / 64);
  const std::uint64_t x = std::min<std::uint64_t>(g, 32768);
  return {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>((g + x - 1) / x)};
}

}  // namespace gpu::kernels
