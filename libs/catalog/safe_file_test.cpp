#include "catalog/safe_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "base/testing_modes.hpp"
#include "catalog/internal/test_support.hpp"

namespace catalog {
namespace {

namespace fs = std::filesystem;
using internal::FsStep;
using testing::names;
using testing::read_text;
using testing::Recorder;
using testing::TempDir;
using testing::write_text;

bool is_temp(const std::string& step_or_name) { return step_or_name.find(".ombrevalis-") != std::string::npos; }

std::vector<std::string> temps_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& n : names(dir))
    if (is_temp(n)) out.push_back(n);
  return out;
}

TEST(SafeFile, WriteAtomicSyncsTheTempFileBeforeTheRenameAndTheFolderAfter) {
  TempDir dir;
  write_text(dir / "prefs.json", "old");
  ::chmod((dir / "prefs.json").c_str(), 0600);
  Recorder rec;
  ASSERT_TRUE(safe_file::write_atomic(dir / "prefs.json", "new content"));
  auto steps = rec.take();

  ASSERT_EQ(steps.size(), 6u) << ::testing::PrintToString(steps);
  EXPECT_TRUE(steps[0].starts_with("open .ombrevalis-" + std::to_string(::getpid()) + "-") && steps[0].ends_with(".tmp"));
  const std::string temp_file = steps[0].substr(5);
  EXPECT_EQ(steps[1], "write " + temp_file);
  EXPECT_EQ(steps[2], "sync " + temp_file);
  EXPECT_EQ(steps[3], "close " + temp_file);
  EXPECT_EQ(steps[4], "rename prefs.json");
  EXPECT_EQ(steps[5], "sync_dir " + dir.path().filename().string());

  EXPECT_EQ(read_text(dir / "prefs.json"), "new content");
  EXPECT_TRUE(temps_in(dir.path()).empty());
  // The new file keeps the permissions of the one it replaced: the user's
  // own tightening stays.
  struct stat st{};
  ASSERT_EQ(::stat((dir / "prefs.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SafeFile, NoSyncWriteSkipsBothSyncs) {
  TempDir dir;
  Recorder rec;
  ASSERT_TRUE(safe_file::write_atomic_nosync(dir / "view.json", "{}"));
  for (const auto& s : rec.take()) EXPECT_FALSE(s.starts_with("sync")) << s;
  EXPECT_EQ(read_text(dir / "view.json"), "{}");
}

TEST(SafeFile, AFailedStepLeavesTheOldFileAndNoTemporaryFile) {
  struct Case {
    FsStep step;
    int err;
  };
  for (const Case c : {Case{FsStep::write, ENOSPC}, Case{FsStep::sync, EIO}, Case{FsStep::close, EIO},
                       Case{FsStep::rename, EXDEV}}) {
    SCOPED_TRACE(Recorder::step_name(c.step));
    TempDir dir;
    write_text(dir / "a.txt", "old");
    Recorder rec;
    rec.fail(c.step, c.err);
    auto r = safe_file::write_atomic(dir / "a.txt", "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), IoError::from_errno(c.err).message());
    EXPECT_EQ(read_text(dir / "a.txt"), "old");
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"a.txt"});
  }
}

TEST(SafeFile, AFailingCallbackLeavesTheTargetUnchanged) {
  TempDir dir;
  write_text(dir / "a.txt", "old");
  auto r = safe_file::write_atomic_with(dir / "a.txt", [](ByteWriter& out) -> IoResult<> {
    if (auto w = out.write(std::string(3 << 20, 'x')); !w) return w;
    return std::unexpected(IoError(IoError::Kind::other, "encoder gave up"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "encoder gave up");
  EXPECT_EQ(read_text(dir / "a.txt"), "old");
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"a.txt"});
}

TEST(SafeFile, CallbackWrittenInPiecesCountsEveryByte) {
  TempDir dir;
  std::string expect;
  auto r = safe_file::write_atomic_with(dir / "big.bin", [&](ByteWriter& out) -> IoResult<> {
    for (int i = 0; i < 5000; ++i) {
      std::string piece(static_cast<std::size_t>(i % 977), static_cast<char>('a' + i % 26));
      expect += piece;
      if (auto w = out.write(piece); !w) return w;
    }
    return {};
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, expect.size());
  EXPECT_GT(expect.size(), 2u << 20);
  EXPECT_EQ(read_text(dir / "big.bin"), expect);
}

TEST(SafeFile, TargetsWithoutAFileNameAndEmptyContent) {
  TempDir dir;
  auto r = safe_file::write_atomic(dir.path() / "sub" / "..", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoError::Kind::invalid_input);
  EXPECT_EQ(r.error().message(), (dir.path() / "sub" / "..").string() + " is not a file path");
  EXPECT_TRUE(names(dir.path()).empty());

  ASSERT_TRUE(safe_file::write_atomic(dir / "empty", ""));
  EXPECT_EQ(fs::file_size(dir / "empty"), 0u);

  // A bare name is written in the current folder.
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  auto bare = safe_file::write_atomic("bare.txt", "here");
  fs::current_path(before);
  ASSERT_TRUE(bare);
  EXPECT_EQ(read_text(dir / "bare.txt"), "here");
}

// A hook that reports every temporary name as taken.
struct AllTempsTaken final : internal::FsHook {
  AllTempsTaken() { internal::set_fs_hook(this); }
  ~AllTempsTaken() override { internal::set_fs_hook(nullptr); }
  int before(FsStep step, const fs::path& path) override {
    if (step == FsStep::open && is_temp(path.filename().string())) ++tries;
    return step == FsStep::open && is_temp(path.filename().string()) ? EEXIST : 0;
  }
  int tries = 0;
};

TEST(SafeFile, GivesUpAfterAThousandTakenTemporaryNames) {
  TempDir dir;
  AllTempsTaken hook;
  auto r = safe_file::write_atomic(dir / "a.txt", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoError::Kind::already_exists);
  EXPECT_EQ(r.error().message(), "no free temp file name in " + dir.path().string());
  EXPECT_EQ(hook.tries, 1000);
}

TEST(SafeFile, AConcurrentReaderSeesTheWholeOldOrTheWholeNewFile) {
  TempDir dir;
  const std::string a(200000, 'a');
  const std::string b(300000, 'b');
  ASSERT_TRUE(safe_file::write_atomic_nosync(dir / "f", a));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop.load()) {
      const std::string seen = read_text(dir / "f");
      if (seen != a && seen != b) torn.fetch_add(1);
    }
  });
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(safe_file::write_atomic_nosync(dir / "f", i % 2 ? a : b));
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

safe_file::NameGenerator numbered(const fs::path& dir, int count) {
  auto n = std::make_shared<int>(0);
  return [dir, n, count]() -> std::optional<fs::path> {
    if (*n >= count) return std::nullopt;
    ++*n;
    return dir / ("IMG_" + std::to_string(*n) + ".jpg");
  };
}

TEST(SafeFile, WriteNewUniqueTakesTheFirstFreeNameAndNeverReplaces) {
  TempDir dir;
  write_text(dir / "IMG_1.jpg", "first");
  auto r = safe_file::write_new_unique(numbered(dir.path(), 5), "second");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, dir / "IMG_2.jpg");
  EXPECT_EQ(read_text(dir / "IMG_1.jpg"), "first");
  EXPECT_EQ(read_text(dir / "IMG_2.jpg"), "second");
  EXPECT_TRUE(temps_in(dir.path()).empty());

  write_text(dir / "IMG_3.jpg", "third");
  auto full = safe_file::write_new_unique(numbered(dir.path(), 3), "x");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind(), IoError::Kind::already_exists);
  EXPECT_EQ(full.error().message(), (dir / "IMG_1.jpg").string() + ": no free file name");
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"IMG_1.jpg", "IMG_2.jpg", "IMG_3.jpg"}));

  auto none = safe_file::write_new_unique([] { return std::optional<fs::path>(); }, "x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), IoError::Kind::invalid_input);
  EXPECT_EQ(none.error().message(), "no file name to write");

  auto empty = safe_file::write_new_unique(numbered(dir.path(), 9), "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, dir / "IMG_4.jpg");
  EXPECT_EQ(fs::file_size(*empty), 0u);
}

TEST(SafeFile, WriteNewUniqueRefusesACandidateInAnotherFolder) {
  TempDir dir;
  fs::create_directory(dir / "other");
  write_text(dir / "a.jpg", "taken");
  int calls = 0;
  auto r = safe_file::write_new_unique(
      [&]() -> std::optional<fs::path> {
        ++calls;
        return calls == 1 ? dir / "a.jpg" : dir / "other" / "a.jpg";
      },
      "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoError::Kind::invalid_input);
  EXPECT_EQ(r.error().message(), (dir / "other" / "a.jpg").string() + " is not in the folder of " + (dir / "a.jpg").string());
  EXPECT_TRUE(names(dir / "other").empty());
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"a.jpg", "other"}));

  // Another spelling of the same folder is the same folder.
  calls = 0;
  auto same = safe_file::write_new_unique(
      [&]() -> std::optional<fs::path> {
        ++calls;
        return calls == 1 ? dir / "a.jpg" : dir / "other" / ".." / "b.jpg";
      },
      "y");
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(read_text(dir / "b.jpg"), "y");
}

