#include "faces/matching/matching.hpp"

#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <algorithm>
#include <cmath>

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
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

struct Group {
  std::string folded;
  std::string name;
  std::vector<float> scores;
};

}  // namespace

std::vector<Ranked> rank(std::span<const float> query, std::span<const Reference> references) {
  std::vector<Ranked> out;
  if (query.empty() || references.empty()) return out;
  std::vector<Group> groups;
  for (const Reference& r : references) {
    if (r.vector.size() != query.size()) continue;
    const float score = dot(query, r.vector);
    if (!std::isfinite(score)) continue;
    std::string folded = fold(r.name);
    auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.folded == folded; });
    if (g == groups.end()) {
      groups.push_back({std::move(folded), std::string(r.name), {score}});
    } else {
      g->scores.push_back(score);
    }
  }
  out.reserve(groups.size());
  for (Group& g : groups) {
    std::stable_sort(g.scores.begin(), g.scores.end(), [](float a, float b) { return a > b; });
    const std::size_t n = std::min<std::size_t>(2, g.scores.size());
    float sum = g.scores[0];
    if (n == 2) sum = sum + g.scores[1];
    out.push_back({std::move(g.name), g.scores.size(), sum / static_cast<float>(n)});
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
