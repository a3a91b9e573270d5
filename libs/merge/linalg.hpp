// Small dense linear algebra in 64-bit floats for the geometry of merges:
// Gaussian elimination, symmetric eigenproblems by Jacobi rotations, the
// nearest rotation, and 3×3 helpers.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace merge::linalg {

using M3 = std::array<std::array<double, 3>, 3>;
using V3 = std::array<double, 3>;

// solve solves a·x = b (a of order n, row-major) by elimination with partial
// pivoting; none for a singular or numerically unusable system.
std::optional<std::vector<double>> solve(std::vector<double> a, std::vector<double> b, std::size_t n);

// sym_eigen returns the eigenvalues of a symmetric matrix in ascending order
// and their unit eigenvectors (vectors[k] belongs to values[k]).
std::pair<std::vector<double>, std::vector<std::vector<double>>> sym_eigen(const std::vector<double>& a,
                                                                           std::size_t n);

// orthonormalize is the rotation nearest to m, or the identity when m is
// singular.
M3 orthonormalize(const M3& m);

M3 transpose3(const M3& m);
V3 apply3(const M3& m, const V3& v);

// total_less orders doubles by the IEEE total order.
bool total_less(double a, double b);

}  // namespace merge::linalg
