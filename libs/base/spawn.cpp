/*
 * Builds the signal state that started programs get, by attributes for posix_spawn and by a
 * handler for children made with fork(); both take SIGINT, SIGTERM and SIGHUP from one helper.
 */
#include "base/spawn.hpp"

#include <pthread.h>
#include <signal.h>

namespace base {
namespace {

void child_signals(sigset_t& set) {
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
}

void unblock_in_child() {
  sigset_t set;
  child_signals(set);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

ChildSignals::ChildSignals() {
  if (posix_spawnattr_init(&attr_) != 0) return;
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  child_signals(defaults);
  sigaddset(&defaults, SIGPIPE);
  ok_ = posix_spawnattr_setsigmask(&attr_, &none) == 0 && posix_spawnattr_setsigdefault(&attr_, &defaults) == 0 &&
        posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  // `ok_` is false from here on, so the destructor doesn't destroy the attributes a second time.
  if (!ok_) posix_spawnattr_destroy(&attr_);
}

ChildSignals::~ChildSignals() {
  if (ok_) posix_spawnattr_destroy(&attr_);
}

void unblock_signals_in_forked_children() {
  // The static is initialised once, so repeated calls add no second handler.
  static const bool registered = pthread_atfork(nullptr, nullptr, unblock_in_child) == 0;
  (void)registered;
}

}  // namespace base
