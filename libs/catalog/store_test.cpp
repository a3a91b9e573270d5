#include "catalog/store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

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

TEST(Store, ReadAndTruncateOfMissingFiles) {
  TempDir dir;
  store::FsStore store(dir.path());
  auto r = store.read("catalog.snap");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  ASSERT_TRUE(store.truncate("catalog.log", 0));
  EXPECT_TRUE(names(dir.path()).empty());
  EXPECT_EQ(store.describe(), dir.path().string());
}

// A FIFO or a device in a library file's place (another user of a shared
// folder made it, or a link to one): every read and every write refuses it
// at once, naming what it is, and never waits for the other end of a pipe
// nor reads without end.
TEST(Store, AFifoOrADeviceInAFilesPlaceIsRefusedUntouched) {
  struct Case {
    const char* what;
    const char* kind;  // what the refusal names
    bool fifo;
    const char* link;  // a link to this, else a device node of /dev/zero's numbers
  };
  const Case cases[] = {{"a FIFO", "a named pipe", true, nullptr},
                        {"a link to /dev/zero", "a device", false, "/dev/zero"},
                        {"a link to /dev/null", "a device", false, "/dev/null"},
                        {"a device with /dev/zero's numbers", "a device", false, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path path = dir.path() / "catalog.log";
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else if (c.link) {
      fs::create_symlink(c.link, path);
    } else if (::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 5)) != 0) {
      continue;  // making a device takes a privilege this run lacks
    }
    store::FsStore store(dir.path());
    // refused: what `act` found, with a writer (or a reader) at the pipe's
    // other end for as long as it runs, so that an opening that waited for
    // one goes through (and is seen) rather than hangs.
    auto refused = [&](const std::function<std::optional<IoError>()>& act, bool writes) {
      std::atomic<bool> done{false};
      std::jthread other;
      if (c.fifo) {
        other = std::jthread([&] {
          while (!done) {
            const int fd = ::open(path.c_str(), (writes ? O_RDONLY : O_WRONLY) | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            std::this_thread::yield();
          }
        });
      }
      auto found = act();
      done = true;
      return found;
    };
    auto error_of = [](const auto& r) -> std::optional<IoError> {
      if (r) return std::nullopt;
      return r.error();
    };
    const std::optional<IoError> found[] = {
        refused([&] { return error_of(store.read("catalog.log")); }, false),
        refused([&] { return error_of(store.read_text("catalog.log")); }, false),
        refused([&] { return error_of(store.peek("catalog.log", 4096)); }, false),
        refused([&] { return error_of(store.append("catalog.log", "{}\n")); }, true),
    };
    for (const auto& f : found) {
      ASSERT_TRUE(f.has_value()) << "read or written as a file";
      // An append never goes through a link at all, whatever it leads to.
      const bool linked_append = c.link && &f == &found[3];
      EXPECT_EQ(f->message(), linked_append ? std::string("catalog.log was replaced by another file")
                                            : path.string() + ": not a regular file: " + c.kind);
    }
    // Nothing was written through the link or into the pipe's place.
    EXPECT_EQ(fs::symlink_status(path).type(), c.fifo ? fs::file_type::fifo
                                               : c.link ? fs::file_type::symlink
                                                        : fs::file_type::character);
  }
}

// Whole texts, small ones read and large ones mapped, hold the file's bytes;
// a mapped text keeps them when the file is replaced meanwhile.
TEST(Store, WholeTextsSmallAndLarge) {
  TempDir dir;
  store::FsStore s(dir.path());
  auto missing = s.read_text("none");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  std::string large(9 << 20, 'x');
  for (std::size_t i = 0; i < large.size(); i += 4093) large[i] = static_cast<char>('a' + i % 26);
  for (const std::string& bytes : {std::string(), std::string("{}\n"), large}) {
    ASSERT_TRUE(s.write_atomic("catalog.snap", bytes));
    auto text = s.read_text("catalog.snap");
    ASSERT_TRUE(text);
    ASSERT_TRUE(*text);
    EXPECT_TRUE((*text)->view() == bytes) << bytes.size();
    store::FileText moved = std::move(**text);
    ASSERT_TRUE(s.write_atomic("catalog.snap", "replaced"));
    EXPECT_TRUE(moved.view() == bytes) << bytes.size();
  }
  // A large text let go while it is still being taken in, or replaced by
  // another, stops that first.
  ASSERT_TRUE(s.write_atomic("catalog.snap", large));
  {
    auto dropped = s.read_text("catalog.snap");
    ASSERT_TRUE(dropped && *dropped);
  }
  auto first = s.read_text("catalog.snap");
  auto second = s.read_text("catalog.snap");
  ASSERT_TRUE(first && *first && second && *second);
  **first = std::move(**second);
  EXPECT_TRUE((*first)->view() == large);
}

