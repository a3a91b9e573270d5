#include "base/spawn.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

namespace base {
namespace {

// status_of_child: the "SigBlk" and "SigIgn" lines of a program started the
// given way by a thread that blocks SIGTERM and ignores SIGPIPE.
std::string status_of_child(bool with_attributes) {
  std::string out;
  std::thread([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before {};
    sigaction(SIGPIPE, &ignore, &before);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    // grep itself: a shell would set its own signal mask.
    char grep[] = "grep", e[] = "-E", pattern[] = "^Sig(Blk|Ign)", file[] = "/proc/self/status";
    char* argv[] = {grep, e, pattern, file, nullptr};
    ChildSignals attrs;
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "grep", &fa, with_attributes ? attrs.get() : nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    sigaction(SIGPIPE, &before, nullptr);
    ASSERT_EQ(rc, 0);
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
  }).join();
  return out;
}

// mask_of: the mask on the status line `name` ("SigBlk", "SigIgn").
unsigned long long mask_of(const std::string& status, const std::string& name) {
  const auto at = status.find(name + ":\t");
  if (at == std::string::npos) return ~0ull;
  return std::stoull(status.substr(at + name.size() + 2, 16), nullptr, 16);
}

bool has(unsigned long long mask, int sig) { return (mask >> (sig - 1)) & 1; }

TEST(ChildSignals, AStartedProgramHasTheSignalsAShellGives) {
  // Without the attributes the child keeps the blocked SIGTERM and the
  // ignored SIGPIPE: the fault these attributes mend.
  const std::string plain = status_of_child(false);
  EXPECT_TRUE(has(mask_of(plain, "SigBlk"), SIGTERM)) << plain;
  EXPECT_TRUE(has(mask_of(plain, "SigIgn"), SIGPIPE)) << plain;
  const std::string mended = status_of_child(true);
  EXPECT_EQ(mask_of(mended, "SigBlk"), 0u) << mended;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) EXPECT_FALSE(has(mask_of(mended, "SigIgn"), sig)) << sig << mended;
}

}  // namespace
}  // namespace base
