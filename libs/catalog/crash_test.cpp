// A writer process appending and snapshotting is killed with SIGKILL at many
// points; every reopen must succeed and hold a prefix of the operations
// that includes everything the writer saw committed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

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

// writer: reopens the library, then appends batches of 1–4 operations for
// ever, reporting the last committed number through `fd` after each append;
// snapshots now and then, in the background and in place.
[[noreturn]] void writer(const fs::path& dir, int fd, unsigned seed) {
  auto opened = crash_open_dir(dir);
  if (!opened) ::_exit(2);
  auto& [j, cat, report] = *opened;
  std::mt19937 rng(seed);
  std::uint64_t n = j.seq();
  if (cat.photos().size() != n) ::_exit(3);
  for (;;) {
    std::vector<Op> batch;
    const std::uint64_t count = 1 + rng() % 4;
    for (std::uint64_t k = 1; k <= count; ++k) {
      batch.push_back(crash_add_photo(n + k));
      if (!cat.apply(batch.back())) ::_exit(4);
    }
    if (!j.append(batch)) ::_exit(5);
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
  std::uint64_t last_seq = 0;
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
    // Let it commit a few batches, then kill it after a random pause.
    const int reports = 1 + static_cast<int>(rng() % 30);
    std::uint64_t seen = 0;
    for (int i = 0; i < reports; ++i) {
      if (::read(fds[0], &seen, sizeof seen) != sizeof seen) break;
      committed = std::max(committed, seen);
    }
    ::usleep(rng() % 2000);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended with " << WEXITSTATUS(status);
    while (::read(fds[0], &seen, sizeof seen) == sizeof seen) committed = std::max(committed, seen);
    ::close(fds[0]);

    auto opened = crash_open_dir(dir.path());
    ASSERT_TRUE(opened) << opened.error().message();
    const std::uint64_t seq = opened->journal.seq();
    EXPECT_GE(seq, committed);
    EXPECT_GE(seq, last_seq);
    EXPECT_EQ(opened->report.failed, 0u);
    EXPECT_FALSE(opened->report.damaged_log);
    ASSERT_EQ(opened->catalog.photos().size(), seq);
    std::uint64_t expect = 1;
    for (const auto& [id, photo] : opened->catalog.photos()) {
      ASSERT_EQ(id.value, expect);
      ASSERT_EQ(photo->rating, expect % 6);
      ++expect;
    }
    last_seq = seq;
  }
  EXPECT_GT(committed, 25u);
}

}  // namespace
}  // namespace catalog
