/*
 * Exercises the library lock on temporary folders: refusal within one process and between a parent
 * and its forked child, the owner record's exact text, what a killed holder leaves behind, and
 * failures to lock or to write the record. Recorder makes a chosen step on a chosen file name fail
 * with a given errno. Several tests end a lock's life by moving it into an optional and resetting
 * that, then check which names remain in the folder. The expected texts contain version 0.8.3, so
 * OV_PROGRAM_VERSION must be defined to match.
 */
#include "catalog/lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "catalog/internal/test_support.hpp"

namespace catalog {
namespace {

namespace fs = std::filesystem;
using internal::FsStep;
using lock::LibraryLock;
using lock::LockOwner;
using testing::LogCapture;
using testing::names;
using testing::read_text;
using testing::Recorder;
using testing::TempDir;
using testing::write_text;

// The tail that describe adds for a record of this computer. It is empty where no host name is
// found, so the expected messages fit such a machine too.
std::string here() { return lock::host_name().empty() ? "" : " on this computer"; }

TEST(LibraryLock, HeldLockRefusesASecondOpenerAndDropRemovesTheOwnerFile) {
  TempDir dir;
  auto first = LibraryLock::acquire(dir.path(), "ombrevalis");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->held());
  EXPECT_FALSE(first->unprotected());
  EXPECT_TRUE(first->warnings().empty());

  const std::string text = read_text(dir / "catalog.lock.owner");
  auto owner = LockOwner::from_json(text);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(owner->program, "ombrevalis");
  EXPECT_EQ(owner->version, "0.8.3");
  EXPECT_EQ(owner->host, lock::host_name());
  // since counts seconds from 1970, so the bound lies in September 2020 and a value left at 0
  // fails.
  EXPECT_GT(owner->since, 1600000000u);
  // Compared as text, so the key order, the two-space indent and the missing final line end are
  // all checked.
  EXPECT_EQ(text, "{\n  \"pid\": " + std::to_string(owner->pid) + ",\n  \"host\": \"" + owner->host +
                      "\",\n  \"program\": \"ombrevalis\",\n  \"version\": \"0.8.3\",\n  \"since\": " +
                      std::to_string(owner->since) + "\n}");

  // flock locks belong to the open file, so a second open in this process
  // is refused like another program.
  auto second = LibraryLock::acquire(dir.path(), "other");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "This library is already open in ombrevalis 0.8.3 (process " +
                                          std::to_string(::getpid()) + here() + "). Close it there first.");

  // The move leaves first without a descriptor, so the reset alone releases the lock and first's
  // own destructor does nothing later.
  std::optional<LibraryLock> holder(std::move(*first));
  holder.reset();
  // Only the owner file is removed on release; the lock file stays for the next opener.
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"catalog.lock"});
  auto third = LibraryLock::acquire(dir.path(), "ombrevalis");
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->left_behind());  // the first holder closed it
}

TEST(LibraryLock, HeldLockWithoutOwnerFileNamesAnotherProgram) {
  TempDir dir;
  auto first = LibraryLock::acquire(dir.path(), "ombrevalis");
  ASSERT_TRUE(first);
  // The lock is on catalog.lock, so the refusal doesn't depend on the record; only the holder's
  // name is lost.
  fs::remove(dir / "catalog.lock.owner");
  auto second = LibraryLock::acquire(dir.path(), "ombrevalis");
  ASSERT_FALSE(second);
  EXPECT_FALSE(second.error().owner());
  EXPECT_EQ(second.error().message(),
            "This library is already open in another Kessimbra Veloro program. Close it there first.");
  write_text(dir / "catalog.lock.owner", "{\"pid\":1,\"pid\":2}");
  auto third = LibraryLock::acquire(dir.path(), "ombrevalis");
  ASSERT_FALSE(third);
  EXPECT_FALSE(third.error().owner());
}

