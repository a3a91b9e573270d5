// The library store: a library folder opened by the session, with its
// catalog journal, lock, preference files and write state.
//
// engine::Session::open_library resolves and checks the folder, takes the
// lock (carrying it over when the open library's own folder is opened
// again) and hands the stores to open_stores, which reads the catalog and
// the preference files and only then changes the session: a failed open
// leaves the library that was open exactly as it was. Unwritten changes of
// the library being left are written first, or the switch is refused.
// A new library can be seeded with the demo photos; its first snapshot is
// written at once. close_library writes what is queued, saves the view and
// takes the closing snapshot, which also takes in operations whose log
// write kept failing; a snapshot that cannot empty the log after it still
// stands (nothing is lost), and the storage error is the answer.
//
// FolderLibrary is the session's engine::library::Library for a folder on
// disk; its persist is the write after every command (see persist.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "catalog/journal.hpp"
#include "catalog/lock.hpp"
#include "json/value.hpp"
#include "catalog/store.hpp"
#include "engine/store/lacking.hpp"
#include "engine/store/library.hpp"
#include "engine/store/prefs.hpp"
#include "engine/store/verdict.hpp"
#include "preview/cache.hpp"

namespace engine::library {


inline constexpr std::string_view kThumbsFolder = "thumbs";
inline constexpr std::string_view kSmartPreviewsFolder = "Smart Previews";
inline constexpr std::chrono::seconds kRetryPause{2};

// The warning of a library whose lock file cannot be locked.
inline constexpr std::string_view kUnlockedWarning =
    "This library could not be locked (its catalog.lock file can't be locked where it is stored, e.g. on some "
    "network shares), so it is open without protection against a second program: use it in one Kessimbra Veloro "
    "app or command at a time, or changes made in one of them can be lost.";

// The warning of a library whose folder other users may open and which
// holds other files than the library's (its own files are kept private).
inline constexpr std::string_view kReadableFolderWarning =
    "Other users of this computer can open the library's folder {}. Its catalog files are kept private, but the "
    "folder holds other files too, so Kessimbra Veloro leaves its permissions as they are: make the folder private, "
    "or keep the library in a folder of its own.";


// Texts of the library's writes, also shown as notices.
// The folder became read-only, or refuses writes, while the library is open.
inline constexpr std::string_view kFolderRefusesWrites =
    "The library folder {} can't be written to any more ({}), so the library can't be saved there completely. Make "
    "the folder writable again (reconnect its drive, or fix its permissions): until then, changes that can't be "
    "written are kept in memory and tried again.";
// The program's own record of the library's changes can't be written (a
// full or read-only settings disk, a file another program changed), or
// there is none (no settings folder): told once while the library is
// open, and in the quit prompt.
inline constexpr std::string_view kOwnRecordFails =
    "Kessimbra Veloro can't write its own record of this library's changes ({}). The library itself is still "
    "saved, but until that record can be written again, what another program (a sync tool, a restored backup) "
    "takes out of the library's files can't be given back. Make room on that disk, or make its folder writable "
    "again.";
inline constexpr std::string_view kNoOwnRecord =
    "Kessimbra Veloro has no settings folder, so it keeps no record of its own of this library's changes. The "
    "library itself is saved, but what another program (a sync tool, a restored backup) takes out of the "
    "library's files can't be given back.";
// replaced_message: the error of a write refused after the snapshot or the
// log was replaced underneath the program ("catalog.log was replaced by
// another file").
std::string replaced_message(std::string_view what);

// LibraryStores: the folder and its two stores, one for the catalog
// journal and one for the preference files.
struct LibraryStores {
  std::filesystem::path folder;
  std::unique_ptr<catalog::store::Store> catalog_store;
  std::unique_ptr<catalog::store::Store> settings_store;
  // readable_by_others: other users may open the folder, which holds
  // other files too (so it was left as it is; the window says so).
  bool readable_by_others = false;
  // known, consent: the libraries the settings name, and what the user
  // said yes to, which the verdict on the folder takes (verdict.hpp).
  KnownLibraries known;
  Consent consent;

