#include "catalog/query.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "base/default_init.hpp"
#include "base/panic.hpp"
#include "base/parallel.hpp"
#include "catalog/catalog.hpp"
#include "catalog/internal/fold.hpp"
#include "catalog/internal/id_runs.hpp"
#include "catalog/paths.hpp"
#include "catalog/rule_eval.hpp"
#include "catalog/text.hpp"
#include "json/json.hpp"

namespace catalog::query {

namespace {

std::uint64_t mix(std::uint64_t x) {
  std::uint64_t z = x + 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

std::strong_ordering bytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

// optional_bytes: an absent text before a present one; two present ones
// byte-wise.
std::strong_ordering optional_bytes(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return static_cast<bool>(a) <=> static_cast<bool>(b);
  return bytes(*a, *b);
}

std::string_view rating_symbol(RatingOp op) {
  switch (op) {
    case RatingOp::AtLeast: return "≥";
    case RatingOp::Exactly: return "=";
    case RatingOp::AtMost: return "≤";
  }
  return "≥";
}

// Debug: the field-by-field diagnostic form of a record.
class Debug {
 public:
  explicit Debug(std::string_view name) { out_ << name << " { "; }
  template <class V>
  Debug& field(std::string_view name, const V& v) {
    if (!first_) out_ << ", ";
    first_ = false;
    out_ << name << ": ";
    put(v);
    return *this;
  }
  std::string done() {
    out_ << (first_ ? "}" : " }");
    return out_.str();
  }

 private:
  void put(const std::string& s) {
    out_ << '"';
    for (char c : s) {
      if (c == '"' || c == '\\') out_ << '\\';
      out_ << c;
    }
    out_ << '"';
  }
  void put(bool b) { out_ << (b ? "true" : "false"); }
  void put(std::uint8_t n) { out_ << static_cast<unsigned>(n); }
  void put(std::uint64_t n) { out_ << n; }
  void put(RatingOp op) { out_ << to_string(op); }
  void put(SortKey k) { out_ << to_string(k); }
  void put(model::Flag f) { out_ << model::display_name(f); }
  void put(model::ColorLabel l) { out_ << model::display_name(l); }
  void put(model::MediaKind k) { out_ << model::display_name(k); }
  void put(dates::GroupBy g) { out_ << dates::display_name(g); }
  void put(model::PhotoId id) { out_ << model::to_string(id); }
  void put(model::AlbumId id) { out_ << model::to_string(id); }
  void put(const rules::RuleSet& r) {
    out_ << "RuleSet { match: " << (r.match == rules::Match::All ? "All" : r.match == rules::Match::Any ? "Any" : "None")
         << ", rules: [";
    for (std::size_t i = 0; i < r.rules.size(); ++i) {
      if (i) out_ << ", ";
      if (const auto* g = std::get_if<rules::GroupRule>(&r.rules[i].v)) {
        out_ << "Group { group: ";
        put(g->group);
        out_ << " }";
      } else {
        const auto& f = std::get<rules::FieldRule>(r.rules[i].v);
        out_ << "Field { field: ";
        put(f.field);
        out_ << ", op: ";
        put(f.op);
        out_ << ", value: " << json::to_text(f.value) << " }";
      }
    }
    out_ << "] }";
  }
  template <class V>
  void put(const std::optional<V>& v) {
    if (!v) {
      out_ << "None";
      return;
    }
    out_ << "Some(";
    put(*v);
    out_ << ")";
  }
  template <class V>
  void put(const std::vector<V>& v) {
    out_ << "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out_ << ", ";
      put(v[i]);
    }
    out_ << "]";
  }

  std::ostringstream out_;
  bool first_ = true;
};

}  // namespace

std::uint64_t shuffle_key(std::uint64_t seed, model::PhotoId id) { return mix(mix(seed) ^ id.value); }

std::strong_ordering compare_photos(const model::Photo& a, const model::Photo& b, SortKey key, std::uint64_t seed) {
  std::strong_ordering c = std::strong_ordering::equal;
  switch (key) {
    case SortKey::CaptureDate:
      c = optional_bytes(a.captured, b.captured);
      if (c == 0) c = bytes(a.imported, b.imported);
      break;
    case SortKey::ImportDate: c = bytes(a.imported, b.imported); break;
    case SortKey::EditDate: c = optional_bytes(a.edited, b.edited); break;
    case SortKey::FileName: c = cmp_name(a.file_name, b.file_name); break;
    case SortKey::Rating: c = a.rating <=> b.rating; break;
    case SortKey::FileSize: c = a.file_size <=> b.file_size; break;
    case SortKey::Random: c = shuffle_key(seed, a.id) <=> shuffle_key(seed, b.id); break;
  }
  if (c != 0) return c;
  if (key != SortKey::FileName) {
    c = cmp_name(a.file_name, b.file_name);
    if (c != 0) return c;
  }
  return a.id <=> b.id;
}

std::optional<std::string> library_root(const Filter& filter) {
  if (filter.library_folder && !text::trim(*filter.library_folder).empty()) return folder_key(*filter.library_folder);
  return std::nullopt;
}

// ---- filter in words

std::string Filter::describe_in(const Catalog* catalog) const {
  std::vector<std::string> parts;
  if (rating > 0) parts.push_back("rating " + std::string(rating_symbol(rating_op)) + " " + std::to_string(rating));
  if (flag) parts.push_back("flag " + std::string(model::json_name(*flag)));
  if (label) parts.push_back("label " + std::string(model::json_name(*label)));
  if (!labels.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (i) joined += " or ";
      joined += model::json_name(labels[i]);
    }
    parts.push_back("label " + joined);
  }
  if (kind) parts.push_back("kind " + std::string(model::json_name(*kind)));
  if (edited) parts.push_back(*edited ? "edited" : "unedited");
  if (keyword) parts.push_back("keyword " + *keyword);
  if (person) parts.push_back("person " + *person);
  if (camera) parts.push_back("camera " + *camera);
  if (lens) parts.push_back("lens " + *lens);
  if (date) parts.push_back("date " + *date);
  if (library_folder) parts.push_back("folder " + *library_folder);
  if (imported) parts.push_back("imported " + *imported);
  if (date_from && date_to)
    parts.push_back("captured " + *date_from + " – " + *date_to);
  else if (date_from)
    parts.push_back("captured from " + *date_from);
  else if (date_to)
    parts.push_back("captured until " + *date_to);
  if (const std::string_view t = text::trim(text); !t.empty()) parts.push_back("“" + std::string(t) + "”");
  if (rule_set && !rule_set->rules.empty()) parts.push_back(rule_set->describe_in(catalog));
  if (parts.empty()) return "all photos";
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ", ";
    out += parts[i];
  }
  return out;
}

