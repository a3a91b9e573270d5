// Safe whole-file writes: the one way the program writes a whole file
// (the catalog's own files go through catalog/store.hpp instead).
//
// A reader never sees a half-written file under the final name, and once a
// write has returned success its data and its name survive a crash: the
// content goes into a hidden temporary file in the target's own folder
// (".ombrevalis-<pid>-<start>-<counter>.tmp", created exclusively), is
// flushed and synced, then renamed onto the target, and the folder is
// synced. On any reported failure the temporary file is removed and the
// target is as it was. A writer killed half-way leaves its temporary file
// behind: the name says which process made it (its id and its start time),
// and the first write into a folder (again at most once a minute after
// that), or clean_stray_temps, removes those of processes that are gone.
//
//   if (auto r = catalog::safe_file::write_atomic(dir / "prefs.json", text); !r)
//     report(r.error().message());
//
// write_new_unique never replaces anything: it writes and reads back a
// temporary file, then publishes it under the first free candidate name
// (a hard link, or an exclusively created placeholder where links fail).
//
// Every write works inside one open folder (a Folder): the temporary file,
// the rename and the link are made by name relative to it, so a folder
// renamed or a link swapped in on the way meanwhile never sends the file
// elsewhere. A file that is replaced keeps the permission bits it had (a
// user's own tightening stays); a new file gets the bits the caller asks
// for, less the umask. A folder the user names for the program to write
// into (an export's, a copy's destination) is opened with open_named,
// which refuses to pass another user's link in a folder others can write.
//
//   auto folder = catalog::safe_file::Folder::open_named("/home/me/Exports", true);
//   if (folder) (void)catalog::safe_file::replace_in(*folder, "p.jpg", false, content);
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/io.hpp"

namespace catalog::safe_file {

// Folder: an open folder (a handle, not a path) that writes put their files
// in by name. Moves only.
class Folder {
 public:
  Folder() = default;
  Folder(Folder&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  // open: the folder at `path` as the system finds it (links followed);
  // path() is `path` as given.
  [[nodiscard]] static IoResult<Folder> open(const std::filesystem::path& path);
  // open: for writes into `path` (the folder of a file being written): as
  // open, but a folder below a private one (see PrivateFolder) is reached
  // from it as open_named walks, so that another user's link in it leads
  // the write nowhere; path() is `path` as given.
  [[nodiscard]] static IoResult<Folder> open_to_write(const std::filesystem::path& path);
  // open_named: a folder the user names for the program to write into,
  // walked one name at a time from the root (a relative path from the
  // working folder). A link on the way is followed only when it is the
  // user's own or root's, or when it lies in a folder no one else can
  // write (the kernel's rule for links in shared folders, applied to every
  // folder of the path): another user's link in a shared folder is refused
  // with "{link} is another user's link (to {target}) in a folder others
  // can write; Kessimbra Veloro writes nothing through it". Each folder is
  // opened without following a link at its name, so a link swapped in
  // after it was looked at is looked at again. With `create`, missing
  // folders are made (`folder_mode` before the umask). path() is where the
  // folder really is: every link on the way resolved. A system error's
  // text is "{path}: {system error}" (path as given).
  [[nodiscard]] static IoResult<Folder> open_named(const std::filesystem::path& path, bool create,
                                                   mode_t folder_mode = 0777);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / std::filesystem::path(name); }

 private:
  Folder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// ReadFile: a file open_read opened: its descriptor (closed when this
// goes) and its status as the descriptor shows it. Moves only.
class ReadFile {
 public:
  ReadFile() = default;
  ReadFile(ReadFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), status_(other.status_) {}
  ReadFile& operator=(ReadFile&& other) noexcept;
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;
  ~ReadFile();
  int fd() const { return fd_; }
  const struct stat& status() const { return status_; }
  bool regular() const { return S_ISREG(status_.st_mode); }
  // release: the descriptor, now the caller's to close.
  int release() { return std::exchange(fd_, -1); }

 private:
  friend IoResult<ReadFile> open_read(const std::filesystem::path& path);
  friend IoResult<ReadFile> open_read_in(const Folder& folder, std::string_view name);
  int fd_ = -1;
  struct stat status_{};
};

// open_read: the file at `path` opened to be read as a file beside a photo
// (its sidecar, a backup of it, an edit copy) or one of the library's own
// must be: reached as Folder::open_named walks, so that a link on the way
// or at its own name is followed only when it is the user's own or root's
// or lies in a folder no one else can write, and another user's link in a
// folder others can write is refused with "{link} is another user's link
// (to {target}) in a folder others can write; Kessimbra Veloro reads
// nothing through it"; its own name opened without following a link and
// without blocking (a named pipe cannot hold the reader; a device is not
// opened at all, its fd() -1). What it is is the caller's to check on
// status(): a name swapped between the look and the open changes nothing. Other errors are the system's (its kind and
// text, the path left to the caller).
[[nodiscard]] IoResult<ReadFile> open_read(const std::filesystem::path& path);

// open_read_in: open_read of the file `name` of an open folder (its path()
// where it really is, as open_named gives it).
[[nodiscard]] IoResult<ReadFile> open_read_in(const Folder& folder, std::string_view name);

// refused_link: the error is the refusal of another user's link (by
// open_read, Folder::open_named or a write below a private folder).
bool refused_link(const IoError& error);

// PrivateFolder: while one lives, the folder it names (a library's, as the
// catalog's store keeps it) holds files for its owner alone: every file
// the safe writes, the catalog's store or append_durably make or write
// again directly in it gets the bits 0600, whatever it had before, and a
// write into a folder below it (its caches) walks there from it one name
// at a time as Folder::open_named walks (Folder::open_to_write). Moves
// only; several may name one folder.
class PrivateFolder {
 public:
  PrivateFolder() = default;
  explicit PrivateFolder(const std::filesystem::path& folder);
  PrivateFolder(PrivateFolder&& other) noexcept : key_(std::exchange(other.key_, std::nullopt)) {}
  PrivateFolder& operator=(PrivateFolder&& other) noexcept;
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  ~PrivateFolder();

