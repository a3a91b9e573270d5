#include "codecs/jpeg_par.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <atomic>
#include <bit>
#include <mutex>
#include <optional>

#include "base/default_init.hpp"
#include "base/parallel.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace codecs::jpeg_par {

const std::array<std::uint16_t, 64> kLumaBase{
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24, 40,  57,
    69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35, 55,  64,
    81, 104, 113, 92, 49, 64, 78,  87,  103, 121, 120, 101, 72, 92, 95,  98,  112, 100, 103, 99};

const std::array<std::uint16_t, 64> kChromaBase{
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};


namespace {

constexpr std::array<std::uint8_t, 64> kZigzagTable{
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

}  // namespace

const std::array<std::uint8_t, 64> kZigzag = kZigzagTable;

namespace {

// Annex K Huffman tables: counts of codes of length 1..16, then values.
constexpr std::uint8_t kDcLumaCounts[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr std::uint8_t kDcChromaCounts[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr std::uint8_t kDcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr std::uint8_t kAcLumaCounts[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr std::uint8_t kAcLumaValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
constexpr std::uint8_t kAcChromaCounts[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr std::uint8_t kAcChromaValues[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

constexpr float kAan[8] = {1.0f, 1.3870399f, 1.306563f, 1.1758755f, 1.0f, 0.78569496f, 0.5411961f, 0.27589938f};

// V4: four floats. Vector arithmetic is lane by lane with the rounding of
// the scalar operations (contraction is off), so code written on V4 gives
// exactly the scalar results; GCC lowers it to SSE on x86-64 and to scalar
// code where the target has no vectors.
using V4 = float __attribute__((vector_size(16)));
using I4 = std::int32_t __attribute__((vector_size(16)));

inline V4 load4(const float* p) {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store4(float* p, V4 v) { std::memcpy(p, &v, sizeof v); }

// transpose4 turns rows a, b, c, d of a 4 x 4 block into its columns.
[[gnu::always_inline]] inline void transpose4(V4& a, V4& b, V4& c, V4& d) {
  const V4 t0 = __builtin_shuffle(a, b, I4{0, 4, 1, 5}), t1 = __builtin_shuffle(a, b, I4{2, 6, 3, 7});
  const V4 t2 = __builtin_shuffle(c, d, I4{0, 4, 1, 5}), t3 = __builtin_shuffle(c, d, I4{2, 6, 3, 7});
  a = __builtin_shuffle(t0, t2, I4{0, 1, 4, 5});
  b = __builtin_shuffle(t0, t2, I4{2, 3, 6, 7});
  c = __builtin_shuffle(t1, t3, I4{0, 1, 4, 5});
  d = __builtin_shuffle(t1, t3, I4{2, 3, 6, 7});
}

// aan is one pass of the AAN transform on the lanes of a vector: d[k]
// holds input k of each lane and becomes output k.
template <class V>
[[gnu::always_inline]] inline void aan(V (&d)[8]) {
  const V t0 = d[0] + d[7], t7 = d[0] - d[7];
  const V t1 = d[1] + d[6], t6 = d[1] - d[6];
  const V t2 = d[2] + d[5], t5 = d[2] - d[5];
  const V t3 = d[3] + d[4], t4 = d[3] - d[4];
  const V e10 = t0 + t3, e13 = t0 - t3, e11 = t1 + t2, e12 = t1 - t2;
  d[0] = e10 + e11;
  d[4] = e10 - e11;
  const V z1 = (e12 + e13) * 0.70710677f;
  d[2] = e13 + z1;
  d[6] = e13 - z1;
  const V p10 = t4 + t5, p11 = t5 + t6, p12 = t6 + t7;
  const V z5 = (p10 - p12) * 0.38268343f;
  const V z2 = 0.5411961f * p10 + z5;
  const V z4 = 1.306563f * p12 + z5;
  const V z3 = p11 * 0.70710677f;
  const V z11 = t7 + z3, z13 = t7 - z3;
  d[5] = z13 + z2;
  d[3] = z13 - z2;
  d[1] = z11 + z4;
  d[7] = z11 - z4;
}

// load_transposed reads an 8 x 8 block of rows `stride` floats apart into
// t[c][r] (column c, row r).
[[maybe_unused]] inline void load_transposed(const float* src, std::size_t stride, float (&t)[8][8]) {
#pragma GCC unroll 2
  for (int rb = 0; rb < 8; rb += 4)
    for (int cb = 0; cb < 8; cb += 4) {
      V4 a = load4(src + (rb + 0) * stride + cb), b = load4(src + (rb + 1) * stride + cb);
      V4 c = load4(src + (rb + 2) * stride + cb), d = load4(src + (rb + 3) * stride + cb);
      transpose4(a, b, c, d);
      store4(&t[cb + 0][rb], a);
      store4(&t[cb + 1][rb], b);
      store4(&t[cb + 2][rb], c);
      store4(&t[cb + 3][rb], d);
    }
}

// kJustUnderHalf: the float below 0.5. For |x| below 65536 (checked on
// every float there), trunc(x + copysign(kJustUnderHalf, x)) is x rounded
// to the nearest integer, halves away from zero: the sum rounds up to the
// next integer only where x is at or past the half (adding 0.5 itself
// would carry 0.5 - 2^-25 over to 1).
constexpr float kJustUnderHalf = 0.49999997f;
static_assert(std::bit_cast<std::uint32_t>(kJustUnderHalf) == 0x3EFFFFFFu);

// quantize rounds x to the nearest integer, halves away from zero, within
// 16 bits (the same as std::round, without a library call).
[[maybe_unused]] inline std::int16_t quantize(float x) {
  x = x < -32768.0f ? -32768.0f : (x > 32767.0f ? 32767.0f : x);
  const auto i = static_cast<std::int32_t>(x);  // toward zero
  const float f = x - static_cast<float>(i);     // exact
  return static_cast<std::int16_t>(i + (f >= 0.5f) - (f <= -0.5f));
}

// both_passes: the transform of a block held as rows 0..3 (top) and 4..7
// (bottom), input k of each row in lane group k: along the rows, a
// transpose in 4 x 4 blocks, then along the columns; t[v][u] ends in
// clo[v] (u 0..3) and chi[v] (u 4..7).
[[gnu::always_inline]] inline void both_passes(V4 (&top)[8], V4 (&bottom)[8], V4 (&clo)[8], V4 (&chi)[8]) {
  aan(top);
  aan(bottom);
  for (int k = 0; k < 4; ++k) {
    clo[k] = top[k];
    clo[k + 4] = bottom[k];
    chi[k] = top[k + 4];
    chi[k + 4] = bottom[k + 4];
  }
  transpose4(clo[0], clo[1], clo[2], clo[3]);
  transpose4(clo[4], clo[5], clo[6], clo[7]);
  transpose4(chi[0], chi[1], chi[2], chi[3]);
  transpose4(chi[4], chi[5], chi[6], chi[7]);
  aan(clo);
  aan(chi);
}

// fdct_lanes: the transform of a block given column by column (t[c][r] is
// the sample of row r, column c), quantised into natural order.
std::array<std::int16_t, 64> fdct_lanes(float (&t)[8][8], const std::array<float, 64>& div) {
  // top[k] and bottom[k]: input k of rows 0..3 and 4..7 (eight lanes in two).
  V4 top[8], bottom[8];
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) {
    top[k] = load4(&t[k][0]);
    bottom[k] = load4(&t[k][4]);
  }
  V4 clo[8], chi[8];
  both_passes(top, bottom, clo, chi);
#pragma GCC unroll 8
  for (int v = 0; v < 8; ++v) {
    store4(&t[v][0], clo[v]);
    store4(&t[v][4], chi[v]);
  }
  std::array<std::int16_t, 64> out;
#if defined(__SSE2__)
  // quantize() four lanes at a time: the same values.
  const __m128 lo = _mm_set1_ps(-32768.0f), hi = _mm_set1_ps(32767.0f);
  const __m128 half = _mm_set1_ps(0.5f), minus_half = _mm_set1_ps(-0.5f);
  for (int k = 0; k < 64; k += 8) {
    __m128i q[2];
    for (int h = 0; h < 2; ++h) {
      __m128 x = _mm_mul_ps(_mm_loadu_ps(&t[0][0] + k + 4 * h), _mm_loadu_ps(div.data() + k + 4 * h));
      x = _mm_min_ps(_mm_max_ps(x, lo), hi);
      const __m128i i = _mm_cvttps_epi32(x);
      const __m128 f = _mm_sub_ps(x, _mm_cvtepi32_ps(i));
      // Comparison masks are -1 where true: subtract the up mask, add the down mask.
      const __m128i up = _mm_castps_si128(_mm_cmpge_ps(f, half));
      const __m128i down = _mm_castps_si128(_mm_cmple_ps(f, minus_half));
      q[h] = _mm_add_epi32(_mm_sub_epi32(i, up), down);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + k), _mm_packs_epi32(q[0], q[1]));
  }
#else
  for (int v = 0; v < 8; ++v)
    for (int u = 0; u < 8; ++u) out[8 * v + u] = quantize(t[v][u] * div[8 * v + u]);
#endif
  return out;
}

// PendingBits: where a coder's next byte goes and the bits not yet whole
// bytes. Each write stores eight bytes whole and moves on by the bytes it
// filled (no branch on how full the accumulator is). A coder keeps one in a
// local, so that its stores through `at` (which may point anywhere, as far
// as the compiler knows) do not make it reload the state after each write.
struct PendingBits {
  std::uint8_t* at = nullptr;  // where the first pending bit's byte goes
  std::uint64_t put = 0;       // the pending bits are its low `count` bits
  std::uint32_t count = 0;     // below 8 between writes

  // write appends the `length` (1 to 56) low bits of `code`, which has no
  // bits above them. The bits of `put` above its pending ones are left as
  // they are: the store shifts them out.
  [[gnu::always_inline]] void write(std::uint64_t code, std::uint32_t length) {
    put = (put << length) | code;
    count += length;  // 1 to 63
    const std::uint64_t big = __builtin_bswap64(put << ((64 - count) & 63));
    std::memcpy(at, &big, 8);
    at += count >> 3;
    count &= 7;
  }
};

// BandBytes: a band's coded bytes.
using BandBytes = std::vector<std::uint8_t, base::DefaultInit<std::uint8_t>>;

// KeptBands: the buffers of bands whose file is joined, kept (up to
// kKeptBytes of them) for the bands of later files, so that coding a run
// of pictures neither faults their pages in nor zeroes them afresh for
// every file.
class KeptBands {
 public:
  static constexpr std::size_t kKeptBytes = std::size_t{16} << 20;
  // take: a kept buffer (its size 0), or a new one when none is kept.
  BandBytes take() {
    std::lock_guard lock(mutex_);
    if (kept_.empty()) return {};
    BandBytes b = std::move(kept_.back());
    kept_.pop_back();
    bytes_ -= b.capacity();
    return b;
  }
  // give keeps `b` while the kept buffers stay within kKeptBytes.
  void give(BandBytes&& b) {
    b.clear();
    std::lock_guard lock(mutex_);
    if (b.capacity() == 0 || bytes_ + b.capacity() > kKeptBytes) return;
    bytes_ += b.capacity();
    kept_.push_back(std::move(b));
  }
  // shared: the process's own, never destroyed (a pool thread may still
  // be coding while the process exits).
  static KeptBands& shared() {
    static KeptBands* k = new KeptBands;
    return *k;
  }

 private:
  std::mutex mutex_;
  std::vector<BandBytes> kept_;
  std::size_t bytes_ = 0;
};

// FastWriter is BitWriter in two steps: the bits go into a buffer unstuffed
// (PendingBits), and finish copies them into `out` with a zero after every
// 0xFF, sixteen bytes at a time where none is 0xFF: the same bytes as
// BitWriter. The unstuffed buffer is the thread's own, kept from band to
// band (its pages are not asked for afresh each time).
struct FastWriter {
  using Raw = std::vector<std::uint8_t, base::DefaultInit<std::uint8_t>>;
  BandBytes& out;
  Raw& raw;
  PendingBits bits;

  static Raw& thread_buffer() {
    thread_local Raw buffer;
    return buffer;
  }
  // A writer whose bytes go to `o`, with room for about `expected` of them.
  FastWriter(BandBytes& o, std::size_t expected) : out(o), raw(thread_buffer()) {
    if (raw.size() < expected + 64) raw.resize(expected + 64);
    bits.at = raw.data();
  }

  // room makes space for n more bytes.
  void room(std::size_t n) {
    const auto used = static_cast<std::size_t>(bits.at - raw.data());
    if (raw.size() - used < n + 8) {
      raw.resize(std::max(raw.size() * 2, used + n + 8));
      bits.at = raw.data() + used;
    }
  }
  // finish pads the pending bits with 1s to a whole byte and hands the
  // stuffed bytes to `out`.
  void finish() {
    room(16);
    if (bits.count > 0) {
      const std::uint32_t pad = 8 - bits.count;
      bits.write((1u << pad) - 1, pad);
    }
    const std::uint8_t* from = raw.data();
    const auto n = static_cast<std::size_t>(bits.at - from);
    // The stuffed size first: the bytes and a zero for each 0xFF.
    std::size_t ffs = 0, i = 0;
#if defined(__SSE2__)
    const __m128i ff = _mm_set1_epi8(static_cast<char>(0xFF)), zero = _mm_setzero_si128();
    const std::size_t whole = n - n % 16;
    while (i < whole) {
      // Each byte of `counts` counts the 0xFFs of one place in up to 255
      // sixteens; their sums of eight then add them up.
      __m128i counts = zero;
      for (const std::size_t end = std::min(whole, i + 255 * 16); i < end; i += 16)
        counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)), ff));
      const __m128i sums = _mm_sad_epu8(counts, zero);
      ffs += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) + static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
    }
#endif
    for (; i < n; ++i) ffs += from[i] == 0xFF ? 1 : 0;
    // Sixteen bytes of room past the end for the last sixteen's stores.
    out.resize(n + ffs + 16);
    std::uint8_t* to = out.data();
    i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v);
      auto marks = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, ff)));
      // After each 0xFF a zero, and the sixteen's bytes after it stored
      // again one further on (the unstuffed buffer has room past n).
      std::size_t shift = 0;
      while (marks != 0) {
        const auto b = static_cast<std::size_t>(__builtin_ctz(marks));
        marks &= marks - 1;
        to[b + shift + 1] = 0;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + b + shift + 2),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + b + 1)));
        ++shift;
      }
      to += 16 + shift;
    }
