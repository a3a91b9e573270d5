// Eight interleaved RGB float pixels (24 floats) taken apart into three
// channel vectors and put back together, with AVX2 blends and lane permutes.
// Only moves: every float keeps its bits. Callers check for AVX2 first.
//
//   __m256 r, g, b;
//   base::split_rgb8(in, r, g, b);
//   ... the same arithmetic on each channel ...
//   base::join_rgb8(r, g, b, out);
#pragma once

#if defined(__x86_64__)
#include <immintrin.h>

namespace base {

// split_rgb8: pixel i of the eight, channel c, sits at lane (3 i + c) % 8 of
// vector (3 i + c) / 8.
__attribute__((target("avx2"))) inline void split_rgb8(const float* f24, __m256& r, __m256& g, __m256& b) {
  const __m256 x = _mm256_loadu_ps(f24), y = _mm256_loadu_ps(f24 + 8), z = _mm256_loadu_ps(f24 + 16);
  r = _mm256_permutevar8x32_ps(_mm256_blend_ps(_mm256_blend_ps(x, y, 0x92), z, 0x24),
                               _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5));
  g = _mm256_permutevar8x32_ps(_mm256_blend_ps(_mm256_blend_ps(x, y, 0x24), z, 0x49),
                               _mm256_setr_epi32(1, 4, 7, 2, 5, 0, 3, 6));
  b = _mm256_permutevar8x32_ps(_mm256_blend_ps(_mm256_blend_ps(x, y, 0x49), z, 0x92),
                               _mm256_setr_epi32(2, 5, 0, 3, 6, 1, 4, 7));
}

// join_rgb8: the inverse of split_rgb8.
__attribute__((target("avx2"))) inline void join_rgb8(__m256 r, __m256 g, __m256 b, float* f24) {
  const __m256 pr = _mm256_permutevar8x32_ps(r, _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5));
  const __m256 pg = _mm256_permutevar8x32_ps(g, _mm256_setr_epi32(5, 0, 3, 6, 1, 4, 7, 2));
  const __m256 pb = _mm256_permutevar8x32_ps(b, _mm256_setr_epi32(2, 5, 0, 3, 6, 1, 4, 7));
  _mm256_storeu_ps(f24, _mm256_blend_ps(_mm256_blend_ps(pr, pg, 0x92), pb, 0x24));
  _mm256_storeu_ps(f24 + 8, _mm256_blend_ps(_mm256_blend_ps(pr, pg, 0x24), pb, 0x49));
  _mm256_storeu_ps(f24 + 16, _mm256_blend_ps(_mm256_blend_ps(pr, pg, 0x49), pb, 0x92));
}

}  // namespace base
#endif
