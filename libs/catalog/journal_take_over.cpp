#include "catalog/journal.hpp"
#include "catalog/internal/journal_parts.hpp"

#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "catalog/internal/fs.hpp"
#include "catalog/internal/log.hpp"

namespace catalog::journal {

// The take-over: after another program's files took the library's place,
// those kept aside and the library written again as the journal has it.

struct TakingOver::Outcome {
  std::atomic<bool> done{false};
  // written: the snapshot's bytes written so far.
  std::atomic<std::uint64_t> written{0};
  bool panicked = false;
  // error: making the catalog, keeping the other files aside or writing
  // the snapshot failed (snapshot_error: the snapshot's write).
  std::optional<CatalogError> error;
  std::optional<IoError> snapshot_error;
  std::vector<std::string> kept;
  std::uint64_t number = 0;
  std::uint64_t bytes = 0;
  bool own_snap = false;
  std::optional<std::string> own_error;  // why that copy was not written
  std::string fresh_log;
  std::optional<IoError> trim_error;
  // own_log_written: the own log goes on from the snapshot (written whole
  // there); id_text: catalog.id as written there.
  bool own_log_written = false;
  std::optional<std::string> id_text;
  SnapshotTiming timing;
};

namespace {

// keep_aside: the files that took the snapshot's or the log's name (both,
// with `keep_all`) kept as they are as "{name}.replaced-{seq}" (or the
// first free name after it) through `store`, which then takes whatever lies
// under those names as its own; the names they were kept as.
std::expected<std::vector<std::string>, CatalogError> keep_aside(store::Store& store, std::uint64_t seq, bool keep_all) {
  std::vector<std::string> kept;
  for (std::string_view name : {kLogFile, kSnapFile}) {
    if (!keep_all && store.check_unchanged(name)) continue;
    auto bytes = store.read(name);
    if (!bytes) return std::unexpected(io(bytes.error()));
    if (bytes->has_value()) {
      auto copy = keep_copy(store, fmt::format("{}.replaced-{}", name, seq), **bytes);
      if (!copy) return std::unexpected(copy.error());
      kept.push_back(std::move(*copy));
    }
    store.forget(name);
  }
  return kept;
}

// Counted: a writer that counts the bytes it passes on.
class Counted final : public ByteWriter {
 public:
  Counted(ByteWriter& inner, std::atomic<std::uint64_t>& count) : inner_(inner), count_(count) {}
  IoResult<> write(std::string_view bytes) override {
    auto r = inner_.write(bytes);
    if (r) count_.fetch_add(bytes.size(), std::memory_order_relaxed);
    return r;
  }
  IoResult<> flush() override { return inner_.flush(); }

