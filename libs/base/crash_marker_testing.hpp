// For tests of crash markers: a child process that starts watched work and
// then ends in one of the ways a real process can.
//
//   int status = base::testing::end_child(Ending::crashed, [&] { files.arm(r); }, [&] { files.started(); });
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace base::testing {

// Ending: killed from outside (SIGKILL) while the work runs; crashed
// inside it (SIGSEGV); stalled (the work still running past its stall time,
// then the process killed from outside); finished (the work's end runs and
// the process exits).
enum class Ending { killed, crashed, stalled, finished };

// end_child: forks; the child runs `start`, waits `stall_wait` when
// stalled, then ends as `ending` says (`finish` runs only when finished).
// Returns the child's wait status, or -1 when no child could be made.
inline int end_child(Ending ending, const std::function<void()>& start, const std::function<void()>& finish,
                     std::chrono::milliseconds stall_wait = std::chrono::milliseconds(500)) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    ::close(ready[0]);
    start();
    if (ending == Ending::stalled) std::this_thread::sleep_for(stall_wait);
    if (ending == Ending::finished) finish();
    if (::write(ready[1], "a", 1) != 1) ::_exit(3);
    if (ending == Ending::crashed) ::raise(SIGSEGV);
    if (ending == Ending::killed || ending == Ending::stalled) {
      for (;;) ::pause();
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  const bool got = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (!got || ending == Ending::killed || ending == Ending::stalled) ::kill(child, SIGKILL);
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return status;
}

// ended_by_crash: whether a child that crashed went on to end as a crash:
// by SIGSEGV, or, under the address sanitizer (which takes the signal itself
// and reports it), by the report's failing exit.
inline bool ended_by_crash(int status) {
#if defined(__SANITIZE_ADDRESS__)
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return true;
#endif
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV;
}

}  // namespace base::testing
