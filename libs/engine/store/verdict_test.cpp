#include "engine/store/verdict.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "catalog/internal/fs.hpp"
#include "catalog/journal.hpp"
#include "engine/session/session.hpp"
#include "engine/session/testing.hpp"
#include "engine/store/demo.hpp"
#include "engine/store/library_folder.hpp"
#include "engine/store/store.hpp"
#include "engine/store/testing_library.hpp"
#include "preview/testing.hpp"

namespace engine::library::verdict_test {
namespace {

namespace fs = std::filesystem;
using engine::testing::j;
using preview::testing::read_file;
using preview::testing::ScratchDir;
using preview::testing::write_file;

using engine::testing::library_values;
using OwnFolder = engine::testing::OwnLogsIn;

// edit: the k-th edit of a round, acknowledged.
void edit(Session& s, int k) {
  auto r = engine::testing::library_edit(s, k);
  ASSERT_TRUE(r) << r.error().message();
}

// own_copy_stands: the program's own copy of the snapshot the opening found
// (written on a thread of its own after the library answers) stands, so
// that what the session writes next never depends on how soon that write
// ended (a close with changes in the log writes a snapshot of its own
// while the copy is still being written, and none once it stands).
void own_copy_stands(Session& s) {
  auto* lib = folder_library(s);
  ASSERT_TRUE(lib);
  auto waited = lib->journal.wait();
  ASSERT_TRUE(waited) << waited.error().message();
  ASSERT_FALSE(lib->journal.own_copy_writing());
  ASSERT_TRUE(lib->journal.own_snapshot_seq()) << "the own copy stands";
}

// edited_session: a session that opens the library at `folder` (made there
// when `create`), waits for its own copy, makes the edits k = from … to - 1,
// compacts the library when `compacted`, and closes it; what the library
// held before it closed.
std::vector<std::string> edited_session(const fs::path& folder, bool create, int from, int to,
                                        bool compacted = false) {
  Session s;
  auto opened = s.open_library(folder, create);
  EXPECT_TRUE(opened) << opened.error().message();
  if (opened) own_copy_stands(s);
  for (int k = from; k < to; ++k) edit(s, k);
  auto values = library_values(s);
  if (compacted) {
    EXPECT_TRUE(s.compact_library());
  }
  EXPECT_TRUE(s.close_library());
  return values;
}

void copy_tree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// files_of: the names and bytes of the catalog's files in `folder`.
std::map<std::string, std::string> catalog_bytes(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("catalog.") && name != "catalog.lock" && name != "catalog.lock.owner" && it->is_regular_file())
      out[name] = read_file(it->path());
  }
  return out;
}

// Telling: a warning that says something may be missing.
bool tells_missing(const std::string& w) {
  for (std::string_view phrase : {"are not there", "are not in it", "may lack", "may be missing", "are lost",
                                  "not written to disk", "in the copy offered now"}) {
    if (w.find(phrase) != std::string::npos) return true;
  }
  return false;
}
bool comforts(const std::string& w) {
  return w.find("Nothing is lost") != std::string::npos || w.find("Nothing is missing") != std::string::npos;
}

// Fixture: one library L used from two settings folders. With settings A:
// 5 edits and a quit (its snapshot at change 0, its log holding changes 1
// to 5: snap_at_5, log_at_5); with settings B: 15 edits more, a compaction
// and a quit (the library's snapshot at change 20), and, for the unclean
// end, 3 more and a kill (records 21 to 23 in the log). A second library
// M, made with B's settings: its snapshot at change 0 (snap_of_m), its log
// holding changes 1 to 6 (log_of_m). Each session waits for the own copy
// its opening writes, so that each file is the same in every run.
struct Fixture {
  ScratchDir dir;
  fs::path own_a, own_b, own_none;
  std::map<bool, fs::path> library;  // by killed
  std::map<bool, std::vector<std::string>> want;
  std::string snap_at_5, log_at_5, snap_of_m, log_of_m;

