#include "engine/lightroom/apply.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/log.hpp"
#include "base/parallel.hpp"
#include "catalog/limits.hpp"
#include "catalog/dates.hpp"
#include "catalog/op.hpp"
#include "catalog/path_text.hpp"
#include "engine/foreign/crs.hpp"
#include "engine/lightroom/catalog.hpp"
#include "engine/lightroom/develop.hpp"
#include "engine/session/memory.hpp"
#include "engine/session/session.hpp"
#include "engine/sidecars/read.hpp"

namespace engine::lightroom_catalog {

namespace {

namespace ops = catalog::ops;
using catalog::Op;
using catalog::model::AlbumId;
using catalog::model::Photo;
using catalog::model::PhotoId;

// text_of: a row's text as the library takes it: up to a NUL character in
// it (the read of the catalog warned about it).
std::optional<std::string> text_of(const json::Value& row, std::string_view key) {
  const json::Value* v = row.is_object() ? row.find(key) : nullptr;
  if (!v || !v->is_string()) return std::nullopt;
  const std::string& t = v->as_string();
  return t.substr(0, t.find('\0'));
}

// named: how a warning names an image: "image 12 (/photos/a.jpg)".
std::string named(const CatalogPhoto& image) {
  const std::string id = "image " + std::to_string(image.source_id);
  return image.path.empty() ? id : id + " (" + catalog::shown_text(image.path) + ")";
}

std::string last_component(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos || slash + 1 == path.size()) return path;
  return path.substr(slash + 1);
}

bool is_copy(const CatalogPhoto& p) { return number_for_job(p.image, "masterImage") != 0; }

bool raw_format(std::string format) {
  std::ranges::transform(format, format.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  static constexpr std::string_view kRaw[] = {"RAW", "DNG", "ARW", "CR2", "CR3", "NEF", "NRW", "RAF", "ORF", "RW2", "PEF"};
  return format.size() == 3 && std::ranges::find(kRaw, format) != std::end(kRaw);
}

const std::string* source_path(const Photo& p) { return catalog::model::file_path(p.source); }

// The values the mapping gives a photo of the library, kept for a record
// of the file import until the two are committed together.
struct Values {
  Photo* into = nullptr;
  decltype(Photo::rating) rating{};
  decltype(Photo::flag) flag{};
  decltype(Photo::label) label{};
  decltype(Photo::meta) meta;
  decltype(Photo::captured) captured;
  decltype(Photo::develop) develop;
  decltype(Photo::edited) edited;
  void put() && {
    into->rating = rating;
    into->flag = flag;
    into->label = label;
    into->meta = std::move(meta);
    into->captured = std::move(captured);
    into->develop = std::move(develop);
    into->edited = std::move(edited);
  }
};

struct Run {
  Run(const CatalogImport& m, ImportIndex& i, std::string c, catalog::model::Settings d)
      : model(m), index(i), clock(std::move(c)), defaults(std::move(d)) {}

  Session* session = nullptr;
  const CatalogImport& model;
  ImportIndex& index;
  std::string clock;
  // The default settings of the records made from the catalog alone: one
  // record for them all.
  catalog::model::Settings defaults;
  std::map<std::int64_t, PhotoId> mapping;
  std::unordered_map<std::string, PhotoId> by_path;
  std::unordered_map<std::string, PhotoId> duplicates;
  std::unordered_map<PhotoId, Photo> produced;
  // The records made for the batch being mapped (images naming a file
  // the library does not hold: a missing one), and those of them its
  // changes add: a further image naming the same file is that photo.
  std::unordered_map<PhotoId, const Photo*> made_here;
  std::unordered_set<PhotoId> added_here;
  // The Lightroom ids of the masters virtual copies start from: only their
  // records are kept in `produced`.
  std::unordered_set<std::int64_t> with_copies;
  std::vector<std::string> missing_list;
  std::vector<std::string> warnings;
  std::map<std::int64_t, std::vector<std::string>> unmapped;
  std::size_t preserved = 0;
  std::size_t collections = 0;
  // made: the records the mapping added (built from the catalog alone,
  // cloned, virtual copies).
  std::size_t made = 0;
  // The changes of the batch being filed.
  std::vector<Op> changes;
  // The file import's new records while their changes are not yet committed
  // (each goes in with the batch that maps it, the record already holding
  // its Lightroom values); the values of the batch being filed.
  std::unordered_map<PhotoId, Photo*> pending;
  std::vector<Values> folds;
  // photo_at: the record the library holds for `id` once the file import's
  // changes are in.
  const Photo* photo_at(PhotoId id) const {
    if (!pending.empty()) {
      if (auto it = pending.find(id); it != pending.end()) return it->second;
    }
    return session->catalog.photo(id);
  }
};

// The record an image starts from, and whether it was already a photo of
// the library.
struct Resolved {
  Photo record;
  bool existing = false;
  bool fresh = false;  // a new record, with default develop settings
  // The library's record the image starts from, copied into `record` when
  // the image is developed (side by side with the others).
  const Photo* from = nullptr;
};

// `path` is the image's path with forward slashes, `key` its identity.
std::expected<Resolved, EngineError> resolve(Run& run, const CatalogPhoto& image, const std::set<std::string>& missing,
                                             const std::string& path, const std::string& key) {
  if (auto it = run.index.photos.find(key); it != run.index.photos.end()) {
    if (const Photo* p = run.photo_at(PhotoId{it->second})) {
      if (const std::string* src = source_path(*p); src && slashes(*src) == path) return Resolved{{}, true, false, p};
    }
  }
  // An image whose texts name no file has no photo at its path but the one
  // an earlier import made for it.
  if (!is_copy(image)) {
    auto it = image.no_file ? run.by_path.end() : run.by_path.find(path);
    if (it != run.by_path.end()) {
      if (const Photo* p = run.photo_at(it->second)) return Resolved{{}, true, false, p};
      // Made for an earlier image of this batch (the rows name one missing
      // file in two spellings): that record as it was made.
      if (auto made = run.made_here.find(it->second); made != run.made_here.end()) {
        return Resolved{*made->second, true, false, nullptr};
      }
    }
  } else {
    const std::int64_t master = number_for_job(image.image, "masterImage");
    auto m = run.mapping.find(master);
    if (m == run.mapping.end())
      return std::unexpected(error("virtual copy " + std::to_string(image.source_id) + ": missing master"));
    const Photo* base = nullptr;
    if (auto p = run.produced.find(m->second); p != run.produced.end()) base = &p->second;
    else base = run.photo_at(m->second);
    if (!base) return std::unexpected(error("virtual copy master is unavailable"));
    Photo copy = *base;
    copy.id = run.session->catalog.alloc_photo_id();
    copy.copy_of = m->second;
    copy.copy_name = std::string(catalog::limits::cut(text_of(image.image, "copyName").value_or(""), catalog::limits::kName));
    return Resolved{std::move(copy), false};
  }
  if (auto it = image.no_file ? run.duplicates.end() : run.duplicates.find(path); it != run.duplicates.end()) {
    if (const Photo* p = run.photo_at(it->second)) {
      Photo clone = *p;
      clone.id = run.session->catalog.alloc_photo_id();
      clone.source = catalog::model::FileSource{image.where()};
      clone.file_name = last_component(image.where());
      return Resolved{std::move(clone), false};
    }
  }
  const PhotoId id = run.session->catalog.alloc_photo_id();
  if (missing.contains(path)) run.missing_list.push_back(image.where());
  auto dimension = [&](std::string_view k) {
    const std::int64_t v = number_for_job(image.image, k);
    return v < 1 ? 0u : static_cast<std::uint32_t>(std::min<std::int64_t>(v, 0xFFFFFFFF));
  };
  const std::string format = text_of(image.image, "fileFormat").value_or("");
  Photo p = Photo::create(id, catalog::model::FileSource{image.where()}, last_component(image.where()), format,
                          dimension("fileWidth"), dimension("fileHeight"), run.clock);
  p.develop = run.defaults;
  if (raw_format(format)) p.kind = catalog::model::MediaKind::Raw;
  return Resolved{std::move(p), false, true};
}

void merge_xmp(const Run& run, std::vector<std::string>& warnings, Photo& record, const CatalogPhoto& image) {
  if (image.xmp.empty()) return;
  auto data = sidecar::parse_sidecar(image.xmp, crs::Target::for_photo(record));
  if (!data) {
    warnings.push_back(named(image) + " XMP: " + data.error());
    return;
  }
  if (auto* partial = std::get_if<json::Value>(&data->develop)) strip_xmp_sentinels(*partial);
  sidecar::merge_into(record, data->resolve_label(run.session->catalog), run.clock);
  std::vector<std::string_view> cut;
  if (catalog::limits::cut_at_nul(record.meta, &cut)) {
    std::string fields;
    for (const auto f : cut) fields += (fields.empty() ? "" : ", ") + std::string(f);
    warnings.push_back(named(image) + " XMP: texts holding a NUL character are read up to it: " + fields);
  }
}

// One image on its way into the library: resolved in catalog order, then
// developed (its XMP, ratings, flags, labels, keywords and Lightroom's
// develop settings), then filed as a change.
struct Mapped {
  const CatalogPhoto* image = nullptr;
  Photo record;
  const Photo* from = nullptr;  // the record to copy into `record` first, if any
  const Photo& start() const { return from ? *from : record; }
  bool preserve = false;
  bool fresh = false;
  std::vector<std::string> warnings;
  std::map<std::int64_t, std::vector<std::string>> unmapped;
};

std::expected<Mapped, EngineError> resolve_image(Run& run, const CatalogPhoto& image, const std::set<std::string>& missing,
                                                 const std::unordered_set<PhotoId>& just_imported, bool update_existing) {
  std::string path = slashes(image.where());
  std::string key = identity(run.model.source, image);
  auto resolved = resolve(run, image, missing, path, key);
  if (!resolved) return std::unexpected(resolved.error());
  Mapped m;
  m.image = &image;
  m.record = std::move(resolved->record);
  m.from = resolved->from;
  m.fresh = resolved->fresh;
  const Photo& start = m.start();
  run.mapping[image.source_id] = start.id;
  run.index.photos[std::move(key)] = start.id.value;
  m.preserve = resolved->existing && !update_existing && start.edited && !just_imported.contains(start.id);
  if (m.preserve) ++run.preserved;
  run.by_path.try_emplace(std::move(path), start.id);
  return m;
}

// Trees of settings records that several images of a batch start from
// (the file import's photos share their camera-defaults records), written
// once per record.
using SharedTrees = std::unordered_map<const develop::settings::DevelopSettings*, json::Value>;

// develop_mapped: the work of one image that reads the library but changes
// nothing shared, so images are developed side by side.

void develop_mapped(const Run& run, const SharedTrees& trees, DevelopMemo& memo, Mapped& m) {
  const CatalogPhoto& image = *m.image;
  if (m.from) {
    m.record = *m.from;
    m.from = nullptr;
  }
  Photo& r = m.record;
  const auto kept_develop = r.develop;
  const auto kept_edited = r.edited;
  const std::size_t had_keywords = r.meta.keywords.size();
  merge_xmp(run, m.warnings, r, image);
  // An XMP packet's keywords are bounded as the catalog's own are.
  if (r.meta.keywords.size() > kMaxKeywordsPerImage && r.meta.keywords.size() != had_keywords) {
    m.warnings.push_back(named(image) + " XMP: " + std::to_string(r.meta.keywords.size()) + " keywords; the first " +
                         std::to_string(kMaxKeywordsPerImage) + " are kept");
    r.meta.keywords.resize(kMaxKeywordsPerImage);
  }
  r.rating = static_cast<std::uint8_t>(std::clamp<std::int64_t>(number_for_job(image.image, "rating"), 0, 5));
  const std::int64_t pick = number_for_job(image.image, "pick");
  r.flag = pick == 1 ? catalog::model::Flag::Pick : pick == -1 ? catalog::model::Flag::Reject : catalog::model::Flag::None;
  r.label = run.session->catalog.label_from_name(text_of(image.image, "colorLabels").value_or(""));
  // A capture time that names no date leaves the record's (the read of the
  // catalog warned about it).
  if (auto t = text_of(image.image, "captureTime"); t && !t->empty()) {
    if (auto when = capture_time(*t)) r.captured = std::move(*when);
  }
  if (!image.keywords.empty()) r.meta.keywords = image.keywords;
  // What the catalog read holds beyond the library's limits is cut to fit.
  std::vector<std::string_view> cut;
  catalog::limits::cut_meta(r.meta, &cut);
  if (!cut.empty()) base::log::warn("engine::lightroom", r.file_name + ": " + catalog::limits::cut_note(cut));
  // A record whose XMP left its settings alone still holds the defaults
  // (a new record) or a record shared in the batch: its tree is written.
  const bool untouched = r.develop == kept_develop;
  const json::Value* tree = nullptr;
  if (untouched && m.fresh) tree = &default_tree();
  else if (auto t = untouched && r.develop ? trees.find(r.develop.get()) : trees.end(); t != trees.end()) tree = &t->second;
  if (!image.settings.empty() && !m.preserve) {
    const catalog::model::Settings start = untouched && m.fresh ? nullptr : r.develop;
    develop_image(r, image, run.clock, m.warnings, m.unmapped, tree, &memo, start);
  }
  if (m.preserve) {
    r.develop = kept_develop;
    r.edited = kept_edited;
  }
}

// foldable: the catalog takes the values as a new record just as it takes
// them as changes of the record (they are checked the same way).
bool foldable(const Photo& r) {
  if (r.captured && !catalog::dates::is_real_date_time(*r.captured)) return false;
  if (r.meta.gps && (!std::isfinite(r.meta.gps->first) || !std::isfinite(r.meta.gps->second))) return false;
  return true;
}

void file_mapped(Run& run, Mapped& m) {
  Photo& r = m.record;
  const PhotoId id = r.id;
  const bool kept = run.with_copies.contains(m.image->source_id);
  // A value copied when the record is kept, else moved.
  auto give = [kept](auto& v) -> std::remove_cvref_t<decltype(v)> {
    if (kept) return v;
    return std::move(v);
  };
  if (auto it = run.pending.find(id); it != run.pending.end()) {
    run.folds.push_back(
        Values{it->second, r.rating, r.flag, r.label, give(r.meta), give(r.captured), give(r.develop), give(r.edited)});
  } else if (run.session->catalog.photo(id) || run.added_here.contains(id)) {
    run.changes.emplace_back(ops::SetRating{id, r.rating});
    run.changes.emplace_back(ops::SetFlag{id, r.flag});
    run.changes.emplace_back(ops::SetLabel{id, r.label});
    run.changes.emplace_back(ops::SetMeta{id, give(r.meta)});
    run.changes.emplace_back(ops::SetCaptured{id, give(r.captured)});
    run.changes.emplace_back(ops::SetDevelop{id, give(r.develop), "Lightroom catalog", give(r.edited)});
  } else {
    run.added_here.insert(id);
    run.changes.emplace_back(ops::AddPhoto{give(r)});
    ++run.made;
  }
  for (auto& w : m.warnings) run.warnings.push_back(std::move(w));
  for (auto& [source, texts] : m.unmapped) run.unmapped[source] = std::move(texts);
  if (kept) run.produced.insert_or_assign(id, std::move(r));
}

// map_batch: a batch of images resolved in catalog order, developed side by
// side, and filed as changes (a batch holds masters or virtual copies, a
// copy starting from its master as filed).
template <class Unfold>
std::expected<void, EngineError> map_batch(Run& run, std::span<const CatalogPhoto* const> images,
                                           const std::set<std::string>& missing,
                                           const std::unordered_set<PhotoId>& just_imported, bool update_existing,
                                           Unfold&& unfold) {
  std::vector<Mapped> batch;
  batch.reserve(images.size());
  for (const CatalogPhoto* p : images) {
    auto m = resolve_image(run, *p, missing, just_imported, update_existing);
    if (!m) return std::unexpected(m.error());
    batch.push_back(std::move(*m));
    if (batch.back().fresh) run.made_here.emplace(batch.back().record.id, &batch.back().record);
  }
  std::unordered_map<const develop::settings::DevelopSettings*, std::size_t> starts;
  for (const Mapped& m : batch) {
    if (!m.fresh && !m.preserve && m.start().develop && !m.image->settings.empty()) ++starts[m.start().develop.get()];
  }
  std::vector<const develop::settings::DevelopSettings*> shared;
  for (const auto& [settings, n] : starts) {
    if (n > 1) shared.push_back(settings);
  }
  std::vector<json::Value> written(shared.size());
  base::parallel_for_each(shared.size(), [&](std::size_t i) { written[i] = shared[i]->to_json(); });
  SharedTrees trees;
  for (std::size_t i = 0; i < shared.size(); ++i) trees.emplace(shared[i], std::move(written[i]));
  DevelopMemo memo;
  base::parallel_for_each(batch.size(), [&](std::size_t i) { develop_mapped(run, trees, memo, batch[i]); });
  if (!run.pending.empty()) {
    const bool all = std::ranges::all_of(
        batch, [&](const Mapped& m) { return !run.pending.contains(m.record.id) || foldable(m.record); });
    if (!all) {
      if (auto u = unfold(); !u) return u;
    }
  }
  for (auto& m : batch) file_mapped(run, m);
  run.made_here.clear();
  run.added_here.clear();
  return {};
}

// Collections and collection sets into albums and album folders.
// map_collections: `archived` says whether the source archive, which keeps
// the smart collections' rules, was written.
void map_collections(Run& run, bool archived) {
  const catalog::Catalog& cat = run.session->catalog;
  std::map<std::int64_t, AlbumId> albums;
  std::map<std::int64_t, std::int64_t> parents;
  const std::string source = slashes(run.model.source);
  for (const json::Value& row : run.model.collections) {
    const std::int64_t id = number_for_job(row, "id_local");
    parents[id] = number_for_job(row, "parent");
    if (number_for_job(row, "systemOnly") != 0) continue;
    const std::string key = source + ":" + std::to_string(id);
    std::optional<AlbumId> album;
    if (auto it = run.index.collections.find(key); it != run.index.collections.end() && cat.album(AlbumId{it->second}))
      album = AlbumId{it->second};
    if (!album) album = run.session->catalog.alloc_album_id();
    run.index.collections[key] = album->value;
    albums[id] = *album;
  }
  run.collections = albums.size();

  std::map<std::int64_t, std::vector<const json::Value*>> groups;
  for (const json::Value& m : run.model.members) groups[number_for_job(m, "collection")].push_back(&m);
  // Each member's position read once, then the members sorted by it.
  std::vector<std::pair<std::string_view, const json::Value*>> keyed;
  for (auto& [_, group] : groups) {
    keyed.clear();
    for (const json::Value* m : group) {
      const json::Value* v = m->is_object() ? m->find("positionInCollection") : nullptr;
      keyed.emplace_back(v && v->is_string() ? std::string_view(v->as_string()) : std::string_view(), m);
    }
    std::ranges::stable_sort(keyed, {}, &std::pair<std::string_view, const json::Value*>::first);
    for (std::size_t i = 0; i < group.size(); ++i) group[i] = keyed[i].second;
  }

  auto depth = [&](const json::Value& row) {
    std::int64_t parent = number_for_job(row, "parent");
    int d = 0;
    while (parent != 0 && d < 64) {
      ++d;
      auto it = parents.find(parent);
      if (it == parents.end()) break;
      parent = it->second;
    }
    return d;
  };
  std::vector<const json::Value*> rows;
  for (const json::Value& row : run.model.collections) rows.push_back(&row);
  std::ranges::stable_sort(rows, {}, [&](const json::Value* row) { return depth(*row); });

  for (const json::Value* row : rows) {
    const std::int64_t id = number_for_job(*row, "id_local");
    auto it = albums.find(id);
    if (it == albums.end()) continue;
    catalog::model::Album album;
    album.id = it->second;
    album.name = std::string(catalog::limits::cut(text_of(*row, "name").value_or(""), catalog::limits::kName));
    if (auto p = albums.find(number_for_job(*row, "parent")); p != albums.end()) album.parent = p->second;
    const std::string creation = text_of(*row, "creationId").value_or("");
    album.folder = creation.find("group") != std::string::npos;
    if (creation.find("smart") != std::string::npos) {
      run.warnings.push_back(album.name + (archived ? ": smart rules preserved in archive; imported current membership"
                                                    : ": smart rules not kept (no source archive); imported current membership"));
    }
    if (!album.folder) {
      // Images that are one photo (rows naming one file) put it in once;
      // an image listed twice stays twice.
      std::unordered_map<PhotoId, std::int64_t> put_by;
      for (const json::Value* m : groups[id]) {
        const std::int64_t image = number_for_job(*m, "image");
        auto p = run.mapping.find(image);
        // A photo taken out of the library while the import filed the rest
        // is left out.
        if (p == run.mapping.end() || !cat.photo(p->second)) continue;
        if (auto [at, fresh] = put_by.try_emplace(p->second, image); !fresh && at->second != image) continue;
        album.photos.push_back(p->second);
      }
    }
    if (const catalog::model::Album* present = cat.album(album.id)) {
      if (present->folder || present->is_smart()) continue;
      std::vector<PhotoId> photos = present->photos;
      for (PhotoId p : album.photos) {
        if (std::ranges::find(photos, p) == photos.end()) photos.push_back(p);
      }
      run.changes.emplace_back(ops::SetAlbumPhotos{album.id, std::move(photos)});
    } else {
      run.changes.emplace_back(ops::AddAlbum{std::move(album)});
    }
  }
}

json::Value summary(Run& run, const import::ImportReport& report, const std::optional<std::filesystem::path>& archive) {
  const std::size_t made = run.made;
  json::Array missing, failed, warnings;
  for (auto& m : run.missing_list) missing.emplace_back(m);
  for (auto& [path, why] : report.failed) failed.emplace_back(json::Array{json::Value(path), json::Value(why)});
  for (auto& w : run.warnings) warnings.emplace_back(w);
  // Keyed by id as text, which is not the ids' order: the members are
  // sorted once rather than inserted one by one.
  std::vector<json::Member> unmapped_members, mapping_members;
  for (auto& [id, texts] : run.unmapped) {
    json::Array a;
    for (auto& t : texts) a.emplace_back(t);
    unmapped_members.push_back({std::to_string(id), json::Value(std::move(a))});
  }
  for (auto& [id, photo] : run.mapping) mapping_members.push_back({std::to_string(id), json::Value(photo.value)});
  json::Object unmapped = json::Object::from_members(std::move(unmapped_members));
  json::Object mapping = json::Object::from_members(std::move(mapping_members));
  return json::Value(json::Object{
      {"added", json::Value(static_cast<std::uint64_t>(report.imported.size() + made))},
      {"archive", archive ? json::Value(archive->string()) : json::Value()},
      {"collections", json::Value(static_cast<std::uint64_t>(run.collections))},
      {"failed", json::Value(std::move(failed))},
      {"imported", json::Value(static_cast<std::uint64_t>(report.imported.size()))},
      {"mapping", json::Value(std::move(mapping))},
      {"missing", json::Value(std::move(missing))},
      {"photos", json::Value(static_cast<std::uint64_t>(run.mapping.size()))},
      {"preservedExistingEdits", json::Value(static_cast<std::uint64_t>(run.preserved))},
      {"source", json::Value(run.model.source)},
      {"unmapped", json::Value(std::move(unmapped))},
      {"warnings", json::Value(std::move(warnings))},
  });
}

// The releasing thread, started when first needed; at the program's end it
// drops what is left and stops.
class Releaser {
 public:
  static Releaser& get() {
    static Releaser r;
    return r;
  }
  void add(std::unique_ptr<Dropped> d) {
    std::unique_lock lock(mutex_);
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        lock.unlock();
        d.reset();  // no thread: dropped here and now
        return;
      }
    }
    queue_.push_back(std::move(d));
    wake_.notify_one();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return queue_.empty() && !busy_; });
  }
  ~Releaser() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      wake_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::unique_ptr<Dropped> d = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      d.reset();
      lock.lock();
      busy_ = false;
      if (queue_.empty()) idle_.notify_all();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::deque<std::unique_ptr<Dropped>> queue_;
  bool busy_ = false, stop_ = false;
  std::thread thread_;
};

}  // namespace