#endif
    for (; i < n; ++i) {
      *to++ = from[i];
      if (from[i] == 0xFF) *to++ = 0;
    }
    out.resize(n + ffs);
    bits = {};
  }
};

// kZigzagBits[j][b]: the zigzag positions, as bits, of the natural
// positions 8 j + i for the bits i set in b.
constexpr std::array<std::array<std::uint64_t, 256>, 8> zigzag_bits() {
  std::array<std::uint8_t, 64> position{};
  for (std::size_t k = 0; k < 64; ++k) position[kZigzagTable[k]] = static_cast<std::uint8_t>(k);
  std::array<std::array<std::uint64_t, 256>, 8> out{};
  for (std::size_t j = 0; j < 8; ++j)
    for (std::size_t b = 0; b < 256; ++b)
      for (std::size_t i = 0; i < 8; ++i)
        if (b >> i & 1) out[j][b] |= std::uint64_t{1} << position[8 * j + i];
  return out;
}
constexpr auto kZigzagBits = zigzag_bits();

// zigzag_mask: the non-zero mask in natural order (bit k for coefficient k)
// turned into zigzag order.
inline std::uint64_t zigzag_mask(std::uint64_t natural) {
  std::uint64_t out = 0;
#pragma GCC unroll 8
  for (std::size_t j = 0; j < 8; ++j) out |= kZigzagBits[j][(natural >> (8 * j)) & 0xFF];
  return out;
}

std::uint32_t bit_size(std::uint32_t v) { return v == 0 ? 0 : 32 - static_cast<std::uint32_t>(__builtin_clz(v)); }