std::string Filter::describe_with(const Catalog* catalog) const { return describe_in(catalog); }

bool Filter::depends_on_now() const { return rule_set && rule_set->depends_on_now(); }

// ---- diagnostic texts

std::string to_string(RatingOp op) {
  switch (op) {
    case RatingOp::AtLeast: return "AtLeast";
    case RatingOp::Exactly: return "Exactly";
    case RatingOp::AtMost: return "AtMost";
  }
  return "AtLeast";
}

std::string to_string(SortKey key) {
  switch (key) {
    case SortKey::CaptureDate: return "CaptureDate";
    case SortKey::ImportDate: return "ImportDate";
    case SortKey::EditDate: return "EditDate";
    case SortKey::FileName: return "FileName";
    case SortKey::Rating: return "Rating";
    case SortKey::FileSize: return "FileSize";
    case SortKey::Random: return "Random";
  }
  return "CaptureDate";
}

std::string to_string(const Filter& f) {
  return Debug("Filter")
      .field("text", f.text)
      .field("rating", f.rating)
      .field("rating_op", f.rating_op)
      .field("flag", f.flag)
      .field("label", f.label)
      .field("only", f.only)
      .field("labels", f.labels)
      .field("kind", f.kind)
      .field("edited", f.edited)
      .field("album", f.album)
      .field("deleted", f.deleted)
      .field("date", f.date)
      .field("library_folder", f.library_folder)
      .field("keyword", f.keyword)
      .field("person", f.person)
      .field("camera", f.camera)
      .field("lens", f.lens)
      .field("date_from", f.date_from)
      .field("date_to", f.date_to)
      .field("imported", f.imported)
      .field("imported_from", f.imported_from)
      .field("merged", f.merged)
      .field("folder", f.folder)
      .field("subfolders", f.subfolders)
      .field("rule_set", f.rule_set)
      .done();
}

std::string to_string(const Sort& s) {
  return Debug("Sort").field("key", s.key).field("ascending", s.ascending).field("group", s.group).field("seed", s.seed).done();
}

}  // namespace catalog::query

namespace catalog {

using model::AlbumId;
using model::PhotoId;

namespace {

// SortEntry: a kept photo with the first 64 bytes of its sort key, so that
// most comparisons read contiguous memory; photos whose keys agree are
// compared in full. Keys are laid out so that differing keys order exactly
// as the full comparison does (texts zero-padded, numbers big-endian).
constexpr std::size_t kKeyWords = 8;
using SortKeyWords = std::array<std::uint64_t, kKeyWords>;

// The id is kept beside the record so that the answer is read from the
// sorted entries alone. Entries have no member defaults: the buffers of a
// large query are left unset until the threads that fill them write them.
struct SortEntry {
  SortKeyWords key;
  const model::Photo* photo;
  PhotoId id;
};

using SortEntries = std::vector<SortEntry, base::DefaultInit<SortEntry>>;

class KeyBytes {
 public:
  void byte(unsigned char b) {
    if (at_ < bytes_.size()) bytes_[at_++] = b;
  }
  void u64(std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) byte(static_cast<unsigned char>(v >> shift));
  }
  // text: `width` bytes of the text, zero-padded (the rest of the key when
  // width is 0).
  void text(std::string_view t, std::size_t width = 0) {
    const std::size_t end = width == 0 ? bytes_.size() : std::min(bytes_.size(), at_ + width);
    const std::size_t n = std::min(t.size(), end - at_);
    if (n > 0) std::memcpy(bytes_.data() + at_, t.data(), n);  // an empty view may hold no pointer
    std::memset(bytes_.data() + at_ + n, 0, end - at_ - n);
    at_ = end;
  }
  // name: the rest of the key from the folded file name.
  void name(std::string_view n) {
    internal::fold_prefix(n, bytes_.data() + at_, bytes_.size() - at_);
    at_ = bytes_.size();
  }
  SortKeyWords packed() const {
    SortKeyWords out{};
    for (std::size_t i = 0; i < bytes_.size(); ++i) out[i / 8] = (out[i / 8] << 8) | bytes_[i];
    return out;
  }

