#include "engine/store/store.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <atomic>
#include <cerrno>
#include <functional>
#include <set>
#include <thread>
#include <tuple>

#include "base/log.hpp"
#include "catalog/json_forms.hpp"
#include "catalog/local.hpp"
#include "catalog/path_text.hpp"
#include "catalog/safe_file.hpp"
#include "json/record.hpp"
#include "engine/store/availability.hpp"
#include "engine/store/copy_merge.hpp"
#include "engine/cmd/library/browse.hpp"
#include "engine/cmd/develop/lut_profiles.hpp"
#include "engine/cmd/preview/previews.hpp"
#include "engine/store/demo.hpp"
#include "engine/store/lacking.hpp"
#include "engine/store/library_folder.hpp"
#include "engine/foreign/lightroom_folder.hpp"
#include "engine/importing/import.hpp"
#include "engine/lightroom/job.hpp"
#include "engine/session/session.hpp"

namespace engine {
namespace library {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kStoreLog = "engine::library";

// The number of catalogs loaded by this process.
std::atomic<std::uint64_t> g_loads{0};

// SessionChecker: the visible set's view of the availability cache.
class SessionChecker final : public availability::Checker {
 public:
  explicit SessionChecker(availability::Availability a) : a_(std::move(a)) {}
  std::optional<bool> exists(const std::string& path) override {
    switch (a_.exists(path)) {
      case availability::Answer::Yes: return true;
      case availability::Answer::No: return false;
      case availability::Answer::Undecided: return std::nullopt;
    }
    return std::nullopt;
  }
  std::uint64_t changes() const override { return a_.changes(); }

 private:
  availability::Availability a_;
};

}  // namespace

std::expected<LibraryStores, EngineError> LibraryStores::create(const fs::path& folder) {
  std::error_code ec = make_library_folder(folder);
  if (!ec && !fs::is_directory(fs::status(folder, ec))) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return std::unexpected(EngineError::failed("can't open library " + folder.string() + ": " + os_message(ec)));
  LibraryStores out;
  out.folder = folder;
  // The library's files hold every photo's title, place and keywords: its
  // own are its owner's alone, and so is a folder that holds only them.
  out.readable_by_others = keep_private(folder) == FolderPrivacy::readable_by_others;
  out.catalog_store = std::make_unique<catalog::store::FsStore>(folder);
  out.settings_store = std::make_unique<catalog::store::FsStore>(folder);
  return out;
}

FolderLibrary::FolderLibrary(fs::path folder, catalog::journal::Journal j)
    : journal(std::move(j)), folder_(std::move(folder)) {}

FolderLibrary::~FolderLibrary() { (void)take_session_copy(true); }

bool FolderLibrary::unreadable(std::string_view name) const {
  return std::find(unreadable_files.begin(), unreadable_files.end(), name) != unreadable_files.end();
}

std::expected<void, EngineError> FolderLibrary::save_prefs(const Session& session) {
  const std::string text = prefs_json(session);
  if (unreadable(kPrefsFile)) {
    return std::unexpected(EngineError::failed(
        "prefs: prefs.json couldn't be read when the library opened, so it isn't overwritten; reopen the library "
        "to save preferences"));
  }
  if (auto w = settings_store->write_atomic(kPrefsFile, text); !w) {
    return std::unexpected(EngineError::failed("prefs: " + w.error().message()));
  }
  return {};
}

void FolderLibrary::set_cache_mb(std::uint32_t mb) {
  if (auto cache = previews.lock(); cache && !cache->retired()) {
    if (auto* disk = cache->disk()) disk->set_budget(disk_cache_bytes(mb));
  }
}

FolderLibrary* folder_library(Session& session) { return dynamic_cast<FolderLibrary*>(session.library.get()); }
const FolderLibrary* folder_library(const Session& session) {
  return dynamic_cast<const FolderLibrary*>(session.library.get());
}

std::string Wording::text() const {
  return in([](std::string_view t) { return std::string(t); });
}

std::string Wording::in(const std::function<std::string(std::string_view)>& translate) const {
  const std::string t = translate ? translate(tmpl) : tmpl;
  std::string out;
  std::size_t next = 0, at = 0;
  for (std::size_t hole; (hole = t.find("{}", at)) != std::string::npos; at = hole + 2) {
    out.append(t, at, hole - at);
    if (next < args.size()) out += args[next++];
  }
  out.append(t, at);
  return out;
}

std::string replaced_message(std::string_view what) {
  return "saved in memory only: " + std::string(what) +
         " while the library was open, so Kessimbra Veloro writes nothing more to it; save the library as it is "
         "now, or quit";
}

std::optional<Wording> FolderLibrary::own_record_wording() const {
  if (own_logs_missing()) return Wording{std::string(kNoOwnRecord), {}};
  if (own_record_not_kept) return Wording{std::string(kOwnRecordFails), {*own_record_not_kept}};
  if (auto why = journal.own_record_failing()) return Wording{std::string(kOwnRecordFails), {*why}};
  return std::nullopt;
}

void FolderLibrary::tell_own_record() {
  if (own_record_told) return;
  if (auto w = own_record_wording()) {
    own_record_told = true;
    base::log::warn(kStoreLog, "library: " + w->text());
    add_warning(std::move(*w));
  }
}

void FolderLibrary::add_warning(Wording wording) {
  std::string text = wording.text();
  wordings.insert_or_assign(text, std::move(wording));
  warnings.push_back(std::move(text));
}

std::vector<Wording> damage_warnings(const catalog::journal::LoadReport& report,
                                     const std::optional<catalog::lock::LockOwner>& left_open, bool copy_offered,
                                     Missing missing, bool older_snapshot, std::uint64_t own_last,
                                     bool own_elsewhere) {
  std::vector<Wording> out;
  auto plain = [&](std::string text) { out.push_back(Wording{std::move(text), {}}); };
  if (report.damaged_snapshot) {
    out.push_back(Wording{"The library's snapshot file was empty (a write to it was cut off). Kessimbra Veloro kept "
                          "it as {} in the library folder and rebuilt the library from its change log.",
                          {*report.damaged_snapshot}});
  }
  constexpr std::string_view kPutBack =
      " If you have a copy of catalog.log, quit without changing anything and put it back into the library folder.";
  constexpr std::string_view kNothingMissing =
      " Nothing is missing: the library's snapshot holds every change made to it.";
  const std::string seq = std::to_string(report.snapshot_seq);
  // A library that was ever closed, or snapshotted after its first change,
  // has a log (one this version made has it from the start); one that was
  // left open may have logged changes. What the log took with it is told
  // only when something may be missing, and the copy is never to be put
  // back when nothing is (or all of it is offered).
  const bool log_was_expected = report.snapshot_seq > 0 || left_open || report.log_expected;
  if (report.log_missing && log_was_expected && missing != Missing::unknown) {
    const std::string made = "The library's change log (catalog.log) was missing, and Kessimbra Veloro made it again.";
    plain(missing == Missing::nothing
              ? made + std::string(kNothingMissing)
              : made + " The changes the library lacks without it are in the copy offered now.");
  } else if (report.log_missing && log_was_expected) {
    const std::string missing = "The library's change log (catalog.log) is missing";
    if (report.snapshot_seq > 0) {
      out.push_back(Wording{missing + ": changes made after the library's last snapshot (change {}) are not there." +
                                std::string(kPutBack),
                            {seq}});
    } else if (left_open && left_open->pid != 0) {
      out.push_back(Wording{missing + ", and {} had the library open and did not close it: any changes made then are "
                                      "not there." + std::string(kPutBack),
                            {left_open->describe()}});
    } else if (left_open) {
      plain(missing + ", and the program that had it open last had the library open and did not close it: any "
                      "changes made then are not there." + std::string(kPutBack));
    } else {
      plain(missing + ": any changes made since the library was created are not there." + std::string(kPutBack));
    }
  }
  if (report.damaged_log && report.damaged_middle) {
    // (Whatever catalog.id noted after the damage is in the copy kept.)
    out.push_back(Wording{"The library's change log (catalog.log) was damaged in its middle. Kessimbra Veloro recovered "
                          "every change up to the damage (change {}) and kept the whole log, with the later records it "
                          "could not apply, as {} in the library folder: the changes after the damage are not in the "
                          "library.",
                          {std::to_string(report.log_end), *report.damaged_log}});
  } else if (report.log_cut_from) {
    // A session's copy with the later changes is offered instead; the
    // library's own log that holds no more than the log tells that the
    // library's record of it went astray.
    if (!copy_offered && missing == Missing::unknown) {
      out.push_back(Wording{"The library's change log (catalog.log) holds changes up to {} only, but changes up to {} had "
                            "been written to it: another program cut it or put an older copy in its place. The changes "
                            "after {} are not there." +
                                std::string(kPutBack),
                            {std::to_string(report.log_end), std::to_string(*report.log_cut_from),
                             std::to_string(report.log_end)}});
    } else if (missing == Missing::partial && own_last < *report.log_cut_from && own_elsewhere) {
      out.push_back(Wording{"The library's change log (catalog.log) holds changes up to {} only, but changes up to {} had "
                            "been written to it: another program cut it or put an older copy in its place. Kessimbra "
                            "Veloro's own record of the library stopped at change {} (the changes after it were made "
                            "with other settings: another computer or user account): the copy offered now holds the "
                            "changes up to it, and those after it are not there." +
                                std::string(kPutBack),
                            {std::to_string(report.log_end), std::to_string(*report.log_cut_from),
                             std::to_string(own_last)}});
    } else if (missing == Missing::partial && own_last < *report.log_cut_from) {
      out.push_back(Wording{"The library's change log (catalog.log) holds changes up to {} only, but changes up to {} had "
                            "been written to it: another program cut it or put an older copy in its place. Kessimbra "
                            "Veloro's own record of the library stopped at change {} (it couldn't be written to the "
                            "end): the copy offered now holds the changes up to it, and those after it are not there." +
                                std::string(kPutBack),
                            {std::to_string(report.log_end), std::to_string(*report.log_cut_from),
                             std::to_string(own_last)}});
    }
  } else if (report.log_unusable && report.damaged_log && missing == Missing::nothing) {
    out.push_back(Wording{report.foreign_log
                              ? "Another library's change log was found in place of this library's catalog.log. "
                                "Kessimbra Veloro set it aside as {} in the library folder and used nothing of it." +
                                    std::string(kNothingMissing)
                              : "The library's change log (catalog.log) was cut short, or replaced with one that does "
                                "not follow the library's snapshot. Kessimbra Veloro set it aside as {} in the library "
                                "folder." + std::string(kNothingMissing),
                          {*report.damaged_log}});
  } else if (report.log_unusable && report.damaged_log && missing == Missing::offered && older_snapshot) {
    out.push_back(Wording{"The library's snapshot (catalog.snap) is older than the one Kessimbra Veloro wrote last: "
                          "another program put an older copy in its place. Kessimbra Veloro set aside the change log "
                          "that followed its own snapshot as {} in the library folder; the changes the library lacks "
                          "are in the copy offered now.",
                          {*report.damaged_log}});
  } else if (report.log_unusable && report.damaged_log && missing == Missing::offered) {
    out.push_back(Wording{"The library's change log (catalog.log) was not the one Kessimbra Veloro had written: another "
                          "program cut it or put another log in its place. Kessimbra Veloro set it aside as {} in the "
                          "library folder; the changes the library lacks without it are in the copy offered now.",
                          {*report.damaged_log}});
  } else if (report.log_unusable && report.damaged_log && older_snapshot && !report.foreign_log) {
    out.push_back(Wording{"The library's snapshot (catalog.snap) is older than the one its change log follows: another "
                          "program put an older copy of it in its place. Kessimbra Veloro set the change log aside as {} "
                          "in the library folder and opened the library as that older snapshot has it (change {}): the "
                          "changes after it are not there. If you have the library's newer catalog.snap, quit without "
                          "changing anything and put it back into the library folder.",
                          {*report.damaged_log, seq}});
  } else if (report.log_unusable && report.damaged_log && report.foreign_log) {
    // (Its records may be this library's: nothing is said to be there.)
    out.push_back(Wording{"A change log that names another library was found in place of this library's catalog.log. "
                          "Kessimbra Veloro set it aside as {} in the library folder and used nothing of it: if it holds "
                          "changes made to this library, they are not there.",
                          {*report.damaged_log}});
  } else if (report.log_unusable && report.damaged_log) {
    // The same notice as a missing log: it is of no use either.
    const std::string damaged =
        "The library's change log (catalog.log) is damaged: Kessimbra Veloro kept it as {} in the library folder, and ";
    if (report.snapshot_seq > 0) {
      out.push_back(Wording{damaged + "changes made after the library's last snapshot (change {}) are not there." +
                                std::string(kPutBack),
                            {*report.damaged_log, seq}});
    } else {
      out.push_back(Wording{damaged + "any changes made since the library was created are not there." +
                                std::string(kPutBack),
                            {*report.damaged_log}});
    }
  } else if (report.damaged_log) {
    out.push_back(Wording{"The library's change log was damaged. Kessimbra Veloro kept a copy of it as {} in the "
                          "library folder and recovered every change up to the damage; changes after it may be "
                          "missing.",
                          {*report.damaged_log}});
  }
  // A torn last record is all that is missing only when nothing says the
  // log held more: neither the library's record of it nor a session's
  // copy of the catalog, kept because the files were touched, that holds
  // later changes (offered beside this).
  if (report.torn_bytes > 0 && !report.damaged_log && !report.log_cut_from && !copy_offered) {
    out.push_back(Wording{"The last change written before Kessimbra Veloro stopped was incomplete ({} bytes) and was "
                          "left out; every earlier change is there.",
                          {std::to_string(report.torn_bytes)}});
  }
  // What the program's own record holds is offered, but it stopped: no
  // proof that nothing after it is missing, which nothing else tells here.
  if (missing == Missing::partial && !(report.log_cut_from && own_last < *report.log_cut_from) && own_elsewhere) {
    out.push_back(Wording{"Kessimbra Veloro's own record of this library stopped at change {} (the changes after it "
                          "were made with other settings: another computer or user account), so the copy offered now "
                          "may lack changes made after it.",
                          {std::to_string(own_last)}});
  } else if (missing == Missing::partial && !(report.log_cut_from && own_last < *report.log_cut_from)) {
    out.push_back(Wording{"Kessimbra Veloro's own record of this library stopped at change {} (it couldn't be written "
                          "to the end), so the copy offered now may lack changes made after it: the library's files "
                          "don't tell whether there were any.",
                          {std::to_string(own_last)}});
  }
  if (report.partial_records > 0) {
    out.push_back(Wording{"{} unfinished change record(s) left by a failed write were skipped in the library's change log.",
                          {std::to_string(report.partial_records)}});
  }
  if (report.failed > 0) {
    out.push_back(Wording{"{} change(s) in the library's log could not be applied and were left out (see the log file).",
                          {std::to_string(report.failed)}});
  }
  if (!report.repairs.empty()) {
    // (The repairs are named as the catalog's reader words them.)
    std::string fixes;
    for (const auto& fix : report.repairs) fixes += "\n- " + fix;
    out.push_back(Wording{"The library's catalog was repaired when it was opened:{}", {std::move(fixes)}});
  }
  return out;
}

Wording put_back_notice(const SnapshotPutBack& put_back, bool copy_offered, Missing missing) {
  using Touch = SnapshotPutBack::Touch;
  const std::string head =
      put_back.touch == Touch::removed
          ? "Another program removed the library's snapshot (catalog.snap). Kessimbra Veloro put its own copy of it "
            "back and opened the library from that copy and the change log after it."
      : put_back.touch == Touch::damaged
          ? "The library's snapshot (catalog.snap) held bytes that are not a snapshot (another program or a disk "
            "fault wrote into it). Kessimbra Veloro set it aside as {} in the library folder, put its own copy of it "
            "back and opened the library from that copy and the change log after it."
      : put_back.touch == Touch::gone
          ? "The library's catalog files (catalog.snap and catalog.log) were gone from its folder (another program "
            "removed them, or a restore stopped halfway). Kessimbra Veloro found the library in its own record of "
            "this folder, put its own copy of the library's snapshot back and opened the library from it."
      : put_back.touch == Touch::replaced
          ? "Another program put a snapshot that Kessimbra Veloro never wrote of this library in the place of its "
            "catalog.snap (another library's, or one of another copy of it). Kessimbra Veloro set it aside as {} in "
            "the library folder, put its own copy of the library's snapshot back and opened the library from that "
            "copy and the change log after it."
          : "Another program emptied or cut the library's snapshot (catalog.snap). Kessimbra Veloro set it aside as {} "
            "in the library folder, put its own copy of it back and opened the library from that copy and the change "
            "log after it.";
  std::vector<std::string> args;
  if (put_back.touch != Touch::removed && put_back.touch != Touch::gone) args.push_back(put_back.kept_as.value_or(""));
  if (copy_offered) return Wording{head + " The changes the library lacks are in the copy offered now.", std::move(args)};
  if (missing == Missing::nothing) return Wording{head + " Nothing is lost.", std::move(args)};
  return Wording{head, std::move(args)};
}

EngineError refusal_error(const std::error_code& why) {
  std::string text(kUnwritableRefusal);
  return EngineError::failed(text.replace(text.find("{}"), 2, os_message(why)));
}

std::optional<std::error_code> refuses_writes(const fs::path& folder) {
  const fs::path probe = folder / (".ombrevalis-write-check-" + std::to_string(::getpid()));
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    ::unlink(probe.c_str());
    return std::nullopt;
  }
  const int e = errno;
  if (e != EROFS && e != EACCES && e != EPERM) return std::nullopt;  // not a refusal
  return std::error_code(e, std::generic_category());
}

