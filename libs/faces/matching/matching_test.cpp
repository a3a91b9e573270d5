/*
 * Ranks, suggestions and raw scores are checked against hand-worked tables and against a plain
 * scalar loop. The table tests for rank use one-element vectors with a query of {1}, so a
 * reference's single value is its score. The random tests use fixed seeds, compare raw scores by
 * bit pattern and repeat under the forms that base::simd::offered() lists. Gallery, Packed and
 * pair_scores are held to what the free functions rank and dot give for the same data. References
 * and spans are views, so strings and vectors are filled before views of them are taken.
 */
#include "faces/matching/matching.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "base/simd.hpp"

namespace matching_test {
namespace {

using namespace faces::matching;

// refs: references of one-element vectors holding each score, so that a
// query of {1} gives exactly those similarities.
struct Refs {
  std::vector<std::string> names;
  std::vector<std::vector<float>> vectors;
  // The returned references view this object's strings and vectors, so it must outlive the list
  // and must not change meanwhile.
  std::vector<Reference> list() const {
    std::vector<Reference> r;
    for (std::size_t i = 0; i < names.size(); ++i) r.push_back({names[i], vectors[i]});
    return r;
  }
};

Refs scored(std::initializer_list<std::pair<const char*, std::vector<float>>> rows) {
  Refs r;
  for (const auto& [n, v] : rows) {
    r.names.emplace_back(n);
    r.vectors.push_back(v);
  }
  return r;
}

const std::vector<float> kOne{1.0f};

TEST(FaceMatching, RankGroupsNamesAndOrdersThem) {
  struct Case {
    const char* what;
    Refs refs;
    std::vector<Ranked> expected;
  };
  // Scores are compared with exact float equality, so expected means repeat the same float
  // operations: the best two of 0.5, 0.7 and 0.6 give (0.7f + 0.6f) / 2. In the tie row bob's 0.5
  // joins Bob's 0.4 to make 0.45, below the two names tied at 0.5. The sigma row needs casing by
  // position, since a final capital sigma lowers to ς, and İ lowers to two code points.
  const Case cases[] = {
      {"case-folded group keeps the first spelling",
       scored({{"ANNA", {0.5f}}, {"anna", {0.7f}}, {"Anna", {0.6f}}}),
       {{"ANNA", 3, (0.7f + 0.6f) / 2}}},
      {"best two of three", scored({{"Bo", {0.9f}}, {"Bo", {0.5f}}, {"Bo", {0.8f}}}), {{"Bo", 3, (0.9f + 0.8f) / 2}}},
      {"one reference", scored({{"Cy", {0.3f}}}), {{"Cy", 1, 0.3f}}},
      {"full lower case: Σ and σ, İ", scored({{"ΣΑΣ", {0.2f}}, {"σας", {0.2f}}, {"İ", {0.1f}}, {"i̇", {0.1f}}}),
       {{"ΣΑΣ", 2, 0.2f}, {"İ", 2, 0.1f}}},
      {"ties by bytes: capital first, prefix first",
       scored({{"bob", {0.5f}}, {"Bob2", {0.5f}}, {"Bo", {0.5f}}, {"Bob", {0.4f}}}),
       {{"Bo", 1, 0.5f}, {"Bob2", 1, 0.5f}, {"bob", 2, 0.45f}}},
      {"trailing space is another name", scored({{"Dee", {0.4f}}, {"Dee ", {0.6f}}}), {{"Dee ", 1, 0.6f}, {"Dee", 1, 0.4f}}},
      {"other lengths and non-finite ignored",
       scored({{"Eve", {0.4f, 0.1f}}, {"Fay", {INFINITY}}, {"Fay", {NAN}}, {"Gus", {0.2f}}}), {{"Gus", 1, 0.2f}}},
      {"no reference of the query's length", scored({{"Eve", {0.4f, 0.1f}}}), {}},
  };
  for (const Case& c : cases) {
    const auto list = c.refs.list();
    EXPECT_EQ(rank(kOne, list), c.expected) << c.what;
    // Only the first few: the same entries.
    for (std::size_t keep = 0; keep <= c.expected.size() + 1; ++keep) {
      // The limit runs from 0 to one past the number of names, so the expected prefix is cut with
      // min to stay inside the list.
      const auto first = std::vector<Ranked>(c.expected.begin(), c.expected.begin() + std::min(keep, c.expected.size()));
      EXPECT_EQ(rank(kOne, list, keep), first) << c.what << " " << keep;
    }
  }
  const Refs one = scored({{"A", {1.0f}}});
  EXPECT_TRUE(rank({}, one.list()).empty());
  EXPECT_TRUE(rank(kOne, {}).empty());
}

TEST(FaceMatching, ScoresAreThePlainScalarSum) {
  std::mt19937 rng(7);
  std::normal_distribution<float> d(0.0f, 0.05f);
  // Lengths with and without a remainder of four or eight, blocks of
  // sixteen and a tail, and a reference of another length inside a block;
  // in every form the processor offers.
  for (const base::simd::Form form : base::simd::offered()) {
    const base::simd::Use use(form);
    for (const std::size_t dim : {512u, 130u, 13u, 3u}) {
      std::vector<float> q(dim);
      for (float& v : q) v = d(rng);
      std::vector<std::vector<float>> refs(50, std::vector<float>(dim));
      for (auto& r : refs)
        for (float& v : r) v = d(rng);
      refs[20].push_back(0.5f);
      std::vector<std::string> names;
      std::vector<Reference> list;
      // The names are complete before any view is taken; a push_back that reallocates would move
      // short strings and leave earlier views dangling.
      for (std::size_t i = 0; i < refs.size(); ++i) names.push_back("n" + std::to_string(i));
      for (std::size_t i = 0; i < refs.size(); ++i) list.push_back({names[i], refs[i]});
      const auto ranked = rank(q, list);
      // Reference 20 is one value longer than the query and gets no entry, which leaves 49 of 50.
      // The names are distinct, so each score below is one dot product and not a mean.
      ASSERT_EQ(ranked.size(), refs.size() - 1);
      for (const Ranked& r : ranked) {
        // Ranking reorders the references, so the index is read back from the name: n17 belongs to
        // refs[17].
        const auto& v = refs[std::stoul(r.name.substr(1))];
        // Adding to negative zero leaves any value as it is, including -0; a start of +0 would
        // turn a sum of negative zeros positive.
        float s = -0.0f;
        for (std::size_t i = 0; i < q.size(); ++i) {
          // The product is rounded to float before the addition. A fused multiply-add rounds once
          // and could differ in the last bit.
          const float p = q[i] * v[i];
          s = s + p;
        }
        // Comparing bits tells -0 from +0, which float equality would accept as the same.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(r.score), std::bit_cast<std::uint32_t>(s))
            << r.name << " " << dim << " " << base::simd::name(form);
        // The expected value is the plain sum with no division by lengths, although these random
        // vectors are not normalised.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(*cosine(q, v)), std::bit_cast<std::uint32_t>(s));
      }
    }
  }
  // Names read from one text: "Ann" and "Ann " start at the same place and
  // are still two names; the same text seen again joins its group.
  const std::string text = "Ann x";
  const std::vector<Reference> shared{{std::string_view(text).substr(0, 3), kOne},
                                      {std::string_view(text).substr(0, 4), kOne},
                                      {std::string_view(text).substr(0, 3), kOne}};
  const auto two = rank(kOne, shared);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].name, "Ann");
  EXPECT_EQ(two[0].face_count, 2u);
  EXPECT_EQ(two[1].name, "Ann ");
  EXPECT_TRUE(std::signbit(dot(std::vector<float>{0.0f}, std::vector<float>{-0.0f})));
  // No value comes back for unequal lengths, for two empty vectors, or for a sum that is not
  // finite.
  EXPECT_FALSE(cosine(std::vector<float>(512), std::vector<float>(511)));
  EXPECT_FALSE(cosine({}, {}));
  EXPECT_FALSE(cosine(std::vector<float>{INFINITY}, kOne));
}

