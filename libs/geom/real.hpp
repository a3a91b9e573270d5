// Numbers on which one formula runs either for single points (double) or
// for guaranteed bounds (Interval).
//
// An Interval always contains the exact result of the computation that made
// it: every operation rounds its bounds outward to the next double. An
// operation that cannot bound its result gives the invalid interval (both
// bounds NaN), which spreads through later operations.
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <limits>

namespace geom::real {

struct Interval {
  double lo = 0.0;
  double hi = 0.0;

  static Interval point(double v) { return {v, v}; }
  static Interval invalid() {
    return {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
  }
  bool valid() const { return std::isfinite(lo) && std::isfinite(hi) && lo <= hi; }
};

// round_out moves lo down and hi up by one double and validates the result.
Interval round_out(double lo, double hi);

Interval operator+(const Interval& a, const Interval& b);
Interval operator-(const Interval& a, const Interval& b);
Interval operator*(const Interval& a, const Interval& b);
Interval operator/(const Interval& a, const Interval& b);
Interval operator+(const Interval& a, double s);
Interval operator-(const Interval& a, double s);
Interval operator*(const Interval& a, double s);
Interval operator/(const Interval& a, double s);

Interval sqrt_nonneg(const Interval& a);
// clamp_range clamps both bounds without rounding.
Interval clamp_range(const Interval& a, double l, double h);

inline double sqrt_nonneg(double v) { return std::sqrt(v); }
// clamp_range for doubles: min(max(v, l), h) when l <= h, else v unchanged.
inline double clamp_range(double v, double l, double h) {
  if (!(l <= h)) return v;
  if (std::isnan(v)) return v;
  return std::min(std::max(v, l), h);
}

// Real is a number type on which one formula runs: addition, subtraction,
// multiplication and division with its own kind and with a plain double on
// the right, sqrt_nonneg and clamp_range. double and Interval are Real.
template <class T>
concept Real = requires(T a, T b, double s) {
  { a + b } -> std::convertible_to<T>;
  { a - b } -> std::convertible_to<T>;
  { a * b } -> std::convertible_to<T>;
  { a / b } -> std::convertible_to<T>;
  { a + s } -> std::convertible_to<T>;
  { a - s } -> std::convertible_to<T>;
  { a * s } -> std::convertible_to<T>;
  { a / s } -> std::convertible_to<T>;
  { sqrt_nonneg(a) } -> std::convertible_to<T>;
  { clamp_range(a, s, s) } -> std::convertible_to<T>;
};

// constant is a plain number as a T (an exact point interval).
template <class T>
T constant(double v) {
  if constexpr (std::same_as<T, double>) {
    return v;
  } else {
    return T::point(v);
  }
}

static_assert(Real<double>);
static_assert(Real<Interval>);

}  // namespace geom::real