std::string copy_base_name(std::string_view copy) {
  const std::string snap = std::string(catalog::journal::kSnapFile) + ".";
  if (copy.starts_with(snap)) return "catalog.base." + std::string(copy.substr(snap.size()));
  return std::string(copy) + ".base";
}

void remove_copy(const fs::path& folder, std::string_view copy) {
  std::error_code ec;
  fs::remove(folder / copy, ec);
  remove_copy_base(folder, copy);
}

void remove_copy_base(const fs::path& folder, std::string_view copy) {
  // Only a base file the program wrote: another program's file at its
  // name stays.
  if (!copy_base(catalog::store::FsStore(folder), std::string(copy))) return;
  std::error_code ec;
  fs::remove(folder / copy_base_name(copy), ec);
}

namespace {

// KeptCopy: a copy of a session's catalog in the library folder.
struct KeptCopy {
  std::string name;
  std::string date;
  // others: copies of other sessions that hold more than the library too,
  // newest first: merged under this one when it is opened.
  std::vector<std::string> others;
};
// KeptCopies: what an opening finds at the names of kept copies: the copy
// to offer, and the files there that are no snapshot of the program's
// (another program's, or cut at their start), which are left as they are.
struct KeptCopies {
  std::optional<KeptCopy> offered;
  std::vector<std::string> unreadable;
};

}  // namespace

namespace {

// snapshot_whole: the file `name` in `store` ends as a snapshot the
// program wrote whole ends.
bool snapshot_whole(const catalog::store::Store& store, const std::string& name) {
  constexpr std::string_view kEnd = "}\n";
  if (const auto* fs_store = dynamic_cast<const catalog::store::FsStore*>(&store)) {
    const auto size = fs_store->size_of(name);
    if (!size || *size < kEnd.size()) return false;
    auto tail = fs_store->read_range(name, *size - kEnd.size(), kEnd.size());
    return tail && *tail && **tail == kEnd;
  }
  auto bytes = store.read(name);
  return bytes && *bytes && std::string_view(**bytes).ends_with(kEnd);
}

}  // namespace

std::optional<std::uint64_t> copy_seq(const catalog::store::Store& store, const std::string& name) {
  auto head = store.peek(name, 256);
  if (!head || !*head) return std::nullopt;
  const std::string_view text = **head;
  // Only a snapshot of the program's own form: another program's file at
  // such a name holds no change number of the library's.
  if (!text.starts_with('{') || text.find("\"format\":\"" + std::string(catalog::journal::kFormat) + "\"") == std::string_view::npos)
    return std::nullopt;
  constexpr std::string_view key = "\"seq\":";
  const std::size_t at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::uint64_t seq = 0;
  std::size_t i = at + key.size();
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) seq = seq * 10 + static_cast<std::uint64_t>(text[i] - '0');
  // A snapshot ends with "}" and its line end: one cut short (another
  // program's partial copy or sync, a full disk) is no copy to offer, to
  // count as holding changes, or to remove.
  if (!snapshot_whole(store, name)) return std::nullopt;
  return seq;
}

namespace {

// CopyBase: the library's files as they stood when a session's copy was
// written beside them (the copy's ".base" file): the change number they
// held, and what tells whether the files there now still go back to it
// (the snapshot's number and length, the log's length and checksum up to
// that change).
// Once a snapshot was written since (the log no longer reaches back to the
// base), the base is carried on to that snapshot: `at` is the change number
// its snapshot and log fields reach, `before` holds the values the library
// had at the copy's base for what it changed since, and `added` what it
// added since (with its values then); `carried` says a snapshot is being
// written and the fields are moved on to it once it stands.
struct CopyBase {
  std::uint64_t seq = 0;
  std::uint64_t snapshot = 0;
  std::uint64_t snapshot_bytes = 0;
  std::uint64_t log_bytes = 0;
  std::uint32_t log_crc = 0;
  std::uint64_t at = 0;
  catalog::CatalogData before, added;
  bool carried = false;
  bool changed_since() const {
    for (const auto* d : {&before, &added}) {
      if (!d->photos.empty() || !d->albums.empty() || !d->stacks.empty() || !d->label_names.empty() ||
          !d->browsed.empty() || !d->keyword_list.empty() || !d->folder_records.empty())
        return true;
    }
    return false;
  }
};

// log_reach: how far the log `log` holds whole records that follow one
// another from the snapshot `snapshot` on: its length up to the end of the
// last of them and that record's number.
std::pair<std::uint64_t, std::uint64_t> log_reach(std::string_view log, std::uint64_t snapshot,
                                                  std::uint64_t upto = UINT64_MAX) {
  std::uint64_t bytes = 0, seq = snapshot;
  for (std::size_t at = 0; at < log.size() && seq < upto;) {
    const std::size_t nl = log.find('\n', at);
    if (nl == std::string_view::npos) break;  // a record cut short
    std::string_view line = log.substr(at, nl - at);
    at = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) {
      const auto d = catalog::journal::decode_line(line);
      const auto* r = std::get_if<catalog::journal::Record>(&d);
      if (!r || r->seq > seq + 1) break;
      seq = std::max(seq, r->seq);
    }
    bytes = at;
  }
  return {bytes, seq};
}