  // create makes the folder (with its parents) and both stores over it.
  [[nodiscard]] static std::expected<LibraryStores, EngineError> create(const std::filesystem::path& folder);
};

// LibraryRead: a library folder's journal and catalog read, with the
// program's own snapshot put back where another program took the
// library's (`put_back`), or why the opening is refused; what an opening
// does before it changes the session, on any thread.
struct LibraryRead {
  std::expected<catalog::journal::Opened, catalog::CatalogError> opened =
      std::unexpected(catalog::CatalogError::invalid("not read"));
  std::optional<SnapshotPutBack> put_back;
  std::optional<EngineError> refused;
  // judged: the verdict the opening carried out.
  Judgement judged;
};
// read_library: reads the library of `stores` (its catalog store taken),
// a new one seeded with the demo photos when `seed_demo`.
LibraryRead read_library(LibraryStores& stores, bool seed_demo);

// PendingOpen: an opening begun (Session::start_open_library): the
// folder checked and locked, its files being read (on a thread of their
// own, or read already); Session::finish_open_library takes it in. A lock
// carried over from the library open in the session (the same folder
// opened again) goes back to it when the opening fails or is given up.
struct PendingOpen {
  bool seed_demo = false;
  std::optional<catalog::lock::LibraryLock> lock;
  const Library* lock_from = nullptr;
  std::future<std::pair<LibraryStores, LibraryRead>> read;
  std::optional<std::pair<LibraryStores, LibraryRead>> read_now;
  // ready: its files are read.
  bool ready() const {
    return read_now || (read.valid() && read.wait_for(std::chrono::seconds(0)) == std::future_status::ready);
  }
  // give_back: the carried-over lock to the library it came from, while
  // that library is still the session's.
  void give_back(Session& session);
};

class FolderLibrary;

// PendingClose: a library being closed on a thread of its own (its
// closing snapshot written, its own copy finished, then its lock let go):
// `done` gives why its closing snapshot failed (its log holds every
// change then), none when it was written; without `done` it was closed
// already (`failed` says how, the same way).
struct PendingClose {
  std::filesystem::path folder;
  std::future<std::optional<std::string>> done;
  std::optional<std::string> failed;
  bool ready() const { return !done.valid() || done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  // take: its end, waiting for it.
  std::optional<std::string> take() {
    if (done.valid()) failed = done.get();
    return failed;
  }
};

// closing_writes: a closing's writes once the session's part is done (its
// queued changes written, but `n` of them): the own copy finished or given
// up, the background snapshot waited for, the kept copies' bases carried,
// and the closing snapshot where the files do not hold `catalog` as it is;
// on any thread.
std::expected<void, catalog::CatalogError> closing_writes(FolderLibrary& lib, const catalog::Catalog& catalog,
                                                          std::uint64_t n);

// large_record: the frame record of these operations would be about
// FolderLibrary::kBackgroundRecordBytes or more (long texts on many photos).
bool large_record(std::span<const catalog::Op> ops);

// FileWatch: looks at the library's snapshot and log every `period` on a
// thread of its own, through a store that shares what the journal's store
// knows of them, and calls `wake` (from that thread) when they look
// touched; the owner then checks them on its own thread, where a write
// of its own is not under way.
class FileWatch {
 public:
  FileWatch(std::unique_ptr<catalog::store::Store> store, std::function<void()> wake, std::chrono::milliseconds period);
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;
  // take_suspect: the files looked touched since the last call.
  bool take_suspect();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::jthread thread_;
};

// kFileWatchEvery: how often the watch looks at the library's files;
// kFileCheckEvery: how often a window that draws anyway checks them.
inline constexpr std::chrono::milliseconds kFileWatchEvery{250};
inline constexpr std::chrono::milliseconds kFileCheckEvery{1000};

// KeptCopyRead: what the opening of a kept copy found on its thread (see
// LibraryWork).
struct KeptCopyRead;

// OthersCopy: after the library was saved as it is now, the library with
// the changes of the log that took catalog.log's place taken in (another
// computer's, when the library's folder is synced), kept beside its files
// as a copy to offer: its name, the name that log was kept as, when the
// copy was written ("YYYY-MM-DD HH:MM", local time), and the library as it
// was saved (what changes made since are told from).
struct OthersCopy {
  std::string name;
  std::string log_kept;
  std::string date;
  std::shared_ptr<const catalog::Catalog> at_offer;
};
// keep_others_changes: on the thread of Save Library As It Is Now, once the
// library's files in `folder` are written (`done`), that copy written with
// its base, when the other log's records change anything; nothing
// otherwise (or when it can't be written: logged).
std::optional<OthersCopy> keep_others_changes(const std::filesystem::path& folder,
                                              catalog::journal::TakeOverDone& done);

// LibraryWork: Save Library As It Is Now or Open the Kept Copy under way.
// Its files are written (and the kept copy read and merged, the library
// read back) on a thread of its own while the window goes on; until it is
// taken in (Session::take_library_work), nothing is written to the
// library, and the operations queued meanwhile wait. `queued`: the
// operations queued when it began, which its catalog holds;
// `copy_removed`: the session's copy that the work's thread removes once
// the library holds it all; `others`: the copy of the other log's changes
// that thread kept, offered once the work is taken in.
struct LibraryWork {
  enum class Kind : std::uint8_t { save_as_is, open_kept_copy };
  Kind kind = Kind::save_as_is;
  std::size_t queued = 0;
  std::shared_ptr<KeptCopyRead> read;
  std::optional<std::string> copy_removed;
  std::shared_ptr<std::optional<OthersCopy>> others;
};

class FolderLibrary final : public Library {
 public:
  FolderLibrary(std::filesystem::path folder, catalog::journal::Journal journal);
  // The destructor waits for a session copy being written.
  ~FolderLibrary() override;
  FolderLibrary(const FolderLibrary&) = delete;
  FolderLibrary& operator=(const FolderLibrary&) = delete;