void put16(std::vector<std::uint8_t>& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

std::array<float, 64> Plane::block(std::size_t bx, std::size_t by) const {
  std::array<float, 64> b;
  const std::size_t x0 = 8 * bx, y0 = 8 * by;
  if (x0 + 8 <= width && y0 + 8 <= height) {
    for (std::size_t r = 0; r < 8; ++r) std::memcpy(&b[8 * r], &data[(y0 + r) * width + x0], 8 * sizeof(float));
    return b;
  }
  for (std::size_t r = 0; r < 8; ++r) {
    const std::size_t y = std::min(y0 + r, height - 1);
    for (std::size_t c = 0; c < 8; ++c) b[8 * r + c] = data[y * width + std::min(x0 + c, width - 1)];
  }
  return b;
}

HuffCodes derive_codes(std::span<const std::uint8_t, 16> counts, std::span<const std::uint8_t> values) {
  HuffCodes out{};
  std::uint32_t code = 0;
  std::size_t k = 0;
  for (std::uint32_t length = 1; length <= 16; ++length) {
    for (std::uint32_t i = 0; i < counts[length - 1] && k < values.size(); ++i, ++k) {
      out[values[k]] = {static_cast<std::uint16_t>(code), static_cast<std::uint8_t>(length)};
      ++code;
    }
    code <<= 1;
  }
  return out;
}

void BitWriter::write(std::uint32_t code, std::uint32_t length) {
  acc = (acc << length) | (code & ((1u << length) - 1));
  count += length;
  while (count >= 8) {
    const auto byte = static_cast<std::uint8_t>(acc >> (count - 8));
    out.push_back(byte);
    if (byte == 0xFF) out.push_back(0);
    count -= 8;
  }
  acc &= (1u << count) - 1;
}

void BitWriter::flush() {
  if (count == 0) return;
  const std::uint32_t pad = 8 - count;
  write((1u << pad) - 1, pad);
}

std::array<std::uint16_t, 64> quant_table(const std::array<std::uint16_t, 64>& base, unsigned quality) {
  const unsigned q = std::clamp(quality, 1u, 100u);
  const unsigned scale = q < 50 ? 5000 / q : 200 - 2 * q;
  std::array<std::uint16_t, 64> out;
  for (std::size_t k = 0; k < 64; ++k) {
    const unsigned b = base[k] * scale;
    unsigned v = (b + 50) / 100;
    if (b < 50) v = 1;
    if (v > 255) v = 255;
    if (v < 1) v = 1;
    out[k] = static_cast<std::uint16_t>(v);
  }
  return out;
}

std::array<float, 64> divisors(const std::array<std::uint16_t, 64>& q) {
  std::array<float, 64> out;
  for (std::size_t k = 0; k < 64; ++k)
    out[k] = 1.0f / (((static_cast<float>(q[k]) * kAan[k / 8]) * kAan[k % 8]) * 8.0f);
  return out;
}

std::array<std::int16_t, 64> fdct_quant(const std::array<float, 64>& block, const std::array<float, 64>& div) {
  float t[8][8];
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) t[c][r] = block[8 * r + c];
  return fdct_lanes(t, div);
}

void encode_block(BitWriter& w, const std::array<std::int16_t, 64>& c, std::int32_t& predictor, const HuffCodes& dc,
                  const HuffCodes& ac) {
  const std::int32_t diff = c[0] - predictor;
  predictor = c[0];
  const std::uint32_t dsize = bit_size(static_cast<std::uint32_t>(diff < 0 ? -diff : diff));
  w.write(dc[dsize].code, dc[dsize].length);
  if (dsize > 0) w.write(static_cast<std::uint32_t>(diff < 0 ? diff - 1 : diff), dsize);
  std::uint32_t run = 0;
  for (std::size_t pos = 1; pos < 64; ++pos) {
    const std::int32_t v = c[kZigzag[pos]];
    if (v == 0) {
      ++run;
      continue;
    }
    while (run >= 16) {
      w.write(ac[0xF0].code, ac[0xF0].length);
      run -= 16;
    }
    const std::uint32_t size = bit_size(static_cast<std::uint32_t>(v < 0 ? -v : v));
    const std::uint32_t symbol = run * 16 + size;
    w.write(ac[symbol].code, ac[symbol].length);
    w.write(static_cast<std::uint32_t>(v < 0 ? v - 1 : v), size);
    run = 0;
  }
  if (run > 0) w.write(ac[0].code, ac[0].length);
}

namespace {

// Coefficients: a quantised block as the entropy coder reads it: the DC
// coefficient, the low twelve bits of every coefficient in natural order
// (two's complement: from 8-bit samples the coefficients stay within
// +-2047, where these bits tell them apart), and the non-zero coefficients
// as bits in zigzag order.
struct Coefficients {
  alignas(32) std::uint16_t low[64];
  std::int32_t dc = 0;
  std::uint64_t zigzag = 0;
};

// kValueCodes[v & 0xFFF]: the coefficient v's size category (its bit
// count) plus its value bits (the low `size` bits of v, or of v - 1 when v
// is negative) times 16, as the entropy coder writes them.
constexpr std::array<std::uint16_t, 4096> value_codes() {
  std::array<std::uint16_t, 4096> out{};
  for (std::int32_t i = 0; i < 4096; ++i) {
    const std::int32_t v = i < 2048 ? i : i - 4096;
    const std::uint32_t magnitude = static_cast<std::uint32_t>(v < 0 ? -v : v);
    std::uint32_t size = 0;
    while (size < 32 && (magnitude >> size) != 0) ++size;
    const std::uint32_t bits = static_cast<std::uint32_t>(v < 0 ? v - 1 : v) & ((1u << size) - 1);
    out[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(bits << 4 | size);
  }
  return out;
}
constexpr auto kValueCodes = value_codes();

// transform_block: the transform and quantisation of fdct_lanes (the same
// values) of the 8 x 8 block whose rows start at src, `stride` floats
// apart, read and transposed in registers.
[[gnu::always_inline]] inline void transform_block(const float* src, std::size_t stride, const std::array<float, 64>& div,
                            Coefficients& out) {
#if defined(__SSE2__)
  V4 top[8], bottom[8];  // as in fdct_lanes
#pragma GCC unroll 2
  for (int rb = 0; rb < 8; rb += 4) {
    V4* half = rb == 0 ? top : bottom;
#pragma GCC unroll 2
    for (int cb = 0; cb < 8; cb += 4) {
      V4 a = load4(src + (rb + 0) * stride + cb), b = load4(src + (rb + 1) * stride + cb);
      V4 c = load4(src + (rb + 2) * stride + cb), d = load4(src + (rb + 3) * stride + cb);
      transpose4(a, b, c, d);
      half[cb + 0] = a;
      half[cb + 1] = b;
      half[cb + 2] = c;
      half[cb + 3] = d;
    }
  }
  V4 clo[8], chi[8];
  both_passes(top, bottom, clo, chi);
  const __m128 lo = _mm_set1_ps(-32768.0f), hi = _mm_set1_ps(32767.0f);
  const __m128 sign = _mm_set1_ps(-0.0f), under_half = _mm_set1_ps(kJustUnderHalf);
  auto quantize4 = [&](V4 t, const float* d) {
    __m128 x = _mm_mul_ps(reinterpret_cast<__m128>(t), _mm_loadu_ps(d));
    x = _mm_min_ps(_mm_max_ps(x, lo), hi);
    return _mm_cvttps_epi32(_mm_add_ps(x, _mm_or_ps(_mm_and_ps(x, sign), under_half)));
  };
  const __m128i zero = _mm_setzero_si128(), low_bits = _mm_set1_epi16(0xFFF);
  std::uint64_t natural = 0;
#pragma GCC unroll 4
  for (int v = 0; v < 8; v += 2) {
    const __m128i r0 = _mm_packs_epi32(quantize4(clo[v], div.data() + 8 * v), quantize4(chi[v], div.data() + 8 * v + 4));
    const __m128i r1 = _mm_packs_epi32(quantize4(clo[v + 1], div.data() + 8 * v + 8),
                                       quantize4(chi[v + 1], div.data() + 8 * v + 12));
    if (v == 0) out.dc = static_cast<std::int16_t>(_mm_cvtsi128_si32(r0));
    _mm_store_si128(reinterpret_cast<__m128i*>(out.low + 8 * v), _mm_and_si128(r0, low_bits));
    _mm_store_si128(reinterpret_cast<__m128i*>(out.low + 8 * v + 8), _mm_and_si128(r1, low_bits));
    const auto zeros = static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_packs_epi16(_mm_cmpeq_epi16(r0, zero), _mm_cmpeq_epi16(r1, zero))));
    natural |= static_cast<std::uint64_t>(~zeros & 0xFFFFu) << (8 * v);
  }
  out.zigzag = zigzag_mask(natural);
#else
  float t[8][8];
  load_transposed(src, stride, t);
  const auto c = fdct_lanes(t, div);
  std::uint64_t natural = 0;
  out.dc = c[0];
  for (int k = 0; k < 64; ++k) {
    out.low[k] = static_cast<std::uint16_t>(c[k] & 0xFFF);
    if (c[k] != 0) natural |= std::uint64_t{1} << k;
  }
  out.zigzag = zigzag_mask(natural);
#endif
}