void drop_later(std::unique_ptr<Dropped> dropped) {
  if (dropped) Releaser::get().add(std::move(dropped));
}

void wait_for_releases() { Releaser::get().wait(); }

EngineError error(std::string message) { return EngineError::message_text(std::move(message)); }

std::string slashes(std::string_view path) {
  std::string out(path);
  std::ranges::replace(out, '\\', '/');
  return out;
}

EngineError cancelled_error() { return EngineError::message_text("Lightroom import cancelled"); }

struct Filer::State {
  CatalogImport model;
  ImportIndex index;
  import::StagedImport staged;
  std::optional<std::filesystem::path> archive;
  std::set<std::string> missing;
  bool update_existing = false;
  Run run;
  // The file import's changes go in with the batches that reach their
  // photos while they only add photos and move no file (staging);
  // otherwise they were committed first, on their own (committed).
  bool staging = false;
  std::optional<import::ImportReport> committed;
  // The file import's changes not yet committed, by the photo each adds.
  std::unordered_map<PhotoId, std::size_t> staged_at;
  std::unordered_set<PhotoId> just_imported;
  // The images in the order they are filed: masters, then virtual copies.
  std::vector<CatalogPhoto*> order;
  std::size_t masters = 0;
  std::size_t next = 0;
  // The import's undo step: where it stood after its last batch, the commit
  // count then, and the changes it holds (known by their address).
  struct Step {
    std::size_t at = 0;
    std::uint64_t commits = 0;
    const Op* steps = nullptr;
  };
  std::optional<Step> step;
  // The last photo a batch of the step added.
  std::optional<PhotoId> last_added;