// read_copy_base: the ".base" file of the copy `copy`, when there is one
// that reads (copies of earlier builds have none).
std::optional<CopyBase> read_copy_base(const catalog::store::Store& store, const std::string& copy) {
  auto text = store.read(copy_base_name(copy));
  if (!text || !*text) return std::nullopt;
  auto v = json::parse(**text);
  if (!v || !v->is_object()) return std::nullopt;
  auto number = [&](std::string_view key) -> std::optional<std::uint64_t> {
    const json::Value* m = v->find(key);
    return m ? m->unsigned_integer() : std::nullopt;
  };
  const auto seq = number("seq"), snapshot = number("snapshot"), snapshot_bytes = number("snapshotBytes"),
             log_bytes = number("logBytes"), log_crc = number("logCrc");
  if (!seq || !snapshot || !snapshot_bytes || !log_bytes || !log_crc || *log_crc > 0xffffffffu) return std::nullopt;
  CopyBase base;
  base.seq = *seq;
  base.snapshot = *snapshot;
  base.snapshot_bytes = *snapshot_bytes;
  base.log_bytes = *log_bytes;
  base.log_crc = static_cast<std::uint32_t>(*log_crc);
  base.at = number("at").value_or(*seq);
  for (auto [key, into] : {std::pair{"before", &base.before}, std::pair{"added", &base.added}}) {
    if (const json::Value* m = v->find(key)) {
      auto d = json::from_value<catalog::CatalogData>(*m);
      if (!d) return std::nullopt;
      *into = std::move(*d);
    }
  }
  const json::Value* carried = v->find("carried");
  base.carried = carried && carried->is_bool() && carried->as_bool();
  return base;
}

}  // namespace

std::optional<catalog::journal::OwnFiles> copy_base(const catalog::store::Store& store, const std::string& copy) {
  const auto base = read_copy_base(store, copy);
  if (!base) return std::nullopt;
  return catalog::journal::OwnFiles{base->seq, base->snapshot, base->snapshot_bytes, base->log_bytes, base->log_crc};
}

namespace {

// write_base: `base` as the copy's ".base" file in `folder`.
void write_base(const fs::path& folder, const std::string& name, const CopyBase& base) {
  json::Object o;
  o.insert_or_assign("seq", base.seq);
  o.insert_or_assign("snapshot", base.snapshot);
  o.insert_or_assign("snapshotBytes", base.snapshot_bytes);
  o.insert_or_assign("logBytes", base.log_bytes);
  o.insert_or_assign("logCrc", static_cast<std::uint64_t>(base.log_crc));
  if (base.at != base.seq) o.insert_or_assign("at", base.at);
  if (base.changed_since()) {
    o.insert_or_assign("before", json::to_value(base.before));
    o.insert_or_assign("added", json::to_value(base.added));
  }
  if (base.carried) o.insert_or_assign("carried", true);
  if (auto w = catalog::safe_file::write_atomic(folder / name, json::to_text(json::Value(std::move(o))) + "\n"); !w)
    base::log::warn(kStoreLog, "library: " + name + " not written: " + w.error().message());
}

// base_log: the library's log when its files in `folder` still go back to
// the copy's base (the same snapshot, a log that begins with the same
// records); nothing when they don't (a snapshot since, another log).
std::optional<std::string> base_log(const fs::path& folder, const CopyBase& base) {
  const catalog::store::FsStore store(folder);
  std::error_code ec;
  const auto snap_bytes = fs::file_size(folder / catalog::journal::kSnapFile, ec);
  if (ec || snap_bytes != base.snapshot_bytes || copy_seq(store, std::string(catalog::journal::kSnapFile)) != base.snapshot)
    return std::nullopt;
  auto log = store.read(catalog::journal::kLogFile);
  if (!log || !*log || (*log)->size() < base.log_bytes) return std::nullopt;
  if (catalog::journal::crc32(std::string_view(**log).substr(0, static_cast<std::size_t>(base.log_bytes))) != base.log_crc)
    return std::nullopt;
  return std::move(**log);
}

// catalog_at_base: the library as it stood at the copy's base, when its
// files still go back to it; `opened` is the library as it opened (at
// `opened_seq`).
std::shared_ptr<const catalog::Catalog> catalog_at_base(const fs::path& folder, const CopyBase& base,
                                                        std::shared_ptr<const catalog::Catalog> opened,
                                                        std::uint64_t opened_seq) {
  const auto log = base_log(folder, base);
  if (!log) return nullptr;
  const std::string_view upto = std::string_view(*log).substr(0, static_cast<std::size_t>(base.log_bytes));
  // Nothing logged since: the library as it opened.
  if (base.at == opened_seq && opened) return opened;
  const catalog::store::FsStore store(folder);
  auto text = store.read_text(catalog::journal::kSnapFile);
  if (!text || !*text) return nullptr;
  auto snap = catalog::journal::read_snap_file((*text)->view());
  if (!snap || snap->seq != base.snapshot) return nullptr;
  catalog::Catalog at(std::move(snap->catalog));
  (void)at.repair();
  std::uint64_t seq = snap->seq;
  replay_log(at, seq, upto);
  if (seq != base.at) return nullptr;
  return std::make_shared<const catalog::Catalog>(std::move(at));
}

template <class Map>
void put_back(Map& into, const Map& before, const Map& added) {
  for (const auto& [k, v] : added) into.erase(k);
  for (const auto& [k, v] : before) into.insert_or_assign(k, v);
}

// library_at_copy_base: the library as it stood at the copy's base as far
// as the merge needs: the catalog its files go back to (`at`, or the
// library as it opened, `opened`, when they no longer do) with what was
// carried over a snapshot since put back as it was then. Nothing when
// neither is known.
std::shared_ptr<const catalog::Catalog> library_at_copy_base(const CopyBase& base,
                                                             std::shared_ptr<const catalog::Catalog> at,
                                                             const std::shared_ptr<const catalog::Catalog>& opened) {
  if (!base.changed_since()) return at;
  if (!at) at = opened;
  if (!at) return nullptr;
  catalog::CatalogData d = at->data();
  put_back(d.photos, base.before.photos, base.added.photos);
  put_back(d.albums, base.before.albums, base.added.albums);
  put_back(d.stacks, base.before.stacks, base.added.stacks);
  put_back(d.label_names, base.before.label_names, base.added.label_names);
  put_back(d.browsed, base.before.browsed, base.added.browsed);
  put_back(d.keyword_list, base.before.keyword_list, base.added.keyword_list);
  put_back(d.folder_records, base.before.folder_records, base.added.folder_records);
  return std::make_shared<const catalog::Catalog>(std::move(d));
}

template <class T>
bool same_value(const T& a, const T& b) {
  return json::to_text(a) == json::to_text(b);
}
template <class T>
bool same_value(const std::shared_ptr<const T>& a, const std::shared_ptr<const T>& b) {
  return a == b || json::to_text(*a) == json::to_text(*b);
}

// changed_between: into `before` the values of `then` that `now` changed
// or removed, into `added` those `now` added.
template <class Map>
void changed_between(const Map& then, const Map& now, Map& before, Map& added) {
  before.clear();
  added.clear();
  for (const auto& [k, v] : then) {
    const auto n = now.find(k);
    if (n == now.end() || !same_value(v, n->second)) before.insert_or_assign(k, v);
  }
  for (const auto& [k, v] : now) {
    if (!then.contains(k)) added.insert_or_assign(k, v);
  }
}

// copy_date: when a kept copy was written (`written`), as the offer
// names it ("YYYY-MM-DD HH:MM", local); empty when it can't be told.
std::string copy_date(std::time_t written) {
  std::tm local{};
  char buf[32];
  if (!::localtime_r(&written, &local) || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local) == 0) return {};
  return buf;
}

}  // namespace

std::string kept_copy_date_of(const fs::path& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return {};
  return copy_date(st.st_mtime);
}

namespace {

// kept_copy_in: the copy of a session's catalog in `folder`
// ("catalog.snap.unsaved-N") written last of those that hold more than
// the library (`library_seq`), with the other copies that do (other
// sessions', newest first). Copies that hold no more than the library (one
// opened already and put back from a backup, an older session's) are not
// offered again: they are kept as "….old". A file at such a name that is
// no snapshot the program wrote is neither offered nor touched.
KeptCopies kept_copy_in(const fs::path& folder, const catalog::journal::OwnFiles& opened) {
  KeptCopies out;
  const std::uint64_t library_seq = opened.seq;
  const std::string prefix = std::string(catalog::journal::kSnapFile) + ".unsaved-";
  const catalog::store::FsStore store(folder);
  std::error_code ec;
  std::vector<std::string> older;
  // The copies that hold more, by when they were written (newest first),
  // then by how much they hold.
  struct Candidate {
    std::int64_t written_ns;
    std::uint64_t seq;
    std::string name;
    std::time_t written;
  };
  std::vector<Candidate> newer;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || name.ends_with(".old") || name.ends_with(".tmp") || !it->is_regular_file(ec)) continue;
    const auto seq = copy_seq(store, name);
    if (!seq) {
      out.unreadable.push_back(name);
      continue;
    }
    // A copy holds changes the library lacks when it holds more than the
    // files it was written beside (its base), while the library's files go
    // back to them; otherwise (a copy of an earlier build, a snapshot
    // since, another log) when it holds more than the library.
    auto base = read_copy_base(store, name);
    bool based = base && base_log(folder, *base);
    if (base && !based) {
      // The files went another way since the copy's base (another
      // program's): from what this session opened on, what a later run
      // logs is newer than the copy, and nothing before it is.
      base::log::info(kStoreLog, "library: " + copy_base_name(name) + " goes on from the library as it opened (change " +
                                     std::to_string(opened.seq) + "): its files no longer go back to the copy's base");
      write_copy_base(folder, name, opened);
      base = read_copy_base(store, name);
      based = base && base_log(folder, *base);
    }
    if (*seq <= (based ? base->seq : library_seq)) {
      older.push_back(name);
      continue;
    }
    struct stat st{};
    const bool dated = ::stat(it->path().c_str(), &st) == 0;
    newer.push_back(Candidate{dated ? static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec : 0,
                              *seq, name, dated ? st.st_mtime : std::time_t{0}});
  }
  for (const std::string& name : older) {
    if (const auto old = retire_copy(folder, name))
      base::log::info(kStoreLog, "library: " + name + " holds no change the library lacks; kept as " + *old);
  }
  if (!out.unreadable.empty()) {
    std::sort(out.unreadable.begin(), out.unreadable.end());
    std::string names;
    for (const std::string& n : out.unreadable) names += (names.empty() ? "" : ", ") + n;
    base::log::warn(kStoreLog, "library: " + std::to_string(out.unreadable.size()) +
                                   " file(s) at the names of kept copies are no snapshot of the program's, and are left "
                                   "as they are: " + names);
  }
  if (newer.empty()) return out;
  std::sort(newer.begin(), newer.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.written_ns, a.seq, a.name) > std::tie(b.written_ns, b.seq, b.name);
  });
  KeptCopy best{newer.front().name, {}, {}};
  if (newer.front().written != 0) best.date = copy_date(newer.front().written);
  for (std::size_t i = 1; i < newer.size(); ++i) best.others.push_back(std::move(newer[i].name));
  out.offered = std::move(best);
  return out;
}

