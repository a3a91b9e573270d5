/*
 * Turns unordered control points into a monotone curve and samples curves into float tables.
 * MonotoneCurve::make filters, sorts and thins the points before computing tangents, and
 * MonotoneCurve::eval relies on the outcome, at least two knots with rising x, without checking it
 * again. Table lookup is separate and needs only the stored values, so composed tables no longer
 * refer to a curve.
 */
#include "color/spline.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace color::spline {
namespace {

// total_key orders doubles by the IEEE total order (-0 before +0).
std::int64_t total_key(double x) {
  const auto bits = std::bit_cast<std::int64_t>(x);
  // Flipping the lower 63 bits of negatives reverses their order, since a larger magnitude means a
  // smaller number. -0 becomes -1, just below +0 at 0.
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

bool total_less(double a, double b) { return total_key(a) < total_key(b); }

}  // namespace

float Lut1::eval(float v) const {
  const std::size_t n = values.size();
  if (n == 0) return v;
  if (n == 1) return values[0];
  float t = v < 0.0f ? 0.0f : v;  // NaN stays NaN
  t = t > 1.0f ? 1.0f : t;
  const float p = t * static_cast<float>(n - 1);
  // p is NaN or within [0, n - 1]: NaN and fractions below 1 give row 0.
  const std::size_t j = p >= 1.0f ? std::min(static_cast<std::size_t>(p), n - 2) : 0;
  // For {0, 0.5, 2} and v = 0.75, p is 1.5 and j is 1, giving 0.5 + 1.5 * 0.5 = 1.25. Capping j at
  // n - 2 keeps j + 1 in range when v is 1.
  return values[j] + (values[j + 1] - values[j]) * (p - static_cast<float>(j));
}

Lut1 Lut1::compose(const Lut1& other) const {
  Lut1 r;
  r.values.resize(other.values.size());
  for (std::size_t i = 0; i < other.values.size(); ++i) r.values[i] = eval(other.values[i]);
  return r;
}

MonotoneCurve MonotoneCurve::make(std::span<const Point> points) {
  std::vector<Point> pts;
  pts.reserve(points.size());
  for (const auto& p : points)
    if (std::isfinite(p.first) && std::isfinite(p.second)) pts.push_back(p);
  std::stable_sort(pts.begin(), pts.end(),
                   [](const Point& a, const Point& b) { return total_less(a.first, b.first); });
  std::vector<Point> kept;
  kept.reserve(pts.size());
  // Distance is measured from the last kept point, not the previous input: of x = 0, 6e-10 and
  // 1.2e-9, only the middle one goes.
  for (const auto& p : pts)
    if (kept.empty() || !(std::fabs(p.first - kept.back().first) < 1e-9)) kept.push_back(p);
  if (kept.size() < 2) kept = {{0.0, 0.0}, {1.0, 1.0}};

  const std::size_t n = kept.size();
  MonotoneCurve c;
  c.xs_.resize(n);
  c.ys_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    c.xs_[i] = kept[i].first;
    c.ys_[i] = kept[i].second;
  }
  std::vector<double> d(n - 1);
  for (std::size_t k = 0; k + 1 < n; ++k)
    d[k] = (c.ys_[k + 1] - c.ys_[k]) / (c.xs_[k + 1] - c.xs_[k]);
  std::vector<double>& m = c.tangents_;
  m.assign(n, 0.0);
  m[0] = d[0];
  m[n - 1] = d[n - 2];
  for (std::size_t k = 1; k + 1 < n; ++k)
    m[k] = d[k - 1] * d[k] > 0 ? (d[k - 1] + d[k]) * 0.5 : 0.0;
  // Fritsch-Carlson: keep (alpha, beta) of every segment inside the circle of
  // radius 3, so each segment is monotone.
  for (std::size_t k = 0; k + 1 < n; ++k) {
    if (d[k] == 0.0) {
      m[k] = 0.0;
      m[k + 1] = 0.0;
      continue;
    }
    const double a = m[k] / d[k];
    const double b = m[k + 1] / d[k];
    const double s = a * a + b * b;
    // Scaling only shrinks tangents, so lowering m[k] cannot push the preceding segment back out
    // of the circle. With a = 18.5 and b = 1, tau is about 0.162.
    if (s > 9.0) {
      const double tau = 3.0 / std::sqrt(s);
      m[k] = tau * a * d[k];
      m[k + 1] = tau * b * d[k];
    }
  }
  return c;
}

double MonotoneCurve::eval(double x) const {
  if (std::isnan(x)) return x;
  const std::size_t n = xs_.size();
  if (x <= xs_[0]) return ys_[0];
  if (x >= xs_[n - 1]) return ys_[n - 1];
  // First knot not below x, by bisection in the total order.
  const std::size_t hi = static_cast<std::size_t>(
      std::lower_bound(xs_.begin(), xs_.end(), x, total_less) - xs_.begin());
  // The sign test separates -0 from +0, which compare equal but are distinct in the search order.
  if (hi < n && xs_[hi] == x && std::signbit(xs_[hi]) == std::signbit(x)) return ys_[hi];
  // The end checks above leave x strictly between the outer knots, so hi is at least 1 and k is
  // valid.
  const std::size_t k = hi - 1;
  const double h = xs_[k + 1] - xs_[k];
  const double t = (x - xs_[k]) / h;
  const double t2 = t * t;
  const double t3 = t * t2;
  return ys_[k] * ((2.0 * t3 - 3.0 * t2) + 1.0) + h * tangents_[k] * ((t3 - 2.0 * t2) + t) +
         ys_[k + 1] * (3.0 * t2 - 2.0 * t3) + h * tangents_[k + 1] * (t3 - t2);
}

Lut1 MonotoneCurve::to_lut(std::size_t n) const {
  Lut1 t;
  t.values.resize(n);
  const double last = static_cast<double>(n) - 1.0;
  for (std::size_t i = 0; i < n; ++i)
    t.values[i] = static_cast<float>(eval(static_cast<double>(i) / last));
  return t;
}

}  // namespace color::spline
