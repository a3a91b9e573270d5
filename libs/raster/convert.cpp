#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "color/luminance.hpp"
#include "color/transfer.hpp"
#include "raster/image.hpp"

namespace raster {

Image<Rgb> to_linear(const Image<Rgba8>& image) {
  const std::array<float, 256>& dec = color::transfer::dec_lut();
  return image.map([&dec](const Rgba8& p) { return Rgb{dec[p[0]], dec[p[1]], dec[p[2]]}; });
}

namespace {

// encode_row encodes n pixels through the encode table: each channel's table
// index as color::transfer::enc_index gives it (clamped to [0, 1], NaN as
// 0, sqrt(v) * 16383 + 0.5 truncated), four channels at a time where the
// processor has the vector instructions, with the same float operations.
void encode_row(const Rgb* src, Rgba8* dst, std::size_t n, std::span<const std::uint8_t> enc) {
  static_assert(sizeof(Rgb) == 3 * sizeof(float), "pixels of a row follow each other without a gap");
  std::size_t x = 0;
#if defined(__SSE2__)
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
  const __m128 scale = _mm_set1_ps(16383.0f), half = _mm_set1_ps(0.5f), top = _mm_set1_ps(16383.0f);
  // NaN gives 0: max(v, 0) answers its second operand when one is NaN.
  auto index = [&](__m128 v) {
    v = _mm_min_ps(_mm_max_ps(v, zero), one);
    const __m128 k = _mm_add_ps(_mm_mul_ps(_mm_sqrt_ps(v), scale), half);
    return _mm_cvttps_epi32(_mm_min_ps(k, top));
  };
  const float* f = src->data();
  // Codes of 4 pixels (12 channels): indices packed to 16 bits, each pixel
  // put together as R | G << 8 | B << 16 | A << 24 (the byte order of an
  // Rgba8 on these processors) and the four stored at once.
  auto code = [&](int i) { return std::uint32_t{enc[static_cast<std::uint16_t>(i)]}; };
  for (; x + 4 <= n; x += 4, f += 12) {
    const __m128i a = _mm_packs_epi32(index(_mm_loadu_ps(f)), index(_mm_loadu_ps(f + 4)));
    const __m128i b = index(_mm_loadu_ps(f + 8));
    const __m128i c = _mm_packs_epi32(b, b);
    const std::uint32_t p0 = code(_mm_extract_epi16(a, 0)) | code(_mm_extract_epi16(a, 1)) << 8 | code(_mm_extract_epi16(a, 2)) << 16;
    const std::uint32_t p1 = code(_mm_extract_epi16(a, 3)) | code(_mm_extract_epi16(a, 4)) << 8 | code(_mm_extract_epi16(a, 5)) << 16;
    const std::uint32_t p2 = code(_mm_extract_epi16(a, 6)) | code(_mm_extract_epi16(a, 7)) << 8 | code(_mm_extract_epi16(c, 0)) << 16;
    const std::uint32_t p3 = code(_mm_extract_epi16(c, 1)) | code(_mm_extract_epi16(c, 2)) << 8 | code(_mm_extract_epi16(c, 3)) << 16;
    const __m128i px = _mm_or_si128(_mm_set_epi32(static_cast<int>(p3), static_cast<int>(p2), static_cast<int>(p1), static_cast<int>(p0)),
                                    _mm_set1_epi32(static_cast<int>(0xFF000000u)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), px);
  }
#endif
  using color::transfer::enc_index;
  for (; x < n; ++x) dst[x] = Rgba8{enc[enc_index(src[x][0])], enc[enc_index(src[x][1])], enc[enc_index(src[x][2])], 255};
}

}  // namespace

Image<Rgba8> to_srgb8(const Image<Rgb>& image) {
  const std::span<const std::uint8_t> enc = color::transfer::enc_lut();
  auto out = Image<Rgba8>::uninitialized(image.width, image.height);
  par_rows(out.pixels, image.width, [&](std::uint64_t y, std::span<Rgba8> dst) {
    encode_row(image.row(y).data(), dst.data(), dst.size(), enc);
  });
  return out;
}

Image<float> luminance(const Image<Rgb>& image) {
  return image.map([](const Rgb& p) { return color::luminance_2020(p); });
}

}  // namespace raster
