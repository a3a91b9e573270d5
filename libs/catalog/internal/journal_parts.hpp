// What the journal's parts share. Each road has a file of its own:
// journal_log.cpp the log's records and appends, journal_open.cpp the
// opening and the log's replay, journal_id.cpp catalog.id,
// journal_snapshot.cpp the snapshot's writing, journal_own.cpp the
// program's own log and copy, journal_take_over.cpp the take-over of
// another program's files, journal_checks.cpp the checks that catch a
// touch; journal.cpp holds the journal together.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/journal.hpp"

namespace catalog::journal {

using Clock = std::chrono::steady_clock;

// A log line's keys, in the order written.
constexpr std::string_view kSeqPrefix = "{\"seq\":";
constexpr std::string_view kCrcKey = ",\"crc\":";
constexpr std::string_view kOpKey = ",\"op\":";

inline double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// parse_decimal: ASCII digits with one optional leading "+", in range.
template <class T>
bool parse_decimal(std::string_view s, T& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  T v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const T d = static_cast<T>(c - '0');
    if (v > (std::numeric_limits<T>::max() - d) / 10) return false;
    v = static_cast<T>(v * 10 + d);
  }
  out = v;
  return true;
}

inline std::string_view strip_cr(std::string_view s) {
  while (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

inline bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; });
}

inline void keep_max(double& slot, double value) {
  if (!std::isnan(value) && !(value <= slot)) slot = value;
}

// LineWalk: the lines of a log, with their starting offsets.
struct Line {
  std::size_t start = 0;
  std::string_view raw;  // without the "\n"
};

class LineWalk {
 public:
  explicit LineWalk(std::string_view text, std::size_t pos = 0) : text_(text), pos_(pos) {}
  std::optional<Line> next() {
    if (pos_ >= text_.size()) return std::nullopt;
    const std::size_t nl = text_.find('\n', pos_);
    const std::size_t end = nl == std::string_view::npos ? text_.size() : nl;
    Line line{pos_, text_.substr(pos_, end - pos_)};
    pos_ = nl == std::string_view::npos ? text_.size() : nl + 1;
    return line;
  }
  std::size_t pos() const { return pos_; }

 private:
  std::string_view text_;
  std::size_t pos_;
};

// LogHeader: the first line of a log, an empty frame numbered after the
// snapshot the log follows (earlier versions skip it as a frame the
// snapshot holds already).
struct LogHeader {
  std::uint64_t after = 0;
  std::size_t length = 0;  // with its line end
  std::optional<std::string> library;  // the library it names
};
// read_log_header: the header that begins `log`, when it begins with one.
std::optional<LogHeader> read_log_header(std::string_view log);

// FolderMark: which folder a library's catalog.id was written in (its
// device and file number): a copy of the library elsewhere has another.
struct FolderMark {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool operator==(const FolderMark&) const = default;
};

// IdFile: what catalog.id holds: the library's id, the snapshot after
// which the log begins with its header, and what the log held when it was
// last noted (its length and its last number), as the journal last wrote
// them; and the folder it was written in (which folder, and its path).
struct IdFile {
  std::string library;
  std::optional<std::uint64_t> snapshot;
  std::optional<std::uint64_t> log_bytes;
  std::optional<std::uint64_t> last;
  std::optional<FolderMark> folder;
  std::optional<std::string> path;
  // own_stopped: the program's own log of the library stopped at this
  // change (a write into it failed) and is not written whole again yet.
  std::optional<std::uint64_t> own_stopped;
};

// mark_of: the folder mark of a store's folder id.
std::optional<FolderMark> mark_of(const std::optional<store::Store::FolderId>& id);
// read_id_file: the library's catalog.id, or nothing when it is missing or
// does not read (it is written again; said unless `quiet`).
std::optional<IdFile> read_id_file(const store::Store& store, bool quiet = false);
// folder_text: the store's folder as catalog.id names it (absolute, links
// resolved), none when it has no folder.
std::optional<std::string> folder_text(const store::Store& store);
// stays_the_library: a library folder whose catalog.id was written in
// another folder is that library still, unless it is a copy of it: the
// folder catalog.id names by its path is this one (a folder restored in
// the library's place, or moved away and back, is another folder at the
// same path), or no folder there holds that library any more (it was
// moved here). A copy is one whose original still stands where it was.
// Without the path (a catalog.id of an earlier build) it can't be told,
// and the folder is taken for a copy.
bool stays_the_library(const IdFile& id, const std::optional<std::string>& here,
                       const std::optional<store::Store::FolderId>& here_id);
