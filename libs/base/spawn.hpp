// Attributes for starting other programs with posix_spawn.
#pragma once

#include <spawn.h>

namespace base {

// ChildSignals: spawn attributes under which a started program gets the
// signals a program started from a shell has: none blocked, and SIGINT,
// SIGTERM, SIGHUP and SIGPIPE at their default actions. The window's
// process blocks the first three on every thread (one thread waits for
// them) and may ignore SIGPIPE; a child would otherwise keep both, so that
// a file dialog, a browser or an editor it started could not be ended with
// SIGTERM. Pass `get()` as posix_spawn's attributes.
class ChildSignals {
 public:
  ChildSignals();
  ~ChildSignals();
  ChildSignals(const ChildSignals&) = delete;
  ChildSignals& operator=(const ChildSignals&) = delete;
  const posix_spawnattr_t* get() const { return ok_ ? &attr_ : nullptr; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

// unblock_signals_in_forked_children: from now on, a child that a library
// makes with fork() (a message box's helper program) has SIGINT, SIGTERM
// and SIGHUP unblocked before it runs another program. Called once by the
// process that blocks them.
void unblock_signals_in_forked_children();

}  // namespace base
