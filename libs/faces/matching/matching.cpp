#include "faces/matching/matching.hpp"

#include <unicode/unistr.h>
#include <unicode/locid.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "base/panic.hpp"
#include "base/parallel.hpp"
#include "base/simd.hpp"

namespace faces::matching {

float dot(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  // One running sum in index order (the build forbids reassociation and
  // contraction), so a score is the same on every machine.
  float s = -0.0f;
  for (std::size_t i = 0; i < n; ++i) s = s + a[i] * b[i];
  return s;
}

namespace {

std::string fold(std::string_view name) {
  // ASCII lower-cases to itself with A–Z mapped; the rest goes to ICU.
  if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(name);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Group: one name's references: how many, and their best two scores as a
// stable descending sort would put them first (a later equal score never
// goes before an earlier one).
struct Group {
  std::string_view name;  // as written on its first reference
  std::size_t count = 0;
  float best = 0.0f, second = 0.0f;
  void add(float s) {
    if (count == 0 || s > best) {
      second = best;
      best = s;
    } else if (count == 1 || s > second) {
      second = s;
    }
    ++count;
  }
};

// Sixteen references of the query's length are scored at a time; each
// lane of a sum follows one reference and adds its products in index order
// from negative zero (a multiply, then an add, never fused), so every score
// is the plain loop's bit for bit. The rows are read once, in order, with
// the next block's rows fetched ahead: the loop runs at about the memory's
// speed.
//
// sixteen_base: four positions of four references loaded at a time and
// turned so that one lane follows one reference.
void sixteen_base(const float* query, std::size_t n, const float* const* row, const float* const* next, float* out) {
  using f4 = float __attribute__((vector_size(16)));
  constexpr std::size_t kGroups = 4;
  const auto load = [](const float* p) {
    f4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  const std::size_t n4 = n / 4 * 4;
  f4 acc[kGroups];
  for (f4& a : acc) a = f4{-0.0f, -0.0f, -0.0f, -0.0f};
  for (std::size_t i = 0; i < n4; i += 4) {
    if (next != nullptr && i % 16 == 0)
      for (std::size_t k = 0; k < 16; ++k) __builtin_prefetch(next[k] + i);
    for (std::size_t g = 0; g < kGroups; ++g) {
      const f4 r0 = load(row[4 * g] + i), r1 = load(row[4 * g + 1] + i);
      const f4 r2 = load(row[4 * g + 2] + i), r3 = load(row[4 * g + 3] + i);
      const f4 t0 = __builtin_shufflevector(r0, r1, 0, 4, 1, 5), t1 = __builtin_shufflevector(r2, r3, 0, 4, 1, 5);
      const f4 t2 = __builtin_shufflevector(r0, r1, 2, 6, 3, 7), t3 = __builtin_shufflevector(r2, r3, 2, 6, 3, 7);
      const f4 q0 = query[i] - f4{}, q1 = query[i + 1] - f4{}, q2 = query[i + 2] - f4{}, q3 = query[i + 3] - f4{};
      f4 a = acc[g];
      a = a + q0 * __builtin_shufflevector(t0, t1, 0, 1, 4, 5);
      a = a + q1 * __builtin_shufflevector(t0, t1, 2, 3, 6, 7);
      a = a + q2 * __builtin_shufflevector(t2, t3, 0, 1, 4, 5);
      a = a + q3 * __builtin_shufflevector(t2, t3, 2, 3, 6, 7);
      acc[g] = a;
    }
  }
  for (std::size_t k = 0; k < 16; ++k) {
    float s = acc[k / 4][k % 4];
    for (std::size_t i = n4; i < n; ++i) s = s + query[i] * row[k][i];
    out[k] = s;
  }
}

#if defined(__x86_64__)
// sixteen_avx2: eight positions of eight references loaded at a time and
// turned (eight by eight) so that one lane follows one reference.
__attribute__((target("avx2,fma"))) void sixteen_avx2(const float* query, std::size_t n, const float* const* row,
                                                       const float* const* next, float* out) {
  const std::size_t n8 = n / 8 * 8;
  __m256 acc[2] = {_mm256_set1_ps(-0.0f), _mm256_set1_ps(-0.0f)};
  for (std::size_t i = 0; i < n8; i += 8) {
    if (next != nullptr && i % 16 == 0)
      for (std::size_t k = 0; k < 16; ++k) _mm_prefetch(reinterpret_cast<const char*>(next[k] + i), _MM_HINT_T0);
    for (std::size_t g = 0; g < 2; ++g) {
      const float* const* r = row + 8 * g;
      __m256 t[8], u[8];
      for (std::size_t k = 0; k < 8; k += 2) {
        const __m256 a = _mm256_loadu_ps(r[k] + i), b = _mm256_loadu_ps(r[k + 1] + i);
        t[k] = _mm256_unpacklo_ps(a, b);
        t[k + 1] = _mm256_unpackhi_ps(a, b);
      }
      for (std::size_t h = 0; h < 8; h += 4) {
        u[h] = _mm256_shuffle_ps(t[h], t[h + 2], _MM_SHUFFLE(1, 0, 1, 0));
        u[h + 1] = _mm256_shuffle_ps(t[h], t[h + 2], _MM_SHUFFLE(3, 2, 3, 2));
        u[h + 2] = _mm256_shuffle_ps(t[h + 1], t[h + 3], _MM_SHUFFLE(1, 0, 1, 0));
        u[h + 3] = _mm256_shuffle_ps(t[h + 1], t[h + 3], _MM_SHUFFLE(3, 2, 3, 2));
      }
      // Position j of the eight rows: the low halves hold 0 to 3, the
      // high halves 4 to 7.
      __m256 a = acc[g];
      for (std::size_t j = 0; j < 4; ++j)
        a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_broadcast_ss(query + i + j), _mm256_permute2f128_ps(u[j], u[j + 4], 0x20)));
      for (std::size_t j = 0; j < 4; ++j)
        a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_broadcast_ss(query + i + 4 + j),
                                           _mm256_permute2f128_ps(u[j], u[j + 4], 0x31)));
      acc[g] = a;
    }
  }
  alignas(32) float sums[16];
  _mm256_store_ps(sums, acc[0]);
  _mm256_store_ps(sums + 8, acc[1]);
  for (std::size_t k = 0; k < 16; ++k) {
    float s = sums[k];
    for (std::size_t i = n8; i < n; ++i) s = s + query[i] * row[k][i];
    out[k] = s;
  }
}
#endif

