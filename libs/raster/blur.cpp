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


namespace {

// The rows of one strip's passes: the strip's own rows for the last pass,
// and for each pass before it the rows the next one reads, whole bands of
// BAND_ROWS (so that each row is made in its own band, as box_v makes it).
struct StripPlan {
  std::vector<std::uint32_t> radii;  // the vertical passes, in order
  std::uint64_t strip = 0;           // rows a strip hands on (whole bands)
  std::uint64_t margin = 0;          // rows read above and below it, at most
};

std::uint64_t band_floor(std::uint64_t y) { return y / BAND_ROWS * BAND_ROWS; }
std::uint64_t band_ceil(std::uint64_t y, std::uint64_t height) {
  return std::min(height, (y + BAND_ROWS - 1) / BAND_ROWS * BAND_ROWS);
}

StripPlan strip_plan(const std::optional<std::array<std::uint32_t, 3>>& radii) {
  StripPlan p;
  if (radii)
    for (std::uint32_t r : *radii)
      if (r != 0) p.radii.push_back(r);
  // Enough bands a strip for the pool's threads to share.
  const std::uint64_t threads = std::max<std::size_t>(base::thread_count(), 1);
  p.strip = std::clamp<std::uint64_t>(threads, 4, 16) * BAND_ROWS;
  for (std::uint32_t r : p.radii) p.margin += r + BAND_ROWS;
  return p;
}

// Range: rows [lo, hi) of one pass.
struct Range {
  std::uint64_t lo = 0, hi = 0;
};

// pass_ranges: what each pass makes for the strip [a, b): [0] the rows
// read (and blurred across), [k] the rows vertical pass k makes.
std::vector<Range> pass_ranges(const StripPlan& p, std::uint64_t a, std::uint64_t b, std::uint64_t height) {
  const std::size_t K = p.radii.size();
  std::vector<Range> out(K + 1);
  out[K] = {a, b};
  for (std::size_t k = K; k >= 1; --k) {
    const std::uint64_t r = p.radii[k - 1];
    const std::uint64_t lo = out[k].lo > r ? out[k].lo - r : 0;
    const std::uint64_t hi = std::min(height, out[k].hi + r);
    out[k - 1] = k > 1 ? Range{band_floor(lo), band_ceil(hi, height)} : Range{lo, hi};
  }
  return out;
}

// box_v_part: box_v's rows [to.lo, to.hi) (whole bands) from the rows
// [from_lo, ...) of the pass before, both held from their first row on.
template <class T>
void box_v_part(const T* from, std::uint64_t from_lo, T* to, Range rows, std::uint64_t width, std::uint64_t height,
                std::uint32_t radius) {
  using M = internal::PixelMath<T>;
  const auto last = static_cast<std::int64_t>(height - 1);
  const std::int64_t r = radius;
  const float k = 1.0f / static_cast<float>(2 * r + 1);
  auto src_row = [&](std::int64_t y) {
    return from + (static_cast<std::uint64_t>(std::clamp(y, std::int64_t{0}, last)) - from_lo) * width;
  };
  const std::span<T> dst(to, (rows.hi - rows.lo) * width);
  par_rows(dst, BAND_ROWS * width, [&](std::uint64_t i, std::span<T> out_rows) {
    std::span<T> c = scratch<T, ColumnSums>(width);
    std::fill(c.begin(), c.end(), M::zero());
    const auto y0 = static_cast<std::int64_t>(rows.lo + i * BAND_ROWS);
    auto row_at = [&](std::int64_t y) { return std::span<const T>(src_row(y), width); };
    for (std::int64_t j = 0; j <= 2 * r; ++j) take_in<T>(c, row_at(y0 + j - r));
    const auto n = static_cast<std::int64_t>(out_rows.size() / width);
    for (std::int64_t j = 0; j < n; ++j) {
      put_out<T>(out_rows.data() + static_cast<std::uint64_t>(j) * width, c, k);
      if (j + 1 == n) break;  // the band's sums end here
      const std::int64_t y = y0 + j;
      slide<T>(c, row_at(y + r + 1), row_at(y - r));
    }
  });
}

// blur_rows: the horizontal passes of gaussian over one row, in place.
template <class T>
void blur_row(std::span<T> row, const std::array<std::uint32_t, 3>& radii) {
  std::span<T> s = scratch<T, RowCopy>(row.size());
  for (std::uint32_t r : radii) {
    if (r == 0) continue;
    std::copy(row.begin(), row.end(), s.begin());
    box_row<T>(row, s, r);
  }
}

// Large pictures are blurred by strips.
constexpr std::uint64_t kStripBytes = std::uint64_t{32} << 20;

}  // namespace

std::uint64_t strip_bytes(std::uint64_t width, std::uint64_t height, float sigma, std::uint64_t pixel_bytes) {
  const StripPlan p = strip_plan(radii_for(width, height, sigma));
  const std::uint64_t rows = std::min(height, p.strip + 2 * p.margin + BAND_ROWS);
  return 3 * rows * width * pixel_bytes;
}

