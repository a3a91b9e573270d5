#include "engine/store/lacking.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <set>

#include "base/log.hpp"
#include "catalog/json_forms.hpp"
#include "catalog/safe_file.hpp"
#include "catalog/store.hpp"
#include "engine/store/library_folder.hpp"
#include "engine/store/store.hpp"
#include "json/record.hpp"
#include "json/value.hpp"

namespace engine::library {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLackLog = "engine::library";

std::mutex& folder_mutex() {
  static std::mutex m;
  return m;
}
std::optional<fs::path>& folder_slot() {
  static std::optional<fs::path> folder;
  return folder;
}
std::atomic<bool> g_own_logs_missing{false};

// replayed: the catalog of the snapshot text `snap` with the records of
// `log` that follow it applied (replay_log).
std::optional<catalog::Catalog> replayed(std::string_view snap, std::string_view log, std::string_view library) {
  auto file = catalog::journal::read_snap_file(snap);
  if (!file) return std::nullopt;
  catalog::Catalog at(std::move(file->catalog));
  (void)at.repair();
  std::uint64_t seq = file->seq;
  replay_log(at, seq, log, library);
  return at;
}

// mtime_of: when the file was last written, if it can be told.
std::optional<fs::file_time_type> mtime_of(const fs::path& file) {
  std::error_code ec;
  const auto t = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  return t;
}

// held_by_a_copy: a session's copy in `folder` written after `since` that
// holds changes up to `last` or more (it holds what the own log holds).
bool held_by_a_copy(const fs::path& folder, std::uint64_t last, fs::file_time_type since) {
  const std::string prefix = std::string(catalog::journal::kSnapFile) + ".unsaved-";
  const catalog::store::FsStore store(folder);
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || name.ends_with(".old") || name.ends_with(".tmp")) continue;
    const auto seq = copy_seq(store, name);
    const auto written = mtime_of(it->path());
    if (seq && *seq >= last && written && *written >= since) return true;
  }
  return false;
}

}  // namespace

namespace {

// first_free_name: free_aside_name, each name also free as a kept copy's
// base file (copy_base_name) when `with_base_file`.
std::optional<std::string> first_free_name(const fs::path& folder, const std::string& base, bool with_base_file) {
  auto taken = [&](const std::string& name) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(folder / name, ec))) return true;
    return with_base_file && fs::exists(fs::symlink_status(folder / copy_base_name(name), ec));
  };
  if (!taken(base)) return base;
  for (int k = 2; k <= 1000; ++k) {
    std::string name = base + "." + std::to_string(k);
    if (!taken(name)) return name;
  }
  // Every numbered name is taken: one with the time.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char stamp[32] = {};
  if (::localtime_r(&now, &local) && std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local) > 0) {
    std::string name = base + "." + stamp;
    if (!taken(name)) return name;
  }
  base::log::error(kLackLog, "library: no free name to keep " + base + " aside: " + base + ", " + base + ".2 to " + base +
                                 ".1000 and the name with the time are all taken in " + folder.string());
  return std::nullopt;
}

}  // namespace

std::optional<std::string> free_aside_name(const fs::path& folder, const std::string& base) {
  return first_free_name(folder, base, false);
}

std::optional<std::string> free_copy_name(const fs::path& folder, std::uint64_t seq) {
  return first_free_name(folder, std::string(catalog::journal::kSnapFile) + ".unsaved-" + std::to_string(seq), true);
}

std::optional<std::string> retire_copy(const fs::path& folder, const std::string& name) {
  // "….old", else "….k.old": never over a file there (another program's,
  // or a copy retired before under that name).
  for (int k = 1; k <= 1000; ++k) {
    const std::string old = name + (k == 1 ? "" : "." + std::to_string(k)) + ".old";
    if (::renameat2(AT_FDCWD, (folder / name).c_str(), AT_FDCWD, (folder / old).c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) continue;
      // A file system that can't rename so: the name was free a moment ago.
      std::error_code ec;
      if ((errno != EINVAL && errno != ENOSYS) || fs::exists(fs::symlink_status(folder / old, ec))) {
        base::log::warn(kLackLog, "library: " + name + " is left as it is: it can't be renamed " + old + ": " +
                                      std::error_code(errno, std::generic_category()).message());
        return std::nullopt;
      }
      fs::rename(folder / name, folder / old, ec);
      if (ec) {
        base::log::warn(kLackLog, "library: " + name + " is left as it is: it can't be renamed " + old + ": " + ec.message());
        return std::nullopt;
      }
    }
    remove_copy_base(folder, name);
    return old;
  }
  base::log::warn(kLackLog, "library: " + name + " is left as it is: every name to keep it as is taken");
  return std::nullopt;
}

