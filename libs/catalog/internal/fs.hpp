// The system calls behind the catalog's files, the safe file writes and the
// library lock, in one place, with a test hook.
//
// Every call first asks the installed FsHook (none in the program): tests use
// it to see the order of the steps and to make one of them fail with a chosen
// errno. Errors are IoError values; nothing throws.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "catalog/io.hpp"

namespace catalog::internal {

namespace fs = std::filesystem;

enum class FsStep : std::uint8_t {
  open,      // opening or creating a file
  write,     // writing bytes
  read,      // reading bytes
  sync,      // the data sync of a file
  close,     // closing a written file
  truncate,  // setting a file's length
  rename,    // renaming over a target
  link,      // making a hard link
  remove,    // removing a name
  sync_dir,  // syncing a folder
  lock,      // taking the advisory lock
  unlock,    // releasing it
};

// FsHook sees every step before it runs; a non-zero result makes the step
// fail with that errno without running it.
class FsHook {
 public:
  virtual ~FsHook() = default;
  virtual int before(FsStep step, const fs::path& path) = 0;
};

// set_fs_hook installs the hook (nullptr removes it). For tests only.
void set_fs_hook(FsHook* hook);
// hook_before: the errno the hook asks for, or 0.
int hook_before(FsStep step, const fs::path& path);

// File: an open file descriptor that closes itself (errors of that close are
// ignored; call close() where they matter).
class File {
 public:
  File() = default;
  File(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // open: open(2) with O_CLOEXEC added. A file (unless O_DIRECTORY or
  // O_PATH is asked) is opened without waiting and must be a regular file:
  // a FIFO, a socket or a device in its place (a link to /dev/zero) is
  // refused at once, "<path>: not a regular file: a named pipe", and a
  // folder with EISDIR.
  [[nodiscard]] static IoResult<File> open(const fs::path& path, int flags, mode_t mode = 0666);
  // open_at: openat(2) of `path`'s file name in the open folder `dir`
  // (O_CLOEXEC and O_NOFOLLOW added: a link at that name is never
  // followed), refusing what open refuses; `path` is the name the file is
  // shown by.
  [[nodiscard]] static IoResult<File> open_at(int dir, const fs::path& path, int flags, mode_t mode = 0666);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }

  [[nodiscard]] IoResult<> write_all(std::string_view bytes);
  // read: up to `size` bytes; 0 at end of file. An interrupted read is
  // repeated.
  [[nodiscard]] IoResult<std::size_t> read(char* data, std::size_t size);
  // sync: data and metadata to the medium (fsync).
  [[nodiscard]] IoResult<> sync();
  [[nodiscard]] IoResult<> truncate(std::uint64_t length);
  [[nodiscard]] IoResult<std::uint64_t> size() const;
  // close: closes and reports the error of closing.
  [[nodiscard]] IoResult<> close();
  // drop_cache: asks the system to forget the file's cached pages, so that
  // the next read comes from the medium (best effort).
  void drop_cache();

 private:
  int fd_ = -1;
  fs::path path_;
};

// FileWriter: a ByteWriter straight into a file.
class FileWriter final : public ByteWriter {
 public:
  explicit FileWriter(File& file) : file_(file) {}
  [[nodiscard]] IoResult<> write(std::string_view bytes) override { return file_.write_all(bytes); }
  [[nodiscard]] IoResult<> flush() override { return {}; }

 private:
  File& file_;
};

[[nodiscard]] IoResult<> rename_file(const fs::path& from, const fs::path& to);
// The *_at forms act on the file names of the paths inside the open folders
// `from_dir` and `to_dir` (the paths are what the names are shown by).
[[nodiscard]] IoResult<> rename_at(int from_dir, const fs::path& from, int to_dir, const fs::path& to);
[[nodiscard]] IoResult<> rename_new_at(int from_dir, const fs::path& from, int to_dir, const fs::path& to);
[[nodiscard]] IoResult<> link_at(int from_dir, const fs::path& from, int to_dir, const fs::path& to);
void remove_quietly_at(int dir, const fs::path& path);
// exists_at: fstatat without following a final link succeeds.
bool exists_at(int dir, const fs::path& path);
// sync_dir_at: syncs the open folder `dir` (shown as `folder`); failures are
// ignored.
void sync_dir_at(int dir, const fs::path& folder);
[[nodiscard]] IoResult<> link_file(const fs::path& from, const fs::path& to);
// rename_new: a rename that never replaces a file (already-exists when `to`
// is taken); EINVAL where the file system cannot rename that way.
[[nodiscard]] IoResult<> rename_new(const fs::path& from, const fs::path& to);
// remove_quietly: unlink, errors ignored.
void remove_quietly(const fs::path& path);
// exists: lstat succeeds (a read error counts as absent).
bool exists(const fs::path& path);
// sync_dir: opens the folder and syncs it; failures are ignored.
void sync_dir(const fs::path& folder);
// read_file: the whole file, or nothing when it does not exist.
[[nodiscard]] IoResult<std::optional<std::string>> read_file(const fs::path& path);
// read_all: the rest of an open file, read to its end.
[[nodiscard]] IoResult<std::string> read_all(File& file);

// folder_of: the folder a file of `path` lies in ("." for a bare name).
fs::path folder_of(const fs::path& path);

using base::valid_utf8;

}  // namespace catalog::internal
