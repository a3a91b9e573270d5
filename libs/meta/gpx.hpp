// GPX track logs: the timed track points of a GPS logger's file, sorted by
// time, and the position at a given instant (interpolated within a
// segment, else the nearest point within a maximum gap). Only trk, trkseg
// and trkpt (lat, lon, ele, time) are read; names are compared by their
// local part. Bounded: 64 nested elements, 5,000,000 points.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace meta::gpx {

struct TrackPoint {
  double lat = 0.0;
  double lon = 0.0;
  std::optional<double> ele;
  double time = 0.0;  // Unix seconds (UTC) with milliseconds as fraction
  std::uint32_t segment = 0;
  bool operator==(const TrackPoint&) const = default;
};

struct TrackFix {
  double lat = 0.0;
  double lon = 0.0;
  std::optional<double> ele;
  // nearest: the position of the nearest single point (not exact or
  // interpolated).
  bool nearest = false;
  bool operator==(const TrackFix&) const = default;
};

class GpxError {
 public:
  enum class Kind : std::uint8_t { Malformed, NotGpx, TooLarge };
  static GpxError malformed(std::string m) { return GpxError(Kind::Malformed, std::move(m)); }
  static GpxError not_gpx() { return GpxError(Kind::NotGpx, {}); }
  static GpxError too_large() { return GpxError(Kind::TooLarge, {}); }
  Kind kind() const { return kind_; }
  // message: "malformed GPX: {detail}", "not a GPX file (no <gpx> element)"
  // or "GPX file too large or too deeply nested".
  std::string message() const;
  bool operator==(const GpxError&) const = default;

 private:
  GpxError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
};

inline constexpr std::size_t MAX_POINTS = 5000000;
inline constexpr std::size_t MAX_DEPTH = 64;

struct Tracklog {
  std::vector<TrackPoint> points;  // by time; equal times in file order
  std::uint32_t tracks = 0;        // trk elements directly in the root
  std::uint32_t untimed = 0;       // valid points without a usable time

  // locate gives the position at `t` (Unix seconds) with `max_gap` seconds
  // as the longest interpolation span and the farthest nearest point.
  std::optional<TrackFix> locate(double t, double max_gap) const;
};

// parse_gpx reads a whole file.
[[nodiscard]] std::expected<Tracklog, GpxError> parse_gpx(std::span<const std::uint8_t> bytes);
[[nodiscard]] inline std::expected<Tracklog, GpxError> parse_gpx(std::string_view text) {
  return parse_gpx(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// parse_time reads an ISO date-time with a "T" as Unix seconds.
std::optional<double> parse_time(std::string_view text);

// PendingPoint is a track point being read.
struct PendingPoint {
  std::optional<double> lat, lon, ele, time;
};

// finish_point stores a pending point with a position and a time, counts
// one without a time, and drops one without a position or out of range.
[[nodiscard]] std::expected<void, GpxError> finish_point(Tracklog& log, const std::optional<PendingPoint>& pending,
                                                         std::uint32_t segment);

}  // namespace meta::gpx
