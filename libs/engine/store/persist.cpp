// Writing the library: the queued catalog operations after every command
// and every frame, with a pause of two seconds between automatic retries
// while the disk refuses, the background compaction of the log, and the
// saves of presets.json and view.json. Once another program replaced the
// library's files, the session's catalog is kept in a file of its own
// beside them until the user chooses.

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>

#include "base/log.hpp"
#include "catalog/op.hpp"
#include "catalog/safe_file.hpp"
#include "engine/store/lacking.hpp"
#include "engine/store/library_folder.hpp"
#include "engine/store/store.hpp"
#include "engine/session/session.hpp"

namespace engine {
namespace library {
namespace {
constexpr std::string_view kPersistLog = "engine::library";

// record_bytes: about how long the record of the operations is: the texts
// of the metadata they set, counted without making the record.
std::size_t record_bytes(const catalog::Op& op) {
  std::size_t n = 64;
  op.visit([&](const auto& k) {
    using K = std::decay_t<decltype(k)>;
    if constexpr (std::is_same_v<K, catalog::ops::Batch>) {
      for (const auto& o : k.ops) n += record_bytes(o);
    } else if constexpr (std::is_same_v<K, catalog::ops::SetMeta>) {
      const auto& m = k.meta;
      n += m.caption.view().size() + m.alt_text.view().size() + m.extended_description.view().size() +
           m.usage_terms.view().size() + m.title.size() + m.copyright.size() + m.creator.size();
      for (const auto& w : m.keywords) n += w.size() + 3;
    }
  });
  return n;
}

}  // namespace

bool large_record(std::span<const catalog::Op> ops) {
  std::size_t n = 0;
  for (const auto& op : ops) {
    n += record_bytes(op);
    if (n >= FolderLibrary::kBackgroundRecordBytes) return true;
  }
  return false;
}

std::expected<void, EngineError> FolderLibrary::not_written(Session& session, const catalog::CatalogError& error) {
  if (const auto& replaced = journal.replaced()) {
    write_error = *replaced + " while the library was open";
    base::log::error(kPersistLog, "library: " + std::to_string(session.queued_ops.size()) + " change(s) kept in memory: " +
                                  *write_error);
    // (A folder moved is followed where it went: nothing is kept beside
    // the files at its old place.)
    if (!folder_moved()) keep_session_copy(session);
    return std::unexpected(EngineError::message_text(replaced_message(*replaced)));
  }
  const std::string text = error.message();
  base::log::error(kPersistLog, "library: " + std::to_string(session.queued_ops.size()) +
                                " change(s) not written to disk: " + text);
  write_error = text;
  retry_at = clock() + kRetryPause;
  note_write_failure();
  return std::unexpected(EngineError::not_saved(text));
}

void FolderLibrary::written() {
  if (write_error) {
    write_error.reset();
    folder_refused = false;
    base::log::info(kPersistLog, "library: queued changes written to disk");
  }
  retry_at.reset();
  tell_own_record();
}

std::expected<void, EngineError> FolderLibrary::settle(Session& session) {
  if (!journal.appending() && in_flight.empty()) return {};
  auto r = journal.settle();
  std::vector<catalog::Op> ops = std::move(in_flight);
  in_flight.clear();
  if (r) {
    written();
    return {};
  }
  // Not written: the operations wait in the queue again, before the ones
  // that came since.
  session.queued_ops.insert(session.queued_ops.begin(), std::make_move_iterator(ops.begin()),
                            std::make_move_iterator(ops.end()));
  return not_written(session, r.error());
}

std::expected<void, EngineError> FolderLibrary::persist(Session& session) {
  // The library being saved as it is now (or a kept copy opened): what
  // came since waits for it.
  if (work) return {};
  // A frame's record being written: what came since waits for it.
  if (journal.appending() && !journal.append_ended()) return {};
  if (auto r = settle(session); !r) return r;
  if (!session.queued_ops.empty()) {
    // A library whose files were replaced underneath takes nothing more.
    if (const auto& replaced = journal.replaced()) {
      write_error = *replaced + " while the library was open";
      if (!folder_moved()) keep_session_copy(session);
      return std::unexpected(EngineError::message_text(replaced_message(*replaced)));
    }
    std::optional<Session::QueuedText> made = std::move(session.queued_text);
    session.queued_text.reset();
    const bool fits = made && made->ops == session.queued_ops.size() && made->at == session.commit_count;
    if (fits && (made->text.size() >= kBackgroundRecordBytes || session.write_behind)) {
      // A large record (a catalog import) is written on a thread of its
      // own: no frame waits for it.
      in_flight = std::move(session.queued_ops);
      session.queued_ops.clear();
      const std::uint64_t n = in_flight.size();
      if (auto w = journal.start_frame(n, std::make_shared<const std::string>(std::move(made->text))); !w) {
        std::vector<catalog::Op> ops = std::move(in_flight);
        in_flight.clear();
        session.queued_ops = std::move(ops);
        return not_written(session, w.error());
      }
      return {};
    }
    if (!fits && (session.write_behind || large_record(session.queued_ops))) {
      // So is a frame's large record made here (long texts on many
      // photos): its text is made on that thread too.
      in_flight = std::move(session.queued_ops);
      session.queued_ops.clear();
      if (auto w = journal.start_frame_of(std::make_shared<const std::vector<catalog::Op>>(in_flight)); !w) {
        std::vector<catalog::Op> ops = std::move(in_flight);
        in_flight.clear();
        session.queued_ops = std::move(ops);
        return not_written(session, w.error());
      }
      return {};
    }
    if (auto w = journal.append_frame(session.queued_ops, fits ? &made->text : nullptr); !w)
      return not_written(session, w.error());
    written();
    session.queued_ops.clear();
  }
  poll_compaction();
  if (writes_held) {
    if (presets_saved.differs(session)) save_presets(session);
    return {};
  }
  if (!journal.pending() && journal.snapshot_due() && !session.interaction && !session.compaction_held) {
    carry_copy_bases(folder_, session.catalog, journal.snapshot_seq());
    if (auto w = journal.snapshot_in_background(session.catalog); !w) {
      base::log::error(kPersistLog, "library: compaction: " + w.error().message());
      note_write_failure();
    } else if (!journal.pending()) {
      follow_copy_bases(folder_, journal.snapshot_seq());
    }
  }
  // The opening's copy of the snapshot beside the own log, when it is due
  // (a snapshot started above writes it with its own): of the catalog as
  // the log has it.
  if (journal.own_copy_due() && session.queued_ops.empty() && in_flight.empty() && !journal.appending())
    journal.write_own_copy(session.catalog);
  if (presets_saved.differs(session)) save_presets(session);
  return {};
}

struct FolderLibrary::CopyWrite::Outcome {
  std::atomic<bool> done{false};
  std::optional<std::string> error;
  // missing: the values of the copy that the library's files lack now.
  std::optional<std::size_t> missing;
};

void FolderLibrary::keep_in_own_log(const Session& session) {
  if (!journal.replaced() || given_up) return;
  const std::size_t queued = session.queued_ops.size();
  if (own_kept_ops > queued) own_kept_ops = 0;  // (the queue was taken meanwhile)
  if (queued == own_kept_ops) return;
  journal.keep_in_own_log(std::span<const catalog::Op>(session.queued_ops).subspan(own_kept_ops));
  own_kept_ops = queued;
  // A record that can't take them (it stopped, or stops now) is said at
  // once: until the session's copy holds them, they are in memory only.
  tell_own_record();
}

void FolderLibrary::keep_session_copy(const Session& session) {
  if (!journal.replaced() || given_up) return;
  // Every change kept in memory is in the own log before anything else,
  // so that a kill while the copy is being written (seconds for a large
  // library) loses none.
  keep_in_own_log(session);
  // One write at a time: what changed meanwhile is written after it.
  if (!take_session_copy(false)) return;
  if (session_copy && session_copy_revision == session.catalog.revision()) return;
  std::string name;
  if (session_copy) {
    name = *session_copy;
  } else {
    // A name no earlier session's copy holds.
    auto free = free_copy_name(folder_, journal.seq());
    if (!free) return;
    name = std::move(*free);
  }
  // The snapshot of every change in memory: those logged and those queued
  // after them.
  const std::uint64_t seq = journal.seq() + session.queued_ops.size() + in_flight.size();
  // Written from a copy of the catalog (its photo records shared), on a
  // thread of its own when a window goes on meanwhile; that thread takes
  // the copy there (Catalog::lend), so that the frame copies nothing
  // unless it changes the catalog before the copy is taken.
  auto outcome = std::make_shared<CopyWrite::Outcome>();
  // The first write also records what the journal last wrote into the
  // library's files (never what they hold now: another program may be
  // writing them), the base the copy is merged from when it is opened.
  // The base is written
  // before the copy takes its name: a copy found without its base (killed
  // between the two) would be taken for one the library holds already.
  auto write = [folder = folder_, name, seq, first = !session_copy, files = journal.own_files(), library = journal.library(),
                lent = std::make_shared<catalog::Catalog::Lent>(session.catalog.lend()), writer = write_copy, outcome,
                wake = session.wake_window]() mutable {
    std::optional<catalog::Catalog> copy(std::in_place, lent->take());
    lent.reset();
    if (first) write_copy_base(folder, name, files);
    const catalog::ContentFn content = catalog::journal::write_snapshot(seq, *copy, nullptr);
    auto w = writer ? writer(folder / name, content) : catalog::safe_file::write_atomic_with(folder / name, content);
    if (!w) outcome->error = w.error().message();
    if (!w && first) {
      std::error_code ec;
      std::filesystem::remove(folder / copy_base_name(name), ec);
    }
    // What the library's files lack, value by value, against what they
    // hold now.
    if (w) {
      if (auto now = files_catalog(folder, library)) outcome->missing = values_differing(*now, *copy);
    }
    copy.reset();
    outcome->done.store(true, std::memory_order_release);
    if (wake) wake();
  };
  copy_write_.emplace(CopyWrite{{}, outcome, name, session.catalog.revision(), seq});
  if (session.wake_window) {
    try {
      copy_write_->handle = std::thread([write]() mutable {
        ::pthread_setname_np(::pthread_self(), "session-copy");
        write();
      });
      return;
    } catch (const std::system_error&) {
      // No thread: written here.
    }
  }
  write();
  (void)take_session_copy(true);
}

bool FolderLibrary::take_session_copy(bool wait) {
  if (!copy_write_) return true;
  if (!wait && !copy_write_->outcome->done.load(std::memory_order_acquire)) return false;
  if (copy_write_->handle.joinable()) copy_write_->handle.join();
  CopyWrite w = std::move(*copy_write_);
  copy_write_.reset();
  if (w.outcome->error) {
    base::log::error(kPersistLog, "library: can't keep the session's catalog as " + w.name + ": " + *w.outcome->error);
    return true;
  }
  if (!session_copy) {
    base::log::warn(kPersistLog, "library: the session's catalog is kept as " + w.name + " (change " +
                                     std::to_string(w.seq) + ") until the library is saved as it is now");
  }
  session_copy = std::move(w.name);
  session_copy_revision = w.revision;
  session_copy_missing = w.outcome->missing;
  return true;
}

void FolderLibrary::finish_session_copy(const Session& session) {
  (void)take_session_copy(true);
  keep_session_copy(session);
  (void)take_session_copy(true);
}

struct FileWatch::State {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::atomic<bool> suspect{false};
};

FileWatch::FileWatch(std::unique_ptr<catalog::store::Store> store, std::function<void()> wake,
                     std::chrono::milliseconds period)
    : state_(std::make_shared<State>()) {
  thread_ = std::jthread([state = state_, store = std::move(store), wake = std::move(wake),
                          period](std::stop_token stop) {
    ::pthread_setname_np(::pthread_self(), "library-watch");
    // What was said last: the same finding is said once (the owner may
    // have found it harmless, as a removed log that held nothing new).
    std::string said;
    // The log's length when the owner was last woken for its growth: the
    // owner notes what the log holds, so that an opening after a kill
    // knows when another program cut it. It is noted once the log has held
    // still for one look (the user paused), else at most every second.
    std::optional<std::uint64_t> noted, before;
    auto last_noted = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
      {
        std::unique_lock lock(state->mutex);
        if (state->woken.wait_for(lock, stop, period, [] { return false; })) break;
      }
      if (stop.stop_requested()) break;
      if (state->suspect.load()) continue;  // until the owner has looked
      std::string found;
      for (std::string_view name : {catalog::journal::kSnapFile, catalog::journal::kLogFile}) {
        if (auto r = store->check_unchanged(name); !r) {
          found = r.error().message();
          break;
        }
      }
      if (found.empty()) {
        said.clear();
        const auto size = store->size_of(catalog::journal::kLogFile);
        const auto now = std::chrono::steady_clock::now();
        const bool still = size == before;
        before = size;
        if (!size || size == noted || (!still && now - last_noted < std::chrono::seconds(1))) continue;
        noted = size;
        last_noted = now;
        state->suspect.store(true);
        if (wake) wake();
        continue;
      }
      if (found == said) continue;
      said = found;
      state->suspect.store(true);
      if (wake) wake();
    }
  });
}

FileWatch::~FileWatch() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

bool FileWatch::take_suspect() { return state_->suspect.exchange(false); }

void FolderLibrary::poll_compaction() {
  if (auto r = journal.poll(); !r) {
    base::log::error(kPersistLog, "library: compaction: " + r.error().message());
    note_write_failure();
  } else {
    if (*r) follow_copy_bases(folder_, journal.snapshot_seq());
    // (Also once the snapshot's copy an opening left to its thread failed.)
    tell_own_record();
  }
}

void FolderLibrary::note_write_failure() {
  // A folder that turned read-only is said in the window, once.
  if (folder_refused || journal.replaced()) return;
  if (auto why = refuses_writes(folder())) {
    folder_refused = true;
    add_warning(Wording{std::string(kFolderRefusesWrites), {folder().string(), os_message(*why)}});
  }
}

void FolderLibrary::save_presets(const Session& session) {
  if (unreadable(kPresetsFile)) return;
  const std::string text = presets_json(session);
  const std::uint64_t hash = bytes_hash(text);
  PresetsSaved saved = PresetsSaved::of(session);
  if (hash != presets_hash) {
    if (auto w = settings_store->write_atomic(kPresetsFile, text); !w) {
      base::log::error(kPersistLog, "library: presets: " + w.error().message());
      note_write_failure();
      return;
    }
  }
  presets_saved = std::move(saved);
  presets_hash = hash;
}

}  // namespace library