 private:
  std::array<unsigned char, kKeyWords * 8> bytes_{};
  std::size_t at_ = 0;
};

// fits: every text is at most `width` bytes and holds no zero byte, so a
// zero-padded slot of that width stands for the whole text.
bool fits(std::string_view t, std::size_t width) { return t.size() <= width && t.find('\0') == std::string_view::npos; }

SortKeyWords sort_key(const model::Photo& p, query::SortKey key, std::uint64_t seed, bool compact) {
  KeyBytes k;
  switch (key) {
    case query::SortKey::CaptureDate:
      if (compact) {
        // Capture date (none first), import date, then the file name.
        k.byte(p.captured ? 1 : 0);
        k.text(p.captured ? std::string_view(*p.captured) : std::string_view(), 23);
        k.text(p.imported, 23);
        k.name(p.file_name);
      } else if (p.captured) {
        k.byte(1);
        k.text(*p.captured);
      } else {
        k.byte(0);
        k.text(p.imported);
      }
      break;
    case query::SortKey::ImportDate:
      if (compact) {
        k.text(p.imported, 24);
        k.name(p.file_name);
      } else {
        k.text(p.imported);
      }
      break;
    case query::SortKey::EditDate:
      k.byte(p.edited ? 1 : 0);
      if (compact) {
        k.text(p.edited ? std::string_view(*p.edited) : std::string_view(), 23);
        k.name(p.file_name);
      } else {
        k.text(p.edited ? std::string_view(*p.edited) : std::string_view());
      }
      break;
    case query::SortKey::FileName: k.name(p.file_name); break;
    case query::SortKey::Rating:
      k.byte(p.rating);
      k.name(p.file_name);
      break;
    case query::SortKey::FileSize:
      k.u64(p.file_size);
      k.name(p.file_name);
      break;
    case query::SortKey::Random: k.u64(query::shuffle_key(seed, p.id)); break;
  }
  return k.packed();
}

}  // namespace

// ---- kept answers

Catalog::KeptQueries& Catalog::KeptQueries::operator=(const KeptQueries& other) noexcept {
  if (this != &other) {
    std::lock_guard lock(mutex_);
    kept_.clear();
  }
  return *this;
}

Catalog::KeptQueries::KeptQueries(KeptQueries&& other) noexcept {
  std::lock_guard lock(other.mutex_);
  kept_ = std::move(other.kept_);
  other.kept_.clear();
}

Catalog::KeptQueries& Catalog::KeptQueries::operator=(KeptQueries&& other) noexcept {
  if (this != &other) {
    std::scoped_lock lock(mutex_, other.mutex_);
    kept_ = std::move(other.kept_);
    other.kept_.clear();
  }
  return *this;
}

namespace {

// same_order: two sorts that list photos in the same order (the grouping
// by date does not change it).
bool same_order(const query::Sort& a, const query::Sort& b) {
  return a.key == b.key && a.ascending == b.ascending && a.seed == b.seed;
}

}  // namespace

std::optional<Catalog::KeptQueries::Kept> Catalog::KeptQueries::find(const query::Filter& filter,
                                                                     const query::Sort& sort) const {
  std::lock_guard lock(mutex_);
  for (const Kept& k : kept_)
    if (same_order(k.sort, sort) && k.filter == filter) return k;
  return std::nullopt;
}

void Catalog::KeptQueries::keep(Kept kept) {
  std::lock_guard lock(mutex_);
  std::erase_if(kept_, [&](const Kept& k) { return same_order(k.sort, kept.sort) && k.filter == kept.filter; });
  if (kept_.size() >= kMax) kept_.pop_back();
  kept_.insert(kept_.begin(), std::move(kept));
}

bool Catalog::kept_query(const query::Filter& filter) const {
  if (filter.depends_on_now()) return false;
  std::vector<AlbumId> todo = filter.albums_tested();
  std::vector<AlbumId> seen;
  while (!todo.empty()) {
    const AlbumId id = todo.back();
    todo.pop_back();
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(id);
    const model::Album* a = album(id);
    if (a == nullptr || !a->smart) continue;
    if (a->smart->depends_on_now()) return false;
    for (const AlbumId more : a->smart->albums_tested()) todo.push_back(more);
  }
  return true;
}

std::vector<PhotoId> Catalog::query(const query::Filter& filter, const query::Sort& sort) const {
  if (!kept_query(filter)) return sorted_query(filter, sort);
  if (auto kept = kept_queries_.find(filter, sort)) {
    if (kept->state == state_) return *kept->ids;
    if (auto ids = requery(*kept->ids, kept->state, filter, sort)) {
      kept_queries_.keep(KeptQueries::Kept{filter, sort, state_, std::make_shared<const std::vector<PhotoId>>(*ids)});
      return std::move(*ids);
    }
  }
  auto ids = sorted_query(filter, sort);
  kept_queries_.keep(KeptQueries::Kept{filter, sort, state_, std::make_shared<const std::vector<PhotoId>>(ids)});
  return ids;
}

