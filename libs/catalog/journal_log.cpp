#include "catalog/journal.hpp"
#include "catalog/internal/journal_parts.hpp"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "catalog/internal/fs.hpp"
#include "catalog/internal/log.hpp"
#include "catalog/json_forms.hpp"
#include "catalog/storable.hpp"
#include "json/value.hpp"

namespace catalog::journal {

// The log: its record lines and header, and every change appended to it,
// in one write or as a frame's record on a thread of its own.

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

std::string log_header(std::uint64_t after, std::string_view library) {
  if (library.empty()) return encode_record(after, Op(ops::Batch{})) + "\n";
  std::string op = R"({"op":"batch","ops":[],"library":)";
  json::append_quoted(op, library);
  op += '}';
  return encode_text(after, op) + "\n";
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

void Journal::forget_written_up_to(std::uint64_t seq) {
  std::erase_if(written_, [seq](const Logged& w) { return w.seq <= seq; });
}

}  // namespace catalog::journal