// unreadable_copies_notice: what the opening says of files at the names of
// kept copies that are no snapshot of the program's (the first few named).
Wording unreadable_copies_notice(const fs::path& folder, const std::vector<std::string>& names) {
  const std::string where = catalog::path_text(folder.native());
  if (names.size() == 1) {
    return Wording{"{} in the library folder {} has the name of a copy Kessimbra Veloro keeps of a session's changes, "
                   "but it is not such a copy that Kessimbra Veloro can read (another program's file, or one cut "
                   "short), so it is left as it is and not offered. Move it out of the library folder if you don't "
                   "need it.",
                   {names.front(), where}};
  }
  constexpr std::size_t kNamed = 3;
  std::string list;
  for (std::size_t i = 0; i < std::min(names.size(), kNamed); ++i) list += (i ? ", " : "") + names[i];
  if (names.size() > kNamed) list += ", …";
  return Wording{"{} files in the library folder {} have the names of copies Kessimbra Veloro keeps of a session's "
                 "changes ({}), but they are not such copies that Kessimbra Veloro can read (another program's "
                 "files, or ones cut short), so they are left as they are and not offered. Move them out of the "
                 "library folder if you don't need them.",
                 {std::to_string(names.size()), where, std::move(list)}};
}

// forget_library_view: what names the photos, albums and keywords of one
// library goes with it: the library filter, the "before" states and the
// previously active photo.
void forget_library_view(Session& s) {
  s.filter = catalog::query::Filter{};
  s.before_states.clear();
  s.previous_photo.reset();
}

// drop_off_thread: `held` let go on a thread of its own (a library of
// 100,000 photos takes tens of milliseconds to free), which the caller
// keeps until it has ended; let go here when no thread can be started.
template <class T>
std::jthread drop_off_thread(T held) {
  auto box = std::make_shared<T>(std::move(held));
  try {
    return std::jthread([box]() mutable {
      ::pthread_setname_np(::pthread_self(), "library-drop");
      box.reset();
    });
  } catch (const std::system_error&) {
    return {};
  }
}

// leave_previous: before an opening changes the session, the library
// open in it settles what it was writing (its work taken in, its records
// and snapshot waited for), and writes its queued changes, or the switch
// is refused.
std::expected<void, EngineError> leave_previous(Session& s, bool kept_copy_read) {
  FolderLibrary* previous = folder_library(s);
  if (previous && previous->work && !kept_copy_read) {
    if (auto done = s.take_library_work(/*wait=*/true); done && !*done)
      base::log::error(kStoreLog, "library: " + done->error().message());
    previous = folder_library(s);
  }
  if (previous) {
    if (auto w = previous->settle(s); !w) base::log::error(kStoreLog, "library: " + w.error().message());
    if (auto w = previous->journal.wait(); !w) base::log::error(kStoreLog, "library: " + w.error().message());
    else follow_copy_bases(previous->folder(), previous->journal.snapshot_seq());
  }
  // Changes of the library being left are written before they are cleared,
  // or the switch is refused.
  if (s.library && !s.queued_ops.empty()) {
    if (auto w = s.persist(); !w) return std::unexpected(std::move(w.error()));
  }
  return {};
}

}  // namespace

LibraryRead read_library(LibraryStores& stores, bool seed_demo) {
  LibraryRead out;
  // A new library gets its demo photos in its very first snapshot: a crash
  // at any point leaves no library or a seeded one.
  std::function<void(catalog::Catalog&)> seed;
  if (seed_demo) seed = [](catalog::Catalog& c) { demo::seed_catalog(c); };
  const bool on_disk = dynamic_cast<const catalog::store::FsStore*>(stores.catalog_store.get()) != nullptr;
  if (!on_disk) {
    out.opened = catalog::journal::Journal::open(std::move(stores.catalog_store), seed);
    if (!out.opened) out.refused = EngineError(std::move(out.opened.error()));
    return out;
  }
  // The verdict on the folder, taken again now that it is locked, and
  // carried out: the program's own copy of the library put back in place
  // of a catalog.snap another program removed, emptied, cut or replaced;
  // the catalog files of a library that was there kept aside before a new
  // one is made, where the user said so.
  auto carry_out = [&](const FolderFacts& facts, const Judgement& judged) -> bool {
    out.judged = judged;
    if (judged.verdict == Verdict::ask) {
      out.refused = EngineError::failed(judged.asked);
      return false;
    }
    if (judged.verdict == Verdict::make_new && judged.set_aside && !set_aside_catalog_files(stores.folder, facts)) {
      out.refused = EngineError::failed("can't open library " + stores.folder.string() +
                                        ": the catalog files of the library that was there can't be kept aside");
      return false;
    }
    if (judged.verdict == Verdict::open || judged.verdict == Verdict::put_back) name_library(facts);
    if (judged.verdict == Verdict::put_back) {
      out.put_back = put_back_by(facts, judged);
      if (out.put_back && out.put_back->refused) {
        out.refused = EngineError::failed(*out.put_back->refused);
        return false;
      }
      // The own copy didn't go back: with every catalog file gone there is
      // nothing to open.
      if (!out.put_back && judged.touch == SnapshotPutBack::Touch::gone) {
        base::log::error(kStoreLog, "library: the program's own copy of the snapshot of " + stores.folder.string() +
                                        " could not be put back");
        FolderFacts none = facts;
        none.own.reset();
        out.judged = judge(none, stores.consent);
        out.refused = EngineError::failed(out.judged.asked);
        return false;
      }
    }
    return true;
  };
  FolderFacts facts = survey(stores.folder, stores.known);
  if (!carry_out(facts, judge(facts, stores.consent))) return out;
  const bool may_create = out.judged.verdict == Verdict::make_new;
  out.opened = catalog::journal::Journal::open(std::move(stores.catalog_store), seed, may_create);
  // A snapshot that looked whole and did not read is judged again as what
  // it is. (A newer version's files are never put back to this one's.)
  if (!out.opened && !out.put_back && out.opened.error().kind() == catalog::CatalogError::Kind::Corrupt) {
    facts = survey(stores.folder, stores.known, /*unreadable=*/true);
    const Judgement again = judge(facts, stores.consent);
    if (again.verdict == Verdict::put_back || again.verdict == Verdict::ask) {
      if (!carry_out(facts, again)) return out;
      if (out.put_back)
        out.opened = catalog::journal::Journal::open(std::make_unique<catalog::store::FsStore>(stores.folder), seed, false);
    }
  }
  if (!out.opened) out.refused = EngineError(std::move(out.opened.error()));
  return out;
}

