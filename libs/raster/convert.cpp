#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "color/luminance.hpp"
#include "color/transfer.hpp"
#include "raster/image.hpp"

namespace raster {

Image<Rgb> to_linear(const Image<Rgba8>& image) {
  const std::array<float, 256>& dec = color::transfer::dec_lut();
  return image.map([&dec](const Rgba8& p) { return Rgb{dec[p[0]], dec[p[1]], dec[p[2]]}; });
}

namespace {

#if defined(__SSE2__)
// Codes by table index, placed where they land in a little-endian Rgba8
// word: red's table with the opaque alpha in its top byte, green's shifted
// by 8 and blue's by 16, so that a pixel is three lookups or'ed together.
struct ShiftedCodes {
  std::array<std::uint32_t, color::transfer::ENC_SIZE> red, green, blue;
};

const ShiftedCodes& shifted_codes() {
  static const ShiftedCodes* codes = [] {
    const std::span<const std::uint8_t> enc = color::transfer::enc_lut();
    auto* t = new ShiftedCodes;
    for (std::size_t i = 0; i < enc.size(); ++i) {
      t->red[i] = std::uint32_t{enc[i]} | 0xFF000000u;
      t->green[i] = std::uint32_t{enc[i]} << 8;
      t->blue[i] = std::uint32_t{enc[i]} << 16;
    }
    return t;
  }();
  return *codes;
}
#endif

// encode_row encodes n pixels through the sRGB encode table: each channel's table
// index as color::transfer::enc_index gives it (clamped to [0, 1], NaN as
// 0, sqrt(v) * 16383 + 0.5 truncated), four channels at a time where the
// processor has the vector instructions, with the same float operations.
void encode_row(const Rgb* src, Rgba8* dst, std::size_t n) {
  static_assert(sizeof(Rgb) == 3 * sizeof(float), "pixels of a row follow each other without a gap");
  std::size_t x = 0;
#if defined(__SSE2__)
  static_assert(std::endian::native == std::endian::little && sizeof(Rgba8) == sizeof(std::uint32_t));
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
  const __m128 scale = _mm_set1_ps(16383.0f), half = _mm_set1_ps(0.5f), top = _mm_set1_ps(16383.0f);
  // NaN gives 0: max(v, 0) answers its second operand when one is NaN.
  auto index = [&](__m128 v) {
    v = _mm_min_ps(_mm_max_ps(v, zero), one);
    const __m128 k = _mm_add_ps(_mm_mul_ps(_mm_sqrt_ps(v), scale), half);
    return _mm_cvttps_epi32(_mm_min_ps(k, top));
  };
  const ShiftedCodes& c = shifted_codes();
  const float* f = src->data();
  // The indices of 4 pixels (12 channels) go through memory to the table
  // lookups: cheaper than taking them out of the vectors one by one.
  alignas(16) std::uint32_t id[12];
  for (; x + 4 <= n; x += 4, f += 12) {
    // The source streams from memory: asked for a little ahead, it keeps
    // one core from waiting on it.
    _mm_prefetch(reinterpret_cast<const char*>(f) + 512, _MM_HINT_T0);
    _mm_store_si128(reinterpret_cast<__m128i*>(id), index(_mm_loadu_ps(f)));
    _mm_store_si128(reinterpret_cast<__m128i*>(id + 4), index(_mm_loadu_ps(f + 4)));
    _mm_store_si128(reinterpret_cast<__m128i*>(id + 8), index(_mm_loadu_ps(f + 8)));
    const std::uint32_t px[4] = {c.red[id[0]] | c.green[id[1]] | c.blue[id[2]], c.red[id[3]] | c.green[id[4]] | c.blue[id[5]],
                                 c.red[id[6]] | c.green[id[7]] | c.blue[id[8]], c.red[id[9]] | c.green[id[10]] | c.blue[id[11]]};
    std::memcpy(dst + x, px, sizeof px);
  }
#endif
  using color::transfer::enc_index;
  const std::span<const std::uint8_t> enc = color::transfer::enc_lut();
  for (; x < n; ++x) dst[x] = Rgba8{enc[enc_index(src[x][0])], enc[enc_index(src[x][1])], enc[enc_index(src[x][2])], 255};
}

}  // namespace

Image<Rgba8> to_srgb8(const Image<Rgb>& image) {
  auto out = Image<Rgba8>::uninitialized(image.width, image.height);
  par_rows(out.pixels, image.width, [&](std::uint64_t y, std::span<Rgba8> dst) {
    encode_row(image.row(y).data(), dst.data(), dst.size());
  });
  return out;
}

Image<float> luminance(const Image<Rgb>& image) {
  return image.map([](const Rgb& p) { return color::luminance_2020(p); });
}

}  // namespace raster