// The thread that brings a text in ahead of its readers goes on while it is
// less than the given distance past the furthest place they told, or once
// they no longer say; it waits otherwise, until they move on or it is
// stopped.
TEST(Store, ReadPaceKeepsTheTakingInNearTheReaders) {
  constexpr std::size_t kFree = std::string_view::npos;
  struct Case {
    std::vector<std::size_t> told;
    std::size_t offset, ahead;
    bool near;
  };
  const Case cases[] = {
      {{}, 0, 10, true},          {{}, 9, 10, true},         {{}, 10, 10, false},
      {{100}, 50, 10, true},      {{100}, 109, 10, true},    {{100}, 110, 10, false},
      {{100, 40}, 109, 10, true},  // the furthest told counts
      {{100, kFree}, std::size_t{1} << 40, 10, true},
  };
  std::stop_source stopped;
  stopped.request_stop();
  for (const Case& c : cases) {
    store::ReadPace pace;
    for (std::size_t t : c.told) pace.reached(t);
    // Asked with the stop already given, the wait answers at once whether it
    // may go on.
    EXPECT_EQ(pace.wait_until_near(c.offset, c.ahead, stopped.get_token()), c.near) << c.offset;
  }
  for (const bool stop : {false, true}) {
    store::ReadPace pace;
    bool went_on = stop;
    std::jthread taking_in([&](std::stop_token token) { went_on = pace.wait_until_near(100, 10, token); });
    if (stop)
      taking_in.request_stop();
    else
      pace.reached(95);
    taking_in.join();
    EXPECT_EQ(went_on, !stop);
  }
}

// A guarded file replaced by the store itself on one thread (a snapshot
// written in the background) is never taken for a stranger by a check on
// another, at whatever moment of the rename the check looks.
TEST(Store, OwnReplacementsOnAnotherThreadAreNeverTakenForAStranger) {
  TempDir dir;
  store::FsStore s(dir.path());
  s.guard("catalog.snap");
  ASSERT_TRUE(s.write_atomic("catalog.snap", "snapshot 0"));
  ASSERT_TRUE(s.read("catalog.snap"));
  std::atomic<bool> done{false};
  std::atomic<int> refused{0}, checks{0};
  std::jthread checker([&] {
    while (!done.load()) {
      if (!s.check_unchanged("catalog.snap")) ++refused;
      if (!s.glance("catalog.snap")) ++refused;
      ++checks;
    }
  });
  for (int i = 1; i <= 3000 && refused.load() == 0; ++i)
    ASSERT_TRUE(s.write_atomic("catalog.snap", "snapshot " + std::to_string(i)));
  done = true;
  checker.join();
  EXPECT_EQ(refused.load(), 0) << "of " << checks.load() << " checks";
}

// A rename of the store's own under way holds back what a check of that
// name finds, never of another: the log removed while catalog.id is
// written again and again on another thread is found gone by every check.
TEST(Store, ARenameOfOneFileNeverHidesWhatBecameOfAnother) {
  TempDir dir;
  store::FsStore s(dir.path());
  for (std::string_view name : {"catalog.log", "catalog.id"}) {
    s.guard(name);
    ASSERT_TRUE(s.write_atomic(name, "0"));
  }
  fs::remove(dir / "catalog.log");
  const auto writer = s.background_writer();
  std::atomic<bool> done{false};
  std::jthread renames([&] {
    for (int i = 1; !done.load(); ++i) ASSERT_TRUE(writer->write_atomic("catalog.id", std::to_string(i)));
  });
  int missed = 0;
  for (int i = 0; i < 3000; ++i) {
    for (const bool compare : {true, false}) {
      auto r = compare ? s.check_unchanged("catalog.log") : s.glance("catalog.log");
      if (r || r.error().code() != ENOENT) ++missed;
    }
  }
  done = true;
  renames.join();
  EXPECT_EQ(missed, 0) << "of 6000 checks";
}

