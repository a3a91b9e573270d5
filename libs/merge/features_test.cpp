/*
 * Checks corner detection, suppression, the descriptor grid and matching, first on scenes whose
 * size or values force a known result, then on pseudo-random data. The expected values for
 * matching and suppression in the random tests come from slow, literal versions of the rules, and
 * the results must be equal in content and order. Scenes and random numbers depend only on fixed
 * seeds, so a test may detect twice and compare the runs. Size checks that guard later indexing
 * use ASSERT, which ends the test before an index could leave the vector.
 */
#include "merge/features.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "base/parallel.hpp"
#include "base/simd.hpp"
#include "merge/align.hpp"
#include "merge/testing.hpp"

namespace {

using merge::features::Descriptor;
using merge::features::Features;

raster::Image<float> work(std::uint64_t w, std::uint64_t h, std::uint64_t seed = 7) {
  return merge::align::work_image(merge::testing::scene(w, h, seed), 4096, 1.0f).image;
}

TEST(MergeFeatures, TooSmallOrFlatImagesGiveNothing) {
  // With a 22-pixel margin on both sides the usable columns run from 22 to w - 23. At width 44
  // that is 22 to 21, so no column is left, however tall the image is.
  for (auto [w, h] : {std::pair<std::uint64_t, std::uint64_t>{23, 200}, {44, 1000}}) {
    const Features f = merge::features::detect(work(w, h), 100);
    EXPECT_TRUE(f.keypoints.empty()) << w << "x" << h;
    EXPECT_TRUE(f.descriptors.empty());
  }
  EXPECT_TRUE(merge::features::detect(raster::Image<float>::filled(200, 200, 0.4f), 100).keypoints.empty());
  EXPECT_TRUE(merge::features::detect(work(200, 200), 0).keypoints.empty());
}

TEST(MergeFeatures, PyramidLevels) {
  // Halved, 95 columns become 47, which would still leave columns 22 to 24 inside the margin.
  // Expecting level 0 alone therefore pins a limit on the pyramid that is stricter than the
  // margin.
  const Features narrow = merge::features::detect(work(95, 1000), 5000);
  ASSERT_FALSE(narrow.keypoints.empty());
  for (const auto& k : narrow.keypoints) EXPECT_EQ(k.level, 0);
  const Features square = merge::features::detect(work(300, 300), 5000);
  std::uint8_t top = 0;
  for (const auto& k : square.keypoints) top = std::max(top, k.level);
  EXPECT_GE(top, 1);
  // The widths are 300, 150, 75 and 37. The last is too narrow for the margin, so level 3 can give
  // no keypoint.
  EXPECT_LE(top, 2);
}

TEST(MergeFeatures, DescriptorsAreNormalisedAndRankedByResponse) {
  // The limit is above the pixel count of all four levels together (60000 + 15000 + 3750 + 925),
  // so it cannot bind and the plain order by response is what shows.
  const Features f = merge::features::detect(work(300, 200), 100000);
  ASSERT_GT(f.keypoints.size(), 10u);
  ASSERT_EQ(f.keypoints.size(), f.descriptors.size());
  for (std::size_t i = 0; i < f.descriptors.size(); ++i) {
    double s = 0;
    double q = 0;
    for (float v : f.descriptors[i]) {
      s += v;
      q += double(v) * v;
    }
    // Mean 0 and mean square 1 over the 64 values. The sums are kept in double so that their own
    // rounding stays far below the tolerances.
    EXPECT_NEAR(s / 64, 0.0, 1e-4);
    EXPECT_NEAR(q / 64, 1.0, 1e-3);
    if (i > 0) {
      EXPECT_GE(f.keypoints[i - 1].response, f.keypoints[i].response);
    }
  }
}

TEST(MergeFeatures, SuppressionKeepsTheRequestedNumber) {
  const Features all = merge::features::detect(work(300, 200), 100000);
  const Features few = merge::features::detect(work(300, 200), 20);
  ASSERT_GT(all.keypoints.size(), 20u);
  ASSERT_EQ(few.keypoints.size(), 20u);
  // Equality covers every field of the keypoint, so both runs must agree to the last bit. The
  // first of the ranked keypoints has no earlier one to limit its radius, which stays infinite,
  // and ties go to the earlier position.
  EXPECT_EQ(few.keypoints[0], all.keypoints[0]);  // the strongest is never suppressed
}

TEST(MergeFeatures, GainAndOffsetLeaveKeypointsAlone) {
  const raster::Image<float> base = work(256, 192);
  // The offset cancels in the differences and the gain multiplies each gradient by 3. Normalised
  // descriptors lose both, so only the response may change.
  const raster::Image<float> brighter = base.map([](float v) { return v * 3.0f + 0.25f; });
  const Features a = merge::features::detect(base, 300);
  const Features b = merge::features::detect(brighter, 300);
  ASSERT_EQ(a.keypoints.size(), b.keypoints.size());
  for (std::size_t i = 0; i < a.keypoints.size(); ++i) {
    EXPECT_NEAR(a.keypoints[i].x, b.keypoints[i].x, 1e-3);
    EXPECT_NEAR(a.keypoints[i].y, b.keypoints[i].y, 1e-3);
    // Products of two gradients grow by 9, the determinant by 81 and the trace by 9, so their
    // quotient grows by 81 / 9 = 9.
    EXPECT_NEAR(b.keypoints[i].response / a.keypoints[i].response, 9.0f, 1e-2);
    for (std::size_t e = 0; e < 64; ++e) EXPECT_NEAR(a.descriptors[i][e], b.descriptors[i][e], 2e-3);
  }
}

TEST(MergeFeatures, TiesKeepTheEarlierPixel) {
  auto r = raster::Image<float>::filled(64, 64, 0.0f);
  auto at = [&r](std::uint64_t x, std::uint64_t y) -> float& { return r.pixels[y * 64 + x]; };
  at(30, 30) = at(31, 30) = 1.0f;  // horizontal pair: the left one
  at(40, 40) = at(40, 41) = 1.0f;  // vertical pair: the upper one
  at(25, 35) = 0.5f;               // alone, refined towards its stronger side
  at(26, 35) = 0.25f;
  // Row and column 22 are the first inside the margin and 64 - 23 = 41 the last, so the value at
  // row 42 below is left out although it is the largest.
  at(22, 22) = 2.0f;  // on the margin's edge: still a candidate
  at(35, 25) = 0.1f;  // below the threshold
  at(30, 42) = 3.0f;  // inside the bottom margin
  const auto c = merge::features::corners(r, 0.6f - 0.45f);
  // Candidates come row by row, from rows 22, 30, 35 and 40. The 0.25 at (26, 35) is above the
  // threshold of about 0.15 but loses to its neighbour of 0.5.
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0].x, 22.5f);
  EXPECT_EQ(c[1].y, 30.5f);
  // A parabola through 0, 1, 1 peaks half a pixel to the right of its middle sample: 30.5 + 0.5 =
  // 31.0.
  EXPECT_EQ(c[1].x, 31.0f);  // one candidate for the pair, refined to its middle
  EXPECT_EQ(c[2].y, 35.5f);
  EXPECT_GT(c[2].x, 25.5f);
  EXPECT_EQ(c[3].x, 40.5f);
  EXPECT_EQ(c[3].y, 41.0f);
  // The threshold is strict: the largest value inside the margin equals 2.0 and is not above it.
  EXPECT_TRUE(merge::features::corners(r, 2.0f).empty());
}