  State(CatalogImport m, ImportIndex i, import::StagedImport st, std::optional<std::filesystem::path> a,
        std::set<std::string> miss, bool update, std::string clock)
      : model(std::move(m)),
        index(std::move(i)),
        staged(std::move(st)),
        archive(std::move(a)),
        missing(std::move(miss)),
        update_existing(update),
        run(model, index, std::move(clock), catalog::model::make_settings({})) {}

  const import::ImportReport& report() const { return committed ? *committed : staged.report; }

  // found: where the import's step stands, while it is on the undo stack
  // (steps committed on top of it may have pushed the oldest off).
  std::optional<std::size_t> found(const Session& s) const {
    if (!step || s.undo.empty()) return std::nullopt;
    const std::uint64_t since = s.commit_count - step->commits;
    const std::size_t top = std::min(step->at, s.undo.size() - 1);
    for (std::size_t i = top + 1; i-- > 0 && top - i <= since;) {
      const auto* b = s.undo[i].op.get_if<ops::Batch>();
      if (b && b->ops.data() == step->steps) return i;
    }
    return std::nullopt;
  }
  // on_top: the import's step is the last one, nothing committed since.
  bool on_top(const Session& s) const {
    const auto at = found(s);
    return at && *at + 1 == s.undo.size() && s.commit_count == step->commits;
  }

