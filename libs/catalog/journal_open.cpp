#include "catalog/journal.hpp"
#include "catalog/internal/journal_parts.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "catalog/internal/fs.hpp"
#include "catalog/internal/log.hpp"
#include "catalog/json_forms.hpp"
#include "catalog/snap_read.hpp"

namespace catalog::journal {

// The opening: the snapshot read, the log replayed after it, and what a
// damaged, foreign or missing file left.

namespace {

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

// holds_nothing: a file with no bytes, or only the zero bytes a lost write
// can leave.
bool holds_nothing(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\0'; });
}

// holds_nothing_but_space: white space and zero bytes at most.
bool holds_nothing_but_space(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\0' || blank(std::string_view(&c, 1)); });
}

}  // namespace

Identity files_identity(const std::optional<IdFile>& id_file, const std::optional<LogHeader>& header,
                        std::optional<std::uint64_t> snapshot_seq, std::optional<std::uint64_t> first,
                        const store::Store& store, bool log_missing) {
  Identity out;
  const auto here_id = store.folder_id();
  const auto here = mark_of(here_id);
  const auto here_path = folder_text(store);
  out.foreign = id_file && header && header->library && *header->library != id_file->library;
  // catalog.id written in another folder: this library is a copy, or was
  // moved or restored here, or another library's catalog.id was put here.
  out.id_elsewhere = id_file && id_file->folder && here && *id_file->folder != *here;
  if (out.id_elsewhere && !out.foreign && stays_the_library(*id_file, here_path, here_id)) {
    out.id_elsewhere = false;
    out.moved_here = true;
  }
  // catalog.id is a guard, not the authority: a log that follows the
  // snapshot and names its library is the library's, whatever a catalog.id
  // made in another folder says.
  const bool follows = snapshot_seq && header && header->after == *snapshot_seq && (!first || *first == *snapshot_seq + 1);
  if (out.foreign && out.id_elsewhere && follows) {
    out.foreign = false;
    out.stranger = true;
  }
  if (out.stranger) out.library = header->library;
  else if (out.id_elsewhere && log_missing && snapshot_seq) out.held = true;
  else if (out.id_elsewhere) out.copied = true;  // a copy takes an id of its own
  if (out.held) out.library = id_file->library;
  else if (id_file) out.library = id_file->library;
  else if (header && header->library && !header->library->empty()) out.library = header->library;
  return out;
}

std::optional<std::string> library_of_files(const store::Store& store, std::optional<std::uint64_t> snapshot_seq) {
  auto log = store.peek(std::string(kLogFile), std::uint64_t{64} << 10);
  const std::string text = log && *log ? std::move(**log) : std::string();
  const auto header = read_log_header(text);
  std::optional<std::uint64_t> first;
  if (snapshot_seq) first = first_record_seq(header ? std::string_view(text).substr(header->length) : std::string_view(text));
  const Identity identity =
      files_identity(read_id_file(store, /*quiet=*/true), header, snapshot_seq, first, store, log && !*log);
  // (A copy is none: it takes an id of its own, and the original's records
  // are not its, also while it keeps the original's id until its log is
  // back.)
  if (identity.held) return std::nullopt;
  return identity.library;
}

std::expected<Opened, CatalogError> Journal::open(std::unique_ptr<store::Store> store,
                                                   const std::function<void(Catalog&)>& seed, bool may_create) {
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
  // Without its snapshot, a log that follows one (its header numbered
  // after a change) or a catalog.id that names one says that the
  // library's changes up to it were in a snapshot that is gone: replayed
  // on an empty catalog, or made new, the library would open as nothing
  // and its numbers would go back. Nothing is written.
  if (!had_snapshot) {
    const std::uint64_t after = header_line ? header_line->after : 0;
    const std::uint64_t named = id_file ? std::max(id_file->snapshot.value_or(0), id_file->last.value_or(0)) : 0;
    if (log_read->has_value() && after > 0)
      return std::unexpected(CatalogError::corrupt(
          fmt::format("{} is missing; {} follows its snapshot of change {}", kSnapFile, kLogFile, after)));
    if (named > 0 && (report.created || first_record_seq(log_body) != std::uint64_t{1}))
      return std::unexpected(CatalogError::corrupt(
          fmt::format("{} is missing; {} says the library's changes went up to change {}", kSnapFile, kIdFile, named)));
  }
  if (report.created && !may_create)
    return std::unexpected(CatalogError::corrupt(fmt::format("{} and {} are missing", kSnapFile, kLogFile)));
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
  const auto here_path = folder_text(*store);
  const std::optional<std::uint64_t> first_in_log =
      had_snapshot && log_read->has_value() ? first_record_seq(log_body) : std::nullopt;
  const Identity identity = files_identity(id_file, header_line, had_snapshot ? std::optional(seq) : std::nullopt,
                                           first_in_log, *store, !log_read->has_value());
  bool foreign = identity.foreign;
  const bool id_elsewhere = identity.id_elsewhere;
  if (identity.moved_here && id_file->path == here_path)
    internal::log_info(fmt::format("catalog: {} was made in another folder at this library's path: the library was "
                                   "restored or moved back here, and keeps its id",
                                   kIdFile));
  else if (identity.moved_here)
    internal::log_info(fmt::format("catalog: {} was made in {}, where no folder holds library {} now: the library "
                                   "was moved here, and keeps its id",
                                   kIdFile, *id_file->path, id_file->library));
  // catalog.id says what the log that follows this snapshot held when it
  // was last noted.
  const bool recorded = id_file && !id_elsewhere && had_snapshot && id_file->snapshot == seq && id_file->last;
  const bool id_stranger = identity.stranger;
  if (had_snapshot && log_read->has_value()) {
    const auto first = first_in_log;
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
  const bool copied = id_elsewhere && !id_stranger && !identity.held;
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
  // A copy that waits for its log keeps the original's catalog.id as it is.
  j.id_held_ = identity.held;
  report.identity_held = identity.held;
  if (identity.held)
    internal::log_info(fmt::format("catalog: {} was made in another folder and {} is missing: this copy of library {} "
                                   "keeps its id until its log is back",
                                   kIdFile, kLogFile, id_file->library));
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
      // The records the log held at the opening are the journal's own from
      // now on, as those it writes: another program's log that takes
      // catalog.log's place is told from them by what it adds.
      j.written_.push_back(Logged{rec->seq, crc32(text), 1 + extra});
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
    report.damaged_middle = record_after && report.damaged_log.has_value();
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
  // A log that is missing, or holds nothing (an earlier build emptied it),
  // begins again with its header, so that every record written after the
  // snapshot is known for the log that follows it (and the program's own
  // log of it, which copies it, can tell what the library's lacks).
  const bool bare = had_snapshot && !damage_at && (!log_read->has_value() || (!header_line && holds_nothing_but_space(log)));
  if (unusable || bare) {
    // The log starts again after the snapshot.
    const std::string fresh = log_header(seq, j.library_);
    if (auto w = j.store_->write_atomic(kLogFile, fresh); !w) return std::unexpected(io(w.error()));
    j.log_is(fresh);
    j.headed_after_ = seq;
    log_rewritten = true;
  }
  // The files as a snapshot of this catalog would leave them: a snapshot
  // in this format and a log of its header, naming this library, alone.
  if (had_snapshot && version == kVersion && !damage_at && j.ops_since_snapshot_ == 0 &&
      (log_rewritten || log == log_header(seq, j.library_)))
    j.as_written_ = seq;
  // (A snapshot written above says so itself.)
  if (had_snapshot && version == kVersion) j.snapshot_current_ = true;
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
    if (written) {
      j.headed_after_ = 0;
      j.as_written_ = 0;
      j.snapshot_current_ = true;
    }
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

}  // namespace catalog::journal
