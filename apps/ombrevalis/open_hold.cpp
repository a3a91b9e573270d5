// A file whose open does not answer, for the window tests: preloaded into
// the program (LD_PRELOAD), it makes every open of the file that
// OMBREVALIS_TEST_HOLD names wait, as a file on a network share or a USB
// disk that stopped answering does, until the test lets it go. It then
// creates "<gate>.held" (the open is waiting now) and waits for the FIFO
// OMBREVALIS_TEST_HOLD_GATE to be opened for writing and closed again;
// from then on every open passes. Nothing else is touched: every other
// open goes straight to the system's.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using OpenFn = int (*)(const char*, int, ...);
using OpenAtFn = int (*)(int, const char*, int, ...);

std::atomic<bool> g_released{false};

OpenFn real_open() {
  static const auto fn = reinterpret_cast<OpenFn>(::dlsym(RTLD_NEXT, "open"));
  return fn;
}

OpenAtFn real_openat() {
  static const auto fn = reinterpret_cast<OpenAtFn>(::dlsym(RTLD_NEXT, "openat"));
  return fn;
}

// wait_if_held: waits at the gate when `path` is the held file.
void wait_if_held(const char* path) {
  if (g_released.load() || path == nullptr) return;
  const char* held = std::getenv("OMBREVALIS_TEST_HOLD");
  const char* gate = std::getenv("OMBREVALIS_TEST_HOLD_GATE");
  if (held == nullptr || gate == nullptr || std::strcmp(path, held) != 0) return;
  const std::string marker = std::string(gate) + ".held";
  const int made = real_open()(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (made >= 0) ::close(made);
  // Opened once the test opens the gate for writing; read until it closes
  // it again.
  const int fd = real_open()(gate, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[64];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  }
  g_released.store(true);
}

mode_t mode_of(int flags, va_list args) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

int held_open(const char* path, int flags, va_list args) {
  const mode_t mode = mode_of(flags, args);
  wait_if_held(path);
  return real_open()(path, flags, mode);
}

int held_openat(int dir, const char* path, int flags, va_list args) {
  const mode_t mode = mode_of(flags, args);
  wait_if_held(path);
  return real_openat()(dir, path, flags, mode);
}

}  // namespace

// Each open the program may call: as the system's, once the held file is
// let go.
extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = held_open(path, flags, args);
  va_end(args);
  return fd;
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = held_open(path, flags, args);
  va_end(args);
  return fd;
}

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = held_openat(dir, path, flags, args);
  va_end(args);
  return fd;
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = held_openat(dir, path, flags, args);
  va_end(args);
  return fd;
}

// The checked forms a fortified build calls.
int __open_2(const char* path, int flags) {
  wait_if_held(path);
  return real_open()(path, flags);
}

int __open64_2(const char* path, int flags) {
  wait_if_held(path);
  return real_open()(path, flags);
}

int __openat_2(int dir, const char* path, int flags) {
  wait_if_held(path);
  return real_openat()(dir, path, flags);
}

int __openat64_2(int dir, const char* path, int flags) {
  wait_if_held(path);
  return real_openat()(dir, path, flags);
}

}  // extern "C"
