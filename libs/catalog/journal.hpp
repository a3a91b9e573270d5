// Catalog journal: the catalog kept durable in the library folder as a
// snapshot ("catalog.snap", the whole catalog after a numbered operation)
// and a log ("catalog.log", one checksummed line per operation since).
//
// Open reads both back, replays the log, cuts off a torn last record, keeps
// a damaged log aside as "catalog.log.damaged-N" and recovers up to the last
// good operation (a log that does not follow the snapshot, or holds less
// than its header, is kept aside the same way), keeps an empty snapshot (an interrupted write) beside a
// log from the first operation aside as "catalog.snap.damaged-0" and
// rebuilds from the log, reports a missing log, repairs the catalog and
// upgrades older formats; it refuses a newer or foreign library without
// touching it. Every committed batch is
// appended (one write, one sync), a large frame's record on a thread of
// its own (start_frame, then settle); a background thread folds the log
// into a new snapshot while appends go on; closing writes a final snapshot.
//
//   auto opened = catalog::journal::Journal::open(std::make_unique<catalog::store::FsStore>(dir));
//   if (!opened) return opened.error();
//   auto& [journal, cat, report] = *opened;
//   if (auto r = journal.append(ops); !r) ...
//   (void)journal.start_frame(n, text);                    // a large frame
//   if (journal.append_ended()) (void)journal.settle();    // a frame later
//   if (journal.snapshot_due()) (void)journal.snapshot_in_background(cat);
//   (void)journal.poll();                                  // now and then
//   (void)journal.snapshot_with_unlogged(cat, queued);     // at close
//
// Snapshot line: {"format":"ombrevalis-catalog","version":8,"seq":S,
// "catalog":{...}} and a line end, nothing else. Snapshots of version 9
// (written by earlier builds: the develop records that more than one photo
// holds listed once ahead of the catalog as "develop_records", those
// photos' "develop" the record's place in the list) are read too, and
// written again as version 8 when the library opens.
//
// Log line: {"seq":S,"crc":C,"op":OP} with C the CRC-32 (zlib) of the bytes
// of OP exactly as written. A log begins with a header, an empty frame
// numbered after the snapshot it follows, which names the library
// ({"op":"batch","ops":[],"library":ID}; readers that know no header skip
// it as a frame the snapshot holds); a new library's log is made before
// its snapshot. "catalog.id" keeps the library's id and the snapshot
// after which the log begins with its header; a log that names another
// library is kept aside as damaged. The journal stops writing (replaced())
// when the snapshot or the log turns out to be another file than its own,
// or its own file with other bytes than it wrote (copied over in place,
// cut short).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "catalog/catalog.hpp"
#include "catalog/error.hpp"
#include "catalog/io.hpp"
#include "catalog/journal_stats.hpp"
#include "catalog/op.hpp"
#include "catalog/store.hpp"
#include "json/error.hpp"

