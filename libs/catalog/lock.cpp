/*
 * Keeps a second program from appending to the same library, with flock on a lock file and a JSON
 * record beside it that names the holder. acquire opens the lock file, tries flock without
 * waiting, keeps a duplicate descriptor in fd_, reads the record it finds and then writes its own.
 * A lock held elsewhere is an error; a failure to lock or to write the record still gives a value,
 * with a logged warning. While fd_ is below 0 nothing is locked, and release, run by the
 * destructor and by move assignment, does nothing.
 */
#include "catalog/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "catalog/internal/fs.hpp"
#include "catalog/internal/log.hpp"
#include "catalog/safe_file.hpp"
#include "json/json.hpp"

#ifndef OV_PROGRAM_VERSION
#define OV_PROGRAM_VERSION "0.0.0"
#endif

namespace catalog::lock {

namespace fs = std::filesystem;
using internal::File;

const json::Record<LockOwner>& json_describe(json::tag<LockOwner>) {
  // Built once, on the first call. The order of the fields is the order of the keys in the owner
  // file.
  static const auto r = json::Record<LockOwner>("LockOwner")
                            .defaults()
                            .field("pid", &LockOwner::pid)
                            .field("host", &LockOwner::host)
                            .field("program", &LockOwner::program)
                            .field("version", &LockOwner::version)
                            .field("since", &LockOwner::since);
  return r;
}

namespace {

// ASCII blanks only, tested without the locale. The bytes of a multi-byte UTF-8 character are all
// above 0x7F, so trim can't cut into one.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !internal::valid_utf8(v)) return std::nullopt;
  std::string t = trim(v);
  // A blank value counts as unset, so host_name goes on to its next source instead of giving an
  // empty name.
  if (t.empty()) return std::nullopt;
  return t;
}

std::string cant_lock(const fs::path& folder, const IoError& e) {
  return fmt::format("library {}: can't lock {} ({}); opening it without protection against a second program",
                     folder.string(), kLockFile, e.message());
}

}  // namespace

std::string host_name() {
  if (auto v = env_text("COMPUTERNAME")) return *v;
  if (auto v = env_text("HOSTNAME")) return *v;
  auto file = internal::read_file("/etc/hostname");
  if (file && *file) return trim(**file);
  return {};
}

std::string_view program_version() { return OV_PROGRAM_VERSION; }

LockOwner LockOwner::this_process(std::string_view program) {
  LockOwner o;
  o.pid = static_cast<std::uint32_t>(::getpid());
  o.host = host_name();
  o.program = std::string(program);
  o.version = std::string(program_version());
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, say -5, which the cast alone would turn into a
  // number near 2^64.
  o.since = secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
  return o;
}

std::string LockOwner::describe() const {
  const std::string who = program.empty() ? std::string("another Kessimbra Veloro") : program;
  const std::string ver = version.empty() ? std::string() : " " + version;
  std::string where;
  // Judged on the computer that reads the record: host "WS-12" gives "on this computer" there and
  // "on WS-12" elsewhere. A record without a host says nothing of the place.
  if (!host.empty()) where = host == host_name() ? std::string(" on this computer") : " on " + host;
  return fmt::format("{}{} (process {}{})", who, ver, pid, where);
}

std::string LockOwner::to_json() const { return json::to_pretty(*this); }

