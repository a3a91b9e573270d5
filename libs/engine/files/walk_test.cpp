// The folder walker and import source expansion on real temporary trees:
// order, hidden entries, links (loops, repeats, the left-out folder behind
// a link), the depth and entry limits, agreement with `find -L`, and what is
// skipped with its reason (special files, folders that cannot be read).

#include "engine/files/walk.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <thread>

#include "base/log.hpp"
#include "base/testing.hpp"
#include "engine/importing/sources.hpp"

namespace {

namespace fs = std::filesystem;
using engine::walk::files_in;

bool any(const std::string&) { return true; }

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  base::testing::write_file(p, "x");
}

// rel: the walked files relative to the root, in walk order.
std::vector<std::string> rel(const engine::walk::Walked& w, const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& f : w.files) out.push_back(fs::path(f).lexically_relative(root).string());
  return out;
}

TEST(Walk, OrderHiddenEntriesAndEmptyFolders) {
  base::testing::TempDir t;
  for (auto n : {"b.jpg", "a.jpg", "a/x.jpg", ".hidden.jpg", ".h/y.jpg", "B.jpg", "e/.z.jpg"}) touch(t / n);
  fs::create_directories(t / "empty");
  auto w = files_in(t.path(), std::nullopt, 32, 1'000'000, any);
  EXPECT_EQ(rel(w, t.path()), (std::vector<std::string>{"B.jpg", "a/x.jpg", "a.jpg", "b.jpg"}));
  EXPECT_FALSE(w.limited);
  // root: B.jpg a a.jpg b.jpg .hidden.jpg .h e empty; a: x.jpg; e: .z.jpg
  EXPECT_EQ(w.entries, 10u);

  base::testing::TempDir empty;
  auto none = files_in(empty.path(), std::nullopt, 32, 1'000'000, any);
  EXPECT_TRUE(none.files.empty());
  EXPECT_EQ(none.entries, 0u);
  EXPECT_FALSE(none.limited);
}

TEST(Walk, LinksNeverLoopAndListAFolderOnce) {
  base::testing::TempDir t;
  touch(t / "r.jpg");
  touch(t / "shared/s.jpg");
  fs::create_directory_symlink(t.path(), t / "back");          // to the root
  fs::create_directory_symlink(t / "shared", t / "l1");        // two links to one folder
  fs::create_directory_symlink(t / "shared", t / "l2");
  fs::create_symlink(t / "nowhere.jpg", t / "broken.jpg");     // dangling
  fs::create_symlink(t / "shared/s.jpg", t / "file-link.jpg");
  auto w = files_in(t.path(), std::nullopt, 32, 1'000'000, any);
  EXPECT_EQ(rel(w, t.path()), (std::vector<std::string>{"file-link.jpg", "l1/s.jpg", "r.jpg", "shared/s.jpg"}));
  EXPECT_TRUE(w.skipped.empty());
}

// A link leads nowhere out of the tree the walk was given: to the whole
// disk, the home folder or any other folder, it is named and not followed.
// A root that is itself a link names its tree; a root that is (or leads to)
// the whole disk or a system folder is not read.
TEST(Walk, LinksOutOfTheTreeAreNotFollowed) {
  base::testing::TempDir out;
  touch(out / "shared/s.jpg");
  base::testing::TempDir t;
  touch(t / "r.jpg");
  fs::create_directory_symlink("/", t / "rootlink");
  fs::create_directory_symlink(out / "shared", t / "outside");
  fs::create_symlink(out / "shared/s.jpg", t / "file-link.jpg");  // nor to a file
  fs::create_symlink(t / "r.jpg", t / "inside-link.jpg");           // a file of the tree is read
  auto w = files_in(t.path(), std::nullopt, 32, 1'000'000, any);
  EXPECT_EQ(rel(w, t.path()), (std::vector<std::string>{"inside-link.jpg", "r.jpg"}));
  ASSERT_EQ(w.skipped.size(), 3u);
  EXPECT_EQ(w.skipped[0], std::pair((t / "file-link.jpg").string(), "not read: a link to a file outside the folder being read (" +
                                                                       fs::canonical(out / "shared/s.jpg").string() + ")"));
  EXPECT_EQ(w.skipped[1], std::pair((t / "outside").string(), "not read: a link to a folder outside the one being read (" +
                                                                   fs::canonical(out / "shared").string() + ")"));
  EXPECT_EQ(w.skipped[2], std::pair((t / "rootlink").string(), std::string("not read: a link to a folder outside the one being read (/)")));

  auto through = files_in(t / "outside", std::nullopt, 32, 1'000'000, any);
  EXPECT_EQ(through.files, (std::vector<std::string>{(t / "outside/s.jpg").string()}));

  for (const auto& [root, why] : {std::pair{fs::path("/"), "a whole drive"}, std::pair{t / "rootlink", "a link to a whole drive"},
                                  std::pair{fs::path("/proc"), "a system folder"}, std::pair{fs::path("/run"), "a system folder"}}) {
    EXPECT_EQ(engine::walk::scan_refusal(root), why) << root;
    auto none = files_in(root, std::nullopt, 32, 1'000'000, any);
    EXPECT_TRUE(none.files.empty()) << root;
    ASSERT_EQ(none.skipped.size(), 1u) << root;
    EXPECT_EQ(none.skipped[0].second, std::string("not read: it is ") + why);
  }
  EXPECT_EQ(engine::walk::scan_refusal("/run/media/someone/CARD"), std::nullopt);
  EXPECT_EQ(engine::walk::scan_refusal(t.path()), std::nullopt);
}