// scores_of: every reference's dot product with the query, sixteen at a
// time in the widest form the processor offers.
void scores_of(std::span<const float> query, std::span<const Reference> references, std::vector<float>& scores) {
  scores.resize(references.size());
  if (query.empty()) {
    for (float& s : scores) s = -0.0f;
    return;
  }
  constexpr std::size_t kBlock = 16;
  auto sixteen = sixteen_base;
#if defined(__x86_64__)
  if (base::simd::form() != base::simd::Form::Scalar) sixteen = sixteen_avx2;
#endif
  const std::size_t n = query.size();
  // Blocks of sixteen references side by side on the pool, at least 64
  // blocks (a megabyte or more of 512-value vectors) to a thread: the
  // loop runs at the memory's speed, and several cores read more of it
  // than one. Each block writes its own scores.
  const std::size_t blocks = references.size() / kBlock;
  base::parallel_for(blocks, 64, [&](std::size_t from, std::size_t to) {
    for (std::size_t b = from; b < to; ++b) {
      const std::size_t r = b * kBlock;
      const float* row[kBlock];
      bool same = true;
      for (std::size_t k = 0; k < kBlock; ++k) {
        same = same && references[r + k].vector.size() == n;
        row[k] = references[r + k].vector.data();
      }
      if (!same) {
        for (std::size_t k = 0; k < kBlock; ++k) scores[r + k] = dot(query, references[r + k].vector);
        continue;
      }
      const float* next[kBlock] = {};
      const bool ahead = b + 1 < to;
      for (std::size_t k = 0; ahead && k < kBlock; ++k) next[k] = references[r + kBlock + k].vector.data();
      sixteen(query.data(), n, row, ahead ? next : nullptr, scores.data() + r);
    }
  });
  for (std::size_t r = blocks * kBlock; r < references.size(); ++r) scores[r] = dot(query, references[r].vector);
}

// A group's score (the mean of its name's best two) and its order: best
// first, names breaking ties.
struct Entry {
  std::string_view name;
  std::size_t count;
  float score;
};

Entry entry_of(const Group& g) {
  // Halving is exact as a product by one half: the quotient by 2, bit for
  // bit, without a division's wait.
  return {g.name, g.count, g.count >= 2 ? (g.best + g.second) * 0.5f : g.best};
}

