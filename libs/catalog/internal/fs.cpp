#include "catalog/internal/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <thread>


namespace catalog::internal {

namespace {

std::atomic<FsHook*> g_hook{nullptr};
// Calls into a hook still running, on any thread, and on this one (a hook
// that sets another from within its own call).
std::atomic<int> g_calls{0};
thread_local int t_calls = 0;

std::unexpected<IoError> fail(int code) { return std::unexpected(IoError::from_errno(code)); }

}  // namespace

void set_fs_hook(FsHook* hook) {
  const FsHook* was = g_hook.exchange(hook);
  // A hook is usually taken away just before it goes: a writer on another
  // thread that took it up a moment ago must be out of it first.
  // (A child forked while another thread was in a hook counts that call
  // for good: it waits a while, not forever.)
  if (was == nullptr || was == hook) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (g_calls.load() > t_calls && std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

int hook_before(FsStep step, const fs::path& path) {
  struct InCall {
    InCall() {
      g_calls.fetch_add(1);
      ++t_calls;
    }
    ~InCall() {
      --t_calls;
      g_calls.fetch_sub(1);
    }
  } in_call;
  FsHook* h = g_hook.load();
  return h != nullptr ? h->before(step, path) : 0;
}

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// plain_open: a file opened as a file (not a folder, not a mere path).
bool plain_open(int flags) { return (flags & (O_DIRECTORY | O_PATH)) == 0; }

// only_regular: `file`, opened without waiting (O_NONBLOCK, which is taken
// off again unless `flags` asked for it), when it is a regular file. A
// FIFO in its place would have kept the open waiting for the other end, a
// device such as /dev/zero would never end, and a folder holds no bytes:
// each is refused without a byte read or written.
std::unexpected<IoError> not_regular(const fs::path& path, mode_t mode) {
  const char* kind = S_ISFIFO(mode) ? "a named pipe" : S_ISSOCK(mode) ? "a socket" : "a device";
  return std::unexpected(IoError(IoError::Kind::invalid_input, path.string() + ": not a regular file: " + kind));
}

IoResult<File> only_regular(File file, int flags) {
  struct stat st{};
  if (::fstat(file.fd(), &st) != 0) return fail(errno);
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  if (!S_ISREG(st.st_mode)) return not_regular(file.path(), st.st_mode);
  if ((flags & O_NONBLOCK) == 0) (void)::fcntl(file.fd(), F_SETFL, ::fcntl(file.fd(), F_GETFL) & ~O_NONBLOCK);
  return file;
}

}  // namespace

IoResult<File> File::open(const fs::path& path, int flags, mode_t mode) {
  if (int e = hook_before(FsStep::open, path)) return fail(e);
  const bool plain = plain_open(flags);
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | (plain ? O_NONBLOCK : 0), mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // A FIFO opened to be written, with nobody reading it.
    struct stat st{};
    if (const int e = errno; e == ENXIO && plain && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      return not_regular(path, st.st_mode);
    return fail(errno);
  }
  if (!plain) return File(fd, path);
  return only_regular(File(fd, path), flags);
}

IoResult<File> File::open_at(int dir, const fs::path& path, int flags, mode_t mode) {
  if (int e = hook_before(FsStep::open, path)) return fail(e);
  const fs::path name = path.filename();
  const bool plain = plain_open(flags);
  int fd;
  do {
    fd = ::openat(dir, name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | (plain ? O_NONBLOCK : 0), mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    struct stat st{};
    if (const int e = errno; e == ENXIO && plain && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                             !S_ISREG(st.st_mode))
      return not_regular(path, st.st_mode);
    return fail(errno);
  }
  if (!plain) return File(fd, path);
  return only_regular(File(fd, path), flags);
}

IoResult<> File::write_all(std::string_view bytes) {
  if (int e = hook_before(FsStep::write, path_)) return fail(e);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) return std::unexpected(IoError(IoError::Kind::other, "failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

IoResult<std::size_t> File::read(char* data, std::size_t size) {
  if (int e = hook_before(FsStep::read, path_)) return fail(e);
  for (;;) {
    const ssize_t n = ::read(fd_, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(errno);
  }
}

IoResult<> File::sync() {
  if (int e = hook_before(FsStep::sync, path_)) return fail(e);
  if (::fsync(fd_) != 0) return fail(errno);
  return {};
}

IoResult<> File::truncate(std::uint64_t length) {
  if (int e = hook_before(FsStep::truncate, path_)) return fail(e);
  if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return fail(EFBIG);
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return fail(errno);
  return {};
}

IoResult<std::uint64_t> File::size() const {
  struct stat st{};
  if (::fstat(fd_, &st) != 0) return fail(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

IoResult<> File::close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  fd_ = -1;
  if (int e = hook_before(FsStep::close, path_)) {
    ::close(fd);
    return fail(e);
  }
  // Linux releases the descriptor even when close reports an error, so it
  // is never retried.
  if (::close(fd) != 0) return fail(errno);
  return {};
}

void File::drop_cache() {
  if (fd_ >= 0) (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED);
}

IoResult<> rename_file(const fs::path& from, const fs::path& to) {
  if (int e = hook_before(FsStep::rename, to)) return fail(e);
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(errno);
  return {};
}

IoResult<> rename_new(const fs::path& from, const fs::path& to) {
  if (int e = hook_before(FsStep::rename, to)) return fail(e);
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return fail(errno);
  return {};
}

IoResult<> link_file(const fs::path& from, const fs::path& to) {
  if (int e = hook_before(FsStep::link, to)) return fail(e);
  if (::link(from.c_str(), to.c_str()) != 0) return fail(errno);
  return {};
}

IoResult<> rename_at(int from_dir, const fs::path& from, int to_dir, const fs::path& to) {
  if (int e = hook_before(FsStep::rename, to)) return fail(e);
  if (::renameat(from_dir, from.filename().c_str(), to_dir, to.filename().c_str()) != 0) return fail(errno);
  return {};
}

IoResult<> rename_new_at(int from_dir, const fs::path& from, int to_dir, const fs::path& to) {
  if (int e = hook_before(FsStep::rename, to)) return fail(e);
  if (::renameat2(from_dir, from.filename().c_str(), to_dir, to.filename().c_str(), RENAME_NOREPLACE) != 0)
    return fail(errno);
  return {};
}

IoResult<> link_at(int from_dir, const fs::path& from, int to_dir, const fs::path& to) {
  if (int e = hook_before(FsStep::link, to)) return fail(e);
  if (::linkat(from_dir, from.filename().c_str(), to_dir, to.filename().c_str(), 0) != 0) return fail(errno);
  return {};
}

void remove_quietly_at(int dir, const fs::path& path) {
  if (hook_before(FsStep::remove, path) != 0) return;
  (void)::unlinkat(dir, path.filename().c_str(), 0);
}

bool exists_at(int dir, const fs::path& path) {
  struct stat st{};
  return ::fstatat(dir, path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void sync_dir_at(int dir, const fs::path& folder) {
  if (hook_before(FsStep::sync_dir, folder) != 0) return;
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

void remove_quietly(const fs::path& path) {
  if (hook_before(FsStep::remove, path) != 0) return;
  (void)::unlink(path.c_str());
}

bool exists(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

void sync_dir(const fs::path& folder) {
  if (hook_before(FsStep::sync_dir, folder) != 0) return;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

IoResult<std::optional<std::string>> read_file(const fs::path& path) {
  auto file = File::open(path, O_RDONLY);
  if (!file) {
    if (file.error().kind() == IoError::Kind::not_found) return std::optional<std::string>();
    return std::unexpected(file.error());
  }
  auto bytes = read_all(*file);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::optional<std::string>(std::move(*bytes));
}

IoResult<std::string> read_all(File& file) {
  // Read straight into the text, to the end of the file rather than to the
  // size seen at the start (room for one byte more shows the end).
  std::size_t room = 65536;
  if (auto size = file.size(); size && *size < (std::uint64_t{1} << 40))
    room = std::max(room, static_cast<std::size_t>(*size) + 1);
  std::string out;
  std::size_t length = 0;
  std::optional<IoError> failed;
  bool ended = false;
  while (!ended && !failed) {
    out.resize_and_overwrite(room, [&](char* data, std::size_t size) {
      while (length < size) {
        auto n = file.read(data + length, size - length);
        if (!n) {
          failed = n.error();
          break;
        }
        if (*n == 0) {
          ended = true;
          break;
        }
        length += *n;
      }
      return length;
    });
    room *= 2;
  }
  if (failed) return std::unexpected(std::move(*failed));
  return out;
}

fs::path folder_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (parent.empty()) return ".";
  return parent;
}

}  // namespace catalog::internal
