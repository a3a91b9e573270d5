#include "codecs/convert.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "base/parallel.hpp"
#include "base/panic.hpp"
#include "base/rgb_lanes.hpp"
#include "codecs/exif.hpp"
#include "codecs/icc.hpp"
#include "codecs/limits.hpp"
#include "raster/resample.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace codecs::convert {
namespace {

using raster::Image;
using raster::Rgb;

template <class T>
float norm(T v) {
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    return static_cast<float>(v) / 255.0f;
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return static_cast<float>(v) / 65535.0f;
  } else {
    return v;
  }
}

std::uint64_t sample_count(const Raw& raw) {
  return std::visit([](const auto& v) -> std::uint64_t { return v.size(); }, raw);
}

std::uint64_t colour_samples(ColorModel m) {
  switch (m) {
    case ColorModel::Gray: return 1;
    case ColorModel::Rgb: return 3;
    case ColorModel::Cmyk: return 4;
  }
  return 3;
}

float clamp01(float v) {
  if (!(v > 0.0f)) return 0.0f;  // NaN too
  return v > 1.0f ? 1.0f : v;
}

Image<float> split_alpha(const Buf& buf, std::uint64_t spp) {
  auto out = Image<float>::uninitialized(buf.width, buf.height);
  std::visit(
      [&](const auto& s) {
        raster::par_rows(out.pixels, buf.width, [&](std::uint64_t y, std::span<float> row) {
          const std::uint64_t first = y * buf.width;
          for (std::size_t x = 0; x < row.size(); ++x) row[x] = clamp01(norm(s[(first + x) * spp + spp - 1]));
        });
      },
      buf.samples);
  return out;
}

// Lut8: the channels' tables for 8-bit samples (entry i is the value at
// i / 255), and the three joined, red's then green's then blue's.
struct Lut8 {
  std::array<std::vector<float>, 3> lut;
  std::vector<float> joined;

  explicit Lut8(const std::array<space::Trc, 3>& curves)
      : lut{curves[0].lut8(), curves[1].lut8(), curves[2].lut8()} {
    joined.reserve(768);
    for (const auto& t : lut) joined.insert(joined.end(), t.begin(), t.begin() + 256);
  }
};

#if defined(__x86_64__)
const bool kHasAvx2 = __builtin_cpu_supports("avx2");

// lut8_rgb_avx2 looks up interleaved RGB samples eight at a time, as far
// as whole groups of eight pixels reach; returns how many pixels it did.
// The samples go in order, so lane l of the k-th eight of a group of 24 is
// channel (8 k + l) % 3: an offset into the joined tables per lane.
__attribute__((target("avx2"))) std::size_t lut8_rgb_avx2(const std::uint8_t* p, const float* joined, float* out,
                                                           std::size_t n) {
  const __m256i offset[3] = {_mm256_setr_epi32(0, 256, 512, 0, 256, 512, 0, 256),
                             _mm256_setr_epi32(512, 0, 256, 512, 0, 256, 512, 0),
                             _mm256_setr_epi32(256, 512, 0, 256, 512, 0, 256, 512)};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8, p += 24, out += 24)
    for (int k = 0; k < 3; ++k) {
      const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 8 * k));
      const __m256i index = _mm256_add_epi32(_mm256_cvtepu8_epi32(bytes), offset[k]);
      _mm256_storeu_ps(out + 8 * k, _mm256_i32gather_ps(joined, index, 4));
    }
  return i;
}
#endif

raster::Rgb times(const color::Mat3F& m, const raster::Rgb& p) {
  return raster::Rgb{m[0][0] * p[0] + m[0][1] * p[1] + m[0][2] * p[2],
                     m[1][0] * p[0] + m[1][1] * p[1] + m[1][2] * p[2],
                     m[2][0] * p[0] + m[2][1] * p[1] + m[2][2] * p[2]};
}

#if defined(__x86_64__)
// times_avx2 is times() on eight pixels at a time, as far as whole eights
// reach (src may be dst); returns how many pixels it did. The three vectors
// of interleaved samples are taken apart into planes by blends and lane
// permutes, each plane gets the same products and sums in the same order as
// times(), and the planes are put back together the same way.
__attribute__((target("avx2"))) std::size_t times_avx2(const color::Mat3F& m, const raster::Rgb* src,
                                                        raster::Rgb* dst, std::size_t n) {
  __m256 k[3][3];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) k[r][c] = _mm256_set1_ps(m[r][c]);
  const float* in = src->data();
  float* out = dst->data();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8, in += 24, out += 24) {
    __m256 r, g, bl;
    base::split_rgb8(in, r, g, bl);
    __m256 o[3];
    for (int q = 0; q < 3; ++q)
      o[q] = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(k[q][0], r), _mm256_mul_ps(k[q][1], g)),
                           _mm256_mul_ps(k[q][2], bl));
    base::join_rgb8(o[0], o[1], o[2], out);
  }
  return i;
}
#endif

// lut8_row: one row of 8-bit samples through the channels' tables (grey
// samples through the middle one into all three channels).
void lut8_row(const std::uint8_t* p, std::uint64_t spp, bool gray, const Lut8& tables, std::span<Rgb> row) {
  const auto& lut = tables.lut;
  std::size_t x = 0;
#if defined(__x86_64__)
  if (!gray && spp == 3 && kHasAvx2) {
    x = lut8_rgb_avx2(p, tables.joined.data(), row.data()->data(), row.size());
    p += 3 * x;
  }
#endif
  for (; x < row.size(); ++x, p += spp) {
    if (gray) {
      const float v = lut[1][p[0]];
      row[x] = {v, v, v};
    } else {
      row[x] = {lut[0][p[0]], lut[1][p[1]], lut[2][p[2]]};
    }
  }
}