TEST(SafeFile, WithoutHardLinksAPlaceholderClaimsTheName) {
  TempDir dir;
  write_text(dir / "IMG_1.jpg", "first");
  // Every link fails.
  struct : internal::FsHook {
    int before(FsStep step, const fs::path&) override { return step == FsStep::link ? EPERM : 0; }
  } no_links;
  internal::set_fs_hook(&no_links);
  auto r = safe_file::write_new_unique(numbered(dir.path(), 5), "second");
  internal::set_fs_hook(nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, dir / "IMG_2.jpg");
  EXPECT_EQ(read_text(dir / "IMG_1.jpg"), "first");
  EXPECT_EQ(read_text(dir / "IMG_2.jpg"), "second");
  EXPECT_TRUE(temps_in(dir.path()).empty());
}

TEST(SafeFile, WriteNewUniqueReadsTheFileBackBeforePublishing) {
  TempDir dir;
  Recorder rec;
  // The drive hands back other bytes than were written.
  rec.action = [](FsStep step, const fs::path& path) {
    if (step == FsStep::read && is_temp(path.filename().string())) write_text(path, "sekond");
  };
  auto r = safe_file::write_new_unique(numbered(dir.path(), 5), "second");
  rec.action = nullptr;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoError::Kind::other);
  EXPECT_EQ(r.error().message(), "the written file reads back different (failing drive or connection?)");
  EXPECT_TRUE(names(dir.path()).empty());
  auto steps = rec.take();
  EXPECT_TRUE(std::find(steps.begin(), steps.end(), "sync " + steps[0].substr(5)) != steps.end());
}

