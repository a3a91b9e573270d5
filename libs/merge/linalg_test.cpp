/*
 * Checks the linear algebra first on small cases worked by hand and on systems built from a known
 * answer, then against numpy. The numpy test writes all its cases to one file, runs a Python
 * script over it once and reads back one line per case, so the cases must be compared in the order
 * they were written. Without numpy that test is skipped and the others still run. The random
 * generators have fixed seeds.
 */
#include "merge/linalg.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "base/testing.hpp"

namespace {

using namespace merge::linalg;

TEST(MergeLinalg, SolveEdgeCases) {
  // A system of order 0 has an answer, the empty one, which differs from no answer.
  const auto empty = solve({}, {}, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Solvable on paper, but the pivot 1e-301 lies under solve's floor of 1e-300.
  EXPECT_FALSE(solve({1e-301, 0, 0, 1}, {1, 1}, 2));
  // Row {2, 4} becomes the pivot row; half of it taken from {1, 2} leaves exactly 0 as the second
  // pivot.
  EXPECT_FALSE(solve({1, 2, 2, 4}, {1, 1}, 2));
  // A pivot exactly at the floor is accepted, and 1e-300 / 1e-300 gives 1.
  const auto tiny = solve({1e-300, 0, 0, 1}, {1e-300, 2}, 2);
  ASSERT_TRUE(tiny);
  EXPECT_DOUBLE_EQ((*tiny)[0], 1.0);
  // The pivot 1e-200 passes; it is the quotient 1e400 in the back substitution that the final
  // check refuses.
  EXPECT_FALSE(solve({1e-200, 0, 0, 1}, {1e200, 1}, 2));  // overflows to infinity
  // Equal pivot candidates still solve.
  const auto tie = solve({1, 1, -1, 1}, {2, 0}, 2);
  // The second row is taken as pivot: {-1, 1} with 0. Eliminating leaves 2·x1 = 2, so x1 = 1, and
  // then x0 = (0 - 1) / -1 = 1.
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
    // b is computed from a chosen x, so solve must find that x again. The matrices are not made
    // well conditioned here, hence a wider tolerance than in the numpy test.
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
  // An eigenvector's sign is free, so the components are compared with each other: opposite for
  // the value 1, equal for 3.
  EXPECT_NEAR(e[0][0], -e[0][1], 1e-12);
  EXPECT_NEAR(e[1][0], e[1][1], 1e-12);
  EXPECT_NEAR(std::hypot(e[1][0], e[1][1]), 1.0, 1e-12);

  // A diagonal matrix needs no rotation, so the vectors are exact unit axes and can be compared
  // with ==. The two eigenvalues of 1 must come out in index order, axis 1 before axis 2.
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
  // A uniform scale must drop out: both matrices lead to the same turn of 0.3 radians about the
  // third axis.
  const M3 twice{{{2 * c, -2 * s, 0}, {2 * s, 2 * c, 0}, {0, 0, 2}}};
  for (const M3& m : {r, twice}) {
    const M3 o = orthonormalize(m);
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) EXPECT_NEAR(o[i][j], r[i][j], 1e-12);
    }
  }
  const M3 id{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  // The mirror is its own inverse transpose, so the iteration leaves it as it is and only the last
  // column's change of sign makes it the identity. Zeros that turn into -0.0 still compare equal.
  EXPECT_EQ(orthonormalize(M3{{{1, 0, 0}, {0, 1, 0}, {0, 0, -1}}}), id);
  // The zero row makes the determinant 0, which gives the identity.
  EXPECT_EQ(orthonormalize(M3{{{1, 2, 3}, {0, 0, 0}, {4, 5, 6}}}), id);
  EXPECT_EQ(transpose3(transpose3(twice)), twice);
  EXPECT_EQ(apply3(id, V3{1, 2, 3}), (V3{1, 2, 3}));
  EXPECT_EQ(apply3(twice, V3{0, 0, 1}), (V3{0, 0, 2}));
}

// numpy_python: a Python interpreter that imports numpy, or nothing.
std::string numpy_python() {
  // The python3 on the path is tried before the fixed one. An exit status of 0 means that the
  // import worked.
  for (const char* py : {"python3", "/usr/bin/python3"})
    if (std::system((std::string(py) + " -c 'import numpy' >/dev/null 2>&1").c_str()) == 0) return py;
  return {};
}

// The referee: reads "solve n a… b…", "eigen n a…" and "rotation m…" lines
// and prints numpy's answers, one line each, at full precision.
constexpr const char* kReferee = R"py(
import sys
import numpy as np
for line in open(sys.argv[1]):
    w = line.split()
    kind, v = w[0], [float(x) for x in w[1:]]
    if kind == "solve":
        n = int(v[0]); a = np.array(v[1:1 + n * n]).reshape(n, n); b = np.array(v[1 + n * n:])
        out = np.linalg.solve(a, b)
    elif kind == "eigen":
        n = int(v[0]); a = np.array(v[1:]).reshape(n, n)
        vals, vecs = np.linalg.eigh(a)
        out = np.concatenate([vals, vecs.T.reshape(-1)])
    else:
        u, s, vt = np.linalg.svd(np.array(v).reshape(3, 3))
        d = np.sign(np.linalg.det(u @ vt))
        out = (u @ np.diag([1, 1, d]) @ vt).reshape(-1)
    print(" ".join(repr(float(x)) for x in out))
)py";

