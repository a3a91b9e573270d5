// The library family's album organisation commands: renaming, deleting,
// moving, reordering and sorting albums; the photos an album holds and its
// cover; the target album and the Quick Collection.

#include <algorithm>
#include <map>
#include <unordered_set>

#include "engine/cmd/handlers.hpp"
#include "engine/cmd/library/library.hpp"
#include "engine/session/session.hpp"

namespace engine::cmd::library {

// Splits the targets into library photos, kept in the given order with duplicates left in, and a
// count of skipped Local ones. With 5 Local and 7 in the library, {5, 7} gives ({7}, 1), while {5}
// alone is refused.
std::expected<std::pair<std::vector<PhotoId>, std::uint64_t>, EngineError> album_targets_or_err(
    const Session& s, std::string_view id, const std::vector<PhotoId>& targets) {
  std::vector<PhotoId> kept;
  std::uint64_t skipped = 0;
  for (auto p : targets) {
    const auto* photo = s.catalog.photo(p);
    // Ids that name no photo are dropped: albums hold only the catalog's photos.
    if (photo == nullptr) continue;
    if (photo->local) {
      ++skipped;
      continue;
    }
    kept.push_back(p);
  }
  // Refused only when Local photos are the reason that nothing is left. An empty request, or one
  // of unknown ids alone, passes as an empty list with 0 skipped.
  if (!targets.empty() && kept.empty() && skipped > 0) {
    return std::unexpected(bad(id, "only Local photos: albums hold library photos (Add to My Photos first)"));
  }
  return std::make_pair(std::move(kept), skipped);
}

}  // namespace engine::cmd::library