void set_own_logs_folder(std::optional<fs::path> folder) {
  std::lock_guard lock(folder_mutex());
  folder_slot() = std::move(folder);
}

std::optional<fs::path> own_logs_folder() {
  std::lock_guard lock(folder_mutex());
  return folder_slot();
}

void set_own_logs_missing(bool missing) { g_own_logs_missing.store(missing); }
bool own_logs_missing() { return g_own_logs_missing.load(); }

bool plain_library_id(std::string_view library) {
  if (library.empty() || library.size() > 128 || library.front() == '.') return false;
  return std::all_of(library.begin(), library.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
           c == '.';
  });
}

std::string own_log_name(std::string_view library) { return std::string(library) + ".log"; }
std::string own_snapshot_name(std::string_view library) { return std::string(library) + ".snap"; }

void replay_log(catalog::Catalog& at, std::uint64_t& seq, std::string_view log, std::string_view library) {
  bool first = true;
  for (std::size_t i = 0; i < log.size();) {
    const std::size_t nl = log.find('\n', i);
    if (nl == std::string_view::npos) break;  // a record cut short
    std::string_view line = log.substr(i, nl - i);
    i = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    auto d = catalog::journal::decode_line(line);
    auto* r = std::get_if<catalog::journal::Record>(&d);
    if (!r) break;
    const auto* frame = r->op.get_if<catalog::ops::Batch>();
    if (first && frame && frame->ops.empty()) {
      // The header: an empty frame numbered after the snapshot the log
      // follows, naming its library. A log that follows a later snapshot,
      // or another library, adds nothing (an opening sets it aside).
      if (r->seq > seq) break;
      if (auto v = json::parse(line); v && !library.empty()) {
        const json::Value* op = v->find("op");
        const json::Value* named = op ? op->find("library") : nullptr;
        if (named && named->is_string() && named->as_string() != library) break;
      }
    }
    first = false;
    if (r->seq <= seq) continue;
    if (r->seq != seq + 1) break;
    (void)at.apply(std::move(r->op));
    seq = r->seq;
  }
}

namespace {

// keep_lacking: `copy`, the library with what its files lack (up to change
// `last`), kept beside them as a session's copy is, its base `base`;
// `written`: when the own log that holds those changes was written last.
// The copy's name, or nothing when it can't be written.
std::optional<std::string> keep_lacking(const fs::path& folder, const catalog::Catalog& copy, std::uint64_t last,
                                        const catalog::journal::OwnFiles& base,
                                        std::optional<fs::file_time_type> written) {
  const auto free = free_copy_name(folder, last);
  if (!free) return std::nullopt;
  const std::string& copy_name = *free;
  // The base first: a copy found without it would be taken for one the
  // library holds already.
  write_copy_base(folder, copy_name, base);
  auto w = catalog::safe_file::write_atomic_with(folder / copy_name, catalog::journal::write_snapshot(last, copy, nullptr));
  if (!w) {
    remove_copy(folder, copy_name);
    base::log::error(kLackLog, "library: can't keep what its own log holds as " + copy_name + ": " + w.error().message() +
                                   "; the own log is left as it is");
    return std::nullopt;
  }
  // Dated when its changes were written.
  std::error_code ec;
  if (written) fs::last_write_time(folder / copy_name, *written, ec);
  return copy_name;
}

// retire_held_copies: the sessions' copies in `folder` (but `made`) that
// the own log `own`, whose last change is `last` and which was last
// written at `since`, holds whole: each written before that, of no later
// change, by a session whose journal wrote the own log's records up to the
// copy's base (the base's log is where the own log begins). That session
// kept every change in the own log before it wrote the copy, so the copy
// made from the own log holds all of it: the older one is not offered (nor
// merged, which would make its new albums twice), and is kept as "….old",
// as a copy that holds nothing the library lacks is.
void retire_held_copies(const fs::path& folder, std::string_view own, std::uint64_t last, fs::file_time_type since,
                        const std::string& made) {
  const std::string prefix = std::string(catalog::journal::kSnapFile) + ".unsaved-";
  const catalog::store::FsStore store(folder);
  std::vector<std::string> held;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || name.ends_with(".old") || name.ends_with(".tmp") || name == made) continue;
    const auto seq = copy_seq(store, name);
    const auto written = mtime_of(it->path());
    const auto base = copy_base(store, name);
    if (!seq || *seq > last || !written || *written > since || !base || base->log_bytes > own.size() ||
        catalog::journal::crc32(own.substr(0, static_cast<std::size_t>(base->log_bytes))) != base->log_crc)
      continue;
    held.push_back(name);
  }
  for (const std::string& name : held) {
    if (const auto old = retire_copy(folder, name))
      base::log::info(kLackLog, "library: " + name + " holds nothing " + made + " lacks; kept as " + *old);
  }
}

