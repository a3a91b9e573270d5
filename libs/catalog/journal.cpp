#include "catalog/journal.hpp"
#include "catalog/snap_read.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "base/parallel.hpp"
#include "base/pool.hpp"
#include "catalog/internal/fs.hpp"
#include "catalog/internal/id_runs.hpp"
#include "catalog/internal/shared_settings.hpp"
#include "catalog/internal/log.hpp"
#include "json/value.hpp"
#include "catalog/json_forms.hpp"
#include "catalog/storable.hpp"

namespace catalog::journal {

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

const json::Record<OwnSnapFile>& json_describe(json::tag<OwnSnapFile>) {
  static const auto r = json::Record<OwnSnapFile>("OwnSnapFile")
                            .field("dev", &OwnSnapFile::dev)
                            .field("ino", &OwnSnapFile::ino)
                            .field("size", &OwnSnapFile::size)
                            .field("mtime_ns", &OwnSnapFile::mtime_ns);
  return r;
}

const json::Record<OwnSnapRecord>& json_describe(json::tag<OwnSnapRecord>) {
  static const auto r = json::Record<OwnSnapRecord>("OwnSnapRecord")
                            .field("seq", &OwnSnapRecord::seq)
                            .field("bytes", &OwnSnapRecord::bytes)
                            .field("library", &OwnSnapRecord::library, json::skip_if_none);
  return r;
}

namespace {
// FolderMark: which folder a library's catalog.id was written in (its
// device and file number): a copy of the library elsewhere has another.
struct FolderMark {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool operator==(const FolderMark&) const = default;
};

const json::Record<FolderMark>& json_describe(json::tag<FolderMark>) {
  static const auto r =
      json::Record<FolderMark>("FolderMark").field("dev", &FolderMark::dev).field("ino", &FolderMark::ino);
  return r;
}

// IdFile: what catalog.id holds: the library's id, the snapshot after
// which the log begins with its header, and what the log held when it was
// last noted (its length and its last number), as the journal last wrote
// them; and the folder it was written in (which folder, and its path).
struct IdFile {
  std::string library;
  std::optional<std::uint64_t> snapshot;
  std::optional<std::uint64_t> log_bytes;
  std::optional<std::uint64_t> last;
  std::optional<FolderMark> folder;
  std::optional<std::string> path;
  // own_stopped: the program's own log of the library stopped at this
  // change (a write into it failed) and is not written whole again yet.
  std::optional<std::uint64_t> own_stopped;
};

const json::Record<IdFile>& json_describe(json::tag<IdFile>) {
  static const auto r = json::Record<IdFile>("IdFile")
                            .field("library", &IdFile::library)
                            .field("snapshot", &IdFile::snapshot, json::skip_if_none)
                            .field("log_bytes", &IdFile::log_bytes, json::skip_if_none)
                            .field("last", &IdFile::last, json::skip_if_none)
                            .field("folder", &IdFile::folder, json::skip_if_none)
                            .field("path", &IdFile::path, json::skip_if_none)
                            .field("own_stopped", &IdFile::own_stopped, json::skip_if_none);
  return r;
}

std::optional<FolderMark> mark_of(const std::optional<store::Store::FolderId>& id) {
  if (!id) return std::nullopt;
  return FolderMark{id->dev, id->ino};
}
}  // namespace

struct Pending::Outcome {
  std::atomic<bool> done{false};
  std::optional<IoResult<SnapshotTiming>> result;
  bool panicked = false;
  bool own_snap = false;  // its copy beside the own log stands
  std::optional<std::string> own_error;  // why that copy was not written
};

struct Appending::Outcome {
  std::atomic<bool> done{false};
  std::string line;                 // the record as written
  std::optional<IoError> error;     // the write's failure
  std::optional<IoError> cut_error;  // cutting the log back after it failed
  std::optional<CatalogError> refused;  // the operations could not be stored
  std::optional<IoError> own_error;     // the own log's append failed
};

struct Noting::Outcome {
  std::atomic<bool> done{false};
  std::optional<IoError> error;
};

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

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBuffer = 1 << 20;
constexpr std::string_view kSeqPrefix = "{\"seq\":";
constexpr std::string_view kCrcKey = ",\"crc\":";
constexpr std::string_view kOpKey = ",\"op\":";

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// parse_decimal: ASCII digits with one optional leading "+", in range.
template <class T>
bool parse_decimal(std::string_view s, T& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  T v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const T d = static_cast<T>(c - '0');
    if (v > (std::numeric_limits<T>::max() - d) / 10) return false;
    v = static_cast<T>(v * 10 + d);
  }
  out = v;
  return true;
}

std::string_view strip_cr(std::string_view s) {
  while (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; });
}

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

std::atomic<int> g_profiling{-1};

void print_snapshot_line(const SnapshotTiming& t) {
  std::fputs(fmt::format("catalog: {}snapshot of {} records, {} B: serialize {:.1f} ms, write+sync {:.1f} ms, log "
                         "reset {:.1f} ms, total {:.1f} ms, blocking {:.1f} ms\n",
                         t.background ? "background " : "", t.records, t.bytes, t.serialize_ms, t.write_sync_ms,
                         t.reset_ms, t.total_ms, t.blocking_ms)
                 .c_str(),
             stderr);
}

void keep_max(double& slot, double value) {
  if (!std::isnan(value) && !(value <= slot)) slot = value;
}

// LineWalk: the lines of a log, with their starting offsets.
struct Line {
  std::size_t start = 0;
  std::string_view raw;  // without the "\n"
};

class LineWalk {
 public:
  explicit LineWalk(std::string_view text, std::size_t pos = 0) : text_(text), pos_(pos) {}
  std::optional<Line> next() {
    if (pos_ >= text_.size()) return std::nullopt;
    const std::size_t nl = text_.find('\n', pos_);
    const std::size_t end = nl == std::string_view::npos ? text_.size() : nl;
    Line line{pos_, text_.substr(pos_, end - pos_)};
    pos_ = nl == std::string_view::npos ? text_.size() : nl + 1;
    return line;
  }
  std::size_t pos() const { return pos_; }

 private:
  std::string_view text_;
  std::size_t pos_;
};

// embedded_record: a whole record that starts inside the line after the
// bytes of a partial one, the first whose number passes `accept`, and its
// offset in the line.
template <class Accept>
std::optional<std::pair<std::size_t, Record>> embedded_record(std::string_view raw, Accept accept) {
  for (std::size_t j = 1; j + kSeqPrefix.size() <= raw.size(); ++j) {
    if (raw.compare(j, kSeqPrefix.size(), kSeqPrefix) != 0) continue;
    const std::string_view rest = raw.substr(j);
    if (!internal::valid_utf8(rest)) continue;
    Decoded d = decode_line(strip_cr(rest));
    if (auto* r = std::get_if<Record>(&d); r && accept(r->seq)) return std::pair{j, std::move(*r)};
  }
  return std::nullopt;
}

// first_record_seq: the number of the first whole record in the log.
std::optional<std::uint64_t> first_record_seq(std::string_view log) {
  LineWalk walk(log);
  while (auto line = walk.next()) {
    if (internal::valid_utf8(line->raw)) {
      Decoded d = decode_line(strip_cr(line->raw));
      if (auto* r = std::get_if<Record>(&d)) return r->seq;
      if (auto* u = std::get_if<Unreadable>(&d)) return u->seq;
    }
    if (auto found = embedded_record(line->raw, [](std::uint64_t) { return true; })) return found->second.seq;
  }
  return std::nullopt;
}

// LogHeader: the first line of a log, an empty frame numbered after the
// snapshot the log follows (earlier versions skip it as a frame the
// snapshot holds already).
struct LogHeader {
  std::uint64_t after = 0;
  std::size_t length = 0;  // with its line end
  std::optional<std::string> library;  // the library it names
};

