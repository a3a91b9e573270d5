/*
 * Checks the GPX reader and the position lookup on short documents assembled from strings, then on
 * corpus files where these are present. Expected times are computed with the same date parser and
 * arithmetic as the reader uses, so they can be compared exactly. The lookup tests choose times
 * whose fractions are easy to follow by hand.
 */
#include "meta/gpx.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "base/testing.hpp"
#include "meta/datetime.hpp"
#include "meta/testing.hpp"

namespace {

using meta::gpx::parse_gpx;

std::string pt(double lat, double lon, const std::string& time, const std::string& extra = "") {
  return "<trkpt lat=\"" + std::to_string(lat) + "\" lon=\"" + std::to_string(lon) + "\">" + extra +
         (time.empty() ? "" : "<time>" + time + "</time>") + "</trkpt>";
}
std::string gpx(const std::string& body, const std::string& prefix = "") {
  const std::string p = prefix.empty() ? "" : prefix + ":";
  return "<?xml version=\"1.0\"?><" + p + "gpx version=\"1.1\">" + body + "</" + p + "gpx>";
}
// Does the same sum as parse_time, so both sides round alike. A bad literal makes value() throw,
// which fails the test.
double at(const char* iso) {
  auto d = meta::datetime::DateTime::parse_iso(iso).value();
  return static_cast<double>(d.unix_seconds()) + d.millis / 1000.0;
}

TEST(Gpx, ParsesTracks) {
  // The metadata time and the waypoint lie outside any trkseg and must add nothing. The points
  // after them cover an unreadable elevation, a latitude out of range, unusable times and
  // unreadable coordinates.
  const std::string text = gpx(
      "<metadata><time>2024-05-01T00:00:00Z</time></metadata><wpt lat='1' lon='1'><time>2024-05-01T09:00:00Z</time></wpt>"
      "<trk><trkseg>" + pt(10, 20, "2024-05-01T10:00:00Z", "<ele>100</ele>") + pt(11, 21, "2024-05-01T10:10:00Z") +
      "</trkseg><trkseg></trkseg><trkseg>" + pt(12, 22, "2024-05-01T10:20:00Z", "<ele>x</ele>") +
      pt(95, 22, "2024-05-01T10:21:00Z") + pt(12, 22, "2024-05-01") + pt(12, 22, "2024-05-01 10:22:00") +
      "<trkpt lat=' 13 ' lon='23'/><trkpt lat='abc' lon='23'><time>2024-05-01T10:23:00Z</time></trkpt></trkseg></trk><trk/>");
  auto log = parse_gpx(text);
  ASSERT_TRUE(log) << log.error().message();
  // The second track is the self-closing one at the end; it counts without holding a point.
  EXPECT_EQ(log->tracks, 2u);
  // These are the date-only point, the one with a space in its time, and the self-closing one,
  // whose padded latitude is trimmed and read. Latitudes 95 and "abc" are dropped without being
  // counted.
  EXPECT_EQ(log->untimed, 3u);
  ASSERT_EQ(log->points.size(), 3u);
  EXPECT_EQ(log->points[0].ele, 100.0);
  // The elevation "x" is lost, but its point is kept.
  EXPECT_FALSE(log->points[2].ele);
  EXPECT_EQ(log->points[0].segment, 0u);
  EXPECT_EQ(log->points[1].segment, 0u);
  EXPECT_EQ(log->points[2].segment, 1u);  // the empty segment uses no number
  EXPECT_EQ(log->points[1].time, at("2024-05-01T10:10:00Z"));
  // Prefixed names are matched by their local part.
  auto prefixed = parse_gpx("<g:gpx xmlns:g='http://www.topografix.com/GPX/1/1'><g:trk><g:trkseg><g:trkpt lat='1' lon='2'>"
                            "<g:time>2024-05-01T10:00:00Z</g:time></g:trkpt></g:trkseg></g:trk></g:gpx>");
  ASSERT_TRUE(prefixed);
  EXPECT_EQ(prefixed->points.size(), 1u);
}

TEST(Gpx, Errors) {
  // Its elements are unclosed too, but the missing root is reported first.
  EXPECT_EQ(parse_gpx("<kml><Document>").error().message(), "not a GPX file (no <gpx> element)");
  // A gpx element counts as the root only when nothing encloses it.
  EXPECT_EQ(parse_gpx("<root><gpx></gpx></root>").error().message(), "not a GPX file (no <gpx> element)");
  EXPECT_EQ(parse_gpx("<gpx><trk><trkseg>").error().message(), "malformed GPX: unclosed GPX elements");
  auto mismatched = parse_gpx("<gpx><trk></gpx>");
  ASSERT_FALSE(mismatched);
  EXPECT_TRUE(mismatched.error().message().starts_with("malformed GPX: mismatched end tag")) << mismatched.error().message();
  // The byte 0xFF never occurs in valid UTF-8.
  EXPECT_TRUE(parse_gpx("<gpx>\xFF</gpx>").error().message().starts_with("malformed GPX: "));
  // The gpx element is the first level, so the loops add depth - 1 more.
  auto nest = [](int depth) {
    std::string s = "<gpx>";
    for (int k = 1; k < depth; ++k) s += "<e>";
    for (int k = 1; k < depth; ++k) s += "</e>";
    return s + "</gpx>";
  };
  // Together with the next line this pins MAX_DEPTH from both sides: 64 levels pass, 65 fail.
  EXPECT_TRUE(parse_gpx(nest(64)));
  EXPECT_EQ(parse_gpx(nest(65)).error().message(), "GPX file too large or too deeply nested");
  // A file without tracks is valid and gives an empty log.
  EXPECT_TRUE(parse_gpx(gpx("")));
}

TEST(Gpx, Time) {
  // 10:00 at +02:00 is 08:00 UTC. The fraction 0.25 is exact in binary, so equality is a fair
  // test.
  EXPECT_EQ(meta::gpx::parse_time("2024-05-01T10:00:00.250+02:00"), at("2024-05-01T08:00:00Z") + 0.25);
  EXPECT_FALSE(meta::gpx::parse_time("2024-05-01"));
  EXPECT_FALSE(meta::gpx::parse_time("2024-05-01 10:00:00"));
  // Missing seconds read as zero.
  EXPECT_EQ(meta::gpx::parse_time("2024-05-01T10:00"), at("2024-05-01T10:00:00"));
}

TEST(Gpx, Locate) {
  // Four points ten minutes apart, two in each segment; the third has no elevation.
  const std::string text = gpx("<trk><trkseg>" + pt(10, 20, "2024-05-01T10:00:00Z", "<ele>100</ele>") +
                               pt(11, 22, "2024-05-01T10:10:00Z", "<ele>200</ele>") + "</trkseg><trkseg>" +
                               pt(12, 24, "2024-05-01T10:20:00Z") + pt(13, 26, "2024-05-01T10:30:00Z", "<ele>50</ele>") +
                               "</trkseg></trk>");
  auto log = parse_gpx(text).value();
  // f = 300 / 600 = 0.5, so latitude is 10.5, longitude 21 and elevation 150. The span equals
  // max_gap, which shows that the limit is inclusive.
  auto fix = log.locate(at("2024-05-01T10:05:00Z"), 600);
  ASSERT_TRUE(fix);
  EXPECT_FALSE(fix->nearest);
  EXPECT_DOUBLE_EQ(fix->lat, 10.5);
  EXPECT_DOUBLE_EQ(fix->lon, 21);
  EXPECT_DOUBLE_EQ(*fix->ele, 150);
  // Across segments: never interpolated; the tie goes to the earlier point.
  auto gap = log.locate(at("2024-05-01T10:15:00Z"), 600);
  // 10:15 lies 300 s from the points on either side, which belong to different segments.
  ASSERT_TRUE(gap);
  EXPECT_TRUE(gap->nearest);
  EXPECT_EQ(gap->lat, 11);
  // Elevation from the one point that has it.
  EXPECT_FALSE(log.locate(at("2024-05-01T10:25:00Z"), 600)->ele == std::nullopt);
  EXPECT_EQ(log.locate(at("2024-05-01T10:25:00Z"), 600)->ele, 50.0);
  // Exactly at a point, whatever the gap.
  auto exact = log.locate(at("2024-05-01T10:20:00Z"), 0);
  ASSERT_TRUE(exact);
  EXPECT_FALSE(exact->nearest);
  EXPECT_EQ(exact->lat, 12);
  // Before the first point, within and beyond the gap.
  EXPECT_TRUE(log.locate(at("2024-05-01T09:55:00Z"), 600)->nearest);
  // 900 s before the first point and, on the next line, 1800 s after the last: both beyond the 600
  // s limit.
  EXPECT_FALSE(log.locate(at("2024-05-01T09:45:00Z"), 600));
  EXPECT_FALSE(log.locate(at("2024-05-01T11:00:00Z"), 600));
  // NaN has to be caught before the search, since it compares false with every time.
  EXPECT_FALSE(log.locate(std::nan(""), 600));
  EXPECT_FALSE(meta::gpx::Tracklog{}.locate(0, 600));
}

TEST(Gpx, AntimeridianAndTies) {
  auto log = parse_gpx(gpx("<trk><trkseg>" + pt(0, 179.9, "2024-05-01T10:00:00Z") + pt(0, -179.9, "2024-05-01T10:02:00Z") +
                           "</trkseg></trk>"))
                 .value();
  auto mid = log.locate(at("2024-05-01T10:01:00Z"), 600);
  ASSERT_TRUE(mid);
  // Halfway falls on the antimeridian, where rounding may give 180 or -180, so only the absolute
  // value is compared.
  EXPECT_NEAR(std::fabs(mid->lon), 180.0, 1e-9);
  auto later = log.locate(at("2024-05-01T10:01:30Z"), 600);
  // f = 90 / 120 = 0.75 gives 179.9 + 0.15 = 180.05, which wraps to -179.95.
  EXPECT_NEAR(later->lon, -179.95, 1e-9);
  // Out of order in the file: sorted; equal times keep file order.
  auto same = parse_gpx(gpx("<trk><trkseg>" + pt(3, 3, "2024-05-01T10:05:00Z") + pt(1, 1, "2024-05-01T10:00:00Z") +
                            pt(2, 2, "2024-05-01T10:00:00Z") + "</trkseg></trk>"))
                  .value();
  EXPECT_EQ(same.points[0].lat, 1);
  EXPECT_EQ(same.points[1].lat, 2);
  EXPECT_EQ(same.points[2].lat, 3);
  // Two points share this time, and the lookup returns the first of them in file order.
  EXPECT_EQ(same.locate(at("2024-05-01T10:00:00Z"), 0)->lat, 1);
}

TEST(Gpx, Corpus) {
  const auto dir = base::testing::corpus_dir() / "gpx";
  OV_SKIP_WITHOUT_CORPUS(dir);
  // Counted so that the test cannot pass on a corpus whose logs hold no points.
  std::size_t tracks_with_points = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const auto bytes = meta::testing::read_file(entry.path());
    auto log = parse_gpx(bytes);
    const auto ext = entry.path().extension();
    if (ext == ".gpx") {
      ASSERT_TRUE(log) << entry.path() << ": " << log.error().message();
      if (!log->points.empty()) {
        ++tracks_with_points;
        EXPECT_TRUE(std::is_sorted(log->points.begin(), log->points.end(),
                                   [](const auto& a, const auto& b) { return a.time < b.time; }));
        const auto& p = log->points[log->points.size() / 2];
        // Looking up a stored time with no gap allowed must match exactly. The position is not
        // compared, because an earlier point may share the time.
        auto fix = log->locate(p.time, 0);
        ASSERT_TRUE(fix);
        EXPECT_FALSE(fix->nearest);
      }
    } else if (ext == ".kml") {
      ASSERT_FALSE(log);
      // KML must fail for its root element, not as malformed XML. Files with other extensions are
      // parsed, but their result is not checked.
      EXPECT_EQ(log.error().kind(), meta::gpx::GpxError::Kind::NotGpx);
    }
  }
  EXPECT_GE(tracks_with_points, 5u);
}

}  // namespace
