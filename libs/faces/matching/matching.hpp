// Who a face may be: one score per distinct name from the similarities of
// a face's vector with the named reference faces, the names ranked, and
// the best one offered when it is clear enough.
//
//   auto ranked = faces::matching::rank(query, references);
//   if (auto s = faces::matching::suggest(ranked, 0.45f, 0.06f)) ...
#pragma once

#include <array>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace faces::matching {

struct Reference {
  std::string_view name;
  std::span<const float> vector;
};

struct Ranked {
  std::string name;  // as written on the name's first reference
  std::size_t face_count = 0;
  float score = 0.0f;
  bool operator==(const Ranked&) const = default;
};

struct Suggestion {
  std::string name;
  float score = 0.0f;
  std::optional<std::string> runner_up;
  float runner_up_score = 0.0f;
  bool operator==(const Suggestion&) const = default;
};

// dot: the sum of a[i] · b[i] in single precision, in index order, from
// negative zero (over the shorter length).
float dot(std::span<const float> a, std::span<const float> b);
// scores: dot(query, reference) of every reference, in their order, into
// `out` (resized); the same sums as dot, many references at a time.
void scores(std::span<const float> query, std::span<const Reference> references, std::vector<float>& out);
// rank: the names best first; with `keep`, only the first `keep` of them
// (the same entries, without ordering the rest).
std::vector<Ranked> rank(std::span<const float> query, std::span<const Reference> references,
                         std::size_t keep = std::numeric_limits<std::size_t>::max());
std::optional<float> cosine(std::span<const float> a, std::span<const float> b);

// PairScores: dot(vectors[i], vectors[j]) of every pair, row by row.
struct PairScores {
  std::size_t count = 0, stride = 0;
  std::unique_ptr<float[]> values;  // row i at values[i · stride], count of them used
  std::span<const float> row(std::size_t i) const { return {values.get() + i * stride, count}; }
};
// pair_scores: every vector must hold `length` values (at least one).
// Each pair is scored once for both orders: a product does not depend on
// the order of its factors and the sum runs in index order either way, so
// dot(a, b) is dot(b, a) bit for bit.
PairScores pair_scores(std::span<const std::span<const float>> vectors, std::size_t length);

// Packed: vectors of one length laid out to be scored sixteen at a time,
// position by position (each score is still dot's sum, bit for bit).
//
//   Packed p(vectors, 128);   // every vector of 128 values
//   p.scores(query, out);     // out[k] = dot(query, vectors[k])
class Packed {
 public:
  Packed() = default;
  // Packed: every vector must hold `length` values (at least one).
  Packed(std::span<const std::span<const float>> vectors, std::size_t length);
  std::size_t size() const { return count_; }
  std::size_t length() const { return length_; }
  // scores: into `out` (resized to size()); the query holds length() values.
  void scores(std::span<const float> query, std::vector<float>& out) const;
  // scores_four: the scores of four queries at once, each into its own
  // `out` (resized to size()).
  void scores_four(const std::array<std::span<const float>, 4>& queries, std::array<std::vector<float>, 4>& out) const;

 private:
  friend PairScores pair_scores(std::span<const std::span<const float>> vectors, std::size_t length);
  std::size_t count_ = 0, length_ = 0;
  std::vector<float> data_;  // block b, position i, lane l at (b · length + i) · 16 + l
};

// Gallery: references prepared for ranking many queries against them: the
// names grouped once and the vectors packed. The references must outlive
// it. rank gives what matching::rank gives for the same arguments.
class Gallery {
 public:
  explicit Gallery(std::span<const Reference> references);
  std::vector<Ranked> rank(std::span<const float> query,
                           std::size_t keep = std::numeric_limits<std::size_t>::max()) const;
  // rank_many: rank of each query, four scored at a time (each packed
  // vector is read once for the four).
  std::vector<std::vector<Ranked>> rank_many(std::span<const std::span<const float>> queries,
                                             std::size_t keep = std::numeric_limits<std::size_t>::max()) const;

 private:
  std::vector<Ranked> ranked(std::span<const float> query, std::span<const float> scores, std::size_t keep) const;

  std::span<const Reference> references_;
  std::size_t length_ = 0;               // the first reference's length
  std::vector<std::string_view> group_names_;
  std::vector<std::size_t> group_start_;  // name g's packed vectors: [start[g], start[g + 1])
  Packed packed_;
};
std::optional<Suggestion> suggest(const std::vector<Ranked>& ranked, float threshold, float margin);

}  // namespace faces::matching