namespace engine::cmd::internal {
namespace {

using R = std::expected<json::Value, EngineError>;
using catalog::Op;
using catalog::model::Album;
using catalog::model::AlbumId;
namespace ops = catalog::ops;

// Gives no value for a key that is absent, null or not an unsigned number; the caller decides
// whether that is an error or simply means none.
std::optional<AlbumId> album_id(const json::Value& params, std::string_view key) {
  const auto* v = params.find(key);
  if (v == nullptr || !v->if_u64()) return std::nullopt;
  return AlbumId{*v->if_u64()};
}

// Checks only that `id` is a number. Whether such an album exists is left to the caller or to the
// commit.
std::expected<AlbumId, EngineError> id_param(const json::Value& params, std::string_view cmd) {
  auto id = album_id(params, "id");
  if (!id) return std::unexpected(bad(cmd, "missing album `id`"));
  return *id;
}

// photos_param: the `ids` array's photo ids when it is an array, else the
// selection, else the active photo (never `id`, which names the album).
std::vector<PhotoId> photos_param(const Session& s, const json::Value& params) {
  if (const auto* v = params.find("ids"); v && v->is_array()) {
    std::vector<PhotoId> out;
    for (const auto& e : v->as_array()) {
      // Entries that are not numbers are dropped. An empty array therefore stays an empty list and
      // does not fall back to the selection.
      if (const auto* u = e.if_u64()) out.push_back(PhotoId{*u});
    }
    return out;
  }
  return s.targets();
}

// The reply of reorder and sort: how many operations were committed, 0 when everything was already
// in place.
json::Value changed(std::uint64_t n) {
  json::Object o;
  o.insert_or_assign("changed", n);
  return json::Value(std::move(o));
}

// Commits the list as one undo step: a single operation goes as it is, several are wrapped in a
// batch. The callers here pass at least one operation.
std::expected<void, EngineError> commit(Session& s, std::string_view label, std::vector<Op> list) {
  if (list.size() == 1) return s.commit(label, list.front());
  ops::Batch batch;
  batch.ops = std::move(list);
  return s.commit(label, Op(std::move(batch)));
}

R rename(Session& s, const json::Value& params) {
  auto id = id_param(params, "album.rename");
  if (!id) return std::unexpected(std::move(id.error()));
  auto name = str_param(params, "name");
  if (!name) return std::unexpected(bad("album.rename", "missing name"));
  if (auto r = s.commit("Rename Album", Op(ops::RenameAlbum{*id, *name})); !r) return std::unexpected(std::move(r.error()));
  return json::Value();
}

// Deletes an album, or a folder with everything below it, as one step. The subtree is collected
// first and removed afterwards, so a refusal during the walk leaves the catalog untouched.
R delete_album(Session& s, const json::Value& params) {
  constexpr std::string_view cmd = "album.delete";
  auto id = id_param(params, cmd);
  if (!id) return std::unexpected(std::move(id.error()));
  const auto* album = s.catalog.album(*id);
  if (album == nullptr) return std::unexpected(bad(cmd, "no such album"));
  // The catalog links only from child to parent, so one pass builds the opposite direction for the
  // walk.
  std::map<std::uint64_t, std::vector<AlbumId>> children;
  for (const auto& [aid, a] : s.catalog.albums()) {
    if (a.parent) children[a.parent->value].push_back(aid);
  }
  std::vector<AlbumId> recorded;
  std::unordered_set<std::uint64_t> seen;
  std::vector<AlbumId> stack{*id};
  while (!stack.empty()) {
    const AlbumId next = stack.back();
    stack.pop_back();
    // An album has one parent and can be reached only once in a proper tree; meeting it again
    // means the folders form a loop, which would keep the walk going forever.
    if (!seen.insert(next.value).second) return std::unexpected(bad(cmd, "cycle in album folders"));
    recorded.push_back(next);
    if (auto it = children.find(next.value); it != children.end()) {
      for (auto child : it->second) stack.push_back(child);
    }
  }
  std::vector<Op> list;
  // Parents are recorded before their children, so going backwards removes children first. If
  // folder 1 holds album 2 and folder 3, and 3 holds 4, the walk may record 1, 3, 4, 2, and the
  // removal runs 2, 4, 3, 1.
  for (auto it = recorded.rbegin(); it != recorded.rend(); ++it) list.emplace_back(ops::RemoveAlbum{*it});
  // Read before the commit, which removes the album that `album` points to.
  const bool folder = album->folder;
  if (auto r = commit(s, folder ? "Delete Folder" : "Delete Album", std::move(list)); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // If the view shows the deleted album or one from inside the deleted folder, it returns to the
  // default source. This waits for the commit to succeed, so a failed delete keeps the view.
  if (s.source.kind == view::LibrarySource::Kind::Album && seen.contains(s.source.album.value)) {
    s.source = view::LibrarySource{};
  }
  return json::Value();
}

// A `parent` that is absent, null or not a number moves the album out of any folder; a refusal by
// the commit is passed on.
R move(Session& s, const json::Value& params) {
  auto id = id_param(params, "album.move");
  if (!id) return std::unexpected(std::move(id.error()));
  if (auto r = s.commit("Move Album", Op(ops::MoveAlbum{*id, album_id(params, "parent")})); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return json::Value();
}

// parent_param: the folder named by `key` (absent: `fallback`), or the
// refusal for a value that is neither an album id nor null.
std::expected<std::optional<AlbumId>, EngineError> parent_param(const json::Value& params, std::string_view cmd,
                                                                std::optional<AlbumId> fallback) {
  // The result has two layers: the outer one carries the refusal, the inner one is empty for the
  // top level. That keeps an explicit null apart from an absent key, which yields the fallback.
  const auto* v = params.find("parent");
  if (v == nullptr) return fallback;
  if (v->is_null()) return std::nullopt;
  if (v->if_u64()) return std::optional(AlbumId{*v->if_u64()});
  return std::unexpected(bad(cmd, "`parent` must be an album id or null"));
}

// Places an album among the children of a folder, moving it there first if needed. The wanted
// sequence is built in `siblings`, and then only the positions that differ from the stored ones
// are written.
R reorder(Session& s, const json::Value& params) {
  constexpr std::string_view cmd = "album.reorder";
  auto id = id_param(params, cmd);
  if (!id) return std::unexpected(std::move(id.error()));
  const auto* album = s.catalog.album(*id);
  if (album == nullptr) return std::unexpected(bad(cmd, "no such album"));
  auto parent = parent_param(params, cmd, album->parent);
  if (!parent) return std::unexpected(std::move(parent.error()));
  std::optional<AlbumId> before;
  if (const auto* v = params.find("before"); v && !v->is_null()) {
    if (!v->if_u64()) return std::unexpected(bad(cmd, "`before` must be an album id or null"));
    before = AlbumId{*v->if_u64()};
  }
  // Placing an album before itself changes nothing. It has to be answered here, because the album
  // is left out of `siblings` and the search below would refuse it.
  if (before == *id) return changed(0);
  std::vector<const Album*> siblings;
  for (const auto* child : s.catalog.album_children(*parent)) {
    if (child->id != *id) siblings.push_back(child);
  }
  // Without `before`, a folder goes behind the leading folders and an album to the end: among two
  // folders followed by two albums, a folder lands at index 2 and an album at index 4.
  std::size_t at = 0;
  if (before) {
    auto it = std::find_if(siblings.begin(), siblings.end(), [&](const Album* a) { return a->id == *before; });
    if (it == siblings.end()) return std::unexpected(bad(cmd, "`before` is not inside that folder"));
    // Folders and albums form separate groups, so `before` must name one of the same kind.
    if ((*it)->folder != album->folder) {
      return std::unexpected(bad(cmd, "folders are placed among folders and albums among albums"));
    }
    at = static_cast<std::size_t>(it - siblings.begin());
  } else if (album->folder) {
    while (at < siblings.size() && siblings[at]->folder) ++at;
  } else {
    at = siblings.size();
  }
  siblings.insert(siblings.begin() + static_cast<std::ptrdiff_t>(at), album);
  std::vector<Op> list;
  const bool moved = *parent != album->parent;
  // The move comes ahead of the positions in the batch, since those are meant for the new folder.
  if (moved) list.emplace_back(ops::MoveAlbum{*id, *parent});
  for (std::size_t i = 0; i < siblings.size(); ++i) {
    const auto position = static_cast<std::uint32_t>(i);
    // The order seen here was stored under the old folder. After a move it says nothing about the
    // new one, so the album's position is written even if the number happens to match.
    const bool cleared = moved && siblings[i]->id == *id;
    // A sibling without a stored order never equals a position and so gets one. With A, B, C
    // stored as 0, 1, 2, placing C before B leaves A alone and writes C=1 and B=2, so the reply is
    // 2.
    if (!cleared && siblings[i]->order == position) continue;
    list.emplace_back(ops::SetAlbumOrder{siblings[i]->id, position});
  }
  if (list.empty()) return changed(0);
  // Counted before the list is moved away; a move to another folder counts as one of the changes.
  const auto n = static_cast<std::uint64_t>(list.size());
  if (auto r = commit(s, "Reorder Album", std::move(list)); !r) return std::unexpected(std::move(r.error()));
  return changed(n);
}

// Stores no new sequence: it clears the manual positions of the folder's direct children, leaving
// deeper levels alone. Without `parent` it works on the top level.
R sort(Session& s, const json::Value& params) {
  constexpr std::string_view cmd = "album.sort";
  auto parent = parent_param(params, cmd, std::nullopt);
  if (!parent) return std::unexpected(std::move(parent.error()));
  std::vector<Op> list;
  for (const auto* child : s.catalog.album_children(*parent)) {
    // Children without a position are skipped, so sorting a second time finds nothing to do and
    // adds no undo step.
    if (child->order) list.emplace_back(ops::SetAlbumOrder{child->id, std::nullopt});
  }
  if (list.empty()) return changed(0);
  const auto n = static_cast<std::uint64_t>(list.size());
  if (auto r = commit(s, "Sort Albums by Name", std::move(list)); !r) return std::unexpected(std::move(r.error()));
  return changed(n);
}

// holding: the album when it can hold photos, else the refusal.
std::expected<const Album*, EngineError> holding(const Session& s, AlbumId id, std::string_view cmd) {
  const auto* album = s.catalog.album(id);
  if (album == nullptr) return std::unexpected(bad(cmd, "no such album"));
  if (album->smart || album->folder) return std::unexpected(bad(cmd, "smart albums and folders can't hold photos"));
  return album;
}

// appended: the list followed by each photo not yet in it, once.
std::vector<PhotoId> appended(std::vector<PhotoId> list, const std::vector<PhotoId>& photos) {
  // The set is given its bucket count up front. It serves both purposes, keeping out photos
  // already listed and repeats within `photos`: {1, 2} with {2, 3, 3} becomes {1, 2, 3}.
  std::unordered_set<std::uint64_t> in(list.size() * 2 + photos.size());
  for (auto p : list) in.insert(p.value);
  for (auto p : photos) {
    if (in.insert(p.value).second) list.push_back(p);
  }
  return list;
}

// Adds library photos behind those the album already holds. `added` counts only the new ones, so
// giving {2, 3} to an album of {1, 2} reports 1, and `skipped` counts the Local photos left out.
R add_photos(Session& s, const json::Value& params) {
  constexpr std::string_view cmd = "album.addPhotos";
  auto id = id_param(params, cmd);
  if (!id) return std::unexpected(std::move(id.error()));
  auto album = holding(s, *id, cmd);
  if (!album) return std::unexpected(std::move(album.error()));
  auto kept = library::album_targets_or_err(s, cmd, photos_param(s, params));
  if (!kept) return std::unexpected(std::move(kept.error()));
  const auto old_size = (*album)->photos.size();
  auto list = appended((*album)->photos, kept->first);
  // A cover already chosen is kept; an album without one takes its first photo, and an empty list
  // leaves it with none.
  auto cover = (*album)->cover ? (*album)->cover : list.empty() ? std::nullopt : std::optional(list.front());
  const auto added = static_cast<std::uint64_t>(list.size() - old_size);
  std::vector<Op> batch;
  batch.emplace_back(ops::SetAlbumPhotos{*id, std::move(list)});
  // Sent with the photo list in one batch, so a single undo takes back both.
  batch.emplace_back(ops::SetAlbumCover{*id, cover});
  if (auto r = commit(s, "Add to Album", std::move(batch)); !r) return std::unexpected(std::move(r.error()));
  json::Object o;
  o.insert_or_assign("added", added);
  o.insert_or_assign("skipped", kept->second);
  return json::Value(std::move(o));
}

R remove_photos(Session& s, const json::Value& params) {
  constexpr std::string_view cmd = "album.removePhotos";
  auto id = id_param(params, cmd);
  if (!id) return std::unexpected(std::move(id.error()));
  const auto* album = s.catalog.album(*id);
  if (album == nullptr) return std::unexpected(bad(cmd, "no such album"));
  if (album->smart) return std::unexpected(bad(cmd, "smart albums update automatically: change their rules"));
  // Ids the album does not hold match nothing and are no error; the remaining photos keep their
  // order.
  std::unordered_set<std::uint64_t> out;
  for (auto p : photos_param(s, params)) out.insert(p.value);
  auto list = album->photos;
  std::erase_if(list, [&](PhotoId p) { return out.contains(p.value); });
  if (auto r = s.commit("Remove from Album", Op(ops::SetAlbumPhotos{*id, std::move(list)})); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return json::Value();
}

// Removes the photos if the target album already holds all of them, otherwise adds the missing
// ones. The target is the chosen album, else the Quick Collection, which is created when there is
// none.
R toggle_target(Session& s, const json::Value& params) {
  constexpr std::string_view cmd = "album.toggleTarget";
  auto kept = library::album_targets_or_err(s, cmd, photos_param(s, params));
  if (!kept) return std::unexpected(std::move(kept.error()));
  std::optional<AlbumId> target;
  if (s.target_album) {
    const auto* a = s.catalog.album(*s.target_album);
    // A chosen album that has since been deleted, or that cannot hold photos, is passed over in
    // favour of the Quick Collection.
    if (a && !a->smart && !a->folder) target = a->id;
  }
  if (!target) target = s.catalog.quick_collection();
  if (!target) {
    Album quick;
    quick.id = s.catalog.alloc_album_id();
    quick.name = "Quick Collection";
    quick.quick = true;
    // The id is noted before `quick` is moved into the operation. Creating the collection is a
    // commit of its own, so it is a separate undo step from adding the photos.
    target = quick.id;
    if (auto r = s.commit("New Quick Collection", Op(ops::AddAlbum{std::move(quick)})); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  // Looked up only now, so that it also finds a collection created just above.
  const auto* album = s.catalog.album(*target);
  if (album == nullptr) return std::unexpected(bad(cmd, "no target album"));
  // Copied because the reply needs the name after the commit, when `album` may no longer be
  // current.
  const std::string name = album->name;
  const auto& photos = kept->first;
  std::unordered_set<std::uint64_t> in;
  for (auto p : album->photos) in.insert(p.value);
  // With an album of {1, 2, 3}, giving {1, 2} removes both, while {1, 4} adds 4 and keeps 1. The
  // check for empty is needed because std::all_of is true for an empty range, which would be
  // reported as a removal.
  const bool remove = !photos.empty() &&
                      std::all_of(photos.begin(), photos.end(), [&](PhotoId p) { return in.contains(p.value); });
  std::vector<PhotoId> list;
  if (remove) {
    std::unordered_set<std::uint64_t> out;
    for (auto p : photos) out.insert(p.value);
    list = album->photos;
    std::erase_if(list, [&](PhotoId p) { return out.contains(p.value); });
  } else {
    list = appended(album->photos, photos);
  }
  // The cover must be one of the photos that remain: the present one if it is still listed, else
  // the first, else none.
  std::optional<PhotoId> cover;
  if (album->cover && std::find(list.begin(), list.end(), *album->cover) != list.end()) {
    cover = album->cover;
  } else if (!list.empty()) {
    cover = list.front();
  }
  std::vector<Op> batch;
  batch.emplace_back(ops::SetAlbumPhotos{*target, std::move(list)});
  batch.emplace_back(ops::SetAlbumCover{*target, cover});
  if (auto r = commit(s, remove ? "Remove from Target Album" : "Add to Target Album", std::move(batch)); !r) {
    return std::unexpected(std::move(r.error()));
  }
  json::Object o;
  o.insert_or_assign("album", target->value);
  o.insert_or_assign("name", name);
  o.insert_or_assign("added", !remove);
  // Read after the commit, so it is the album's new size.
  o.insert_or_assign("count", s.catalog.album_count(*target));
  o.insert_or_assign("skipped", kept->second);
  return json::Value(std::move(o));
}

// Changes the session's target directly, without a commit, so there is no undo step. A missing or
// non-numeric `id` clears the target, and the reply then holds null.
R set_target(Session& s, const json::Value& params) {
  constexpr std::string_view cmd = "album.setTarget";
  json::Object o;
  if (auto id = album_id(params, "id")) {
    auto album = holding(s, *id, cmd);
    if (!album) return std::unexpected(std::move(album.error()));
    s.target_album = *id;
    o.insert_or_assign("target", id->value);
  } else {
    s.target_album.reset();
    o.insert_or_assign("target", json::Value());
  }
  return json::Value(std::move(o));
}

// Empties the Quick Collection and its cover in one step but keeps the album itself. Having no
// such collection is no error.
R clear_quick(Session& s, const json::Value&) {
  auto quick = s.catalog.quick_collection();
  if (!quick) return json::Value();
  std::vector<Op> batch;
  batch.emplace_back(ops::SetAlbumPhotos{*quick, {}});
  batch.emplace_back(ops::SetAlbumCover{*quick, std::nullopt});
  if (auto r = commit(s, "Clear Quick Collection", std::move(batch)); !r) return std::unexpected(std::move(r.error()));
  return json::Value();
}

// Takes the cover from `photo` when it is a number, else from the active photo if the catalog
// holds it. With neither, the commit clears the album's cover.
R set_cover(Session& s, const json::Value& params) {
  auto id = id_param(params, "album.setCover");
  if (!id) return std::unexpected(std::move(id.error()));
  std::optional<PhotoId> cover;
  if (const auto* v = params.find("photo"); v && v->if_u64()) {
    cover = PhotoId{*v->if_u64()};
  } else if (s.selection.active && s.catalog.photo(*s.selection.active)) {
    cover = s.selection.active;
  }
  // A cover names a photo of the catalog: an unknown id is refused, never
  // taken as no cover.
  if (cover && !s.catalog.photo(*cover))
    return std::unexpected(bad("album.setCover", "no such photo " + std::to_string(cover->value)));
  if (auto r = s.commit("Set Album Cover", Op(ops::SetAlbumCover{*id, cover})); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return json::Value();
}

}  // namespace

// The handlers repeat these command names in their error messages, so a renamed command has to
// change in both places.
void add_album_organize_handlers(HandlerMap& map) {
  map.emplace("album.rename", rename);
  map.emplace("album.delete", delete_album);
  map.emplace("album.move", move);
  map.emplace("album.reorder", reorder);
  map.emplace("album.sort", sort);
  map.emplace("album.addPhotos", add_photos);
  map.emplace("album.removePhotos", remove_photos);
  map.emplace("album.toggleTarget", toggle_target);
  map.emplace("album.setTarget", set_target);
  map.emplace("album.clearQuick", clear_quick);
  map.emplace("album.setCover", set_cover);
}

}  // namespace engine::cmd::internal