 private:
  std::optional<std::string> key_;
};

// kPrivateMode: the bits of a file in a private folder.
inline constexpr mode_t kPrivateMode = 0600;
// in_private_folder: the open folder `folder_fd` is a private one.
bool in_private_folder(int folder_fd);
// mode_in: the bits a file made in `folder` is to have: kPrivateMode in a
// private folder, else `mode`.
mode_t mode_in(const std::filesystem::path& folder, mode_t mode);

// make_folders: `folder` and its missing parents made (`mode` before the
// umask), as std::filesystem::create_directories does; below a private
// folder walked from it as Folder::open_to_write walks (nothing is made
// through another user's link). An existing folder is no error.
[[nodiscard]] IoResult<> make_folders(const std::filesystem::path& folder, mode_t mode = 0777);

// kept_mode: the permission bits a file that replaces one of `existing`
// bits gets when it is asked to be made with `mode`: the existing bits,
// less the group's and others' read and write bits `mode` does not give.
constexpr mode_t kept_mode(mode_t existing, mode_t mode) { return existing & 0777 & ~(0066 & ~mode); }

// derived_mode: the permission bits (before the umask) for a file made
// from the file at `source` (its previews, its sidecar, an edited copy), so
// that it is never readable by more people than the source: 0666 less the
// group's and others' bits the source lacks (the group's too when the
// source's group is not the one this process makes files with); 0600 when
// the source's bits cannot be read.
mode_t derived_mode(const std::filesystem::path& source);

// Limited: the writer content callbacks receive: a 1 MiB buffer over the
// temporary file and the count of bytes accepted.
class Limited final : public ByteWriter {
 public:
  explicit Limited(ByteWriter& file);
  [[nodiscard]] IoResult<> write(std::string_view bytes) override;
  [[nodiscard]] IoResult<> flush() override;
  std::uint64_t written() const { return inner_.count(); }