// Lut16: the channels' tables for 16-bit samples (one shared by the
// three when their curves are the same, or the samples grey).
struct Lut16 {
  std::vector<float> g, r, b;
  Lut16(const std::array<space::Trc, 3>& curves, bool gray) : g(curves[1].lut16()) {
    if (!gray && !(curves[0] == curves[1] && curves[2] == curves[1])) {
      r = curves[0].lut16();
      b = curves[2].lut16();
    }
  }
  const std::vector<float>& red() const { return r.empty() ? g : r; }
  const std::vector<float>& blue() const { return b.empty() ? g : b; }
};

// lut16_row: one row of 16-bit samples through the tables (grey samples
// through the middle one into all three channels).
void lut16_row(const std::uint16_t* p, std::uint64_t spp, bool gray, const Lut16& t, std::span<Rgb> row) {
  const std::vector<float>& rl = t.red();
  const std::vector<float>& bl = t.blue();
  for (std::size_t x = 0; x < row.size(); ++x, p += spp) {
    if (gray) {
      const float v = t.g[p[0]];
      row[x] = {v, v, v};
    } else {
      row[x] = {rl[p[0]], t.g[p[1]], bl[p[2]]};
    }
  }
}

// ColumnLut8: for each channel c and 8-bit sample v, column c of a
// matrix m times the channel's table value (m[r][c] lut[c][v] in lane r,
// the fourth lane 0). Row r of m times the looked-up pixel is then
// (m[r][0] p[0] + m[r][1] p[1]) + m[r][2] p[2], the very products and sums
// of times_row.
struct ColumnLut8 {
  using V4 = float __attribute__((vector_size(16)));
  std::array<std::array<V4, 256>, 3> column;

  ColumnLut8(const Lut8& tables, const color::Mat3F& m) {
    for (std::size_t c = 0; c < 3; ++c)
      for (std::size_t v = 0; v < 256; ++v) {
        const float l = tables.lut[c][v];
        column[c][v] = V4{m[0][c] * l, m[1][c] * l, m[2][c] * l, 0.0f};
      }
  }
};

// lut8_times_row: lut8_row of RGB samples and then times_row (the same
// floats), through the column tables, the row written once; `stream`
// writes it past the caches.
void lut8_times_row(const std::uint8_t* p, const ColumnLut8& t, std::span<Rgb> row, bool stream);

bool is_rgb_curves_identity(const std::array<space::Trc, 3>& c) {
  return c[0].is_identity() && c[1].is_identity() && c[2].is_identity();
}

}  // namespace

void times_row(const color::Mat3F& m, const raster::Rgb* src, raster::Rgb* dst, std::size_t n) {
  std::size_t i = 0;
#if defined(__x86_64__)
  if (kHasAvx2) i = times_avx2(m, src, dst, n);
#endif
  for (; i < n; ++i) dst[i] = times(m, src[i]);
}

namespace {

void lut8_times_row(const std::uint8_t* p, const ColumnLut8& t, std::span<Rgb> row, bool stream) {
  using V4 = ColumnLut8::V4;
  using I4 = std::int32_t __attribute__((vector_size(16)));
  const std::size_t n = row.size();
  float* out = row.data()->data();
  auto pixel = [&](std::size_t x) {
    const std::uint8_t* q = p + 3 * x;
    return (t.column[0][q[0]] + t.column[1][q[1]]) + t.column[2][q[2]];
  };
  auto one = [&](std::size_t x) {
    const V4 v = pixel(x);
    std::memcpy(out + 3 * x, &v, 3 * sizeof(float));
  };
  // Single pixels up to a 16-byte boundary, then four pixels as three
  // whole vectors (streamed past the caches for a large picture, which
  // would only push them out again).
  std::size_t x = 0;
  for (; x < n && reinterpret_cast<std::uintptr_t>(out + 3 * x) % 16 != 0; ++x) one(x);
  for (; x + 4 <= n; x += 4) {
    const V4 a = pixel(x), b = pixel(x + 1), c = pixel(x + 2), d = pixel(x + 3);
    const V4 v0 = __builtin_shuffle(a, b, I4{0, 1, 2, 4});
    const V4 v1 = __builtin_shuffle(b, c, I4{1, 2, 4, 5});
    const V4 v2 = __builtin_shuffle(c, d, I4{2, 4, 5, 6});
    float* o = out + 3 * x;
#if defined(__SSE2__)
    if (stream) {
      _mm_stream_ps(o, reinterpret_cast<__m128>(v0));
      _mm_stream_ps(o + 4, reinterpret_cast<__m128>(v1));
      _mm_stream_ps(o + 8, reinterpret_cast<__m128>(v2));
      continue;
    }
#endif
    std::memcpy(o, &v0, sizeof v0);
    std::memcpy(o + 4, &v1, sizeof v1);
    std::memcpy(o + 8, &v2, sizeof v2);
  }
  for (; x < n; ++x) one(x);
#if defined(__SSE2__)
  if (stream) _mm_sfence();
#else
  (void)stream;
#endif
}

}  // namespace

