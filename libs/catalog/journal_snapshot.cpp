#include "catalog/journal.hpp"
#include "catalog/internal/journal_parts.hpp"
#include "catalog/snap_read.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "base/parallel.hpp"
#include "base/pool.hpp"
#include "catalog/internal/id_runs.hpp"
#include "catalog/internal/log.hpp"
#include "catalog/internal/shared_settings.hpp"
#include "catalog/json_forms.hpp"

namespace catalog::journal {

// The snapshot: written now or on a thread while changes go on, with its
// copy beside the own log in the same pass, and the log emptied after it.

const json::Record<SnapHeader>& json_describe(json::tag<SnapHeader>) {
  static const auto r = json::Record<SnapHeader>("SnapHeader")
                            .field("format", &SnapHeader::format)
                            .field("version", &SnapHeader::version);
  return r;
}

const json::Record<SnapFile>& json_describe(json::tag<SnapFile>) {
  static const auto r = json::Record<SnapFile>("SnapFile")
                            .field("seq", &SnapFile::seq)
                            .field<internal::DevelopRecords>("develop_records", &SnapFile::develop_records,
                                                             json::when_missing(internal::DevelopList{}),
                                                             json::skip_if_empty)
                            .field("catalog", &SnapFile::catalog)
                            .field("log_header", &SnapFile::log_header, json::when_missing(false));
  return r;
}

namespace {

constexpr std::size_t kBuffer = 1 << 20;

// WriterSink: JSON text into a byte writer; the first error stops it.
class WriterSink final : public json::Sink {
 public:
  explicit WriterSink(ByteWriter& out) : out_(out) {}
  void write(std::string_view bytes) override {
    if (error) return;
    if (auto r = out_.write(bytes); !r) error = r.error();
  }
  std::optional<IoError> error;

 private:
  ByteWriter& out_;
};

void print_snapshot_line(const SnapshotTiming& t) {
  std::fputs(fmt::format("catalog: {}snapshot of {} records, {} B: serialize {:.1f} ms, write+sync {:.1f} ms, log "
                         "reset {:.1f} ms, total {:.1f} ms, blocking {:.1f} ms\n",
                         t.background ? "background " : "", t.records, t.bytes, t.serialize_ms, t.write_sync_ms,
                         t.reset_ms, t.total_ms, t.blocking_ms)
                 .c_str(),
             stderr);
}

}  // namespace

std::expected<SnapHeader, json::Error> read_snap_header(std::string_view text) {
  return json::from_text<SnapHeader>(text);
}

std::expected<SnapFile, json::Error> read_snap_file(std::string_view text) {
  return read_snap_file_with(text, SnapRead::parallel);
}

std::string new_library_snapshot(const Catalog& catalog) {
  return fmt::format("{{\"format\":\"{}\",\"version\":{},\"seq\":0,\"catalog\":{}}}\n", kFormat, kVersion,
                     catalog.to_snapshot());
}

ContentFn write_snapshot(std::uint64_t seq, const Catalog& catalog, double* serialize_ms) {
  return write_snapshot(seq, catalog.data(), serialize_ms);
}

namespace {

// kPhotosApart: from this many photos on, a snapshot's photo records are
// written out on a few threads, about kPhotosAPiece of them a piece (runs
// of ids), a few pieces per thread at a time, and put in the file in their
// order: the same bytes as the catalog's writer gives, sooner.
constexpr std::size_t kPhotosApart = 4096;
constexpr std::size_t kPhotosAPiece = 256;

// writers: the pool of its own those threads are, so that the window, the
// renders and the shared pool keep the other processors (half of them, 2
// to 8 with the thread that writes); none when it can't be made.
base::TaskPool* writers() {
  static base::TaskPool* pool =
      base::TaskPool::create(std::clamp<std::size_t>(base::processors() / 2, 2, 8) - 1, "catalog-write-").release();
  return pool;
}

// write_catalog_object: the catalog object as its writer writes it.
IoResult<> write_catalog_object(BufferedWriter& buf, const CatalogData& catalog) {
  if (catalog.photos.size() < kPhotosApart) {
    WriterSink sink(buf);
    json::TextWriter w(sink);
    json::write(w, catalog);
    w.flush();
    if (sink.error) return std::unexpected(*sink.error);
    return {};
  }
  // The object's first member is "photos", the rest as the writer writes
  // them after an empty one.
  const std::string after = json::to_text(without_photos(catalog));
  constexpr std::string_view kNoPhotos = "{\"photos\":{}";
  if (!after.starts_with(kNoPhotos)) base::panic("the catalog object does not begin with its photos");
  if (auto r = buf.write("{\"photos\":{"); !r) return r;
  const auto bounds = internal::id_bounds(catalog.photos, (catalog.photos.size() + kPhotosAPiece - 1) / kPhotosAPiece);
  const std::size_t pieces = bounds.size() - 1;
  const auto photos = [&]() -> IoResult<> {
    const std::size_t wave = std::max<std::size_t>(4, 2 * base::thread_count());
    std::vector<std::string> texts(std::min(wave, pieces));
    for (std::size_t first = 0; first < pieces; first += wave) {
      const std::size_t n = std::min(wave, pieces - first);
      base::parallel_for(n, 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t k = b; k < e; ++k) {
          std::string& text = texts[k];
          text.clear();
          json::StringSink sink(text);
          for (auto it = bounds[first + k]; it != bounds[first + k + 1]; ++it) {
            if (it != catalog.photos.begin()) text += ',';
            text += '"';
            text += std::to_string(it->first.value);
            text += "\":";
            json::TextWriter w(sink);
            json::write(w, it->second);
            w.flush();
          }
        }
      });
      for (std::size_t k = 0; k < n; ++k)
        if (auto r = buf.write(texts[k]); !r) return r;
    }
    return {};
  };
  // (A pool's task may not wait for another pool: it writes in its own.)
  base::TaskPool* pool = base::in_pool_task() ? nullptr : writers();
  if (auto r = pool ? pool->run(photos) : photos(); !r) return r;
  if (auto r = buf.write("}"); !r) return r;
  return buf.write(std::string_view(after).substr(kNoPhotos.size()));
}

}  // namespace

