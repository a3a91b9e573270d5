#include "engine/store/library_folder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/testing.hpp"
#include "catalog/lock.hpp"
#include "engine/foreign/lightroom_folder.hpp"
#include "engine/session/session.hpp"
#include "engine/session/testing.hpp"
#include "engine/store/store.hpp"
#include "preview/testing.hpp"

namespace engine::library {
namespace {

namespace fs = std::filesystem;
using preview::testing::ScratchDir;
using preview::testing::write_file;

std::string message_of(const std::expected<fs::path, EngineError>& r) { return r ? "" : r.error().message(); }

TEST(LibraryFolder, DefaultLocation) {
  {
    base::testing::ScopedEnv lib("OMBREVALIS_LIBRARY", "~/not/expanded");
    EXPECT_EQ(default_dir(), fs::path("~/not/expanded"));
  }
  base::testing::ScopedEnv home("HOME", "/home/someone");
  for (const char* value : {"", static_cast<const char*>(nullptr)}) {
    base::testing::ScopedEnv lib("OMBREVALIS_LIBRARY", value);
    EXPECT_EQ(default_dir(), fs::path("/home/someone/Pictures/Kessimbra Veloro Library"));
  }
  base::testing::ScopedEnv no_home("HOME", nullptr);
  base::testing::ScopedEnv lib("OMBREVALIS_LIBRARY", nullptr);
  EXPECT_EQ(default_dir(), std::nullopt);

  // The Pictures folder comes from xdg-user-dir when it names one of its
  // own; a home folder that isn't absolute gives no default at all.
  const std::optional<std::string> none;
  const struct {
    const char* library;
    const char* home;
    std::optional<std::string> pictures;
    std::optional<fs::path> expected;
  } cases[] = {
      {"/lib", "/home/ann", std::string("/data/Bilder"), fs::path("/lib")},
      {nullptr, "/home/ann", std::string("/data/Bilder"), fs::path("/data/Bilder/Kessimbra Veloro Library")},
      {nullptr, "/home/ann", std::string("/home/ann"), fs::path("/home/ann/Pictures/Kessimbra Veloro Library")},
      {nullptr, "/home/ann", std::string("/home/ann/"), fs::path("/home/ann/Pictures/Kessimbra Veloro Library")},
      {nullptr, "/home/ann", none, fs::path("/home/ann/Pictures/Kessimbra Veloro Library")},
      {nullptr, "/home/ann", std::string("Pictures"), fs::path("/home/ann/Pictures/Kessimbra Veloro Library")},
      {nullptr, "", std::string(""), std::nullopt},
      {nullptr, "relative/home", none, std::nullopt},
      {nullptr, nullptr, none, std::nullopt},
      {nullptr, nullptr, std::string("/data/Bilder"), fs::path("/data/Bilder/Kessimbra Veloro Library")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_dir_from(c.library, c.home, c.pictures), c.expected)
        << (c.home ? c.home : "(no home)") << " " << c.pictures.value_or("(none)");
  }
}

TEST(LibraryFolder, ResolvingGivenPaths) {
  ScratchDir dir;
  for (const char* name : {"catalog.snap", "catalog.log", "catalog.lock", "catalog.lock.owner", "photo.jpg"}) {
    write_file(dir / name, "x");
  }
  EXPECT_EQ(resolve_dir(dir / "catalog.snap"), dir.path());
  EXPECT_EQ(resolve_dir(dir / "catalog.log"), dir.path());
  EXPECT_EQ(resolve_dir(dir / "catalog.lock"), dir.path());
  for (const char* name : {"catalog.lock.owner", "photo.jpg"}) {
    auto r = resolve_dir(dir / name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), (dir / name).string() + " is a file; a library is a folder");
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Failed);
  }
  EXPECT_EQ(resolve_dir(dir / "new"), dir / "new");
  EXPECT_EQ(resolve_dir(dir.path()), dir.path());
  // A bare catalog.log in the current folder means the current folder.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  EXPECT_EQ(resolve_dir("catalog.log"), fs::path("."));
  fs::current_path(cwd);

