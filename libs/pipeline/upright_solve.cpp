// Vanishing points, levelling and the upright solvers.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "pipeline/internal/order.hpp"
#include "pipeline/upright.hpp"

namespace pipeline::upright {

namespace {

using develop::settings::Upright;
using internal::total_less;

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;

struct Line {
  double a, b, c;
};

// Makes (a, b) a unit normal, so a·x + b·y + c is the signed distance of a point from the line.
// From (0.3, -0.4) to (0.3, 0.4) this gives (-1, 0, 0.3). The floor covers segments of no length.
Line line_of(const Segment& s) {
  const double l = std::max(s.length(), 1e-12);
  return {(s.p0.y - s.p1.y) / l, (s.p1.x - s.p0.x) / l, (s.p0.x * s.p1.y - s.p0.y * s.p1.x) / l};
}

std::array<double, 3> cross(const std::array<double, 3>& u, const std::array<double, 3>& v) {
  return {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
}

double dot(const std::array<double, 3>& u, const std::array<double, 3>& v) {
  return u[0] * v[0] + u[1] * v[1] + u[2] * v[2];
}

double norm(const std::array<double, 3>& u) { return std::sqrt(dot(u, u)); }

std::array<double, 3> normalised(const std::array<double, 3>& u) {
  const double n = std::max(norm(u), 1e-300);
  return {u[0] / n, u[1] / n, u[2] / n};
}

double summed_length(const std::vector<Segment>& list) {
  double s = 0.0;
  for (const auto& seg : list) s += seg.length();
  return s;
}

// The trace of a rotation is 1 + 2·cos(angle). The clamp stops rounding from pushing acos out of
// its domain.
double rotation_angle(const Mat3& r) {
  return std::acos(std::clamp((r[0][0] + r[1][1] + r[2][2] - 1.0) / 2.0, -1.0, 1.0));
}

bool finite(const Homography& h) {
  return std::all_of(h.m.begin(), h.m.end(), [](double v) { return std::isfinite(v); });
}

Homography finite_or_identity(const Homography& h) { return finite(h) ? h : Homography::identity(); }

Homography level_or_identity(const std::optional<double>& lambda) {
  return lambda ? levelling(*lambda) : Homography::identity();
}

}  // namespace

// Angle in radians, from 0 to π/2, between a segment and the direction from its midpoint to the
// point. Scaling the midpoint by w instead of dividing by it lets points at infinity, with w = 0,
// work too. A midpoint lying on the point itself counts as a perfect fit.
double angle_to_vp(const Segment& s, const VanishingPoint& v) {
  const double mx = s.p0.x + 0.5 * (s.p1.x - s.p0.x);
  const double my = s.p0.y + 0.5 * (s.p1.y - s.p0.y);
  const double dx = s.p1.x - s.p0.x;
  const double dy = s.p1.y - s.p0.y;
  const double tx = v.x - mx * v.w;
  const double ty = v.y - my * v.w;
  const double tn = std::hypot(tx, ty);
  if (tn < 1e-12) return 0.0;
  return std::acos(std::min(std::abs(tx * dx + ty * dy) / (tn * std::max(std::hypot(dx, dy), 1e-12)), 1.0));
}

double angle_from_vertical(const Segment& s) {
  return std::atan2(std::abs(s.p1.x - s.p0.x), std::abs(s.p1.y - s.p0.y)) / kDeg;
}

// Finds the unit vector with the smallest length-weighted sum of squared products with the lines,
// which is the eigenvector of M with the smallest eigenvalue. The sign of the result is arbitrary,
// so the solvers choose one themselves.
VanishingPoint refine_vp(const std::vector<Segment>& segments) {
  Mat3 m{};
  for (const auto& s : segments) {
    const Line l = line_of(s);
    const double len = s.length();
    const double v[3] = {l.a, l.b, l.c};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) m[i][j] += len * v[i] * v[j];
    }
  }
  Mat3 vec{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  // Jacobi iteration: each pass rotates away the largest off-diagonal entry. It normally ends at
  // the 1e-15 test, and the count is just a bound.
  for (int it = 0; it < 50; ++it) {
    int p = 0, q = 1;
    const double a01 = std::abs(m[0][1]), a02 = std::abs(m[0][2]), a12 = std::abs(m[1][2]);
    if (a12 > std::max(a01, a02)) {
      p = 1;
      q = 2;
    } else if (a02 > a01) {
      p = 0;
      q = 2;
    }
    if (std::abs(m[p][q]) < 1e-15) break;
    const double theta = (m[q][q] - m[p][p]) / (2.0 * m[p][q]);
    // Takes the smaller of the two possible tangents, which limits the rotation to 45° and keeps
    // the iteration stable.
    const double t = theta == 0.0 ? 1.0 : (theta > 0 ? 1.0 : -1.0) / (std::abs(theta) + std::sqrt(theta * theta + 1.0));
    const double c = 1.0 / std::sqrt(t * t + 1.0);
    const double s = t * c;
    // Columns p, q of M, then rows p, q, then columns p, q of V.
    for (int k = 0; k < 3; ++k) {
      const double mkp = m[k][p], mkq = m[k][q];
      m[k][p] = c * mkp - s * mkq;
      m[k][q] = s * mkp + c * mkq;
    }
    for (int k = 0; k < 3; ++k) {
      const double mpk = m[p][k], mqk = m[q][k];
      m[p][k] = c * mpk - s * mqk;
      m[q][k] = s * mpk + c * mqk;
    }
    for (int k = 0; k < 3; ++k) {
      const double vkp = vec[k][p], vkq = vec[k][q];
      vec[k][p] = c * vkp - s * vkq;
      vec[k][q] = s * vkp + c * vkq;
    }
  }
  int best = 0;
  for (int i = 1; i < 3; ++i) {
    if (total_less(m[i][i], m[best][best])) best = i;
  }
  const auto n = normalised({vec[0][best], vec[1][best], vec[2][best]});
  return {n[0], n[1], n[2]};
}

// Tries the crossing of each pair among the longest segments, scores it by the total length of all
// segments pointing at it, then refines the winner on its inliers. Returns the refined point with
// its score, or nothing if fewer than two segments support it.
std::optional<std::pair<VanishingPoint, double>> vanishing_point(const std::vector<Segment>& segments) {
  const std::size_t n = segments.size();
  if (n < 2) return std::nullopt;
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::vector<double> lengths(n);
  for (std::size_t i = 0; i < n; ++i) lengths[i] = segments[i].length();
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return total_less(lengths[b], lengths[a]); });
  // Bounds the pair search: 60 candidates make 1770 pairs, each scored against all n segments.
  const std::size_t cand = std::min<std::size_t>(n, 60);
  std::vector<std::array<double, 3>> lines(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Line l = line_of(segments[i]);
    lines[i] = {l.a, l.b, l.c};
  }
  auto score_of = [&](const VanishingPoint& v, double limit) {
    double sc = 0.0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (angle_to_vp(segments[i], v) < limit) {
        sc += lengths[i];
        ++count;
      }
    }
    return std::pair{sc, count};
  };
  std::optional<VanishingPoint> best;
  double best_score = 0.0;
  for (std::size_t a = 0; a < cand; ++a) {
    for (std::size_t b = a + 1; b < cand; ++b) {
      auto v = cross(lines[order[a]], lines[order[b]]);
      // Two segments on the same line have a cross product near zero and define no point.
      if (dot(v, v) < 1e-24) continue;
      v = normalised(v);
      const VanishingPoint vp{v[0], v[1], v[2]};
      // The limit is 1.5° in radians. Comparing with a strict greater-than keeps the earliest pair
      // on a tie, and pairs are visited longest first.
      const double sc = score_of(vp, 0.026179938779914945).first;
      if (!best || sc > best_score) {
        best = vp;
        best_score = sc;
      }
    }
  }
  if (!best) return std::nullopt;
  // Inliers for the refinement may be off by 3°, twice the search limit, so that segments slightly
  // off the first estimate still contribute.
  constexpr double kInlier = 2 * 0.026179938779914945;
  std::vector<Segment> inliers;
  for (std::size_t i = 0; i < n; ++i) {
    if (angle_to_vp(segments[i], *best) < kInlier) inliers.push_back(segments[i]);
  }
  if (inliers.size() < 2) return std::nullopt;
  const VanishingPoint r = refine_vp(inliers);
  // Scored again because the refined point differs from the one the inliers were picked for.
  const auto [sc, count] = score_of(r, kInlier);
  if (count < 2) return std::nullopt;
  return std::pair{r, sc};
}