TEST(MergeFeatures, SamplingGridTurnsWithTheOrientation) {
  using P = std::pair<float, float>;
  auto near = [](P a, P b) { return std::fabs(a.first - b.first) < 1e-4f && std::fabs(a.second - b.second) < 1e-4f; };
  // The 8 samples of a row are 5 pixels apart and centred on the corner, so the first lies at 100
  // - 3.5 * 5 = 82.5.
  EXPECT_TRUE(near(merge::features::grid_point(100, 100, 0, 0, 0), P{82.5f, 82.5f}));
  EXPECT_TRUE(near(merge::features::grid_point(100, 100, 0, 0, 7), P{117.5f, 82.5f}));
  const float q = 1.5707963f;
  // A quarter turn takes the offset (-17.5, -17.5) to (17.5, -17.5), as x' = x cos - y sin and y'
  // = x sin + y cos.
  EXPECT_TRUE(near(merge::features::grid_point(100, 100, q, 0, 0), P{117.5f, 82.5f}));
  EXPECT_TRUE(near(merge::features::grid_point(100, 100, q, 0, 7), P{117.5f, 117.5f}));
  // Level 2 scales by 4. The extra parentheses keep the comma inside the braces from splitting the
  // macro's arguments.
  EXPECT_EQ(merge::features::to_base(30.5f, 40.25f, 2), (P{122.0f, 161.0f}));
}