TEST(SafeFile, SameFile) {
  TempDir dir;
  write_text(dir / "a", "x");
  fs::create_symlink(dir / "a", dir / "link");
  write_text(dir / "b", "x");
  EXPECT_TRUE(safe_file::same_file(dir / "a", dir / "link"));
  EXPECT_FALSE(safe_file::same_file(dir / "a", dir / "b"));
  EXPECT_FALSE(safe_file::same_file(dir / "a", dir / "missing"));
}

}  // namespace
}  // namespace catalog

namespace catalog {
namespace {

// Writers killed half-way leave their temporary files; the next write into
// the folder removes those whose process is gone and keeps a live writer's.
TEST(SafeFile, TemporaryFilesOfKilledWritersAreCleanedAway) {
  TempDir dir;
  const fs::path target = dir / "IMG_1.xmp";
  auto start_writer = [&]() -> pid_t {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      // The content never ends: the writer is inside write_atomic when it
      // is killed.
      (void)safe_file::write_atomic_with(target, [&](ByteWriter& out) -> IoResult<> {
        if (auto r = out.write(std::string(100000, 'x')); !r) return r;
        if (auto r = out.flush(); !r) return r;
        const char go = 1;
        (void)::write(ready[1], &go, 1);
        for (;;) ::pause();
      });
      ::_exit(1);
    }
    ::close(ready[1]);
    char go = 0;
    (void)::read(ready[0], &go, 1);
    ::close(ready[0]);
    return child;
  };

