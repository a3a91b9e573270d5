#include "catalog/journal.hpp"
#include "catalog/internal/journal_parts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "catalog/internal/fs.hpp"
#include "catalog/internal/log.hpp"
#include "catalog/json_forms.hpp"
#include "catalog/storable.hpp"

namespace catalog::journal {

// The program's own record of the library, where no other program writes:
// its own log, the snapshot's copy and that copy's record.

const json::Record<OwnSnapFile>& json_describe(json::tag<OwnSnapFile>) {
  static const auto r = json::Record<OwnSnapFile>("OwnSnapFile")
                            .field("dev", &OwnSnapFile::dev)
                            .field("ino", &OwnSnapFile::ino)
                            .field("size", &OwnSnapFile::size)
                            .field("mtime_ns", &OwnSnapFile::mtime_ns)
                            .field("fs", &OwnSnapFile::fs, json::skip_if_none)
                            .field("pieces", &OwnSnapFile::pieces, json::skip_if_none)
                            .field("dir", &OwnSnapFile::dir, json::skip_if_none);
  return r;
}

const json::Record<OwnPlaced>& json_describe(json::tag<OwnPlaced>) {
  static const auto r = json::Record<OwnPlaced>("OwnPlaced")
                            .field("seq", &OwnPlaced::seq)
                            .field("file", &OwnPlaced::file);
  return r;
}

const json::Record<OwnSnapRecord>& json_describe(json::tag<OwnSnapRecord>) {
  static const auto r = json::Record<OwnSnapRecord>("OwnSnapRecord")
                            .field("seq", &OwnSnapRecord::seq)
                            .field("bytes", &OwnSnapRecord::bytes)
                            .field("library", &OwnSnapRecord::library, json::skip_if_none)
                            .field("path", &OwnSnapRecord::path, json::skip_if_none)
                            .field("placed", &OwnSnapRecord::placed, json::skip_if_none);
  return r;
}

// ---- the library's own log

namespace {
// LogLine: a whole record of a log, its line (without its end) and where
// the line ends.
struct LogLine {
  std::uint64_t seq = 0;
  std::string_view line;
  std::size_t end = 0;
  Record record;
};

// log_records: the whole records after the header of `log` (from `from`)
// numbered after `after`, while they follow one another; records numbered
// at or below `after` are passed over.
std::vector<LogLine> log_records(std::string_view log, std::size_t from, std::uint64_t after) {
  std::vector<LogLine> out;
  std::uint64_t seq = after;
  LineWalk walk(log, from);
  while (auto line = walk.next()) {
    if (line->start + line->raw.size() >= log.size()) break;  // cut short: no line end
    if (!internal::valid_utf8(line->raw)) break;
    const std::string_view text = strip_cr(line->raw);
    if (blank(text)) continue;
    Decoded d = decode_line(text);
    auto* r = std::get_if<Record>(&d);
    if (!r) break;
    if (r->seq <= seq && out.empty()) continue;
    if (r->seq != seq + 1) break;
    seq = r->seq;
    out.push_back(LogLine{r->seq, text, walk.pos(), std::move(*r)});
  }
  return out;
}

// whole_to_end: every line of `log` from `from` on is a whole record (with
// its line end), each numbered one after the one before, or blank.
bool whole_to_end(std::string_view log, std::size_t from) {
  std::optional<std::uint64_t> seq;
  LineWalk walk(log, from);
  while (auto line = walk.next()) {
    if (!internal::valid_utf8(line->raw)) return false;
    const std::string_view text = strip_cr(line->raw);
    if (blank(text)) continue;
    if (line->start + line->raw.size() >= log.size()) return false;  // no line end
    Decoded d = decode_line(text);
    const auto* r = std::get_if<Record>(&d);
    if (!r || (seq && r->seq != *seq + 1)) return false;
    seq = r->seq;
  }
  return true;
}
}  // namespace

std::string own_log_stopped_name(std::string_view name) { return std::string(name) + ".stopped"; }

std::optional<OwnLack> own_log_lacks(std::string_view own, std::string_view log, std::uint64_t snapshot_seq,
                                     std::string_view library) {
  const auto own_header = read_log_header(own);
  if (!own_header || !own_header->library || *own_header->library != library || own_header->after > snapshot_seq)
    return std::nullopt;
  // The own log's records the library's snapshot does not hold, against the
  // library log's, line for line.
  std::vector<LogLine> mine = log_records(own, own_header->length, own_header->after);
  std::erase_if(mine, [&](const LogLine& l) { return l.seq <= snapshot_seq; });
  if (!mine.empty() && mine.front().seq != snapshot_seq + 1) return std::nullopt;
  const auto header = read_log_header(log);
  const std::size_t body = header ? header->length : 0;
  const std::vector<LogLine> theirs = log_records(log, body, snapshot_seq);
  OwnLack lack;
  lack.agreed = snapshot_seq;
  lack.agreed_bytes = body;
  lack.last = mine.empty() ? snapshot_seq : mine.back().seq;
  std::size_t k = 0;
  for (; k < mine.size() && k < theirs.size() && mine[k].line == theirs[k].line; ++k) {
    lack.agreed = theirs[k].seq;
    lack.agreed_bytes = theirs[k].end;
  }
  for (; k < mine.size(); ++k) lack.records.push_back(std::move(mine[k].record));
  lack.read_to_end = whole_to_end(own, own_header->length);
  return lack;
}

std::optional<OwnRecord> own_record_past(std::string_view own, std::string_view own_snap, std::uint64_t snapshot_seq,
                                         std::string_view library) {
  const auto own_header = read_log_header(own);
  if (!own_header || !own_header->library || *own_header->library != library || own_header->after <= snapshot_seq)
    return std::nullopt;
  auto snap = read_snap_file(own_snap);
  if (!snap || snap->seq < own_header->after) return std::nullopt;
  OwnRecord out{Catalog(std::move(snap->catalog)), snap->seq};
  out.read_to_end = whole_to_end(own, own_header->length);
  (void)out.catalog.repair();
  // The own log's records after its snapshot, while they follow it.
  for (auto& l : log_records(own, own_header->length, out.last)) {
    (void)out.catalog.apply(std::move(l.record.op));
    out.last = l.seq;
  }
  return out;
}

// ---- the own copy's record

std::string own_snap_record_name(std::string_view snap) { return std::string(snap) + ".json"; }

std::optional<OwnSnapRecord> read_own_snap_record(const store::Store& store, std::string_view snap) {
  auto bytes = store.read(own_snap_record_name(snap));
  if (!bytes || !*bytes) return std::nullopt;
  auto record = json::from_text<OwnSnapRecord>(**bytes);
  if (!record) return std::nullopt;
  return std::move(*record);
}

namespace {
// pieces_of: the checksum of kFilePieces pieces of kFilePiece bytes spread
// evenly over the open file `fd` of `size` bytes (its first and its last
// among them; the whole of a smaller file), when they read.
std::optional<std::uint32_t> pieces_of(int fd, std::uint64_t size) {
  std::string piece(kFilePiece, '\0');
  std::uint32_t crc = 0;
  const std::uint64_t span = size > kFilePiece ? size - kFilePiece : 0;
  for (std::uint64_t k = 0; k < kFilePieces; ++k) {
    const std::uint64_t at = span * k / (kFilePieces - 1);
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kFilePiece, size - at));
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n = ::pread(fd, piece.data() + got, want - got, static_cast<off_t>(at + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      got += static_cast<std::size_t>(n);
    }
    crc = static_cast<std::uint32_t>(::crc32_z(crc, reinterpret_cast<const Bytef*>(piece.data()), want));
    if (span == 0) break;
  }
  return crc;
}
}  // namespace