  // fold: the step just committed taken into the import's when that was on
  // top before it (`was_on_top`); otherwise the import's step from here on.
  void fold(Session& s, bool was_on_top) {
    auto plain = [](const UndoEntry& e) { return !e.folder && e.extra_ops.empty() && e.sidecar_moves.empty(); };
    UndoEntry& fresh = s.undo.back();
    if (was_on_top && s.undo.size() >= 2 && plain(fresh) && plain(s.undo[s.undo.size() - 2])) {
      if (auto* steps = s.undo[s.undo.size() - 2].op.get_if<ops::Batch>()) {
        // Undone newest first.
        steps->ops.insert(steps->ops.begin(), std::move(fresh.op));
        s.undo.pop_back();
        step = Step{s.undo.size() - 1, s.commit_count, steps->ops.data()};
        return;
      }
    }
    fresh.label = std::string(kImportLabel);
    step.reset();
    if (!plain(fresh)) return;
    ops::Batch steps;
    steps.ops.push_back(std::move(fresh.op));
    fresh.op = Op(std::move(steps));
    step = Step{s.undo.size() - 1, s.commit_count, fresh.op.get_if<ops::Batch>()->ops.data()};
  }

  // commit: `changes` as one more step of the import's.
  std::expected<void, EngineError> commit(Session& s, std::vector<Op> changes) {
    if (changes.empty()) return {};
    std::optional<PhotoId> added;
    for (const Op& op : changes) {
      if (const auto* a = op.get_if<ops::AddPhoto>()) added = a->photo.id;
    }
    const bool top = on_top(s);
    if (auto c = s.commit(kImportLabel, Op(ops::Batch{std::move(changes)})); !c) return c;
    fold(s, top);
    if (added) last_added = added;
    return {};
  }

