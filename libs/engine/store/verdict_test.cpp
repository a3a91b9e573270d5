#include "engine/store/verdict.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "catalog/journal.hpp"
#include "engine/session/session.hpp"
#include "engine/session/testing.hpp"
#include "engine/store/library_folder.hpp"
#include "engine/store/store.hpp"
#include "preview/testing.hpp"

namespace engine::library::verdict_test {
namespace {

namespace fs = std::filesystem;
using engine::testing::j;
using preview::testing::read_file;
using preview::testing::ScratchDir;
using preview::testing::write_file;

// OwnFolder: the libraries' own records kept in `dir` while it lives.
struct OwnFolder {
  explicit OwnFolder(const fs::path& dir) { set_own_logs_folder(dir); }
  ~OwnFolder() { set_own_logs_folder(std::nullopt); }
  OwnFolder(const OwnFolder&) = delete;
  OwnFolder& operator=(const OwnFolder&) = delete;
};

// edit: the k-th edit, acknowledged: a rating, a title, a keyword or an
// album, on photos spread over the library.
void edit(Session& s, int k) {
  const std::string id = std::to_string(1 + (k * 7) % 24);
  std::expected<json::Value, EngineError> r;
  switch (k % 4) {
    case 0: r = s.execute("photo.rate", j(R"({"id":)" + id + R"(,"rating":)" + std::to_string(1 + k % 5) + "}")); break;
    case 1: r = s.execute("photo.setMeta", j(R"({"ids":[)" + id + R"(],"title":"t)" + std::to_string(k) + R"("})")); break;
    case 2: r = s.execute("photo.setMeta", j(R"({"ids":[)" + id + R"(],"addKeywords":["kw)" + std::to_string(k) + R"("]})")); break;
    default: r = s.execute("album.create", j(R"({"name":"A)" + std::to_string(k) + R"("})")); break;
  }
  ASSERT_TRUE(r) << r.error().message();
}

// values: what the edits set, photo by photo, and the albums' names.
std::vector<std::string> values(const Session& s) {
  std::vector<std::string> out;
  for (const auto& [id, p] : s.catalog.photos()) {
    std::string keywords;
    for (const auto& k : p->meta.keywords) keywords += k + ",";
    out.push_back(std::to_string(id.value) + ": " + std::to_string(p->rating) + " " + p->meta.title + " " + keywords);
  }
  std::set<std::string> albums;
  for (const auto& [id, a] : s.catalog.albums()) albums.insert(a.name);
  for (const auto& a : albums) out.push_back("album " + a);
  return out;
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
// 5 edits and a quit; with settings B: 15 edits more and a quit (the
// library's files at change 20), and, for the unclean end, 3 more and a
// kill (records 21 to 23 in the log). A second library M, made with B's
// settings, whose snapshot is at change 5.
struct Fixture {
  ScratchDir dir;
  fs::path own_a, own_b, own_none;
  std::map<bool, fs::path> library;  // by killed
  std::map<bool, std::vector<std::string>> want;
  std::string snap_at_5, log_at_5, snap_of_m;

  Fixture() {
    own_a = dir / "own-a";
    own_b = dir / "own-b";
    own_none = dir / "own-none";
    fs::create_directories(own_none);
    const fs::path l = dir / "L";
    {
      OwnFolder own(own_a);
      Session s;
      EXPECT_TRUE(s.open_library(l, true));
      for (int k = 0; k < 5; ++k) edit(s, k);
      EXPECT_TRUE(s.close_library());
    }
    snap_at_5 = read_file(l / "catalog.snap");
    log_at_5 = read_file(l / "catalog.log");
    {
      OwnFolder own(own_b);
      {
        Session m;
        EXPECT_TRUE(m.open_library(dir / "M", true));
        for (int k = 0; k < 5; ++k)
          EXPECT_TRUE(m.execute("photo.rate", j(R"({"id":)" + std::to_string(3 + k) + R"(,"rating":2})")));
        EXPECT_TRUE(m.close_library());
      }
      snap_of_m = read_file(dir / "M" / "catalog.snap");
      Session s;
      EXPECT_TRUE(s.open_library(l, false));
      for (int k = 5; k < 20; ++k) edit(s, k);
      EXPECT_TRUE(s.close_library());
      want[false] = values(s);
    }
    copy_tree(l, dir / "closed");
    copy_tree(own_b, dir / "own-b-closed");
    {
      OwnFolder own(own_b);
      Session s;
      EXPECT_TRUE(s.open_library(l, false));
      for (int k = 20; k < 23; ++k) edit(s, k);
      want[true] = values(s);
      // Killed here: no closing snapshot.
    }
    copy_tree(l, dir / "killed");
    library[false] = dir / "closed";
    library[true] = dir / "killed";
  }
};

enum class Snap { keep, absent, zeros, cut, older, another, folder };
enum class Log { keep, absent, empty, older };
enum class Own { none, current, older };

const char* name_of(Snap v) {
  const char* n[] = {"snap as is", "snap gone", "snap zeros", "snap cut", "snap older", "snap another library's",
                     "a folder at catalog.snap"};
  return n[static_cast<int>(v)];
}
const char* name_of(Log v) {
  const char* n[] = {"log as is", "log gone", "log emptied", "log older"};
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
  for (const bool killed : {false, true}) {
    for (const Snap snap : {Snap::keep, Snap::absent, Snap::zeros, Snap::cut, Snap::older, Snap::another, Snap::folder}) {
      for (const Log log : {Log::keep, Log::absent, Log::empty, Log::older}) {
        for (const bool id : {true, false}) {
          for (const bool traces : {true, false}) {
            for (const Own own : {Own::none, Own::current, Own::older}) {
              for (const bool known : {false, true}) {
                SCOPED_TRACE(std::string(killed ? "killed" : "closed") + ", " + name_of(snap) + ", " + name_of(log) +
                             (id ? ", catalog.id" : ", no catalog.id") + (traces ? ", preferences" : ", no preferences") +
                             ", " + name_of(own) + (known ? ", in the recent list" : ""));
                ++cases;
                // At the library's own path, as its records name it.
                ScratchDir at;
                const fs::path folder = fx.dir / "L";
                fs::remove_all(folder);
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
                const std::vector<std::string>& want = fx.want[killed];
                std::vector<std::string> got = values(s);
                const bool kept = s.kept_session_copy().has_value();
                if (comforted) {
                  EXPECT_FALSE(kept) << "comfort beside an offer\n" << said;
                  EXPECT_EQ(got, want) << "\"Nothing is lost\" where values are\n" << said;
                }
                if (kept) {
                  ++offered;
                  ASSERT_TRUE(s.open_kept_copy());
                  got = values(s);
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
  RecordProperty("cases", cases);
  std::printf("%d cases: %d refused, %d with a kept copy offered\n", cases, refused, offered);
}

}  // namespace
}  // namespace engine::library::verdict_test
