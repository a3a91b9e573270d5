#include "engine/store/store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/fork_server_testing.hpp"
#include "base/log.hpp"
#include "base/testing_disk.hpp"
#include "catalog/internal/fs.hpp"
#include "catalog/lock.hpp"
#include "catalog/safe_file.hpp"
#include "catalog/store.hpp"
#include "catalog/testing.hpp"
#include "engine/store/demo.hpp"
#include "engine/store/lacking.hpp"
#include "engine/session/session.hpp"
#include "engine/session/testing.hpp"
#include "engine/store/testing_library.hpp"
#include "preview/testing.hpp"

namespace engine::library {
namespace {

namespace fs = std::filesystem;
using catalog::model::PhotoId;
using engine::testing::j;
using preview::testing::read_file;
using preview::testing::ScratchDir;
using preview::testing::write_file;

// FakeClock: the retry clock of a library, moved by hand.
struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  void install(FolderLibrary& lib) {
    lib.clock = [this] { return now; };
  }
};

FolderLibrary& lib_of(Session& s) {
  auto* lib = folder_library(s);
  if (!lib) throw std::runtime_error("no library");
  return *lib;
}

std::size_t count_lines(const base::log::Capture& c, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& m : c.with_target("engine::library")) n += m.rfind(prefix, 0) == 0;
  return n;
}

// break_log makes appends to the library's log fail.
void break_log(const fs::path& folder) {
  fs::remove(folder / "catalog.log");
  fs::create_directories(folder / "catalog.log");
}

std::uint8_t rating_of(const Session& s, std::uint64_t id) { return s.catalog.photo(PhotoId{id})->rating; }

// grow_log_past_threshold: the library's log grown past the compaction's
// 16 MiB by long captions on every photo, the compaction held meanwhile
// (as a bulk import holds it), so that the closing folds the log into its
// snapshot; false when a change was refused.
bool grow_log_past_threshold(Session& s) {
  s.compaction_held = true;
  json::Value p = json::Value::object();
  json::Array ids;
  for (const auto& [id, photo] : s.catalog.photos()) ids.emplace_back(id.value);
  p["ids"] = json::Value(std::move(ids));
  const auto* lib = dynamic_cast<const FolderLibrary*>(s.library.get());
  for (int k = 0; lib && lib->journal.log_bytes() < catalog::journal::Journal::kSnapshotEveryBytes; ++k) {
    p["caption"] = std::string(32768, static_cast<char>('a' + k % 26));
    if (!s.execute("photo.setMeta", p)) return false;
  }
  return lib != nullptr;
}

// make_library: a new library at `folder` with the demo photos, photo 1
// rated `rating` when given, and, when `close`, compacted (its snapshot
// holding the rating, its log its header alone) and closed.
void make_library(const fs::path& folder, std::optional<int> rating, bool close) {
  Session s;
  ASSERT_TRUE(s.open_library(folder, true));
  if (rating) {
    ASSERT_TRUE(s.execute("photo.rate", j(R"({"id":1,"rating":)" + std::to_string(*rating) + "}")));
  }
  if (close) {
    ASSERT_TRUE(s.compact_library());
    ASSERT_TRUE(s.close_library());
  }
}

// ---- seeding

TEST(DemoSeeding, PhotosAlbumsAndSelection) {
  Session s = Session::with_demo();
  const auto& photos = s.catalog.photos();
  ASSERT_EQ(photos.size(), 24u);
  std::vector<const catalog::model::Photo*> by_scene;
  for (const auto& [id, p] : photos) by_scene.push_back(p.get());
  const auto& p1 = *by_scene[0];
  EXPECT_EQ(p1.file_name, "ZV01207.JPG");
  EXPECT_EQ(by_scene[23]->file_name, "ZV01368.JPG");
  EXPECT_EQ(p1.source, catalog::model::Source(catalog::model::DemoSource{1}));
  EXPECT_EQ(p1.rating, 3);
  EXPECT_EQ(p1.flag, catalog::model::Flag::Pick);
  EXPECT_EQ(p1.format, "JPEG");
  EXPECT_EQ(p1.file_size, 8'000'000u);
  EXPECT_EQ(p1.imported, "2026-09-28T09:30:00");
  EXPECT_EQ(p1.captured, "2026-03-01T05:00:00");
  EXPECT_EQ(p1.meta.camera, "Synthetic S1");
  EXPECT_EQ(p1.meta.make, "Synthetic");
  EXPECT_EQ(p1.meta.model, "S1");
  EXPECT_EQ(p1.meta.title, "Lake at first light");
  EXPECT_EQ(p1.meta.creator, "Kessimbra Veloro Demo");
  EXPECT_EQ(p1.meta.keywords, (std::vector<std::string>{"mountains", "lake", "sunrise"}));
  EXPECT_EQ(p1.meta.iso, 100u);
  EXPECT_EQ(by_scene[6]->width, 4000u);  // scene 7 is upright
  const auto& p4 = *by_scene[3];
  EXPECT_EQ(p4.file_name, "ZV01228.JPG");
  EXPECT_EQ(p4.rating, 2);
  EXPECT_EQ(p4.flag, catalog::model::Flag::Reject);
  EXPECT_EQ(by_scene[4]->rating, 0);
  EXPECT_EQ(by_scene[4]->flag, catalog::model::Flag::None);
  for (int n : {8, 16, 24}) EXPECT_EQ(by_scene[n - 1]->rating, 0) << n;

  // Develop edits: scenes 3, 4 and 9 only, no history or versions.
  const develop::settings::DevelopSettings defaults;
  for (std::size_t i = 0; i < 24; ++i) {
    const auto& d = *by_scene[i]->develop;
    const bool edited = i == 2 || i == 3 || i == 8;
    EXPECT_EQ(d == defaults, !edited) << i + 1;
    EXPECT_TRUE(by_scene[i]->history.empty());
    EXPECT_TRUE(by_scene[i]->versions.empty());
  }
  EXPECT_EQ(by_scene[2]->develop->light.highlights, -60);
  EXPECT_EQ(by_scene[2]->develop->vignette.amount, -20);
  EXPECT_EQ(by_scene[3]->develop->light.exposure, 0.35);
  EXPECT_EQ(by_scene[3]->develop->effects.dehaze, 15);
  EXPECT_EQ(by_scene[8]->develop->treatment, develop::settings::Treatment::Bw);
  EXPECT_EQ(by_scene[8]->develop->light.contrast, 35);

  // Albums, in creation order.
  auto scene_ids = [&](std::vector<int> scenes) {
    std::vector<PhotoId> out;
    for (int n : scenes) out.push_back(by_scene[n - 1]->id);
    return out;
  };
  struct Expect {
    std::string name;
    bool folder;
    bool in_travel;
    std::vector<int> scenes;
  };
  const std::vector<Expect> expected = {
      {"Travel 2026", true, false, {}},
      {"Mountains", false, true, {1, 10, 11, 20, 21}},
      {"Coastlines", false, true, {3, 12, 22, 9, 18}},
      {"Deserts", false, true, {2, 13, 24}},
      {"Night Sky", false, false, {4, 14}},
      {"Garden", false, false, {7, 15, 23}},
      {"Portfolio", false, false, {1, 4, 7, 10, 13, 16, 19, 22}},
  };
  ASSERT_EQ(s.catalog.albums().size(), expected.size());
  auto it = s.catalog.albums().begin();
  const auto travel = it->first;
  for (const auto& e : expected) {
    const auto& a = it->second;
    EXPECT_EQ(a.name, e.name);
    EXPECT_EQ(a.folder, e.folder) << e.name;
    EXPECT_EQ(a.parent, e.in_travel ? std::optional(travel) : std::nullopt) << e.name;
    EXPECT_EQ(a.photos, scene_ids(e.scenes)) << e.name;
    EXPECT_EQ(a.cover, e.scenes.empty() ? std::nullopt : std::optional(scene_ids(e.scenes).front())) << e.name;
    EXPECT_FALSE(a.smart);
    EXPECT_FALSE(a.quick);
    ++it;
  }
  // Nothing to undo and nothing queued; the first visible photo is active.
  EXPECT_TRUE(s.undo.empty());
  EXPECT_TRUE(s.queued_ops.empty());
  ASSERT_FALSE(s.visible().empty());
  EXPECT_EQ(s.selection, view::Selection::single(s.visible().front()));
  EXPECT_EQ(demo::file_name(24), "ZV01368.JPG");
}

TEST(LibraryStore, ANewLibraryIsSeededOnceAndWrittenAtOnce) {
  ScratchDir dir;
  const fs::path folder = dir / "Library";
  {
    Session s;
    auto report = s.open_library(folder, true);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_TRUE((*report)->created);
    EXPECT_EQ(s.catalog.photos().size(), 24u);
    EXPECT_EQ(s.catalog.albums().size(), 7u);
    EXPECT_NE(read_file(folder / "catalog.snap").find("ZV01207.JPG"), std::string::npos);
    EXPECT_TRUE(s.undo.empty());
    EXPECT_FALSE(fs::exists(folder / "Originals"));
    ASSERT_TRUE(s.active());
    EXPECT_EQ(s.media.smart_dir(), folder / "Smart Previews");
    ASSERT_TRUE(s.close_library());
  }
  Session again;
  auto report = again.open_library(folder, true);
  ASSERT_TRUE(report);
  EXPECT_FALSE((*report)->created);
  EXPECT_EQ(again.catalog.photos().size(), 24u);
  // Without demo photos a new library stays empty and has no active photo.
  Session plain;
  ASSERT_TRUE(plain.open_library(dir / "Plain", false));
  EXPECT_TRUE(plain.catalog.photos().empty());
  EXPECT_FALSE(plain.selection.active);
  EXPECT_TRUE(fs::exists(dir / "Plain" / "catalog.snap"));
}

TEST(LibraryStore, AFolderThatCannotBeMadeIsRefused) {
  ScratchDir dir;
  write_file(dir / "a.txt", "x");
  Session s;
  auto r = s.open_library(dir / "a.txt" / "lib", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "can't open library " + (dir / "a.txt" / "lib").string() + ": Not a directory");
  EXPECT_EQ(s.open_library(dir / "a.txt", true).error().message(),
            (dir / "a.txt").string() + " is a file; a library is a folder");
}

TEST(LibraryStore, ReopeningTheOpenFolderKeepsItsLock) {
  ScratchDir dir;
  Session s;
  ASSERT_TRUE(s.open_library(dir / "A", true));
  const auto token = s.library_token;
  const auto gen = s.library_gen;
  auto again = s.open_library(dir / "A" / "catalog.snap", false);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(lib_of(s).lock && lib_of(s).lock->held());
  EXPECT_NE(s.library_token, token);
  EXPECT_GT(s.library_gen, gen);
  EXPECT_EQ(s.catalog.photos().size(), 24u);
  Session other;
  auto refused = other.open_library(dir / "A", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), EngineError::Kind::Message);
  EXPECT_EQ(refused.error().message().rfind("This library is already open in tests_engine ", 0), 0u);
}

TEST(LibraryStore, TheActivePhotoAndTheWarningsAtOpening) {
  ScratchDir dir;
  const fs::path folder = dir / "L";
  {
    Session s;
    ASSERT_TRUE(s.open_library(folder, true));
    ASSERT_TRUE(s.close_library());
  }
  write_file(folder / "view.json", R"({"selection":{"ids":[999],"active":999}})");
  write_file(folder / "prefs.json", "{oops");
  Session s;
  ASSERT_TRUE(s.open_library(folder, false));
  ASSERT_FALSE(s.visible().empty());
  EXPECT_EQ(s.selection, view::Selection::single(s.visible().front()));
  auto warnings = s.take_library_warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("prefs.json is damaged (", 0), 0u);
  EXPECT_TRUE(s.take_library_warnings().empty());
}

TEST(LibraryStore, AFailingDiskIsRetriedEveryTwoSecondsFromTheFrameLoop) {
  ScratchDir dir;
  const fs::path folder = dir / "L";
  Session s;
  ASSERT_TRUE(s.open_library(folder, true));
  FakeClock clock;
  clock.install(lib_of(s));
  break_log(folder);
  base::log::Capture capture;
  auto r = s.execute("photo.rate", j(R"({"id":1,"rating":4})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineError::Kind::NotSaved);
  const auto& unsaved = s.unsaved();
  ASSERT_TRUE(unsaved);
  EXPECT_EQ(unsaved->first, 1u);
  EXPECT_EQ(r.error().message(),
            "saved in memory but not written to disk: " + unsaved->second + "; Kessimbra Veloro will retry");
  EXPECT_EQ(rating_of(s, 1), 4);  // the change stays in memory
  const std::string failed = "library: 1 change(s) not written to disk: ";
  EXPECT_EQ(count_lines(capture, failed), 1u);

  s.persist_if_dirty();
  clock.now += std::chrono::milliseconds(1999);
  s.persist_if_dirty();
  EXPECT_EQ(count_lines(capture, "library: "), 1u);
  clock.now += std::chrono::milliseconds(1);
  s.persist_if_dirty();
  EXPECT_EQ(count_lines(capture, failed), 2u);
  // Every command still tries at once.
  ASSERT_FALSE(s.execute("photo.rate", j(R"({"id":2,"rating":1})")));
  EXPECT_EQ(count_lines(capture, "library: 2 change(s) not written to disk: "), 1u);
  EXPECT_EQ(s.unsaved()->first, 2u);

  fs::remove(folder / "catalog.log");
  s.persist_if_dirty();  // still within the pause
  EXPECT_EQ(s.queued_ops.size(), 2u);
  clock.now += std::chrono::seconds(2);
  s.persist_if_dirty();
  EXPECT_TRUE(s.queued_ops.empty());
  EXPECT_FALSE(s.unsaved());
  EXPECT_EQ(count_lines(capture, "library: queued changes written to disk"), 1u);
  ASSERT_TRUE(s.execute("photo.rate", j(R"({"id":3,"rating":5})")));
  EXPECT_EQ(count_lines(capture, "library: queued changes written to disk"), 1u);
  ASSERT_TRUE(s.close_library());
  s = Session();  // lets the lock go
  Session back;
  ASSERT_TRUE(back.open_library(folder, false));
  EXPECT_EQ(rating_of(back, 1), 4);
  EXPECT_EQ(rating_of(back, 2), 1);
  EXPECT_EQ(rating_of(back, 3), 5);
}

TEST(LibraryStore, CompactionWaitsForTheEndOfAnInteraction) {
  ScratchDir dir;
  Session s;
  ASSERT_TRUE(s.persist());  // no library: nothing to do
  ASSERT_TRUE(s.open_library(dir / "L", true));
  ASSERT_TRUE(s.begin_interaction("Exposure"));
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(s.apply_system(catalog::ops::SetRating{PhotoId{static_cast<std::uint64_t>(1 + i % 24)},
                                                       static_cast<std::uint8_t>(i % 6)}));
  }
  ASSERT_TRUE(s.persist());
  auto& lib = lib_of(s);
  EXPECT_FALSE(lib.journal.pending());
  EXPECT_GE(lib.journal.ops_since_snapshot(), 2000u);
  auto refused = s.compact_library();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "can't compact during an interaction");
  ASSERT_TRUE(s.end_interaction());
  ASSERT_TRUE(s.persist());
  EXPECT_TRUE(lib.journal.pending());
  ASSERT_TRUE(lib.journal.wait());
  EXPECT_LT(lib.journal.ops_since_snapshot(), 2000u);
  ASSERT_TRUE(s.compact_library());
  EXPECT_EQ(lib.journal.ops_since_snapshot(), 0u);
}

TEST(LibraryStore, ClosingTakesQueuedChangesIntoTheSnapshot) {
  ScratchDir dir;
  const fs::path folder = dir / "L";
  {
    Session s;
    ASSERT_TRUE(s.open_library(folder, true));
    break_log(folder);
    ASSERT_FALSE(s.execute("photo.rate", j(R"({"id":5,"rating":5})")));
    base::log::Capture capture;
    auto closed = s.close_library();
    // The snapshot took the change in; the log, a folder now, could not be
    // emptied after it, and that storage error is the answer.
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind(), EngineError::Kind::Catalog);
    EXPECT_EQ(closed.error().message().rfind("catalog storage: ", 0), 0u) << closed.error().message();
    EXPECT_TRUE(s.queued_ops.empty());
    EXPECT_FALSE(s.unsaved());
    EXPECT_EQ(count_lines(capture, "library: 1 queued change(s) saved in the closing snapshot"), 1u);
    fs::remove_all(folder / "catalog.log");
  }
  Session back;
  ASSERT_TRUE(back.open_library(folder, false));
  EXPECT_EQ(rating_of(back, 5), 5);
  // A failing log and a failing snapshot: both messages.
  break_log(folder);
  ASSERT_FALSE(back.execute("photo.rate", j(R"({"id":6,"rating":2})")));
  const std::string append_error = back.unsaved()->second;
  fs::create_directories(folder / "catalog.snap.tmp" / "x");
  auto closed = back.close_library();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), EngineError::Kind::NotSaved);
  const std::string text = closed.error().message();
  EXPECT_EQ(text.rfind("saved in memory but not written to disk: " + append_error + "; snapshot: ", 0), 0u) << text;
  EXPECT_EQ(back.queued_ops.size(), 1u);
}

// Long texts on many photos make a large record: it is made and written
// on the journal's thread, so that the frame that asked for it goes on at
// once; what comes meanwhile waits for it, and both are in the library.
TEST(LibraryStore, ALargeRecordOfLongTextsIsWrittenOnItsOwnThread) {
  ScratchDir dir;
  const fs::path folder = dir / "L";
  const std::string caption(65536, 'c');
  {
    Session s;
    ASSERT_TRUE(s.open_library(folder, true));
    json::Value p = json::Value::object();
    json::Array ids;
    for (const auto& [id, photo] : s.catalog.photos()) ids.emplace_back(id.value);
    ASSERT_GE(ids.size(), 16u);
    p["ids"] = json::Value(std::move(ids));
    for (const char* key : {"caption", "altText", "extendedDescription", "usageTerms"}) p[key] = caption;
    ASSERT_TRUE(s.execute("photo.setMeta", p));
    auto* lib = dynamic_cast<FolderLibrary*>(s.library.get());
    ASSERT_TRUE(lib);
    EXPECT_TRUE(lib->journal.appending()) << "the record is written on the journal's thread";
    ASSERT_TRUE(s.execute("photo.rate", j(R"({"id":5,"rating":1})")));
    for (int i = 0; i < 10000 && (lib->journal.appending() || !s.queued_ops.empty()); ++i) {
      ASSERT_TRUE(s.persist());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(lib->journal.appending());
    EXPECT_TRUE(s.queued_ops.empty());
  }
  Session back;
  ASSERT_TRUE(back.open_library(folder, false));
  EXPECT_EQ(rating_of(back, 5), 1);
  EXPECT_EQ(back.catalog.photo(PhotoId{5})->meta.caption, caption);
}

TEST(LibraryStore, ClosingReportsALogItsSnapshotCouldNotEmpty) {
  ScratchDir dir;
  const fs::path folder = dir / "L";
  Session s;
  ASSERT_TRUE(s.open_library(folder, true));
  ASSERT_TRUE(s.execute("photo.rate", j(R"({"id":2,"rating":4})")));
  ASSERT_TRUE(s.compact_library());
  ASSERT_TRUE(s.execute("photo.rate", j(R"({"id":3,"rating":2})")));
  // The log's temporary file's name is taken by a folder.
  fs::create_directories(folder / "catalog.log.tmp" / "x");
  auto compacted = s.compact_library();
  ASSERT_FALSE(compacted);
  auto closed = s.close_library();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), compacted.error().message());
  s = Session();
  fs::remove_all(folder / "catalog.log.tmp");
  Session back;
  ASSERT_TRUE(back.open_library(folder, false));
  EXPECT_EQ(rating_of(back, 3), 2);  // nothing is lost
}

TEST(LibraryStore, TheViewIsWrittenAtClosingOnlyWhenItChanged) {
  ScratchDir dir;
  const fs::path folder = dir / "L";
  {
    Session s;
    ASSERT_TRUE(s.open_library(folder, true));
    ASSERT_TRUE(s.close_library());
    EXPECT_FALSE(fs::exists(folder / "view.json"));
    ASSERT_TRUE(s.open_library(folder, false));
    s.selection = view::Selection::single(PhotoId{7});
    ASSERT_TRUE(s.close_library());
    EXPECT_EQ(read_file(folder / "view.json"), s.view_json());
  }
  Session back;
  ASSERT_TRUE(back.open_library(folder, false));
  EXPECT_EQ(back.selection, view::Selection::single(PhotoId{7}));
}