std::optional<Image<Rgb>> linearize_times(const Buf& buf, std::uint64_t spp, const std::array<space::Trc, 3>& curves,
                                          const color::Mat3F& m) {
  const auto* s = std::get_if<raster::Pixels<std::uint8_t>>(&buf.samples);
  if (s == nullptr || spp != 3 || buf.model != ColorModel::Rgb) return std::nullopt;
  auto out = Image<Rgb>::uninitialized(buf.width, buf.height);
  const ColumnLut8 t(Lut8(curves), m);
  // Pictures well past the last-level cache are written around it.
  const bool stream = out.pixels.size() * sizeof(Rgb) >= (std::size_t{64} << 20);
  raster::par_rows(out.pixels, buf.width, [&](std::uint64_t y, std::span<Rgb> row) {
    lut8_times_row(s->data() + y * buf.width * 3, t, row, stream);
  });
  return out;
}

std::uint64_t spp(const Buf& buf) { return colour_samples(buf.model) + buf.alpha; }

std::expected<void, Error> check_size(sniff::Format format, std::uint64_t width, std::uint64_t height,
                                      const DecodeOptions& options) {
  if (width == 0 || height == 0) return std::unexpected(Error::malformed(format, "zero dimension"));
  std::uint64_t n = 0;
  if (__builtin_mul_overflow(width, height, &n)) n = std::numeric_limits<std::uint64_t>::max();
  if (n > options.max_pixels) return std::unexpected(Error::too_large(width, height));
  return {};
}

namespace {

// float_row: one row of float samples through the curves (grey samples
// through the second), what is not finite read as 0.
void float_row(const float* p, std::uint64_t spp, bool gray, bool identity, const std::array<space::Trc, 3>& curves,
               std::span<Rgb> row) {
  auto fin = [](float v) { return std::isfinite(v) ? v : 0.0f; };
  for (std::size_t x = 0; x < row.size(); ++x, p += spp) {
    if (gray) {
      const float v = identity ? fin(p[0]) : curves[1].to_linear(fin(p[0]));
      row[x] = {v, v, v};
    } else if (identity) {
      row[x] = {fin(p[0]), fin(p[1]), fin(p[2])};
    } else {
      row[x] = {curves[0].to_linear(fin(p[0])), curves[1].to_linear(fin(p[1])), curves[2].to_linear(fin(p[2]))};
    }
  }
}

}  // namespace

Image<Rgb> linearize(const Buf& buf, std::uint64_t spp, const std::array<space::Trc, 3>& curves) {
  auto out = Image<Rgb>::uninitialized(buf.width, buf.height);
  const bool gray = buf.model == ColorModel::Gray;
  std::visit(
      [&](const auto& s) {
        using T = typename std::decay_t<decltype(s)>::value_type;
        if constexpr (std::is_same_v<T, std::uint8_t>) {
          const Lut8 lut(curves);
          raster::par_rows(out.pixels, buf.width, [&](std::uint64_t y, std::span<Rgb> row) {
            lut8_row(s.data() + y * buf.width * spp, spp, gray, lut, row);
          });
        } else if constexpr (std::is_same_v<T, std::uint16_t>) {
          const Lut16 lut(curves, gray);
          raster::par_rows(out.pixels, buf.width, [&](std::uint64_t y, std::span<Rgb> row) {
            lut16_row(s.data() + y * buf.width * spp, spp, gray, lut, row);
          });
        } else {
          const bool identity = is_rgb_curves_identity(curves);
          raster::par_rows(out.pixels, buf.width, [&](std::uint64_t y, std::span<Rgb> row) {
            float_row(s.data() + y * buf.width * spp, spp, gray, identity, curves, row);
          });
        }
      },
      buf.samples);
  return out;
}

// linearized_fit: linearize and then fit into bw x bh with `kernel`, the
// rows of samples linearized as the resize reads them (no full-size float
// image is made; the same pixels).
std::optional<std::expected<Image<Rgb>, raster::Error>> linearized_fit(const Buf& buf, std::uint64_t spp,
                                                                      const std::array<space::Trc, 3>& curves,
                                                                      std::uint32_t bw, std::uint32_t bh,
                                                                      raster::resample::Kernel kernel) {
  const bool gray = buf.model == ColorModel::Gray;
  if (const auto* s = std::get_if<raster::Pixels<std::uint8_t>>(&buf.samples)) {
    const Lut8 lut(curves);
    return raster::resample::fit_rows(
        buf.width, buf.height,
        [&](std::uint64_t y, std::span<Rgb> row) { lut8_row(s->data() + y * buf.width * spp, spp, gray, lut, row); },
        bw, bh, kernel);
  }
  if (const auto* s = std::get_if<raster::Pixels<std::uint16_t>>(&buf.samples)) {
    const Lut16 lut(curves, gray);
    return raster::resample::fit_rows(
        buf.width, buf.height,
        [&](std::uint64_t y, std::span<Rgb> row) { lut16_row(s->data() + y * buf.width * spp, spp, gray, lut, row); },
        bw, bh, kernel);
  }
  if (const auto* s = std::get_if<raster::Pixels<float>>(&buf.samples)) {
    const bool identity = is_rgb_curves_identity(curves);
    return raster::resample::fit_rows(
        buf.width, buf.height,
        [&](std::uint64_t y, std::span<Rgb> row) {
          float_row(s->data() + y * buf.width * spp, spp, gray, identity, curves, row);
        },
        bw, bh, kernel);
  }
  return std::nullopt;
}

