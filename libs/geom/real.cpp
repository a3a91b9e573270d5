/*
 * Interval arithmetic that keeps the exact result between its bounds. Operators work out the
 * extreme values in ordinary double arithmetic, then round_out widens them by one double each way,
 * which covers the rounding error of a single operation. Results that overflow or are undefined
 * end as the invalid interval.
 */
#include "geom/real.hpp"

namespace geom::real {

namespace {

double down(double v) {
  if (std::isnan(v) || v == -std::numeric_limits<double>::infinity()) return v;
  return std::nextafter(v, -std::numeric_limits<double>::infinity());
}

double up(double v) {
  if (std::isnan(v) || v == std::numeric_limits<double>::infinity()) return v;
  return std::nextafter(v, std::numeric_limits<double>::infinity());
}

// span needs this check first: std::min and std::max would quietly pass over a NaN that is not the
// first element.
bool all_finite(const double (&v)[4]) {
  for (double x : v) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

Interval span(const double (&v)[4]) {
  double lo = v[0], hi = v[0];
  for (double x : v) {
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  return round_out(lo, hi);
}

}  // namespace

Interval round_out(double lo, double hi) {
  Interval r{down(lo), up(hi)};
  return r.valid() ? r : Interval::invalid();
}

Interval operator+(const Interval& a, const Interval& b) { return round_out(a.lo + b.lo, a.hi + b.hi); }
// The smallest difference takes the largest b: [1, 2] - [3, 5] is [-4, -1] before rounding.
Interval operator-(const Interval& a, const Interval& b) { return round_out(a.lo - b.hi, a.hi - b.lo); }

Interval operator*(const Interval& a, const Interval& b) {
  // Signs decide which corner is extreme, so all four are tried: [-1, 2] * [3, 4] gives -3, -4, 6,
  // 8 and so [-4, 8] before rounding.
  const double p[4] = {a.lo * b.lo, a.lo * b.hi, a.hi * b.lo, a.hi * b.hi};
  if (!all_finite(p)) return Interval::invalid();
  return span(p);
}

Interval operator/(const Interval& a, const Interval& b) {
  // Negated comparisons refuse NaN bounds as well as a divisor that contains or touches zero.
  if (!(b.lo > 0.0) && !(b.hi < 0.0)) return Interval::invalid();
  const double q[4] = {a.lo / b.lo, a.lo / b.hi, a.hi / b.lo, a.hi / b.hi};
  if (!all_finite(q)) return Interval::invalid();
  return span(q);
}

Interval operator+(const Interval& a, double s) { return round_out(a.lo + s, a.hi + s); }
Interval operator-(const Interval& a, double s) { return round_out(a.lo - s, a.hi - s); }

Interval operator*(const Interval& a, double s) {
  return s >= 0.0 ? round_out(a.lo * s, a.hi * s) : round_out(a.hi * s, a.lo * s);
}

Interval operator/(const Interval& a, double s) {
  if (s > 0.0) return round_out(a.lo / s, a.hi / s);
  if (s < 0.0) return round_out(a.hi / s, a.lo / s);
  return Interval::invalid();
}

Interval sqrt_nonneg(const Interval& a) {
  if (!(a.lo <= a.hi) || a.hi < 0.0) return Interval::invalid();
  return round_out(std::sqrt(std::max(a.lo, 0.0)), std::sqrt(a.hi));
}

Interval clamp_range(const Interval& a, double l, double h) {
  if (!(a.lo <= a.hi) || !(l <= h)) return Interval::invalid();
  // Infinite bounds may come in, since only the clamped values must be finite: [-inf, inf] clamped
  // to 0..1 is [0, 1].
  const double lo = std::min(std::max(a.lo, l), h);
  const double hi = std::min(std::max(a.hi, l), h);
  if (!std::isfinite(lo) || !std::isfinite(hi) || hi < lo) return Interval::invalid();
  return {lo, hi};
}

}  // namespace geom::real
