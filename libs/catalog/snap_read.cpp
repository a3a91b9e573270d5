#include "catalog/snap_read.hpp"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/parallel.hpp"
#include "catalog/internal/blocks.hpp"
#include "catalog/internal/scan.hpp"
#include "catalog/internal/shared_settings.hpp"
#include "catalog/json_forms.hpp"

namespace catalog::journal {

// The snapshot file's own record (journal.cpp).
const json::Record<SnapFile>& json_describe(json::tag<SnapFile>);

namespace {

namespace scan = internal::scan;

std::optional<std::uint64_t> decimal_id(std::string_view key) {
  if (key.empty() || key.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The containers around a photo record in a snapshot: the file's object,
// the catalog and "photos".
constexpr std::size_t kPhotoDepth = 3;

using PhotoRecord = std::pair<model::PhotoId, std::shared_ptr<const model::Photo>>;

// PhotoRun: the photo records read from one key on, in the order of the
// text.
struct PhotoRun {
  std::vector<PhotoRecord> photos;
  std::size_t next = 0;  // the key the run stopped before
  bool closed = false;   // the end of "photos" was reached ...
  std::size_t end = 0;   // ... and this is one past its '}'
};

// BlockLender: the record blocks of one reading, lent to one part at a
// time, so that parts read one after another on a thread fill the same
// blocks; at most one block per part read at once is left part-filled.
class BlockLender {
 public:
  std::unique_ptr<internal::Blocks> take() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return std::make_unique<internal::Blocks>();
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void give(std::unique_ptr<internal::Blocks> b) {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(b));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<internal::Blocks>> free_;
};

// read_run: the records from the key whose opening quote is at `i` up to
// the first that starts at or after `stop`, or to the end of "photos"; none
// when a key is not a plain decimal id or a record doesn't read. The
// reader finds where each record ends, so the text is read once.
std::optional<PhotoRun> read_run(std::string_view text, std::size_t i, std::size_t stop,
                                 internal::SettingsPool& pool, const internal::DevelopList* list,
                                 BlockLender& lender) {
  PhotoRun out;
  internal::HintScope scope(&pool, list);
  struct Borrowed {
    BlockLender& lender;
    std::unique_ptr<internal::Blocks> blocks = lender.take();
    ~Borrowed() { lender.give(std::move(blocks)); }
  } borrowed{lender};
  const internal::BlockAllocator<model::Photo> allocator(*borrowed.blocks);
  json::TextReader in(text, json::TextReader::RepeatedKeys::last_wins, kPhotoDepth);
  // A run that fails is read again by the serial reader, whose error is
  // the one told: this one's needs no place in the text.
  in.unplaced();
  for (;;) {
    if (i >= text.size() || text[i] != '"') return std::nullopt;
    if (i >= stop) {
      out.next = i;
      return out;
    }
    const std::size_t key_end = text.find('"', i + 1);
    if (key_end == std::string_view::npos) return std::nullopt;
    // Digits only: a key with escapes is not read here.
    const auto id = decimal_id(text.substr(i + 1, key_end - i - 1));
    if (!id) return std::nullopt;
    i = scan::skip_space(text, key_end + 1);
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    in.seek(i + 1);
    auto photo = std::allocate_shared<model::Photo>(allocator);
    if (!json::read(in, *photo)) return std::nullopt;
    out.photos.emplace_back(model::PhotoId{*id}, std::move(photo));
    i = scan::skip_space(text, in.offset());
    if (i >= text.size()) return std::nullopt;
    if (text[i] == '}') {
      out.closed = true;
      out.end = i + 1;
      return out;
    }
    if (text[i] != ',') return std::nullopt;
    i = scan::skip_space(text, i + 1);
  }
}

// PhotoRecords: the records of "photos" in the order of the text, and one
// past its '}'.
struct PhotoRecords {
  std::vector<PhotoRecord> photos;
  std::size_t end = 0;
};

// read_photos: the "photos" object that starts at `at` read in parts on the
// pool: each part from a guessed start of a record (see scan::guess_start),
// a part's records used only when the part before ends where it starts;
// otherwise that part is read again from where the one before ended. The
// parts are taken up in the order of the text, so that the reading moves
// through it from the start as storage reads best; once a part has reached
// the end of "photos", no part is taken up past it (what follows is the
// rest of the catalog, where a guess only finds other records).
std::optional<PhotoRecords> read_photos(std::string_view text, std::size_t at, internal::SettingsPool& pool,
                                        const internal::DevelopList* list, const InParts& how) {
  constexpr std::size_t kNone = std::string_view::npos;
  BlockLender lender;
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  const std::size_t first = scan::skip_space(text, at + 1);
  PhotoRecords out;
  if (first < text.size() && text[first] == '}') {
    out.end = first + 1;
    return out;
  }
  const std::size_t part = std::max<std::size_t>(how.part_bytes, 1);
  const std::size_t most = (text.size() - first + part - 1) / part;
  // Part k starts at the first guess past k parts of text; the guesses of
  // the parts after the first with none are none too.
  auto start_of = [&](std::size_t k) -> std::size_t {
    if (k == 0) return first;
    if (k >= most) return kNone;
    return scan::guess_start(text, first + k * part).value_or(kNone);
  };
  std::vector<std::size_t> starts(most, kNone);
  std::vector<std::optional<PhotoRun>> runs(most);
  std::atomic<std::size_t> next{0};
  // The end of "photos" as the first run that reached it found it (a run
  // from a wrong guess that ends early only sends the reading to the
  // serial reader, as any part that doesn't follow does).
  std::atomic<std::size_t> photos_end{kNone};
  base::parallel_for(base::thread_count(), 1, [&](std::size_t, std::size_t) {
    for (std::size_t k = next.fetch_add(1); k < most; k = next.fetch_add(1)) {
      const std::size_t start = start_of(k);
      if (start == kNone || start >= photos_end.load(std::memory_order_relaxed)) return;
      if (how.reached) how.reached(start);
      starts[k] = start;
      runs[k] = read_run(text, start, start_of(k + 1), pool, list, lender);
      if (runs[k] && runs[k]->closed) {
        for (std::size_t seen = photos_end.load(std::memory_order_relaxed);
             runs[k]->end < seen && !photos_end.compare_exchange_weak(seen, runs[k]->end, std::memory_order_relaxed);) {
        }
      }
    }
  });
  const std::size_t count = static_cast<std::size_t>(std::find(starts.begin(), starts.end(), kNone) - starts.begin());
  auto stop_after = [&](std::size_t k) { return k + 1 < count ? starts[k + 1] : kNone; };
  std::size_t found = 0;
  for (std::size_t k = 0; k < count; ++k)
    if (runs[k]) found += runs[k]->photos.size();
  out.photos.reserve(found);
  std::size_t pos = first;
  for (std::size_t k = 0; k < count; ++k) {
    std::optional<PhotoRun> r = pos == starts[k] ? std::move(runs[k]) : read_run(text, pos, stop_after(k), pool, list, lender);
    runs[k].reset();
    // From a true start the run fails where reading the whole would.
    if (!r) return std::nullopt;
    std::move(r->photos.begin(), r->photos.end(), std::back_inserter(out.photos));
    if (r->closed) {
      out.end = r->end;
      return out;
    }
    pos = r->next;
  }
  return std::nullopt;
}

std::optional<SnapFile> read_in_parts(std::string_view text, const std::function<bool(const SnapHeader&)>* accept,
                                      SnapHeader* header, const InParts& how) {
  // One scan of the text around the photo records finds them: the file's
  // object, its "catalog" and that one's "photos", whose records are read
  // on the way.
  const internal::ListScope list_scope;
  internal::SettingsPool pool;
  // The develop records the photos share, listed before the catalog.
  std::optional<internal::DevelopList> list;
  std::optional<PhotoRecords> records;
  std::size_t photos_begin = 0, photos_end = 0;
  bool odd = false;
  auto in_catalog = [&](const scan::Member& m) -> std::optional<std::size_t> {
    if (m.key != "photos") return std::nullopt;
    if (records) {
      odd = true;
      return std::nullopt;
    }
    records = read_photos(text, m.begin, pool, list ? &*list : nullptr, how);
    if (!records) {
      odd = true;
      return std::nullopt;
    }
    photos_begin = m.begin;
    photos_end = records->end;
    return records->end;
  };
  std::optional<scan::Object> catalog;
  auto in_file = [&](const scan::Member& m) -> std::optional<std::size_t> {
    if (m.key == "develop_records") {
      if (list || catalog) {
        odd = true;
        return std::nullopt;
      }
      json::TextReader in(text, json::TextReader::RepeatedKeys::last_wins, 1);
      in.seek(m.begin);
      list.emplace();
      if (!internal::DevelopRecords::read(in, *list)) {
        odd = true;
        return std::nullopt;
      }
      return in.offset();
    }
    if (m.key != "catalog") return std::nullopt;
    if (catalog) {
      odd = true;
      return std::nullopt;
    }
    catalog = scan::object(text, m.begin, in_catalog);
    if (!catalog) {
      odd = true;
      return std::nullopt;
    }
    return catalog->end;
  };
  auto top = scan::object(text, scan::skip_space(text, 0), in_file);
  if (!top || odd || !catalog || !records) return std::nullopt;
  // Keys written with escapes could spell "catalog" or "photos" again.
  for (const auto* o : {&*top, &*catalog})
    for (const auto& m : o->members)
      if (m.escaped) return std::nullopt;

  // Everything but the photo records, read as usual.
  std::string rest;
  rest.reserve(text.size() - (photos_end - photos_begin) + 2);
  rest.append(text.substr(0, photos_begin)).append("{}").append(text.substr(photos_end));
  // Once the photo records read too, the whole text is well formed and
  // its header reads from the rest as it would from the whole.
  if (accept) {
    auto h = read_snap_header(rest);
    if (!h || !(*accept)(*h)) return std::nullopt;
    *header = std::move(*h);
  }
  auto file = json::from_text<SnapFile>(rest);
  if (!file) return std::nullopt;
  file->develop_records.clear();
  std::string().swap(rest);

  // In the order of the text: of repeated ids the later record wins.
  auto& map = file->catalog.photos;
  for (auto& [id, photo] : records->photos) {
    if (map.empty() || std::prev(map.end())->first < id)
      map.emplace_hint(map.end(), id, std::move(photo));
    else
      map.insert_or_assign(id, std::move(photo));
  }
  return std::move(*file);
}

}  // namespace

std::expected<SnapFile, json::Error> read_snap_file_with(std::string_view text, SnapRead how, const InParts& parts) {
  if (how == SnapRead::parallel) {
    if (auto file = read_in_parts(text, nullptr, nullptr, parts)) return std::move(*file);
  }
  const internal::ListScope list_scope;
  auto file = json::from_text<SnapFile>(text);
  if (file) file->develop_records.clear();
  return file;
}

std::optional<Snapshot> read_snapshot_in_parts(std::string_view text,
                                               const std::function<bool(const SnapHeader&)>& accept,
                                               const InParts& parts) {
  Snapshot out;
  auto file = read_in_parts(text, &accept, &out.header, parts);
  if (!file) return std::nullopt;
  out.file = std::move(*file);
  return out;
}

}  // namespace catalog::journal