// fitted_alpha: split_alpha and then fit into bw x bh with `kernel`, the
// rows made as the resize reads them (the same values).
std::expected<Image<float>, raster::Error> fitted_alpha(const Buf& buf, std::uint64_t spp, std::uint32_t bw,
                                                        std::uint32_t bh, raster::resample::Kernel kernel) {
  return std::visit(
      [&](const auto& s) {
        return raster::resample::fit_plane_rows(
            buf.width, buf.height,
            [&](std::uint64_t y, std::span<float> row) {
              const std::uint64_t first = y * buf.width;
              for (std::size_t x = 0; x < row.size(); ++x) row[x] = clamp01(norm(s[(first + x) * spp + spp - 1]));
            },
            bw, bh, kernel);
      },
      buf.samples);
}

std::vector<float> device_samples(const Buf& buf, std::uint64_t spp, std::uint64_t n) {
  const std::uint64_t pixels = buf.width * buf.height;
  std::vector<float> out(pixels * n);
  std::visit(
      [&](const auto& s) {
        raster::par_rows(std::span<float>(out), buf.width * n, [&](std::uint64_t y, std::span<float> row) {
          const std::uint64_t first = y * buf.width;
          for (std::size_t i = 0; i < row.size(); ++i) {
            const std::uint64_t px = first + i / n;
            row[i] = clamp01(norm(s[px * spp + i % n]));
          }
        });
      },
      buf.samples);
  return out;
}

namespace {

// cmyk_pixel: one pixel of device CMYK by the simple formula.
Rgb cmyk_pixel(const float* d) {
  auto decode = [](float v) { return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f); };
  const float k = 1.0f - d[3];
  return {decode((1.0f - d[0]) * k), decode((1.0f - d[1]) * k), decode((1.0f - d[2]) * k)};
}

// device_pixels: device_samples of pixels [first, first + n) into out.
void device_pixels(const Buf& buf, std::uint64_t spp, std::uint64_t channels, std::uint64_t first, std::uint64_t n,
                   float* out) {
  std::visit(
      [&](const auto& s) {
        for (std::uint64_t p = 0; p < n; ++p)
          for (std::uint64_t c = 0; c < channels; ++c) out[p * channels + c] = clamp01(norm(s[(first + p) * spp + c]));
      },
      buf.samples);
}

// cmyk_of is cmyk(device_samples(buf, spp, 4)) a pixel at a time: the
// device samples of the whole picture are never held.
raster::Pixels<Rgb> cmyk_of(const Buf& buf, std::uint64_t spp) {
  raster::Pixels<Rgb> out(buf.width * buf.height);
  raster::par_rows(std::span<Rgb>(out), 65536, [&](std::uint64_t chunk, std::span<Rgb> part) {
    const std::uint64_t first = chunk * 65536;
    float d[4];
    for (std::size_t i = 0; i < part.size(); ++i) {
      device_pixels(buf, spp, 4, first + i, 1, d);
      part[i] = cmyk_pixel(d);
    }
  });
  return out;
}

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t n = 0;
  return __builtin_mul_overflow(a, b, &n) ? std::numeric_limits<std::uint64_t>::max() : n;
}
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// kLibrarySlack: what a reader's library keeps besides the buffers its
// plan counts (its state, tables and row buffers).
constexpr std::uint64_t kLibrarySlack = std::uint64_t{256} << 10;

// managed_path: finish takes the colour through the colour-management
// library for samples of this model with this profile (a profile of
// neither matrix nor grey kind, of the samples' own data space).
bool managed_path(ColorModel model, std::span<const std::uint8_t> icc) {
  const auto info = icc::parse(icc);
  if (!info) return false;
  if (model == ColorModel::Cmyk) return info->data_space == icc::DataSpace::Cmyk;
  if (!std::holds_alternative<icc::OtherKind>(info->kind)) return false;
  return (model == ColorModel::Gray && info->data_space == icc::DataSpace::Gray) ||
         (model == ColorModel::Rgb && info->data_space == icc::DataSpace::Rgb);
}

}  // namespace

raster::Pixels<Rgb> cmyk(const std::vector<float>& device) {
  const std::size_t pixels = device.size() / 4;
  raster::Pixels<Rgb> out(pixels);
  raster::par_rows(std::span<Rgb>(out), 65536, [&](std::uint64_t chunk, std::span<Rgb> part) {
    const std::size_t first = chunk * 65536;
    for (std::size_t i = 0; i < part.size(); ++i) part[i] = cmyk_pixel(device.data() + (first + i) * 4);
  });
  return out;
}

std::uint64_t Plan::pixels() const { return sat_mul(width, height); }

std::uint64_t Plan::samples() const {
  return sat_mul(sat_mul(pixels(), colour_samples(model) + alpha), sample_bytes);
}