std::optional<LogHeader> read_log_header(std::string_view log) {
  const std::size_t nl = log.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  const std::string_view line = strip_cr(log.substr(0, nl));
  if (!internal::valid_utf8(line)) return std::nullopt;
  Decoded d = decode_line(line);
  const auto* r = std::get_if<Record>(&d);
  if (!r) return std::nullopt;
  const auto* frame = r->op.get_if<ops::Batch>();
  if (!frame || !frame->ops.empty()) return std::nullopt;
  LogHeader header{r->seq, nl + 1, std::nullopt};
  // The library it names (a key the operation's reader skips).
  const std::size_t op = line.find(kOpKey);
  if (auto value = json::from_text<json::Value>(line.substr(op + kOpKey.size(), line.size() - op - kOpKey.size() - 1))) {
    if (const json::Value* library = value->find("library"); library && library->is_string())
      header.library = library->as_string();
  }
  return header;
}

// read_id_file: the library's catalog.id, or nothing when it is missing or
// does not read (it is written again; said unless `quiet`).
std::optional<IdFile> read_id_file(const store::Store& store, bool quiet = false) {
  auto bytes = store.read(kIdFile);
  if (!bytes || !bytes->has_value()) return std::nullopt;
  auto file = json::from_text<IdFile>(**bytes);
  if (!file || file->library.empty()) {
    if (!quiet) internal::log_warn(fmt::format("{} does not read; it is written again", kIdFile));
    return std::nullopt;
  }
  return std::move(*file);
}

// folder_text: the store's folder as catalog.id names it (absolute, links
// resolved), none when it has no folder.
std::optional<std::string> folder_text(const store::Store& store) {
  const auto folder = store.folder_path();
  if (!folder) return std::nullopt;
  std::error_code ec;
  auto path = std::filesystem::weakly_canonical(std::filesystem::absolute(*folder, ec), ec);
  if (ec) return std::nullopt;
  return path.lexically_normal().string();
}

// stays_the_library: a library folder whose catalog.id was written in
// another folder is that library still, unless it is a copy of it: the
// folder catalog.id names by its path is this one (a folder restored in
// the library's place, or moved away and back, is another folder at the
// same path), or no folder there holds that library any more (it was
// moved here). A copy is one whose original still stands where it was.
// Without the path (a catalog.id of an earlier build) it can't be told,
// and the folder is taken for a copy.
bool stays_the_library(const IdFile& id, const std::optional<std::string>& here,
                       const std::optional<store::Store::FolderId>& here_id) {
  if (!id.path || !here) return false;
  if (*id.path == *here) return true;
  std::error_code ec;
  if (!std::filesystem::is_directory(*id.path, ec)) return true;
  const store::FsStore there{std::filesystem::path(*id.path)};
  // The same folder by another path (a link, a bind mount).
  if (const auto other = there.folder_id(); other && here_id && other->dev == here_id->dev && other->ino == here_id->ino)
    return true;
  const auto theirs = read_id_file(there, /*quiet=*/true);
  return !theirs || theirs->library != id.library;
}

std::string id_file_text(const IdFile& file) { return json::to_text(file) + "\n"; }

// holds_nothing: a file with no bytes, or only the zero bytes a lost write
// can leave.
bool holds_nothing(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\0'; });
}

// holds_nothing_but_space: white space and zero bytes at most.
bool holds_nothing_but_space(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\0' || blank(std::string_view(&c, 1)); });
}

// keep_copy: stores `bytes` under `base` (or "{base}.2", "{base}.3", …
// "{base}.1000", then "{base}.<date>-<time>": the first name that is free
// or already holds these bytes) and returns the name. A file kept aside is
// never written over: with every name taken, nothing is kept and the
// opening is refused, saying why.
std::expected<std::string, CatalogError> keep_copy(store::Store& store, const std::string& base,
                                                   std::string_view bytes) {
  std::string stamped;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char stamp[32] = {};
  if (::localtime_r(&now, &local) && std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local) > 0)
    stamped = fmt::format("{}.{}", base, stamp);
  for (int k = 1; k <= 1001; ++k) {
    std::string name = k == 1 ? base : k <= 1000 ? fmt::format("{}.{}", base, k) : stamped;
    if (name.empty()) break;
    auto existing = store.read(name);
    if (!existing) return std::unexpected(io(existing.error()));
    if (existing->has_value() && **existing != bytes) continue;
    if (!existing->has_value()) {
      if (auto w = store.write_atomic(name, bytes); !w) return std::unexpected(io(w.error()));
    }
    return name;
  }
  return std::unexpected(io(IoError(
      IoError::Kind::already_exists,
      fmt::format("{} must be kept aside, but {}, the names numbered up to {}.1000 and the one with the time are all "
                  "taken by other files kept aside in the library folder; move those you no longer need out of it "
                  "and open the library again",
                  base.substr(0, base.rfind('.')), base, base))));
}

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

// set_thread_name: Linux keeps 15 bytes of a thread's name; the rest is cut.
void set_thread_name(std::string_view name) {
  const std::string cut(name.substr(0, 15));
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace

// ---- records

std::uint32_t crc32(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      ::crc32_z(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<z_size_t>(bytes.size())));
}

namespace {
// crc32_on: the checksum of bytes whose first part's checksum is `crc`,
// with `more` after them.
std::uint32_t crc32_on(std::uint32_t crc, std::string_view more) {
  return static_cast<std::uint32_t>(
      ::crc32_z(crc, reinterpret_cast<const Bytef*>(more.data()), static_cast<z_size_t>(more.size())));
}
}  // namespace

namespace {

std::string encode_text(std::uint64_t seq, const std::string& js) {
  const std::uint32_t crc = crc32(js);
  std::string out;
  out.reserve(js.size() + 48);
  out += kSeqPrefix;
  out += std::to_string(seq);
  out += kCrcKey;
  out += std::to_string(crc);
  out += kOpKey;
  out += js;
  out += '}';
  return out;
}

}  // namespace

std::string encode_record(std::uint64_t seq, const Op& op) { return encode_text(seq, op_text(op)); }

std::expected<std::string, CatalogError> frame_text(std::span<const Op> ops) {
  const Op frame = ops.size() == 1 ? ops.front() : Op(ops::Batch{std::vector<Op>(ops.begin(), ops.end())});
  if (auto why = unstorable(frame, json::max_depth)) return std::unexpected(CatalogError::invalid(std::move(*why)));
  return op_text(frame);
}