// Another file under a guarded name: a glance tells it from the known
// file by what the file system says (its length), and leaves the bytes of
// one of the same length to a check, here the background writer's (the
// watch's), whose finding it tells from then on: the same bytes are taken
// for the known file, other bytes are another file.
TEST(Store, AGlanceLeavesTheBytesOfAFileOfTheSameLengthToACheck) {
  struct Case {
    std::string name;
    std::string bytes;
    bool glance_passes;  // before the check
    bool same;
  };
  const std::string ours = "{\"seq\":1}\n{\"seq\":2}\n";
  const Case cases[] = {
      {"the same bytes delivered again", ours, true, true},
      {"other bytes of the same length", "{\"seq\":1}\n{\"seq\":3}\n", true, false},
      {"a file of another length", "{\"seq\":1}\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    store::FsStore s(dir.path());
    s.guard("catalog.log");
    ASSERT_TRUE(s.write_atomic("catalog.log", ours));
    const auto watch = s.background_writer();
    write_text(dir / "delivered", c.bytes);
    fs::rename(dir / "delivered", dir / "catalog.log");
    EXPECT_EQ(s.glance("catalog.log").has_value(), c.glance_passes);
    EXPECT_EQ(s.glance("catalog.log").has_value(), c.glance_passes);
    EXPECT_EQ(watch->check_unchanged("catalog.log").has_value(), c.same);
    EXPECT_EQ(s.glance("catalog.log").has_value(), c.same);
    EXPECT_EQ(s.check_unchanged("catalog.log").has_value(), c.same);
    EXPECT_EQ(s.append("catalog.log", "{\"seq\":3}\n").has_value(), c.same);
  }
}

// The store's own file with one of its bytes changed in place, its length
// kept (a tool writing into the file): however the store came to know the
// file, a change among its first or its last bytes is found by a glance,
// by a check and by a check of its background writer (the watch's).
TEST(Store, AByteChangedInPlaceAtEitherEndOfTheFileIsFound) {
  std::string ours;
  for (int i = 0; ours.size() < 20'000; ++i) ours += "{\"seq\":" + std::to_string(i) + ",\"op\":\"x\"}\n";
  // A file large enough to be mapped when it is read as a text.
  std::string large = ours;
  while (large.size() < (std::size_t{9} << 20)) large += ours;
  struct Way {
    std::string name;
    const std::string* bytes;
    std::function<void(store::FsStore&, const fs::path&, const std::string&)> know;
  };
  const Way ways[] = {
      {"written whole", &ours, [](store::FsStore& s, const fs::path&, const std::string& b) {
         ASSERT_TRUE(s.write_atomic("catalog.log", b));
       }},
      {"written as a stream", &ours, [](store::FsStore& s, const fs::path&, const std::string& b) {
         ASSERT_TRUE(s.write_atomic_with("catalog.log", [&](ByteWriter& out) -> IoResult<> {
           for (std::size_t at = 0; at < b.size(); at += 1000)
             if (auto r = out.write(std::string_view(b).substr(at, 1000)); !r) return r;
           return {};
         }));
       }},
      {"read", &ours, [](store::FsStore& s, const fs::path& d, const std::string& b) {
         write_text(d / "catalog.log", b);
         ASSERT_TRUE(s.read("catalog.log"));
       }},
      {"read as a mapped text", &large, [](store::FsStore& s, const fs::path& d, const std::string& b) {
         write_text(d / "catalog.log", b);
         ASSERT_TRUE(s.read_text("catalog.log"));
       }},
      {"appended to", &ours, [](store::FsStore& s, const fs::path&, const std::string& b) {
         ASSERT_TRUE(s.write_atomic("catalog.log", ""));
         for (std::size_t at = 0; at < b.size(); at += 700) ASSERT_TRUE(s.append("catalog.log", b.substr(at, 700)));
       }},
      {"found and appended to", &ours, [](store::FsStore& s, const fs::path& d, const std::string& b) {
         write_text(d / "catalog.log", b.substr(0, b.size() - 10));
         ASSERT_TRUE(s.append("catalog.log", b.substr(b.size() - 10)));
       }},
      {"cut back", &ours, [](store::FsStore& s, const fs::path&, const std::string& b) {
         ASSERT_TRUE(s.write_atomic("catalog.log", b + std::string(9000, 'z')));
         ASSERT_TRUE(s.truncate("catalog.log", b.size()));
       }},
  };
  for (const Way& way : ways) {
    const std::size_t size = way.bytes->size();
    for (const std::size_t at : {std::size_t{0}, std::size_t{100}, size - 4000, size - 2, size - 1}) {
      SCOPED_TRACE(way.name + ", byte " + std::to_string(at) + " of " + std::to_string(size));
      TempDir dir;
      store::FsStore s(dir.path());
      s.guard("catalog.log");
      way.know(s, dir.path(), *way.bytes);
      const auto watch = s.background_writer();
      ASSERT_TRUE(s.glance("catalog.log"));
      ASSERT_TRUE(watch->check_unchanged("catalog.log"));
      {
        std::fstream f(dir / "catalog.log", std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(static_cast<std::streamoff>(at));
        f.put((*way.bytes)[at] == '#' ? '%' : '#');
      }
      ASSERT_EQ(fs::file_size(dir / "catalog.log"), size);
      for (int k = 0; k < 2; ++k) {
        auto r = k == 0 ? s.glance("catalog.log") : watch->check_unchanged("catalog.log");
        ASSERT_FALSE(r) << (k == 0 ? "the glance" : "the watch's check");
        EXPECT_EQ(r.error().message(), "catalog.log was replaced by another file");
      }
      EXPECT_FALSE(s.check_unchanged("catalog.log"));
      EXPECT_FALSE(s.append("catalog.log", "more"));
    }
  }
}

TEST(Store, AppendsReuseTheHandleAndSyncTheFolderOnlyForANewFile) {
  TempDir dir;
  store::FsStore store(dir.path());
  Recorder rec;
  ASSERT_TRUE(store.append("catalog.log", "a\n"));
  ASSERT_TRUE(store.append("catalog.log", "b\n"));
  const std::string folder = dir.path().filename().string();
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"open catalog.log", "sync_dir " + folder, "write catalog.log",
                                                  "sync catalog.log", "write catalog.log", "sync catalog.log"}));
  EXPECT_EQ(read_text(dir / "catalog.log"), "a\nb\n");

  // An existing file opened by a fresh store: no folder sync.
  store::FsStore again(dir.path());
  ASSERT_TRUE(again.append("catalog.log", "c\n"));
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"open catalog.log", "write catalog.log", "sync catalog.log"}));
}