  // Whatever happens, no writer outlives the test.
  struct Reaper {
    std::vector<pid_t> children;
    ~Reaper() {
      for (pid_t c : children) {
        if (c <= 0) continue;
        ::kill(c, SIGKILL);
        ::waitpid(c, nullptr, 0);
      }
    }
  } reaper;
  auto end = [&](pid_t child) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    std::erase(reaper.children, child);
  };
  std::vector<pid_t> killed;
  for (int i = 0; i < 3; ++i) killed.push_back(start_writer());
  const pid_t live = start_writer();
  reaper.children = killed;
  reaper.children.push_back(live);
  for (pid_t c : killed) {
    ASSERT_GT(c, 0);
    end(c);
  }
  ASSERT_EQ(temps_in(dir.path()).size(), 4u);
  // Another file that looks a little like ours is never touched.
  write_text(dir / ".ombrevalis-notes.tmp", "mine");

  ASSERT_TRUE(safe_file::write_atomic(target, "<x:xmpmeta/>"));
  const auto left = temps_in(dir.path());
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(std::count(left.begin(), left.end(), ".ombrevalis-notes.tmp") == 1);
  EXPECT_TRUE(std::any_of(left.begin(), left.end(), [&](const std::string& n) {
    return n.starts_with(".ombrevalis-" + std::to_string(live) + "-");
  }));

  end(live);
  EXPECT_EQ(safe_file::clean_stray_temps(dir.path()), 1u);
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{".ombrevalis-notes.tmp", "IMG_1.xmp"}));
  EXPECT_EQ(read_text(target), "<x:xmpmeta/>");
  EXPECT_FALSE(safe_file::process_start(0x7fffffff));
  EXPECT_TRUE(safe_file::process_start(static_cast<std::uint32_t>(::getpid())));
}

// A folder is in this process's record while a write there is marked; a
// later start sweeps the folders of records whose process is gone, and
// leaves those of running processes alone.
TEST(SafeFile, UnfinishedWritesAreRecordedAndSweptAfterTheirWriterIsGone) {
  TempDir dir;
  const fs::path records = dir / "records", photos = dir / "photos", other = dir / "other";
  fs::create_directories(photos);
  fs::create_directories(other);
  safe_file::keep_unfinished_records(records);
  auto record_text = [&] {
    const auto all = names(records);
    return all.size() == 1 ? read_text(records / all[0]) : std::string("records: " + std::to_string(all.size()));
  };
  {
    auto a = safe_file::mark_unfinished(photos);
    auto b = safe_file::mark_unfinished(photos / ".");
    auto c = safe_file::mark_unfinished(other);
    EXPECT_EQ(record_text(), other.string() + std::string(1, '\0') + photos.string() + std::string(1, '\0'));
    c = safe_file::Unfinished();
    EXPECT_EQ(record_text(), photos.string() + std::string(1, '\0'));
    safe_file::Unfinished moved = std::move(a);
    (void)moved;
    EXPECT_EQ(safe_file::unfinished_folders(), std::vector<std::string>{photos.string()});
  }
  EXPECT_TRUE(names(records).empty()) << "the record goes with the last mark";
  EXPECT_TRUE(safe_file::unfinished_folders().empty());
  safe_file::keep_unfinished_records({});

  // A dead writer's record and temporaries; a running one's record.
  const std::string dead = ".ombrevalis-2147483647-1-0.tmp";
  write_text(photos / dead, "cut short");
  write_text(other / dead, "cut short");
  write_text(records / "2147483647-1.folders", photos.string() + std::string(1, '\0') + "cut");
  const std::string mine = std::to_string(::getpid()) + "-" +
                           std::to_string(*safe_file::process_start(static_cast<std::uint32_t>(::getpid()))) +
                           ".folders";
  write_text(records / mine, other.string() + std::string(1, '\0'));
  EXPECT_EQ(safe_file::sweep_unfinished(records), 1u);
  EXPECT_TRUE(temps_in(photos).empty());
  EXPECT_EQ(temps_in(other), std::vector<std::string>{dead}) << "a folder of a running writer waits";
  EXPECT_EQ(names(records), std::vector<std::string>{mine});
  EXPECT_EQ(safe_file::sweep_unfinished(dir / "none"), 0u);
}

// ---- permission bits and the folders writes go into

using base::testing::mode_bits;
using Umask = base::testing::ScopedUmask;

mode_t bits(const fs::path& p) { return mode_bits(p); }

