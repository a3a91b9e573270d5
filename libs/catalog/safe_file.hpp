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
#pragma once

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
// sync its folder. Returns the number of bytes written.
[[nodiscard]] IoResult<std::uint64_t> replace_with(const std::filesystem::path& target, bool sync,
                                                   const ContentFn& content);
// write_atomic: replaces `target` with `bytes`, durably.
[[nodiscard]] IoResult<> write_atomic(const std::filesystem::path& target, std::string_view bytes);
// write_atomic_with: replaces `target` with what `content` writes, durably.
[[nodiscard]] IoResult<std::uint64_t> write_atomic_with(const std::filesystem::path& target, const ContentFn& content);
// append_durably: `bytes` added at the end of `target` (made when missing)
// and synced to the medium, with its folder when the file is new. A kill
// can leave the last addition cut short, never earlier ones.
[[nodiscard]] IoResult<> append_durably(const std::filesystem::path& target, std::string_view bytes);
// write_atomic_nosync: atomic but not durable (no syncs), for files whose
// loss in a crash does not matter.
[[nodiscard]] IoResult<> write_atomic_nosync(const std::filesystem::path& target, std::string_view bytes);

// NameGenerator: the next candidate path, or nothing when there are no more.
using NameGenerator = std::function<std::optional<std::filesystem::path>()>;

// write_new_unique: writes `bytes` under the first candidate that does not
// exist yet and returns its path. Every candidate must lie in the folder of
// the first one; one that does not ends the call with an invalid-input error.
// `mode`: as for write_temp.
[[nodiscard]] IoResult<std::filesystem::path> write_new_unique(const NameGenerator& names, std::string_view bytes,
                                                               mode_t mode = 0666);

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