 private:
  BufferedWriter inner_;
};

// temp_name: ".ombrevalis-{pid}-{start}-{counter}.tmp", `start` being the
// process's start time (clock ticks after boot, as /proc shows it).
std::string temp_name(std::uint32_t pid, std::uint64_t start, std::uint64_t counter);

// clean_stray_temps removes the temporary files in `folder` whose writing
// process is gone (no process with that id, or one that started at another
// time) and returns how many it removed. Files of running writers, and any
// other file, are left alone.
std::size_t clean_stray_temps(const std::filesystem::path& folder);

// sweep_stray_temps: clean_stray_temps the first time this process asks
// for `folder`, then at most once a minute (as every write into a folder
// does).
void sweep_stray_temps(const std::filesystem::path& folder);

// process_start: the start time of process `pid` as in its temporary file
// names, or none when there is no such process.
std::optional<std::uint64_t> process_start(std::uint32_t pid);

// write_temp: the filled (and, with `sync`, synced) temporary file beside
// `target` and the number of bytes written; made with the permission bits
// `mode` (masked by the umask, as every new file is).
[[nodiscard]] IoResult<std::pair<std::filesystem::path, std::uint64_t>> write_temp(const std::filesystem::path& target,
                                                                                  bool sync, const ContentFn& content,
                                                                                  mode_t mode = 0666);
// replace_with: write_temp, then rename onto the target and (with `sync`)
// sync its folder. Returns the number of bytes written. A file replaced
// keeps its permission bits (kept_mode with `mode`).
[[nodiscard]] IoResult<std::uint64_t> replace_with(const std::filesystem::path& target, bool sync,
                                                   const ContentFn& content, mode_t mode = 0666);

// write_temp_in: write_temp inside an open folder; the temporary file's
// name (no folder) and the number of bytes written. `exact`: bits the file
// is given whatever the umask.
[[nodiscard]] IoResult<std::pair<std::string, std::uint64_t>> write_temp_in(const Folder& folder, bool sync,
                                                                            const ContentFn& content,
                                                                            mode_t mode = 0666,
                                                                            std::optional<mode_t> exact = std::nullopt);
// replace_in: replace_with for the file `name` of an open folder.
[[nodiscard]] IoResult<std::uint64_t> replace_in(const Folder& folder, std::string_view name, bool sync,
                                                 const ContentFn& content, mode_t mode = 0666);
// publish_new_in: publish_new of the temporary file `temp` as `name`, both
// in the open folder.
[[nodiscard]] IoResult<bool> publish_new_in(const Folder& folder, std::string_view temp, std::string_view name);
// write_atomic: replaces `target` with `bytes`, durably. `mode`: the bits
// of a new file (before the umask); a replaced file keeps its own
// (kept_mode).
[[nodiscard]] IoResult<> write_atomic(const std::filesystem::path& target, std::string_view bytes, mode_t mode = 0666);
// write_atomic_with: replaces `target` with what `content` writes, durably.
[[nodiscard]] IoResult<std::uint64_t> write_atomic_with(const std::filesystem::path& target, const ContentFn& content,
                                                        mode_t mode = 0666);
// append_durably: `bytes` added at the end of `target` (made when missing)
// and synced to the medium, with its folder when the file is new. A kill
// can leave the last addition cut short, never earlier ones.
[[nodiscard]] IoResult<> append_durably(const std::filesystem::path& target, std::string_view bytes);
// write_atomic_nosync: atomic but not durable (no syncs), for files whose
// loss in a crash does not matter.
[[nodiscard]] IoResult<> write_atomic_nosync(const std::filesystem::path& target, std::string_view bytes,
                                             mode_t mode = 0666);

// NameGenerator: the next candidate path, or nothing when there are no more.
using NameGenerator = std::function<std::optional<std::filesystem::path>()>;

// write_new_unique: writes `bytes` under the first candidate that does not
// exist yet and returns its path. Every candidate must lie in the folder of
// the first one; one that does not ends the call with an invalid-input error.
// `mode`: as for write_temp.
[[nodiscard]] IoResult<std::filesystem::path> write_new_unique(const NameGenerator& names, std::string_view bytes,
                                                               mode_t mode = 0666);
// write_new_unique_named: write_new_unique into a folder the user names
// (Folder::open_named; no folder is made); the path returned is where the
// file really lies.
[[nodiscard]] IoResult<std::filesystem::path> write_new_unique_named(const NameGenerator& names,
                                                                     std::string_view bytes, mode_t mode = 0666);
// write_new_unique_in: write_new_unique into an open folder: the
// candidates' file names are taken in it (each candidate must have the
// folder part of the first). Returns the path the file lies under
// (folder.path() and its name).
[[nodiscard]] IoResult<std::filesystem::path> write_new_unique_in(const Folder& folder, const NameGenerator& names,
                                                                  std::string_view bytes, mode_t mode = 0666);

// publish_new: gives the finished temporary file `temp` (made by
// write_temp in the target's folder) the name `target` unless that name
// exists: a hard link claims it atomically, else an exclusively created
// placeholder is renamed over. True when published (the folder synced, the
// temporary name gone), false when the name was taken (`temp` stays).
[[nodiscard]] IoResult<bool> publish_new(const std::filesystem::path& temp, const std::filesystem::path& target);

// Unfinished writes. A process that writes large files into folders of
// their own (merge results, exports) names those folders, while it writes
// there, in a record of its own in a records folder (set once at start):
// "{pid}-{start}.folders", the folders' paths each ended by a zero byte.
// A later start sweeps the temporaries a killed writer left in them.
//
//   catalog::safe_file::sweep_unfinished(records);       // at start
//   catalog::safe_file::keep_unfinished_records(records);
//   auto writing = catalog::safe_file::mark_unfinished(folder);  // while writing

// keep_unfinished_records: where this process keeps its record (empty:
// nowhere, and marks only count).
void keep_unfinished_records(const std::filesystem::path& records);

// Unfinished: one mark of a folder being written to; the folder leaves the
// record when its last mark goes.
class Unfinished {
 public:
  Unfinished() = default;
  explicit Unfinished(std::filesystem::path folder);
  Unfinished(Unfinished&& other) noexcept : folder_(std::exchange(other.folder_, std::nullopt)) {}
  Unfinished& operator=(Unfinished&& other) noexcept;
  Unfinished(const Unfinished&) = delete;
  Unfinished& operator=(const Unfinished&) = delete;
  ~Unfinished();

 private:
  std::optional<std::string> folder_;
};
[[nodiscard]] Unfinished mark_unfinished(const std::filesystem::path& folder);

// unfinished_folders: the folders this process has marked now.
std::vector<std::string> unfinished_folders();

// sweep_unfinished: for every record in `records` whose process is gone,
// clean_stray_temps of each folder it names, then the record removed.
// Returns the number of temporary files removed.
std::size_t sweep_unfinished(const std::filesystem::path& records);

// same_file: both paths (symbolic links followed) name one file.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// sync_dir: syncs a folder so that names created in it are durable; best
// effort, never fails.
void sync_dir(const std::filesystem::path& folder);

}  // namespace catalog::safe_file