TEST(LibraryLock, ASecondProcessIsRefusedAndACrashedHolderReleasesTheLock) {
  TempDir dir;
  // The pipe holds the parent back until the child has tried for the lock. Without it the parent's
  // acquire might come first.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto held = LibraryLock::acquire(dir.path(), "ombrevalis");
    const char c = held ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    // The child never leaves this loop, so it runs no destructor and none of the later tests.
    // pause returns after a handled signal, hence the loop.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  // If the child ends before it writes, both write ends are closed and read gives 0, so the test
  // fails instead of hanging.
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');

  auto refused = LibraryLock::acquire(dir.path(), "ombrevalis");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "This library is already open in ombrevalis 0.8.3 (process " +
                                           std::to_string(child) + here() + "). Close it there first.");

  ::kill(child, SIGKILL);
  // kill only sends the signal. Once waitpid returns, the child's descriptors are closed and its
  // lock is gone.
  int status = 0;
  ::waitpid(child, &status, 0);
  // The system released the lock; the stale owner file is overwritten.
  ASSERT_TRUE(fs::exists(dir / "catalog.lock.owner"));
  auto next = LibraryLock::acquire(dir.path(), "ombrevalis");
  ASSERT_TRUE(next);
  auto owner = LockOwner::from_json(read_text(dir / "catalog.lock.owner"));
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->pid, static_cast<std::uint32_t>(::getpid()));
  // The lock tells who left the library without closing it.
  ASSERT_TRUE(next->left_behind());
  // The child's record was read before it was replaced, so its pid is here while the file already
  // has ours.
  EXPECT_EQ(next->left_behind()->pid, static_cast<std::uint32_t>(child));
}

TEST(LibraryLock, UnlockableFolderOpensUnprotectedWithAWarningForTheUser) {
  struct Case {
    FsStep step;
    int err;
  };
  // Two ways to the same outcome: flock fails, or the lock file can't be opened. ENOLCK differs
  // from EWOULDBLOCK, so it doesn't count as a library in use.
  for (const Case c : {Case{FsStep::lock, ENOLCK}, Case{FsStep::open, EACCES}}) {
    SCOPED_TRACE(Recorder::step_name(c.step));
    TempDir dir;
    LogCapture log;
    Recorder rec;
    rec.fail(c.step, c.err, "catalog.lock");
    auto lock = LibraryLock::acquire(dir.path(), "ombrevalis");
    ASSERT_TRUE(lock);
    EXPECT_TRUE(lock->unprotected());
    EXPECT_FALSE(lock->held());
    const std::string warning = "library " + dir.path().string() + ": can't lock catalog.lock (" +
                                IoError::from_errno(c.err).message() +
                                "); opening it without protection against a second program";
    EXPECT_EQ(lock->warnings(), std::vector<std::string>{warning});
    EXPECT_TRUE(log.has("warning: " + warning));
    // A value that locked nothing must leave the folder as it was: an owner file there would
    // belong to someone else.
    const auto before = names(dir.path());
    std::optional<LibraryLock> holder(std::move(*lock));
    holder.reset();
    EXPECT_EQ(names(dir.path()), before);
    // The open came before the failing lock step, so the lock file already exists in this case.
    if (c.step == FsStep::lock) {
      EXPECT_EQ(before, std::vector<std::string>{"catalog.lock"});
    }
  }
}

TEST(LibraryLock, OwnerFileThatCannotBeWrittenStillHoldsTheLock) {
  TempDir dir;
  Recorder rec;
  // (The first open of the record reads what a holder left behind.)
  rec.fail(FsStep::open, EROFS, "catalog.lock.owner", 2);
  // The second open of the record is the one that creates it. By then the lock is taken, so the
  // failure costs only the record.
  auto lock = LibraryLock::acquire(dir.path(), "ombrevalis");
  ASSERT_TRUE(lock);
  EXPECT_TRUE(lock->held());
  EXPECT_EQ(lock->warnings(), std::vector<std::string>{"library " + dir.path().string() +
                                                       ": can't write catalog.lock.owner: " +
                                                       IoError::from_errno(EROFS).message()});
  EXPECT_FALSE(LibraryLock::acquire(dir.path(), "ombrevalis"));
}

