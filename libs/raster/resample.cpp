#include "raster/resample.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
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

// Lane<T> is the arithmetic of one output pixel of either pass: a pixel's
// channels side by side, each summed with the same float operations as a
// plain per-channel loop (0 + s[0] w[0] + s[1] w[1] + ... in that order).
// `load` may read past the pixel's own channels (see `wide`); lanes beyond
// them are never stored and never mix with the others.
template <class T>
struct Lane {
  using M = internal::PixelMath<T>;
  using V = T;
  static constexpr bool wide = false;  // load reads only the pixel itself
  static V zero() { return M::zero(); }
  static V load(const T* p) { return *p; }
  static V mul_add(V acc, V s, float w) { return M::add(acc, M::scale(s, w)); }
  static void store(T* p, V v) { *p = v; }
};

#if defined(__SSE2__)
// Vec4Lane: the sums of the pixels held in one four-float vector.
struct Vec4Lane {
  using V = __m128;
  static V zero() { return _mm_setzero_ps(); }
  static V mul_add(V acc, V s, float w) { return _mm_add_ps(acc, _mm_mul_ps(s, _mm_set1_ps(w))); }
};

// A colour pixel is loaded as the four floats from its first channel: the
// fourth belongs to the next pixel, so a tap on a row's last pixel takes the
// narrow load instead.
template <>
struct Lane<Rgb> : Vec4Lane {
  static constexpr bool wide = true;
  static V load(const Rgb* p) { return _mm_loadu_ps(p->data()); }
  // load_narrow reads exactly three floats; pixels are only 4-byte aligned,
  // so the first two go through an unaligned integer load.
  static V load_narrow(const Rgb* p) {
    const float* f = p->data();
    return _mm_movelh_ps(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(f))), _mm_load_ss(f + 2));
  }
  static void store(Rgb* p, V v) {
    _mm_storel_pi(reinterpret_cast<__m64*>(p->data()), v);
    _mm_store_ss(p->data() + 2, _mm_movehl_ps(v, v));
  }
};

template <>
struct Lane<Rgba> : Vec4Lane {
  static constexpr bool wide = false;
  static V load(const Rgba* p) { return _mm_loadu_ps(p->data()); }
  static void store(Rgba* p, V v) { _mm_storeu_ps(p->data(), v); }
};
#endif

// filter_across is one output pixel of the horizontal pass through the
// loads that stay inside the pixels.
template <class T>
T filter_across(const T* s, std::span<const float> w) {
  using L = Lane<T>;
  typename L::V acc = L::zero();
  for (std::size_t k = 0; k < w.size(); ++k) {
    if constexpr (L::wide) {
      acc = L::mul_add(acc, L::load_narrow(s + k), w[k]);
    } else {
      acc = L::mul_add(acc, L::load(s + k), w[k]);
    }
  }
  T out;
  L::store(&out, acc);
  return out;
}

// AcrossPlan is the horizontal pass of one resize with its outputs grouped
// by their number of taps: a group's loop always runs the same length, so
// its end is never mispredicted, and two outputs are summed side by side.
// The outputs whose taps reach the row's last pixel (where a wide load would
// leave the row) are filtered one by one.
struct AcrossPlan {
  struct Group {
    std::size_t taps = 0;
    std::vector<std::uint64_t> out, first;
    std::vector<float> w;  // taps weights per output, in output order
  };
  std::vector<Group> groups;
  std::vector<std::uint64_t> rest;
};

template <class T>
AcrossPlan across_plan(const TapTable& t, std::uint64_t src_len) {
  AcrossPlan plan;
  const std::size_t n = t.first.size();
  for (std::size_t x = 0; x < n; ++x) {
    const auto w = t.weights(x);
    if (w.empty() || (Lane<T>::wide && t.first[x] + w.size() >= src_len)) {
      plan.rest.push_back(x);
      continue;
    }
    auto g = std::find_if(plan.groups.begin(), plan.groups.end(), [&](const auto& e) { return e.taps == w.size(); });
    if (g == plan.groups.end()) g = plan.groups.insert(plan.groups.end(), AcrossPlan::Group{w.size(), {}, {}, {}});
    g->out.push_back(x);
    g->first.push_back(t.first[x]);
    g->w.insert(g->w.end(), w.begin(), w.end());
  }
  return plan;
}

// kPrefetchAhead is how far ahead of its taps, in bytes, the horizontal
// pass asks for source pixels (past the row's end a prefetch is harmless).
constexpr std::size_t kPrefetchAhead = 512;