namespace {

// open_stores_with: the second half of opening. The lock stays with the
// caller when opening fails, and goes into the new library when it works.
// `read`: the library's journal and catalog read already (on the thread of
// an opened kept copy), in place of reading them here; `pre_read`: the
// library read already by read_library (on a thread of its own while the
// window went on).
std::expected<void, EngineError> open_stores_with(Session& s, LibraryStores stores, bool seed_demo,
                                                  std::optional<catalog::lock::LibraryLock>& lock,
                                                  std::optional<catalog::journal::Opened> read = std::nullopt,
                                                  std::optional<LibraryRead> pre_read = std::nullopt) {
  if (auto left = leave_previous(s, read.has_value()); !left) return left;
  std::optional<SnapshotPutBack> put_back;
  Judgement judged;
  std::expected<catalog::journal::Opened, catalog::CatalogError> opened =
      read ? std::expected<catalog::journal::Opened, catalog::CatalogError>(std::move(*read))
           : std::unexpected(catalog::CatalogError::invalid("not read"));
  if (!read) {
    LibraryRead r = pre_read ? std::move(*pre_read) : read_library(stores, seed_demo);
    if (r.refused) return std::unexpected(std::move(*r.refused));
    put_back = std::move(r.put_back);
    judged = std::move(r.judged);
    opened = std::move(r.opened);
  }
  if (!opened) return std::unexpected(EngineError(std::move(opened.error())));

  // From here on nothing fails: the session changes to the new library.
  s.media.set_smart_dir(stores.folder / std::string(kSmartPreviewsFolder));
  s.media.denoise_index().clear();
  s.faces.library_changed();
  // The catalog and the library replaced (the library left by a switch, the
  // one a kept copy replaces) are let go off the window's thread: a large
  // one takes tens of milliseconds to free.
  std::vector<std::jthread> dropping;
  dropping.push_back(drop_off_thread(std::exchange(s.catalog, std::move(opened->catalog))));
  s.catalog.set_revision((g_loads.fetch_add(1) + 1) << 32);
  s.library_gen = LIBRARY_GEN.fetch_add(1);
  for (auto* entries : {&s.undo, &s.redo}) {
    for (auto& e : *entries) {
      for (auto& m : e.sidecar_moves) s.sidecar_repairs.push_back(std::move(m));
    }
    entries->clear();
  }
  s.interaction.reset();
  s.queued_ops.clear();
  s.import_stamps.clear();
  // What the program last wrote into each sidecar of this library.
  s.sidecars_written = sidecar::load_states(stores.folder);
  s.sidecar_state_lines = 2 * s.sidecars_written.size();  // at most, after the opening
  s.outside_sidecar_changes.clear();
  s.outside_sidecar_losses.clear();
  s.unrecorded_sidecars.clear();
  s.photos_at_open = s.catalog.photos();
  s.moves_finished.clear();
  s.moves_unfinished_why.reset();
  s.moves_unfinished.clear();
  s.selection = view::Selection{};
  s.source = view::LibrarySource::of(view::LibrarySource::Kind::All);
  s.library_folder.reset();
  forget_library_view(s);

  SettingsLoad load;
  const std::uint64_t secs = now_secs();
  apply_prefs(s, load.read_prefs(*stores.settings_store, secs));
  cmd::lut_profiles::register_all(s);
  merge_presets(s, load.read_presets(*stores.settings_store, secs));
  apply_view(s, load.read_view(*stores.settings_store, secs));
  if (!s.selection.active) {
    const auto& visible = s.visible();
    if (!visible.empty()) s.selection = view::Selection::single(visible.front());
  }

  auto lib = std::make_unique<FolderLibrary>(stores.folder, std::move(opened->journal));
  lib->report = std::move(opened->report);
  lib->presets_saved = PresetsSaved::of(s);
  lib->presets_hash = 0;
  s.media.clear_sources();
  s.media.attach_disk_cache(stores.folder / std::string(kThumbsFolder), disk_cache_bytes(s.cache_mb));
  lib->previews = s.media.preview_cache();
  s.availability = std::make_shared<SessionChecker>(s.media.availability());
  lib->saved_view = s.view_json();
  if (lock && lock->unprotected()) lib->warnings.emplace_back(kUnlockedWarning);
  if (stores.readable_by_others)
    lib->add_warning(Wording{std::string(kReadableFolderWarning), {catalog::path_text(stores.folder.native())}});
  // What the library's own log holds that its files lack is kept beside
  // them, and offered with the copies sessions kept.
  const OwnLogFinding own = keep_own_log(stores.folder, lib->journal, s.catalog, lib->report, s.hold_opening_writes);
  lib->writes_held = s.hold_opening_writes;
  lib->own_record_not_kept = own.not_kept;
  follow_copy_bases(stores.folder, lib->journal.snapshot_seq());
  KeptCopies copies = kept_copy_in(stores.folder, lib->journal.own_files());
  sweep_copy_bases(stores.folder);
  if (!copies.unreadable.empty()) lib->add_warning(unreadable_copies_notice(stores.folder, copies.unreadable));
  if (auto& kept = copies.offered) {
    lib->kept_copy = std::move(kept->name);
    lib->kept_copy_date = std::move(kept->date);
    lib->kept_others = std::move(kept->others);
    lib->at_offer = std::make_shared<const catalog::Catalog>(s.catalog);
    lib->at_offer_seq = lib->journal.seq();
    lib->kept_copy_from_own_log = own.copy && lib->kept_copy == own.copy;
    if (lib->kept_copy_from_own_log && own.incomplete) {
      lib->kept_copy_own_stopped = own.own_last;
      lib->kept_copy_own_elsewhere = own.elsewhere;
    }
  }
  const auto left_open = lock ? lock->left_behind() : std::nullopt;
  // What is missing is known from the library's own log alone (catalog.id
  // notes the log now and then, and may lag behind it).
  // A record that does not reach the end tells what it holds, never that
  // nothing is missing.
  // Nothing is missing only where the own record reaches as far as the
  // library's files said it went before the opening (an own copy put back
  // that stops short of it holds the library as it was, not as it is).
  const Missing missing = !own.told || judged.older    ? Missing::unknown
                          : own.incomplete && own.lacks ? Missing::partial
                          : own.incomplete              ? Missing::unknown
                          : own.lacks                   ? Missing::offered
                          : nothing_lost(own, judged) ? Missing::nothing
                                                        : Missing::unknown;
  for (auto& w : damage_warnings(lib->report, left_open, lib->kept_copy.has_value(), missing,
                                 own.older_snapshot || judged.older_snapshot, own.own_last, own.elsewhere)) {
    lib->load_warnings.push_back(w.text());
    lib->add_warning(std::move(w));
  }
  if (put_back) {
    auto w = put_back_notice(*put_back, lib->kept_copy.has_value(), missing);
    lib->load_warnings.push_back(w.text());
    lib->add_warning(std::move(w));
  }
  // The files said the library went further than what it opened with, and
  // nothing above says so (a snapshot and log older than catalog.id, put
  // back by another program): told from the numbers.
  const catalog::journal::LoadReport& found = lib->report;
  // (A copy offered from the own log that stops short of it tells only
  // what it holds.)
  const bool copy_tells = lib->kept_copy && !(lib->kept_copy_from_own_log && own.own_last < judged.reach);
  const bool told_elsewhere = judged.older || copy_tells || found.log_cut_from || found.damaged_log ||
                              (found.log_missing && (found.snapshot_seq > 0 || found.log_expected));
  if (!told_elsewhere && lib->journal.seq() < judged.reach) {
    Wording w{"The library's files said its changes went up to change {}, but its snapshot and change log hold them "
              "only up to change {}: another program put older files in their place (a restore or a sync), and the "
              "changes after change {} are not there. If you have newer copies of catalog.snap and catalog.log, quit "
              "without changing anything and put them back into the library folder.",
              {std::to_string(judged.reach), std::to_string(lib->journal.seq()), std::to_string(lib->journal.seq())}};
    lib->load_warnings.push_back(w.text());
    lib->add_warning(std::move(w));
  }
  if (judged.older) {
    Wording w{"The copy Kessimbra Veloro opened holds the library as it was at change {}, but the library's files said "
              "its changes went up to change {}: the {} changes after it were made with other settings (another "
              "computer or user account) and are not in it. If you have the library's catalog.snap from after them, "
              "quit without changing anything and put it back into the library folder.",
              {std::to_string(judged.own_last), std::to_string(judged.reach), std::to_string(judged.reach - judged.own_last)}};
    lib->load_warnings.push_back(w.text());
    lib->add_warning(std::move(w));
  }
  for (auto& w : load.warnings) lib->add_warning(std::move(w));
  lib->tell_own_record();
  lib->unreadable_files = std::move(load.unreadable);
  if (lib->kept_copy)
    base::log::warn(kStoreLog, "library: " + *lib->kept_copy + " holds the catalog of a session that stopped after the "
                                             "library's files were replaced; it is offered to the user");
  lib->settings_store = std::move(stores.settings_store);
  lib->lock = std::move(lock);
  lock.reset();
  lib->dropping = std::move(dropping);
  FolderLibrary* now = lib.get();
  // The library replaced lets go of its lock here and now (its folder may
  // be opened again right after), the rest of it on a thread of its own.
  if (FolderLibrary* replaced = folder_library(s)) replaced->lock.reset();
  if (s.library) now->dropping.push_back(drop_off_thread(std::exchange(s.library, std::move(lib))));
  else s.library = std::move(lib);
  // A move an earlier run left unfinished (killed after the library was
  // saved, before the originals were removed) is finished now.
  import::finish_recorded_moves(s);
  // A Lightroom import an earlier run could not finish is named.
  lightroom_job::name_unfinished_import(s);

  // (Forgotten at this session's opening already when a kept copy is
  // read back.)
  if (s.forget_local_days != 0 && !read) {
    // Photos the view, the selection, the edits in progress or the undo
    // and redo steps refer to stay.
    auto plan = cmd::browse::forget_local(s, /*dry_run=*/true, std::nullopt);
    if (auto* opened = folder_library(s)) {
      json::Object counts;
      counts.insert_or_assign("forgotten", static_cast<std::uint64_t>(plan.forget_ids.size()));
      counts.insert_or_assign("local", plan.local_count);
      counts.insert_or_assign("keptRecent", plan.kept_recent);
      counts.insert_or_assign("keptTouched", plan.kept_touched);
      counts.insert_or_assign("keptInUse", plan.kept_in_use);
      opened->forgot_local = json::Value(std::move(counts));
    }
    for (const auto& op : plan.ops()) {
      if (auto r = s.apply_system(op); !r) base::log::warn(kStoreLog, "forget Local records: " + r.error().message());
    }
    if (!plan.forget_ids.empty()) {
      base::log::info(kStoreLog, "forgot " + std::to_string(plan.forget_ids.size()) +
                                   " untouched Local record(s) of folders not browsed for " +
                                   std::to_string(s.forget_local_days) + " days");
    }
    if (!plan.forget_ids.empty()) {
      s.compact_soon();
    } else if (auto w = s.persist(); !w) {
      base::log::error(kStoreLog, "library: " + w.error().message());
    }
  }
  s.library_token = std::make_shared<const Token>();
  // Smart previews made with an older camera look are refreshed once, in
  // the background; the thread runs on its own.
  if (auto refresh = cmd::previews::refresh_stale_smart_previews(s)) refresh->detach();
  return {};
}

}  // namespace

bool FolderLibrary::folder_moved() const {
  if (!lock) return false;
  const auto now = lock->where_now();
  std::error_code ec;
  return now && !same_dir(*now, folder_) && fs::is_directory(*now, ec);
}

bool follow_moved_library(Session& s) {
  FolderLibrary* lib = folder_library(s);
  if (!lib || lib->work || lib->given_up || !lib->journal.replaced() || !lib->lock || !lib->lock->held()) return false;
  const auto now = lib->lock->where_now();
  std::error_code ec;
  if (!now || same_dir(*now, lib->folder()) || !fs::is_directory(*now, ec)) return false;
  const fs::path from = lib->folder(), to = *now;
  (void)lib->settle(s);
  (void)lib->take_session_copy(true);
  auto stores = LibraryStores::create(to);
  if (!stores) return false;
  // What was not written since the move is written at the new place, on
  // the library as its files hold it there; the view stays as it is.
  std::vector<catalog::Op> ops = std::move(s.queued_ops);
  s.queued_ops.clear();
  lib->own_kept_ops = 0;
  const std::string view = s.view_json();
  std::optional<catalog::lock::LibraryLock> lock = std::move(lib->lock);
  lib->lock.reset();
  lock->follow(to);
  if (auto opened = open_stores_with(s, std::move(*stores), false, lock); !opened) {
    base::log::error(kStoreLog, "library: can't follow the library folder " + from.string() + " to " + to.string() +
                                    ", where it was moved: " + opened.error().message());
    if (FolderLibrary* still = folder_library(s); still == lib && lock) {
      lock->follow(from);
      still->lock = std::move(lock);
    }
    s.queued_ops = std::move(ops);
    return false;
  }
  if (auto v = json::from_text<ViewFile>(view)) apply_view(s, *v);
  for (auto& op : ops) {
    if (auto r = s.apply_system(std::move(op)); !r)
      base::log::warn(kStoreLog, "library: a change made before the move was followed: " + r.error().message());
  }
  const auto written = s.persist();
  FolderLibrary* moved = folder_library(s);
  // The own log's record of those changes, offered by the opening, is in
  // the library's files now.
  if (written && moved && moved->kept_copy_from_own_log && moved->kept_others.empty()) s.keep_library_as_is();
  base::log::warn(kStoreLog, "library: the library folder " + from.string() + " was moved or renamed to " + to.string() +
                                 " while it was open; it is followed there (" + std::to_string(ops.size()) +
                                 " change(s) since written there)");
  if (moved)
    moved->add_warning(Wording{"The library folder {} was moved or renamed to {} while the library was open here. "
                               "Kessimbra Veloro followed it there: every change is written in the folder at its new "
                               "place.",
                               {catalog::path_text(from.native()), catalog::path_text(to.native())}});
  return true;
}

void write_copy_base(const fs::path& folder, const std::string& copy, const catalog::journal::OwnFiles& files) {
  CopyBase base;
  base.seq = base.at = files.seq;
  base.snapshot = files.snapshot;
  base.snapshot_bytes = files.snapshot_bytes;
  base.log_bytes = files.log_bytes;
  base.log_crc = files.log_crc;
  write_base(folder, copy_base_name(copy), base);
}

