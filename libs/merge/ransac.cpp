#include "merge/ransac.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "merge/linalg.hpp"

namespace merge::ransac {

using geom::Point;
using geom::homography::Homography;

namespace {

std::size_t sample_size(Model kind) {
  switch (kind) {
    case Model::Translation:
      return 1;
    case Model::Similarity:
      return 2;
    default:
      return 4;
  }
}

double transfer_error(const Homography& h, const Point& s, const Point& d) {
  const Point p = h.apply(s.x, s.y);
  const double dx = p.x - d.x;
  const double dy = p.y - d.y;
  return dx * dx + dy * dy;
}

std::vector<std::size_t> inliers_of(const Homography& h, const std::vector<Point>& src, const std::vector<Point>& dst,
                                    std::size_t n, double limit) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < n; ++i) {
    if (transfer_error(h, src[i], dst[i]) < limit) out.push_back(i);
  }
  return out;
}

}  // namespace

bool degenerate(const std::array<Point, 4>& p) {
  static constexpr std::array<std::array<int, 3>, 4> kTriples{{{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}}};
  for (const auto& t : kTriples) {
    const Point& a = p[static_cast<std::size_t>(t[0])];
    const Point& b = p[static_cast<std::size_t>(t[1])];
    const Point& c = p[static_cast<std::size_t>(t[2])];
    const double area = std::fabs((b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x));
    const double ab = a.dist(b);
    const double ac = a.dist(c);
    double l = std::isnan(ab) ? ac : (std::isnan(ac) ? ab : std::max(ab, ac));
    if (!(l >= 1e-9)) l = 1e-9;
    if (area < 0.001 * l * l) return true;
  }
  return false;
}

std::optional<Homography> dlt(const std::vector<Point>& source, const std::vector<Point>& destination) {
  const std::size_t n = std::min(source.size(), destination.size());
  if (n < 4) return std::nullopt;
  auto normaliser = [n](const std::vector<Point>& pts, double& k, double& cx, double& cy) {
    cx = 0.0;
    cy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      cx += pts[i].x;
      cy += pts[i].y;
    }
    cx /= static_cast<double>(n);
    cy /= static_cast<double>(n);
    double d = 0.0;
    for (std::size_t i = 0; i < n; ++i) d += std::hypot(pts[i].x - cx, pts[i].y - cy);
    d /= static_cast<double>(n);
    k = d > 1e-12 ? std::sqrt(2.0) / d : 1.0;
  };
  double ks = 0, csx = 0, csy = 0, kd = 0, cdx = 0, cdy = 0;
  normaliser(source, ks, csx, csy);
  normaliser(destination, kd, cdx, cdy);
  std::vector<double> m(81, 0.0);
  auto add_row = [&m](const std::array<double, 9>& r) {
    for (std::size_t i = 0; i < 9; ++i) {
      for (std::size_t j = 0; j < 9; ++j) m[i * 9 + j] += r[i] * r[j];
    }
  };
  for (std::size_t i = 0; i < n; ++i) {
    const double x = ks * (source[i].x - csx);
    const double y = ks * (source[i].y - csy);
    const double u = kd * (destination[i].x - cdx);
    const double v = kd * (destination[i].y - cdy);
    add_row({-x, -y, -1, 0, 0, 0, u * x, u * y, u});
    add_row({0, 0, 0, -x, -y, -1, v * x, v * y, v});
  }
  const auto [values, vectors] = linalg::sym_eigen(m, 9);
  Homography hn;
  for (std::size_t i = 0; i < 9; ++i) hn.m[i] = vectors[0][i];
  Homography ts{{ks, 0, -ks * csx, 0, ks, -ks * csy, 0, 0, 1}};
  Homography td_inv{{1.0 / kd, 0, cdx, 0, 1.0 / kd, cdy, 0, 0, 1}};
  Homography h = td_inv.mul(hn).mul(ts);
  if (std::fabs(h.m[8]) < 1e-14) return std::nullopt;
  for (double v : h.m) {
    if (!std::isfinite(v)) return std::nullopt;
  }
  const double h22 = h.m[8];
  for (double& v : h.m) v /= h22;
  return h;
}