// across_group filters one group of a source row into `row`; N is the
// group's tap count, or 0 for a count only known at run time.
template <class T, std::size_t N>
void across_group(const T* src, T* row, const AcrossPlan::Group& g) {
  using L = Lane<T>;
  const std::size_t taps = N != 0 ? N : g.taps;
  const std::size_t n = g.out.size();
  const float* w = g.w.data();
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2, w += 2 * taps) {
    const T* s0 = src + g.first[i];
    const T* s1 = src + g.first[i + 1];
#if defined(__SSE2__)
    // The source row streams from memory: asking for it a little ahead
    // keeps one core from waiting on it.
    _mm_prefetch(reinterpret_cast<const char*>(s1) + kPrefetchAhead, _MM_HINT_T0);
#endif
    typename L::V a0 = L::zero(), a1 = L::zero();
    for (std::size_t k = 0; k < taps; ++k) {
      a0 = L::mul_add(a0, L::load(s0 + k), w[k]);
      a1 = L::mul_add(a1, L::load(s1 + k), w[taps + k]);
    }
    L::store(row + g.out[i], a0);
    L::store(row + g.out[i + 1], a1);
  }
  if (i < n) {
    const T* s0 = src + g.first[i];
    typename L::V a0 = L::zero();
    for (std::size_t k = 0; k < taps; ++k) a0 = L::mul_add(a0, L::load(s0 + k), w[k]);
    L::store(row + g.out[i], a0);
  }
}

template <class T>
void run_across(const AcrossPlan& plan, const TapTable& t, const T* src, T* row) {
  for (const auto& g : plan.groups) {
    switch (g.taps) {
      case 1: across_group<T, 1>(src, row, g); break;
      case 2: across_group<T, 2>(src, row, g); break;
      case 3: across_group<T, 3>(src, row, g); break;
      case 4: across_group<T, 4>(src, row, g); break;
      case 5: across_group<T, 5>(src, row, g); break;
      case 6: across_group<T, 6>(src, row, g); break;
      case 7: across_group<T, 7>(src, row, g); break;
      case 8: across_group<T, 8>(src, row, g); break;
      default: across_group<T, 0>(src, row, g); break;
    }
  }
  for (const std::uint64_t x : plan.rest) row[x] = filter_across(src + t.first[x], t.weights(x));
}

// combine_rows is one output row of the vertical pass over n floats:
// dst[i] = 0 + rows[0][i] w[0] + rows[1][i] w[1] + ... in that order.
void combine_rows(float* dst, const float* const* rows, std::span<const float> w, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 8 <= n; i += 8) {
    __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps();
    for (std::size_t k = 0; k < w.size(); ++k) {
      const __m128 wk = _mm_set1_ps(w[k]);
      a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_loadu_ps(rows[k] + i), wk));
      a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_loadu_ps(rows[k] + i + 4), wk));
    }
    _mm_storeu_ps(dst + i, a0);
    _mm_storeu_ps(dst + i + 4, a1);
  }
#endif
  for (; i < n; ++i) {
    float acc = 0.0f;
    for (std::size_t k = 0; k < w.size(); ++k) acc = acc + rows[k][i] * w[k];
    dst[i] = acc;
  }
}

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

namespace {

// resize_from is resize over a source of src_w x src_h pixels whose row y
// source(y, scratch) gives (a pointer to the row, or to scratch filled with
// it).
template <class T, class Source>
std::expected<Image<T>, Error> resize_from(std::uint64_t src_w, std::uint64_t src_h, Source&& source,
                                           std::uint64_t width, std::uint64_t height, Kernel kernel,
                                           bool in_order = false) {
  // The intermediate image has the new width and the source height.
  if (auto ok = check_size(width, src_h); !ok) return std::unexpected(ok.error());

  const TapTable horizontal = tap_table(src_w, width, kernel);
  const TapTable vertical = tap_table(src_h, height, kernel);
  const AcrossPlan plan = across_plan<T>(horizontal, src_w);
  // The two passes run together: each task keeps the horizontally filtered
  // source rows its output rows read in a small ring (a row in the taps of
  // several output rows is filtered once per task), so no intermediate
  // image of the new width and the source height is ever written.
  std::size_t taps = 1;
  for (std::uint64_t y = 0; y < height; ++y) taps = std::max(taps, vertical.weights(y).size());
  auto out = Image<T>::uninitialized(width, height);
  const std::uint64_t grain = std::max<std::uint64_t>({1, kRowGrain / width, 2 * taps});
  auto band = [&](std::size_t y0, std::size_t y1) {
    Pixels<T> ring(taps * width);
    Pixels<T> scratch;
    std::vector<const float*> rows(taps);
    std::uint64_t lo = 0, hi = 0;  // rows [lo, hi) are in the ring, row r in slot r % taps
    for (std::uint64_t y = y0; y < y1; ++y) {
      const std::uint64_t first = vertical.first[y];
      auto w = vertical.weights(y);
      if (first > hi) hi = first;
      lo = std::max(lo, first);
      if (hi < lo) hi = lo;
      for (; hi < first + w.size(); ++hi) run_across(plan, horizontal, source(hi, scratch), ring.data() + (hi % taps) * width);
      for (std::size_t k = 0; k < w.size(); ++k)
        rows[k] = reinterpret_cast<const float*>(ring.data() + ((first + k) % taps) * width);
      combine_rows(reinterpret_cast<float*>(out.pixels.data() + y * width), rows.data(), w, width * kChannels<T>);
    }
  };
  // One band of every output row reads the source rows in order, each
  // once.
  if (in_order) {
    band(0, height);
  } else {
    base::parallel_for(height, grain, band);
  }
  return out;
}

}  // namespace