TEST(SafeFile, EveryWriterKeepsAReplacedFilesBitsAndMakesANewOneWithTheBitsAskedFor) {
  const Umask mask(022);
  using Write = std::function<bool(const fs::path&, mode_t)>;
  const ContentFn content = [](ByteWriter& out) { return out.write("new"); };
  const std::vector<std::pair<std::string, Write>> writers = {
      {"write_atomic", [](const fs::path& p, mode_t m) { return safe_file::write_atomic(p, "new", m).has_value(); }},
      {"write_atomic_nosync",
       [](const fs::path& p, mode_t m) { return safe_file::write_atomic_nosync(p, "new", m).has_value(); }},
      {"write_atomic_with",
       [&](const fs::path& p, mode_t m) { return safe_file::write_atomic_with(p, content, m).has_value(); }},
      {"replace_in",
       [&](const fs::path& p, mode_t m) {
         auto folder = safe_file::Folder::open_named(p.parent_path(), false);
         return folder && safe_file::replace_in(*folder, p.filename().string(), true, content, m).has_value();
       }},
  };
  struct Case {
    std::optional<mode_t> before;  // none: no file yet
    mode_t asked;
    mode_t after;
  };
  const Case cases[] = {
      {std::nullopt, 0666, 0644},  // a new file: the umask's bits
      {std::nullopt, 0600, 0600},  // a private photo's derived file
      {0600, 0666, 0600},          // the user's own tightening stays
      {0640, 0666, 0640},
      {0664, 0666, 0664},          // and so does a loosening
      {0644, 0600, 0600},          // a derived file never opens up
      {0660, 0640, 0640},
  };
  for (const auto& [name, write] : writers) {
    for (const Case& c : cases) {
      TempDir dir;
      const fs::path file = dir / "prefs.json";
      if (c.before) {
        write_text(file, "old");
        ASSERT_EQ(::chmod(file.c_str(), *c.before), 0);
      }
      ASSERT_TRUE(write(file, c.asked)) << name;
      EXPECT_EQ(read_text(file), "new") << name;
      EXPECT_EQ(bits(file), c.after) << name << " before " << std::oct << c.before.value_or(0) << " asked " << c.asked;
      EXPECT_TRUE(temps_in(dir.path()).empty()) << name;
    }
  }
  // A file that is new under its name gets the bits asked for, whatever
  // writes there.
  TempDir dir;
  auto n = safe_file::write_new_unique([&, k = 0]() mutable -> std::optional<fs::path> {
    return dir / ("a" + std::to_string(k++) + ".dng");
  }, "x", 0600);
  ASSERT_TRUE(n);
  EXPECT_EQ(bits(*n), 0600u);
}

TEST(SafeFile, DerivedModeIsNeverMoreReadableThanTheSource) {
  TempDir dir;
  const fs::path photo = dir / "p.jpg";
  write_text(photo, "photo");
  const struct {
    mode_t photo, derived;
  } cases[] = {{0600, 0600}, {0400, 0600}, {0640, 0640}, {0644, 0644}, {0604, 0604}, {0666, 0666}};
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(photo.c_str(), c.photo), 0);
    EXPECT_EQ(safe_file::derived_mode(photo), c.derived) << std::oct << c.photo;
  }
  EXPECT_EQ(safe_file::derived_mode(dir / "gone.jpg"), 0600u);  // unknown: private
}

// A link as another user made it: root can give it away (the tests run as
// root where they can); another user's link cannot be made otherwise.
bool give_away(const fs::path& link) { return ::lchown(link.c_str(), 65534, 65534) == 0; }