  Fixture() {
    own_a = dir / "own-a";
    own_b = dir / "own-b";
    own_none = dir / "own-none";
    fs::create_directories(own_none);
    const fs::path l = dir / "L";
    {
      OwnFolder own(own_a);
      edited_session(l, true, 0, 5);
    }
    snap_at_5 = read_file(l / "catalog.snap");
    log_at_5 = read_file(l / "catalog.log");
    {
      OwnFolder own(own_b);
      {
        Session m;
        EXPECT_TRUE(m.open_library(dir / "M", true));
        own_copy_stands(m);
        for (int k = 0; k < 5; ++k)
          EXPECT_TRUE(m.execute("photo.rate", j(R"({"id":)" + std::to_string(3 + k) + R"(,"rating":2})")));
        EXPECT_TRUE(m.close_library());
      }
      snap_of_m = read_file(dir / "M" / "catalog.snap");
      {
        Session m;
        EXPECT_TRUE(m.open_library(dir / "M", false));
        own_copy_stands(m);
        EXPECT_TRUE(m.execute("photo.rate", j(R"({"id":9,"rating":1})")));
        log_of_m = read_file(dir / "M" / "catalog.log");
        // Killed: its log holds the rating.
      }
      Session s;
      EXPECT_TRUE(s.open_library(l, false));
      own_copy_stands(s);
      for (int k = 5; k < 20; ++k) edit(s, k);
      EXPECT_TRUE(s.compact_library());
      EXPECT_TRUE(s.close_library());
      want[false] = library_values(s);
    }
    copy_tree(l, dir / "closed");
    copy_tree(own_b, dir / "own-b-closed");
    {
      OwnFolder own(own_b);
      Session s;
      EXPECT_TRUE(s.open_library(l, false));
      own_copy_stands(s);
      for (int k = 20; k < 23; ++k) edit(s, k);
      want[true] = library_values(s);
      // Killed here: no closing snapshot.
    }
    copy_tree(l, dir / "killed");
    library[false] = dir / "closed";
    library[true] = dir / "killed";
  }
};

enum class Snap { keep, absent, zeros, cut, older, another, folder };
enum class Log { keep, absent, empty, older, another };
enum class Own { none, current, older };

const char* name_of(Snap v) {
  const char* n[] = {"snap as is", "snap gone", "snap zeros", "snap cut", "snap older", "snap another library's",
                     "a folder at catalog.snap"};
  return n[static_cast<int>(v)];
}
const char* name_of(Log v) {
  const char* n[] = {"log as is", "log gone", "log emptied", "log older", "log another library's"};
  return n[static_cast<int>(v)];
}
const char* name_of(Own v) {
  const char* n[] = {"no own record", "own record current", "own record older than the files"};
  return n[static_cast<int>(v)];
}