std::uint64_t peak(const Plan& plan, const DecodeOptions& options) {
  const std::uint64_t P = plan.pixels(), S = plan.samples();
  const std::uint64_t A = plan.alpha ? sat_mul(P, 4) : 0;
  std::optional<raster::resample::Size> box;
  if (options.max_size) {
    const auto [bw, bh] = *options.max_size;
    if (bw != 0 && bh != 0 && (bw < plan.width || bh < plan.height))
      box = raster::resample::fit_size(plan.width, plan.height, bw, bh);
  }
  const std::uint64_t B = box ? sat_mul(box->width, box->height) : P;
  const std::uint64_t threads = std::max<std::uint64_t>(base::thread_count(), 1);
  // The curves' tables; each thread's ring of filtered rows of the
  // reduction (its kernel's taps, a row of the reduced width each) and its
  // chunk of device samples for the colour library.
  std::uint64_t scratch = (plan.sample_bytes == 2 ? 3 * 65536 * 4 : 3 * 256 * 4) + (std::uint64_t{64} << 10);
  if (box) {
    const std::uint64_t taps = 2 * (plan.width / std::max<std::uint64_t>(box->width, 1) + 1) + 4;
    scratch = sat_add(scratch, sat_mul(sat_mul(threads, taps), sat_mul(box->width, 12 + (plan.alpha ? 4 : 0))));
  }
  const bool managed = plan.model == ColorModel::Cmyk || (plan.icc && managed_path(plan.model, *plan.icc));
  if (managed) scratch = sat_add(scratch, sat_mul(threads, 65536 * 4 * 4));
  // Reduced as it is linearized, row by row (finish's step 4): the samples
  // and the reduced picture, and the reduced alpha plane made from the
  // samples the same way.
  const bool curves = !plan.linear_space && !managed;
  if (box && !(plan.alpha && plan.premultiplied) && curves)
    return sat_add(sat_add(S, sat_mul(B, plan.alpha ? 16 : 12)), scratch);
  // The samples, the alpha plane and the float picture; then, the samples
  // gone, the float picture and its alpha beside their reductions.
  const std::uint64_t colour = sat_add(sat_add(S, A), sat_mul(P, 12));
  const std::uint64_t reduce = box ? sat_add(sat_add(sat_mul(P, 12), A), sat_mul(B, plan.alpha ? 16 : 12)) : 0;
  return sat_add(std::max(colour, reduce), scratch);
}

std::expected<limits::SharedHold, Error> reserve(const Plan& plan, const DecodeOptions& options, std::uint64_t decoder,
                                                 std::uint64_t source_width, std::uint64_t source_height) {
  const std::uint64_t bytes = sat_add(std::max(decoder, peak(plan, options)), kLibrarySlack);
  return limits::reserve(source_width, source_height, bytes);
}

Image<Rgb> to_rgb_passthrough(const Buf& buf, std::uint64_t spp) {
  auto out = Image<Rgb>::uninitialized(buf.width, buf.height);
  const bool gray = buf.model == ColorModel::Gray;
  std::visit(
      [&](const auto& s) {
        raster::par_rows(out.pixels, buf.width, [&](std::uint64_t y, std::span<Rgb> row) {
          const auto* p = s.data() + y * buf.width * spp;
          for (std::size_t x = 0; x < row.size(); ++x, p += spp) {
            if (gray) {
              const float v = norm(p[0]);
              row[x] = {v, v, v};
            } else {
              row[x] = {norm(p[0]), norm(p[1]), norm(p[2])};
            }
          }
        });
      },
      buf.samples);
  return out;
}