TEST(SafeFolder, OpenNamedFollowsTrustedLinksAndRefusesAnotherUsersInASharedFolder) {
  TempDir dir;
  fs::create_directories(dir / "team");
  fs::create_directories(dir / "victim");
  fs::create_directories(dir / "mine/real");
  ASSERT_EQ(::chmod((dir / "team").c_str(), 0777), 0);
  fs::create_directory_symlink(dir / "victim", dir / "team/out");
  fs::create_directory_symlink("real", dir / "mine/link");
  fs::create_directory_symlink(dir / "victim", dir / "mine/theirs");
  if (!give_away(dir / "team/out") || !give_away(dir / "mine/theirs")) GTEST_SKIP() << "links of another user need root";

  // Another user's link in a folder everyone may write: refused, whether
  // it is the last name or one on the way, and nothing is made through it.
  for (const fs::path& named : {dir / "team/out", dir / "team/out/", dir / "team/out/sub", dir / "team/./out/../out"}) {
    auto folder = safe_file::Folder::open_named(named, true);
    ASSERT_FALSE(folder) << named;
    EXPECT_EQ(folder.error().message(), (dir / "team/out").string() + " is another user's link (to " +
                                            (dir / "victim").string() +
                                            ") in a folder others can write; Kessimbra Veloro writes nothing through it")
        << named;
  }
  EXPECT_TRUE(fs::is_empty(dir / "victim"));
  // The user's own link, and another user's in a folder only this user
  // writes (no one else could have put it there or can swap it).
  ASSERT_EQ(::chmod((dir / "mine").c_str(), 0755), 0);
  struct Case {
    fs::path named;
    fs::path really;
  };
  for (const Case& c : std::vector<Case>{{dir / "mine/link", dir / "mine/real"},
                                         {dir / "mine/link/../link/new", dir / "mine/real/new"},
                                         {dir / "mine/theirs", dir / "victim"},
                                         {dir / "mine//real/./", dir / "mine/real"}}) {
    auto folder = safe_file::Folder::open_named(c.named, true);
    ASSERT_TRUE(folder) << c.named << ": " << folder.error().message();
    EXPECT_EQ(folder->path(), fs::canonical(c.really)) << c.named;
  }
  // Once others may write that folder, the other user's link there is
  // refused too; the user's own is still followed.
  ASSERT_EQ(::chmod((dir / "mine").c_str(), 0775), 0);
  EXPECT_FALSE(safe_file::Folder::open_named(dir / "mine/theirs", false));
  EXPECT_TRUE(safe_file::Folder::open_named(dir / "mine/link", false));
  // What is not a folder, and what is missing without `create`.
  write_text(dir / "mine/file", "x");
  EXPECT_EQ(safe_file::Folder::open_named(dir / "mine/file", false).error().message(),
            (dir / "mine/file").string() + ": Not a directory");
  EXPECT_EQ(safe_file::Folder::open_named(dir / "mine/none/deeper", false).error().message(),
            (dir / "mine/none/deeper").string() + ": No such file or directory");
}

// A folder of the path swapped with another user's link (to a victim
// folder) and back, as fast as the system allows, while files are written
// into it: each write lands in the real folder or is refused, never in the
// victim's.
TEST(SafeFolder, AFolderSwappedWithALinkDuringWritesSendsNothingThroughTheLink) {
  TempDir dir;
  fs::create_directories(dir / "team/sub");
  fs::create_directories(dir / "victim");
  ASSERT_EQ(::chmod((dir / "team").c_str(), 0777), 0);
  fs::create_directory_symlink(dir / "victim", dir / "team/other");
  if (!give_away(dir / "team/other")) GTEST_SKIP() << "links of another user need root";
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> swaps{0};
  std::thread swapper([&] {
    const std::string a = (dir / "team/sub").string(), b = (dir / "team/other").string();
    while (!stop.load()) {
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) swaps.fetch_add(1);
    }
  });
  int written = 0, refused = 0;
  for (int i = 0; i < 400; ++i) {
    const std::string name = "p" + std::to_string(i) + ".jpg";
    auto folder = safe_file::Folder::open_named(dir / "team/sub/deeper/..", true);
    if (!folder) {
      ++refused;
      continue;
    }
    ASSERT_TRUE(safe_file::replace_in(*folder, name, false, [](ByteWriter& out) { return out.write("x"); }));
    ++written;
  }
  stop = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 0u);
  EXPECT_EQ(written + refused, 400);
  EXPECT_TRUE(fs::is_empty(dir / "victim")) << written << " written, " << refused << " refused";
}