std::optional<std::string> Session::library_replaced() const {
  const auto* lib = library::folder_library(*this);
  if (!lib) return std::nullopt;
  return lib->journal.replaced();
}

std::expected<void, EngineError> Session::start_save_library_as_is() {
  auto* lib = library::folder_library(*this);
  if (!lib) return std::unexpected(EngineError::failed("no library is open"));
  if (lib->work) return std::unexpected(EngineError::failed("the library is being written already"));
  (void)lib->settle(*this);
  // Every change kept in memory is in the library's own log before the
  // save begins: a kill while it writes loses none.
  lib->keep_in_own_log(*this);
  const std::size_t n = queued_ops.size();
  // The thread takes its copy of the catalog (Catalog::lend).
  auto make = [lent = std::make_shared<catalog::Catalog::Lent>(catalog.lend()), n] {
    return std::expected<catalog::journal::TakeOverMade, catalog::CatalogError>(
        catalog::journal::TakeOverMade{catalog::Catalog(lent->take()), n});
  };
  // The session's copy goes on that thread too once the library holds it
  // all (removing a large file takes a while), unless one is being written;
  // and what the other log holds that the library lacks (another
  // computer's changes) is kept there beside it, to be offered, unless a
  // kept copy is offered already.
  std::optional<std::string> copy;
  if (lib->take_session_copy(false)) copy = lib->session_copy;
  auto others = std::make_shared<std::optional<library::OthersCopy>>();
  auto after = [folder = lib->folder(), copy, others, offered = lib->kept_copy.has_value()](
                   catalog::journal::TakeOverDone& done) {
    if (copy) library::remove_copy(folder, *copy);
    if (!offered) *others = library::keep_others_changes(folder, done);
  };
  if (auto started = lib->journal.start_take_over(std::move(make), false, std::move(after)); !started)
    return std::unexpected(EngineError(std::move(started.error())));
  lib->work = library::LibraryWork{library::LibraryWork::Kind::save_as_is, n, nullptr, std::move(copy), std::move(others)};
  return {};
}