namespace catalog::journal {

inline constexpr std::string_view kSnapFile = "catalog.snap";
inline constexpr std::string_view kLogFile = "catalog.log";
inline constexpr std::string_view kIdFile = "catalog.id";
inline constexpr std::string_view kFormat = "ombrevalis-catalog";
// The snapshot format written; every version up to it is read, and
// kReadVersion, which earlier builds wrote.
inline constexpr std::uint32_t kVersion = 8;
inline constexpr std::uint32_t kReadVersion = 9;

// ---- records

// crc32: CRC-32/ISO-HDLC, as zlib and PNG compute it.
std::uint32_t crc32(std::string_view bytes);

// encode_record: the log line of an operation, without its line end.
std::string encode_record(std::uint64_t seq, const Op& op);
// frame_text: the operation text of the record append_frame writes for
// `ops` (one or more), checked as append_frame checks it (any thread: it
// reads only the operations).
std::expected<std::string, CatalogError> frame_text(std::span<const Op> ops);

struct Record {
  std::uint64_t seq = 0;
  Op op;
};
// Unreadable: an intact record whose operation this version cannot read.
struct Unreadable {
  std::uint64_t seq = 0;
};
struct Damaged {};
using Decoded = std::variant<Record, Unreadable, Damaged>;

// decode_line: a log line without its line end.
Decoded decode_line(std::string_view line);

// ---- snapshots

struct SnapHeader {
  std::string format;
  std::uint32_t version = 0;
};
struct SnapFile {
  std::uint64_t seq = 0;
  // develop_records: the develop records that several photos share, listed
  // once before the catalog (version 9); those photos' "develop" is the
  // record's place in the list. Only used while the file is read.
  std::vector<model::Settings> develop_records;
  CatalogData catalog;
  // log_header: the log written with this snapshot begins with its header
  // (said by snapshots of earlier builds; catalog.id says it now).
  bool log_header = false;
};
// read_snap_header reads "format" and "version" and skips the rest.
[[nodiscard]] std::expected<SnapHeader, json::Error> read_snap_header(std::string_view text);
// read_snap_file reads "seq" and "catalog" and skips the rest.
[[nodiscard]] std::expected<SnapFile, json::Error> read_snap_file(std::string_view text);

// new_library_snapshot: the whole "catalog.snap" of a new library (seq 0).
std::string new_library_snapshot(const Catalog& catalog);
// log_header: the first line of a log that follows the snapshot of `after`
// (with its line end): a record of an empty frame numbered `after` that
// names the library `library` (none when empty), which readers that know
// no header skip as a frame the snapshot holds.
std::string log_header(std::uint64_t after, std::string_view library = {});
// new_library_id: a fresh library id (32 hexadecimal digits).
std::string new_library_id();
// library_of_files: the id of the library the files of `store` are, as an
// opening takes it (catalog.id's, or the log's when catalog.id is
// another library's put here), with the snapshot there at `snapshot_seq`
// (none without one); none for a copy of a library (it takes an id of its
// own) or files that name none.
std::optional<std::string> library_of_files(const store::Store& store, std::optional<std::uint64_t> snapshot_seq);

// write_snapshot: the content callback that streams a snapshot of `catalog`
// at `seq` (through a 1 MiB buffer) and stores the time it took, in
// milliseconds, in *serialize_ms. `catalog` must outlive the callback.
ContentFn write_snapshot(std::uint64_t seq, const Catalog& catalog, double* serialize_ms);
ContentFn write_snapshot(std::uint64_t seq, const CatalogData& catalog, double* serialize_ms);

// io: the catalog storage error of an I/O error.
CatalogError io(const IoError& e);
// newer: the newer-version refusal with `detail`.
CatalogError newer(std::string_view detail);

// profiling: OMBREVALIS_PROFILE was set when first asked; appends and
// snapshots then print their timings to standard error.
bool profiling();
// set_profiling overrides the switch (tests).
void set_profiling(bool on);

// ---- the library's own log

// OwnLack: what a log of the program's own (every record the journal wrote
// into the library's log, kept where no other program writes) holds that
// the library's log as it opened lacks: the last change both hold
// (`agreed`, the snapshot's number when none) and the library log's length
// up to it, the own log's last change, and its records after `agreed`
// (none when the library lacks nothing).
struct OwnLack {
  std::uint64_t agreed = 0;
  std::uint64_t agreed_bytes = 0;
  std::uint64_t last = 0;
  std::vector<Record> records;
  // read_to_end: the own log holds nothing after its last whole record (no
  // record cut short, no other bytes): only then can it tell that nothing
  // after that record is missing.
  bool read_to_end = true;
};
// own_log_lacks: what the own log `own` holds that the library `library`,
// opened at its snapshot of `snapshot_seq` with the log `log` (as the
// journal left it), lacks. Nothing when the own log does not tell: another
// library's, one that does not begin with its header, or one that follows
// an earlier snapshot than the library's (the records between the two are
// in neither). Records the library's snapshot holds are taken as held.
std::optional<OwnLack> own_log_lacks(std::string_view own, std::string_view log, std::uint64_t snapshot_seq,
                                     std::string_view library);

// OwnRecord: the catalog the program's own records of a library give (its
// own snapshot, then the own log's records after it) and the last change
// they hold.
struct OwnRecord {
  Catalog catalog;
  std::uint64_t last = 0;
  bool read_to_end = true;  // as OwnLack's
};
// own_log_stopped_name: the name the own log `name` takes once a write into
// it failed (it holds what it held then, and says that its record stopped):
// until it is written whole again, an opening knows it for a record that
// does not reach the end.
std::string own_log_stopped_name(std::string_view name);
// own_record_past: when the library `library` opened at a snapshot
// (`snapshot_seq`) older than the one its own log `own` follows (another
// program put an older catalog.snap in place), the catalog the program last
// had: its own snapshot `own_snap` (the text of the snapshot it wrote last,
// kept beside the own log) with the own log's records after it. Nothing
// when they do not tell: the library's snapshot is not older, the own log
// names another library or does not begin with its header, or the own
// snapshot is missing, unreadable or older than the own log's start.
std::optional<OwnRecord> own_record_past(std::string_view own, std::string_view own_snap, std::uint64_t snapshot_seq,
                                         std::string_view library);

// OwnSnapRecord: beside the program's own copy of a library's snapshot
// ("<name>.json" beside "<name>"), what that copy is: its number and
// length, and, when the library's catalog.snap was written with the same
// bytes in the same pass, which file that was (its device, file number,
// length and the time it was written, in nanoseconds; the file system's id
// and the checksum of a few pieces of it, which outlast a remount), so that
// an opening that finds that very file there knows it the program's own
// without reading it.
struct OwnSnapFile {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  // fs: the file system's id (statfs; from its UUID where it has one), none
  // where it gives none; pieces: the CRC-32 of kFilePieces pieces of
  // kFilePiece bytes spread evenly over the file, its first and its last
  // among them (the whole of a smaller file); dir: the file number of the
  // folder it is in, which tells a file system that numbered its files
  // anew from another file put in its place.
  std::optional<std::uint64_t> fs;
  std::optional<std::uint32_t> pieces;
  std::optional<std::uint64_t> dir;
  bool operator==(const OwnSnapFile&) const = default;
};
inline constexpr std::uint64_t kFilePieces = 16;
inline constexpr std::uint64_t kFilePiece = 4096;
// OwnPlaced: a snapshot the program put in the library's place (its number
// and which file it is), named before its rename (which keeps the file).
struct OwnPlaced {
  std::uint64_t seq = 0;
  OwnSnapFile file;
};
// `path`: the library folder's path as catalog.id names it, so that an
// opening of a folder whose catalog files are all gone knows the library
// that was there. `placed`: the last snapshot the program put in place as
// catalog.snap, when the copy does not hold it (yet): written without a
// copy (the copy failed, or was not tried), or killed before the copy's
// rename; an opening that finds that very file there knows it the
// program's own, whatever number the copy is at.
struct OwnSnapRecord {
  std::uint64_t seq = 0;
  std::uint64_t bytes = 0;
  std::optional<OwnSnapFile> library;
  std::optional<std::string> path;
  std::optional<OwnPlaced> placed;
};
// own_snap_record_name: the record's name beside the own copy `snap`.
std::string own_snap_record_name(std::string_view snap);
// read_own_snap_record: the record beside the own copy `snap` in `store`,
// when there is one that reads.
std::optional<OwnSnapRecord> read_own_snap_record(const store::Store& store, std::string_view snap);
// write_own_snap_record: `record` beside the own copy `snap` in `own`,
// when it is written; a failure is logged.
bool write_own_snap_record(store::Store& own, std::string_view snap, const OwnSnapRecord& record);
// file_of: which file `name` in the folder `folder` is now, if it can be
// told (its pieces read with `with_pieces`).
std::optional<OwnSnapFile> file_of(const std::filesystem::path& folder, std::string_view name,
                                   bool with_pieces = false);
// same_file: `name` in `folder` is the very file `was` names: of its length
// and time written, and the same file by its device and number, or, where
// those did not last (a disk under another device number, a file system
// that numbers its files anew at each mount), on the same file system
// (when both tell) with the same pieces. A file whose number changed while
// its folder's did not is another file put in its place, whatever its
// length, time and pieces. Only the pieces are read.
bool same_file(const OwnSnapFile& was, const std::filesystem::path& folder, std::string_view name);

// ---- the journal

struct LoadReport {
  bool created = false;
  std::uint64_t snapshot_seq = 0;
  std::optional<std::uint32_t> upgraded_from;
  std::uint64_t applied = 0;
  std::uint64_t skipped = 0;
  std::uint64_t failed = 0;
  std::uint64_t partial_records = 0;
  std::uint64_t torn_bytes = 0;
  std::optional<std::string> damaged_log;
  std::vector<std::string> repairs;
  // log_missing: "catalog.snap" was there but "catalog.log" was not.
  bool log_missing = false;
  // log_expected: the snapshot was written with a log beside it (so a
  // missing one lost what came after the snapshot).
  bool log_expected = false;
  // log_unusable: "catalog.log" did not follow the snapshot (it held less
  // than its header, followed a later snapshot, or its first frame was not
  // the next one); it was kept aside as `damaged_log` and the library
  // opened as the snapshot has it.
  bool log_unusable = false;
  // damaged_snapshot: an empty "catalog.snap" (an interrupted write) that
  // was kept aside under this name; the log, which starts at operation 1,
  // rebuilt the catalog.
  std::optional<std::string> damaged_snapshot;
  // foreign_log: "catalog.log" named another library in its header; it was
  // kept aside as `damaged_log` (log_unusable) and nothing of it applied.
  bool foreign_log = false;
  // log_cut_from: the log ended before this change, the last that the
  // library had written into it: another program cut the log or put an
  // older copy in its place (what it still held was applied).
  std::optional<std::uint64_t> log_cut_from;
  // log_end: the number of the last change the library opened with.
  std::uint64_t log_end = 0;
  // noted_last: the last change catalog.id noted in the log that follows
  // this snapshot (when it is this library's, written in this folder or a
  // folder it stays).
  std::optional<std::uint64_t> noted_last;
  // own_stopped: catalog.id says the program's own log of the library
  // stopped at this change (a write into it failed, and it was not
  // written whole again since).
  std::optional<std::uint64_t> own_stopped;
  // identity_held: a copy of the library made without its log, which keeps
  // the library's id (and its catalog.id as it is) until its log is back:
  // the program's own record of that library is not this copy's.
  bool identity_held = false;
  // damaged_middle: the log was damaged before records it still held
  // whole (kept, with them, as `damaged_log`; none of them applied).
  bool damaged_middle = false;
};

// OwnFiles: what the journal last wrote into the library's files (or read
// from them when it opened): its last change, the snapshot (its number and
// length) and the log after it (its length and checksum).
struct OwnFiles {
  std::uint64_t seq = 0;
  std::uint64_t snapshot = 0;
  std::uint64_t snapshot_bytes = 0;
  std::uint64_t log_bytes = 0;
  std::uint32_t log_crc = 0;
};


// OwnCopying: the own snapshot's copy being written on a thread of its own
// after an opening (keep_own_snapshot).
struct OwnCopying {
  struct Outcome;
  std::thread handle;
  std::shared_ptr<Outcome> outcome;
  std::string name;
  std::uint64_t seq = 0;
};

// Pending: the background snapshot in flight.
struct Pending {
  struct Outcome;
  std::string tail;  // record lines appended since it started
  std::uint64_t tail_ops = 0;
  std::chrono::steady_clock::time_point started;
  std::thread handle;
  std::shared_ptr<Outcome> outcome;
  std::uint64_t seq = 0;
  std::uint64_t records = 0;
  double blocking_ms = 0.0;
  // stopped_copy: the opening's copy beside the own log that this snapshot
  // stopped; its thread waits for that one to end before it writes the
  // copy itself (a file has one writer at a time).
  std::optional<OwnCopying> stopped_copy;
};

// Appending: a frame's record being written on a thread of its own.
struct Appending {
  struct Outcome;
  std::thread handle;
  std::shared_ptr<Outcome> outcome;
  std::uint64_t counted = 0;
  std::chrono::steady_clock::time_point started;
};

// TakeOverMade: the catalog a take-over makes the library (made on its
// thread), and the operations past the journal's number it holds that were
// never logged.
struct TakeOverMade {
  Catalog catalog;
  std::uint64_t unlogged = 0;
};
using TakeOverMake = std::function<std::expected<TakeOverMade, CatalogError>()>;

// TakeOverDone: what a take-over's thread hands its `after` once the
// library's files are written: the names the other program's files were
// kept as, what the journal wrote into the library's files then (its
// own_files()), and the operations of the whole records of the log that
// took catalog.log's place that the journal never wrote (others_records, as
// that log was read before it was kept aside), with the catalog the files
// hold now, which `after` may take, when there are such operations.
struct TakeOverDone {
  std::optional<Catalog> catalog;
  const std::vector<std::string>& kept;
  OwnFiles files;
  std::vector<Op> others;
};
using TakeOverAfter = std::function<void(TakeOverDone&)>;

// TakingOver: a take-over's files being written on a thread of its own.
struct TakingOver {
  struct Outcome;
  std::thread handle;
  std::shared_ptr<Outcome> outcome;
  std::uint64_t seq = 0;  // the journal's number when it began
  std::uint64_t expected_bytes = 0;
  std::chrono::steady_clock::time_point started;
};

// Noting: catalog.id being written for note_log on a thread of its own.
struct Noting {
  struct Outcome;
  std::thread handle;
  std::shared_ptr<Outcome> outcome;
  std::string text;
  std::optional<std::uint64_t> log_bytes;  // the log's length it names
};

struct Opened;

class Journal {
 public:
  static constexpr std::uint64_t kSnapshotEveryOps = 2000;
  static constexpr std::uint64_t kSnapshotEveryBytes = 16 * 1024 * 1024;