bool reliable(const std::vector<Segment>& segments, const VanishingPoint& v, bool vertical) {
  double l_in = 0.0;
  std::size_t inliers = 0;
  double lo = INFINITY, hi = -INFINITY;
  for (const auto& s : segments) {
    if (!(angle_to_vp(s, v) < 0.05235987755982989)) continue;
    ++inliers;
    l_in += s.length();
    const double mid = vertical ? s.p0.x + 0.5 * (s.p1.x - s.p0.x) : s.p0.y + 0.5 * (s.p1.y - s.p0.y);
    lo = std::min(lo, mid);
    hi = std::max(hi, mid);
  }
  const double spread = inliers ? hi - lo : 0.0;
  const double l_all = summed_length(segments);
  // A finite point within 2 units of the centre would demand an extreme correction: (0, 6) passes,
  // (0, 1.5) doesn't. Points at infinity skip this test.
  if (std::abs(v.w) > 1e-9 && std::hypot(v.x / v.w, v.y / v.w) < 2.0) return false;
  return inliers >= 3 && l_in >= 0.5 && spread >= 0.4 && l_in >= 0.6 * l_all;
}

// Segments between 30° and 60° from the vertical go in neither list. The lists are kept even when
// no reliable point is found, because level_angle needs just the segments.
Analysis analyze(const std::vector<Segment>& segments) {
  Analysis a;
  for (const auto& s : segments) {
    const double ang = angle_from_vertical(s);
    if (ang < 30.0) a.verticals.push_back(s);
    if (ang > 60.0) a.horizontals.push_back(s);
  }
  if (auto v = vanishing_point(a.verticals); v && reliable(a.verticals, v->first, true)) a.vertical_vp = v->first;
  if (auto h = vanishing_point(a.horizontals); h && reliable(a.horizontals, h->first, false)) {
    a.horizontal_vp = h->first;
  }
  return a;
}