std::expected<std::vector<std::string>, EngineError> Session::save_library_as_is() {
  if (auto started = start_save_library_as_is(); !started) return std::unexpected(std::move(started.error()));
  auto done = take_library_work(/*wait=*/true);
  if (!done) return std::unexpected(EngineError::failed("the library was not saved"));
  return std::move(*done);
}

void Session::check_library_files(bool now) {
  auto* lib = library::folder_library(*this);
  if (!lib || lib->journal.replaced() || lib->work) return;
  if (!lib->watch && wake_window) {
    if (auto store = lib->journal.store().background_writer())
      lib->watch = std::make_unique<library::FileWatch>(std::move(store), wake_window, library::kFileWatchEvery);
  }
  const auto t = lib->clock();
  const bool suspect = lib->watch && lib->watch->take_suspect();
  if (!now && !suspect && t < lib->next_check) return;
  // A record being written makes the log grow meanwhile: it is looked at
  // once that has been taken in.
  if (lib->journal.appending() || !lib->in_flight.empty()) return;
  lib->next_check = t + library::kFileCheckEvery;
  // With the watch running, this thread only glances at the files: the
  // watch compares the bytes of another file of the same length.
  if (!lib->journal.check_files(/*compare_bytes=*/!lib->watch)) {
    lib->journal.note_log();
    return;
  }
  // A library folder moved while it was open is followed where it went.
  if (library::follow_moved_library(*this)) return;
  const std::string what = *lib->journal.replaced();
  lib->write_error = what + " while the library was open";
  base::log::error("engine::library", "library: " + what + " while the library was open and idle; " +
                                          std::to_string(lib->journal.lost_from_files() + queued_ops.size()) +
                                          " change(s) are not in its files");
  lib->keep_session_copy(*this);
  lib->watch.reset();
}