TEST(LibraryStore, SwitchingNeverDropsUnwrittenChangesAndAFailedOpenChangesNothing) {
  ScratchDir dir;
  Session s;
  ASSERT_TRUE(s.open_library(dir / "A", true));
  fs::create_directories(dir / "B");
  write_file(dir / "B" / "catalog.snap", R"({"format":"somebody-else","version":1})");
  const auto token = s.library_token;
  auto failed = s.open_library(dir / "B", false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), EngineError::Kind::Catalog);
  EXPECT_EQ(s.library->folder(), dir / "A");
  EXPECT_EQ(s.catalog.photos().size(), 24u);
  EXPECT_EQ(s.library_token, token);
  EXPECT_EQ(s.media.smart_dir(), dir / "A" / "Smart Previews");
  Session other;
  EXPECT_FALSE(other.check_library(dir / "A"));  // still locked by s
  EXPECT_TRUE(other.check_library(dir / "B"));   // B's lock was let go

  break_log(dir / "A");
  ASSERT_FALSE(s.execute("photo.rate", j(R"({"id":1,"rating":5})")));
  auto refused = s.open_library(dir / "C", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), EngineError::Kind::NotSaved);
  EXPECT_EQ(s.library->folder(), dir / "A");
  EXPECT_EQ(s.queued_ops.size(), 1u);
  fs::remove(dir / "A" / "catalog.log");
  ASSERT_TRUE(s.open_library(dir / "C", false));
  EXPECT_TRUE(s.catalog.photos().empty());
  Session back;
  ASSERT_TRUE(back.open_library(dir / "A", false));
  EXPECT_EQ(rating_of(back, 1), 5);
}

TEST(LibraryStore, ASeededLibraryWhoseFirstSnapshotFailsIsNotOpened) {
  ScratchDir dir;
  fs::create_directories(dir / "L" / "catalog.snap.tmp" / "x");
  Session s;
  auto r = s.open_library(dir / "L", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineError::Kind::Catalog);
  EXPECT_FALSE(s.library);
  EXPECT_TRUE(s.catalog.photos().empty());
  EXPECT_EQ(s.loaded_report().error().message(), "library closed while opening");
}

TEST(LibraryStore, PreferencesAndPresetsAreWrittenWhenTheyChange) {
  ScratchDir dir;
  const fs::path folder = dir / "L";
  Session s;
  ASSERT_TRUE(s.open_library(folder, true));
  EXPECT_FALSE(fs::exists(folder / "presets.json"));
  develop::presets::Preset p;
  p.id = "user:mine";
  p.name = "Mine";
  s.presets.push_back(p);
  s.preset_generation = presets::PRESET_GENERATION.fetch_add(1);
  ASSERT_TRUE(s.persist());
  EXPECT_EQ(read_file(folder / "presets.json"), presets_json(s));
  fs::remove(folder / "presets.json");
  ASSERT_TRUE(s.persist());
  EXPECT_FALSE(fs::exists(folder / "presets.json"));  // written once
  s.profile_recent = {"lut:x"};
  ASSERT_TRUE(s.persist());
  EXPECT_EQ(read_file(folder / "presets.json"), presets_json(s));

  ASSERT_TRUE(s.set_cache_mb(500));
  EXPECT_EQ(s.media.preview_cache()->disk()->budget(), 524'288'000u);
  EXPECT_EQ(s.media.preview_cache()->disk()->root(), folder / "thumbs");
  EXPECT_EQ(read_file(folder / "prefs.json"), prefs_json(s));

  // Another library: its own presets replace these.
  ASSERT_TRUE(s.open_library(dir / "M", false));
  EXPECT_EQ(s.presets, presets::builtin_presets());
  ASSERT_TRUE(s.open_library(folder, false));
  ASSERT_EQ(s.presets.size(), presets::builtin_presets().size() + 1);
  EXPECT_EQ(s.presets.back().id, "user:mine");
  EXPECT_EQ(s.cache_mb, 500u);
}

TEST(LibraryStore, UntouchedLocalPhotosOfOldFoldersAreForgottenAtOpening) {
  ScratchDir dir;
  const fs::path folder = dir / "L";
  auto local = [](std::uint64_t id, std::string where) {
    auto p = catalog::model::Photo::create(PhotoId{id}, catalog::model::FileSource{where + "/IMG.jpg"}, "IMG.jpg",
                                           "JPEG", 10, 10, "2026-01-01T00:00:00");
    p.local = true;
    return p;
  };
  {
    Session s;
    ASSERT_TRUE(s.open_library(folder, false));
    ASSERT_TRUE(s.apply_system(catalog::ops::SetBrowsed{"/old", "2026-06-01T00:00:00"}));
    ASSERT_TRUE(s.apply_system(catalog::ops::SetBrowsed{"/recent", "2026-09-29T00:00:00"}));
    ASSERT_TRUE(s.apply_system(catalog::ops::AddPhoto{local(1, "/old")}));
    ASSERT_TRUE(s.apply_system(catalog::ops::AddPhoto{local(2, "/recent")}));
    ASSERT_TRUE(s.close_library());
  }
  write_file(folder / "prefs.json", R"({"forgetLocalDays":0})");
  {
    Session s;  // its clock reads 2026-09-30T12:00:00
    ASSERT_TRUE(s.open_library(folder, false));
    EXPECT_TRUE(s.catalog.photo(PhotoId{1}));  // 0: never forgotten
  }
  fs::remove(folder / "prefs.json");
  Session s;
  ASSERT_TRUE(s.open_library(folder, false));
  EXPECT_FALSE(s.catalog.photo(PhotoId{1}));
  EXPECT_TRUE(s.catalog.photo(PhotoId{2}));
  EXPECT_TRUE(s.queued_ops.empty());  // written at once
  EXPECT_TRUE(s.undo.empty());
}

TEST(LibraryStore, AnUnreadablePreferenceFileIsNeverOverwritten) {
  ScratchDir dir;
  const fs::path folder = dir / "L";
  make_library(folder, std::nullopt, true);
  fs::remove(folder / "prefs.json");
  fs::create_directories(folder / "prefs.json");
  Session s;
  ASSERT_TRUE(s.open_library(folder, false));
  auto r = s.save_prefs();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "prefs: prefs.json couldn't be read when the library opened, so it isn't overwritten; reopen the library "
            "to save preferences");
  EXPECT_TRUE(fs::is_directory(folder / "prefs.json"));
  ASSERT_EQ(s.take_library_warnings().size(), 1u);
}

}  // namespace
}  // namespace engine::library

namespace engine::library {
namespace {

// What names the photos and albums of one library is gone after a switch:
// the "before" states, the library filter and the previous photo. A
// before-and-after copy in the new library never writes the old one's
// settings into its photo.
TEST(LibraryStore, NothingOfTheOldLibrarySurvivesASwitch) {
  ScratchDir dir;
  for (bool by_close : {false, true}) {
    SCOPED_TRACE(by_close);
    Session s;
    ASSERT_TRUE(s.open_library(dir / (by_close ? "A2" : "A"), true));
    const PhotoId a = *s.active();
    auto edited = *s.catalog.photo(a)->develop;
    edited.light.exposure = 2.5;
    s.before_states[a] = catalog::model::make_settings(edited);
    s.filter.album = catalog::model::AlbumId{1};
    s.filter.only = {a};
    s.filter.keyword = "Mountains";
    s.previous_photo = a;
    if (by_close) {
      ASSERT_TRUE(s.close_library());
      EXPECT_TRUE(s.before_states.empty());
      EXPECT_EQ(s.filter, catalog::query::Filter{});
      EXPECT_FALSE(s.previous_photo);
      s.before_states[a] = catalog::model::make_settings(edited);
    }
    ASSERT_TRUE(s.open_library(dir / (by_close ? "B2" : "B"), true));
    EXPECT_TRUE(s.before_states.empty());
    EXPECT_EQ(s.filter, catalog::query::Filter{});
    EXPECT_FALSE(s.previous_photo);
    ASSERT_FALSE(s.visible().empty());
    const PhotoId b = *s.active();
    ASSERT_TRUE(s.execute("beforeAfter.copyBeforeToAfter", j("{}")));
    EXPECT_NE(s.catalog.photo(b)->develop->light.exposure, 2.5);
  }
}

}  // namespace
}  // namespace engine::library

namespace engine::library {
namespace {

// What opening found wrong with the catalog's files reaches the user as
// warnings: a log kept aside, an unfinished last record.
TEST(LibraryStore, DamageFoundAtOpeningIsAWarning) {
  ScratchDir dir;
  const fs::path folder = dir / "L";
  {
    Session s;
    ASSERT_TRUE(s.open_library(folder, true));
    ASSERT_TRUE(s.execute("photo.rate", j(R"({"rating":3})")));
  }
  const std::string log = read_file(folder / "catalog.log");
  ASSERT_FALSE(log.empty());
  const struct {
    std::string tail;
    std::string warning;
  } cases[] = {
      {"{\"seq\":2,\"crc\":1,\"op\":{\"op\":\"removePhoto\",\"id\":1}}\n",
       "The library's change log was damaged. Kessimbra Veloro kept a copy of it as catalog.log.damaged-1 in the "
       "library folder and recovered every change up to the damage; changes after it may be missing."},
      {"{\"seq\":2,\"crc\"",
       "The last change written before Kessimbra Veloro stopped was incomplete (14 bytes) and was left out; every "
       "earlier change is there."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    write_file(folder / "catalog.log", log + c.tail);
    Session s;
    auto report = s.open_library(folder, false);
    ASSERT_TRUE(report) << report.error().message();
    const auto warnings = s.take_library_warnings();
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), c.warning), warnings.end());
    fs::remove(folder / "catalog.log.damaged-1");
  }
}

// A log damaged in its middle, whole records after the damage: the later
// records are said to be kept aside with the log, not applied.
TEST(LibraryStore, ALogDamagedInItsMiddleKeepsTheLaterRecordsAside) {
  ScratchDir dir;
  const fs::path folder = dir / "L";
  {
    Session s;
    ASSERT_TRUE(s.open_library(folder, true));
    for (int r = 1; r <= 3; ++r) ASSERT_TRUE(s.execute("photo.rate", j(R"({"id":1,"rating":)" + std::to_string(r) + "}")));
  }
  std::string log = read_file(folder / "catalog.log");
  // The second record's line (after the header and the first) altered.
  std::size_t at = 0;
  for (int line = 0; line < 2; ++line) at = log.find('\n', at) + 1;
  const std::size_t rating = log.find("\"rating\":2", at);
  ASSERT_NE(rating, std::string::npos);
  log[rating + 9] = '4';
  write_file(folder / "catalog.log", log);
  Session s;
  ASSERT_TRUE(s.open_library(folder, false));
  EXPECT_EQ(rating_of(s, 1), 1);
  const auto warnings = s.take_library_warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "The library's change log (catalog.log) was damaged in its middle. Kessimbra Veloro recovered every change "
            "up to the damage (change 1) and kept the whole log, with the later records it could not apply, as "
            "catalog.log.damaged-1 in the library folder: the changes after the damage are not in the library.");
  EXPECT_EQ(read_file(folder / "catalog.log.damaged-1"), log);
}

// A log that should be there and is not: the library was closed after a
// change (its snapshot is past operation 0, or the change is in the log
// after it), or a program that had it open left the lock's record behind.
TEST(LibraryStore, AMissingLogThatShouldBeThereIsAWarning) {
  catalog::lock::LockOwner owner{4242, catalog::lock::host_name(), "ombrevalis", "0.8.3", 1};
  const std::string tail =
      " If you have a copy of catalog.log, quit without changing anything and put it back into the library folder.";
  const struct {
    std::string name;
    bool change, close, left_open, remove_log;
    std::optional<std::string> warning;
    bool compact = false;
  } cases[] = {
      {"compacted after a change, closed", true, true, false, true,
       "The library's change log (catalog.log) is missing: changes made after the library's last snapshot (change 1) "
       "are not there." + tail,
       true},
      {"closed after a change", true, true, false, true,
       "The library's change log (catalog.log) is missing: any changes made since the library was created are not "
       "there." + tail},
      {"left open after a change", true, false, true, true,
       "The library's change log (catalog.log) is missing, and " + owner.describe() +
           " had the library open and did not close it: any changes made then are not there." + tail},
      // A new library has its log from the start: one that was left open
      // before its first change has lost nothing.
      {"new and never changed", false, false, false, false, std::nullopt},
      {"new, left open before its first change", false, false, true, false, std::nullopt},
      {"new, its log removed", false, false, false, true,
       "The library's change log (catalog.log) is missing: any changes made since the library was created are not "
       "there." + tail},
      {"left open, the log there", true, false, true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const fs::path folder = dir / "L";
    {
      Session s;
      ASSERT_TRUE(s.open_library(folder, true));
      if (c.change) {
        ASSERT_TRUE(s.execute("photo.rate", j(R"({"rating":3})")));
      }
      if (c.compact) {
        ASSERT_TRUE(s.compact_library());
      }
      if (c.close) {
        ASSERT_TRUE(s.close_library());
      }
    }
    if (c.left_open) write_file(folder / "catalog.lock.owner", owner.to_json());
    if (c.remove_log) fs::remove(folder / "catalog.log");
    Session s;
    ASSERT_TRUE(s.open_library(folder, false));
    const auto warnings = s.take_library_warnings();
    const bool found = c.warning && std::find(warnings.begin(), warnings.end(), *c.warning) != warnings.end();
    EXPECT_EQ(found, c.warning.has_value()) << (warnings.empty() ? std::string("none") : warnings[0]);
    EXPECT_EQ(lib_of(s).load_warnings.size(), c.warning ? 1u : 0u);
    auto info = s.execute("library.info", j("{}"));
    ASSERT_TRUE(info);
    const json::Value* load = info->find("load");
    ASSERT_TRUE(load && load->find("logMissing") && load->find("warnings"));
    EXPECT_EQ(load->find("logMissing")->as_bool(), c.remove_log);
    EXPECT_EQ(load->find("warnings")->as_array().size(), c.warning ? 1u : 0u);
  }
}

// An empty snapshot beside a log from the first change on is kept aside
// and the library rebuilt from the log.
TEST(LibraryStore, AnEmptySnapshotIsRebuiltFromTheLog) {
  ScratchDir dir;
  const fs::path folder = dir / "L";
  {
    Session s;
    ASSERT_TRUE(s.open_library(folder, false));
    ASSERT_TRUE(s.execute("album.create", j(R"({"name":"Trip"})")));
  }
  write_file(folder / "catalog.snap", "");
  Session s;
  ASSERT_TRUE(s.open_library(folder, false));
  EXPECT_EQ(s.catalog.albums().size(), 1u);
  EXPECT_TRUE(fs::exists(folder / "catalog.snap.damaged-0"));
  const auto warnings = s.take_library_warnings();
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      "The library's snapshot file was empty (a write to it was cut off). Kessimbra Veloro kept it as "
                      "catalog.snap.damaged-0 in the library folder and rebuilt the library from its change log."),
            warnings.end());
}


// A log of no use after a crash (cut inside its header, or a first frame
// that does not follow the snapshot) is told like a missing one, and kept
// aside. (An empty one is whole: a program that closes the library leaves
// it so.)
TEST(LibraryStore, ALogThatDoesNotFollowTheSnapshotIsAWarning) {
  const std::string tail =
      " If you have a copy of catalog.log, quit without changing anything and put it back into the library folder.";
  for (bool changed : {false, true}) {
    SCOPED_TRACE(changed);
    ScratchDir dir;
    const fs::path folder = dir / "L";
    make_library(folder, changed ? std::optional<int>(5) : std::nullopt, changed);
    write_file(folder / "catalog.log", read_file(folder / "catalog.log").substr(0, 20));
    Session s;
    ASSERT_TRUE(s.open_library(folder, false));
    const std::string kept = changed ? "catalog.log.damaged-1" : "catalog.log.damaged-0";
    const std::string expect =
        "The library's change log (catalog.log) is damaged: Kessimbra Veloro kept it as " + kept +
        " in the library folder, and " +
        (changed ? "changes made after the library's last snapshot (change 1) are not there."
                 : "any changes made since the library was created are not there.") +
        tail;
    const auto warnings = s.take_library_warnings();
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), expect), warnings.end()) << warnings.size();
    EXPECT_TRUE(fs::exists(folder / kept));
    if (changed) {
      EXPECT_EQ(rating_of(s, 1), 5);  // as the snapshot has it
    }
  }
}

// The warnings in the user's language: a warning with a translatable form
// goes through the translation of its template.
TEST(LibraryStore, WarningsInTheUsersLanguage) {
  ScratchDir dir;
  const fs::path folder = dir / "L";
  make_library(folder, std::nullopt, false);
  write_file(folder / "catalog.log", read_file(folder / "catalog.log").substr(0, 20));
  Session s;
  ASSERT_TRUE(s.open_library(folder, false));
  const auto warnings = s.take_library_warnings([](std::string_view t) {
    return std::string(t).find("is damaged") != std::string::npos ? std::string("kaputt: {}") : std::string(t);
  });
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "kaputt: catalog.log.damaged-0");
}

// set_immutable: a file or folder made immutable (root only; false when it
// can't be).
bool set_immutable(const fs::path& p, bool on) {
  if (::geteuid() != 0) return false;
  const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

// A folder that refuses writes: made immutable for root (who may write
// anywhere else), else without write permission. Files in it can still be
// written, as on a share whose folder turned read-only; no file can be
// made, renamed or removed there.
struct LockedFolder {
  fs::path at;
  bool locked = false;
  explicit LockedFolder(fs::path folder) : at(std::move(folder)) {}
  bool lock(bool on) {
    if (::geteuid() != 0) {
      fs::permissions(at, on ? fs::perms::owner_read | fs::perms::owner_exec : fs::perms::owner_all);
      locked = on;
      return true;
    }
    const bool done = set_immutable(at, on);
    if (done) locked = on;
    return done;
  }
  ~LockedFolder() {
    if (locked) (void)lock(false);
  }
};

// A folder or a link that loops in the place of the library's snapshot or
// log, or of the temporary file a write makes beside them: every failure
// names the file and the folder and says what to do, where the system's
// reason alone ("File exists", "Is a directory") named neither.
TEST(LibraryStore, SomethingInThePlaceOfALibraryFileIsNamed) {
  enum class When { opening, compacting };
  const struct {
    const char* name;
    bool link;
    When when;
  } cases[] = {{"catalog.snap.tmp", false, When::compacting},
               {"catalog.log.tmp", false, When::compacting},
               {"catalog.snap", false, When::opening},
               {"catalog.log", false, When::opening},
               {"catalog.snap", true, When::opening},
               {"catalog.log", true, When::opening}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.link ? " a link that loops" : " a folder"));
    ScratchDir dir;
    const fs::path folder = dir / "L";
    make_library(folder, 2, c.when == When::opening);
    std::string error;
    auto put = [&] {
      fs::remove(folder / c.name);
      if (c.link) fs::create_symlink(c.name, folder / c.name);
      else fs::create_directories(folder / c.name / "x");
    };
    if (c.when == When::opening) {
      put();
      Session s;
      auto opened = s.open_library(folder, false);
      ASSERT_FALSE(opened);
      error = opened.error().message();
    } else {
      Session s;
      ASSERT_TRUE(s.open_library(folder, false));
      ASSERT_TRUE(s.execute("photo.rate", j(R"({"id":2,"rating":4})")));
      put();
      auto compacted = s.compact_library();
      ASSERT_FALSE(compacted);
      error = compacted.error().message();
    }
    const std::string said = std::string(c.name) + " in the library folder " + folder.string() +
                             (c.link ? " is a link that leads to no file" : " is a folder, where Kessimbra Veloro keeps");
    EXPECT_NE(error.find(said), std::string::npos) << error;
    EXPECT_NE(error.find(c.link ? "remove the link" : "move that folder out of the library folder"), std::string::npos)
        << error;
  }
}

TEST(LibraryStore, AFolderThatCannotBeWrittenIsNotOpened) {
  ScratchDir dir;
  const fs::path folder = dir / "L";
  make_library(folder, std::nullopt, true);
  LockedFolder locked(folder);
  if (!locked.lock(true)) GTEST_SKIP() << "the folder can't be made read-only here";
  const std::string why = refusal_error(*refuses_writes(folder)).message();
  EXPECT_EQ(why.rfind("The library folder can't be written to (", 0), 0u) << why;
  EXPECT_TRUE(why.ends_with("). Kessimbra Veloro keeps the library's changes in it: make it writable (or reconnect "
                            "its drive), or choose another library."));
  Session s;
  auto opened = s.open_library(folder, false);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), why);
  EXPECT_EQ(s.check_library(folder).error().message(), why);
}

