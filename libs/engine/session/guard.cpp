/*
 * Turns caught exceptions into labelled error text and appends a line for each to a log file whose
 * path is shared by the whole process. Lines arrive by two routes: the panic hook, which knows the
 * source position, and failure_text, which handles the other exceptions and writes "unknown" as
 * their place. Until install_hook has set a path, nothing is appended.
 */
#include "engine/session/guard.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <source_location>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "engine/session/config.hpp"

namespace engine::guard {
namespace {

std::mutex& path_mutex() {
  static std::mutex m;
  return m;
}

std::optional<std::filesystem::path>& log_path() {
  static std::optional<std::filesystem::path> p;
  return p;
}

// Read and written under path_mutex, like the path itself.
bool& hook_registered() {
  static bool registered = false;
  return registered;
}

std::string thread_name() {
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && name[0] != '\0') return name;
  return "unnamed";
}

std::uint64_t unix_seconds() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // A clock set before 1970 gives 0, not a huge unsigned number.
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

void append_line(std::string_view location, std::string_view message) {
  // Takes a copy of the path under the lock, so the file work below runs without holding it.
  auto path = hook_path();
  if (!path) return;
  // Built whole first, so that with O_APPEND a line normally goes out in one write and threads
  // don't mix theirs.
  std::string line = std::to_string(unix_seconds()) + " [" + thread_name() + "] panic at " + std::string(location) +
                     ": " + std::string(message) + "\n";
  // Private to the user, and never through a planted symbolic link.
  int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    // An error ends the attempt, as logging must not hold up the failing work.
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

void on_panic(const std::string& message, const std::source_location& where, void*) {
  append_line(std::string(where.file_name()) + ":" + std::to_string(where.line()), message);
}

}  // namespace

std::string panic_message(std::exception_ptr payload) {
  if (!payload) return "unknown panic";
  try {
    std::rethrow_exception(payload);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const char* s) {
    return s ? std::string(s) : std::string("unknown panic");
  } catch (const std::string& s) {
    return s;
  } catch (...) {
    return "unknown panic";
  }
}

std::string failure_text(std::string_view label, std::exception_ptr payload) {
  std::string message = panic_message(payload);
  bool from_panic = false;
  // Rethrown a second time just to learn the type; a null payload counts as not from a panic and
  // is logged here.
  try {
    if (payload) std::rethrow_exception(payload);
  } catch (const base::Panic&) {
    from_panic = true;
  } catch (...) {
  }
  if (!from_panic) append_line("unknown", message);
  std::string text = std::string(label) + " failed unexpectedly: " + message;
  base::log::error("engine::guard", text);
  return text;
}

void install_hook(const std::filesystem::path& path) {
  std::lock_guard lock(path_mutex());
  log_path() = path;
  // The hook is added once, as a second one would write each panic twice; a new path needs no new
  // hook because append_line asks for it every time.
  if (!hook_registered()) {
    base::add_located_panic_hook(on_panic, nullptr);
    hook_registered() = true;
  }
}

std::optional<std::filesystem::path> hook_path() {
  std::lock_guard lock(path_mutex());
  return log_path();
}

std::optional<std::filesystem::path> default_log_path() {
  if (auto dir = config::config_dir()) return *dir / "ombrevalis-panics.log";
  // A fixed name in a shared temporary folder could be planted by another
  // user; the per-user runtime folder cannot.
  if (auto runtime = config::runtime_dir()) return *runtime / "ombrevalis-panics.log";
  return std::nullopt;
}

}  // namespace engine::guard