  EXPECT_TRUE(is_library(dir.path()));
  fs::create_directories(dir / "only_folder" / "catalog.snap");
  EXPECT_FALSE(is_library(dir / "only_folder"));
}

TEST(LibraryFolder, SameFolder) {
  ScratchDir dir;
  EXPECT_TRUE(same_dir(dir / "missing/", dir / "missing"));
  EXPECT_TRUE(same_dir("a//b/./c/", "a/b/c"));
  EXPECT_TRUE(same_dir("./a", "./a/."));
  EXPECT_FALSE(same_dir("a/../b", "b"));
  EXPECT_FALSE(same_dir("/a", "a"));
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  EXPECT_TRUE(same_dir(dir / "link", dir / "real"));
}

TEST(LibraryFolder, ProgramName) {
  EXPECT_EQ(program_name_of(fs::path("/usr/bin/ombrevalis")), "Kessimbra Veloro");
  EXPECT_EQ(program_name_of(fs::path("/opt/tools/zv-batch.bin")), "zv-batch");
  EXPECT_EQ(program_name_of(std::nullopt), "Kessimbra Veloro");
  EXPECT_EQ(program_name(), "tests_engine");
}

TEST(LibraryFolder, CheckingATargetBeforeASwitch) {
  ScratchDir dir;
  Session s;
  EXPECT_EQ(s.check_library(dir / "new"), dir / "new");
  fs::create_directories(dir / "photos");
  write_file(dir / "photos" / "a.jpg", "x");
  EXPECT_EQ(s.check_library(dir / "photos"), dir / "photos");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(message_of(s.check_library(dir / "pipe")), (dir / "pipe").string() + " is not a folder");
  write_file(dir / "a.txt", "x");
  EXPECT_EQ(message_of(s.check_library(dir / "a.txt")), (dir / "a.txt").string() + " is a file; a library is a folder");
  if (::geteuid() != 0) {
    fs::create_directories(dir / "closed");
    fs::permissions(dir / "closed", fs::perms::none);
    EXPECT_EQ(message_of(s.check_library(dir / "closed")),
              "can't open library " + (dir / "closed").string() + ": Permission denied");
  }

  // A library held by another program is refused with the lock's text.
  Session other;
  ASSERT_TRUE(other.open_library(dir / "held", false));
  auto refused = s.check_library(dir / "held");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), EngineError::Kind::Message);
  EXPECT_EQ(refused.error().message().rfind("This library is already open in tests_engine ", 0), 0u)
      << refused.error().message();
  // The session's own library passes without touching its lock.
  EXPECT_EQ(other.check_library(dir / "held"), dir / "held");
  EXPECT_EQ(other.check_library(dir / "held" / "catalog.snap"), dir / "held");
}