void Session::persist_if_dirty() {
  if (!library) return;
  // The face boxes the user removed that could not be written are tried
  // again as the catalog's changes are.
  (void)faces.save_removed(false);
  auto* lib = library::folder_library(*this);
  if (!lib) {
    if (!queued_ops.empty()) (void)persist();
    return;
  }
  if (lib->work) return;  // written once the work is taken in
  check_library_files();
  // The opening's writes in the background, held until now.
  if (lib->writes_held) {
    lib->writes_held = false;
    if (auto w = persist(); !w) base::log::error(library::kPersistLog, "library: " + w.error().message());
    return;
  }
  // A record being written on the journal's thread is taken in once it
  // has ended.
  if (lib->journal.appending() || !lib->in_flight.empty()) {
    if (!lib->journal.appending() || lib->journal.append_ended()) (void)persist();
    return;
  }
  if (queued_ops.empty() || (lib->retry_at && lib->clock() < *lib->retry_at)) {
    lib->poll_compaction();
    // Found replaced by the compaction: what the session holds is kept.
    lib->keep_session_copy(*this);
    return;
  }
  (void)persist();
}

std::optional<std::pair<std::size_t, std::string>> Session::unsaved() const {
  auto catalog_part = unsaved_catalog();
  // The face boxes removed by the user that could not be written count as
  // changes too.
  if (faces.removed.unsaved.empty() || !faces.removed.failed) return catalog_part;
  const std::size_t boxes = faces.removed.unsaved.size();
  if (catalog_part) return std::make_pair(catalog_part->first + boxes, std::move(catalog_part->second));
  return std::make_pair(boxes, "removed faces: " + *faces.removed.failed);
}

