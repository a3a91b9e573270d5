/*
 * Answers the library queries by turning the session and its catalog into JSON. add_query_handlers
 * binds command ids to handlers, and each handler takes the session and the params and returns a
 * value or an error. The functions after the unnamed namespace are shared with the other query
 * handlers: they pick the photo a command means and read counts and optional text. count_param and
 * photo_arg read leniently, so a badly typed number falls back to a default or to the active
 * photo; the refusal that Session::execute gives for such an offset or limit is not made here.
 */
#include "engine/cmd/query/query.hpp"

#include <algorithm>
#include <map>

#include "catalog/catalog.hpp"
#include "catalog/folders.hpp"
#include "catalog/json_forms.hpp"
#include "catalog/query_json.hpp"
#include "catalog/rules.hpp"
#include "engine/cmd/command.hpp"
#include "engine/cmd/handlers.hpp"
#include "engine/session/session.hpp"
#include "json/json.hpp"

namespace engine::cmd::query {
namespace {

using R = std::expected<json::Value, EngineError>;
using catalog::model::Album;
using catalog::model::AlbumId;
using catalog::model::PhotoId;

// unknown_key: the first key of `value` (an object) that `record` does not
// read. Stored filters pass over such keys; a query names them, so that a
// typo never selects the whole library.
template <class T>
std::optional<std::string> unknown_key(const json::Value* value) {
  // A missing value or one that is not an object yields no key; from_value is left to refuse the
  // wrong type, as it does for a null filter.
  const json::Object* o = value ? value->if_object() : nullptr;
  if (!o) return std::nullopt;
  // The accepted keys come from the type's own description, so a field added there is accepted
  // here too.
  const auto& record = json_describe(json::tag<T>{});
  for (const auto& [k, v] : *o)
    if (!record.has_key(k)) return k;
  return std::nullopt;
}

R catalog_query(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "catalog.query";
  if (const json::Object* o = params.if_object()) {
    for (const auto& [k, v] : *o) {
      // The message repeats this list of names, so the two must change together.
      if (k != "filter" && k != "sort" && k != "offset" && k != "limit")
        return std::unexpected(bad(kId, "unknown parameter `" + k + "` (one of filter, sort, offset, limit)"));
    }
  }
  // Checked before reading, because from_value passes over unknown keys: {"ratng":5} would read as
  // an empty filter and match the whole library.
  if (auto k = unknown_key<catalog::query::Filter>(params.find("filter")))
    return std::unexpected(bad(kId, "unknown filter key `" + *k + "`"));
  if (auto k = unknown_key<catalog::query::Sort>(params.find("sort")))
    return std::unexpected(bad(kId, "unknown sort key `" + *k + "`"));
  std::vector<PhotoId> ids;
  const json::Value* filter = params.find("filter");
  const json::Value* sort = params.find("sort");
  // Either key switches from the current view to the whole catalog, and the one left out takes its
  // default. With neither, the view's own filter and order apply.
  if (params.is_object() && (filter || sort)) {
    catalog::query::Filter f;
    if (filter) {
      auto read = json::from_value<catalog::query::Filter>(*filter);
      if (!read) return std::unexpected(bad(kId, read.error().message()));
      f = std::move(*read);
    }
    catalog::query::Sort order;
    if (sort) {
      auto read = json::from_value<catalog::query::Sort>(*sort);
      if (!read) return std::unexpected(bad(kId, read.error().message()));
      order = std::move(*read);
    }
    ids = s.catalog.query(f, order);
  } else {
    ids = s.visible();
  }
  const std::uint64_t offset = count_param(params, "offset", 0);
  const std::uint64_t limit = count_param(params, "limit", 200);
  json::Array photos;
  // Clamping the offset makes a page past the end empty rather than an error: offset 99 of 4 ids
  // gives start 4 and end 4.
  const std::uint64_t start = std::min<std::uint64_t>(offset, ids.size());
  // The limit is compared with what remains, not added to start first, so a huge limit cannot
  // overflow. Offset 1 and limit 2 of 4 ids give end 3, the ids at indexes 1 and 2.
  const std::uint64_t end = start + std::min<std::uint64_t>(limit, ids.size() - start);
  for (std::uint64_t i = start; i < end; ++i) {
    if (const auto* p = s.catalog.photo(ids[i])) photos.push_back(photo_summary(*p));
  }
  json::Object out;
  out.insert_or_assign("photos", json::Value(std::move(photos)));
  // Counts all matches, not the page, so a caller can tell whether more pages follow.
  out.insert_or_assign("total", static_cast<std::uint64_t>(ids.size()));
  return json::Value(std::move(out));
}

R library_state(Session& s, const json::Value&) {
  json::Object o;
  o.insert_or_assign("activeMask", s.selected_mask ? json::Value(static_cast<std::uint64_t>(*s.selected_mask)) : json::Value());
  o.insert_or_assign("activeSpot", s.selected_spot ? json::Value(static_cast<std::uint64_t>(*s.selected_spot)) : json::Value());
  o.insert_or_assign("clipboard", static_cast<bool>(has_clipboard(s)));
  o.insert_or_assign("filter", json::to_value(s.filter));
  // Both must hold: a path left in library_folder means nothing while another source is shown.
  const bool in_folder = s.source.kind == view::LibrarySource::Kind::LibraryFolder && s.library_folder;
  o.insert_or_assign("libraryFolder", in_folder ? json::Value(*s.library_folder) : json::Value());
  o.insert_or_assign("redo", s.redo.empty() ? json::Value() : json::Value(s.redo.back().label));
  o.insert_or_assign("selection", json::to_value(s.selection));
  o.insert_or_assign("sort", json::to_value(s.sort));
  o.insert_or_assign("source", json::to_value(s.source));
  o.insert_or_assign("sourceLabel", in_folder ? catalog::folders::folder_label(*s.library_folder) : s.source.label(s.catalog));
  o.insert_or_assign("undo", s.undo.empty() ? json::Value() : json::Value(s.undo.back().label));
  o.insert_or_assign("visibleCount", static_cast<std::uint64_t>(s.visible().size()));
  return json::Value(std::move(o));
}

R catalog_stats(Session& s, const json::Value&) {
  std::uint64_t photos = 0, edited = 0, picks = 0, rejects = 0, deleted = 0;
  for (const auto& [id, shared] : s.catalog.photos()) {
    const auto& p = *shared;
    // Deleted photos are counted before the skip, so one that is both deleted and local still
    // shows in the deleted count and in none of the other photo counts here.
    if (p.deleted) ++deleted;
    if (p.deleted || p.local) continue;
    ++photos;
    if (p.is_edited()) ++edited;
    if (p.flag == catalog::model::Flag::Pick) ++picks;
    if (p.flag == catalog::model::Flag::Reject) ++rejects;
  }
  std::uint64_t albums = 0;
  for (const auto& [id, a] : s.catalog.albums()) {
    if (!a.folder) ++albums;
  }
  json::Array by_date;
  for (const auto& g : s.catalog.date_groups()) by_date.push_back(json::to_value(g));
  json::Array keywords;
  for (const auto& [text, count] : s.catalog.keywords()) {
    keywords.push_back(json::Value(json::Array{json::Value(text), json::Value(count)}));
  }
  json::Object o;
  o.insert_or_assign("albums", albums);
  o.insert_or_assign("byDate", json::Value(std::move(by_date)));
  o.insert_or_assign("deleted", deleted);
  o.insert_or_assign("edited", edited);
  o.insert_or_assign("keywords", json::Value(std::move(keywords)));
  o.insert_or_assign("photos", photos);
  o.insert_or_assign("picks", picks);
  o.insert_or_assign("rejects", rejects);
  return json::Value(std::move(o));
}

using Children = std::map<AlbumId, std::vector<const Album*>>;

json::Value album_json(const Album& album, const Children& children, const catalog::Catalog& catalog,
                       std::uint32_t depth) {
  json::Array kids;
  // Top albums have depth 0, so the last level listed is 64 and an album there shows empty
  // children whatever it holds. The limit also bounds the recursion.
  if (depth <= 63) {
    if (auto it = children.find(album.id); it != children.end()) {
      for (const Album* child : it->second) kids.push_back(album_json(*child, children, catalog, depth + 1));
    }
  }
  json::Object o;
  o.insert_or_assign("id", json::to_value(album.id));
  o.insert_or_assign("name", album.name);
  o.insert_or_assign("folder", album.folder);
  o.insert_or_assign("count", catalog.album_count(album.id));
  o.insert_or_assign("cover", album.cover ? json::to_value(*album.cover) : json::Value());
  o.insert_or_assign("children", json::Value(std::move(kids)));
  // These four keys exist for smart albums only; other albums lack the smart key rather than
  // holding false.
  if (album.smart) {
    o.insert_or_assign("smart", true);
    o.insert_or_assign("rules", json::to_value(*album.smart));
    o.insert_or_assign("rulesText", album.smart->describe_with(&catalog));
    json::Array problems;
    for (const auto& p : catalog.smart_album_problems(album.id)) problems.emplace_back(p.display());
    o.insert_or_assign("problems", json::Value(std::move(problems)));
  }
  return json::Value(std::move(o));
}

R albums_list(Session& s, const json::Value&) {
  std::vector<const Album*> all;
  for (const auto& [id, a] : s.catalog.albums()) all.push_back(&a);
  // Sorting before the grouping below puts siblings in id order at every level, since push_back
  // keeps the order. The pointers refer to the catalog's own albums, so it must not change until
  // the tree is built.
  std::sort(all.begin(), all.end(), [](const Album* a, const Album* b) { return a->id < b->id; });
  Children children;
  for (const Album* a : all) {
    if (a->parent) children[*a->parent].push_back(a);
  }
  json::Array out;
  for (const Album* a : all) {
    if (!a->parent) out.push_back(album_json(*a, children, s.catalog, 0));
  }
  return json::Value(std::move(out));
}

R journal_list(Session& s, const json::Value& params) {
  const std::uint64_t limit = count_param(params, "limit", 100);
  // Clamped to the journal's size so that stepping back n from the end stays within it. The newest
  // n entries are returned, the oldest of them first.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(limit, s.journal.size()));
  json::Array out;
  for (auto it = s.journal.end() - static_cast<std::ptrdiff_t>(n); it != s.journal.end(); ++it) {
    json::Object o;
    o.insert_or_assign("command", it->id);
    o.insert_or_assign("params", it->params);
    out.push_back(json::Value(std::move(o)));
  }
  return json::Value(std::move(out));
}

}  // namespace

json::Value opt_text(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

std::uint64_t count_param(const json::Value& params, std::string_view key, std::uint64_t fallback) {
  const json::Value* v = params.is_object() ? params.find(key) : nullptr;
  if (!v) return fallback;
  // The kind decides, not the value: 5.0 is a number of another kind and gives the fallback, as
  // does -1 below.
  if (v->kind() == json::Kind::unsigned_integer) return v->unsigned_integer().value_or(fallback);
  if (v->kind() == json::Kind::signed_integer) {
    if (auto n = v->integer(); n && *n >= 0) return static_cast<std::uint64_t>(*n);
  }
  return fallback;
}

std::expected<PhotoId, EngineError> photo_arg(const Session& session, const json::Value& params,
                                              std::string_view command) {
  const json::Value* id = params.is_object() ? params.find("id") : nullptr;
  const bool whole = id && (id->kind() == json::Kind::unsigned_integer ||
                            (id->kind() == json::Kind::signed_integer && id->integer().value_or(-1) >= 0));
  if (whole) {
    const std::uint64_t n = count_param(params, "id", 0);
    const PhotoId photo{n};
    // A whole number that names no photo is an error even with an active photo; falling back would
    // act on a photo the caller did not ask for.
    if (session.catalog.photo(photo) == nullptr) return std::unexpected(bad(command, "no such photo " + std::to_string(n)));
    return photo;
  }
  // The active id is checked against the catalog too, so a returned id has a record and callers
  // may dereference the lookup.
  if (session.selection.active && session.catalog.photo(*session.selection.active) != nullptr) {
    return *session.selection.active;
  }
  return std::unexpected(bad(command, "no photo"));
}

// Missing optional fields are written as null, so a summary has the same keys for each photo.
json::Value photo_summary(const catalog::model::Photo& p) {
  json::Object o;
  o.insert_or_assign("camera", p.meta.camera);
  o.insert_or_assign("captured", opt_text(p.captured));
  o.insert_or_assign("copy", p.copy_of ? json::to_value(*p.copy_of) : json::Value());
  o.insert_or_assign("copyName", opt_text(p.copy_name));
  o.insert_or_assign("deleted", p.deleted);
  o.insert_or_assign("edited", p.is_edited());
  o.insert_or_assign("fileName", p.file_name);
  o.insert_or_assign("flag", std::string(catalog::model::json_name(p.flag)));
  o.insert_or_assign("format", p.format);
  o.insert_or_assign("height", static_cast<std::uint64_t>(p.height));
  o.insert_or_assign("id", json::to_value(p.id));
  json::Array keywords;
  for (const auto& k : p.meta.keywords) keywords.emplace_back(k);
  o.insert_or_assign("keywords", json::Value(std::move(keywords)));
  o.insert_or_assign("kind", std::string(catalog::model::json_name(p.kind)));
  o.insert_or_assign("label", p.label ? json::Value(std::string(catalog::model::json_name(*p.label))) : json::Value());
  o.insert_or_assign("make", p.meta.make);
  o.insert_or_assign("model", p.meta.model);
  o.insert_or_assign("previewOnly", opt_text(p.preview_only));
  o.insert_or_assign("rating", static_cast<std::uint64_t>(p.rating));
  o.insert_or_assign("title", p.meta.title);
  o.insert_or_assign("width", static_cast<std::uint64_t>(p.width));
  return json::Value(std::move(o));
}

}  // namespace engine::cmd::query

namespace engine::cmd::internal {

// The handlers have internal linkage; their addresses are handed out here, which makes this map
// the way to reach them.
void add_query_handlers(HandlerMap& map) {
  map.emplace("catalog.query", &query::catalog_query);
  map.emplace("library.state", &query::library_state);
  map.emplace("catalog.stats", &query::catalog_stats);
  map.emplace("albums.list", &query::albums_list);
  map.emplace("journal.list", &query::journal_list);
}

}  // namespace engine::cmd::internal