// Every state of the folder's files × the own record × the roads into it:
// an opening never loses an acknowledged value without saying so, never
// makes a new library where anything knows the folder, says "Nothing is
// lost" only where nothing is, and a refusal changes none of the
// library's files.
TEST(LibraryVerdict, EveryStateOfTheFolderAndItsRecordsOnEveryRoad) {
  Fixture fx;
  int cases = 0, refused = 0, offered = 0;
  // whole_files: by the state of the files, whether they alone open with
  // every value.
  std::map<std::string, bool> whole_files;
  for (const bool killed : {false, true}) {
    for (const Snap snap : {Snap::keep, Snap::absent, Snap::zeros, Snap::cut, Snap::older, Snap::another, Snap::folder}) {
      for (const Log log : {Log::keep, Log::absent, Log::empty, Log::older, Log::another}) {
        for (const bool id : {true, false}) {
          for (const bool traces : {true, false}) {
            for (const Own own : {Own::none, Own::current, Own::older}) {
              for (const bool known : {false, true}) {
                SCOPED_TRACE(std::string(killed ? "killed" : "closed") + ", " + name_of(snap) + ", " + name_of(log) +
                             (id ? ", catalog.id" : ", no catalog.id") + (traces ? ", preferences" : ", no preferences") +
                             ", " + name_of(own) + (known ? ", in the recent list" : ""));
                ++cases;
                // In the library's own folder, as its records name it: the
                // folder itself stays (catalog.id names it by its place on
                // the disk, which a folder made anew would take or not as
                // the file system hands out its numbers), what it holds is
                // put there anew.
                ScratchDir at;
                const fs::path folder = fx.dir / "L";
                for (const auto& e : fs::directory_iterator(folder)) fs::remove_all(e.path());
                copy_tree(fx.library[killed], folder);
                const fs::path own_dir = at / "own";
                copy_tree(own == Own::none ? fx.own_none : own == Own::older ? fx.own_a
                          : killed         ? fx.own_b
                                           : fx.dir / "own-b-closed",
                          own_dir);
                const std::string snap_text = read_file(folder / "catalog.snap");
                switch (snap) {
                  case Snap::keep: break;
                  case Snap::absent: fs::remove(folder / "catalog.snap"); break;
                  case Snap::zeros: write_file(folder / "catalog.snap", std::string(snap_text.size(), '\0')); break;
                  case Snap::cut: write_file(folder / "catalog.snap", snap_text.substr(0, snap_text.size() / 2)); break;
                  case Snap::older: write_file(folder / "catalog.snap", fx.snap_at_5); break;
                  case Snap::another: write_file(folder / "catalog.snap", fx.snap_of_m); break;
                  case Snap::folder:
                    fs::remove(folder / "catalog.snap");
                    fs::create_directory(folder / "catalog.snap");
                    break;
                }
                switch (log) {
                  case Log::keep: break;
                  case Log::absent: fs::remove(folder / "catalog.log"); break;
                  case Log::empty: write_file(folder / "catalog.log", ""); break;
                  case Log::older: write_file(folder / "catalog.log", fx.log_at_5); break;
                  case Log::another: write_file(folder / "catalog.log", fx.log_of_m); break;
                }
                if (!id) fs::remove(folder / "catalog.id");
                if (!traces) {
                  for (const auto& e : fs::directory_iterator(folder)) {
                    const std::string n = e.path().filename().string();
                    if (!n.starts_with("catalog.")) fs::remove_all(e.path());
                  }
                }
                const auto before = catalog_bytes(folder);
                const bool anything_left = !before.empty() || traces || snap == Snap::folder;
                // What the files alone hold: a copy of the folder as it is now
                // opened with a settings folder that knows nothing of it.
                const std::string files_key = std::string(killed ? "k" : "c") + std::to_string(static_cast<int>(snap)) +
                                              std::to_string(static_cast<int>(log)) + (id ? "i" : "-") +
                                              (traces ? "t" : "-");
                if (!whole_files.contains(files_key)) {
                  ScratchDir elsewhere;
                  OwnFolder fresh(elsewhere / "own");
                  const fs::path copy = elsewhere / "L";
                  copy_tree(folder, copy);
                  Session t;
                  auto read = t.open_library(copy, false);
                  whole_files[files_key] = read && !(*read)->created && library_values(t) == fx.want[killed] &&
                                           !t.kept_session_copy();
                  if (read) {
                    EXPECT_TRUE(t.close_library());
                  }
                }
                OwnFolder own_folder(own_dir);
                Session s;
                if (known) s.known_libraries.folders = {folder.string()};
                const auto checked = s.check_library(folder);
                auto opened = s.open_library(folder, /*seed_demo=*/true);
                // What the check before a switch refuses, the opening refuses alike.
                if (!checked) {
                  EXPECT_FALSE(opened);
                  if (!opened) {
                    EXPECT_EQ(opened.error().message(), checked.error().message());
                  }
                }
                if (!opened) {
                  ++refused;
                  // The files name their library (catalog.id) and hold every
                  // value: no own record, however old, makes them refused.
                  EXPECT_FALSE(id && whole_files[files_key])
                      << "refused where the files hold the library whole\n" << opened.error().message();
                  // A refusal that names the older copy offers it.
                  if (opened.error().message().find("older copy") != std::string::npos) {
                    const auto judged = s.judge_library(folder);
                    EXPECT_TRUE(judged && judged->offers_older) << "the older copy named, not offered";
                  }
                  if (snap != Snap::folder) {
                    EXPECT_EQ(catalog_bytes(folder), before) << "a refusal changed the files";
                  }
                  continue;
                }
                const auto* lib = folder_library(s);
                ASSERT_TRUE(lib);
                // Nothing made new where anything knows the folder.
                if ((*opened)->created) {
                  EXPECT_FALSE(anything_left) << "a new library made over what was left of one";
                  EXPECT_EQ(own, Own::none) << "a new library made where the own record names the folder";
                  EXPECT_FALSE(known) << "a new library made where the settings name one";
                }
                const std::vector<std::string> warnings = s.take_library_warnings();
                std::string said;
                for (const auto& w : warnings) said += w + "\n";
                bool told = false, comforted = false;
                for (const auto& w : warnings) {
                  told = told || tells_missing(w);
                  comforted = comforted || comforts(w);
                }
                // An older snapshot put over the one the log follows is told
                // for what it is, not as a damaged log.
                if (snap == Snap::older && log == Log::keep) {
                  EXPECT_EQ(said.find("change log (catalog.log) is damaged"), std::string::npos) << said;
                }
                // No write of an own record fails here: where one stops short,
                // the changes after it were made with the other settings.
                EXPECT_EQ(said.find("couldn't be written"), std::string::npos) << said;
                if (lib->kept_copy_own_stopped) {
                  EXPECT_TRUE(lib->kept_copy_own_elsewhere) << "the offer names a failed write";
                }
                const std::vector<std::string>& want = fx.want[killed];
                std::vector<std::string> got = library_values(s);
                const bool kept = s.kept_session_copy().has_value();
                if (comforted) {
                  EXPECT_FALSE(kept) << "comfort beside an offer\n" << said;
                  EXPECT_EQ(got, want) << "\"Nothing is lost\" where values are\n" << said;
                }
                if (kept) {
                  ++offered;
                  ASSERT_TRUE(s.open_kept_copy());
                  got = library_values(s);
                }
                // Every acknowledged value is there, or what is not is told,
                // wherever anything still says how far the library went (the
                // touch may have taken every trace of its later changes).
                const bool evidence = id || (snap == Snap::keep && !killed) || log == Log::keep || own == Own::current;
                if (got != want && evidence) {
                  EXPECT_TRUE(told) << "values lost without a word\n" << said;
                }
              }
            }
          }
        }
      }
    }
  }
  // The folder's state is the one each case names, whatever the timing:
  // every run ends alike.
  EXPECT_EQ(cases, 1680);
  EXPECT_EQ(refused, 598);
  EXPECT_EQ(offered, 386);
  RecordProperty("cases", cases);
  std::printf("%d cases: %d refused, %d with a kept copy offered\n", cases, refused, offered);
}


