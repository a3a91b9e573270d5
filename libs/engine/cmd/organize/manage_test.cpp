// File renames by template and capture-time edits through Session::execute.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "base/testing.hpp"
#include "catalog/dates.hpp"
#include "catalog/testing.hpp"
#include "engine/session/testing.hpp"
#include "json/json.hpp"
#include "meta/gpx.hpp"

namespace engine {
namespace manage_test {

namespace ops = catalog::ops;
using engine::testing::j;
using engine::testing::P;

// Folds both outcomes of a command into one string, the JSON text of the result or a line starting
// with "error: ", so a table of cases can hold successes and refusals in the same column and
// compare them with one equality.
std::string run(Session& s, std::string_view id, std::string_view params) {
  auto r = s.execute(id, j(params));
  return engine::testing::result_text(r);
}

// Follows one set of real files through preview, rename and repeated rename, so each block depends
// on the names and undo steps the block before it left behind. Reordering the blocks changes the
// expected names.
TEST(RenameCommands, PreviewRenameAndTheirParameters) {
  base::testing::TempDir t;
  const std::string a = t.path().string();
  Session s;
  for (std::uint64_t i = 1; i <= 3; ++i) {
    const std::string name = "IMG_" + std::to_string(i) + ".JPG";
    // Each file holds its own first name as content. Reading a renamed file later shows which
    // original ended up there, which its new name alone could not prove.
    base::testing::write_file(t / name, name);
    catalog::testing::must(s.catalog, ops::AddPhoto{catalog::testing::photo(i, a + "/" + name)});
  }
  // A virtual copy of photo 2 shares its file: renamed with it, counted
  // among the photos of the undo step but not among the files.
  auto copy = catalog::testing::photo(4, a + "/IMG_2.JPG");
  copy.copy_of = P(2);
  catalog::testing::must(s.catalog, ops::AddPhoto{copy});
  // Photo 4 is left out of the selection on purpose: the plans below have three rows, while the
  // undo label counts four photos because the copy follows its file.
  s.selection = {P(1), {P(1), P(2), P(3)}};
  // Builds one plan row as text. The members stand in alphabetical order because the whole answer
  // is compared as a string, so a member in another place would fail the test.
  auto row = [&](std::uint64_t id, std::string from, std::string to) {
    return R"({"from":")" + from + R"(","from_path":")" + a + "/" + from + R"(","id":)" + std::to_string(id) +
           R"(,"to":")" + to + R"(","to_path":")" + a + "/" + to + R"("})";
  };
  const std::string e = "error: invalid parameters for `photo.renamePreview`: ";
  struct Case {
    std::string params, answer;
  };
  // A `start` that is not a whole number of at least 0 written as an integer falls back to 1
  // without an error: 3.0, -1, 2.5 and "3" all give T1.JPG, while 0 is accepted and gives T0.JPG.
  // A missing or non-text template is refused instead.
  const Case cases[] = {
      {R"({"template":"T{seq}","start":0,"ids":[2]})", "[" + row(2, "IMG_2.JPG", "T0.JPG") + "]"},
      {R"({"template":"T{seq}","start":3,"ids":[2]})", "[" + row(2, "IMG_2.JPG", "T3.JPG") + "]"},
      {R"({"template":"T{seq}","start":3.0,"ids":[2]})", "[" + row(2, "IMG_2.JPG", "T1.JPG") + "]"},
      {R"({"template":"T{seq}","start":-1,"ids":[2]})", "[" + row(2, "IMG_2.JPG", "T1.JPG") + "]"},
      {R"({"template":"T{seq}","start":2.5,"ids":[2]})", "[" + row(2, "IMG_2.JPG", "T1.JPG") + "]"},
      {R"({"template":"T{seq}","start":"3","ids":[2]})", "[" + row(2, "IMG_2.JPG", "T1.JPG") + "]"},
      {R"({"template":7})", e + "missing `template`"},
      {R"({})", e + "missing `template`"},
  };
  for (const auto& k : cases) EXPECT_EQ(run(s, "photo.renamePreview", k.params), k.answer) << k.params;
  // The previews above must leave no trace, neither an undo step nor a moved file. The rename
  // below also relies on this, since it expects the IMG_ names as its starting point.
  EXPECT_TRUE(s.undo.empty());
  EXPECT_TRUE(std::filesystem::exists(t / "IMG_2.JPG"));

  const std::string plan = "[" + row(1, "IMG_1.JPG", "Trip-1.JPG") + "," + row(2, "IMG_2.JPG", "Trip-2.JPG") + "," +
                           row(3, "IMG_3.JPG", "Trip-3.JPG") + "]";
  EXPECT_EQ(run(s, "photo.renamePreview", R"({"template":"Trip-{seq}"})"), plan);
  // The rename answers with the same plan text the preview gave, so what the user was shown is
  // what is carried out. `renamed` counts files, hence 3 and not 4.
  EXPECT_EQ(run(s, "photo.rename", R"({"template":"Trip-{seq}"})"), R"({"plan":)" + plan + R"(,"renamed":3})");
  EXPECT_EQ(s.undo.back().label, "Rename 4 Photos");
  EXPECT_EQ(s.catalog.photo(P(4))->file_name, "Trip-2.JPG");
  // The content is still the old name of photo 2, so the file was moved as it was and not mixed up
  // with a neighbour.
  EXPECT_EQ(base::testing::read_file(t / "Trip-2.JPG"), "IMG_2.JPG");
  // Nothing left to rename: no step.
  EXPECT_EQ(run(s, "photo.rename", R"({"template":"{name}","ids":[1]})"),
            R"({"plan":[)" + row(1, "Trip-1.JPG", "Trip-1.JPG") + R"(],"renamed":0})");
  // Still the single step of the first rename, since the template {name} mapped Trip-1.JPG onto
  // itself.
  EXPECT_EQ(s.undo.size(), 1u);
  // A template without {seq} is fine for a single file, and the extension is kept although the
  // template does not mention it. One file is renamed, but photos 2 and 4 share it, so the label
  // says 2.
  EXPECT_EQ(run(s, "photo.rename", R"({"template":"One","ids":[2]})"),
            R"({"plan":[)" + row(2, "Trip-2.JPG", "One.JPG") + R"(],"renamed":1})");
  EXPECT_EQ(s.undo.back().label, "Rename 2 Photos");

  // With nothing selected both commands are unavailable even though `ids` names a photo: explicit
  // ids do not stand in for a selection here. The token list further down still answers.
  s.selection = {};
  EXPECT_EQ(run(s, "photo.rename", R"({"template":"X","ids":[1]})"),
            "error: command `photo.rename` is not available right now: no photos selected");
  EXPECT_EQ(run(s, "photo.renamePreview", R"({"template":"X","ids":[1]})"),
            "error: command `photo.renamePreview` is not available right now: no photos selected");
  EXPECT_TRUE(run(s, "photo.renameTokens", "{}").starts_with(R"({"dateDirectives":)"));
}

// Runs each case on a fresh session and compares the complete answer, whose `captured` list
// follows the order of the targets. The shifts work on the written clock time and keep the zone
// suffix as it stands.
TEST(CaptureTime, ShiftsTimesAndAnchors) {
  // Photos 1..3 an hour apart (photo 2 with a zone), photo 4 without a
  // capture time, photo 5 in the year 9999.
  auto make = [] {
    auto s = engine::testing::session_with(5);
    const char* times[] = {"2024-05-01T09:00:00", "2024-05-01T10:00:00+02:00", "2024-05-01T11:00:00", nullptr,
                           "9999-12-31T12:00:00"};
    for (std::uint64_t i = 1; i <= 5; ++i) {
      auto t = times[i - 1] ? std::optional<std::string>(times[i - 1]) : std::nullopt;
      catalog::testing::must(s.catalog, ops::SetCaptured{P(i), t});
    }
    // Photo 2 is active and so is the anchor for `time`. It is neither the first nor the earliest
    // photo, so a mix-up of anchor and first target would show in the answers.
    s.selection = {P(2), {P(1), P(2), P(3)}};
    return s;
  };
  const std::string e = "error: invalid parameters for `photo.setCaptureTime`: ";
  const std::string three = R"("2024-05-01T09:00:00","2024-05-01T10:00:00+02:00","2024-05-01T11:00:00")";
  struct Case {
    std::string params, answer;
  };
  // Worked anchors: moving photo 2 from 10:00 on May 1 to 10:00 on May 2 shifts all three by 24
  // hours. With ids [3,1] photo 3 moves from 11:00 to midnight, 13 hours, so photo 1 goes from
  // 09:00 to 22:00. Half a second rounds away from zero in both directions. 87660000 hours are
  // exactly 10,000 years of 365.25 days, so that shift passes the size limit and one second more
  // does not.
  const Case cases[] = {
      {R"({"shift":3600,"ids":[2]})", R"({"captured":["2024-05-01T11:00:00+02:00"],"changed":1})"},
      {R"({"hours":-1,"ids":[2]})", R"({"captured":["2024-05-01T09:00:00+02:00"],"changed":1})"},
      {R"({"shift":0.5,"ids":[1]})", R"({"captured":["2024-05-01T09:00:01"],"changed":1})"},
      {R"({"shift":-0.5,"ids":[1]})", R"({"captured":["2024-05-01T08:59:59"],"changed":1})"},
      {R"({"shift":"60","hours":null,"ids":[1]})", R"({"captured":["2024-05-01T09:00:00"],"changed":0})"},
      // The active photo lands on `time`; the others keep their spacing.
      {R"({"time":"2024-05-02T10:00:00"})",
       R"({"captured":["2024-05-02T09:00:00","2024-05-02T10:00:00+02:00","2024-05-02T11:00:00"],"changed":3})"},
      {R"({"time":"2024-05-02T10:00:00","shift":60})",
       R"({"captured":["2024-05-02T09:01:00","2024-05-02T10:01:00+02:00","2024-05-02T11:01:00"],"changed":3})"},
      // An active photo outside the ids: the first id is the anchor.
      {R"({"time":"2024-05-02","ids":[3,1]})", R"({"captured":["2024-05-02T00:00:00","2024-05-01T22:00:00"],"changed":2})"},
      {R"({"time":"2024-05-02T10:00:00","each":true})",
       R"({"captured":["2024-05-02T10:00:00","2024-05-02T10:00:00","2024-05-02T10:00:00"],"changed":3})"},
      {R"({"each":true})", R"({"captured":[)" + three + R"(],"changed":0})"},
      // No capture time: the import time becomes one.
      {R"({"ids":[4,1]})", R"({"captured":["2024-02-05T10:00:00","2024-05-01T09:00:00"],"changed":1})"},
      {R"({"time":"2026-02-30T10:00:00"})", e + "`2026-02-30T10:00:00` is not a date (YYYY-MM-DDTHH:MM:SS)"},
      {R"({"ids":[8]})", e + "no photos"},
      {R"({"hours":87660000,"shift":1})", e + "the shift is more than 10,000 years"},
      {R"({"hours":87660000})", e + "the shift would take 3 photo(s) outside the years 0000–9999; nothing was changed"},
      {R"({"shift":86400,"ids":[1,5]})",
       e + "the shift would take 1 photo(s) outside the years 0000–9999; nothing was changed"},
      {R"({"shift":1e300})", e + "the shift is more than 10,000 years"},
  };
  for (const auto& k : cases) {
    // A new session for each case, since a shift left over from one case would move the times the
    // next one expects.
    auto s = make();
    const auto before = s.catalog.photo(P(1))->captured;
    EXPECT_EQ(run(s, "photo.setCaptureTime", k.params), k.answer) << k.params;
    // A refusal has to be all or nothing. With ids [1,5] and a shift of one day photo 1 alone
    // would fit, yet it must keep its time because photo 5 would leave the year 9999.
    if (k.answer.starts_with("error")) {
      EXPECT_TRUE(s.undo.empty()) << k.params;
      EXPECT_EQ(s.catalog.photo(P(1))->captured, before) << k.params;
    } else if (!k.answer.ends_with(R"("changed":0})")) {
      // Reached just by cases that changed something; with `changed` 0 there is no step, and
      // back() on an empty list would be undefined.
      EXPECT_EQ(s.undo.back().label, "Edit Capture Time") << k.params;
    }
  }

  // A time that does not read is passed over; an anchor without a date is refused.
  auto s = make();
  // Taken as a value, not a pointer, because the photo is removed from the catalog before the
  // altered copy is added again under the same id.
  auto p = *s.catalog.photo(P(3));
  p.captured = "sometime";
  catalog::testing::must(s.catalog, ops::RemovePhoto{P(3)});
  catalog::testing::must(s.catalog, ops::AddPhoto{p});
  // Three photos are targeted but the answer has two entries: the photo with the unreadable time
  // is left out of `captured` as well as of the count, and the others are still shifted.
  EXPECT_EQ(run(s, "photo.setCaptureTime", R"({"shift":60})"),
            R"({"captured":["2024-05-01T09:01:00","2024-05-01T10:01:00+02:00"],"changed":2})");
  // The active photo 2 is not among the ids, so photo 3 is the anchor. Without a readable date
  // there is no distance to shift by, and the whole call fails although photo 1 could be read.
  EXPECT_EQ(run(s, "photo.setCaptureTime", R"({"time":"2024-05-02T10:00:00","ids":[3,1]})"),
            e + "the photo's date doesn't parse");
}

// Two points a minute apart, two across the 180th meridian, and one alone,
// each pair a segment of its own.
constexpr std::string_view kTrack = R"(<gpx><trk>
<trkseg><trkpt lat="10" lon="20"><time>2024-05-01T10:00:00Z</time></trkpt>
<trkpt lat="11" lon="21"><time>2024-05-01T10:01:00Z</time></trkpt></trkseg>
<trkseg><trkpt lat="0" lon="179.5"><time>2024-05-01T11:00:00Z</time></trkpt>
<trkpt lat="0" lon="-179.5"><time>2024-05-01T11:01:00Z</time></trkpt></trkseg>
<trkseg><trkpt lat="50" lon="5"><time>2024-05-01T12:00:00Z</time></trkpt></trkseg>
</trk></gpx>)";

// Photos 1..10 by capture time; 7 has none, 8 already has a position.
Session tracked() {
  // Ten photos whose times each hit one matching rule of the track above; the case tables refer to
  // them by number.
  auto s = engine::testing::session_with(10);
  // Photo 4 lies exactly 600 s after the last point and photo 5 one second further. Photo 6 is
  // 10:00:00 in UTC once its zone is applied. Photo 9 is 1770 s from both 11:01:00 and 12:00:00, a
  // tie between two segments. Photo 10 matches the last point if read as UTC and the first segment
  // if its clock ran two hours ahead.
  const char* times[] = {"2024-05-01T10:00:00", "2024-05-01T10:00:30", "2024-05-01T11:00:45",
                         "2024-05-01T12:10:00", "2024-05-01T12:10:01", "2024-05-01T12:00:00+02:00",
                         nullptr,               "2024-05-01T10:00:00", "2024-05-01T11:30:30",
                         "2024-05-01T12:00:30"};
  for (std::uint64_t i = 1; i <= 10; ++i) {
    auto t = times[i - 1] ? std::optional<std::string>(times[i - 1]) : std::nullopt;
    catalog::testing::must(s.catalog, ops::SetCaptured{P(i), t});
  }
  // SetMeta replaces the whole metadata, so it is copied, given a position and set back; the other
  // fields stay as they were.
  auto meta = s.catalog.photo(P(8))->meta;
  meta.gps = std::pair{1.0, 1.0};
  catalog::testing::must(s.catalog, ops::SetMeta{P(8), meta});
  s.selection = engine::view::Selection::single(P(1));
  return s;
}

// Adds the track as the `gpx` text. Going through a JSON value leaves the escaping of the quotes
// and line breaks in the XML to the writer.
std::string with_track(std::string params) {
  auto v = j(params);
  v["gpx"] = std::string(kTrack);
  return json::to_text(v);
}

// Checks positions, counters and parameter errors by comparing the full answer text, once for a
// real run and once for a dry run.
TEST(Tracklog, MatchesCountsAndParameters) {
  const std::string head = R"({"assumedUtc":)";
  const std::string ends = R"("end":"2024-05-01T12:00:00Z",)";
  const std::string start = R"("start":"2024-05-01T12:00:00Z",)";
  (void)start;
  // Builds the expected answer. The number of points and the start and end times are fixed because
  // each case uses the same track, and `tagged` is the sum of the two kinds of match. The members
  // are in alphabetical order, as the text comparison needs.
  auto result = [&](int assumed, int interp, int nearest, std::string photos, int has, int no, int out) {
    return head + std::to_string(assumed) + "," + ends + R"("interpolated":)" + std::to_string(interp) +
           R"(,"nearest":)" + std::to_string(nearest) + R"(,"photos":[)" + photos + R"(],"points":5,"skipped":{"hasGps":)" +
           std::to_string(has) + R"(,"noTime":)" + std::to_string(no) + R"(,"outside":)" + std::to_string(out) +
           R"(},"start":"2024-05-01T10:00:00Z","tagged":)" + std::to_string(interp + nearest) + "}";
  };
  // A photo exactly on a point, such as photo 1, counts as interpolated; "nearest" is for a photo
  // placed at a point without interpolating between two.
  auto entry = [](int id, std::string gps, bool interpolated) {
    return R"({"gps":[)" + gps + R"(],"id":)" + std::to_string(id) + R"(,"match":")" +
           (interpolated ? "interpolated" : "nearest") + R"("})";
  };
  const std::string e = "error: invalid parameters for `photo.autoTagTracklog`: ";
  struct Case {
    std::string params, answer;
  };
  // In the first case six times lack a zone and are assumed to be UTC: 1, 2, 3, 4, 5 and 9. Photo
  // 8 is skipped before it is counted, and the unknown id 99 appears in no counter. Photo 3 is
  // three quarters of the way from 179.5 to -179.5, which is 180.25 and wraps to -179.75. With
  // `maxGap` 30 the points 60 s apart are too far for interpolation, but photo 2 is 30 s from both
  // and takes the earlier one; at 29.5 it is outside.
  const Case cases[] = {
      // Exact point, interpolation, across the meridian, 600 s after the
      // last point; 601 s and the gap between segments are outside.
      {R"({"ids":[1,2,3,4,5,6,7,8,9,99]})",
       result(6, 4, 1,
              entry(1, "10.0,20.0", true) + "," + entry(2, "10.5,20.5", true) + "," + entry(3, "0.0,-179.75", true) +
                  "," + entry(4, "50.0,5.0", false) + "," + entry(6, "10.0,20.0", true),
              1, 1, 2)},
      // Equally far from the points of two segments: the earlier one.
      {R"({"ids":[9],"maxGap":3600})", result(1, 0, 1, entry(9, "0.0,-179.5", false), 0, 0, 0)},
      {R"({"ids":[2],"maxGap":30})", result(1, 0, 1, entry(2, "10.0,20.0", false), 0, 0, 0)},
      {R"({"ids":[2],"maxGap":29.5})", result(1, 0, 0, "", 0, 0, 1)},
      {R"({"ids":[2],"maxGap":"x"})", result(1, 1, 0, entry(2, "10.5,20.5", true), 0, 0, 0)},
      // The camera clock's offset for times without a zone.
      {R"({"ids":[10],"offset":2})", result(0, 1, 0, entry(10, "10.5,20.5", true), 0, 0, 0)},
      {R"({"ids":[10],"offset":"+02:00"})", result(0, 1, 0, entry(10, "10.5,20.5", true), 0, 0, 0)},
      {R"({"ids":[10],"offset":" +0200 "})", result(0, 1, 0, entry(10, "10.5,20.5", true), 0, 0, 0)},
      {R"({"ids":[10],"offset":"Z"})", result(0, 0, 1, entry(10, "50.0,5.0", false), 0, 0, 0)},
      {R"({"ids":[10],"offset":"  "})", result(1, 0, 1, entry(10, "50.0,5.0", false), 0, 0, 0)},
      {R"({"ids":[6],"offset":5})", result(0, 1, 0, entry(6, "10.0,20.0", true), 0, 0, 0)},
      {R"({"ids":[8],"replace":true})", result(1, 1, 0, entry(8, "10.0,20.0", true), 0, 0, 0)},
      {R"({"ids":[8,7],"replace":false})", result(0, 0, 0, "", 1, 1, 0)},
      {R"({"ids":[8,7],"replace":1})", e + "`replace` must be true or false"},
      {R"({"ids":[10],"offset":"2"})", e + "can't read offset `2` (e.g. +02:00 or -5)"},
      {R"({"ids":[10],"offset":18.5})", e + "offset is at most ±18 hours"},
      {R"({"ids":[10],"offset":true})", e + "`offset` must be text or a number"},
      {R"({"ids":[10],"maxGap":-1})", e + "maxGap must be ≥ 0 seconds"},
  };
  for (const auto& k : cases) {
    // Tagging gives a photo a position, and a second run on the same session would then skip it
    // under `hasGps`, so each case starts anew.
    auto s = tracked();
    EXPECT_EQ(run(s, "photo.autoTagTracklog", with_track(k.params)), k.answer) << k.params;
    // A dry run answers the same and changes nothing.
    auto dry = tracked();
    auto params = j(with_track(k.params));
    params["dryRun"] = true;
    auto r = dry.execute("photo.autoTagTracklog", params);
    // The comparison covers the refusals too: a dry run has to report the same parameter errors as
    // a real one.
    EXPECT_EQ(engine::testing::result_text(r), k.answer) << k.params;
    EXPECT_TRUE(dry.undo.empty());
  }

  // One undo step for the run; a position already equal makes no change.
  auto s = tracked();
  ASSERT_TRUE(s.execute("photo.autoTagTracklog", j(with_track(R"({"ids":[1,2,3]})"))));
  // Three photos tagged, one step: the positions are committed together and undone together.
  ASSERT_EQ(s.undo.size(), 1u);
  EXPECT_EQ(s.undo.back().label, "Auto-Tag from Tracklog");
  // Exact comparison of doubles works here because 10.5 and 20.5 are halves, which binary floating
  // point holds exactly.
  EXPECT_EQ(s.catalog.photo(P(2))->meta.gps, (std::pair{10.5, 20.5}));
  // `replace` is needed to get past the skip for photos that have a position. The same positions
  // come out again, so no second step may appear.
  ASSERT_TRUE(s.execute("photo.autoTagTracklog", j(with_track(R"({"ids":[1,2],"replace":true})"))));
  EXPECT_EQ(s.undo.size(), 1u);
  ASSERT_TRUE(s.execute("edit.undo", j("{}")));
  // Photo 2 had no position before the run, so undo must bring back the absence and not a zero
  // position.
  EXPECT_EQ(s.catalog.photo(P(2))->meta.gps, std::nullopt);
}

