/*
 * Writes a marker's file from three places: the fatal-signal handler, a watchdog thread and the
 * owner's own call. The constructor copies path and text into a fixed global slot, since the
 * handler may not allocate or lock, and hands the watchdog copies of its own. The destructor
 * switches the slot off, then wakes the watchdog so that it ends.
 */
#include "base/crash_marker.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>

namespace base {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// What the signal handler writes: one slot per live marker, filled before
// it is switched on.
struct Slot {
  std::atomic<bool> on{false};
  bool taken = false;  // under slots_mutex()
  char path[PATH_MAX] = {};
  char text[1024] = {};
  std::size_t length = 0;
};
constexpr std::size_t kSlots = 8;
Slot g_slots[kSlots];
struct sigaction g_previous[std::size(kFatalSignals)];
int g_live = 0;  // slots taken, under slots_mutex()

// Never destroyed: markers may end during the process's own ending.
std::mutex& slots_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// on_fatal_signal: every live marker written (async-signal-safe calls
// only); the signal then goes on to whatever handled it before.
void on_fatal_signal(int sig) {
  for (Slot& s : g_slots) {
    if (!s.on.load(std::memory_order_acquire)) continue;
    const int fd = ::open(s.path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) continue;
    (void)!::write(fd, s.text, s.length);
    ::close(fd);
  }
  // The signal stays blocked while its own handler runs, so the raise below takes effect once this
  // one returns, with the earlier action back in place.
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    if (kFatalSignals[i] == sig) ::sigaction(sig, &g_previous[i], nullptr);
  }
  ::raise(sig);
}

int take_slot(const std::string& path, const std::string& text) {
  // The path needs room for its ending zero, so a length of PATH_MAX is refused; the text is
  // written by length and may fill all 1024 bytes. With -1 only the signal handler's cover is
  // lost.
  if (path.size() >= PATH_MAX || text.size() > sizeof(Slot::text)) return -1;
  std::lock_guard lock(slots_mutex());
  for (std::size_t i = 0; i < kSlots; ++i) {
    Slot& s = g_slots[i];
    if (s.taken) continue;
    s.taken = true;
    std::memcpy(s.path, path.c_str(), path.size() + 1);
    std::memcpy(s.text, text.data(), text.size());
    s.length = text.size();
    // Only the first live marker installs the handlers: a second installation would save
    // on_fatal_signal as its own predecessor.
    if (g_live++ == 0) {
      struct sigaction sa {};
      sa.sa_handler = on_fatal_signal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_ONSTACK;
      for (std::size_t k = 0; k < std::size(kFatalSignals); ++k) ::sigaction(kFatalSignals[k], &sa, &g_previous[k]);
    }
    // Last, so that a handler that sees the flag also sees the complete path, text and length.
    s.on.store(true, std::memory_order_release);
    return static_cast<int>(i);
  }
  return -1;
}

void give_back(int slot) {
  if (slot < 0) return;
  std::lock_guard lock(slots_mutex());
  Slot& s = g_slots[slot];
  s.on.store(false, std::memory_order_release);
  s.taken = false;
  if (--g_live == 0) {
    for (std::size_t k = 0; k < std::size(kFatalSignals); ++k) ::sigaction(kFatalSignals[k], &g_previous[k], nullptr);
  }
}

std::expected<void, std::string> write_text(const std::filesystem::path& path, const std::string& text) {
  // A stream need not set errno, so a failure that leaves it 0 is reported as EIO.
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so a failed late write shows in the check below.
  out.close();
  if (!out) return std::unexpected(std::generic_category().message(errno ? errno : EIO));
  return {};
}

}  // namespace

struct CrashMarker::Watchdog {
  std::mutex mutex;
  std::condition_variable cv;
  bool ended = false;
};

CrashMarker::CrashMarker(std::filesystem::path path, std::string text, std::chrono::steady_clock::duration stall,
                         Stalled on_stall)
    : path_(std::move(path)), text_(std::move(text)) {
  std::error_code ec;
  if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path(), ec);
  slot_ = take_slot(path_.string(), text_);
  auto dog = std::make_shared<Watchdog>();
  try {
    std::thread([dog, path = path_, text = text_, stall, on_stall = std::move(on_stall)] {
      std::unique_lock lock(dog->mutex);
      // The lock is held through the write and on_stall: a destructor meanwhile waits for both, so
      // on_stall must not destroy the marker itself.
      if (dog->cv.wait_for(lock, stall, [&] { return dog->ended; })) return;
      auto written = write_text(path, text);
      if (on_stall) on_stall(written);
    }).detach();
    // Set only once the thread has started; the destructor takes null as no watchdog.
    watchdog_ = std::move(dog);
  } catch (const std::system_error&) {
    // Without a watchdog a stall goes unnoted; crashes still are.
  }
}

CrashMarker::~CrashMarker() {
  give_back(slot_);
  if (watchdog_) {
    {
      std::lock_guard lock(watchdog_->mutex);
      watchdog_->ended = true;
    }
    watchdog_->cv.notify_all();
  }
}

std::expected<void, std::string> CrashMarker::write() const { return write_text(path_, text_); }

}  // namespace base