// The library used from two settings folders (two accounts, or another
// computer with the disk at the same path): A's own record is older than
// what B wrote (its copy of the snapshot with its own log's changes after
// it, or a copy of a compacted snapshot). With catalog.snap gone, A's
// opening asks, naming both numbers, and changes nothing; with the yes it
// opens A's record, numbered on from B's last change, and says what it
// lacks, never "Nothing is lost".
TEST(LibraryVerdict, AnOwnRecordOlderThanTheFilesIsOfferedAsAnOlderCopy) {
 for (const bool compacted : {false, true}) {
  SCOPED_TRACE(compacted ? "A's snapshot compacted" : "A's changes in its log");
  ScratchDir dir;
  const fs::path folder = dir / "L", own_a = dir / "own-a", own_b = dir / "own-b";
  std::vector<std::string> at_5;
  {
    OwnFolder own(own_a);
    at_5 = edited_session(folder, true, 0, 5, compacted);
  }
  {
    OwnFolder own(own_b);
    edited_session(folder, false, 5, 20);
  }
  fs::remove(folder / "catalog.snap");
  const auto before = catalog_bytes(folder);
  OwnFolder own(own_a);
  {
    Session s;
    auto opened = s.open_library(folder, false);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(),
              "The library in " + folder.string() + " lacks its own snapshot (catalog.snap is missing). Kessimbra "
              "Veloro's own copy of it holds the library as it was at change 5, but the library's files say its "
              "changes went up to change 20: the 15 changes after the copy were made with other settings (another "
              "computer or user account) and are not in it. Put the library's catalog.snap back (from a backup, or "
              "let a sync finish bringing it) and open it again, or open Kessimbra Veloro's older copy.");
    EXPECT_EQ(catalog_bytes(folder), before);
    const auto judged = s.judge_library(folder);
    ASSERT_TRUE(judged);
    EXPECT_TRUE(judged->offers_older);
  }
  Session s;
  auto opened = s.open_library(folder, false, Consent::older());
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(library_values(s), at_5);
  EXPECT_EQ(folder_library(s)->journal.seq(), 20u) << "the library's numbers never go back";
  bool told = false;
  for (const auto& w : s.take_library_warnings()) {
    EXPECT_FALSE(comforts(w)) << w;
    told = told || w.starts_with("The copy Kessimbra Veloro opened holds the library as it was at change 5, but the "
                                 "library's files said its changes went up to change 20: the 15 changes after it");
  }
  EXPECT_TRUE(told);
  edit(s, 30);
  EXPECT_EQ(folder_library(s)->journal.seq(), 21u);
 }
}