// Covers the two sources, `gpx` text and `path`, and separates refusals of the parameters from
// failures to read the file, which carry a different message prefix.
TEST(Tracklog, WhereTheTrackComesFrom) {
  base::testing::TempDir t;
  const std::string e = "error: invalid parameters for `photo.autoTagTracklog`: ";
  base::testing::write_file(t / "track.gpx", std::string(kTrack));
  base::testing::write_file(t / "untimed.gpx", R"(<gpx><trk><trkseg><trkpt lat="1" lon="2"/></trkseg></trk></gpx>)");
  // The byte E9 is a letter in Latin-1, but in UTF-8 it opens a three-byte sequence, and the "<"
  // after it cannot continue one. The XML is otherwise well formed, so the encoding alone causes
  // the failure.
  base::testing::write_file(t / "latin1.gpx", "<gpx><name>\xE9</name></gpx>");
  const std::string dir = t.path().string();
  struct Case {
    std::string params, answer_start;
  };
  // An empty `gpx` still counts as given: the answer is about the missing <gpx> element, not about
  // the path. A `path` of the wrong type is treated like an absent one.
  const Case cases[] = {
      {R"({"ids":[1],"path":")" + dir + R"(/track.gpx"})", R"({"assumedUtc":1,)"},
      // The text wins over the path, which is never opened.
      {R"({"ids":[1],"path":"/no/such.gpx","gpx":")" + std::string("<gpx/>") + R"("})",
       e + "the track log has no timed track points"},
      {R"({"ids":[1],"path":"/no/such.gpx","gpx":""})", e + "not a GPX file (no <gpx> element)"},
      {R"({"ids":[1],"path":")" + dir + R"(/untimed.gpx"})", e + "the track log has no timed track points"},
      // A file that cannot be read is the file's failure, not the parameters'.
      {R"({"ids":[1],"path":"/no/such.gpx"})", "error: can't read /no/such.gpx: No such file or directory"},
      {R"({"ids":[1],"path":")" + dir + R"("})", "error: can't read " + dir + ": Is a directory"},
      {R"({"ids":[1],"path":")" + dir + R"(/latin1.gpx"})", "error: can't read " + dir + "/latin1.gpx: stream did not contain valid UTF-8"},
      {R"({"ids":[1],"path":3})", e + "missing `path` (a .gpx file) or `gpx` (its text)"},
  };
  for (const auto& k : cases) {
    auto s = tracked();
    // Compares the beginning because the successful answer goes on with the matches. The command
    // in the message is run again only when the check fails, on the same session, so for a
    // successful tagging the printed text can differ from the one checked.
    EXPECT_TRUE(run(s, "photo.autoTagTracklog", k.params).starts_with(k.answer_start)) << k.params << "\n"
                                                                                       << run(s, "photo.autoTagTracklog", k.params);
  }
}

