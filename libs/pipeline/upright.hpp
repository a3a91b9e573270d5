// pipeline::upright: automatic perspective correction ("upright") and
// levelling from the straight lines of a photo.
//
// Everything here works in centred coordinates of the lens-corrected,
// oriented, uncropped image of width W and height H: a pixel position (x, y)
// maps to ((x − W/2) / (L/2), (y − H/2) / (L/2)) with L = max(W, H), so the
// centre is (0, 0), the long side spans −1 … 1 and y grows downward. A
// homography here maps a point of the corrected image to its place in the
// transformed image.
//
// The analysis renders a small luminance image of the photo as the lens
// corrections and the orientation leave it, finds its straight segments,
// splits them into near-vertical and near-horizontal families and estimates
// a vanishing point per family. Analyses are cached (8 entries, process-wide)
// by a fingerprint of the source and the settings that change the analysis
// image, so slider drags and re-renders reuse them. No function here fails:
// degenerate input ends in no result or in the identity.
#pragma once

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "develop/settings.hpp"
#include "geom/geom.hpp"
#include "geom/homography.hpp"
#include "raster/image.hpp"

namespace pipeline {
struct SourceInfo;
}

namespace pipeline::upright {

using geom::homography::Homography;
using Mat3 = std::array<std::array<double, 3>, 3>;

struct Segment {
  geom::Point p0;
  geom::Point p1;
  double length() const { return p0.dist(p1); }
  bool operator==(const Segment&) const = default;
};

// VanishingPoint: homogeneous (x, y, w) of unit length; w near 0 is a point
// at infinity in direction (x, y).
struct VanishingPoint {
  double x = 0.0;
  double y = 0.0;
  double w = 0.0;
  bool operator==(const VanishingPoint&) const = default;
};

struct Analysis {
  std::optional<VanishingPoint> vertical_vp;
  std::optional<VanishingPoint> horizontal_vp;
  std::vector<Segment> verticals;    // within 30° of vertical
  std::vector<Segment> horizontals;  // more than 60° from vertical
  bool operator==(const Analysis&) const = default;
};

// CameraRotation: rows X (scene horizontal), Y (scene vertical), Z = X × Y in
// camera directions, and the focal length in centred units.
struct CameraRotation {
  Mat3 rows{};
  double focal = 1.5;
};

// ---- vanishing points and solving

// angle_to_vp: the angle (radians, 0 … π/2) between a segment and the
// direction from its midpoint to the vanishing point.
double angle_to_vp(const Segment& s, const VanishingPoint& v);
// angle_from_vertical: atan2(|dx|, |dy|) in degrees.
double angle_from_vertical(const Segment& s);
Analysis analyze(const std::vector<Segment>& segments);
// vanishing_point: the best-supported point of a family and its score (the
// summed length of the segments that agree with it).
std::optional<std::pair<VanishingPoint, double>> vanishing_point(const std::vector<Segment>& segments);
// refine_vp: the length-weighted least-squares vanishing point.
VanishingPoint refine_vp(const std::vector<Segment>& segments);
bool reliable(const std::vector<Segment>& segments, const VanishingPoint& v, bool vertical);
// level_angle: the rotation in degrees that levels the lines, if they agree.
std::optional<double> level_angle(const std::vector<Segment>& verticals, const std::vector<Segment>& horizontals);
Mat3 solve_vertical(const VanishingPoint& v);
CameraRotation estimate_rotation(const VanishingPoint& v, const VanishingPoint& h);
Homography rotation_homography(const Mat3& r, double f);
// centre_and_normalise keeps the image centre in place and the area scale at
// the centre at 1.
Homography centre_and_normalise(const Homography& h);
// levelling: the rotation by `degrees` about the centre.
Homography levelling(double degrees);
// solve: the homography of an upright mode from an analysis. The result is
// always finite (the identity replaces anything else).
Homography solve(develop::settings::Upright mode, const Analysis& analysis);
// solve_guided: the homography from up to four guide segments.
Homography solve_guided(const std::vector<Segment>& guides);
// homography: the upright homography the settings carry or imply, for an
// oriented image of width × height.
Homography homography(const develop::settings::DevelopSettings& settings, double width, double height);

// ---- analysis of the source

// detect_segments finds straight segments in a normalised luminance image;
// p0 is the lower and p1 the higher end along the fitted direction.
std::vector<Segment> detect_segments(const raster::Image<float>& image);
// analysis_size: the size of the analysis image for a frame extent.
std::pair<std::uint64_t, std::uint64_t> analysis_size(double w, double h);
// analysis_key: the cache key of a source and settings.
std::uint64_t analysis_key(const raster::Image<raster::Rgb>& source,
                           const develop::settings::DevelopSettings& settings);
// cached_analysis: the cached analysis under a key, if any (diagnostics).
std::optional<Analysis> cached_analysis(std::uint64_t key);
Analysis analyze_source(const raster::Image<raster::Rgb>& source, const SourceInfo& info,
                        const develop::settings::DevelopSettings& settings);
// resolve: the settings with the automatic mode's transform solved and
// stored, or the settings themselves when nothing is to be solved (a
// guided or manual mode, a stored transform, a disabled section).
develop::settings::SettingsView resolve(const raster::Image<raster::Rgb>& source, const SourceInfo& info,
                                        const develop::settings::DevelopSettings& settings);
Homography auto_transform(const raster::Image<raster::Rgb>& source, const SourceInfo& info,
                          const develop::settings::DevelopSettings& settings, develop::settings::Upright mode);
std::optional<double> level_degrees(const raster::Image<raster::Rgb>& source, const SourceInfo& info,
                                    const develop::settings::DevelopSettings& settings);

}  // namespace pipeline::upright
