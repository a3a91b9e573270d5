#include "raster/resample.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "raster/internal/pixel_math.hpp"

namespace raster::resample {
namespace {

constexpr float BASE_SUPPORT[] = {0.5f, 1.0f, 2.0f, 3.0f};

// to_index truncates a float toward zero into an unsigned index, saturating:
// negative and NaN give 0.
std::uint64_t to_index(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 18446744073709551616.0f) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

// The taps of a whole axis in one flat allocation: entry j has the weights
// w[start[j] .. start[j + 1]) applying from source index first[j].
struct TapTable {
  std::vector<std::uint64_t> first;
  std::vector<std::size_t> start;
  std::vector<float> w;

  std::span<const float> weights(std::size_t j) const {
    return std::span<const float>(w).subspan(start[j], start[j + 1] - start[j]);
  }
};

TapTable tap_table(std::uint64_t src_len, std::uint64_t dst_len, Kernel kernel) {
  TapTable t;
  if (dst_len == 0) return t;
  const float scale = static_cast<float>(src_len) / static_cast<float>(dst_len);
  const float widen = std::max(scale, 1.0f);
  const float support = widen * BASE_SUPPORT[static_cast<int>(kernel)];
  t.first.reserve(dst_len);
  t.start.reserve(dst_len + 1);
  const float per_entry = std::ceil(2.0f * support) + 2.0f;
  const std::uint64_t guess = std::min<std::uint64_t>(to_index(per_entry), src_len + 1);
  t.w.reserve(dst_len * guess);
  t.start.push_back(0);
  for (std::uint64_t j = 0; j < dst_len; ++j) {
    const float centre = (static_cast<float>(j) + 0.5f) * scale;
    const std::uint64_t first = to_index(std::floor(centre - support));
    const std::uint64_t end = std::min(to_index(std::ceil(centre + support)), src_len);
    const std::size_t begin = t.w.size();
    float sum = 0.0f;
    for (std::uint64_t i = first; i < end; ++i) {
      const float wt = kernel_value(kernel, std::fabs((static_cast<float>(i) + 0.5f - centre) / widen));
      t.w.push_back(wt);
      sum += wt;
    }
    const std::size_t n = t.w.size() - begin;
    if (std::fabs(sum) > 1e-8f) {
      for (std::size_t k = begin; k < t.w.size(); ++k) t.w[k] /= sum;
    } else {
      for (std::size_t k = begin; k < t.w.size(); ++k) t.w[k] = 1.0f / static_cast<float>(n);
    }
    t.first.push_back(first);
    t.start.push_back(t.w.size());
  }
  return t;
}

// filter_across is one output pixel of the horizontal pass: per channel,
// 0 + s[0] w[0] + s[1] w[1] + ... in that order.
template <class T>
T filter_across(const T* s, std::span<const float> w) {
  using M = internal::PixelMath<T>;
  T acc = M::zero();
  for (std::size_t k = 0; k < w.size(); ++k) acc = M::add(acc, M::scale(s[k], w[k]));
  return acc;
}

// add_scaled is dst[i] = dst[i] + src[i] * wk over n floats, in order.
void add_scaled(float* dst, const float* src, float wk, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128 k = _mm_set1_ps(wk);
  for (; i + 4 <= n; i += 4)
    _mm_storeu_ps(dst + i, _mm_add_ps(_mm_loadu_ps(dst + i), _mm_mul_ps(_mm_loadu_ps(src + i), k)));
#endif
  for (; i < n; ++i) dst[i] = dst[i] + src[i] * wk;
}

#if defined(__SSE2__)
// The colour pixels take all their channels in one vector (the same
// operations per channel as the plain loop).
template <>
Rgb filter_across<Rgb>(const Rgb* s, std::span<const float> w) {
  __m128 acc = _mm_setzero_ps();
  for (std::size_t k = 0; k < w.size(); ++k) {
    const float* p = s[k].data();
    // The first two channels as one 8-byte load; pixels are only 4-byte
    // aligned, so the load goes through an unaligned integer vector.
    const __m128 v = _mm_movelh_ps(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))),
                                   _mm_load_ss(p + 2));
    acc = _mm_add_ps(acc, _mm_mul_ps(v, _mm_set1_ps(w[k])));
  }
  Rgb out;
  _mm_storel_pi(reinterpret_cast<__m64*>(out.data()), acc);
  _mm_store_ss(out.data() + 2, _mm_movehl_ps(acc, acc));
  return out;
}

