// The command families built here: saved filters, before and after, the
// library preferences, folder synchronisation and the activity commands.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "catalog/json_forms.hpp"
#include "engine/cmd/library/filters.hpp"
#include "engine/session/session.hpp"
#include "engine/session/testing.hpp"
#include "json/json.hpp"

namespace {

using namespace engine;
using engine::testing::exposure_of;
using engine::testing::j;
using engine::testing::P;

// Flattens a result to one string, reply JSON on success and "error: ..." on failure, so a single
// comparison checks both the outcome and the exact wording.
std::string text(const Result& r) { return engine::testing::result_text(r); }

// The session takes ownership of the library. The returned pointer only observes it, so it is
// valid just as long as `s.library` holds this object. Tests use it to count preference writes and
// to make them fail.
library::MemoryLibrary* attach_library(Session& s) {
  auto lib = std::make_unique<library::MemoryLibrary>();
  // Taken before the move below, which leaves `lib` empty.
  auto* raw = lib.get();
  s.library = std::move(lib);
  return raw;
}

// ---- saved filters

TEST(SavedFilters, SaveReplaceApplyDelete) {
  auto s = engine::testing::session_with(4);
  auto* disk = attach_library(s);
  // The name is trimmed before it is checked, so three spaces count as no name at all.
  EXPECT_EQ(text(s.execute("filter.savePreset", j(R"({"name":"   "})"))),
            "error: invalid parameters for `filter.savePreset`: missing `name`");
  // The name is fine here, but the session's filter is still in its default state, and an empty
  // filter can't be saved.
  EXPECT_EQ(text(s.execute("filter.savePreset", j(R"({"name":"Portraits"})"))),
            "error: invalid parameters for `filter.savePreset`: the filter is empty: set some filters first");

  s.filter.rating_op = catalog::query::RatingOp::AtMost;  // only ratingOp set: not empty
  // Stored without the outer spaces. The later save as "Portraits" therefore finds this entry,
  // because names are matched without regard to case.
  ASSERT_TRUE(s.execute("filter.savePreset", j(R"({"name":" portraits "})")));
  s.filter = {};
  s.filter.rating = 1;
  // Gives exactly one of the four photos a star, so applying the rating filter further down must
  // report one photo.
  catalog::testing::must(s.catalog, catalog::ops::SetRating{P(2), 1});
  ASSERT_TRUE(s.execute("filter.savePreset", j(R"({"name":"Other"})")));
  // Same name in another case: the entry is replaced where it stands. The list stays at two, index
  // 0 takes the new spelling and the rating of 1 that the current filter holds.
  auto replaced = s.execute("filter.savePreset", j(R"({"name":"Portraits"})"));
  ASSERT_TRUE(replaced);
  ASSERT_EQ(s.filter_presets.size(), 2u);
  EXPECT_EQ(s.filter_presets[0].name, "Portraits");
  EXPECT_EQ(s.filter_presets[0].filter.rating, 1);
  // The reply to a save is the whole preset list, in stored order.
  EXPECT_EQ(replaced->as_array()[0].find("name")->as_string(), "Portraits");
  // One write for each of the three successful saves. The two refused calls at the top wrote
  // nothing.
  EXPECT_EQ(disk->prefs_writes(), 3u);

  // Cleared so that the rating of 1 checked below can only have come from the preset.
  s.filter = {};
  EXPECT_EQ(text(s.execute("filter.applyPreset", j(R"({"name":"portraits"})"))), R"({"photos":1})");
  EXPECT_EQ(s.filter.rating, 1);
  // Unlike saving, applying does not trim: the leading space makes this another name, and the
  // message quotes it exactly as given.
  EXPECT_EQ(text(s.execute("filter.applyPreset", j(R"({"name":" Portraits"})"))),
            "error: invalid parameters for `filter.applyPreset`: no filter preset ` Portraits`");

  // A list read from prefs.json may hold duplicates: delete removes them all.
  s.filter_presets.push_back({"OTHER", {}});
  // Both "Other" and "OTHER" match, so three entries become one and only "Portraits" is left in
  // the reply.
  auto left = s.execute("filter.deletePreset", j(R"({"name":"other"})"));
  ASSERT_TRUE(left);
  EXPECT_EQ(left->as_array().size(), 1u);
  // Deleting a name that matches nothing is an error, not a silent success.
  EXPECT_EQ(text(s.execute("filter.deletePreset", j(R"({"name":"other"})"))),
            "error: invalid parameters for `filter.deletePreset`: no filter preset `other`");
  EXPECT_EQ(text(s.execute("filter.deletePreset", j(R"({"name":3})"))),
            "error: invalid parameters for `filter.deletePreset`: missing `name`");
  EXPECT_EQ(s.execute("filter.presets", j("{}"))->as_array().size(), 1u);

  // From here on each attempt to write the preferences fails with this text.
  disk->fail_prefs = "read-only";
  // The filter still holds the rating from the applied preset, so the save passes its checks and
  // fails only at the write. The error reaches the caller, yet the list has already grown from one
  // to two.
  auto refused = s.execute("filter.savePreset", j(R"({"name":"New"})"));
  EXPECT_EQ(refused.error().message(), "prefs: read-only");
  EXPECT_EQ(s.filter_presets.size(), 2u);  // kept in memory
}

TEST(SavedFilters, JsonForm) {
  cmd::filters::FilterPreset p{"Good", {}};
  p.filter.rating = 3;
  // Round trip: writing and reading back must give an equal value, nested filter included.
  auto back = json::from_text<cmd::filters::FilterPreset>(json::to_text(p));
  EXPECT_EQ(back.value(), p);
  // The array form is read by position, name first and filter second.
  EXPECT_EQ(json::from_text<cmd::filters::FilterPreset>(R"(["Pair",{}])").value().name, "Pair");
  // `rfind(..., 0) == 0` tests for a prefix, so any detail the parser adds after the field name
  // does not matter here.
  EXPECT_EQ(json::from_text<cmd::filters::FilterPreset>(R"({"filter":{}})").error().message().rfind("missing field `name`", 0), 0u);
  EXPECT_EQ(json::from_text<cmd::filters::FilterPreset>(R"({"name":"a"})").error().message().rfind("missing field `filter`", 0), 0u);
  // A repeated key is refused; neither the first nor the last value wins.
  EXPECT_EQ(json::from_text<cmd::filters::FilterPreset>(R"({"name":"a","name":"b","filter":{}})").error().message().rfind("duplicate field `name`", 0), 0u);
}

// ---- before and after

TEST(BeforeAfter, SourcesAndErrors) {
  auto s = engine::testing::session_with(2);
  // With nothing selected the command is unavailable, which is a different error from invalid
  // parameters: the empty object itself is acceptable, as the null value below is once a photo is
  // selected.
  EXPECT_EQ(s.execute("beforeAfter.setBefore", j("{}")).error().message(),
            "command `beforeAfter.setBefore` is not available right now: no photo selected");
  s.selection = view::Selection::single(P(1));
  EXPECT_EQ(text(s.execute("beforeAfter.setBefore", j(R"({"source":"import"})"))), R"({"before":"import"})");
  // A null value counts as no parameters. Without a `source` the current settings are taken, and
  // the answer is "custom" even though the photo is still unedited.
  EXPECT_EQ(text(s.execute("beforeAfter.setBefore", json::Value())), R"({"before":"custom"})");
  // "original" is accepted as another word for "import", and the reply uses the latter.
  EXPECT_EQ(text(s.execute("beforeAfter.setBefore", j(R"({"source":"original"})"))), R"({"before":"import"})");

  // Two edits give two history steps: index 0 holds exposure 1.0 and index 1 holds 2.0. Index 2 is
  // thus the first one out of range.
  ASSERT_TRUE(s.set_develop(P(1), engine::testing::with_exposure(s, 1, 1.0), "Exposure"));
  ASSERT_TRUE(s.set_develop(P(1), engine::testing::with_exposure(s, 1, 2.0), "Exposure"));
  EXPECT_EQ(text(s.execute("beforeAfter.setBefore", j(R"({"source":"history","index":0})"))), R"({"before":"custom"})");
  EXPECT_EQ(s.before_settings(P(1)).light.exposure, 1.0);
  EXPECT_EQ(text(s.execute("beforeAfter.setBefore", j(R"({"source":"history","index":2})"))),
            "error: invalid parameters for `beforeAfter.setBefore`: no history step 2");
  // A negative index fails the number check and gets its own message, separate from the one for a
  // step that does not exist.
  EXPECT_EQ(text(s.execute("beforeAfter.setBefore", j(R"({"source":"history","index":-1})"))),
            "error: invalid parameters for `beforeAfter.setBefore`: `index` must be a whole number \u2265 0");
  EXPECT_EQ(text(s.execute("beforeAfter.setBefore", j(R"({"source":"history"})"))),
            "error: invalid parameters for `beforeAfter.setBefore`: history needs `index`");
  EXPECT_EQ(text(s.execute("beforeAfter.setBefore", j(R"({"source":"version"})"))),
            "error: invalid parameters for `beforeAfter.setBefore`: version needs `name`");
  // The version is stored as "Warm". Version names are matched with regard to case, unlike filter
  // preset names, so asking for "warm" finds nothing.
  catalog::testing::must(s.catalog, catalog::ops::SetVersions{P(1), {catalog::model::Version{"Warm", "t", s.develop_of(P(1)), false}}});
  EXPECT_EQ(text(s.execute("beforeAfter.setBefore", j(R"({"source":"version","name":"warm"})"))),
            "error: invalid parameters for `beforeAfter.setBefore`: no version `warm`");
  EXPECT_EQ(text(s.execute("beforeAfter.setBefore", j(R"({"source":"histories"})"))),
            "error: invalid parameters for `beforeAfter.setBefore`: unknown source `histories` (import, current, history, version)");
  // A failed call left the history-step entry in place.
  EXPECT_EQ(s.before_settings(P(1)).light.exposure, 1.0);
  // Resetting drops the chosen entry, and the photo's before state is the import again.
  EXPECT_EQ(text(s.execute("beforeAfter.resetBefore", j("{}"))), R"({"before":"import"})");
}

// Only the look goes back to the import. Crop and orientation come from the current settings, so
// before and after show the same framing.
TEST(BeforeAfter, BeforeSettingsKeepTheCurrentCropAndOrientation) {
  auto s = engine::testing::session_with(1);
  // Dereferencing copies the settings, so the changes below stay out of the catalog until
  // `SetDevelop` stores them.
  auto edited = *s.catalog.photo(P(1))->develop;
  edited.crop.geometry.rect = {0.1, 0.1, 0.9, 0.9};
  edited.orientation = geom::Orientation::Rotate90;
  edited.light.exposure = 2;
  catalog::testing::must(s.catalog, catalog::ops::SetDevelop{P(1), catalog::model::make_settings(edited), "x", {}});
  auto before = s.before_settings(P(1));
  // No before state was chosen for this photo, so the exposure comes from the import settings:
  // 0.0, not the edited 2.
  EXPECT_EQ(before.light.exposure, 0.0);
  EXPECT_EQ(before.crop, edited.crop);
  EXPECT_EQ(before.orientation, geom::Orientation::Rotate90);
}

TEST(BeforeAfter, CopyAndSwapAreUndoSteps) {
  auto s = engine::testing::session_with(1);
  s.selection = view::Selection::single(P(1));
  ASSERT_TRUE(s.set_develop(P(1), engine::testing::with_exposure(s, 1, 1.0), "Exposure"));
  // Stores the settings as they are now, exposure 1.0. The next edit raises the photo to 2.0 and
  // must not reach the stored copy.
  ASSERT_TRUE(s.execute("beforeAfter.copyAfterToBefore", j("{}")));
  ASSERT_TRUE(s.set_develop(P(1), engine::testing::with_exposure(s, 1, 2.0), "Exposure"));
  EXPECT_EQ(s.before_settings(P(1)).light.exposure, 1.0);  // a snapshot

  // The two sides trade places: the photo goes from 2.0 to 1.0 and the before state from 1.0 to
  // 2.0. A second swap restores both.
  EXPECT_EQ(text(s.execute("beforeAfter.swap", j("{}"))), R"({"before":"custom"})");
  EXPECT_EQ(exposure_of(s, 1), 1.0);
  EXPECT_EQ(s.before_settings(P(1)).light.exposure, 2.0);
  EXPECT_EQ(s.undo.back().label, "Swap Before and After");
  ASSERT_TRUE(s.execute("beforeAfter.swap", j("{}")));
  EXPECT_EQ(exposure_of(s, 1), 2.0);
  EXPECT_EQ(s.before_settings(P(1)).light.exposure, 1.0);

  // With the before state back at the import, copying it over the photo must bring the exposure to
  // 0.0.
  ASSERT_TRUE(s.execute("beforeAfter.resetBefore", j("{}")));
  ASSERT_TRUE(s.execute("beforeAfter.copyBeforeToAfter", j("{}")));
  EXPECT_EQ(exposure_of(s, 1), 0.0);
  EXPECT_EQ(s.undo.back().label, "Copy Before to After");
  // The copy is a single undo step, so one undo returns the photo to 2.0, the value after the
  // second swap.
  ASSERT_TRUE(s.execute("edit.undo", j("{}")));
  EXPECT_EQ(exposure_of(s, 1), 2.0);
}

// ---- library preferences

TEST(LibraryPreferences, ReportsWithoutWriting) {
  auto s = engine::testing::session_with(0);
  auto r = s.execute("library.preferences", j("{}"));
  // The defaults of a session without a library. Null stands for a default that isn't set, and
  // `persistent` is false because there is nowhere to store the values.
  EXPECT_EQ(text(r),
            R"({"cacheMb":2048,"forgetLocalDays":30,"import":{"autoAlbum":null,"autoCopy":false,"autoFolder":null,)"
            R"("cameras":[],"copyright":"","creator":"","metadataPreset":null,"otherPreset":null,"perCamera":false,)"
            R"("rawPreset":null},"persistent":false,"xmp":{"autoWrite":false,"naming":"stem"}})");
  auto* disk = attach_library(s);
  // A call without any change only reports, so attaching a library must not lead to a write.
  ASSERT_TRUE(s.execute("library.preferences", j("{}")));
  EXPECT_EQ(disk->prefs_writes(), 0u);
  EXPECT_EQ(s.execute("library.preferences", j("{}"))->find("persistent")->as_bool(), true);
}

TEST(LibraryPreferences, ChangesAndChecks) {
  auto s = engine::testing::session_with(0);
  auto* disk = attach_library(s);
  // Preset names in the parameters are checked against these session lists, so both entries must
  // exist before the first call.
  s.presets.push_back(develop::presets::Preset{"user:warm", "Warm", "User", json::Value::object(), false, false});
  s.metadata_presets.push_back({"Studio", json::Value::object()});

  ASSERT_TRUE(s.execute("library.preferences",
                        j(R"({"import":{"rawPreset":"user:warm","copyright":"  (c) Ann  ","metadataPreset":"STUDIO",)"
                          R"("perCamera":false,"cameras":[{"camera":" Maker Model X ","preset":"user:warm"}]}})")));
  EXPECT_EQ(s.import_defaults.raw_preset, "user:warm");
  EXPECT_EQ(s.import_defaults.copyright, "(c) Ann");
  EXPECT_EQ(s.import_defaults.metadata_preset, "STUDIO");
  EXPECT_FALSE(s.import_defaults.per_camera);
  ASSERT_EQ(s.import_defaults.cameras.size(), 1u);
  EXPECT_EQ(s.import_defaults.cameras[0].camera, "Maker Model X");
  EXPECT_EQ(disk->prefs_writes(), 1u);

  // The `camera` form changes one entry and leaves the rest of the list alone. The match ignores
  // case, so the existing entry is replaced and takes the new spelling. The word "default" is
  // stored as no preset, not as a preset id.
  ASSERT_TRUE(s.execute("library.preferences", j(R"({"camera":{"camera":"maker model x","preset":"default"}})")));
  ASSERT_EQ(s.import_defaults.cameras.size(), 1u);
  EXPECT_EQ(s.import_defaults.cameras[0].camera, "maker model x");
  EXPECT_EQ(s.import_defaults.cameras[0].preset, std::nullopt);
  // Removal ignores case as well: the stored name is now in lower case.
  ASSERT_TRUE(s.execute("library.preferences", j(R"({"camera":{"camera":"Maker Model X","remove":true}})")));
  EXPECT_TRUE(s.import_defaults.cameras.empty());
  // "default" and "none" clear the two presets, and a given `cameras` array replaces the whole
  // list, here with an empty one.
  ASSERT_TRUE(s.execute("library.preferences", j(R"({"import":{"rawPreset":"default","metadataPreset":"none","cameras":[]}})")));
  EXPECT_EQ(s.import_defaults.raw_preset, std::nullopt);
  EXPECT_EQ(s.import_defaults.metadata_preset, std::nullopt);

  // Taken after the valid changes, so each refusal below is compared with the state it started
  // from.
  auto before = s.import_defaults;
  auto before_days = s.forget_local_days;
  auto writes = disk->prefs_writes();
  const std::pair<const char*, const char*> refusals[] = {
      {R"({"import":{"rawPreset":"nope"}})", "unknown preset `nope` (see presets.list)"},
      {R"({"import":{"otherPreset":5}})", "preset must be a preset id or \"default\", not 5"},
      {R"({"import":{"metadataPreset":"Press"}})", "unknown metadata preset `Press` (see metadata.presets)"},
      {R"({"import":{"cameras":[{"camera":"  "}]}})", "each camera default needs `camera` (make + model)"},
      {R"({"camera":{"preset":"user:warm"}})", "`camera.camera` (make + model) is required"},
      {R"({"forgetLocalDays":1.5,"import":{"copyright":"changed"}})",
       "forgetLocalDays must be a whole number of days (0 = never)"},
      {R"({"cacheMb":-1,"forgetLocalDays":10,"import":{"copyright":"changed"}})", "cacheMb must be a number of megabytes"},
  };
  for (auto [params, message] : refusals) {
    auto r = s.execute("library.preferences", j(params));
    EXPECT_EQ(text(r), std::string("error: invalid parameters for `library.preferences`: ") + message);
    EXPECT_EQ(s.import_defaults, before) << params;  // a refused call changes nothing
    EXPECT_EQ(s.forget_local_days, before_days) << params;
  }
  // None of the refused calls reached the write.
  EXPECT_EQ(disk->prefs_writes(), writes);

  // Too large is not an error, unlike negative or fractional: 100000 days are cut to 36500 and
  // 5000000 megabytes to 1048576.
  auto big = s.execute("library.preferences", j(R"({"forgetLocalDays":100000,"cacheMb":5000000})"));
  // A missing or non-integer number becomes 0 here and fails the comparison, since an empty
  // optional must not be dereferenced.
  EXPECT_EQ(big->find("forgetLocalDays")->if_u64() ? *big->find("forgetLocalDays")->if_u64() : 0, 36500u);
  EXPECT_EQ(*big->find("cacheMb")->if_u64(), 1048576u);
  // The library receives the limited value, not the one asked for.
  EXPECT_EQ(disk->cache_mb(), 1048576u);
  // Zero megabytes means the default, so the reply shows 2048 again, as in a new session.
  EXPECT_EQ(*s.execute("library.preferences", j(R"({"cacheMb":0})"))->find("cacheMb")->if_u64(), 2048u);

  disk->fail_prefs = "prefs.json couldn't be read";
  // The value is set before the write is tried, so the call reports the failure while the session
  // already uses 7 days.
  auto failed = s.execute("library.preferences", j(R"({"forgetLocalDays":7})"));
  EXPECT_EQ(failed.error().message(), "prefs: prefs.json couldn't be read");
  EXPECT_EQ(s.forget_local_days, 7u);  // kept in memory for the next write
}

// ---- folder synchronisation

struct FakeScans {
  // Counts calls of the scan backend. Tests compare it to tell a reused scan from a fresh one.
  int scans = 0;
  sync::Options last_options;
  std::string last_path;
  // Both functions capture `this`, so the object must stay alive and in place while they are
  // installed.
  FakeScans() {
    sync::backend().scan = [this](Session& s, std::string_view path, bool) -> std::expected<sync::FolderChanges, EngineError> {
      // Counted before the path is looked at, so a failing scan of "/gone" counts too.
      ++scans;
      if (path == "/gone") return std::unexpected(EngineError::other("/gone is not there (moved, renamed, or on a disk that isn't connected)"));
      sync::FolderChanges c;
      c.path = std::string(path);
      // Records the folder's photos as they are at the time of the scan. Adding a photo later
      // makes the catalog differ from this list.
      for (auto id : sync::folder_ids(s.catalog, path)) c.photos.push_back(s.catalog.shared_photo(id));
      return c;
    };
    // Does no work: it notes what the command passed in and returns a fixed report with two
    // imports and one failure, so tests can check both the options and the reply's form.
    sync::backend().synchronize = [this](Session&, sync::FolderChanges c, const sync::Options& o) -> std::expected<sync::Report, EngineError> {
      last_options = o;
      last_path = c.path;
      sync::Report r;
      r.imported = 2;
      r.failed.emplace_back("/a/b.jpg", "unreadable");
      return r;
    };
  }
  // The backend is shared by the whole process. Without this, later tests would call functions
  // whose captured object is gone.
  ~FakeScans() { sync::backend() = sync::default_backend(); }
};

TEST(FolderSync, KeptScansAndOptions) {
  // Declared before the session, so it is destroyed after it and the fake backend stays installed
  // for the session's whole life.
  FakeScans fake;
  auto s = engine::testing::session_with(2);
  // No path, a path of another type and a blank one all get the same answer, and none of them
  // reaches the backend: the count below is 2, from the two real paths.
  for (const char* p : {R"({})", R"({"path":3})", R"({"path":"  "})"}) {
    EXPECT_EQ(text(s.execute("folder.scanChanges", j(p))), "error: invalid parameters for `folder.scanChanges`: missing `path`");
  }
  // The session also keeps this result for a later synchronisation of the same path.
  EXPECT_EQ(text(s.execute("folder.scanChanges", j(R"({"path":"/Photos/2024"})"))), R"({"duplicates":0,"metadata":[],"missing":[],"moved":[],"new":[],"offline":false,"path":"/Photos/2024","unreadable":[]})");
  EXPECT_EQ(text(s.execute("folder.scanChanges", j(R"({"path":"/gone"})"))),
            "error: invalid parameters for `folder.scanChanges`: /gone is not there (moved, renamed, or on a disk that isn't connected)");
  ASSERT_TRUE(s.folder_changes.has_value());  // the earlier scan stays
  EXPECT_EQ(fake.scans, 2);

  // A switch of another type is refused before anything is done.
  EXPECT_EQ(text(s.execute("folder.synchronize", j(R"({"path":"/Photos/2024","importNew":"false"})"))),
            "error: invalid parameters for `folder.synchronize`: `importNew` must be true or false");
  ASSERT_TRUE(s.folder_changes.has_value());
  // Without switches, new files are imported and moved ones relinked, but missing photos are not
  // removed; that has to be asked for.
  auto r = s.execute("folder.synchronize", j(R"({"path":"/Photos/2024"})"));
  EXPECT_EQ(text(r), R"({"failed":[["/a/b.jpg","unreadable"]],"imported":2,"read":0,"relinked":0,"removed":0})");
  EXPECT_EQ(fake.scans, 2);  // used the kept scan
  EXPECT_TRUE(fake.last_options.import_new);
  EXPECT_TRUE(fake.last_options.relink_moved);
  EXPECT_FALSE(fake.last_options.remove_missing);
  // A successful synchronisation uses up the kept scan, so it can't be applied twice.
  EXPECT_FALSE(s.folder_changes.has_value());

  ASSERT_TRUE(s.execute("folder.scanChanges", j(R"({"path":"/A"})")));
  // The kept scan is for "/A", so this path needs its own: the count goes from 2 to 3 for "/A" and
  // to 4 here. The trailing space reaches the backend untouched, although a path of spaces alone
  // is refused.
  ASSERT_TRUE(s.execute("folder.synchronize", j(R"({"path":"/B ","removeMissing":true})")));
  EXPECT_EQ(fake.scans, 4);  // B scanned afresh
  EXPECT_EQ(fake.last_path, "/B ");
  EXPECT_TRUE(fake.last_options.remove_missing);
  // `scanned` insists on a usable kept scan. Without one the call is refused; it does not quietly
  // scan again.
  EXPECT_EQ(text(s.execute("folder.synchronize", j(R"({"path":"/A","scanned":true})"))),
            "error: invalid parameters for `folder.synchronize`: /A changed since it was scanned: scan again");

  // A change to the folder's photos makes the kept scan stale.
  ASSERT_TRUE(s.execute("folder.scanChanges", j(R"({"path":"/Photos/2024"})")));
  // The session began with two photos; this third one falls in the scanned folder and changes its
  // contents after the scan.
  catalog::testing::must(s.catalog, catalog::ops::AddPhoto{catalog::testing::photo(3)});
  EXPECT_FALSE(s.execute("folder.synchronize", j(R"({"path":"/Photos/2024","scanned":true})")));
}

// ---- activity commands

TEST(ActivityCommands, ListAndCancel) {
  Session s;
  EXPECT_EQ(text(s.execute("activity.list", j("{}"))), R"({"tasks":[]})");
  // Cancelling everything when nothing runs succeeds with a count of zero.
  EXPECT_EQ(text(s.execute("activity.cancel", j(R"({"all":true})"))), R"({"cancelled":0})");
  // Ids follow the order of starting: this task is 1 and can't be cancelled, the export below is 2
  // and can.
  auto fixed = s.activity.start("scan", "Scanning folder", activity::CancelMode::none());
  auto job = s.activity.start("export", "Exporting", activity::CancelMode::new_flag());
  auto list = s.execute("activity.list", j("{}"));
  ASSERT_EQ(list->find("tasks")->as_array().size(), 2u);
  // An id must be a whole number of integer type, so 3.0 and "2" are refused along with -1. In the
  // last row `all` is 1 rather than true, so it doesn't count and the bad id decides.
  for (const char* p : {R"({})", R"({"id":3.0})", R"({"id":-1})", R"({"id":"2"})", R"({"all":1,"id":-1})"}) {
    EXPECT_EQ(text(s.execute("activity.cancel", j(p))), "error: invalid parameters for `activity.cancel`: id or all") << p;
  }
  EXPECT_EQ(text(s.execute("activity.cancel", j(R"({"id":1})"))),
            "error: invalid parameters for `activity.cancel`: Scanning folder can't be cancelled");
  EXPECT_EQ(text(s.execute("activity.cancel", j(R"({"id":99})"))),
            "error: invalid parameters for `activity.cancel`: no task 99");
  EXPECT_EQ(text(s.execute("activity.cancel", j(R"({"id":2})"))), R"({"cancelled":1})");
  EXPECT_TRUE(job.is_cancelled());
  // `all` takes precedence over `id`; task 1 alone would be refused. The fixed task is passed over
  // without an error, and the export still counts although it was already cancelled.
  EXPECT_EQ(text(s.execute("activity.cancel", j(R"({"all":true,"id":1})"))), R"({"cancelled":1})");
}

}  // namespace

