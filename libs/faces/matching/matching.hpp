// Who a face may be: one score per distinct name from the similarities of
// a face's vector with the named reference faces, the names ranked, and
// the best one offered when it is clear enough.
//
//   auto ranked = faces::matching::rank(query, references);
//   if (auto s = faces::matching::suggest(ranked, 0.45f, 0.06f)) ...
#pragma once

#include <cstddef>
#include <limits>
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
std::optional<Suggestion> suggest(const std::vector<Ranked>& ranked, float threshold, float margin);

}  // namespace faces::matching
