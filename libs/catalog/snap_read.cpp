#include "catalog/snap_read.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/parallel.hpp"
#include "catalog/internal/scan.hpp"
#include "catalog/internal/shared_settings.hpp"
#include "catalog/json_forms.hpp"

namespace catalog::journal {

// The snapshot file's own record (journal.cpp).
const json::Record<SnapFile>& json_describe(json::tag<SnapFile>);

namespace {

namespace scan = internal::scan;

// only_member: the one member named `key` among `members`, when no key of
// them is written with escapes (which could spell the same name).
const scan::Member* only_member(const std::vector<scan::Member>& members, std::string_view key) {
  const scan::Member* found = nullptr;
  for (const auto& m : members) {
    if (m.escaped) return nullptr;
    if (m.key != key) continue;
    if (found) return nullptr;
    found = &m;
  }
  return found;
}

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

// The photo records are found by scanning parts of this many bytes on the
// pool.
constexpr std::size_t kScanPart = 4 << 20;

// read_photo: one photo record read from its own text, `depth` containers
// deep; the develop record shared through `pool` when its text is pooled.
std::shared_ptr<const model::Photo> read_photo(std::string_view text, internal::SettingsPool& pool) {
  internal::DevelopHint hint;
  if (auto members = scan::members(text, 0)) {
    if (const scan::Member* d = only_member(*members, "develop")) {
      hint.pool = &pool;
      hint.text = text.substr(d->begin, d->end - d->begin);
      hint.found = pool.find(hint.text);
    }
  }
  internal::HintScope scope(std::move(hint));
  json::TextReader in(text, json::TextReader::RepeatedKeys::last_wins);
  auto photo = std::make_shared<model::Photo>();
  if (!json::read(in, *photo) || !in.finish()) return nullptr;
  return photo;
}

std::optional<SnapFile> read_in_parts(std::string_view text, const std::function<bool(const SnapHeader&)>* accept,
                                      SnapHeader* header) {
  // One scan of the text finds the photo records: the file's object, its
  // "catalog" and that one's "photos".
  std::optional<scan::Object> records;
  std::size_t photos_begin = 0, photos_end = 0;
  bool odd = false;
  auto in_catalog = [&](const scan::Member& m) -> std::optional<std::size_t> {
    if (m.key != "photos") return std::nullopt;
    if (records) {
      odd = true;
      return std::nullopt;
    }
    records = scan::object_in_parts(text, m.begin, kScanPart);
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

  struct Entry {
    std::uint64_t id = 0;
    std::string_view text;
  };
  std::vector<Entry> entries;
  entries.reserve(records->members.size());
  for (const auto& r : records->members) {
    auto id = r.escaped ? std::nullopt : decimal_id(r.key);
    if (!id || r.nesting + kPhotoDepth > json::max_depth) return std::nullopt;
    entries.push_back(Entry{*id, text.substr(r.begin, r.end - r.begin)});
  }
  records.reset();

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
  std::string().swap(rest);

  internal::SettingsPool pool;
  std::vector<std::shared_ptr<const model::Photo>> read(entries.size());
  std::atomic<bool> failed = false;
  base::parallel_for(entries.size(), 64, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e && !failed.load(std::memory_order_relaxed); ++i) {
      read[i] = read_photo(entries[i].text, pool);
      if (!read[i]) failed = true;
    }
  });
  if (failed) return std::nullopt;

  // In the order of the text: of repeated ids the later record wins.
  auto& map = file->catalog.photos;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const model::PhotoId id{entries[i].id};
    if (map.empty() || std::prev(map.end())->first < id)
      map.emplace_hint(map.end(), id, std::move(read[i]));
    else
      map.insert_or_assign(id, std::move(read[i]));
  }
  return std::move(*file);
}

}  // namespace

std::expected<SnapFile, json::Error> read_snap_file_with(std::string_view text, SnapRead how) {
  if (how == SnapRead::parallel) {
    if (auto file = read_in_parts(text, nullptr, nullptr)) return std::move(*file);
  }
  return json::from_text<SnapFile>(text);
}

std::optional<Snapshot> read_snapshot_in_parts(std::string_view text,
                                               const std::function<bool(const SnapHeader&)>& accept) {
  Snapshot out;
  auto file = read_in_parts(text, &accept, &out.header);
  if (!file) return std::nullopt;
  out.file = std::move(*file);
  return out;
}

}  // namespace catalog::journal