namespace {

// Curves: the colour path of samples that need only a curve per channel,
// and the space they then are in.
struct Curves {
  std::array<space::Trc, 3> curves;
  space::SourceSpace space;
};

std::array<space::Trc, 3> srgb_curves() { return {space::Trc::srgb(), space::Trc::srgb(), space::Trc::srgb()}; }

Curves unusable_profile() {
  return {srgb_curves(), space::SourceSpace::from_named(space::NamedSpace::Srgb, kIccUnusable)};
}

// curves_for: finish's colour decision where it is a curve per channel:
// a space the file declares, the EXIF hint, a profile's curves and matrix,
// or a profile that cannot be used. None for a decoder's linear space,
// CMYK, and a profile the colour engine converts through (`managed`).
std::optional<Curves> curves_for(const Meta& meta, ColorModel model, bool is_float,
                                 const std::optional<icc::IccInfo>& info, const std::function<bool()>& adobe,
                                 bool* managed) {
  *managed = false;
  if (meta.linear_space || model == ColorModel::Cmyk) return std::nullopt;
  if (!meta.icc && meta.declared_space) {  // C1
    const space::SourceSpace& d = *meta.declared_space;
    return Curves{d.trc ? *d.trc : srgb_curves(), d};
  }
  if (!meta.icc) {  // C2
    const bool a = adobe();
    Curves c{{}, space::SourceSpace::from_named(a ? space::NamedSpace::AdobeRgb : space::NamedSpace::Srgb,
                                                a ? kSignalled : kAssumedSrgb)};
    if (is_float) c.space.trc = std::array<space::Trc, 3>{space::Trc::linear(), space::Trc::linear(), space::Trc::linear()};
    c.curves = *c.space.trc;
    return c;
  }
  if (!info) return unusable_profile();  // D0
  if (const auto* m = std::get_if<icc::MatrixKind>(&info->kind)) {  // D1
    const std::array<space::Trc, 3> curves =
        model == ColorModel::Gray ? std::array<space::Trc, 3>{m->trc[1], m->trc[1], m->trc[1]} : m->trc;
    return Curves{curves, space::SourceSpace{curves, m->matrix, info->named, kIccCurves}};
  }
  if (const auto* g = std::get_if<icc::GrayKind>(&info->kind); g && model == ColorModel::Gray) {  // D2
    Curves c{{g->trc, g->trc, g->trc}, space::SourceSpace::from_named(space::NamedSpace::Srgb, kIccCurves)};
    c.space.trc = c.curves;
    return c;
  }
  if (std::holds_alternative<icc::OtherKind>(info->kind) &&
      ((model == ColorModel::Gray && info->data_space == icc::DataSpace::Gray) ||
       (model == ColorModel::Rgb && info->data_space == icc::DataSpace::Rgb))) {  // D3
    *managed = true;
    return std::nullopt;
  }
  return unusable_profile();  // D4
}

// reduction_kernel: the kernel finish reduces a picture of w × h with into
// the size box, none when it fits.
std::optional<raster::resample::Kernel> reduction_kernel(std::uint64_t w, std::uint64_t h,
                                                         const DecodeOptions& options) {
  if (!options.max_size) return std::nullopt;
  const auto [bw, bh] = *options.max_size;
  if (bw == 0 || bh == 0 || (bw >= w && bh >= h)) return std::nullopt;
  const double r = std::max(static_cast<double>(w) / bw, static_cast<double>(h) / bh);
  return r < 2.0 ? raster::resample::Kernel::Mitchell : raster::resample::Kernel::Box;
}

// summary_of: the summary of `meta`'s EXIF, made into `cache` the first
// time it is asked for.
auto summary_of(const Meta& meta, std::optional<exif::Summary>& cache) {
  return [&meta, &cache]() -> const exif::Summary& {
    if (!cache) cache = meta.exif ? exif::summarize(*meta.exif) : exif::Summary{};
    return *cache;
  };
}

// orientation_of: the orientation the file gives (1 when none or out of range).
std::uint16_t orientation_of(const Meta& meta, const std::function<const exif::Summary&()>& summary) {
  std::uint16_t orientation = 1;
  if (meta.orientation) {
    orientation = *meta.orientation;
  } else if (summary().orientation) {
    orientation = *summary().orientation;
  }
  if (orientation < 1 || orientation > 8) orientation = 1;
  return orientation;
}

// assemble: finish's steps after the colour path and the orientation
// (un-premultiplying, the reduction to the size box, the record and what its
// reservation keeps). `orientation` is orientation_of the file.
std::expected<Decoded, Error> assemble(sniff::Format format, Picture picture, bool premultiplied, bool fitted,
                                       bool in_working, bool is_float, space::SourceSpace space, Meta meta,
                                       std::uint16_t orientation, std::uint32_t source_width,
                                       std::uint32_t source_height, const DecodeOptions& options,
                                       limits::SharedHold hold) {
  Image<Rgb> pixels = std::move(picture.pixels);
  std::optional<Image<float>> alpha = std::move(picture.alpha);
  const ColorModel model = picture.model;
  const std::uint8_t bit_depth = picture.bit_depth;
  const bool partial = picture.partial;

  // 6. Un-premultiply.
  if (alpha && premultiplied) {
    raster::par_rows(pixels.pixels, pixels.width, [&](std::uint64_t y, std::span<Rgb> row) {
      const std::span<const float> a = alpha->row(y);
      for (std::size_t x = 0; x < row.size(); ++x) {
        if (a[x] > 0.0f)
          for (float& c : row[x]) c /= a[x];
      }
    });
  }

  // 7. Reduce to the size box.
  if (const auto kernel = reduction_kernel(pixels.width, pixels.height, options); kernel && !fitted) {
    const auto [bw, bh] = *options.max_size;
    auto fitted = raster::resample::fit(pixels, bw, bh, *kernel);
    if (!fitted) return std::unexpected(Error::too_large(pixels.width, pixels.height));
    pixels = std::move(*fitted);
    if (alpha) {
      auto a = raster::resample::fit(*alpha, bw, bh, *kernel);
      if (!a) return std::unexpected(Error::too_large(pixels.width, pixels.height));
      alpha = std::move(*a);
    }
  }

  // 8. Assemble.
  Decoded out;
  out.width = static_cast<std::uint32_t>(pixels.width);
  out.height = static_cast<std::uint32_t>(pixels.height);
  out.pixels = std::move(pixels);
  out.has_alpha = alpha.has_value();
  out.alpha = std::move(alpha);
  out.exif = std::move(meta.exif);
  out.xmp = std::move(meta.xmp);
  out.icc = std::move(meta.icc);
  out.space = std::move(space);
  out.source_width = source_width;
  out.source_height = source_height;
  out.orientation = orientation;
  out.float_samples = is_float;
  out.gray = model == ColorModel::Gray;
  out.cmyk = model == ColorModel::Cmyk;
  out.format = format;
  out.partial = partial;
  // What the record holds from here on; the rest of the reservation goes
  // back for other decodes.
  if (hold) {
    const std::uint64_t kept = sat_add(sat_mul(out.pixels.pixels.size(), sizeof(Rgb)),
                                       out.alpha ? sat_mul(out.alpha->pixels.size(), sizeof(float)) : 0);
    if (kept < hold->bytes()) (void)hold->grow_to(kept);
  }
  out.hold = std::move(hold);
  out.bit_depth = bit_depth;
  out.in_working = in_working;
  return out;
}

}  // namespace

std::expected<Decoded, Error> finish(sniff::Format format, Buf buf, Meta meta, std::uint32_t source_width,
                                     std::uint32_t source_height, const DecodeOptions& options) {
  return finish(format, std::move(buf), std::move(meta), source_width, source_height, options, nullptr);
}