// PackedCodes: a Huffman table as one word a symbol, its code times 2^8
// plus its length, for one load where the coder needs both.
using PackedCodes = std::array<std::uint32_t, 256>;

PackedCodes packed_codes(const HuffCodes& codes) {
  PackedCodes out{};
  for (std::size_t i = 0; i < 256; ++i) out[i] = std::uint32_t{codes[i].code} << 8 | codes[i].length;
  return out;
}

// AcCodes: an AC Huffman table as the block coder reads it. by_gap[16 g +
// s] is the code of the run of g - 1 zeros (g 1..16) and size s (0..11)
// with s value bits after it (as zeros), times 32, plus the length of
// both: one load and an or with the value bits make the whole write.
struct AcCodes {
  std::array<std::uint32_t, 17 * 16> by_gap{};
  std::uint32_t zrl_code = 0, zrl_length = 0, eob_code = 0, eob_length = 0;
};

AcCodes ac_codes(const HuffCodes& codes) {
  AcCodes out;
  for (std::uint32_t g = 1; g <= 16; ++g)
    for (std::uint32_t size = 0; size <= 11; ++size) {
      const HuffCode& h = codes[(g - 1) * 16 + size];
      out.by_gap[16 * g + size] = (std::uint32_t{h.code} << size) << 5 | (h.length + size);
    }
  out.zrl_code = codes[0xF0].code;
  out.zrl_length = codes[0xF0].length;
  out.eob_code = codes[0].code;
  out.eob_length = codes[0].length;
  return out;
}

// code_block is encode_block over PendingBits, walking only the non-zero
// coefficients (the same bits); `order` gives where each zigzag position's
// coefficient is held in Coefficients::low.
[[gnu::always_inline]] inline void code_block(PendingBits& w, const Coefficients& k, const std::uint8_t* order,
                                              std::int32_t& predictor, const PackedCodes& dc, const AcCodes& ac) {
  const std::int32_t diff = k.dc - predictor;
  predictor = k.dc;
  const std::uint32_t dsize = bit_size(static_cast<std::uint32_t>(diff < 0 ? -diff : diff));
  // A code and the value bits after it go out as one write (at most 27
  // bits): the same bits as two.
  const std::uint32_t dbits = static_cast<std::uint32_t>(diff < 0 ? diff - 1 : diff) & ((1u << dsize) - 1);
  w.write(((dc[dsize] >> 8) << dsize) | dbits, (dc[dsize] & 0xFF) + dsize);
  std::uint64_t mask = k.zigzag & ~std::uint64_t{1};
  std::uint32_t last = 0;
  while (mask != 0) {
    const auto pos = static_cast<std::uint32_t>(__builtin_ctzll(mask));
    mask &= mask - 1;
    std::uint32_t gap = pos - last;  // the zeros before it, plus one
    while (gap > 16) [[unlikely]] {
      w.write(ac.zrl_code, ac.zrl_length);
      gap -= 16;
    }
    const std::uint32_t value = kValueCodes[k.low[order[pos]]];
    const std::uint32_t h = ac.by_gap[16 * gap + (value & 15)];
    w.write((h >> 5) | (value >> 4), h & 31);
    last = pos;
  }
  if (last != 63) w.write(ac.eob_code, ac.eob_length);
}

// BlockCodes: what coding a block of one component takes, its DC
// predictor with it.
struct BlockCodes {
  const std::array<float, 64>* div;
  const PackedCodes* dc;
  const AcCodes* ac;
  std::int32_t* predictor;
};

// code_block_plain: the transform of the block at src (rows `stride`
// floats apart) on four lanes and its code.
void code_block_plain(FastWriter& fw, const float* src, std::size_t stride, const BlockCodes& c) {
  Coefficients k;
  transform_block(src, stride, *c.div, k);
  PendingBits w = fw.bits;
  code_block(w, k, kZigzagTable.data(), *c.predictor, *c.dc, *c.ac);
  fw.bits = w;
}

#if defined(__x86_64__)
// The same transform on eight lanes where the processor has AVX2: the
// lanes of one vector are the eight rows (then the eight columns) that the
// four-lane form takes in two halves, each lane going through the same
// operations in the same order, so the coefficients are the same.
#define OV_AVX2 __attribute__((target("avx2")))

OV_AVX2 [[gnu::always_inline]] inline void transpose8(__m256 (&r)[8]) {
  __m256 t[8], u[8];
#pragma GCC unroll 4
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
  }
#pragma GCC unroll 2
  for (int i = 0; i < 8; i += 4) {
    u[i + 0] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(1, 0, 1, 0));
    u[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(3, 2, 3, 2));
    u[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(1, 0, 1, 0));
    u[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(3, 2, 3, 2));
  }
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    r[i] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x20);
    r[i + 4] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x31);
  }
}

// The eight-lane transform leaves each pair of rows in the order
// _mm256_packs_epi32 gives: kWideOrder[p] is where the coefficient of
// zigzag position p is held; kWideFlags[h][g] are the byte shuffles that
// gather, from the g-th sixteen of the packed zero flags, those of zigzag
// positions 32 h .. 32 h + 31 (-1 where another sixteen holds them).
constexpr std::uint8_t wide_index(std::size_t natural) {
  const std::size_t v = natural / 8, u = natural % 8;
  return static_cast<std::uint8_t>(16 * (v / 2) + 8 * (u / 4) + 4 * (v % 2) + u % 4);
}
constexpr std::array<std::uint8_t, 64> wide_order() {
  std::array<std::uint8_t, 64> out{};
  for (std::size_t p = 0; p < 64; ++p) out[p] = wide_index(kZigzagTable[p]);
  return out;
}
constexpr auto kWideOrder = wide_order();
// flag_byte: where the zero flag of the coefficient held at i lies in the
// 64 flag bytes (two packs of two rows of held coefficients each).
constexpr std::size_t flag_byte(std::size_t i) {
  const std::size_t half = i / 32, j = i % 32;
  return 32 * half + 16 * ((j % 16) / 8) + 8 * (j / 16) + j % 8;
}
constexpr std::array<std::array<std::array<std::int8_t, 32>, 4>, 2> wide_flags() {
  std::array<std::array<std::array<std::int8_t, 32>, 4>, 2> out{};
  for (std::size_t p = 0; p < 64; ++p) {
    const std::size_t from = flag_byte(kWideOrder[p]);
    for (std::size_t g = 0; g < 4; ++g)
      out[p / 32][g][p % 32] = static_cast<std::int8_t>(from / 16 == g ? from % 16 : -1);
  }
  return out;
}
constexpr auto kWideFlags = wide_flags();

// OV_WIDE: the eight-lane block code also uses BMI2's shifts.
#define OV_WIDE __attribute__((target("avx2,bmi,bmi2")))

