// What the library's files lack: the library's own log, the catalog the
// files hold as they are now, and the values one catalog holds otherwise
// than another.
//
// The library's own log: every record the journal writes into catalog.log
// is written into a file of the program's own as well, in the settings
// folder ("library-changes/<library id>.log": the same records, appended
// and synced alike, trimmed with the log once the snapshot that holds them
// is on disk and the journal's own), where no other program writes. When
// another program empties, cuts or replaces the library's log (a sync, a
// restore) and the program is killed before it kept the session's catalog
// beside the files, or does so while the program is closed, the next
// opening finds there what the library lacks and offers it as a kept copy,
// as it offers a session's copy. Beside it, "<library id>.snap" holds a
// copy of the last snapshot the journal wrote (the own log goes on from
// it), so that an older catalog.snap another program put in place costs
// nothing either: that copy with the own log's records after it is the
// library as the program last had it.
//
//   engine::library::set_own_logs_folder(settings / "library-changes");  // at start-up
//   auto found = engine::library::keep_own_log(folder, journal, opened);  // at each opening
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/catalog.hpp"
#include "catalog/journal.hpp"

namespace engine::library {

inline constexpr std::string_view kOwnLogsFolder = "library-changes";

// set_own_logs_folder: where the libraries' own logs are kept from now on
// (none: not kept, as in a session without a settings folder).
void set_own_logs_folder(std::optional<std::filesystem::path> folder);
std::optional<std::filesystem::path> own_logs_folder();
// set_own_logs_missing: the program runs without a settings folder, so it
// keeps no library's own log, and each library opened says so once.
void set_own_logs_missing(bool missing);
bool own_logs_missing();
// plain_library_id: `library` names a file in the own logs' folder and no
// other: catalog.id is in the library's folder, where others may write, so
// an id that is a path (absolute, or climbing out with "..") must never
// reach a file of the user's elsewhere.
bool plain_library_id(std::string_view library);
// own_log_name: the own log's file name for the library `library`.
std::string own_log_name(std::string_view library);
// own_snapshot_name: beside it, the file that holds a copy of the last
// snapshot the program wrote of that library, which the own log goes on
// from.
std::string own_snapshot_name(std::string_view library);

// OwnLogFinding: what an opening found in the library's own log: whether
// it tells what the library's files lack (`told`), whether they lack any
// of its changes (`lacks`) and the values those set (`lacking`), and the
// kept copy made of them in the library folder.
// `older_snapshot`: told under a snapshot older than the program's last.
// `incomplete`: the own record does not reach the end (a write into it
// failed, it does not read to its end, it can't be written now, or
// catalog.id noted more than it holds): what it holds is offered, but it
// is no proof that nothing after `own_last`, its last change, is missing.
struct OwnLogFinding {
  bool told = false;
  bool older_snapshot = false;
  bool lacks = false;
  std::size_t lacking = 0;
  std::optional<std::string> copy;
  bool incomplete = false;
  // elsewhere: incomplete only because the library's files say changes were
  // made after `own_last` without this record (with other settings: another
  // computer or user account); no write of it failed.
  bool elsewhere = false;
  std::uint64_t own_last = 0;
  // not_kept: why no own record of the library is kept from this opening
  // on (its folder or its log can't be made or read): the window says it
  // as it says a record that stops being written.
  std::optional<std::string> not_kept;
};

// keep_own_log: at an opening of the library in `folder`, once the journal
// read it (`opened`, its catalog then, unchanged since): what its own log
// holds that the files lack becomes a kept copy beside them (its base the
// files as they opened, so that what another run of this library logged
// since the two parted is kept over it), unless a session's copy written
// after the own log's last record holds it already. Under a snapshot
// older than the one the own log follows, what the files lack is told from
// the own snapshot with the own log's records after it, and the copy's
// base is the files as they opened. Then the journal keeps the own log and
// the snapshot's copy from now on (written now when it is not the snapshot
// the library opened at). A failure is logged, and the own log is then
// left as it is (`not_kept` says why).
// With `copy_later`, the snapshot's copy is only named now, and written
// later (Journal::write_own_copy).
OwnLogFinding keep_own_log(const std::filesystem::path& folder, catalog::journal::Journal& journal,
                           const catalog::Catalog& opened, const catalog::journal::LoadReport& report,
                           bool copy_later = false);

// OwnRecordAt: the library whose program's own record names `folder` as
// its place (the record beside its own snapshot copy, which reads, at
// change `seq`); the newest of them when several do.
struct OwnRecordAt {
  std::string library;
  std::uint64_t seq = 0;
};
std::optional<OwnRecordAt> own_record_at(const std::filesystem::path& folder);
// own_path_text: a library folder's path as catalog.id and the own
// record name it (absolute, links resolved).
std::string own_path_text(const std::filesystem::path& folder);

// SnapshotPutBack: the library's catalog.snap was gone, held nothing, did
// not read (another program removed, emptied or cut it, or wrote other
// bytes into it) or was a snapshot the program never wrote of it (another
// library's, at the program's own copy's number or later), and the
// program's own copy of the library's last snapshot was put in its place
// before the library opened: the file found, when there was one, is kept
// aside as `kept_as`; `seq` is the number of the snapshot put back.
// `refused`: nothing was done, because no free name was left to keep the
// file aside under (the opening is refused with that text).
// (`gone`: the library's catalog files were all gone, and the opening
// found the library from the program's own record of its folder.)
struct SnapshotPutBack {
  enum class Touch { removed, emptied, cut, damaged, replaced, gone };
  Touch touch = Touch::removed;
  std::optional<std::string> kept_as;
  std::uint64_t seq = 0;
  std::optional<std::string> refused;
};

// (The put-back itself is the verdict's: put_back_by, verdict.hpp.)

// replay_log: applies to `at`, the catalog at change `seq`, the whole
// records of `log` that follow it one by one (passing over those it
// holds) up to the first that does not; `seq` is then the last applied. A
// log whose header follows a later snapshot, or names another library
// than `library` (when given), adds nothing.
void replay_log(catalog::Catalog& at, std::uint64_t& seq, std::string_view log, std::string_view library = {});

// files_catalog: the catalog the library's files in `folder` hold now (the
// snapshot, and the records of the log that follow it while it names the
// library `library`), read without changing them; nothing when the
// snapshot can't be read.
std::optional<catalog::Catalog> files_catalog(const std::filesystem::path& folder, std::string_view library);

// values_differing: the values `a` and `b` hold otherwise: per photo each
// of its fields, each metadata field and develop control, each keyword
// added or taken out (a photo one of them lacks counts one); each album,
// stack, label name, browsed folder, listed keyword and folder record.
std::size_t values_differing(const catalog::Catalog& a, const catalog::Catalog& b);

}  // namespace engine::library