std::expected<Decoded, Error> finish(sniff::Format format, Buf buf, Meta meta, std::uint32_t source_width,
                                     std::uint32_t source_height, const DecodeOptions& options,
                                     limits::SharedHold hold) {
  // 1. Validate.
  const std::uint64_t n = spp(buf);
  std::uint64_t needed = 0;
  if (buf.width == 0 || buf.height == 0 || __builtin_mul_overflow(buf.width, buf.height, &needed) ||
      __builtin_mul_overflow(needed, n, &needed) || sample_count(buf.samples) < needed)
    return std::unexpected(Error::malformed(format, "sample buffer too short"));
  if (!hold) {
    // A caller that reserved nothing: the reservation of this step.
    Plan plan;
    plan.width = buf.width;
    plan.height = buf.height;
    plan.model = buf.model;
    plan.alpha = buf.alpha;
    plan.premultiplied = buf.premultiplied;
    plan.sample_bytes = std::visit([](const auto& v) -> std::uint64_t { return sizeof(v[0]); }, buf.samples);
    plan.linear_space = meta.linear_space.has_value();
    if (meta.icc) plan.icc = std::span<const std::uint8_t>(*meta.icc);
    auto own = reserve(plan, options, 0, buf.width, buf.height);
    if (!own) return std::unexpected(own.error());
    hold = std::move(*own);
  }

  // 2. Alpha: straight alpha of a picture reduced row by row (step 4) is
  // reduced the same way; any other is split from the samples whole.
  std::optional<Image<float>> alpha;
  auto split = [&] {
    if (buf.alpha == 1 && !alpha) alpha = split_alpha(buf, n);
  };

  // 3. The profile's summary.
  std::optional<icc::IccInfo> info;
  if (meta.icc) info = icc::parse(*meta.icc);

  const bool is_float = std::holds_alternative<raster::Pixels<float>>(buf.samples);
  std::optional<exif::Summary> exif_summary;
  const auto summary = summary_of(meta, exif_summary);

  // 4. The colour path. Without premultiplied alpha, a picture reduced to
  // the size box is linearized row by row as the reduction reads it (step
  // 7), its alpha reduced beside it.
  Image<Rgb> pixels;
  bool fitted = false;
  bool in_working = false;
  std::optional<raster::resample::Kernel> fit_kernel;
  if (!(buf.alpha && buf.premultiplied)) fit_kernel = reduction_kernel(buf.width, buf.height, options);
  space::SourceSpace space;
  auto linear = [&](const std::array<space::Trc, 3>& curves) -> std::expected<Image<Rgb>, Error> {
    if (fit_kernel) {
      const auto [bw, bh] = *options.max_size;
      if (auto f = linearized_fit(buf, n, curves, bw, bh, *fit_kernel)) {
        if (!*f) return std::unexpected(Error::too_large(buf.width, buf.height));
        if (buf.alpha) {
          auto a = fitted_alpha(buf, n, bw, bh, *fit_kernel);
          if (!a) return std::unexpected(Error::too_large(buf.width, buf.height));
          alpha = std::move(*a);
        }
        fitted = true;
        return std::move(**f);
      }
    }
    split();
    // In the working space at once where nothing after this step mixes
    // pixels (a reduction) or channels with alpha (un-premultiplying).
    if (options.working && !fit_kernel && !buf.alpha && space.named != space::NamedSpace::Rec2020) {
      const color::Mat3F m = space.to_space(color::RgbSpace::REC2020).to_f32();
      if (auto w = linearize_times(buf, n, curves, m)) {
        in_working = true;
        return std::move(*w);
      }
    }
    return linearize(buf, n, curves);
  };
  auto managed = [&](std::uint64_t channels) -> bool {
    auto rgb = icc::cms_to_linear_rec2020_by(*meta.icc, channels, buf.width * buf.height,
                                             [&](std::size_t first, std::size_t count, float* out) {
                                               device_pixels(buf, n, channels, first, count, out);
                                             });
    if (!rgb) return false;
    pixels = Image<Rgb>{std::move(*rgb), buf.width, buf.height};
    space = space::SourceSpace::from_named(space::NamedSpace::Rec2020, kIccManaged);
    space.trc.reset();
    return true;
  };
  std::optional<Error> failed;
  auto take = [&](std::expected<Image<Rgb>, Error> p) {
    if (p) pixels = std::move(*p);
    else failed = p.error();
  };
  auto unusable = [&] {
    space = space::SourceSpace::from_named(space::NamedSpace::Srgb, kIccUnusable);
    take(linear(srgb_curves()));
  };

  bool managed_kind = false;
  const auto curves = curves_for(meta, buf.model, is_float, info, [&] { return summary().adobe_rgb; }, &managed_kind);
  if (meta.linear_space) {  // A
    pixels = to_rgb_passthrough(buf, n);
    space = std::move(*meta.linear_space);
  } else if (buf.model == ColorModel::Cmyk) {
    const bool b1 = meta.icc && info && info->data_space == icc::DataSpace::Cmyk && managed(4);
    if (!b1) {  // B2
      raster::Pixels<Rgb> rgb = cmyk_of(buf, n);
      pixels = Image<Rgb>{std::move(rgb), buf.width, buf.height};
      space = space::SourceSpace::from_named(space::NamedSpace::Srgb, meta.icc ? kIccUnusable : kSimpleCmyk);
    }
  } else if (curves) {  // C1, C2, D0, D1, D2, D4
    space = curves->space;
    take(linear(curves->curves));
  } else if (managed_kind && managed(buf.model == ColorModel::Gray ? 1 : 3)) {  // D3
  } else {  // D4
    unusable();
  }
  if (failed) return std::unexpected(*failed);
  split();
  buf.samples = raster::Pixels<std::uint8_t>{};  // the samples are no longer needed

  // 5. Orientation; the rest is assemble's.
  const std::uint16_t orientation = orientation_of(meta, summary);
  Picture picture{std::move(pixels), std::move(alpha), buf.model, buf.bit_depth, buf.partial};
  return assemble(format, std::move(picture), buf.premultiplied, fitted, in_working, is_float, std::move(space),
                  std::move(meta), orientation, source_width, source_height, options, std::move(hold));
}