// read_all_of: what an open_read descriptor holds.
std::string read_all_of(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// A file beside a photo is read as a writer writes: another user's link in
// a folder others can write (at the file's own name or on the way) is
// refused by name, the user's own and root's links are followed, and so is
// another user's in a folder only the user writes.
TEST(SafeRead, OpenReadRefusesAnotherUsersLinkInASharedFolderAndFollowsTrustedOnes) {
  TempDir dir;
  fs::create_directories(dir / "team");
  fs::create_directories(dir / "private");
  fs::create_directories(dir / "mine");
  ASSERT_EQ(::chmod((dir / "team").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((dir / "private").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((dir / "mine").c_str(), 0755), 0);
  write_text(dir / "private/secret.xmp", "PRIVATE");
  write_text(dir / "team/real.xmp", "real");
  write_text(dir / "mine/own.xmp", "own");
  fs::create_symlink(dir / "private/secret.xmp", dir / "team/photo.xmp");
  fs::create_directory_symlink(dir / "private", dir / "team/folder");
  fs::create_symlink(dir / "private/secret.xmp", dir / "mine/theirs.xmp");
  fs::create_symlink("real.xmp", dir / "team/mine.xmp");  // the user's own
  if (!give_away(dir / "team/photo.xmp") || !give_away(dir / "team/folder") || !give_away(dir / "mine/theirs.xmp"))
    GTEST_SKIP() << "links of another user need root";
  const std::string refusal_end = ") in a folder others can write; Kessimbra Veloro reads nothing through it";
  struct Refused {
    fs::path path, link;
  };
  for (const Refused& r : std::vector<Refused>{{dir / "team/photo.xmp", dir / "team/photo.xmp"},
                                               {dir / "team/folder/secret.xmp", dir / "team/folder"}}) {
    auto f = safe_file::open_read(r.path);
    ASSERT_FALSE(f) << r.path;
    EXPECT_TRUE(safe_file::refused_link(f.error())) << f.error().message();
    const std::string target = fs::read_symlink(r.link).string();
    EXPECT_EQ(f.error().message(), r.link.string() + " is another user's link (to " + target + refusal_end);
  }
  struct Read {
    fs::path path;
    std::string holds;
  };
  for (const Read& r : std::vector<Read>{{dir / "team/real.xmp", "real"},
                                         {dir / "team/mine.xmp", "real"},
                                         {dir / "mine/theirs.xmp", "PRIVATE"},
                                         {dir / "mine/../team/real.xmp", "real"}}) {
    auto f = safe_file::open_read(r.path);
    ASSERT_TRUE(f) << r.path << ": " << f.error().message();
    EXPECT_TRUE(f->regular());
    EXPECT_EQ(read_all_of(f->fd()), r.holds) << r.path;
  }
  // What is missing, a folder, and a named pipe (opened without waiting
  // for a writer; what it is shows on the descriptor).
  auto missing = safe_file::open_read(dir / "team/none.xmp");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoError::Kind::not_found);
  ASSERT_EQ(::mkfifo((dir / "team/pipe.xmp").c_str(), 0600), 0);
  auto pipe = safe_file::open_read(dir / "team/pipe.xmp");
  ASSERT_TRUE(pipe);
  EXPECT_TRUE(S_ISFIFO(pipe->status().st_mode));
  auto folder = safe_file::open_read(dir / "mine");
  ASSERT_TRUE(folder);
  EXPECT_TRUE(S_ISDIR(folder->status().st_mode));
  // A device is looked at, not opened.
  fs::create_symlink("/dev/zero", dir / "mine/zero.xmp");
  auto device = safe_file::open_read(dir / "mine/zero.xmp");
  ASSERT_TRUE(device);
  EXPECT_TRUE(S_ISCHR(device->status().st_mode));
  EXPECT_EQ(device->fd(), -1);
  EXPECT_FALSE(device->regular());
}

// A sidecar swapped between the user's own file and another user's link to
// a private file, as fast as the system allows, while it is read: each
// read gets the user's file or the refusal, never the private bytes.
TEST(SafeRead, ASidecarSwappedWithALinkWhileItIsReadNeverGivesWhatTheLinkLeadsTo) {
  TempDir dir;
  fs::create_directories(dir / "team");
  fs::create_directories(dir / "private");
  ASSERT_EQ(::chmod((dir / "team").c_str(), 0777), 0);
  write_text(dir / "private/key", "PRIVATE KEY");
  write_text(dir / "team/x.xmp", "mine");
  fs::create_symlink(dir / "private/key", dir / "team/y");
  if (!give_away(dir / "team/y")) GTEST_SKIP() << "links of another user need root";
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> swaps{0};
  std::thread swapper([&] {
    const std::string a = (dir / "team/x.xmp").string(), b = (dir / "team/y").string();
    while (!stop.load()) {
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) swaps.fetch_add(1);
    }
  });
  int read = 0, refused = 0, leaked = 0;
  for (int i = 0; i < 2000; ++i) {
    auto f = safe_file::open_read(dir / "team/x.xmp");
    if (!f) {
      ++refused;
      continue;
    }
    const std::string text = read_all_of(f->fd());
    if (text == "PRIVATE KEY") ++leaked;
    ++read;
  }
  stop = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 0u);
  EXPECT_EQ(leaked, 0) << read << " read, " << refused << " refused";
}

