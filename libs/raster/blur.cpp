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
    for (std::int64_t j = 0; j <= 2 * r; ++j) {
      std::span<const T> in = src_row(y0 + j - r);
      for (std::uint64_t x = 0; x < width; ++x) c[x] = M::add(c[x], in[x]);
    }
    const auto rows = static_cast<std::int64_t>(dst.size() / width);
    for (std::int64_t i = 0; i < rows; ++i) {
      T* out = dst.data() + static_cast<std::uint64_t>(i) * width;
      for (std::uint64_t x = 0; x < width; ++x) out[x] = M::scale(c[x], k);
      if (i + 1 == rows) break;  // the band's sums end here
      const std::int64_t y = y0 + i;
      std::span<const T> in = src_row(y + r + 1);
      std::span<const T> gone = src_row(y - r);
      for (std::uint64_t x = 0; x < width; ++x) c[x] = M::sub(M::add(c[x], in[x]), gone[x]);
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
  par_rows(a.pixels, a.width, [&](std::uint64_t y, std::span<T> row) {
    std::span<const T> in = image.row(y);
    std::copy(in.begin(), in.end(), row.begin());
    std::span<T> s = scratch<T, RowCopy>(row.size());
    for (std::uint32_t r : *radii) {
      if (r == 0) continue;
      std::copy(row.begin(), row.end(), s.begin());
      box_row<T>(row, s, r);
    }
  });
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