std::optional<LockOwner> LockOwner::from_json(std::string_view text) {
  auto r = json::from_text<LockOwner>(text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::string LockError::message() const {
  return fmt::format("This library is already open in {}. Close it there first.",
                     owner_ ? owner_->describe() : std::string("another Kessimbra Veloro program"));
}

std::expected<LibraryLock, LockError> LibraryLock::acquire(const fs::path& folder, std::string_view program) {
  LibraryLock lock;
  lock.folder_ = folder;
  // Never through a link at the lock's name (another user's, in a folder
  // others can write, would have the program make or lock a file of the
  // owner's elsewhere): a link there is no lock of any program's.
  auto file = File::open(folder / kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW, safe_file::kPrivateMode);
  // With O_NOFOLLOW a link as the last part of the path fails with ELOOP. The open is tried just
  // once more; a second failure ends in the unprotected case below.
  if (!file && file.error().code() == ELOOP) {
    internal::remove_quietly(folder / kLockFile);
    file = File::open(folder / kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW, safe_file::kPrivateMode);
  }
  if (!file) {
    lock.warnings_.push_back(cant_lock(folder, file.error()));
    internal::log_warn(lock.warnings_.back());
    return lock;
  }
  // An errno from the hook takes the place of flock's own result, which lets a test bring about
  // ENOLCK.
  int err = internal::hook_before(internal::FsStep::lock, file->path());
  if (err == 0) {
    int rc;
    do {
      rc = ::flock(file->fd(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    err = rc == 0 ? 0 : errno;
  }
  // Another open file has the lock, in another process or in this one. A holder locks before it
  // writes its record, so the record may be missing here; the refusal stands without it.
  if (err == EWOULDBLOCK) {
    std::optional<LockOwner> owner;
    if (auto text = internal::read_file(folder / kOwnerFile); text && *text) owner = LockOwner::from_json(**text);
    return std::unexpected(LockError(std::move(owner)));
  }
  if (err != 0) {
    lock.warnings_.push_back(cant_lock(folder, IoError::from_errno(err)));
    internal::log_warn(lock.warnings_.back());
    return lock;
  }

  // Keep the descriptor: the lock belongs to this open file.
  lock.fd_ = ::dup(file->fd());
  // A failed dup leaves -1 in fd_, the same value that marks an unprotected library.
  if (lock.fd_ < 0) {
    lock.warnings_.push_back(cant_lock(folder, IoError::from_errno(errno)));
    internal::log_warn(lock.warnings_.back());
    return lock;
  }
  (void)::fcntl(lock.fd_, F_SETFD, FD_CLOEXEC);
  // Set before the record is written, so the library counts as held even when that write fails.
  lock.owned_ = true;
  // A record already there was left by a holder that ended without
  // releasing the library (the lock is free, so that holder is gone).
  if (auto text = internal::read_file(folder / kOwnerFile); text && *text)
    lock.left_behind_ = LockOwner::from_json(**text).value_or(LockOwner{});
  // The record left behind has been read by now; the removal below would lose it.
  const std::string owner = LockOwner::this_process(program).to_json();
  // Made anew: whatever stands at the name (a record left behind, or a
  // link or a file another user put there) is removed, never written into
  // or through.
  internal::remove_quietly(folder / kOwnerFile);
  auto written = File::open(folder / kOwnerFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, safe_file::kPrivateMode);
  IoResult<> r = written ? written->write_all(owner) : IoResult<>(std::unexpected(written.error()));
  // Closed by hand because some write errors show up only at close.
  if (r && written) r = written->close();
  if (!r) {
    lock.warnings_.push_back(fmt::format("library {}: can't write {}: {}", folder.string(), kOwnerFile,
                                         r.error().message()));
    internal::log_warn(lock.warnings_.back());
  }
  return lock;
}

LibraryLock::LibraryLock(LibraryLock&& other) noexcept
    : folder_(std::move(other.folder_)),
      fd_(other.fd_),
      owned_(other.owned_),
      warnings_(std::move(other.warnings_)),
      left_behind_(std::move(other.left_behind_)) {
  // The source must forget the descriptor, or its destructor would unlock and close it under the
  // new owner.
  other.fd_ = -1;
  other.owned_ = false;
}

LibraryLock& LibraryLock::operator=(LibraryLock&& other) noexcept {
  if (this != &other) {
    // Must come before folder_ changes: release removes the owner file in the folder that folder_
    // names.
    release();
    folder_ = std::move(other.folder_);
    fd_ = other.fd_;
    owned_ = other.owned_;
    warnings_ = std::move(other.warnings_);
    left_behind_ = std::move(other.left_behind_);
    other.fd_ = -1;
    other.owned_ = false;
  }
  return *this;
}

LibraryLock::~LibraryLock() { release(); }

std::optional<fs::path> LibraryLock::where_now() const {
  if (fd_ < 0) return std::nullopt;
  std::error_code ec;
  // Linux shows an open descriptor's path as a link here and keeps it current when the file or a
  // folder above it is renamed.
  const fs::path file = fs::read_symlink("/proc/self/fd/" + std::to_string(fd_), ec);
  if (ec || file.native().ends_with(" (deleted)") || file.filename() != fs::path(std::string(kLockFile))) return std::nullopt;
  return file.parent_path();
}

void LibraryLock::release() {
  if (fd_ < 0) return;
  // The record goes while the lock still keeps others out. After the unlock a new holder may have
  // written its own, and this would remove it.
  if (owned_) internal::remove_quietly(folder_ / kOwnerFile);
  int err = internal::hook_before(internal::FsStep::unlock, folder_ / kLockFile);
  // A failure is only logged, since the system drops the lock anyway once the last descriptor of
  // the open file is closed.
  if (err == 0 && ::flock(fd_, LOCK_UN) != 0) err = errno;
  if (err != 0)
    internal::log_warn(fmt::format("library {}: can't release {}: {}", folder_.string(), kLockFile,
                                   IoError::from_errno(err).message()));
  ::close(fd_);
  fd_ = -1;
  owned_ = false;
}

}  // namespace catalog::lock