  // open: the journal, the catalog and what was found. The store is
  // consumed. A new library (neither file there) is filled by `seed`, when
  // given, before its first snapshot is written, so that the library exists
  // on disk seeded or not at all; failing to write that snapshot is then an
  // error. Without `may_create` a folder that holds neither file is refused
  // (the caller judged that it holds a library). A log or catalog.id that
  // says the library's changes went past a snapshot that is not there is
  // refused whatever is asked.
  [[nodiscard]] static std::expected<Opened, CatalogError> open(
      std::unique_ptr<store::Store> store, const std::function<void(Catalog&)>& seed = {}, bool may_create = true);

  Journal(Journal&& other) noexcept;
  Journal& operator=(Journal&& other) noexcept;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  // The destructor waits for a pending snapshot (the log is not trimmed).
  ~Journal();

  // append: one log record per operation, numbered on from seq(), in one
  // write and one sync. On failure nothing of the batch stays in the log and
  // the numbers are used again by the next append.
  [[nodiscard]] std::expected<void, CatalogError> append(std::span<const Op> ops);
  // append_frame: the operations of one frame (one user action) as one
  // record, a batch when there are two or more, so that recovery keeps all
  // of them or none.
  // `text`, when given, is frame_text(ops), made beforehand.
  [[nodiscard]] std::expected<void, CatalogError> append_frame(std::span<const Op> ops,
                                                               const std::string* text = nullptr);