  // commit_files: what is left of the file import committed now, on its
  // own (its changes then no longer wait for the images).
  std::expected<void, EngineError> commit_files(Session& s) {
    if (committed) return {};
    if (staging) {
      // Only the changes no batch took in.
      std::vector<Op> left;
      for (Op& op : staged.ops) {
        if (staged_at.contains(op.get_if<ops::AddPhoto>()->photo.id)) left.push_back(std::move(op));
      }
      staged.ops = std::move(left);
    }
    staging = false;
    run.pending.clear();
    staged_at.clear();
    const bool top = on_top(s);
    const std::uint64_t before = s.commit_count;
    auto r = import::commit_staged(s, std::move(staged));
    if (!r) return std::unexpected(std::move(r.error()));
    committed = std::move(*r);
    if (s.commit_count != before && !s.undo.empty()) fold(s, top);
    return {};
  }

  // undone: the import's step was taken back while it filed the rest: gone
  // from the undo stack, and the photo it added last with it (a step that
  // another's folded in is no longer found either, but its photos stay).
  bool undone(const Session& s) const { return step && !found(s) && last_added && !s.catalog.photo(*last_added); }

  // let_go: what the filed images' rows hold beyond what the summary and
  // the collections still read.
  static void let_go(CatalogPhoto& p) {
    p.image = json::Value();
    std::string().swap(p.settings);
    std::string().swap(p.xmp);
    std::vector<std::string>().swap(p.keywords);
    std::vector<json::Value>().swap(p.history);
    std::vector<json::Value>().swap(p.snapshots);
  }
};