// A second mount of / inside a folder (a bind mount) is a folder like any
// other to the listing: it is known by its device and inode, and never read.
TEST(Walk, ASecondMountOfTheWholeDriveIsNotRead) {
  base::testing::TempDir t;
  touch(t / "r.jpg");
  fs::create_directories(t / "disk");
  fs::create_directories(t / "d2/inner");
  engine::walk::Walked w;
  std::optional<std::string> refusal;
  std::string failed;
  // A mount namespace of one thread's own, so that the mount is seen by
  // nothing else and goes with the thread.
  std::thread([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      failed = std::string("no mount namespace: ") + std::strerror(errno);
      return;
    }
    if (::mount("/", (t / "disk").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount("/", (t / "d2/inner").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      failed = std::string("no bind mount: ") + std::strerror(errno);
      return;
    }
    w = files_in(t.path(), std::nullopt, 32, 1'000'000, any);
    refusal = engine::walk::scan_refusal(t / "disk");
    ::umount((t / "disk").c_str());
    ::umount((t / "d2/inner").c_str());
  }).join();
  if (!failed.empty()) GTEST_SKIP() << failed;
  EXPECT_EQ(rel(w, t.path()), (std::vector<std::string>{"r.jpg"}));
  ASSERT_EQ(w.skipped.size(), 2u);
  EXPECT_EQ(w.skipped[0], std::pair((t / "d2/inner").string(), std::string("not read: it is a whole drive (the same folder as /)")));
  EXPECT_EQ(w.skipped[1], std::pair((t / "disk").string(), std::string("not read: it is a whole drive (the same folder as /)")));
  EXPECT_LT(w.entries, 10u);
  EXPECT_EQ(refusal, "a whole drive (the same folder as /)");
}

TEST(Walk, DepthLimit) {
  base::testing::TempDir t;
  fs::path deep = t.path();
  for (int i = 0; i < 32; ++i) {
    deep /= "d";
    touch(deep / ("f" + std::to_string(i + 1) + ".jpg"));
  }
  // Folders 31 levels down are read; the one 32 levels down is not.
  auto w = files_in(t.path(), std::nullopt, 32, 1'000'000, any);
  ASSERT_EQ(w.files.size(), 31u);
  EXPECT_EQ(fs::path(w.files.front()).filename(), "f31.jpg");  // a sub-folder "d" sorts before "f…"
  EXPECT_EQ(fs::path(w.files.back()).filename(), "f1.jpg");
  EXPECT_TRUE(w.limited);
  auto w2 = files_in(t.path(), std::nullopt, 33, 1'000'000, any);
  EXPECT_EQ(w2.files.size(), 32u);
  EXPECT_FALSE(w2.limited);
}

TEST(Walk, EntryLimitKeepsTheEntriesReadFirst) {
  base::testing::TempDir t;
  for (int i = 0; i < 5; ++i) touch(t / ("f" + std::to_string(i) + ".jpg"));
  auto w = files_in(t.path(), std::nullopt, 32, 3, any);
  EXPECT_EQ(w.files.size(), 3u);
  EXPECT_EQ(w.entries, 3u);
  EXPECT_TRUE(w.limited);
  EXPECT_TRUE(std::is_sorted(w.files.begin(), w.files.end()));
}

TEST(Walk, LeftOutFolderIsNeverReadNotEvenThroughALink) {
  base::testing::TempDir t;
  touch(t / "lib/inside.jpg");
  touch(t / "lib/sub/deeper.jpg");
  touch(t / "keep.jpg");
  fs::create_directory_symlink(t / "lib/sub", t / "via");
  auto w = files_in(t.path(), t / "lib", 32, 1'000'000, any);
  EXPECT_EQ(rel(w, t.path()), (std::vector<std::string>{"keep.jpg"}));
  EXPECT_EQ(w.entries, 3u);  // keep.jpg, lib, via: the left-out folder's own entries are not read
  // A root inside the left-out folder yields nothing.
  EXPECT_TRUE(files_in(t / "lib/sub", t / "lib", 32, 1'000'000, any).files.empty());
}

TEST(Walk, MatchesFindOnAGeneratedTree) {
  if (!base::testing::has_tool("find")) GTEST_SKIP() << "find is not installed";
  base::testing::TempDir t;
  std::uint32_t seed = 7;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  std::vector<fs::path> folders{t.path()};
  for (int i = 0; i < 400; ++i) {
    const fs::path& parent = folders[next() % folders.size()];
    if (next() % 4 == 0) {
      folders.push_back(parent / ("dir" + std::to_string(i)));
      fs::create_directories(folders.back());
    } else {
      touch(parent / ("file" + std::to_string(i) + (next() % 2 ? ".jpg" : ".CR3")));
    }
  }
  fs::create_directory_symlink(folders[folders.size() / 2], t / "zlink");
  auto w = files_in(t.path(), std::nullopt, 32, 1'000'000, any);
  std::vector<std::string> ours;
  for (const auto& f : w.files) ours.push_back(f);
  std::sort(ours.begin(), ours.end());
  std::istringstream listed(base::testing::run("find -L '" + t.path().string() + "' -type f | sort"));
  std::vector<std::string> theirs;
  for (std::string line; std::getline(listed, line);) theirs.push_back(line);
  std::sort(theirs.begin(), theirs.end());
  EXPECT_GT(ours.size(), 250u);
  EXPECT_EQ(ours, theirs);
}

TEST(Expand, SupportedFilesRepeatsAndTheLibraryFolder) {
  base::testing::TempDir t;
  for (auto n : {"IMG_1.JPG", "IMG_1.CR3", "IMG_1.xmp", "IMG_1", "movie.mp4", ".IMG_2.jpg", "lib/own.jpg"}) touch(t / n);
  const std::string root = t.path().string();
  auto r = engine::import::expand({root, root + "/IMG_1.JPG", root + "/movie.mp4", root + "/.IMG_2.jpg",
                                   root + "/missing.jpg", root + "/lib", root + "/lib/own.jpg"},
                                  root + "/lib");
  EXPECT_EQ(r.files, (std::vector<std::string>{root + "/IMG_1.CR3", root + "/IMG_1.JPG", root + "/movie.mp4",
                                               root + "/.IMG_2.jpg", root + "/missing.jpg",
                                               root + "/lib/own.jpg"}));
  EXPECT_FALSE(r.limited);
}

// A unix socket bound at `path` (the socket stays a file after it closes).
void make_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.native().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST(Expand, SpecialFilesAreSkippedWithTheirReason) {
  // Neither expanding nor walking opens a file, so nothing here can block.
  base::testing::TempDir t;
  touch(t / "a.jpg");
  ASSERT_EQ(::mkfifo((t / "pipe.jpg").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", t / "zero.jpg");
  make_socket(t / "sock.jpg");
  ASSERT_EQ(::mkfifo((t / "pipe.txt").c_str(), 0600), 0);  // not a photo's name: not mentioned
  const std::string root = t.path().string();
  auto r = engine::import::expand({root, "/dev/null"}, std::nullopt);
  EXPECT_EQ(r.files, (std::vector<std::string>{root + "/a.jpg"}));
  using Skip = std::pair<std::string, std::string>;
  EXPECT_EQ(r.skipped, (std::vector<Skip>{{root + "/pipe.jpg", "not a regular file: a named pipe"},
                                          {root + "/sock.jpg", "not a regular file: a socket"},
                                          {root + "/zero.jpg", "not a regular file: a device"},
                                          {"/dev/null", "not a regular file: a device"}}));
}

TEST(Walk, AFolderThatCannotBeReadIsReported) {
  base::testing::TempDir t;
  touch(t / "open" / "a.jpg");
  touch(t / "shut" / "b.jpg");
  fs::permissions(t.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(t / "open", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(t / "shut", fs::perms::none);
  // Permissions do not hold for root: the walk runs as nobody in a child
  // forked from this test (the parent alone removes the files).
  GTEST_FLAG_SET(death_test_style, "fast");
  auto walk_as_nobody = [&] {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      std::_Exit(3);
    }
    auto w = files_in(t.path(), std::nullopt, 32, 1'000'000, any);
    const bool listed = w.files == std::vector<std::string>{(t / "open" / "a.jpg").string()};
    const bool told = w.skipped == std::vector<std::pair<std::string, std::string>>{
                                       {(t / "shut").string(), "the folder cannot be read: Permission denied"}};
    std::_Exit(listed && told ? 0 : 1);
  };
  EXPECT_EXIT(walk_as_nobody(), ::testing::ExitedWithCode(0), "");
  fs::permissions(t / "shut", fs::perms::owner_all);
}

TEST(Expand, LogsTheLimitLine) {
  base::testing::TempDir t;
  for (int i = 0; i < 5; ++i) touch(t / ("f" + std::to_string(i) + ".jpg"));
  base::log::Capture capture;
  auto r = engine::import::expand_within({t.path().string()}, std::nullopt, 32, 3);
  EXPECT_TRUE(r.limited);
  EXPECT_EQ(r.files.size(), 3u);
  EXPECT_EQ(capture.with_target("engine::import"),
            (std::vector<std::string>{"import: stopped looking in " + t.path().string() +
                                      " after 3 entries (limits: 3 entries, 32 folder levels)"}));
}

TEST(Expand, SupportedExtensions) {
  struct Case {
    const char* name;
    bool supported;
  };
  for (const auto& c : std::vector<Case>{{"IMG_1.JPG", true},
                                         {"a.b.Cr3", true},
                                         {"x.3FR", true},
                                         {"x.fff", true},
                                         {"C001.HIF", true},
                                         {"c001.hif", true},
                                         {"IMG_1", false},
                                         {".jpg", false},
                                         {"IMG_1.xmp", false},
                                         {"clip.MOV", false},
                                         {"a.jpg.", false}}) {
    EXPECT_EQ(engine::import::is_supported(c.name), c.supported) << c.name;
  }
}

TEST(LaunchPath, ArgumentsBecomeSourcesOrRefusals) {
  using engine::import::LaunchRefusal;
  const std::optional<fs::path> cwd = fs::path("/work/shoot");
  const std::optional<std::string> home = std::string("/home/ann");
  struct Case {
    std::string arg;
    std::optional<fs::path> cwd;
    std::optional<std::string> home;
    std::optional<std::string> source;  // none: a refusal or nothing
    std::string reason;                 // empty with no source: nothing at all
  };
  const Case cases[] = {
      {"", cwd, home, std::nullopt, ""},
      {" \t ", cwd, home, std::nullopt, ""},
      {"/a/b.jpg", cwd, home, "/a/b.jpg", ""},
      {"day1/./x.nef", cwd, home, "/work/shoot/day1/x.nef", ""},
      {"../other/", cwd, home, "/work/other", ""},
      {"/../../a/../b", cwd, home, "/b", ""},
      {"~/x", cwd, home, "/work/shoot/~/x", ""},  // no tilde expansion
      {"x.jpg", std::nullopt, home, std::nullopt, "a relative path, and the working folder is unknown"},
      {"/home/ann/", cwd, home, std::nullopt, "the whole home folder"},
      {"/home/ann/../ann", cwd, home, std::nullopt, "the whole home folder"},
      {"/home/ann/Pictures", cwd, home, "/home/ann/Pictures", ""},
      {"/home/ann", cwd, std::nullopt, "/home/ann", ""},
      {"/", cwd, home, std::nullopt, "a whole drive"},
      {"/a/..", cwd, home, std::nullopt, "a whole drive"},
  };
  for (const auto& c : cases) {
    auto got = engine::import::launch_path(c.arg, c.cwd, c.home);
    if (c.source) {
      ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.arg;
      EXPECT_EQ(std::get<std::string>(got), *c.source) << c.arg;
    } else if (c.reason.empty()) {
      EXPECT_TRUE(std::holds_alternative<std::monostate>(got)) << c.arg;
    } else {
      ASSERT_TRUE(std::holds_alternative<LaunchRefusal>(got)) << c.arg;
      EXPECT_EQ(std::get<LaunchRefusal>(got).path, c.arg);
      EXPECT_EQ(std::get<LaunchRefusal>(got).reason, c.reason) << c.arg;
    }
  }
}

}  // namespace
