#include "faces/matching/matching.hpp"

#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "base/panic.hpp"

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

// scores: every reference's dot product with the query. Sixteen
// references of the query's length are scored at a time: four positions of
// four references are loaded and turned so that one vector lane follows one
// reference; each lane still sums its own products in index order from
// negative zero (a multiply, then an add, never fused), so every score is
// the plain loop's bit for bit. Rows are read once, in order, with the next
// block's rows fetched ahead: the loop runs at about the memory's speed.
void scores_of(std::span<const float> query, std::span<const Reference> references, std::vector<float>& scores) {
  scores.resize(references.size());
  if (query.empty()) {
    for (float& s : scores) s = -0.0f;
    return;
  }
  using f4 = float __attribute__((vector_size(16)));
  constexpr std::size_t kGroups = 4, kBlock = 4 * kGroups;
  const auto load = [](const float* p) {
    f4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  const std::size_t n = query.size(), n4 = n / 4 * 4;
  std::vector<f4> spread(n);  // the query's values, each in four lanes
  for (std::size_t i = 0; i < n; ++i) spread[i] = f4{query[i], query[i], query[i], query[i]};
  std::size_t r = 0;
  for (; r + kBlock <= references.size(); r += kBlock) {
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
    const bool ahead = r + 2 * kBlock <= references.size();
    for (std::size_t k = 0; ahead && k < kBlock; ++k) next[k] = references[r + kBlock + k].vector.data();
    f4 acc[kGroups];
    for (f4& a : acc) a = f4{-0.0f, -0.0f, -0.0f, -0.0f};
    for (std::size_t i = 0; i < n4; i += 4) {
      if (ahead && i % 16 == 0 && i < n)
        for (std::size_t k = 0; k < kBlock; ++k) __builtin_prefetch(next[k] + i);
      for (std::size_t g = 0; g < kGroups; ++g) {
        const f4 r0 = load(row[4 * g] + i), r1 = load(row[4 * g + 1] + i);
        const f4 r2 = load(row[4 * g + 2] + i), r3 = load(row[4 * g + 3] + i);
        const f4 t0 = __builtin_shufflevector(r0, r1, 0, 4, 1, 5), t1 = __builtin_shufflevector(r2, r3, 0, 4, 1, 5);
        const f4 t2 = __builtin_shufflevector(r0, r1, 2, 6, 3, 7), t3 = __builtin_shufflevector(r2, r3, 2, 6, 3, 7);
        f4 a = acc[g];
        a = a + spread[i] * __builtin_shufflevector(t0, t1, 0, 1, 4, 5);
        a = a + spread[i + 1] * __builtin_shufflevector(t0, t1, 2, 3, 6, 7);
        a = a + spread[i + 2] * __builtin_shufflevector(t2, t3, 0, 1, 4, 5);
        a = a + spread[i + 3] * __builtin_shufflevector(t2, t3, 2, 3, 6, 7);
        acc[g] = a;
      }
    }
    for (std::size_t k = 0; k < kBlock; ++k) {
      float s = acc[k / 4][k % 4];
      for (std::size_t i = n4; i < n; ++i) s = s + query[i] * row[k][i];
      scores[r + k] = s;
    }
  }
  for (; r < references.size(); ++r) scores[r] = dot(query, references[r].vector);
}

// ranked_of: the groups' scores (the mean of each name's best two), best
// first, the first `keep` of them.
std::vector<Ranked> ranked_of(const std::vector<Group>& groups, std::size_t keep) {
  std::vector<Ranked> out;
  struct Entry {
    std::string_view name;
    std::size_t count;
    float score;
  };
  std::vector<Entry> entries;
  entries.reserve(groups.size());
  for (const Group& g : groups) {
    const std::size_t count = std::min<std::size_t>(2, g.count);
    float sum = g.best;
    if (count == 2) sum = sum + g.second;
    entries.push_back({g.name, g.count, sum / static_cast<float>(count)});
  }
  // Scores are finite and names differ, so the order is total: a partial
  // sort gives the same first entries as the stable sort of them all.
  const auto before = [](const Entry& a, const Entry& b) {
    if (a.score > b.score) return true;
    if (b.score > a.score) return false;
    return a.name < b.name;
  };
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

using f16 = float __attribute__((vector_size(64)));
constexpr std::size_t kLanes = 16;

// score_blocks: the scores of `blocks` packed blocks of sixteen vectors,
// four blocks at a time so that four sums are under way at once. Lane l of
// a block's sum adds its products in index order from negative zero, a
// multiply then an add (the build never fuses them), as dot does. Built
// three times: for AVX-512, for AVX2 and for the machine's baseline, each
// giving the same sums.
#define OV_SCORE_BLOCKS(NAME, TARGET)                                                                   \
  TARGET void NAME(const float* query, std::size_t n, const float* data, std::size_t blocks, float* out) { \
    std::size_t b = 0;                                                                                  \
    for (; b + 4 <= blocks; b += 4) {                                                                   \
      const float* p = data + b * n * kLanes;                                                           \
      f16 a0, a1, a2, a3;                                                                               \
      a0 = a1 = a2 = a3 = -f16{};                                                                       \
      for (std::size_t i = 0; i < n; ++i) {                                                             \
        const f16 q = query[i] - f16{};                                                                 \
        f16 r0, r1, r2, r3;                                                                             \
        std::memcpy(&r0, p + i * kLanes, sizeof r0);                                                    \
        std::memcpy(&r1, p + (n + i) * kLanes, sizeof r1);                                              \
        std::memcpy(&r2, p + (2 * n + i) * kLanes, sizeof r2);                                          \
        std::memcpy(&r3, p + (3 * n + i) * kLanes, sizeof r3);                                          \
        a0 = a0 + q * r0;                                                                               \
        a1 = a1 + q * r1;                                                                               \
        a2 = a2 + q * r2;                                                                               \
        a3 = a3 + q * r3;                                                                               \
      }                                                                                                 \
      std::memcpy(out + b * kLanes, &a0, sizeof a0);                                                    \
      std::memcpy(out + (b + 1) * kLanes, &a1, sizeof a1);                                              \
      std::memcpy(out + (b + 2) * kLanes, &a2, sizeof a2);                                              \
      std::memcpy(out + (b + 3) * kLanes, &a3, sizeof a3);                                              \
    }                                                                                                   \
    for (; b < blocks; ++b) {                                                                           \
      const float* p = data + b * n * kLanes;                                                           \
      f16 a = -f16{};                                                                                     \
      for (std::size_t i = 0; i < n; ++i) {                                                             \
        f16 r;                                                                                          \
        std::memcpy(&r, p + i * kLanes, sizeof r);                                                      \
        a = a + (query[i] - f16{}) * r;                                                                 \
      }                                                                                                 \
      std::memcpy(out + b * kLanes, &a, sizeof a);                                                      \
    }                                                                                                   \
  }

OV_SCORE_BLOCKS(score_blocks_base, )
#if defined(__x86_64__)
OV_SCORE_BLOCKS(score_blocks_avx2, __attribute__((target("avx2"))))
OV_SCORE_BLOCKS(score_blocks_avx512, __attribute__((target("avx512f"))))
#endif
#undef OV_SCORE_BLOCKS

using ScoreBlocks = void (*)(const float*, std::size_t, const float*, std::size_t, float*);

ScoreBlocks score_blocks() {
#if defined(__x86_64__)
  static const ScoreBlocks chosen = __builtin_cpu_supports("avx512f") ? score_blocks_avx512
                                    : __builtin_cpu_supports("avx2")  ? score_blocks_avx2
                                                                      : score_blocks_base;
  return chosen;
#else
  return score_blocks_base;
#endif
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

Gallery::Gallery(std::span<const Reference> references) : references_(references) {
  if (references.empty()) return;
  length_ = references[0].vector.size();
  if (length_ == 0) return;
  std::vector<std::span<const float>> vectors;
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
    packed_refs_.push_back(i);
    group_of_.push_back(at->second);
    vectors.push_back(ref.vector);
  }
  packed_ = Packed(vectors, length_);
}

std::vector<Ranked> Gallery::rank(std::span<const float> query, std::size_t keep) const {
  if (query.empty() || references_.empty()) return {};
  // Another length, or a score that is not finite (which rank leaves out,
  // so that a name's first spelling may come from a later reference): the
  // plain ranking.
  if (query.size() != length_) return matching::rank(query, references_, keep);
  std::vector<float> scores;
  packed_.scores(query, scores);
  for (const float v : scores)
    if (!std::isfinite(v)) return matching::rank(query, references_, keep);
  std::vector<Group> groups(group_names_.size());
  for (std::size_t g = 0; g < groups.size(); ++g) groups[g].name = group_names_[g];
  for (std::size_t k = 0; k < scores.size(); ++k) groups[group_of_[k]].add(scores[k]);
  return ranked_of(groups, keep);
}

}  // namespace faces::matching