template <class T>
void box_v(const Image<T>& source, Image<T>& destination, std::uint32_t radius) {
  if (source.width != destination.width || source.height != destination.height) {
    base::panic("box_v: size mismatch");
  }
  if (source.width == 0 || source.height == 0) return;
  box_v_part(source.pixels.data(), 0, destination.pixels.data(), Range{0, source.height}, source.width,
             source.height, radius);
}

template <class T>
void gaussian_strips(std::uint64_t width, std::uint64_t height, float sigma, const StripRows<T>& io) {
  if (width == 0 || height == 0) return;
  const auto radii = radii_for(width, height, sigma);
  const StripPlan plan = strip_plan(radii);
  const std::size_t K = plan.radii.size();
  // The rows read, [have_lo, have_hi), and two buffers for the passes.
  const std::uint64_t most = std::min(height, plan.strip + 2 * plan.margin + BAND_ROWS);
  Pixels<T> read(most * width);
  Pixels<T> one(radii ? most * width : 0), two(K > 0 ? most * width : 0);
  std::uint64_t have_lo = 0, have_hi = 0;
  for (std::uint64_t a = 0; a < height; a += plan.strip) {
    const std::uint64_t b = std::min(height, a + plan.strip);
    const std::vector<Range> ranges = pass_ranges(plan, a, b, height);
    const Range need = ranges[0];
    // Rows already read move to the front; the rest are read.
    if (need.lo > have_lo) {
      const std::uint64_t keep_lo = std::min(need.lo, have_hi);
      std::copy(read.begin() + static_cast<std::ptrdiff_t>((keep_lo - have_lo) * width),
                read.begin() + static_cast<std::ptrdiff_t>((have_hi - have_lo) * width), read.begin());
      have_lo = keep_lo;
    }
    if (need.hi > have_hi) {
      const std::span<T> fresh(read.data() + (have_hi - have_lo) * width, (need.hi - have_hi) * width);
      const std::uint64_t first = have_hi;
      par_rows(fresh, width, [&](std::uint64_t i, std::span<T> row) { io.read(first + i, row); });
      have_hi = need.hi;
    }
    const T* source = read.data() + (need.lo - have_lo) * width;
    const T* blurred = source;
    std::uint64_t blurred_lo = need.lo;
    if (radii) {
      // The horizontal passes, row by row.
      const std::span<T> h(one.data(), (need.hi - need.lo) * width);
      par_rows(h, width, [&](std::uint64_t i, std::span<T> row) {
        const T* in = source + i * width;
        std::copy(in, in + width, row.begin());
        blur_row(row, *radii);
      });
      T* from = one.data();
      T* to = two.data();
      std::uint64_t from_lo = need.lo;
      for (std::size_t k = 1; k <= K; ++k) {
        box_v_part(from, from_lo, to, ranges[k], width, height, plan.radii[k - 1]);
        from_lo = ranges[k].lo;
        std::swap(from, to);
      }
      blurred = from;
      blurred_lo = from_lo;
    }
    const std::span<const T> strip(blurred + (a - blurred_lo) * width, (b - a) * width);
    const T* own = read.data() + (a - have_lo) * width;
    par_rows(strip, width, [&](std::uint64_t i, std::span<const T> row) {
      io.take(a + i, std::span<const T>(own + i * width, width), row);
    });
  }
}

template <class T>
Image<T> gaussian(const Image<T>& image, float sigma) {
  const auto radii = radii_for(image.width, image.height, sigma);
  if (!radii) return image;
  const StripPlan plan = strip_plan(radii);
  if (image.pixels.size() * sizeof(T) >= kStripBytes && image.height > 2 * (plan.strip + 2 * plan.margin)) {
    // By strips: the result alone beside the picture.
    auto out = Image<T>::uninitialized(image.width, image.height);
    StripRows<T> rows;
    rows.read = [&](std::uint64_t y, std::span<T> row) {
      const std::span<const T> in = image.row(y);
      std::copy(in.begin(), in.end(), row.begin());
    };
    rows.take = [&](std::uint64_t y, std::span<const T>, std::span<const T> blurred) {
      std::copy(blurred.begin(), blurred.end(), out.pixels.begin() + static_cast<std::ptrdiff_t>(y * out.width));
    };
    gaussian_strips(image.width, image.height, sigma, rows);
    return out;
  }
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
template void gaussian_strips(std::uint64_t, std::uint64_t, float, const StripRows<float>&);
template void gaussian_strips(std::uint64_t, std::uint64_t, float, const StripRows<Rgb>&);
template Image<Rgb> gaussian(const Image<Rgb>&, float);
template void box_v(const Image<float>&, Image<float>&, std::uint32_t);
template void box_v(const Image<Rgb>&, Image<Rgb>&, std::uint32_t);
template void box_h(std::span<float>, std::uint32_t);
template void box_h(std::span<Rgb>, std::uint32_t);

}  // namespace raster::blur