ContentFn write_snapshot(std::uint64_t seq, const CatalogData& catalog, double* serialize_ms) {
  return [seq, &catalog, serialize_ms](ByteWriter& out) -> IoResult<> {
    const auto t0 = Clock::now();
    BufferedWriter buf(out, kBuffer);
    if (auto r = buf.write(
            fmt::format("{{\"format\":\"{}\",\"version\":{},\"seq\":{},\"catalog\":", kFormat, kVersion, seq));
        !r)
      return r;
    if (auto r = write_catalog_object(buf, catalog); !r) return r;
    if (auto r = buf.write("}\n"); !r) return r;
    if (auto r = buf.flush(); !r) return r;
    if (serialize_ms != nullptr) *serialize_ms = ms_since(t0);
    return {};
  };
}

namespace {

// Tee: what a snapshot's writer writes goes into the library's file and,
// while its writes go well, into the own copy; a failure of the copy's
// writes is kept, never the library's.
class Tee final : public ByteWriter {
 public:
  Tee(ByteWriter& library, ByteWriter& own) : library_(library), own_(own) {}
  IoResult<> write(std::string_view bytes) override {
    if (auto r = library_.write(bytes); !r) return r;
    if (!own_error)
      if (auto r = own_.write(bytes); !r) own_error = r.error();
    return {};
  }
  IoResult<> flush() override {
    if (auto r = library_.flush(); !r) return r;
    if (!own_error)
      if (auto r = own_.flush(); !r) own_error = r.error();
    return {};
  }
  std::optional<IoError> own_error;

 private:
  ByteWriter& library_;
  ByteWriter& own_;
};
}  // namespace

