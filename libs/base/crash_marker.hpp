// Crash markers: a small file written only when a risky piece of work fails
// inside the process, so that the next start can step around it.
//
// While a CrashMarker lives, the file is not on disk. It is written when
//   - the process gets a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
//     SIGABRT) on any thread: one handler writes every live marker with
//     async-signal-safe calls, then the signal goes on to what handled it
//     before (in the end the process dies as it would have);
//   - the work has not ended after the stall time while the process lives
//     on (a watchdog thread writes it, then calls `on_stall`);
//   - the owner calls write() (the work returned a failure of its own).
// A process ended from outside (SIGKILL, a power cut) leaves no file: that
// says nothing about the work. Dropping the marker stops watching and
// leaves the file as it is; the owner removes it when the work succeeded.
//
//   base::CrashMarker watch(dir / "gpu-init.marker", "GPU device creation\n", 30s);
//   create_device();                  // a crash in here leaves the file
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace base {

class CrashMarker {
 public:
  using Stalled = std::function<void(const std::expected<void, std::string>& written)>;

  // Watches from now on. The marker's folder is made here (errors
  // ignored). A path or text too long for the signal handler's fixed
  // buffers (PATH_MAX, 1 KiB) is still written by write() and the watchdog.
  CrashMarker(std::filesystem::path path, std::string text, std::chrono::steady_clock::duration stall,
              Stalled on_stall = {});
  ~CrashMarker();
  CrashMarker(const CrashMarker&) = delete;
  CrashMarker& operator=(const CrashMarker&) = delete;

  // write: the marker written now (replacing the file's content); the
  // error's text when it could not be.
  std::expected<void, std::string> write() const;
  const std::filesystem::path& path() const { return path_; }

  struct Watchdog;

 private:
  std::filesystem::path path_;
  std::string text_;
  int slot_ = -1;
  std::shared_ptr<Watchdog> watchdog_;
};

}  // namespace base