// Returns the rotation in degrees that undoes the common tilt, taken as the length-weighted
// median, or nothing when there are no segments or they don't agree.
std::optional<double> level_angle(const std::vector<Segment>& verticals, const std::vector<Segment>& horizontals) {
  const double hsum = summed_length(horizontals);
  const double vsum = summed_length(verticals);
  // Horizontals are preferred unless they are much shorter in total: with 2.0 of verticals, 1.0 of
  // horizontals is enough.
  const bool use_h = hsum > 0.0 && hsum >= vsum / 2.0;
  const auto& list = use_h ? horizontals : verticals;
  if (list.empty()) return std::nullopt;
  // Makes the order of the endpoints irrelevant: a tilt of 176° becomes -4°.
  auto fold = [](double a) {
    if (a > 90.0) return a - 180.0;
    if (a < -90.0) return a + 180.0;
    return a;
  };
  std::vector<std::pair<double, double>> pairs;
  pairs.reserve(list.size());
  double total = 0.0;
  for (const auto& s : list) {
    const double dx = s.p1.x - s.p0.x;
    const double dy = s.p1.y - s.p0.y;
    // The minus sign makes both kinds turn the same way. A vertical leaning right by 4° has tilt
    // -4, and the result is +4.
    const double tilt = use_h ? fold(std::atan2(dy, dx) / kDeg) : -fold(std::atan2(dx, dy) / kDeg);
    pairs.emplace_back(tilt, s.length());
    total += s.length();
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return total_less(a.first, b.first); });
  const double half = 0.5 * total;
  double run = 0.0;
  for (const auto& [tilt, len] : pairs) {
    run += len;
    if (run >= half) {
      double near = 0.0;
      for (const auto& [t2, l2] : pairs) {
        if (std::abs(t2 - tilt) <= 2.0) near += l2;
      }
      // At least half of the length must lie within 2° of the median. Equal segments at 0°, 5° and
      // 10° have median 5°, but just a third of the length agrees, so there is no answer.
      if (near >= half && std::isfinite(tilt)) return -tilt;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Smallest rotation that brings the direction of the vanishing point onto the y axis, assuming a
// focal length of 1.5. The direction is first flipped to have y at or above zero, so the turn is
// at most 90°.
Mat3 solve_vertical(const VanishingPoint& v) {
  auto d = normalised({v.x / 1.5, v.y / 1.5, v.w});
  if (d[1] < 0) d = {-d[0], -d[1], -d[2]};
  const std::array<double, 3> k = cross(d, {0.0, 1.0, 0.0});
  const double s = norm(k);
  const double c = d[1];
  Mat3 r{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  // Already upright: the axis has no length and dividing by it would fail.
  if (s < 1e-12) return r;
  const double kx = k[0] / s, ky = k[1] / s, kz = k[2] / s;
  const Mat3 K{{{0, -kz, ky}, {kz, 0, -kx}, {-ky, kx, 0}}};
  Mat3 K2{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      K2[i][j] = K[i][0] * K[0][j] + K[i][1] * K[1][j] + K[i][2] * K[2][j];
    }
  }
  // Rodrigues' formula, I + sin·K + (1 - cos)·K², with K built from the unit axis.
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) r[i][j] += s * K[i][j] + (1.0 - c) * K2[i][j];
  }
  return r;
}