  const std::filesystem::path& folder() const override { return folder_; }
  // persist: the write after every command (queued operations in one batch,
  // the background compaction, presets.json).
  [[nodiscard]] std::expected<void, EngineError> persist(Session& session) override;
  [[nodiscard]] std::expected<void, EngineError> save_prefs(const Session& session) override;
  void set_cache_mb(std::uint32_t mb) override;

  // settle: waits for a record being written on the journal's thread and
  // takes in how it went (its operations queued again when it failed).
  [[nodiscard]] std::expected<void, EngineError> settle(Session& session);
  // in_flight: the operations of the record being written.
  std::vector<catalog::Op> in_flight;
  // kBackgroundRecordBytes: from this size on, a frame's record made
  // beforehand is written on the journal's thread.
  static constexpr std::size_t kBackgroundRecordBytes = 4u << 20;

  // poll_compaction collects a finished background snapshot.
  void poll_compaction();
  // writes_held: the opening's writes in the background wait for the frame
  // loop (Session::hold_opening_writes).
  bool writes_held = false;
  // save_presets writes presets.json when the presets state changed.
  void save_presets(const Session& session);
  bool unreadable(std::string_view name) const;

  catalog::journal::LoadReport report;
  // load_warnings: damage_warnings of the opening (also among `warnings`).
  std::vector<std::string> load_warnings;
  PresetsSaved presets_saved;
  std::uint64_t presets_hash = 0;
  std::string saved_view;
  std::vector<std::string> warnings;
  // wordings: the translatable form of those warnings that have one, by
  // their English text.
  std::map<std::string, Wording, std::less<>> wordings;
  // add_warning: a warning for the user, in its translatable form.
  void add_warning(Wording wording);
  // note_write_failure: after a failed write, a folder that refuses
  // writes (read-only now) is told to the user once (again after writes
  // worked in between).
  void note_write_failure();
  bool folder_refused = false;
  // own_record_wording: why the program's own record of the library can't
  // be written (or there is none), while that is so; tell_own_record says
  // it once while the library is open.
  std::optional<Wording> own_record_wording() const;
  void tell_own_record();
  bool own_record_told = false;
  // folder_moved: the library's folder was moved or renamed while it is
  // open (its lock's file lies in another folder now).
  bool folder_moved() const;
  // own_record_not_kept: why the opening keeps no own record of the
  // library (OwnLogFinding::not_kept).
  std::optional<std::string> own_record_not_kept;
  // closed_at: the journal's number at the last closing snapshot written.
  std::optional<std::uint64_t> closed_at;
  // forgot_local: the counts of the forgetting of untouched Local photos at
  // opening ({forgotten, local, keptRecent, keptTouched, keptInUse}).
  std::optional<json::Value> forgot_local;
  std::vector<std::string> unreadable_files;
  catalog::journal::Journal journal;
  std::optional<std::string> write_error;
  std::optional<catalog::lock::LibraryLock> lock;
  std::optional<std::chrono::steady_clock::time_point> retry_at;
  std::unique_ptr<catalog::store::Store> settings_store;
  std::size_t warnings_taken = 0;
  // The preview cache attached for this library's thumbs folder.
  std::weak_ptr<preview::PreviewCache> previews;