// code_block_wide: code_block_plain on eight lanes.
OV_WIDE void code_block_wide(FastWriter& fw, const float* src, std::size_t stride, const BlockCodes& c) {
  __m256 d[8];
#pragma GCC unroll 8
  for (int r = 0; r < 8; ++r) d[r] = _mm256_loadu_ps(src + r * stride);
  transpose8(d);  // d[k]: column k, lanes the rows
  aan(d);         // d[u]: output u of each row
  transpose8(d);  // d[r]: row r's outputs, lanes u
  aan(d);         // d[v]: output v, lanes u
  // No limit to 16 bits is needed here: from 8-bit samples the quantised
  // coefficients stay within +-2048, where the limit changes nothing.
  // Halves away from zero as trunc(x + copysign(kJustUnderHalf, x)).
  const __m256 sign = _mm256_set1_ps(-0.0f), under_half = _mm256_set1_ps(kJustUnderHalf);
  __m256i q[8];
#pragma GCC unroll 8
  for (int v = 0; v < 8; ++v) {
    const __m256 x = _mm256_mul_ps(d[v], _mm256_loadu_ps(c.div->data() + 8 * v));
    const __m256 nudge = _mm256_or_ps(_mm256_and_ps(x, sign), under_half);
    q[v] = _mm256_cvttps_epi32(_mm256_add_ps(x, nudge));
  }
  Coefficients k;
  k.dc = _mm256_cvtsi256_si32(q[0]);
  const __m256i zero = _mm256_setzero_si256(), low_bits = _mm256_set1_epi16(0xFFF);
  __m256i rows[4];
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    rows[i] = _mm256_packs_epi32(q[2 * i], q[2 * i + 1]);  // kept in this order (kWideOrder)
    _mm256_store_si256(reinterpret_cast<__m256i*>(k.low + 16 * i), _mm256_and_si256(rows[i], low_bits));
  }
  const __m256i f01 = _mm256_packs_epi16(_mm256_cmpeq_epi16(rows[0], zero), _mm256_cmpeq_epi16(rows[1], zero));
  const __m256i f23 = _mm256_packs_epi16(_mm256_cmpeq_epi16(rows[2], zero), _mm256_cmpeq_epi16(rows[3], zero));
  const __m256i sixteens[4] = {_mm256_permute2x128_si256(f01, f01, 0x00), _mm256_permute2x128_si256(f01, f01, 0x11),
                               _mm256_permute2x128_si256(f23, f23, 0x00), _mm256_permute2x128_si256(f23, f23, 0x11)};
  std::uint64_t zeros = 0;
#pragma GCC unroll 2
  for (int h = 0; h < 2; ++h) {
    __m256i z = _mm256_setzero_si256();
#pragma GCC unroll 4
    for (int g = 0; g < 4; ++g)
      z = _mm256_or_si256(z, _mm256_shuffle_epi8(sixteens[g], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(
                                                                  kWideFlags[h][g].data()))));
    zeros |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(z))) << (32 * h);
  }
  k.zigzag = ~zeros;
  PendingBits w = fw.bits;
  code_block(w, k, kWideOrder.data(), *c.predictor, *c.dc, *c.ac);
  fw.bits = w;
}

const bool kHasAvx2 =
    __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
std::atomic<bool> wide{true};
inline bool avx2() { return kHasAvx2 && wide.load(std::memory_order_relaxed); }
#endif

// wide_blocks: whether blocks are coded on eight lanes.
inline bool wide_blocks() {
#if defined(__x86_64__)
  return avx2();
#else
  return false;
#endif
}

// code_block_at: the block's transform and code, on eight lanes when
// `wide` (what wide_blocks() said).
inline void code_block_at(FastWriter& fw, const float* src, std::size_t stride, const BlockCodes& c, bool wide) {
#if defined(__x86_64__)
  if (wide) return code_block_wide(fw, src, stride, c);
#else
  (void)wide;
#endif
  code_block_plain(fw, src, stride, c);
}

// strip_mcus: the MCUs of a strip at most, 256 pixels wide: its floats
// (24 KiB) stay in the first-level cache while they are coded.
constexpr std::size_t strip_mcus(bool sub) { return sub ? 16 : 32; }

// Strip: the float planes of a run of MCUs in one row, made a pixel row at a time:
// luma rows (8, or 16 for 4:2:0) `lw` samples wide and 8 rows of each
// chroma plane `cwp` wide, both whole MCUs, the samples past the image
// repeating its last column and row as whole-image planes would.
struct Strip {
  std::size_t lw = 0, cwp = 0;
  std::vector<float> y, cb, cr;
  std::vector<float> rgb[2][3];  // two pixel rows as planar floats, lw wide

  Strip(std::size_t mcu_cols, bool sub) : lw(mcu_cols * (sub ? 16 : 8)), cwp(mcu_cols * 8) {
    y.resize(lw * (sub ? 16 : 8));
    cb.resize(cwp * 8);
    cr.resize(cwp * 8);
    for (auto& row : rgb)
      for (auto& plane : row) plane.resize(lw);
  }
};

// rgb_row hands the pixels of a row to `four` (x, r, g, b) four at a time
// as floats, as far as the vectors reach, and returns where they stopped.
template <class Four>
std::size_t rgb_row(const std::uint8_t* row, std::size_t width, std::size_t channels, Four&& four) {
  std::size_t x = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time become four vectors of floats, which are then
  // taken apart into the channels.
  const __m128i zero = _mm_setzero_si128();
  auto floats = [&](const std::uint8_t* p, V4 (&v)[4]) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i lo = _mm_unpacklo_epi8(bytes, zero), hi = _mm_unpackhi_epi8(bytes, zero);
    v[0] = reinterpret_cast<V4>(_mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero)));
    v[1] = reinterpret_cast<V4>(_mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero)));
    v[2] = reinterpret_cast<V4>(_mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero)));
    v[3] = reinterpret_cast<V4>(_mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero)));
  };
  if (channels == 3) {
    for (; x + 16 <= width; x += 16, row += 48) {
      V4 f[12];
      floats(row, *reinterpret_cast<V4(*)[4]>(f));
      floats(row + 16, *reinterpret_cast<V4(*)[4]>(f + 4));
      floats(row + 32, *reinterpret_cast<V4(*)[4]>(f + 8));
#pragma GCC unroll 4
      for (std::size_t q = 0; q < 4; ++q) {  // (r g b r) (g b r g) (b r g b)
        const V4 v0 = f[3 * q], v1 = f[3 * q + 1], v2 = f[3 * q + 2];
        four(x + 4 * q, __builtin_shuffle(__builtin_shuffle(v0, v1, I4{0, 3, 6, 7}), v2, I4{0, 1, 2, 5}),
             __builtin_shuffle(__builtin_shuffle(v0, v1, I4{1, 4, 7, 0}), v2, I4{0, 1, 2, 6}),
             __builtin_shuffle(__builtin_shuffle(v0, v1, I4{2, 5, 0, 0}), v2, I4{0, 1, 4, 7}));
      }
    }
  } else if (channels == 4) {
    for (; x + 4 <= width; x += 4, row += 16) {
      V4 f[4];
      floats(row, f);
      transpose4(f[0], f[1], f[2], f[3]);
      four(x, f[0], f[1], f[2]);
    }
  }
#else
  (void)row;
  (void)channels;
  (void)four;
#endif
  return x;
}

// planar_row: a row of pixels as three float rows of n samples.
void planar_row(const std::uint8_t* row, std::size_t width, std::size_t channels, std::size_t n,
                std::vector<float> (&out)[3]) {
  float *r = out[0].data(), *g = out[1].data(), *b = out[2].data();
  std::size_t x = rgb_row(row, width, channels, [&](std::size_t i, V4 vr, V4 vg, V4 vb) {
    store4(r + i, vr);
    store4(g + i, vg);
    store4(b + i, vb);
  });
  for (row += x * channels; x < width; ++x, row += channels) {
    r[x] = row[0];
    g[x] = row[1];
    b[x] = row[2];
  }
  for (std::size_t x = width; x < n; ++x) {
    r[x] = r[width - 1];
    g[x] = g[width - 1];
    b[x] = b[width - 1];
  }
}

