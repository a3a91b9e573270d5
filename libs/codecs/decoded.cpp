#include "codecs/decoded.hpp"

#include "color/transfer.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace codecs {

namespace {

raster::Rgb times(const color::Mat3F& m, const raster::Rgb& p) {
  return raster::Rgb{m[0][0] * p[0] + m[0][1] * p[1] + m[0][2] * p[2],
                     m[1][0] * p[0] + m[1][1] * p[1] + m[1][2] * p[2],
                     m[2][0] * p[0] + m[2][1] * p[1] + m[2][2] * p[2]};
}

#if defined(__x86_64__)
const bool kHasAvx2 = __builtin_cpu_supports("avx2");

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
  // Pixel i of eight, channel c, sits at lane (3 i + c) % 8 of vector (3 i + c) / 8.
  const __m256i take_r = _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5);
  const __m256i take_g = _mm256_setr_epi32(1, 4, 7, 2, 5, 0, 3, 6);
  const __m256i take_b = _mm256_setr_epi32(2, 5, 0, 3, 6, 1, 4, 7);
  const __m256i put_g = _mm256_setr_epi32(5, 0, 3, 6, 1, 4, 7, 2);
  const float* in = src->data();
  float* out = dst->data();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8, in += 24, out += 24) {
    const __m256 a = _mm256_loadu_ps(in), b = _mm256_loadu_ps(in + 8), c = _mm256_loadu_ps(in + 16);
    const __m256 r = _mm256_permutevar8x32_ps(_mm256_blend_ps(_mm256_blend_ps(a, b, 0x92), c, 0x24), take_r);
    const __m256 g = _mm256_permutevar8x32_ps(_mm256_blend_ps(_mm256_blend_ps(a, b, 0x24), c, 0x49), take_g);
    const __m256 bl = _mm256_permutevar8x32_ps(_mm256_blend_ps(_mm256_blend_ps(a, b, 0x49), c, 0x92), take_b);
    __m256 o[3];
    for (int q = 0; q < 3; ++q)
      o[q] = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(k[q][0], r), _mm256_mul_ps(k[q][1], g)),
                           _mm256_mul_ps(k[q][2], bl));
    const __m256 pr = _mm256_permutevar8x32_ps(o[0], take_r);
    const __m256 pg = _mm256_permutevar8x32_ps(o[1], put_g);
    const __m256 pb = _mm256_permutevar8x32_ps(o[2], take_b);
    _mm256_storeu_ps(out, _mm256_blend_ps(_mm256_blend_ps(pr, pg, 0x92), pb, 0x24));
    _mm256_storeu_ps(out + 8, _mm256_blend_ps(_mm256_blend_ps(pr, pg, 0x24), pb, 0x49));
    _mm256_storeu_ps(out + 16, _mm256_blend_ps(_mm256_blend_ps(pr, pg, 0x49), pb, 0x92));
  }
  return i;
}
#endif

// times_row: dst[i] = times(m, src[i]) for a row (src may be dst).
void times_row(const color::Mat3F& m, const raster::Rgb* src, raster::Rgb* dst, std::size_t n) {
  std::size_t i = 0;
#if defined(__x86_64__)
  if (kHasAvx2) i = times_avx2(m, src, dst, n);
#endif
  for (; i < n; ++i) dst[i] = times(m, src[i]);
}

// flatten_alpha lays the record's alpha over white.
void flatten_alpha(raster::Image<raster::Rgb>& out, const Decoded& d) {
  if (!d.alpha || d.alpha->width != out.width || d.alpha->height != out.height) return;
  const raster::Image<float>& alpha = *d.alpha;
  raster::par_rows(out.pixels, out.width, [&](std::uint64_t y, std::span<raster::Rgb> row) {
    const std::span<const float> a = alpha.row(y);
    for (std::size_t x = 0; x < row.size(); ++x) {
      float v = a[x];
      v = !(v > 0.0f) ? 0.0f : (v > 1.0f ? 1.0f : v);
      for (float& c : row[x]) c = c * v + (1.0f - v);
    }
  });
}

}  // namespace

raster::Image<raster::Rgb> to_working(const Decoded& d) {
  raster::Image<raster::Rgb> out;
  if (d.space.named == space::NamedSpace::Rec2020) {
    out = d.pixels;
  } else {
    const color::Mat3F m = d.space.to_space(color::RgbSpace::REC2020).to_f32();
    out = raster::Image<raster::Rgb>::uninitialized(d.pixels.width, d.pixels.height);
    raster::par_rows(out.pixels, out.width, [&](std::uint64_t y, std::span<raster::Rgb> row) {
      times_row(m, d.pixels.row(y).data(), row.data(), row.size());
    });
  }
  flatten_alpha(out, d);
  return out;
}

raster::Image<raster::Rgb> to_working(Decoded&& d) {
  raster::Image<raster::Rgb> out = std::move(d.pixels);
  if (d.space.named != space::NamedSpace::Rec2020) {
    const color::Mat3F m = d.space.to_space(color::RgbSpace::REC2020).to_f32();
    raster::par_rows(out.pixels, out.width, [&m](std::uint64_t, std::span<raster::Rgb> row) {
      times_row(m, row.data(), row.data(), row.size());
    });
  }
  flatten_alpha(out, d);
  return out;
}

raster::Image<raster::Rgb> Decoded::to_working() const { return codecs::to_working(*this); }

raster::Image<raster::Rgb> Decoded::into_working() && { return codecs::to_working(std::move(*this)); }

raster::Image<raster::Rgba8> Decoded::to_srgb8() const {
  const color::Mat3 m = space.to_space(color::RgbSpace::SRGB);
  const bool skip = m == color::Mat3::IDENTITY;
  const color::Mat3F f = m.to_f32();
  const std::span<const std::uint8_t> lut = color::transfer::enc_lut();
  auto out = raster::Image<raster::Rgba8>::uninitialized(pixels.width, pixels.height);
  const bool with_alpha = alpha && alpha->width == pixels.width && alpha->height == pixels.height;
  raster::par_rows(out.pixels, out.width, [&](std::uint64_t y, std::span<raster::Rgba8> row) {
    const std::span<const raster::Rgb> src = pixels.row(y);
    std::span<const float> a;
    if (with_alpha) a = alpha->row(y);
    for (std::size_t x = 0; x < row.size(); ++x) {
      raster::Rgb p = src[x];
      if (!skip) {
        p = {f[0][0] * p[0] + f[0][1] * p[1] + f[0][2] * p[2], f[1][0] * p[0] + f[1][1] * p[1] + f[1][2] * p[2],
             f[2][0] * p[0] + f[2][1] * p[1] + f[2][2] * p[2]};
      }
      std::uint8_t al = 255;
      if (with_alpha) {
        float v = a[x];
        v = !(v > 0.0f) ? 0.0f : (v > 1.0f ? 1.0f : v);
        const float k = v * 255.0f + 0.5f;
        al = k >= 255.0f ? 255 : static_cast<std::uint8_t>(k);
      }
      row[x] = {lut[color::transfer::enc_index(p[0])], lut[color::transfer::enc_index(p[1])],
                lut[color::transfer::enc_index(p[2])], al};
    }
  });
  return out;
}

}  // namespace codecs