// A FIFO or a device in the place of any file the opening reads or writes
// (another user of a shared folder made it, a link to /dev/zero): the
// library is refused at once, the file and what it is named, and nothing
// of it is read or written; switching to it is refused before the open
// library is left. The same library opens once the file is a file again.
TEST(LibraryFolder, AFifoOrADeviceAsAnyOfItsFilesRefusesTheLibraryAtOnce) {
  struct Kind {
    const char* what;
    const char* named;
  };
  const Kind kinds[] = {{"fifo", "a named pipe"}, {"zero link", "a device"}, {"zero device", "a device"}};
  ScratchDir dir;
  const fs::path folder = dir.path() / "library";
  {
    Session made;
    ASSERT_TRUE(made.open_library(folder, true));
    ASSERT_TRUE(made.execute("photo.rate", engine::testing::j(R"({"id":1,"rating":4})")));
    ASSERT_TRUE(made.close_library());
  }
  const bool devices = [&] {
    const fs::path probe = dir.path() / "probe";
    const bool made = ::mknod(probe.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0;
    fs::remove(probe);
    return made;
  }();
  for (std::string_view name : kOpenedFiles) {
    for (const Kind& k : kinds) {
      const std::string kind = k.what;
      if (kind == "zero device" && !devices) continue;  // no privilege to make one
      SCOPED_TRACE(std::string(name) + " as " + kind);
      const fs::path path = folder / std::string(name);
      const fs::path kept = dir.path() / "kept";
      const bool had = fs::exists(path);
      if (had) fs::rename(path, kept);
      if (kind == "fifo") {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      } else if (kind == "zero link") {
        fs::create_symlink("/dev/zero", path);
      } else {
        ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);
      }
      // The pipe's other end opened and closed again and again for as long
      // as the opening runs: an opening that waited for it is seen, not hung.
      std::atomic<bool> done{false};
      std::jthread other([&] {
        while (!done && kind == "fifo") {
          for (int mode : {O_RDONLY, O_WRONLY}) {
            const int fd = ::open(path.c_str(), mode | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
          }
          std::this_thread::yield();
        }
      });
      const std::string refusal = "The library's file " + std::string(name) + " is " + k.named +
                                  ", not a regular file, so Kessimbra Veloro can't open the library: it reads "
                                  "nothing from such a file. Another program or user put it in the library folder; "
                                  "move it out of the folder (or put the library's own file back) and try again.";
      {
        Session s;
        auto opened = s.open_library(folder, false);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().message(), refusal);
        EXPECT_FALSE(s.library);
        // A library already open is kept: the switch is refused first.
        Session other_library;
        ASSERT_TRUE(other_library.open_library(dir.path() / "other", false));
        auto checked = other_library.check_library(folder);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message(), refusal);
      }
      done = true;
      other.join();
      EXPECT_EQ(fs::symlink_status(path).type(), kind == "fifo"        ? fs::file_type::fifo
                                                 : kind == "zero link" ? fs::file_type::symlink
                                                                       : fs::file_type::character);
      fs::remove(path);
      if (had) fs::rename(kept, path);
    }
  }
  Session s;
  ASSERT_TRUE(s.open_library(folder, false));
  EXPECT_EQ(s.catalog.photo(catalog::model::PhotoId{1})->rating, 4);
}

// A library folder named through another user's link in a folder others
// can write (the link at the library's own name, or at a folder above it)
// is refused before anything is read or made there: the link's owner
// would choose where the library's files go, and could point the link at
// a library of theirs next time. The owner's own link is followed.
TEST(LibraryFolder, AFolderReachedThroughAnotherUsersLinkIsRefused) {
  ScratchDir dir;
  const fs::path team = dir / "team", home = dir / "home";
  fs::create_directories(team);
  fs::create_directories(home / "kept");
  ::chmod(team.c_str(), 0777);
  ::chmod(home.c_str(), 0700);
  {
    Session made;
    ASSERT_TRUE(made.open_library(home / "Lib", false));
    ASSERT_TRUE(made.close_library());
  }
  const struct {
    const char* link;    // the link made in team/
    fs::path to;         // where it points
    const char* opened;  // the path opened, below team/
  } cases[] = {
      {"shared", home / "Lib", "shared"},
      {"empty", home / "kept", "empty"},
      {"above", home, "above/New"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opened);
    const fs::path link = team / c.link;
    fs::create_directory_symlink(c.to, link);
    if (::lchown(link.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "links of another user need root";
    const fs::path opened = team / c.opened;
    const std::string refusal = link.string() + " is another user's link (to " + c.to.string() +
                                ") in a folder others can write; Kessimbra Veloro writes nothing through it";
    Session s;
    auto r = s.open_library(opened, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), refusal);
    EXPECT_FALSE(s.library);
    auto checked = s.check_library(opened);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), refusal);
  }
  EXPECT_TRUE(fs::is_empty(home / "kept"));
  EXPECT_FALSE(fs::exists(home / "New"));
  // The owner's own link to the library opens it.
  fs::create_directory_symlink(home / "Lib", team / "mine");
  Session s;
  EXPECT_TRUE(s.open_library(team / "mine", false));
}