// The positions agree with exiftool's geotagging of the same times.
TEST(Tracklog, AgreesWithExiftool) {
  const std::filesystem::path gpx = base::testing::corpus_dir() / "gpx" / "exiftool-Geotag.gpx";
  if (!std::filesystem::exists(gpx)) {
    // Where the corpus is declared required, its absence is a failure; elsewhere the test is
    // skipped, so that a missing folder does not pass unnoticed as a success.
    if (base::testing::corpus_required()) FAIL() << "no corpus at " << gpx;
    GTEST_SKIP() << "no corpus";
  }
  if (!base::testing::has_tool("exiftool")) GTEST_SKIP() << "no exiftool";
  base::testing::TempDir t;
  // The last time has half a second, so dropping the fraction on either side would show as a
  // difference in position.
  const char* times[] = {"2003-05-24T17:09:05", "2003-05-24T17:09:30", "2003-05-24T17:09:50", "2003-05-24T17:10:05",
                         "2003-05-24T17:09:41.500"};
  auto s = engine::testing::session_with(5);
  std::string files;
  for (std::uint64_t i = 1; i <= 5; ++i) {
    catalog::testing::must(s.catalog, ops::SetCaptured{P(i), std::string(times[i - 1])});
    std::string exif(times[i - 1]);
    // Turns 2003-05-24T17:09:05 into the EXIF form 2003:05:24 17:09:05 by overwriting the two
    // dashes and the T at their fixed places.
    exif[4] = exif[7] = ':';
    exif[10] = ' ';
    const auto file = (t / (std::to_string(i) + ".xmp")).string();
    base::testing::run("exiftool -q -o '" + file + "' '-XMP-exif:DateTimeOriginal=" + exif + "' 2>&1");
    files += " '" + file + "'";
  }
  // The appended Z makes exiftool read the time as UTC, matching how the command treats a time
  // without a zone. The single quotes keep the shell from expanding ${DateTimeOriginal} or taking
  // "<" as a redirection.
  base::testing::run("exiftool -q -overwrite_original -geotag '" + gpx.string() + "' '-geotime<${DateTimeOriginal}Z'" +
                     files + " 2>&1");
  s.selection = engine::view::Selection::single(P(1));
  ASSERT_TRUE(s.execute("photo.autoTagTracklog", j(R"({"ids":[1,2,3,4,5],"path":")" + gpx.string() + R"("})")));
  for (std::uint64_t i = 1; i <= 5; ++i) {
    // With -n the coordinates are printed as signed decimal numbers, which sscanf can read;
    // otherwise they would come as text in degrees and minutes.
    const auto out = base::testing::run("exiftool -n -p '$GPSLatitude $GPSLongitude' '" +
                                        (t / (std::to_string(i) + ".xmp")).string() + "'");
    double lat = 0, lon = 0;
    ASSERT_EQ(std::sscanf(out.c_str(), "%lf %lf", &lat, &lon), 2) << out;
    const auto gps = s.catalog.photo(P(i))->meta.gps;
    ASSERT_TRUE(gps) << i;
    // A millionth of a degree of latitude is about 11 cm on the ground.
    EXPECT_NEAR(gps->first, lat, 1e-6) << i;
    EXPECT_NEAR(gps->second, lon, 1e-6) << i;
  }
}