// A private folder (a library's, while its store is open): every file the
// safe writes make or write again in it is its owner's alone, whatever it
// had and whatever the umask; the folders below it are reached from it
// without passing another user's link; once it is let go, files follow
// the umask again.
TEST(SafeFile, APrivateFoldersFilesAreItsOwnersAloneAndItsFoldersAreReachedWithoutOthersLinks) {
  base::testing::ScopedUmask mask(022);
  TempDir dir;
  const fs::path lib = dir / "Lib";
  fs::create_directories(lib / "Smart Previews");
  fs::create_directories(dir / "victim");
  write_text(lib / "prefs.json", "old");
  ASSERT_EQ(::chmod((lib / "prefs.json").c_str(), 0644), 0);
  {
    safe_file::PrivateFolder kept(lib);
    ASSERT_TRUE(safe_file::write_atomic(lib / "prefs.json", "new"));
    ASSERT_TRUE(safe_file::write_atomic_nosync(lib / "xmp-state.end", "{}"));
    ASSERT_TRUE(safe_file::append_durably(lib / "xmp-state.log", "line\n"));
    write_text(lib / "face-scanned.bin", "x");
    ASSERT_EQ(::chmod((lib / "face-scanned.bin").c_str(), 0644), 0);
    ASSERT_TRUE(safe_file::append_durably(lib / "face-scanned.bin", "y"));
    for (const char* name : {"prefs.json", "xmp-state.end", "xmp-state.log", "face-scanned.bin"})
      EXPECT_EQ(bits(lib / name), 0600u) << name;
    EXPECT_EQ(safe_file::mode_in(lib, 0644), 0600u);
    EXPECT_EQ(safe_file::mode_in(dir.path(), 0644), 0644u);
    // Below it, a file keeps the bits it is asked for.
    ASSERT_TRUE(safe_file::write_atomic(lib / "Smart Previews/a.zvsp", "p", 0640));
    EXPECT_EQ(bits(lib / "Smart Previews/a.zvsp"), 0640u);
    // Another user's link below it (in a library folder others can
    // write): nothing is written or made through it.
    ASSERT_EQ(::chmod(lib.c_str(), 0777), 0);
    fs::create_directory_symlink(dir / "victim", lib / "thumbs");
    if (give_away(lib / "thumbs")) {
      auto w = safe_file::write_atomic(lib / "thumbs/ab/c.jpg", "x");
      ASSERT_FALSE(w);
      EXPECT_TRUE(safe_file::refused_link(w.error())) << w.error().message();
      auto made = safe_file::make_folders(lib / "thumbs/ab");
      ASSERT_FALSE(made);
      EXPECT_TRUE(safe_file::refused_link(made.error())) << made.error().message();
      EXPECT_FALSE(safe_file::write_new_unique([&, k = 0]() mutable -> std::optional<fs::path> {
        return lib / "thumbs" / ("n" + std::to_string(k++) + ".dng");
      }, "x"));
      EXPECT_TRUE(fs::is_empty(dir / "victim"));
    }
    // The user's own link there is followed.
    fs::remove(lib / "thumbs");
    fs::create_directory_symlink(dir / "victim", lib / "thumbs");
    ASSERT_TRUE(safe_file::make_folders(lib / "thumbs/ab"));
    ASSERT_TRUE(safe_file::write_atomic(lib / "thumbs/ab/c.jpg", "x"));
    EXPECT_EQ(read_text(dir / "victim/ab/c.jpg"), "x");
  }
  ASSERT_TRUE(safe_file::write_atomic(lib / "view.json", "{}"));
  EXPECT_EQ(bits(lib / "view.json"), 0644u);
}
}  // namespace
}  // namespace catalog