bool before(const Entry& a, const Entry& b) {
  if (a.score > b.score) return true;
  if (b.score > a.score) return false;
  return a.name < b.name;
}

// TopFew: the first `keep` (1 to 8) of the entries offered, in one pass,
// each entry placed among the best so far. Scores are finite and names
// differ, so the order is total: the same first entries as the stable sort
// of them all.
struct TopFew {
  std::array<Entry, 8> top;
  std::size_t held = 0, keep;
  explicit TopFew(std::size_t k) : keep(k) {}
  void offer(const Entry& e) {
    if (held == keep && !before(e, top[held - 1])) return;
    std::size_t at = held < keep ? held++ : keep - 1;
    for (; at > 0 && before(e, top[at - 1]); --at) top[at] = top[at - 1];
    top[at] = e;
  }
  std::vector<Ranked> ranked() const {
    std::vector<Ranked> out;
    out.reserve(held);
    for (std::size_t i = 0; i < held; ++i) out.push_back({std::string(top[i].name), top[i].count, top[i].score});
    return out;
  }
};

// ranked_of: the groups' scores, best first, the first `keep` of them.
std::vector<Ranked> ranked_of(std::span<const Group> groups, std::size_t keep) {
  std::vector<Ranked> out;
  if (keep > 0 && keep <= 8 && keep < groups.size()) {
    // A few kept (the usual two or three).
    TopFew few(keep);
    for (const Group& g : groups) few.offer(entry_of(g));
    return few.ranked();
  }
  std::vector<Entry> entries;
  entries.reserve(groups.size());
  for (const Group& g : groups) entries.push_back(entry_of(g));
  if (keep < entries.size()) {
    std::partial_sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(keep), entries.end(), before);
    entries.resize(keep);
  } else {
    std::stable_sort(entries.begin(), entries.end(), before);
  }
  out.reserve(entries.size());
  for (const Entry& e : entries) out.push_back({std::string(e.name), e.count, e.score});
  return out;
}

}  // namespace

void scores(std::span<const float> query, std::span<const Reference> references, std::vector<float>& out) {
  scores_of(query, references, out);
}

std::vector<Ranked> rank(std::span<const float> query, std::span<const Reference> references, std::size_t keep) {
  std::vector<Ranked> out;
  if (query.empty() || references.empty()) return out;
  std::vector<float> scores(references.size());
  scores_of(query, references, scores);
  const std::size_t n = query.size();

  // Groups by folded name, in order of creation (the tables only find
  // them). References usually share their name's text: a text already seen
  // at the same address is not folded again. Both tables are open-addressed
  // over twice as many slots as references, so a call allocates little.
  struct AtSlot {
    const char* text = nullptr;
    std::size_t length = 0;
    std::size_t group = 0;
    bool used = false;
  };
  struct FoldSlot {
    std::size_t hash = 0;
    std::size_t group = 0;
    bool used = false;
  };
  std::size_t slots = 16;
  while (slots < 2 * references.size()) slots *= 2;
  const std::size_t mask = slots - 1;
  std::vector<AtSlot> at(slots);
  std::vector<FoldSlot> by_fold(slots);
  std::vector<Group> groups;
  std::vector<std::string> folded;  // per group
  for (std::size_t i = 0; i < references.size(); ++i) {
    const Reference& ref = references[i];
    if (ref.vector.size() != n || !std::isfinite(scores[i])) continue;
    const auto address = reinterpret_cast<std::uintptr_t>(ref.name.data());
    std::size_t k = static_cast<std::size_t>((address ^ (ref.name.size() * 0x9E3779B97F4A7C15ull)) * 0xFF51AFD7ED558CCDull >> 17) & mask;
    while (at[k].used && !(at[k].text == ref.name.data() && at[k].length == ref.name.size())) k = (k + 1) & mask;
    if (!at[k].used) {
      std::string f = fold(ref.name);
      const std::size_t h = std::hash<std::string_view>{}(f);
      std::size_t j = h & mask;
      while (by_fold[j].used && !(by_fold[j].hash == h && folded[by_fold[j].group] == f)) j = (j + 1) & mask;
      if (!by_fold[j].used) {
        by_fold[j] = {h, groups.size(), true};
        groups.push_back({ref.name});
        folded.push_back(std::move(f));
      }
      at[k] = {ref.name.data(), ref.name.size(), by_fold[j].group, true};
    }
    groups[at[k].group].add(scores[i]);
  }
  return ranked_of(groups, keep);
}