CameraRotation estimate_rotation(const VanishingPoint& v, const VanishingPoint& h) {
  double f = 1.5;
  if (!(std::abs(v.w) < 1e-9) && !(std::abs(h.w) < 1e-9)) {
    // Directions to the two points are perpendicular in space, so the product of their image
    // positions equals -f². With (0, 6) and (4, -0.5) it is -3, giving f of about 1.73. If a point
    // is at infinity, or the result falls outside 0.5 to 6, f stays at 1.5.
    const double q = (v.x / v.w) * (h.x / h.w) + (v.y / v.w) * (h.y / h.w);
    if (q < 0.0) {
      const double r = std::sqrt(-q);
      if (r >= 0.5 && r <= 6.0) f = r;
    }
  }
  auto dv = normalised({v.x / f, v.y / f, v.w});
  if (dv[1] < 0) dv = {-dv[0], -dv[1], -dv[2]};
  auto dh = normalised({h.x / f, h.y / f, h.w});
  if (dh[0] < 0) dh = {-dh[0], -dh[1], -dh[2]};
  const double p = dot(dh, dv);
  // Removes the vertical part from the horizontal direction, so the vertical one is met exactly
  // and the horizontal one absorbs the error.
  const auto X = normalised({dh[0] - p * dv[0], dh[1] - p * dv[1], dh[2] - p * dv[2]});
  const auto& Y = dv;
  const auto Z = cross(X, Y);
  return CameraRotation{Mat3{X, Y, Z}, f};
}

// Rotation between pixel coordinates: scale by 1/f, rotate, then scale back by f.
Homography rotation_homography(const Mat3& r, double f) {
  return Homography{{r[0][0], r[0][1], f * r[0][2], r[1][0], r[1][1], f * r[1][2], r[2][0] / f, r[2][1] / f, r[2][2]}};
}

// Moves the image of the centre back to the origin and rescales so that area there is unchanged.
// The local area factor F comes from two small steps of 1e-4: F = 4 gives a scale of 0.5.
Homography centre_and_normalise(const Homography& h) {
  const geom::Point c = h.apply(0.0, 0.0);
  const Homography t{{1, 0, -c.x, 0, 1, -c.y, 0, 0, 1}};
  const Homography hp = t.mul(h);
  const geom::Point d = hp.apply(1e-4, 0.0);
  const geom::Point e = hp.apply(0.0, 1e-4);
  const double F = std::abs(e.y * d.x - e.x * d.y) / 1e-8;
  const double g = F > 1e-12 ? 1.0 / std::sqrt(F) : 1.0;
  return Homography{{g, 0, 0, 0, g, 0, 0, 0, 1}}.mul(hp);
}

Homography levelling(double degrees) {
  const double a = degrees * kDeg;
  const double c = std::cos(a), s = std::sin(a);
  return Homography{{c, -s, 0, s, c, 0, 0, 0, 1}};
}