TEST(LightroomFolder, CatalogFoldersAndTheirCompanions) {
  using lightroom_folder::Foreign;
  using lightroom_folder::lightroom_catalog_at;
  ScratchDir dir;
  const fs::path cat = dir / "My Catalog";
  fs::create_directories(cat);
  const fs::path lrcat = cat / "My Catalog.lrcat";
  write_file(lrcat, "sqlite");
  struct Case {
    fs::path path;
    std::optional<Foreign> answer;
  };
  for (const Case& c : {
           Case{cat, Foreign{lrcat}},
           Case{fs::path(cat.string() + "/"), Foreign{lrcat}},
           Case{lrcat, Foreign{lrcat}},
           Case{cat / "My Catalog.LRCAT-wal", Foreign{lrcat}},
           Case{cat / "My Catalog.lrcat.lock", Foreign{lrcat}},
           Case{cat / "My Catalog.lrcat-shm", Foreign{lrcat}},
           Case{cat / "Gone.lrcat", Foreign{std::nullopt}},
           Case{cat / "Other.lrcat-journal", Foreign{lrcat}},  // catalog missing: the folder's first
           Case{cat / "My Catalog Smart Previews.lrdata", Foreign{lrcat}},
           Case{cat / "My Catalog Previews.lrdata", Foreign{lrcat}},
           Case{cat / "My Catalog Helper.lrdata", Foreign{lrcat}},
           Case{cat / "My Catalog Sync.lrdata", Foreign{lrcat}},
           Case{cat / "My Catalog.lrcat-data", Foreign{lrcat}},
           Case{cat / "Elsewhere Previews.lrdata", Foreign{lrcat}},  // no such catalog: the folder's
           Case{cat / "Backups", Foreign{lrcat}},
           Case{dir / "Backups", std::nullopt},
           Case{dir.path(), std::nullopt},  // only direct entries count
           Case{dir / "nothing", std::nullopt},
       }) {
    if (c.path.filename() == "Backups") fs::create_directories(c.path);
    EXPECT_EQ(lightroom_catalog_at(c.path), c.answer) << c.path;
  }
  // Data folders whose catalog is nowhere are still refused, without detail.
  fs::create_directories(dir / "lonely");
  EXPECT_EQ(lightroom_catalog_at(dir / "lonely" / "X Previews.lrdata"), Foreign{std::nullopt});
  EXPECT_EQ(lightroom_catalog_at(dir / "lonely" / "X.lrcat-wal"), Foreign{std::nullopt});
  // Two catalogs: the name that sorts first.
  write_file(cat / "Alpha.lrcat", "sqlite");
  EXPECT_EQ(lightroom_catalog_at(cat), Foreign{cat / "Alpha.lrcat"});
  EXPECT_TRUE(lightroom_folder::is_lrcat_name(".lrcat"));
  EXPECT_TRUE(lightroom_folder::is_lrcat_name("X.LrCat"));
  EXPECT_FALSE(lightroom_folder::is_lrcat_name("X.lrcat.bak"));

  // A library is never refused, whatever lies in it.
  write_file(cat / "catalog.snap", "{}");
  EXPECT_EQ(lightroom_catalog_at(cat), std::nullopt);
}

TEST(LightroomFolder, TheRefusalNamesTheImport) {
  ScratchDir dir;
  fs::create_directories(dir / "LR");
  write_file(dir / "LR" / "Main.lrcat", "sqlite");
  Session s;
  auto r = s.check_library(dir / "LR");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineError::Kind::ForeignCatalog);
  EXPECT_EQ(r.error().message(), (dir / "LR").string() +
                                     " is a Lightroom Classic catalog, not a Kessimbra Veloro library; import it "
                                     "into a Kessimbra Veloro library with File \u25B8 Import Lightroom Catalog\u2026 (" +
                                     (dir / "LR" / "Main.lrcat").string() + ")");
  auto opened = s.open_library(dir / "LR" / "Main Previews.lrdata", false);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), EngineError::Kind::ForeignCatalog);
  EXPECT_FALSE(fs::exists(dir / "LR" / "Main Previews.lrdata"));
}

}  // namespace
}  // namespace engine::library