Filer::Filer(std::unique_ptr<State> state) : s_(std::move(state)) {}
Filer::Filer(Filer&&) noexcept = default;
Filer& Filer::operator=(Filer&&) noexcept = default;
Filer::~Filer() {
  if (s_) release_later(std::move(s_));
}

std::size_t Filer::filed() const { return s_->next; }
std::size_t Filer::images() const { return s_->order.size(); }

std::expected<Filer, EngineError> Filer::start(Session& session, CatalogImport model, import::StagedImport staged,
                                               std::optional<std::filesystem::path> archive, ImportIndex index,
                                               std::set<std::string> missing, bool update_existing) {
  auto st = std::make_unique<State>(std::move(model), std::move(index), std::move(staged), std::move(archive),
                                    std::move(missing), update_existing, session.now());
  State& s = *st;
  Run& run = s.run;
  run.session = &session;
  run.warnings = s.model.warnings;
  s.staging = s.staged.moves.empty() &&
              std::ranges::all_of(s.staged.ops, [](const Op& op) { return op.get_if<ops::AddPhoto>() != nullptr; });
  if (!s.staging) {
    if (auto c = s.commit_files(session); !c) return std::unexpected(c.error());
  }
  if (auto v = validate(s.model); !v) {
    if (auto c = s.commit_files(session); !c) return std::unexpected(c.error());
    return std::unexpected(error(v.error()));
  }
  // A file the library has under another spelling is that photo's; one it
  // has by content is cloned.
  std::vector<std::pair<std::string, PhotoId>> spelled;
  for (const auto& d : s.report().duplicates) {
    if (!d.existing) continue;
    if (d.reason == "path") spelled.emplace_back(slashes(d.path), *d.existing);
    else run.duplicates.insert_or_assign(slashes(d.path), *d.existing);
  }
  run.by_path.reserve(session.catalog.photos().size() + s.model.photos.size());
  for (const auto& [id, photo] : session.catalog.photos()) {
    if (photo->copy_of) continue;
    if (const std::string* p = source_path(*photo)) run.by_path.insert_or_assign(slashes(*p), id);
  }
  for (auto& [path, id] : spelled) run.by_path.try_emplace(std::move(path), id);
  if (s.staging) {
    run.pending.reserve(s.staged.ops.size());
    s.staged_at.reserve(s.staged.ops.size());
    for (std::size_t i = 0; i < s.staged.ops.size(); ++i) {
      Photo& photo = s.staged.ops[i].get_if<ops::AddPhoto>()->photo;
      run.pending.emplace(photo.id, &photo);
      s.staged_at.emplace(photo.id, i);
      if (const std::string* p = source_path(photo)) run.by_path.insert_or_assign(slashes(*p), photo.id);
    }
  }
  s.just_imported.insert(s.report().imported.begin(), s.report().imported.end());
  std::vector<CatalogPhoto*> copies;
  for (CatalogPhoto& p : s.model.photos) {
    if (is_copy(p)) {
      copies.push_back(&p);
      run.with_copies.insert(number_for_job(p.image, "masterImage"));
    } else {
      s.order.push_back(&p);
    }
  }
  s.masters = s.order.size();
  s.order.insert(s.order.end(), copies.begin(), copies.end());
  return Filer(std::move(st));
}

