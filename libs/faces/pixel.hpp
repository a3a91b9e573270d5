// One RGB pixel's bytes as a vector of four floats, for the loops that
// weigh pixels (the detector's letterbox, the alignment's warp).
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace faces {

// f4: one pixel's three channels (and a fourth lane that is not used).
using f4 = float __attribute__((vector_size(16)));

// pixel: the four bytes at q as floats; the fourth is the next pixel's
// first. With SSE2 the bytes are widened by two unpacks with zero and
// converted at once; elsewhere lane by lane, with the same values.
[[gnu::always_inline]] inline f4 pixel(const std::uint8_t* q) {
  std::int32_t word;
  std::memcpy(&word, q, sizeof word);
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i wide = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(word), zero), zero);
  return reinterpret_cast<f4>(_mm_cvtepi32_ps(wide));
#else
  return f4{static_cast<float>(q[0]), static_cast<float>(q[1]), static_cast<float>(q[2]), static_cast<float>(q[3])};
#endif
}

}  // namespace faces