// The prepared gallery ranks as rank does, and packed scores are dot's
// sums, bit for bit: lengths with and without a remainder, a partial last
// block, pairs over more columns than are scored at once, repeated texts, case-folded names, references of another length,
// and a query whose scores are not all finite; in every form the
// processor offers.
TEST(FaceMatching, PreparedGalleryRanksAsRank) {
  std::mt19937 rng(11);
  std::normal_distribution<float> d(0.0f, 0.3f);
  // Seven spellings fold to five names: Ann with ANN, and Σας with σας, while the trailing space
  // keeps "bo " apart from Bo.
  const std::vector<std::string> names{"Ann", "ANN", "Bo", "bo ", "Σας", "σας", "Cy"};
  for (const base::simd::Form form : base::simd::offered()) {
    const base::simd::Use use(form);
    for (const std::size_t dim : {128u, 5u, 1u}) {
      for (const std::size_t count : {1u, 15u, 16u, 70u, 600u}) {
        std::vector<std::vector<float>> vectors(count, std::vector<float>(dim));
        for (auto& v : vectors)
          for (float& x : v) x = d(rng);
        // This has to happen before refs is built, because growing the vector can move its storage
        // away from under a view.
        if (count > 3) vectors[3].push_back(1.0f);
        std::vector<Reference> refs;
        // Steps of 5 modulo 7 visit the names in the order 0, 5, 3, 1, 6, 4, 2, so the references
        // of one name lie scattered and the gallery has to gather them.
        for (std::size_t i = 0; i < count; ++i) refs.push_back({names[(i * 5) % names.size()], vectors[i]});
        const Gallery gallery(refs);
        std::vector<float> q(dim);
        for (float& x : q) x = d(rng);
        for (const std::size_t keep : {std::numeric_limits<std::size_t>::max(), std::size_t{2}, std::size_t{0}})
          EXPECT_EQ(gallery.rank(q, keep), rank(q, refs, keep)) << dim << " " << count << " " << keep;
        // A query one longer than dim fits vector 3 alone, if there is one, so the gallery must
        // also rank references that lack the first reference's length.
        EXPECT_EQ(gallery.rank(std::vector<float>(dim + 1, 0.5f)), rank(std::vector<float>(dim + 1, 0.5f), refs));
        // Many at once: four at a time, the rest one by one, other lengths.
        std::vector<std::vector<float>> many(11, std::vector<float>(dim));
        for (auto& m : many)
          for (float& x : m) x = d(rng);
        // Queries 6 and 2 no longer fit, one too long and one empty, so each of the first two runs
        // of four holds a misfit. Nine of the eleven still have dim values.
        many[6].push_back(0.0f);
        many[2].clear();
        const std::vector<std::span<const float>> spans(many.begin(), many.end());
        const auto all = gallery.rank_many(spans, 3);
        ASSERT_EQ(all.size(), many.size());
        for (std::size_t k = 0; k < many.size(); ++k) EXPECT_EQ(all[k], rank(many[k], refs, 3)) << k;
        // 3e38 is close to the largest float, about 3.4e38, so products and running sums can
        // overflow, and both rankings must treat such scores alike.
        std::vector<float> huge(dim, 3e38f);
        EXPECT_EQ(gallery.rank(huge), rank(huge, refs)) << "not finite";

        std::vector<std::span<const float>> same;
        // Packed and pair_scores need vectors of one length, so the longer one is left out: 70
        // vectors become 69, which is four blocks of sixteen and five over.
        for (std::size_t i = 0; i < count; ++i)
          if (vectors[i].size() == dim) same.push_back(vectors[i]);
        const Packed packed(same, dim);
        std::vector<float> scores;
        packed.scores(q, scores);
        ASSERT_EQ(scores.size(), same.size());
        for (std::size_t k = 0; k < same.size(); ++k)
          EXPECT_EQ(std::bit_cast<std::uint32_t>(scores[k]), std::bit_cast<std::uint32_t>(dot(q, same[k]))) << k;
        // Every pair, each scored once for both orders.
        const PairScores pairs = pair_scores(same, dim);
        ASSERT_EQ(pairs.count, same.size());
        // Both (i, j) and (j, i) are checked, and the diagonal too. ASSERT stops at the first
        // mismatch, since 599 vectors make over 350,000 pairs.
        for (std::size_t i = 0; i < same.size(); ++i)
          for (std::size_t j = 0; j < same.size(); ++j)
            ASSERT_EQ(std::bit_cast<std::uint32_t>(pairs.row(i)[j]), std::bit_cast<std::uint32_t>(dot(same[i], same[j])))
                << i << " " << j;
      }
    }
  }
  // Products that are all negative zero sum to negative zero.
  const std::vector<float> zero{0.0f, 0.0f}, minus{-0.0f, -0.0f};
  const std::vector<std::span<const float>> one{minus};
  std::vector<float> scores;
  Packed(one, 2).scores(zero, scores);
  EXPECT_TRUE(std::signbit(scores[0]));
  EXPECT_TRUE(Gallery({}).rank(kOne).empty());
  const std::vector<std::span<const float>> four(4, std::span<const float>(zero));
  std::array<std::vector<float>, 4> by_four;
  // The last of the four outputs is inspected, so a start of +0 in that lane would show.
  Packed(one, 2).scores_four({four[0], four[1], four[2], four[3]}, by_four);
  EXPECT_TRUE(std::signbit(by_four[3][0]));
}