std::optional<float> cosine(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size() || a.empty()) return std::nullopt;
  const float s = dot(a, b);
  if (!std::isfinite(s)) return std::nullopt;
  return s;
}

std::optional<Suggestion> suggest(const std::vector<Ranked>& ranked, float threshold, float margin) {
  if (ranked.empty()) return std::nullopt;
  const float best = ranked[0].score;
  if (std::isnan(best) || threshold > best) return std::nullopt;
  if (ranked.size() == 1) return Suggestion{ranked[0].name, best, std::nullopt, 0.0f};
  const float second = ranked[1].score;
  const float lead = best - second;
  if (margin > lead) return std::nullopt;
  return Suggestion{ranked[0].name, best, ranked[1].name, second};
}

// ---- Packed and Gallery

namespace {

using f4 = float __attribute__((vector_size(16)));
using f8 = float __attribute__((vector_size(32)));
using f16 = float __attribute__((vector_size(64)));
constexpr std::size_t kLanes = 16;

// The scoring kernels, written once over a vector type V of W lanes (a
// block's sixteen lanes are 16 / W vectors) and built for AVX-512, AVX2
// and the machine's baseline. Lane l of a block's sum adds its products
// in index order from negative zero, a multiply then an add (the build
// never fuses them), as dot does, so every build gives the same sums.

// blocks_at: C blocks from block b, C · 16 / W sums under way at once.
template <class V, std::size_t C>
[[gnu::always_inline]] inline void blocks_at(const float* query, std::size_t n, const float* data, std::size_t b,
                                             float* out) {
  constexpr std::size_t W = sizeof(V) / sizeof(float), P = kLanes / W;
  const float* p = data + b * n * kLanes;
  V a[C][P];
  #pragma GCC unroll 16
  for (auto& row : a)
    #pragma GCC unroll 16
    for (V& v : row) v = -V{};
  for (std::size_t i = 0; i < n; ++i) {
    const V q = query[i] - V{};
    #pragma GCC unroll 16
    for (std::size_t c = 0; c < C; ++c)
      #pragma GCC unroll 16
      for (std::size_t k = 0; k < P; ++k) {
        V r;
        __builtin_memcpy(&r, p + (c * n + i) * kLanes + k * W, sizeof r);
        a[c][k] = a[c][k] + q * r;
      }
  }
  #pragma GCC unroll 16
  for (std::size_t c = 0; c < C; ++c)
    #pragma GCC unroll 16
    for (std::size_t k = 0; k < P; ++k) __builtin_memcpy(out + (b + c) * kLanes + k * W, &a[c][k], sizeof(V));
}

// four_at: four queries against C blocks from block b: each packed value
// is loaded once for the four queries' products.
template <class V, std::size_t C>
[[gnu::always_inline]] inline void four_at(const float* const* query, std::size_t n, const float* data,
                                           std::size_t b, float* const* out) {
  constexpr std::size_t W = sizeof(V) / sizeof(float), P = kLanes / W;
  const float* p = data + b * n * kLanes;
  V a[4][C][P];
  #pragma GCC unroll 16
  for (auto& q : a)
    #pragma GCC unroll 16
    for (auto& row : q)
      #pragma GCC unroll 16
      for (V& v : row) v = -V{};
  for (std::size_t i = 0; i < n; ++i) {
    V r[C][P];
    #pragma GCC unroll 16
    for (std::size_t c = 0; c < C; ++c)
      #pragma GCC unroll 16
      for (std::size_t k = 0; k < P; ++k) __builtin_memcpy(&r[c][k], p + (c * n + i) * kLanes + k * W, sizeof(V));
    #pragma GCC unroll 16
    for (std::size_t q = 0; q < 4; ++q) {
      const V s = query[q][i] - V{};
      #pragma GCC unroll 16
      for (std::size_t c = 0; c < C; ++c)
        #pragma GCC unroll 16
        for (std::size_t k = 0; k < P; ++k) a[q][c][k] = a[q][c][k] + s * r[c][k];
    }
  }
  #pragma GCC unroll 16
  for (std::size_t q = 0; q < 4; ++q)
    #pragma GCC unroll 16
    for (std::size_t c = 0; c < C; ++c)
      #pragma GCC unroll 16
      for (std::size_t k = 0; k < P; ++k) __builtin_memcpy(out[q] + (b + c) * kLanes + k * W, &a[q][c][k], sizeof(V));
}

template <class V, std::size_t B>
[[gnu::always_inline]] inline void score_blocks_with(const float* query, std::size_t n, const float* data,
                                                     std::size_t blocks, float* out) {
  std::size_t b = 0;
  for (; b + B <= blocks; b += B) blocks_at<V, B>(query, n, data, b, out);
  for (; b < blocks; ++b) blocks_at<V, 1>(query, n, data, b, out);
}

template <class V, std::size_t B>
[[gnu::always_inline]] inline void score_four_with(const float* const* query, std::size_t n, const float* data,
                                                   std::size_t blocks, float* const* out) {
  std::size_t b = 0;
  for (; b + B <= blocks; b += B) four_at<V, B>(query, n, data, b, out);
  for (; b < blocks; ++b) four_at<V, 1>(query, n, data, b, out);
}

void score_blocks_base(const float* query, std::size_t n, const float* data, std::size_t blocks, float* out) {
  score_blocks_with<f4, 2>(query, n, data, blocks, out);
}
void score_four_base(const float* const* query, std::size_t n, const float* data, std::size_t blocks,
                     float* const* out) {
  score_four_with<f4, 1>(query, n, data, blocks, out);
}
#if defined(__x86_64__)
__attribute__((target("avx2"))) void score_blocks_avx2(const float* query, std::size_t n, const float* data,
                                                       std::size_t blocks, float* out) {
  score_blocks_with<f8, 4>(query, n, data, blocks, out);
}
__attribute__((target("avx2"))) void score_four_avx2(const float* const* query, std::size_t n, const float* data,
                                                     std::size_t blocks, float* const* out) {
  score_four_with<f8, 1>(query, n, data, blocks, out);
}
__attribute__((target("avx512f"))) void score_blocks_avx512(const float* query, std::size_t n, const float* data,
                                                            std::size_t blocks, float* out) {
  score_blocks_with<f16, 4>(query, n, data, blocks, out);
}
__attribute__((target("avx512f"))) void score_four_avx512(const float* const* query, std::size_t n,
                                                          const float* data, std::size_t blocks, float* const* out) {
  score_four_with<f16, 2>(query, n, data, blocks, out);
}
#endif

using ScoreBlocks = void (*)(const float*, std::size_t, const float*, std::size_t, float*);
using ScoreFour = void (*)(const float* const*, std::size_t, const float*, std::size_t, float* const*);

// level: the form the kernels run (base::simd): 2 AVX-512, 1 AVX2, 0
// neither.
int level() {
  switch (base::simd::form()) {
    case base::simd::Form::Avx512:
      return 2;
    case base::simd::Form::Avx2:
      return 1;
    case base::simd::Form::Scalar:
      break;
  }
  return 0;
}

ScoreBlocks score_blocks() {
#if defined(__x86_64__)
  if (level() == 2) return score_blocks_avx512;
  if (level() == 1) return score_blocks_avx2;
#endif
  return score_blocks_base;
}

ScoreFour score_four() {
#if defined(__x86_64__)
  if (level() == 2) return score_four_avx512;
  if (level() == 1) return score_four_avx2;
#endif
  return score_four_base;
}

}  // namespace