namespace {

// Libraries from this many photos on are scanned in parts on the pool, each
// part of this many photos.
constexpr std::size_t kParallelScanFrom = 8192;
constexpr std::size_t kScanPart = 2048;

// compact_fits: the photo's date texts fit the compact key of the sort
// (see sort_key); true for the keys that have no compact form.
bool compact_fits(const model::Photo& p, query::SortKey key) {
  switch (key) {
    case query::SortKey::CaptureDate: return fits(p.imported, 23) && (!p.captured || fits(*p.captured, 23));
    case query::SortKey::ImportDate: return fits(p.imported, 23);
    case query::SortKey::EditDate: return !p.edited || fits(*p.edited, 22);
    default: return true;
  }
}

// walk_ahead: use(it) for each entry of [begin, end) of the photo map, with
// far(record) called 16 entries ahead of its use and near(record) 8 ahead:
// a large library's records lie all over the heap, and a walk that waits
// for each in turn is held by the memory's latency, where asking for the
// next ones first (the record, then the texts it points to) keeps many
// reads in flight.
template <class It, class Far, class Near, class Use>
void walk_ahead(It begin, It end, const Far& far, const Near& near, const Use& use) {
  constexpr int kNear = 8, kFar = 16;
  It at_far = begin, at_near = begin;
  for (int i = 0; i < kFar && at_far != end; ++i, ++at_far) {
    far(*at_far->second);
    if (i >= kFar - kNear) {
      near(*at_near->second);
      ++at_near;
    }
  }
  for (It it = begin; it != end; ++it) {
    if (at_far != end) {
      far(*at_far->second);
      ++at_far;
    }
    if (at_near != end) {
      near(*at_near->second);
      ++at_near;
    }
    use(it);
  }
}

// ask_for: the cache line of `p` asked for from memory.
inline void ask_for(const void* p) { __builtin_prefetch(p); }

// The filter's own tests read these fields of a record first.
inline void ask_for_tests(const model::Photo& p) {
  ask_for(&p.deleted);
  ask_for(&p.rating);
  ask_for(&p.source);
}

// Candidates: the photos a filter can pass, when it names a plain album:
// the album's photos that the catalog holds, each once, in id order, and
// the filter without its album (which every one of them passes).
struct Candidates {
  std::vector<std::pair<PhotoId, const model::Photo*>> photos;
  query::Filter rest;
};

std::optional<Candidates> album_candidates(const Catalog& catalog, const query::Filter& filter) {
  if (!filter.album) return std::nullopt;
  const model::Album* a = catalog.album(*filter.album);
  if (a == nullptr || a->smart) return std::nullopt;
  std::vector<PhotoId> ids = a->photos;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  Candidates out;
  out.photos.reserve(ids.size());
  for (const PhotoId id : ids)
    if (const model::Photo* p = catalog.photo(id)) out.photos.emplace_back(id, p);
  out.rest = filter;
  out.rest.album.reset();
  return out;
}

// scan_passing: calls pass(part, id, photo) for every photo that passes the
// filter (id: the key it is filed under), parts in id order: a plain album's photos only (see Candidates),
// and a large list in parts on the pool, each from its own bound; returns
// the number of parts, after start(parts) was called before any pass.
template <class Start, class Pass>
std::size_t scan_passing(const Catalog& catalog, const query::Filter& filter, const Start& start, const Pass& pass) {
  const auto root = query::library_root(filter);
  // Every part reads the clock of the asking thread, as one scan would.
  const std::string now = rules::now();
  if (auto c = album_candidates(catalog, filter)) {
    const auto& photos = c->photos;
    const std::size_t parts =
        photos.size() < kParallelScanFrom || base::thread_count() < 2 ? 1 : (photos.size() + kScanPart - 1) / kScanPart;
    start(parts);
    base::parallel_for(parts, 1, [&](std::size_t b, std::size_t e) {
      rules::NowScope pinned(now);
      for (std::size_t k = b; k < e; ++k)
        for (std::size_t i = photos.size() * k / parts; i < photos.size() * (k + 1) / parts; ++i)
          if (c->rest.matches_in(*photos[i].second, catalog, root)) pass(k, photos[i].first, *photos[i].second);
    });
    return parts;
  }
  const auto& photos = catalog.photos();
  const auto walk = [&](auto begin, auto end, std::size_t k) {
    walk_ahead(
        begin, end, [](const model::Photo& p) { ask_for_tests(p); },
        [&](const model::Photo& p) {
          // A folder's test reads the photo's path.
          if (filter.folder)
            if (const std::string* path = model::file_path(p.source)) ask_for(path->data());
        },
        [&](auto it) {
          if (filter.matches_in(*it->second, catalog, root)) pass(k, it->first, *it->second);
        });
  };
  if (photos.size() < kParallelScanFrom || base::thread_count() < 2) {
    start(1);
    walk(photos.begin(), photos.end(), 0);
    return 1;
  }
  // The map is walked in runs on the pool, each from its own bound.
  const auto bounds = internal::id_bounds(photos, (photos.size() + kScanPart - 1) / kScanPart);
  const std::size_t parts = bounds.size() - 1;
  start(parts);
  base::parallel_for(parts, 1, [&](std::size_t b, std::size_t e) {
    rules::NowScope pinned(now);
    for (std::size_t k = b; k < e; ++k) walk(bounds[k], bounds[k + 1], k);
  });
  return parts;
}

// joined: the parts one after another, copied side by side on the pool
// (each part is emptied).
template <class List>
List joined(std::vector<List>& parts) {
  std::vector<std::size_t> offset(parts.size() + 1, 0);
  for (std::size_t k = 0; k < parts.size(); ++k) offset[k + 1] = offset[k] + parts[k].size();
  List out(offset.back());
  base::parallel_for(parts.size(), 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      std::copy(parts[k].begin(), parts[k].end(), out.begin() + static_cast<std::ptrdiff_t>(offset[k]));
      List().swap(parts[k]);
    }
  });
  return out;
}

// Keyed: the photos that pass a filter, in id order, each with its sort
// key made while its record is at hand (compact when every photo's dates
// fit: `compact`).
struct Keyed {
  SortEntries entries;
  bool compact = true;
};

Keyed matching_entries(const Catalog& catalog, const query::Filter& filter, const query::Sort& sort) {
  Keyed out;
  std::vector<SortEntries> found;
  std::vector<char> compact;
  const std::size_t parts = scan_passing(
      catalog, filter,
      [&](std::size_t n) {
        found.resize(n);
        compact.assign(n, 1);
      },
      [&](std::size_t k, PhotoId, const model::Photo& p) {
        if (compact[k] && !compact_fits(p, sort.key)) compact[k] = 0;
        found[k].push_back(SortEntry{sort_key(p, sort.key, sort.seed, true), &p, p.id});
      });
  if (parts == 1) {
    out.entries = std::move(found[0]);
    out.compact = compact[0] != 0;
  } else {
    for (std::size_t k = 0; k < parts; ++k) out.compact = out.compact && compact[k];
    out.entries = joined(found);
  }
  // A date too long for the compact key: every key in the long form.
  if (!out.compact)
    for (auto& e : out.entries) e.key = sort_key(*e.photo, sort.key, sort.seed, false);
  return out;
}