std::optional<std::pair<std::size_t, std::string>> Session::unsaved_catalog() const {
  const auto* lib = library::folder_library(*this);
  if (!lib) return std::nullopt;
  if (const auto& replaced = lib->journal.replaced()) {
    // Every change the library's files no longer hold, or never did: once
    // the copy of what the session holds is written, the values they lack
    // (a value set twice, or set back, is one or none).
    std::size_t lost = queued_ops.size() + lib->journal.lost_from_files();
    if (lib->session_copy && lib->session_copy_missing && lib->session_copy_revision == catalog.revision())
      lost = *lib->session_copy_missing;
    if (lost == 0) return std::nullopt;
    return std::make_pair(lost, lib->write_error.value_or(*replaced + " while the library was open"));
  }
  if (!lib->write_error || queued_ops.empty()) return std::nullopt;
  return std::make_pair(queued_ops.size(), *lib->write_error);
}

bool Session::catalog_written() const {
  const auto* lib = library::folder_library(*this);
  if (!lib) return true;
  return queued_ops.empty() && lib->in_flight.empty() && !lib->journal.appending();
}

void Session::quit_library_unsaved() {
  auto* lib = library::folder_library(*this);
  if (!lib) return;
  if (lib->work) {
    (void)take_library_work(/*wait=*/true);
    lib = library::folder_library(*this);
    if (!lib) return;
  }
  (void)lib->take_session_copy(true);
  // Given up: the close keeps no copy, and the library's own log no longer
  // offers what the other files lack.
  lib->given_up = true;
  lib->journal.give_up_own_log();
  if (!lib->session_copy) return;
  library::remove_copy(lib->folder(), *lib->session_copy);
  base::log::info("engine::library", "library: left as the other files have it; " + *lib->session_copy + " removed");
  lib->session_copy.reset();
}