// Known work is never opened as nothing: a log that follows a snapshot
// which is gone (15 edits and a quit, then a sync that brought the small
// files first), its header alone after a compaction or the 15 changes after
// the new library's snapshot (its demo photos in it), with no record of the
// library anywhere else, is asked about on every road and left as it is;
// said yes to, a new library is made there and the old catalog files are
// kept aside.
TEST(LibraryVerdict, ALogWhoseSnapshotIsGoneIsAskedAbout) {
 for (const bool compacted : {true, false}) {
  SCOPED_TRACE(compacted ? "its header alone" : "its changes after change 0");
  ScratchDir dir;
  const fs::path folder = dir / "L", own_dir = dir / "own";
  {
    OwnFolder own(own_dir);
    edited_session(folder, true, 0, 15, compacted);
  }
  fs::remove(folder / "catalog.snap");
  const std::string log = read_file(folder / "catalog.log");
  const auto before = catalog_bytes(folder);
  OwnFolder none(dir / "another-settings-folder");
  for (const bool known : {false, true}) {
    Session s;
    if (known) s.known_libraries.folders = {folder.string()};
    auto checked = s.check_library(folder);
    auto opened = s.open_library(folder, true);
    ASSERT_FALSE(opened);
    ASSERT_FALSE(checked);
    EXPECT_EQ(opened.error().message(),
              folder.string() + " holds catalog files of a Kessimbra Veloro library (catalog.log, catalog.id) whose "
                                "changes went up to change 15, but not its snapshot (catalog.snap), which holds its "
                                "photos and edits. Kessimbra Veloro opened nothing and made no new library there: put "
                                "catalog.snap back (from a backup, or let a sync finish bringing it) and open the "
                                "library again.");
    EXPECT_EQ(catalog_bytes(folder), before);
  }
  Session s;
  ASSERT_TRUE(s.open_library(folder, false, Consent(true)));
  EXPECT_TRUE(s.catalog.photos().empty());
  EXPECT_EQ(read_file(folder / "catalog.log.replaced-15"), log);
 }
}

// A library folder replaced by a link to an empty folder (moved to
// another disk and linked back, that disk's folder bare) is the place the
// own record names: asked about, never made a new library.
TEST(LibraryVerdict, AFolderReplacedByALinkIsTheRecordsPlace) {
  ScratchDir dir;
  const fs::path folder = dir / "L", own_dir = dir / "own", bare = dir / "elsewhere";
  OwnFolder own(own_dir);
  edited_session(folder, true, 0, 4);
  fs::remove_all(folder);
  fs::create_directories(bare);
  fs::create_directory_symlink(bare, folder);
  Session s;
  auto opened = s.open_library(folder, true);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().message().starts_with(folder.string() + " is where a Kessimbra Veloro library was kept"))
      << opened.error().message();
  EXPECT_TRUE(fs::is_empty(bare));
}

