#include "raster/blur.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "raster/internal/pixel_math.hpp"

namespace raster::blur {
namespace {

// Per-thread scratch rows: a work item borrows one for its whole run and
// never waits inside, so no two users on one thread overlap. Kept between
// calls, so a blur allocates no scratch per row or per band.
struct RowCopy {};
struct ColumnSums {};

template <class T, class Tag>
std::span<T> scratch(std::size_t n) {
  thread_local std::vector<T> buffer;
  if (buffer.size() < n) buffer.resize(n);
  return std::span<T>(buffer).first(n);
}

// Saturating float -> int32, truncating toward zero; NaN gives 0.
std::int32_t to_i32(float v) {
  if (std::isnan(v)) return 0;
  if (v <= -2147483648.0f) return INT32_MIN;
  if (v >= 2147483648.0f) return INT32_MAX;
  return static_cast<std::int32_t>(v);
}

template <class T>
void box_row(std::span<T> row, std::span<const T> s, std::uint32_t radius) {
  using M = internal::PixelMath<T>;
  const auto n = static_cast<std::int64_t>(row.size());
  if (n == 0) return;
  const std::int64_t last = n - 1;
  const std::int64_t r = radius;
  const float k = 1.0f / static_cast<float>(2 * r + 1);
  T sum = M::zero();
  for (std::int64_t i = -r; i <= r; ++i) sum = M::add(sum, s[static_cast<std::size_t>(std::clamp(i, std::int64_t{0}, last))]);
  for (std::int64_t x = 0; x < n; ++x) {
    row[static_cast<std::size_t>(x)] = M::scale(sum, k);
    const T& in = s[static_cast<std::size_t>(std::min(x + r + 1, last))];
    const T& out = s[static_cast<std::size_t>(std::max(x - r, std::int64_t{0}))];
    sum = M::sub(M::add(sum, in), out);
  }
}

// The float passes run eight values at a time: eight rows side by side
// for the horizontal running sums (each lane its own row, so its sums are
// the ones box_row forms, in the same order), eight columns side by side
// for the vertical ones. The values are the plain passes' to the bit. The
// eight are two vectors of four, the width every x86-64 processor has.
constexpr std::size_t kLanes = 8;
using Quad = float __attribute__((vector_size(4 * sizeof(float))));
struct LanesIn {};
struct LanesOut {};

// (By reference: a vector argument's passing would depend on the target.)
void splat(Quad& out, float v) { out = Quad{v, v, v, v}; }
void load(Quad& v, const float* p) { __builtin_memcpy(&v, p, sizeof v); }
void store(float* p, const Quad& v) { __builtin_memcpy(p, &v, sizeof v); }

// box_lanes: box_row of eight interleaved rows (value x of row l at
// s[x * 8 + l]).
void box_lanes(float* row, const float* s, std::int64_t n, std::uint32_t radius) {
  if (n == 0) return;
  const std::int64_t last = n - 1;
  const std::int64_t r = radius;
  Quad k;
  splat(k, 1.0f / static_cast<float>(2 * r + 1));
  Quad lo{}, hi{};
  auto at = [&](std::int64_t x) { return s + static_cast<std::size_t>(x) * kLanes; };
  for (std::int64_t i = -r; i <= r; ++i) {
    Quad a, b;
    load(a, at(std::clamp(i, std::int64_t{0}, last)));
    load(b, at(std::clamp(i, std::int64_t{0}, last)) + 4);
    lo = lo + a;
    hi = hi + b;
  }
  for (std::int64_t x = 0; x < n; ++x) {
    store(row + static_cast<std::size_t>(x) * kLanes, lo * k);
    store(row + static_cast<std::size_t>(x) * kLanes + 4, hi * k);
    const float* in = at(std::min(x + r + 1, last));
    const float* out = at(std::max(x - r, std::int64_t{0}));
    Quad a, b, c, d;
    load(a, in);
    load(b, in + 4);
    load(c, out);
    load(d, out + 4);
    lo = (lo + a) - c;
    hi = (hi + b) - d;
  }
}

// The vertical pass's three steps over a row of column sums c.
template <class T>
void take_in(std::span<T> c, std::span<const T> in) {
  using M = internal::PixelMath<T>;
  for (std::uint64_t x = 0; x < c.size(); ++x) c[x] = M::add(c[x], in[x]);
}
template <class T>
void put_out(T* out, std::span<const T> c, float k) {
  using M = internal::PixelMath<T>;
  for (std::uint64_t x = 0; x < c.size(); ++x) out[x] = M::scale(c[x], k);
}
template <class T>
void slide(std::span<T> c, std::span<const T> in, std::span<const T> gone) {
  using M = internal::PixelMath<T>;
  for (std::uint64_t x = 0; x < c.size(); ++x) c[x] = M::sub(M::add(c[x], in[x]), gone[x]);
}

template <>
void take_in(std::span<float> c, std::span<const float> in) {
  std::uint64_t x = 0;
  for (; x + 4 <= c.size(); x += 4) {
    Quad a, b;
    load(a, &c[x]);
    load(b, &in[x]);
    store(&c[x], a + b);
  }
  for (; x < c.size(); ++x) c[x] = c[x] + in[x];
}
template <>
void put_out(float* out, std::span<const float> c, float k) {
  Quad kv;
  splat(kv, k);
  std::uint64_t x = 0;
  for (; x + 4 <= c.size(); x += 4) {
    Quad a;
    load(a, &c[x]);
    store(out + x, a * kv);
  }
  for (; x < c.size(); ++x) out[x] = c[x] * k;
}
template <>
void slide(std::span<float> c, std::span<const float> in, std::span<const float> gone) {
  std::uint64_t x = 0;
  for (; x + 4 <= c.size(); x += 4) {
    Quad a, b, d;
    load(a, &c[x]);
    load(b, &in[x]);
    load(d, &gone[x]);
    store(&c[x], (a + b) - d);
  }
  for (; x < c.size(); ++x) c[x] = (c[x] + in[x]) - gone[x];
}

// sweep_rows: the horizontal passes of gaussian, from `image` into `a`.
template <class T>
void sweep_rows(const Image<T>& image, Image<T>& a, const std::array<std::uint32_t, 3>& radii) {
  par_rows(a.pixels, a.width, [&](std::uint64_t y, std::span<T> row) {
    std::span<const T> in = image.row(y);
    std::copy(in.begin(), in.end(), row.begin());
    std::span<T> s = scratch<T, RowCopy>(row.size());
    for (std::uint32_t r : radii) {
      if (r == 0) continue;
      std::copy(row.begin(), row.end(), s.begin());
      box_row<T>(row, s, r);
    }
  });
}

template <>
void sweep_rows(const Image<float>& image, Image<float>& a, const std::array<std::uint32_t, 3>& radii) {
  const std::uint64_t w = a.width;
  par_rows(a.pixels, kLanes * w, [&](std::uint64_t group, std::span<float> rows) {
    const std::uint64_t count = rows.size() / w;
    const float* in = image.pixels.data() + group * kLanes * w;
    float* x = scratch<float, LanesIn>(kLanes * w).data();
    float* y = scratch<float, LanesOut>(kLanes * w).data();
    for (std::uint64_t i = 0; i < w; ++i)
      for (std::uint64_t l = 0; l < kLanes; ++l) x[i * kLanes + l] = l < count ? in[l * w + i] : 0.0f;
    for (std::uint32_t r : radii) {
      if (r == 0) continue;
      box_lanes(y, x, static_cast<std::int64_t>(w), r);
      std::swap(x, y);
    }
    for (std::uint64_t l = 0; l < count; ++l)
      for (std::uint64_t i = 0; i < w; ++i) rows[l * w + i] = x[i * kLanes + l];
  });
}

}  // namespace

std::optional<std::array<std::uint32_t, 3>> radii_for(std::uint64_t width, std::uint64_t height, float sigma) {
  if (width == 0 || height == 0 || std::isnan(sigma) || sigma <= 0.3f) return std::nullopt;
  const float longer = static_cast<float>(std::max(width, height));
  sigma = std::min(sigma, std::max(2.0f * longer, 1.0f));
  sigma = std::min(sigma, 65536.0f);
  const float p = (sigma * 12.0f) * sigma;
  const float ideal = std::sqrt(p / 3.0f + 1.0f);
  std::int32_t wl = to_i32(std::floor(ideal));
  if (wl % 2 == 0) wl -= 1;
  const std::int32_t wu = wl + 2;
  const auto wl64 = static_cast<std::int64_t>(wl);
  const float wlf = static_cast<float>(wl);
  const float mf = (p - 3.0f * static_cast<float>(wl64 * wl64) - 12.0f * wlf - 9.0f) / (-4.0f * wlf - 4.0f);
  const std::int32_t m = to_i32(std::round(mf));
  std::array<std::uint32_t, 3> radii{};
  for (std::int32_t i = 0; i < 3; ++i) {
    const std::int32_t w = i < m ? wl : wu;
    radii[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(std::max(w - 1, 0) / 2);
  }
  return radii;
}

template <class T>
void box_h(std::span<T> row, std::uint32_t radius) {
  if (radius == 0 || row.empty()) return;
  std::span<T> s = scratch<T, RowCopy>(row.size());
  std::copy(row.begin(), row.end(), s.begin());
  box_row<T>(row, s, radius);
}

template <class T>
void box_v(const Image<T>& source, Image<T>& destination, std::uint32_t radius) {
  using M = internal::PixelMath<T>;
  if (source.width != destination.width || source.height != destination.height) {
    base::panic("box_v: size mismatch");
  }
  const std::uint64_t width = source.width;
  const std::uint64_t height = source.height;
  if (width == 0 || height == 0) return;
  const auto last = static_cast<std::int64_t>(height - 1);
  const std::int64_t r = radius;
  const float k = 1.0f / static_cast<float>(2 * r + 1);
  auto src_row = [&](std::int64_t y) { return source.row(static_cast<std::uint64_t>(std::clamp(y, std::int64_t{0}, last))); };
  par_rows(destination.pixels, BAND_ROWS * width, [&](std::uint64_t band, std::span<T> dst) {
    std::span<T> c = scratch<T, ColumnSums>(width);
    std::fill(c.begin(), c.end(), M::zero());
    const auto y0 = static_cast<std::int64_t>(band * BAND_ROWS);
    for (std::int64_t j = 0; j <= 2 * r; ++j) take_in<T>(c, src_row(y0 + j - r));
    const auto rows = static_cast<std::int64_t>(dst.size() / width);
    for (std::int64_t i = 0; i < rows; ++i) {
      put_out<T>(dst.data() + static_cast<std::uint64_t>(i) * width, c, k);
      if (i + 1 == rows) break;  // the band's sums end here
      const std::int64_t y = y0 + i;
      slide<T>(c, src_row(y + r + 1), src_row(y - r));
    }
  });
}

template <class T>
Image<T> gaussian(const Image<T>& image, float sigma) {
  const auto radii = radii_for(image.width, image.height, sigma);
  if (!radii) return image;
  // A starts as a copy of the input, made row by row inside the horizontal
  // sweep.
  auto a = Image<T>::uninitialized(image.width, image.height);
  sweep_rows(image, a, *radii);
  // Every pixel of B is written by the first vertical pass.
  auto b = Image<T>::uninitialized(a.width, a.height);
  for (std::uint32_t r : *radii) {
    if (r == 0) continue;
    box_v(a, b, r);
    std::swap(a, b);
  }
  return a;
}

template Image<float> gaussian(const Image<float>&, float);
template Image<Rgb> gaussian(const Image<Rgb>&, float);
template void box_v(const Image<float>&, Image<float>&, std::uint32_t);
template void box_v(const Image<Rgb>&, Image<Rgb>&, std::uint32_t);
template void box_h(std::span<float>, std::uint32_t);
template void box_h(std::span<Rgb>, std::uint32_t);

}  // namespace raster::blur