TEST(MergeMatching, RatioTestAndMutuality) {
  // The ratio is squared in float because the distances are squares too; the product is not the
  // float nearest to 0.64, which matters for a pair right at the limit.
  EXPECT_EQ(0.8f * 0.8f, 0.64000005f);
  // Only the first element differs between these descriptors, so a squared distance is simply the
  // squared difference of two numbers.
  auto desc = [](float v) {
    Descriptor d{};
    d[0] = v;
    return d;
  };
  auto features = [](std::vector<Descriptor> ds) {
    Features f;
    f.keypoints.resize(ds.size());
    f.descriptors = std::move(ds);
    return f;
  };
  const Features none = features({});
  const Features a = features({desc(0), desc(1), desc(5)});
  EXPECT_TRUE(merge::features::match_features(none, a, 0.8f).empty());
  EXPECT_TRUE(merge::features::match_features(a, none, 0.8f).empty());
  // One descriptor in b: its nearest in a matches, nothing else.
  const auto one = merge::features::match_features(a, features({desc(0.9f)}), 0.8f);
  // With a single candidate the second distance stays infinite and all three of a pass the ratio
  // test. Mutuality then keeps only the 1, at squared distance 0.01 against 0.81 and 16.81.
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], (std::pair<std::size_t, std::size_t>{1, 0}));
  // Two identical descriptors in b never pass the ratio test.
  EXPECT_TRUE(merge::features::match_features(features({desc(0)}), features({desc(1), desc(1)}), 1.0f).empty());
  // A NaN never matches.
  const auto nan = merge::features::match_features(features({desc(NAN), desc(3)}), features({desc(3.1f), desc(0)}), 0.8f);
  // The 3 matches 3.1, since 0.01 is below 0.64 * 9. Distances to the NaN compare false, so it
  // neither finds a nearest nor becomes one.
  ASSERT_EQ(nan.size(), 1u);
  EXPECT_EQ(nan[0], (std::pair<std::size_t, std::size_t>{1, 0}));
  const auto n = merge::features::nearest(desc(NAN), {desc(0), desc(1)});
  EXPECT_FALSE(n.index);
}

// Xorshift: a fixed sequence of pseudo-random numbers.
struct Xorshift {
  // Must not start at 0: shifts and exclusive ors would then yield 0 for ever.
  std::uint64_t s;
  std::uint64_t operator()() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

// Matching by its definition: each side's nearest (merge::features::nearest,
// the components summed in order), the ratio test and mutuality.
std::vector<std::pair<std::size_t, std::size_t>> matched_by_definition(const Features& a, const Features& b, float ratio) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  if (a.descriptors.empty() || b.descriptors.empty()) return out;
  for (std::size_t i = 0; i < a.descriptors.size(); ++i) {
    const auto f = merge::features::nearest(a.descriptors[i], b.descriptors);
    // The strict comparison rejects equal distances even at ratio 1. The index is tested first
    // because it is empty when no distance was comparable.
    if (!f.index || !(f.best < ratio * ratio * f.second)) continue;
    // An empty optional compares unequal to i, so a failed search back counts as not mutual.
    if (merge::features::nearest(b.descriptors[*f.index], a.descriptors).index == i) out.emplace_back(i, *f.index);
  }
  return out;
}