// A library of a snapshot alone at change 0 (never edited, or a backup
// without its log): its first session's log begins with its header, so
// that its own log can tell what an emptied log took after a kill.
TEST(LibraryVerdict, ASnapshotAloneAtChangeZeroKeepsEveryLaterEdit) {
  ScratchDir dir;
  const fs::path folder = dir / "L", own_dir = dir / "own";
  OwnFolder own(own_dir);
  {
    Session s;
    ASSERT_TRUE(s.open_library(folder, true));
    ASSERT_TRUE(s.close_library());
  }
  for (const char* name : {"catalog.log", "catalog.id"}) fs::remove(folder / name);
  std::vector<std::string> want;
  {
    Session s;
    ASSERT_TRUE(s.open_library(folder, false));
    for (int k = 0; k < 17; ++k) edit(s, k);
    want = library_values(s);
    // Killed here.
  }
  write_file(folder / "catalog.log", "");
  Session s;
  ASSERT_TRUE(s.open_library(folder, false));
  ASSERT_TRUE(s.kept_session_copy());
  ASSERT_TRUE(s.open_kept_copy());
  EXPECT_EQ(library_values(s), want);
}


// The library opened and closed with settings A, a rating with A, a rating
// and a title with settings B, whose close writes the library's snapshot;
// the log of A's first session put back: A opens the library whole, from
// the snapshot catalog.id names, and again after it closed.
TEST(LibraryVerdict, ALaterSnapshotOfAnotherSettingsFolderBesideAnOlderLogIsTheLibrarys) {
  ScratchDir dir;
  const fs::path folder = dir / "L", own_a = dir / "own-a", own_b = dir / "own-b";
  std::string older_log;
  {
    OwnFolder own(own_a);
    edited_session(folder, true, 0, 0);
    older_log = read_file(folder / "catalog.log");
    edited_session(folder, false, 0, 1);
  }
  std::vector<std::string> want;
  {
    OwnFolder own(own_b);
    want = edited_session(folder, false, 1, 3);
  }
  write_file(folder / "catalog.log", older_log);
  OwnFolder own(own_a);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Session s;
    auto opened = s.open_library(folder, false);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(library_values(s), want);
    EXPECT_FALSE(s.kept_session_copy());
    for (const auto& w : s.take_library_warnings()) EXPECT_EQ(w.find("older copy"), std::string::npos) << w;
    ASSERT_TRUE(s.close_library());
  }
}

// A copy of a library made without its change log (rsync --exclude
// catalog.log), opened with a settings folder that knows nothing of it or
// with the original's: told that the log is missing, and it keeps the
// library's id meanwhile; the log put back, the next opening applies its
// changes (then the copy takes an id of its own). "Nothing is missing" is
// never said while a log's records are set aside, and the original opens
// as it was.
TEST(LibraryVerdict, ALogPutBackIntoACopyMadeWithoutItIsApplied) {
  for (const bool same_settings : {false, true}) {
    SCOPED_TRACE(same_settings ? "the original's settings folder" : "a settings folder of its own");
    ScratchDir dir;
    const fs::path folder = dir / "L", copy = dir / "C", own_a = dir / "own-a";
    std::vector<std::string> want;
    {
      OwnFolder own(own_a);
      want = edited_session(folder, true, 0, 6);
    }
    const std::string library_id = read_file(folder / "catalog.id");
    fs::create_directories(copy);
    for (const auto& e : fs::directory_iterator(folder)) {
      const std::string n = e.path().filename().string();
      if (n != "catalog.log" && !n.starts_with("catalog.lock"))
        fs::copy(e.path(), copy / n, fs::copy_options::recursive);
    }
    OwnFolder own(same_settings ? own_a : dir / "own-b");
    {
      Session s;
      ASSERT_TRUE(s.open_library(copy, false));
      bool told = false;
      for (const auto& w : s.take_library_warnings()) told = told || w.find("catalog.log) is missing") != std::string::npos;
      EXPECT_TRUE(told);
      EXPECT_NE(library_values(s), want);
      ASSERT_TRUE(s.close_library());
    }
    EXPECT_EQ(read_file(copy / "catalog.id"), library_id) << "catalog.id left as it is while the log is missing";
    fs::copy_file(folder / "catalog.log", copy / "catalog.log", fs::copy_options::overwrite_existing);
    {
      Session s;
      ASSERT_TRUE(s.open_library(copy, false));
      EXPECT_EQ(library_values(s), want);
      for (const auto& w : s.take_library_warnings()) EXPECT_FALSE(comforts(w)) << w;
      for (const auto& e : fs::directory_iterator(copy))
        EXPECT_FALSE(e.path().filename().string().starts_with("catalog.log.")) << e.path();
      ASSERT_TRUE(s.close_library());
    }
    EXPECT_NE(read_file(copy / "catalog.id"), library_id) << "the copy takes an id of its own";
    {
      OwnFolder original(own_a);
      Session s;
      ASSERT_TRUE(s.open_library(folder, false));
      EXPECT_EQ(library_values(s), want);
      EXPECT_FALSE(s.kept_session_copy());
      for (const auto& w : s.take_library_warnings()) EXPECT_TRUE(w.empty()) << w;
    }
  }
}