namespace {

// name_placed: the record beside the own copy `own_name` in `own` names the
// file catalog.snap is to be (its temporary file, written whole, which the
// rename keeps) as the snapshot of `seq` the program put in place. When it
// can't be named (a full settings disk), the own copy, older than that
// file, is emptied (a cut needs no room): an opening judges catalog.snap by
// no copy rather than take it for another program's by an older one.
void name_placed(store::Store& library, store::Store& own, const std::string& own_name, std::uint64_t seq) {
  const auto folder = library.folder_path();
  if (!folder) return;
  auto file = file_of(*folder, store::temp_of(kSnapFile), /*with_pieces=*/true);
  OwnSnapRecord record = read_own_snap_record(own, own_name)
                             .value_or(OwnSnapRecord{0, 0, std::nullopt, folder_text(library), std::nullopt});
  if (file) record.placed = OwnPlaced{seq, *file};
  if (file && write_own_snap_record(own, own_name, record)) return;
  if (!own.size_of(own_name).value_or(0)) return;
  if (auto cut = own.truncate(own_name, 0); !cut)
    internal::log_warn(fmt::format("catalog: can't empty {} ({}); an opening may take catalog.snap for another "
                                   "program's",
                                   own.describe() + "/" + own_name, cut.error().message()));
}

}  // namespace

SnapshotsWritten write_snapshots(store::Store& library, store::Store* own, const std::string& own_name, bool copy,
                                 std::uint64_t seq_of_snapshot, const ContentFn& content) {
  // placed: the library's file, written whole, is named before its rename.
  const auto placed = [&](ByteWriter& out) -> IoResult<> {
    if (auto r = out.flush(); !r) return r;
    if (own) name_placed(library, *own, own_name, seq_of_snapshot);
    return {};
  };
  const ContentFn alone = [&](ByteWriter& out) -> IoResult<> {
    if (auto r = content(out); !r) return r;
    return placed(out);
  };
  if (!own || !copy) return {library.write_atomic_with(kSnapFile, alone), false, std::nullopt};
  std::optional<IoResult<std::uint64_t>> lib;
  std::optional<IoError> own_error;
  auto copy_written = own->write_atomic_with(own_name, [&](ByteWriter& own_out) -> IoResult<> {
    lib = library.write_atomic_with(kSnapFile, [&](ByteWriter& lib_out) -> IoResult<> {
      Tee tee(lib_out, own_out);
      auto r = content(tee);
      own_error = tee.own_error;
      if (!r) return r;
      return placed(lib_out);
    });
    if (!*lib) return std::unexpected(lib->error());
    if (own_error) return std::unexpected(*own_error);
    return {};
  });
  if (!lib) {
    // The copy's file could not be made: the library's is written alone.
    own_error = copy_written.error();
    lib = library.write_atomic_with(kSnapFile, alone);
  } else if (!copy_written && *lib && !own_error) {
    own_error = copy_written.error();
  }
  std::optional<std::string> why;
  if (own_error && *lib) {
    why = fmt::format("can't write the snapshot's copy {} ({})", own->describe() + "/" + own_name, own_error->message());
    internal::log_warn(fmt::format("catalog: {}; the own log keeps its changes", *why));
  }
  const bool own_stands = copy_written.has_value() && !own_error && *lib;
  if (own_stands) {
    const auto folder = library.folder_path();
    write_own_snap_record(*own, own_name,
                          OwnSnapRecord{seq_of_snapshot, **lib, folder ? file_of(*folder, kSnapFile, true) : std::nullopt,
                                        folder_text(library), std::nullopt});
  }
  return {std::move(*lib), own_stands, std::move(why)};
}

bool Journal::snapshot_due() const {
  return !pending_ && ops_since_snapshot_ >= retry_after_ops_ &&
         (ops_since_snapshot_ >= snapshot_every_ops_ || log_bytes_ >= snapshot_every_bytes_);
}