  // start_frame: append_frame of a frame's record made beforehand (`text`,
  // frame_text of `counted` operations), written on a thread of its own so
  // that a large one keeps no frame waiting. Until it has ended
  // (append_ended) and been settled, the owner appends nothing more; every
  // other call settles it first, waiting for it.
  [[nodiscard]] std::expected<void, CatalogError> start_frame(std::uint64_t counted,
                                                              std::shared_ptr<const std::string> text);
  // start_frame_of: start_frame of the frame's operations themselves, whose
  // record (frame_text) is made on that thread too; operations it refuses
  // are that record's outcome, nothing written.
  [[nodiscard]] std::expected<void, CatalogError> start_frame_of(std::shared_ptr<const std::vector<Op>> ops);
  // appending: a record started by start_frame not settled yet.
  bool appending() const { return appending_.has_value(); }
  // append_ended: that record's write has ended (settle will not wait).
  bool append_ended() const;
  // settle: waits for the record started by start_frame and takes in how
  // its write went: the outcome of append_frame, as it would have been.
  // An outcome settled by another call meanwhile is given once, here.
  [[nodiscard]] std::expected<void, CatalogError> settle();

  // snapshot_due: the owner's rule for starting a background snapshot.
  bool snapshot_due() const;
  // snapshot_in_background: starts the snapshot thread, which takes its
  // copy of the catalog (photo records shared) from the catalog lent to it
  // (see Catalog::lend); does nothing while one is pending.
  [[nodiscard]] std::expected<void, CatalogError> snapshot_in_background(const Catalog& catalog);
  // poll: true when a finished snapshot was collected; never blocks.
  [[nodiscard]] std::expected<bool, CatalogError> poll();
  // wait: collects a pending snapshot, waiting for it (and for a note of
  // catalog.id being written).
  [[nodiscard]] std::expected<void, CatalogError> wait();
  // finish: the collecting step of poll, wait and the synchronous snapshot.
  [[nodiscard]] std::expected<void, CatalogError> finish();
  // on_disk_as_is: the library's files hold the catalog as the journal has
  // it, as a snapshot of it would: its snapshot in this format, written or
  // read by the journal and unchanged since, and a log of its header alone
  // (nothing logged since, none of `unlogged` never logged, nothing being
  // written). A closing then has nothing to write.
  bool on_disk_as_is(std::uint64_t unlogged) const;
  // holds_every_change: a closing has nothing to write either: on_disk_as_is,
  // or the log after the snapshot holds every change since as the journal
  // wrote it (the snapshot in this format, the log beginning with its
  // header, both unchanged since, nothing being written, none of `unlogged`
  // never logged), within the compaction's thresholds (the next opening
  // replays it as it replays any log), and the program's own record of the
  // library (its copy of that very snapshot and its own log) whole.
  bool holds_every_change(std::uint64_t unlogged) const;
  // snapshot: snapshot_with_unlogged(catalog, 0).
  [[nodiscard]] std::expected<void, CatalogError> snapshot(const Catalog& catalog);
  // snapshot_with_unlogged: writes "catalog.snap" for `catalog`, which holds
  // `unlogged` operations beyond seq() that were never logged, and empties
  // the log. When only emptying the log fails, the snapshot stands (it
  // covers every logged record, so nothing is lost) and the storage error
  // is returned.
  [[nodiscard]] std::expected<void, CatalogError> snapshot_with_unlogged(const Catalog& catalog,
                                                                         std::uint64_t unlogged);
  // take_over: after replaced(), makes the library on disk `catalog` again
  // (which holds `unlogged` operations beyond seq() that were never
  // logged): the files that took the snapshot's or the log's name are kept
  // as "catalog.log.replaced-N" (N = seq()) and the like, then a snapshot
  // and an empty log are written. Returns the names of the kept files.
  // With `keep_all`, the snapshot and the log are kept that way whether or
  // not they were replaced (the library becomes `catalog` instead of them).
  [[nodiscard]] std::expected<std::vector<std::string>, CatalogError> take_over(const Catalog& catalog,
                                                                                 std::uint64_t unlogged,
                                                                                 bool keep_all = false);