// One library used from two settings folders, each session killed, then
// an older log put back: the first settings folder's own record holds
// changes the files lack, and ends where the other's began. What it keeps
// is offered, told as stopping where the changes made with the other
// settings begin, never as a write that failed.
TEST(LibraryVerdict, AnOwnRecordBehindAnotherSettingsFoldersChangesIsNotAFailedWrite) {
  ScratchDir dir;
  const fs::path folder = dir / "L", own_a = dir / "own-a", own_b = dir / "own-b";
  std::string log_at_3;
  {
    OwnFolder own(own_a);
    Session s;
    ASSERT_TRUE(s.open_library(folder, true));
    for (int k = 0; k < 5; ++k) {
      edit(s, k);
      if (k == 2) log_at_3 = read_file(folder / "catalog.log");
    }
    // Killed here.
  }
  {
    OwnFolder own(own_b);
    Session s;
    ASSERT_TRUE(s.open_library(folder, false));
    for (int k = 5; k < 8; ++k) edit(s, k);
    folder_library(s)->journal.note_log();
    ASSERT_TRUE(folder_library(s)->journal.wait());
    // Killed here.
  }
  write_file(folder / "catalog.log", log_at_3);
  OwnFolder own(own_a);
  Session s;
  ASSERT_TRUE(s.open_library(folder, false));
  const auto* lib = folder_library(s);
  ASSERT_TRUE(lib);
  ASSERT_TRUE(s.kept_session_copy());
  EXPECT_EQ(lib->kept_copy_own_stopped, std::optional<std::uint64_t>(5));
  EXPECT_TRUE(lib->kept_copy_own_elsewhere);
  bool told = false;
  for (const auto& w : s.take_library_warnings()) {
    EXPECT_EQ(w.find("couldn't be written"), std::string::npos) << w;
    told = told || w.find("were made with other settings") != std::string::npos;
  }
  EXPECT_TRUE(told);
}

// SlowOwnCopy: each write of the program's own copy of a snapshot (in the
// folder `own`) takes a while, as a large library's does.
class SlowOwnCopy final : public catalog::internal::FsHook {
 public:
  explicit SlowOwnCopy(fs::path own) : own_(std::move(own)) { catalog::internal::set_fs_hook(this); }
  ~SlowOwnCopy() override { catalog::internal::set_fs_hook(nullptr); }
  SlowOwnCopy(const SlowOwnCopy&) = delete;
  SlowOwnCopy& operator=(const SlowOwnCopy&) = delete;
  int before(catalog::internal::FsStep step, const fs::path& path) override {
    if (step == catalog::internal::FsStep::write && path.parent_path() == own_ &&
        path.filename().string().ends_with(".snap.tmp"))
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return 0;
  }

 private:
  fs::path own_;
};