std::expected<void, CatalogError> Journal::snapshot_in_background(const Catalog& catalog) {
  settle_kept();
  settle_own_copy(false);
  if (pending_) return {};
  if (auto e = files_replaced()) return std::unexpected(std::move(*e));
  const auto t0 = Clock::now();
  std::unique_ptr<store::Store> writer = store_->background_writer();
  if (!writer) return snapshot_with_unlogged(catalog, 0);
  // The thread takes its copy of the catalog itself (the maps; the photo
  // records are shared): a change before that makes the copy here.
  auto lent = std::make_shared<Catalog::Lent>(catalog.lend());
  auto outcome = std::make_shared<Pending::Outcome>();
  const std::uint64_t seq = seq_;
  // The snapshot's copy beside the own log (and its record) goes through a
  // writer of its own.
  auto [own_store, own_name] = own_snapshot_target();
  const bool with_copy = own_store && own_copy_room(snapshot_bytes_);
  if (own_) own_->copy_due = false;  // this snapshot writes it
  std::unique_ptr<store::Store> own_writer = own_store ? own_store->background_writer() : nullptr;
  // A copy still being written (an opening's) is of an earlier catalog: it
  // is stopped, and this snapshot writes the copy once that write has ended
  // (a file has one writer at a time), waiting for it on its own thread.
  const std::shared_ptr<OwnCopying::Outcome> stopping = own_copying_ ? own_copying_->outcome : nullptr;
  if (stopping) stopping->stop.store(true, std::memory_order_relaxed);
  std::thread thread;
  try {
    thread = std::thread([writer = std::move(writer), own_writer = std::move(own_writer), own_name, with_copy, lent,
                          outcome, seq, stopping]() mutable {
      set_thread_name("catalog-snapshot");
      std::optional<CatalogData> copy;
      try {
        copy.emplace(lent->take());
        if (stopping) stopping->done.wait(false, std::memory_order_acquire);
        const auto t = Clock::now();
        double serialize_ms = 0.0;
        auto both = write_snapshots(*writer, own_writer.get(), own_name, with_copy, seq,
                                    write_snapshot(seq, *copy, &serialize_ms));
        outcome->own_snap = both.own;
        outcome->own_error = both.own_error;
        auto& n = both.library;
        if (n) {
          SnapshotTiming timing;
          timing.serialize_ms = serialize_ms;
          timing.write_sync_ms = std::max(0.0, ms_since(t) - serialize_ms);
          timing.bytes = *n;
          outcome->result = timing;
        } else {
          outcome->result = std::unexpected(n.error());
        }
      } catch (...) {
        outcome->panicked = true;
      }
      lent.reset();
      copy.reset();
      writer.reset();
      own_writer.reset();
      outcome->done.store(true, std::memory_order_release);
    });
  } catch (const std::system_error& e) {
    lent.reset();
    internal::log_warn(fmt::format("catalog: can't start a snapshot thread ({}); writing it now", e.what()));
    return snapshot_with_unlogged(catalog, 0);
  }
  Pending p;
  p.started = t0;
  p.handle = std::move(thread);
  p.outcome = std::move(outcome);
  p.seq = seq_;
  p.records = ops_since_snapshot_;
  p.stopped_copy = std::exchange(own_copying_, std::nullopt);
  p.blocking_ms = ms_since(t0);
  pending_ = std::move(p);
  return {};
}

std::expected<bool, CatalogError> Journal::poll() {
  settle_own_copy(false);
  if (renote_) note_if_grown();
  // A change being written keeps the snapshot collected after it.
  if (appending_ && !append_ended()) return false;
  settle_kept();
  if (!pending_ || !pending_->outcome->done.load(std::memory_order_acquire)) return false;
  if (auto r = finish(); !r) return std::unexpected(r.error());
  return true;
}

std::expected<void, CatalogError> Journal::wait() {
  settle_kept();
  settle_own_copy(true);
  (void)take_note(true);
  if (!pending_) return {};
  return finish();
}