// Passing: the photos that pass a filter, in id order, each with the key it
// is filed under.
using Passing = std::vector<std::pair<PhotoId, const model::Photo*>>;

Passing passing_photos(const Catalog& catalog, const query::Filter& filter) {
  std::vector<Passing> found;
  const std::size_t parts = scan_passing(
      catalog, filter, [&](std::size_t n) { found.resize(n); },
      [&](std::size_t k, PhotoId filed, const model::Photo& p) { found[k].emplace_back(filed, &p); });
  if (parts == 1) return std::move(found[0]);
  return joined(found);
}

// keyed_of: the entries of matching_entries for photos already found, their
// keys made in parts on the pool.
Keyed keyed_of(const Passing& photos, const query::Sort& sort) {
  Keyed out;
  out.entries.resize(photos.size());
  std::atomic<bool> compact{true};
  base::parallel_for(photos.size(), 2048, [&](std::size_t b, std::size_t e) {
    bool fits = true;
    for (std::size_t i = b; i < e; ++i) {
      const model::Photo& p = *photos[i].second;
      fits = fits && compact_fits(p, sort.key);
      out.entries[i] = SortEntry{sort_key(p, sort.key, sort.seed, true), &p, p.id};
    }
    if (!fits) compact.store(false, std::memory_order_relaxed);
  });
  out.compact = compact.load();
  // A date too long for the compact key: every key in the long form.
  if (!out.compact)
    base::parallel_for(out.entries.size(), 2048, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i)
        out.entries[i].key = sort_key(*out.entries[i].photo, sort.key, sort.seed, false);
    });
  return out;
}

// kFewOfLibrary: a view of fewer than this share of the library's photos
// (an album, a folder) is sorted by itself while no date order is kept:
// sorting them costs a small part of making the order of every photo.
constexpr std::size_t kFewOfLibrary = 8;

// merge_rank: how many of `a`'s entries are among the first `k` of the
// merge of `a` and `b` as std::merge makes it (of equal entries, `a`'s
// first).
template <class Entry, class Before>
std::size_t merge_rank(const Entry* a, std::size_t m, const Entry* b, std::size_t n, std::size_t k,
                       const Before& before) {
  std::size_t lo = k > n ? k - n : 0, hi = std::min(k, m);
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (!before(b[k - mid - 1], a[mid]))
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// sort_entries: the entries in the order `before` gives; a large list is
// sorted in parts on the pool, which are then merged in pairs, each merge
// cut into pieces of the output that are merged apart on the pool.
template <class Entries, class Before>
void sort_entries(Entries& v, const Before& before) {
  using Entry = typename Entries::value_type;
  constexpr std::size_t kPart = 4096, kPiece = 4096;
  if (v.size() < 2 * kPart || base::thread_count() < 2) {
    std::sort(v.begin(), v.end(), before);
    return;
  }
  const std::size_t size = v.size(), parts = (size + kPart - 1) / kPart;
  base::parallel_for(parts, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k)
      std::sort(v.data() + k * kPart, v.data() + std::min(size, (k + 1) * kPart), before);
  });
  Entries other(size);
  Entry* from = v.data();
  Entry* to = other.data();
  for (std::size_t run = kPart; run < size; run *= 2) {
    // Pieces of every pair's output: pair p covers [p * 2run, ...).
    const std::size_t pairs = (size + 2 * run - 1) / (2 * run);
    const std::size_t per_pair = (2 * run + kPiece - 1) / kPiece;
    base::parallel_for(pairs * per_pair, 1, [&](std::size_t b, std::size_t e) {
      for (std::size_t t = b; t < e; ++t) {
        const std::size_t p = t / per_pair, piece = t % per_pair;
        const std::size_t begin = p * 2 * run, mid = std::min(size, begin + run), end = std::min(size, begin + 2 * run);
        const std::size_t k0 = std::min(end - begin, piece * kPiece), k1 = std::min(end - begin, (piece + 1) * kPiece);
        if (k0 == k1) continue;
        const Entry* a = from + begin;
        const Entry* bb = from + mid;
        const std::size_t m = mid - begin, n = end - mid;
        const std::size_t i0 = merge_rank(a, m, bb, n, k0, before), i1 = merge_rank(a, m, bb, n, k1, before);
        std::merge(a + i0, a + i1, bb + (k0 - i0), bb + (k1 - i1), to + begin + k0, before);
      }
    });
    std::swap(from, to);
  }
  if (from != v.data()) v.swap(other);
}

// ---- the capture-date order

// OrderEntry: a photo of the date order being made, with a 64-bit key
// that orders photos as the full capture-date comparison does wherever two
// keys differ (see order_key); photos with equal keys are compared in full.
struct OrderEntry {
  std::uint64_t key;
  const model::Photo* photo;
  PhotoId filed;  // the key of its map entry
};
using OrderEntries = std::vector<OrderEntry, base::DefaultInit<OrderEntry>>;

// The form of a date text the packed key reads: "YYYY-MM-DDTHH:MM:SS"
// ('#' a digit), of which a text may hold any start.
constexpr std::string_view kDateForm = "####-##-##T##:##:##";

// packed_date: the digits of a text that agrees with kDateForm as far as
// both go, as one number (the missing digits as zeros): texts of that kind
// order as these numbers do wherever the numbers differ, since their other
// characters are the same. None for a text of another form.
std::optional<std::uint64_t> packed_date(std::string_view t) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < kDateForm.size(); ++i) {
    if (kDateForm[i] != '#') {
      if (i < t.size() && t[i] != kDateForm[i]) return std::nullopt;
      continue;
    }
    unsigned digit = 0;
    if (i < t.size()) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      digit = static_cast<unsigned>(t[i] - '0');
    }
    n = n * 10 + digit;
  }
  return n;
}