std::optional<OwnSnapFile> file_of(const std::filesystem::path& folder, std::string_view name, bool with_pieces) {
  const std::filesystem::path path = folder / std::string(name);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  struct statfs fs{};
  std::optional<OwnSnapFile> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    out = OwnSnapFile{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_size),
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                      std::nullopt, std::nullopt, std::nullopt};
    struct stat in{};
    if (::stat(folder.c_str(), &in) == 0 && in.st_dev == st.st_dev) out->dir = static_cast<std::uint64_t>(in.st_ino);
    // The file system's own id (from its UUID where it has one), which a
    // remount under another device number keeps; none when it gives none.
    if (::fstatfs(fd, &fs) == 0) {
      const std::uint64_t id = static_cast<std::uint32_t>(fs.f_fsid.__val[0]) |
                               static_cast<std::uint64_t>(static_cast<std::uint32_t>(fs.f_fsid.__val[1])) << 32;
      if (id != 0) out->fs = id;
    }
    if (with_pieces) out->pieces = pieces_of(fd, out->size);
  }
  ::close(fd);
  return out;
}

bool same_file(const OwnSnapFile& was, const std::filesystem::path& folder, std::string_view name) {
  const auto now = file_of(folder, name);
  if (!now || now->size != was.size || now->mtime_ns != was.mtime_ns) return false;
  if (now->dev == was.dev && now->ino == was.ino) return true;
  // Another file put in its place (a sync, a restore, another program's
  // rename), whose length and time can be set to the old file's: its
  // folder kept its number, the file did not.
  if (now->ino != was.ino && (!was.dir || now->dir == was.dir)) return false;
  // Device and file numbers that did not last (a disk plugged in at
  // another port, a loop or LVM device renumbered, a file system that
  // numbers its files anew at each mount): the same file system, when both
  // say which, and the same pieces.
  if (!was.pieces || (was.fs && now->fs && *was.fs != *now->fs)) return false;
  const auto again = file_of(folder, name, /*with_pieces=*/true);
  return again && again->size == was.size && again->mtime_ns == was.mtime_ns && again->pieces == was.pieces;
}

