// A writer process appending frames of one to four operations and
// snapshotting is killed with SIGKILL at many points; every reopen must
// succeed and hold a prefix of the operations that includes everything the
// writer saw committed and ends at a frame's end: no frame is half there.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>

#include "catalog/internal/test_support.hpp"
#include "catalog/journal.hpp"

namespace catalog {
namespace {

namespace fs = std::filesystem;
using journal::Journal;
using testing::TempDir;

// Operation n adds photo n, so the catalog after n operations holds exactly
// the photos 1 … n.
Op crash_add_photo(std::uint64_t id) {
  const std::string name = "IMG_" + std::to_string(id) + ".jpg";
  model::Photo p = model::Photo::create(model::PhotoId(id), model::FileSource{"/pictures/" + name}, name, "JPEG", 10,
                                        10, "2024-05-01T10:00:00");
  p.rating = static_cast<std::uint8_t>(id % 6);
  return ops::AddPhoto{std::move(p)};
}

std::expected<journal::Opened, CatalogError> crash_open_dir(const fs::path& dir) {
  return Journal::open(std::make_unique<store::FsStore>(dir));
}

// writer: reopens the library, then appends frames of 1–4 operations for
// ever, reporting through `fd` the photo count a frame will reach before
// writing it (with the top bit set) and the count reached after; snapshots
// now and then, in the background and in place.
[[noreturn]] void writer(const fs::path& dir, int fd, unsigned seed) {
  auto opened = crash_open_dir(dir);
  if (!opened) ::_exit(2);
  auto& [j, cat, report] = *opened;
  std::mt19937 rng(seed);
  std::uint64_t n = cat.photos().size();
  for (;;) {
    std::vector<Op> batch;
    const std::uint64_t count = 1 + rng() % 4;
    for (std::uint64_t k = 1; k <= count; ++k) {
      batch.push_back(crash_add_photo(n + k));
      if (!cat.apply(batch.back())) ::_exit(4);
    }
    const std::uint64_t ahead = (n + count) | (std::uint64_t{1} << 63);
    if (::write(fd, &ahead, sizeof ahead) != sizeof ahead) ::_exit(6);
    if (!j.append_frame(batch)) ::_exit(5);
    n += count;
    if (::write(fd, &n, sizeof n) != sizeof n) ::_exit(6);
    switch (rng() % 8) {
      case 0:
        (void)j.snapshot_in_background(cat);
        break;
      case 1:
        (void)j.poll();
        break;
      case 2:
        if (rng() % 4 == 0) (void)j.snapshot(cat);
        break;
      default:
        break;
    }
  }
}

TEST(JournalCrash, KilledWriterNeverLosesACommittedOperation) {
  TempDir dir;
  std::mt19937 rng(20240501);
  std::uint64_t committed = 0;
  std::uint64_t last_count = 0;
  // The photo counts at frame ends: 0, then every count a frame reaches.
  std::set<std::uint64_t> ends{0};
  constexpr std::uint64_t kAhead = std::uint64_t{1} << 63;
  auto take = [&](std::uint64_t v) {
    if (v & kAhead)
      ends.insert(v & ~kAhead);
    else
      committed = std::max(committed, v);
  };
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const unsigned seed = rng();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      writer(dir.path(), fds[1], seed);
    }
    ::close(fds[1]);
    // Let it commit a few frames, then kill it after a random pause.
    const int reports = 1 + static_cast<int>(rng() % 60);
    std::uint64_t seen = 0;
    // A writer that stops reporting (a forked child can block on a lock some
    // other thread of this process held at the fork) is killed all the same
    // rather than waited for.
    for (int i = 0; i < reports; ++i) {
      pollfd ready{fds[0], POLLIN, 0};
      if (::poll(&ready, 1, 10'000) != 1) break;
      if (::read(fds[0], &seen, sizeof seen) != sizeof seen) break;
      take(seen);
    }
    ::usleep(rng() % 2000);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended with " << WEXITSTATUS(status);
    while (::read(fds[0], &seen, sizeof seen) == sizeof seen) take(seen);
    ::close(fds[0]);

    auto opened = crash_open_dir(dir.path());
    ASSERT_TRUE(opened) << opened.error().message();
    const std::uint64_t count = opened->catalog.photos().size();
    EXPECT_GE(count, committed);
    EXPECT_GE(count, last_count);
    EXPECT_TRUE(ends.contains(count)) << count << " photos: a frame is half there";
    EXPECT_EQ(opened->report.failed, 0u);
    EXPECT_FALSE(opened->report.damaged_log);
    std::uint64_t expect = 1;
    for (const auto& [id, photo] : opened->catalog.photos()) {
      ASSERT_EQ(id.value, expect);
      ASSERT_EQ(photo->rating, expect % 6);
      ++expect;
    }
    last_count = count;
    // What the reopened library holds is where the next writer goes on.
    committed = count;
  }
  EXPECT_GT(committed, 25u);
}

}  // namespace
}  // namespace catalog
