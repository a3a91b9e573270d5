/*
 * Converts between chromaticities and temperature with tint by measuring along and across a locus
 * curve in the (u, v) plane. Going forward, a point on the locus is shifted along its normal;
 * going back, a search finds the nearest locus point and projects the remaining offset on the same
 * normal. Both directions share locus_uv and normal, which is what makes them near inverses. Steps
 * along the curve are taken in mired (1e6 / kelvin), not in kelvin.
 */
#include "color/cct.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace color::cct {
namespace {

// Kim et al. cubic-spline approximation of the locus, for 1667..25000 K.
Xy spline_xy(double t) {
  const double t2 = t * t;
  const double t3 = t2 * t;
  const double x = t <= 4000.0
                       ? ((-2.661239e8 / t3 - 234358.9 / t2) + 877.6956 / t) + 0.17991
                       : ((-3.0258469e9 / t3 + 2107037.9 / t2) + 222.6347 / t) + 0.24039;
  const double x2 = x * x;
  const double x3 = x2 * x;
  double y;
  // y is a cubic in x, but its piece is chosen by temperature; at 2222 K only y changes
  // polynomial, at 4000 K both do.
  if (t <= 2222.0)
    y = ((-1.1063814 * x3 - 1.3481102 * x2) + 2.18555832 * x) - 0.20219683;
  else if (t <= 4000.0)
    y = ((-0.9549476 * x3 - 1.37418593 * x2) + 2.09137015 * x) - 0.16748867;
  else
    y = ((3.081758 * x3 - 5.8733867 * x2) + 3.75112997 * x) - 0.37001483;
  return {x, y};
}

// normal returns the unit normal of the locus at t (one mired either side),
// pointing towards larger v; (0, 0) where the locus does not move.
Uv normal(double t) {
  const double m = 1e6 / t;
  const double ta = 1e6 / (m + 1.0);
  // The floor of 1 mired keeps the divisor positive for very high temperatures.
  const double tb = 1e6 / std::max(m - 1.0, 1.0);
  const Uv a = locus_uv(ta);
  const Uv b = locus_uv(tb);
  const double du = b.u - a.u;
  const double dv = b.v - a.v;
  // Below 1000 K both samples clamp to the same point; the floor avoids 0 / 0 and leaves a zero
  // normal.
  const double len = std::max(std::hypot(du, dv), 1e-12);
  Uv n{-dv / len, du / len};
  if (n.v < 0) n = {-n.u, -n.v};
  return n;
}

double distance2(const Uv& p, double mired) {
  const Uv l = locus_uv(1e6 / mired);
  const double du = p.u - l.u;
  const double dv = p.v - l.v;
  return du * du + dv * dv;
}

}  // namespace

Uv xy_to_uv(const Xy& xy) {
  const double d = (12.0 * xy.y - 2.0 * xy.x) + 3.0;
  return {4.0 * xy.x / d, 6.0 * xy.y / d};
}

Xy uv_to_xy(const Uv& uv) {
  const double e = (2.0 * uv.u - 8.0 * uv.v) + 4.0;
  return {3.0 * uv.u / e, 2.0 * uv.v / e};
}

Uv locus_uv(double t) {
  const double tc = t > 1000.0 ? t : 1000.0;  // NaN counts as 1000 K
  if (tc >= 1667.0 && tc <= 25000.0) return xy_to_uv(spline_xy(tc));
  const double t0 = tc < 1667.0 ? 1667.0 : 24500.0;
  const double t1 = tc < 1667.0 ? 1717.0 : 25000.0;
  const Uv p0 = xy_to_uv(spline_xy(t0));
  const Uv p1 = xy_to_uv(spline_xy(t1));
  // The position is linear in mired and may lie far outside 0..1: 1000 K gives (1000 - 599.88) /
  // (582.41 - 599.88), about -22.9, and 50000 K gives 25.5.
  const double f = (1e6 / tc - 1e6 / t0) / (1e6 / t1 - 1e6 / t0);
  return {p0.u + f * (p1.u - p0.u), p0.v + f * (p1.v - p0.v)};
}

Xy temp_tint_to_xy(double t, double tint) {
  const Uv p = locus_uv(t);
  const Uv n = normal(t);
  // A tint of 150 is a shift of 0.05 in (u, v).
  const double s = tint / 3000.0;
  return uv_to_xy({p.u + s * n.u, p.v + s * n.v});
}

TempTint xy_to_temp_tint(const Xy& white) {
  const Uv p = xy_to_uv(white);
  // Coarse search over mired 20, 25, ..., 1000; ties keep the smaller mired.
  double best = 20.0;
  // A NaN distance never compares less, so a NaN white leaves `best` at 20 and the temperature
  // stays finite.
  double best_d = std::numeric_limits<double>::max();
  for (int i = 0; i < 197; ++i) {
    const double m = 20.0 + 5.0 * i;
    const double d = distance2(p, m);
    if (d < best_d) {
      best_d = d;
      best = m;
    }
  }
  // Golden-section refinement inside one coarse step either side.
  double lo = std::max(best - 5.0, 20.0);
  double hi = std::min(best + 5.0, 1000.0);
  // Each round keeps 0.618 of the bracket, so sixty rounds take 10 mired down to about 3e-12.
  for (int i = 0; i < 60; ++i) {
    const double step = (hi - lo) * 0.61803398875;
    const double a = hi - step;
    const double b = lo + step;
    // Here a < b; if b is farther from the white, the minimum lies below b. Otherwise, ties and
    // NaN included, the lower end moves up.
    if (distance2(p, b) > distance2(p, a))
      hi = b;
    else
      lo = a;
  }
  const double t = 1e6 / ((lo + hi) / 2.0);
  const Uv l = locus_uv(t);
  const Uv n = normal(t);
  return {t, 3000.0 * ((p.u - l.u) * n.u + (p.v - l.v) * n.v)};
}

Mat3 wb_matrix(const RgbSpace& space, const Xy& white) {
  // Read from right to left: RGB to XYZ, adapt the white, then XYZ back to RGB.
  return space.from_xyz().mul(bradford(white, space.white)).mul(space.to_xyz());
}

}  // namespace color::cct