  // start_take_over: take_over of the catalog `make` gives, made on a
  // thread of its own, which writes the files there too (the other
  // program's kept aside, the snapshot and its copy beside the own log, the
  // empty log, the own log and catalog.id) and then runs `after` (when
  // given) with what it wrote, so that a large library's keep no frame
  // waiting. Nothing of the journal changes until
  // finish_take_over takes it in, and the thread touches nothing of it: the
  // owner asks nothing else of the journal meanwhile but what it reads
  // (replaced(), seq(), the stats). A failure, also of `make`, leaves the
  // journal as it was (a library whose files were replaced stays so).
  [[nodiscard]] std::expected<void, CatalogError> start_take_over(TakeOverMake make, bool keep_all = false,
                                                                  TakeOverAfter after = {});
  // taking_over: a take-over started and not taken in; take_over_ended:
  // its thread has ended (finish_take_over will not wait).
  bool taking_over() const { return taking_over_.has_value(); }
  bool take_over_ended() const;
  // take_over_written: how much of the take-over's snapshot is written, 0
  // to 1 (against the length of the snapshot the journal wrote last).
  double take_over_written() const;
  // finish_take_over: waits for the take-over and takes it in: what
  // take_over answers.
  [[nodiscard]] std::expected<std::vector<std::string>, CatalogError> finish_take_over();

  // others_records: after replaced(), the operations of the whole records
  // in the log that took catalog.log's place that the journal never wrote
  // (another computer's changes, when the library's folder is synced),
  // when that log names this library (or none) and goes on from the
  // journal's snapshot or a later one; none otherwise (another library's
  // log, or one from before the snapshot, whose records can't be told from
  // the journal's own).
  std::vector<Op> others_records() const;
  // check_files: whether the snapshot and the log are still the journal's
  // own, asked between writes (a library left idle while another program
  // touches its files); a replacement found stops the journal as a write
  // that found it would. True once replaced(). While a frame's record is
  // being written on its thread (until it is settled) the log is growing
  // and is not looked at. Without `compare_bytes`, the store only glances
  // at them (Store::glance): a check off this thread compares the bytes.
  bool check_files(bool compare_bytes = true);