 private:
  ByteWriter& inner_;
  std::atomic<std::uint64_t>& count_;
};

}  // namespace

std::vector<Op> Journal::others_records() const {
  if (!replaced_) return {};
  auto bytes = store_->peek(kLogFile, std::numeric_limits<std::uint64_t>::max());
  if (!bytes || !*bytes) return {};
  return others_in(**bytes, library_, snapshot_seq_, written_);
}

std::vector<Op> Journal::others_in(std::string_view log, std::string_view library, std::uint64_t snapshot_seq,
                                   std::span<const Logged> written) {
  std::vector<Op> out;
  const auto header = read_log_header(log);
  if (header && ((header->library && *header->library != library) || header->after < snapshot_seq)) return out;
  LineWalk walk(log, header ? header->length : 0);
  while (auto line = walk.next()) {
    if (line->start + line->raw.size() >= log.size() || !internal::valid_utf8(line->raw)) break;
    const std::string_view text = strip_cr(line->raw);
    if (blank(text)) continue;
    Decoded d = decode_line(text);
    auto* r = std::get_if<Record>(&d);
    if (!r) break;
    if (!header && r->seq <= snapshot_seq) continue;
    const std::uint32_t crc = crc32(text);
    const bool mine = std::any_of(written.begin(), written.end(),
                                  [&](const Logged& w) { return w.seq == r->seq && w.line_crc == crc; });
    if (!mine) out.push_back(std::move(r->op));
  }
  return out;
}

std::expected<std::vector<std::string>, CatalogError> Journal::take_over(const Catalog& catalog,
                                                                          std::uint64_t unlogged, bool keep_all) {
  settle_kept();
  if (taking_over_) return std::unexpected(CatalogError::invalid("the library is being saved already"));
  if (pending_) (void)finish();
  // The other program's files are kept as they are.
  auto kept = keep_aside(*store_, seq_, keep_all);
  if (!kept) return std::unexpected(kept.error());
  std::optional<std::string> was = std::exchange(replaced_, std::nullopt);
  cut_back_pending_ = false;
  auto w = write_snapshot_now(catalog, unlogged);
  if (!w) {
    // Not saved: the library stays another program's until it is.
    if (!replaced_) replaced_ = std::move(was);
    return std::unexpected(w.error());
  }
  if (w->trim_error) return std::unexpected(io(*w->trim_error));
  // What was kept in the own log meanwhile is in the snapshot now.
  if (own_) own_->kept = 0;
  internal::log_info(fmt::format("catalog: the library was saved as it is now (change {})", seq_));
  return kept;
}

std::expected<void, CatalogError> Journal::start_take_over(TakeOverMake make, bool keep_all, TakeOverAfter after) {
  settle_kept();
  // The take-over writes the copy beside the own log: one still being
  // written of an earlier catalog is given up.
  stop_own_copy();
  if (taking_over_) return std::unexpected(CatalogError::invalid("the library is being saved already"));
  if (pending_) (void)finish();
  std::shared_ptr<store::Store> writer = store_->background_writer();
  if (!writer) return std::unexpected(CatalogError::invalid("the library's store has no writer for a thread"));
  auto [own_store, own_name] = own_snapshot_target();
  // A copy that can't fit is not tried (the own log keeps its changes).
  const bool with_copy = own_store && own_copy_room(snapshot_bytes_);
  std::shared_ptr<store::Store> own_writer = own_store ? own_store->background_writer() : nullptr;
  // The own log is written whole there too, once the snapshot stands.
  std::shared_ptr<store::Store> own_log_writer = own_ ? own_->store->background_writer() : nullptr;
  const std::string own_log_name = own_ ? own_->name : std::string();
  // catalog.id as the journal will write it once the snapshot stands: the
  // own record that stopped is named until it is written whole again.
  IdFile id_then{library_, std::nullopt, std::nullopt, std::nullopt, mark_of(store_->folder_id()), folder_path_, std::nullopt};
  const std::optional<std::uint64_t> own_stopped =
      own_ && own_->broken ? std::optional<std::uint64_t>(own_->last) : std::nullopt;
  auto outcome = std::make_shared<TakingOver::Outcome>();
  const std::uint64_t seq = seq_;
  // What the journal wrote into the log since its snapshot, to tell the
  // other log's records from its own (the other log is read there).
  std::vector<Logged> written = keep_all ? std::vector<Logged>() : written_;
  // work: the catalog made, the other files kept aside, the snapshot (and
  // its copy), the empty log, the own log and catalog.id written, then
  // `after`.
  auto work = [make = std::move(make), after = std::move(after), writer, own_writer, own_name, with_copy, own_log_writer,
               own_log_name, outcome, seq, keep_all, library = library_, snapshot_seq = snapshot_seq_,
               written = std::move(written), id_then = std::move(id_then), own_stopped]() mutable {
    try {
      auto made = make();
      // The operations of the log that took catalog.log's place that the
      // journal never wrote, read before it is kept aside.
      std::vector<Op> others;
      if (made && !keep_all && !writer->check_unchanged(kLogFile)) {
        if (auto log = writer->peek(kLogFile, std::numeric_limits<std::uint64_t>::max()); log && *log)
          others = others_in(**log, library, snapshot_seq, written);
      }
      if (!made) {
        outcome->error = std::move(made.error());
      } else if (made->unlogged > std::numeric_limits<std::uint64_t>::max() - seq) {
        outcome->error = CatalogError::invalid("sequence number out of range");
      } else if (auto kept = keep_aside(*writer, seq, keep_all); !kept) {
        outcome->error = std::move(kept.error());
      } else {
        outcome->kept = std::move(*kept);
        const std::uint64_t number = seq + made->unlogged;
        std::optional<Catalog> catalog(std::move(made->catalog));
        const auto t1 = Clock::now();
        double serialize_ms = 0.0;
        const ContentFn content = write_snapshot(number, *catalog, &serialize_ms);
        const ContentFn counted = [&content, &outcome](ByteWriter& out) {
          Counted c(out, outcome->written);
          return content(c);
        };
        auto both = write_snapshots(*writer, own_writer.get(), own_name, with_copy, number, counted);
        outcome->own_snap = both.own;
        outcome->own_error = both.own_error;
        if (!both.library) {
          outcome->snapshot_error = both.library.error();
          outcome->error = io(both.library.error());
        } else {
          outcome->number = number;
          outcome->bytes = *both.library;
          outcome->timing.serialize_ms = serialize_ms;
          outcome->timing.write_sync_ms = std::max(0.0, ms_since(t1) - serialize_ms);
          const auto t2 = Clock::now();
          outcome->fresh_log = log_header(number, library);
          if (auto r = writer->write_atomic(kLogFile, outcome->fresh_log); !r) outcome->trim_error = r.error();
          outcome->timing.reset_ms = ms_since(t2);
          // The catalog goes here, unless the other log's records are to
          // be taken into it by `after`.
          if (others.empty()) catalog.reset();
          if (!outcome->trim_error) {
            // The own log goes on from the snapshot when its copy stands
            // (or none is kept), the mark of a record that stopped removed
            // first; catalog.id says what the log holds.
            if (own_log_writer && (own_name.empty() || both.own)) {
              bool unmarked = true;
              if (const auto folder = own_log_writer->folder_path()) {
                std::error_code ec;
                const auto mark = *folder / own_log_stopped_name(own_log_name);
                if (std::filesystem::exists(std::filesystem::symlink_status(mark, ec)) &&
                    !std::filesystem::remove(mark, ec))
                  unmarked = false;
              }
              outcome->own_log_written =
                  unmarked && own_log_writer->write_atomic(own_log_name, outcome->fresh_log).has_value();
            }
            IdFile id = std::move(id_then);
            id.snapshot = number;
            id.log_bytes = outcome->fresh_log.size();
            id.last = number;
            if (!outcome->own_log_written) id.own_stopped = own_stopped;
            std::string text = id_file_text(id);
            if (writer->write_atomic(kIdFile, text)) outcome->id_text = std::move(text);
          }
          if (!outcome->trim_error && after) {
            TakeOverDone done{std::move(catalog), outcome->kept,
                              OwnFiles{number, number, outcome->bytes, outcome->fresh_log.size(),
                                       crc32(outcome->fresh_log)},
                              std::move(others)};
            after(done);
          }
        }
      }
    } catch (...) {
      outcome->panicked = true;
    }
    writer.reset();
    own_writer.reset();
    own_log_writer.reset();
    outcome->done.store(true, std::memory_order_release);
  };
  std::thread thread;
  try {
    thread = std::thread([work]() mutable {
      set_thread_name("catalog-saving");
      work();
    });
  } catch (const std::system_error& e) {
    internal::log_warn(fmt::format("catalog: can't start a thread to save the library ({}); saving it now", e.what()));
    work();
  }
  taking_over_ = TakingOver{std::move(thread), std::move(outcome), seq, snapshot_bytes_, Clock::now()};
  return {};
}

bool Journal::take_over_ended() const {
  return taking_over_ && taking_over_->outcome->done.load(std::memory_order_acquire);
}

double Journal::take_over_written() const {
  if (!taking_over_ || taking_over_->expected_bytes == 0) return 0.0;
  const double done = static_cast<double>(taking_over_->outcome->written.load(std::memory_order_relaxed));
  return std::min(1.0, done / static_cast<double>(taking_over_->expected_bytes));
}

std::expected<std::vector<std::string>, CatalogError> Journal::finish_take_over() {
  if (!taking_over_) return std::unexpected(CatalogError::invalid("the library is not being saved"));
  TakingOver t = std::move(*taking_over_);
  taking_over_.reset();
  if (t.handle.joinable()) t.handle.join();
  TakingOver::Outcome& oc = *t.outcome;
  if (oc.panicked) return std::unexpected(io(IoError(IoError::Kind::other, "the thread saving the library panicked")));
  if (own_ && oc.own_snap) {
    own_->snap_seq = oc.number;
    own_->copy_why.reset();
  } else if (own_ && oc.own_error) {
    own_->copy_why = oc.own_error;
  }
  if (oc.error) {
    if (oc.snapshot_error) {
      ++stats_.failed_snapshots;
      retry_after_ops_ = ops_since_snapshot_ + snapshot_every_ops_;
    }
    return std::unexpected(std::move(*oc.error));
  }
  replaced_.reset();
  cut_back_pending_ = false;
  oc.timing.total_ms = ms_since(t.started);
  oc.timing.blocking_ms = 0.0;
  oc.timing.background = true;
  if (oc.id_text) {
    id_file_ = std::move(*oc.id_text);
    noted_log_bytes_ = oc.fresh_log.size();
  }
  snapshot_stands(oc.number, oc.bytes, oc.fresh_log, oc.trim_error, oc.timing, oc.own_log_written);
  if (oc.trim_error) return std::unexpected(io(*oc.trim_error));
  if (own_) own_->kept = 0;
  internal::log_info(fmt::format("catalog: the library was saved as it is now (change {})", seq_));
  return std::move(oc.kept);
}

}  // namespace catalog::journal
