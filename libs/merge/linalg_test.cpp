#include "merge/linalg.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using namespace merge::linalg;

TEST(MergeLinalg, SolveEdgeCases) {
  const auto empty = solve({}, {}, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(solve({1e-301, 0, 0, 1}, {1, 1}, 2));
  EXPECT_FALSE(solve({1, 2, 2, 4}, {1, 1}, 2));
  const auto tiny = solve({1e-300, 0, 0, 1}, {1e-300, 2}, 2);
  ASSERT_TRUE(tiny);
  EXPECT_DOUBLE_EQ((*tiny)[0], 1.0);
  EXPECT_FALSE(solve({1e-200, 0, 0, 1}, {1e200, 1}, 2));  // overflows to infinity
  // Equal pivot candidates still solve.
  const auto tie = solve({1, 1, -1, 1}, {2, 0}, 2);
  ASSERT_TRUE(tie);
  EXPECT_DOUBLE_EQ((*tie)[0], 1.0);
  EXPECT_DOUBLE_EQ((*tie)[1], 1.0);
}

TEST(MergeLinalg, SolvesRandomSystems) {
  std::mt19937_64 gen(3);
  std::uniform_real_distribution<double> d(-1, 1);
  for (std::size_t n : {1u, 3u, 9u, 20u}) {
    std::vector<double> a(n * n);
    std::vector<double> x(n);
    for (double& v : a) v = d(gen);
    for (double& v : x) v = d(gen);
    std::vector<double> b(n, 0.0);
    for (std::size_t r = 0; r < n; ++r) {
      for (std::size_t c = 0; c < n; ++c) b[r] += a[r * n + c] * x[c];
    }
    const auto got = solve(a, b, n);
    ASSERT_TRUE(got);
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR((*got)[i], x[i], 1e-10);
  }
}

TEST(MergeLinalg, SymmetricEigen) {
  const auto [v, e] = sym_eigen({2, 1, 1, 2}, 2);
  EXPECT_NEAR(v[0], 1.0, 1e-12);
  EXPECT_NEAR(v[1], 3.0, 1e-12);
  EXPECT_NEAR(e[0][0], -e[0][1], 1e-12);
  EXPECT_NEAR(e[1][0], e[1][1], 1e-12);
  EXPECT_NEAR(std::hypot(e[1][0], e[1][1]), 1.0, 1e-12);

  const auto [dv, de] = sym_eigen({3, 0, 0, 0, 1, 0, 0, 0, 1}, 3);
  EXPECT_EQ(dv, (std::vector<double>{1, 1, 3}));
  EXPECT_EQ(de[0], (std::vector<double>{0, 1, 0}));
  EXPECT_EQ(de[1], (std::vector<double>{0, 0, 1}));
  EXPECT_EQ(de[2], (std::vector<double>{1, 0, 0}));

  const auto [zv, ze] = sym_eigen(std::vector<double>(9, 0.0), 3);
  EXPECT_EQ(zv, (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(ze[0], (std::vector<double>{1, 0, 0}));
}

TEST(MergeLinalg, NearestRotation) {
  const double c = std::cos(0.3);
  const double s = std::sin(0.3);
  const M3 r{{{c, -s, 0}, {s, c, 0}, {0, 0, 1}}};
  const M3 twice{{{2 * c, -2 * s, 0}, {2 * s, 2 * c, 0}, {0, 0, 2}}};
  for (const M3& m : {r, twice}) {
    const M3 o = orthonormalize(m);
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) EXPECT_NEAR(o[i][j], r[i][j], 1e-12);
    }
  }
  const M3 id{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  EXPECT_EQ(orthonormalize(M3{{{1, 0, 0}, {0, 1, 0}, {0, 0, -1}}}), id);
  EXPECT_EQ(orthonormalize(M3{{{1, 2, 3}, {0, 0, 0}, {4, 5, 6}}}), id);
  EXPECT_EQ(transpose3(transpose3(twice)), twice);
  EXPECT_EQ(apply3(id, V3{1, 2, 3}), (V3{1, 2, 3}));
  EXPECT_EQ(apply3(twice, V3{0, 0, 1}), (V3{0, 0, 2}));
}

}  // namespace