namespace {

// ---- strict parameters

// Every built command, given parameters that are missing, of another type
// or out of range, answers "invalid parameters" and changes nothing: no
// edit, no selection, no filter, no preference.
TEST(CommandParams, EveryBuiltCommandRefusesBadParameters) {
  // Many rows add one bad optional field to an otherwise valid call, such as `advance` as 1 beside
  // a rating of 3. These catch a command that acts first and checks the rest later. Ids and
  // indexes of 99 have the right type but point at nothing in a session of three photos.
  const struct {
    const char* id;
    const char* params;
  } cases[] = {
      {"photo.rate", "{}"},
      {"photo.rate", R"({"rating":"3"})"},
      {"photo.rate", R"({"rating":6.2})"},
      {"photo.rate", R"({"rating":6})"},
      {"photo.rate", R"({"rating":-1})"},
      {"photo.rate", R"({"rating":3,"advance":1})"},
      {"photo.rate", R"({"rating":3,"ids":"1"})"},
      {"photo.rate", R"({"rating":3,"ids":[1,"2"]})"},
      {"photo.rate", R"({"rating":3,"id":2.0})"},
      {"photo.rate", "[3]"},
      {"photo.flag", "{}"},
      {"photo.flag", R"({"flag":"PiCkEd"})"},
      {"photo.flag", R"({"flag":1})"},
      {"photo.flag", R"({"flag":"pick","advance":"yes"})"},
      {"photo.pick", R"({"ids":{}})"},
      {"photo.reject", R"({"id":"1"})"},
      {"photo.unflag", R"({"ids":[-1]})"},
      {"photo.label", "{}"},
      {"photo.label", R"({"label":7})"},
      {"photo.label", R"({"label":"Purple"})"},
      {"photo.label", R"({"label":"None"})"},
      {"photo.label", R"({"label":"pink"})"},
      {"photo.setMeta", R"({"title":7})"},
      {"photo.setMeta", R"({"keywords":"a, b"})"},
      {"photo.setMeta", R"({"addKeywords":[1]})"},
      {"photo.setMeta", R"({"copyrightStatus":true})"},
      {"photo.setMeta", R"({"gps":"somewhere"})"},
      {"photo.setMeta", R"({"ids":"2","title":"x"})"},
      {"develop.set", "{}"},
      {"develop.set", R"({"control":"light.exposure"})"},
      {"develop.set", R"({"control":"light.exposure","value":"1"})"},
      {"develop.set", R"({"value":1})"},
      {"develop.set", R"({"control":7,"value":1})"},
      {"develop.set", R"({"values":[1]})"},
      {"develop.set", R"({"values":{"light.exposure":"1"}})"},
      {"develop.set", R"({"control":"no.such","value":1})"},
      {"develop.set", R"({"control":"light.exposure","value":1,"ids":3})"},
      {"beforeAfter.setBefore", R"({"source":7})"},
      {"beforeAfter.setBefore", R"({"source":"sometime"})"},
      {"beforeAfter.setBefore", R"({"source":"history"})"},
      {"beforeAfter.setBefore", R"({"source":"history","index":0.0})"},
      {"beforeAfter.setBefore", R"({"source":"history","index":99})"},
      {"beforeAfter.setBefore", R"({"source":"version"})"},
      {"beforeAfter.copyBeforeToAfter", "7"},
      {"beforeAfter.swap", "[]"},
      {"library.filter", R"({"rating":"high"})"},
      {"library.filter", R"({"ruleSet":{"match":"all","rules":[{"field":"nope","op":"is","value":1}]}})"},
      {"library.filter", "[1]"},
      {"library.select", "{}"},
      {"library.select", R"({"ids":[1,"2"]})"},
      {"library.select", R"({"ids":[99]})"},
      {"library.select", R"({"ids":[1],"mode":"sideways"})"},
      {"library.select", R"({"ids":[1],"active":"1"})"},
      {"library.next", "1"},
      {"library.clearFilter", "\"all\""},
      {"filter.savePreset", "{}"},
      {"filter.savePreset", R"({"name":3})"},
      {"filter.applyPreset", R"({"name":"none such"})"},
      {"filter.deletePreset", "{}"},
      {"metadata.savePreset", R"({"name":7})"},
      {"metadata.savePreset", R"({"name":"M","only":"title"})"},
      {"metadata.savePreset", R"({"name":"M","fields":{"rating":5}})"},
      {"metadata.applyPreset", "{}"},
      {"metadata.deletePreset", R"({"name":"none such"})"},
      {"library.preferences", R"({"import":"raw"})"},
      {"library.preferences", R"({"import":{"perCamera":"yes"}})"},
      {"library.preferences", R"({"cacheMb":-5})"},
      {"library.preferences", R"({"forgetLocalDays":1.5})"},
      {"library.preferences", R"({"camera":{"camera":"X Y","remove":1}})"},
      {"library.xmpPreferences", R"({"autoWrite":"on"})"},
      {"library.xmpPreferences", R"({"autoWrite":true,"naming":"long"})"},
      {"photo.saveMetadataToFile", R"({"ids":"all"})"},
      {"photo.readMetadataFromFile", R"({"id":-3})"},
      {"folder.scanChanges", "{}"},
      {"folder.scanChanges", R"({"path":"/x","disk":"no"})"},
      {"folder.synchronize", R"({"path":"/x","importNew":0})"},
      {"activity.cancel", "{}"},
      {"activity.cancel", R"({"id":3.0})"},
      {"edit.undo", "[]"},
  };
  // Holds views, not copies. That works because the ids in the table are string literals.
  std::set<std::string_view> covered;
  for (const auto& c : cases) {
    // Adds the command and its parameters to each failure message in this round; without it the
    // shared checks would not tell which row failed.
    SCOPED_TRACE(std::string(c.id) + " " + c.params);
    // A new session for each row, so a change that slips through can't disturb the rows after it.
    Session s = engine::testing::session_with(3);
    s.selection = view::Selection::single(P(1));
    // Two photos are selected, so a command that ignored a bad `ids` and fell back to the
    // selection would have something to change.
    s.selection.ids.push_back(P(2));
    // Rating, filter and saved preset give the session state that can be lost. In an empty
    // session, a command that wrongly cleared something would go unnoticed.
    ASSERT_TRUE(s.execute("photo.rate", j(R"({"rating":2})")));
    s.filter.rating = 1;
    ASSERT_TRUE(s.execute("filter.savePreset", j(R"({"name":"F"})")));
    // Must follow the setup above, which itself changes the catalog. The snapshot compares the
    // catalog as one text instead of field by field.
    const std::string before = s.catalog.to_snapshot();
    const auto undo = s.undo.size();
    const auto queued = s.queued_ops.size();
    const auto selection = s.selection;
    const auto filter = s.filter;
    const auto filters = s.filter_presets.size();
    const auto metadata_presets = s.metadata_presets.size();
    const bool auto_write = s.auto_write_xmp;
    const auto cache = s.cache_mb;
    const auto days = s.forget_local_days;
    const auto befores = s.before_states.size();
    // A refused `develop.set` must not leave an interaction open either.
    const bool interaction = s.interaction.has_value();

    auto r = s.execute(c.id, j(c.params));
    // Stops the test here, because asking a successful result for its error is undefined
    // behaviour. The remaining rows are then not run.
    ASSERT_FALSE(r) << text(r);
    // Being refused is not enough: an "unavailable" error would mean that the parameters were
    // never judged.
    EXPECT_EQ(r.error().kind(), EngineError::Kind::InvalidParams) << r.error().message();
    EXPECT_EQ(s.catalog.to_snapshot(), before);
    EXPECT_EQ(s.undo.size(), undo);
    EXPECT_EQ(s.queued_ops.size(), queued);
    EXPECT_EQ(s.selection, selection);
    EXPECT_EQ(s.filter, filter);
    EXPECT_EQ(s.filter_presets.size(), filters);
    EXPECT_EQ(s.metadata_presets.size(), metadata_presets);
    EXPECT_EQ(s.auto_write_xmp, auto_write);
    EXPECT_EQ(s.cache_mb, cache);
    EXPECT_EQ(s.forget_local_days, days);
    EXPECT_EQ(s.before_states.size(), befores);
    EXPECT_EQ(s.interaction.has_value(), interaction);
    // Collects the ids that were run, so the list below can name a command that has no row in the
    // table.
    covered.insert(c.id);
  }
  // Every built command that takes parameters is in the table.
  for (std::string_view id : {"photo.rate", "photo.flag", "photo.pick", "photo.reject", "photo.unflag", "photo.label",
                              "photo.setMeta", "develop.set", "beforeAfter.setBefore",
                              "library.filter", "library.select", "filter.savePreset", "filter.applyPreset",
                              "filter.deletePreset", "metadata.savePreset", "metadata.applyPreset",
                              "metadata.deletePreset", "library.preferences", "library.xmpPreferences",
                              "photo.saveMetadataToFile", "photo.readMetadataFromFile", "folder.scanChanges",
                              "folder.synchronize", "activity.cancel"})
    EXPECT_TRUE(covered.contains(id)) << id;
}

}  // namespace