bool write_own_snap_record(store::Store& own, std::string_view snap, const OwnSnapRecord& record) {
  const std::string text = json::to_text(record) + "\n";
  if (auto w = own.write_atomic(own_snap_record_name(snap), text); !w) {
    internal::log_warn(fmt::format("catalog: can't write {}: {}", own_snap_record_name(snap), w.error().message()));
    return false;
  }
  return true;
}

void Journal::own_failed(const IoError& e) {
  if (!own_ || own_->broken) return;
  internal::log_warn(fmt::format("catalog: can't write {} ({}); it is written whole again after the next snapshot",
                                 own_->store->describe() + "/" + own_->name, e.message()));
  own_->broken = true;
  own_->why = e.message();
  // Said where an opening finds it: the own log takes the name of a record
  // that stopped (a rename needs no room on a full disk), and catalog.id
  // names the change it stopped at.
  if (const auto folder = own_->store->folder_path()) {
    std::error_code ec;
    const auto from = *folder / own_->name;
    if (std::filesystem::exists(std::filesystem::symlink_status(from, ec)))
      std::filesystem::rename(from, *folder / own_log_stopped_name(own_->name), ec);
    if (ec)
      internal::log_warn(fmt::format("catalog: can't mark {} as stopped: {}", own_->name, ec.message()));
  }
  keep_id_file();
}

bool Journal::own_as_written() {
  if (!own_ || own_->broken) return false;
  // Only onto the bytes it wrote: a file another program changed (bytes
  // appended, cut, replaced) no longer tells what was written, and what
  // went in after them would never be read back.
  if (const auto size = own_->store->size_of(own_->name); size != own_->bytes) {
    own_failed(IoError(IoError::Kind::other,
                       size ? fmt::format("it holds {} bytes where {} were written: another program changed it", *size,
                                          own_->bytes)
                            : std::string("it is gone: another program removed it")));
    return false;
  }
  return true;
}

void Journal::own_appended(std::string_view bytes, std::uint64_t last) {
  if (!own_as_written()) return;
  if (auto w = own_->store->append(own_->name, bytes); !w) {
    own_failed(w.error());
    return;
  }
  own_->bytes += bytes.size();
  own_->last = last;
}

void Journal::keep_in_own_log(std::span<const Op> ops) {
  if (ops.empty() || !replaced_ || !own_ || own_->broken) return;
  std::string lines;
  for (std::size_t k = 0; k < ops.size(); ++k) {
    if (auto why = unstorable(ops[k], json::max_depth)) {
      internal::log_warn(fmt::format("catalog: a change kept in memory can't go into {}: {}", own_->name, *why));
      return;
    }
    lines += encode_record(seq_ + own_->kept + k + 1, ops[k]);
    lines += '\n';
  }
  if (!own_as_written()) return;
  if (auto w = own_->store->append(own_->name, lines); !w) {
    own_failed(w.error());
    return;
  }
  own_->kept += ops.size();
  own_->bytes += lines.size();
  own_->last = seq_ + own_->kept;
}