template <>
Rgba filter_across<Rgba>(const Rgba* s, std::span<const float> w) {
  __m128 acc = _mm_setzero_ps();
  for (std::size_t k = 0; k < w.size(); ++k) acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(s[k].data()), _mm_set1_ps(w[k])));
  Rgba out;
  _mm_storeu_ps(out.data(), acc);
  return out;
}
#endif

// Channels of a pixel type: its floats one after another.
template <class T>
constexpr std::size_t kChannels = sizeof(T) / sizeof(float);

}  // namespace

float kernel_value(Kernel kernel, float x) {
  switch (kernel) {
    case Kernel::Box:
      return x <= 0.5f ? 1.0f : 0.0f;
    case Kernel::Triangle:
      return std::max(0.0f, 1.0f - x);
    case Kernel::Mitchell:
      if (x < 1.0f) return (7.0f * x * x * x - 12.0f * x * x + 16.0f / 3.0f) / 6.0f;
      if (x < 2.0f) return (-(7.0f / 3.0f) * x * x * x + 12.0f * x * x - 20.0f * x + 32.0f / 3.0f) / 6.0f;
      return 0.0f;
    case Kernel::Lanczos3: {
      if (x < 1e-6f) return 1.0f;
      if (x < 3.0f) {
        const float t = std::numbers::pi_v<float> * x;
        return 3.0f * std::sin(t) * std::sin(t / 3.0f) / (t * t);
      }
      return 0.0f;
    }
  }
  return 0.0f;
}

std::vector<Taps> weights(std::uint64_t src_len, std::uint64_t dst_len, Kernel kernel) {
  const TapTable t = tap_table(src_len, dst_len, kernel);
  std::vector<Taps> out;
  out.reserve(dst_len);
  for (std::uint64_t j = 0; j < dst_len; ++j) {
    auto w = t.weights(j);
    out.push_back(Taps{t.first[j], std::vector<float>(w.begin(), w.end())});
  }
  return out;
}

template <class T>
std::expected<Image<T>, Error> resize(const Image<T>& image, std::uint64_t width, std::uint64_t height,
                                      Kernel kernel) {
  using M = internal::PixelMath<T>;
  width = std::max<std::uint64_t>(width, 1);
  height = std::max<std::uint64_t>(height, 1);
  if (auto ok = check_size(width, height); !ok) return std::unexpected(ok.error());
  if (width == image.width && height == image.height) return image;
  // The intermediate image has the new width and the source height.
  if (auto ok = check_size(width, image.height); !ok) return std::unexpected(ok.error());

  const TapTable horizontal = tap_table(image.width, width, kernel);
  const TapTable vertical = tap_table(image.height, height, kernel);
  // across filters source row sy horizontally into `row` (width pixels).
  auto across = [&](std::uint64_t sy, T* row) {
    std::span<const T> src = image.row(sy);
    for (std::uint64_t x = 0; x < width; ++x) row[x] = filter_across(src.data() + horizontal.first[x], horizontal.weights(x));
  };
  // The two passes run together: each task keeps the horizontally filtered
  // source rows its output rows read in a small ring (a row in the taps of
  // several output rows is filtered once per task), so no intermediate
  // image of the new width and the source height is ever written.
  std::size_t taps = 1;
  for (std::uint64_t y = 0; y < height; ++y) taps = std::max(taps, vertical.weights(y).size());
  auto out = Image<T>::uninitialized(width, height);
  const std::uint64_t grain = std::max<std::uint64_t>({1, kRowGrain / width, 2 * taps});
  base::parallel_for(height, grain, [&](std::size_t y0, std::size_t y1) {
    Pixels<T> ring(taps * width);
    std::uint64_t lo = 0, hi = 0;  // rows [lo, hi) are in the ring, row r in slot r % taps
    for (std::uint64_t y = y0; y < y1; ++y) {
      const std::uint64_t first = vertical.first[y];
      auto w = vertical.weights(y);
      if (first > hi) hi = first;
      lo = std::max(lo, first);
      if (hi < lo) hi = lo;
      for (; hi < first + w.size(); ++hi) across(hi, ring.data() + (hi % taps) * width);
      std::span<T> dst(out.pixels.data() + y * width, width);
      std::fill(dst.begin(), dst.end(), M::zero());
      for (std::size_t k = 0; k < w.size(); ++k) {
        const T* src = ring.data() + ((first + k) % taps) * width;
        add_scaled(reinterpret_cast<float*>(dst.data()), reinterpret_cast<const float*>(src), w[k], width * kChannels<T>);
      }
    }
  });
  return out;
}