// A library whose folder can't be made, because the folder above it can't
// be (a read-only home): the reason is that folder's, not that the library
// folder's parent is missing.
TEST(LibraryStore, AFolderThatCannotBeMadeSaysWhy) {
  ScratchDir dir;
  const fs::path home = dir / "home";
  fs::create_directories(home);
  LockedFolder locked(home);
  if (!locked.lock(true)) GTEST_SKIP() << "the folder can't be made read-only here";
  std::error_code why;
  fs::create_directories(home / "Pictures", why);
  ASSERT_TRUE(why) << "the locked folder took a new one";
  const fs::path folder = home / "Pictures" / "Kessimbra Veloro Library";
  Session s;
  auto opened = s.open_library(folder, true);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "can't open library " + folder.string() + ": " + os_message(why));
}

// A folder that turns read-only while the library is open: the next write
// that fails says so to the user, once; they work again once it can be
// written.
TEST(LibraryStore, AFolderThatTurnsReadOnlyIsToldOnce) {
  ScratchDir dir;
  const fs::path folder = dir / "L";
  Session s;
  ASSERT_TRUE(s.open_library(folder, true));
  (void)s.take_library_warnings();
  LockedFolder locked(folder);
  if (!locked.lock(true)) GTEST_SKIP() << "the folder can't be made read-only here";
  const std::string why = os_message(*refuses_writes(folder));
  ASSERT_TRUE(s.execute("photo.rate", j(R"({"id":1,"rating":4})")));  // the log itself takes it
  ASSERT_FALSE(s.compact_library());
  ASSERT_FALSE(s.compact_library());
  const auto warnings = s.take_library_warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "The library folder " + folder.string() + " can't be written to any more (" + why +
                             "), so the library can't be saved there completely. Make the folder writable again "
                             "(reconnect its drive, or fix its permissions): until then, changes that can't be "
                             "written are kept in memory and tried again.");
  ASSERT_TRUE(locked.lock(false));
  ASSERT_TRUE(s.compact_library());
  ASSERT_TRUE(s.close_library());
}

// A closing, asked when quitting and again by the shut-down, writes nothing
// more the second time when nothing changed in between; a change made
// between the two is in the log, and the next opening holds it. The
// closing snapshot of a log at the compaction's threshold (the compaction
// held while it grew) is written once.
TEST(LibraryStore, ClosingTwiceWritesNothingMore) {
  ScratchDir dir;
  const fs::path folder = dir / "L";
  {
    Session s;
    ASSERT_TRUE(s.open_library(folder, true));
    ASSERT_TRUE(s.execute("photo.rate", j(R"({"id":1,"rating":4})")));
    ASSERT_TRUE(s.close_library());
    const auto snap = read_file(folder / "catalog.snap"), log = read_file(folder / "catalog.log");
    ASSERT_TRUE(s.close_library());
    EXPECT_EQ(read_file(folder / "catalog.snap"), snap);
    EXPECT_EQ(read_file(folder / "catalog.log"), log);
    ASSERT_TRUE(s.execute("photo.rate", j(R"({"id":1,"rating":5})")));
    ASSERT_TRUE(s.close_library());
    EXPECT_EQ(read_file(folder / "catalog.snap"), snap);
    EXPECT_GT(read_file(folder / "catalog.log").size(), log.size());
    EXPECT_EQ(lib_of(s).journal.stats().snapshots, 0u);
  }
  Session s;
  ASSERT_TRUE(s.open_library(folder, false));
  EXPECT_EQ(rating_of(s, 1), 5);
  ASSERT_TRUE(grow_log_past_threshold(s));
  ASSERT_TRUE(s.close_library());
  EXPECT_EQ(lib_of(s).journal.stats().snapshots, 1u);
  ASSERT_TRUE(s.close_library());
  EXPECT_EQ(lib_of(s).journal.stats().snapshots, 1u);
  EXPECT_EQ(lib_of(s).journal.ops_since_snapshot(), 0u);
}

// The library's log moved over by another program (a sync tool, a backup
// restored): no edit after it is acknowledged, none goes into the other
// file; the user saves the library as it is now (every change in memory,
// the other file kept) and goes on. Killed at any moment after that, the
// library reopens with every acknowledged edit.
TEST(LibraryStore, ALogReplacedUnderneathIsRefusedUntilSavedAsItIs) {
  ScratchDir dir;
  const fs::path folder = dir / "L";
  {
    Session s;
    ASSERT_TRUE(s.open_library(folder, true));
    ASSERT_TRUE(s.execute("photo.rate", j(R"({"id":1,"rating":1})")));
    fs::copy_file(folder / "catalog.log", dir / "backup.log");  // a backup of the log, after one edit
    ASSERT_TRUE(s.execute("photo.rate", j(R"({"id":2,"rating":2})")));
    fs::rename(dir / "backup.log", folder / "catalog.log");
    const std::string backup = read_file(folder / "catalog.log");
    for (std::uint64_t id : {3, 4}) {
      auto refused = s.execute("photo.rate", j(R"({"id":)" + std::to_string(id) + R"(,"rating":3})"));
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message(), replaced_message("catalog.log was replaced by another file"));
    }
    EXPECT_EQ(s.library_replaced(), "catalog.log was replaced by another file");
    EXPECT_EQ(read_file(folder / "catalog.log"), backup);  // nothing went into the other file
    ASSERT_TRUE(s.unsaved());
    auto kept = s.save_library_as_is();
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(*kept, std::vector<std::string>{"catalog.log.replaced-2"});
    EXPECT_EQ(read_file(folder / "catalog.log.replaced-2"), backup);
    EXPECT_FALSE(s.library_replaced());
    EXPECT_FALSE(s.unsaved());
    ASSERT_TRUE(s.execute("photo.rate", j(R"({"id":5,"rating":5})")));
  }
  Session back;
  ASSERT_TRUE(back.open_library(folder, false));
  for (std::uint64_t id : {1, 2, 3, 4, 5}) EXPECT_EQ(rating_of(back, id), id == 5 ? 5 : std::min<std::uint64_t>(id, 3)) << id;
}

TEST(LibraryStore, AfterALogReplacedUnderneathAKillLosesNoAcknowledgedEdit) {
  // The editors: each opens its round's library, puts another file in place
  // of its log and edits on; the request names the round's folder.
  base::testing::ForkServer editors([](const std::string& request, int fd) {
    const fs::path folder = request;
    Session s;
    if (!s.open_library(folder, false)) ::_exit(2);
    fs::rename(folder.parent_path() / "other.log", folder / "catalog.log");
    // Edits are acknowledged (the number written) only once saved.
    bool saved = false;
    for (std::uint32_t k = 1;; ++k) {
      auto r = s.execute("photo.rate", j(R"({"id":)" + std::to_string(1 + k % 24) + R"(,"rating":)" +
                                         std::to_string(k % 6) + "}"));
      if (r) {
        if (!saved) ::_exit(3);  // acknowledged while the log was another's
        if (::write(fd, &k, sizeof k) != sizeof k) ::_exit(4);
      } else if (!saved) {
        if (!s.save_library_as_is()) ::_exit(5);
        saved = true;
      } else {
        ::_exit(6);
      }
    }
  });
  ScratchDir dir;
  std::mt19937 rng(20261003);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const fs::path folder = dir / ("L" + std::to_string(round));
    make_library(folder, std::nullopt, true);
    // Another file than the library's own log (the same bytes put back
    // would be no replacement).
    write_file(dir / "other.log", read_file(folder / "catalog.log") + "\n");
    const auto child = editors.start(folder.string());
    std::uint32_t last = 0, k = 0;
    const int before_kill = static_cast<int>(rng() % 40);
    for (int i = 0; i < before_kill && ::read(child.fd, &k, sizeof k) == sizeof k; ++i) last = k;
    ::kill(child.pid, SIGKILL);
    const int status = editors.wait(child.pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the editor ended with " << WEXITSTATUS(status);
    while (::read(child.fd, &k, sizeof k) == sizeof k) last = k;
    ::close(child.fd);
    Session back;
    ASSERT_TRUE(back.open_library(folder, false));
    // Every acknowledged edit is there (the newest edit of each photo wins;
    // one more may be there, in flight when the kill came).
    for (std::uint32_t e = last > 24 ? last - 23 : 1; e <= last; ++e) {
      const std::uint8_t r = rating_of(back, 1 + e % 24);
      EXPECT_TRUE(r == e % 6 || r == (e + 24) % 6) << "edit " << e << " of " << last;
    }
  }
}


// Once the library's files were replaced underneath the session, the
// session's catalog is written at once beside them (and again after every
// refused change), and every change the library's files lack is counted.
// Answered, the copy goes; left unanswered (the session stopped), the next
// opening offers it: taken, it becomes the library (the files on disk kept
// beside it); declined, it goes and the library stays as it is.
TEST(LibraryStore, AReplacedLogKeepsTheSessionsCatalogBesideIt) {
  enum class Then { saved, quit, reopened_and_taken, reopened_and_declined };
  for (Then then : {Then::saved, Then::quit, Then::reopened_and_taken, Then::reopened_and_declined}) {
    SCOPED_TRACE(static_cast<int>(then));
    ScratchDir dir;
    const fs::path folder = dir / "L";
    std::string copy, other;
    std::uint8_t first_rating = 0;
    {
      Session s;
      ASSERT_TRUE(s.open_library(folder, true));
      first_rating = rating_of(s, 1);
      ASSERT_NE(first_rating, 2);
      fs::copy_file(folder / "catalog.log", dir / "other.log");
      for (std::uint64_t id : {1, 2, 3}) ASSERT_TRUE(s.execute("photo.rate", j(R"({"id":)" + std::to_string(id) + R"(,"rating":2})")));
      const std::uint64_t seq = lib_of(s).journal.seq();
      fs::rename(dir / "other.log", folder / "catalog.log");
      other = read_file(folder / "catalog.log");
      ASSERT_FALSE(s.execute("photo.rate", j(R"({"id":4,"rating":4})")));
      // Kept at once, with the refused change.
      ASSERT_TRUE(lib_of(s).session_copy);
      copy = *lib_of(s).session_copy;
      EXPECT_EQ(copy, "catalog.snap.unsaved-" + std::to_string(seq));
      auto kept = catalog::journal::read_snap_file(read_file(folder / copy));
      ASSERT_TRUE(kept) << kept.error().message();
      EXPECT_EQ(kept->seq, seq + 1);
      EXPECT_EQ(kept->catalog.photos.at(PhotoId{4})->rating, 4);
      // Every change the library's files lack: three logged, one refused.
      ASSERT_TRUE(s.unsaved());
      EXPECT_EQ(s.unsaved()->first, 4u);
      ASSERT_FALSE(s.execute("photo.rate", j(R"({"id":5,"rating":5})")));
      EXPECT_EQ(s.unsaved()->first, 5u);
      EXPECT_EQ(lib_of(s).session_copy, copy);
      kept = catalog::journal::read_snap_file(read_file(folder / copy));
      ASSERT_TRUE(kept);
      EXPECT_EQ(kept->catalog.photos.at(PhotoId{5})->rating, 5);
      if (then == Then::saved) {
        ASSERT_TRUE(s.save_library_as_is());
        EXPECT_FALSE(fs::exists(folder / copy));
        EXPECT_FALSE(lib_of(s).session_copy);
        continue;
      }
      if (then == Then::quit) {
        s.quit_library_unsaved();
        EXPECT_FALSE(fs::exists(folder / copy));
        continue;
      }
    }
    // The session stopped before its user chose.
    ASSERT_TRUE(fs::exists(folder / copy));
    {
    Session next;
    ASSERT_TRUE(next.open_library(folder, false));
    EXPECT_EQ(next.kept_session_copy(), copy);
    if (then == Then::reopened_and_declined) {
      next.keep_library_as_is();
      EXPECT_FALSE(next.kept_session_copy());
      EXPECT_FALSE(fs::exists(folder / copy));
      EXPECT_EQ(rating_of(next, 1), first_rating);
      continue;
    }
    ASSERT_TRUE(next.open_kept_copy());
    EXPECT_FALSE(next.kept_session_copy());
    EXPECT_FALSE(fs::exists(folder / copy));
    for (std::uint64_t id : {1, 2, 3, 4, 5}) EXPECT_EQ(rating_of(next, id), id < 4 ? 2 : id) << id;
    // The files it replaced are kept beside it, and the numbers go on from
    // the copy's.
    EXPECT_EQ(read_file(folder / "catalog.log.replaced-0"), other);
    EXPECT_TRUE(fs::exists(folder / "catalog.snap.replaced-0"));
    EXPECT_EQ(lib_of(next).journal.seq(), 5u);
    // And the library stays so.
    ASSERT_TRUE(next.execute("photo.rate", j(R"({"id":6,"rating":1})")));
    ASSERT_TRUE(next.close_library());
    }
    Session last;
    ASSERT_TRUE(last.open_library(folder, false));
    EXPECT_EQ(rating_of(last, 5), 5);
    EXPECT_EQ(rating_of(last, 6), 1);
    EXPECT_FALSE(last.kept_session_copy());
  }
}

// Two sessions stopped after their library's files were replaced, the
// second while the first one's copy was still offered: opening the copy
// keeps both sessions' changes, the later one's where both changed a
// photo, and removes both copies.
TEST(LibraryStore, TwoSessionsCopiesAreMergedNewestFirst) {
  ScratchDir dir;
  const fs::path folder = dir / "L";
  // Ratings other than the demo's: the first session's, then the second's.
  int first[4] = {}, second[4] = {};
  {
    Session s;
    ASSERT_TRUE(s.open_library(folder, true));
    for (std::uint64_t id = 1; id <= 3; ++id) {
      first[id] = rating_of(s, id) % 5 + 1;
      second[id] = first[id] % 5 + 1;
      if (second[id] == rating_of(s, id)) second[id] = second[id] % 5 + 1;
    }
  }
  auto stopped_after_a_touch = [&](const std::vector<std::pair<std::uint64_t, int>>& ratings) {
    Session s;
    ASSERT_TRUE(s.open_library(folder, false));
    const std::string before = read_file(folder / "catalog.log");
    for (const auto& [id, stars] : ratings)
      ASSERT_TRUE(s.execute("photo.rate", j(R"({"id":)" + std::to_string(id) + R"(,"rating":)" + std::to_string(stars) + "}")));
    // An older log put back in place; the session stops before its user
    // chose (the copy is kept).
    std::ofstream(folder / "catalog.log", std::ios::binary | std::ios::trunc) << before;
    s.check_library_files(true);
    ASSERT_TRUE(s.library_replaced());
    ASSERT_TRUE(lib_of(s).session_copy);
  };
  stopped_after_a_touch({{1, first[1]}, {2, first[2]}});
  // The copies are told apart by when they were written.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stopped_after_a_touch({{2, second[2]}, {3, second[3]}});
  {
    Session s;
    ASSERT_TRUE(s.open_library(folder, false));
    ASSERT_TRUE(s.kept_session_copy());
    EXPECT_EQ(lib_of(s).kept_others.size(), 1u);
    ASSERT_TRUE(s.open_kept_copy());
    EXPECT_EQ(rating_of(s, 1), first[1]);   // the first session's alone
    EXPECT_EQ(rating_of(s, 2), second[2]);  // both: the later one's
    EXPECT_EQ(rating_of(s, 3), second[3]);  // the second session's alone
    for (const auto& e : fs::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      EXPECT_FALSE(name.starts_with("catalog.snap.unsaved-") && !name.ends_with(".old")) << name;
    }
    ASSERT_TRUE(s.close_library());
  }
  Session again;
  ASSERT_TRUE(again.open_library(folder, false));
  EXPECT_FALSE(again.kept_session_copy());
  EXPECT_EQ(rating_of(again, 1), first[1]);
  EXPECT_EQ(rating_of(again, 3), second[3]);
}

// A session keeps a keyword on photo 5, an exposure on photo 6 and a new
// album in its copy; the next one, while the copy is offered, gives photo
// 5 a title and photo 6 a contrast and Black & White (the V key's
// command), and makes an album of its own. Opening the copy keeps every
// one of those values, the two albums apart, and counts the values made
// under the offer.
TEST(LibraryStore, OpeningACopyKeepsEveryValueOfBothSessions) {
  ScratchDir dir;
  const fs::path folder = dir / "L";
  make_library(folder, std::nullopt, true);
  auto on = [](Session& s, std::uint64_t id) { s.selection = view::Selection::single(PhotoId{id}); };
  {
    Session s;
    ASSERT_TRUE(s.open_library(folder, false));
    const std::string before = read_file(folder / "catalog.log");
    ASSERT_TRUE(s.execute("photo.setMeta", j(R"({"ids":[5],"addKeywords":["S1KW"]})")));
    on(s, 6);
    ASSERT_TRUE(s.execute("develop.set", j(R"({"control":"light.exposure","value":1.25})")));
    ASSERT_TRUE(s.execute("album.create", j(R"({"name":"S1 album"})")));
    std::ofstream(folder / "catalog.log", std::ios::binary | std::ios::trunc) << before;
    s.check_library_files(true);
    ASSERT_TRUE(lib_of(s).session_copy);
  }
  std::size_t albums = 0;
  {
    Session s;
    ASSERT_TRUE(s.open_library(folder, false));
    ASSERT_TRUE(s.kept_session_copy());
    albums = s.catalog.albums().size();
    ASSERT_TRUE(s.execute("photo.setMeta", j(R"({"ids":[5],"title":"S2 title"})")));
    on(s, 6);
    ASSERT_TRUE(s.execute("develop.set", j(R"({"control":"light.contrast","value":30})")));
    ASSERT_TRUE(s.execute("develop.treatment", j("{}")));
    ASSERT_TRUE(s.execute("album.create", j(R"({"name":"S2 album"})")));
    ASSERT_TRUE(s.open_kept_copy());
    const auto* five = s.catalog.photo(PhotoId{5});
    const auto* six = s.catalog.photo(PhotoId{6});
    ASSERT_TRUE(five && six);
    EXPECT_NE(std::find(five->meta.keywords.begin(), five->meta.keywords.end(), "S1KW"), five->meta.keywords.end());
    EXPECT_EQ(five->meta.title, "S2 title");
    EXPECT_EQ(six->develop->light.exposure, 1.25);
    EXPECT_EQ(six->develop->light.contrast, 30);
    EXPECT_EQ(six->develop->treatment, develop::settings::Treatment::Bw);
    std::set<std::string> names;
    for (const auto& [id, a] : s.catalog.albums()) names.insert(a.name);
    EXPECT_EQ(s.catalog.albums().size(), albums + 2);
    EXPECT_TRUE(names.contains("S1 album"));
    EXPECT_TRUE(names.contains("S2 album"));
    // The title, the contrast, the treatment and the album: four values.
    EXPECT_EQ(lib_of(s).kept_copy_merge.second, 4u);
    ASSERT_TRUE(s.close_library());
  }
  Session again;
  ASSERT_TRUE(again.open_library(folder, false));
  EXPECT_EQ(again.catalog.photo(PhotoId{6})->develop->light.exposure, 1.25);
  EXPECT_EQ(again.catalog.albums().size(), albums + 2);
}