void Journal::own_rewritten(std::string_view bytes) {
  if (!own_) return;
  const bool was_broken = own_->broken;
  // The mark of a record that stopped goes first: a record written whole
  // beside it would be taken for one that stopped.
  if (const auto folder = own_->store->folder_path()) {
    std::error_code ec;
    const auto stopped = *folder / own_log_stopped_name(own_->name);
    if (std::filesystem::exists(std::filesystem::symlink_status(stopped, ec)) && !std::filesystem::remove(stopped, ec)) {
      own_->broken = true;
      return;
    }
  }
  if (auto w = own_->store->write_atomic(own_->name, bytes); !w) {
    own_->broken = false;  // failed anew
    own_failed(w.error());
    return;
  }
  own_->broken = false;
  own_->kept = 0;
  own_->why.clear();
  own_->bytes = bytes.size();
  own_->last = seq_;
  if (was_broken) {
    internal::log_info(fmt::format("catalog: {} is written whole again", own_->store->describe() + "/" + own_->name));
    keep_id_file();
  }
}

void Journal::keep_own_log(std::unique_ptr<store::Store> store, std::string name, const std::optional<std::string>& had) {
  settle_own_copy(true);
  settle_kept();
  own_.emplace();
  own_->store = std::move(store);
  own_->name = std::move(name);
  own_->bytes = had ? had->size() : 0;
  own_->last = seq_;
  // The log as it stands now: read without taking the file for the store's
  // own, and taken only when it holds what the journal knows it wrote.
  auto now = store_->peek(kLogFile, log_bytes_);
  std::string text;
  if (now && *now) text = std::move(**now);
  if (!now || text.size() != log_bytes_ || crc32(text) != log_crc_) {
    own_failed(IoError(IoError::Kind::other, fmt::format("{} is not as it was written", kLogFile)));
    return;
  }
  if (had && *had == text) return;
  own_rewritten(text);
}

bool Journal::own_copy_room(std::uint64_t bytes) {
  const auto folder = own_->store->folder_path();
  struct statvfs fs{};
  if (!folder || ::statvfs(folder->c_str(), &fs) != 0) return true;
  const std::uint64_t room = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  if (room >= bytes + kOwnCopyMargin) return true;
  // Under a megabyte in kilobytes: a small library on a full disk needs
  // less than one, and "0 MB" says nothing. What is needed is rounded up,
  // what is free down.
  const auto about = [](std::uint64_t n, bool up) {
    const bool mb = n >= (1u << 20);
    const std::uint64_t unit = mb ? (1u << 20) : (1u << 10);
    return fmt::format("{} {}", (n + (up ? unit - 1 : 0)) / unit, mb ? "MB" : "KB");
  };
  const std::string why = fmt::format("no room for the snapshot's copy in {} (about {} needed, {} free)",
                                      folder->string(), about(bytes + kOwnCopyMargin, true), about(room, false));
  if (own_->copy_why != why) internal::log_warn(fmt::format("catalog: {}; the own log keeps its changes", why));
  own_->copy_why = why;
  return false;
}

namespace {
// Stoppable: a writer that fails once `stop` is set.
class Stoppable final : public ByteWriter {
 public:
  Stoppable(ByteWriter& inner, const std::atomic<bool>& stop) : inner_(inner), stop_(stop) {}
  IoResult<> write(std::string_view bytes) override {
    if (stop_.load(std::memory_order_relaxed)) return std::unexpected(IoError(IoError::Kind::other, "given up"));
    return inner_.write(bytes);
  }
  IoResult<> flush() override { return inner_.flush(); }

 private:
  ByteWriter& inner_;
  const std::atomic<bool>& stop_;
};
}  // namespace

void Journal::keep_own_snapshot(std::string name, const Catalog& catalog, bool current) {
  name_own_snapshot(std::move(name), current);
  write_own_copy(catalog);
}

void Journal::name_own_snapshot(std::string name, bool current) {
  settle_kept();
  settle_own_copy(true);
  if (!own_ || name.empty()) return;
  own_->snap = std::move(name);
  own_->snap_seq.reset();
  own_->copy_due = !current;
  if (current) own_->snap_seq = snapshot_seq_;
}

bool Journal::own_copy_due() const {
  return own_ && own_->copy_due && !own_->snap_seq && !own_copying_ && !pending_;
}