Packed::Packed(std::span<const std::span<const float>> vectors, std::size_t length)
    : count_(vectors.size()), length_(length) {
  const std::size_t blocks = (count_ + kLanes - 1) / kLanes;
  data_.assign(blocks * length_ * kLanes, 0.0f);
  for (std::size_t k = 0; k < count_; ++k) {
    const std::span<const float> v = vectors[k];
    if (v.size() != length_) throw base::Panic("a packed vector has another length");
    float* block = data_.data() + k / kLanes * length_ * kLanes + k % kLanes;
    for (std::size_t i = 0; i < length_; ++i) block[i * kLanes] = v[i];
  }
}

void Packed::scores(std::span<const float> query, std::vector<float>& out) const {
  if (query.size() != length_ || length_ == 0) throw base::Panic("a query of another length than the packed vectors");
  const std::size_t blocks = (count_ + kLanes - 1) / kLanes;
  out.resize(blocks * kLanes);
  score_blocks()(query.data(), length_, data_.data(), blocks, out.data());
  out.resize(count_);
}

void Packed::scores_four(const std::array<std::span<const float>, 4>& queries,
                         std::array<std::vector<float>, 4>& out) const {
  const float* q[4];
  float* o[4];
  const std::size_t blocks = (count_ + kLanes - 1) / kLanes;
  for (std::size_t k = 0; k < 4; ++k) {
    if (queries[k].size() != length_ || length_ == 0)
      throw base::Panic("a query of another length than the packed vectors");
    q[k] = queries[k].data();
    out[k].resize(blocks * kLanes);
    o[k] = out[k].data();
  }
  score_four()(q, length_, data_.data(), blocks, o);
  for (auto& v : out) v.resize(count_);
}