// id_file_text: catalog.id's bytes for `file`.
std::string id_file_text(const IdFile& file);

// Identity: whose library the files in a folder are, as an opening takes
// it: `library` the id it keeps (none: a copy, which takes an id of its
// own, or files that name none); `foreign` a log whose header names
// another library than catalog.id; `id_elsewhere` a catalog.id made in
// another folder that is not this library's own (moved or restored here:
// `moved_here`); `stranger` such a catalog.id beside a log that follows
// the snapshot and names its own library, which it is.
struct Identity {
  std::optional<std::string> library;
  bool foreign = false;
  bool id_elsewhere = false;
  bool moved_here = false;
  bool stranger = false;
  bool copied = false;
  // held: a copy (catalog.id made in another folder that still holds the
  // library) made without its log: it keeps the library's id until its log
  // is back, so that the log put back is known for the library's, and
  // catalog.id is left as it is; the opening with the log there makes it a
  // copy (an id of its own) after the log's changes are applied.
  bool held = false;
};
// files_identity: the identity of the files of `store`, given its
// catalog.id, the log's header, the snapshot's number (none without one),
// the number of the log's first record, and whether the log is missing.
Identity files_identity(const std::optional<IdFile>& id_file, const std::optional<LogHeader>& header,
                        std::optional<std::uint64_t> snapshot_seq, std::optional<std::uint64_t> first,
                        const store::Store& store, bool log_missing = false);

// keep_copy: stores `bytes` under `base` (or "{base}.2", "{base}.3", …
// "{base}.1000", then "{base}.<date>-<time>": the first name that is free
// or already holds these bytes) and returns the name. A file kept aside is
// never written over: with every name taken, nothing is kept and the
// opening is refused, saying why.
std::expected<std::string, CatalogError> keep_copy(store::Store& store, const std::string& base,
                                                   std::string_view bytes);

// set_thread_name: Linux keeps 15 bytes of a thread's name; the rest is cut.
void set_thread_name(std::string_view name);

// SnapshotsWritten: how the library's snapshot went (its length), and
// whether the own copy stands.
struct SnapshotsWritten {
  IoResult<std::uint64_t> library;
  bool own = false;
  std::optional<std::string> own_error;  // why the copy was not written
};

// write_snapshots: catalog.snap written through `library` with `content`,
// and, when `copy`, the same bytes into `own_name` in `own` in the same
// pass, put in place after the library's file stands (never when it does
// not). Before catalog.snap takes its place, the copy's record in `own`
// names the file it is to be (OwnSnapRecord::placed): until the copy
// stands (the copy not tried or failed, or a kill before its rename), an
// opening knows it by that. A failure of the copy is logged and fails
// nothing else.
SnapshotsWritten write_snapshots(store::Store& library, store::Store* own, const std::string& own_name, bool copy,
                                 std::uint64_t seq_of_snapshot, const ContentFn& content);

// The outcomes of a background snapshot and of a frame's record written on
// its thread, as the journal collects them (also when it goes).
struct Pending::Outcome {
  std::atomic<bool> done{false};
  std::optional<IoResult<SnapshotTiming>> result;
  bool panicked = false;
  bool own_snap = false;  // its copy beside the own log stands
  std::optional<std::string> own_error;  // why that copy was not written
};

struct OwnCopying::Outcome {
  // done: set (and woken) once the thread has ended its work on the files.
  std::atomic<bool> done{false};
  // stop: the copy is given up (see stop_own_copy); its write fails at the
  // next bytes, and the file is left as it was.
  std::atomic<bool> stop{false};
  std::optional<IoResult<std::uint64_t>> result;
  bool panicked = false;
};

struct Appending::Outcome {
  std::atomic<bool> done{false};
  std::string line;                 // the record as written
  std::optional<IoError> error;     // the write's failure
  std::optional<IoError> cut_error;  // cutting the log back after it failed
  std::optional<CatalogError> refused;  // the operations could not be stored
  std::optional<IoError> own_error;     // the own log's append failed
};

}  // namespace catalog::journal