std::expected<Decoded, Error> finish_linear(sniff::Format format, Picture picture, Meta meta,
                                            std::uint32_t source_width, std::uint32_t source_height,
                                            const DecodeOptions& options, limits::SharedHold hold) {
  if (picture.pixels.width == 0 || picture.pixels.height == 0 ||
      picture.pixels.pixels.size() != picture.pixels.width * picture.pixels.height ||
      (picture.alpha && picture.alpha->pixels.size() != picture.pixels.pixels.size()) || !meta.linear_space)
    return std::unexpected(Error::malformed(format, "sample buffer too short"));
  space::SourceSpace space = std::move(*meta.linear_space);
  std::optional<exif::Summary> exif_summary;
  const std::uint16_t orientation = orientation_of(meta, summary_of(meta, exif_summary));
  return assemble(format, std::move(picture), false, false, false, true, std::move(space), std::move(meta),
                  orientation, source_width, source_height, options, std::move(hold));
}

bool reads_in_rows(const Meta& meta, ColorModel model, std::uint64_t width, std::uint64_t height,
                   const DecodeOptions& options) {
  if (model == ColorModel::Cmyk || width == 0 || height == 0 || !reduction_kernel(width, height, options)) return false;
  std::optional<icc::IccInfo> info;
  if (meta.icc) info = icc::parse(*meta.icc);
  bool managed = false;
  // The EXIF hint only chooses between two curve paths.
  return curves_for(meta, model, false, info, [] { return false; }, &managed).has_value();
}

std::expected<Decoded, Error> finish_rows(sniff::Format format, Rows rows, Meta meta, std::uint32_t source_width,
                                          std::uint32_t source_height, const DecodeOptions& options) {
  const std::uint64_t w = rows.width, h = rows.height;
  if (auto ok = check_size(format, w, h, options); !ok) return std::unexpected(ok.error());
  const auto kernel = reduction_kernel(w, h, options);
  std::optional<icc::IccInfo> info;
  if (meta.icc) info = icc::parse(*meta.icc);
  std::optional<exif::Summary> exif_summary;
  const auto summary = summary_of(meta, exif_summary);
  bool managed = false;
  const auto curves = curves_for(meta, rows.model, false, info, [&] { return summary().adobe_rgb; }, &managed);
  if (!kernel || !curves) base::panic("finish_rows: a picture reads_in_rows refuses");
  const bool gray = rows.model == ColorModel::Gray;
  const std::uint64_t n = gray ? 1 : 3;
  // What is held at once: the reduced picture, the ring of horizontally
  // filtered rows its kernel's taps read, a row of the source as floats
  // and as the decoder's samples, and the curves' tables; reserved before
  // any of it is made, as every decode's is.
  const auto [bw, bh] = *options.max_size;
  const auto box = raster::resample::fit_size(w, h, bw, bh);
  const std::uint64_t taps = 2 * (w / std::max<std::uint64_t>(box.width, 1) + h / std::max<std::uint64_t>(box.height, 1) + 1) + 4;
  std::uint64_t held = sat_mul(sat_mul(box.width, box.height), 12);
  held = sat_add(held, sat_mul(sat_mul(taps, box.width), 12));
  held = sat_add(held, sat_add(sat_mul(w, 12), sat_mul(sat_mul(w, n), rows.sixteen ? 2 : 1)));
  held = sat_add(held, rows.sixteen ? 3 * 65536 * 4 : 3 * 256 * 4);
  auto hold = limits::reserve(source_width, source_height, sat_add(held, kLibrarySlack));
  if (!hold) return std::unexpected(hold.error());
  // The tables linearize uses, so that the rows get the same floats.
  std::optional<Lut8> lut8;
  std::optional<Lut16> lut16;
  if (rows.sixteen) {
    lut16.emplace(curves->curves, gray);
  } else {
    lut8.emplace(curves->curves);
  }
  std::vector<std::uint8_t> row8(rows.sixteen ? 0 : w * n);
  std::vector<std::uint16_t> row16(rows.sixteen ? w * n : 0);
  std::optional<Error> failed;
  std::uint64_t next = 0;  // the row the decoder gives next
  auto row = [&](std::uint64_t y, std::span<Rgb> out) {
    for (; next <= y; ++next) {
      if (failed) continue;
      auto got = rows.sixteen ? rows.read16(row16) : rows.read8(row8);
      if (!got) failed = got.error();
    }
    if (failed) {
      std::fill(out.begin(), out.end(), Rgb{0, 0, 0});
      return;
    }
    if (rows.sixteen) {
      lut16_row(row16.data(), n, gray, *lut16, out);
    } else {
      lut8_row(row8.data(), n, gray, *lut8, out);
    }
  };
  auto pixels = raster::resample::fit_rows_in_order(w, h, row, bw, bh, *kernel);
  if (failed) return std::unexpected(*failed);
  if (!pixels) return std::unexpected(Error::too_large(w, h));

  // The orientation before the record takes the EXIF from `meta`.
  const std::uint16_t orientation = orientation_of(meta, summary);
  Picture picture{std::move(*pixels), std::nullopt, rows.model, rows.bit_depth, false};
  return assemble(format, std::move(picture), false, true, false, false, curves->space, std::move(meta), orientation,
                  source_width, source_height, options, std::move(*hold));
}

}  // namespace codecs::convert