  // work: Save Library As It Is Now or Open the Kept Copy under way.
  std::optional<LibraryWork> work;
  // keep_in_own_log: once the library's files were replaced underneath it,
  // the changes queued since the last call go into the library's own log
  // (Journal::keep_in_own_log), and a record that can't take them is said
  // in the window (tell_own_record); own_kept_ops: the queued operations
  // given to it so. keep_session_copy calls it first.
  void keep_in_own_log(const Session& session);
  std::size_t own_kept_ops = 0;
  // keep_session_copy: once the library's files were replaced underneath
  // it, the session's catalog as it is now (every change in memory with
  // it) in a snapshot file of its own in the library folder,
  // "catalog.snap.unsaved-N" (N: the journal's number when it stopped
  // writing); written again whenever the catalog changed since. A failure
  // is logged. In a session with a window to wake (`wake_window`), it is
  // written on a thread of its own from a copy of the catalog, one write
  // at a time, and the window woken when it is whole; else at once.
  void keep_session_copy(const Session& session);
  // take_session_copy: takes in how the copy's write went (session_copy
  // names it from then on), waiting for it with `wait`; false while it is
  // still under way. finish_session_copy: keep_session_copy, the copy
  // whole on disk when it returns (the close).
  bool take_session_copy(bool wait);
  void finish_session_copy(const Session& session);
  // session_copy: the name of that file, once it is whole on disk.
  std::optional<std::string> session_copy;
  std::uint64_t session_copy_revision = 0;
  // session_copy_missing: the values of that copy the library's files
  // lacked once it was written (when they could be read).
  std::optional<std::size_t> session_copy_missing;
  // given_up: the user left the library as the other files have it (Quit
  // Without Saving): no copy is kept any more.
  bool given_up = false;
  // write_copy: writes a copy's file (the safe whole-file write when
  // empty; replaceable in tests).
  std::function<catalog::IoResult<std::uint64_t>(const std::filesystem::path&, const catalog::ContentFn&)> write_copy;
  // kept_copy: a session copy found when the library opened (a session
  // that stopped before its user answered) that holds more than the
  // library (a higher change number than the files it was written beside,
  // or than the library when those are unknown), offered in the window; kept_copy_date:
  // when it was written ("YYYY-MM-DD HH:MM", local time); at_offer: the
  // catalog as the library opened beside it, so that changes made while
  // the offer is open are told from the copy's.
  std::optional<std::string> kept_copy;
  std::string kept_copy_date;
  // kept_copy_from_own_log: that copy was made at this opening from the
  // library's own log (its files lacked changes it had written).
  bool kept_copy_from_own_log = false;
  // kept_copy_own_stopped: that record stopped at this change (it tells
  // nothing after it).
  std::optional<std::uint64_t> kept_copy_own_stopped;
  // kept_copy_own_elsewhere: it stopped there because the changes after it
  // were made with other settings (no write of it failed).
  bool kept_copy_own_elsewhere = false;
  // kept_copy_from_other: that copy was made when the library was saved as
  // it is now, from the log that took catalog.log's place (kept under this
  // name): the library with that log's changes it lacked taken in.
  std::optional<std::string> kept_copy_from_other;
  // offer_others_changes: after the library was saved as it is now, the
  // copy of the other log's changes kept beside the files
  // (keep_others_changes) is offered, unless a kept copy is offered
  // already.
  void offer_others_changes(OthersCopy copy);
  // kept_others: other sessions' copies that hold more than the library
  // too (newest first), merged under the offered one when it is opened.
  std::vector<std::string> kept_others;
  std::shared_ptr<const catalog::Catalog> at_offer;
  // at_offer_seq: the journal's number then.
  std::uint64_t at_offer_seq = 0;
  // kept_copy_merge: after the copy was opened, the photos it changed and
  // the values changed since the library opened that were kept over it.
  std::pair<std::size_t, std::size_t> kept_copy_merge{0, 0};
  // kept_copy_later: the values the library changed after the files the
  // copy was written beside (its base) that were kept over it.
  std::size_t kept_copy_later = 0;
  // watch: the thread that looks at the library's files; next_check: when
  // the owner looks at them again.
  std::unique_ptr<FileWatch> watch;
  std::chrono::steady_clock::time_point next_check{};
  // clock: the monotonic clock of the retry pause (replaceable in tests).
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };

