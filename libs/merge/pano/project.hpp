// The projections of a panorama: the sphere of view directions drawn on a
// plane as spherical (equirectangular), cylindrical or perspective, and the
// mappings between frame pixels, view rays and plane points.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "geom/geom.hpp"
#include "merge/linalg.hpp"

namespace merge::pano::camera {
struct Camera;
}

namespace merge::pano::project {

enum class Projection : std::uint8_t { Auto, Spherical, Cylindrical, Perspective };

// to_json is the projection's text: "auto", "spherical", "cylindrical" or
// "perspective".
std::string_view to_json(Projection p);
// from_json reads exactly one of those texts.
std::expected<Projection, std::string> from_json(std::string_view text);

using Ray = linalg::V3;

// border_points: 4 · (steps + 1) points along the frame's edges.
std::vector<geom::Point> border_points(double width, double height, std::uint32_t steps);
Ray pixel_to_ray(const camera::Camera& c, geom::Point p);
std::optional<geom::Point> ray_to_pixel(const camera::Camera& c, const Ray& d);
std::optional<geom::Point> ray_to_plane(Projection p, const Ray& d, double scale);
Ray plane_to_ray(Projection p, geom::Point q, double scale);

// PlaneGrid: plane_to_ray over a grid of plane points (xs × ys), each
// column's and each row's share of the trigonometry worked out once; the
// ray of (xs[u], ys[v]) is plane_to_ray's to the bit.
class PlaneGrid {
 public:
  PlaneGrid(Projection p, const std::vector<double>& xs, const std::vector<double>& ys, double scale);
  Ray ray(std::size_t u, std::size_t v) const {
    if (p_ == Projection::Spherical) return {c0_[u] * r1_[v], r0_[v], c1_[u] * r1_[v]};
    return {c0_[u], r0_[v], c1_[u]};
  }

 private:
  Projection p_;
  std::vector<double> c0_, c1_, r0_, r1_;  // per column, per row
};

}  // namespace merge::pano::project