// own_snapshot_current: the own snapshot in `store` is the library's
// snapshot as the journal opened it (its number and length).
bool own_snapshot_current(const catalog::store::Store& store, const std::string& name,
                          const catalog::journal::OwnFiles& files) {
  return store.size_of(name) == files.snapshot_bytes && copy_seq(store, name) == files.snapshot;
}

}  // namespace

namespace {
// unwritable: the file (when it exists) or its folder can't be written now.
bool unwritable(const fs::path& file) {
  if (::access(file.parent_path().c_str(), W_OK) != 0) return true;
  return ::access(file.c_str(), W_OK) != 0 && errno != ENOENT;
}
}  // namespace

OwnLogFinding keep_own_log(const fs::path& folder, catalog::journal::Journal& journal, const catalog::Catalog& opened,
                           const catalog::journal::LoadReport& report, bool copy_later) {
  OwnLogFinding found;
  const auto logs = own_logs_folder();
  if (!logs || journal.library().empty()) return found;
  // A copy that keeps the library's id until its log is back: the record
  // of that id is the original's, which this copy must neither take for
  // its own nor write into.
  if (report.identity_held) {
    base::log::info(kLackLog, "library: a copy of library " + journal.library() + " without its log; no own record of "
                                  "it is kept until its log is back");
    return found;
  }
  // Nothing is kept from here on: logged, and said in the window.
  auto not_kept = [&](std::string why) {
    base::log::warn(kLackLog, "library: no own log of it is kept: " + why);
    OwnLogFinding none;
    none.not_kept = std::move(why);
    return none;
  };
  if (!plain_library_id(journal.library())) return not_kept("its id in catalog.id is not a plain name");
  // The own logs and snapshots hold every photo's title, place and
  // keywords, as the library's own files do: their folder is made as a
  // library's is, its owner's alone.
  std::error_code ec = make_library_folder(*logs);
  if (!ec && !fs::is_directory(*logs, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return not_kept(logs->string() + ": " + os_message(ec));
  // One made by an earlier version under the usual umask was open to
  // everyone: the program's own folder is taken back to its owner alone.
  struct stat st{};
  if (::lstat(logs->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    (void)::chmod(logs->c_str(), 0700);
  auto store = std::make_unique<catalog::store::FsStore>(*logs);
  const std::string name = own_log_name(journal.library());
  const std::string snap_name = own_snapshot_name(journal.library());
  auto had = store->read(name);
  if (!had) return not_kept((*logs / name).string() + ": " + had.error().message());
  // A record that stopped (a write into it failed) tells what it holds,
  // and no more.
  const std::string stopped_name = catalog::journal::own_log_stopped_name(name);
  bool stopped = false;
  if (!*had) {
    if (auto s = store->read(stopped_name); s && *s) {
      had = std::move(s);
      stopped = true;
    }
  }
  // Not to its end: it stopped (said beside it, or in catalog.id), or it
  // can't be written now (another program made it or its folder
  // read-only), or catalog.id noted changes past it.
  const bool stopped_before = stopped || report.own_stopped.has_value() || unwritable(*logs / name);
  auto short_of = [&](std::uint64_t last, bool read_to_end) {
    return stopped_before || !read_to_end || (report.noted_last && *report.noted_last > last);
  };
  // Whole, and short only of what catalog.id noted after it: those changes
  // were written into the library without this record (with other
  // settings), not lost from it.
  auto made_elsewhere = [&](std::uint64_t last, bool read_to_end) {
    return !stopped_before && read_to_end && report.noted_last && *report.noted_last > last;
  };
  const catalog::journal::OwnFiles files = journal.own_files();
  auto log = journal.store().peek(catalog::journal::kLogFile, files.log_bytes);
  const std::string log_text = log && *log ? std::move(**log) : std::string();
  if (*had && log && log_text.size() == files.log_bytes && catalog::journal::crc32(log_text) == files.log_crc) {
    if (auto lack = catalog::journal::own_log_lacks(**had, log_text, files.snapshot, journal.library())) {
      found.told = true;
      found.lacks = !lack->records.empty();
      found.own_last = lack->last;
      found.incomplete = short_of(lack->last, lack->read_to_end);
      found.elsewhere = made_elsewhere(lack->last, lack->read_to_end);
      const auto written = mtime_of(*logs / (stopped ? stopped_name : name));
      if (!lack->records.empty() && written && held_by_a_copy(folder, lack->last, *written)) {
        base::log::info(kLackLog, "library: its own log holds changes up to " + std::to_string(lack->last) +
                                      " that its files lack; a session's copy beside them holds them");
      } else if (!lack->records.empty()) {
        // The library as the two last agreed, then what the files lack.
        std::optional<catalog::Catalog> copy;
        if (lack->agreed == files.seq) {
          copy.emplace(opened);
        } else {
          auto snap = catalog::store::FsStore(folder).read_text(catalog::journal::kSnapFile);
          if (snap && *snap)
            copy = replayed((*snap)->view(), std::string_view(log_text).substr(0, lack->agreed_bytes), journal.library());
        }
        if (!copy) {
          base::log::error(kLackLog, "library: its own log holds changes up to " + std::to_string(lack->last) +
                                         " that its files lack, but the library as it was before them can't be read; "
                                         "the own log is left as it is");
          return not_kept((*logs / name).string() + ": the library as it was before its changes " +
                          std::to_string(lack->agreed + 1) + " to " + std::to_string(lack->last) + " can't be read");
        }
        for (auto& r : lack->records) {
          if (auto applied = copy->apply(std::move(r.op)); !applied)
            base::log::warn(kLackLog, "library: its own log's change " + std::to_string(r.seq) +
                                          " can't be applied: " + applied.error().message());
        }
        found.lacking = values_differing(opened, *copy);
        catalog::journal::OwnFiles base = files;
        base.seq = lack->agreed;
        base.log_bytes = lack->agreed_bytes;
        base.log_crc = catalog::journal::crc32(std::string_view(log_text).substr(0, lack->agreed_bytes));
        found.copy = keep_lacking(folder, *copy, lack->last, base, written);
        if (!found.copy) return not_kept("what " + name + " holds can't be kept beside the library");
        if (written) retire_held_copies(folder, **had, lack->last, *written, *found.copy);
        base::log::warn(kLackLog, "library: its files lack changes " + std::to_string(lack->agreed + 1) + " to " +
                                      std::to_string(lack->last) + " that it wrote (another program emptied, cut or "
                                      "replaced its log); kept as " + *found.copy + " from its own log");
      }
    } else if (auto own_snap = store->read_text(snap_name); own_snap && *own_snap) {
      // The library's snapshot is older than the one the own log follows
      // (another program put an older catalog.snap in place): the program's
      // own snapshot beside the own log, with its records after it, is the
      // library as the program last had it.
      if (auto rec = catalog::journal::own_record_past(**had, (*own_snap)->view(), files.snapshot, journal.library())) {
        found.told = true;
        found.older_snapshot = true;
        found.own_last = rec->last;
        found.incomplete = short_of(rec->last, rec->read_to_end);
        found.elsewhere = made_elsewhere(rec->last, rec->read_to_end);
        found.lacking = values_differing(opened, rec->catalog);
        found.lacks = found.lacking > 0;
        const auto written = mtime_of(*logs / (stopped ? stopped_name : name));
        if (found.lacks && written && held_by_a_copy(folder, rec->last, *written)) {
          base::log::info(kLackLog, "library: its own snapshot and log hold changes up to " + std::to_string(rec->last) +
                                        " that its files lack; a session's copy beside them holds them");
        } else if (found.lacks) {
          // Its base is the files as they opened: nothing an older file
          // brought back is taken for a later change.
          found.copy = keep_lacking(folder, rec->catalog, rec->last, files, written);
          if (!found.copy) return not_kept("what " + name + " holds can't be kept beside the library");
          if (written) retire_held_copies(folder, **had, rec->last, *written, *found.copy);
          base::log::warn(kLackLog, "library: its files hold an older snapshot (change " + std::to_string(files.snapshot) +
                                        ") and lack " + std::to_string(found.lacking) + " value(s) up to change " +
                                        std::to_string(rec->last) + " that it wrote; kept as " + *found.copy +
                                        " from its own snapshot and log");
        }
      }
    }
  }
  if (found.incomplete)
    base::log::warn(kLackLog, "library: its own log " + std::string(stopped ? stopped_name : name) +
                                  " does not reach the end (it stopped at change " + std::to_string(found.own_last) +
                                  "): what it holds is offered, and nothing after it is told from it");
  const bool current = own_snapshot_current(*store, snap_name, files);
  // A record that stopped is written whole again (its mark goes first).
  journal.keep_own_log(std::move(store), name, stopped ? std::optional<std::string>() : *had);
  if (copy_later) journal.name_own_snapshot(snap_name, current);
  else journal.keep_own_snapshot(snap_name, opened, current);
  // The copy's record names the library's folder (one written by an
  // earlier version does not), so that an opening of the folder once all
  // its catalog files are gone knows which library was there.
  if (current && journal.folder_path()) {
    catalog::store::FsStore own(*logs);
    auto record = catalog::journal::read_own_snap_record(own, snap_name);
    if (!record)
      record = catalog::journal::OwnSnapRecord{files.snapshot, files.snapshot_bytes, std::nullopt, std::nullopt,
                                               std::nullopt};
    if (record->path != journal.folder_path()) {
      record->path = journal.folder_path();
      catalog::journal::write_own_snap_record(own, snap_name, *record);
    }
  }
  return found;
}

std::string own_path_text(const fs::path& folder) {
  std::error_code ec;
  auto path = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) return folder.lexically_normal().string();
  return path.lexically_normal().string();
}

std::optional<OwnRecordAt> own_record_at(const fs::path& folder) {
  const auto logs = own_logs_folder();
  if (!logs) return std::nullopt;
  // The folder as its links lead (as records name it), and as it is named:
  // a library folder replaced by a link (moved to another disk and linked
  // back) is the place its record names.
  const std::string here = own_path_text(folder);
  std::error_code named_ec;
  const std::string named = fs::absolute(folder, named_ec).lexically_normal().string();
  const std::string suffix = own_snapshot_name("") + ".json";  // ".snap.json"
  const catalog::store::FsStore own(*logs);
  std::optional<OwnRecordAt> found;
  std::optional<fs::file_time_type> newest;
  std::error_code ec;
  for (fs::directory_iterator it(*logs, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(suffix) || name.size() <= suffix.size()) continue;
    const std::string library = name.substr(0, name.size() - suffix.size());
    const std::string snap = own_snapshot_name(library);
    if (!plain_library_id(library)) continue;
    const auto record = catalog::journal::read_own_snap_record(own, snap);
    if (!record || !record->path || (*record->path != here && (named_ec || *record->path != named))) continue;
    const auto seq = copy_seq(own, snap);
    const auto written = mtime_of(it->path());
    if (!seq || (newest && written && *written <= *newest)) continue;
    found = OwnRecordAt{library, *seq};
    newest = written;
  }
  return found;
}

std::optional<catalog::Catalog> files_catalog(const fs::path& folder, std::string_view library) {
  const catalog::store::FsStore store(folder);
  auto snap = store.read_text(catalog::journal::kSnapFile);
  if (!snap || !*snap) return std::nullopt;
  auto log = store.peek(catalog::journal::kLogFile, UINT64_MAX);
  const std::string empty;
  return replayed((*snap)->view(), log && *log ? std::string_view(**log) : std::string_view(empty), library);
}

namespace {

// count_members: the members of two JSON objects that differ, a list of
// texts (keywords) counted per text added or taken out.
std::size_t count_members(const json::Value& a, const json::Value& b) {
  if (!a.is_object() || !b.is_object()) return a == b ? 0 : 1;
  std::set<std::string> keys;
  for (const auto* v : {&a, &b}) {
    for (const auto& m : v->as_object()) keys.insert(m.key);
  }
  std::size_t n = 0;
  for (const auto& k : keys) {
    const json::Value* x = a.find(k);
    const json::Value* y = b.find(k);
    if (x && y && *x == *y) continue;
    if (x && y && x->is_array() && y->is_array() && k == "keywords") {
      std::multiset<std::string> xs, ys;
      for (const auto& e : x->as_array()) xs.insert(json::to_text(e));
      for (const auto& e : y->as_array()) ys.insert(json::to_text(e));
      for (const auto& e : xs) n += ys.count(e) == 0;
      for (const auto& e : ys) n += xs.count(e) == 0;
      continue;
    }
    ++n;
  }
  return n;
}

std::size_t photo_values(const catalog::model::Photo& a, const catalog::model::Photo& b) {
  if (json::to_text(a) == json::to_text(b)) return 0;
  const json::Value x = json::to_value(a), y = json::to_value(b);
  if (!x.is_object() || !y.is_object()) return 1;
  std::set<std::string> keys;
  for (const auto* v : {&x, &y}) {
    for (const auto& m : v->as_object()) keys.insert(m.key);
  }
  // What a develop edit keeps beside its controls (its history, the time
  // of the edit) counts only when nothing else differs.
  static const std::set<std::string, std::less<>> kBeside = {"edited", "history", "history_cursor"};
  std::size_t n = 0;
  for (const auto& k : keys) {
    if (kBeside.contains(k)) continue;
    const json::Value* p = x.find(k);
    const json::Value* q = y.find(k);
    if (p && q && *p == *q) continue;
    if (p && q && (k == "meta" || k == "develop")) n += count_members(*p, *q);
    else ++n;
  }
  return n == 0 ? 1 : n;
}

template <class Map>
std::size_t entries_differing(const Map& a, const Map& b) {
  std::size_t n = 0;
  for (const auto& [k, v] : a) {
    const auto o = b.find(k);
    if (o == b.end() || json::to_text(v) != json::to_text(o->second)) ++n;
  }
  for (const auto& [k, v] : b) n += !a.contains(k);
  return n;
}

}  // namespace

std::size_t values_differing(const catalog::Catalog& a, const catalog::Catalog& b) {
  std::size_t n = 0;
  const auto& pa = a.photos();
  const auto& pb = b.photos();
  for (const auto& [id, p] : pa) {
    const auto o = pb.find(id);
    if (o == pb.end()) ++n;
    else if (o->second != p) n += photo_values(*p, *o->second);
  }
  for (const auto& [id, p] : pb) n += !pa.contains(id);
  const auto& da = a.data();
  const auto& db = b.data();
  n += entries_differing(da.albums, db.albums);
  n += entries_differing(da.stacks, db.stacks);
  n += entries_differing(da.label_names, db.label_names);
  n += entries_differing(da.browsed, db.browsed);
  n += entries_differing(da.keyword_list, db.keyword_list);
  n += entries_differing(da.folder_records, db.folder_records);
  return n;
}

}  // namespace engine::library