Decoded decode_line(std::string_view line) {
  if (line.size() < kSeqPrefix.size() || !line.starts_with(kSeqPrefix)) return Damaged{};
  std::string_view rest = line.substr(kSeqPrefix.size());
  const std::size_t c = rest.find(kCrcKey);
  if (c == std::string_view::npos) return Damaged{};
  const std::string_view seq_text = rest.substr(0, c);
  rest = rest.substr(c + kCrcKey.size());
  const std::size_t o = rest.find(kOpKey);
  if (o == std::string_view::npos) return Damaged{};
  const std::string_view crc_text = rest.substr(0, o);
  const std::string_view op_part = rest.substr(o + kOpKey.size());
  if (op_part.empty() || op_part.back() != '}' || seq_text.empty()) return Damaged{};
  std::uint64_t seq = 0;
  std::uint32_t crc = 0;
  if (!parse_decimal(seq_text, seq) || !parse_decimal(crc_text, crc)) return Damaged{};
  const std::string_view op_json = op_part.substr(0, op_part.size() - 1);
  if (crc32(op_json) != crc) return Damaged{};
  auto op = op_from_text(op_json);
  if (!op) return Unreadable{seq};
  return Record{seq, std::move(*op)};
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

std::optional<OwnSnapFile> file_of(const std::filesystem::path& folder, std::string_view name) {
  struct stat st{};
  if (::stat((folder / std::string(name)).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return OwnSnapFile{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

void write_own_snap_record(store::Store& own, std::string_view snap, const OwnSnapRecord& record) {
  const std::string text = json::to_text(record) + "\n";
  if (auto w = own.write_atomic(own_snap_record_name(snap), text); !w)
    internal::log_warn(fmt::format("catalog: can't write {}: {}", own_snap_record_name(snap), w.error().message()));
}

// ---- snapshots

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

std::string log_header(std::uint64_t after, std::string_view library) {
  if (library.empty()) return encode_record(after, Op(ops::Batch{})) + "\n";
  std::string op = R"({"op":"batch","ops":[],"library":)";
  json::append_quoted(op, library);
  op += '}';
  return encode_text(after, op) + "\n";
}

std::string new_library_id() {
  std::random_device device;
  std::string id;
  for (int k = 0; k < 4; ++k) id += fmt::format("{:08x}", static_cast<std::uint32_t>(device()));
  return id;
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

CatalogError io(const IoError& e) { return CatalogError::storage(e.message()); }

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

// SnapshotsWritten: how the library's snapshot went (its length), and
// whether the own copy stands.
struct SnapshotsWritten {
  IoResult<std::uint64_t> library;
  bool own = false;
  std::optional<std::string> own_error;  // why the copy was not written
};

// write_snapshots: catalog.snap written through `library` with `content`,
// and, when `own` is given, the same bytes into `own_name` there in the
// same pass, put in place after the library's file stands (never when it
// does not). A failure of the copy is logged and fails nothing else.
SnapshotsWritten write_snapshots(store::Store& library, store::Store* own, const std::string& own_name,
                                 std::uint64_t seq_of_snapshot, const ContentFn& content) {
  if (!own) return {library.write_atomic_with(kSnapFile, content), false, std::nullopt};
  std::optional<IoResult<std::uint64_t>> lib;
  std::optional<IoError> own_error;
  auto copy = own->write_atomic_with(own_name, [&](ByteWriter& own_out) -> IoResult<> {
    lib = library.write_atomic_with(kSnapFile, [&](ByteWriter& lib_out) -> IoResult<> {
      Tee tee(lib_out, own_out);
      auto r = content(tee);
      own_error = tee.own_error;
      return r;
    });
    if (!*lib) return std::unexpected(lib->error());
    if (own_error) return std::unexpected(*own_error);
    return {};
  });
  if (!lib) {
    // The copy's file could not be made: the library's is written alone.
    own_error = copy.error();
    lib = library.write_atomic_with(kSnapFile, content);
  } else if (!copy && *lib && !own_error) {
    own_error = copy.error();
  }
  std::optional<std::string> why;
  if (own_error && *lib) {
    why = fmt::format("can't write the snapshot's copy {} ({})", own->describe() + "/" + own_name, own_error->message());
    internal::log_warn(fmt::format("catalog: {}; the own log keeps its changes", *why));
  }
  const bool own_stands = copy.has_value() && !own_error && *lib;
  if (own_stands) {
    const auto folder = library.folder_path();
    write_own_snap_record(*own, own_name,
                          OwnSnapRecord{seq_of_snapshot, **lib, folder ? file_of(*folder, kSnapFile) : std::nullopt});
  }
  return {std::move(*lib), own_stands, std::move(why)};
}

}  // namespace

CatalogError newer(std::string_view detail) {
  return CatalogError::newer_version(
      fmt::format("{}; this version reads catalog format v{} and older", detail, kVersion));
}

bool profiling() {
  int v = g_profiling.load(std::memory_order_relaxed);
  if (v < 0) {
    v = std::getenv("OMBREVALIS_PROFILE") != nullptr ? 1 : 0;
    int expected = -1;
    if (!g_profiling.compare_exchange_strong(expected, v)) v = expected;
  }
  return v == 1;
}

void set_profiling(bool on) { g_profiling.store(on ? 1 : 0); }

// ---- the journal

Journal::Journal(std::unique_ptr<store::Store> store, std::uint64_t seq)
    : store_(std::move(store)), seq_(seq), snapshot_seq_(seq) {}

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
      noted_log_bytes_(o.noted_log_bytes_),
      renote_(std::exchange(o.renote_, false)),
      noted_at_(o.noted_at_),
      written_(std::move(o.written_)),
      lost_(o.lost_),
      snapshot_bytes_(o.snapshot_bytes_),
      log_crc_(o.log_crc_),
      folder_path_(std::move(o.folder_path_)),
      own_(std::exchange(o.own_, std::nullopt)),
      own_copying_(std::exchange(o.own_copying_, std::nullopt)) {}

Journal& Journal::operator=(Journal&& o) noexcept {
  if (this != &o) {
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
    noted_log_bytes_ = o.noted_log_bytes_;
    renote_ = std::exchange(o.renote_, false);
    noted_at_ = o.noted_at_;
    written_ = std::move(o.written_);
    lost_ = o.lost_;
    snapshot_bytes_ = o.snapshot_bytes_;
    log_crc_ = o.log_crc_;
    folder_path_ = std::move(o.folder_path_);
    own_ = std::exchange(o.own_, std::nullopt);
    own_copying_ = std::exchange(o.own_copying_, std::nullopt);
  }
  return *this;
}

Journal::~Journal() { join_pending_on_drop(); }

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
  if (appending_ && appending_->handle.joinable()) appending_->handle.join();
  if (appending_ && appending_->outcome->error)
    internal::log_error(fmt::format("catalog: a change not written: {}", appending_->outcome->error->message()));
  appending_.reset();
  if (!pending_) return;
  if (pending_->handle.joinable()) pending_->handle.join();
  if (pending_->outcome) {
    const auto& oc = *pending_->outcome;
    if (!oc.panicked && oc.result && !*oc.result)
      internal::log_error(fmt::format("catalog: background snapshot failed: {}", oc.result->error().message()));
  }
  pending_.reset();
}

std::expected<Opened, CatalogError> Journal::open(std::unique_ptr<store::Store> store,
                                                   const std::function<void(Catalog&)>& seed) {
  const auto t0 = Clock::now();
  // The snapshot and the log must stay the journal's own files.
  store->guard(kSnapFile);
  store->guard(kLogFile);
  auto snap = store->read_text(kSnapFile);
  if (!snap) return std::unexpected(io(snap.error()));
  const double map_ms = ms_since(t0);
  double read_ms = 0.0, repair_ms = 0.0;
  std::size_t snap_bytes = 0;
  auto log_read = store->read(kLogFile);
  if (!log_read) return std::unexpected(io(log_read.error()));

  LoadReport report;
  const std::optional<IdFile> id_file = read_id_file(*store);
  const std::string empty;
  const std::string_view whole_log = log_read->has_value() ? std::string_view(**log_read) : std::string_view(empty);
  const std::optional<LogHeader> header_line = read_log_header(whole_log);
  const std::string_view log_body = header_line ? whole_log.substr(header_line->length) : whole_log;
  // An empty snapshot is what an interrupted write leaves behind. Beside a
  // log that holds every operation from the first on, it is kept aside and
  // the log rebuilds the catalog, as it does when the snapshot is absent.
  if (snap->has_value() && holds_nothing((*snap)->view()) && log_read->has_value() &&
      first_record_seq(log_body) == std::uint64_t{1}) {
    auto kept = keep_copy(*store, fmt::format("{}.damaged-0", kSnapFile), (*snap)->view());
    if (!kept) return std::unexpected(kept.error());
    internal::log_warn(fmt::format("{} is empty; kept as {}; the catalog is rebuilt from {}", kSnapFile, *kept, kLogFile));
    report.damaged_snapshot = std::move(*kept);
    snap->reset();
  }
  const bool had_snapshot = snap->has_value();
  report.log_missing = had_snapshot && !log_read->has_value();
  // A new library's log comes first, with its header alone: a library
  // stopped before its snapshot was written was never made.
  report.created = !had_snapshot && (!log_read->has_value() || ((!header_line || header_line->after == 0) &&
                                                                 holds_nothing_but_space(log_body)));
  bool headed = false;
  Catalog cat;
  std::uint64_t seq = 0;
  std::uint32_t version = 0;
  if (snap->has_value()) {
    const std::string_view text = (*snap)->view();
    snap_bytes = text.size();
    const auto t1 = Clock::now();
    // The usual case, a well-formed snapshot of this version or an older
    // one, is read in one pass on the pool; anything else goes the long
    // way below, which finds the exact error.
    InParts parts;
    parts.reached = [&snap](std::size_t offset) { (*snap)->reached(offset); };
    auto fast = read_snapshot_in_parts(
        text, [](const SnapHeader& h) { return h.format == kFormat && h.version <= kReadVersion; }, parts);
    // Whatever reads the text from here on (the serial reader, when the
    // parts did not read) does not say how far it has got: the rest of the
    // file is brought in freely.
    (*snap)->reached(std::string_view::npos);
    auto header = fast ? std::expected<SnapHeader, json::Error>(std::move(fast->header)) : read_snap_header(text);
    if (!header) return std::unexpected(CatalogError::corrupt(fmt::format("{}: {}", kSnapFile, header.error().message())));
    if (header->format != kFormat) {
      std::string quoted;
      json::append_quoted(quoted, header->format);
      return std::unexpected(
          CatalogError::corrupt(fmt::format("{}: not a Kessimbra Veloro catalog (format {})", kSnapFile, quoted)));
    }
    if (header->version > kReadVersion)
      return std::unexpected(newer(fmt::format("{} is catalog format v{}", kSnapFile, header->version)));
    auto file = fast ? std::expected<SnapFile, json::Error>(std::move(fast->file)) : read_snap_file(text);
    fast.reset();
    if (!file) return std::unexpected(CatalogError::corrupt(fmt::format("{}: {}", kSnapFile, file.error().message())));
    snap->reset();
    read_ms = ms_since(t1);
    const auto t2 = Clock::now();
    cat = Catalog(std::move(file->catalog));
    for (auto& fix : cat.repair()) {
      internal::log_warn(fmt::format("{}: {}", kSnapFile, fix));
      report.repairs.push_back(std::move(fix));
    }
    repair_ms = ms_since(t2);
    seq = file->seq;
    // The log beside this snapshot begins with its header when the
    // snapshot says so (earlier builds), or catalog.id does.
    headed = file->log_header || (id_file && id_file->snapshot == seq);
    report.snapshot_seq = seq;
    report.log_expected = headed;
    version = header->version;
    // Every snapshot after operation 0 leaves the log it empties behind.
    if (report.log_missing && seq > 0)
      internal::log_warn(fmt::format("{} is missing beside a snapshot at operation {}; changes after it are lost",
                                     kLogFile, seq));
  }

  // A log that does not follow this snapshot is of no use: it holds less
  // than its header (nothing, or zero bytes a lost write left), follows a
  // later snapshot, or its first frame is not the one after the snapshot.
  // It is kept aside, and the library opens as the snapshot has it.
  // A log whose header names another library is of no use either.
  bool unusable = false;
  const auto here_id = store->folder_id();
  const auto here = mark_of(here_id);
  const auto here_path = folder_text(*store);
  bool foreign = id_file && header_line && header_line->library && *header_line->library != id_file->library;
  // catalog.id written in another folder: this library is a copy, or was
  // moved or restored here, or another library's catalog.id was put here.
  bool id_elsewhere = id_file && id_file->folder && here && *id_file->folder != *here;
  if (id_elsewhere && !foreign && stays_the_library(*id_file, here_path, here_id)) {
    id_elsewhere = false;
    if (id_file->path == here_path)
      internal::log_info(fmt::format("catalog: {} was made in another folder at this library's path: the library was "
                                     "restored or moved back here, and keeps its id",
                                     kIdFile));
    else
      internal::log_info(fmt::format("catalog: {} was made in {}, where no folder holds library {} now: the library "
                                     "was moved here, and keeps its id",
                                     kIdFile, *id_file->path, id_file->library));
  }
  // catalog.id says what the log that follows this snapshot held when it
  // was last noted.
  const bool recorded = id_file && !id_elsewhere && had_snapshot && id_file->snapshot == seq && id_file->last;
  bool id_stranger = false;
  if (had_snapshot && log_read->has_value()) {
    const auto first = first_record_seq(log_body);
    // catalog.id is a guard, not the authority: a log that follows the
    // snapshot and names its library is the library's, whatever a
    // catalog.id made in another folder says.
    const bool follows = header_line && header_line->after == seq && (!first || *first == seq + 1);
    if (foreign && id_elsewhere && follows) {
      foreign = false;
      id_stranger = true;
    }
    // Without its whole header line (cut inside it), a log that should
    // begin with one lost what it held, unless it goes on right after the
    // snapshot (a log that another program began anew). An empty log is
    // whole (a program that closes the library empties it); one that
    // lost changes written into it is told below.
    const bool headless = headed && !header_line && !whole_log.empty() && !(first && *first == seq + 1);
    unusable = foreign || headless || (header_line && header_line->after > seq) || (first && *first > seq + 1);
  }
  if (unusable) {
    auto kept = keep_copy(*store, fmt::format("{}.damaged-{}", kLogFile, seq), whole_log);
    if (!kept) return std::unexpected(kept.error());
    if (foreign)
      internal::log_warn(fmt::format("{} belongs to another library ({}); kept as {}; changes after change {} are lost",
                                     kLogFile, *header_line->library, *kept, seq));
    else
      internal::log_warn(fmt::format("{} does not follow {} (change {}); kept as {}; changes after it are lost",
                                     kLogFile, kSnapFile, seq, *kept));
    report.damaged_log = std::move(*kept);
    report.log_unusable = true;
    report.foreign_log = foreign;
  }

  Journal j(std::move(store), seq);
  j.snapshot_bytes_ = snap_bytes;
  j.folder_path_ = here_path;
  // The library's id: catalog.id's, else the one its log names (catalog.id
  // was lost or never written, or is another library's), else a new one.
  // A library whose catalog.id was made in another folder is a copy (or
  // was moved here): it takes an id of its own, so that its logs and the
  // original's are never taken for each other.
  const bool copied = id_elsewhere && !id_stranger;
  if (id_stranger) {
    j.library_ = *header_line->library;
    internal::log_warn(fmt::format("{} names another library ({}) and was made in another folder; the library's log "
                                   "names this one ({}), and {} is written again",
                                   kIdFile, id_file->library, j.library_, kIdFile));
  } else if (copied) {
    j.library_ = new_library_id();
    internal::log_info(fmt::format("catalog: {} was made in another folder: this library is a copy of library {}, or "
                                   "was moved here, and takes an id of its own ({})",
                                   kIdFile, id_file->library, j.library_));
  } else {
    j.library_ = id_file ? id_file->library
                         : header_line && header_line->library && !header_line->library->empty()
                               ? *header_line->library
                               : new_library_id();
  }
  if (id_file) j.id_file_ = id_file_text(*id_file);
  if (recorded) j.noted_log_bytes_ = id_file->log_bytes;
  bool log_rewritten = false;
  const std::string_view log = unusable ? std::string_view(empty) : whole_log;

  // Without a snapshot the log must start at the first operation: a log
  // that starts later belongs to a snapshot that is gone, and replaying it
  // on an empty catalog would lose everything before it.
  if (!had_snapshot) {
    if (auto first = first_record_seq(log_body); first && *first > 1)
      return std::unexpected(CatalogError::corrupt(
          fmt::format("{} is missing; {} starts at operation {}", kSnapFile, kLogFile, *first)));
  }

  // Replay.
  const auto t3 = Clock::now();
  std::optional<std::size_t> damage_at;
  bool damaged_line_holds_record = false;
  LineWalk walk(log, !unusable && header_line ? header_line->length : 0);
  while (auto line = walk.next()) {
    const bool utf8 = internal::valid_utf8(line->raw);
    const std::string_view text = utf8 ? strip_cr(line->raw) : line->raw;
    if (utf8 && blank(text)) continue;
    std::optional<Record> rec;
    Decoded whole = utf8 ? decode_line(text) : Decoded(Damaged{});
    if (auto* r = std::get_if<Record>(&whole)) {
      rec = std::move(*r);
    } else if (auto found = embedded_record(line->raw, [&](std::uint64_t s) { return s <= j.seq_ + 1; })) {
      internal::log_warn(fmt::format("catalog log: skipped a partial record ({} bytes) left by a failed write",
                                     found->first));
      ++report.partial_records;
      rec = std::move(found->second);
    }
    if (!rec) {
      if (auto* u = std::get_if<Unreadable>(&whole))
        return std::unexpected(newer(fmt::format("{} record {} holds a change this version doesn't know", kLogFile, u->seq)));
      damage_at = line->start;
      damaged_line_holds_record = embedded_record(line->raw, [](std::uint64_t) { return true; }).has_value();
      break;
    }
    if (rec->seq <= j.seq_) {
      ++report.skipped;
    } else if (rec->seq == j.seq_ + 1) {
      // A frame's operations count one by one toward the next snapshot.
      const auto* frame = rec->op.get_if<ops::Batch>();
      const std::uint64_t extra = frame && frame->ops.size() > 1 ? frame->ops.size() - 1 : 0;
      if (auto applied = cat.apply(std::move(rec->op)); applied) {
        ++report.applied;
      } else {
        ++report.failed;
        internal::log_warn(fmt::format("catalog log: record {} could not be applied and was dropped: {}", rec->seq,
                                       applied.error().message()));
      }
      j.seq_ = rec->seq;
      j.ops_since_snapshot_ += extra;
    } else {
      damage_at = line->start;
      damaged_line_holds_record = true;
      break;
    }
    ++j.ops_since_snapshot_;
  }

  // The log ends before the last change written into it: another program
  // cut it or put an older copy in its place (a change being written when
  // the program stopped was never noted, so this is not that).
  const bool cut_by_another = recorded && !unusable && !report.log_missing && *id_file->last > j.seq_ &&
                              (!header_line || header_line->after == seq);
  report.log_end = j.seq_;
  if (recorded) report.noted_last = *id_file->last;
  if (id_file && !id_elsewhere) report.own_stopped = id_file->own_stopped;
  if (cut_by_another) {
    report.log_cut_from = *id_file->last;
    internal::log_warn(fmt::format("{} holds changes up to {} only, but changes up to {} had been written to it: another "
                                   "program cut it or put an older copy in its place",
                                   kLogFile, j.seq_, *id_file->last));
  }
  if (!damage_at) {
    j.log_is(log);
    // The next record must start on a line of its own.
    if (!log.empty() && log.back() != '\n') {
      if (auto r = j.store_->append(kLogFile, "\n"); !r) return std::unexpected(io(r.error()));
      j.log_grew("\n");
    }
  } else {
    const std::size_t b = *damage_at;
    // Look past the damage: a change this version cannot read refuses the
    // library; a whole record means the log is damaged in the middle.
    LineWalk later(log, b);
    (void)later.next();
    bool record_after = false;
    while (auto line = later.next()) {
      if (!internal::valid_utf8(line->raw)) {
        if (embedded_record(line->raw, [](std::uint64_t) { return true; })) record_after = true;
        continue;
      }
      Decoded d = decode_line(strip_cr(line->raw));
      if (auto* u = std::get_if<Unreadable>(&d))
        return std::unexpected(newer(fmt::format("{} record {} holds a change this version doesn't know", kLogFile, u->seq)));
      if (std::holds_alternative<Record>(d) || embedded_record(line->raw, [](std::uint64_t) { return true; }))
        record_after = true;
    }
    const std::string_view tail = log.substr(b);
    const std::size_t first_nl = tail.find('\n');
    const bool several_lines = first_nl != std::string_view::npos && first_nl + 1 < tail.size();
    // Only a final line that a write left unfinished (no line end, no whole
    // record in it) is cut without a copy: a whole line or a whole record
    // was written completely and then damaged or left behind.
    const bool complete_line = first_nl != std::string_view::npos;
    if (record_after || several_lines || complete_line || damaged_line_holds_record || cut_by_another) {
      // Nothing is cut off without a copy.
      auto kept = keep_copy(*j.store_, fmt::format("{}.damaged-{}", kLogFile, j.seq_), log);
      if (!kept) return std::unexpected(kept.error());
      internal::log_warn(fmt::format("catalog log damaged at byte {}; kept as {}; state recovered up to op {}", b,
                                     *kept, j.seq_));
      report.damaged_log = *kept;
    }
    if (record_after) {
      auto w = j.write_snapshot_now(cat, 0);
      if (!w) return std::unexpected(w.error());
      if (w->trim_error) return std::unexpected(io(*w->trim_error));
      log_rewritten = true;
    } else {
      report.torn_bytes = log.size() - b;
      if (report.damaged_log)
        internal::log_warn(fmt::format("catalog log: cut a damaged final record ({} bytes)", report.torn_bytes));
      else
        internal::log_warn(fmt::format("catalog log: dropped a torn final record ({} bytes)", report.torn_bytes));
      if (auto r = j.store_->truncate(kLogFile, b); !r) return std::unexpected(io(r.error()));
      j.log_is(log.substr(0, b));
    }
  }

  // Whether the log on disk begins with its header after the snapshot.
  if (header_line && !unusable && header_line->after == seq && !j.headed_after_) j.headed_after_ = seq;
  if (unusable || (report.log_missing && headed)) {
    // The log starts again after the snapshot.
    const std::string fresh = log_header(seq, j.library_);
    if (auto w = j.store_->write_atomic(kLogFile, fresh); !w) return std::unexpected(io(w.error()));
    j.log_is(fresh);
    j.headed_after_ = seq;
    log_rewritten = true;
  }
  if (report.created) {
    if (seed) seed(cat);
    // The log first: a library stopped before its snapshot is written has
    // none of its changes, and opens as new again.
    const std::string fresh = log_header(0, j.library_);
    bool written = true;
    if (!header_line || header_line->library != j.library_) {
      if (auto w = j.store_->write_atomic(kLogFile, fresh); !w) {
        if (seed) return std::unexpected(io(w.error()));
        internal::log_warn(fmt::format("catalog: can't write the new library's log: {}", w.error().message()));
        written = false;
      }
    }
    j.log_is(fresh);
    const std::string first = new_library_snapshot(cat);
    j.snapshot_bytes_ = first.size();
    if (auto w = j.store_->write_atomic(kSnapFile, first); !w) {
      // A seeded library that isn't on disk yet would open empty next time.
      if (seed) return std::unexpected(io(w.error()));
      internal::log_warn(fmt::format("catalog: can't write the new library's snapshot: {}", w.error().message()));
      written = false;
    }
    if (written) j.headed_after_ = 0;
  } else if (copied && !log_rewritten && (version == kVersion || damage_at)) {
    // The log names the library it follows: the copy's begins anew under
    // its own id.
    if (auto w = j.snapshot_with_unlogged(cat, 0); !w)
      internal::log_warn(fmt::format("catalog: can't write the copy's own snapshot: {}", w.error().message()));
  } else if (!damage_at && version != kVersion) {
    report.upgraded_from = version;
    if (auto w = j.snapshot_with_unlogged(cat, 0); !w) {
      internal::log_warn(fmt::format("catalog: can't write the format v{} snapshot: {}", kVersion, w.error().message()));
    } else {
      if (version > kVersion)
        internal::log_info(fmt::format("catalog: format v{} written again as format v{}", version, kVersion));
      else
        internal::log_info(fmt::format("catalog: upgraded from format v{} to v{}", version, kVersion));
    }
  }
  j.keep_id_file();
  // The statistics count what happens while the library is open.
  j.stats_ = PersistStats{};
  if (profiling())
    std::fputs(fmt::format("catalog: open of {} photos, snapshot {} B: map {:.1f} ms, read {:.1f} ms, repair {:.1f} "
                           "ms, log {} B ({} records) {:.1f} ms, total {:.1f} ms\n",
                           cat.photos().size(), snap_bytes, map_ms, read_ms, repair_ms, log.size(), report.applied,
                           ms_since(t3), ms_since(t0))
                   .c_str(),
               stderr);
  return Opened{std::move(j), std::move(cat), std::move(report)};
}

std::optional<CatalogError> Journal::stopped(const IoError* e) {
  if (!replaced_ && e && e->kind() == IoError::Kind::replaced) {
    lost_ = count_lost();
    replaced_ = e->message();
    internal::log_error(fmt::format("catalog: {} while the library was open; nothing more is written to it", *replaced_));
  }
  if (replaced_) return io(IoError(IoError::Kind::replaced, *replaced_));
  return std::nullopt;
}

std::optional<CatalogError> Journal::files_replaced() {
  if (auto e = stopped()) return e;
  for (std::string_view name : {kSnapFile, kLogFile}) {
    if (auto r = store_->check_unchanged(name); !r) return stopped(&r.error());
  }
  return std::nullopt;
}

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

bool Journal::check_files(bool compare_bytes) {
  if (replaced_) return true;
  if (appending_) return false;
  auto check = [&](std::string_view name) { return compare_bytes ? store_->check_unchanged(name) : store_->glance(name); };
  if (auto r = check(kSnapFile); !r) return stopped(&r.error()).has_value();
  if (auto r = check(kLogFile); !r) {
    // A log removed while it held nothing the snapshot lacks starts again
    // at the next change.
    if (r.error().code() == ENOENT && ops_since_snapshot_ == 0) return false;
    return stopped(&r.error()).has_value();
  }
  return false;
}

std::expected<void, CatalogError> Journal::append(std::span<const Op> ops) {
  return append_records(ops, ops.size(), nullptr);
}

// ready_to_append: the checks before a record goes into the log: the
// journal still writing, the files its own, a removed log begun again, a
// failed append's bytes cut off.
std::expected<void, CatalogError> Journal::ready_to_append() {
  // Records go only into the log that follows the snapshot on disk.
  if (auto e = stopped()) return std::unexpected(std::move(*e));
  if (auto r = store_->check_unchanged(kSnapFile); !r) return std::unexpected(*stopped(&r.error()));
  if (auto r = store_->check_unchanged(kLogFile); !r && r.error().code() == ENOENT && ops_since_snapshot_ == 0) {
    // A log removed while it held nothing the snapshot lacks starts again.
    store_->forget(kLogFile);
    const std::string fresh = log_header(seq_, library_);
    if (auto w = store_->write_atomic(kLogFile, fresh); !w) return std::unexpected(io(w.error()));
    internal::log_warn(fmt::format("catalog: {} was removed; it starts again after change {}", kLogFile, seq_));
    log_is(fresh);
    // The own log goes on as it is when its snapshot is an earlier one.
    if (own_snapshot_at(seq_)) own_rewritten(fresh);
    cut_back_pending_ = false;
  }
  if (cut_back_pending_) {
    if (auto r = store_->truncate(kLogFile, log_bytes_); !r) {
      if (auto e = stopped(&r.error())) return std::unexpected(std::move(*e));
      return std::unexpected(io(r.error()));
    }
    cut_back_pending_ = false;
  }
  return {};
}

std::expected<void, CatalogError> Journal::append_records(std::span<const Op> ops, std::uint64_t counted,
                                                          const std::string* text) {
  if (ops.empty()) return {};
  // The catalog refuses such operations; nothing that would not read back
  // enters the log. (A text made by frame_text was checked there.)
  if (!text) {
    for (const Op& op : ops) {
      if (auto why = unstorable(op, json::max_depth)) return std::unexpected(CatalogError::invalid(std::move(*why)));
    }
  }
  settle_kept();
  const auto t0 = Clock::now();
  std::string buf;
  if (text) {
    buf += encode_text(seq_ + 1, *text);
    buf += '\n';
  } else {
    for (std::size_t k = 0; k < ops.size(); ++k) {
      buf += encode_record(seq_ + k + 1, ops[k]);
      buf += '\n';
    }
  }
  if (auto ready = ready_to_append(); !ready) return ready;
  if (auto r = store_->append(kLogFile, buf); !r) {
    // What went into a file that is no longer the log is nobody's to cut.
    if (auto e = stopped(&r.error())) return std::unexpected(std::move(*e));
    if (auto cut = store_->truncate(kLogFile, log_bytes_); !cut) {
      internal::log_error(fmt::format("catalog: can't cut the log back after a failed append: {}", cut.error().message()));
      cut_back_pending_ = true;
    }
    return std::unexpected(io(r.error()));
  }
  const std::uint64_t n = text ? 1 : ops.size();
  if (pending_) {
    pending_->tail += buf;
    pending_->tail_ops += counted;
  }
  own_appended(buf, seq_ + n);
  wrote(seq_ + 1, std::string_view(buf).substr(0, buf.size() - 1), counted);
  seq_ += n;
  ops_since_snapshot_ += counted;
  log_grew(buf);
  note_if_grown();
  ++stats_.appends;
  stats_.last_append_ms = ms_since(t0);
  keep_max(stats_.max_append_ms, stats_.last_append_ms);
  if (profiling())
    std::fputs(fmt::format("catalog: append {} op(s), {} B: {:.2f} ms\n", n, buf.size(), stats_.last_append_ms).c_str(),
               stderr);
  return {};
}

std::expected<void, CatalogError> Journal::append_frame(std::span<const Op> ops, const std::string* text) {
  // The frame's record, written beforehand: its operations count one by one.
  if (text && !ops.empty()) return append_records(ops, ops.size(), text);
  if (ops.size() <= 1) return append_records(ops, ops.size(), nullptr);
  // One record for the whole frame: recovery keeps all of it or none.
  const Op frame(ops::Batch{std::vector<Op>(ops.begin(), ops.end())});
  // The frame's operations count toward the next snapshot one by one.
  return append_records(std::span<const Op>(&frame, 1), ops.size(), nullptr);
}

std::expected<void, CatalogError> Journal::start_frame(std::uint64_t counted, std::shared_ptr<const std::string> text) {
  return start_frame_made(counted, std::move(text), nullptr);
}

std::expected<void, CatalogError> Journal::start_frame_of(std::shared_ptr<const std::vector<Op>> ops) {
  const std::uint64_t counted = ops ? ops->size() : 0;
  return start_frame_made(counted, nullptr, std::move(ops));
}

std::expected<void, CatalogError> Journal::start_frame_made(std::uint64_t counted, std::shared_ptr<const std::string> text,
                                                            std::shared_ptr<const std::vector<Op>> ops) {
  settle_kept();
  if (counted == 0) return {};
  if (auto ready = ready_to_append(); !ready) return ready;
  auto outcome = std::make_shared<Appending::Outcome>();
  const std::uint64_t seq = seq_ + 1, log_bytes = log_bytes_;
  store::Store* store = store_.get();
  // The own log takes the record on that thread too (nothing else writes
  // it until the record is settled).
  store::Store* own = own_ && !own_->broken ? own_->store.get() : nullptr;
  std::string own_name = own ? own_->name : std::string();
  const std::uint64_t own_bytes = own ? own_->bytes : 0;
  // write: the record appended (made here from the operations when they
  // came instead of its text), and a failed append's bytes cut off again.
  auto write = [store, own, own_name, own_bytes, outcome, text = std::move(text), ops = std::move(ops), seq,
                log_bytes] {
    if (ops) {
      auto made = frame_text(*ops);
      if (!made) {
        outcome->refused = std::move(made.error());
        outcome->done.store(true, std::memory_order_release);
        return;
      }
      outcome->line = encode_text(seq, *made);
    } else {
      outcome->line = encode_text(seq, *text);
    }
    outcome->line += '\n';
    if (auto r = store->append(kLogFile, outcome->line); !r) {
      outcome->error = r.error();
      // What went into a file that is no longer the log is nobody's to cut.
      if (r.error().kind() != IoError::Kind::replaced)
        if (auto cut = store->truncate(kLogFile, log_bytes); !cut) outcome->cut_error = cut.error();
    } else if (own) {
      if (const auto size = own->size_of(own_name); size != own_bytes)
        outcome->own_error = IoError(IoError::Kind::other, "another program changed it");
      else if (auto w = own->append(own_name, outcome->line); !w)
        outcome->own_error = w.error();
    }
    outcome->done.store(true, std::memory_order_release);
  };
  std::thread thread;
  try {
    thread = std::thread([write] {
      set_thread_name("catalog-append");
      write();
    });
  } catch (const std::system_error& e) {
    internal::log_warn(fmt::format("catalog: can't start a thread to write a change ({}); writing it now", e.what()));
    write();
  }
  appending_ = Appending{std::move(thread), std::move(outcome), counted, Clock::now()};
  return {};
}

bool Journal::append_ended() const {
  return appending_ && appending_->outcome->done.load(std::memory_order_acquire);
}

std::expected<void, CatalogError> Journal::settle() {
  if (!appending_) {
    if (!settled_error_) return {};
    CatalogError e = std::move(*settled_error_);
    settled_error_.reset();
    return std::unexpected(std::move(e));
  }
  Appending a = std::move(*appending_);
  appending_.reset();
  if (a.handle.joinable()) a.handle.join();
  Appending::Outcome& out = *a.outcome;
  if (out.refused) return std::unexpected(std::move(*out.refused));
  if (out.error) {
    if (auto e = stopped(&*out.error)) return std::unexpected(std::move(*e));
    if (out.cut_error) {
      internal::log_error(
          fmt::format("catalog: can't cut the log back after a failed append: {}", out.cut_error->message()));
      cut_back_pending_ = true;
    }
    return std::unexpected(io(*out.error));
  }
  if (pending_) {
    pending_->tail += out.line;
    pending_->tail_ops += a.counted;
  }
  if (out.own_error) {
    own_failed(*out.own_error);
  } else if (own_ && !own_->broken) {
    own_->bytes += out.line.size();
    own_->last = seq_ + 1;
  }
  wrote(seq_ + 1, std::string_view(out.line).substr(0, out.line.size() - 1), a.counted);
  seq_ += 1;
  ops_since_snapshot_ += a.counted;
  log_grew(out.line);
  note_if_grown();
  ++stats_.appends;
  stats_.last_append_ms = ms_since(a.started);
  keep_max(stats_.max_append_ms, stats_.last_append_ms);
  if (profiling())
    std::fputs(fmt::format("catalog: append {} op(s) on a thread, {} B: {:.2f} ms\n", a.counted, out.line.size(),
                           stats_.last_append_ms)
                   .c_str(),
               stderr);
  return {};
}

void Journal::settle_kept() {
  if (!appending_) return;
  if (auto r = settle(); !r) settled_error_ = std::move(r.error());
}

bool Journal::snapshot_due() const {
  return !pending_ && ops_since_snapshot_ >= retry_after_ops_ &&
         (ops_since_snapshot_ >= snapshot_every_ops_ || log_bytes_ >= snapshot_every_bytes_);
}

std::expected<void, CatalogError> Journal::snapshot_in_background(const Catalog& catalog) {
  settle_kept();
  settle_own_copy(true);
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
  // The snapshot's copy beside the own log goes through a writer of its own.
  auto [own_store, own_name] = own_snapshot_target();
  if (own_store && !own_copy_room(snapshot_bytes_)) own_store = nullptr;
  std::unique_ptr<store::Store> own_writer = own_store ? own_store->background_writer() : nullptr;
  std::thread thread;
  try {
    thread = std::thread([writer = std::move(writer), own_writer = std::move(own_writer), own_name, lent, outcome,
                          seq]() mutable {
      set_thread_name("catalog-snapshot");
      std::optional<CatalogData> copy;
      try {
        copy.emplace(lent->take());
        const auto t = Clock::now();
        double serialize_ms = 0.0;
        auto both =
            write_snapshots(*writer, own_writer.get(), own_name, seq, write_snapshot(seq, *copy, &serialize_ms));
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

std::expected<void, CatalogError> Journal::snapshot(const Catalog& catalog) { return snapshot_with_unlogged(catalog, 0); }

std::expected<void, CatalogError> Journal::snapshot_with_unlogged(const Catalog& catalog, std::uint64_t unlogged) {
  settle_kept();
  settle_own_copy(true);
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
  const auto t0 = Clock::now();
  if (unlogged > std::numeric_limits<std::uint64_t>::max() - seq_)
    return std::unexpected(CatalogError::invalid("sequence number out of range"));
  const std::uint64_t number = seq_ + unlogged;
  const auto t1 = Clock::now();
  double serialize_ms = 0.0;
  auto [own_store, own_name] = own_snapshot_target();
  if (own_store && !own_copy_room(snapshot_bytes_)) own_store = nullptr;
  auto both = write_snapshots(*store_, own_store, own_name, number, write_snapshot(number, catalog, &serialize_ms));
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
  if (trim_error) {
    (void)stopped(&*trim_error);
    retry_after_ops_ = ops_since_snapshot_ + snapshot_every_ops_;
  } else {
    headed_after_ = number;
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
  settle_own_copy(true);
  if (taking_over_) return std::unexpected(CatalogError::invalid("the library is being saved already"));
  if (pending_) (void)finish();
  std::shared_ptr<store::Store> writer = store_->background_writer();
  if (!writer) return std::unexpected(CatalogError::invalid("the library's store has no writer for a thread"));
  auto [own_store, own_name] = own_snapshot_target();
  // A copy that can't fit is not tried (the own log keeps its changes).
  if (own_store && !own_copy_room(snapshot_bytes_)) own_store = nullptr;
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
  auto work = [make = std::move(make), after = std::move(after), writer, own_writer, own_name, own_log_writer,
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
        auto both = write_snapshots(*writer, own_writer.get(), own_name, number, counted);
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

bool Journal::take_note(bool wait) {
  if (!noting_) return true;
  if (!wait && !noting_->outcome->done.load(std::memory_order_acquire)) return false;
  if (noting_->handle.joinable()) noting_->handle.join();
  if (noting_->outcome->error) {
    internal::log_warn(fmt::format("catalog: can't write {}: {}", kIdFile, noting_->outcome->error->message()));
  } else {
    id_file_ = std::move(noting_->text);
    noted_log_bytes_ = noting_->log_bytes;
  }
  noting_.reset();
  return true;
}

void Journal::keep_id_file(bool in_background) {
  // Files that are no longer the journal's say nothing about it.
  if (replaced_) return;
  // One write of it at a time, in the order asked.
  if (!take_note(!in_background)) return;
  IdFile file{library_, headed_after_, std::nullopt, std::nullopt, mark_of(store_->folder_id()), folder_path_,
              std::nullopt};
  if (own_ && own_->broken) file.own_stopped = own_->last;
  // What the log holds, when it is the log that follows headed_after_.
  if (headed_after_ && *headed_after_ == snapshot_seq_ && !appending_ && !cut_back_pending_) {
    file.log_bytes = log_bytes_;
    file.last = seq_;
  }
  std::string text = id_file_text(file);
  if (text == id_file_) return;
  if (in_background) {
    if (auto writer = store_->background_writer()) {
      auto outcome = std::make_shared<Noting::Outcome>();
      try {
        std::thread handle([writer = std::move(writer), outcome, text]() mutable {
          set_thread_name("catalog-id");
          if (auto w = writer->write_atomic(kIdFile, text); !w) outcome->error = w.error();
          writer.reset();
          outcome->done.store(true, std::memory_order_release);
        });
        noting_.emplace(Noting{std::move(handle), std::move(outcome), std::move(text), file.log_bytes});
        return;
      } catch (const std::system_error&) {
        // No thread: written here.
      }
    }
  }
  if (auto w = store_->write_atomic(kIdFile, text); !w) {
    internal::log_warn(fmt::format("catalog: can't write {}: {}", kIdFile, w.error().message()));
    return;
  }
  id_file_ = text;
  noted_log_bytes_ = file.log_bytes;
}

void Journal::note_if_grown() {
  if (replaced_ || appending_ || (noted_log_bytes_ && *noted_log_bytes_ >= log_bytes_)) {
    renote_ = false;
    return;
  }
  // A burst of appends is noted now and then, not at each one.
  const auto now = Clock::now();
  if (now - noted_at_ < kNoteEvery || !take_note(false)) {
    renote_ = true;
    return;
  }
  renote_ = false;
  noted_at_ = now;
  keep_id_file(/*in_background=*/true);
}

void Journal::note_log() {
  if (replaced_ || appending_) return;
  if (!take_note(false)) {
    renote_ = true;
    return;
  }
  // Another program's catalog.id put here says nothing of this library.
  if (!id_file_.empty()) {
    auto now = store_->read(kIdFile);
    if (now && (!now->has_value() || **now != id_file_)) {
      internal::log_warn(fmt::format("catalog: {} was changed by another program; it is written again", kIdFile));
      id_file_.clear();
    }
  }
  keep_id_file(/*in_background=*/true);
}

std::uint64_t Journal::count_lost() const {
  std::uint64_t lost = ops_since_snapshot_;
  // The snapshot on disk is another: the log that follows the journal's
  // does not follow it, and what lies between the two is not there either.
  if (!store_->check_unchanged(kSnapFile)) {
    auto head = store_->peek(kSnapFile, 512);
    if (head && *head) {
      const std::string_view text = **head;
      const std::string_view key = "\"seq\":";
      if (const std::size_t at = text.find(key); at != std::string_view::npos) {
        std::size_t end = at + key.size();
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        std::uint64_t theirs = 0;
        if (parse_decimal(text.substr(at + key.size(), end - at - key.size()), theirs) && theirs < snapshot_seq_)
          lost += snapshot_seq_ - theirs;
      }
    }
    return lost;
  }
  // The journal's snapshot: its records that the log on disk still holds,
  // in order from the first after the snapshot, are not lost.
  auto bytes = store_->peek(kLogFile, std::numeric_limits<std::uint64_t>::max());
  if (!bytes || !*bytes) return lost;
  std::size_t next = 0;
  LineWalk walk(**bytes);
  while (auto line = walk.next()) {
    if (next >= written_.size()) break;
    if (!internal::valid_utf8(line->raw)) break;
    const std::string_view text = strip_cr(line->raw);
    if (blank(text)) continue;
    const Decoded d = decode_line(text);
    const auto* rec = std::get_if<Record>(&d);
    if (!rec) break;
    if (rec->seq <= snapshot_seq_) continue;  // the header, or records the snapshot holds
    const Logged& w = written_[next];
    if (rec->seq != w.seq || crc32(text) != w.line_crc) break;
    lost -= std::min(lost, w.counted);
    ++next;
  }
  return lost;
}

void Journal::wrote(std::uint64_t first, std::string_view lines, std::uint64_t counted) {
  // One entry per line; a batch of single operations counts one each, a
  // frame's record all it holds.
  std::uint64_t seq = first;
  std::size_t n = 0;
  for (std::size_t at = 0; at < lines.size();) {
    const std::size_t nl = lines.find('\n', at);
    const std::string_view line = lines.substr(at, (nl == std::string_view::npos ? lines.size() : nl) - at);
    ++n;
    written_.push_back(Logged{seq++, crc32(line), 1});
    at = nl == std::string_view::npos ? lines.size() : nl + 1;
  }
  if (n == 1) written_.back().counted = counted;
}

void Journal::log_is(std::string_view bytes) {
  log_bytes_ = bytes.size();
  log_crc_ = crc32(bytes);
}

void Journal::log_grew(std::string_view bytes) {
  log_bytes_ += bytes.size();
  log_crc_ = crc32_on(log_crc_, bytes);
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

struct OwnCopying::Outcome {
  std::atomic<bool> done{false};
  std::optional<IoResult<std::uint64_t>> result;
  bool panicked = false;
};

void Journal::keep_own_snapshot(std::string name, const Catalog& catalog, bool current) {
  settle_kept();
  settle_own_copy(true);
  if (!own_ || name.empty()) return;
  own_->snap = std::move(name);
  own_->snap_seq.reset();
  if (current) {
    own_->snap_seq = snapshot_seq_;
    return;
  }
  // A copy that can't fit is not written only to fail, at every opening.
  if (!own_copy_room(snapshot_bytes_)) return;
  // Written after the library answers: until it stands, the own log keeps
  // every change (it is trimmed only once a copy stands).
  if (std::unique_ptr<store::Store> writer = own_->store->background_writer()) {
    auto lent = std::make_shared<Catalog::Lent>(catalog.lend());
    auto outcome = std::make_shared<OwnCopying::Outcome>();
    const std::uint64_t seq = seq_;
    try {
      std::thread thread([writer = std::move(writer), lent, outcome, snap = own_->snap, seq]() mutable {
        set_thread_name("own-snap-copy");
        try {
          std::optional<CatalogData> copy(lent->take());
          lent.reset();
          outcome->result = writer->write_atomic_with(snap, write_snapshot(seq, *copy, nullptr));
          // Written from the catalog as it opened, not with the library's bytes.
          if (*outcome->result) write_own_snap_record(*writer, snap, OwnSnapRecord{seq, **outcome->result, std::nullopt});
        } catch (...) {
          outcome->panicked = true;
        }
        lent.reset();
        writer.reset();
        outcome->done.store(true, std::memory_order_release);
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
  write_own_snap_record(*own_->store, own_->snap, OwnSnapRecord{seq_, *w, std::nullopt});
}

void Journal::settle_own_copy(bool wait) {
  if (!own_copying_) return;
  if (!wait && !own_copying_->outcome->done.load(std::memory_order_acquire)) return;
  OwnCopying c = std::move(*own_copying_);
  own_copying_.reset();
  if (c.handle.joinable()) c.handle.join();
  const auto& oc = *c.outcome;
  if (!own_ || own_->snap != c.name) return;
  if (!oc.panicked && oc.result && *oc.result) {
    own_->snap_seq = c.seq;
    own_->copy_why.reset();
    return;
  }
  own_copy_failed(oc.panicked || !oc.result ? std::string("its thread failed") : oc.result->error().message());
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
  settle_own_copy(true);
  if (!own_) return;
  for (const std::string* name : {&own_->name, &own_->snap}) {
    if (name->empty()) continue;
    if (auto w = own_->store->write_atomic(*name, ""); !w)
      internal::log_warn(fmt::format("catalog: can't empty {}: {}", *name, w.error().message()));
  }
  own_.reset();
}

void Journal::forget_written_up_to(std::uint64_t seq) {
  std::erase_if(written_, [seq](const Logged& w) { return w.seq <= seq; });
}

void Journal::record_snapshot(const SnapshotTiming& timing) {
  ++stats_.snapshots;
  stats_.last_snapshot = timing;
  keep_max(stats_.max_snapshot_ms, timing.total_ms);
  keep_max(stats_.max_blocking_ms, timing.blocking_ms);
}

}  // namespace catalog::journal