// A library opened from a new settings folder (another computer or
// account, a reinstall) in short sessions, each closed right after it
// answers: the program's own copy of its snapshot stands after the first,
// however long it takes to write, so that a catalog.snap cut in half later
// opens from it. Where the library's files hold a snapshot alone, a close
// that writes nothing waits for the copy, also one the window's opening
// left to its first frame; where the log holds changes after the snapshot,
// the first close writes a snapshot and its copy in one pass.
TEST(LibraryVerdict, TheOwnCopyStandsAfterShortSessions) {
 for (const bool compacted : {true, false}) {
  for (const bool held : {false, true}) {
  SCOPED_TRACE(std::string(compacted ? "a snapshot alone" : "changes in the log") + (held ? ", as the window opens" : ""));
  ScratchDir dir;
  const fs::path folder = dir / "L", own_dir = dir / "own";
  std::vector<std::string> want;
  {
    OwnFolder first(dir / "first-settings");
    want = edited_session(folder, true, 0, 6, compacted);
  }
  fs::create_directories(own_dir);
  OwnFolder own(own_dir);
  {
    SlowOwnCopy slow(own_dir);
    for (int k = 0; k < 4; ++k) {
      Session s;
      s.hold_opening_writes = held;
      ASSERT_TRUE(s.open_library(folder, false));
      if (k == 0) {
        EXPECT_EQ(s.closing_waits_for_own_copy(), compacted) << "the copy is written after the library answers";
        EXPECT_EQ(folder_library(s)->journal.own_copy_writing(), !held) << "the window's opening starts it at its frame";
      }
      ASSERT_TRUE(s.close_library());
      EXPECT_FALSE(s.closing_waits_for_own_copy());
      EXPECT_TRUE(folder_library(s)->journal.own_snapshot_seq()) << "the copy stands";
    }
  }
  const std::string snap = read_file(folder / "catalog.snap");
  write_file(folder / "catalog.snap", snap.substr(0, snap.size() / 2));
  Session s;
  auto opened = s.open_library(folder, false);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(library_values(s), want);
  }
 }
}


// A photo named in place of the selection that the library does not hold
// is refused alike by every command that takes one: nothing answers as if
// it had changed it.
TEST(LibraryVerdict, APhotoTheLibraryDoesNotHoldIsRefusedAlike) {
  Session s;
  demo::load(s);
  for (const auto& [cmd, params] : std::vector<std::pair<std::string, std::string>>{
           {"photo.rate", R"({"id":999,"rating":3})"},
           {"photo.flag", R"({"id":999,"flag":"pick"})"},
           {"photo.setMeta", R"({"ids":[999],"title":"x"})"},
           {"photo.setMeta", R"({"ids":[1,999],"title":"x"})"},
           {"develop.set", R"({"id":999,"control":"light.exposure","value":1})"}}) {
    SCOPED_TRACE(cmd + " " + params);
    const auto before = library_values(s);
    auto r = s.execute(cmd, j(params));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid parameters for `" + cmd + "`: no such photo 999");
    EXPECT_EQ(library_values(s), before);
  }
}


// The base files of kept copies that are gone hold nothing: the opening
// removes them; another program's file at such a name stays.
TEST(LibraryVerdict, BaseFilesOfCopiesThatAreGoneAreRemoved) {
  ScratchDir dir;
  const fs::path folder = dir / "L";
  {
    Session s;
    ASSERT_TRUE(s.open_library(folder, true));
    ASSERT_TRUE(s.close_library());
  }
  const catalog::journal::OwnFiles files{3, 0, 100, 90, 7};
  for (int k = 1; k <= 10; ++k) write_copy_base(folder, "catalog.snap.unsaved-" + std::to_string(k), files);
  write_file(folder / "catalog.base.unsaved-12", "another program's file");
  Session s;
  ASSERT_TRUE(s.open_library(folder, false));
  std::set<std::string> bases;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string n = e.path().filename().string();
    if (n.starts_with("catalog.base.")) bases.insert(n);
  }
  EXPECT_EQ(bases, (std::set<std::string>{"catalog.base.unsaved-12"}));
}

}  // namespace
}  // namespace engine::library::verdict_test
