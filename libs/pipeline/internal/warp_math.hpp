// The warp's mapping formula, written once over geom::real::Real: double for
// points, Interval for guaranteed bounds. Private to the pipeline library.
#pragma once

#include <algorithm>
#include <cmath>

#include "geom/real.hpp"
#include "pipeline/optics.hpp"

namespace pipeline::optics::internal {

using geom::real::constant;

template <class T>
struct P {
  T x;
  T y;
};

// is_identity: the nine numbers equal the identity's exactly.
inline bool is_identity(const geom::homography::Homography& h) {
  // Exact comparison: −0 passes as 0, while a NaN in any place makes the answer false.
  return h.m[0] == 1.0 && h.m[1] == 0.0 && h.m[2] == 0.0 && h.m[3] == 0.0 && h.m[4] == 1.0 && h.m[5] == 0.0 &&
         h.m[6] == 0.0 && h.m[7] == 0.0 && h.m[8] == 1.0;
}

// nonzero: a value that is not a number counts as different from 0.
inline bool nonzero(double v) { return !(v == 0.0); }

// long_side: max(w, h), taking w when h is not a number.
inline double long_side(double w, double h) { return std::isnan(h) ? w : std::max(w, h); }

inline double half_diagonal(const Warp& wp) { return std::max(std::hypot(wp.w, wp.h) / 2.0, 1e-9); }

// Perspective denominator: points replace a tiny one by +1e-300, blocks
// refuse an interval that comes near zero.
inline double guard_denominator(double g) { return std::abs(g) < 1e-300 ? 1e-300 : g; }
inline geom::real::Interval guard_denominator(const geom::real::Interval& g) {
  if (g.hi <= -1e-300 || g.lo >= 1e-300) return g;
  return geom::real::Interval::invalid();
}

// Moves the origin to the centre and divides by half the longer side before the matrix applies,
// then undoes both. For 6000 x 4000, l is 3000 and the corner (6000, 4000) becomes (1, 0.667). The
// shortcut tests persp but the mapping uses persp_inv, so the two must be kept in step.
template <class T>
P<T> to_corrected(const Warp& wp, P<T> p) {
  if (is_identity(wp.persp)) return p;
  const double cx = wp.w / 2.0;
  const double cy = wp.h / 2.0;
  const double l = long_side(wp.w, wp.h) / 2.0;
  const T qx = (p.x - cx) / l;
  const T qy = (p.y - cy) / l;
  const auto& m = wp.persp_inv.m;
  const T xp = qx * m[0] + qy * m[1] + m[2];
  const T yp = qx * m[3] + qy * m[4] + m[5];
  const T g = guard_denominator(qx * m[6] + qy * m[7] + m[8]);
  return {(xp / g) * l + cx, (yp / g) * l + cy};
}

// Tangential terms of a lens part, with the unclamped r².
template <class T>
P<T> tangential(const T& dx, const T& dy, const T& r2, double kt0, double kt1) {
  // At dx = 1, dy = 0, a kt1 of 0.01 shifts x by (1 + 2) · 0.01 = 0.03 and leaves y alone.
  return {dx * (2.0 * kt0) * dy + (r2 + dx * dx * 2.0) * kt1, dx * (2.0 * kt1) * dy + (r2 + dy * dy * 2.0) * kt0};
}

template <class T>
P<T> lens_warp(const develop::settings::EmbeddedWarp& lw, int ch, P<T> p, double w, double h) {
  const auto& k = lw.planes[static_cast<std::size_t>(ch)];
  const double m = std::max(long_side(w, h) * lw.radius, 1e-9);
  const double ex = lw.center.x * w;
  const double ey = lw.center.y * h;
  const T dx = (p.x - ex) / m;
  const T dy = (p.y - ey) / m;
  const T r2 = dx * dx + dy * dy;
  // Horner form in r²: with k[0] = 1, k[1] = 0.1 and the rest 0, r² = 0.25 gives 1.025. k[0] = 1
  // with all others 0 leaves the point in place.
  const T f = ((r2 * k[3] + k[2]) * r2 + k[1]) * r2 + k[0];
  const P<T> t = tangential(dx, dy, r2, k[4], k[5]);
  return {(dx * f + t.x) * m + ex, (dy * f + t.y) * m + ey};
}

template <class T>
P<T> stage(const EmbeddedWarpStage& st, int ch, P<T> p, double w, double h) {
  using geom::real::clamp_range;
  using geom::real::sqrt_nonneg;
  const auto& k = st.planes[static_cast<std::size_t>(ch)];
  const double m = std::max(long_side(w, h) * st.radius, 1e-9);
  const double ex = st.center.x * w;
  const double ey = st.center.y * h;
  const T dx = (p.x - ex) / m;
  const T dy = (p.y - ey) / m;
  const T r2 = dx * dx + dy * dy;
  const T r = sqrt_nonneg(r2);
  const T rho = clamp_range(r, k[17], k[18]);
  // Starts from the two highest of fifteen coefficients; the loop brings in k[12] down to k[0].
  T poly = rho * k[14] + k[13];
  for (int i = 12; i >= 0; --i) poly = poly * rho + k[static_cast<std::size_t>(i)];
  const P<T> t = tangential(dx, dy, r2, k[15], k[16]);
  // Only the factor uses the clamped radius. Past k[18] it stays constant while dx and dy keep
  // growing, so the mapping goes on linearly apart from the tangential terms.
  const T rx = st.reciprocal ? dx / poly : dx * poly;
  const T ry = st.reciprocal ? dy / poly : dy * poly;
  return {(rx + t.x) * m + ex, (ry + t.y) * m + ey};
}

// Each step works on the point left by the one before, so their order is part of the result: k1,
// the lens warp, the lens stages, then the channel's own scale.
template <class T>
P<T> corrected_to_source(const Warp& wp, int ch, P<T> p) {
  const double cx = wp.w / 2.0;
  const double cy = wp.h / 2.0;
  if (nonzero(wp.k1)) {
    const double hd = half_diagonal(wp);
    const T dx = p.x - cx;
    const T dy = p.y - cy;
    // r² is 1 at the corners, so k1 = 0.1 moves a corner out by a factor of 1.1.
    const T r2 = (dx * dx + dy * dy) / (hd * hd);
    const T f = r2 * wp.k1 + 1.0;
    p = {dx * f + cx, dy * f + cy};
  }
  if (nonzero(wp.lens_dist) && wp.lens) {
    if (wp.lens->warp) {
      const P<T> s = lens_warp(*wp.lens->warp, ch, p, wp.w, wp.h);
      p = {p.x + (s.x - p.x) * wp.lens_dist, p.y + (s.y - p.y) * wp.lens_dist};
    }
    if (wp.lens->has_stages()) {
      // The stages run from slot 2 down to 0 at full strength, skipping empty slots. lens_dist
      // then blends once between the starting point and the end of the chain: 0.5 goes half the
      // way.
      P<T> t = p;
      for (int i = 2; i >= 0; --i) {
        const auto& slot = wp.lens->stages[static_cast<std::size_t>(i)];
        if (slot) t = stage(*slot, ch, t, wp.w, wp.h);
      }
      p = {p.x + (t.x - p.x) * wp.lens_dist, p.y + (t.y - p.y) * wp.lens_dist};
    }
  }
  const double ca = wp.ca[static_cast<std::size_t>(ch)];
  // Scales about the centre: ca = 0.001 moves a point 2000 pixels from it by 2 pixels.
  if (nonzero(ca)) p = {(p.x - cx) * (1.0 + ca) + cx, (p.y - cy) * (1.0 + ca) + cy};
  return p;
}

}  // namespace pipeline::optics::internal