TEST(MergeMatching, EveryFormMatchesAsTheDefinitionDoes) {
  // Sizes beside the search's groups of 8 columns, 4 rows and 32-row
  // blocks; descriptors repeated (ties keep the earlier index), nearly
  // repeated, of very different magnitudes (the sum's order shows in its
  // last bits) and with NaNs.
  Xorshift next{99};
  auto random_set = [&](std::size_t n) {
    Features f;
    f.keypoints.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
      Descriptor d{};
      // The test for k > 0 comes first, as the copy below draws an index modulo k.
      if (k > 0 && next() % 5 == 0) {
        d = f.descriptors[next() % k];
        // Changes an element near 1 slightly but vanishes in one near 1e4, where neighbouring
        // floats are about 0.001 apart; such a copy stays an exact duplicate.
        if (next() % 2) d[next() % 64] += 1e-6f;
      } else {
        const float scale = next() % 3 == 0 ? 1e4f : 1.0f;
        for (float& v : d) v = (static_cast<float>(next() % 20001) / 10000.0f - 1.0f) * (next() % 8 == 0 ? scale : 1.0f);
      }
      if (next() % 40 == 0) d[next() % 64] = NAN;
      f.descriptors.push_back(d);
    }
    return f;
  };
  struct Case {
    std::size_t na, nb;
    float ratio;
  };
  const std::vector<Case> cases{{1, 1, 0.8f},   {3, 7, 0.8f},    {9, 8, 0.8f},     {33, 17, 0.9f},
                                {64, 65, 0.8f}, {100, 37, 1.0f}, {129, 200, 0.8f}, {300, 301, 0.95f}};
  for (const auto& c : cases) {
    const Features a = random_set(c.na), b = random_set(c.nb);
    // Computed once per case, outside the loop over the forms, so each form has to reproduce the
    // same pairs.
    const auto want = matched_by_definition(a, b, c.ratio);
    for (const auto form : base::simd::offered()) {
      base::simd::Use use(form);
      EXPECT_EQ(merge::features::match_features(a, b, c.ratio), want)
          << c.na << " × " << c.nb << " " << base::simd::name(form);
      // Declared after the first check, so that only the second one runs under the limit.
      base::ThreadLimit one(1);
      EXPECT_EQ(merge::features::match_features(a, b, c.ratio), want)
          << c.na << " × " << c.nb << " " << base::simd::name(form) << ", one thread";
    }
  }
}

TEST(MergeFeatures, SuppressionKeepsTheKeypointsOfItsDefinition) {
  // The radius of each keypoint is its squared distance to the nearest
  // earlier one whose response, times 0.9, is above its own; the n with the
  // largest radii are kept, earlier first on ties. Ranked by falling
  // response (with runs of equal responses) and in no order at all.
  Xorshift next{7};
  for (const bool ranked_order : {true, false}) {
    for (const std::size_t count : {1u, 2u, 50u, 700u}) {
      std::vector<merge::features::Keypoint> kps(count);
      for (auto& k : kps) {
        // Quarter-pixel coordinates are exact in binary, as are their squared distances in double,
        // so equal radii are truly equal and the tie rule is put to work.
        k.x = static_cast<float>(next() % 4000) / 4.0f;
        k.y = static_cast<float>(next() % 3000) / 4.0f;
        k.response = static_cast<float>(next() % 60) / 7.0f;
      }
      if (ranked_order)
        std::stable_sort(kps.begin(), kps.end(), [](const auto& a, const auto& b) { return a.response > b.response; });
      // Stays infinite for a keypoint without a sufficiently stronger one before it, which puts it
      // ahead of all those with a finite radius.
      std::vector<double> radius(count, std::numeric_limits<double>::infinity());
      for (std::size_t i = 0; i < count; ++i)
        for (std::size_t k = 0; k < i; ++k) {
          // Against a response of 8 the limit is 7.2: 50/7 = 7.14 is suppressed by it, 51/7 = 7.29
          // is not. In the unordered runs a stronger keypoint further on has no effect, as k stays
          // below i.
          if (!(kps[i].response < 0.9f * kps[k].response)) continue;
          const double dx = static_cast<double>(kps[i].x) - kps[k].x, dy = static_cast<double>(kps[i].y) - kps[k].y;
          radius[i] = std::min(radius[i], dx * dx + dy * dy);
        }
      std::vector<std::size_t> want(count);
      std::iota(want.begin(), want.end(), std::size_t{0});
      // The sort must be stable, since equal radii, above all the infinite ones, have to stay in
      // input order.
      std::stable_sort(want.begin(), want.end(), [&](std::size_t a, std::size_t b) { return radius[a] > radius[b]; });
      // For counts 1 and 2 the middle value is 0, which expects an empty result.
      for (const std::size_t n : {std::size_t{1}, count / 3, count}) {
        auto w = want;
        w.resize(std::min(n, count));
        EXPECT_EQ(merge::features::anms(kps, n), w) << count << " " << n << (ranked_order ? " ranked" : "");
      }
    }
  }
}

}  // namespace