template <class T>
std::expected<Image<T>, Error> resize(const Image<T>& image, std::uint64_t width, std::uint64_t height,
                                      Kernel kernel) {
  width = std::max<std::uint64_t>(width, 1);
  height = std::max<std::uint64_t>(height, 1);
  if (auto ok = check_size(width, height); !ok) return std::unexpected(ok.error());
  if (width == image.width && height == image.height) return image;
  return resize_from<T>(image.width, image.height, [&](std::uint64_t y, Pixels<T>&) { return image.row(y).data(); },
                        width, height, kernel);
}

namespace {

template <class T>
std::expected<Image<T>, Error> fit_rows_of(std::uint64_t src_w, std::uint64_t src_h,
                                           const std::function<void(std::uint64_t, std::span<T>)>& row,
                                           std::uint64_t max_width, std::uint64_t max_height, Kernel kernel) {
  const Size size = fit_size(src_w, src_h, max_width, max_height);
  if (auto ok = check_size(size.width, size.height); !ok) return std::unexpected(ok.error());
  if (size.width == src_w && size.height == src_h) {
    if (auto ok = check_size(src_w, src_h); !ok) return std::unexpected(ok.error());
    auto out = Image<T>::uninitialized(src_w, src_h);
    par_rows(out.pixels, src_w, [&](std::uint64_t y, std::span<T> r) { row(y, r); });
    return out;
  }
  return resize_from<T>(
      src_w, src_h,
      [&](std::uint64_t y, Pixels<T>& scratch) {
        if (scratch.size() != src_w) scratch.resize(src_w);
        row(y, scratch);
        return static_cast<const T*>(scratch.data());
      },
      size.width, size.height, kernel);
}

}  // namespace

std::expected<Image<Rgb>, Error> fit_rows(std::uint64_t src_w, std::uint64_t src_h,
                                          const std::function<void(std::uint64_t, std::span<Rgb>)>& row,
                                          std::uint64_t max_width, std::uint64_t max_height, Kernel kernel) {
  return fit_rows_of<Rgb>(src_w, src_h, row, max_width, max_height, kernel);
}

std::expected<Image<float>, Error> fit_plane_rows(std::uint64_t src_w, std::uint64_t src_h,
                                                  const std::function<void(std::uint64_t, std::span<float>)>& row,
                                                  std::uint64_t max_width, std::uint64_t max_height, Kernel kernel) {
  return fit_rows_of<float>(src_w, src_h, row, max_width, max_height, kernel);
}

std::expected<Image<Rgb>, Error> fit_rows_in_order(std::uint64_t src_w, std::uint64_t src_h,
                                                   const std::function<void(std::uint64_t, std::span<Rgb>)>& row,
                                                   std::uint64_t max_width, std::uint64_t max_height, Kernel kernel) {
  const Size size = fit_size(src_w, src_h, max_width, max_height);
  if (auto ok = check_size(size.width, size.height); !ok) return std::unexpected(ok.error());
  Pixels<Rgb> scratch(src_w);
  if (size.width == src_w && size.height == src_h) {
    if (auto ok = check_size(src_w, src_h); !ok) return std::unexpected(ok.error());
    auto out = Image<Rgb>::uninitialized(src_w, src_h);
    for (std::uint64_t y = 0; y < src_h; ++y) row(y, std::span<Rgb>(out.pixels.data() + y * src_w, src_w));
    return out;
  }
  return resize_from<Rgb>(
      src_w, src_h,
      [&](std::uint64_t y, Pixels<Rgb>&) {
        row(y, scratch);
        return static_cast<const Rgb*>(scratch.data());
      },
      size.width, size.height, kernel, true);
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
