#include "merge/ransac.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "base/parallel.hpp"

namespace {

using geom::Point;
using geom::homography::Homography;
using merge::ransac::Model;

std::vector<Point> grid_points(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> d(0, 400);
  std::vector<Point> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({d(g), d(g)});
  return out;
}

std::vector<Point> mapped(const Homography& h, const std::vector<Point>& pts) {
  std::vector<Point> out;
  for (const Point& p : pts) out.push_back(h.apply(p.x, p.y));
  return out;
}

TEST(MergeRansac, GeneratorStartsAtOneForTheMixingConstant) {
  EXPECT_EQ(merge::ransac::Rng(0x9E3779B97F4A7C15ULL).state(), 1u);
  EXPECT_EQ(merge::ransac::Rng(0).state(), 0x9E3779B97F4A7C15ULL);
}

TEST(MergeRansac, TooFewPairsGiveNothing) {
  const auto p = grid_points(7, 1);
  EXPECT_FALSE(merge::ransac::ransac(Model::Translation, p, p, 1.0, 8, 1));
  EXPECT_FALSE(merge::ransac::ransac(Model::Homography, {p[0], p[1], p[2]}, {p[0], p[1], p[2]}, 1.0, 0, 1));
}

TEST(MergeRansac, ExactTranslation) {
  const auto src = grid_points(50, 2);
  const Homography t{{1, 0, 3.25, 0, 1, -7.5, 0, 0, 1}};
  const auto fit = merge::ransac::ransac(Model::Translation, src, mapped(t, src), 1.0, 5, 9);
  ASSERT_TRUE(fit);
  EXPECT_EQ(fit->inliers.size(), 50u);
  EXPECT_NEAR(fit->homography.m[2], 3.25, 1e-9);
  EXPECT_NEAR(fit->homography.m[5], -7.5, 1e-9);
  EXPECT_LT(fit->rms, 1e-9);
}

TEST(MergeRansac, ThresholdIsStrict) {
  const std::vector<Point> src{{0, 0}, {10, 0}, {20, 0}};
  const std::vector<Point> dst{{0, 0}, {10, 0}, {20, 2.0}};
  const std::vector<Point> near{{0, 0}, {10, 0}, {20, 1.999}};
  // The mean offset of a set is refitted, so use a two-pair translation
  // that both samples agree on.
  auto f = merge::ransac::ransac(Model::Translation, {src[0], src[1], src[2]}, {dst[0], dst[1], dst[2]}, 2.0, 2, 1);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->inliers, (std::vector<std::size_t>{0, 1}));
  EXPECT_FALSE(merge::ransac::ransac(Model::Translation, src, near, 1e-9, 3, 1));
}

TEST(MergeRansac, HomographyWithOutliersIsReproducible) {
  const auto src = grid_points(200, 3);
  const Homography h{{1.02, 0.01, 5, -0.015, 0.99, -3, 1e-5, -2e-5, 1}};
  auto dst = mapped(h, src);
  std::mt19937_64 g(5);
  std::uniform_real_distribution<double> d(0, 400);
  for (std::size_t i = 0; i < dst.size(); i += 3) dst[i] = {d(g), d(g)};
  const auto a = merge::ransac::ransac(Model::Homography, src, dst, 1.5, 16, 77);
  ASSERT_TRUE(a);
  EXPECT_GE(a->inliers.size(), 130u);
  for (std::size_t k = 0; k < 9; ++k) EXPECT_NEAR(a->homography.m[k], h.m[k], 1e-6 * (1 + std::fabs(h.m[k])));
  // The same seed on another thread, while the pool is busy, gives the same fit.
  std::vector<std::optional<merge::ransac::Fit>> again(8);
  base::parallel_for_each(again.size(),
                          [&](std::size_t i) { again[i] = merge::ransac::ransac(Model::Homography, src, dst, 1.5, 16, 77); });
  for (const auto& b : again) {
    ASSERT_TRUE(b);
    EXPECT_EQ(b->inliers, a->inliers);
    EXPECT_EQ(b->homography, a->homography);
    EXPECT_EQ(b->rms, a->rms);
  }
}

TEST(MergeRansac, DltReproducesAHomography) {
  const auto src = grid_points(12, 4);
  const Homography h{{0.9, 0.05, 12, -0.03, 1.1, -4, 2e-4, -1e-4, 1}};
  const auto got = merge::ransac::dlt(src, mapped(h, src));
  ASSERT_TRUE(got);
  for (std::size_t k = 0; k < 9; ++k) EXPECT_NEAR(got->m[k], h.m[k], 1e-9 * (1 + std::fabs(h.m[k])));
  EXPECT_FALSE(merge::ransac::dlt({src[0], src[1], src[2]}, {src[0], src[1], src[2]}));
}

TEST(MergeRansac, DegenerateQuadrilaterals) {
  EXPECT_TRUE(merge::ransac::degenerate({Point{0, 0}, Point{1, 1}, Point{2, 2}, Point{0, 5}}));
  EXPECT_FALSE(merge::ransac::degenerate({Point{0, 0}, Point{10, 0}, Point{10, 10}, Point{0, 10}}));
  EXPECT_FALSE(merge::ransac::fit_model(Model::Similarity, {Point{1, 1}, Point{1, 1}}, {Point{0, 0}, Point{2, 2}}));
}

}  // namespace
