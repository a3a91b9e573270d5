// The system photo-library hand-off runner: the system's AppleScript
// runner, started with a list of arguments and stopped after a time limit.
// Where the system has none (every system but macOS) there is no runner,
// and the hand-off to the system photo library is not offered.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "engine/services.hpp"

extern char** environ;

namespace engine::apple_photos {
namespace {

constexpr const char* kOsascript = "/usr/bin/osascript";

bool run(const std::string& program, const std::vector<std::string>& args, double seconds) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(seconds > 0 && seconds < 86'400 ? seconds : 86'400));
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (done < 0) return false;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

Runner runner_for(const std::string& program) {
  if (access(program.c_str(), X_OK) != 0) return nullptr;
  return std::make_shared<std::function<bool(const std::vector<std::string>&, double)>>(
      [program](const std::vector<std::string>& args, double seconds) { return run(program, args, seconds); });
}

Runner osascript() { return runner_for(kOsascript); }

}  // namespace engine::apple_photos