std::expected<bool, EngineError> Filer::file(Session& session, std::size_t images) {
  State& s = *s_;
  Run& run = s.run;
  run.session = &session;
  if (s.undone(session)) return std::unexpected(cancelled_error());
  if (s.next >= s.order.size()) return true;
  // A batch holds masters or virtual copies, never both.
  const std::size_t bound = s.next < s.masters ? s.masters : s.order.size();
  const std::size_t end = std::min(bound, s.next + std::max<std::size_t>(images, 1));
  const std::span<const CatalogPhoto* const> batch(s.order.data() + s.next, end - s.next);
  // Into the catalog on their own after all: the folded values become
  // changes of the committed records.
  auto unfold = [&]() -> std::expected<void, EngineError> {
    std::vector<Values> folds = std::move(run.folds);
    run.folds.clear();
    std::vector<PhotoId> ids;
    for (const Values& v : folds) ids.push_back(v.into->id);
    if (auto c = s.commit_files(session); !c) return c;
    for (std::size_t i = 0; i < folds.size(); ++i) {
      Values& v = folds[i];
      const PhotoId id = ids[i];
      run.changes.emplace_back(ops::SetRating{id, v.rating});
      run.changes.emplace_back(ops::SetFlag{id, v.flag});
      run.changes.emplace_back(ops::SetLabel{id, v.label});
      run.changes.emplace_back(ops::SetMeta{id, std::move(v.meta)});
      run.changes.emplace_back(ops::SetCaptured{id, std::move(v.captured)});
      run.changes.emplace_back(ops::SetDevelop{id, std::move(v.develop), "Lightroom catalog", std::move(v.edited)});
    }
    return {};
  };
  if (auto m = map_batch(run, batch, s.missing, s.just_imported, s.update_existing, unfold); !m) {
    run.folds.clear();
    run.changes.clear();
    if (auto c = s.commit_files(session); !c) return std::unexpected(c.error());
    return std::unexpected(m.error());
  }
  // The file import's photos this batch reached, holding their values,
  // then the batch's changes.
  std::vector<Op> changes;
  changes.reserve(run.folds.size() + run.changes.size());
  for (Values& v : run.folds) {
    const PhotoId id = v.into->id;
    std::move(v).put();
    if (auto at = s.staged_at.find(id); at != s.staged_at.end()) {
      changes.push_back(std::move(s.staged.ops[at->second]));
      s.staged_at.erase(at);
      run.pending.erase(id);
    }
  }
  run.folds.clear();
  for (Op& op : run.changes) changes.push_back(std::move(op));
  run.changes.clear();
  if (auto c = s.commit(session, std::move(changes)); !c) {
    s.staged.prepared.rollback();
    return std::unexpected(c.error());
  }
  for (std::size_t i = s.next; i < end; ++i) State::let_go(*s.order[i]);
  // What the rows held goes back to the system now and then: it was taken
  // on the read's threads, and the library grows on this one.
  if ((s.next + kBatchImages * 16) / (kBatchImages * 16) != (end + kBatchImages * 16) / (kBatchImages * 16)) {
    memory::release_heap();
  }
  s.next = end;
  return s.next >= s.order.size();
}