namespace {

// BaseFile: a ".base" file in a library folder (copy_base_name), by its
// name and that of the kept copy it is the base of.
struct BaseFile {
  std::string name, copy;
};
std::vector<BaseFile> base_files_in(const fs::path& folder) {
  std::vector<BaseFile> out;
  const std::string prefix = "catalog.base.";
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || name.ends_with(".tmp")) continue;
    out.push_back(BaseFile{name, std::string(catalog::journal::kSnapFile) + "." + name.substr(prefix.size())});
  }
  return out;
}

// copy_bases_in: the kept copies in `folder` that have a ".base" file.
std::vector<std::string> copy_bases_in(const fs::path& folder) {
  std::vector<std::string> copies;
  for (auto& b : base_files_in(folder)) {
    std::error_code there;
    if (fs::is_regular_file(folder / b.copy, there)) copies.push_back(std::move(b.copy));
  }
  return copies;
}

}  // namespace

void sweep_copy_bases(const fs::path& folder) {
  const catalog::store::FsStore store(folder);
  for (const auto& b : base_files_in(folder)) {
    std::error_code ec;
    // Only a base file the program wrote: another program's file at such a
    // name stays.
    if (fs::exists(fs::symlink_status(folder / b.copy, ec)) || !read_copy_base(store, b.copy)) continue;
    fs::remove(folder / b.name, ec);
    if (!ec) base::log::info(kStoreLog, "library: " + b.name + " removed: the copy it was the base of is gone");
  }
}

void carry_copy_bases(const fs::path& folder, const catalog::Catalog& now, std::uint64_t snapshot_seq) {
  follow_copy_bases(folder, snapshot_seq);
  const catalog::store::FsStore store(folder);
  for (const std::string& copy : copy_bases_in(folder)) {
    auto base = read_copy_base(store, copy);
    if (!base) continue;
    // Only while the files still go back to the base: otherwise what the
    // library changed since is no longer known (nor was it carried).
    const auto at = catalog_at_base(folder, *base, nullptr, 0);
    if (!at) continue;
    const auto then = library_at_copy_base(*base, at, nullptr);
    const auto& t = then->data();
    const auto& n = now.data();
    changed_between(t.photos, n.photos, base->before.photos, base->added.photos);
    changed_between(t.albums, n.albums, base->before.albums, base->added.albums);
    changed_between(t.stacks, n.stacks, base->before.stacks, base->added.stacks);
    changed_between(t.label_names, n.label_names, base->before.label_names, base->added.label_names);
    changed_between(t.browsed, n.browsed, base->before.browsed, base->added.browsed);
    changed_between(t.keyword_list, n.keyword_list, base->before.keyword_list, base->added.keyword_list);
    changed_between(t.folder_records, n.folder_records, base->before.folder_records, base->added.folder_records);
    base->carried = true;
    write_base(folder, copy_base_name(copy), *base);
  }
}

void follow_copy_bases(const fs::path& folder, std::uint64_t snapshot_seq) {
  const catalog::store::FsStore store(folder);
  for (const std::string& copy : copy_bases_in(folder)) {
    auto base = read_copy_base(store, copy);
    if (!base || !base->carried || base_log(folder, *base)) continue;  // not carried, or no snapshot since
    std::error_code ec;
    const auto snapshot_bytes = fs::file_size(folder / catalog::journal::kSnapFile, ec);
    auto log = store.read(catalog::journal::kLogFile);
    if (ec || !log || copy_seq(store, std::string(catalog::journal::kSnapFile)) != snapshot_seq) continue;
    const std::string_view text = *log ? std::string_view(**log) : std::string_view();
    const auto [bytes, seq] = log_reach(text, snapshot_seq, snapshot_seq);
    if (seq != snapshot_seq) continue;
    base->snapshot = snapshot_seq;
    base->snapshot_bytes = snapshot_bytes;
    base->log_bytes = bytes;
    base->log_crc = catalog::journal::crc32(text.substr(0, bytes));
    base->at = snapshot_seq;
    base->carried = false;
    write_base(folder, copy_base_name(copy), *base);
    base::log::info(kStoreLog, "library: " + copy_base_name(copy) + " carried on to the snapshot of change " +
                                   std::to_string(snapshot_seq));
  }
}

}  // namespace library

// ---- session

void library::PendingOpen::give_back(Session& session) {
  if (FolderLibrary* still = folder_library(session); lock_from && still && still == lock_from && lock)
    still->lock = std::move(lock);
  lock_from = nullptr;
}

std::expected<const catalog::journal::LoadReport*, EngineError> Session::open_library(const std::filesystem::path& path,
                                                                                      bool seed_demo,
                                                                                      library::Consent consent) {
  auto pending = start_open_library(path, seed_demo, consent, /*background=*/false);
  if (!pending) return std::unexpected(std::move(pending.error()));
  return finish_open_library(std::move(*pending));
}

std::expected<library::PendingOpen, EngineError> Session::start_open_library(const std::filesystem::path& path,
                                                                             bool seed_demo, library::Consent consent,
                                                                             bool background) {
  if (auto foreign = lightroom_folder::lightroom_catalog_at(path)) {
    return std::unexpected(EngineError(errors::ForeignCatalog{
        foreign->catalog ? std::optional<std::string>(foreign->catalog->string()) : std::nullopt, path.string()}));
  }
  auto folder = library::resolve_dir(path);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // Nothing is read or made through another user's link in a folder others
  // can write.
  if (auto link = library::link_refusal(*folder)) return std::unexpected(std::move(*link));
  // A FIFO or a device in one of its files' places would keep the opening
  // (and the look at the files before it) waiting for ever, or reading
  // without end.
  if (auto special = library::special_file_refusal(*folder)) return std::unexpected(std::move(*special));
  // What the folder holds decides (a folder known for a library's is never
  // made a new library unasked); the opening takes the verdict again once
  // the folder is locked, and carries it out.
  if (const auto judged = library::judge(library::survey(*folder, known_libraries), consent);
      judged.verdict == library::Verdict::ask)
    return std::unexpected(EngineError::failed(judged.asked));
  auto stores = library::LibraryStores::create(*folder);
  if (!stores) return std::unexpected(std::move(stores.error()));
  stores->known = known_libraries;
  stores->consent = consent;
  // A library lives by writing to its folder.
  if (auto refused = library::refuses_writes(*folder)) return std::unexpected(library::refusal_error(*refused));

  library::PendingOpen pending;
  pending.seed_demo = seed_demo;
  library::FolderLibrary* current = library::folder_library(*this);
  if (current && current->lock && current->lock->held() && library::same_dir(*folder, current->folder())) {
    pending.lock = std::move(current->lock);
    current->lock.reset();
    pending.lock_from = current;
  } else {
    auto taken = catalog::lock::LibraryLock::acquire(*folder, library::program_name());
    if (!taken) return std::unexpected(EngineError::message_text(taken.error().message()));
    pending.lock.emplace(std::move(*taken));
  }
  // The library's files are read on a thread of their own while a window
  // goes on (its first view's order made there too), else here.
  auto read = [stores = std::move(*stores), seed_demo]() mutable {
    library::LibraryRead r = library::read_library(stores, seed_demo);
    if (r.opened) (void)r.opened->catalog.query(catalog::query::Filter{}, catalog::query::Sort{});
    return std::pair<library::LibraryStores, library::LibraryRead>(std::move(stores), std::move(r));
  };
  if (background) {
    try {
      pending.read = std::async(std::launch::async, [read = std::move(read)]() mutable {
        ::pthread_setname_np(::pthread_self(), "zv-library-open");
        return read();
      });
      return pending;
    } catch (const std::system_error& e) {
      base::log::warn("engine::library", std::string("library: no thread to read the library on (") + e.what() +
                                             "); it is read now");
      pending.give_back(*this);
      return start_open_library(path, seed_demo, consent, false);
    }
  }
  pending.read_now.emplace(read());
  return pending;
}

std::expected<const catalog::journal::LoadReport*, EngineError> Session::finish_open_library(
    library::PendingOpen pending) {
  auto [stores, read] = pending.read_now ? std::move(*pending.read_now) : pending.read.get();
  pending.read_now.reset();
  if (auto r = library::open_stores_with(*this, std::move(stores), pending.seed_demo, pending.lock, std::nullopt,
                                         std::move(read));
      !r) {
    pending.give_back(*this);
    return std::unexpected(std::move(r.error()));
  }
  pending.lock_from = nullptr;
  return loaded_report();
}

std::expected<void, EngineError> Session::open_stores(library::LibraryStores stores, bool seed_demo,
                                                      std::optional<catalog::lock::LibraryLock> lock) {
  return library::open_stores_with(*this, std::move(stores), seed_demo, lock);
}

std::expected<const catalog::journal::LoadReport*, EngineError> Session::loaded_report() const {
  if (const auto* lib = library::folder_library(*this)) return &lib->report;
  return std::unexpected(EngineError::failed("library closed while opening"));
}

std::vector<library::Wording> Session::take_library_wordings() {
  auto* lib = library::folder_library(*this);
  if (!lib) return {};
  std::vector<library::Wording> out;
  for (std::size_t i = lib->warnings_taken; i < lib->warnings.size(); ++i) {
    const std::string& text = lib->warnings[i];
    if (auto w = lib->wordings.find(text); w != lib->wordings.end()) {
      out.push_back(w->second);
    } else {
      out.push_back(library::Wording{text, {}});
    }
  }
  lib->warnings_taken = lib->warnings.size();
  return out;
}

std::vector<std::string> Session::take_library_warnings(const std::function<std::string(std::string_view)>& translate) {
  std::vector<std::string> out;
  for (const library::Wording& w : take_library_wordings()) out.push_back(translate ? w.in(translate) : w.text());
  return out;
}

std::optional<std::string> Session::kept_session_copy() const {
  const auto* lib = library::folder_library(*this);
  if (!lib) return std::nullopt;
  return lib->kept_copy;
}

}  // namespace engine