  // ---- state (read only)
  std::uint64_t seq() const { return seq_; }
  std::uint64_t snapshot_seq() const { return snapshot_seq_; }
  std::uint64_t ops_since_snapshot() const { return ops_since_snapshot_; }
  std::uint64_t log_bytes() const { return log_bytes_; }
  std::uint64_t snapshot_every_ops() const { return snapshot_every_ops_; }
  std::uint64_t snapshot_every_bytes() const { return snapshot_every_bytes_; }
  std::uint64_t retry_after_ops() const { return retry_after_ops_; }
  bool cut_back_pending() const { return cut_back_pending_; }
  // trim_failed: the last synchronous snapshot was written, but the log
  // could not be emptied after it (the snapshot covers it).
  bool trim_failed() const { return trim_failed_; }
  // replaced: what happened when the snapshot or the log turned out to be
  // another file than the journal's ("catalog.log was replaced by another
  // file"); from then on nothing is appended, cut or snapshotted until
  // take_over.
  const std::optional<std::string>& replaced() const { return replaced_; }
  // lost_from_files: after replaced(), the logged operations that the
  // library's files no longer hold (those since the last snapshot, which
  // went into the log that was replaced or that follows the snapshot that
  // was); 0 before.
  std::uint64_t lost_from_files() const { return replaced_ ? lost_ : 0; }
  // note_log: catalog.id records what the log holds now (its length and
  // its last number), so that an opening that finds less knows that
  // another program cut the log or put an older one in its place; a
  // catalog.id another program put here is written again. (Called now and
  // then: the window's thread asks it, and the file is written on a thread
  // of its own; a note asked until that write has ended is taken once it
  // has, at the next poll or append, or when the journal goes.) An append
  // that makes the log longer than catalog.id names notes it too (within
  // kNoteEvery of the last note, at the next poll or append after it), and
  // so does every snapshot.
  void note_log();
  // library: the library's id, which the log's header names.
  const std::string& library() const { return library_; }
  // folder_path: the library folder's path as catalog.id names it.
  const std::optional<std::string>& folder_path() const { return folder_path_; }
  // own_files: what the journal last wrote into the library's files, as
  // it knows it (never read back from them: another program may be
  // writing them).
  OwnFiles own_files() const { return {seq_, snapshot_seq_, snapshot_bytes_, log_bytes_, log_crc_}; }
  // keep_own_log: from now on every record the journal writes into the
  // log also goes into `name` in `store` (a folder of the program's own,
  // where no other program writes), appended and synced alike: first the
  // log as it stands now (unless `had`, what the file holds, is that
  // already), then every append, and the log's trims once the snapshot
  // that holds what they take out is on disk and is the journal's own. A
  // failed write is logged; the file is written whole again at the next
  // trim.
  void keep_own_log(std::unique_ptr<store::Store> store, std::string name, const std::optional<std::string>& had);
  // keep_own_snapshot: from now on every snapshot the journal writes goes
  // into `name` beside the own log too (the same bytes in the same write,
  // synced alike), and the own log is trimmed only once that copy stands,
  // so that the two give the catalog the journal last wrote even after
  // another program put an older snapshot in the library's place. Unless
  // `current` (the file there is the snapshot the journal opened), it is
  // written from `catalog`, the catalog at seq(), on a thread of its own
  // (the own log keeps every change until it stands; the next snapshot,
  // the closing and poll() collect it). A failure is logged; the own log
  // then keeps its records until a snapshot's copy stands.
  void keep_own_snapshot(std::string name, const Catalog& catalog, bool current);
  // name_own_snapshot: keep_own_snapshot without writing the copy now: it
  // is due (own_copy_due) until write_own_copy writes it, or a snapshot
  // writes it with its own (the own log keeps every change meanwhile).
  void name_own_snapshot(std::string name, bool current);
  // own_copy_due: the copy named is still to be written (neither being
  // written nor standing, and no snapshot, which would write it, under way).
  bool own_copy_due() const;
  // write_own_copy: the copy that is due, written from `catalog` (the
  // catalog at seq()) as keep_own_snapshot writes it, on a thread of its
  // own.
  void write_own_copy(const Catalog& catalog);
  // own_copy_writing: that copy is being written still. A background
  // snapshot started meanwhile stops it and writes the copy itself, on its
  // thread once that copy's has ended (the window waits for neither); wait()
  // and the drop wait for it.
  bool own_copy_writing() const { return own_copying_.has_value(); }
  // stop_own_copy: that copy, when it is being written still, is given up
  // (its write ends at its next bytes, and the file is left as it was): a
  // snapshot that writes the copy itself asks it, and so does a closing
  // that writes nothing, which leaves the copy to the next opening. The own
  // log keeps every change until a copy stands.
  void stop_own_copy();
  // own_snapshot_seq: the number of the own snapshot as last written (or
  // found current), if it stands.
  std::optional<std::uint64_t> own_snapshot_seq() const {
    return own_ ? own_->snap_seq : std::nullopt;
  }
  // keep_in_own_log: after replaced(), operations that the library's files
  // no longer take (the session keeps them in memory) go into the own log
  // all the same, a record each numbered on from seq() after those kept so
  // before them, in one write and one sync as the log's records are: a
  // kill loses none of them, and the next opening offers them as it offers
  // what another program's touch took from the library's log. Nothing when
  // no own log is kept, a write of it failed, or another program changed it
  // (it stops then: own_record_failing says why). own_kept: the operations
  // kept so since the files were found replaced.
  void keep_in_own_log(std::span<const Op> ops);
  std::uint64_t own_kept() const { return own_ ? own_->kept : 0; }
  // give_up_own_log: empties that file (what it held the library's files
  // lack is given up) and writes nothing more into it.
  void give_up_own_log();
  bool keeps_own_log() const { return own_.has_value(); }
  // own_record_failing: why the program's own record of the library (its
  // own log, or the snapshot's copy beside it) can't be written now, while
  // it can't: the library itself is still saved, but what another program
  // takes out of its files can't be told from that record until it is
  // written whole again (at the next snapshot).
  std::optional<std::string> own_record_failing() const;
  // kOwnCopyMargin: the room a snapshot's copy is to leave on its disk
  // beyond its own length; a copy without it is not tried.
  static constexpr std::uint64_t kOwnCopyMargin = 256u << 10;
  const PersistStats& stats() const { return stats_; }
  const std::optional<Pending>& pending() const { return pending_; }
  const store::Store& store() const { return *store_; }

