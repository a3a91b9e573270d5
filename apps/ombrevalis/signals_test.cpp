// What a signal that comes while the window closes asks: the request
// already being answered, or a second one that ends the program at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "window.hpp"

namespace {

using namespace std::chrono_literals;
using ombrevalis::window::same_request;

// Every signal the program answers, from each sender a closing meets (its
// parent: a starter passing Ctrl+C on, or the parent-death signal; another
// process; the kernel: a terminal's Ctrl+C or hang-up), at once and late.
TEST(Signals, ASecondSignalIsASecondRequestOnlyFromAnotherCauseLater) {
  constexpr pid_t kParent = 4242, kOther = 777;
  const struct {
    int sig, code;
    pid_t sender;
    std::chrono::milliseconds since;
    bool same;
  } cases[] = {
      // The parent's: always the same request (run.sh's relay, setpriv's
      // parent-death SIGTERM after a group signal ended run.sh).
      {SIGTERM, SI_USER, kParent, 10ms, true},
      {SIGTERM, SI_USER, kParent, 30s, true},
      {SIGINT, SI_USER, kParent, 30s, true},
      // A hang-up: the kernel's and the terminal's shell's alike.
      {SIGHUP, SI_KERNEL, 0, 30s, true},
      {SIGHUP, SI_USER, kOther, 30s, true},
      // One group signal reaching the program from two senders at once.
      {SIGINT, SI_KERNEL, 0, 10ms, true},
      {SIGTERM, SI_USER, kOther, 999ms, true},
      // Asked again a moment later: the end, now.
      {SIGINT, SI_KERNEL, 0, 1s, false},
      {SIGTERM, SI_USER, kOther, 5s, false},
      // Not the parent's though it names its number: the kernel's.
      {SIGTERM, SI_KERNEL, kParent, 5s, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_request(c.sig, c.code, c.sender, kParent, c.since), c.same)
        << "signal " << c.sig << " code " << c.code << " from " << c.sender << " after " << c.since.count() << " ms";
  }
  // Without a parent of its own (started by init), no sender is taken for it.
  EXPECT_FALSE(same_request(SIGTERM, SI_USER, 1, 1, 5s));
}

}  // namespace