// The conversion, on vectors and on single samples alike.
template <class T>
inline T luma(T r, T g, T b) {
  return 0.114f * b + (0.587f * g + 0.299f * r) - 128.0f;
}
template <class T>
inline T blue_difference(T r, T g, T b) {
  return (-0.331264f * g + -0.168736f * r) + 0.5f * b;
}
template <class T>
inline T red_difference(T r, T g, T b) {
  return (-0.418688f * g + 0.5f * r) + -0.081312f * b;
}
inline V4 luma4(V4 r, V4 g, V4 b) { return luma(r, g, b); }
inline V4 cb4(V4 r, V4 g, V4 b) { return blue_difference(r, g, b); }
inline V4 cr4(V4 r, V4 g, V4 b) { return red_difference(r, g, b); }

#if defined(__x86_64__)
// kChannelBytes[c]: the byte shuffle that takes channel c of four RGB
// pixels (the first twelve bytes of each half of a vector) to the low
// bytes of four 32-bit lanes, the rest zeroed.
constexpr std::array<std::array<std::int8_t, 32>, 3> channel_bytes() {
  std::array<std::array<std::int8_t, 32>, 3> out{};
  for (int c = 0; c < 3; ++c)
    for (int b = 0; b < 32; ++b) out[c][b] = static_cast<std::int8_t>(b % 4 == 0 ? 3 * ((b % 16) / 4) + c : -1);
  return out;
}
constexpr auto kChannelBytes = channel_bytes();

// The conversion on eight lanes (the same expressions).
OV_AVX2 [[gnu::always_inline]] inline __m256 luma(__m256 r, __m256 g, __m256 b) {
  return 0.114f * b + (0.587f * g + 0.299f * r) - 128.0f;
}
OV_AVX2 [[gnu::always_inline]] inline __m256 blue_difference(__m256 r, __m256 g, __m256 b) {
  return (-0.331264f * g + -0.168736f * r) + 0.5f * b;
}
OV_AVX2 [[gnu::always_inline]] inline __m256 red_difference(__m256 r, __m256 g, __m256 b) {
  return (-0.418688f * g + 0.5f * r) + -0.081312f * b;
}

// pixels16: sixteen RGB pixels as floats, channel c of pixels 8 h .. 8 h + 7
// in f[h][c]. Each half of the 48 bytes is read as 32 (no further) and its
// 32-bit words moved so that each half of the vector holds four pixels.
OV_AVX2 [[gnu::always_inline]] inline void pixels16(const std::uint8_t* p, __m256 (&f)[2][3]) {
  const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 16));
  const __m256i halves[2] = {_mm256_permutevar8x32_epi32(first, _mm256_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6)),
                             _mm256_permutevar8x32_epi32(second, _mm256_setr_epi32(2, 3, 4, 5, 5, 6, 7, 7))};
#pragma GCC unroll 2
  for (int h = 0; h < 2; ++h)
#pragma GCC unroll 3
    for (int c = 0; c < 3; ++c)
      f[h][c] = _mm256_cvtepi32_ps(_mm256_shuffle_epi8(
          halves[h], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kChannelBytes[c].data()))));
}

// ycc_row_avx2: ycc_row for RGB on eight lanes, sixteen pixels at a time,
// as far as whole sixteens reach; returns where it stopped.
OV_AVX2 std::size_t ycc_row_avx2(const std::uint8_t* row, std::size_t width, float* y, float* cb, float* cr) {
  std::size_t x = 0;
  for (; x + 16 <= width; x += 16, row += 48) {
    __m256 f[2][3];
    pixels16(row, f);
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
      const __m256 r = f[h][0], g = f[h][1], b = f[h][2];
      _mm256_storeu_ps(y + x + 8 * h, luma(r, g, b));
      _mm256_storeu_ps(cb + x + 8 * h, blue_difference(r, g, b));
      _mm256_storeu_ps(cr + x + 8 * h, red_difference(r, g, b));
    }
  }
  return x;
}

// subsampled_rows_avx2: the luma of two RGB rows and the chroma of their
// 2 x 2 means, sixteen pixels at a time, as far as whole sixteens reach;
// returns where it stopped. Sums of 8-bit samples are exact in floats in
// any order, so the means are those of mean4.
OV_AVX2 std::size_t subsampled_rows_avx2(const std::uint8_t* row0, const std::uint8_t* row1, std::size_t width,
                                         float* y0, float* y1, float* cb, float* cr) {
  const __m256 quarter = _mm256_set1_ps(0.25f);
  std::size_t x = 0;
  for (; x + 16 <= width; x += 16, row0 += 48, row1 += 48) {
    __m256 a[2][3], b[2][3];
    pixels16(row0, a);
    pixels16(row1, b);
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
      _mm256_storeu_ps(y0 + x + 8 * h, luma(a[h][0], a[h][1], a[h][2]));
      _mm256_storeu_ps(y1 + x + 8 * h, luma(b[h][0], b[h][1], b[h][2]));
    }
    __m256 m[3];
#pragma GCC unroll 3
    for (int c = 0; c < 3; ++c) {
      // Column sums of pixels 0..7 and 8..15, then the sums of neighbours.
      const __m256 s0 = _mm256_add_ps(a[0][c], b[0][c]), s1 = _mm256_add_ps(a[1][c], b[1][c]);
      const __m256 pairs = _mm256_add_ps(_mm256_shuffle_ps(s0, s1, _MM_SHUFFLE(2, 0, 2, 0)),
                                         _mm256_shuffle_ps(s0, s1, _MM_SHUFFLE(3, 1, 3, 1)));
      m[c] = _mm256_mul_ps(_mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(pairs), 0xD8)), quarter);
    }
    _mm256_storeu_ps(cb + x / 2, blue_difference(m[0], m[1], m[2]));
    _mm256_storeu_ps(cr + x / 2, red_difference(m[0], m[1], m[2]));
  }
  return x;
}
#endif

// ycc_row: a row of pixels straight to n samples of Y, Cb and Cr (the
// values planar_row, luma_row and chroma_row give).
void ycc_row(const std::uint8_t* row, std::size_t width, std::size_t channels, std::size_t n, float* y, float* cb,
             float* cr) {
  auto four = [&](std::size_t i, V4 r, V4 g, V4 b) {
    store4(y + i, luma4(r, g, b));
    store4(cb + i, cb4(r, g, b));
    store4(cr + i, cr4(r, g, b));
  };
#if defined(__x86_64__)
  std::size_t x = avx2() && channels == 3 ? ycc_row_avx2(row, width, y, cb, cr) : rgb_row(row, width, channels, four);
#else
  std::size_t x = rgb_row(row, width, channels, four);
#endif
  for (row += x * channels; x < width; ++x, row += channels) {
    const float r = row[0], g = row[1], b = row[2];
    y[x] = luma(r, g, b);
    cb[x] = blue_difference(r, g, b);
    cr[x] = red_difference(r, g, b);
  }
  for (std::size_t x = width; x < n; ++x) {
    y[x] = y[width - 1];
    cb[x] = cb[width - 1];
    cr[x] = cr[width - 1];
  }
}
// luma_row: n (a multiple of 4) luma samples of a planar row.
void luma_row(const std::vector<float> (&p)[3], std::size_t n, float* y) {
  for (std::size_t x = 0; x < n; x += 4) store4(y + x, luma4(load4(&p[0][x]), load4(&p[1][x]), load4(&p[2][x])));
}

// mean4: the means of the 2 x 2 pixels under chroma samples i..i+3 of one
// channel, from its two planar rows (((a + b) + c) + d) * 0.25.
inline V4 mean4(const float* row0, const float* row1, std::size_t i) {
  const V4 a0 = load4(row0 + 2 * i), a1 = load4(row0 + 2 * i + 4);
  const V4 b0 = load4(row1 + 2 * i), b1 = load4(row1 + 2 * i + 4);
  const I4 even{0, 2, 4, 6}, odd{1, 3, 5, 7};
  return (((__builtin_shuffle(a0, a1, even) + __builtin_shuffle(a0, a1, odd)) + __builtin_shuffle(b0, b1, even)) +
          __builtin_shuffle(b0, b1, odd)) *
         0.25f;
}