// A copy is merged from the library's files as they stood when it was
// written (its base): what a later session logged into the library since
// is kept over the copy's older values, the copy's own changes are kept
// where the library did not change them, and a copy numbered below the
// library still holds them. A snapshot written since (a session that
// closed, a compaction) carries what the library changed after the base
// into the copy's base, so those changes still win. Without its base (a
// copy of an earlier build) the copy is merged as it is against the
// library as it opens.
TEST(LibraryStore, ACopyIsMergedFromTheFilesItWasWrittenBeside) {
  // compacted: the first photo rated, a snapshot, the others rated, closed.
  enum class Later { killed, closed, compacted };
  const struct {
    const char* what;
    std::vector<std::uint64_t> later_photos;  // rated by the later session
    Later later;
    bool base_kept;
    bool later_kept;  // the later session's value of photo 1 survives
  } cases[] = {
      {"later session's logged change survives opening an older copy", {1}, Later::killed, true, true},
      {"copy's own changes kept, the library numbered past the copy", {1, 3, 4, 5, 6}, Later::killed, true, true},
      {"base unknown keeps today's merge", {1}, Later::killed, false, false},
      {"a later session that closed normally (snapshot written) keeps its changes over an older copy", {1},
       Later::closed, true, true},
      {"changes logged after a snapshot and closed into another are kept too", {1, 3, 4}, Later::compacted, true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const fs::path folder = dir / "L";
    std::map<std::uint64_t, int> mine, later;  // the copy's, the later session's
    {
      Session s;
      ASSERT_TRUE(s.open_library(folder, true));
      for (std::uint64_t id = 1; id <= 6; ++id) {
        mine[id] = rating_of(s, id) % 5 + 1;
        later[id] = mine[id] % 5 + 1;
        if (later[id] == rating_of(s, id)) later[id] = later[id] % 5 + 1;
      }
      ASSERT_TRUE(s.close_library());
    }
    std::string copy;
    {
      Session s;
      ASSERT_TRUE(s.open_library(folder, false));
      const std::string before = read_file(folder / "catalog.log");
      for (std::uint64_t id : {1, 2}) {
        ASSERT_TRUE(s.execute("photo.rate", j(R"({"id":)" + std::to_string(id) + R"(,"rating":)" + std::to_string(mine[id]) + "}")));
      }
      std::ofstream(folder / "catalog.log", std::ios::binary | std::ios::trunc) << before;
      s.check_library_files(true);
      ASSERT_TRUE(lib_of(s).session_copy);
      copy = *lib_of(s).session_copy;
      ASSERT_TRUE(fs::exists(folder / copy_base_name(copy)));
    }
    {
      // The next session leaves the offer unanswered and logs changes of
      // its own into the library.
      Session s;
      ASSERT_TRUE(s.open_library(folder, false));
      ASSERT_EQ(s.kept_session_copy(), copy);
      for (std::uint64_t id : c.later_photos) {
        ASSERT_TRUE(s.execute("photo.rate", j(R"({"id":)" + std::to_string(id) + R"(,"rating":)" + std::to_string(later[id]) + "}")));
        if (c.later == Later::compacted && id == c.later_photos.front()) {
          ASSERT_TRUE(s.compact_library());
        }
      }
      if (c.later != Later::killed) {
        ASSERT_TRUE(s.close_library());
      }
    }
    if (!c.base_kept) fs::remove(folder / copy_base_name(copy));
    Session s;
    ASSERT_TRUE(s.open_library(folder, false));
    ASSERT_EQ(s.kept_session_copy(), copy);
    ASSERT_TRUE(s.open_kept_copy());
    EXPECT_EQ(rating_of(s, 1), c.later_kept ? later[1] : mine[1]);
    EXPECT_EQ(rating_of(s, 2), mine[2]);
    for (std::uint64_t id : c.later_photos) {
      if (id > 2) {
        EXPECT_EQ(rating_of(s, id), later[id]) << id;
      }
    }
    EXPECT_EQ(lib_of(s).kept_copy_later, c.later_kept ? c.later_photos.size() : 0u);
    EXPECT_FALSE(fs::exists(folder / copy));
    EXPECT_FALSE(fs::exists(folder / copy_base_name(copy)));
  }
}

// Another program touching the library's files while nobody edits (backup,
// sync and restore tools): the watch wakes the window, which finds the
// touch without an edit, stops writing and keeps the session's catalog
// beside the files at once, so that a kill loses nothing. A close that is
// the first to find it (a logout) keeps the catalog too. The same bytes
// put back under either name (a sync tool delivering the file again) are
// no touch at all.
TEST(LibraryStore, FilesTouchedWhileIdleAreFoundWithoutAnEdit) {
  struct Touch {
    std::string name;
    std::function<void(const fs::path& folder, const fs::path& aside)> apply;
    bool replaced = true;
  };
  // in_place: `from` copied over `name` into the same file, as cp, rsync
  // --inplace and cp -a of a backup folder do.
  auto in_place = [](const fs::path& from, const fs::path& to) {
    const std::string bytes = read_file(from);
    std::ofstream(to, std::ios::binary | std::ios::trunc) << bytes;
  };
  auto moved_over = [](const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to.string() + ".sync", fs::copy_options::overwrite_existing);
    fs::rename(to.string() + ".sync", to);
  };
  const Touch touches[] = {
      {"an older log copied in place", [&](const fs::path& f, const fs::path& a) { in_place(a / "catalog.log", f / "catalog.log"); }},
      {"an older snapshot copied in place",
       [&](const fs::path& f, const fs::path& a) { in_place(a / "catalog.snap", f / "catalog.snap"); }},
      {"a backup of both copied in place",
       [&](const fs::path& f, const fs::path& a) {
         in_place(a / "catalog.snap", f / "catalog.snap");
         in_place(a / "catalog.log", f / "catalog.log");
       }},
      {"an older log moved over it", [&](const fs::path& f, const fs::path& a) { moved_over(a / "catalog.log", f / "catalog.log"); }},
      {"an older snapshot moved over it",
       [&](const fs::path& f, const fs::path& a) { moved_over(a / "catalog.snap", f / "catalog.snap"); }},
      {"the log cut to nothing", [](const fs::path& f, const fs::path&) { fs::resize_file(f / "catalog.log", 0); }},
      {"the log cut in half",
       [](const fs::path& f, const fs::path&) { fs::resize_file(f / "catalog.log", fs::file_size(f / "catalog.log") / 2); }},
      {"the same log delivered again", [&](const fs::path& f, const fs::path&) { moved_over(f / "catalog.log", f / "catalog.log"); },
       false},
      {"the same snapshot delivered again",
       [&](const fs::path& f, const fs::path&) { moved_over(f / "catalog.snap", f / "catalog.snap"); }, false},
  };
  for (const bool closed_first : {false, true}) {
    for (const Touch& touch : touches) {
      SCOPED_TRACE(touch.name + (closed_first ? ", then closed" : ", then idle"));
      ScratchDir dir;
      const fs::path folder = dir / "L", aside = dir / "aside";
      fs::create_directories(aside);
      Session s;
      std::mutex m;
      std::condition_variable cv;
      int wakes = 0;
      s.wake_window = [&] {
        std::lock_guard lock(m);
        ++wakes;
        cv.notify_all();
      };
      ASSERT_TRUE(s.open_library(folder, true));
      s.check_library_files(true);  // the watch starts with the window's first check
      ASSERT_TRUE(s.execute("photo.rate", j(R"({"id":1,"rating":1})")));
      fs::copy_file(folder / "catalog.log", aside / "catalog.log");
      fs::copy_file(folder / "catalog.snap", aside / "catalog.snap");
      ASSERT_TRUE(s.compact_library());  // the snapshot and the log go on from the backup's
      for (std::uint64_t id : {2, 3, 4}) ASSERT_TRUE(s.execute("photo.rate", j(R"({"id":)" + std::to_string(id) + R"(,"rating":4})")));
      touch.apply(folder, aside);
      if (closed_first) {
        EXPECT_EQ(s.close_library().has_value(), !touch.replaced);
      } else if (!touch.replaced) {
        s.check_library_files(true);  // as a frame that the watch woke does
      } else {
        // The watch wakes the window (also to note what the log holds) and
        // the frame it wakes finds the touch; the copy's write wakes it
        // again once the copy is whole.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int seen = 0;
        while (!lib_of(s).session_copy && std::chrono::steady_clock::now() < until) {
          {
            std::unique_lock lock(m);
            cv.wait_until(lock, until, [&] { return wakes > seen; });
            seen = wakes;
          }
          s.persist_if_dirty();  // the frame it woke
        }
      }
      if (!touch.replaced) {
        EXPECT_FALSE(s.library_replaced());
        if (!closed_first) {
          ASSERT_TRUE(s.execute("photo.rate", j(R"({"id":5,"rating":5})")));
          ASSERT_TRUE(s.close_library());
        }
        s = Session();  // lets the lock go
        Session back;
        ASSERT_TRUE(back.open_library(folder, false));
        for (std::uint64_t id : {2, 3, 4}) EXPECT_EQ(rating_of(back, id), 4) << id;
        if (!closed_first) {
          EXPECT_EQ(rating_of(back, 5), 5);
        }
        continue;
      }
      ASSERT_TRUE(s.library_replaced());
      // Kept, with every change.
      ASSERT_TRUE(lib_of(s).session_copy);
      auto kept = catalog::journal::read_snap_file(read_file(folder / *lib_of(s).session_copy));
      ASSERT_TRUE(kept) << kept.error().message();
      EXPECT_EQ(kept->catalog.photos.at(PhotoId{1})->rating, 1);
      for (std::uint64_t id : {2, 3, 4}) EXPECT_EQ(kept->catalog.photos.at(PhotoId{id})->rating, 4) << id;
      ASSERT_TRUE(s.unsaved());
    }
  }
}

// In a window, the session's copy of the catalog is written off the
// window's thread: the check that finds the touch, or the edit refused,
// returns while the copy's write is held back, and the frames go on; the
// copy is not named (library.info, the quit prompt) nor on disk before it
// is whole, edits made meanwhile go into no replaced file, and the close
// waits for the copy that holds them.
TEST(LibraryStore, TheSessionsCopyIsWrittenOffTheWindowsThread) {
  for (const bool by_edit : {false, true}) {
    SCOPED_TRACE(by_edit ? "found by an edit" : "found by the window's check");
    ScratchDir dir;
    const fs::path folder = dir / "L";
    Session s;
    std::atomic<int> wakes{0};
    s.wake_window = [&] { ++wakes; };
    ASSERT_TRUE(s.open_library(folder, true));
    s.check_library_files(true);
    const std::string older = read_file(folder / "catalog.log");
    ASSERT_TRUE(s.execute("photo.rate", j(R"({"id":1,"rating":1})")));
    // The copy's write waits until it is released (at most a few seconds,
    // so that a write on this thread would end too).
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    std::atomic<int> writes{0};
    // A copy found without its base (killed between the two) would be
    // taken for one the library holds already: the base comes first.
    std::atomic<bool> base_first{true};
    lib_of(s).write_copy = [&](const fs::path& target, const catalog::ContentFn& content) {
      if (!fs::exists(target.parent_path() / copy_base_name(target.filename().string()))) base_first = false;
      {
        std::unique_lock lock(m);
        ++writes;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(5), [&] { return released; });
      }
      return catalog::safe_file::write_atomic_with(target, content);
    };
    auto copies = [&] {
      std::vector<std::string> out;
      for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("catalog.snap.unsaved-")) out.push_back(name);
      }
      return out;
    };
    auto session_copy_info = [&]() -> json::Value {
      auto info = s.execute("library.info", j("{}"));
      return info && info->find("sessionCopy") ? *info->find("sessionCopy") : json::Value("none");
    };
    write_file(folder / "catalog.log.sync", older);
    fs::rename(folder / "catalog.log.sync", folder / "catalog.log");
    if (by_edit) {
      ASSERT_FALSE(s.execute("photo.rate", j(R"({"id":2,"rating":3})")));
    } else {
      s.check_library_files(true);
    }
    ASSERT_TRUE(s.library_replaced());
    bool held;
    {
      std::lock_guard lock(m);
      held = !released;
    }
    EXPECT_TRUE(held) << "the copy was written on the window's thread";
    EXPECT_FALSE(lib_of(s).session_copy);
    EXPECT_TRUE(session_copy_info().is_null());
    EXPECT_TRUE(copies().empty());
    // The copy's thread may not have begun yet: wait until it holds in its
    // write.
    {
      std::unique_lock lock(m);
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return writes.load() > 0; });
    }
    ASSERT_EQ(writes.load(), 1);
    // Meanwhile: frames, and an edit that is kept in memory only.
    s.persist_if_dirty();
    ASSERT_FALSE(s.execute("photo.rate", j(R"({"id":3,"rating":5})")));
    s.persist_if_dirty();
    EXPECT_EQ(read_file(folder / "catalog.log"), older);
    EXPECT_EQ(writes.load(), 1);
    EXPECT_FALSE(lib_of(s).session_copy);
    {
      std::lock_guard lock(m);
      released = true;
    }
    cv.notify_all();
    // Whole, it is told in the frame its write wakes.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!lib_of(s).session_copy && std::chrono::steady_clock::now() < until) {
      if (wakes.exchange(0) == 0) std::this_thread::yield();
      s.persist_if_dirty();
    }
    ASSERT_TRUE(lib_of(s).session_copy);
    const std::string copy = *lib_of(s).session_copy;
    EXPECT_TRUE(base_first.load()) << "the copy was written before its base";
    EXPECT_EQ(session_copy_info(), json::Value(copy));
    EXPECT_EQ(copies(), std::vector<std::string>{copy});
    auto kept = catalog::journal::read_snap_file(read_file(folder / copy));
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(kept->catalog.photos.at(PhotoId{1})->rating, 1);
    if (by_edit) {
      EXPECT_EQ(kept->catalog.photos.at(PhotoId{2})->rating, 3);
    }
    // The close (quitting, or a signal) writes what came since, or waits
    // for its write.
    EXPECT_FALSE(s.close_library());
    EXPECT_EQ(lib_of(s).session_copy, copy);
    kept = catalog::journal::read_snap_file(read_file(folder / copy));
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(kept->catalog.photos.at(PhotoId{3})->rating, 5);
    EXPECT_EQ(read_file(folder / "catalog.log"), older);
  }
}

// ---- what the library's files lack

// OwnLogs: the libraries' own logs kept in a folder of the test's for as
// long as it lives (none before and after).
struct OwnLogs {
  ScratchDir dir;
  engine::testing::OwnLogsIn in{dir.path()};
};

// their_log: the log of another library (in `dir`), after a rating, copied
// to `to`.
void their_log(const fs::path& dir, const fs::path& to) {
  Session other;
  ASSERT_TRUE(other.open_library(dir / "theirs", true));
  ASSERT_TRUE(other.execute("photo.rate", j(R"({"id":1,"rating":5})")));
  fs::copy_file(dir / "theirs" / "catalog.log", to);
}

// edit_k: the k-th edit of a round, acknowledged; edit_k_kept: the same
// edit while the library's log is another program's, answered as kept in
// memory.
std::expected<json::Value, EngineError> run_edit_k(Session& s, int k) { return engine::testing::library_edit(s, k); }
void edit_k(Session& s, int k) { ASSERT_TRUE(run_edit_k(s, k)); }
void edit_k_kept(Session& s, int k) {
  auto r = run_edit_k(s, k);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), replaced_message("catalog.log was replaced by another file"));
}

std::vector<std::string> values_of(const Session& s) { return engine::testing::library_values(s); }

// offered_from_own_records: the next opening of the library in `folder`
// offers a copy made from the library's own records, says nothing of
// putting a log back, and the copy opened holds `want` with nothing told
// as changed after it; taken, it is not offered again. With
// `older_snapshot`, what it says of a log set aside names the older
// snapshot that log no longer followed.
void offered_from_own_records(const fs::path& folder, const std::vector<std::string>& want,
                              bool older_snapshot = false) {
  {
    Session s;
    ASSERT_TRUE(s.open_library(folder, false));
    ASSERT_TRUE(s.kept_session_copy());
    EXPECT_TRUE(lib_of(s).kept_copy_from_own_log);
    for (const auto& w : s.take_library_warnings()) {
      EXPECT_EQ(w.find("put it back"), std::string::npos) << w;
      if (older_snapshot && w.find("catalog.log") != std::string::npos) {
        EXPECT_TRUE(w.starts_with("The library's snapshot (catalog.snap) is older than the one Kessimbra Veloro wrote "
                                  "last: another program put an older copy in its place."))
            << w;
      }
    }
    ASSERT_TRUE(s.open_kept_copy());
    EXPECT_EQ(values_of(s), want);
    EXPECT_EQ(lib_of(s).kept_copy_later, 0u) << "values told as changed after the copy";
    ASSERT_TRUE(s.close_library());
  }
  Session again;
  ASSERT_TRUE(again.open_library(folder, false));
  EXPECT_FALSE(again.kept_session_copy());
  EXPECT_EQ(values_of(again), want);
}

// A backup put back file by file (a restore or a sync of a large snapshot
// spreads them) while the library is open: the touch is found when the
// snapshot lands, before the backup's log follows it. The session's copy
// goes from what the program last wrote, never from the files half
// restored: opened after a kill or a close, no value the copy holds is
// taken back to the backup's, and nothing is told as changed after it.
TEST(LibraryStore, ARestoreThatLandsFileByFileTakesNoValueBackToTheBackups) {
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed (SIGTERM)" : "killed");
    ScratchDir dir;
    const fs::path folder = dir / "L", backup = dir / "backup";
    std::vector<std::string> want;
    {
      Session s;
      ASSERT_TRUE(s.open_library(folder, true));
      for (int k = 0; k < 20; ++k) edit_k(s, k);
      fs::create_directories(backup);
      for (const char* name : {"catalog.snap", "catalog.id", "catalog.log"}) fs::copy_file(folder / name, backup / name);
      // A snapshot of the program's own since, which the backup's is not.
      ASSERT_TRUE(s.compact_library());
      for (int k = 20; k < 50; ++k) edit_k(s, k);
      want = values_of(s);
      for (const char* name : {"catalog.snap", "catalog.id", "catalog.log"}) {
        write_file(folder / name, read_file(backup / name));  // in place, as cp does
        s.check_library_files(true);                          // the window's look meanwhile
      }
      ASSERT_TRUE(s.library_replaced());
      ASSERT_TRUE(lib_of(s).session_copy);
      if (closed) {
        EXPECT_FALSE(s.close_library());
        EXPECT_TRUE(s.library_kept_aside());
      }
    }
    Session s;
    ASSERT_TRUE(s.open_library(folder, false));
    ASSERT_TRUE(s.kept_session_copy());
    ASSERT_TRUE(s.open_kept_copy());
    EXPECT_EQ(values_of(s), want);
    EXPECT_EQ(lib_of(s).kept_copy_later, 0u) << "values told as changed after the copy";
  }
}

// Another program empties, cuts or replaces the library's log and the
// program is killed before it kept the session's catalog beside the files
// (or the log is emptied while the program is closed): the library's own
// log holds every acknowledged change, and the next opening offers what
// the files lack as a kept copy, which holds them all. What the opening
// says of the log tells the truth and never asks to put a log back.
TEST(LibraryStore, WhatALogTouchTookIsOfferedFromTheLibrarysOwnLog) {
  const struct {
    const char* what;
    std::function<void(const fs::path& folder, const fs::path& aside)> touch;
  } touches[] = {
      {"emptied (truncate -s 0)", [](const fs::path& f, const fs::path&) { fs::resize_file(f / "catalog.log", 0); }},
      {"an older log copied in place",
       [](const fs::path& f, const fs::path& a) { write_file(f / "catalog.log", read_file(a / "catalog.log")); }},
      {"an older log moved over it",
       [](const fs::path& f, const fs::path& a) {
         fs::copy_file(a / "catalog.log", f / "catalog.log.sync");
         fs::rename(f / "catalog.log.sync", f / "catalog.log");
       }},
      {"cut in half",
       [](const fs::path& f, const fs::path&) { fs::resize_file(f / "catalog.log", fs::file_size(f / "catalog.log") / 2); }},
      {"cut inside its header", [](const fs::path& f, const fs::path&) { fs::resize_file(f / "catalog.log", 20); }},
      {"removed", [](const fs::path& f, const fs::path&) { fs::remove(f / "catalog.log"); }},
      {"another library's log copied in",
       [](const fs::path& f, const fs::path& a) { write_file(f / "catalog.log", read_file(a / "theirs.log")); }},
  };
  for (const bool while_closed : {false, true}) {
    for (const auto& t : touches) {
      SCOPED_TRACE(std::string(t.what) + (while_closed ? ", while the program is closed" : ", then killed"));
      OwnLogs own;
      ScratchDir dir;
      const fs::path folder = dir / "L", aside = dir / "aside";
      fs::create_directories(aside);
      their_log(dir.path(), aside / "theirs.log");
      std::vector<std::string> want;
      {
        Session s;
        ASSERT_TRUE(s.open_library(folder, true));
        for (int k = 0; k < 4; ++k) edit_k(s, k);
        fs::copy_file(folder / "catalog.log", aside / "catalog.log");
        for (int k = 4; k < 16; ++k) edit_k(s, k);
        want = values_of(s);
        // Killed at once: nothing found, nothing kept beside the files.
        if (!while_closed) t.touch(folder, aside);
      }
      if (while_closed) t.touch(folder, aside);
      offered_from_own_records(folder, want);
    }
  }
}