 private:
  struct Written {
    SnapshotTiming timing;
    std::optional<IoError> trim_error;  // the log could not be emptied
  };

  Journal(std::unique_ptr<store::Store> store, std::uint64_t seq);
  std::expected<Written, CatalogError> write_snapshot_now(const Catalog& catalog, std::uint64_t unlogged);
  // snapshot_stands: the journal's state once the snapshot of `number`
  // (`bytes` long) is on disk and the log after it was written as
  // `fresh_log` (unless `trim_error`), its timing recorded; the own log is
  // written so too, unless `own_log_written` (it was, on a thread).
  void snapshot_stands(std::uint64_t number, std::uint64_t bytes, const std::string& fresh_log,
                       const std::optional<IoError>& trim_error, SnapshotTiming timing, bool own_log_written = false);
  std::expected<void, CatalogError> append_records(std::span<const Op> ops, std::uint64_t counted,
                                                   const std::string* text);
  std::expected<void, CatalogError> ready_to_append();
  // keep_id_file: catalog.id written when it would say something else
  // than it does (a failure is logged: it only sharpens what the next
  // opening can tell); `in_background`: on a thread of its own, through
  // the store's background writer.
  void keep_id_file(bool in_background = false);
  // take_note: takes in how note_log's write went, waiting for it with
  // `wait`; false while it is still under way.
  bool take_note(bool wait);
  // note_if_grown: catalog.id is noted again (on its thread) once the log
  // holds more than it names, so that what the log held is never far
  // behind (one note at a time: the next append after it notes again).
  void note_if_grown();
  // count_lost: the logged operations that the library's files as they
  // are now lack (after another program touched them).
  std::uint64_t count_lost() const;
  // own_appended, own_rewritten: the bytes appended to the log, or the
  // log written whole, go into the own log too; own_failed: a write of it
  // failed (it is written whole at the next trim).
  void own_appended(std::string_view bytes, std::uint64_t last);
  // own_as_written: the own log is kept and holds what the journal wrote
  // into it, nothing more or less (else its record stops here).
  bool own_as_written();
  void own_rewritten(std::string_view bytes);
  void own_failed(const IoError& e);
  // own_copy_room: the own snapshot's copy, about `bytes` long, fits on its
  // disk (with kOwnCopyMargin); otherwise why not, noted as the copy's
  // failure.
  bool own_copy_room(std::uint64_t bytes);
  // log_is, log_grew: the log holds `bytes` now, or they were added to it.
  void log_is(std::string_view bytes);
  void log_grew(std::string_view bytes);
  // wrote: the record lines from number `first` are in the log; they hold
  // `counted` operations. forget_written_up_to: a snapshot holds them.
  void wrote(std::uint64_t first, std::string_view lines, std::uint64_t counted);
  void forget_written_up_to(std::uint64_t seq);
  void record_snapshot(const SnapshotTiming& timing);
  void join_pending_on_drop();
  // settle_kept: settle(), a failure kept for the owner's next settle().
  void settle_kept();
  // start_frame_made: start_frame of the text, or of the operations.
  std::expected<void, CatalogError> start_frame_made(std::uint64_t counted, std::shared_ptr<const std::string> text,
                                                     std::shared_ptr<const std::vector<Op>> ops);
  // stopped: the error of a journal that stopped writing (`e` when it is a
  // replaced file, which stops it now), else nothing.
  std::optional<CatalogError> stopped(const IoError* e = nullptr);
  // files_replaced: stopped(), also when the snapshot or the log is found
  // replaced now.
  std::optional<CatalogError> files_replaced();