TEST(MergeLinalg, AgreesWithNumpy) {
  const std::string py = numpy_python();
  if (py.empty()) GTEST_SKIP() << "numpy not installed (python3-numpy)";
  base::testing::TempDir dir("ov-linalg-numpy");
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<double> d(-1, 1);
  std::ostringstream cases;
  // 17 significant digits bring a double back unchanged from text, so numpy works on the very same
  // numbers.
  cases.precision(17);
  // The eigen cases use it too, with b left empty.
  struct Sys {
    std::size_t n;
    std::vector<double> a, b;
  };
  std::vector<Sys> systems;
  for (std::size_t n : {1u, 2u, 3u, 4u, 6u, 9u, 12u, 20u})
    for (int k = 0; k < 4; ++k) {
      Sys s{n, std::vector<double>(n * n), std::vector<double>(n)};
      for (double& v : s.a) v = d(gen);
      for (std::size_t i = 0; i < n; ++i) s.a[i * n + i] += 2.0;  // kept well conditioned
      for (double& v : s.b) v = d(gen) * 10;
      cases << "solve " << n;
      for (const double v : s.a) cases << ' ' << v;
      for (const double v : s.b) cases << ' ' << v;
      cases << '\n';
      systems.push_back(std::move(s));
    }
  std::vector<Sys> symmetric;
  for (std::size_t n : {2u, 3u, 4u, 7u, 12u}) {
    Sys s{n, std::vector<double>(n * n), {}};
    // Both halves are set from one draw, so the matrix is exactly symmetric.
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j <= i; ++j) s.a[i * n + j] = s.a[j * n + i] = d(gen);
    cases << "eigen " << n;
    for (const double v : s.a) cases << ' ' << v;
    cases << '\n';
    symmetric.push_back(std::move(s));
  }
  std::vector<M3> near;
  for (int k = 0; k < 6; ++k) {
    M3 m{};
    for (auto& row : m)
      for (double& v : row) v = d(gen);
    for (int i = 0; i < 3; ++i) m[i][i] += 1.5;
    cases << "rotation";
    for (const auto& row : m)
      for (const double v : row) cases << ' ' << v;
    cases << '\n';
    near.push_back(m);
  }
  base::testing::write_file(dir.path() / "cases.txt", cases.str());
  base::testing::write_file(dir.path() / "referee.py", std::string_view(kReferee));
  std::istringstream answers(
      base::testing::run(py + " '" + (dir.path() / "referee.py").string() + "' '" + (dir.path() / "cases.txt").string() + "'"));
  // Reads the next case's answer. A missing line gives an empty vector, which the size checks
  // below catch before want is indexed.
  auto next = [&] {
    std::string line;
    std::getline(answers, line);
    std::istringstream in(line);
    std::vector<double> v;
    for (double x; in >> x;) v.push_back(x);
    return v;
  };
  for (const Sys& s : systems) {
    const auto want = next();
    const auto got = solve(s.a, s.b, s.n);
    ASSERT_TRUE(got);
    ASSERT_EQ(want.size(), s.n);
    // The tolerance is relative for answers above 1 in magnitude and absolute below.
    for (std::size_t i = 0; i < s.n; ++i) EXPECT_NEAR((*got)[i], want[i], 1e-12 * std::max(1.0, std::abs(want[i]))) << s.n;
  }
  for (const Sys& s : symmetric) {
    const auto want = next();
    // The line holds n eigenvalues, then the vectors one after another: vector k starts at n + k *
    // n. Both sides sort the values ascending, so equal k means the same pair.
    ASSERT_EQ(want.size(), s.n + s.n * s.n);
    const auto [values, vectors] = sym_eigen(s.a, s.n);
    for (std::size_t k = 0; k < s.n; ++k) {
      EXPECT_NEAR(values[k], want[k], 1e-12) << s.n;
      // The same unit vector, up to its sign.
      double dot = 0;
      for (std::size_t i = 0; i < s.n; ++i) dot += vectors[k][i] * want[s.n + k * s.n + i];
      EXPECT_NEAR(std::abs(dot), 1.0, 1e-10) << s.n << " vector " << k;
    }
  }
  for (const M3& m : near) {
    const auto want = next();
    ASSERT_EQ(want.size(), 9u);
    const M3 got = orthonormalize(m);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) EXPECT_NEAR(got[i][j], want[static_cast<std::size_t>(i * 3 + j)], 1e-12);
  }
}

}  // namespace