// older_log_moved_over: another program moves `older` (an older copy of
// the library's log) over it; the window finds it and the session's copy
// of its catalog is written.
void older_log_moved_over(Session& s, const fs::path& folder, const std::string& older) {
  write_file(folder / "catalog.log.sync", older);
  fs::rename(folder / "catalog.log.sync", folder / "catalog.log");
  s.check_library_files(true);
  ASSERT_TRUE(s.library_replaced());
  ASSERT_TRUE(lib_of(s).take_session_copy(true));
}

// Edits made while the window says that another program replaced the
// library's log (each answered "saved in memory only") go into the
// library's own log as they are made, as every other edit does: a kill
// before the session's copy beside the files holds them (a large library's
// copy takes seconds to write), or one during Save Library As It Is Now,
// loses none of them; the next opening offers them all.
TEST(LibraryStore, EditsMadeWhileTheLogIsAnotherProgramsAreInTheOwnLogAtOnce) {
  for (const bool saving : {false, true}) {
    SCOPED_TRACE(saving ? "killed while the library was being saved as it is now"
                        : "killed before the session's copy held the last edits");
    OwnLogs own;
    ScratchDir dir;
    const fs::path folder = dir / "L";
    std::vector<std::string> want;
    {
      Session s;
      s.wake_window = [] {};
      ASSERT_TRUE(s.open_library(folder, true));
      for (int k = 0; k < 4; ++k) edit_k(s, k);
      const std::string older = read_file(folder / "catalog.log");
      for (int k = 4; k < 9; ++k) edit_k(s, k);
      older_log_moved_over(s, folder, older);
      ASSERT_TRUE(lib_of(s).session_copy);
      // The copy is not written again before the kill comes.
      lib_of(s).write_copy = [](const fs::path&, const catalog::ContentFn&) -> catalog::IoResult<std::uint64_t> {
        return std::unexpected(catalog::IoError(catalog::IoError::Kind::other, "killed first"));
      };
      for (int k = 9; k < 14; ++k) edit_k_kept(s, k);
      want = values_of(s);
      if (saving) {
        // The snapshot of the save never stands (a kill leaves its
        // temporary file behind).
        fs::create_directory(folder / "catalog.snap.tmp");
        ASSERT_FALSE(s.save_library_as_is());
      }
    }
    if (saving) {
      fs::remove(folder / "catalog.snap.tmp");
      write_file(folder / "catalog.snap.tmp", "{\"format\":\"ombrevalis-catalog\"");
    }
    offered_from_own_records(folder, want);
  }
}

// Files at the names of kept copies that are no snapshot of the
// program's (another program's, an empty one, one with the dated name) and
// a copy of the user's damaged: cut short, older than the session's copy or
// touched last (cut in place by another program), or damaged inside and
// touched last. The opening names the others and offers the session's copy,
// or the copy damaged inside, whose failure to open offers the session's
// copy next; Open the Kept Copy removes only the copies it read; the others
// are left byte for byte.
TEST(LibraryStore, OnlyTheKeptCopiesTheProgramCanReadAreOfferedAndRemoved) {
  const std::string head = "{\"format\":\"ombrevalis-catalog\",\"version\":1,\"seq\":50,\"catalog\":{\"pho";
  const struct {
    const char* what;
    std::string copy;
    bool last;
  } rows[] = {
      {"cut short, older", head, false},
      {"cut short, touched last", head, true},
      {"damaged inside, touched last", head + "\x01\x02\"}}\n", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ScratchDir dir;
    const fs::path folder = dir / "L";
    std::vector<std::string> want;
    {
      Session s;
      ASSERT_TRUE(s.open_library(folder, true));
      for (int k = 0; k < 4; ++k) edit_k(s, k);
      const std::string older = read_file(folder / "catalog.log");
      for (int k = 4; k < 9; ++k) edit_k(s, k);
      older_log_moved_over(s, folder, older);
      edit_k_kept(s, 9);
      ASSERT_TRUE(lib_of(s).take_session_copy(true));
      want = values_of(s);
      // Killed here.
    }
    const std::map<std::string, std::string> theirs = {
        {"catalog.snap.unsaved-3", "another program's notes\n"},
        {"catalog.snap.unsaved-9.2", ""},
        {"catalog.snap.unsaved-12.20240101-101010", "{\"seq\":40}\n"},
        {"catalog.snap.unsaved-50", row.copy},
    };
    const auto now = fs::file_time_type::clock::now();
    for (const auto& [name, bytes] : theirs) {
      write_file(folder / name, bytes);
      const bool last = row.last && name == "catalog.snap.unsaved-50";
      fs::last_write_time(folder / name, last ? now + std::chrono::hours(1) : now - std::chrono::hours(1));
    }
    const bool cut = !row.copy.ends_with("}\n");
    Session s;
    ASSERT_TRUE(s.open_library(folder, false));
    auto kept = s.kept_session_copy();
    ASSERT_TRUE(kept);
    const auto warnings = s.take_library_warnings();
    const std::string count = cut ? "4" : "3";
    const auto named = std::find_if(warnings.begin(), warnings.end(), [&](const std::string& w) {
      return w.starts_with(count + " files in the library folder ");
    });
    ASSERT_NE(named, warnings.end());
    EXPECT_NE(named->find(cut ? "catalog.snap.unsaved-12.20240101-101010, catalog.snap.unsaved-3, catalog.snap.unsaved-50, …"
                              : "catalog.snap.unsaved-12.20240101-101010, catalog.snap.unsaved-3, catalog.snap.unsaved-9.2"),
              std::string::npos)
        << *named;
    if (!cut) {
      EXPECT_EQ(*kept, "catalog.snap.unsaved-50");
      const auto failed = s.open_kept_copy();
      ASSERT_FALSE(failed);
      EXPECT_TRUE(failed.error().message().starts_with("the kept copy catalog.snap.unsaved-50 can't be read"))
          << failed.error().message();
      kept = s.kept_session_copy();
      ASSERT_TRUE(kept) << "the session's copy is offered next";
    }
    EXPECT_FALSE(theirs.contains(*kept)) << *kept;
    ASSERT_TRUE(s.open_kept_copy());
    EXPECT_EQ(values_of(s), want);
    EXPECT_FALSE(fs::exists(folder / *kept));
    for (const auto& [name, bytes] : theirs) {
      ASSERT_TRUE(fs::exists(folder / name)) << name;
      EXPECT_EQ(read_file(folder / name), bytes) << name;
    }
  }
}

// Another program's files at the names a kept copy's base file and a
// retired copy ("….old") take, there before the session keeps its copy:
// the copy and its base go under names of their own, Open the Kept Copy
// takes every edit, and a copy retired at the next opening (one that holds
// nothing the library lacks) is kept under a name of its own too; every
// file of the other program is left byte for byte.
TEST(LibraryStore, AKeptCopyNeverWritesOverAnotherProgramsFileAtItsNames) {
  ScratchDir dir;
  const fs::path folder = dir / "L";
  std::map<std::string, std::string> theirs;
  for (int k = 0; k < 20; ++k) {
    for (const std::string& name : {"catalog.base.unsaved-" + std::to_string(k), "catalog.snap.unsaved-" + std::to_string(k) + ".old"})
      theirs[name] = "another program's " + name + "\n";
  }
  std::vector<std::string> want;
  {
    Session s;
    ASSERT_TRUE(s.open_library(folder, true));
    for (int k = 0; k < 4; ++k) edit_k(s, k);
    const std::string older = read_file(folder / "catalog.log");
    for (const auto& [name, bytes] : theirs) write_file(folder / name, bytes);
    for (int k = 4; k < 9; ++k) edit_k(s, k);
    older_log_moved_over(s, folder, older);
    edit_k_kept(s, 9);
    ASSERT_TRUE(lib_of(s).take_session_copy(true));
    want = values_of(s);
    // Killed here.
  }
  {
    Session s;
    ASSERT_TRUE(s.open_library(folder, false));
    ASSERT_TRUE(s.kept_session_copy());
    ASSERT_TRUE(s.open_kept_copy());
    EXPECT_EQ(values_of(s), want);
    ASSERT_TRUE(s.close_library());
  }
  // A copy of the program's that holds nothing the library lacks.
  fs::copy_file(folder / "catalog.snap", folder / "catalog.snap.unsaved-3");
  {
    Session s;
    ASSERT_TRUE(s.open_library(folder, false));
    EXPECT_FALSE(s.kept_session_copy());
    EXPECT_EQ(values_of(s), want);
  }
  EXPECT_FALSE(fs::exists(folder / "catalog.snap.unsaved-3"));
  EXPECT_TRUE(fs::exists(folder / "catalog.snap.unsaved-3.2.old"));
  for (const auto& [name, bytes] : theirs) {
    ASSERT_TRUE(fs::exists(folder / name)) << name;
    EXPECT_EQ(read_file(folder / name), bytes) << name;
  }
}

// SnapshotHold: holds the write of the library's snapshot done off the
// test's thread until it is let go (at most a few seconds, so that a write
// on the test's thread would end too).
class SnapshotHold final : public catalog::internal::FsHook {
 public:
  SnapshotHold() { catalog::internal::set_fs_hook(this); }
  ~SnapshotHold() override {
    let_go();
    catalog::internal::set_fs_hook(nullptr);
  }
  SnapshotHold(const SnapshotHold&) = delete;
  SnapshotHold& operator=(const SnapshotHold&) = delete;
  int before(catalog::internal::FsStep step, const fs::path& path) override {
    if (step != catalog::internal::FsStep::write || path.filename() != "catalog.snap.tmp" ||
        std::this_thread::get_id() == test_)
      return 0;
    std::unique_lock lock(m_);
    held_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return released_; });
    return 0;
  }
  // wait_held: the snapshot's write is waiting here.
  bool wait_held() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return held_; });
  }
  void let_go() {
    std::lock_guard lock(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::thread::id test_ = std::this_thread::get_id();
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false, released_ = false;
};

// Save Library As It Is Now and Open the Kept Copy write (and read) the
// library on a thread of their own: started, they answer at once while the
// work runs (held here in the snapshot's write), the window's thread
// writes nothing to the library meanwhile, and a change made then is kept
// for after; taken in, the library holds everything, the kept copy and the
// change made meanwhile with it.
TEST(LibraryStore, SavingAsItIsAndOpeningAKeptCopyRunOffTheWindowsThread) {
  OwnLogs own;
  ScratchDir dir;
  const fs::path folder = dir / "L";
  std::vector<std::string> want;
  for (const bool opening_copy : {false, true}) {
    SCOPED_TRACE(opening_copy ? "Open the Kept Copy" : "Save Library As It Is Now");
    {
      Session s;
      s.wake_window = [] {};
      ASSERT_TRUE(s.open_library(folder, !opening_copy));
      if (opening_copy) {
        ASSERT_TRUE(s.kept_session_copy());
      }
      for (int k = 0; k < 4; ++k) edit_k(s, opening_copy ? 10 + k : k);
      if (!opening_copy) {
        // Another program moves an older log over the library's.
        const std::string older = read_file(folder / "catalog.log");
        for (int k = 4; k < 8; ++k) edit_k(s, k);
        older_log_moved_over(s, folder, older);
        edit_k_kept(s, 8);
      }
      const std::string log = read_file(folder / "catalog.log");
      SnapshotHold hold;
      ASSERT_TRUE(opening_copy ? s.start_open_kept_copy() : s.start_save_library_as_is());
      ASSERT_TRUE(hold.wait_held());
      const auto work = s.library_work();
      ASSERT_TRUE(work);
      EXPECT_EQ(work->opening_copy, opening_copy);
      EXPECT_FALSE(s.take_library_work());
      // A change made meanwhile waits; nothing is written to the library.
      ASSERT_TRUE(s.execute("photo.rate", j(opening_copy ? R"({"id":5,"rating":1})" : R"({"id":6,"rating":2})")));
      s.persist_if_dirty();
      EXPECT_EQ(read_file(folder / "catalog.log"), log);
      hold.let_go();
      auto done = s.take_library_work(/*wait=*/true);
      ASSERT_TRUE(done);
      ASSERT_TRUE(*done) << done->error().message();
      EXPECT_FALSE(s.library_work());
      EXPECT_FALSE(s.library_replaced());
      EXPECT_FALSE(s.kept_session_copy());
      EXPECT_EQ(rating_of(s, opening_copy ? 5 : 6), opening_copy ? 1 : 2);
      s.persist_if_dirty();
      want = values_of(s);
      if (opening_copy) {
        ASSERT_TRUE(s.close_library());
        continue;
      }
      // The session stops before its user chose: the next opening offers
      // the copy kept of it.
      ASSERT_TRUE(s.execute("photo.rate", j(R"({"id":7,"rating":4})")));
      const std::string again = read_file(folder / "catalog.log");
      older_log_moved_over(s, folder, again.substr(0, again.rfind('\n', again.size() - 2) + 1));
      ASSERT_TRUE(lib_of(s).session_copy);
    }
  }
  Session back;
  ASSERT_TRUE(back.open_library(folder, false));
  EXPECT_FALSE(back.kept_session_copy());
  EXPECT_EQ(values_of(back), want);
}

// Another program appends bytes to the program's own log while the window
// says that another program replaced the library's log: the edits made then
// are never written after those bytes (no opening reads past them), the
// record stops, and the window says at once, once, that it can't be
// written; the session's copy holds the edits, and the next opening offers
// them all and never says that nothing is missing.
TEST(LibraryStore, EditsUnderTheDialogNeverGoAfterAnotherProgramsBytesInTheOwnLog) {
  OwnLogs own;
  ScratchDir dir;
  const fs::path folder = dir / "L";
  const std::string garbage(300, '\x7f');
  std::vector<std::string> want;
  {
    Session s;
    s.wake_window = [] {};
    ASSERT_TRUE(s.open_library(folder, true));
    const std::string library = lib_of(s).journal.library();
    for (int k = 0; k < 4; ++k) edit_k(s, k);
    const std::string older = read_file(folder / "catalog.log");
    for (int k = 4; k < 9; ++k) edit_k(s, k);
    older_log_moved_over(s, folder, older);
    (void)s.take_library_warnings();
    const fs::path own_log = own.dir.path() / own_log_name(library);
    std::ofstream(own_log, std::ios::binary | std::ios::app) << garbage;
    for (int k = 9; k < 14; ++k) edit_k_kept(s, k);
    std::size_t told = 0;
    for (const auto& w : s.take_library_warnings()) told += w.starts_with("Kessimbra Veloro can't write its own record");
    EXPECT_EQ(told, 1u) << "the window is told at once, once";
    const fs::path stopped = own.dir.path() / (own_log_name(library) + ".stopped");
    ASSERT_TRUE(fs::exists(stopped)) << "the record that stopped is not marked so";
    EXPECT_TRUE(read_file(stopped).ends_with(garbage)) << "changes written after the other program's bytes";
    lib_of(s).finish_session_copy(s);
    want = values_of(s);
    // Killed here.
  }
  Session s;
  ASSERT_TRUE(s.open_library(folder, false));
  for (const auto& w : s.take_library_warnings()) EXPECT_EQ(w.find("Nothing is missing"), std::string::npos) << w;
  ASSERT_TRUE(s.kept_session_copy());
  ASSERT_TRUE(s.open_kept_copy());
  EXPECT_EQ(values_of(s), want);
}

// Another program puts an older snapshot in the library's place (alone,
// with its catalog.id, or with its id and log, as a restore or a sync of a
// backup taken before the program's last snapshot brings them back) and
// the program is killed before it kept the session's catalog beside the
// files (or the files are put back while it is closed after a kill): the
// program's own copy of its last snapshot beside the own log, with the own
// log's records after it, holds every acknowledged change, and the next
// opening offers what the files lack as a kept copy, which holds them all
// and takes nothing back to the backup's values.
TEST(LibraryStore, WhatAnOlderSnapshotTookIsOfferedFromTheProgramsOwnSnapshot) {
  const struct {
    const char* what;
    std::vector<const char*> files;
    bool moved;
  } touches[] = {
      {"an older snapshot copied in place", {"catalog.snap"}, false},
      {"an older snapshot moved over it", {"catalog.snap"}, true},
      {"an older snapshot and its catalog.id", {"catalog.snap", "catalog.id"}, false},
      {"an older snapshot, id and log (a restore)", {"catalog.snap", "catalog.id", "catalog.log"}, false},
  };
  for (const bool while_closed : {false, true}) {
    for (const auto& t : touches) {
      SCOPED_TRACE(std::string(t.what) + (while_closed ? ", while the program is closed" : ", then killed"));
      OwnLogs own;
      ScratchDir dir;
      const fs::path folder = dir / "L", backup = dir / "backup";
      fs::create_directories(backup);
      std::vector<std::string> want;
      auto touch = [&] {
        for (const char* name : t.files) {
          if (t.moved) {
            fs::copy_file(backup / name, folder / (std::string(name) + ".sync"));
            fs::rename(folder / (std::string(name) + ".sync"), folder / name);
          } else {
            write_file(folder / name, read_file(backup / name));  // in place, as cp does
          }
        }
      };
      {
        Session s;
        ASSERT_TRUE(s.open_library(folder, true));
        for (int k = 0; k < 8; ++k) edit_k(s, k);
        for (const char* name : {"catalog.snap", "catalog.id", "catalog.log"}) fs::copy_file(folder / name, backup / name);
        // Snapshots of the program's own since, which the backup's is not.
        for (int k = 8; k < 16; ++k) edit_k(s, k);
        ASSERT_TRUE(s.compact_library());
        for (int k = 16; k < 24; ++k) edit_k(s, k);
        ASSERT_TRUE(s.compact_library());
        for (int k = 24; k < 32; ++k) edit_k(s, k);
        want = values_of(s);
        // Killed at once: nothing found, nothing kept beside the files.
        if (!while_closed) touch();
      }
      if (while_closed) touch();
      offered_from_own_records(folder, want, true);
    }
  }
}

// A backup restored as many tools make it (cp -a backup lib.new && rm -rf
// lib && mv lib.new lib), while the program is closed, after a kill, or
// while it runs and a kill follows; or the library moved to another file
// system and back (a new folder at the same path), or for good: the folder
// is the same library whatever its inode, and the next opening offers what
// its files lack from the program's own records. A copy whose original
// still stands is a library of its own, offered nothing of the original's.
TEST(LibraryStore, AFolderRestoredOrMovedIsTheSameLibraryAndOffersWhatItLacks) {
  auto cp_a = [](const fs::path& from, const fs::path& to) {
    ASSERT_EQ(std::system(("cp -a '" + from.string() + "' '" + to.string() + "'").c_str()), 0);
  };
  // swap: the folder at `folder` becomes a copy of `from` (a new folder).
  auto swap = [&](const fs::path& from, const fs::path& folder) {
    cp_a(from, folder.string() + ".new");
    fs::remove_all(folder);
    fs::rename(folder.string() + ".new", folder);
  };
  enum class When { closed, killed, while_running };
  const struct {
    const char* what;
    When when;
    bool moved_for_good;
  } cases[] = {
      {"restored while closed", When::closed, false},
      {"restored after a kill", When::killed, false},
      {"restored while running, then killed", When::while_running, false},
      {"moved to another file system for good after a kill", When::killed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OwnLogs own;
    ScratchDir dir;
    fs::path folder = dir / "L";
    const fs::path backup = dir / "backup";
    {
      Session s;
      ASSERT_TRUE(s.open_library(folder, true));
      for (int k = 0; k < 15; ++k) edit_k(s, k);
      ASSERT_TRUE(s.close_library());
    }
    cp_a(folder, backup);
    std::vector<std::string> want;
    {
      Session s;
      ASSERT_TRUE(s.open_library(folder, false));
      for (int k = 15; k < 40; ++k) edit_k(s, k);
      want = values_of(s);
      if (c.when == When::closed) {
        ASSERT_TRUE(s.close_library());
      }
      if (c.when == When::while_running) swap(backup, folder);
      // Killed (or closed) here.
    }
    if (c.moved_for_good) {
      cp_a(folder, dir / "elsewhere");
      fs::remove_all(folder);
      folder = dir / "elsewhere";
      // And the backup restored there over it.
      swap(backup, folder);
    } else if (c.when != When::while_running) {
      swap(backup, folder);
    }
    offered_from_own_records(folder, want);
  }
  // A copy whose original stands: its own library, offered nothing.
  OwnLogs own;
  ScratchDir dir;
  const fs::path folder = dir / "L", copy = dir / "copy";
  std::vector<std::string> want;
  {
    Session s;
    ASSERT_TRUE(s.open_library(folder, true));
    for (int k = 0; k < 15; ++k) edit_k(s, k);
    ASSERT_TRUE(s.close_library());
    cp_a(folder, copy);
    ASSERT_TRUE(s.open_library(folder, false));
    for (int k = 15; k < 20; ++k) edit_k(s, k);
    want = values_of(s);
    ASSERT_TRUE(s.close_library());
  }
  Session s;
  ASSERT_TRUE(s.open_library(copy, false));
  EXPECT_FALSE(s.kept_session_copy());
  EXPECT_NE(values_of(s), want);
  ASSERT_TRUE(s.open_library(folder, false));
  EXPECT_FALSE(s.kept_session_copy());
  EXPECT_EQ(values_of(s), want);
}

// A library folder whose catalog files are gone (a restore that stopped
// after rm -rf failed on thumbs/, a sync tool that removed them), closed
// or killed after its last edits (in the log after its snapshot): with the
// program's own record of the folder, the opening puts the library back
// and offers what the record holds after its snapshot; nothing
// acknowledged is lost. Without that
// record, or with the record alone and nothing of the library left, the
// opening is refused and says what it found, and nothing is made there
// until a new library is asked for.
TEST(LibraryStore, AFolderWhoseCatalogFilesAreGoneIsNoNewLibraryUnasked) {
  for (const bool killed : {false, true}) {
    for (const bool own_record : {true, false}) {
      SCOPED_TRACE(std::string(killed ? "killed" : "closed") + (own_record ? ", the own record there" : ", no own record"));
      std::optional<OwnLogs> own;
      own.emplace();
      ScratchDir dir;
      const fs::path folder = dir / "L";
      std::vector<std::string> want;
      {
        Session s;
        ASSERT_TRUE(s.open_library(folder, true));
        for (int k = 0; k < 6; ++k) edit_k(s, k);
        ASSERT_TRUE(s.compact_library());
        for (int k = 6; k < 12; ++k) edit_k(s, k);
        want = values_of(s);
        if (!killed) {
          ASSERT_TRUE(s.close_library());
        }
      }
      fs::create_directories(folder / "thumbs" / "ab");
      write_file(folder / "thumbs" / "ab" / "preview", "a preview");
      for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("catalog.") || name.ends_with(".json") || name.starts_with("xmp-state."))
          fs::remove(e.path());
      }
      if (!own_record) own.reset();  // another settings folder, or none
      Session s;
      auto checked = s.check_library(folder);
      auto opened = s.open_library(folder, false);
      if (!own_record) {
        ASSERT_FALSE(checked);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().message(), checked.error().message());
        EXPECT_TRUE(opened.error().message().starts_with(folder.string() + " holds what is left of a Kessimbra Veloro "
                                                                           "library (thumbs), but not its catalog"))
            << opened.error().message();
        EXPECT_FALSE(is_library(folder)) << "nothing made there";
        ASSERT_TRUE(s.check_library(folder, /*anew=*/true));
        ASSERT_TRUE(s.open_library(folder, false, /*anew=*/true));
        EXPECT_TRUE(s.catalog.photos().empty());
        continue;
      }
      ASSERT_TRUE(checked);
      ASSERT_TRUE(opened) << opened.error().message();
      bool told = false;
      for (const auto& w : s.take_library_warnings())
        told = told || w.starts_with("The library's catalog files (catalog.snap and catalog.log) were gone from its folder");
      EXPECT_TRUE(told);
      // (Closed or killed, the changes after the snapshot were in the log
      // that went with the files: the own log's are offered.)
      ASSERT_TRUE(s.kept_session_copy());
      ASSERT_TRUE(s.open_kept_copy());
      EXPECT_EQ(values_of(s), want);
      EXPECT_EQ(lib_of(s).journal.library(), [&] {
        std::string id;
        for (const auto& e : fs::directory_iterator(own_logs_folder().value()))
          if (e.path().extension() == ".log") id = e.path().stem().string();
        return id;
      }()) << "the same library";
    }
  }
  // The own record alone, nothing of the library left in its folder (or
  // no folder): asked, never made silently.
  OwnLogs own;
  ScratchDir dir;
  const fs::path folder = dir / "L";
  make_library(folder, 4, true);
  fs::remove_all(folder);
  for (const bool made : {false, true}) {
    if (made) fs::create_directories(folder);
    Session s;
    auto opened = s.open_library(folder, false);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().message().starts_with(folder.string() + " is where a Kessimbra Veloro library was kept"))
        << opened.error().message();
    EXPECT_FALSE(is_library(folder));
  }
}