// order_key: the top bit tells a photo with a capture date (after those
// without), the rest orders its capture date (else its import date): the
// packed date, or, with `packed` false, the text's first eight bytes.
std::optional<std::uint64_t> order_key(const model::Photo& p, bool packed) {
  const std::string_view t = p.captured ? std::string_view(*p.captured) : std::string_view(p.imported);
  const std::uint64_t top = p.captured ? std::uint64_t{1} << 63 : 0;
  if (packed) {
    const auto n = packed_date(t);
    if (!n) return std::nullopt;
    return top | *n;  // below 10^14, well under 2^63
  }
  std::uint64_t prefix = 0;
  for (std::size_t i = 0; i < 8; ++i)
    prefix = (prefix << 8) | (i < t.size() ? static_cast<unsigned char>(t[i]) : 0u);
  return top | (prefix >> 1);
}

}  // namespace

std::shared_ptr<const Catalog::DateOrder> Catalog::date_order() const {
  const auto kept = date_order_.get();
  if (kept.order && kept.state == order_state_) return kept.order;
  const auto& photos = d_->photos;
  auto order = std::make_shared<DateOrder>();
  if (!photos.empty()) {
    const std::uint64_t first = photos.begin()->first.value, last = std::prev(photos.end())->first.value;
    // The rank table spans the ids from the first to the last: not for
    // ids spread far wider than the photos.
    if (last - first >= 4 * photos.size() + 65536 || photos.size() >= DateOrder::kNoRank) return nullptr;
    order->first = first;
    // The keys, packed while every date text reads so, else the prefixes.
    const bool parallel = photos.size() >= kParallelScanFrom && base::thread_count() >= 2;
    const auto bounds = internal::id_bounds(photos, parallel ? (photos.size() + kScanPart - 1) / kScanPart : 1);
    const std::size_t parts = bounds.size() - 1;
    std::vector<OrderEntries> found(parts);
    std::atomic<bool> packed{true};
    const auto fill = [&](bool pack) {
      base::parallel_for(parts, 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t k = b; k < e && packed.load(std::memory_order_relaxed) == pack; ++k) {
          found[k].clear();
          bool fits = true;
          walk_ahead(
              bounds[k], bounds[k + 1], [](const model::Photo& p) { ask_for(&p.captured); },
              [](const model::Photo& p) { ask_for(p.captured ? p.captured->data() : p.imported.data()); },
              [&](auto it) {
                const auto key = fits ? order_key(*it->second, pack) : std::nullopt;
                if (!key) {
                  fits = false;
                  return;
                }
                found[k].push_back(OrderEntry{*key, it->second.get(), it->first});
              });
          if (!fits) {
            packed = false;
            return;
          }
        }
      });
    };
    fill(true);
    if (!packed) fill(false);
    OrderEntries entries = joined(found);
    sort_entries(entries, [](const OrderEntry& a, const OrderEntry& b) {
      if (a.key != b.key) return a.key < b.key;
      return query::compare_photos(*a.photo, *b.photo, query::SortKey::CaptureDate, 0) < 0;
    });
    order->ids.resize(entries.size());
    order->rank.assign(last - first + 1, DateOrder::kNoRank);
    // The map's keys name the ranks; a record filed under another id
    // (before repair) still answers with its own, as a sort would.
    base::parallel_for(entries.size(), 4096, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        order->ids[i] = entries[i].photo->id;
        order->rank[entries[i].filed.value - first] = static_cast<std::uint32_t>(i);
      }
    });
  }
  date_order_.set(KeptDateOrder::Kept{order_state_, order});
  return order;
}

void Catalog::carry_date_order(std::uint64_t was, const std::vector<PhotoId>& added) {
  const auto kept = date_order_.get();
  if (!kept.order || kept.state != was || added.empty()) return;
  const DateOrder& old = *kept.order;
  const auto& photos = d_->photos;
  const auto photo_of = [&](PhotoId id) -> const model::Photo* {
    const auto it = photos.find(id);
    return it == photos.end() ? nullptr : it->second.get();
  };
  const auto before = [](const model::Photo& a, const model::Photo& b) {
    return query::compare_photos(a, b, query::SortKey::CaptureDate, 0) < 0;
  };
  // The new photos in order, each with the rank among the old it comes
  // before. Anything amiss (a record filed under another id) leaves the
  // order to be made afresh.
  struct Coming {
    const model::Photo* photo;
    PhotoId filed;
    std::size_t at;
  };
  std::vector<Coming> coming;
  coming.reserve(added.size());
  std::uint64_t first = old.rank.empty() ? added.front().value : old.first;
  std::uint64_t last = old.rank.empty() ? added.front().value : old.first + old.rank.size() - 1;
  for (const PhotoId id : added) {
    const model::Photo* p = photo_of(id);
    if (!p || p->id != id) return;
    coming.push_back(Coming{p, id, 0});
    first = std::min(first, id.value);
    last = std::max(last, id.value);
  }
  const std::size_t n = old.ids.size(), total = n + coming.size();
  if (last - first >= 4 * total + 65536 || total >= DateOrder::kNoRank) return;
  std::sort(coming.begin(), coming.end(), [&](const Coming& a, const Coming& b) { return before(*a.photo, *b.photo); });
  for (Coming& c : coming) {
    std::size_t lo = 0, hi = n;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      const model::Photo* p = photo_of(old.ids[mid]);
      if (!p) return;
      if (before(*c.photo, *p)) hi = mid;
      else lo = mid + 1;
    }
    c.at = lo;
  }
  auto order = std::make_shared<DateOrder>();
  order->first = first;
  order->ids.resize(total);
  // moved[r]: the new rank of old rank r.
  std::vector<std::uint32_t> moved(n);
  std::size_t out = 0, j = 0;
  for (std::size_t r = 0; r <= n; ++r) {
    for (; j < coming.size() && coming[j].at == r; ++j) {
      coming[j].at = out;  // from here on its own rank
      order->ids[out++] = coming[j].photo->id;
    }
    if (r == n) break;
    moved[r] = static_cast<std::uint32_t>(out);
    order->ids[out++] = old.ids[r];
  }
  order->rank.assign(last - first + 1, DateOrder::kNoRank);
  const std::size_t shift = old.first - first;
  base::parallel_for(old.rank.size(), 65536, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i)
      if (old.rank[i] != DateOrder::kNoRank) order->rank[i + shift] = moved[old.rank[i]];
  });
  for (const Coming& c : coming) order->rank[c.filed.value - first] = static_cast<std::uint32_t>(c.at);
  date_order_.set(KeptDateOrder::Kept{order_state_, std::move(order)});
}

