// Monotone curves through control points and 1-D lookup tables.
//
// MonotoneCurve is a piecewise-cubic Hermite curve with Fritsch-Carlson
// tangents: it is monotone on every segment and never overshoots its knots.
// Lut1 samples a function on 0..1; per-pixel code only looks values up.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

namespace color::spline {

// Lut1 is a table of n floats; entry i holds the value at i / (n - 1).
struct Lut1 {
  std::vector<float> values;

  // from_fn returns the table with entry i = f(i / (n - 1)), the position
  // divided in 32-bit.
  template <class F>
  static Lut1 from_fn(std::size_t n, F&& f) {
    Lut1 t;
    t.values.resize(n);
    const float last = static_cast<float>(n) - 1.0f;
    for (std::size_t i = 0; i < n; ++i) t.values[i] = f(static_cast<float>(i) / last);
    return t;
  }

  // eval returns the linearly interpolated value at v clamped to [0, 1]:
  // v <= 0 gives the first entry, v >= 1 the last, NaN gives NaN. A table
  // of one entry gives that entry and an empty table returns v unchanged.
  float eval(float v) const;

  // compose returns the table of other's length whose entry i is
  // eval(other.values[i]): other applied first, then this table.
  Lut1 compose(const Lut1& other) const;
};

// MonotoneCurve is a monotone cubic curve through at least two knots, at
// least 1e-9 apart in x and strictly increasing. Immutable once made.
class MonotoneCurve {
 public:
  using Point = std::pair<double, double>;

  // make builds the curve through `points` given in any order. Points with a
  // non-finite coordinate are dropped, the rest sorted by x (stable), and a
  // point within 1e-9 in x of the last one kept is dropped. Fewer than two
  // points left give the identity segment (0, 0)-(1, 1). Never fails.
  static MonotoneCurve make(std::span<const Point> points);
  static MonotoneCurve make(std::initializer_list<Point> points) {
    return make(std::span<const Point>(points.begin(), points.size()));
  }
  // make also takes any list of records with `x` and `y` members.
  template <class Points>
    requires requires(const Points& ps) {
      double(std::begin(ps)->x);
      double(std::begin(ps)->y);
    }
  static MonotoneCurve make(const Points& points) {
    std::vector<Point> v;
    for (const auto& p : points) v.emplace_back(p.x, p.y);
    return make(std::span<const Point>(v));
  }

  // eval returns the curve's value at x: the first knot's y below the first
  // knot, the last knot's y above the last, a knot's y exactly at a knot, and
  // the cubic Hermite value in between. NaN gives NaN.
  double eval(double x) const;

  // to_lut returns n samples at i / (n - 1) (positions in 64-bit), unclamped.
  Lut1 to_lut(std::size_t n) const;

  const std::vector<double>& xs() const { return xs_; }
  const std::vector<double>& ys() const { return ys_; }
  const std::vector<double>& tangents() const { return tangents_; }

 private:
  MonotoneCurve() = default;
  std::vector<double> xs_;
  std::vector<double> ys_;
  std::vector<double> tangents_;
};

}  // namespace color::spline