// fill_strip converts MCU row `my` of the pixels: of the `width` columns
// from byte x0 of each row (`image_row(y)` gives row y, clamped into the
// image), `mcus` MCUs (at most as many as the strip is wide), the columns
// past `width` repeating the last.
template <class Row>
void fill_strip(Strip& s, const Row& image_row, std::size_t x0, std::size_t width, std::size_t height,
                std::size_t channels, bool sub, std::size_t my, std::size_t mcus) {
  // The samples of a row that the MCUs take (the rows are s.lw and s.cwp apart).
  const std::size_t lw = mcus * (sub ? 16 : 8), cwp = mcus * 8;
  // The pixels of row y (clamped into the image) from byte x0 on.
  auto at = [&](std::size_t y) { return image_row(y) + x0; };
  auto pixel_row = [&](std::size_t y, std::vector<float> (&out)[3]) { planar_row(at(y), width, channels, lw, out); };
  if (!sub) {
    for (std::size_t r = 0; r < 8; ++r)
      ycc_row(at(8 * my + r), width, channels, lw, s.y.data() + r * s.lw,
              s.cb.data() + r * s.cwp, s.cr.data() + r * s.cwp);
    return;
  }
  const std::size_t cw = (width + 1) / 2, ch = (height + 1) / 2;
#if defined(__x86_64__)
  if (avx2() && channels == 3) {
    for (std::size_t j = 0; j < 8; ++j) {
      const std::uint8_t* row0 = at(16 * my + 2 * j);
      const std::uint8_t* row1 = at(16 * my + 2 * j + 1);
      float* y0 = s.y.data() + 2 * j * s.lw;
      float* y1 = y0 + s.lw;
      float* cb = s.cb.data() + j * s.cwp;
      float* cr = s.cr.data() + j * s.cwp;
      const std::size_t x0 = subsampled_rows_avx2(row0, row1, width, y0, y1, cb, cr);
      for (std::size_t x = x0; x < width; ++x) {
        y0[x] = luma<float>(row0[3 * x], row0[3 * x + 1], row0[3 * x + 2]);
        y1[x] = luma<float>(row1[3 * x], row1[3 * x + 1], row1[3 * x + 2]);
      }
      for (std::size_t x = width; x < lw; ++x) {
        y0[x] = y0[width - 1];
        y1[x] = y1[width - 1];
      }
      if (8 * my + j >= ch) {  // below the last chroma row: repeat it
        std::memcpy(cb, cb - s.cwp, cwp * sizeof(float));
        std::memcpy(cr, cr - s.cwp, cwp * sizeof(float));
        continue;
      }
      for (std::size_t i = x0 / 2; i < cw; ++i) {
        const std::size_t c0 = 3 * (2 * i), c1 = 3 * std::min(2 * i + 1, width - 1);
        float m[3];
        for (std::size_t k = 0; k < 3; ++k)
          m[k] = (((static_cast<float>(row0[c0 + k]) + static_cast<float>(row0[c1 + k])) +
                   static_cast<float>(row1[c0 + k])) +
                  static_cast<float>(row1[c1 + k])) *
                 0.25f;
        cb[i] = blue_difference(m[0], m[1], m[2]);
        cr[i] = red_difference(m[0], m[1], m[2]);
      }
      for (std::size_t i = cw; i < cwp; ++i) {  // past the last chroma column: repeat it
        cb[i] = cb[cw - 1];
        cr[i] = cr[cw - 1];
      }
    }
    return;
  }
#endif
  for (std::size_t j = 0; j < 8; ++j) {
    pixel_row(16 * my + 2 * j, s.rgb[0]);
    pixel_row(16 * my + 2 * j + 1, s.rgb[1]);
    luma_row(s.rgb[0], lw, s.y.data() + 2 * j * s.lw);
    luma_row(s.rgb[1], lw, s.y.data() + (2 * j + 1) * s.lw);
    float* cb = s.cb.data() + j * s.cwp;
    float* cr = s.cr.data() + j * s.cwp;
    if (8 * my + j >= ch) {  // below the last chroma row: repeat it
      std::memcpy(cb, cb - s.cwp, cwp * sizeof(float));
      std::memcpy(cr, cr - s.cwp, cwp * sizeof(float));
      continue;
    }
    const auto& p0 = s.rgb[0];
    const auto& p1 = s.rgb[1];
    for (std::size_t i = 0; i < cwp; i += 4) {
      const V4 r = mean4(p0[0].data(), p1[0].data(), i), g = mean4(p0[1].data(), p1[1].data(), i);
      const V4 b = mean4(p0[2].data(), p1[2].data(), i);
      store4(cb + i, cb4(r, g, b));
      store4(cr + i, cr4(r, g, b));
    }
    for (std::size_t i = cw; i < cwp; ++i) {  // past the last chroma column: repeat it
      cb[i] = cb[cw - 1];
      cr[i] = cr[cw - 1];
    }
  }
}

}  // namespace

bool use_wide_vectors(bool on) {
#if defined(__x86_64__)
  wide.store(on);
  return kHasAvx2 && on;
#else
  (void)on;
  return false;
#endif
}

void dht(std::vector<std::uint8_t>& out, std::uint8_t class_and_id, std::span<const std::uint8_t, 16> counts,
         std::span<const std::uint8_t> values) {
  out.push_back(0xFF);
  out.push_back(0xC4);
  put16(out, values.size() + 19);
  out.push_back(class_and_id);
  out.insert(out.end(), counts.begin(), counts.end());
  out.insert(out.end(), values.begin(), values.end());
}

Layout layout(std::size_t width, std::size_t height, bool subsampled) {
  Layout l;
  const std::size_t mcu = subsampled ? 16 : 8;
  l.mcu_cols = (width + mcu - 1) / mcu;
  l.mcu_rows = (height + mcu - 1) / mcu;
  const std::size_t t = l.mcu_rows / 64;
  const std::size_t cap = std::max<std::size_t>(65535 / std::max<std::size_t>(l.mcu_cols, 1), 1);
  l.rows_per_band = t > 0 ? std::min(t, cap) : 1;
  l.bands = (l.mcu_rows + l.rows_per_band - 1) / l.rows_per_band;
  l.restart_interval = std::min<std::size_t>(l.mcu_cols * l.rows_per_band, 65535);
  return l;
}

// ---- the encoder

// Tables: the fixed tables of one quality.
struct StripEncoder::Tables {
  std::array<std::uint16_t, 64> q0, q1;
  std::array<float, 64> div0, div1;
  HuffCodes dc0, ac0, dc1, ac1;
  PackedCodes pdc0;
  AcCodes pac0;
  PackedCodes pdc1;
  AcCodes pac1;
  explicit Tables(unsigned quality)
      : q0(quant_table(kLumaBase, quality)),
        q1(quant_table(kChromaBase, quality)),
        div0(divisors(q0)),
        div1(divisors(q1)),
        dc0(derive_codes(kDcLumaCounts, kDcValues)),
        ac0(derive_codes(kAcLumaCounts, kAcLumaValues)),
        dc1(derive_codes(kDcChromaCounts, kDcValues)),
        ac1(derive_codes(kAcChromaCounts, kAcChromaValues)),
        pdc0(packed_codes(dc0)),
        pac0(ac_codes(ac0)),
        pdc1(packed_codes(dc1)),
        pac1(ac_codes(ac1)) {}
};

StripEncoder::StripEncoder(std::size_t width, std::size_t height, std::size_t channels, unsigned quality,
                           unsigned chroma)
    : width_(width),
      height_(height),
      channels_(channels),
      grey_(channels == 1),
      sub_(channels != 1 && chroma != 0),
      layout_(layout(width, height, sub_)),
      tables_(std::make_unique<Tables>(quality)),
      bands_(layout_.bands) {}

StripEncoder::~StripEncoder() = default;
StripEncoder::StripEncoder(StripEncoder&&) noexcept = default;

std::size_t StripEncoder::band_rows() const { return layout_.rows_per_band * (sub_ ? 16 : 8); }