  std::optional<Pending> pending_;
  std::optional<TakingOver> taking_over_;
  std::optional<Appending> appending_;
  std::optional<Noting> noting_;
  std::optional<CatalogError> settled_error_;
  PersistStats stats_;
  std::unique_ptr<store::Store> store_;
  std::uint64_t seq_ = 0;
  std::uint64_t snapshot_seq_ = 0;
  std::uint64_t ops_since_snapshot_ = 0;
  std::uint64_t log_bytes_ = 0;
  std::uint64_t snapshot_every_ops_ = kSnapshotEveryOps;
  std::uint64_t snapshot_every_bytes_ = kSnapshotEveryBytes;
  std::uint64_t retry_after_ops_ = 0;
  bool cut_back_pending_ = false;
  bool trim_failed_ = false;
  std::optional<std::string> replaced_;
  std::string library_;
  // headed_after_: the snapshot after which the log on disk begins with
  // its header.
  std::optional<std::uint64_t> headed_after_;
  // id_file_: what catalog.id holds now (as written or read);
  // noted_log_bytes_: the log's length it names.
  std::string id_file_;
  // id_held_: catalog.id is left as it is (a copy that waits for its log).
  bool id_held_ = false;
  std::optional<std::uint64_t> noted_log_bytes_;
  // renote_: a note was asked while one was being written, or sooner
  // than kNoteEvery after the last: it is taken once that has ended and
  // the time has passed (at the next poll or append, or at the drop).
  bool renote_ = false;
  std::chrono::steady_clock::time_point noted_at_{};
  static constexpr std::chrono::milliseconds kNoteEvery{50};
  // Logged: a record line in the log since the last snapshot, by its
  // number, the checksum of the whole line and the operations it holds.
  struct Logged {
    std::uint64_t seq = 0;
    std::uint32_t line_crc = 0;
    std::uint64_t counted = 0;
  };
  std::vector<Logged> written_;
  // others_in: others_records of the log `log`, for the library `library`
  // whose snapshot is `snapshot_seq` and which wrote `written` into it.
  static std::vector<Op> others_in(std::string_view log, std::string_view library, std::uint64_t snapshot_seq,
                                   std::span<const Logged> written);
  // lost_: the operations the library's files lacked when they were found
  // replaced.
  std::uint64_t lost_ = 0;
  // snapshot_bytes_: the length of the snapshot the journal wrote (or
  // read); log_crc_: the checksum of the log's log_bytes_.
  std::uint64_t snapshot_bytes_ = 0;
  std::uint32_t log_crc_ = 0;
  // folder_path_: the library folder's path as catalog.id names it.
  std::optional<std::string> folder_path_;
  // as_written_: the change at which the library's files were a snapshot in
  // this format, naming this library, and a log of its header alone, as the
  // journal last wrote or read them (none when it does not know so).
  std::optional<std::uint64_t> as_written_;
  // snapshot_current_: the snapshot on disk is in this format, as the
  // journal last wrote or read it.
  bool snapshot_current_ = false;
  // OwnLog: the log of the program's own (keep_own_log); `broken` after a
  // failed write, until it is written whole again.
  // `snap`: the own snapshot's name (none: not kept), `snap_seq` the
  // number of the one that stands there.
  // `bytes` and `last`: the own log's length as written and its last
  // change; `why`: why it is broken; `copy_why`: why the snapshot's copy
  // could not be written last time (none when it was).
  // `kept`: the operations keep_in_own_log wrote after seq_.
  struct OwnLog {
    std::unique_ptr<store::Store> store;
    std::string name;
    bool broken = false;
    std::string snap;
    std::optional<std::uint64_t> snap_seq;
    std::uint64_t kept = 0;
    std::uint64_t bytes = 0;
    std::uint64_t last = 0;
    std::string why;
    std::optional<std::string> copy_why;
    // copy_due: named by name_own_snapshot and not written (nor tried) since.
    bool copy_due = false;
  };
  // own_snapshot_at: the own log may go on from the snapshot of `seq` (no
  // own snapshot is kept, or its copy of that snapshot stands).
  bool own_snapshot_at(std::uint64_t seq) const;
  // own_snapshot_target: the own store and name a snapshot's copy goes
  // into (nothing when none is kept).
  std::pair<store::Store*, std::string> own_snapshot_target() const;
  std::optional<OwnLog> own_;
  // own_copying_: the own snapshot's copy being written (keep_own_snapshot);
  // settle_own_copy: collects it once written (waits for it with `wait`).
  std::optional<OwnCopying> own_copying_;
  void settle_own_copy(bool wait);
  // own_copy_ended: takes in how that copy's write went (its thread joined).
  void own_copy_ended(OwnCopying copying);
  // own_copy_failed: logs and keeps why the own snapshot's copy failed.
  void own_copy_failed(const std::string& why);
};

struct Opened {
  Journal journal;
  Catalog catalog;
  LoadReport report;
};

}  // namespace catalog::journal