  // dropping: what this library took the place of (a kept copy opened),
  // being let go on threads of its own; joined when it goes.
  std::vector<std::jthread> dropping;

 private:
  // CopyWrite: a session copy being written on its thread.
  struct CopyWrite {
    struct Outcome;
    std::thread handle;
    std::shared_ptr<Outcome> outcome;
    std::string name;
    std::uint64_t revision = 0;
    std::uint64_t seq = 0;
  };
  std::optional<CopyWrite> copy_write_;
  // not_written: the failure of a write of the queued operations; written:
  // the end of an earlier failure.
  std::expected<void, EngineError> not_written(Session& session, const catalog::CatalogError& error);
  void written();
  std::filesystem::path folder_;
};

// damage_warnings: what opening found and mended in the catalog's files
// (an empty snapshot or a log kept aside, a missing log that should be
// there, a cut unfinished record, skipped or failed records, repairs), as
// warnings for the user. `left_open`: the lock's record of a program that
// had the library open and did not close it; `copy_offered`: a session's
// copy of the catalog with later changes is offered beside them;
// `missing`: what is known of changes the files lack (nothing: a log set
// aside or gone took none with it; offered: the library's own log told
// what they lack, and a kept copy that holds it is offered).
// `older_snapshot`: the library's snapshot is older than the one the
// program wrote last (another program put an older one in its place).
// (`partial`: a copy holds what the program's own record holds, which
// stopped at change `own_last` and tells nothing after it; `own_elsewhere`:
// it stopped there because the changes after it were made with other
// settings.)
enum class Missing { unknown, nothing, offered, partial };
std::vector<Wording> damage_warnings(const catalog::journal::LoadReport& report,
                                     const std::optional<catalog::lock::LockOwner>& left_open,
                                     bool copy_offered = false, Missing missing = Missing::unknown,
                                     bool older_snapshot = false, std::uint64_t own_last = 0,
                                     bool own_elsewhere = false);
// put_back_notice: what the opening tells of a catalog.snap another
// program removed, emptied, cut, wrote into or put in place, whose place
// the program's own copy of it took (`copy_offered`: a kept copy holds what the library lacks).
Wording put_back_notice(const SnapshotPutBack& put_back, bool copy_offered, Missing missing);

// write_copy_base: beside the session's copy `copy` in `folder`, its base
// (copy_base_name): what the journal last wrote into the library's files
// there (`files`: its last change, the snapshot's number and length and
// the log's length and checksum), so that opening the copy later keeps what
// a later run of the library logged after it over the copy's values, and
// nothing an older file brought back. A failure is logged.
void write_copy_base(const std::filesystem::path& folder, const std::string& copy,
                     const catalog::journal::OwnFiles& files);
// kept_copy_date_of: when the kept copy `file` was written, as the offer
// names it ("YYYY-MM-DD HH:MM", local); empty when it can't be told.
std::string kept_copy_date_of(const std::filesystem::path& file);
// copy_seq: the change number of a kept copy `name` in `store` (its
// snapshot's "seq"); none when it is no snapshot of the program's form or
// not whole.
std::optional<std::uint64_t> copy_seq(const catalog::store::Store& store, const std::string& name);
// copy_base: what the ".base" file of the kept copy `copy` in `store`
// records of the files the copy was written beside (its change, the
// snapshot's number and length, the log's length and checksum); nothing
// without one that reads.
std::optional<catalog::journal::OwnFiles> copy_base(const catalog::store::Store& store, const std::string& copy);
// carry_copy_bases: before a snapshot of `now` is written (after the one
// of `snapshot_seq`, the journal's last), the ".base" files of the kept
// copies in `folder` whose base the log still reaches record what the
// library changed since that base, so that opening such a copy keeps those
// changes over it once the log no longer holds them.
void carry_copy_bases(const std::filesystem::path& folder, const catalog::Catalog& now, std::uint64_t snapshot_seq);
// sweep_copy_bases: the ".base" files in `folder` whose kept copy is gone
// (they hold nothing then) removed; a file at such a name that the program
// did not write stays.
void sweep_copy_bases(const std::filesystem::path& folder);
// follow_copy_bases: once the snapshot of `snapshot_seq` stands, the
// carried ".base" files go on from it (the log after it).
void follow_copy_bases(const std::filesystem::path& folder, std::uint64_t snapshot_seq);
// copy_base_name: the name of that file ("catalog.base.unsaved-N" for
// "catalog.snap.unsaved-N").
std::string copy_base_name(std::string_view copy);
// remove_copy: the kept copy `copy` in `folder` and its base file removed
// (either may be missing).
void remove_copy(const std::filesystem::path& folder, std::string_view copy);
// remove_copy_base: the base file of the kept copy `copy` removed, when it
// is one the program wrote (it reads as one).
void remove_copy_base(const std::filesystem::path& folder, std::string_view copy);
// free_aside_name: a name in `folder` for a file kept aside that holds no
// file yet: `base`, else the first free of "`base`.2" … "`base`.1000",
// else "`base`.<date>-<time>" (local, to the second); nothing when that is
// taken too. A file kept aside is never written over.
std::optional<std::string> free_aside_name(const std::filesystem::path& folder, const std::string& base);
// free_copy_name: free_aside_name for a kept copy of change `seq`
// ("catalog.snap.unsaved-N"), whose base file's name (copy_base_name) is
// free too: another program's file there is never written over.
std::optional<std::string> free_copy_name(const std::filesystem::path& folder, std::uint64_t seq);
// retire_copy: the kept copy `name` in `folder`, which holds nothing the
// library lacks, kept as "`name`.old" (or "`name`.k.old" where that is
// taken: never over another file) and its base file removed; the name it
// was kept as, or nothing when it is left as it is (logged).
std::optional<std::string> retire_copy(const std::filesystem::path& folder, const std::string& name);

// follow_moved_library: after the library's files turned out to be gone
// because its folder was moved or renamed while it was open (its lock's
// file lies in another folder now), the library is opened again there
// (its lock carried over, the view kept) and what was not written since is
// written there; false when it wasn't moved, or can't be followed.
bool follow_moved_library(Session& session);

// refuses_writes: the error of making a file in `folder` when it is a
// refusal (a read-only folder or file system, or no permission), else
// nothing. Creates and removes a hidden file there to know.
std::optional<std::error_code> refuses_writes(const std::filesystem::path& folder);
// refusal_error: why a library can't be opened in a folder that refuses
// writes: kUnwritableRefusal with the system's reason ("The library folder
// can't be written to (Read-only file system). …").
inline constexpr std::string_view kUnwritableRefusal =
    "The library folder can't be written to ({}). Kessimbra Veloro keeps the library's changes in it: make it "
    "writable (or reconnect its drive), or choose another library.";
EngineError refusal_error(const std::error_code& why);

// folder_library: the session's library when it is a folder on disk.
FolderLibrary* folder_library(Session& session);
const FolderLibrary* folder_library(const Session& session);

}  // namespace engine::library