namespace library {
std::optional<OthersCopy> keep_others_changes(const std::filesystem::path& folder,
                                              catalog::journal::TakeOverDone& done) {
  const auto log_kept = std::find_if(done.kept.begin(), done.kept.end(), [](const std::string& k) {
    return k.starts_with(std::string(catalog::journal::kLogFile) + ".");
  });
  if (done.others.empty() || log_kept == done.kept.end() || !done.catalog) return std::nullopt;
  auto saved = std::make_shared<const catalog::Catalog>(std::move(*done.catalog));
  done.catalog.reset();
  catalog::Catalog copy = *saved;
  std::size_t failed = 0;
  for (auto& op : done.others) failed += !copy.apply(std::move(op)).has_value();
  if (failed > 0)
    base::log::warn(kPersistLog, "library: " + std::to_string(failed) + " change(s) of " + *log_kept +
                                     " can't be applied to the library as it is now");
  if (values_differing(*saved, copy) == 0) return std::nullopt;
  const std::uint64_t seq = done.files.seq + done.others.size();
  const auto name = free_copy_name(folder, seq);
  if (!name) return std::nullopt;
  // Its base first (the files as saved now), then the copy.
  write_copy_base(folder, *name, done.files);
  if (auto w = catalog::safe_file::write_atomic_with(folder / *name, catalog::journal::write_snapshot(seq, copy, nullptr));
      !w) {
    remove_copy(folder, *name);
    base::log::error(kPersistLog, "library: can't keep the changes of " + *log_kept + " as " + *name + ": " +
                                      w.error().message());
    return std::nullopt;
  }
  OthersCopy out{*name, *log_kept, {}, std::move(saved)};
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  char buf[32] = {};
  if (::localtime_r(&t, &local) && std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local) > 0) out.date = buf;
  return out;
}