Size fit_size(std::uint64_t width, std::uint64_t height, std::uint64_t max_width, std::uint64_t max_height) {
  double s = std::fmin(static_cast<double>(max_width) / static_cast<double>(width),
                       static_cast<double>(max_height) / static_cast<double>(height));
  s = std::fmin(s, 1.0);
  auto side = [s](std::uint64_t len) -> std::uint64_t {
    const double v = std::round(static_cast<double>(len) * s);
    if (!(v > 0.0)) return 1;
    if (v >= 18446744073709551616.0) return UINT64_MAX;
    return std::max<std::uint64_t>(static_cast<std::uint64_t>(v), 1);
  };
  return {side(width), side(height)};
}

template <class T>
std::expected<Image<T>, Error> fit(const Image<T>& image, std::uint64_t max_width, std::uint64_t max_height,
                                   Kernel kernel) {
  const Size size = fit_size(image.width, image.height, max_width, max_height);
  return resize(image, size.width, size.height, kernel);
}

template <class T>
Image<T> half(const Image<T>& image) {
  using M = internal::PixelMath<T>;
  const std::uint64_t w = image.width / 2 + image.width % 2;
  const std::uint64_t h = image.height / 2 + image.height % 2;
  if (image.width == 0 || image.height == 0) return Image<T>{{}, w, h};
  auto out = Image<T>::uninitialized(w, h);
  par_rows(out.pixels, w, [&](std::uint64_t y, std::span<T> dst) {
    std::span<const T> r0 = image.row(std::min(2 * y, image.height - 1));
    std::span<const T> r1 = image.row(std::min(2 * y + 1, image.height - 1));
    for (std::uint64_t x = 0; x < w; ++x) {
      const std::uint64_t x0 = std::min(2 * x, image.width - 1);
      const std::uint64_t x1 = std::min(2 * x + 1, image.width - 1);
      T acc = M::zero();
      acc = M::add(acc, M::scale(r0[x0], 0.25f));
      acc = M::add(acc, M::scale(r0[x1], 0.25f));
      acc = M::add(acc, M::scale(r1[x0], 0.25f));
      acc = M::add(acc, M::scale(r1[x1], 0.25f));
      dst[x] = acc;
    }
  });
  return out;
}

#define OV_RESAMPLE_INSTANCES(T)                                                                           \
  template std::expected<Image<T>, Error> resize(const Image<T>&, std::uint64_t, std::uint64_t, Kernel); \
  template std::expected<Image<T>, Error> fit(const Image<T>&, std::uint64_t, std::uint64_t, Kernel);    \
  template Image<T> half(const Image<T>&);

OV_RESAMPLE_INSTANCES(float)
OV_RESAMPLE_INSTANCES(Rgb)
OV_RESAMPLE_INSTANCES(Rgba)

#undef OV_RESAMPLE_INSTANCES

}  // namespace raster::resample