namespace engine::library {

// KeptCopyRead: what the opening of a kept copy found on its thread: why
// the copy could not be read (it is not offered again then), how far the
// work got (`phase`: 0 reading the copy, 1 merging, 2 writing the library,
// 3 reading it back), the values the merge kept over the copy, and the
// library read back once written.
struct KeptCopyRead {
  std::string name;
  std::vector<std::string> others;
  // merged: those of `others` that were read and merged (only these go
  // with the copy; one that can't be read stays for whoever can).
  std::vector<std::string> merged;
  std::optional<std::string> unreadable;
  std::atomic<int> phase{0};
  std::pair<std::size_t, std::size_t> merge{0, 0};
  std::size_t later = 0;
  std::optional<std::expected<catalog::journal::Opened, catalog::CatalogError>> reopened;
};

namespace {

// make_kept_copy: the kept copy `read->name` in `folder` with what changed
// since the library opened beside the offer (`at_offer`, at `at_offer_seq`)
// in `now` taken over it, and the other sessions' copies merged under it;
// the catalog the library becomes and the operations past `seq` it holds
// (`queued` of them in `now` never logged). Run on the work's thread.
std::expected<catalog::journal::TakeOverMade, catalog::CatalogError> make_kept_copy(
    const fs::path& folder, const std::shared_ptr<KeptCopyRead>& read,
    const std::shared_ptr<const catalog::Catalog>& at_offer, std::uint64_t at_offer_seq, const catalog::Catalog& now,
    std::uint64_t seq, std::size_t queued) {
  const std::string& name = read->name;
  auto text = catalog::store::FsStore(folder).read_text(name);
  std::optional<catalog::Catalog> copy;
  std::uint64_t copy_seq = 0;
  std::string why;
  if (!text) {
    why = text.error().message();
  } else if (!*text) {
    why = "it is gone";
  } else if (auto snap = catalog::journal::read_snap_file((*text)->view()); !snap) {
    why = snap.error().message();
  } else {
    copy_seq = snap->seq;
    read->phase = 1;
    if (at_offer) {
      // What the library logged after the files a copy was written beside
      // (another session's changes) is newer than the copy too: taken over
      // it first, when the library's files still go back to them.
      std::size_t own = 0;
      std::size_t later = 0;
      auto since_base = [&](const std::string& copy_name, catalog::CatalogData data) {
        const auto base = read_copy_base(catalog::store::FsStore(folder), copy_name);
        auto at = base ? library_at_copy_base(*base, catalog_at_base(folder, *base, at_offer, at_offer_seq), at_offer)
                       : nullptr;
        if (!at || at == at_offer) return std::pair{std::move(data), false};
        Merged m = merge_kept(*at, *at_offer, std::move(data));
        later += m.since;
        own = m.from_copy;
        return std::pair{std::move(m.data), true};
      };
      auto [theirs, based] = since_base(name, std::move(snap->catalog));
      Merged merged = merge_kept(*at_offer, now, std::move(theirs));
      read->merge = {based ? own : merged.from_copy, merged.since};
      if (merged.over_copy > 0 || merged.renumbered > 0)
        base::log::info(kStoreLog, "library: " + name + ": " + std::to_string(merged.over_copy) +
                                       " value(s) the copy changed were changed here since, to the newer value; " +
                                       std::to_string(merged.renumbered) +
                                       " record(s) the copy made numbered anew beside those made here");
      copy.emplace(std::move(merged.data));
      // Other sessions' copies fill in what no newer one changed: the
      // newest value of each is kept.
      for (const std::string& other : read->others) {
        auto more = catalog::store::FsStore(folder).read_text(other);
        if (!more || !*more) {
          base::log::warn(kStoreLog, "library: " + other + " is left as it is: it can't be read");
          continue;
        }
        auto older = catalog::journal::read_snap_file((*more)->view());
        if (!older) {
          base::log::warn(kStoreLog, "library: " + other + " is left as it is: " + older.error().message());
          continue;
        }
        copy_seq = std::max(copy_seq, older->seq);
        read->merged.push_back(other);
        Merged also = merge_kept(*at_offer, *copy, since_base(other, std::move(older->catalog)).first);
        read->merge.first += also.from_copy;
        copy.emplace(std::move(also.data));
      }
      read->later = later;
    } else {
      copy.emplace(std::move(snap->catalog));
    }
    for (const auto& fix : copy->repair()) base::log::warn(kStoreLog, name + ": " + fix);
  }
  if (!copy) {
    read->unreadable = why;
    return std::unexpected(catalog::CatalogError::invalid("the kept copy " + name + " can't be read: " + why));
  }
  read->phase = 2;
  // Numbered on from the larger of the two (the library's numbers never go
  // back), and past what came since.
  const std::uint64_t unlogged = (copy_seq > seq ? copy_seq - seq : 0) + queued;
  return catalog::journal::TakeOverMade{std::move(*copy), unlogged};
}

}  // namespace
}  // namespace engine::library