TEST(FaceMatching, SuggestNeedsThresholdAndMargin) {
  struct Case {
    std::vector<float> scores;
    float threshold, margin;
    std::optional<Suggestion> expected;
  };
  // Both limits are inclusive: 0.45 passes a threshold of 0.45, and 0.75 against 0.25 passes a
  // margin of 0.5, values that floats hold exactly. A lead of 0.70 over 0.66 is too small for
  // 0.06. With one name there is no runner-up to be measured against, and NaN or an empty list
  // gives no suggestion.
  const Case cases[] = {
      {{0.5f}, 0.45f, 0.06f, Suggestion{"p0", 0.5f, std::nullopt, 0.0f}},
      {{0.70f, 0.66f}, 0.45f, 0.06f, std::nullopt},
      {{0.70f, 0.60f}, 0.45f, 0.06f, Suggestion{"p0", 0.70f, "p1", 0.60f}},
      {{0.40f, 0.10f}, 0.45f, 0.0f, std::nullopt},
      {{0.45f}, 0.45f, 0.06f, Suggestion{"p0", 0.45f, std::nullopt, 0.0f}},
      {{0.75f, 0.25f}, 0.45f, 0.5f, Suggestion{"p0", 0.75f, "p1", 0.25f}},
      {{NAN}, 0.45f, 0.06f, std::nullopt},
      {{}, 0.0f, 0.0f, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<Ranked> r;
    // The scores are taken as already ranked, so p0 is the best name and p1 the runner-up.
    for (std::size_t i = 0; i < c.scores.size(); ++i) r.push_back({"p" + std::to_string(i), 1, c.scores[i]});
    EXPECT_EQ(suggest(r, c.threshold, c.margin), c.expected) << c.scores.size();
  }
}

}  // namespace
}  // namespace matching_test