PairScores pair_scores(std::span<const std::span<const float>> vectors, std::size_t length) {
  PairScores out;
  const std::size_t n = vectors.size();
  if (n == 0) return out;
  const Packed packed(vectors, length);
  const std::size_t blocks = (n + kLanes - 1) / kLanes;
  out.count = n;
  out.stride = blocks * kLanes;
  out.values.reset(new float[n * out.stride]);
  // Columns a span of blocks at a time, as many as fill about half the
  // second-level cache, so that every row scored against them reads them
  // from there rather than from memory. In each span, a block of rows
  // scores its pairs whose column is in the rows' block or after, four
  // rows at a time; those four rows' scores, still in the first-level
  // cache, are then copied to their mirror images, four columns at a time
  // turned into four rows (a pair inside the rows' own block is written
  // twice, with the same value). The blocks of rows run side by side on
  // the pool: each writes its own rows from its block on and the other
  // rows' values in its block's columns, which no other block writes.
  constexpr std::size_t kSpanBytes = 256 * 1024;
  const std::size_t span = std::max<std::size_t>(1, kSpanBytes / (length * kLanes * sizeof(float)));
  const auto score = score_four();
  for (std::size_t c0 = 0; c0 < blocks; c0 += span) {
    const std::size_t c1 = std::min(blocks, c0 + span);
    base::parallel_for(c1, 1, [&](std::size_t from, std::size_t to) {
      std::vector<float> spare(out.stride);  // the rows past the last, when n is not a multiple of four
      for (std::size_t bi = from; bi < to; ++bi) {
        const std::size_t b0 = std::max(bi, c0);
        for (std::size_t r = bi * kLanes; r < std::min(n, (bi + 1) * kLanes); r += 4) {
          const float* q[4];
          float* o[4];
          for (std::size_t k = 0; k < 4; ++k) {
            const std::size_t i = std::min(r + k, n - 1);
            q[k] = vectors[i].data();
            o[k] = (r + k < n ? out.values.get() + (r + k) * out.stride : spare.data()) + b0 * kLanes;
          }
          score(q, length, packed.data_.data() + b0 * length * kLanes, c1 - b0, o);
          const std::size_t j0 = b0 * kLanes, j1 = std::min(n, c1 * kLanes);
          std::size_t j = j0;
#if defined(__x86_64__)
          if (r + 4 <= n)
            for (; j + 4 <= j1; j += 4) {
              __m128 v0 = _mm_loadu_ps(o[0] + (j - j0)), v1 = _mm_loadu_ps(o[1] + (j - j0));
              __m128 v2 = _mm_loadu_ps(o[2] + (j - j0)), v3 = _mm_loadu_ps(o[3] + (j - j0));
              _MM_TRANSPOSE4_PS(v0, v1, v2, v3);
              float* at = out.values.get() + j * out.stride + r;
              _mm_storeu_ps(at, v0);
              _mm_storeu_ps(at + out.stride, v1);
              _mm_storeu_ps(at + 2 * out.stride, v2);
              _mm_storeu_ps(at + 3 * out.stride, v3);
            }
#endif
          for (; j < j1; ++j)
            for (std::size_t k = 0; k < 4 && r + k < n; ++k) out.values[j * out.stride + r + k] = o[k][j - j0];
        }
      }
    });
  }
  return out;
}