// The library's folder moved or renamed while the library is open (found
// by the window's check, or by the next edit): the session follows it
// there; every edit, the one that found it too, is written at the new
// place, the window says what happened, and nothing is offered or lost
// at the next opening there.
TEST(LibraryStore, AFolderMovedWhileOpenIsFollowed) {
  for (const bool by_edit : {false, true}) {
    SCOPED_TRACE(by_edit ? "found by an edit" : "found by the window's check");
    OwnLogs own;
    ScratchDir dir;
    const fs::path folder = dir / "L", moved = dir / "Moved";
    std::vector<std::string> want;
    {
      Session s;
      ASSERT_TRUE(s.open_library(folder, true));
      for (int k = 0; k < 5; ++k) edit_k(s, k);
      (void)s.take_library_warnings();
      fs::rename(folder, moved);
      if (!by_edit) s.check_library_files(true);
      for (int k = 5; k < 9; ++k) edit_k(s, k);
      ASSERT_TRUE(folder_library(s));
      EXPECT_EQ(lib_of(s).folder(), moved);
      EXPECT_FALSE(s.library_replaced());
      std::size_t told = 0;
      for (const auto& w : s.take_library_warnings())
        told += w.starts_with("The library folder " + folder.string() + " was moved or renamed to " + moved.string());
      EXPECT_EQ(told, 1u);
      EXPECT_FALSE(s.kept_session_copy());
      want = values_of(s);
      ASSERT_TRUE(s.close_library());
    }
    EXPECT_FALSE(fs::exists(folder));
    Session s;
    ASSERT_TRUE(s.open_library(moved, false));
    EXPECT_FALSE(s.kept_session_copy());
    EXPECT_EQ(values_of(s), want);
  }
}

// Another program removes, empties or cuts catalog.snap: before any
// snapshot since the library was made, after one, while the program runs
// (it notices, then is killed) or after a close. The next opening puts the
// program's own copy of the snapshot back, opens every acknowledged value
// (or offers what the files lack), says what happened to catalog.snap,
// blames no log, and leaves the own copy as it was.
TEST(LibraryStore, ATouchedSnapshotCostsNothingAcknowledged) {
  const struct {
    const char* what;
    std::function<void(const fs::path& snap)> touch;
    const char* told;
  } touches[] = {
      {"removed (rm)", [](const fs::path& f) { fs::remove(f); }, "Another program removed the library's snapshot"},
      {"emptied (truncate -s 0)", [](const fs::path& f) { fs::resize_file(f, 0); },
       "Another program emptied or cut the library's snapshot"},
      {"cut in half", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) / 2); },
       "Another program emptied or cut the library's snapshot"},
  };
  enum class When { never_snapshotted, after_a_compact, noticed_then_killed, after_a_close };
  const struct {
    const char* what;
    When when;
  } whens[] = {
      {"no snapshot since the library was made, then killed", When::never_snapshotted},
      {"after a compact, then killed", When::after_a_compact},
      {"noticed while running, then killed", When::noticed_then_killed},
      {"after a close", When::after_a_close},
  };
  for (const auto& w : whens) {
    for (const auto& t : touches) {
      SCOPED_TRACE(std::string(t.what) + ", " + w.what);
      OwnLogs own;
      ScratchDir dir;
      const fs::path folder = dir / "L";
      std::vector<std::string> want;
      std::string library;
      {
        Session s;
        ASSERT_TRUE(s.open_library(folder, true));
        library = lib_of(s).journal.library();
        for (int k = 0; k < 10; ++k) edit_k(s, k);
        if (w.when != When::never_snapshotted) {
          ASSERT_TRUE(s.compact_library());
        }
        for (int k = 10; k < 30; ++k) edit_k(s, k);
        want = values_of(s);
        if (w.when == When::after_a_close) {
          ASSERT_TRUE(s.close_library());
        } else {
          t.touch(folder / "catalog.snap");
          if (w.when == When::noticed_then_killed) {
            s.check_library_files(true);
            ASSERT_TRUE(s.library_replaced());
          }
        }
        // Killed (or closed) here.
      }
      if (w.when == When::after_a_close) t.touch(folder / "catalog.snap");
      const fs::path own_snap = own.dir / own_snapshot_name(library);
      const std::string own_before = read_file(own_snap);
      Session s;
      ASSERT_TRUE(s.open_library(folder, false));
      EXPECT_EQ(read_file(own_snap), own_before) << "the own copy of the snapshot was written over";
      bool told = false;
      for (const auto& text : s.take_library_warnings()) {
        told = told || text.starts_with(t.told);
        EXPECT_EQ(text.find("change log (catalog.log)"), std::string::npos) << text;
        EXPECT_EQ(text.find("rebuilt the library from its change log"), std::string::npos) << text;
        EXPECT_EQ(text.find("could not be applied"), std::string::npos) << text;
        if (!s.kept_session_copy() && text.starts_with(t.told)) {
          EXPECT_TRUE(text.ends_with("Nothing is lost.")) << text;
        }
      }
      EXPECT_TRUE(told) << "nothing said of catalog.snap";
      if (s.kept_session_copy()) {
        ASSERT_TRUE(s.open_kept_copy());
      }
      EXPECT_EQ(values_of(s), want);
    }
  }
}

// FileState: which file a name stands for and what it holds.
struct FileState {
  ino_t ino = 0;
  std::int64_t mtime_ns = 0;
  std::string bytes;
  bool operator==(const FileState&) const = default;
};
void PrintTo(const FileState& f, std::ostream* os) {
  *os << "file " << f.ino << " written at " << f.mtime_ns << " ns, " << f.bytes.size() << " bytes";
}
FileState state_of(const fs::path& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return {};
  return {st.st_ino, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          read_file(file)};
}

// A quit writes no snapshot where the library's files hold every change
// already (nothing changed since the snapshot, or the changes since in the
// log after it, below the compaction's threshold): catalog.snap keeps its
// bytes and its file, and so does the program's own copy of it; a quit
// whose log reached the threshold (the compaction held while it grew)
// writes it. The next opening finds every change.
TEST(LibraryStore, AQuitWritesNoSnapshotWhereTheFilesHoldEveryChange) {
  const struct {
    const char* what;
    bool killed_with_changes;  // the last session was killed after an edit
    std::function<void(Session&)> before_quit;
    bool written;
  } cases[] = {
      {"opened and quit", false, [](Session&) {}, false},
      {"an edit compacted, then quit", false,
       [](Session& s) {
         edit_k(s, 1);
         ASSERT_TRUE(s.compact_library());
       },
       false},
      {"an edit, then quit", false, [](Session& s) { edit_k(s, 1); }, false},
      {"an edit undone, then quit", false,
       [](Session& s) {
         edit_k(s, 1);
         ASSERT_TRUE(s.execute("edit.undo", j("{}")));
       },
       false},
      {"opened on a log that holds an edit, then quit", true, [](Session&) {}, false},
      {"a log past the compaction's threshold, then quit", false,
       [](Session& s) { ASSERT_TRUE(grow_log_past_threshold(s)); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OwnLogs own;
    ScratchDir dir;
    const fs::path folder = dir / "L";
    std::string library;
    {
      Session s;
      ASSERT_TRUE(s.open_library(folder, true));
      edit_k(s, 0);
      library = lib_of(s).journal.library();
      if (!c.killed_with_changes) {
        ASSERT_TRUE(s.close_library());
      }
    }
    const fs::path snap = folder / "catalog.snap", own_snap = own.dir.path() / own_snapshot_name(library);
    std::vector<std::string> want;
    FileState before, own_before;
    {
      Session s;
      ASSERT_TRUE(s.open_library(folder, false));
      c.before_quit(s);
      want = values_of(s);
      before = state_of(snap);
      own_before = state_of(own_snap);
      ASSERT_FALSE(before.bytes.empty());
      ASSERT_TRUE(s.close_library());
      if (c.written) {
        EXPECT_NE(state_of(snap), before) << "the closing snapshot was not written";
      } else {
        EXPECT_EQ(state_of(snap), before) << "catalog.snap was written again";
        EXPECT_EQ(state_of(own_snap), own_before) << "the own copy was written again";
        EXPECT_FALSE(own_before.bytes.empty());
      }
    }
    Session again;
    ASSERT_TRUE(again.open_library(folder, false));
    EXPECT_EQ(values_of(again), want);
    EXPECT_EQ(again.take_library_warnings(), std::vector<std::string>{});
  }
}

// LogOf2000: a library of 30 photos at `folder` whose log holds 2,000
// ratings after its snapshot (the last session was killed before it
// compacted); the ratings the photos end with.
std::map<std::uint64_t, std::uint8_t> library_with_a_long_log(const fs::path& folder) {
  fs::create_directories(folder);
  auto opened = catalog::journal::Journal::open(std::make_unique<catalog::store::FsStore>(folder));
  if (!opened) throw std::runtime_error(opened.error().message());
  auto& [journal, cat, report] = *opened;
  std::vector<catalog::Op> ops;
  for (std::uint64_t id = 1; id <= 30; ++id) ops.emplace_back(catalog::ops::AddPhoto{catalog::testing::photo(id)});
  for (const auto& op : ops) catalog::testing::must(cat, op);
  if (!journal.append(ops) || !journal.snapshot(cat)) throw std::runtime_error("the library was not written");
  std::map<std::uint64_t, std::uint8_t> ratings;
  ops.clear();
  for (std::uint64_t k = 0; k < 2000; ++k) {
    const std::uint64_t id = 1 + k * 7 % 30;
    const auto rating = static_cast<std::uint8_t>(k % 6);
    ops.emplace_back(catalog::ops::SetRating{PhotoId{id}, rating});
    ratings[id] = rating;
  }
  if (!journal.append(ops)) throw std::runtime_error("the log was not written");
  return ratings;
}

// CopyHeldForGood: the write of the program's own copy of the snapshot (in
// the folder `own`) waits here for good, once said on `fd`.
class CopyHeldForGood final : public catalog::internal::FsHook {
 public:
  CopyHeldForGood(fs::path own, int fd) : own_(std::move(own)), fd_(fd) { catalog::internal::set_fs_hook(this); }
  int before(catalog::internal::FsStep step, const fs::path& path) override {
    if (step != catalog::internal::FsStep::write || path.parent_path() != own_ ||
        !path.filename().string().ends_with(".snap.tmp"))
      return 0;
    if (!said_.exchange(true)) {
      const char held = 'c';
      (void)!::write(fd_, &held, 1);
    }
    for (;;) ::pause();
  }

 private:
  fs::path own_;
  int fd_;
  std::atomic<bool> said_{false};
};

// An opening whose log holds changes (after a crash, a kill, a logout)
// writes the program's own copy of the snapshot it replayed after it has
// answered: the library answers while that copy is still being written
// (held here for good), and a kill then loses nothing: the library's files
// and the own log hold every change.
TEST(LibraryStore, AnOpeningWithLoggedChangesAnswersBeforeItsOwnCopyIsWritten) {
  base::testing::ForkServer openers([](const std::string& request, int fd) {
    const std::size_t nl = request.find('\n');
    const fs::path own = request.substr(0, nl), folder = request.substr(nl + 1);
    set_own_logs_folder(own);
    CopyHeldForGood hold(own, fd);
    Session s;
    if (!s.open_library(folder, false)) ::_exit(2);
    const char opened = 'o';
    if (::write(fd, &opened, 1) != 1) ::_exit(3);
    for (;;) ::pause();
  });
  ScratchDir dir;
  const fs::path folder = dir / "L", own = dir / "own";
  fs::create_directories(own);
  const auto ratings = library_with_a_long_log(folder);
  const auto child = openers.start(own.string() + "\n" + folder.string());
  // What the child says, until it says the library answered (or a minute
  // has passed: it waits for the copy).
  std::string said;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       said.find('o') == std::string::npos && std::chrono::steady_clock::now() < until;) {
    pollfd p{child.fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c = 0;
    if (::read(child.fd, &c, 1) != 1) break;
    said += c;
  }
  ::kill(child.pid, SIGKILL);
  (void)openers.wait(child.pid);
  ::close(child.fd);
  ASSERT_NE(said.find('o'), std::string::npos) << "the opening waited for the own copy of the snapshot";
  const std::string library = catalog::journal::Journal::open(std::make_unique<catalog::store::FsStore>(folder))
                                  ->journal.library();
  EXPECT_FALSE(fs::exists(own / own_snapshot_name(library))) << "the copy was written before the library answered";
  // The own log holds every change the copy would.
  const auto lack = catalog::journal::own_log_lacks(read_file(own / own_log_name(library)), "", 30, library);
  ASSERT_TRUE(lack);
  EXPECT_EQ(lack->last, 2030u);
  EXPECT_TRUE(lack->read_to_end);
  // Killed: the next opening finds every change.
  set_own_logs_folder(own);
  {
    Session s;
    ASSERT_TRUE(s.open_library(folder, false));
    for (const auto& [id, rating] : ratings) EXPECT_EQ(rating_of(s, id), rating) << id;
    EXPECT_FALSE(s.kept_session_copy());
  }
  set_own_logs_folder(std::nullopt);
}

// OwnFails: which writes beside the own log fail as on a full disk: none,
// those of the program's own copy of the snapshot, or those of the copy
// and of its record.
enum class OwnFails { none, copy, copy_and_record };

// DiesWhileSaving: the process ends (as a kill ends it) just before the
// rename onto the file named `target`. The writes `fails` names into the
// folder `own` fail; with `hold_opening_copy`, the copy an opening writes
// on its thread waits at its first write until let go, and then fails.
class DiesWhileSaving final : public catalog::internal::FsHook {
 public:
  DiesWhileSaving(fs::path own, std::string target, OwnFails fails, bool hold_opening_copy)
      : own_(std::move(own)), target_(std::move(target)), fails_(fails), held_(hold_opening_copy) {
    catalog::internal::set_fs_hook(this);
  }
  int before(catalog::internal::FsStep step, const fs::path& path) override {
    if (step == catalog::internal::FsStep::rename && path.filename() == target_) ::_exit(9);
    if (step != catalog::internal::FsStep::write || path.parent_path() != own_) return 0;
    const std::string file = path.filename().string();
    if (fails_ == OwnFails::copy_and_record && file.ends_with(".snap.json.tmp")) return ENOSPC;
    if (!file.ends_with(".snap.tmp")) return 0;
    if (fails_ != OwnFails::none) return ENOSPC;
    char name[16] = {};
    (void)pthread_getname_np(pthread_self(), name, sizeof name);
    if (!held_ || std::string_view(name) != "own-snap-copy") return 0;
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return let_go_; });
    return EIO;
  }
  void let_go() {
    std::lock_guard lock(m_);
    let_go_ = true;
    cv_.notify_all();
  }

 private:
  fs::path own_;
  std::string target_;
  OwnFails fails_;
  bool held_;
  std::mutex m_;
  std::condition_variable cv_;
  bool let_go_ = false;
};