// A photo time as the catalog and an XMP sidecar write it, in UTC with
// milliseconds.
std::string track_time_text(double t) {
  // Rounds to milliseconds before splitting, so a carry reaches the seconds: 1.9996 becomes 2000
  // ms and is written as second 2 with .000, not as second 1 with a four-digit fraction.
  const std::int64_t ms = std::llround(t * 1000.0);
  // Rounds down for times before 1970, where plain division would round towards zero. For -1 ms
  // this gives -1 whole second and a fraction of 999; for -1000 ms it gives -1 and 0.
  const std::int64_t whole = ms >= 0 ? ms / 1000 : -((999 - ms) / 1000);
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms - whole * 1000));
  return catalog::dates::civil(whole) + frac;
}

// Every timed track of the corpus: photos at points' own times and halfway
// between neighbouring points of a segment, tagged by us and by
// `exiftool -geotag` (on XMP sidecars that hold only the time), agree
// within 1e-6 degrees.
TEST(Tracklog, AgreesWithExiftoolOnEveryCorpusTrack) {
  const std::filesystem::path folder = base::testing::corpus_dir() / "gpx";
  if (!std::filesystem::exists(folder)) {
    if (base::testing::corpus_required()) FAIL() << "no corpus at " << folder;
    GTEST_SKIP() << "no corpus";
  }
  if (!base::testing::has_tool("exiftool")) GTEST_SKIP() << "no exiftool";
  std::vector<std::filesystem::path> tracks;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().extension() == ".gpx") tracks.push_back(e.path());
  // The order of a directory listing is unspecified; sorting makes each run go through the tracks
  // in the same order.
  std::sort(tracks.begin(), tracks.end());
  std::size_t compared_tracks = 0;
  for (const auto& gpx : tracks) {
    SCOPED_TRACE(gpx.filename().string());
    const auto bytes = base::testing::read_file(gpx);
    const auto log = meta::gpx::parse_gpx(std::string_view(bytes));
    // A file that does not parse or has fewer than two points offers no pair to interpolate
    // between and is passed over.
    if (!log || log->points.size() < 2) continue;
    // Neighbours of one segment, strictly in time, closer than both tools'
    // longest interpolation (ours 600 s by default, exiftool's 1800 s),
    // with their neighbours also strictly in time: up to 12 spread over
    // the track.
    const auto& pts = log->points;
    std::vector<std::size_t> pairs;
    // The loop reads points i - 1 to i + 2, hence the start at 1 and the bound. Writing it as i +
    // 2 < size avoids the wrap of an unsigned subtraction, and a track of three points simply
    // gives no pairs.
    for (std::size_t i = 1; i + 2 < pts.size(); ++i) {
      const bool same = pts[i].segment == pts[i + 1].segment;
      const double dt = pts[i + 1].time - pts[i].time;
      if (same && dt > 0 && dt <= 600 && pts[i - 1].time < pts[i].time && pts[i + 1].time < pts[i + 2].time)
        pairs.push_back(i);
    }
    if (pairs.empty()) continue;
    std::vector<double> times;
    // With 30 pairs the step is 2 and the pairs 0, 2, up to 22 are used, until 24 times are
    // reached; with 5 pairs the division gives 0, which is raised to 1 so that the loop advances.
    const std::size_t step = std::max<std::size_t>(1, pairs.size() / 12);
    for (std::size_t k = 0; k < pairs.size() && times.size() < 24; k += step) {
      const std::size_t i = pairs[k];
      times.push_back(pts[i].time);
      // The midpoint is where a difference in interpolation shows, while the point's own time
      // above checks the exact hit.
      times.push_back((pts[i].time + pts[i + 1].time) / 2);
    }
    base::testing::TempDir t;
    // Index k in `times`, photo k + 1 and the file named k + 1 belong together from here on; the
    // reading loop below depends on this numbering.
    auto s = engine::testing::session_with(times.size());
    std::string files;
    json::Array ids;
    for (std::size_t k = 0; k < times.size(); ++k) {
      // The same text goes into the catalog and the sidecar, so the rounding to milliseconds
      // affects both tools alike and cannot cause a difference.
      const std::string when = track_time_text(times[k]);
      catalog::testing::must(s.catalog, ops::SetCaptured{P(k + 1), when});
      const auto file = t / (std::to_string(k + 1) + ".xmp");
      base::testing::write_file(
          file, R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
                R"(<rdf:Description rdf:about="" xmlns:exif="http://ns.adobe.com/exif/1.0/" exif:DateTimeOriginal=")" +
                    when + R"("/></rdf:RDF></x:xmpmeta>)");
      files += " '" + file.string() + "'";
      ids.emplace_back(static_cast<std::uint64_t>(k + 1));
    }
    base::testing::run("exiftool -q -q -overwrite_original -geotag '" + gpx.string() +
                       "' '-geotime<${DateTimeOriginal}Z'" + files + " 2>&1");
    s.selection = engine::view::Selection::single(P(1));
    json::Object params;
    params.insert_or_assign("ids", json::Value(std::move(ids)));
    params.insert_or_assign("path", gpx.string());
    ASSERT_TRUE(s.execute("photo.autoTagTracklog", json::Value(std::move(params))));
    const auto out = base::testing::run("exiftool -q -q -n -p '$FileName $GPSLatitude $GPSLongitude'" + files);
    std::istringstream lines(out);
    std::string name;
    double lat = 0, lon = 0;
    std::size_t read = 0;
    while (lines >> name >> lat >> lon) {
      ++read;
      // Recovers the photo from the file name: "12.xmp" gives 12, which is photo 12 and times[11].
      // The output may therefore come in any order.
      const auto k = std::stoull(name.substr(0, name.find('.')));
      const auto gps = s.catalog.photo(P(k))->meta.gps;
      ASSERT_TRUE(gps) << name << " at " << track_time_text(times[k - 1]);
      EXPECT_NEAR(gps->first, lat, 1e-6) << name << " at " << track_time_text(times[k - 1]);
      EXPECT_NEAR(gps->second, lon, 1e-6) << name << " at " << track_time_text(times[k - 1]);
    }
    // The loop stops at the first line it cannot read, and a file without a position may give no
    // line. Without this count such files would go uncompared and the test would still pass.
    EXPECT_EQ(read, times.size()) << out;
    ++compared_tracks;
  }
  // Tracks without usable pairs are skipped above, so this keeps the test from passing after
  // comparing next to nothing.
  EXPECT_GE(compared_tracks, 5u);
}

}  // namespace manage_test
}  // namespace engine