std::optional<Homography> fit_model(Model kind, const std::vector<Point>& source, const std::vector<Point>& destination) {
  const std::size_t n = std::min(source.size(), destination.size());
  if (kind == Model::Translation) {
    if (n < 1) return std::nullopt;
    double tx = 0.0;
    double ty = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      tx += destination[i].x - source[i].x;
      ty += destination[i].y - source[i].y;
    }
    return Homography{{1, 0, tx / static_cast<double>(n), 0, 1, ty / static_cast<double>(n), 0, 0, 1}};
  }
  if (kind == Model::Similarity) {
    if (n < 2) return std::nullopt;
    Point ms;
    Point md;
    for (std::size_t i = 0; i < n; ++i) {
      ms.x += source[i].x;
      ms.y += source[i].y;
      md.x += destination[i].x;
      md.y += destination[i].y;
    }
    const double dn = static_cast<double>(n);
    ms = {ms.x / dn, ms.y / dn};
    md = {md.x / dn, md.y / dn};
    double s = 0.0;
    double pa = 0.0;
    double pb = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double sx = source[i].x - ms.x;
      const double sy = source[i].y - ms.y;
      const double dx = destination[i].x - md.x;
      const double dy = destination[i].y - md.y;
      s += sx * sx + sy * sy;
      pa += sx * dx + sy * dy;
      pb += sx * dy - sy * dx;
    }
    if (!(s >= 1e-12)) return std::nullopt;
    const double a = pa / s;
    const double b = pb / s;
    const double tx = md.x - (a * ms.x - b * ms.y);
    const double ty = md.y - (b * ms.x + a * ms.y);
    return Homography{{a, -b, tx, b, a, ty, 0, 0, 1}};
  }
  return dlt(source, destination);
}

std::optional<Fit> ransac(Model kind, const std::vector<Point>& source, const std::vector<Point>& destination,
                          double threshold, std::size_t min_inliers, std::uint64_t seed) {
  const std::size_t s = sample_size(kind);
  const std::size_t n = std::min(source.size(), destination.size());
  const std::size_t need = std::max(min_inliers, s);
  if (n < need) return std::nullopt;
  const double limit = threshold * threshold;
  std::uint64_t budget = 2000;
  std::vector<std::size_t> best;
  Rng rng(seed);
  std::vector<Point> ss(s);
  std::vector<Point> sd(s);
  std::vector<std::size_t> idx(s);
  for (std::uint64_t iter = 1;; ++iter) {
    bool usable = true;
    for (std::size_t k = 0; k < s; ++k) {
      int draws = 0;
      for (;;) {
        idx[k] = rng.draw(n);
        ++draws;
        const bool repeat = std::find(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(k), idx[k]) !=
                            idx.begin() + static_cast<std::ptrdiff_t>(k);
        if (!repeat) break;
        if (draws >= 21) {
          usable = false;
          break;
        }
      }
    }
    std::optional<Homography> model;
    if (usable) {
      for (std::size_t k = 0; k < s; ++k) {
        ss[k] = source[idx[k]];
        sd[k] = destination[idx[k]];
      }
      if (kind == Model::Translation || kind == Model::Similarity) {
        model = fit_model(kind, ss, sd);
      } else {
        const std::array<Point, 4> qs{ss[0], ss[1], ss[2], ss[3]};
        const std::array<Point, 4> qd{sd[0], sd[1], sd[2], sd[3]};
        if (!degenerate(qs) && !degenerate(qd)) model = Homography::from_quads(qs, qd);
      }
    }
    bool stop = false;
    if (model) {
      std::vector<std::size_t> in = inliers_of(*model, source, destination, n, limit);
      if (in.size() > best.size()) {
        best = std::move(in);
        const double w = static_cast<double>(best.size()) / static_cast<double>(n);
        const double p = std::pow(w, static_cast<double>(s));
        if (1.0 - p <= 1e-12) {
          stop = true;
        } else {
          double k = std::ceil(-6.907755278982137 / std::log(1.0 - p));
          k = std::max(k, 16.0);
          const std::uint64_t ku =
              k >= 1.8e19 || std::isnan(k) ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(k);
          budget = std::min(budget, ku);
        }
      }
    }
    if (stop || iter >= budget) break;
  }
  if (best.size() < need) return std::nullopt;
  std::vector<std::size_t> set = best;
  std::optional<Homography> m;
  for (int pass = 0; pass < 3; ++pass) {
    std::vector<Point> fs;
    std::vector<Point> fd;
    fs.reserve(set.size());
    fd.reserve(set.size());
    for (std::size_t i : set) {
      fs.push_back(source[i]);
      fd.push_back(destination[i]);
    }
    std::optional<Homography> fit = fit_model(kind, fs, fd);
    if (!fit) {
      if (pass == 0) return std::nullopt;
      break;
    }
    m = fit;
    std::vector<std::size_t> next = inliers_of(*m, source, destination, n, limit);
    if (next.size() < set.size() || next == set) break;
    set = std::move(next);
  }
  if (set.size() < need) return std::nullopt;
  double sum = 0.0;
  for (std::size_t i : set) sum += transfer_error(*m, source[i], destination[i]);
  Fit out;
  out.rms = std::sqrt(sum / static_cast<double>(set.size()));
  out.homography = *m;
  out.inliers = std::move(set);
  return out;
}

}  // namespace merge::ransac