std::expected<void, CatalogError> Journal::finish() {
  settle_kept();
  if (!pending_) return {};
  Pending p = std::move(*pending_);
  pending_.reset();
  const auto t1 = Clock::now();
  p.handle.join();
  if (p.stopped_copy) own_copy_ended(std::move(*p.stopped_copy));
  const Pending::Outcome& oc = *p.outcome;
  std::optional<IoError> failure;
  if (oc.panicked || !oc.result)
    failure = IoError(IoError::Kind::other, "snapshot thread panicked");
  else if (!*oc.result)
    failure = oc.result->error();
  if (failure) {
    ++stats_.failed_snapshots;
    retry_after_ops_ = ops_since_snapshot_ + snapshot_every_ops_;
    if (auto e = stopped(&*failure)) return std::unexpected(std::move(*e));
    internal::log_error(fmt::format("catalog: background snapshot failed: {}", failure->message()));
    return std::unexpected(io(*failure));
  }
  SnapshotTiming timing = **oc.result;
  snapshot_seq_ = p.seq;
  snapshot_current_ = true;
  if (own_ && oc.own_snap) {
    own_->snap_seq = p.seq;
    own_->copy_why.reset();
  } else if (own_ && oc.own_error) {
    own_->copy_why = oc.own_error;
  }
  const auto t2 = Clock::now();
  if (auto e = stopped()) return std::unexpected(std::move(*e));
  const std::string trimmed = log_header(p.seq, library_) + p.tail;
  if (auto r = store_->write_atomic(kLogFile, trimmed); !r) {
    if (auto e = stopped(&r.error())) return std::unexpected(std::move(*e));
    retry_after_ops_ = ops_since_snapshot_ + snapshot_every_ops_;
    internal::log_error(fmt::format("catalog: can't trim the log after a snapshot: {}", r.error().message()));
    return std::unexpected(io(r.error()));
  }
  headed_after_ = p.seq;
  if (p.tail.empty()) as_written_ = p.seq;
  else as_written_.reset();
  // The own log is trimmed too, once the snapshot that holds what it takes
  // out is the journal's own on disk and its copy beside the own log stands.
  if (store_->check_unchanged(kSnapFile) && own_snapshot_at(p.seq)) own_rewritten(trimmed);
  snapshot_bytes_ = timing.bytes;
  forget_written_up_to(p.seq);
  timing.reset_ms = ms_since(t2);
  timing.total_ms = ms_since(p.started);
  timing.blocking_ms = p.blocking_ms + ms_since(t1);
  timing.records = p.records;
  timing.background = true;
  record_snapshot(timing);
  if (profiling()) print_snapshot_line(timing);
  ops_since_snapshot_ = p.tail_ops;
  log_is(trimmed);
  retry_after_ops_ = 0;
  cut_back_pending_ = false;
  keep_id_file();
  return {};
}

bool Journal::on_disk_as_is(std::uint64_t unlogged) const {
  if (unlogged != 0 || as_written_ != seq_ || snapshot_seq_ != seq_ || ops_since_snapshot_ != 0) return false;
  if (pending_ || appending_ || taking_over_ || replaced_ || cut_back_pending_ || trim_failed_) return false;
  // A record of the program's own that stopped is written whole again by
  // the next snapshot.
  if (own_ && own_->broken) return false;
  return store_->check_unchanged(kSnapFile) && store_->check_unchanged(kLogFile);
}

bool Journal::holds_every_change(std::uint64_t unlogged) const {
  if (on_disk_as_is(unlogged)) return true;
  if (unlogged != 0 || !snapshot_current_ || headed_after_ != snapshot_seq_) return false;
  if (pending_ || appending_ || taking_over_ || replaced_ || cut_back_pending_ || trim_failed_) return false;
  if (ops_since_snapshot_ >= snapshot_every_ops_ || log_bytes_ >= snapshot_every_bytes_) return false;
  // The own record tells the program's own snapshot and what came after it
  // only with its copy of that snapshot standing beside a whole own log.
  if (own_ && (own_->broken || !own_snapshot_at(snapshot_seq_))) return false;
  return store_->check_unchanged(kSnapFile) && store_->check_unchanged(kLogFile);
}

std::expected<void, CatalogError> Journal::snapshot(const Catalog& catalog) { return snapshot_with_unlogged(catalog, 0); }

std::expected<void, CatalogError> Journal::snapshot_with_unlogged(const Catalog& catalog, std::uint64_t unlogged) {
  settle_kept();
  trim_failed_ = false;  // says nothing of an earlier snapshot
  auto w = write_snapshot_now(catalog, unlogged);
  if (!w) return std::unexpected(w.error());
  trim_failed_ = w->trim_error.has_value();
  if (w->trim_error) {
    // Nothing is lost (the snapshot covers every logged record), but the
    // write did not finish, and the caller says so.
    internal::log_warn(fmt::format("catalog: can't empty the log after a snapshot ({}); the snapshot covers it",
                                   w->trim_error->message()));
    return std::unexpected(io(*w->trim_error));
  }
  return {};
}

