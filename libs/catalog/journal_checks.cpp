#include "catalog/journal.hpp"
#include "catalog/internal/journal_parts.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "catalog/internal/fs.hpp"
#include "catalog/internal/log.hpp"

namespace catalog::journal {

// The checks that catch another program's touch of the snapshot or the
// log, and what the files lack then.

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

}  // namespace catalog::journal