// A FIFO as the owner record (another user of a shared folder made it):
// the lock is taken at once, the read of the record left behind never
// waits for the pipe's other end, and the pipe gives way to this program's
// record, written into a file of its own.
TEST(LibraryLock, AFifoAsTheOwnerRecordIsNeitherReadNorWritten) {
  TempDir dir;
  const fs::path owner = dir.path() / "catalog.lock.owner";
  ASSERT_EQ(::mkfifo(owner.c_str(), 0600), 0);
  auto lock = LibraryLock::acquire(dir.path(), "ombrevalis");
  ASSERT_TRUE(lock);
  EXPECT_TRUE(lock->held());
  // The pipe gives no text at all, so this stays unset; a text that can't be parsed would give an
  // empty record instead.
  EXPECT_FALSE(lock->left_behind());
  EXPECT_EQ(lock->warnings(), std::vector<std::string>{});
  // symlink_status looks at the name itself, so a link to a regular file wouldn't pass.
  EXPECT_EQ(fs::symlink_status(owner).type(), fs::file_type::regular);
  auto written = LockOwner::from_json(read_text(owner));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->pid, static_cast<std::uint32_t>(::getpid()));
}

TEST(LockOwner, Describe) {
  const std::string me = lock::host_name();
  struct Case {
    LockOwner owner;
    std::string text;
  };
  // The third host has this computer's name appended to other text, so it differs from host_name()
  // on every machine.
  const Case cases[] = {
      {{4242, me, "ombrevalis", "0.8.3", 0}, me.empty() ? "ombrevalis 0.8.3 (process 4242)"
                                                         : "ombrevalis 0.8.3 (process 4242 on this computer)"},
      {{4242, "", "", "", 0}, "another Kessimbra Veloro (process 4242)"},
      {{7, "studio-mac" + me, "ombrevalis", "", 0}, "ombrevalis (process 7 on studio-mac" + me + ")"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.owner.describe(), c.text);
  auto partial = LockOwner::from_json("{\"pid\":5}");
  ASSERT_TRUE(partial);
  EXPECT_EQ(*partial, (LockOwner{5, "", "", "", 0}));
  EXPECT_FALSE(LockOwner::from_json("not json"));
}

TEST(LockOwner, HostNameFromTheEnvironment) {
  // Copies the text, because a later setenv may invalidate the pointer that getenv gave.
  auto keep = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto computer = keep("COMPUTERNAME");
  const auto host = keep("HOSTNAME");
  ::setenv("COMPUTERNAME", "  \t ", 1);
  ::setenv("HOSTNAME", "  darkroom ", 1);
  // COMPUTERNAME has only blanks and is passed over; HOSTNAME is used, trimmed.
  EXPECT_EQ(lock::host_name(), "darkroom");
  ::setenv("COMPUTERNAME", " WS-12 ", 1);
  EXPECT_EQ(lock::host_name(), "WS-12");
  ::unsetenv("COMPUTERNAME");
  ::unsetenv("HOSTNAME");
  std::string file;
  // Works out the expected name apart from host_name. It stays empty when the file can't be read,
  // as host_name's result does.
  if (auto t = internal::read_file("/etc/hostname"); t && *t) file = **t;
  while (!file.empty() && std::isspace(static_cast<unsigned char>(file.back()))) file.pop_back();
  while (!file.empty() && std::isspace(static_cast<unsigned char>(file.front()))) file.erase(0, 1);
  EXPECT_EQ(lock::host_name(), file);
  // Restores the environment for later tests in this process; a variable that was unset before
  // stays unset.
  if (computer) ::setenv("COMPUTERNAME", computer->c_str(), 1);
  if (host) ::setenv("HOSTNAME", host->c_str(), 1);
}

}  // namespace
}  // namespace catalog
