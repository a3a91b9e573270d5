// What the program makes from a private photo stays private: under the
// usual umask (022) a 0600 photo's previews, smart preview, sidecar and
// edit copy are readable by no one else, nor are the library's own files
// (a new library's folder is its owner's alone); a file written again keeps
// the bits its owner gave it; an export follows the umask.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/testing.hpp"
#include "base/testing_modes.hpp"
#include "codecs/encode.hpp"
#include "engine/exporting/run.hpp"
#include "engine/previews/smart.hpp"
#include "engine/session/session.hpp"
#include "engine/session/testing.hpp"
#include "engine/store/testing_files.hpp"
#include "engine/store/testing_library.hpp"
#include "engine/store/lacking.hpp"
#include "engine/store/store.hpp"
#include "json/json.hpp"

namespace engine {
namespace private_files_test {

namespace fs = std::filesystem;
using engine::testing::j;

using Umask = base::testing::ScopedUmask;

mode_t bits(const fs::path& p) { return base::testing::mode_bits(p); }

// reachable: whether someone in `who` (0004 others, 0040 the group) can read
// the file: its read bit, and the search bit of every folder from `from`
// down to it.
bool reachable(const fs::path& file, const fs::path& from, mode_t who) {
  if ((bits(file) & who) == 0) return false;
  const mode_t search = who >> 2;
  for (fs::path folder = file.parent_path();; folder = folder.parent_path()) {
    if ((bits(folder) & search) == 0) return false;
    if (folder == from || folder == folder.parent_path()) return true;
  }
}

void write_jpeg(const fs::path& path, mode_t mode) { ASSERT_TRUE(engine::testing::write_jpeg_with_bits(path, mode)); }

using engine::testing::OwnLogsIn;

struct Library {
  Umask mask{022};
  base::testing::TempDir t;
  fs::path lib = t / "Lib";
  fs::path own_logs = t / "settings" / "library-changes";
  OwnLogsIn logs{own_logs};
  Session s;
  Library() {
    s.with_fs();
    EXPECT_TRUE(s.open_library(lib, false));
    fs::create_directories(t / "shoot");
  }
  // import: the photo's id in the library, copied in or added in place.
  catalog::model::PhotoId import(const fs::path& photo, std::string_view mode) {
    json::Object o{{"paths", json::Value(json::Array{json::Value(photo.string())})}, {"mode", json::Value(std::string(mode))}};
    auto r = s.execute("library.import", json::Value(std::move(o)));
    EXPECT_TRUE(r) << r.error().message();
    for (const auto& [id, p] : s.catalog.photos()) {
      if (p->file_name == photo.filename().string()) return id;
    }
    ADD_FAILURE() << photo << " not imported";
    return {};
  }
  fs::path file_of(catalog::model::PhotoId id) const {
    return *catalog::model::file_path(s.catalog.photo(id)->source);
  }
  std::string ids(const std::vector<catalog::model::PhotoId>& list) const {
    std::string out;
    for (auto id : list) out += (out.empty() ? "" : ",") + std::to_string(id.value);
    return "[" + out + "]";
  }
  void run(std::string_view command, const std::string& params) {
    auto r = s.execute(command, j(params));
    EXPECT_TRUE(r) << command << ": " << r.error().message();
  }
};

// Every kind of file made from a photo, for a private photo copied into
// the library, one read in place, and a photo everyone may read.
TEST(PrivateFiles, NothingMadeFromAPrivatePhotoIsReadableByOthers) {
  Library l;
  ASSERT_EQ(bits(l.lib), 0700u);  // a new library is its owner's alone
  write_jpeg(l.t / "shoot/p600.jpg", 0600);
  write_jpeg(l.t / "shoot/q600.jpg", 0600);
  write_jpeg(l.t / "shoot/open.jpg", 0644);
  const auto copied = l.import(l.t / "shoot/p600.jpg", "copy");
  const auto in_place = l.import(l.t / "shoot/q600.jpg", "add");
  const auto open = l.import(l.t / "shoot/open.jpg", "add");
  const std::vector<catalog::model::PhotoId> all{copied, in_place, open};
  EXPECT_EQ(bits(l.file_of(copied)), 0600u);

  l.run("photo.setMeta", R"({"ids":)" + l.ids(all) + R"(,"title":"At home","gps":[48.1,11.5]})");
  l.run("photo.saveMetadataToFile", R"({"ids":)" + l.ids(all) + "}");
  l.run("library.smartPreviews", R"({"ids":)" + l.ids(all) + "}");
  l.run("photo.editExternal", R"({"ids":)" + l.ids(all) + "}");

  struct Made {
    std::string kind;
    fs::path path;
  };
  auto made_from = [&](catalog::model::PhotoId id) {
    std::vector<Made> out;
    const fs::path file = l.file_of(id);
    fs::path xmp = file;
    xmp.replace_extension(".xmp");
    out.push_back({"sidecar", xmp});
    out.push_back({"edit copy", file.parent_path() / (file.stem().string() + "-Edit.tif")});
    const fs::path smart_folder = *l.s.media.smart_dir();
    out.push_back({"smart preview", smart::existing_file_path(
                                        smart_folder, smart::sharded_file_path(smart_folder, *l.s.catalog.photo(id)))});
    for (std::uint64_t edge : {256u, 1024u}) {
      auto job = l.s.thumb_job(id, edge);
      EXPECT_TRUE(job);
      if (!job) continue;
      const auto key = *job->thumb_key;
      auto r = media::RenderJob::run(std::move(*job));
      EXPECT_TRUE(r.rendered) << (r.rendered ? "" : r.rendered.error());
      out.push_back({"preview " + std::to_string(edge), l.s.media.preview_cache()->disk()->path(key)});
    }
    return out;
  };
  for (const auto id : {copied, in_place}) {
    for (const Made& m : made_from(id)) {
      ASSERT_TRUE(fs::exists(m.path)) << m.kind << " " << m.path;
      // Unreadable for others by its own bits, wherever it lies.
      EXPECT_EQ(bits(m.path) & 0066, 0u) << m.kind << " of photo " << id.value << ": " << m.path;
    }
  }
  // A photo everyone may read keeps its derived files readable.
  for (const Made& m : made_from(open)) EXPECT_EQ(bits(m.path), 0644u) << m.kind;

  // The library's own files hold every photo's title and place: no one
  // else reaches them.
  ASSERT_TRUE(l.s.save_prefs());
  struct Record {
    fs::path file, from;  // from: the folder others are taken to reach
  };
  std::vector<Record> records;
  for (const char* name : {"catalog.snap", "catalog.log", "prefs.json"}) {
    ASSERT_TRUE(fs::exists(l.lib / name)) << name;
    records.push_back({l.lib / name, l.t.path()});
  }
  // Nor the copies of its snapshot and log kept in the settings folder,
  // which others may search (as a home folder and ~/.config often are),
  // nor the record beside the snapshot's copy.
  for (const auto& e : fs::directory_iterator(l.own_logs)) records.push_back({e.path(), l.own_logs.parent_path()});
  EXPECT_EQ(records.size(), 6u);
  for (const Record& r : records) {
    EXPECT_FALSE(reachable(r.file, r.from, 0004)) << r.file;
    EXPECT_FALSE(reachable(r.file, r.from, 0040)) << r.file;
  }

  // An export is a new picture the user makes for others: it follows the
  // umask, as any new file does.
  auto exported = exports::export_batch(l.s, {copied}, exports::ExportOptions{},
                                        {(l.t / "out").string(), std::nullopt}, exports::file_writer(),
                                        exports::file_exists());
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_EQ(bits((*exported)[0].find("path")->as_string()), 0644u);
}

// The folder of the own logs, made open to everyone by an earlier version,
// is its owner's alone again once a library is opened.
TEST(PrivateFiles, TheOwnLogsFolderOfAnEarlierVersionIsClosedAgain) {
  Library l;
  ASSERT_TRUE(fs::is_directory(l.own_logs));
  ASSERT_EQ(::chmod(l.own_logs.c_str(), 0755), 0);
  ASSERT_TRUE(l.s.open_library(l.lib, false));
  EXPECT_EQ(bits(l.own_logs), 0700u);
}

// A file the program writes again keeps what its owner made of its bits,
// tighter or looser; a derived file still never opens up past its photo.
// The library's own files are the exception: they are its owner's alone
// (0600), whatever their bits were.
TEST(PrivateFiles, AFileWrittenAgainKeepsItsOwnersBits) {
  Library l;
  write_jpeg(l.t / "shoot/open.jpg", 0644);
  const auto open = l.import(l.t / "shoot/open.jpg", "add");
  const std::string ids = "[" + std::to_string(open.value) + "]";
  l.run("photo.setMeta", R"({"ids":)" + ids + R"(,"title":"one"})");
  l.run("photo.saveMetadataToFile", R"({"ids":)" + ids + "}");
  const fs::path xmp = l.t / "shoot/open.xmp";
  ASSERT_TRUE(fs::exists(xmp));
  ASSERT_TRUE(l.s.save_prefs());
  struct Case {
    fs::path file;
    mode_t set, after;
  };
  for (const Case& c : std::vector<Case>{{xmp, 0600, 0600},
                                         {l.lib / "prefs.json", 0600, 0600},
                                         {l.lib / "prefs.json", 0640, 0600}}) {
    ASSERT_EQ(::chmod(c.file.c_str(), c.set), 0);
    l.run("photo.setMeta", R"({"ids":)" + ids + R"(,"title":"again )" + std::to_string(c.set) + R"("})");
    l.run("photo.saveMetadataToFile", R"({"ids":)" + ids + "}");
    ASSERT_TRUE(l.s.save_prefs());
    EXPECT_EQ(bits(c.file), c.after) << c.file << " " << std::oct << c.set;
  }
  // The photo made private: its sidecar follows at the next write.
  ASSERT_EQ(::chmod(xmp.c_str(), 0644), 0);
  ASSERT_EQ(::chmod((l.t / "shoot/open.jpg").c_str(), 0600), 0);
  l.run("photo.setMeta", R"({"ids":)" + ids + R"(,"title":"private now"})");
  l.run("photo.saveMetadataToFile", R"({"ids":)" + ids + "}");
  EXPECT_EQ(bits(xmp), 0600u);
}


// readable_by_another_user: whether another local user (nobody, 65534) can
// open `file` to read it; none where the test cannot be someone else (it
// needs root).
std::optional<bool> readable_by_another_user(const fs::path& file) {
  if (::geteuid() != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(::open(file.c_str(), O_RDONLY) >= 0 ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 2)
    return std::nullopt;
  return WEXITSTATUS(status) == 0;
}

// The library's own files, as an earlier version or a first opening left
// them.
const char* const kOwnFiles[] = {"catalog.snap", "catalog.log", "prefs.json", "catalog.snap.damaged-1",
                                 "xmp-state.log", "face-scanned.bin"};

// A library opened with --library on a folder the user made beforehand
// (0755 under umask 022), or kept by an earlier version with its files
// open to everyone: its own files become the owner's alone and stay so as
// they are written again; the folder becomes 0700 when it holds nothing
// else, and where it holds other files of the user's it is left as it is
// and the window says once that others can open it.
TEST(PrivateFiles, ALibraryInAFolderOthersCanReadKeepsItsFilesFromThem) {
  const Umask mask(022);
  struct Case {
    const char* what;
    bool earlier;      // an earlier version's library there, its files 0644
    bool other_files;  // the folder also holds a file of the user's
  };
  for (const Case& c : {Case{"a folder made beforehand", false, false}, Case{"an earlier version's library", true, false},
                        Case{"a folder holding other files", true, true}}) {
    SCOPED_TRACE(c.what);
    base::testing::TempDir t;
    const fs::path lib = t / "Lib";
    fs::create_directories(lib);
    ASSERT_EQ(::chmod(lib.c_str(), 0755), 0);
    fs::create_directories(t / "shoot");
    write_jpeg(t / "shoot/a.jpg", 0600);
    if (c.earlier) {
      {
        Session first;
        first.with_fs();
        ASSERT_TRUE(first.open_library(lib, false));
      }
      for (const char* name : kOwnFiles) {
        if (!fs::exists(lib / name)) base::testing::write_file(lib / name, std::string_view("x"));
        ASSERT_EQ(::chmod((lib / name).c_str(), 0644), 0) << name;
      }
      ASSERT_EQ(::chmod(lib.c_str(), 0755), 0);
    }
    if (c.other_files) {
      base::testing::write_file(lib / "notes.txt", std::string_view("mine"));
      ASSERT_EQ(::chmod((lib / "notes.txt").c_str(), 0644), 0);
    }
    Session s;
    s.with_fs();
    ASSERT_TRUE(s.open_library(lib, false));
    // Written again after the opening: an edit, the preferences, a
    // sidecar's record.
    auto r = s.execute("library.import", j(R"({"mode":"add","paths":[")" + (t / "shoot/a.jpg").string() + R"("]})"));
    ASSERT_TRUE(r) << r.error().message();
    const std::string id = std::to_string(s.catalog.photos().begin()->first.value);
    ASSERT_TRUE(s.execute("photo.setMeta", j(R"({"ids":[)" + id + R"(],"title":"secret title"})")));
    ASSERT_TRUE(s.execute("photo.saveMetadataToFile", j(R"({"ids":[)" + id + "]}")));
    ASSERT_TRUE(s.save_prefs());
    for (const char* name : kOwnFiles) {
      if (!c.earlier && (std::string_view(name) == "catalog.snap.damaged-1" || std::string_view(name) == "face-scanned.bin"))
        continue;
      ASSERT_TRUE(fs::exists(lib / name)) << name;
      EXPECT_EQ(bits(lib / name), 0600u) << name;
      if (auto read = readable_by_another_user(lib / name)) {
        EXPECT_FALSE(*read) << name;
      }
    }
    const auto warnings = s.take_library_warnings({});
    const std::string said =
        "Other users of this computer can open the library's folder " + lib.string() +
        ". Its catalog files are kept private, but the folder holds other files too, so Kessimbra Veloro leaves its "
        "permissions as they are: make the folder private, or keep the library in a folder of its own.";
    if (c.other_files) {
      EXPECT_EQ(bits(lib), 0755u);
      EXPECT_EQ(bits(lib / "notes.txt"), 0644u);
      EXPECT_EQ(std::count(warnings.begin(), warnings.end(), said), 1);
    } else {
      EXPECT_EQ(bits(lib), 0700u);
      EXPECT_EQ(std::count(warnings.begin(), warnings.end(), said), 0);
    }
    EXPECT_TRUE(s.take_library_warnings({}).empty());  // said once
  }
}

// What another local user plants in a library folder others can write (one
// that holds other files too, so it is left as it is) at the names of the
// library's own files: links to the owner's private file at the names of
// the catalog's temporaries and of the lock's record, or files of their own
// there and at the log's name, a hard link kept to each. Nothing is written
// through the links or into those files: the owner's file is as it was,
// the planted files hold none of the library's bytes, and what the library
// keeps under its names is its owner's alone.
TEST(PrivateFiles, NothingIsWrittenThroughWhatAnotherUserPlantsInTheLibraryFolder) {
  const Umask mask(022);
  const char* const kTemps[] = {"catalog.snap.tmp", "catalog.log.tmp", "catalog.id.tmp", "prefs.json.tmp",
                                "view.json.tmp",    "presets.json.tmp", "catalog.lock.owner"};
  for (const bool links : {true, false}) {
    SCOPED_TRACE(links ? "links to the owner's file" : "another user's files");
    if (!links && ::geteuid() != 0) {
      std::printf("another user's files need root to be made; left out\n");
      continue;
    }
    base::testing::TempDir t;
    const fs::path lib = t / "Lib", secret = t / "private/diary.txt", kept = t / "mallory";
    fs::create_directories(secret.parent_path());
    fs::create_directories(kept);
    base::testing::write_file(secret, std::string_view("the owner's diary"));
    ASSERT_EQ(::chmod(secret.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(secret.parent_path().c_str(), 0700), 0);
    fs::create_directories(t / "shoot");
    write_jpeg(t / "shoot/a.jpg", 0600);
    // An existing library in a shared folder, with another file of the user's.
    {
      Session first;
      first.with_fs();
      ASSERT_TRUE(first.open_library(lib, false));
    }
    base::testing::write_file(lib / "notes.txt", std::string_view("mine"));
    ASSERT_EQ(::chmod(lib.c_str(), 0777), 0);
    std::vector<std::string> planted(std::begin(kTemps), std::end(kTemps));
    if (!links) planted.push_back("catalog.log");  // put in place of the owner's log
    for (const std::string& name : planted) {
      const fs::path at = lib / name;
      fs::remove(at);
      if (links) {
        fs::create_symlink(secret, at);
        (void)::lchown(at.c_str(), 65534, 65534);
      } else {
        base::testing::write_file(at, std::string_view(""));
        ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(at.c_str(), 0666), 0);
        fs::create_hard_link(at, kept / name);
      }
    }
    {
      Session s;
      s.with_fs();
      ASSERT_TRUE(s.open_library(lib, false));
      (void)s.execute("library.import", j(R"({"mode":"add","paths":[")" + (t / "shoot/a.jpg").string() + R"("]})"));
      if (!s.catalog.photos().empty()) {
        const std::string id = std::to_string(s.catalog.photos().begin()->first.value);
        (void)s.execute("photo.setMeta", j(R"({"ids":[)" + id + R"(],"title":"secret title"})"));
      }
      (void)s.save_prefs();
    }
    EXPECT_EQ(base::testing::read_file(secret), "the owner's diary");
    for (const auto& e : fs::directory_iterator(kept)) {
      const std::string bytes = base::testing::read_file(e.path());
      EXPECT_EQ(bytes, "") << e.path().filename() << " holds the library's bytes";
    }
    // What the library keeps under its names is its own, and its owner's
    // alone (a planted file left where the library never wrote is not).
    for (const char* name : {"catalog.snap", "catalog.id", "prefs.json", "catalog.lock"}) {
      struct stat st{};
      ASSERT_EQ(::lstat((lib / name).c_str(), &st), 0) << name;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
      EXPECT_EQ(st.st_uid, ::geteuid()) << name << " is another user's file";
      EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
  }
}
}  // namespace private_files_test
}  // namespace engine