void FolderLibrary::offer_others_changes(OthersCopy copy) {
  if (kept_copy) return;
  kept_copy = copy.name;
  kept_copy_date = std::move(copy.date);
  kept_others.clear();
  kept_copy_from_own_log = false;
  kept_copy_own_stopped.reset();
  kept_copy_own_elsewhere = false;
  kept_copy_from_other = copy.log_kept;
  at_offer = std::move(copy.at_offer);
  at_offer_seq = journal.seq();
  base::log::warn(kPersistLog, "library: " + copy.log_kept + " holds changes the library lacks (another computer's, "
                                   "when its folder is synced); kept with them as " + copy.name + " and offered");
}
}  // namespace library

bool Session::library_kept_aside() const {
  const auto* lib = library::folder_library(*this);
  if (!lib || !lib->journal.replaced()) return false;
  // The copy written holds the catalog as it is now.
  return lib->given_up || (lib->session_copy && lib->session_copy_revision == catalog.revision());
}

void Session::compact_soon() {
  if (const auto* busy = library::folder_library(*this); busy && busy->work) return;
  if (auto w = persist(); !w) {
    base::log::error("engine::library", "library: " + w.error().message());
    return;
  }
  auto* lib = library::folder_library(*this);
  if (interaction || !lib) return;
  if (!lib->journal.pending()) library::carry_copy_bases(lib->folder(), catalog, lib->journal.snapshot_seq());
  if (auto w = lib->journal.snapshot_in_background(catalog); !w) {
    base::log::error("engine::library", "library: compaction: " + w.error().message());
  } else if (!lib->journal.pending()) {
    library::follow_copy_bases(lib->folder(), lib->journal.snapshot_seq());
  }
}

std::expected<void, EngineError> Session::compact_library() {
  if (const auto* busy = library::folder_library(*this); busy && busy->work) (void)take_library_work(/*wait=*/true);
  if (auto* lib = library::folder_library(*this)) {
    if (auto w = lib->settle(*this); !w) return w;
  }
  if (auto w = persist(); !w) return w;
  if (interaction) return std::unexpected(EngineError::failed("can't compact during an interaction"));
  if (auto* lib = library::folder_library(*this)) {
    // The snapshot writes its copy beside the own log: one still being
    // written is not waited for.
    lib->journal.stop_own_copy();
    if (auto w = lib->journal.wait(); !w)
      base::log::warn("engine::library", "library: background snapshot failed: " + w.error().message());
    else
      library::follow_copy_bases(lib->folder(), lib->journal.snapshot_seq());
    library::carry_copy_bases(lib->folder(), catalog, lib->journal.snapshot_seq());
    if (auto w = lib->journal.snapshot(catalog); !w) {
      lib->note_write_failure();
      return std::unexpected(EngineError(std::move(w.error())));
    }
    library::follow_copy_bases(lib->folder(), lib->journal.snapshot_seq());
  }
  return {};
}

void Session::save_view() {
  auto* lib = library::folder_library(*this);
  if (!lib) return;
  std::string text = view_json();
  if (text == lib->saved_view || lib->unreadable(library::kViewFile)) return;
  if (auto w = lib->settings_store->write_atomic(library::kViewFile, text); !w) {
    base::log::error("engine::library", "library: view: " + w.error().message());
    return;
  }
  lib->saved_view = std::move(text);
}

}  // namespace engine
