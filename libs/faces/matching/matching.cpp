#include "faces/matching/matching.hpp"

#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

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

struct Group {
  std::string name;
  std::vector<float> scores;
};

}  // namespace

std::vector<Ranked> rank(std::span<const float> query, std::span<const Reference> references) {
  std::vector<Ranked> out;
  if (query.empty() || references.empty()) return out;
  // Scores first, eight references at a time: each reference's sum still
  // runs in index order on its own, the eight chains only interleave.
  std::vector<float> scores(references.size());
  const std::size_t n = query.size();
  std::size_t r = 0;
  for (; r + 8 <= references.size(); r += 8) {
    bool same = true;
    for (std::size_t k = 0; k < 8; ++k) same = same && references[r + k].vector.size() == n;
    if (!same) {
      for (std::size_t k = 0; k < 8; ++k) scores[r + k] = dot(query, references[r + k].vector);
      continue;
    }
    float s[8];
    const float* v[8];
    for (std::size_t k = 0; k < 8; ++k) {
      s[k] = -0.0f;
      v[k] = references[r + k].vector.data();
    }
    for (std::size_t i = 0; i < n; ++i) {
      const float q = query[i];
      for (std::size_t k = 0; k < 8; ++k) s[k] = s[k] + q * v[k][i];
    }
    for (std::size_t k = 0; k < 8; ++k) scores[r + k] = s[k];
  }
  for (; r < references.size(); ++r) scores[r] = dot(query, references[r].vector);

  // Groups by folded name, in order of creation (the map only finds them).
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < references.size(); ++i) {
    const Reference& ref = references[i];
    if (ref.vector.size() != n || !std::isfinite(scores[i])) continue;
    std::string folded = fold(ref.name);
    const auto [it, fresh] = index.try_emplace(std::move(folded), groups.size());
    if (fresh)
      groups.push_back({std::string(ref.name), {scores[i]}});
    else
      groups[it->second].scores.push_back(scores[i]);
  }
  out.reserve(groups.size());
  for (Group& g : groups) {
    std::stable_sort(g.scores.begin(), g.scores.end(), [](float a, float b) { return a > b; });
    const std::size_t count = std::min<std::size_t>(2, g.scores.size());
    float sum = g.scores[0];
    if (count == 2) sum = sum + g.scores[1];
    out.push_back({std::move(g.name), g.scores.size(), sum / static_cast<float>(count)});
  }
  std::stable_sort(out.begin(), out.end(), [](const Ranked& a, const Ranked& b) {
    if (a.score > b.score) return true;
    if (b.score > a.score) return false;
    return a.name < b.name;
  });
  return out;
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

}  // namespace faces::matching