Homography solve(Upright mode, const Analysis& an) {
  auto vertical_or_level = [&]() {
    if (an.vertical_vp) return centre_and_normalise(rotation_homography(solve_vertical(*an.vertical_vp), 1.5));
    return level_or_identity(level_angle(an.verticals, an.horizontals));
  };
  Homography out = Homography::identity();
  switch (mode) {
    case Upright::Auto: {
      if (an.vertical_vp) {
        const VanishingPoint& v = *an.vertical_vp;
        const double xp = v.y < 0 ? -v.x : v.x;
        const double tau = std::atan2(xp, std::abs(v.y)) / kDeg;
        // A vertical point tilted by more than 3° could come from slanted objects, so the
        // horizontals must call for a rotation within 3° of it. If not, both points are dropped
        // and solve runs again, which then can only level or do nothing.
        if (std::abs(tau) > 3.0) {
          const auto lambda = level_angle({}, an.horizontals);
          if (!lambda || std::abs(*lambda - tau) > 3.0) {
            Analysis plain = an;
            plain.vertical_vp.reset();
            plain.horizontal_vp.reset();
            return solve(Upright::Auto, plain);
          }
        }
      }
      if (an.vertical_vp && an.horizontal_vp) {
        const CameraRotation cr = estimate_rotation(*an.vertical_vp, *an.horizontal_vp);
        // Auto accepts the full correction below 20° of rotation, then the vertical one below 25°,
        // then levelling up to 5°, and otherwise leaves the picture alone. The other modes have no
        // such limits.
        if (rotation_angle(cr.rows) < 0.3490658503988659) {
          out = centre_and_normalise(rotation_homography(cr.rows, cr.focal));
          break;
        }
      }
      if (an.vertical_vp) {
        const Mat3 r = solve_vertical(*an.vertical_vp);
        if (rotation_angle(r) < 0.4363323129985824) {
          out = centre_and_normalise(rotation_homography(r, 1.5));
          break;
        }
      }
      const auto lambda = level_angle(an.verticals, an.horizontals);
      if (lambda && std::abs(*lambda) <= 5.0) out = levelling(*lambda);
      break;
    }
    case Upright::Level:
      out = level_or_identity(level_angle(an.verticals, an.horizontals));
      break;
    case Upright::Vertical:
      out = vertical_or_level();
      break;
    case Upright::Full:
      if (an.vertical_vp && an.horizontal_vp) {
        const CameraRotation cr = estimate_rotation(*an.vertical_vp, *an.horizontal_vp);
        out = centre_and_normalise(rotation_homography(cr.rows, cr.focal));
      } else {
        out = vertical_or_level();
      }
      break;
    case Upright::Off:
    case Upright::Guided:
      break;
  }
  return finite_or_identity(out);
}

Homography solve_guided(const std::vector<Segment>& guides) {
  std::vector<Segment> used;
  for (const auto& g : guides) {
    if (used.size() == 4) break;
    // Guides of almost no length are skipped before they count towards the four.
    if (g.length() > 1e-6) used.push_back(g);
  }
  std::vector<Segment> vert, horiz;
  for (const auto& g : used) {
    (angle_from_vertical(g) <= 45.0 ? vert : horiz).push_back(g);
  }
  Homography out = Homography::identity();
  if (vert.size() >= 2 && horiz.size() >= 2) {
    const CameraRotation cr = estimate_rotation(refine_vp(vert), refine_vp(horiz));
    out = centre_and_normalise(rotation_homography(cr.rows, cr.focal));
  } else if (vert.size() >= 2) {
    out = centre_and_normalise(rotation_homography(solve_vertical(refine_vp(vert)), 1.5));
  } else if (horiz.size() >= 2) {
    // Horizontals alone reuse the vertical solver: the guides are turned by a quarter, (x, y) to
    // (y, -x), solved, and the result is wrapped in the same turn and its inverse.
    std::vector<Segment> turned;
    for (const auto& g : horiz) turned.push_back({{g.p0.y, -g.p0.x}, {g.p1.y, -g.p1.x}});
    const Homography m = rotation_homography(solve_vertical(refine_vp(turned)), 1.5);
    const Homography q{{0, 1, 0, -1, 0, 0, 0, 0, 1}};
    const Homography q_inv{{0, -1, 0, 1, 0, 0, 0, 0, 1}};
    out = centre_and_normalise(q_inv.mul(m).mul(q));
  } else {
    out = level_or_identity(level_angle(vert, horiz));
  }
  return finite_or_identity(out);
}

Homography homography(const develop::settings::DevelopSettings& settings, double width, double height) {
  const auto& g = settings.geometry;
  switch (g.upright) {
    case Upright::Off:
      return Homography::identity();
    case Upright::Guided: {
      const double l = std::max(width, height);
      std::vector<Segment> segs;
      segs.reserve(g.guides.size());
      for (const auto& pair : g.guides) {
        auto centred = [&](geom::Point p) {
          // Guides are stored as fractions of width and height. In 4000 by 3000, (0.5, 0.1)
          // becomes (0, -0.6).
          return geom::Point{(p.x * width - width / 2.0) / (l / 2.0), (p.y * height - height / 2.0) / (l / 2.0)};
        };
        segs.push_back({centred(pair[0]), centred(pair[1])});
      }
      return solve_guided(segs);
    }
    default:
      // Automatic modes depend on resolve having stored a transform first; without one the picture
      // stays unchanged.
      return g.upright_transform ? *g.upright_transform : Homography::identity();
  }
}

}  // namespace pipeline::upright
