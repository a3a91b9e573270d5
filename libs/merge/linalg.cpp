/*
 * Solves small linear systems by elimination, diagonalises symmetric matrices by plane rotations
 * and turns 3×3 matrices into rotations, all in doubles. Matrices of order n are flat row-major
 * vectors, entry (r, c) at r * n + c, and no size is checked against n. The order that total_key
 * gives picks the pivots in solve and sorts the eigenvalues in sym_eigen, so a NaN has a definite
 * place in both. Nothing is kept between calls.
 */
#include "merge/linalg.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

namespace merge::linalg {

namespace {

// Negative doubles read as integers grow with their magnitude; flipping every bit but the sign
// turns that round. So -0.0 gets -1, just below +0.0 at 0, and a NaN with its sign bit clear lands
// above infinity.
std::int64_t total_key(double v) {
  const auto bits = std::bit_cast<std::int64_t>(v);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

double det3(const M3& m) {
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

M3 identity3() { return M3{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}; }

}  // namespace

bool total_less(double a, double b) { return total_key(a) < total_key(b); }

std::optional<std::vector<double>> solve(std::vector<double> a, std::vector<double> b, std::size_t n) {
  if (n == 0) return std::vector<double>{};
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t piv = i;
    double best = std::fabs(a[i * n + i]);
    for (std::size_t k = i + 1; k < n; ++k) {
      const double m = std::fabs(a[k * n + i]);
      // fabs clears the sign, so a NaN ranks above every number, becomes the pivot and is refused
      // below. Of equal candidates the last row wins.
      if (!total_less(m, best)) {
        best = m;
        piv = k;
      }
    }
    const double p = a[piv * n + i];
    // The floor is absolute, not scaled to the matrix; 1e-300 itself passes.
    if (!std::isfinite(p) || std::fabs(p) < 1e-300) return std::nullopt;
    if (piv != i) {
      for (std::size_t j = 0; j < n; ++j) std::swap(a[piv * n + j], a[i * n + j]);
      std::swap(b[piv], b[i]);
    }
    for (std::size_t l = i + 1; l < n; ++l) {
      const double f = a[l * n + i] / a[i * n + i];
      if (f == 0.0) continue;
      for (std::size_t j = i; j < n; ++j) a[l * n + j] -= a[i * n + j] * f;
      b[l] -= f * b[i];
    }
  }
  std::vector<double> x(n, 0.0);
  for (std::size_t r = n; r-- > 0;) {
    double s = 0.0;
    for (std::size_t j = r + 1; j < n; ++j) s += a[r * n + j] * x[j];
    x[r] = (b[r] - s) / a[r * n + r];
  }
  // Usable pivots do not rule out an overflow in the factors or quotients, so the result is
  // checked as well.
  for (double v : x) {
    if (!std::isfinite(v)) return std::nullopt;
  }
  return x;
}

std::pair<std::vector<double>, std::vector<std::vector<double>>> sym_eigen(const std::vector<double>& a,
                                                                           std::size_t n) {
  // a must hold at least n * n values.
  std::vector<double> A(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n * n));
  std::vector<double> V(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) V[i * n + i] = 1.0;
  auto at = [n](std::vector<double>& m, std::size_t r, std::size_t c) -> double& { return m[r * n + c]; };
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0.0;
    double diag = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) {
        const double v = A[i * n + j];
        if (i == j) {
          diag += v * v;
        } else {
          off += v * v;
        }
      }
    }
    // Both are sums of squares, so 1e-24 means a ratio of 1e-12 between the norms. A zero matrix
    // stops at once; a NaN fails this comparison in every sweep, and the limit of 100 ends the
    // loop.
    if (std::max(diag, 1e-300) * 1e-24 >= off) break;
    for (std::size_t p = 0; p + 1 < n; ++p) {
      for (std::size_t q = p + 1; q < n; ++q) {
        const double apq = at(A, p, q);
        if (std::fabs(apq) < 1e-300) continue;
        const double theta = (at(A, q, q) - at(A, p, p)) / (2.0 * apq);
        double t = 1.0;
        // Of the two rotations that zero A[p][q] this is the smaller, |t| <= 1. Equal diagonal
        // entries give theta = 0 and a turn of 45°: {2, 1, 1, 2} gets c = s ≈ 0.707 and the
        // diagonal 1, 3.
        if (theta != 0.0 || std::isnan(theta)) {
          t = std::copysign(1.0, theta) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
          if (std::isnan(theta)) t = theta;
        }
        const double c = 1.0 / std::sqrt(t * t + 1.0);
        const double s = t * c;
        for (std::size_t k = 0; k < n; ++k) {
          const double kp = at(A, k, p);
          const double kq = at(A, k, q);
          at(A, k, p) = c * kp - s * kq;
          at(A, k, q) = s * kp + c * kq;
        }
        // The rows are turned after the columns, on their result, which keeps A symmetric up to
        // rounding. V below has its columns turned alone, so its column k stays paired with A's
        // diagonal entry k.
        for (std::size_t k = 0; k < n; ++k) {
          const double pk = at(A, p, k);
          const double qk = at(A, q, k);
          at(A, p, k) = c * pk - s * qk;
          at(A, q, k) = s * pk + c * qk;
        }
        for (std::size_t k = 0; k < n; ++k) {
          const double kp = at(V, k, p);
          const double kq = at(V, k, q);
          at(V, k, p) = c * kp - s * kq;
          at(V, k, q) = s * kp + c * kq;
        }
      }
    }
  }
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Equal eigenvalues keep their index order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return total_less(A[x * n + x], A[y * n + y]); });
  std::vector<double> values(n);
  std::vector<std::vector<double>> vectors(n, std::vector<double>(n));
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t o = order[k];
    values[k] = A[o * n + o];
    for (std::size_t r = 0; r < n; ++r) vectors[k][r] = V[r * n + o];
  }
  return {values, vectors};
}

M3 orthonormalize(const M3& m) {
  M3 r = m;
  // Each round averages r with its inverse transpose, the cofactors over the determinant, which
  // draws the singular values to 1: 2 goes to 1.25, 1.025, 1.0003. c is filled whole before r
  // changes, as each cofactor reads four entries of r.
  for (int it = 0; it < 20; ++it) {
    const double d = det3(r);
    if (!std::isfinite(d) || std::fabs(d) < 1e-300) return identity3();
    M3 c;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        const int r0 = i == 0 ? 1 : 0;
        const int r1 = i == 2 ? 1 : 2;
        const int c0 = j == 0 ? 1 : 0;
        const int c1 = j == 2 ? 1 : 2;
        const double minor = r[r0][c0] * r[r1][c1] - r[r0][c1] * r[r1][c0];
        c[i][j] = ((i + j) % 2 == 0 ? 1.0 : -1.0) * minor;
      }
    }
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) r[i][j] = 0.5 * (r[i][j] + c[i][j] / d);
    }
  }
  if (det3(r) < 0.0) {
    for (int i = 0; i < 3; ++i) r[i][2] = -r[i][2];
  }
  return r;
}

M3 transpose3(const M3& m) {
  M3 out;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) out[i][j] = m[j][i];
  }
  return out;
}

V3 apply3(const M3& m, const V3& v) {
  V3 out;
  for (int i = 0; i < 3; ++i) out[i] = (m[i][0] * v[0] + m[i][1] * v[1]) + m[i][2] * v[2];
  return out;
}

}  // namespace merge::linalg