std::vector<PhotoId> Catalog::date_ordered_query(const DateOrder& order, const query::Filter& filter,
                                                 bool ascending) const {
  const std::size_t n = order.ids.size();
  std::vector<std::uint8_t> passed(n, 0);
  // Distinct photos have distinct ranks: the parts mark bytes of their own.
  scan_passing(
      *this, filter, [](std::size_t) {},
      [&](std::size_t, PhotoId id, const model::Photo&) { passed[rank_of(order, id)] = 1; });
  return read_off(order, passed, ascending);
}

std::uint32_t Catalog::rank_of(const DateOrder& order, PhotoId filed) {
  const std::uint64_t at = filed.value - order.first;  // wraps past the table for ids below it
  const std::uint32_t r = at < order.rank.size() ? order.rank[at] : DateOrder::kNoRank;
  if (r == DateOrder::kNoRank) base::panic("date order: a photo without a rank");
  return r;
}

std::vector<PhotoId> Catalog::read_off(const DateOrder& order, const std::vector<std::uint8_t>& passed,
                                       bool ascending) {
  const std::size_t n = order.ids.size();
  // The marked photos read off in parts of ranks, side by side.
  constexpr std::size_t kPart = 8192;
  const std::size_t parts = std::max<std::size_t>(1, (n + kPart - 1) / kPart);
  std::vector<std::size_t> count(parts, 0);
  base::parallel_for(parts, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k)
      count[k] = static_cast<std::size_t>(
          std::count(passed.begin() + static_cast<std::ptrdiff_t>(k * kPart),
                     passed.begin() + static_cast<std::ptrdiff_t>(std::min(n, (k + 1) * kPart)), std::uint8_t{1}));
  });
  std::vector<std::size_t> at(parts + 1, 0);
  for (std::size_t k = 0; k < parts; ++k) at[k + 1] = at[k] + count[k];
  std::vector<PhotoId> out(at[parts]);
  base::parallel_for(parts, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      const std::size_t r0 = k * kPart, r1 = std::min(n, (k + 1) * kPart);
      if (ascending) {
        std::size_t o = at[k];
        for (std::size_t r = r0; r < r1; ++r)
          if (passed[r]) out[o++] = order.ids[r];
      } else {
        // Newest first: the part's photos fill, from its top rank down,
        // the place its mirror takes.
        std::size_t o = at[parts] - at[k + 1];
        for (std::size_t r = r1; r-- > r0;)
          if (passed[r]) out[o++] = order.ids[r];
      }
    }
  });
  return out;
}

namespace {
std::atomic<bool> date_order_on{true};
std::atomic<bool> few_alone_on{true};
}  // namespace

bool Catalog::use_date_order(bool on) { return date_order_on.exchange(on); }

bool Catalog::sort_few_alone(bool on) { return few_alone_on.exchange(on); }

bool Catalog::has_date_order() const {
  const auto kept = date_order_.get();
  return kept.order && kept.state == order_state_;
}

std::vector<PhotoId> Catalog::sorted_query(const query::Filter& filter, const query::Sort& sort) const {
  std::optional<Keyed> found;
  if (sort.key == query::SortKey::CaptureDate && date_order_on.load(std::memory_order_relaxed)) {
    if (const auto kept = date_order_.get(); kept.order && kept.state == order_state_)
      return date_ordered_query(*kept.order, filter, sort.ascending);
    // No current order: the photos that pass first. A few of the library's
    // are sorted by themselves (the order is made by the first large view);
    // many are read off the order, made now and kept for the views after.
    const Passing passing = passing_photos(*this, filter);
    if (passing.size() * kFewOfLibrary >= d_->photos.size() || !few_alone_on.load(std::memory_order_relaxed))
      if (const auto order = date_order()) {
        // Distinct photos have distinct ranks: the parts mark bytes of their own.
        std::vector<std::uint8_t> passed(order->ids.size(), 0);
        base::parallel_for(passing.size(), 65536, [&](std::size_t b, std::size_t e) {
          for (std::size_t i = b; i < e; ++i) passed[rank_of(*order, passing[i].first)] = 1;
        });
        return read_off(*order, passed, sort.ascending);
      }
    found = keyed_of(passing, sort);
  }
  Keyed keyed = found ? std::move(*found) : matching_entries(*this, filter, sort);
  SortEntries& kept = keyed.entries;
  const query::SortKey key = sort.key;
  const std::uint64_t seed = sort.seed;
  // The full comparison ends with the id, so no two photos are equal and
  // any sort gives the one order.
  if (sort.ascending)
    sort_entries(kept, [&](const SortEntry& a, const SortEntry& b) {
      if (a.key != b.key) return a.key < b.key;
      return query::compare_photos(*a.photo, *b.photo, key, seed) < 0;
    });
  else
    sort_entries(kept, [&](const SortEntry& a, const SortEntry& b) {
      if (a.key != b.key) return a.key > b.key;
      return query::compare_photos(*a.photo, *b.photo, key, seed) > 0;
    });
  std::vector<PhotoId> out;
  out.reserve(kept.size());
  for (const auto& e : kept) out.push_back(e.id);
  return out;
}