std::expected<Journal::Written, CatalogError> Journal::write_snapshot_now(const Catalog& catalog,
                                                                          std::uint64_t unlogged) {
  if (pending_) {
    if (auto f = finish(); !f)
      internal::log_warn(fmt::format("catalog: background snapshot failed ({}); writing one now", f.error().message()));
  }
  if (auto e = files_replaced()) return std::unexpected(std::move(*e));
  // This snapshot writes the copy beside the own log: one still being
  // written of an earlier catalog is given up.
  stop_own_copy();
  const auto t0 = Clock::now();
  if (unlogged > std::numeric_limits<std::uint64_t>::max() - seq_)
    return std::unexpected(CatalogError::invalid("sequence number out of range"));
  const std::uint64_t number = seq_ + unlogged;
  const auto t1 = Clock::now();
  double serialize_ms = 0.0;
  auto [own_store, own_name] = own_snapshot_target();
  const bool with_copy = own_store && own_copy_room(snapshot_bytes_);
  if (own_) own_->copy_due = false;  // this snapshot writes it
  auto both = write_snapshots(*store_, own_store, own_name, with_copy, number,
                              write_snapshot(number, catalog, &serialize_ms));
  if (own_ && both.own) {
    own_->snap_seq = number;
    own_->copy_why.reset();
  } else if (own_ && both.own_error) {
    own_->copy_why = both.own_error;
  }
  auto& n = both.library;
  if (!n) {
    ++stats_.failed_snapshots;
    retry_after_ops_ = ops_since_snapshot_ + snapshot_every_ops_;
    if (auto e = stopped(&n.error())) return std::unexpected(std::move(*e));
    return std::unexpected(io(n.error()));
  }
  Written out;
  out.timing.serialize_ms = serialize_ms;
  out.timing.write_sync_ms = std::max(0.0, ms_since(t1) - serialize_ms);
  const auto t2 = Clock::now();
  const std::string fresh_log = log_header(number, library_);
  if (auto r = store_->write_atomic(kLogFile, fresh_log); !r) out.trim_error = r.error();
  out.timing.reset_ms = ms_since(t2);
  out.timing.total_ms = ms_since(t0);
  out.timing.blocking_ms = out.timing.total_ms;
  out.timing.background = false;
  snapshot_stands(number, *n, fresh_log, out.trim_error, out.timing);
  return out;
}

void Journal::snapshot_stands(std::uint64_t number, std::uint64_t bytes, const std::string& fresh_log,
                              const std::optional<IoError>& trim_error, SnapshotTiming timing, bool own_log_written) {
  seq_ = number;
  snapshot_seq_ = number;
  snapshot_bytes_ = bytes;
  snapshot_current_ = true;
  if (trim_error) {
    (void)stopped(&*trim_error);
    retry_after_ops_ = ops_since_snapshot_ + snapshot_every_ops_;
  } else {
    headed_after_ = number;
    as_written_ = number;
    written_.clear();
    if (own_log_written && own_) {
      // Written whole on the take-over's thread (its mark of a record that
      // stopped removed first).
      if (own_->broken)
        internal::log_info(fmt::format("catalog: {} is written whole again", own_->store->describe() + "/" + own_->name));
      own_->broken = false;
      own_->kept = 0;
      own_->why.clear();
      own_->bytes = fresh_log.size();
      own_->last = number;
    } else if (store_->check_unchanged(kSnapFile) && own_snapshot_at(number)) {
      own_rewritten(fresh_log);
    }
  }
  timing.records = ops_since_snapshot_;
  timing.bytes = bytes;
  record_snapshot(timing);
  if (profiling()) print_snapshot_line(timing);
  if (!trim_error) {
    retry_after_ops_ = 0;
    cut_back_pending_ = false;
    log_is(fresh_log);
    ops_since_snapshot_ = 0;
    keep_id_file();
  }
}

void Journal::record_snapshot(const SnapshotTiming& timing) {
  ++stats_.snapshots;
  stats_.last_snapshot = timing;
  keep_max(stats_.max_snapshot_ms, timing.total_ms);
  keep_max(stats_.max_blocking_ms, timing.blocking_ms);
}

}  // namespace catalog::journal
