/*
 * Builds, moves and drops a Journal, and holds helpers for errors, profiling, thread names and
 * copies kept aside. A journal owns work still running on other threads, so a move hands that work
 * to the new owner and leaves the old one with none. The destructor and move assignment both go
 * through join_pending_on_drop, which waits for the work before the members it belongs to go away.
 * Failures found there are logged, as no caller is left to take them.
 */
#include "catalog/journal.hpp"
#include "catalog/internal/journal_parts.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "catalog/internal/log.hpp"

namespace catalog::journal {

// The journal itself (made, moved, dropped, which waits for its threads)
// and what every part of it uses.

namespace {
// -1 until the first question or set_profiling, then 0 for off or 1 for on.
std::atomic<int> g_profiling{-1};
}  // namespace

CatalogError io(const IoError& e) { return CatalogError::storage(e.message()); }

CatalogError newer(std::string_view detail) {
  return CatalogError::newer_version(
      fmt::format("{}; this version reads catalog format v{} and older", detail, kVersion));
}

bool profiling() {
  int v = g_profiling.load(std::memory_order_relaxed);
  if (v < 0) {
    v = std::getenv("OMBREVALIS_PROFILE") != nullptr ? 1 : 0;
    int expected = -1;
    // If another thread or set_profiling stored a value since the load, the exchange fails and
    // puts that value in `expected`. It wins over the environment, so an explicit setting isn't
    // overwritten.
    if (!g_profiling.compare_exchange_strong(expected, v)) v = expected;
  }
  return v == 1;
}

void set_profiling(bool on) { g_profiling.store(on ? 1 : 0); }

void set_thread_name(std::string_view name) {
  // Linux takes thread names of at most 15 characters plus the ending zero and refuses longer
  // ones, so the name is cut rather than lost.
  const std::string cut(name.substr(0, 15));
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

std::expected<std::string, CatalogError> keep_copy(store::Store& store, const std::string& base,
                                                   std::string_view bytes) {
  // Stays empty when the local time can't be had; the loop then ends after the numbered names.
  std::string stamped;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char stamp[32] = {};
  if (::localtime_r(&now, &local) && std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local) > 0)
    stamped = fmt::format("{}.{}", base, stamp);
  for (int k = 1; k <= 1001; ++k) {
    // Tries `base` itself, then "base.2" up to "base.1000", and at k = 1001 the name with the
    // time.
    std::string name = k == 1 ? base : k <= 1000 ? fmt::format("{}.{}", base, k) : stamped;
    if (name.empty()) break;
    auto existing = store.read(name);
    if (!existing) return std::unexpected(io(existing.error()));
    // Other content under a name is left alone and the next name tried. A file that already holds
    // these very bytes counts as the copy, so keeping the same content again adds no file.
    if (existing->has_value() && **existing != bytes) continue;
    if (!existing->has_value()) {
      if (auto w = store.write_atomic(name, bytes); !w) return std::unexpected(io(w.error()));
    }
    return name;
  }
  // The message names the file without the last extension of `base`: "a.b" gives "a", and a base
  // with no dot is named whole.
  return std::unexpected(io(IoError(
      IoError::Kind::already_exists,
      fmt::format("{} must be kept aside, but {}, the names numbered up to {}.1000 and the one with the time are all "
                  "taken by other files kept aside in the library folder; move those you no longer need out of it "
                  "and open the library again",
                  base.substr(0, base.rfind('.')), base, base))));
}

// ---- the journal

Journal::Journal(std::unique_ptr<store::Store> store, std::uint64_t seq)
    : store_(std::move(store)), seq_(seq), snapshot_seq_(seq) {}

// A moved-from optional still holds a value, so std::exchange empties those of `o`. Otherwise its
// destructor would go on to settle, join or report work that now belongs here. `renote_` is reset
// for the same reason: left set, it would make `o` keep the id file after its store has moved
// away.
Journal::Journal(Journal&& o) noexcept
    : pending_(std::exchange(o.pending_, std::nullopt)),
      taking_over_(std::exchange(o.taking_over_, std::nullopt)),
      appending_(std::exchange(o.appending_, std::nullopt)),
      noting_(std::exchange(o.noting_, std::nullopt)),
      settled_error_(std::exchange(o.settled_error_, std::nullopt)),
      stats_(o.stats_),
      store_(std::move(o.store_)),
      seq_(o.seq_),
      snapshot_seq_(o.snapshot_seq_),
      ops_since_snapshot_(o.ops_since_snapshot_),
      log_bytes_(o.log_bytes_),
      snapshot_every_ops_(o.snapshot_every_ops_),
      snapshot_every_bytes_(o.snapshot_every_bytes_),
      retry_after_ops_(o.retry_after_ops_),
      cut_back_pending_(o.cut_back_pending_),
      trim_failed_(o.trim_failed_),
      replaced_(std::move(o.replaced_)),
      library_(std::move(o.library_)),
      headed_after_(o.headed_after_),
      id_file_(std::move(o.id_file_)),
      id_held_(o.id_held_),
      noted_log_bytes_(o.noted_log_bytes_),
      renote_(std::exchange(o.renote_, false)),
      noted_at_(o.noted_at_),
      written_(std::move(o.written_)),
      lost_(o.lost_),
      snapshot_bytes_(o.snapshot_bytes_),
      log_crc_(o.log_crc_),
      folder_path_(std::move(o.folder_path_)),
      as_written_(o.as_written_),
      snapshot_current_(o.snapshot_current_),
      own_(std::exchange(o.own_, std::nullopt)),
      own_copying_(std::exchange(o.own_copying_, std::nullopt)) {}

Journal& Journal::operator=(Journal&& o) noexcept {
  if (this != &o) {
    // Must come before any member is replaced: the work still running belongs to the old store and
    // state, and a note still due is taken with them.
    join_pending_on_drop();
    pending_ = std::exchange(o.pending_, std::nullopt);
    taking_over_ = std::exchange(o.taking_over_, std::nullopt);
    appending_ = std::exchange(o.appending_, std::nullopt);
    noting_ = std::exchange(o.noting_, std::nullopt);
    settled_error_ = std::exchange(o.settled_error_, std::nullopt);
    stats_ = o.stats_;
    store_ = std::move(o.store_);
    seq_ = o.seq_;
    snapshot_seq_ = o.snapshot_seq_;
    ops_since_snapshot_ = o.ops_since_snapshot_;
    log_bytes_ = o.log_bytes_;
    snapshot_every_ops_ = o.snapshot_every_ops_;
    snapshot_every_bytes_ = o.snapshot_every_bytes_;
    retry_after_ops_ = o.retry_after_ops_;
    cut_back_pending_ = o.cut_back_pending_;
    trim_failed_ = o.trim_failed_;
    replaced_ = std::move(o.replaced_);
    library_ = std::move(o.library_);
    headed_after_ = o.headed_after_;
    id_file_ = std::move(o.id_file_);
    id_held_ = o.id_held_;
    noted_log_bytes_ = o.noted_log_bytes_;
    renote_ = std::exchange(o.renote_, false);
    noted_at_ = o.noted_at_;
    written_ = std::move(o.written_);
    lost_ = o.lost_;
    snapshot_bytes_ = o.snapshot_bytes_;
    log_crc_ = o.log_crc_;
    folder_path_ = std::move(o.folder_path_);
    as_written_ = o.as_written_;
    snapshot_current_ = o.snapshot_current_;
    own_ = std::exchange(o.own_, std::nullopt);
    own_copying_ = std::exchange(o.own_copying_, std::nullopt);
  }
  return *this;
}

Journal::~Journal() { join_pending_on_drop(); }

// Ends the work in a fixed order: own copy, note, take-over, append, snapshot. With nothing under
// way the joins are passed over, so a moved-from journal can be dropped too.
void Journal::join_pending_on_drop() {
  settle_own_copy(true);
  (void)take_note(true);
  // A note asked while the last one was being written is taken now.
  if (renote_) {
    renote_ = false;
    keep_id_file();
  }
  if (taking_over_ && taking_over_->handle.joinable()) taking_over_->handle.join();
  taking_over_.reset();
  // Joined before the outcome is read, since the thread may be filling it in until it ends.
  if (appending_ && appending_->handle.joinable()) appending_->handle.join();
  if (appending_ && appending_->outcome->error)
    internal::log_error(fmt::format("catalog: a change not written: {}", appending_->outcome->error->message()));
  appending_.reset();
  if (!pending_) return;
  if (pending_->handle.joinable()) pending_->handle.join();
  // A pending snapshot may carry a second thread of its own, which has to end before the reset
  // below destroys its handle.
  if (pending_->stopped_copy && pending_->stopped_copy->handle.joinable()) pending_->stopped_copy->handle.join();
  if (pending_->outcome) {
    const auto& oc = *pending_->outcome;
    // The result is looked at only when the thread didn't panic and left one.
    if (!oc.panicked && oc.result && !*oc.result)
      internal::log_error(fmt::format("catalog: background snapshot failed: {}", oc.result->error().message()));
  }
  pending_.reset();
}

}  // namespace catalog::journal