std::optional<std::vector<PhotoId>> Catalog::requery(const std::vector<PhotoId>& sorted, std::uint64_t state,
                                                     const query::Filter& filter, const query::Sort& sort) const {
  // Stacks decide what a filter passes only through its rules and albums.
  auto changed = changed_since(state, filter.rule_set.has_value() || filter.album.has_value());
  if (!changed) return std::nullopt;
  if (changed->empty()) return sorted;
  // Past a quarter of the list a fresh sort costs about as much.
  if (changed->size() > sorted.size() / 4 + 16) return std::nullopt;
  const auto root = query::library_root(filter);
  std::vector<const model::Photo*> in;
  for (const PhotoId id : *changed) {
    const model::Photo* p = photo(id);
    if (p != nullptr && filter.matches_in(*p, *this, root)) in.push_back(p);
  }
  const auto before = [&](const model::Photo& a, const model::Photo& b) {
    const auto c = query::compare_photos(a, b, sort.key, sort.seed);
    return sort.ascending ? c < 0 : c > 0;
  };
  std::sort(in.begin(), in.end(), [&](const model::Photo* a, const model::Photo* b) { return before(*a, *b); });
  // The list without the changed photos (`changed` is ascending).
  std::vector<PhotoId> kept;
  kept.reserve(sorted.size() + in.size());
  for (const PhotoId id : sorted)
    if (!std::binary_search(changed->begin(), changed->end(), id)) kept.push_back(id);
  if (in.empty()) return kept;
  // Each changed photo that passes goes where the order puts it.
  std::vector<std::size_t> at;
  at.reserve(in.size());
  for (const model::Photo* p : in) {
    const auto it = std::partition_point(kept.begin(), kept.end(), [&](PhotoId id) {
      const model::Photo* q = photo(id);
      return q != nullptr && before(*q, *p);
    });
    at.push_back(static_cast<std::size_t>(it - kept.begin()));
  }
  std::vector<PhotoId> out;
  out.reserve(kept.size() + in.size());
  std::size_t from = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    out.insert(out.end(), kept.begin() + static_cast<std::ptrdiff_t>(from), kept.begin() + static_cast<std::ptrdiff_t>(at[i]));
    out.push_back(in[i]->id);
    from = at[i];
  }
  out.insert(out.end(), kept.begin() + static_cast<std::ptrdiff_t>(from), kept.end());
  return out;
}

std::vector<query::Person> Catalog::people() const { return people_in(query::Filter{}); }

std::vector<query::Person> Catalog::people_in(const query::Filter& filter) const {
  query::Filter f = filter;
  f.person.reset();
  const auto root = query::library_root(f);
  struct Entry {
    query::Person person;
    double best = 0.0;
  };
  std::unordered_map<std::string, Entry> map;
  std::vector<std::string> counted;
  for (const auto& [id, photo] : d_->photos) {
    if (!f.matches_in(*photo, *this, root)) continue;
    counted.clear();
    for (const auto& region : photo->meta.regions) {
      if (!std::holds_alternative<meta::region::Face>(region.kind) || !region.name) continue;
      const std::string_view name = text::trim(*region.name);
      if (name.empty()) continue;
      std::string k = text::lower(name);
      const geom::Rect& r = region.rect;
      const double area = (r.x1 - r.x0) * (r.y1 - r.y0) * static_cast<double>(photo->width) *
                          static_cast<double>(photo->height);
      auto [it, fresh] = map.try_emplace(k);
      Entry& e = it->second;
      if (fresh) {
        e.person = query::Person{std::string(name), 0, id, r};
        e.best = area;
      }
      if (std::find(counted.begin(), counted.end(), k) == counted.end()) {
        ++e.person.count;
        counted.push_back(std::move(k));
      }
      if (area > e.best || (area == e.best && id < e.person.cover)) {
        e.person.cover = id;
        e.person.face = r;
        e.best = area;
      }
    }
  }
  std::vector<std::pair<std::string, query::Person>> list;
  list.reserve(map.size());
  for (auto& [k, e] : map) list.emplace_back(k, std::move(e.person));
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    if (a.second.count != b.second.count) return a.second.count > b.second.count;
    return a.first < b.first;
  });
  std::vector<query::Person> out;
  out.reserve(list.size());
  for (auto& [k, p] : list) out.push_back(std::move(p));
  return out;
}

std::vector<query::DateGroup> Catalog::date_groups() const {
  struct Year {
    std::map<std::string, std::uint64_t> months;
    std::map<std::string, std::uint64_t> days;
  };
  std::map<std::string, Year> years;
  for (const auto& [id, photo] : d_->photos) {
    if (photo->deleted || photo->local || !photo->captured || photo->captured->size() < 10) continue;
    const std::string_view c = *photo->captured;
    // The prefixes must end on character boundaries; capture texts are
    // ASCII, so a text with other bytes in its date is left out.
    if (!text::is_ascii(c.substr(0, 10))) continue;
    Year& y = years[std::string(c.substr(0, 4))];
    ++y.months[std::string(c.substr(0, 7))];
    ++y.days[std::string(c.substr(0, 10))];
  }
  std::vector<query::DateGroup> out;
  out.reserve(years.size());
  for (auto it = years.rbegin(); it != years.rend(); ++it) {
    query::DateGroup g;
    g.year = it->first;
    for (auto m = it->second.months.rbegin(); m != it->second.months.rend(); ++m) {
      g.count += m->second;
      g.months.emplace_back(m->first, m->second);
    }
    for (auto d = it->second.days.rbegin(); d != it->second.days.rend(); ++d) g.days.emplace_back(d->first, d->second);
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace catalog