// A session killed while a snapshot of its is written, at each step after
// catalog.snap is in place: before the copy beside the own log is renamed
// into place, before the log is emptied; with that copy's writes failing
// (its disk full), and its record's too; a closing snapshot after edits,
// and the background snapshot an opening on 2,000 logged changes starts
// while its own copy is still being written, with the copy beside the own
// log older than catalog.snap (a write of it failed once). The next
// opening holds every acknowledged value and takes that catalog.snap for
// the program's own: nothing is set aside or said.
TEST(LibraryStore, AKillWhileASnapshotIsWrittenTakesNothingForAnotherProgramsFile) {
  const struct {
    const char* what;
    const char* dies_before;  // the rename onto this file (the own copy's: "own")
    OwnFails fails = OwnFails::none;
    bool opening = false;  // the opening's background snapshot, over an older own copy
  } cases[] = {
      {"closing, before its copy is in place", "own"},
      {"closing, before the log is emptied", "catalog.log"},
      {"closing while the copy can't be written, before the log is emptied", "catalog.log", OwnFails::copy},
      {"closing while neither the copy nor its record can be written, before the log is emptied", "catalog.log",
       OwnFails::copy_and_record},
      {"an opening's, before its copy is in place", "own", OwnFails::none, true},
      {"an opening's, before the log is emptied", "catalog.log", OwnFails::none, true},
      {"an opening's while the copy can't be written, before the log is emptied", "catalog.log", OwnFails::copy, true},
      {"an opening's while neither the copy nor its record can be written, before the log is emptied", "catalog.log",
       OwnFails::copy_and_record, true},
  };
  base::testing::ForkServer sessions([&cases](const std::string& request, int) {
    std::istringstream in(request);
    std::string own, folder, target, which;
    std::getline(in, own);
    std::getline(in, folder);
    std::getline(in, target);
    std::getline(in, which);
    const auto& c = cases[std::stoul(which)];
    set_own_logs_folder(fs::path(own));
    DiesWhileSaving dies(own, target, c.fails, c.opening);
    Session s;
    if (!s.open_library(folder, false)) ::_exit(2);
    if (!c.opening) {
      // A log past the compaction's threshold (held while it grew), which
      // the closing folds into its snapshot.
      if (!grow_log_past_threshold(s)) ::_exit(4);
      for (int k = 0; k < 8; ++k) edit_k(s, k);
      std::string want;
      for (const auto& v : values_of(s)) want += v + "\n";
      write_file(fs::path(folder).parent_path() / "want", want);
    }
    dies.let_go();
    (void)s.close_library();
    ::_exit(3);
  });
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const fs::path folder = dir / "L", own = dir / "own";
    fs::create_directories(own);
    set_own_logs_folder(own);
    std::string library;
    {
      Session s;
      ASSERT_TRUE(s.open_library(folder, true));
      for (int k = 10; k < 20; ++k) edit_k(s, k);
      ASSERT_TRUE(s.close_library());
      library = lib_of(s).journal.library();
    }
    const fs::path own_snap = own / own_snapshot_name(library), record = own / (own_snapshot_name(library) + ".json");
    if (c.opening) {
      // The last session ended with 2,000 changes logged, and the copy
      // beside the own log stayed at an older snapshot (a write of it
      // failed).
      const std::string older = read_file(own_snap), older_record = read_file(record);
      {
        Session s;
        ASSERT_TRUE(s.open_library(folder, false));
        for (int k = 20; k < 24; ++k) edit_k(s, k);
        ASSERT_TRUE(s.close_library());
      }
      {
        Session s;
        ASSERT_TRUE(s.open_library(folder, false));
        s.compaction_held = true;
        for (int k = 0; k < 84; ++k)  // 2,016 changes, in frames of 24
          ASSERT_TRUE(s.execute("photo.rate", j(R"({"ids":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,)"
                                                R"(23,24],"rating":)" + std::to_string(k % 6) + "}")));
        // Ended out of order: the session goes without closing its library.
      }
      write_file(own_snap, older);
      write_file(record, older_record);
      set_own_logs_folder(std::nullopt);
      // What the library holds, read from a copy of it.
      fs::copy(folder, dir / "as it was", fs::copy_options::recursive);
      Session s;
      ASSERT_TRUE(s.open_library(dir / "as it was", false));
      std::string want;
      for (const auto& v : values_of(s)) want += v + "\n";
      write_file(dir / "want", want);
    }
    set_own_logs_folder(std::nullopt);
    const std::string target = c.dies_before == std::string("own") ? own_snapshot_name(library) : c.dies_before;
    const auto child = sessions.start(own.string() + "\n" + folder.string() + "\n" + target + "\n" + std::to_string(i));
    const int status = sessions.wait(child.pid);
    ::close(child.fd);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 9) {
      ADD_FAILURE() << "ended with " << status;
      continue;
    }
    set_own_logs_folder(own);
    Session s;
    ASSERT_TRUE(s.open_library(folder, false));
    EXPECT_EQ(s.take_library_warnings(), std::vector<std::string>{});
    EXPECT_FALSE(s.kept_session_copy());
    std::string got;
    for (const auto& v : values_of(s)) got += v + "\n";
    EXPECT_EQ(got, read_file(dir / "want"));
    // (A log left past the compaction's threshold is folded in by a
    // snapshot this opening starts: its file is looked at once written.)
    ASSERT_TRUE(lib_of(s).journal.wait());
    for (const auto& e : fs::directory_iterator(folder))
      EXPECT_FALSE(e.path().filename().string().starts_with("catalog.snap.")) << e.path();
    set_own_logs_folder(std::nullopt);
  }
}

// An ordinary opening of a library whose snapshot is the program's own
// reads catalog.snap once (the journal's read); telling it apart from one
// another program removed, emptied, cut or replaced takes its length, its
// ends and the file it is, also when the disk came back under another
// device number or its file system numbers its files anew at each mount
// (the file system's id, the time the file was written and a few pieces of
// it tell). Where those do not match, its bytes tell.
TEST(LibraryStore, AnOrdinaryOpeningReadsTheSnapshotOnce) {
  OwnLogs own;
  ScratchDir dir;
  const fs::path folder = dir / "L";
  std::string library;
  {
    Session s;
    ASSERT_TRUE(s.open_library(folder, true));
    json::Value p = json::Value::object();
    json::Array ids;
    for (const auto& [id, photo] : s.catalog.photos()) ids.emplace_back(id.value);
    p["ids"] = json::Value(std::move(ids));
    p["caption"] = std::string(32768, 'c');
    ASSERT_TRUE(s.execute("photo.setMeta", p));
    ASSERT_TRUE(s.compact_library());
    edit_k(s, 0);
    ASSERT_TRUE(s.close_library());
    library = lib_of(s).journal.library();
  }
  const std::uint64_t snap_bytes = fs::file_size(folder / "catalog.snap");
  ASSERT_GT(snap_bytes, 512u * 1024);
  // The own copy's record of the file catalog.snap is, changed as the
  // round has it.
  const fs::path record = own.dir.path() / (own_snapshot_name(library) + ".json");
  const auto told = [&](const std::function<void(json::Value&)>& change) {
    auto v = json::parse(read_file(record));
    ASSERT_TRUE(v);
    json::Value* file = v->find("library");
    ASSERT_TRUE(file && file->find("dev"));
    change(*file);
    write_file(record, json::to_text(*v) + "\n");
  };
  const auto bump = [](json::Value& file, const char* key) {
    if (const json::Value* was = file.find(key)) file[key] = json::Value(*was->if_u64() + 1);
  };
  // Another program's file in its place: catalog.snap with one byte of a
  // caption changed where none of the pieces lies, moved over it with the
  // length and the time written of the program's.
  const auto another_in_its_place = [&] {
    const fs::path snap = folder / "catalog.snap", theirs = folder / "catalog.snap.sync";
    std::string bytes = read_file(snap);
    const std::uint64_t span = bytes.size() - catalog::journal::kFilePiece;
    const auto in_a_piece = [&](std::uint64_t at) {
      for (std::uint64_t k = 0; k < catalog::journal::kFilePieces; ++k) {
        const std::uint64_t from = span * k / (catalog::journal::kFilePieces - 1);
        if (at >= from && at < from + catalog::journal::kFilePiece) return true;
      }
      return false;
    };
    std::uint64_t at = bytes.find(std::string(64, 'c'));
    while (at < bytes.size() && (bytes[at] != 'c' || in_a_piece(at))) ++at;
    ASSERT_LT(at, bytes.size());
    bytes[at] = 'd';
    write_file(theirs, bytes);
    fs::last_write_time(theirs, fs::last_write_time(snap));
    fs::rename(theirs, snap);
  };
  const struct {
    const char* what;
    std::function<void(json::Value&)> change;
    bool bytes_compared;
    std::function<void()> touch = nullptr;
    bool replaced = false;
  } rounds[] = {
      {"after a close", [](json::Value&) {}, false},
      {"opened again", [](json::Value&) {}, false},
      {"its disk under another device number", [&](json::Value& f) { bump(f, "dev"); }, false},
      {"its file system numbered its files anew", [&](json::Value& f) { bump(f, "ino"); bump(f, "dir"); }, false},
      {"its file numbered anew in a folder that kept its number", [&](json::Value& f) { bump(f, "ino"); }, true},
      {"another file system's", [&](json::Value& f) { bump(f, "dev"); bump(f, "fs"); }, true},
      {"other pieces", [&](json::Value& f) { bump(f, "dev"); bump(f, "pieces"); }, true},
      {"written at another time", [&](json::Value& f) { bump(f, "ino"); bump(f, "mtime_ns"); }, true},
      {"another program's bytes of its length, time and pieces moved over it", [](json::Value&) {}, true,
       another_in_its_place, true},
  };
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.what);
    told(round.change);
    if (round.touch) round.touch();
    const std::uint64_t before = catalog::store::FsStore::bytes_read();
    Session s;
    ASSERT_TRUE(s.open_library(folder, false));
    const std::uint64_t read = catalog::store::FsStore::bytes_read() - before;
    EXPECT_GE(read, snap_bytes);
    if (round.bytes_compared) {
      EXPECT_GE(read, 2 * snap_bytes) << "catalog.snap was not told from its bytes";
    } else {
      EXPECT_LT(read, snap_bytes + snap_bytes / 4) << "catalog.snap is read more than once";
    }
    const auto texts = s.take_library_warnings();
    if (round.replaced) {
      ASSERT_EQ(texts.size(), 1u);
      EXPECT_TRUE(texts[0].starts_with("Another program put a snapshot that Kessimbra Veloro never wrote")) << texts[0];
    } else {
      EXPECT_EQ(texts, std::vector<std::string>{});
    }
    for (const auto& [id, photo] : s.catalog.photos()) EXPECT_EQ(photo->meta.caption, std::string(32768, 'c')) << id.value;
  }
}

// Another library's valid catalog.snap copied or moved over this one's, at
// the same change number (of the same length too) or a later one, while
// the program is closed, while it runs and a kill follows, or while it runs
// and notices (its session's copy kept) before the kill: the next opening
// sets that file aside as it was, puts the program's own copy of the
// snapshot back, holds every acknowledged value and says which file was
// touched; the session's copy is offered when it holds more, and never
// renamed as holding nothing the library lacks while the library lacks it.
// At a lower change number the own copy is offered, the text naming
// catalog.snap. An opening of the library's own files says nothing of it.
TEST(LibraryStore, AnotherLibrarysSnapshotIsSetAsideAndTheLibraryOpensAsItWas) {
  enum class When { closed, killed, noticed_then_killed };
  const struct {
    const char* what;
    int their_edits;  // B's changes: the same number as A's, more or fewer
    bool moved;
    When when;
  } cases[] = {
      {"the same change number and length, copied in place, closed", 12, false, When::closed},
      {"the same change number, moved over it, closed", 12, true, When::closed},
      {"a later change number, copied in place, closed", 20, false, When::closed},
      {"a later change number, copied in place, killed", 20, false, When::killed},
      {"the same change number, killed", 12, false, When::killed},
      {"the same change number, noticed, then killed", 12, false, When::noticed_then_killed},
      {"an earlier change number, closed", 5, false, When::closed},
      {"an earlier change number, killed", 5, false, When::killed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OwnLogs own;
    ScratchDir dir;
    const fs::path a = dir / "A", b = dir / "B";
    // B: its own library, its ratings other than A's, closed.
    {
      Session other;
      ASSERT_TRUE(other.open_library(b, true));
      for (int k = 0; k < c.their_edits; ++k)
        ASSERT_TRUE(other.execute("photo.rate", j(R"({"id":)" + std::to_string(1 + k % 24) + R"(,"rating":4})")));
      // (Its snapshot at its last change.)
      ASSERT_TRUE(other.compact_library());
      ASSERT_TRUE(other.close_library());
    }
    const std::string theirs = read_file(b / "catalog.snap");
    std::vector<std::string> want;
    {
      Session s;
      ASSERT_TRUE(s.open_library(a, true));
      for (int k = 0; k < 12; ++k)
        ASSERT_TRUE(s.execute("photo.rate", j(R"({"id":)" + std::to_string(1 + k % 24) + R"(,"rating":3})")));
      want = values_of(s);
      if (c.when == When::closed) {
        ASSERT_TRUE(s.compact_library());
        ASSERT_TRUE(s.close_library());
        if (c.their_edits == 12 && !c.moved) {
          ASSERT_EQ(fs::file_size(a / "catalog.snap"), theirs.size()) << "the same length, other bytes";
        }
      }
      if (c.moved) {
        write_file(a / "catalog.snap.sync", theirs);
        fs::rename(a / "catalog.snap.sync", a / "catalog.snap");
      } else {
        write_file(a / "catalog.snap", theirs);  // in place, as cp does
      }
      if (c.when == When::noticed_then_killed) {
        s.check_library_files(true);
        ASSERT_TRUE(s.library_replaced());
        ASSERT_TRUE(lib_of(s).session_copy);
      }
      // Killed (or closed) here.
    }
    auto s_at = std::make_unique<Session>();
    Session& s = *s_at;
    ASSERT_TRUE(s.open_library(a, false));
    // (Another library's snapshot at an earlier number than A's is no older
    // snapshot of A: B's own copy, which the program keeps, is its bytes.)
    std::vector<std::string> texts = s.take_library_warnings();
    bool told = false;
    for (const auto& t : texts) {
      if (!t.starts_with("Another program put a snapshot that Kessimbra Veloro never wrote of this library")) continue;
      told = true;
      const auto at = t.find("catalog.snap.replaced-");
      ASSERT_NE(at, std::string::npos) << t;
      const std::string kept = t.substr(at, t.find(' ', at) - at);
      EXPECT_EQ(read_file(a / kept), theirs) << "the file set aside as it was";
      if (!s.kept_session_copy()) {
        EXPECT_TRUE(t.ends_with("Nothing is lost.")) << t;
      }
    }
    EXPECT_TRUE(told) << "nothing said of catalog.snap";
    if (s.kept_session_copy()) {
      ASSERT_TRUE(s.open_kept_copy());
    }
    EXPECT_EQ(values_of(s), want);
    for (const auto& e : fs::directory_iterator(a)) {
      EXPECT_FALSE(e.path().filename().string().ends_with(".old") && s.kept_session_copy()) << e.path();
    }
    ASSERT_TRUE(s.close_library());
    s_at.reset();
    // The library's own files again: nothing to say.
    Session again;
    ASSERT_TRUE(again.open_library(a, false));
    EXPECT_EQ(again.take_library_warnings(), std::vector<std::string>{});
    EXPECT_EQ(values_of(again), want);
  }
}

// With every name to keep a damaged catalog.snap aside taken
// (catalog.snap.damaged-N and the numbered ones up to .1000), the file is
// kept under a name with the time, none of those is written over, and the
// notice names what was found (other bytes, not a cut); with that name
// taken too, the opening is refused and says why.
TEST(LibraryStore, AFileKeptAsideIsNeverWrittenOver) {
  OwnLogs own;
  ScratchDir dir;
  const fs::path folder = dir / "L";
  std::vector<std::string> want;
  std::uint64_t seq = 0;
  {
    Session s;
    ASSERT_TRUE(s.open_library(folder, true));
    for (int k = 0; k < 6; ++k) edit_k(s, k);
    want = values_of(s);
    ASSERT_TRUE(s.compact_library());
    ASSERT_TRUE(s.close_library());
    seq = lib_of(s).journal.seq();
  }
  const std::string base = "catalog.snap.damaged-" + std::to_string(seq);
  auto take_names = [&] {
    write_file(folder / base, "kept 1");
    for (int k = 2; k <= 1000; ++k) write_file(folder / (base + "." + std::to_string(k)), "kept " + std::to_string(k));
  };
  auto untouched = [&] {
    EXPECT_EQ(read_file(folder / base), "kept 1");
    for (int k = 2; k <= 1000; ++k) {
      if (read_file(folder / (base + "." + std::to_string(k))) != "kept " + std::to_string(k)) {
        ADD_FAILURE() << base << "." << k << " written over";
        break;
      }
    }
  };
  take_names();
  const std::string garbage(300, '\x7f');
  write_file(folder / "catalog.snap", garbage);
  {
    Session s;
    ASSERT_TRUE(s.open_library(folder, false));
    untouched();
    bool told = false;
    for (const auto& t : s.take_library_warnings()) {
      if (!t.starts_with("The library's snapshot (catalog.snap) held bytes that are not a snapshot")) continue;
      told = true;
      EXPECT_EQ(t.find("emptied or cut"), std::string::npos) << t;
      const auto at = t.find(base + ".");
      ASSERT_NE(at, std::string::npos) << t;
      const std::string kept = t.substr(at, t.find(' ', at) - at);
      EXPECT_EQ(kept.size(), base.size() + 16) << kept;  // ".YYYYmmdd-HHMMSS"
      EXPECT_EQ(read_file(folder / kept), garbage);
    }
    EXPECT_TRUE(told);
    EXPECT_EQ(values_of(s), want);
    ASSERT_TRUE(s.close_library());
  }
  // Every name taken, the one with the time too (for the next minute).
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().starts_with(base + ".2")) {
      if (e.path().filename().string().size() == base.size() + 16) fs::remove(e.path());
    }
  }
  for (const auto& name : catalog::testing::dated_names_for_the_next_minute(base)) write_file(folder / name, "kept then");
  write_file(folder / "catalog.snap", garbage);
  Session s;
  auto opened = s.open_library(folder, false);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().message().find("every name for it"), std::string::npos) << opened.error().message();
  untouched();
  EXPECT_EQ(read_file(folder / "catalog.snap"), garbage);
}

using base::testing::SmallDisk;

// The program's own record stops while the library is open: the settings
// disk fills up, the own log and its folder are made immutable, or another
// program appends bytes to the own log. Every edit is still acknowledged,
// and the window is told once that the record can't be written; then an
// older catalog.log is copied in and the program is killed. With room made
// (or the folder writable again), the next opening offers what the record
// holds, never says that nothing is missing, and says what it knows: that
// the log lost changes written into it, and where the record stopped.
TEST(LibraryStore, AnOwnRecordThatStopsIsNeverTakenForProofThatNothingIsMissing) {
  enum class Fault { disk_full, immutable, garbage };
  const struct {
    const char* what;
    Fault fault;
  } faults[] = {
      {"the settings disk full", Fault::disk_full},
      {"the own log and its folder made immutable", Fault::immutable},
      {"300 bytes of garbage appended to the own log", Fault::garbage},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.what);
    SmallDisk disk(4u << 20);
    if (f.fault == Fault::disk_full && !disk.mounted) {
      std::cerr << "skipped (no tmpfs can be mounted here): " << f.what << "\n";
      continue;
    }
    const fs::path logs = disk.mounted ? disk.dir / "library-changes" : disk.dir.path();
    set_own_logs_folder(logs);
    ScratchDir dir;
    const fs::path folder = dir / "L";
    std::string library, older;
    std::vector<std::string> want;
    bool faulted = true;
    {
      auto session = std::make_unique<Session>();
      ASSERT_TRUE(session->open_library(folder, true));
      library = lib_of(*session).journal.library();
      EXPECT_EQ(session->take_library_warnings(), std::vector<std::string>{});
      for (int k = 0; k < 5; ++k) edit_k(*session, k);
      const fs::path own_log = logs / own_log_name(library);
      switch (f.fault) {
        case Fault::disk_full: disk.fill(); break;
        case Fault::immutable:
          // Made so while the program is closed: an append through a file
          // it keeps open may still go in.
          ASSERT_TRUE(session->close_library());
          session.reset();
          faulted = set_immutable(own_log, true) && set_immutable(logs, true);
          session = std::make_unique<Session>();
          ASSERT_TRUE(session->open_library(folder, false));
          break;
        case Fault::garbage: {
          std::ofstream(own_log, std::ios::binary | std::ios::app) << std::string(300, '\x7f');
          break;
        }
      }
      if (!faulted) {
        set_immutable(own_log, false);
        std::cerr << "skipped (files can't be made immutable here): " << f.what << "\n";
        break;
      }
      Session& s = *session;
      for (int k = 5; k < 7; ++k) edit_k(s, k);
      older = read_file(folder / "catalog.log");
      for (int k = 7; k < 30; ++k) edit_k(s, k);
      want = values_of(s);
      std::size_t told = 0;
      for (const auto& w : s.take_library_warnings()) told += w.starts_with("Kessimbra Veloro can't write its own record");
      EXPECT_EQ(told, 1u) << "the window is told once";
      for (int k = 30; k < 32; ++k) edit_k(s, k);
      for (const auto& w : s.take_library_warnings())
        EXPECT_FALSE(w.starts_with("Kessimbra Veloro can't write its own record")) << "told again: " << w;
      want = values_of(s);
      write_file(folder / "catalog.log", older);  // in place, as cp does
      // Killed here.
    }
    if (!faulted) continue;
    disk.make_room();
    set_immutable(logs, false);
    set_immutable(logs / own_log_name(library), false);
    Session s;
    ASSERT_TRUE(s.open_library(folder, false));
    bool cut_told = false;
    for (const auto& w : s.take_library_warnings()) {
      EXPECT_EQ(w.find("Nothing is missing"), std::string::npos) << w;
      EXPECT_EQ(w.find("Nothing is lost"), std::string::npos) << w;
      cut_told = cut_told || w.find("but changes up to 32 had been written to it") != std::string::npos;
    }
    EXPECT_TRUE(cut_told) << "nothing said of what the log lost";
    if (s.kept_session_copy()) {
      EXPECT_TRUE(lib_of(s).kept_copy_own_stopped) << "the offer told as complete";
      const std::uint64_t stopped = lib_of(s).kept_copy_own_stopped.value_or(0);
      EXPECT_LT(stopped, 32u);
      ASSERT_TRUE(s.open_kept_copy());
      // What the record held up to where it stopped is there.
      const auto got = values_of(s);
      std::size_t same = 0;
      for (std::size_t i = 0; i < got.size() && i < want.size(); ++i) same += got[i] == want[i];
      EXPECT_GT(same, 0u);
    }
    set_own_logs_folder(std::nullopt);
  }
  set_own_logs_folder(std::nullopt);
}

