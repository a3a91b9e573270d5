/*
 * Reads a GPX file in one pass over XML events, with a stack of open element names that tells
 * which parent each element has. A track point is gathered in a pending record and stored, counted
 * or dropped when its element closes. At the end of the file the points are sorted by time, and
 * the lookup's binary search depends on that order, so a log filled by other means must be sorted
 * too.
 */
#include "meta/gpx.hpp"

#include <algorithm>
#include <cmath>

#include "base/decimal.hpp"
#include "meta/datetime.hpp"
#include "meta/internal/text.hpp"
#include "meta/xml.hpp"

namespace meta::gpx {

std::string GpxError::message() const {
  switch (kind_) {
    case Kind::Malformed: return "malformed GPX: " + detail_;
    case Kind::NotGpx: return "not a GPX file (no <gpx> element)";
    case Kind::TooLarge: return "GPX file too large or too deeply nested";
  }
  return {};
}

// The "T" test turns away dates without a time and dates with a space before the time, even where
// parse_iso accepts them.
std::optional<double> parse_time(std::string_view text) {
  auto d = datetime::DateTime::parse_iso(text);
  if (!d || text.find('T') == std::string_view::npos) return std::nullopt;
  return static_cast<double>(d->unix_seconds()) + d->millis / 1000.0;
}

// Dropping a point is not an error; only the point limit is. Position is tested before time, so a
// point with a bad position never counts as untimed.
std::expected<void, GpxError> finish_point(Tracklog& log, const std::optional<PendingPoint>& p, std::uint32_t segment) {
  if (!p || !p->lat || !p->lon) return {};
  const double lat = *p->lat, lon = *p->lon;
  // The negated form also rejects NaN.
  if (!(std::fabs(lat) <= 90) || !(std::fabs(lon) <= 180)) return {};
  if (!p->time) {
    ++log.untimed;
    return {};
  }
  if (log.points.size() >= MAX_POINTS) return std::unexpected(GpxError::too_large());
  log.points.push_back(TrackPoint{lat, lon, p->ele, *p->time, segment});
  return {};
}

std::expected<Tracklog, GpxError> parse_gpx(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  xml::Reader reader(text);
  std::vector<std::string_view> open;
  std::string buffer;
  std::uint32_t segment = 0;
  bool root = false;
  Tracklog log;
  std::optional<PendingPoint> pending;
  for (;;) {
    auto ev = reader.next();
    if (!ev) return std::unexpected(GpxError::malformed(ev.error().message()));
    switch (ev->kind) {
      case xml::Kind::Start:
      case xml::Kind::Empty: {
        // Text before a child tag is discarded: "<time>a<x/>b</time>" yields "b".
        buffer.clear();
        const std::string_view name = xml::local_name(ev->name);
        const std::string_view parent = open.empty() ? std::string_view() : open.back();
        if (name == "gpx" && open.empty()) {
          root = true;
        } else if (name == "trk" && parent == "gpx") {
          ++log.tracks;
        } else if (name == "trkseg" && parent == "trk") {
          // The number advances only once a stored point has used it. Segments with 2, 0 and 1
          // timed points give 0, no number, and 1.
          if (!log.points.empty() && log.points.back().segment == segment) ++segment;
        } else if (name == "trkpt" && parent == "trkseg") {
          pending = PendingPoint{};
          xml::Attributes attrs(*ev);
          while (auto a = attrs.next()) {
            if (!*a) continue;
            const std::string_view an = xml::local_name((*a)->name);
            if (an != "lat" && an != "lon") continue;
            const std::string value = internal::lossy_utf8((*a)->value);
            // An unreadable number leaves the coordinate empty, and finish_point then drops the
            // point.
            auto v = base::parse_decimal(internal::trim(value));
            (an == "lat" ? pending->lat : pending->lon) = v;
          }
        }
        if (ev->kind == xml::Kind::Start) {
          // Tested before the push, so 64 open elements pass and the 65th fails.
          if (open.size() >= MAX_DEPTH) return std::unexpected(GpxError::too_large());
          open.push_back(name);
        } else if (name == "trkpt") {
          if (auto r = finish_point(log, pending, segment); !r) return std::unexpected(r.error());
          pending.reset();
        }
        break;
      }
      case xml::Kind::Text:
        // Invalid UTF-8 in plain text fails the file wherever it occurs, while CDATA is converted
        // leniently.
        if (!internal::valid_utf8(ev->content)) {
          return std::unexpected(GpxError::malformed(internal::utf8_error(ev->content)));
        }
        buffer.append(ev->content);
        break;
      case xml::Kind::CData:
        buffer += internal::lossy_utf8(ev->content);
        break;
      case xml::Kind::End: {
        if (open.empty()) break;
        // The name comes from the stack, which relies on the reader to reject mismatched end tags.
        const std::string_view name = open.back();
        open.pop_back();
        const std::string_view parent = open.empty() ? std::string_view() : open.back();
        if (name == "time" && parent == "trkpt" && pending) {
          // An unreadable time stays empty, so the point ends up in untimed and the file still
          // parses.
          pending->time = parse_time(internal::trim(buffer));
        } else if (name == "ele" && parent == "trkpt" && pending) {
          pending->ele = base::parse_decimal(internal::trim(buffer));
        } else if (name == "trkpt") {
          if (auto r = finish_point(log, pending, segment); !r) return std::unexpected(r.error());
          pending.reset();
        }
        buffer.clear();
        break;
      }
      case xml::Kind::Eof: {
        // Tested before the unclosed check, so a truncated file of another format is reported as
        // not GPX.
        if (!root) return std::unexpected(GpxError::not_gpx());
        if (!open.empty()) return std::unexpected(GpxError::malformed("unclosed GPX elements"));
        std::stable_sort(log.points.begin(), log.points.end(),
                         [](const TrackPoint& a, const TrackPoint& b) { return a.time < b.time; });
        return log;
      }
      default:
        break;
    }
  }
}

std::optional<TrackFix> Tracklog::locate(double t, double max_gap) const {
  if (!std::isfinite(t) || points.empty()) return std::nullopt;
  const std::size_t n = points.size();
  // Finds the first point at or after t; among equal times that is the first in file order.
  const std::size_t i = static_cast<std::size_t>(
      std::lower_bound(points.begin(), points.end(), t, [](const TrackPoint& p, double v) { return p.time < v; }) -
      points.begin());
  if (i < n && points[i].time == t) return TrackFix{points[i].lat, points[i].lon, points[i].ele, false};
  const TrackPoint* candidate = nullptr;
  if (i > 0 && i < n) {
    const TrackPoint& prev = points[i - 1];
    const TrackPoint& next = points[i];
    if (prev.segment == next.segment && next.time - prev.time <= max_gap) {
      // The exact match was handled above, so prev.time < t < next.time and the divisor is
      // positive.
      const double f = (t - prev.time) / (next.time - prev.time);
      TrackFix fix;
      fix.lat = prev.lat + (next.lat - prev.lat) * f;
      // Takes the short way round the antimeridian. From 179.9 to -179.9, d is -359.8 and becomes
      // 0.2; at f = 0.75 the result 180.05 wraps to -179.95.
      double d = next.lon - prev.lon;
      if (d > 180) {
        d -= 360;
      } else if (d < -180) {
        d += 360;
      }
      fix.lon = prev.lon + d * f;
      if (fix.lon > 180) {
        fix.lon -= 360;
      } else if (fix.lon < -180) {
        fix.lon += 360;
      }
      if (prev.ele && next.ele) {
        fix.ele = *prev.ele + (*next.ele - *prev.ele) * f;
      } else if (prev.ele) {
        fix.ele = prev.ele;
      } else {
        fix.ele = next.ele;
      }
      fix.nearest = false;
      return fix;
    }
    // Reached across segments or over too long a span. The strict comparison gives a tie to the
    // earlier point.
    candidate = next.time - t < t - prev.time ? &next : &prev;
  } else if (i == 0) {
    candidate = &points.front();
  } else {
    candidate = &points.back();
  }
  // With points 700 s apart and max_gap 600, a time 100 s after the first still gets the first
  // point, marked nearest.
  if (std::fabs(candidate->time - t) <= max_gap) return TrackFix{candidate->lat, candidate->lon, candidate->ele, true};
  return std::nullopt;
}

}  // namespace meta::gpx