Gallery::Gallery(std::span<const Reference> references) : references_(references) {
  if (references.empty()) return;
  length_ = references[0].vector.size();
  if (length_ == 0) return;
  std::vector<std::span<const float>> vectors;
  std::vector<std::size_t> fit, group_of;  // the references of that length, and their names
  std::unordered_map<std::string, std::size_t> by_fold;
  std::unordered_map<std::string_view, std::size_t> by_text;
  for (std::size_t i = 0; i < references.size(); ++i) {
    const Reference& ref = references[i];
    if (ref.vector.size() != length_) continue;
    auto [at, fresh] = by_text.try_emplace(ref.name, group_names_.size());
    if (fresh) {
      auto [folded, new_group] = by_fold.try_emplace(fold(ref.name), group_names_.size());
      if (new_group) group_names_.push_back(ref.name);
      at->second = folded->second;
    }
    fit.push_back(i);
    group_of.push_back(at->second);
  }
  // Packed name by name (each name's references in their order), so that
  // a query's scores come out grouped.
  std::vector<std::size_t> order(fit.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return group_of[a] < group_of[b]; });
  group_start_.assign(group_names_.size() + 1, 0);
  for (const std::size_t g : group_of) ++group_start_[g + 1];
  for (std::size_t g = 0; g < group_names_.size(); ++g) group_start_[g + 1] += group_start_[g];
  for (const std::size_t k : order) vectors.push_back(references[fit[k]].vector);
  packed_ = Packed(vectors, length_);
}

std::vector<Ranked> Gallery::ranked(std::span<const float> query, std::span<const float> scores,
                                    std::size_t keep) const {
  // A score that is not finite (which rank leaves out, so that a name's
  // first spelling may come from a later reference): the plain ranking.
  // (The greatest exponent field: all bits set for an infinity or a NaN.)
  std::uint32_t exponents = 0;
  for (const float v : scores) exponents = std::max(exponents, std::bit_cast<std::uint32_t>(v) & 0x7F800000u);
  if (exponents == 0x7F800000u) return matching::rank(query, references_, keep);
  // Each name's scores in their order, Group::add without branches (the
  // scores come in no order, so its branches would be guessed wrong half
  // the time): the same best two. A few kept: each group offered as it is
  // made, with nothing stored.
  const bool few = keep > 0 && keep <= 8 && keep < group_names_.size();
  TopFew top(few ? keep : 1);
  std::vector<Group> groups(few ? 0 : group_names_.size());
  for (std::size_t g = 0; g < group_names_.size(); ++g) {
    const std::size_t first = group_start_[g], end = group_start_[g + 1];
    float best = scores[first], second = 0.0f;
    for (std::size_t k = first + 1; k < end; ++k) {
      const float s = scores[k];
      const bool top = s > best;
      const bool next = k == first + 1 || s > second;
      second = top ? best : next ? s : second;
      best = top ? s : best;
    }
    const Group made{group_names_[g], end - first, best, second};
    if (few) top.offer(entry_of(made));
    else groups[g] = made;
  }
  return few ? top.ranked() : ranked_of(groups, keep);
}

std::vector<Ranked> Gallery::rank(std::span<const float> query, std::size_t keep) const {
  if (query.empty() || references_.empty()) return {};
  if (query.size() != length_) return matching::rank(query, references_, keep);
  std::vector<float> scores;
  packed_.scores(query, scores);
  return ranked(query, scores, keep);
}

std::vector<std::vector<Ranked>> Gallery::rank_many(std::span<const std::span<const float>> queries,
                                                    std::size_t keep) const {
  std::vector<std::vector<Ranked>> out(queries.size());
  std::vector<std::size_t> fit;  // the queries of the packed length
  for (std::size_t k = 0; k < queries.size(); ++k) {
    if (queries[k].empty() || references_.empty()) continue;
    if (queries[k].size() == length_) fit.push_back(k);
    else out[k] = matching::rank(queries[k], references_, keep);
  }
  // Groups of four queries side by side on the pool, each ranking into
  // its own queries' places.
  const std::size_t fours = fit.size() / 4;
  base::parallel_for(fours, 4, [&](std::size_t from, std::size_t to) {
    std::array<std::vector<float>, 4> scores;
    for (std::size_t g = from; g < to; ++g) {
      const std::size_t f = g * 4;
      packed_.scores_four({queries[fit[f]], queries[fit[f + 1]], queries[fit[f + 2]], queries[fit[f + 3]]}, scores);
      for (std::size_t j = 0; j < 4; ++j) out[fit[f + j]] = ranked(queries[fit[f + j]], scores[j], keep);
    }
  });
  for (std::size_t f = fours * 4; f < fit.size(); ++f) out[fit[f]] = rank(queries[fit[f]], keep);
  return out;
}

}  // namespace faces::matching
