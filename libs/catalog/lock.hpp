// Library lock: one program at a time appends to a library's catalog.
//
// acquire takes an exclusive, non-blocking advisory lock (flock) on the
// library's "catalog.lock" and records the holder in "catalog.lock.owner"
// (pretty JSON: pid, host, program, version, since), which a second program
// reads to say where the library is open. The lock lasts as long as the
// LibraryLock value; the system releases it when the process ends. Where
// the folder cannot be locked at all the library opens unprotected and the
// lock value carries the warning for the user.
//
//   auto lock = catalog::lock::LibraryLock::acquire(folder, "ombrevalis");
//   if (!lock) show(lock.error().message());  // "This library is already open in …"
//   for (auto& w : lock->warnings()) show(w);
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace catalog::lock {

inline constexpr std::string_view kLockFile = "catalog.lock";
inline constexpr std::string_view kOwnerFile = "catalog.lock.owner";

struct LockOwner {
  std::uint32_t pid = 0;
  std::string host;
  std::string program;
  std::string version;
  std::uint64_t since = 0;  // seconds since 1970-01-01 UTC

  // this_process: the record of this process, taken now.
  static LockOwner this_process(std::string_view program);
  // describe: "ombrevalis 0.8.3 (process 4242 on this computer)".
  std::string describe() const;
  // to_json: the owner file's text (pretty, no final line end).
  std::string to_json() const;
  // from_json: the record, or nothing when the text is unreadable (missing
  // keys read as 0 or empty; a repeated key makes it unreadable).
  static std::optional<LockOwner> from_json(std::string_view text);

  bool operator==(const LockOwner&) const = default;
};

// LockError: the library is locked by another program.
class LockError {
 public:
  explicit LockError(std::optional<LockOwner> owner) : owner_(std::move(owner)) {}
  const std::optional<LockOwner>& owner() const { return owner_; }
  // message: "This library is already open in {}. Close it there first."
  std::string message() const;

 private:
  std::optional<LockOwner> owner_;
};

class LibraryLock {
 public:
  [[nodiscard]] static std::expected<LibraryLock, LockError> acquire(const std::filesystem::path& folder,
                                                                     std::string_view program);

  LibraryLock(LibraryLock&& other) noexcept;
  LibraryLock& operator=(LibraryLock&& other) noexcept;
  LibraryLock(const LibraryLock&) = delete;
  LibraryLock& operator=(const LibraryLock&) = delete;
  // The destructor removes the owner file and releases the lock.
  ~LibraryLock();

  const std::filesystem::path& folder() const { return folder_; }
  // where_now: the folder the lock's file lies in now, which differs from
  // folder() once the folder was moved or renamed (the lock moves with
  // it); nothing when it can't be told or the file is gone.
  std::optional<std::filesystem::path> where_now() const;
  // follow: the lock's folder is `to` from now on (the folder moved there).
  void follow(std::filesystem::path to) { folder_ = std::move(to); }
  // held: this value holds the lock and owns the owner file.
  bool held() const { return owned_; }
  // unprotected: the folder could not be locked; nothing keeps a second
  // program out.
  bool unprotected() const { return fd_ < 0; }
  // warnings: what went wrong while taking the lock (the texts also logged).
  const std::vector<std::string>& warnings() const { return warnings_; }
  // left_behind: the owner record found when the lock was taken, left by a
  // holder that ended without closing the library (an unreadable record
  // gives an empty one); nothing after a clean close.
  const std::optional<LockOwner>& left_behind() const { return left_behind_; }

 private:
  LibraryLock() = default;
  void release();

  std::filesystem::path folder_;
  int fd_ = -1;
  bool owned_ = false;
  std::vector<std::string> warnings_;
  std::optional<LockOwner> left_behind_;
};

// host_name: $COMPUTERNAME, $HOSTNAME or /etc/hostname, trimmed; empty when
// none gives a value.
std::string host_name();

// program_version: this build's version text ("0.8.3").
std::string_view program_version();

}  // namespace catalog::lock