// Without a settings folder the program keeps no record of its own: each
// library opened says so once (and edits go on being saved).
TEST(LibraryStore, NoSettingsFolderIsToldOnce) {
  set_own_logs_missing(true);
  ScratchDir dir;
  Session s;
  ASSERT_TRUE(s.open_library(dir / "L", true));
  for (int k = 0; k < 3; ++k) edit_k(s, k);
  std::size_t told = 0;
  for (const auto& w : s.take_library_warnings()) told += w.starts_with("Kessimbra Veloro has no settings folder");
  EXPECT_EQ(told, 1u);
  for (int k = 3; k < 6; ++k) edit_k(s, k);
  EXPECT_EQ(s.take_library_warnings(), std::vector<std::string>{});
  set_own_logs_missing(false);
}

// A settings folder where the program's own record can't be kept from the
// start (its folder read-only, or a named pipe or a link loop in the place
// of library-changes): each library opened says so once, naming where, as
// for a record that stops while the library is open; edits are saved.
TEST(LibraryStore, AnOwnRecordThatCantBeKeptFromTheStartIsTold) {
  enum class Place { read_only, fifo, link_loop };
  const struct {
    const char* what;
    Place place;
  } cases[] = {{"the settings folder read-only", Place::read_only},
               {"a named pipe at library-changes", Place::fifo},
               {"a link loop at library-changes", Place::link_loop}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir settings;
    const fs::path logs = settings / "library-changes";
    LockedFolder locked(settings.path());
    if (c.place == Place::read_only && !locked.lock(true)) {
      std::cerr << "skipped (the folder can't be made read-only here): " << c.what << "\n";
      continue;
    }
    if (c.place == Place::fifo) {
      ASSERT_EQ(::mkfifo(logs.c_str(), 0600), 0);
    }
    if (c.place == Place::link_loop) fs::create_symlink(logs, logs);
    set_own_logs_folder(logs);
    ScratchDir dir;
    Session s;
    ASSERT_TRUE(s.open_library(dir / "L", true));
    for (int k = 0; k < 3; ++k) edit_k(s, k);
    std::size_t told = 0;
    for (const auto& w : s.take_library_warnings())
      told += w.starts_with("Kessimbra Veloro can't write its own record of this library's changes (" + logs.string() + ": ");
    EXPECT_EQ(told, 1u);
    for (int k = 3; k < 5; ++k) edit_k(s, k);
    EXPECT_EQ(s.take_library_warnings(), std::vector<std::string>{});
    ASSERT_TRUE(s.close_library());
    set_own_logs_folder(std::nullopt);
  }
}

// A settings disk too small for the own snapshot's copy: the copy is not
// written only to fail, at each opening or snapshot, and the window is
// told; the own log is kept all the same.
TEST(LibraryStore, ASnapshotCopyThatCantFitIsNotTriedAndIsTold) {
  SmallDisk disk(64u << 10);
  if (!disk.mounted) GTEST_SKIP() << "no tmpfs can be mounted here";
  set_own_logs_folder(disk.dir / "library-changes");
  ScratchDir dir;
  const fs::path folder = dir / "L";
  std::string library;
  for (int round = 0; round < 2; ++round) {
    Session s;
    base::log::Capture log;
    ASSERT_TRUE(s.open_library(folder, round == 0));
    library = lib_of(s).journal.library();
    ASSERT_GT(fs::file_size(folder / "catalog.snap"), 64u << 10) << "a snapshot larger than the disk";
    std::size_t told = 0;
    for (const auto& w : s.take_library_warnings()) {
      if (!w.starts_with("Kessimbra Veloro can't write its own record") ||
          w.find("no room for the snapshot's copy") == std::string::npos)
        continue;
      ++told;
      // Less than a megabyte either way: said in kilobytes, not as 0 MB.
      EXPECT_NE(w.find(" KB needed, "), std::string::npos) << w;
      EXPECT_EQ(w.find("about 0 "), std::string::npos) << w;
    }
    EXPECT_EQ(told, 1u);
    EXPECT_FALSE(fs::exists(disk.dir / "library-changes" / own_snapshot_name(library)));
    for (const auto& e : fs::directory_iterator(disk.dir / "library-changes"))
      EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
    EXPECT_TRUE(fs::exists(disk.dir / "library-changes" / own_log_name(library)));
    for (int k = 0; k < 3; ++k) edit_k(s, k);
    ASSERT_TRUE(s.compact_library());
    EXPECT_FALSE(fs::exists(disk.dir / "library-changes" / own_snapshot_name(library)));
    ASSERT_TRUE(s.close_library());
  }
  set_own_logs_folder(std::nullopt);
}

// A log emptied after a kill, opened with a settings folder that has no
// record of the library (another account, the settings reset): catalog.id
// noted what the log held as it grew, and the opening says the log holds
// less than it did.
TEST(LibraryStore, AnEmptiedLogIsToldWithoutTheProgramsOwnRecord) {
  ScratchDir dir;
  const fs::path folder = dir / "L";
  {
    OwnLogs own;
    Session s;
    ASSERT_TRUE(s.open_library(folder, true));
    for (int k = 0; k < 12; ++k) edit_k(s, k);
    // Killed here.
  }
  fs::resize_file(folder / "catalog.log", 0);
  OwnLogs fresh;
  Session s;
  ASSERT_TRUE(s.open_library(folder, false));
  bool told = false;
  for (const auto& w : s.take_library_warnings())
    told = told || w.starts_with("The library's change log (catalog.log) holds changes up to 0 only, but changes up "
                                 "to 12 had been written to it");
  EXPECT_TRUE(told);
}

// A library on a sync folder: another computer's catalog.log (ten titles
// of its own, after the snapshot both had) is copied over the running
// library (twelve edits of its own). Saved as it is now, the library keeps
// its twelve, the other log is kept aside, and a copy with the other
// computer's changes taken in is offered at once: opened, it holds both
// computers' values. An older copy of the library's own log put in its
// place holds nothing it lacks: nothing is offered.
TEST(LibraryStore, AnotherComputersLogIsOfferedAsAKeptCopyOnceSaved) {
  for (const bool theirs : {true, false}) {
    SCOPED_TRACE(theirs ? "another computer's log" : "an older copy of the library's own log");
    // Each computer has a settings folder of its own.
    ScratchDir here_settings, there_settings;
    set_own_logs_folder(here_settings.path());
    ScratchDir dir;
    const fs::path a = dir / "A", b = dir / "B";
    {
      Session s;
      ASSERT_TRUE(s.open_library(a, true));
      for (int k = 0; k < 4; ++k) edit_k(s, k);
      ASSERT_TRUE(s.close_library());
    }
    ASSERT_EQ(std::system(("cp -a '" + a.string() + "' '" + b.string() + "'").c_str()), 0);
    // The other computer: the same library (its original is not where its
    // catalog.id says, there), ten titles, left open.
    fs::rename(a, dir / "A.away");
    set_own_logs_folder(there_settings.path());
    {
      Session other;
      ASSERT_TRUE(other.open_library(b, false));
      for (int k = 0; k < 10; ++k)
        ASSERT_TRUE(other.execute("photo.setMeta", j(R"({"ids":[)" + std::to_string(13 + k) +
                                                     R"(],"title":"theirs )" + std::to_string(k) + R"("})")));
    }
    fs::rename(dir / "A.away", a);
    set_own_logs_folder(here_settings.path());
    Session s;
    ASSERT_TRUE(s.open_library(a, false));
    EXPECT_FALSE(s.kept_session_copy());
    std::string older;
    for (int k = 0; k < 12; ++k) {
      ASSERT_TRUE(s.execute("photo.rate", j(R"({"id":)" + std::to_string(1 + k) + R"(,"rating":4})")));
      if (k == 5) older = read_file(a / "catalog.log");
    }
    std::vector<std::string> want = values_of(s);
    write_file(a / "catalog.log", theirs ? read_file(b / "catalog.log") : older);  // in place, as a sync client does
    s.check_library_files(true);
    ASSERT_TRUE(s.library_replaced());
    auto saved = s.save_library_as_is();
    ASSERT_TRUE(saved) << saved.error().message();
    ASSERT_EQ(saved->size(), 1u);
    EXPECT_TRUE((*saved)[0].starts_with("catalog.log.replaced-")) << (*saved)[0];
    EXPECT_EQ(values_of(s), want) << "the library as this side has it";
    if (!theirs) {
      EXPECT_FALSE(s.kept_session_copy());
      ASSERT_TRUE(s.close_library());
      continue;
    }
    ASSERT_TRUE(s.kept_session_copy());
    EXPECT_EQ(lib_of(s).kept_copy_from_other, (*saved)[0]);
    ASSERT_TRUE(s.open_kept_copy());
    for (int k = 0; k < 10; ++k) {
      EXPECT_EQ(s.catalog.photo(PhotoId{static_cast<std::uint64_t>(13 + k)})->meta.title, "theirs " + std::to_string(k));
    }
    for (int k = 0; k < 12; ++k) EXPECT_EQ(rating_of(s, 1 + k), 4);
    ASSERT_TRUE(s.close_library());
  }
  set_own_logs_folder(std::nullopt);
}

// In a folder others can write (a shared library), another user writes a
// catalog.id whose library id is a path (absolute, or climbing out with
// "..") to a file of the user's own, and removes catalog.snap or leaves it:
// the opening takes no snapshot from outside the program's own folder into
// the library and writes no own log or snapshot copy outside it.
TEST(LibraryStore, ALibraryIdThatIsAPathReadsAndWritesNothingOutsideTheOwnFolder) {
  const struct {
    const char* what;
    bool climbing;      // "../../…" from the own folder, else an absolute path
    bool snap_removed;  // catalog.snap removed as well
  } cases[] = {
      {"an absolute path, catalog.snap removed", false, true},
      {"a climbing path, catalog.snap removed", true, true},
      {"an absolute path, catalog.snap left", false, false},
      {"a climbing path, catalog.snap left", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OwnLogs own;
    ScratchDir dir;
    const fs::path folder = dir / "L", mine = dir / "mine";
    fs::create_directories(mine);
    // A snapshot of the user's own, private library, where the hostile id
    // points.
    {
      Session other;
      ASSERT_TRUE(other.open_library(dir / "private", true));
      ASSERT_TRUE(other.execute("photo.setMeta", j(R"({"ids":[1],"title":"private title"})")));
      ASSERT_TRUE(other.compact_library());  // (the title in its snapshot)
      ASSERT_TRUE(other.close_library());
    }
    const std::string secret = read_file(dir / "private" / "catalog.snap");
    write_file(mine / "secret.snap", secret);
    std::string library;
    {
      Session s;
      ASSERT_TRUE(s.open_library(folder, true));
      library = lib_of(s).journal.library();
      for (int k = 0; k < 4; ++k) edit_k(s, k);
      ASSERT_TRUE(s.close_library());
    }
    std::string target = (mine / "secret").string();
    if (c.climbing) {
      target = (mine / "secret").relative_path().string();
      for (auto it = own.dir.path().begin(); it != own.dir.path().end(); ++it) target = "../" + target;
    }
    std::string id = read_file(folder / "catalog.id");
    const auto at = id.find(library);
    ASSERT_NE(at, std::string::npos) << id;
    id.replace(at, library.size(), target);
    write_file(folder / "catalog.id", id);
    if (c.snap_removed) fs::remove(folder / "catalog.snap");
    {
      Session s;
      (void)s.open_library(folder, false);
      (void)s.take_library_warnings();
      if (fs::exists(folder / "catalog.snap")) {
        EXPECT_TRUE(read_file(folder / "catalog.snap") != secret) << "a snapshot from outside was put in the library";
      }
      (void)s.close_library();
    }
    EXPECT_EQ(read_file(mine / "secret.snap"), secret);
    EXPECT_FALSE(fs::exists(mine / "secret.log")) << "an own log was written outside the own folder";
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(mine)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"secret.snap"});
  }
}
// catalog.snap removed while an older catalog.log is put in place (a sync
// bringing back the log of a backup), after a close or a kill: the
// program's own snapshot copy is put back, and with the own log it holds
// every acknowledged value (or offers what the files lack).
TEST(LibraryStore, ASnapshotRemovedBesideAnOlderLogCostsNothingAcknowledged) {
  for (const auto& [compacted, killed] : {std::pair{false, false}, {false, true}, {true, false}, {true, true}}) {
    SCOPED_TRACE(std::string(compacted ? "a compact since the backup" : "no compact since the backup") +
                 (killed ? ", killed" : ", closed"));
    OwnLogs own;
    ScratchDir dir;
    const fs::path folder = dir / "L";
    std::vector<std::string> want;
    std::string older_log;
    {
      Session s;
      ASSERT_TRUE(s.open_library(folder, true));
      for (int k = 0; k < 8; ++k) edit_k(s, k);
      ASSERT_TRUE(s.compact_library());
      for (int k = 8; k < 12; ++k) edit_k(s, k);
      older_log = read_file(folder / "catalog.log");
      if (compacted) {
        ASSERT_TRUE(s.compact_library());
      }
      for (int k = 12; k < 24; ++k) edit_k(s, k);
      want = values_of(s);
      if (!killed) {
        ASSERT_TRUE(s.close_library());
      }
    }
    fs::remove(folder / "catalog.snap");
    write_file(folder / "catalog.log", older_log);
    Session s;
    ASSERT_TRUE(s.open_library(folder, false));
    (void)s.take_library_warnings();
    if (s.kept_session_copy()) {
      ASSERT_TRUE(s.open_kept_copy());
    }
    EXPECT_EQ(values_of(s), want);
  }
}

// After a close whose snapshot holds every change, another library's log,
// a cut one, or none, found at the next opening: the library's own log
// tells that nothing is missing, the opening says what happened, and
// nothing is offered nor asked to be put back. (A log that names another
// library and holds records is set aside unapplied: since they may be this
// library's changes, that nothing is missing is not said.)
TEST(LibraryStore, ALogSetAsideWhenNothingIsMissingSaysSo) {
  const struct {
    const char* what;
    std::function<void(const fs::path& folder, const fs::path& theirs)> touch;
    std::string warning;  // its beginning
    bool comfort;
  } cases[] = {
      {"another library's log", [](const fs::path& f, const fs::path& t) { write_file(f / "catalog.log", read_file(t)); },
       "A change log that names another library was found in place of this library's catalog.log. Kessimbra Veloro "
       "set it aside as catalog.log.damaged-", false},
      {"the log cut in half",
       [](const fs::path& f, const fs::path&) { fs::resize_file(f / "catalog.log", fs::file_size(f / "catalog.log") / 2); },
       "The library's change log (catalog.log) was cut short, or replaced with one that does not follow the library's "
       "snapshot. Kessimbra Veloro set it aside as catalog.log.damaged-", true},
      {"the log removed", [](const fs::path& f, const fs::path&) { fs::remove(f / "catalog.log"); },
       "The library's change log (catalog.log) was missing, and Kessimbra Veloro made it again. Nothing is missing",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OwnLogs own;
    ScratchDir dir;
    const fs::path folder = dir / "L";
    their_log(dir.path(), dir / "theirs.log");
    std::vector<std::string> want;
    {
      Session s;
      ASSERT_TRUE(s.open_library(folder, true));
      for (int k = 0; k < 10; ++k) edit_k(s, k);
      want = values_of(s);
      // (The snapshot holds every change: the log, its header alone.)
      ASSERT_TRUE(s.compact_library());
      ASSERT_TRUE(s.close_library());
    }
    c.touch(folder, dir / "theirs.log");
    Session s;
    ASSERT_TRUE(s.open_library(folder, false));
    EXPECT_FALSE(s.kept_session_copy());
    EXPECT_EQ(values_of(s), want);
    const auto warnings = s.take_library_warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with(c.warning)) << warnings[0];
    EXPECT_EQ(warnings[0].find("Nothing is missing") != std::string::npos, c.comfort) << warnings[0];
    EXPECT_EQ(warnings[0].find("put it back"), std::string::npos) << warnings[0];
  }
}

// The quit prompt's count, after another program's touch, is the values the
// library's files lack: a value set three times is one, one set back to
// what the files hold is none.
TEST(LibraryStore, TheUnsavedCountIsTheValuesTheFilesLack) {
  const struct {
    const char* what;
    const char* file;
  } touches[] = {{"an older log copied in place", "catalog.log"}, {"an older snapshot copied in place", "catalog.snap"}};
  for (const auto& t : touches) {
    SCOPED_TRACE(t.what);
    ScratchDir dir;
    const fs::path folder = dir / "L";
    Session s;
    ASSERT_TRUE(s.open_library(folder, true));
    if (std::string_view(t.file) == "catalog.snap") {
      fs::copy_file(folder / "catalog.snap", dir / "older");
      ASSERT_TRUE(s.execute("photo.rate", j(R"({"id":6,"rating":)" + std::to_string((rating_of(s, 6) + 1) % 6) + "}")));
      ASSERT_TRUE(s.compact_library());
    } else {
      fs::copy_file(folder / "catalog.log", dir / "older");
    }
    const int was = rating_of(s, 1);
    for (int stars : {1, 2, 4}) ASSERT_TRUE(s.execute("photo.rate", j(R"({"id":1,"rating":)" + std::to_string(stars) + "}")));
    ASSERT_TRUE(s.execute("photo.setMeta", j(R"({"ids":[2],"title":"new"})")));
    // Set and set back: nothing the files lack.
    const int two = rating_of(s, 3);
    ASSERT_TRUE(s.execute("photo.rate", j(R"({"id":3,"rating":)" + std::to_string((two + 1) % 6) + "}")));
    ASSERT_TRUE(s.execute("photo.rate", j(R"({"id":3,"rating":)" + std::to_string(two) + "}")));
    write_file(folder / t.file, read_file(dir / "older"));
    s.check_library_files(true);
    ASSERT_TRUE(s.library_replaced());
    ASSERT_TRUE(s.unsaved());
    const std::size_t expect = (was != 4 ? 1 : 0) + 1 + (std::string_view(t.file) == "catalog.snap" ? 1 : 0);
    EXPECT_EQ(s.unsaved()->first, expect);
  }
}

// Quit Without Saving after another program's touch: the library is left
// as the other files have it: the close keeps no copy, and the next
// opening offers none (neither the session's nor from the own log).
TEST(LibraryStore, QuitWithoutSavingLeavesNothingToOffer) {
  OwnLogs own;
  ScratchDir dir;
  const fs::path folder = dir / "L";
  std::vector<std::string> theirs;
  {
    Session s;
    ASSERT_TRUE(s.open_library(folder, true));
    ASSERT_TRUE(s.close_library());
  }
  {
    Session s;
    ASSERT_TRUE(s.open_library(folder, false));
    theirs = values_of(s);
    const std::string before = read_file(folder / "catalog.log");
    for (int k = 0; k < 8; ++k) edit_k(s, k);
    write_file(folder / "catalog.log", before);
    s.check_library_files(true);
    ASSERT_TRUE(lib_of(s).session_copy);
    s.quit_library_unsaved();
    EXPECT_FALSE(s.close_library());
    EXPECT_TRUE(s.library_kept_aside());
    for (const auto& e : fs::directory_iterator(folder))
      EXPECT_FALSE(e.path().filename().string().starts_with("catalog.snap.unsaved-")) << e.path();
  }
  Session s;
  ASSERT_TRUE(s.open_library(folder, false));
  EXPECT_FALSE(s.kept_session_copy());
  EXPECT_EQ(values_of(s), theirs);
}

}  // namespace
}  // namespace engine::library
