// The library family's delete and restore commands: photos move to Recently
// Deleted and back, or leave the library for good (files on disk are never
// touched), and the selection follows a deletion to where the photos were.

#include <algorithm>
#include <unordered_set>

#include "engine/cmd/handlers.hpp"
#include "engine/cmd/library/library.hpp"
#include "engine/session/session.hpp"

namespace engine::cmd::library {

// Drops from the selection what is no longer visible and, only if nothing is left, searches
// old_visible outward from the active photo's old place. old_visible must be copied before the
// commit, because a photo that has gone can be placed only there. With 1..5 shown and 3, 4, 5
// deleted, `at` is 2, no later photo is shown, and the backward walk picks 2.
void select_after_deletion(Session& s, const std::vector<PhotoId>& old_visible) {
  std::optional<std::size_t> at;
  if (s.selection.active && !old_visible.empty()) {
    auto it = std::find(old_visible.begin(), old_visible.end(), *s.selection.active);
    if (it != old_visible.end()) at = static_cast<std::size_t>(it - old_visible.begin());
  }
  const auto& now = s.visible();
  std::unordered_set<std::uint64_t> shown(now.size() * 2);
  for (auto p : now) shown.insert(p.value);
  std::erase_if(s.selection.ids, [&](PhotoId p) { return !shown.contains(p.value); });
  if (s.selection.active && shown.contains(s.selection.active->value)) return;
  // Selected photos that survive come before a neighbour: with 2 and 4 selected and 4 deleted, 2
  // becomes active.
  if (!s.selection.ids.empty()) {
    s.selection.active = s.selection.ids.front();
    return;
  }
  s.selection.active.reset();
  // Without a known old place there is nowhere to search from, so the selection stays empty.
  if (!at) return;
  for (std::size_t i = *at + 1; i < old_visible.size(); ++i) {
    if (shown.contains(old_visible[i].value)) {
      s.selection = view::Selection::single(old_visible[i]);
      return;
    }
  }
  // The index is compared before it is decremented, so the body sees *at - 1 down to 0 and never a
  // wrapped value.
  for (std::size_t i = *at; i-- > 0;) {
    if (shown.contains(old_visible[i].value)) {
      s.selection = view::Selection::single(old_visible[i]);
      return;
    }
  }
}

}  // namespace engine::cmd::library

namespace engine::cmd::internal {
namespace {

using R = std::expected<json::Value, EngineError>;
using catalog::Op;
namespace ops = catalog::ops;

json::Value object1(std::string_view key, std::uint64_t n) {
  json::Object o;
  o.insert_or_assign(std::string(key), n);
  return json::Value(std::move(o));
}

// set_deleted: one mark per target as one step (none without targets).
std::expected<std::uint64_t, EngineError> set_deleted(Session& s, const json::Value& params, bool deleted,
                                                      std::string_view label) {
  ops::Batch batch;
  for (auto p : s.targets(params)) batch.ops.emplace_back(ops::SetDeleted{p, deleted});
  // Read before the batch is moved away. It counts marks, not distinct photos: ids [2,2,3] give 3.
  const auto n = static_cast<std::uint64_t>(batch.ops.size());
  if (n > 0) {
    if (auto r = s.commit(label, Op(std::move(batch))); !r) return std::unexpected(std::move(r.error()));
  }
  return n;
}

R delete_photos(Session& s, const json::Value& params) {
  const auto old_visible = s.visible_cloned();
  auto n = set_deleted(s, params, true, "Delete");
  if (!n) return std::unexpected(std::move(n.error()));
  library::select_after_deletion(s, old_visible);
  return object1("changed", *n);
}

// Leaves the selection alone, so a restored photo that drops out of the Recently Deleted view
// stays selected.
R restore(Session& s, const json::Value& params) {
  auto n = set_deleted(s, params, false, "Restore");
  if (!n) return std::unexpected(std::move(n.error()));
  return object1("changed", *n);
}

// Goes by the deleted mark across the whole catalog, whatever the view shows. With nothing marked
// it returns before the commit, so neither the selection nor the undo list changes.
R empty_recently_deleted(Session& s, const json::Value&) {
  std::vector<PhotoId> ids;
  for (const auto& [id, photo] : s.catalog.photos()) {
    if (photo->deleted) ids.push_back(id);
  }
  if (ids.empty()) return object1("deleted", 0);
  std::sort(ids.begin(), ids.end(), [](PhotoId a, PhotoId b) { return a.value < b.value; });
  if (auto r = s.commit("Empty Recently Deleted", s.catalog.delete_photos_permanently_ops(ids)); !r) {
    return std::unexpected(std::move(r.error()));
  }
  s.selection = {};
  return object1("deleted", ids.size());
}

R delete_permanently(Session& s, const json::Value& params) {
  const auto old_visible = s.visible_cloned();
  const auto targets = s.targets(params);
  if (auto r = s.commit("Delete Permanently", s.catalog.delete_photos_permanently_ops(targets)); !r) {
    return std::unexpected(std::move(r.error()));
  }
  library::select_after_deletion(s, old_visible);
  // Counts distinct ids, so [3,3] reports 1, where photo.delete would report 2.
  std::unordered_set<std::uint64_t> unique;
  for (auto p : targets) unique.insert(p.value);
  return object1("deleted", unique.size());
}

}  // namespace

void add_delete_handlers(HandlerMap& map) {
  map.emplace("photo.delete", delete_photos);
  map.emplace("photo.restore", restore);
  map.emplace("library.emptyRecentlyDeleted", empty_recently_deleted);
  map.emplace("photo.deletePermanently", delete_permanently);
}

}  // namespace engine::cmd::internal