std::expected<void, EngineError> Filer::finish(Session& session) {
  State& s = *s_;
  Run& run = s.run;
  run.session = &session;
  if (s.undone(session)) return std::unexpected(cancelled_error());
  // The file import's photos no image reached, then the collections.
  std::vector<Op> changes;
  for (Op& op : s.staged.ops) {
    const auto* a = op.get_if<ops::AddPhoto>();
    if (a && s.staged_at.contains(a->photo.id)) changes.push_back(std::move(op));
  }
  s.staged_at.clear();
  run.pending.clear();
  map_collections(run, s.archive.has_value());
  for (Op& op : run.changes) changes.push_back(std::move(op));
  run.changes.clear();
  if (auto c = s.commit(session, std::move(changes)); !c) {
    s.staged.prepared.rollback();
    return std::unexpected(c.error());
  }
  run.session = nullptr;
  return {};
}

AppliedImport Filer::applied() && {
  State& s = *s_;
  AppliedImport out{summary(s.run, s.report(), s.archive), std::move(s.index)};
  // The read catalog, the file import's plan and the mapping's maps hold
  // hundreds of thousands of allocations: they go on the releasing thread,
  // and the memory they held back to the system.
  release_later(std::move(s_));
  struct Returned final : Dropped {
    ~Returned() override { memory::release_heap(); }
  };
  drop_later(std::make_unique<Returned>());
  return out;
}

}  // namespace engine::lightroom_catalog