void Journal::write_own_copy(const Catalog& catalog) {
  settle_kept();
  if (!own_copy_due()) return;
  own_->copy_due = false;
  // A copy that can't fit is not written only to fail, at every opening.
  if (!own_copy_room(snapshot_bytes_)) return;
  // Written after the library answers: until it stands, the own log keeps
  // every change (it is trimmed only once a copy stands).
  if (std::unique_ptr<store::Store> writer = own_->store->background_writer()) {
    auto lent = std::make_shared<Catalog::Lent>(catalog.lend());
    auto outcome = std::make_shared<OwnCopying::Outcome>();
    const std::uint64_t seq = seq_;
    try {
      std::thread thread([writer = std::move(writer), lent, outcome, snap = own_->snap, seq, path = folder_path_]() mutable {
        set_thread_name("own-snap-copy");
        try {
          std::optional<CatalogData> copy(lent->take());
          lent.reset();
          const ContentFn content = write_snapshot(seq, *copy, nullptr);
          outcome->result = writer->write_atomic_with(snap, [&](ByteWriter& out) {
            Stoppable until_stopped(out, outcome->stop);
            return content(until_stopped);
          });
          // Written from the catalog as it opened, not with the library's bytes.
          if (*outcome->result)
            write_own_snap_record(*writer, snap, OwnSnapRecord{seq, **outcome->result, std::nullopt, path, std::nullopt});
        } catch (...) {
          outcome->panicked = true;
        }
        lent.reset();
        writer.reset();
        outcome->done.store(true, std::memory_order_release);
        outcome->done.notify_all();
      });
      own_copying_ = OwnCopying{std::move(thread), std::move(outcome), own_->snap, seq};
      return;
    } catch (const std::system_error& e) {
      internal::log_warn(fmt::format("catalog: can't start a thread for the snapshot's copy ({}); writing it now", e.what()));
    }
  }
  auto w = own_->store->write_atomic_with(own_->snap, write_snapshot(seq_, catalog, nullptr));
  if (!w) {
    own_copy_failed(w.error().message());
    return;
  }
  own_->snap_seq = seq_;
  own_->copy_why.reset();
  // Written from the catalog as it opened, not with the library's bytes.
  write_own_snap_record(*own_->store, own_->snap, OwnSnapRecord{seq_, *w, std::nullopt, folder_path_, std::nullopt});
}

void Journal::settle_own_copy(bool wait) {
  if (!own_copying_) return;
  if (!wait && !own_copying_->outcome->done.load(std::memory_order_acquire)) return;
  OwnCopying c = std::move(*own_copying_);
  own_copying_.reset();
  own_copy_ended(std::move(c));
}

void Journal::own_copy_ended(OwnCopying c) {
  if (c.handle.joinable()) c.handle.join();
  const auto& oc = *c.outcome;
  if (!own_ || own_->snap != c.name) return;
  if (!oc.panicked && oc.result && *oc.result) {
    own_->snap_seq = c.seq;
    own_->copy_why.reset();
    return;
  }
  // Given up: no failure (the snapshot that stopped it writes the copy, or
  // the next opening does; the own log keeps every change meanwhile).
  if (oc.stop.load(std::memory_order_relaxed)) {
    internal::log_info(fmt::format("catalog: the snapshot's copy {} was given up before it was written; the own log "
                                   "keeps its changes",
                                   own_->store->describe() + "/" + own_->snap));
    return;
  }
  own_copy_failed(oc.panicked || !oc.result ? std::string("its thread failed") : oc.result->error().message());
}

void Journal::stop_own_copy() {
  if (!own_copying_) return;
  own_copying_->outcome->stop.store(true, std::memory_order_relaxed);
  settle_own_copy(true);
}

void Journal::own_copy_failed(const std::string& why) {
  own_->copy_why =
      fmt::format("can't write the snapshot's copy {} ({})", own_->store->describe() + "/" + own_->snap, why);
  internal::log_warn(fmt::format("catalog: {}; the own log keeps its changes", *own_->copy_why));
}

std::optional<std::string> Journal::own_record_failing() const {
  if (!own_) return std::nullopt;
  if (own_->broken)
    return fmt::format("can't write {}: {}", own_->store->describe() + "/" + own_->name, own_->why);
  return own_->copy_why;
}

bool Journal::own_snapshot_at(std::uint64_t seq) const {
  return !own_ || own_->snap.empty() || own_->snap_seq == seq;
}

std::pair<store::Store*, std::string> Journal::own_snapshot_target() const {
  if (!own_ || own_->snap.empty()) return {nullptr, {}};
  return {own_->store.get(), own_->snap};
}

void Journal::give_up_own_log() {
  // A record being written on its thread goes into it first.
  settle_kept();
  stop_own_copy();
  if (!own_) return;
  for (const std::string* name : {&own_->name, &own_->snap}) {
    if (name->empty()) continue;
    if (auto w = own_->store->write_atomic(*name, ""); !w)
      internal::log_warn(fmt::format("catalog: can't empty {}: {}", *name, w.error().message()));
  }
  own_.reset();
}

}  // namespace catalog::journal
