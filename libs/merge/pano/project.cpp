#include "merge/pano/project.hpp"

#include <algorithm>
#include <cmath>

#include "merge/pano/camera.hpp"

namespace merge::pano::project {

std::string_view to_json(Projection p) {
  switch (p) {
    case Projection::Auto: return "auto";
    case Projection::Spherical: return "spherical";
    case Projection::Cylindrical: return "cylindrical";
    case Projection::Perspective: return "perspective";
  }
  return "auto";
}

std::expected<Projection, std::string> from_json(std::string_view text) {
  for (const auto p : {Projection::Auto, Projection::Spherical, Projection::Cylindrical, Projection::Perspective}) {
    if (to_json(p) == text) return p;
  }
  return std::unexpected("unknown variant `" + std::string(text) +
                         "`, expected one of `auto`, `spherical`, `cylindrical`, `perspective`");
}

std::vector<geom::Point> border_points(double width, double height, std::uint32_t steps) {
  std::vector<geom::Point> out;
  out.reserve(4 * (static_cast<std::size_t>(steps) + 1));
  for (std::uint32_t j = 0; j <= steps; ++j) {
    const double t = static_cast<double>(j) / static_cast<double>(steps);
    out.push_back({t * width, 0.0});
    out.push_back({t * width, height});
    out.push_back({0.0, t * height});
    out.push_back({width, t * height});
  }
  return out;
}

Ray pixel_to_ray(const camera::Camera& c, geom::Point p) {
  const linalg::V3 v{(p.x - c.center[0]) / c.focal, (p.y - c.center[1]) / c.focal, 1.0};
  return linalg::apply3(linalg::transpose3(c.rotation), v);
}

std::optional<geom::Point> ray_to_pixel(const camera::Camera& c, const Ray& d) {
  const auto v = linalg::apply3(c.rotation, d);
  if (!(v[2] > 1e-9)) return std::nullopt;
  return geom::Point{c.center[0] + (c.focal * v[0]) / v[2], c.center[1] + (c.focal * v[1]) / v[2]};
}

std::optional<geom::Point> ray_to_plane(Projection p, const Ray& d, double s) {
  switch (p) {
    case Projection::Cylindrical: {
      const double rho = std::sqrt(d[0] * d[0] + d[2] * d[2]);
      if (rho < 1e-12) return std::nullopt;
      return geom::Point{s * std::atan2(d[0], d[2]), s * d[1] / rho};
    }
    case Projection::Perspective:
      if (!(d[2] > 1e-6)) return std::nullopt;
      return geom::Point{s * d[0] / d[2], s * d[1] / d[2]};
    case Projection::Auto:
    case Projection::Spherical:
      break;
  }
  const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  if (r < 1e-12) return std::nullopt;
  return geom::Point{s * std::atan2(d[0], d[2]), s * std::asin(std::clamp(d[1] / r, -1.0, 1.0))};
}

Ray plane_to_ray(Projection p, geom::Point q, double s) {
  switch (p) {
    case Projection::Cylindrical: {
      const double t = q.x / s;
      return {std::sin(t), q.y / s, std::cos(t)};
    }
    case Projection::Perspective:
      return {q.x / s, q.y / s, 1.0};
    case Projection::Auto:
    case Projection::Spherical:
      break;
  }
  const double t = q.x / s;
  const double f = q.y / s;
  return {std::sin(t) * std::cos(f), std::sin(f), std::cos(t) * std::cos(f)};
}

PlaneGrid::PlaneGrid(Projection p, const std::vector<double>& xs, const std::vector<double>& ys, double s)
    : p_(p == Projection::Auto ? Projection::Spherical : p) {
  for (const double x : xs) {
    const double t = x / s;
    if (p_ == Projection::Perspective) {
      c0_.push_back(t);
      c1_.push_back(1.0);
    } else {
      c0_.push_back(std::sin(t));
      c1_.push_back(std::cos(t));
    }
  }
  for (const double y : ys) {
    const double f = y / s;
    if (p_ == Projection::Spherical) {
      r0_.push_back(std::sin(f));
      r1_.push_back(std::cos(f));
    } else {
      r0_.push_back(f);
      r1_.push_back(1.0);
    }
  }
}

}  // namespace merge::pano::project