bool StripEncoder::add(std::span<const std::uint8_t> pixels, std::size_t rows) {
  const std::size_t y0 = next_row_;
  const std::size_t stride = width_ * channels_;
  if (rows == 0 || y0 + rows > height_ || pixels.size() < rows * stride) return false;
  // Whole bands only, but for the last strip.
  if (y0 + rows < height_ && rows % band_rows() != 0) return false;
  const std::size_t first_band = y0 / band_rows();
  const std::size_t end_band = y0 + rows == height_ ? layout_.bands : (y0 + rows) / band_rows();
  base::parallel_for(end_band - first_band, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = first_band + begin; k < first_band + end; ++k) code_band(k, pixels.data(), y0);
  });
  next_row_ = y0 + rows;
  return true;
}

bool StripEncoder::add_band(std::size_t band, std::span<const std::uint8_t> pixels) {
  if (band >= layout_.bands || !bands_[band].empty()) return false;
  const std::size_t y0 = band * band_rows();
  const std::size_t rows = std::min(band_rows(), height_ - y0);
  if (pixels.size() < rows * width_ * channels_) return false;
  code_band(band, pixels.data(), y0);
  return true;
}

bool StripEncoder::complete() const {
  return std::none_of(bands_.begin(), bands_.end(), [](const BandBytes& b) { return b.empty(); });
}

void StripEncoder::code_band(std::size_t k, const std::uint8_t* strip, std::size_t y0) {
  const std::size_t stride = width_ * channels_;
  const Layout& l = layout_;
  const Tables& t = *tables_;
  const bool grey = grey_, sub = sub_;
  const std::size_t width = width_, height = height_, channels = channels_;
  // row: the pixels of image row y (clamped into the image), held in the strip.
  auto row = [&](std::size_t y) { return strip + (std::min(y, height - 1) - y0) * stride; };

  // The band converts its pixels an MCU row at a time into a Strip: a
  // block's sample at (x, y) is the plane value of the pixel (or, for 4:2:0
  // chroma, of the 2 x 2 pixel mean) at x and y clamped into the image,
  // which is what whole-image planes with repeated edges would hold.
  alignas(16) float grey_block[64];
  std::optional<Strip> buffer;
  const std::size_t run = strip_mcus(sub);
  if (!grey) buffer.emplace(std::min(l.mcu_cols, run), sub);
  const std::size_t first = k * l.rows_per_band;
  const std::size_t last = std::min(first + l.rows_per_band, l.mcu_rows);
  BandBytes coded = KeptBands::shared().take();
  FastWriter w(coded, l.mcu_cols * (last - first) * (sub ? 6 : 3) * 24 + 4096);
  std::int32_t py = 0, pcb = 0, pcr = 0;
  const BlockCodes luma{&t.div0, &t.pdc0, &t.pac0, &py};
  const BlockCodes blue{&t.div1, &t.pdc1, &t.pac1, &pcb}, red{&t.div1, &t.pdc1, &t.pac1, &pcr};
  const bool wide = wide_blocks();
  for (std::size_t my = first; my < last; ++my) {
    if (grey) {
      for (std::size_t mx = 0; mx < l.mcu_cols; ++mx) {
        w.room(4096);
        for (std::size_t r = 0; r < 8; ++r) {
          const std::uint8_t* line = row(8 * my + r);
          for (std::size_t c = 0; c < 8; ++c)
            grey_block[8 * r + c] = static_cast<float>(line[std::min(8 * mx + c, width - 1)]) - 128.0f;
        }
        code_block_at(w, grey_block, 8, luma, wide);
      }
      continue;
    }
    // A strip is a run of `run` MCUs: converted and coded while
    // its floats are still in the first-level cache.
    Strip& s = *buffer;
    const std::size_t mcu_px = sub ? 16 : 8;
    for (std::size_t m0 = 0; m0 < l.mcu_cols; m0 += run) {
      const std::size_t m1 = std::min(m0 + run, l.mcu_cols);
      const std::size_t x0 = m0 * mcu_px;
      fill_strip(s, row, x0 * channels, std::min(width - x0, s.lw), height, channels, sub, my, m1 - m0);
      for (std::size_t mx = 0; mx < m1 - m0; ++mx) {
        w.room(4096);
        if (sub) {
          for (std::size_t q = 0; q < 4; ++q) {
            code_block_at(w, s.y.data() + 8 * (q / 2) * s.lw + 16 * mx + 8 * (q % 2), s.lw, luma, wide);
          }
        } else {
          code_block_at(w, s.y.data() + 8 * mx, s.lw, luma, wide);
        }
        code_block_at(w, s.cb.data() + 8 * mx, s.cwp, blue, wide);
        code_block_at(w, s.cr.data() + 8 * mx, s.cwp, red, wide);
      }
    }
  }
  w.finish();
  bands_[k] = std::move(coded);
}

std::vector<std::uint8_t> StripEncoder::finish(std::span<const Segment> segments) && {
  const Tables& t = *tables_;
  const bool grey = grey_;
  std::size_t total = 0;
  for (const auto& b : bands_) total += b.size() + 2;
  std::vector<std::uint8_t> out;
  out.reserve(total + 4096);
  out.insert(out.end(), {0xFF, 0xD8});
  const bool app0 = std::any_of(segments.begin(), segments.end(), [](const Segment& s) { return s.first == 0xE0; });
  if (!app0) out.insert(out.end(), {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x02, 0x00, 0x00, 0x01,
                                    0x00, 0x01, 0x00, 0x00});
  for (const auto& [marker, payload] : segments) {
    out.push_back(0xFF);
    out.push_back(marker);
    put16(out, payload.size() + 2);
    out.insert(out.end(), payload.begin(), payload.end());
  }
  auto dqt = [&](std::uint8_t id, const std::array<std::uint16_t, 64>& q) {
    out.insert(out.end(), {0xFF, 0xDB, 0x00, 0x43, id});
    for (std::size_t i = 0; i < 64; ++i) out.push_back(static_cast<std::uint8_t>(q[kZigzag[i]]));
  };
  dqt(0, t.q0);
  if (!grey) dqt(1, t.q1);
  out.insert(out.end(), {0xFF, 0xC0});
  put16(out, grey ? 11 : 17);
  out.push_back(8);
  put16(out, height_);
  put16(out, width_);
  const std::size_t h_factor = sub_ ? 2 : 1;  // and the vertical factor
  if (grey) {
    out.insert(out.end(), {1, 1, 0x11, 0});
  } else {
    out.insert(out.end(), {3, 1, static_cast<std::uint8_t>(h_factor * 16 + h_factor), 0, 2, 0x11, 1, 3, 0x11, 1});
  }
  dht(out, 0x00, kDcLumaCounts, kDcValues);
  dht(out, 0x10, kAcLumaCounts, kAcLumaValues);
  if (!grey) {
    dht(out, 0x01, kDcChromaCounts, kDcValues);
    dht(out, 0x11, kAcChromaCounts, kAcChromaValues);
  }
  if (layout_.bands > 1) {
    out.insert(out.end(), {0xFF, 0xDD, 0x00, 0x04});
    put16(out, layout_.restart_interval);
  }
  if (grey) {
    out.insert(out.end(), {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00});
  } else {
    out.insert(out.end(), {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00});
  }
  for (std::size_t k = 0; k < bands_.size(); ++k) {
    if (k > 0) {
      out.push_back(0xFF);
      out.push_back(static_cast<std::uint8_t>(0xD0 + ((k - 1) % 8)));
    }
    out.insert(out.end(), bands_[k].begin(), bands_[k].end());
    KeptBands::shared().give(std::move(bands_[k]));
    bands_[k] = {};
  }
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

std::vector<std::uint8_t> encode(std::span<const std::uint8_t> pixels, std::size_t width, std::size_t height,
                                 std::size_t channels, unsigned quality, unsigned chroma,
                                 std::span<const Segment> segments) {
  StripEncoder encoder(width, height, channels, quality, chroma);
  static_cast<void>(encoder.add(pixels, height));  // the callers guarantee the pixels
  return std::move(encoder).finish(segments);
}

}  // namespace codecs::jpeg_par