TEST(Store, AppendAfterAnAtomicReplaceWritesIntoTheNewFile) {
  TempDir dir;
  store::FsStore store(dir.path());
  ASSERT_TRUE(store.append("catalog.log", "old 1\nold 2\n"));
  ASSERT_TRUE(store.write_atomic("catalog.log", "tail\n"));
  ASSERT_TRUE(store.append("catalog.log", "next\n"));
  EXPECT_EQ(read_text(dir / "catalog.log"), "tail\nnext\n");
  ASSERT_TRUE(store.truncate("catalog.log", 5));
  ASSERT_TRUE(store.append("catalog.log", "again\n"));
  EXPECT_EQ(read_text(dir / "catalog.log"), "tail\nagain\n");
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"catalog.log"});
}

TEST(Store, AtomicWritesUseTheNamedTemporaryFile) {
  TempDir dir;
  store::FsStore store(dir.path());
  Recorder rec;
  ASSERT_TRUE(store.write_atomic("catalog.snap", "snap"));
  const std::string folder = dir.path().filename().string();
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"open catalog.snap.tmp", "write catalog.snap.tmp",
                                                  "sync catalog.snap.tmp", "close catalog.snap.tmp",
                                                  "rename catalog.snap", "sync_dir " + folder}));
  auto n = store.write_atomic_with("catalog.snap", [](ByteWriter& out) -> IoResult<> {
    for (int i = 0; i < 1000; ++i)
      if (auto r = out.write("0123456789"); !r) return r;
    return {};
  });
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 10000u);
  EXPECT_EQ(fs::file_size(dir / "catalog.snap"), 10000u);
}

TEST(Store, FailedAtomicWrites) {
  TempDir dir;
  store::FsStore store(dir.path());
  ASSERT_TRUE(store.write_atomic("catalog.snap", "old"));
  {
    // A failing callback removes its temporary file.
    auto r = store.write_atomic_with("catalog.snap", [](ByteWriter& out) -> IoResult<> {
      (void)out.write("partial");
      return std::unexpected(IoError(IoError::Kind::other, "no more"));
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no more");
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"catalog.snap"});
  }
  {
    // A failing write leaves the temporary file for the next write to reuse.
    Recorder rec;
    rec.fail(FsStep::write, ENOSPC);
    auto r = store.write_atomic("catalog.snap", "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), IoError::from_errno(ENOSPC).message());
    EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"catalog.snap", "catalog.snap.tmp"}));
  }
  EXPECT_EQ(read_text(dir / "catalog.snap"), "old");
  ASSERT_TRUE(store.write_atomic("catalog.snap", "new"));
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"catalog.snap"});
  EXPECT_EQ(read_text(dir / "catalog.snap"), "new");
}

TEST(Store, AFailedAppendReopensTheFileNextTime) {
  TempDir dir;
  store::FsStore store(dir.path());
  ASSERT_TRUE(store.append("catalog.log", "a\n"));
  Recorder rec;
  rec.fail(FsStep::sync, EIO);
  ASSERT_FALSE(store.append("catalog.log", "b\n"));
  rec.take();
  ASSERT_TRUE(store.truncate("catalog.log", 2));
  ASSERT_TRUE(store.append("catalog.log", "c\n"));
  auto steps = rec.take();
  EXPECT_NE(std::find(steps.begin(), steps.end(), "open catalog.log"), steps.end());
  EXPECT_EQ(read_text(dir / "catalog.log"), "a\nc\n");
}

}  // namespace
}  // namespace catalog