namespace engine {

std::expected<void, EngineError> Session::start_open_kept_copy() {
  auto* lib = library::folder_library(*this);
  if (!lib || !lib->kept_copy) return std::unexpected(EngineError::failed("there is no kept copy of the library"));
  if (lib->work) return std::unexpected(EngineError::failed("the library is being written already"));
  // What changed since the library opened beside the offer (edits made
  // while it showed, over the channel or with keys) is newer than the
  // copy: it is written now, and kept over the copy.
  (void)lib->settle(*this);
  if (auto w = persist(); !w) base::log::warn(library::kStoreLog, "library: " + w.error().message());
  (void)lib->settle(*this);
  auto read = std::make_shared<library::KeptCopyRead>();
  read->name = *lib->kept_copy;
  read->others = lib->kept_others;
  const std::filesystem::path folder = lib->folder();
  const std::size_t queued = queued_ops.size();
  auto make = [folder, read, at_offer = lib->at_offer, at_offer_seq = lib->at_offer_seq,
               lent = std::make_shared<catalog::Catalog::Lent>(catalog.lend()), seq = lib->journal.seq(), queued] {
    const catalog::Catalog now(lent->take());
    return library::make_kept_copy(folder, read, at_offer, at_offer_seq, now, seq, queued);
  };
  // Once written, the copies go, and the library is read back there as an
  // opening reads it (the first view's order made too).
  auto after = [folder, read](catalog::journal::TakeOverDone&) {
    library::remove_copy(folder, read->name);
    for (const std::string& other : read->merged) library::remove_copy(folder, other);
    read->phase = 3;
    read->reopened = catalog::journal::Journal::open(std::make_unique<catalog::store::FsStore>(folder), {}, false);
    if (*read->reopened) (void)(*read->reopened)->catalog.query(catalog::query::Filter{}, catalog::query::Sort{});
  };
  if (auto started = lib->journal.start_take_over(std::move(make), /*keep_all=*/true, std::move(after)); !started)
    return std::unexpected(EngineError(std::move(started.error())));
  lib->work = library::LibraryWork{library::LibraryWork::Kind::open_kept_copy, queued, std::move(read), std::nullopt, nullptr};
  return {};
}

std::expected<void, EngineError> Session::open_kept_copy() {
  if (auto started = start_open_kept_copy(); !started) return started;
  auto done = take_library_work(/*wait=*/true);
  if (!done) return std::unexpected(EngineError::failed("the kept copy was not opened"));
  if (!*done) return std::unexpected(std::move(done->error()));
  return {};
}

std::optional<Session::LibraryWorkState> Session::library_work() const {
  const auto* lib = library::folder_library(*this);
  if (!lib || !lib->work) return std::nullopt;
  const double written = lib->journal.take_over_written();
  if (lib->work->kind == library::LibraryWork::Kind::save_as_is) return LibraryWorkState{false, written};
  // Reading and merging the copy, writing the library, reading it back.
  const int phase = lib->work->read->phase.load();
  const double done = phase == 0 ? 0.0 : phase == 1 ? 0.2 : phase == 2 ? 0.3 + 0.5 * written : 0.85;
  return LibraryWorkState{true, done};
}

std::optional<std::expected<std::vector<std::string>, EngineError>> Session::take_library_work(bool wait) {
  auto* lib = library::folder_library(*this);
  if (!lib || !lib->work) return std::nullopt;
  // A copy of the session's catalog being written is taken in too.
  if (!wait && (!lib->journal.take_over_ended() || !lib->take_session_copy(false))) return std::nullopt;
  (void)lib->take_session_copy(true);
  const library::LibraryWork work = std::move(*lib->work);
  lib->work.reset();
  auto kept = lib->journal.finish_take_over();
  using Answer = std::expected<std::vector<std::string>, EngineError>;
  std::string names;
  if (kept)
    for (const auto& k : *kept) names += (names.empty() ? "" : ", ") + k;
  if (work.kind == library::LibraryWork::Kind::save_as_is) {
    if (!kept) return Answer(std::unexpected(EngineError(std::move(kept.error()))));
    // The changes made meanwhile wait in the queue, after those the
    // snapshot holds; they are written next.
    queued_ops.erase(queued_ops.begin(),
                     queued_ops.begin() + static_cast<std::ptrdiff_t>(std::min(work.queued, queued_ops.size())));
    lib->own_kept_ops = 0;
    lib->write_error.reset();
    lib->retry_at.reset();
    // The library holds it all now: the session's own copy goes (removed
    // on the work's thread already, unless it was being written then:
    // removed on a thread of its own now).
    if (lib->session_copy) {
      if (lib->session_copy != work.copy_removed) {
        try {
          lib->dropping.emplace_back([folder = lib->folder(), copy = *lib->session_copy] {
            library::remove_copy(folder, copy);
          });
        } catch (const std::system_error&) {
          library::remove_copy(lib->folder(), *lib->session_copy);
        }
      }
      lib->session_copy.reset();
    }
    base::log::info("engine::library", "library: saved as it is now, with " + std::to_string(work.queued) +
                                           " change(s) that were kept in memory" +
                                           (names.empty() ? std::string() : "; the other files kept as " + names));
    // What the other log held that the library lacks, kept beside it on
    // the work's thread, is offered.
    if (work.others && *work.others) lib->offer_others_changes(std::move(**work.others));
    return Answer(std::move(*kept));
  }
  const library::KeptCopyRead& read = *work.read;
  if (!kept) {
    // Not offered again; the file stays for whoever can read it. Another
    // session's copy, if one was kept, is offered in its place.
    if (read.unreadable) {
      lib->kept_copy.reset();
      lib->kept_copy_date.clear();
      lib->kept_copy_from_own_log = false;
      lib->kept_copy_own_stopped.reset();
      lib->kept_copy_own_elsewhere = false;
      lib->kept_copy_from_other.reset();
      if (!lib->kept_others.empty()) {
        lib->kept_copy = lib->kept_others.front();
        lib->kept_others.erase(lib->kept_others.begin());
        lib->kept_copy_date = library::kept_copy_date_of(lib->folder() / *lib->kept_copy);
        base::log::warn(library::kStoreLog, "library: " + read.name + " can't be read; " + *lib->kept_copy +
                                                " is offered in its place");
      }
      return Answer(std::unexpected(
          EngineError::failed("the kept copy " + read.name + " can't be read: " + *read.unreadable)));
    }
    return Answer(std::unexpected(EngineError(std::move(kept.error()))));
  }
  base::log::info(library::kStoreLog, "library: made the library " + read.name + " again" +
                                          (names.empty() ? std::string() : "; the files it replaces kept as " + names));
  const auto merge = read.merge;
  const std::size_t later = read.later;
  if (merge.second > 0)
    base::log::info(library::kStoreLog, "library: " + std::to_string(merge.first) + " photo(s) as the copy has them, " +
                                            std::to_string(merge.second) +
                                            " value(s) changed since the library opened kept over it");
  if (later > 0)
    base::log::info(library::kStoreLog, "library: " + std::to_string(later) +
                                            " value(s) the library changed after the copy was made kept over it");
  // What was queued meanwhile (after the copy took the catalog) goes on
  // the library as it opens again.
  std::vector<catalog::Op> since(queued_ops.begin() + static_cast<std::ptrdiff_t>(std::min(work.queued, queued_ops.size())),
                                 queued_ops.end());
  queued_ops.clear();
  lib->own_kept_ops = 0;
  // The library read back on the work's thread is opened here, its lock
  // carried over.
  const std::filesystem::path folder = lib->folder();
  auto reopened = [&]() -> std::expected<void, EngineError> {
    if (!read.reopened || !*read.reopened) {
      if (auto again = open_library(folder, false); !again) return std::unexpected(std::move(again.error()));
      return {};
    }
    auto stores = library::LibraryStores::create(folder);
    if (!stores) return std::unexpected(std::move(stores.error()));
    std::optional<catalog::lock::LibraryLock> lock;
    if (lib->lock && lib->lock->held()) {
      lock = std::move(lib->lock);
      lib->lock.reset();
    }
    auto r = library::open_stores_with(*this, std::move(*stores), false, lock, std::move(**work.read->reopened));
    if (!r) {
      if (auto* still = library::folder_library(*this); still == lib && lock) still->lock = std::move(lock);
      return r;
    }
    return {};
  }();
  if (!reopened) return Answer(std::unexpected(std::move(reopened.error())));
  for (const auto& op : since) {
    if (auto r = apply_system(op); !r) base::log::warn(library::kStoreLog, "library: a change made meanwhile: " + r.error().message());
  }
  if (auto* now = library::folder_library(*this)) {
    now->kept_copy_merge = merge;
    now->kept_copy_later = later;
  }
  return Answer(std::vector<std::string>{});
}

bool Session::closing_waits_for_own_copy() const {
  const auto* lib = library::folder_library(*this);
  return lib && !lib->work && !lib->journal.replaced() &&
         (lib->journal.own_copy_writing() || lib->journal.own_copy_due()) && queued_ops.empty() && !interaction &&
         lib->in_flight.empty() && lib->journal.holds_every_change(0);
}

void Session::give_up_own_copy() {
  if (auto* lib = library::folder_library(*this)) lib->journal.stop_own_copy();
}

void Session::keep_library_as_is() {
  auto* lib = library::folder_library(*this);
  if (!lib || !lib->kept_copy) return;
  library::remove_copy(lib->folder(), *lib->kept_copy);
  for (const std::string& other : lib->kept_others) library::remove_copy(lib->folder(), other);
  base::log::info(library::kStoreLog, "library: kept as it is; " + *lib->kept_copy + " removed");
  lib->kept_copy.reset();
  lib->kept_others.clear();
}

std::expected<void, EngineError> Session::close_library() {
  auto closed = close_catalog();
  // The face boxes the user removed, when they could not be written yet:
  // a close that cannot write them says so, as one that cannot write the
  // catalog's changes does.
  if (auto r = faces.save_removed(true); !r && closed)
    return std::unexpected(EngineError::not_saved("removed faces: " + r.error().message()));
  return closed;
}

namespace library {

std::expected<void, catalog::CatalogError> closing_writes(FolderLibrary& lib, const catalog::Catalog& catalog,
                                                          std::uint64_t n) {
  // Kept copies beside the library keep what it changed after them, which
  // the closing snapshot takes out of the log.
  if (!lib.journal.replaced()) {
    // The snapshot's copy beside the own log still being written (an
    // opening's), or still to be written: a closing snapshot writes one of
    // its own, so it is given up then; a closing that writes nothing
    // writes it and waits for it, so that the copy stands however short
    // the sessions are (the window says so while it waits:
    // closing_waits_for_own_copy).
    if (!lib.journal.holds_every_change(n)) lib.journal.stop_own_copy();
    else lib.journal.write_own_copy(catalog);
    if (auto w = lib.journal.wait(); !w)
      base::log::warn(kStoreLog, "library: background snapshot failed: " + w.error().message());
    else
      follow_copy_bases(lib.folder(), lib.journal.snapshot_seq());
    carry_copy_bases(lib.folder(), catalog, lib.journal.snapshot_seq());
  }
  // Nothing changed since the snapshot on disk, or what changed is in the
  // log after it (and the own log), each change written once: a closing
  // snapshot would write the whole catalog again. The compaction folds the
  // log into a snapshot once it reaches its thresholds, as always.
  auto snap = lib.journal.holds_every_change(n) ? std::expected<void, catalog::CatalogError>()
                                                : lib.journal.snapshot_with_unlogged(catalog, n);
  if (snap) follow_copy_bases(lib.folder(), lib.journal.snapshot_seq());
  return snap;
}

}  // namespace library

void Session::save_faces_for_close() {
  // What the face scan found since its last save (it saves at most every
  // three seconds) is kept too: the photos searched are not searched again.
  if (auto r = faces.index.save(); !r) base::log::warn("engine::faces", "could not save the face embeddings: " + r.error().message());
  // (The list of the detector in use once the catalog holds its photos'
  // faces: below, when not now.)
  if (auto r = faces.save_searched(catalog_written()); !r) {
    base::log::warn("engine::faces", "could not save the list of searched photos: " + r.error().message());
  }
  if (auto r = faces.unreadable.save(); !r)
    base::log::warn("engine::faces", "could not save the list of unreadable photos: " + r.error().message());
}

std::expected<library::PendingClose, EngineError> Session::start_close_library() {
  if (finish_sidecar_writes && library) finish_sidecar_writes(*this);
  auto* lib = library::folder_library(*this);
  // What the window's thread can't leave to another (the library being
  // written, files another program replaced): closed here, as always.
  auto here = [&]() -> std::expected<library::PendingClose, EngineError> {
    if (auto r = close_library(); !r) return std::unexpected(std::move(r.error()));
    return library::PendingClose{};
  };
  if (!lib || lib->work || lib->journal.replaced()) return here();
  save_faces_for_close();
  if (auto r = faces.save_removed(true); !r) return std::unexpected(EngineError::not_saved("removed faces: " + r.error().message()));
  if (interaction) (void)end_interaction();
  (void)lib->settle(*this);
  // The queued changes are written here (a failure closes here, where the
  // closing snapshot takes them in or the switch is refused).
  if (auto w = persist(); !w || !queued_ops.empty() || lib->journal.appending() || !lib->in_flight.empty()) return here();
  save_view();
  // The list of the detector in use, now that the library's log holds its
  // photos' faces.
  if (auto r = faces.scanned.save(); !r)
    base::log::warn("engine::faces", "could not save the list of searched photos: " + r.error().message());
  // The rest (the own copy finished, the background snapshot waited for,
  // the closing snapshot) on a thread of its own with the library and a
  // copy of its catalog; the lock goes with the library at its end.
  auto lent = std::make_shared<catalog::Catalog::Lent>(catalog.lend());
  std::shared_ptr<library::Library> taken(library.release());
  // Its jobs take nothing more in (their results would reach no library),
  // and the per-library face work stops, as at the opening of another.
  library_token = std::make_shared<const library::Token>();
  library_gen = LIBRARY_GEN.fetch_add(1);
  faces.library_changed();
  library::forget_library_view(*this);
  library::PendingClose out;
  out.folder = taken->folder();
  auto closing = [taken = std::move(taken), lent]() mutable -> std::optional<std::string> {
    ::pthread_setname_np(::pthread_self(), "zv-library-close");
    std::optional<std::string> failed;
    {
      const catalog::Catalog cat(lent->take());
      lent.reset();
      auto* f = dynamic_cast<library::FolderLibrary*>(taken.get());
      if (auto w = library::closing_writes(*f, cat, 0); !w) failed = w.error().message();
    }
    taken.reset();
    return failed;
  };
  try {
    out.done = std::async(std::launch::async, std::move(closing));
  } catch (const std::system_error& e) {
    base::log::warn(library::kStoreLog, std::string("library: no thread to close the library on (") + e.what() +
                                            "); it is closed now");
    if (auto failed = closing()) out.failed = std::move(failed);
  }
  return out;
}

std::expected<void, EngineError> Session::close_catalog() {
  if (finish_sidecar_writes && library) finish_sidecar_writes(*this);
  if (!library) return {};
  // Saving the library as it is now, or opening a kept copy: done first.
  if (const auto* busy = library::folder_library(*this); busy && busy->work) {
    if (auto done = take_library_work(/*wait=*/true); done && !*done)
      base::log::error("engine::library", "library: " + done->error().message());
  }
  save_faces_for_close();
  // Closed already and nothing changed since (quitting asks the closing
  // snapshot first, the shut-down once more): nothing more to write.
  if (auto* closed = library::folder_library(*this); closed && closed->closed_at && !interaction &&
                                                      queued_ops.empty() && !closed->journal.pending() &&
                                                      !closed->journal.appending() && closed->in_flight.empty() &&
                                                      *closed->closed_at == closed->journal.seq()) {
    save_view();
    return {};
  }
  if (interaction) (void)end_interaction();
  // A record being written is waited for; when it failed, its changes are
  // queued again for the closing snapshot.
  if (auto* writing = library::folder_library(*this)) (void)writing->settle(*this);
  auto persisted = persist();
  save_view();
  auto* lib = library::folder_library(*this);
  if (!lib) {
    library::forget_library_view(*this);
    if (!persisted) return persisted;
    library_token = std::make_shared<const library::Token>();
    return {};
  }
  const std::uint64_t n = persisted ? 0 : queued_ops.size();
  const std::uint64_t seq = lib->journal.seq();
  auto snap = library::closing_writes(*lib, catalog, n);
  // The closing snapshot stands even when the log it covers could not be
  // emptied (the next opening skips what the log repeats), but the write
  // did not finish and the storage error is the answer.
  const bool written = snap || lib->journal.trim_failed();
  if (!snap && written) {
    base::log::error("engine::library", "library: the closing snapshot was written, but " + snap.error().message() +
                                            " (the log could not be emptied; nothing is lost)");
  }
  if (n > 0 && lib->journal.seq() == seq + n) {
    base::log::info("engine::library", "library: " + std::to_string(n) + " queued change(s) saved in the closing snapshot");
    queued_ops.clear();
    lib->write_error.reset();
    lib->retry_at.reset();
  }
  // A close that did not write leaves the session working on the library
  // as it was (quitting asks, and may be cancelled).
  if (written) {
    library_token = std::make_shared<const library::Token>();
    library::forget_library_view(*this);
  }
  if (snap) {
    lib->closed_at = lib->journal.seq();
    if (auto r = faces.scanned.save(); !r)
      base::log::warn("engine::faces", "could not save the list of searched photos: " + r.error().message());
    return {};
  }
  // Files another program replaced, found only by the close (a logout or
  // a signal right after the touch): the session's catalog is kept beside
  // them, and offered at the next start.
  if (const auto& replaced = lib->journal.replaced()) {
    if (!lib->write_error) lib->write_error = *replaced + " while the library was open";
    lib->finish_session_copy(*this);
  }
  lib->note_write_failure();
  if (written) return std::unexpected(EngineError(std::move(snap.error())));
  if (!persisted && persisted.error().kind() == EngineError::Kind::NotSaved && lib->journal.seq() == seq) {
    const auto* ns = persisted.error().get_if<errors::NotSaved>();
    return std::unexpected(EngineError::not_saved(ns->text + "; snapshot: " + snap.error().message()));
  }
  return std::unexpected(EngineError(std::move(snap.error())));
}

}  // namespace engine
